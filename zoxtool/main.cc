// zoxtool: reads back what quilver and tarvik write.
//
// The commands are a table; each names the options it takes. This file only parses the
// command line, reads and writes files and prints; the checks live in the modules.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_io.h"
#include "platform/utf8.h"
#include "tarvik/errors.h"
#include "zoxtool/format.h"
#include "zoxtool/image_check.h"
#include "zoxtool/layout.h"
#include "zoxtool/package_check.h"
#include "zoxtool/plan.h"
#include "zoxtool/report.h"

#ifndef ZOXTOOL_VERSION
#define ZOXTOOL_VERSION "0"
#endif

namespace {

using namespace zoxtool;

// Options a command may take.
enum : unsigned {
    OPT_KEY = 1u << 0,     // -k KEY and -i IV
    OPT_OUTPUT = 1u << 1,  // -o FILE
    OPT_UNPACK = 1u << 2,  // --unpack DIR
};

struct Options {
    bool json = false;
    bool help = false;
    std::optional<std::string> key, iv, output, unpack;
    std::vector<std::string> args;
};

struct Command {
    const char* name;
    const char* synopsis;
    const char* summary;
    const char* help;
    unsigned options;
    size_t min_args, max_args;
    int (*run)(const Command&, const Options&);
    bool verify = false;  // the package commands: recover the firmware, not the header alone
};

const char kExitStatus[] =
    "Exit status: 0 every check holds, 1 a check failed, 2 a usage error, 3 an input that\n"
    "cannot be read (missing, unreadable, truncated, or not what the command expects) or an\n"
    "output that cannot be written.\n";

// Text for people: control characters from names and paths are shown escaped, so a
// crafted name cannot garble a terminal or a log. JSON escapes its own.
void print(const std::string& text) {
    std::string safe = terminal_safe(text);
    std::fwrite(safe.data(), 1, safe.size(), stdout);
}

void print_json(const Json& doc) {
    std::string text = json_text(doc);
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void print_error(const std::string& text) {
    std::string safe = terminal_safe(text);
    std::fwrite(safe.data(), 1, safe.size(), stderr);
}

std::filesystem::path fs_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

bool same_file(const std::string& a, const std::string& b) {
    return a == b || platform::same_file(a, b);
}

int usage_error(const Command* cmd, bool json, const std::string& message) {
    std::string usage = cmd != nullptr ? std::string("usage: zoxtool ") + cmd->synopsis + "\n" +
                                             "Try 'zoxtool " + cmd->name + " --help'.\n"
                                       : std::string("Try 'zoxtool --help'.\n");
    print_error("zoxtool: " + message + "\n" + usage);
    if (json) {
        print_json(Json{{"command", cmd != nullptr ? Json(cmd->name) : Json(nullptr)},
                        {"result", "usage"},
                        {"error", message},
                        {"exit_status", EXIT_USAGE}});
    }
    return EXIT_USAGE;
}

int report_unreadable(const Options& o, const char* command, const std::string& file,
                      const std::string& message) {
    if (o.json)
        print_json(unreadable_json(command, file, message));
    else
        print(unreadable_text(message));
    return EXIT_UNREADABLE;
}

// Reads the input file `file` whole; an input that cannot be read is reported here.
std::optional<std::vector<uint8_t>> read_input(const Command& cmd, const Options& o,
                                               const std::string& file) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!platform::file_exists(file)) {
        report_unreadable(o, cmd.name, file, file + ": no such file");
        return std::nullopt;
    }
    if (!platform::read_file(file, &bytes, &error)) {
        report_unreadable(o, cmd.name, file, file + ": cannot read: " + error);
        return std::nullopt;
    }
    return bytes;
}

// Writes a firmware file, noting in `w` where it went or why it could not.
bool write_firmware(const std::string& path, const std::vector<uint8_t>& bytes,
                    platform::LinkPolicy policy, Written& w) {
    std::string error;
    if (platform::write_file(path, bytes.data(), bytes.size(), policy, &error))
        return true;
    w.errors.push_back(path + ": cannot write: " + error);
    return false;
}

void print_package(const Command& cmd, const Options& o, const PackageReport& r,
                   const Written& w) {
    if (o.json)
        print_json(package_json(cmd.name, o.args[0], r, w));
    else
        print(package_text(o.args[0], r, w));
}

// info, verify and unpack: the package checks, then for unpack the firmware written.
int run_package(const Command& cmd, const Options& o) {
    const bool unpack = (cmd.options & OPT_OUTPUT) != 0;
    if (unpack && same_file(*o.output, o.args[0])) {
        return usage_error(&cmd, o.json, "-o " + *o.output + " names the package itself");
    }
    std::optional<std::vector<uint8_t>> bytes = read_input(cmd, o, o.args[0]);
    if (!bytes)
        return EXIT_UNREADABLE;
    PackageOptions options;
    options.verify = cmd.verify;
    options.keep_firmware = unpack;
    if (o.key && o.iv) {
        options.key = reinterpret_cast<const uint8_t*>(o.key->data());
        options.iv = reinterpret_cast<const uint8_t*>(o.iv->data());
    }
    PackageReport r = check_package(bytes->data(), bytes->size(), options);
    Written w;
    w.asked = unpack;
    // A path the user typed: a link there is written through and stays a link.
    if (unpack && r.outcome() == Outcome::ok &&
        write_firmware(*o.output, r.firmware, platform::LinkPolicy::follow, w)) {
        w.path = *o.output;
    }
    print_package(cmd, o, r, w);
    return exit_status_of(package_outcome(r, w));
}

// A file name for a partition's firmware: the partition's name with anything but letters,
// digits, dot, dash and underscore replaced, so a name never leads out of the directory.
std::string unpack_name(const Entry& e, std::vector<std::string>& taken) {
    std::string name;
    for (char c : e.partition.value_or("")) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == '-' || c == '_';
        name += plain ? c : '_';
    }
    if (name.empty() || name.find_first_not_of('.') == std::string::npos) {
        name = "partition" + std::to_string(e.index);
    }
    std::string file = name + ".bin";
    for (const std::string& t : taken) {
        if (t == file)
            file = name + "-" + std::to_string(e.index) + ".bin";
    }
    taken.push_back(file);
    return file;
}

// Loads the configuration named by the command's first argument. A configuration that
// cannot be read is reported here; `*status` then holds the exit status and false is returned.
bool load_config_or_report(const Command& cmd, const Options& o, Layout* layout, int* status) {
    try {
        *layout = load_layout(o.args[0]);
        return true;
    } catch (const tarvik_error& e) {
        *status = report_unreadable(o, cmd.name, o.args[0], e.what());
        return false;
    }
}

int run_image(const Command& cmd, const Options& o) {
    const std::string& config = o.args[0];
    Layout layout;
    int status = 0;
    if (!load_config_or_report(cmd, o, &layout, &status))
        return status;
    std::string image = o.args.size() > 1 ? o.args[1] : image_name(layout);
    std::vector<uint8_t> bytes;
    if (layout.locatable()) {
        std::optional<std::vector<uint8_t>> read = read_input(cmd, o, image);
        if (!read)
            return EXIT_UNREADABLE;
        bytes = std::move(*read);
    }
    ImageReport r =
        check_image(layout, bytes.data(), bytes.size(), read_firmware_file, o.unpack.has_value());
    Written w;
    w.asked = o.unpack.has_value();
    w.dir = o.unpack.value_or("");
    if (o.unpack) {
        std::error_code ec;
        std::filesystem::create_directories(fs_path(*o.unpack), ec);
        std::vector<std::string> taken;
        for (PartitionCheck& pc : r.partitions) {
            if (pc.outcome != Outcome::ok || !pc.firmware_size)
                continue;
            std::string path = *o.unpack + "/" + unpack_name(pc.entry, taken);
            // Names derived here: a link planted in the directory is replaced, never
            // written through.
            if (write_firmware(path, pc.firmware, platform::LinkPolicy::replace, w))
                pc.written = path;
        }
    }
    if (o.json)
        print_json(image_json(config, image, r, w));
    else
        print(image_text(config, image, r, w));
    return exit_status_of(image_outcome(r, w));
}

int run_plan(const Command& cmd, const Options& o) {
    Layout layout;
    int status = 0;
    if (!load_config_or_report(cmd, o, &layout, &status))
        return status;
    PlanReport r = make_plan(layout, read_firmware_file);
    if (o.json)
        print_json(plan_json(r));
    else
        print(plan_text(r));
    return r.exit_status();
}

const Command kCommands[] = {
    {"info", "info PACKAGE [--json]", "show a package's header and the checks that need no key",
     "Decodes every header field of the package file PACKAGE (magic, algorithm word, timestamp,\n"
     "name, version, sn, sizes, CRCs, hash) and checks what needs no key: the magic, info_crc32,\n"
     "that the file is 96 + size_package bytes long, that size_package is a multiple of 16 and\n"
     "the crc32 of the body.\n",
     0, 1, 1, run_package, false},
    {"verify", "verify PACKAGE [-k KEY -i IV] [--json]",
     "check a package down to the firmware it holds",
     "Makes info's checks, then decrypts the body (AES-256-CBC; KEY is 32 and IV 16 characters,\n"
     "taken as bytes, as quilver takes them), reads every QuickLZ block record with the\n"
     "bounds-checked reader, and checks the recovered firmware against size_raw and the FNV-1a\n"
     "hash, and the 0xFF filler.\n"
     "An encrypted package without -k and -i is checked as far as that is possible and reported\n"
     "as \"NOT VERIFIED: not decrypted: no key\" with exit status 1, since its firmware was not\n"
     "checked; use info for the key-less checks alone.\n",
     OPT_KEY, 1, 1, run_package, true},
    {"unpack", "unpack PACKAGE -o FIRMWARE [-k KEY -i IV] [--json]",
     "verify a package and write the firmware it holds",
     "Makes verify's checks and, when all hold, writes the recovered firmware to FIRMWARE.\n"
     "Nothing is written when a check fails; an existing FIRMWARE is replaced only once the\n"
     "whole new file has been written.\n",
     OPT_KEY | OPT_OUTPUT, 1, 1, run_package, true},
    {"image", "image CONFIG [FLASH_IMAGE] [--unpack DIR] [--json]",
     "check a flash image against its configuration",
     "Loads the partition configuration CONFIG as tarvik does and checks FLASH_IMAGE (default:\n"
     "the name tarvik gives it, all_<version>.bin or all.bin, in the current directory). For\n"
     "each block-CRC partition: every block's CRC-16, the package header at its end (its blocks'\n"
     "CRCs, magic, info_crc32, algorithm word, sizes, name, version), the firmware against the\n"
     "header's size_raw, hash and crc32, and against the configured firmware file when it\n"
     "exists. For each plain partition: that it holds the configured firmware file unchanged.\n"
     "0xFF everywhere else. One line per partition: ok, or its first fault with the offset.\n"
     "--unpack DIR writes the firmware of every partition that checks out to DIR/<partition>.bin\n"
     "(characters other than letters, digits, '.', '-' and '_' become '_'; a name already used\n"
     "gets -<index> added), creating DIR when needed.\n",
     OPT_UNPACK, 1, 2, run_image},
    {"plan", "plan CONFIG [--json]", "dry run of tarvik: the partition map and its problems",
     "Shows the partition map of CONFIG (start, end, size, room, firmware size, block-CRC size "
     "and\n"
     "free bytes; end is the first byte after the partition), the image size and the names\n"
     "tarvik would use, and every problem: as errors those tarvik would stop at (overflow, a\n"
     "firmware already in block-CRC form, an unknown flash name, a missing firmware, ...), as\n"
     "warnings those it does not test (overlapping partitions, a partition not aligned to\n"
     "4 KiB, more than one \"app\", ...). Exit status 1 when tarvik would refuse or fail.\n",
     0, 1, 1, run_plan},
};

const Command* find_command(const std::string& name) {
    for (const Command& c : kCommands) {
        if (name == c.name)
            return &c;
    }
    return nullptr;
}

std::string general_help() {
    std::string text =
        "usage: zoxtool COMMAND [options] ...\n"
        "Inspects, verifies and unpacks packages and flash images, and plans a layout.\n\n"
        "commands:\n";
    for (const Command& c : kCommands) {
        std::string name = c.name;
        name.resize(9, ' ');
        text += "  " + name + c.summary + "\n";
    }
    text +=
        "\nEvery command takes --json (one JSON document on standard output instead of text)\n"
        "and --help. zoxtool --version shows the version.\n";
    return text + kExitStatus;
}

std::string command_help(const Command& c) {
    std::string text = std::string("usage: zoxtool ") + c.synopsis + "\n" + c.summary + ".\n\n" +
                       c.help +
                       "\n--json  one JSON document on standard output instead of text\n"
                       "--help  this text\n\n";
    return text + kExitStatus;
}

// Parses the words after the command name. Returns an error message, or empty.
std::string parse(const Command& cmd, const std::vector<std::string>& words, Options& o) {
    bool positional_only = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (positional_only || w.size() < 2 || w[0] != '-') {
            o.args.push_back(w);
            continue;
        }
        if (w == "--") {
            positional_only = true;
            continue;
        }
        if (w == "--json") {
            o.json = true;
            continue;
        }
        if (w == "--help" || w == "-h") {
            o.help = true;
            continue;
        }
        struct ValueOption {
            const char* short_name;
            const char* long_name;
            unsigned flag;
            std::optional<std::string>* target;
        };
        const ValueOption value_options[] = {
            {"-k", "--key", OPT_KEY, &o.key},
            {"-i", "--iv", OPT_KEY, &o.iv},
            {"-o", "--output", OPT_OUTPUT, &o.output},
            {nullptr, "--unpack", OPT_UNPACK, &o.unpack},
        };
        const ValueOption* match = nullptr;
        std::optional<std::string> inline_value;
        for (const ValueOption& v : value_options) {
            std::string long_name = v.long_name;
            if ((v.short_name != nullptr && w == v.short_name) || w == long_name) {
                match = &v;
            } else if (w.rfind(long_name + "=", 0) == 0) {
                match = &v;
                inline_value = w.substr(long_name.size() + 1);
            }
            if (match != nullptr)
                break;
        }
        if (match == nullptr)
            return "unknown option " + w;
        if ((cmd.options & match->flag) == 0) {
            return std::string("option ") + w + " does not apply to " + cmd.name;
        }
        if (!inline_value) {
            if (i + 1 >= words.size())
                return "option " + w + " needs a value";
            inline_value = words[++i];
        }
        *match->target = *inline_value;
    }
    return {};
}

// Checks what the options say together. Returns an error message, or empty.
std::string validate(const Command& cmd, const Options& o) {
    if (o.args.size() < cmd.min_args)
        return "too few arguments";
    if (o.args.size() > cmd.max_args)
        return "unexpected argument " + o.args[cmd.max_args];
    if (o.key.has_value() != o.iv.has_value())
        return "-k KEY and -i IV go together";
    if (o.key && o.key->size() != PACKAGE_KEY_SIZE) {
        return "-k: the key must be 32 characters, not " + std::to_string(o.key->size());
    }
    if (o.iv && o.iv->size() != PACKAGE_IV_SIZE) {
        return "-i: the IV must be 16 characters, not " + std::to_string(o.iv->size());
    }
    if ((cmd.options & OPT_OUTPUT) != 0 && !o.output)
        return "-o FIRMWARE is required";
    if (o.output && o.output->empty())
        return "-o: empty file name";
    if (o.unpack && o.unpack->empty())
        return "--unpack: empty directory name";
    return {};
}

int run(const std::vector<std::string>& argv) {
    if (argv.size() < 2)
        return usage_error(nullptr, false, "no command given");
    const std::string& first = argv[1];
    if (first == "--version") {
        print("zoxtool " ZOXTOOL_VERSION "\n");
        return EXIT_OK;
    }
    if (first == "--help" || first == "-h" || first == "help") {
        if (first == "help" && argv.size() > 2) {
            if (const Command* c = find_command(argv[2])) {
                print(command_help(*c));
                return EXIT_OK;
            }
            return usage_error(nullptr, false, "unknown command " + argv[2]);
        }
        print(general_help());
        return EXIT_OK;
    }
    const Command* cmd = find_command(first);
    bool json = false;
    for (const std::string& w : argv) json = json || w == "--json";
    if (cmd == nullptr)
        return usage_error(nullptr, json, "unknown command " + first);

    Options o;
    std::string error = parse(*cmd, std::vector<std::string>(argv.begin() + 2, argv.end()), o);
    if (o.help && error.empty()) {
        print(command_help(*cmd));
        return EXIT_OK;
    }
    if (error.empty())
        error = validate(*cmd, o);
    if (!error.empty())
        return usage_error(cmd, o.json || json, error);
    return cmd->run(*cmd, o);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
    // A closed pipe is then a write error that the status reports, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    int status = EXIT_UNREADABLE;
    try {
        status = run(platform::utf8_arguments(argc, argv));
    } catch (const std::bad_alloc&) {
        print_error("zoxtool: not enough memory for the input\n");
    } catch (const std::exception& e) {
        print_error(std::string("zoxtool: ") + e.what() + "\n");
    }
    // A report that did not reach its reader is a failure, whatever it said.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fputs("zoxtool: cannot write to standard output\n", stderr);
        status = EXIT_UNREADABLE;
    }
    return status;
}
