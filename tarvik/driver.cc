#include "tarvik/driver.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#include "platform/file_io.h"
#include "platform/path.h"
#include "tarvik/block_crc.h"
#include "tarvik/config.h"
#include "tarvik/errors.h"
#include "tarvik/packing.h"
#include "tarvik/subprocess.h"

using nlohmann::json;

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

std::filesystem::path fs_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// True when both paths exist and name the same file.
bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    bool same = std::filesystem::equivalent(fs_path(a), fs_path(b), ec);
    return !ec && same;
}

std::string entry_label(const json& entry, size_t index) {
    auto it = entry.find("partition");
    if (it != entry.end() && it->is_string()) {
        return "section[" + std::to_string(index) + "] (partition " +
               platform::quoted(it->get<std::string>()) + ")";
    }
    return "section[" + std::to_string(index) + "]";
}

const std::string& text_field(const json& entry, size_t index, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) {
        throw tarvik_error(entry_label(entry, index) + ": no string " + platform::quoted(key));
    }
    return it->get_ref<const std::string&>();
}

uint64_t number_field(const json& entry, size_t index, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_unsigned()) {
        throw tarvik_error(entry_label(entry, index) + ": " + key + " is not a loaded number");
    }
    return it->get<uint64_t>();
}

// One partition entry, as the run uses it.
struct Entry {
    size_t index = 0;
    std::string partition;
    std::string firmware;
    uint64_t start = 0;
    uint64_t size = 0;
    bool block_crc = false;
    bool app = false;

    std::string where() const {
        return "partition " + platform::quoted(partition) + " (" + firmware + ")";
    }
};

std::vector<Entry> entries_of(const json& section) {
    std::vector<Entry> entries;
    for (size_t i = 0; i < section.size(); ++i) {
        const json& e = section[i];
        Entry entry;
        entry.index = i;
        entry.partition = text_field(e, i, "partition");
        entry.firmware = text_field(e, i, "firmware");
        entry.start = number_field(e, i, "start_addr");
        entry.size = number_field(e, i, "size");
        entry.block_crc = is_block_crc(e);
        entry.app = entry.partition == "app";
        entries.push_back(std::move(entry));
    }
    return entries;
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr)
            std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_or_throw(const std::string& path, const char* mode, const std::string& purpose) {
    File f(platform::open_file(path, mode));
    if (!f) {
        throw tarvik_error("cannot open " + platform::quoted(path) + " " + purpose + ": " +
                           platform::error_text(errno));
    }
    return f;
}

void close_or_throw(File& f, const std::string& path) {
    bool ok = std::fflush(f.get()) == 0;
    ok = std::fclose(f.release()) == 0 && ok;
    if (!ok)
        throw tarvik_error("cannot write " + platform::quoted(path) + ": " + platform::error_text(errno));
}

void seek_or_throw(std::FILE* f, uint64_t offset, const std::string& path) {
    bool ok = offset <= kMaxOffset;
#ifdef _WIN32
    ok = ok && _fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    ok = ok && fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
    if (!ok) {
        throw tarvik_error("cannot move to offset " + std::to_string(offset) + " of " +
                           platform::quoted(path) + ": " + platform::error_text(errno));
    }
}

// Copies up to `limit` bytes from the current position of `from` to that of `to`; fewer
// when `from` ends sooner. Returns the number copied.
uint64_t copy_bytes(std::FILE* from, const std::string& from_name, std::FILE* to,
                    const std::string& to_name, uint64_t limit, std::vector<uint8_t>& buf) {
    uint64_t copied = 0;
    while (copied < limit) {
        size_t want = std::min<uint64_t>(buf.size(), limit - copied);
        size_t n = std::fread(buf.data(), 1, want, from);
        if (n > 0 && std::fwrite(buf.data(), 1, n, to) != n) {
            throw tarvik_error("cannot write " + platform::quoted(to_name) + ": " +
                               platform::error_text(errno));
        }
        copied += n;
        if (n < want)
            break;
    }
    if (std::ferror(from)) {
        throw tarvik_error("cannot read " + platform::quoted(from_name) + ": " +
                           platform::error_text(errno));
    }
    return copied;
}

// Creates or empties `path` and writes `size` bytes 0xFF into it.
void write_filled(const std::string& path, uint64_t size) {
    File f = open_or_throw(path, "wb", "to create the flash image");
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(size, kChunk)), 0xFF);
    for (uint64_t left = size; left > 0;) {
        size_t part = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        if (std::fwrite(buf.data(), 1, part, f.get()) != part) {
            throw tarvik_error("cannot write " + platform::quoted(path) + ": " +
                               platform::error_text(errno));
        }
        left -= part;
    }
    close_or_throw(f, path);
}

// Names of files tarvik writes in the working directory must not lead elsewhere.
void check_plain_name(const std::string& name, const std::string& what) {
    if (std::any_of(name.begin(), name.end(), platform::is_path_separator)) {
        throw tarvik_error(what + " " + platform::quoted(name) +
                           " holds a directory separator; tarvik writes its images and "
                           "partition files only to the working directory");
    }
}

// Tests, before anything is written, that no file the run writes or deletes is one of the
// configured firmware files, that the output names stay in the working directory, and that
// no two block-CRC partitions share a partition file.
void check_outputs(const std::vector<Entry>& entries, const std::vector<std::string>& versions,
                   const std::string& flash_image) {
    struct Output {
        std::string path;
        std::string what;
    };
    std::vector<Output> outputs;
    check_plain_name(flash_image, "the flash image name");
    outputs.push_back({flash_image, "the flash image"});
    for (const Entry& e : entries) {
        if (e.app) {
            std::string name = app_image_name(e.firmware, versions[e.index]);
            check_plain_name(name, "the application image name");
            outputs.push_back({name, "the application image of " + e.where()});
        }
        if (!e.block_crc)
            continue;
        std::string part_file = partition_file_name(e.partition);
        check_plain_name(part_file, "the partition file name");
        for (const Entry& other : entries) {
            if (other.index >= e.index)
                break;
            if (other.block_crc && platform::same_file_name(partition_file_name(other.partition), part_file)) {
                throw tarvik_error("section[" + std::to_string(other.index) + "] and section[" +
                                   std::to_string(e.index) + "] are block-CRC partitions named " +
                                   platform::quoted(e.partition) +
                                   ", so they would share the partition file " +
                                   platform::quoted(part_file));
            }
        }
        outputs.push_back({part_file, "the partition file of " + e.where()});
        for (const std::string& name : intermediate_files(e.firmware).in_deletion_order()) {
            outputs.push_back({name, "an intermediate file of " + e.where()});
        }
    }
    for (const Output& out : outputs) {
        for (const Entry& e : entries) {
            if (platform::same_file_name(out.path, e.firmware) || same_file(out.path, e.firmware)) {
                throw tarvik_error(platform::quoted(out.path) + ", " + out.what +
                                   ", is the firmware file of " + e.where() +
                                   ", which the run would overwrite or delete");
            }
        }
    }
}

void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

// Prints a tested condition's line and ends the run with status -1.
[[noreturn]] void tested_condition(const std::string& line) {
    print_line("");
    print_line(line);
    std::fflush(stdout);
    throw tarvik_exit{-1};
}

// Indents the lines after the first, so a report of several lines reads as one block.
std::string indented(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += "    ";
    }
    return out;
}

int failure_path(const std::string& kind, const std::string& message, const std::string& step) {
    std::fflush(stdout);
    print_line("");
    std::fflush(stdout);
    std::fprintf(stderr, "tarvik: %s while %s:\n    %s\n", kind.c_str(), step.c_str(),
                 indented(message).c_str());
    std::fflush(stderr);
    if (running_on_windows()) {
        pause_for_key();
    } else {
        press_any_key_exit("\nPress any key to continue...");
        print_line("");
    }
    print_line("Good bye!");
    std::fflush(stdout);
    return 0;
}

void run(const std::vector<std::string>& args, std::chrono::steady_clock::time_point start,
         std::string& step) {
    // Banner.
    print_line(BANNER_VERSION);
    print_line(BANNER_MAKER);
    print_line(platform_description());

    // Configuration.
    std::string config = config_path(args);
    print_line("");
    print_line("load_config: " + config);
    step = "loading the configuration " + platform::quoted(config);
    Partition partition;
    partition.load_config(config);
    step = "printing the partition table of " + platform::quoted(config);
    partition.print_partition();
    const json& section = Partition::section;
    std::vector<Entry> entries = entries_of(section);

    // Overflow test, all entries before any file is written.
    for (const Entry& e : entries) {
        step = "checking the size of " + e.where();
        uint64_t n = 0;
        if (!platform::file_size(e.firmware, &n)) {
            throw tarvik_error("cannot read the size of the firmware " + platform::quoted(e.firmware) +
                               ": " + platform::error_text(errno));
        }
        std::string overflow = overflow_message(e.partition, n, e.size, e.block_crc);
        if (!overflow.empty())
            tested_condition(overflow);
    }
    // Block-CRC test.
    for (const Entry& e : entries) {
        if (!e.block_crc)
            continue;
        step = "checking " + e.where() + " for block CRCs";
        if (file_crc_check(e.firmware)) {
            tested_condition("[Error]: " + e.firmware + " please input a file without crc");
        }
    }

    step = "computing the image size";
    uint64_t total = image_size(section);
    print_line("");
    print_line(image_size_line(total));
    step = "choosing the image name";
    std::string flash_image = image_name(section);
    print_line("image name: " + flash_image);

    // Every name the run needs, before the first file is written.
    step = "checking the names of the output files";
    std::vector<std::string> versions(entries.size());
    for (const Entry& e : entries) {
        if (e.block_crc || e.app)
            versions[e.index] = text_field(section[e.index], e.index, "version");
    }
    check_outputs(entries, versions, flash_image);

    step = "creating the flash image " + platform::quoted(flash_image);
    write_filled(flash_image, total);

    for (const Entry& e : entries) {
        if (!e.block_crc)
            continue;
        step = "packing " + e.where();
        pack_firmware(e.firmware, partition_file_name(e.partition), e.size, versions[e.index],
                      e.partition);
        step = "deleting the intermediate files of " + e.where();
        remove_file(e.firmware);
    }

    std::vector<uint8_t> buf(kChunk);
    {
        step = "opening the flash image " + platform::quoted(flash_image);
        File image = open_or_throw(flash_image, "r+b", "to write the partitions into it");
        for (const Entry& e : entries) {
            step = "writing " + e.where() + " into the flash image " + platform::quoted(flash_image);
            std::string source = e.block_crc ? partition_file_name(e.partition) : e.firmware;
            File in = open_or_throw(source, "rb",
                                    e.block_crc ? "(the partition file)" : "(the firmware)");
            seek_or_throw(image.get(), e.start, flash_image);
            copy_bytes(in.get(), source, image.get(), flash_image,
                       std::numeric_limits<uint64_t>::max(), buf);
            in.reset();
            if (e.block_crc && !platform::remove_file(source)) {
                throw tarvik_error("cannot delete the partition file " + platform::quoted(source) + ": " +
                                   platform::error_text(errno));
            }
        }
        step = "closing the flash image " + platform::quoted(flash_image);
        close_or_throw(image, flash_image);
    }

    for (const Entry& e : entries) {
        if (!e.app)
            continue;
        std::string name = app_image_name(e.firmware, versions[e.index]);
        step = "exporting the application image " + platform::quoted(name) + " of " + e.where();
        print_line("");
        print_line("export app partition image: " + name);
        File image = open_or_throw(flash_image, "rb", "to read the app partition");
        File out = open_or_throw(name, "wb", "to write the application image");
        seek_or_throw(image.get(), e.start, flash_image);
        copy_bytes(image.get(), flash_image, out.get(), name, e.size, buf);
        close_or_throw(out, name);
    }

    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    print_line("");
    std::printf("time: %.2fs\n", seconds);
    print_line("Good bye!");
    std::fflush(stdout);
}

}  // namespace

bool is_block_crc(const json& entry) {
    auto it = entry.find("flash_name");
    return it != entry.end() && it->is_string() &&
           it->get_ref<const std::string&>() == FLASH_NAME_BLOCK_CRC;
}

uint64_t block_crc_size64(uint64_t n) {
    return (n / BLOCK_CRC_DATA + (n % BLOCK_CRC_DATA != 0 ? 1 : 0)) * BLOCK_CRC_BLOCK;
}

std::string overflow_message(const std::string& partition, uint64_t firmware_size,
                             uint64_t partition_size, bool block_crc) {
    uint64_t reserved = block_crc ? PACKAGE_HEADER_CRC_SIZE : PACKAGE_HEADER_SIZE;
    uint64_t need = block_crc ? block_crc_size64(firmware_size) : firmware_size;
    if (partition_size >= reserved && need <= partition_size - reserved)
        return {};
    std::string room = partition_size >= reserved ? std::to_string(partition_size - reserved)
                                                  : "-" + std::to_string(reserved - partition_size);
    std::string line =
        "[Error]: partition [" + partition + "] overflow, " + std::to_string(firmware_size);
    if (block_crc)
        line += " ==> " + std::to_string(need);
    return line + " > " + room + "!";
}

uint64_t image_size(const json& section) {
    if (!section.is_array() || section.empty()) {
        throw tarvik_error(
            "the partition list \"section\" is empty, so there is no highest start address to "
            "size the image by");
    }
    size_t highest = 0;
    for (size_t i = 0; i < section.size(); ++i) {
        if (number_field(section[i], i, "start_addr") >
            number_field(section[highest], highest, "start_addr")) {
            highest = i;
        }
    }
    uint64_t start = number_field(section[highest], highest, "start_addr");
    uint64_t size = number_field(section[highest], highest, "size");
    if (size > std::numeric_limits<uint64_t>::max() - start || start + size > kMaxOffset) {
        throw tarvik_error(entry_label(section[highest], highest) + ": start address " +
                           std::to_string(start) + " plus size " + std::to_string(size) +
                           " is too large an image");
    }
    return start + size;
}

std::string image_size_line(uint64_t size) {
    if (size % 1024 == 0)
        return "image size: " + std::to_string(size / 1024) + " KB";
    return "image size: " + std::to_string(size) + " Byte";
}

std::string image_name(const json& section) {
    std::string name = "all.bin";
    for (size_t i = 0; i < section.size(); ++i) {
        auto it = section[i].find("partition");
        if (it != section[i].end() && it->is_string() &&
            it->get_ref<const std::string&>() == "app") {
            name = "all_" + text_field(section[i], i, "version") + ".bin";
        }
    }
    return name;
}

std::string path_base_name(const std::string& path) {
    auto it = std::find_if(path.rbegin(), path.rend(), platform::is_path_separator);
    return std::string(it.base(), path.end());
}

std::string strip_extension(const std::string& base) {
    size_t dot = base.rfind('.');
    if (dot == std::string::npos)
        return base;
    if (base.find_first_not_of('.') >= dot)
        return base;  // only dots before the last dot
    return base.substr(0, dot);
}

std::string app_image_name(const std::string& firmware, const std::string& version) {
    return strip_extension(path_base_name(firmware)) + "_uart_" + version + ".bin";
}

std::string partition_file_name(const std::string& partition) {
    return partition + "_firmware.bin";
}

std::string config_path(const std::vector<std::string>& args) {
    return args.size() == 2 ? args[1] : std::string("config.json");
}

int run_tarvik(const std::vector<std::string>& args) {
    auto start = std::chrono::steady_clock::now();
    std::string step = "starting";
    try {
        run(args, start, step);
        return 0;
    } catch (const tarvik_exit& e) {
        std::fflush(stdout);
        return e.status;
    } catch (const tarvik_error& e) {
        return failure_path("error", e.what(), step);
    } catch (const json::exception& e) {
        return failure_path("configuration error", e.what(), step);
    } catch (const std::filesystem::filesystem_error& e) {
        return failure_path("file system error", e.what(), step);
    } catch (const std::bad_alloc&) {
        return failure_path("out of memory", "not enough memory", step);
    } catch (const std::exception& e) {
        return failure_path("unexpected error", e.what(), step);
    } catch (...) {
        return failure_path("unknown failure", "an exception of unknown type", step);
    }
}
