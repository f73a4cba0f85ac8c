#include "tarvik/packing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/file_io.h"
#include "platform/path.h"
#include "quilver/vela_ota_utils.h"
#include "tarvik/block_crc.h"
#include "tarvik/errors.h"

namespace {

using flash_layout::IntermediateFiles;

// A command as a user would type it, for failure reports.
std::string shown_command(const std::vector<std::string>& cmd) {
    std::string line;
    for (const std::string& arg : cmd) {
        if (!line.empty())
            line += ' ';
        bool plain =
            !arg.empty() && arg.find_first_of(" \t\n\"'\\$;&|<>()*?`!#~") == std::string::npos;
        line += plain ? arg : platform::quoted(arg);
    }
    return line;
}

// What a tool printed, for failure reports.
std::string shown_output(const std::string& output) {
    constexpr size_t kMax = 2000;
    std::string text = output.substr(0, kMax);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty())
        return "printed nothing on standard output";
    std::string out = "printed:";
    size_t at = 0;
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
    if (output.size() > kMax)
        out += "\n    | ...";
    return out;
}

std::string tool_report(const std::string& tool, const std::vector<std::string>& cmd,
                        const CommandResult& result) {
    return tool + " (" + shown_command(cmd) + ") ended with " + describe_ending(result) + " and " +
           shown_output(result.output);
}

// Deletes a file of a name a tool is about to write, so nothing of an earlier run can pass
// for that tool's result, and registers the name as this run's.
void remove_stale(const std::string& path, IntermediateCleanup& cleanup) {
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
    CommandResult result = execute_command(cmd, current_directory());
    if (!result.ended_by_itself())
        cleanup.track_killed(outputs, result.pid);
    return result;
}

std::vector<std::string> tool_command(const std::string& tool_dir, const std::string& program,
                                      std::vector<std::string> args) {
    std::vector<std::string> cmd = {platform::join_path(tool_dir, program)};
    for (std::string& arg : args) cmd.push_back(std::move(arg));
    return cmd;
}

// Reads a whole intermediate file, which must hold exactly `expected` bytes.
std::vector<uint8_t> read_exactly(const std::string& path, uint64_t expected, const char* what) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!platform::read_file(path, &bytes, &error, expected + 1))
        throw tarvik_error("cannot read " + platform::quoted(path) + ": " + error);
    if (bytes.size() != expected) {
        throw tarvik_error(platform::quoted(path) + " holds " + std::to_string(bytes.size()) +
                           " bytes, not the " + std::to_string(expected) + " of " + what);
    }
    return bytes;
}

uint32_t body_crc32(const std::vector<uint8_t>& firmware) {
    static const uint8_t filler[VELA_OTA_BODY_ALIGN] = {
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint32_t crc = vela_ota_calc_crc32(0, firmware.data(), firmware.size());
    return vela_ota_calc_crc32(crc, filler, vela_ota_filled_size(firmware.size()) - firmware.size());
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
    if (windows)
        return {input_file, output_file};
    return {input_file, "0", "0", "0", "0"};
}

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

void IntermediateCleanup::remove_all() {
    for (const std::string& path : paths_) {
        if (platform::file_exists(path))
            platform::remove_file(path);
    }
    paths_.clear();
    for (const auto& [path, pid] : killed_) platform::remove_temp_files(path, pid);
    killed_.clear();
}

CommandResult pack_zox(const std::string& input_file, const std::string& output_file,
                       const std::string& version, const std::string& partition,
                       IntermediateCleanup& cleanup, const std::string& tool_dir) {
    std::vector<std::string> cmd =
        tool_command(tool_dir, quilver_program(running_on_windows()),
                     quilver_arguments(input_file, output_file, version, partition));
    remove_stale(output_file, cleanup);
    CommandResult result = run_tool(cmd, {output_file}, cleanup);
    if (!result.ended_by_itself() || result.exit_status != 0)
        throw tarvik_error("quilver failed: " + tool_report("quilver", cmd, result));
    if (!platform::file_exists(output_file)) {
        throw tarvik_error("quilver left no package file " + platform::quoted(output_file) + ": " +
                           tool_report("quilver", cmd, result));
    }
    return result;
}

CommandResult crc_file(const std::string& input_file, const std::string& output_file,
                       IntermediateCleanup& cleanup, const std::string& tool_dir) {
    bool windows = running_on_windows();
    std::string side_file = intermediate_files(input_file).out;
    std::vector<std::string> cmd = tool_command(tool_dir, encrypt_program(windows),
                                                encrypt_arguments(input_file, output_file, windows));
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

std::string package_header_fault(const uint8_t header[VELA_OTA_HDR_SIZE],
                                 const std::vector<uint8_t>& firmware,
                                 const std::string& partition, const std::string& version) {
    const vela_ota_zox_hdr h = vela_ota_hdr_decode(header);
    auto field = [](const std::string& text, size_t n) {
        std::string f(n, '\0');
        std::memcpy(f.data(), text.data(), std::min(n, text.size()));
        return f;
    };
    auto shown = [](const char* f, size_t n) {
        return platform::quoted(std::string(f, strnlen(f, n)));
    };
    if (std::memcmp(h.magic, VELA_OTA_MAGIC, sizeof h.magic) != 0)
        return "its magic is not \"ZOX\" and a zero byte: it is no package";
    uint32_t info = vela_ota_calc_crc32(0, header, VELA_OTA_HDR_CRC_SPAN);
    if (info != h.info_crc32)
        return "its info_crc32 is " + hex32(h.info_crc32) + ", but its bytes 0-91 give " + hex32(info);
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
    if (h.size_raw != firmware.size()) {
        return "its size_raw is " + std::to_string(h.size_raw) + ", but the firmware has " +
               std::to_string(firmware.size()) + " bytes";
    }
    if (h.size_package != vela_ota_filled_size(firmware.size())) {
        return "its size_package is " + std::to_string(h.size_package) + ", not " +
               std::to_string(vela_ota_filled_size(firmware.size()));
    }
    uint32_t hash = vela_ota_calc_hash(VELA_OTA_FNV_OFFSET_BASIS, firmware.data(), firmware.size());
    if (h.hash != hash)
        return "its hash is " + hex32(h.hash) + ", but the firmware gives " + hex32(hash);
    uint32_t crc = body_crc32(firmware);
    if (h.crc32 != crc) {
        return "its crc32 is " + hex32(h.crc32) + ", but the firmware filled with 0xff gives " +
               hex32(crc);
    }
    return {};
}

std::string block_crc_form_fault(const uint8_t* form, uint64_t form_size, const uint8_t* data,
                                 uint64_t n) {
    const uint64_t expected = flash_layout::block_crc_size(n);
    if (form_size != expected) {
        return "it holds " + std::to_string(form_size) + " bytes, not the " +
               std::to_string(expected) + " of the block-CRC form of " + std::to_string(n);
    }
    for (uint64_t at = 0, in = 0; at < form_size; at += BLOCK_CRC_BLOCK, in += BLOCK_CRC_DATA) {
        const uint8_t* block = form + at;
        const uint64_t take = std::min<uint64_t>(BLOCK_CRC_DATA, n - in);
        for (uint64_t i = 0; i < BLOCK_CRC_DATA; ++i) {
            uint8_t want = i < take ? data[in + i] : 0xFF;
            if (block[i] != want) {
                return "its byte at offset " + std::to_string(at + i) +
                       " differs from the data it should hold";
            }
        }
        uint16_t crc = crcFast(block, BLOCK_CRC_DATA);
        if (block[BLOCK_CRC_DATA] != (crc >> 8) || block[BLOCK_CRC_DATA + 1] != (crc & 0xFF)) {
            return "the CRC-16 of its block at offset " + std::to_string(at) + " is wrong";
        }
    }
    return {};
}

PackedPartition pack_firmware(const std::string& in_file, const std::vector<uint8_t>& firmware,
                              const std::string& version, const std::string& partition,
                              IntermediateCleanup& cleanup, const std::string& tool_dir) {
    IntermediateFiles files = intermediate_files(in_file);
    crc_file(in_file, files.crc, cleanup, tool_dir);
    pack_zox(in_file, files.zox, version, partition, cleanup, tool_dir);
    std::vector<uint8_t> header = load_zox_info(files.zox, files.hdr, cleanup);
    if (header.size() != VELA_OTA_HDR_SIZE) {
        throw tarvik_error("the package " + platform::quoted(files.zox) + " holds " +
                           std::to_string(header.size()) + " bytes, fewer than its " +
                           std::to_string(VELA_OTA_HDR_SIZE) + "-byte header");
    }
    std::string fault = package_header_fault(header.data(), firmware, partition, version);
    if (!fault.empty()) {
        throw tarvik_error("the package " + platform::quoted(files.zox) +
                           " is not the one asked for: " + fault);
    }
    crc_file(files.hdr, files.hdr_crc, cleanup, tool_dir);

    PackedPartition packed;
    packed.crc_form = read_exactly(files.crc, flash_layout::block_crc_size(firmware.size()),
                                   "the firmware's block-CRC form");
    fault = block_crc_form_fault(packed.crc_form.data(), packed.crc_form.size(), firmware.data(),
                                 firmware.size());
    if (!fault.empty()) {
        throw tarvik_error(platform::quoted(files.crc) +
                           " is not the block-CRC form of the firmware: " + fault);
    }
    std::vector<uint8_t> header_form = read_exactly(
        files.hdr_crc, flash_layout::BLOCK_CRC_HEADER_ROOM, "a package header in block-CRC layout");
    fault = block_crc_form_fault(header_form.data(), header_form.size(), header.data(),
                                 header.size());
    if (!fault.empty()) {
        throw tarvik_error(platform::quoted(files.hdr_crc) +
                           " is not the block-CRC form of the package header: " + fault);
    }
    std::memcpy(packed.header_form, header_form.data(), sizeof packed.header_form);
    return packed;
}

void write_block_crc_partition(const PackedPartition& packed, uint64_t size, uint8_t* out) {
    const uint64_t room = size - flash_layout::BLOCK_CRC_HEADER_ROOM;
    std::memcpy(out, packed.crc_form.data(), packed.crc_form.size());
    std::memset(out + packed.crc_form.size(), 0xFF, room - packed.crc_form.size());
    std::memcpy(out + room, packed.header_form, sizeof packed.header_form);
}

void remove_file(const std::string& in_file, IntermediateCleanup& cleanup) {
    for (const std::string& name : intermediate_files(in_file).in_deletion_order()) {
        std::string error;
        if (!platform::remove_file(name, &error)) {
            throw tarvik_error("cannot delete the intermediate file " + platform::quoted(name) +
                               " of " + platform::quoted(in_file) + ": " + error);
        }
        cleanup.forget(name);
    }
}
