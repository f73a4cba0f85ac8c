#include "tarvik/packing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "lib/block_crc/block_crc.h"
#include "lib/checksum/vela_ota_utils.h"
#include "platform/file_io.h"
#include "platform/path.h"
#include "tarvik/errors.h"

namespace {

using flash_layout::IntermediateFiles;

// The package body's filler: the firmware is filled with it to a multiple of 16.
const uint8_t kFiller[VELA_OTA_BODY_ALIGN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A command as a user would type it, for failure reports.
std::string shown_command(const std::vector<std::string>& cmd) {
    std::string line;
    for (const std::string& arg : cmd) {
        if (!line.empty())
            line += ' ';
        // An empty argument is quoted too, since it would otherwise vanish from the line. This
        // text is for display only; the tool is started from the argument vector.
        bool plain =
            !arg.empty() && arg.find_first_of(" \t\n\"'\\$;&|<>()*?`!#~") == std::string::npos;
        line += plain ? arg : platform::quoted(arg);
    }
    return line;
}

// What a tool printed, for failure reports.
std::string shown_output(const std::string& output) {
    // The cut to 2000 bytes comes before trailing line breaks are trimmed, so output made of line
    // breaks alone counts as nothing printed.
    constexpr size_t kMax = 2000;
    std::string text = output.substr(0, kMax);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty())
        return "printed nothing on standard output";
    std::string out = "printed:";
    size_t at = 0;
    // The last line has no line break, so its end is text.size() and the next start lies one past
    // that, which ends the loop. For "a\nb" the starts are 0 and 2, then 4 stops it.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out += "\n    | " + line;
        at = end + 1;
    }
    // Tests the untrimmed output, because text is never longer than kMax and could not show that
    // something was cut.
    if (output.size() > kMax)
        out += "\n    | ...";
    return out;
}

}  // namespace

// Words a tool's ending for an error message. The time limit is tested first, because a tool
// stopped for its time has no ending of its own worth describing.
std::string tool_report(const std::string& tool, const std::vector<std::string>& cmd,
                        const CommandResult& result) {
    if (result.timed_out) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", result.time_limit);
        return tool + " (" + shown_command(cmd) + ") did not end within " + limit +
               " s, was stopped and " + shown_output(result.output);
    }
    return tool + " (" + shown_command(cmd) + ") ended with " + describe_ending(result) + " and " +
           shown_output(result.output);
}

namespace {

// Deletes a file of a name a tool is about to write, so nothing of an earlier run can pass
// for that tool's result, and registers the name as this run's.
void remove_stale(const std::string& path, IntermediateCleanup& cleanup) {
    // Registered before the existence test, so the name is cleaned up even when no old file was
    // there and the tool fails halfway through writing it.
    cleanup.track(path);
    if (!platform::file_exists(path))
        return;
    std::string error;
    if (!platform::remove_file(path, &error)) {
        throw tarvik_error("cannot delete " + platform::quoted(path) +
                           ", left by an earlier run: " + error);
    }
}

// Runs one tool that writes `outputs`; a tool that dies by a signal or for its time may
// have left temporary files beside them, which the cleanup then takes away.
CommandResult run_tool(const std::vector<std::string>& cmd, const std::vector<std::string>& outputs,
                       IntermediateCleanup& cleanup) {
    // Does not judge the result: the callers decide which endings are failures. Only for a tool
    // that did not end by itself are the outputs noted together with its process id, by which its
    // temporary files are found later.
    CommandResult result = execute_command(cmd, current_directory());
    if (!result.ended_by_itself())
        cleanup.track_killed(outputs, result.pid);
    return result;
}

// Puts the program's path under tool_dir first and the arguments after it. The arguments are taken
// by value so that they can be moved into the command.
std::vector<std::string> tool_command(const std::string& tool_dir, const std::string& program,
                                      std::vector<std::string> args) {
    std::vector<std::string> cmd = {platform::join_path(tool_dir, program)};
    for (std::string& arg : args) cmd.push_back(std::move(arg));
    return cmd;
}

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

}  // namespace

std::string quilver_program(bool windows) {
    return windows ? "quilver.exe" : "quilver-x64";
}

std::string encrypt_program(bool windows) {
    return windows ? "encrypt.exe" : "encrypt";
}

// Derives the names of all intermediate files from the firmware's stem. A path that yields no stem
// throws here, before any tool has run.
IntermediateFiles intermediate_files(const std::string& firmware) {
    std::string why;
    std::optional<std::string> stem = flash_layout::firmware_stem(firmware, &why);
    if (!stem)
        throw tarvik_error("firmware path " + platform::quoted(firmware) + " " + why);
    return flash_layout::intermediate_files(*stem);
}

std::vector<std::string> quilver_arguments(const std::string& input_file,
                                           const std::string& output_file,
                                           const std::string& version,
                                           const std::string& partition) {
    return {"-f", input_file, "-v", version, "-p", partition, "-o", output_file};
}

std::vector<std::string> encrypt_arguments(const std::string& input_file,
                                           const std::string& output_file, bool windows) {
    // Only the Windows form passes the output name. Elsewhere output_file goes unused here and the
    // tool chooses the name itself, so crc_file must be given the name the tool will really write,
    // or its existence test fails.
    if (windows)
        return {input_file, output_file};
    return {input_file, "0", "0", "0", "0"};
}

// Keeps each path once, so a name registered by several steps is still dropped by a single forget.
void IntermediateCleanup::track(const std::string& path) {
    if (std::find(paths_.begin(), paths_.end(), path) == paths_.end())
        paths_.push_back(path);
}

void IntermediateCleanup::track_killed(const std::vector<std::string>& outputs, unsigned long pid) {
    for (const std::string& out : outputs) killed_.emplace_back(out, pid);
}

void IntermediateCleanup::forget(const std::string& path) {
    paths_.erase(std::remove(paths_.begin(), paths_.end(), path), paths_.end());
}

// Deletes as far as it can: a failed deletion is not reported and does not stop the others. Both
// lists end up empty, so a second call does nothing until new names are registered.
void IntermediateCleanup::remove_all() {
    for (const std::string& path : paths_) {
        if (platform::file_exists(path))
            platform::remove_file(path);
    }
    paths_.clear();
    for (const auto& [path, pid] : killed_) platform::remove_temp_files(path, pid);
    killed_.clear();
}

namespace {

// A quilver run under way: started by start_zox, judged by finish_zox.
struct ZoxRun {
    std::vector<std::string> cmd;
    std::string output_file;
    RunningCommand child;
};

ZoxRun start_zox(const std::string& input_file, const std::string& output_file,
                 const std::string& version, const std::string& partition,
                 IntermediateCleanup& cleanup, const std::string& tool_dir) {
    std::vector<std::string> cmd =
        tool_command(tool_dir, quilver_program(running_on_windows()),
                     quilver_arguments(input_file, output_file, version, partition));
    remove_stale(output_file, cleanup);
    RunningCommand child = start_command(cmd, current_directory());
    return {std::move(cmd), output_file, std::move(child)};
}

CommandResult finish_zox(ZoxRun& run, IntermediateCleanup& cleanup) {
    CommandResult result = run.child.wait();
    if (!result.ended_by_itself())
        cleanup.track_killed({run.output_file}, result.pid);
    if (!result.ended_by_itself() || result.exit_status != 0)
        throw tarvik_error("quilver failed: " + tool_report("quilver", run.cmd, result));
    if (!platform::file_exists(run.output_file)) {
        throw tarvik_error("quilver left no package file " + platform::quoted(run.output_file) +
                           ": " + tool_report("quilver", run.cmd, result));
    }
    return result;
}

}  // namespace

CommandResult pack_zox(const std::string& input_file, const std::string& output_file,
                       const std::string& version, const std::string& partition,
                       IntermediateCleanup& cleanup, const std::string& tool_dir) {
    ZoxRun run = start_zox(input_file, output_file, version, partition, cleanup, tool_dir);
    return finish_zox(run, cleanup);
}

// Makes a block-CRC form with encrypt. Unlike in pack_zox, a nonzero exit status alone is no
// failure here; it is left in the returned result. What counts is that the tool ended by itself
// and both files exist, and pack_firmware then checks the content of output_file.
CommandResult crc_file(const std::string& input_file, const std::string& output_file,
                       const std::string& side_file, IntermediateCleanup& cleanup,
                       const std::string& tool_dir) {
    bool windows = running_on_windows();
    std::vector<std::string> cmd = tool_command(
        tool_dir, encrypt_program(windows), encrypt_arguments(input_file, output_file, windows));
    // Both old files must go before the run, since their mere existence afterwards is taken as
    // proof that the tool wrote them.
    remove_stale(output_file, cleanup);
    remove_stale(side_file, cleanup);
    CommandResult result = run_tool(cmd, {output_file, side_file}, cleanup);
    if (!result.ended_by_itself())
        throw tarvik_error("encrypt failed: " + tool_report("encrypt", cmd, result));
    for (const std::string& expected : {output_file, side_file}) {
        if (!platform::file_exists(expected)) {
            throw tarvik_error("encrypt left no " + platform::quoted(expected) + ": " +
                               tool_report("encrypt", cmd, result));
        }
    }
    return result;
}

// Copies the package's header into a file of its own, which encrypt later takes as input, and
// returns the same bytes. A package that is too short gives fewer than VELA_OTA_HDR_SIZE bytes, so
// the caller must test the size before decoding them.
std::vector<uint8_t> load_zox_info(const std::string& input_file, const std::string& output_file,
                                   IntermediateCleanup& cleanup) {
    std::vector<uint8_t> header;
    std::string error;
    if (!platform::read_file_prefix(input_file, VELA_OTA_HDR_SIZE, &header, nullptr, &error))
        throw tarvik_error("cannot read " + platform::quoted(input_file) + ": " + error);
    cleanup.track(output_file);
    if (!platform::write_file(output_file, header.data(), header.size(),
                              platform::LinkPolicy::replace, &error)) {
        throw tarvik_error("cannot write " + platform::quoted(output_file) + ": " + error);
    }
    return header;
}

// The hash covers the firmware alone, while the CRC-32 also runs over the filler. With n = 20 the
// filled size is 32, so 12 bytes of 0xFF go into the CRC; with n = 32 none do.
FirmwareDigest digest_of(const uint8_t* data, size_t n) {
    FirmwareDigest d;
    d.size = n;
    d.hash = vela_ota_calc_hash(VELA_OTA_FNV_OFFSET_BASIS, data, n);
    d.crc32 = vela_ota_calc_crc32(vela_ota_calc_crc32(0, data, n), kFiller,
                                  static_cast<size_t>(vela_ota_filled_size(n) - n));
    return d;
}

// Reads the firmware once, piece by piece, for two purposes: its digest, and a comparison of form
// with a freshly encoded block-CRC form. A firmware that cannot be read or has changed size
// throws, but a wrong form is only described in form_fault, so the caller still gets the digest
// and chooses which fault to report.
FirmwareDigest digest_firmware(const std::string& path, uint64_t size, const uint8_t* form,
                               uint64_t form_size, std::string* form_fault) {
    form_fault->clear();
    const uint64_t expected = flash_layout::block_crc_size(size);
    // A wrong size must set the fault before the loop: the comparison below is then skipped and
    // cannot read past the end of form. The digest is still worked out.
    if (form_size != expected) {
        *form_fault = "it holds " + std::to_string(form_size) + " bytes, not the " +
                      std::to_string(expected) + " of the block-CRC form of " +
                      std::to_string(size);
    }
    platform::InputFile in;
    std::string error;
    if (!in.open(path, &error))
        throw tarvik_error("cannot read the firmware " + platform::quoted(path) + ": " + error);
    if (in.size() != size) {
        throw tarvik_error("cannot read the firmware " + platform::quoted(path) +
                           ": it changed size during the run");
    }
    // Whole blocks per piece, so each piece's form lines up with the form's blocks.
    constexpr size_t kPiece = 8192 * BLOCK_CRC_DATA;
    // Room for 8192 blocks of firmware data, and for the same 8192 blocks once each has its CRC
    // bytes.
    std::vector<uint8_t> data(kPiece), encoded(kPiece / BLOCK_CRC_DATA * BLOCK_CRC_BLOCK);
    FirmwareDigest d;
    d.size = size;
    d.hash = VELA_OTA_FNV_OFFSET_BASIS;
    for (uint64_t done = 0; done < size;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, size - done));
        size_t got = 0;
        // A short read without an error text means that the file shrank after its size was tested.
        if (!in.read(data.data(), want, &got, &error) || got != want) {
            throw tarvik_error("cannot read the firmware " + platform::quoted(path) + ": " +
                               (error.empty() ? "it changed size during the run" : error));
        }
        d.hash = vela_ota_calc_hash(d.hash, data.data(), got);
        d.crc32 = vela_ota_calc_crc32(d.crc32, data.data(), got);
        // Only the first difference is kept; once one is found, later pieces go into the digest
        // alone.
        if (form_fault->empty()) {
            // Every piece but the last is full, so done is a whole number of blocks here and its
            // block-CRC size is exactly where this piece's form begins. After 8192 blocks of data
            // that is 8192 * BLOCK_CRC_BLOCK.
            const uint64_t at = flash_layout::block_crc_size(done);
            const size_t n = static_cast<size_t>(flash_layout::block_crc_size(got));
            block_crc_encode(data.data(), got, encoded.data());
            // memcmp settles the usual case of equal pieces; the search for the first differing
            // byte runs only when they differ. The end of the encoded piece stands for "no
            // difference".
            auto diff = std::memcmp(encoded.data(), form + at, n) == 0
                            ? encoded.begin() + static_cast<ptrdiff_t>(n)
                            : std::mismatch(encoded.begin(),
                                            encoded.begin() + static_cast<ptrdiff_t>(n), form + at)
                                  .first;
            if (diff != encoded.begin() + static_cast<ptrdiff_t>(n)) {
                // The offset is counted from the start of the whole form. When its remainder
                // within the block is BLOCK_CRC_DATA or more, the difference lies in the CRC
                // bytes, and the message gives the block's start, found by rounding down, instead
                // of the byte.
                uint64_t off = at + static_cast<uint64_t>(diff - encoded.begin());
                *form_fault = (off % BLOCK_CRC_BLOCK >= BLOCK_CRC_DATA
                                   ? "the CRC-16 of its block at offset " +
                                         std::to_string(off / BLOCK_CRC_BLOCK * BLOCK_CRC_BLOCK)
                                   : "its byte at offset " + std::to_string(off)) +
                              " differs from what the firmware gives";
            }
        }
        done += got;
    }
    // The filler goes in once, after the last piece, and only into the CRC-32, as in digest_of;
    // the hash stays that of the bare firmware.
    d.crc32 = vela_ota_calc_crc32(d.crc32, kFiller,
                                  static_cast<size_t>(vela_ota_filled_size(size) - size));
    return d;
}

// Returns the first fault found, or an empty string when the header describes exactly this
// firmware, partition and version. The header must hold all VELA_OTA_HDR_SIZE bytes.
std::string package_header_fault(const uint8_t header[VELA_OTA_HDR_SIZE],
                                 const FirmwareDigest& firmware, const std::string& partition,
                                 const std::string& version) {
    const vela_ota_zox_hdr h = vela_ota_hdr_decode(header);
    // Builds a field as the header should hold it: zero bytes after a short text, a long one cut
    // to n. For n = 4, "app" becomes "app" and a zero byte, and "loader" becomes "load". The
    // padding is compared as well.
    auto field = [](const std::string& text, size_t n) {
        std::string f(n, '\0');
        std::memcpy(f.data(), text.data(), std::min(n, text.size()));
        return f;
    };
    // A text that fills its field has no closing zero byte, so the length is bounded by n.
    auto shown = [](const char* f, size_t n) {
        return platform::quoted(std::string(f, strnlen(f, n)));
    };
    if (std::memcmp(h.magic, VELA_OTA_MAGIC, sizeof h.magic) != 0)
        return "its magic is not \"ZOX\" and a zero byte: it is no package";
    // Tested before the remaining fields, so a damaged header is reported as damaged and not as a
    // package for another name or version.
    uint32_t info = vela_ota_calc_crc32(0, header, VELA_OTA_HDR_CRC_SPAN);
    if (info != h.info_crc32)
        return "its info_crc32 is " + hex32(h.info_crc32) + ", but its bytes 0-91 give " +
               hex32(info);
    if (h.algo != 0)
        return "its algo is " + hex32(h.algo) + ", not 0 (no compression, no cipher)";
    if (std::memcmp(h.name, field(partition, sizeof h.name).data(), sizeof h.name) != 0) {
        return "its name is " + shown(h.name, sizeof h.name) + ", not the partition name " +
               platform::quoted(partition);
    }
    if (std::memcmp(h.version, field(version, sizeof h.version).data(), sizeof h.version) != 0) {
        return "its version is " + shown(h.version, sizeof h.version) + ", not " +
               platform::quoted(version);
    }
    if (h.size_raw != firmware.size) {
        return "its size_raw is " + std::to_string(h.size_raw) + ", but the firmware has " +
               std::to_string(firmware.size) + " bytes";
    }
    // Counts the filled body without the header: a firmware of 20 bytes needs 32 here, while
    // size_raw stays 20.
    if (h.size_package != vela_ota_filled_size(firmware.size)) {
        return "its size_package is " + std::to_string(h.size_package) + ", not " +
               std::to_string(vela_ota_filled_size(firmware.size));
    }
    if (h.hash != firmware.hash)
        return "its hash is " + hex32(h.hash) + ", but the firmware gives " + hex32(firmware.hash);
    if (h.crc32 != firmware.crc32) {
        return "its crc32 is " + hex32(h.crc32) + ", but the firmware filled with 0xff gives " +
               hex32(firmware.crc32);
    }
    return {};
}

// Checks a form byte by byte against its data, without block_crc_encode. Returns the first fault,
// or an empty string when the form is right.
std::string block_crc_form_fault(const uint8_t* form, uint64_t form_size, const uint8_t* data,
                                 uint64_t n) {
    const uint64_t expected = flash_layout::block_crc_size(n);
    if (form_size != expected) {
        return "it holds " + std::to_string(form_size) + " bytes, not the " +
               std::to_string(expected) + " of the block-CRC form of " + std::to_string(n);
    }
    // The size test above guarantees that each block starts at in < n, so n - in cannot wrap below
    // zero.
    for (uint64_t at = 0, in = 0; at < form_size; at += BLOCK_CRC_BLOCK, in += BLOCK_CRC_DATA) {
        const uint8_t* block = form + at;
        // Less than a full block only at the end: with n = BLOCK_CRC_DATA + 5, the second block
        // takes 5 data bytes and the rest of its data part must be 0xFF.
        const uint64_t take = std::min<uint64_t>(BLOCK_CRC_DATA, n - in);
        for (uint64_t i = 0; i < BLOCK_CRC_DATA; ++i) {
            uint8_t want = i < take ? data[in + i] : 0xFF;
            if (block[i] != want) {
                return "its byte at offset " + std::to_string(at + i) +
                       " differs from the data it should hold";
            }
        }
        // The block's data part has just been found correct, so the CRC can be taken from the form
        // itself; it covers the 0xFF filler too.
        uint16_t crc = crcFast(block, BLOCK_CRC_DATA);
        // The CRC is stored high byte first: 0x1234 stands as 0x12, 0x34.
        if (block[BLOCK_CRC_DATA] != (crc >> 8) || block[BLOCK_CRC_DATA + 1] != (crc & 0xFF)) {
            return "the CRC-16 of its block at offset " + std::to_string(at) + " is wrong";
        }
    }
    return {};
}

namespace {

// Reads the whole intermediate file `path`, which must hold exactly `expected` bytes, into
// `out`.
void read_into(const std::string& path, uint64_t expected, uint8_t* out, const char* what) {
    platform::InputFile in;
    std::string error;
    size_t got = 0;
    if (!in.open(path, &error))
        throw tarvik_error("cannot read " + platform::quoted(path) + ": " + error);
    // Tested before reading, because out is a place inside the partition with room for just the
    // expected bytes.
    if (in.size() != expected) {
        throw tarvik_error(platform::quoted(path) + " holds " + std::to_string(in.size()) +
                           " bytes, not the " + std::to_string(expected) + " of " + what);
    }
    if (!in.read(out, static_cast<size_t>(expected), &got, &error) || got != expected)
        throw tarvik_error("cannot read " + platform::quoted(path) + ": " + error);
}

}  // namespace

void pack_firmware(const std::string& in_file, const IntermediateFiles& files,
                   uint64_t firmware_size, const std::string& version, const std::string& partition,
                   uint64_t size, uint8_t* out, IntermediateCleanup& cleanup,
                   const std::string& tool_dir) {
    crc_file(in_file, files.crc, files.out, cleanup, tool_dir);

    // While quilver runs, its input is read once more here: the firmware's form goes
    // straight into its place, and that one read checks the form and gives what quilver's
    // header must say. The child and this work run side by side, still one child at a
    // time. A failure here is held back until quilver's own verdict and the header's
    // form are in, so the report a run gives does not depend on which finished first.
    ZoxRun zox = start_zox(in_file, files.zox, version, partition, cleanup, tool_dir);
    const uint64_t room = size - flash_layout::BLOCK_CRC_HEADER_ROOM;
    const uint64_t form_size = flash_layout::block_crc_size(firmware_size);
    std::string form_fault;
    FirmwareDigest digest;
    std::exception_ptr read_failure;
    try {
        read_into(files.crc, form_size, out, "the firmware's block-CRC form");
        digest = digest_firmware(in_file, firmware_size, out, form_size, &form_fault);
    } catch (...) {
        read_failure = std::current_exception();
    }
    finish_zox(zox, cleanup);

    std::vector<uint8_t> header = load_zox_info(files.zox, files.hdr, cleanup);
    if (header.size() != VELA_OTA_HDR_SIZE) {
        throw tarvik_error("the package " + platform::quoted(files.zox) + " holds " +
                           std::to_string(header.size()) + " bytes, fewer than its " +
                           std::to_string(VELA_OTA_HDR_SIZE) + "-byte header");
    }
    crc_file(files.hdr, files.hdr_crc, files.hdr_out, cleanup, tool_dir);
    if (read_failure)
        std::rethrow_exception(read_failure);

    std::string fault = package_header_fault(header.data(), digest, partition, version);
    if (!fault.empty()) {
        throw tarvik_error("the package " + platform::quoted(files.zox) +
                           " is not the one asked for: " + fault);
    }
    if (!form_fault.empty()) {
        throw tarvik_error(platform::quoted(files.crc) +
                           " is not the block-CRC form of the firmware: " + form_fault);
    }
    std::memset(out + form_size, 0xFF, static_cast<size_t>(room - form_size));
    uint8_t* header_form = out + room;
    read_into(files.hdr_crc, flash_layout::BLOCK_CRC_HEADER_ROOM, header_form,
              "a package header in block-CRC layout");
    fault = block_crc_form_fault(header_form, flash_layout::BLOCK_CRC_HEADER_ROOM, header.data(),
                                 header.size());
    if (!fault.empty()) {
        throw tarvik_error(platform::quoted(files.hdr_crc) +
                           " is not the block-CRC form of the package header: " + fault);
    }
}

// Deletes the intermediate files after success and, unlike remove_all, treats a failed deletion as
// an error. in_file serves only to name the firmware in the message.
void remove_file(const std::string& in_file, const IntermediateFiles& files,
                 IntermediateCleanup& cleanup) {
    for (const std::string& name : files.in_deletion_order()) {
        std::string error;
        if (!platform::remove_file(name, &error)) {
            throw tarvik_error("cannot delete the intermediate file " + platform::quoted(name) +
                               " of " + platform::quoted(in_file) + ": " + error);
        }
        // Unregistered only once it is gone, so after a failure the undeleted names are still
        // there for remove_all.
        cleanup.forget(name);
    }
}
