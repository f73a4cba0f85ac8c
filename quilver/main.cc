// quilver: builds one OTA package file from one firmware file.
//
// Everything the user sees lives here: the options, their checks in a fixed order and the
// messages. The package itself is built by package_zox.
#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/utf8.h"
#include "quilver/package.h"

namespace {

// Option values. Paths keep their whole text (a cut path could name another file); the
// other buffers keep at most as many characters as their header fields or checks need.
std::string out_file;
char part[16 + 1] = "";
char version[24 + 1] = "";
char cmprs[10 + 1] = "none";
char crypt_arg[10 + 1] = "none";
char iv[32 + 1] = "";
char key[64 + 1] = "";

const char* const cmprs_table[] = {"none", "gzip", "quicklz", "fastlz"};
const char* const crypt_table[] = {"none", "xor", "aes"};

const struct option long_options[] = {
    {"key", required_argument, nullptr, 'k'},  {"iv", required_argument, nullptr, 'i'},
    {"crypt", required_argument, nullptr, 's'}, {"cmprs", required_argument, nullptr, 'c'},
    {"version", required_argument, nullptr, 'v'}, {"part", required_argument, nullptr, 'p'},
    {"help", no_argument, nullptr, 'h'},       {"out", required_argument, nullptr, 'o'},
    {"file", required_argument, nullptr, 'f'},  {nullptr, 0, nullptr, 0},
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

void help() { std::fputs(help_info, stdout); }

void usage(const char* arg) {
    std::printf("\n%s Argument error!\n", arg);
    help();
}

// The option the user got wrong, as typed. The parser keeps no argument for an error, so
// it is rebuilt: a long option's whole word, or "-" and the letter of a short one.
std::string offending_option(char** argv) {
    const char* word = optind > 0 ? argv[optind - 1] : "";
    bool ours = optopt != 0 && std::strchr(short_options, optopt) != nullptr && optopt != ':';
    if (optopt == 0 || (ours && std::strncmp(word, "--", 2) == 0)) return word;
    return std::string("-") + static_cast<char>(optopt);
}

int find(const char* const* table, size_t count, const char* name) {
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(table[i], name) == 0) return static_cast<int>(i);
    return -1;
}

bool seek_size(std::FILE* f, uint64_t* size) {
#ifdef _WIN32
    if (_fseeki64(f, 0, SEEK_END) != 0) return false;
    long long end = _ftelli64(f);
    if (end < 0 || _fseeki64(f, 0, SEEK_SET) != 0) return false;
#else
    if (fseeko(f, 0, SEEK_END) != 0) return false;
    off_t end = ftello(f);
    if (end < 0 || fseeko(f, 0, SEEK_SET) != 0) return false;
#endif
    *size = static_cast<uint64_t>(end);
    return true;
}

// Creates the package file and writes it whole; a failed write leaves no partial file.
int write_package(const uint8_t* package, size_t size) {
    std::FILE* f = platform::open_file(out_file, "wb");
    if (f == nullptr) {
        std::printf("Open file %s failed\n", out_file.c_str());
        return -1;
    }
    bool ok = std::fwrite(package, 1, size, f) == size;
    ok = std::fflush(f) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        uint64_t ignored;
        if (platform::file_size(out_file, &ignored)) platform::remove_file(out_file);
        std::printf("Write file %s failed\n", out_file.c_str());
        return -1;
    }
    return 0;
}

int run(int argc, char** argv) {
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        switch (c) {
            case 'f': file = optarg; break;
            case 'o': out_file = optarg; break;
            case 'p': store(part, sizeof part - 1, optarg); break;
            case 'v': store(version, sizeof version - 1, optarg); break;
            case 's': store(crypt_arg, sizeof crypt_arg - 1, optarg); break;
            case 'c': store(cmprs, sizeof cmprs - 1, optarg); break;
            case 'i': store(iv, sizeof iv - 1, optarg); break;
            case 'k': store(key, sizeof key - 1, optarg); break;
            case 'h': help(); return 0;
            default: usage(offending_option(argv).c_str()); break;
        }
    }

    if (file.empty()) {
        std::puts("no input file");
        return -1;
    }
    if (out_file.empty()) {
        // app.bin gives app.zox; a name too short to drop four characters keeps them all.
        out_file = (file.size() >= 4 ? file.substr(0, file.size() - 4) : file) + ".zox";
    }
    if (version[0] == '\0') {
        std::puts("request option -- v");
        return -1;
    }
    if (part[0] == '\0') {
        std::puts("request option -- p");
        return -1;
    }
    int crypt = find(crypt_table, std::size(crypt_table), crypt_arg);
    if (crypt < 0) {
        std::printf("Error crypt's argument %s\n", crypt_arg);
        return -1;
    }
    int compress = find(cmprs_table, std::size(cmprs_table), cmprs);
    if (compress < 0) {
        std::printf("Error cmprs's argument %s\n", cmprs);
        return -1;
    }
    auto algo = static_cast<vela_ota_algo_t>(static_cast<uint32_t>(crypt) |
                                             static_cast<uint32_t>(compress) << 8);
    if (crypt == VELA_OTA_CRYPT_ALGO_AES256) {
        if (std::strlen(iv) != 16) {
            std::printf("Error iv argument %s\n", iv);
            return -1;
        }
        if (std::strlen(key) != 32) {
            std::printf("Error key argument %s\n", key);
            return -1;
        }
    }

    std::FILE* f = platform::open_file(file, "rb");
    if (f == nullptr) {
        std::printf("Open file %s failed\n", file.c_str());
        return -1;
    }
    uint64_t size = 0;
    if (!seek_size(f, &size)) {
        std::fclose(f);
        std::printf("Read file %s failed\n", file.c_str());
        return -1;
    }
    if (size > UINT32_MAX) {
        std::fclose(f);
        std::printf("File %s too large\n", file.c_str());
        return -1;
    }
    auto* buffer = static_cast<uint8_t*>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
    if (buffer == nullptr) {
        std::fclose(f);
        std::puts("no memory");
        return -1;
    }
    size_t got = size > 0 ? std::fread(buffer, 1, static_cast<size_t>(size), f) : 0;
    std::fclose(f);
    if (got != size) {
        std::free(buffer);
        std::printf("Read file %s failed\n", file.c_str());
        return -1;
    }

    size_t package_size = 0;
    uint8_t iv_bytes[16];
    std::memcpy(iv_bytes, iv, sizeof iv_bytes);
    uint8_t* package = package_zox(algo, part, version, buffer, iv_bytes,
                                   reinterpret_cast<const uint8_t*>(key), static_cast<size_t>(size),
                                   &package_size);
    std::free(buffer);
    if (package == nullptr) {
        std::puts("pack error");
        return -1;
    }
    int status = write_package(package, package_size);
    std::free(package);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // On Windows the arguments are read again as UTF-8, so non-ASCII paths survive.
    std::vector<std::string> args = platform::utf8_arguments(argc, argv);
    std::vector<char*> arg_ptrs;
    for (auto& a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    int status = run(static_cast<int>(args.size()), arg_ptrs.data());
    std::fflush(stdout);
    return status;
}
