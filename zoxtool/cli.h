// zoxtool's command table as its parts share it: the options one run was given and the
// command it runs. The runners of the commands are in commands, the output plumbing they
// print through in output; main.cc holds the option table and the dispatch.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace zoxtool {

// Options a command may take, besides --json, --quiet and --help, which all take.
enum : unsigned {
    OPT_KEY = 1u << 0,          // -k/-i, --key-file/--iv-file, --key-hex/--iv-hex
    OPT_OUTPUT = 1u << 1,       // -o FILE
    OPT_UNPACK = 1u << 2,       // --unpack DIR
    OPT_STRICT = 1u << 3,       // --strict
    OPT_EXPECT = 1u << 4,       // --expect KEY=VALUE,...
    OPT_SVG = 1u << 5,          // --svg MAP
    OPT_FORMAT = 1u << 6,       // --format, --base, --start and --skip-blank
    OPT_FLASH = 1u << 7,        // --flash-size SIZE
    OPT_DIR = 1u << 8,          // -o DIR, which may be left out
    OPT_RELATIVE = 1u << 9,     // --relative-to-config
    OPT_PUBKEY = 1u << 10,      // --pubkey FILE, repeatable
    OPT_SIGCHECK = 1u << 11,    // --require-signature, --min-counter N
    OPT_SIGN = 1u << 12,        // sign: --key, --counter, --detached, --digest-out, --signature, -o
    OPT_PASSPHRASE = 1u << 13,  // --passphrase-env VAR, --passphrase-file FILE
    OPT_PUBFORMAT = 1u << 14,   // pubkey: --format pem|der|c, -o
};

struct Options {
    bool json = false, help = false, quiet = false, strict = false, skip_blank = false;
    bool relative_to_config = false;
    std::optional<std::string> key, iv, key_file, iv_file, key_hex, iv_hex;
    std::optional<std::string> output, unpack, svg, format, base, start, flash_size;
    std::vector<std::string> expect;
    bool require_signature = false;
    std::vector<std::string> pubkeys;
    std::optional<std::string> min_counter, counter, detached, digest_out, signature;
    std::optional<std::string> passphrase_env, passphrase_file;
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

}  // namespace zoxtool
