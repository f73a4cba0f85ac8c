// zoxtool: reads back what quilver and tarvik write.
//
// The commands are a table; each names the options it takes. This file only parses the
// command line, reads and writes files and prints; the checks live in the modules and the
// reports, text and JSON, in report.
#include <getopt.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "lib/check/flash_map.h"
#include "lib/check/format.h"
#include "lib/check/image_check.h"
#include "lib/check/inspect.h"
#include "lib/check/keys.h"
#include "lib/check/layout.h"
#include "lib/check/package_check.h"
#include "lib/check/plan.h"
#include "lib/check/programmer_format.h"
#include "lib/check/scan.h"
#include "lib/check/unpack_names.h"
#include "lib/config/config.h"
#include "lib/error/error.h"
#include "platform/file_io.h"
#include "platform/path.h"
#include "platform/terminal.h"
#include "platform/utf8.h"
#include "zoxtool/report.h"

#ifndef ZOXTOOL_VERSION
#define ZOXTOOL_VERSION "0"
#endif

namespace {

using namespace zoxtool;

// Options a command may take, besides --json, --quiet and --help, which all take.
enum : unsigned {
    OPT_KEY = 1u << 0,     // -k/-i, --key-file/--iv-file, --key-hex/--iv-hex
    OPT_OUTPUT = 1u << 1,  // -o FILE
    OPT_UNPACK = 1u << 2,  // --unpack DIR
    OPT_STRICT = 1u << 3,  // --strict
    OPT_EXPECT = 1u << 4,  // --expect KEY=VALUE,...
    OPT_SVG = 1u << 5,     // --svg MAP
    OPT_FORMAT = 1u << 6,  // --format and --base
};

// getopt_long's codes of the options without a short form.
enum : int {
    LONG_JSON = 256,
    LONG_STRICT,
    LONG_KEY_FILE,
    LONG_IV_FILE,
    LONG_KEY_HEX,
    LONG_IV_HEX,
    LONG_UNPACK,
    LONG_EXPECT,
    LONG_SVG,
    LONG_FORMAT,
    LONG_BASE,
};

// Every option of every command, and which commands take it.
struct OptionInfo {
    const char* name;  // the long name
    int code;          // getopt_long's value: the short letter, or a LONG_ code
    bool value;        // takes a value
    unsigned flag;     // 0: every command takes it
};
const OptionInfo kOptions[] = {
    {"json", LONG_JSON, false, 0},
    {"help", 'h', false, 0},
    {"quiet", 'q', false, 0},
    {"strict", LONG_STRICT, false, OPT_STRICT},
    {"key", 'k', true, OPT_KEY},
    {"iv", 'i', true, OPT_KEY},
    {"key-file", LONG_KEY_FILE, true, OPT_KEY},
    {"iv-file", LONG_IV_FILE, true, OPT_KEY},
    {"key-hex", LONG_KEY_HEX, true, OPT_KEY},
    {"iv-hex", LONG_IV_HEX, true, OPT_KEY},
    {"output", 'o', true, OPT_OUTPUT},
    {"unpack", LONG_UNPACK, true, OPT_UNPACK},
    {"expect", LONG_EXPECT, true, OPT_EXPECT},
    {"svg", LONG_SVG, true, OPT_SVG},
    {"format", LONG_FORMAT, true, OPT_FORMAT},
    {"base", LONG_BASE, true, OPT_FORMAT},
};
const char kShortOptions[] = ":hqk:i:o:";

struct Options {
    bool json = false, help = false, quiet = false, strict = false;
    std::optional<std::string> key, iv, key_file, iv_file, key_hex, iv_hex;
    std::optional<std::string> output, unpack, svg, format, base;
    std::vector<std::string> expect;
    std::vector<std::string> args;
};

struct Command;
using Runner = int (*)(const Command&, const Options&);

struct Command {
    const char* name;
    const char* synopsis;
    const char* summary;
    const char* help;
    unsigned options;
    size_t min_args, max_args;
    Runner run;
    bool verify = false;  // the package commands: recover the firmware, not the header alone
};

constexpr size_t kMany = static_cast<size_t>(-1);

const char kExitStatus[] =
    "Exit status: 0 every check holds, 1 a check failed (or a firmware could not be verified\n"
    "without its key), 2 a usage error, 3 an input that cannot be read (missing, unreadable,\n"
    "truncated, or not what the command expects) or an output that cannot be written.\n";

const char kKeyHelp[] =
    "The AES-256 key (32 bytes) and IV (16 bytes), as quilver takes them, from one of:\n"
    "  -k KEY -i IV                     32 and 16 characters, taken as bytes\n"
    "  --key-file FILE --iv-file FILE   the raw bytes, or the characters and one line end\n"
    "  --key-hex HEX --iv-hex HEX       64 and 32 hexadecimal digits\n"
    "  ZOX_KEY and ZOX_IV               in the environment: characters, or hex digits\n"
    "A key on the command line shows in the process list and the shell's history; files and\n"
    "the environment keep it out of both. No message ever shows a key.\n";

// Text for people. The reports escape control characters from names and paths already;
// messages made here pass through terminal_safe too.
void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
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

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

// Colour only for a person at a terminal, and never when NO_COLOR asks for none.
TextStyle text_style(const Options& o) {
    TextStyle s;
    s.quiet = o.quiet;
    const char* term = std::getenv("TERM");
    s.colour = !o.json && !env_set("NO_COLOR") &&
               !(term != nullptr && std::string(term) == "dumb") && platform::enable_colour(stdout);
    return s;
}

int usage_error(const Command* cmd, bool json, const std::string& message) {
    std::string usage = cmd != nullptr ? std::string("usage: zoxtool ") + cmd->synopsis + "\n" +
                                             "Try 'zoxtool " + cmd->name + " --help'.\n"
                                       : std::string("Try 'zoxtool --help'.\n");
    print_error("zoxtool: " + message + "\n" + usage);
    if (json)
        print_json(usage_json(cmd != nullptr ? Json(cmd->name) : Json(nullptr), message));
    return EXIT_USAGE;
}

// The reports of one run: text printed as each file is done, JSON gathered into one
// document.
class Output {
  public:
    Output(const Command& cmd, const Options& o) : cmd_(cmd), o_(o), style_(text_style(o)) {}

    // The style for the report of `file`; with several files --quiet names each.
    TextStyle style(const std::string& file) const {
        TextStyle s = style_;
        if (o_.args.size() > 1)
            s.prefix = file + ": ";
        return s;
    }
    void add(const std::string& text, Json doc, int status) {
        status_ = std::max(status_, status);
        if (o_.json) {
            docs_.push_back(std::move(doc));
            return;
        }
        if (reports_++ > 0 && !o_.quiet)
            print("\n");
        print(text);
    }
    void unreadable(const std::string& file, const std::string& message, Fault fault) {
        add(unreadable_text(message, style(file)), unreadable_json(cmd_.name, file, message, fault),
            EXIT_UNREADABLE);
    }
    // Prints the JSON and gives the run's exit status.
    int finish() {
        if (o_.json && !docs_.empty())
            print_json(docs_.size() == 1 ? docs_.front() : files_json(cmd_.name, std::move(docs_)));
        return status_;
    }

  private:
    const Command& cmd_;
    const Options& o_;
    TextStyle style_;
    std::vector<Json> docs_;
    size_t reports_ = 0;
    int status_ = EXIT_OK;
};

// Reads the input file `file` whole; an input that cannot be read is reported to `out`.
std::optional<std::vector<uint8_t>> read_input(Output& out, const std::string& file) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!platform::file_exists(file)) {
        out.unreadable(file, file + ": no such file", Fault::no_such_file);
        return std::nullopt;
    }
    if (!platform::read_file(file, &bytes, &error)) {
        out.unreadable(file, file + ": cannot read: " + error, Fault::cannot_read);
        return std::nullopt;
    }
    return bytes;
}

// Writes a firmware file or a map, noting in `w` why it could not.
bool write_output(const std::string& path, const void* data, size_t size,
                  platform::LinkPolicy policy, Written& w) {
    std::string error;
    if (platform::write_file(path, data, size, policy, &error))
        return true;
    w.errors.push_back(path + ": cannot write: " + error);
    return false;
}

// The key and IV, from the one source given for each: the command line, or else the
// environment.
struct KeyMaterial {
    std::vector<uint8_t> key, iv;
    bool given = false;
};

// Reads one of them. `*status` is set on failure: 2 for a usage fault, 3 for a key file that
// cannot be read.
std::string key_part(const char* what, size_t n, const std::optional<std::string>& text,
                     const std::optional<std::string>& file, const std::optional<std::string>& hex,
                     const char* text_option, const char* env, std::vector<uint8_t>* out,
                     int* status) {
    *status = EXIT_USAGE;
    const int sources = (text ? 1 : 0) + (file ? 1 : 0) + (hex ? 1 : 0);
    const std::string name = std::string(what) == "key" ? "key" : "IV";
    if (sources > 1) {
        return std::string("give the ") + name + " once: " + text_option + ", --" + what +
               "-file and --" + what + "-hex are alternatives";
    }
    if (text) {
        if (text->size() != n) {
            return std::string(text_option) + ": the " + name + " must be " + std::to_string(n) +
                   " characters, not " + std::to_string(text->size());
        }
        out->assign(text->begin(), text->end());
        return {};
    }
    if (hex) {
        std::string why = key_from_hex(*hex, n, out);
        return why.empty() ? why : std::string("--") + what + "-hex: " + why;
    }
    if (file) {
        std::vector<uint8_t> bytes;
        std::string error;
        if (!platform::read_file(*file, &bytes, &error, 4096)) {
            *status = EXIT_UNREADABLE;
            return std::string("--") + what + "-file " + *file + ": cannot read: " + error;
        }
        std::string why = key_from_file(bytes, n, out);
        return why.empty() ? why : std::string("--") + what + "-file " + *file + ": " + why;
    }
    const char* value = std::getenv(env);
    if (value != nullptr && *value != '\0') {
        std::string why = key_from_environment(value, n, out);
        return why.empty() ? why : std::string(env) + ": " + why;
    }
    return {};
}

// Returns empty, or the fault with `*status` set.
std::string key_material(const Options& o, KeyMaterial* keys, int* status) {
    std::string e = key_part("key", PACKAGE_KEY_SIZE, o.key, o.key_file, o.key_hex, "-k", "ZOX_KEY",
                             &keys->key, status);
    if (e.empty())
        e = key_part("iv", PACKAGE_IV_SIZE, o.iv, o.iv_file, o.iv_hex, "-i", "ZOX_IV", &keys->iv,
                     status);
    if (!e.empty())
        return e;
    if (keys->key.empty() != keys->iv.empty()) {
        *status = EXIT_USAGE;
        return "a key and an IV go together: -k KEY and -i IV, or their --*-file, --*-hex and "
               "ZOX_KEY/ZOX_IV forms";
    }
    keys->given = !keys->key.empty();
    return {};
}

// info, verify and unpack, on each file given.
int run_package(const Command& cmd, const Options& o) {
    const bool unpack = (cmd.options & OPT_OUTPUT) != 0;
    if (unpack && same_file(*o.output, o.args[0]))
        return usage_error(&cmd, o.json, "-o " + *o.output + " names the package itself");
    PackageOptions options;
    options.verify = cmd.verify;
    options.keep_firmware = unpack;
    for (const std::string& e : o.expect) {
        std::string error = parse_expectations(e, &options.expect);
        if (!error.empty())
            return usage_error(&cmd, o.json, error);
    }
    KeyMaterial keys;
    if ((cmd.options & OPT_KEY) != 0) {
        int status = 0;
        std::string error = key_material(o, &keys, &status);
        if (!error.empty()) {
            if (status == EXIT_USAGE)
                return usage_error(&cmd, o.json, error);
            Output out(cmd, o);
            out.unreadable(o.args[0], error, Fault::cannot_read);
            return out.finish();
        }
        if (keys.given) {
            options.key = keys.key.data();
            options.iv = keys.iv.data();
        }
    }
    Output out(cmd, o);
    for (const std::string& file : o.args) {
        std::optional<std::vector<uint8_t>> bytes = read_input(out, file);
        if (!bytes)
            continue;
        PackageReport r = inspect_file(bytes->data(), bytes->size(), options);
        Written w;
        w.asked = unpack;
        // A path the user typed: a link there is written through and stays a link.
        if (unpack && r.outcome() == Outcome::ok &&
            write_output(*o.output, r.firmware.data(), r.firmware.size(),
                         platform::LinkPolicy::follow, w)) {
            w.path = *o.output;
        }
        out.add(package_text(file, r, w, out.style(file)), package_json(cmd.name, file, r, w),
                exit_status_of(package_outcome(r, w)));
    }
    return out.finish();
}

// Loads the configuration `file`. A configuration that cannot be read is reported to `out`.
std::optional<Layout> load_config(Output& out, const std::string& file) {
    try {
        return load_layout(file);
    } catch (const lib_error& e) {
        out.unreadable(file, e.what(), Fault::config_unreadable);
        return std::nullopt;
    }
}

// The map is never written over an input of the run.
std::string svg_clash(const Options& o, const std::vector<std::string>& inputs) {
    for (const std::string& in : inputs) {
        if (o.svg && same_file(*o.svg, in))
            return "--svg " + *o.svg + " names an input, " + in;
    }
    return {};
}

void write_svg(const Options& o, const FlashMap& map, Written& w) {
    if (!o.svg)
        return;
    const std::string svg = flash_map_svg(map);
    if (write_output(*o.svg, svg.data(), svg.size(), platform::LinkPolicy::follow, w))
        w.svg = *o.svg;
}

// The record of what --unpack DIR writes, with DIR made when it is asked for. A directory
// that cannot be made shows as the failure of each file written into it.
Written unpack_into(const std::optional<std::string>& dir) {
    Written w;
    w.asked = dir.has_value();
    w.dir = dir.value_or("");
    if (dir) {
        std::error_code ec;
        std::filesystem::create_directories(fs_path(*dir), ec);
    }
    return w;
}

int run_image(const Command& cmd, const Options& o) {
    const std::string& config = o.args[0];
    Output out(cmd, o);
    std::optional<Layout> layout = load_config(out, config);
    if (!layout)
        return out.finish();
    const std::string image = o.args.size() > 1 ? o.args[1] : image_name(*layout);
    std::string clash = svg_clash(o, {config, image});
    if (!clash.empty())
        return usage_error(&cmd, o.json, clash);
    std::vector<uint8_t> bytes;
    if (layout->locatable()) {
        std::optional<std::vector<uint8_t>> read = read_input(out, image);
        if (!read)
            return out.finish();
        bytes = std::move(*read);
    }
    ImageReport r = check_image(*layout, bytes.data(), bytes.size(), read_firmware_file,
                                o.unpack.has_value(), o.strict);
    Written w = unpack_into(o.unpack);
    if (o.unpack) {
        UnpackNames names;
        for (PartitionCheck& pc : r.partitions) {
            if (pc.outcome != Outcome::ok || !pc.firmware_size)
                continue;
            const std::string path = *o.unpack + "/" +
                                     names.take(pc.entry.partition.value_or(""),
                                                "partition" + std::to_string(pc.entry.index),
                                                std::to_string(pc.entry.index));
            // Names derived here: a link planted in the directory is replaced, never
            // written through.
            if (write_output(path, pc.firmware.data(), pc.firmware.size(),
                             platform::LinkPolicy::replace, w))
                pc.written = path;
        }
    }
    if (r.placed)
        write_svg(o, map_of_image(image, r), w);
    out.add(image_text(config, image, r, w, out.style(image)), image_json(config, image, r, w),
            exit_status_of(image_outcome(r, w)));
    return out.finish();
}

int run_plan(const Command& cmd, const Options& o) {
    if (o.svg && o.args.size() > 1)
        return usage_error(&cmd, o.json,
                           "--svg draws one configuration, not " + std::to_string(o.args.size()));
    std::string clash = svg_clash(o, o.args);
    if (!clash.empty())
        return usage_error(&cmd, o.json, clash);
    Output out(cmd, o);
    for (const std::string& config : o.args) {
        std::optional<Layout> layout = load_config(out, config);
        if (!layout)
            continue;
        PlanReport r = make_plan(*layout, read_firmware_file, o.strict);
        Written w;
        write_svg(o, map_of_plan(r), w);
        out.add(plan_text(r, w, out.style(config)), plan_json(r, w),
                exit_status_of(plan_outcome(r, w)));
    }
    return out.finish();
}

int run_scan(const Command& cmd, const Options& o) {
    if (o.unpack && o.args.size() > 1)
        return usage_error(
            &cmd, o.json,
            "--unpack takes the firmware of one dump, not " + std::to_string(o.args.size()));
    Output out(cmd, o);
    for (const std::string& file : o.args) {
        std::optional<std::vector<uint8_t>> bytes = read_input(out, file);
        if (!bytes)
            continue;
        ScanReport r = scan_dump(bytes->data(), bytes->size(), o.unpack.has_value());
        Written w = unpack_into(o.unpack);
        if (o.unpack) {
            UnpackNames names;
            for (Region& g : r.regions) {
                const bool firmware =
                    g.kind == RegionKind::data ||
                    (g.outcome == Outcome::ok && g.firmware_size &&
                     (g.kind == RegionKind::block_crc_partition || g.kind == RegionKind::package));
                if (!firmware)
                    continue;
                const std::string at = hex_json(g.start);
                const std::string name =
                    g.kind == RegionKind::data
                        ? "data-" + at
                        : field_text_bare(reinterpret_cast<const uint8_t*>(g.header.name),
                                          sizeof g.header.name);
                const std::string path = *o.unpack + "/" + names.take(name, "partition-" + at, at);
                if (write_output(path, g.firmware.data(), g.firmware.size(),
                                 platform::LinkPolicy::replace, w))
                    g.written = path;
            }
        }
        out.add(scan_text(file, r, w, out.style(file)), scan_json(file, r, w),
                exit_status_of(scan_outcome(r, w)));
    }
    return out.finish();
}

int run_export(const Command& cmd, const Options& o) {
    const std::string& file = o.args[0];
    std::optional<ProgrammerFormat> format = programmer_format(*o.format);
    if (!format) {
        return usage_error(&cmd, o.json,
                           "--format " + *o.format + ": give ihex (Intel HEX) or srec (S-records)");
    }
    uint64_t base = 0;
    if (o.base) {
        try {
            base = parse_address_text(*o.base);
        } catch (const std::logic_error&) {
            return usage_error(&cmd, o.json,
                               "--base " + *o.base + ": not an address (0x... or decimal)");
        }
    }
    if (same_file(*o.output, file))
        return usage_error(&cmd, o.json, "-o " + *o.output + " names the image itself");
    Output out(cmd, o);
    std::optional<std::vector<uint8_t>> bytes = read_input(out, file);
    if (!bytes)
        return out.finish();
    if (base >= PROGRAMMER_ADDRESS_SPACE || bytes->size() > PROGRAMMER_ADDRESS_SPACE - base) {
        return usage_error(&cmd, o.json,
                           "--base " + hex_json(base) + ": the image's " +
                               bytes_text(bytes->size()) +
                               " would reach past 4 GiB, which the formats cannot address");
    }
    ExportReport r;
    r.file = file;
    r.size = bytes->size();
    r.output = *o.output;
    r.format = *format;
    r.base = base;
    platform::OutputFile f;
    std::string error;
    bool ok = f.open(*o.output, platform::LinkPolicy::follow, &error);
    if (ok) {
        ok =
            write_programmer_format(
                *format, bytes->data(), bytes->size(), base, platform::base_name(file),
                [&](const char* text, size_t n) { return f.write(text, n, &error); }, &r.summary) &&
            f.commit(&error);
    }
    if (!ok)
        r.error = *o.output + ": cannot write: " + error;
    out.add(export_text(r, out.style(file)), export_json(r), exit_status_of(r.outcome()));
    return out.finish();
}

#define KEY_OPTIONS "[-k KEY -i IV] [--key-file FILE --iv-file FILE] [--key-hex HEX --iv-hex HEX]"

const Command kCommands[] = {
    {"info", "info FILE... [--expect KEY=VALUE,...] [--quiet] [--json]",
     "show what a package or partition file holds, and the checks that need no key",
     "Tells what each FILE is by its bytes. A package: decodes every header field (magic,\n"
     "algorithm word, timestamp, name, version, sn, sizes and the compression ratio, CRCs,\n"
     "hash) and checks what needs no key: the magic, info_crc32, that the file is\n"
     "96 + size_package bytes long, that size_package is a multiple of 16, and the crc32 of\n"
     "the body. A block-CRC partition (a partition file, or an application image\n"
     "*_uart_*.bin): every 34-byte block's CRC-16, the package header in block-CRC form in its\n"
     "last 102 bytes, and the firmware inside against it. Anything else is refused as \"not a\n"
     "package or block-CRC partition\", with a hint at the command that reads it.\n"
     "It warns when the firmware is an ELF file or HEX text, which quilver packages as raw\n"
     "bytes.\n"
     "--expect KEY=VALUE,...  each a check of the header: name, version, compression\n"
     "                        (none, quicklz), cipher (none, aes) or size (size_raw); may be\n"
     "                        given more than once. A value cannot hold a comma.\n",
     OPT_EXPECT, 1, kMany, run_package, false},
    {"verify", "verify FILE... " KEY_OPTIONS " [--expect KEY=VALUE,...] [--quiet] [--json]",
     "check a package or partition file down to the firmware it holds",
     "Makes info's checks, then decrypts a package's body (AES-256-CBC), reads every QuickLZ\n"
     "block record with the bounds-checked reader, and checks the recovered firmware against\n"
     "size_raw and the FNV-1a hash, and the 0xFF filler. An encrypted package without a key is\n"
     "checked as far as that is possible and reported as \"NOT VERIFIED: not decrypted: no\n"
     "key\" (JSON \"result\": \"not_verified\") with exit status 1, since its firmware was not\n"
     "checked; use info for the key-less checks alone.\n",
     OPT_KEY | OPT_EXPECT, 1, kMany, run_package, true},
    {"unpack",
     "unpack FILE -o FIRMWARE " KEY_OPTIONS " [--expect KEY=VALUE,...] [--quiet] [--json]",
     "verify a package or partition file and write the firmware it holds",
     "Makes verify's checks and, when all hold, writes the recovered firmware to FIRMWARE.\n"
     "Nothing is written when a check fails; an existing FIRMWARE is replaced only once the\n"
     "whole new file has been written.\n",
     OPT_KEY | OPT_OUTPUT | OPT_EXPECT, 1, 1, run_package, true},
    {"image", "image CONFIG [FLASH_IMAGE] [--strict] [--unpack DIR] [--svg MAP] [--quiet] [--json]",
     "check a flash image against its configuration",
     "Loads the partition configuration CONFIG as tarvik does and checks FLASH_IMAGE (default:\n"
     "the name tarvik gives it, all_<version>.bin or all.bin, in the current directory). For\n"
     "each block-CRC partition: every block's CRC-16, the package header at its end (its blocks'\n"
     "CRCs, magic, info_crc32, algorithm word, sizes, name, version), the firmware against the\n"
     "header's size_raw, hash and crc32, and against the configured firmware file when it\n"
     "exists. For each plain partition: that it holds the configured firmware file unchanged.\n"
     "0xFF everywhere else. One line per partition: ok, or its first fault with the offset.\n"
     "Keys of the configuration that tarvik does not read are warnings, with the key they\n"
     "most probably stand for.\n"
     "--strict      the configuration's warnings fail the check, and so does a block-CRC\n"
     "              partition whose firmware file is missing (only its header vouches for it)\n"
     "--unpack DIR  writes the firmware of every partition that checks out to\n"
     "              DIR/<partition>.bin (characters other than letters, digits, '.', '-' and\n"
     "              '_' become '_'; a name already used gets -<index> added), creating DIR\n"
     "--svg MAP     draws the layout to scale as an SVG picture, failed partitions marked\n",
     OPT_STRICT | OPT_UNPACK | OPT_SVG, 1, 2, run_image},
    {"plan", "plan CONFIG... [--strict] [--svg MAP] [--quiet] [--json]",
     "dry run of tarvik: the partition map and its problems",
     "Shows the partition map of each CONFIG (start, end, size, room, firmware size, block-CRC\n"
     "size and free bytes; end is the first byte after the partition), the image size and the\n"
     "names tarvik would use, and every problem: as errors those tarvik would stop at\n"
     "(overflow, with the partition size that would fit; a firmware already in block-CRC form;\n"
     "an unknown flash name; a missing firmware, ...), as warnings those it does not test\n"
     "(overlapping partitions, a partition not aligned to 4 KiB, more than one \"app\", a key\n"
     "tarvik does not read, a firmware that is an ELF file or HEX text, ...). Exit status 1\n"
     "when tarvik would refuse or fail.\n"
     "--strict   warnings count as failures (exit status 1)\n"
     "--svg MAP  draws the layout to scale as an SVG picture (one CONFIG only)\n",
     OPT_STRICT | OPT_SVG, 1, kMany, run_plan},
    {"scan", "scan DUMP... [--unpack DIR] [--quiet] [--json]",
     "find the partitions of a flash image or device dump without its configuration",
     "Reads a flash image, or a read-back of a device's flash, without a configuration. Every\n"
     "package header in block-CRC form places its partition (from the start of the firmware's\n"
     "blocks to the header's end), which is then checked as image checks it; packages stored\n"
     "as they are are checked as verify checks them without a key; valid 34-byte blocks that\n"
     "no header follows are reported as a damaged partition; the rest is listed as blank\n"
     "(0xFF) or data, which carries no checksum to verify. One line per region: start, end,\n"
     "kind and what was verified. Exit status 1 when a region is damaged.\n"
     "--unpack DIR  writes the firmware of every region that checks out to DIR/<name>.bin, and\n"
     "              the bytes of each data region to DIR/data-0x<start>.bin (one DUMP only)\n",
     OPT_UNPACK, 1, kMany, run_scan},
    {"export", "export IMAGE -o OUT --format ihex|srec [--base ADDR] [--quiet] [--json]",
     "write a flash or application image as Intel HEX or S-records",
     "Writes the bytes of IMAGE (a flash image, an application image, any file) as a factory\n"
     "programmer takes them: Intel HEX (records of 16 data bytes, extended linear address\n"
     "records at every 64 KiB) or Motorola S-records (records of 32 data bytes, S1, S2 or S3 by\n"
     "the highest address, a record count, and the termination record), with checksums and\n"
     "CR LF line ends. Every byte is written, 0xFF included.\n"
     "--base ADDR  the flash address of the image's first byte (0x... or decimal; default 0)\n",
     OPT_OUTPUT | OPT_FORMAT, 1, 1, run_export},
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
        "Inspects, verifies and unpacks packages and flash images, plans a layout, scans a\n"
        "device dump and exports an image for a programmer.\n\n"
        "commands:\n";
    for (const Command& c : kCommands) {
        std::string name = c.name;
        name.resize(9, ' ');
        text += "  " + name + c.summary + "\n";
    }
    text +=
        "\nEvery command takes --json (one JSON document on standard output instead of text),\n"
        "--quiet (-q, the result line only) and --help. Options follow getopt_long's\n"
        "conventions: -kKEY, --key=KEY, an unambiguous abbreviation (--out), and -- before\n"
        "arguments that start with '-'. zoxtool --version shows the version.\n";
    return text + kExitStatus;
}

std::string command_help(const Command& c) {
    std::string text =
        std::string("usage: zoxtool ") + c.synopsis + "\n" + c.summary + ".\n\n" + c.help;
    if ((c.options & OPT_KEY) != 0)
        text += std::string("\n") + kKeyHelp;
    text +=
        "\n--quiet, -q  the result line only\n"
        "--json       one JSON document on standard output instead of text\n"
        "--help       this text\n\n";
    return text + kExitStatus;
}

// The word the parser stopped at, as typed up to any '=': a value after '=' may be a key.
std::string option_word(const char* word) {
    std::string w = word;
    size_t eq = w.find('=');
    return eq == std::string::npos ? w : w.substr(0, eq);
}

// Why getopt_long refused the word `word` (returning `code`, '?' or ':'): an unknown or
// ambiguous long option, a missing value, a value given to an option without one.
std::string option_error(int code, const char* word, int short_letter) {
    std::string w = option_word(word);
    if (w.rfind("--", 0) != 0) {
        std::string letter = std::string("-") + static_cast<char>(short_letter);
        return code == ':' ? "option " + letter + " needs a value" : "unknown option " + letter;
    }
    const std::string name = w.substr(2);
    std::vector<const OptionInfo*> matches;
    for (const OptionInfo& s : kOptions) {
        if (name == s.name) {
            matches = {&s};
            break;
        }
        if (std::string(s.name).rfind(name, 0) == 0)
            matches.push_back(&s);
    }
    if (matches.empty())
        return "unknown option " + w;
    if (matches.size() > 1) {
        std::string list;
        for (const OptionInfo* m : matches)
            list += std::string(list.empty() ? "--" : ", --") + m->name;
        return "option " + w + " is ambiguous (" + list + ")";
    }
    // Which of the two, by the option itself: parsers differ in the code they return here.
    return "option --" + std::string(matches[0]->name) +
           (matches[0]->value ? " needs a value" : " takes no value");
}

// Parses the words after the command name with getopt_long. Returns an error message, or
// empty.
std::string parse(const Command& cmd, const std::vector<std::string>& words, Options& o) {
    std::vector<std::string> store = {std::string("zoxtool ") + cmd.name};
    store.insert(store.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<option> longs;
    for (const OptionInfo& s : kOptions)
        longs.push_back({s.name, s.value ? required_argument : no_argument, nullptr, s.code});
    longs.push_back({nullptr, 0, nullptr, 0});

    opterr = 0;
    optind = 1;
    const int argc = static_cast<int>(store.size());
    int code;
    while ((code = getopt_long(argc, argv.data(), kShortOptions, longs.data(), nullptr)) != -1) {
        if (code == '?' || code == ':') {
            const int at = std::min(optind, argc) - 1;
            return option_error(code, at >= 1 ? argv[at] : "", optopt);
        }
        const OptionInfo* info = nullptr;
        for (const OptionInfo& s : kOptions) {
            if (s.code == code)
                info = &s;
        }
        if (info == nullptr)
            return "unknown option";
        if (info->flag != 0 && (cmd.options & info->flag) == 0) {
            const std::string shown = code < 256 ? std::string("-") + static_cast<char>(code)
                                                 : std::string("--") + info->name;
            return "option " + shown + " does not apply to " + cmd.name;
        }
        const std::string value = optarg != nullptr ? optarg : "";
        switch (code) {
            case LONG_JSON:
                o.json = true;
                break;
            case 'h':
                o.help = true;
                break;
            case 'q':
                o.quiet = true;
                break;
            case LONG_STRICT:
                o.strict = true;
                break;
            case 'k':
                o.key = value;
                break;
            case 'i':
                o.iv = value;
                break;
            case LONG_KEY_FILE:
                o.key_file = value;
                break;
            case LONG_IV_FILE:
                o.iv_file = value;
                break;
            case LONG_KEY_HEX:
                o.key_hex = value;
                break;
            case LONG_IV_HEX:
                o.iv_hex = value;
                break;
            case 'o':
                o.output = value;
                break;
            case LONG_UNPACK:
                o.unpack = value;
                break;
            case LONG_EXPECT:
                o.expect.push_back(value);
                break;
            case LONG_SVG:
                o.svg = value;
                break;
            case LONG_FORMAT:
                o.format = value;
                break;
            case LONG_BASE:
                o.base = value;
                break;
            default:
                return "unknown option";
        }
    }
    for (int i = optind; i < argc; ++i) o.args.push_back(argv[i]);
    return {};
}

// Checks what the options say together. Returns an error message, or empty.
std::string validate(const Command& cmd, const Options& o) {
    if (o.args.size() < cmd.min_args)
        return "too few arguments";
    if (o.args.size() > cmd.max_args)
        return "unexpected argument " + o.args[cmd.max_args];
    if (cmd.name == std::string("export") && !o.format)
        return "--format ihex|srec is required";
    if ((cmd.options & OPT_OUTPUT) != 0 && !o.output)
        return cmd.name == std::string("export") ? "-o OUT is required" : "-o FIRMWARE is required";
    if (o.output && o.output->empty())
        return "-o: empty file name";
    if (o.unpack && o.unpack->empty())
        return "--unpack: empty directory name";
    if (o.svg && o.svg->empty())
        return "--svg: empty file name";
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
