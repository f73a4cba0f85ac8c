// quilver: builds one OTA package file from one firmware file.
//
// Everything the user sees lives here: the options, their checks in a fixed order and the
// messages. The package itself is built by package_stream.
#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "lib/package/keys.h"
#include "lib/package/package.h"
#include "lib/package/package_stream.h"
#include "platform/file_io.h"
#include "platform/path.h"
#include "platform/utf8.h"

namespace {

// Option values. Paths keep their whole text (a cut path could name another file); the
// other buffers keep at most as many characters as their header fields or checks need.
std::string file;
std::string out_file;
char part[16 + 1] = "";
char version[24 + 1] = "";
char cmprs[10 + 1] = "none";
char crypt_arg[10 + 1] = "none";
char iv[32 + 1] = "";
char key[64 + 1] = "";
bool iv_given = false, key_given = false;
// The bytes the cipher takes, from -i and -k or else from the environment.
uint8_t iv_bytes[VELA_OTA_IV_SIZE];
uint8_t key_bytes[VELA_OTA_KEY_SIZE];

const struct option long_options[] = {
    {"key", required_argument, nullptr, 'k'},     {"iv", required_argument, nullptr, 'i'},
    {"crypt", required_argument, nullptr, 's'},   {"cmprs", required_argument, nullptr, 'c'},
    {"version", required_argument, nullptr, 'v'}, {"part", required_argument, nullptr, 'p'},
    {"help", no_argument, nullptr, 'h'},          {"out", required_argument, nullptr, 'o'},
    {"file", required_argument, nullptr, 'f'},    {nullptr, 0, nullptr, 0},
};
const char short_options[] = "f:o:p:v:s:c:i:k:h";

const char help_info[] =
    "quilver -f BIN -v VERSION -p PARTNAME [-o OUTFILE] [-c CMPRS_TYPE] [-s CRYPT_TYPE] [-i IV] "
    "[-k KEY] [-h]\n"
    "          -f bin file.\n"
    "          -v firmware's version.\n"
    "          -p firmware's target part name.\n"
    "          -o output zox file path.(optional)\n"
    "          -c compress type allow [quicklz|none](optional)\n"
    "          -s crypt type allow [aes|none](optional)\n"
    "          -i iv for aes-256-cbc\n"
    "          -k key for aes-256-cbc\n"
    "          -h show this help information";

void store(char* buffer, size_t capacity, const char* text) {
    size_t n = strnlen(text, capacity);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
}

void help() {
    std::fputs(help_info, stdout);
}

void usage(const char* arg) {
    std::printf("\n%s Argument error!\n", arg);
    help();
}

// The option the user got wrong, as typed. The parser keeps no argument for an error, so
// it is rebuilt: a long option's whole word, or "-" and the letter of a short one.
std::string offending_option(char** argv) {
    const char* word = optind > 0 ? argv[optind - 1] : "";
    bool ours = optopt != 0 && std::strchr(short_options, optopt) != nullptr && optopt != ':';
    if (optopt == 0 || (ours && std::strncmp(word, "--", 2) == 0))
        return word;
    return std::string("-") + static_cast<char>(optopt);
}

int find(const char* const* table, size_t count, const char* name) {
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(table[i], name) == 0)
            return static_cast<int>(i);
    return -1;
}

// How a link at the output path is treated: written through, as for any path a user types,
// unless the caller (tarvik) says the path is one it derived.
platform::LinkPolicy output_policy() {
    return platform::typed_output_policy(std::getenv(platform::DERIVED_OUTPUTS_VARIABLE));
}

// The package file, written as the body is made. A regular file (through its temporary
// file) takes the body after room for the header, which is written last, when it is known;
// a device, FIFO or terminal cannot go back, so its package is gathered first. The file is
// created when the first body bytes come, and a failure to create or write it is reported
// only once the build has run, so the messages come in the order of the steps: the
// builder's first, then "Open file", then "Write file".
class PackageOutput : public package_sink {
  public:
    bool put(const uint8_t* data, size_t n) override {
        if (!opened())
            return true;  // the build goes on; its own faults are reported first
        if (out_.direct()) {
            gathered_.insert(gathered_.end(), data, data + n);
            return true;
        }
        std::string error;
        write_failed_ = write_failed_ || !out_.write(data, n, &error);
        return true;
    }
    // After a build that succeeded: the header, and the whole file takes its name. A failed
    // write leaves any earlier file as it was.
    int finish(const uint8_t header[VELA_OTA_HDR_SIZE]) {
        if (!opened()) {
            report_open_failure();
            return -1;
        }
        std::string error;
        bool ok = !write_failed_ &&
                  (out_.direct() ? out_.write(header, VELA_OTA_HDR_SIZE, &error) &&
                                       out_.write(gathered_.data(), gathered_.size(), &error)
                                 : out_.write_at(0, header, VELA_OTA_HDR_SIZE, &error));
        if (!ok || !out_.commit(&error)) {
            std::printf("Write file %s failed\n", out_file.c_str());
            return -1;
        }
        return 0;
    }

  private:
    // A link refused at the output path says why; every other failure is the usual line.
    void report_open_failure() const {
        if (open_error_ == platform::REFUSED_LINK)
            std::printf("Open file %s failed: %s\n", out_file.c_str(), open_error_.c_str());
        else
            std::printf("Open file %s failed\n", out_file.c_str());
    }
    bool opened() {
        if (state_ == State::fresh) {
            std::string& error = open_error_;
            static const uint8_t room[VELA_OTA_HDR_SIZE] = {};
            state_ = out_.open(out_file, output_policy(), &error) ? State::open : State::failed;
            if (state_ == State::open && !out_.direct())
                write_failed_ = !out_.write(room, sizeof room, &error);
        }
        return state_ == State::open;
    }
    enum class State { fresh, open, failed };
    State state_ = State::fresh;
    platform::OutputFile out_;
    std::string open_error_;
    std::vector<uint8_t> gathered_;
    bool write_failed_ = false;
};

// SOURCE_DATE_EPOCH, when set, clamps the package timestamp (reproducible builds).
std::optional<int64_t> source_date_epoch;

void take_source_date_epoch() {
    std::string ignored;
    source_date_epoch = read_source_date_epoch(&ignored);
    if (!ignored.empty()) {
        // The variable's text comes from whoever set it: shown harmless and of readable length.
        std::fprintf(stderr,
                     "quilver: SOURCE_DATE_EPOCH \"%s\" is not a number of seconds; ignored\n",
                     platform::escape_controls(platform::cut_name(ignored)).c_str());
    }
}

// The header keeps the timestamp in 32 bits: a time before 1970 or after 2106 is stored as
// another, which the user is told about (the bytes stay as they always were).
void warn_about_timestamp(int64_t t, bool clamped) {
    if (t >= 0 && t <= static_cast<int64_t>(UINT32_MAX))
        return;
    std::fprintf(stderr,
                 "quilver: the timestamp %lld (%s) lies %s and does not fit the header's 32 "
                 "bits; the header stores %lu\n",
                 static_cast<long long>(t),
                 clamped ? "from SOURCE_DATE_EPOCH" : "the firmware's modification time",
                 t < 0 ? "before 1970" : "after 2106",
                 static_cast<unsigned long>(static_cast<uint32_t>(t)));
}

// Reads the command line into the option buffers; an option given twice keeps its last
// value, and a value longer than its buffer is cut to it. An unknown option prints the
// usage and the run goes on, so the checks below still name the first real fault. False
// when "-h" has printed the usage and the run is over.
bool read_options(int argc, char** argv) {
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        switch (c) {
            case 'f':
                file = optarg;
                break;
            case 'o':
                out_file = optarg;
                break;
            case 'p':
                store(part, sizeof part - 1, optarg);
                break;
            case 'v':
                store(version, sizeof version - 1, optarg);
                break;
            case 's':
                store(crypt_arg, sizeof crypt_arg - 1, optarg);
                break;
            case 'c':
                store(cmprs, sizeof cmprs - 1, optarg);
                break;
            case 'i':
                store(iv, sizeof iv - 1, optarg);
                iv_given = true;
                break;
            case 'k':
                store(key, sizeof key - 1, optarg);
                key_given = true;
                break;
            case 'h':
                help();
                return false;
            default:
                usage(offending_option(argv).c_str());
                break;
        }
    }
    return true;
}

// The IV or the key for aes into `out` (part.size bytes), by the rule zoxtool follows too:
// the option when it was given, else ZOX_IV_FILE or ZOX_IV (ZOX_KEY_FILE or ZOX_KEY). An
// option of the wrong length, or none from anywhere, fails with the usual message and
// `text`; a variable that does not hold one fails on standard error, naming the variable or
// its file and the length needed, never the value. False after printing the fault.
bool cipher_part(const sorva_core::KeyPart& part, bool given, const char* text, uint8_t* out,
                 const char* format) {
    sorva_core::KeySources sources;
    if (given)
        sources.text = text;
    const sorva_core::KeyEnvironment env =
        given ? sorva_core::KeyEnvironment{}
              : sorva_core::key_environment(
                    part, [](const char* name) -> const char* { return std::getenv(name); });
    sorva_core::KeyChoice choice = sorva_core::choose_key_part(part, sources, env);
    if (choice.fault != sorva_core::KeyFault::none && !given) {
        std::fprintf(stderr, "quilver: %s\n", choice.error.c_str());
        return false;
    }
    if (choice.bytes.size() != part.size) {
        std::printf(format, text);
        return false;
    }
    std::memcpy(out, choice.bytes.data(), part.size);
    return true;
}

// Checks the options in a fixed order (input, output name, version, partition, cipher,
// compression, IV and key, output against input) and makes the algorithm word from the type
// names. The order is part of the interface: scripts match the first message, so a command
// line with several faults always names the same one. False after printing the first fault.
bool check_options(vela_ota_algo_t* algo) {
    if (file.empty()) {
        std::puts("no input file");
        return false;
    }
    if (out_file.empty()) {
        // app.bin gives app.zox; a name too short to drop four characters keeps them all.
        out_file = (file.size() >= 4 ? file.substr(0, file.size() - 4) : file) + ".zox";
    }
    if (version[0] == '\0') {
        std::puts("request option -- v");
        return false;
    }
    if (part[0] == '\0') {
        std::puts("request option -- p");
        return false;
    }
    int crypt = find(VELA_OTA_CRYPT_NAMES, std::size(VELA_OTA_CRYPT_NAMES), crypt_arg);
    if (crypt < 0) {
        std::printf("Error crypt's argument %s\n", crypt_arg);
        return false;
    }
    int compress = find(VELA_OTA_CMPRS_NAMES, std::size(VELA_OTA_CMPRS_NAMES), cmprs);
    if (compress < 0) {
        std::printf("Error cmprs's argument %s\n", cmprs);
        return false;
    }
    *algo = static_cast<vela_ota_algo_t>(static_cast<uint32_t>(crypt) |
                                         static_cast<uint32_t>(compress) << 8);
    if (crypt == VELA_OTA_CRYPT_ALGO_AES256) {
        if (!cipher_part(sorva_core::IV_PART, iv_given, iv, iv_bytes, "Error iv argument %s\n") ||
            !cipher_part(sorva_core::KEY_PART, key_given, key, key_bytes,
                         "Error key argument %s\n"))
            return false;
    }
    // The package must never replace its own firmware, whatever the two paths look like.
    if (platform::same_file(out_file, file)) {
        std::printf("Output file %s is the firmware file\n", out_file.c_str());
        return false;
    }
    return true;
}

// Opens the firmware and measures it before any output exists: a FIFO or device would
// give no size, and a file past 4 GiB no size the header's 32-bit fields can hold. False
// after printing why it could not be opened.
bool open_firmware(platform::InputFile* in) {
    std::string kind = platform::non_regular_kind(file);
    if (!kind.empty()) {
        std::printf("File %s is %s, not a regular file\n", file.c_str(), kind.c_str());
        return false;
    }
    std::string error;
    if (!in->open(file, &error)) {
        std::printf("Open file %s failed\n", file.c_str());
        return false;
    }
    if (in->size() > UINT32_MAX) {
        std::printf("File %s too large\n", file.c_str());
        return false;
    }
    return true;
}

int run(int argc, char** argv) {
    if (!read_options(argc, argv))
        return 0;
    vela_ota_algo_t algo{};
    if (!check_options(&algo))
        return -1;
    take_source_date_epoch();
    platform::InputFile in;
    if (!open_firmware(&in))
        return -1;
    bool clamped = false;
    const int64_t time = package_time(file, source_date_epoch, &clamped);
    warn_about_timestamp(time, clamped);

    // The firmware is read once, through one buffer that stays in the caches, and the
    // package made and written as it is read, so a large firmware never sits in memory
    // whole.
    package_stream stream;
    if (!stream.begin(algo, part, version, in.size(), iv_bytes, key_bytes,
                      static_cast<uint32_t>(time))) {
        std::puts("pack error");
        return -1;
    }
    constexpr size_t kChunk = size_t{256} << 10;  // whole QuickLZ slices and AES blocks
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kChunk]);
    if (!chunk) {
        std::puts("no memory");
        return -1;
    }
    PackageOutput out;
    std::string error;
    for (uint64_t left = in.size(); left > 0;) {
        size_t want = left < kChunk ? static_cast<size_t>(left) : kChunk;
        size_t got = 0;
        if (!in.read(chunk.get(), want, &got, &error) || got != want) {
            std::printf("Read file %s failed\n", file.c_str());
            return -1;
        }
        left -= got;
        stream.feed(chunk.get(), got, out);
    }
    uint8_t header[VELA_OTA_HDR_SIZE];
    if (!stream.finish(out, header)) {
        std::puts("pack error");
        return -1;
    }
    return out.finish(header);
}

}  // namespace

int main(int argc, char** argv) {
    platform::open_standard_streams();
    platform::remove_temp_files_on_signals();
    // On Windows the arguments are read again as UTF-8, so non-ASCII paths survive.
    std::vector<std::string> args = platform::utf8_arguments(argc, argv);
    std::vector<char*> arg_ptrs;
    for (auto& a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    int status = run(static_cast<int>(args.size()), arg_ptrs.data());
    std::fflush(stdout);
    return status;
}
