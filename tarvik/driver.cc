#include "tarvik/driver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "lib/block_crc/block_crc.h"
#include "lib/config/config.h"
#include "lib/error/error.h"
#include "lib/layout/image.h"
#include "platform/file_io.h"
#include "platform/lock.h"
#include "platform/memory.h"
#include "platform/path.h"
#include "tarvik/errors.h"
#include "tarvik/packing.h"
#include "tarvik/partition.h"
#include "tarvik/system.h"

using flash_layout::Entry;
using nlohmann::json;

const char TARVIK_USAGE[] =
    "usage: tarvik [CONFIG]\n"
    "Assembles the flash image that the partition configuration CONFIG (default: config.json)\n"
    "describes and writes it to the working directory as all_<version>.bin (all.bin without\n"
    "an \"app\" partition), with <firmware stem>_uart_<version>.bin for each \"app\"\n"
    "partition. Firmware paths in CONFIG are relative to the working directory. tarvik runs\n"
    "quilver and encrypt from its own directory.\n"
    "\n"
    "Exit status: 0 when both images were written; 255 when they were not. A partition that\n"
    "overflows, a firmware that already carries block CRCs or an unknown flash name is\n"
    "reported on standard output; every other failure on standard error, after which tarvik\n"
    "waits for a key when standard input is a terminal (never when CI is set).\n";

namespace {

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

// The message carries what others wrote (names from the configuration, a companion's
// output, a library's text): its control characters are shown, never sent to the terminal.
void report(const std::string& kind, const std::string& message, const std::string& step) {
    std::fprintf(stderr, "tarvik: %s while %s:\n    %s\n", platform::escape_controls(kind).c_str(),
                 platform::escape_controls(step).c_str(),
                 indented(platform::escape_controls(message)).c_str());
    std::fflush(stderr);
}

int failure_path(const std::string& kind, const std::string& message, const std::string& step) {
    std::fflush(stdout);
    print_line("");
    std::fflush(stdout);
    report(kind, message, step);
    if (running_on_windows()) {
        pause_for_key();
    } else {
        press_any_key_exit("\nPress any key to continue...");
        print_line("");
    }
    print_line("Good bye!");
    std::fflush(stdout);
    return -1;
}

void stop_if_interrupted() {
    if (int sig = interrupting_signal())
        throw tarvik_error("interrupted by signal " + std::to_string(sig));
}

// The text of `text` with every control character shown as \u00NN, so a name cannot hide in
// or garble a line on the terminal.
std::string shown(const std::string& text) {
    std::string q = platform::quoted(text);
    return q.substr(1, q.size() - 2);
}

// The lock that keeps other runs off this firmware's intermediate files while they exist:
// the lock of the directory they lie in, which every run that writes them can open,
// whoever runs it and by whatever path. A run that has to wait says so after a second,
// ends at once when it is interrupted, and gives up after the companions' own time limit.
platform::DirectoryLock lock_intermediates(const Entry& e) {
    const std::string dir = platform::dir_name(*e.firmware);
    platform::LockWait wait;
    wait.limit_seconds = TOOL_TIME_LIMIT_SECONDS;
    wait.notice_after_seconds = 1;
    wait.notice = [&e] {
        std::fflush(stdout);
        std::fprintf(stderr, "waiting for another run on %s\n", shown(*e.firmware).c_str());
        std::fflush(stderr);
    };
    wait.stop = [] { return interrupting_signal() != 0; };
    platform::DirectoryLock lock;
    std::string error;
    switch (lock.acquire(dir, wait, &error)) {
        case platform::DirectoryLock::Outcome::held:
            return lock;
        case platform::DirectoryLock::Outcome::stopped:
            throw tarvik_error("interrupted by signal " + std::to_string(interrupting_signal()) +
                               " while waiting for another run on " +
                               platform::quoted(*e.firmware));
        case platform::DirectoryLock::Outcome::timed_out:
            throw tarvik_error("another run kept the directory " + platform::quoted(dir) +
                               " of the intermediate files of " + e.where() + " locked for " +
                               std::to_string(static_cast<int>(TOOL_TIME_LIMIT_SECONDS)) +
                               " s; gave up waiting");
        case platform::DirectoryLock::Outcome::unsupported:
            // A network file system may lock no directory: the run goes on, as the checks of
            // what the companions leave still keep a wrong image out, but says what it lacks.
            std::fflush(stdout);
            std::fprintf(stderr,
                         "tarvik: warning: the directory %s cannot be locked here (%s); runs "
                         "that share it do not take turns\n",
                         platform::quoted(dir).c_str(), error.c_str());
            std::fflush(stderr);
            return lock;
        case platform::DirectoryLock::Outcome::failed:
            break;
    }
    throw tarvik_error("cannot lock the directory " + platform::quoted(dir) +
                       " of the intermediate files of " + e.where() + ": " + error);
}

// Deletes what a run's companions may have left under temporary names beside the
// intermediate files `files`: runs killed while a companion wrote. Called while the
// directory's lock is held, so no such file can belong to a run that is still going.
void remove_stale_intermediates(const flash_layout::IntermediateFiles& files) {
    for (const std::string& name : files.in_deletion_order())
        platform::remove_stale_temp_files(name);
}

// Deletes this run's intermediate files that are still there when it leaves the scope,
// before the lock declared ahead of it is released: once the lock is gone the same names
// may be the next run's.
class CleanupBeforeUnlock {
  public:
    explicit CleanupBeforeUnlock(IntermediateCleanup& cleanup) : cleanup_(cleanup) {}
    ~CleanupBeforeUnlock() { cleanup_.remove_all(); }
    CleanupBeforeUnlock(const CleanupBeforeUnlock&) = delete;
    CleanupBeforeUnlock& operator=(const CleanupBeforeUnlock&) = delete;

  private:
    IntermediateCleanup& cleanup_;
};

// The flash image's bytes, not cleared: the assembler writes every one of them.
platform::LargeBuffer allocate_image(uint64_t size) {
    if (size > SIZE_MAX)
        throw std::bad_alloc();
    platform::LargeBuffer bytes = platform::allocate_large(static_cast<size_t>(size));
    if (!bytes)
        throw std::bad_alloc();
    return bytes;
}

// An image on its way to its final name.
struct PendingImage {
    std::string name;
    platform::OutputFile file;
};

void start_image(PendingImage& image, const uint8_t* data, uint64_t n) {
    std::string error;
    if (!image.file.open(image.name, platform::LinkPolicy::replace, &error) ||
        !image.file.write(data, static_cast<size_t>(n), &error)) {
        throw tarvik_error("cannot write " + platform::quoted(image.name) + ": " + error);
    }
}

// One run, step by step. `step` names what the run is doing, for the failure report.
class Run {
  public:
    Run(const std::vector<std::string>& args, std::chrono::steady_clock::time_point start,
        std::string& step)
        : args_(args), start_(start), step_(step) {}

    void operator()() {
        banner();
        load_configuration();
        test_sizes();
        test_block_crcs();
        size_and_name_the_image();
        check_before_writing();
        assemble_the_image();
        start_the_images();
        finish();
    }

  private:
    void banner();
    void load_configuration();
    void test_sizes();
    void test_block_crcs();
    void size_and_name_the_image();
    void check_before_writing();
    void assemble_the_image();
    void start_the_images();
    void finish();
    void remove_stale_image_temps();
    void name_the_images();

    const std::vector<std::string>& args_;
    const std::chrono::steady_clock::time_point start_;
    std::string& step_;
    std::string config_;
    std::vector<Entry> entries_;
    std::vector<uint64_t> firmware_size_;
    uint64_t total_ = 0;
    uint64_t extent_ = 0;
    std::string flash_image_;
    // What the run makes, owned so that however it ends nothing of it outlives it: the
    // intermediate files beside the firmware, the image in memory and the images on their
    // way to their final names.
    IntermediateCleanup cleanup_;
    platform::LargeBuffer image_;
    std::vector<PendingImage> images_;
};

void Run::banner() {
    print_line(BANNER_VERSION);
    print_line(BANNER_MAKER);
    print_line(platform_description());
}

// Loads `config` into `partition`. A configuration that does not exist most likely means
// tarvik was started in the wrong directory or without its argument, so the report then
// also shows how tarvik is called.
std::vector<EntryReading> load_or_point_at_usage(Partition& partition, const std::string& config) {
    try {
        return partition.load_config(config);
    } catch (const tarvik_error& e) {
        if (platform::file_exists(config))
            throw;
        throw tarvik_error(std::string(e.what()) + "\nusage: tarvik [CONFIG]; tarvik --help");
    }
}

void Run::load_configuration() {
    config_ = config_path(args_);
    print_line("");
    print_line("load_config: " + config_);
    step_ = "loading the configuration " + platform::quoted(config_);
    Partition partition;
    const std::vector<EntryReading> read = load_or_point_at_usage(partition, config_);
    step_ = "printing the partition table of " + platform::quoted(config_);
    partition.print_partition(read);
    entries_ = entries_of(read);
}

// The overflow test, for every entry before any file is written.
void Run::test_sizes() {
    firmware_size_.resize(entries_.size());
    for (const Entry& e : entries_) {
        step_ = "checking the size of " + e.where();
        std::string error;
        uint64_t& n = firmware_size_[e.index];
        if (!platform::file_size(*e.firmware, &n, &error)) {
            throw tarvik_error("cannot read the size of the firmware " +
                               platform::quoted(*e.firmware) + ": " + error);
        }
        flash_layout::Fit fit = flash_layout::fit(n, *e.size, e.block_crc);
        if (!fit.fits)
            tested_condition(flash_layout::overflow_line(*e.partition, n, fit, e.block_crc));
    }
}

void Run::test_block_crcs() {
    for (const Entry& e : entries_) {
        if (!e.block_crc)
            continue;
        step_ = "checking " + e.where() + " for block CRCs";
        if (file_crc_check(*e.firmware)) {
            tested_condition(flash_layout::already_block_crc_line(*e.firmware));
        }
    }
}

void Run::size_and_name_the_image() {
    step_ = "computing the image size";
    if (entries_.empty()) {
        throw tarvik_error(
            "the partition list \"section\" is empty, so there is no highest start address to "
            "size the image by");
    }
    std::optional<uint64_t> total = flash_layout::image_size(entries_);
    if (!total)
        throw tarvik_error("the highest start address plus its size does not fit in 64 bits");
    total_ = *total;
    print_line("");
    print_line(image_size_line(total_));
    step_ = "choosing the image name";
    flash_image_ = flash_layout::image_name(entries_);
    print_line("image name: " + flash_image_);
}

// Everything the run can know before it writes: the image's extent and every name.
void Run::check_before_writing() {
    step_ = "checking the image size";
    extent_ = flash_layout::image_extent(entries_, firmware_size_, total_);
    step_ = "checking the names of the output files";
    std::vector<flash_layout::NameFault> faults =
        flash_layout::output_name_faults(entries_, config_);
    if (!faults.empty())
        throw tarvik_error(faults.front().message);
    image_ = allocate_image(extent_);
}

// Every entry at its start address in list order, so a later one overwrites an earlier one:
// a block-CRC partition is packed straight into its place, a plain one's firmware read
// there. A partition's intermediate files exist only while its lock is held.
void Run::assemble_the_image() {
    const auto before = [this](const Entry& e) {
        stop_if_interrupted();
        if (!e.block_crc)
            step_ =
                "writing " + e.where() + " into the flash image " + platform::quoted(flash_image_);
    };
    const auto pack = [this](const Entry& e, uint64_t firmware_size, uint8_t* at) {
        step_ = "waiting for the intermediate files of " + e.where();
        platform::DirectoryLock lock = lock_intermediates(e);
        CleanupBeforeUnlock cleanup_first(cleanup_);
        step_ = "packing " + e.where();
        const flash_layout::IntermediateFiles files = intermediate_files(*e.firmware);
        remove_stale_intermediates(files);
        pack_firmware(*e.firmware, files, firmware_size, *e.version, *e.partition, *e.size, at,
                      cleanup_);
        step_ = "deleting the intermediate files of " + e.where();
        remove_file(*e.firmware, files, cleanup_);
    };
    flash_layout::assemble_image(entries_, firmware_size_, image_.get(), extent_, pack, before);
}

// The flash image and each "app" partition's image, under temporary names for now.
void Run::start_the_images() {
    images_.reserve(entries_.size() + 1);
    remove_stale_image_temps();
    step_ = "writing the flash image " + platform::quoted(flash_image_);
    images_.push_back({flash_image_, {}});
    start_image(images_.back(), image_.get(), extent_);
    for (const Entry& e : entries_) {
        if (!e.app())
            continue;
        std::string name = flash_layout::app_image_name(*e.firmware, *e.version);
        step_ = "exporting the application image " + platform::quoted(name) + " of " + e.where();
        print_line("");
        print_line("export app partition image: " + name);
        const flash_layout::Slice slice = flash_layout::app_slice(e, extent_);
        images_.push_back({name, {}});
        start_image(images_.back(), image_.get() + slice.from, slice.size);
    }
}

// Only a run whose every line reached its reader, and that was not interrupted, gives the
// images their names.
void Run::finish() {
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    print_line("");
    std::printf("time: %.2fs\n", seconds);
    print_line("Good bye!");
    step_ = "finishing the run";
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        throw tarvik_error("standard output could not be written");
    stop_if_interrupted();
    name_the_images();
}

// Deletes what runs killed while they wrote left under temporary names beside this run's
// images.
void Run::remove_stale_image_temps() {
    platform::remove_stale_temp_files(flash_image_);
    for (const Entry& e : entries_) {
        if (e.app())
            platform::remove_stale_temp_files(
                flash_layout::app_image_name(*e.firmware, *e.version));
    }
}

// The images take their names together or not at all: a flash image never stands beside
// an application image of another run.
void Run::name_the_images() {
    step_ = "naming the images";
    std::vector<platform::OutputFile*> files;
    for (PendingImage& pending : images_) files.push_back(&pending.file);
    std::string error;
    if (!platform::commit_together(files, &error))
        throw tarvik_error("cannot write the images: " + error);
}

}  // namespace

std::vector<Entry> entries_of(const std::vector<EntryReading>& read) {
    std::vector<Entry> entries;
    for (const EntryReading& r : read) {
        for (const char* key :
             {"partition", "firmware", "start_addr", "size", "flash_name", "version"}) {
            const KeyProblem* p = r.problem(key);
            if (p == nullptr)
                continue;
            bool number = std::string(key) == "start_addr" || std::string(key) == "size";
            throw tarvik_error(p->label + (number
                                               ? ": " + std::string(key) + " is not a loaded number"
                                               : ": no string " + platform::quoted(key)));
        }
        entries.push_back(r.entry);
    }
    return entries;
}

std::string image_size_line(uint64_t size) {
    if (size % 1024 == 0)
        return "image size: " + std::to_string(size / 1024) + " KB";
    return "image size: " + std::to_string(size) + " Byte";
}

std::string config_path(const std::vector<std::string>& args) {
    return args.size() == 2 ? args[1] : std::string("config.json");
}

namespace {

// With more than one argument tarvik reads config.json and ignores them all, as its command
// line has always been read; one line on standard error says so, since whoever typed two
// words most likely meant one of them as the configuration.
void note_ignored_arguments(const std::vector<std::string>& args) {
    if (args.size() <= 2)
        return;
    std::string words;
    for (size_t i = 1; i < args.size(); ++i) words += " " + platform::quoted(args[i]);
    std::fprintf(stderr,
                 "tarvik: ignoring the arguments%s: with more than one, tarvik reads "
                 "config.json\n",
                 words.c_str());
}

}  // namespace

int run_tarvik(const std::vector<std::string>& args) {
    auto start = std::chrono::steady_clock::now();
    if (args.size() == 2 && (args[1] == "-h" || args[1] == "--help")) {
        std::fputs(TARVIK_USAGE, stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : -1;
    }
    if (args.size() == 2 && args[1] == "--version") {
        print_line(BANNER_VERSION);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : -1;
    }
    note_ignored_arguments(args);
    install_interrupt_handlers();
    // The companions' outputs are names tarvik derives: they never follow a link there.
    set_environment(platform::DERIVED_OUTPUTS_VARIABLE, "1");
    std::string step = "starting";
    std::optional<int> status;
    std::string kind, message;
    try {
        Run(args, start, step)();
        status = 0;
    } catch (const tarvik_exit& e) {
        std::fflush(stdout);
        status = e.status;
    } catch (const tarvik_error& e) {
        kind = "error";
        message = e.what();
    } catch (const lib_error& e) {
        kind = "error";
        message = e.what();
    } catch (const json::exception& e) {
        kind = "configuration error";
        message = e.what();
    } catch (const std::bad_alloc&) {
        kind = "out of memory";
        message = "not enough memory";
    } catch (const std::exception& e) {
        kind = "unexpected error";
        message = e.what();
    } catch (...) {
        kind = "unknown failure";
        message = "an exception of unknown type";
    }
    if (status)
        return *status;
    // Everything the run made is gone by now (its owners have unwound); an interrupted run
    // ends as the signal would have ended it, without waiting for a key.
    if (interrupting_signal() != 0) {
        report(kind, message, step);
        end_by_interrupting_signal();
        return -1;
    }
    return failure_path(kind, message, step);
}
