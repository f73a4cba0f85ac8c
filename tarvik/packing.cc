#include "tarvik/packing.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/file_io.h"
#include "platform/path.h"
#include "tarvik/errors.h"

namespace {

constexpr size_t kChunk = 1 << 20;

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
// for that tool's result.
void remove_stale(const std::string& path) {
    if (!platform::file_exists(path))
        return;
    if (!platform::remove_file(path)) {
        throw tarvik_error("cannot delete " + platform::quoted(path) +
                           ", left by an earlier run: " + platform::error_text(errno));
    }
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr)
            std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_or_throw(const std::string& path, const char* mode, const char* purpose) {
    File f(platform::open_file(path, mode));
    if (!f) {
        throw tarvik_error(std::string("cannot open ") + platform::quoted(path) + " " + purpose + ": " +
                           platform::error_text(errno));
    }
    return f;
}

void write_or_throw(std::FILE* f, const void* data, size_t n, const std::string& path) {
    if (n != 0 && std::fwrite(data, 1, n, f) != n) {
        throw tarvik_error("cannot write " + platform::quoted(path) + ": " + platform::error_text(errno));
    }
}

void close_or_throw(File& f, const std::string& path) {
    bool ok = std::fflush(f.get()) == 0;
    ok = std::fclose(f.release()) == 0 && ok;
    if (!ok)
        throw tarvik_error("cannot write " + platform::quoted(path) + ": " + platform::error_text(errno));
}

uint64_t size_or_throw(const std::string& path) {
    uint64_t size = 0;
    if (!platform::file_size(path, &size)) {
        throw tarvik_error("cannot read " + platform::quoted(path) + ": " + platform::error_text(errno));
    }
    return size;
}

CommandResult run_tool(const std::vector<std::string>& cmd) {
    return execute_command(cmd, current_directory());
}

}  // namespace

std::string quilver_program(bool windows) {
    return windows ? "quilver.exe" : "quilver-x64";
}

std::string encrypt_program(bool windows) {
    return windows ? "encrypt.exe" : "encrypt";
}

std::string join_path(const std::string& dir, const std::string& name) {
#ifdef _WIN32
    const char separator = '\\';
#else
    const char separator = '/';
#endif
    if (dir.empty())
        return name;
    if (platform::is_path_separator(dir.back()))
        return dir + name;
    return dir + separator + name;
}

std::string firmware_stem(const std::string& firmware) {
    size_t end = firmware.size();
    for (int chars = 0; chars < 4; ++chars) {
        if (end == 0) {
            throw tarvik_error("firmware path " + platform::quoted(firmware) +
                               " has fewer than four characters, so it gives no stem to name "
                               "its intermediate files by");
        }
        do {
            --end;
        } while (end > 0 && (static_cast<unsigned char>(firmware[end]) & 0xC0) == 0x80);
        if (platform::is_path_separator(firmware[end])) {
            throw tarvik_error("firmware path " + platform::quoted(firmware) +
                               " has a directory separator among its last four characters, so "
                               "its intermediate files would not lie beside it");
        }
    }
    return firmware.substr(0, end);
}

IntermediateFiles intermediate_files(const std::string& firmware) {
    std::string stem = firmware_stem(firmware);
    IntermediateFiles files{stem + "_crc.bin",     stem + ".zox", stem + "_hdr.bin",
                            stem + "_hdr_crc.bin", stem + ".out", stem + "_hdr.out"};
    for (const std::string& name : files.in_deletion_order()) {
        if (platform::same_file_name(name, firmware)) {
            throw tarvik_error("firmware path " + platform::quoted(firmware) +
                               " is also the name of one of its intermediate files, which "
                               "packing would overwrite and delete; rename the firmware");
        }
    }
    return files;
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

CommandResult pack_zox(const std::string& input_file, const std::string& output_file,
                       const std::string& version, const std::string& partition,
                       const std::string& tool_dir) {
    std::vector<std::string> cmd = {join_path(tool_dir, quilver_program(running_on_windows()))};
    for (std::string& arg : quilver_arguments(input_file, output_file, version, partition)) {
        cmd.push_back(std::move(arg));
    }
    remove_stale(output_file);
    CommandResult result = run_tool(cmd);
    if (result.exit_status != 0 || result.signal_number != 0) {
        throw tarvik_error("quilver failed: " + tool_report("quilver", cmd, result));
    }
    if (!platform::file_exists(output_file)) {
        throw tarvik_error("quilver left no package file " + platform::quoted(output_file) + ": " +
                           tool_report("quilver", cmd, result));
    }
    return result;
}

CommandResult crc_file(const std::string& input_file, const std::string& output_file,
                       const std::string& tool_dir) {
    bool windows = running_on_windows();
    std::string side_file = firmware_stem(input_file) + ".out";
    std::vector<std::string> cmd = {join_path(tool_dir, encrypt_program(windows))};
    for (std::string& arg : encrypt_arguments(input_file, output_file, windows)) {
        cmd.push_back(std::move(arg));
    }
    remove_stale(output_file);
    remove_stale(side_file);
    CommandResult result = run_tool(cmd);
    for (const std::string& expected : {output_file, side_file}) {
        if (!platform::file_exists(expected)) {
            throw tarvik_error("encrypt left no " + platform::quoted(expected) + ": " +
                               tool_report("encrypt", cmd, result));
        }
    }
    return result;
}

void load_zox_info(const std::string& input_file, const std::string& output_file) {
    uint8_t header[PACKAGE_HEADER_SIZE];
    File in = open_or_throw(input_file, "rb", "to read the package header");
    size_t got = std::fread(header, 1, sizeof header, in.get());
    if (std::ferror(in.get())) {
        throw tarvik_error("cannot read " + platform::quoted(input_file) + ": " +
                           platform::error_text(errno));
    }
    in.reset();
    File out = open_or_throw(output_file, "wb", "to write the package header copy");
    write_or_throw(out.get(), header, got, output_file);
    close_or_throw(out, output_file);
}

void write_partition_file(const std::string& out_file, const std::string& crc_form_file,
                          const std::string& header_form_file, uint64_t size) {
    if (size < PACKAGE_HEADER_CRC_SIZE) {
        throw tarvik_error("partition file " + platform::quoted(out_file) + ": a partition of " +
                           std::to_string(size) + " bytes has no room for the " +
                           std::to_string(PACKAGE_HEADER_CRC_SIZE) + "-byte package header");
    }
    uint64_t room = size - PACKAGE_HEADER_CRC_SIZE;
    uint64_t crc_size = size_or_throw(crc_form_file);
    if (crc_size > room) {
        throw tarvik_error(platform::quoted(crc_form_file) + " holds " + std::to_string(crc_size) +
                           " bytes, more than the " + std::to_string(room) +
                           " bytes of partition room before the package header");
    }
    std::vector<uint8_t> header;
    if (!platform::read_file(header_form_file, &header)) {
        throw tarvik_error("cannot read " + platform::quoted(header_form_file) + ": " +
                           platform::error_text(errno));
    }
    if (header.size() != PACKAGE_HEADER_CRC_SIZE) {
        throw tarvik_error(platform::quoted(header_form_file) + " holds " + std::to_string(header.size()) +
                           " bytes, not the " + std::to_string(PACKAGE_HEADER_CRC_SIZE) +
                           " of a package header in block-CRC layout");
    }

    // One pass from start to end: the firmware form, the filler, the header form.
    File out = open_or_throw(out_file, "wb", "to write the partition file");
    File in = open_or_throw(crc_form_file, "rb", "to read the firmware in block-CRC layout");
    std::vector<uint8_t> buf(kChunk);
    uint64_t copied = 0;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), in.get())) > 0) {
        if (copied + n > room) {
            throw tarvik_error(platform::quoted(crc_form_file) + " grew past the " + std::to_string(room) +
                               " bytes of partition room while it was read");
        }
        write_or_throw(out.get(), buf.data(), n, out_file);
        copied += n;
    }
    if (std::ferror(in.get())) {
        throw tarvik_error("cannot read " + platform::quoted(crc_form_file) + ": " +
                           platform::error_text(errno));
    }
    in.reset();
    std::fill(buf.begin(), buf.end(), uint8_t{0xFF});
    for (uint64_t left = room - copied; left > 0;) {
        size_t part = left < buf.size() ? static_cast<size_t>(left) : buf.size();
        write_or_throw(out.get(), buf.data(), part, out_file);
        left -= part;
    }
    write_or_throw(out.get(), header.data(), header.size(), out_file);
    close_or_throw(out, out_file);
}

void pack_firmware(const std::string& in_file, const std::string& out_file, uint64_t size,
                   const std::string& version, const std::string& partition,
                   const std::string& tool_dir) {
    IntermediateFiles files = intermediate_files(in_file);
    crc_file(in_file, files.crc, tool_dir);
    pack_zox(in_file, files.zox, version, partition, tool_dir);
    load_zox_info(files.zox, files.hdr);
    crc_file(files.hdr, files.hdr_crc, tool_dir);
    write_partition_file(out_file, files.crc, files.hdr_crc, size);
}

void remove_file(const std::string& in_file) {
    for (const std::string& name : intermediate_files(in_file).in_deletion_order()) {
        if (!platform::remove_file(name)) {
            throw tarvik_error("cannot delete the intermediate file " + platform::quoted(name) + " of " +
                               platform::quoted(in_file) + ": " + platform::error_text(errno));
        }
    }
}
