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

#include "platform/ecdsa.h"
#include "platform/file_io.h"
#include "platform/utf8.h"
#include "zoxtool/report.h"

#include "zoxtool/cli.h"
#include "zoxtool/commands.h"
#include "zoxtool/output.h"
#include "zoxtool/signing.h"

namespace {

using namespace zoxtool;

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
    LONG_FLASH_SIZE,
    LONG_RELATIVE_TO_CONFIG,
    LONG_START,
    LONG_SKIP_BLANK,
    LONG_PUBKEY,
    LONG_REQUIRE_SIGNATURE,
    LONG_MIN_COUNTER,
    LONG_COUNTER,
    LONG_DETACHED,
    LONG_DIGEST_OUT,
    LONG_SIGNATURE,
    LONG_PASSPHRASE_ENV,
    LONG_PASSPHRASE_FILE,
};

// Every option of every command, which commands take it and where its value goes. A new
// option is one line here (and its field in Options).
struct OptionInfo {
    const char* name;  // the long name
    int code;          // getopt_long's value: the short letter, or a LONG_ code
    bool value;        // takes a value
    unsigned flag;     // 0: every command takes it
    void (*set)(Options& o, const std::string& value);
};
#define SETS(what) [](Options& o, [[maybe_unused]] const std::string& value) { what; }
const OptionInfo kOptions[] = {
    {"json", LONG_JSON, false, 0, SETS(o.json = true)},
    {"help", 'h', false, 0, SETS(o.help = true)},
    {"quiet", 'q', false, 0, SETS(o.quiet = true)},
    {"strict", LONG_STRICT, false, OPT_STRICT, SETS(o.strict = true)},
    {"key", 'k', true, OPT_KEY | OPT_SIGN, SETS(o.key = value)},
    {"iv", 'i', true, OPT_KEY, SETS(o.iv = value)},
    {"key-file", LONG_KEY_FILE, true, OPT_KEY, SETS(o.key_file = value)},
    {"iv-file", LONG_IV_FILE, true, OPT_KEY, SETS(o.iv_file = value)},
    {"key-hex", LONG_KEY_HEX, true, OPT_KEY, SETS(o.key_hex = value)},
    {"iv-hex", LONG_IV_HEX, true, OPT_KEY, SETS(o.iv_hex = value)},
    {"output", 'o', true, OPT_OUTPUT | OPT_DIR | OPT_SIGN | OPT_PUBFORMAT, SETS(o.output = value)},
    {"unpack", LONG_UNPACK, true, OPT_UNPACK, SETS(o.unpack = value)},
    {"expect", LONG_EXPECT, true, OPT_EXPECT, SETS(o.expect.push_back(value))},
    {"svg", LONG_SVG, true, OPT_SVG, SETS(o.svg = value)},
    {"format", LONG_FORMAT, true, OPT_FORMAT | OPT_PUBFORMAT, SETS(o.format = value)},
    {"base", LONG_BASE, true, OPT_FORMAT, SETS(o.base = value)},
    {"start", LONG_START, true, OPT_FORMAT, SETS(o.start = value)},
    {"skip-blank", LONG_SKIP_BLANK, false, OPT_FORMAT, SETS(o.skip_blank = true)},
    {"flash-size", LONG_FLASH_SIZE, true, OPT_FLASH, SETS(o.flash_size = value)},
    {"relative-to-config", LONG_RELATIVE_TO_CONFIG, false, OPT_RELATIVE,
     SETS(o.relative_to_config = true)},
    {"pubkey", LONG_PUBKEY, true, OPT_PUBKEY, SETS(o.pubkeys.push_back(value))},
    {"require-signature", LONG_REQUIRE_SIGNATURE, false, OPT_SIGCHECK,
     SETS(o.require_signature = true)},
    {"min-counter", LONG_MIN_COUNTER, true, OPT_SIGCHECK, SETS(o.min_counter = value)},
    {"counter", LONG_COUNTER, true, OPT_SIGN, SETS(o.counter = value)},
    {"detached", LONG_DETACHED, true, OPT_SIGN | OPT_SIGCHECK, SETS(o.detached = value)},
    {"digest-out", LONG_DIGEST_OUT, true, OPT_SIGN, SETS(o.digest_out = value)},
    {"signature", LONG_SIGNATURE, true, OPT_SIGN, SETS(o.signature = value)},
    {"passphrase-env", LONG_PASSPHRASE_ENV, true, OPT_PASSPHRASE, SETS(o.passphrase_env = value)},
    {"passphrase-file", LONG_PASSPHRASE_FILE, true, OPT_PASSPHRASE,
     SETS(o.passphrase_file = value)},
};
#undef SETS
// The leading colon makes getopt_long return ':' for a missing value instead of '?', which
// option_error() needs to tell the two apart for short options. A colon after a letter means that
// it takes a value and must agree with the `value` column of kOptions.
const char kShortOptions[] = ":hqk:i:o:";

// The largest size_t, so validate()'s test for too many arguments can never be true for such a
// command.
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
    "  ZOX_KEY_FILE and ZOX_IV_FILE     in the environment: key files (quilver reads these\n"
    "                                   four too)\n"
    "A key on the command line shows in the process list and the shell's history; files and\n"
    "the environment keep it out of both. No message ever shows a key.\n";

#define KEY_OPTIONS "[-k KEY -i IV] [--key-file FILE --iv-file FILE] [--key-hex HEX --iv-hex HEX]"
#define SIGNATURE_OPTIONS \
    "[--pubkey FILE]... [--require-signature] [--min-counter N] [--detached SIGFILE]"
#define SIGNATURE_HELP                                                                          \
    "A signed package is followed by signature blocks (see zoxtool sign); each is shown and\n"  \
    "checked. Without --pubkey a sound block is shown, not checked, and fails nothing.\n"       \
    "--pubkey FILE        a trusted public key (PEM or DER; repeatable, for key rotation): a\n" \
    "                     block by one of them must verify, and one by another key alone\n"     \
    "                     fails (signature_unknown_key)\n"                                      \
    "--require-signature  an unsigned package fails (signature_missing)\n"                      \
    "--min-counter N      the verified block's security counter must be at least N\n"           \
    "--detached SIGFILE   the blocks are in a detached signature file (FILE is the package;\n"  \
    "                     block offsets are shown as if the blocks followed it)\n"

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
     "The signature blocks of a signed package are shown (key id, counter), not checked.\n"
     "It warns when the firmware is an ELF file or HEX text, which quilver packages as raw\n"
     "bytes.\n"
     "--expect KEY=VALUE,...  each a check of the header: name, version, compression\n"
     "                        (none, quicklz), cipher (none, aes) or size (size_raw); may be\n"
     "                        given more than once. A value cannot hold a comma.\n",
     OPT_EXPECT, 1, kMany, run_package, false},
    {"verify",
     "verify FILE... " KEY_OPTIONS " " SIGNATURE_OPTIONS
     " [--expect KEY=VALUE,...] [--quiet] [--json]",
     "check a package or partition file down to the firmware it holds",
     "Makes info's checks, then decrypts a package's body (AES-256-CBC), reads every QuickLZ\n"
     "block record with the bounds-checked reader, and checks the recovered firmware against\n"
     "size_raw and the FNV-1a hash, and the 0xFF filler. An encrypted package without a key is\n"
     "checked as far as that is possible and reported as \"NOT VERIFIED: not decrypted: no\n"
     "key\" (JSON \"result\": \"not_verified\") with exit status 1, since its firmware was not\n"
     "checked; use info for the key-less checks alone.\n" SIGNATURE_HELP,
     OPT_KEY | OPT_EXPECT | OPT_PUBKEY | OPT_SIGCHECK, 1, kMany, run_package, true},
    {"unpack",
     "unpack FILE -o FIRMWARE " KEY_OPTIONS " " SIGNATURE_OPTIONS
     " [--expect KEY=VALUE,...] [--quiet] [--json]",
     "verify a package or partition file and write the firmware it holds",
     "Makes verify's checks and, when all hold, writes the recovered firmware to FIRMWARE.\n"
     "Nothing is written when a check fails; an existing FIRMWARE is replaced only once the\n"
     "whole new file has been written. -o - writes the firmware to standard output.\n"
     "With --pubkey, a signature must verify too before anything is written.\n",
     OPT_KEY | OPT_OUTPUT | OPT_EXPECT | OPT_PUBKEY | OPT_SIGCHECK, 1, 1, run_package, true},
    {"image",
     "image CONFIG [FLASH_IMAGE] [--flash-size SIZE] [--strict] [--unpack DIR] [--svg MAP] "
     "[--quiet] [--json]",
     "check a flash image against its configuration",
     "Loads the partition configuration CONFIG as tarvik does and checks FLASH_IMAGE (default:\n"
     "the name tarvik gives it, all_<version>.bin or all.bin, in the current directory). For\n"
     "each block-CRC partition: every block's CRC-16, the package header at its end (its blocks'\n"
     "CRCs, magic, info_crc32, algorithm word, sizes, name, version), the firmware against the\n"
     "header's size_raw, hash and crc32, and against the configured firmware file when it\n"
     "exists. For each plain partition: that it holds the configured firmware file unchanged.\n"
     "0xFF everywhere else. One line per partition: ok, or its first fault with the offset,\n"
     "and every span of damaged blocks (\"erased\" when it is whole 4 KiB sectors of 0xFF).\n"
     "A FLASH_IMAGE longer than tarvik's image, such as a read-back of a device's flash, must\n"
     "hold 0xFF after it; a byte that does not is a fault naming its offset.\n"
     "Keys of the configuration that tarvik does not read are warnings, with the key they\n"
     "most probably stand for.\n"
     "--flash-size SIZE  the device's flash size (1024K, 4194304 or 0x400000): FLASH_IMAGE is\n"
     "              a read-back of that whole flash, exactly SIZE bytes\n"
     "--strict      the configuration's warnings fail the check, and so does a block-CRC\n"
     "              partition whose firmware file is missing (only its header vouches for it)\n"
     "--unpack DIR  writes the firmware of every partition that checks out to\n"
     "              DIR/<partition>.bin (characters other than letters, digits, '.', '-' and\n"
     "              '_' become '_'; a name already used gets -<index> added), creating DIR\n"
     "--svg MAP     draws the layout to scale as an SVG picture, failed partitions marked\n",
     OPT_STRICT | OPT_UNPACK | OPT_SVG | OPT_FLASH, 1, 2, run_image},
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
    {"scan", "scan DUMP... " KEY_OPTIONS " [--unpack DIR] [--quiet] [--json]",
     "find the partitions of a flash image or device dump without its configuration",
     "Reads a flash image, or a read-back of a device's flash, without a configuration. Every\n"
     "package header in block-CRC form places its partition (from the start of the firmware's\n"
     "blocks to the header's end), which is then checked as image checks it; packages stored\n"
     "as they are are checked as verify checks them, encrypted ones with the key given; valid\n"
     "34-byte blocks that no header follows are reported as a damaged partition; the rest is\n"
     "listed as blank (0xFF) or data, which carries no checksum to verify (its FNV-1a, CRC-32\n"
     "and SHA-256 are shown). One line per region: start, end, kind and what was verified,\n"
     "and every span of damaged blocks of a partition. Exit status 1 when a region is damaged.\n"
     "--unpack DIR  writes the firmware of every region that checks out to DIR/<name>.bin, an\n"
     "              encrypted package no key opened as it stands to DIR/<name>.zox, and the\n"
     "              bytes of each data region to DIR/data-0x<start>.bin (one DUMP only)\n",
     OPT_KEY | OPT_UNPACK, 1, kMany, run_scan},
    {"export",
     "export IMAGE -o OUT --format ihex|srec [--base ADDR] [--start ADDR] [--skip-blank] [--quiet] "
     "[--json]",
     "write a flash or application image as Intel HEX or S-records",
     "Writes the bytes of IMAGE (a flash image, an application image, any file) as a factory\n"
     "programmer takes them: Intel HEX (records of 16 data bytes, extended linear address\n"
     "records at every 64 KiB) or Motorola S-records (records of 32 data bytes, S1, S2 or S3 by\n"
     "the highest address, a record count, and the termination record), with checksums and\n"
     "CR LF line ends. Every byte is written, 0xFF included, unless --skip-blank. -o -\n"
     "writes the records to standard output.\n"
     "--base ADDR    the flash address of the image's first byte (0x... or decimal without a\n"
     "               leading zero; default 0)\n"
     "--start ADDR   the start address: a type 05 record in Intel HEX (none without\n"
     "               --start), the address of the S7/S8/S9 record (default: the base)\n"
     "--skip-blank   leaves out every run of 0xFF at least a record long (16 or 32 bytes),\n"
     "               as srec_cat -unfill does; the programmer's erase leaves 0xFF there\n",
     OPT_OUTPUT | OPT_FORMAT, 1, 1, run_export},
    {"build", "build CONFIG [-o DIR] [--strict] [--relative-to-config] [--quiet] [--json]",
     "assemble the flash image and application images of a configuration",
     "Makes what tarvik makes of CONFIG, byte for byte, in process: plans it (failing on the\n"
     "plan's errors), assembles the flash image and each \"app\" partition's application\n"
     "image in memory and writes them to DIR (default: the current directory, created when\n"
     "missing), all of them or, when anything fails, none. A block-CRC partition's package\n"
     "header carries the firmware file's modification time, or SOURCE_DATE_EPOCH when that is\n"
     "earlier, as quilver's. Never waits for a key. Exit status 1 when the plan fails.\n"
     "-o DIR                the directory the images are written to\n"
     "--strict              the plan's warnings fail the build too\n"
     "--relative-to-config  firmware paths are relative to CONFIG's directory, not to the\n"
     "                      current directory (where tarvik looks for them)\n",
     OPT_DIR | OPT_STRICT | OPT_RELATIVE, 1, 1, run_build},
    {"sign",
     "sign PACKAGE (--key KEY | --signature SIG --pubkey PUB | --digest-out FILE --pubkey PUB) "
     "[--counter N] [-o OUT | --detached SIGFILE] [--passphrase-env VAR | --passphrase-file "
     "FILE] [--quiet] [--json]",
     "sign a package: a signature block after it, or in a file of its own",
     "Makes an ECDSA P-256 (SHA-256) signature block for PACKAGE, which must be a sound\n"
     "package (a signed one gets one more block, for a second key). The package's bytes stay\n"
     "as they are: -o OUT writes them followed by the blocks (a signed package), --detached\n"
     "SIGFILE the new block alone. The signature covers the package's SHA-256 and the block's\n"
     "fields, the counter among them. ECDSA is not deterministic: two signings of one package\n"
     "give different, equally valid blocks.\n"
     "--key KEY          a private key PEM file; an encrypted one reads its passphrase from\n"
     "                   --passphrase-env VAR (the variable's name) or --passphrase-file\n"
     "                   FILE, never from the command line\n"
     "--counter N        the security counter, a signed 32-bit number (default 0): raise it\n"
     "                   with each release so devices refuse older ones\n"
     "Signing elsewhere (an HSM, a signing service), in two steps:\n"
     "--digest-out FILE  writes the 32-byte SHA-256 digest to be signed (for PUB's key id and\n"
     "                   the counter), e.g. for openssl pkeyutl -sign\n"
     "--signature SIG    attaches the signature made of that digest, DER or 64 bytes r || s,\n"
     "                   after checking it against --pubkey PUB\n",
     OPT_SIGN | OPT_PUBKEY | OPT_PASSPHRASE, 1, 1, run_sign},
    {"keygen", "keygen KEY [--passphrase-env VAR | --passphrase-file FILE] [--quiet] [--json]",
     "make a new ECDSA P-256 signing key",
     "Writes a new P-256 private key to the new file KEY (PKCS#8 PEM), readable and writable\n"
     "by its owner alone (mode 0600), encrypted with AES-256 when a passphrase is given. An\n"
     "existing KEY is never replaced. Its public part: zoxtool pubkey KEY.\n",
     OPT_PASSPHRASE, 1, 1, run_keygen},
    {"pubkey",
     "pubkey KEY [--format pem|der|c] [-o OUT] [--passphrase-env VAR | --passphrase-file FILE] "
     "[--quiet] [--json]",
     "print the public part of a signing key",
     "Prints the public key of KEY (a private or public key file) as a PEM \"PUBLIC KEY\"\n"
     "(default), its DER form, or C source (--format c): the 65-byte uncompressed point and\n"
     "its 32-byte key id, ready to be compiled into a device's update code. -o OUT writes it\n"
     "to a file.\n",
     OPT_PUBFORMAT | OPT_PASSPHRASE, 1, 1, run_pubkey},
};

// Only the full name matches; unlike long options, commands cannot be abbreviated. The pointer
// leads into the static table and stays valid for the whole run, and null means there is no such
// command.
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
        "arguments that start with '-'. An output given as - (or as the file standard output\n"
        "already is) is written to standard output, and the report, text or JSON, then goes to\n"
        "standard error. zoxtool --version shows the version (--version --json as JSON).\n";
    return text + kExitStatus;
}

std::string command_help(const Command& c) {
    std::string text =
        std::string("usage: zoxtool ") + c.synopsis + "\n" + c.summary + ".\n\n" + c.help;
    if ((c.options & OPT_KEY) != 0)
        text += std::string("\n") + kKeyHelp;
    text +=
        "\n--quiet, -q  the result line only\n"
        "--json       one JSON document on standard output instead of text (on standard\n"
        "             error when an output is standard output)\n"
        "--help       this text\n\n";
    return text + kExitStatus;
}

// The word the parser stopped at, as typed up to any '=': a value after '=' may be a key.
std::string option_word(const char* word) {
    std::string w = word;
    // "--key-hex=00ff" gives "--key-hex"; a word without '=' comes back whole.
    size_t eq = w.find('=');
    return eq == std::string::npos ? w : w.substr(0, eq);
}

// ": did you mean --NAME?" for the long option that `name` most probably misspells, by the
// rule configuration keys follow; empty when none is close.
std::string option_hint(const std::string& name) {
    std::vector<std::string> known;
    for (const OptionInfo& s : kOptions) known.push_back(s.name);
    std::optional<std::string> like = similar_key(name, known);
    return like ? ": did you mean --" + *like + "?" : "";
}

// The same for a command.
std::string command_hint(const std::string& name) {
    std::vector<std::string> known;
    for (const Command& c : kCommands) known.push_back(c.name);
    std::optional<std::string> like = similar_key(name, known);
    return like ? ": did you mean " + *like + "?" : "";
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
        return "unknown option " + w + option_hint(name);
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

const OptionInfo* find_option(int code) {
    for (const OptionInfo& s : kOptions) {
        if (s.code == code)
            return &s;
    }
    return nullptr;
}

// The words of one command as getopt_long takes them: a program name first, writable
// texts, a null at the end.
struct ArgVector {
    explicit ArgVector(const Command& cmd, const std::vector<std::string>& words) {
        store.push_back(std::string("zoxtool ") + cmd.name);
        store.insert(store.end(), words.begin(), words.end());
        for (std::string& s : store) argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(store.size()); }
    std::vector<std::string> store;
    std::vector<char*> argv;
};

std::vector<option> long_options() {
    std::vector<option> longs;
    for (const OptionInfo& s : kOptions)
        longs.push_back({s.name, s.value ? required_argument : no_argument, nullptr, s.code});
    longs.push_back({nullptr, 0, nullptr, 0});
    return longs;
}

// Takes the option getopt_long returned as `code` into `o`. Returns an error message, or
// empty.
std::string take_option(const Command& cmd, int code, Options& o) {
    const OptionInfo* info = find_option(code);
    if (info == nullptr)
        return "unknown option";
    if (info->flag != 0 && (cmd.options & info->flag) == 0) {
        const std::string shown = code < 256 ? std::string("-") + static_cast<char>(code)
                                             : std::string("--") + info->name;
        return "option " + shown + " does not apply to " + cmd.name;
    }
    info->set(o, optarg != nullptr ? optarg : "");
    return {};
}

// Parses the words after the command name with getopt_long. Returns an error message, or
// empty.
std::string parse(const Command& cmd, const std::vector<std::string>& words, Options& o) {
    ArgVector args(cmd, words);
    const std::vector<option> longs = long_options();
    opterr = 0;
    optind = 1;
    const int argc = args.argc();
    int code;
    while ((code = getopt_long(argc, args.argv.data(), kShortOptions, longs.data(), nullptr)) !=
           -1) {
        if (code == '?' || code == ':') {
            const int at = std::min(optind, argc) - 1;
            return option_error(code, at >= 1 ? args.argv[at] : "", optopt);
        }
        std::string error = take_option(cmd, code, o);
        if (!error.empty())
            return error;
    }
    for (int i = optind; i < argc; ++i) o.args.push_back(args.argv[i]);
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
    if (o.unpack && is_stdout(*o.unpack))
        return "--unpack " + *o.unpack + " names standard output, which cannot be a directory";
    if (o.svg && o.svg->empty())
        return "--svg: empty file name";
    return {};
}

// The runs that need no command: --version, --help, help [COMMAND] and none at all.
// Returns the exit status, or empty when `argv` names a command.
std::optional<int> run_general(const std::vector<std::string>& argv) {
    if (argv.size() < 2) {
        // A person who typed the name alone learns the commands; a script gets status 2.
        print_error("zoxtool: no command given\n\n" + general_help());
        return EXIT_USAGE;
    }
    const std::string& first = argv[1];
    if (first == "--version") {
        const bool json = argv.size() > 2 && argv[2] == "--json";
        print(json ? json_text(version_json()) : std::string("zoxtool ") + tool_version() + "\n");
        return EXIT_OK;
    }
    if (first != "--help" && first != "-h" && first != "help")
        return std::nullopt;
    if (first == "help" && argv.size() > 2) {
        if (const Command* c = find_command(argv[2])) {
            print(command_help(*c));
            return EXIT_OK;
        }
        return usage_error(nullptr, false, "unknown command " + argv[2] + command_hint(argv[2]));
    }
    print(general_help());
    return EXIT_OK;
}

int run(const std::vector<std::string>& argv) {
    if (std::optional<int> status = run_general(argv))
        return *status;
    const std::string& first = argv[1];
    const Command* cmd = find_command(first);
    bool json = false;
    for (const std::string& w : argv) json = json || w == "--json";
    if (cmd == nullptr)
        return usage_error(nullptr, json, "unknown command " + first + command_hint(first));

    Options o;
    std::string error = parse(*cmd, std::vector<std::string>(argv.begin() + 2, argv.end()), o);
    if (o.help && error.empty()) {
        print(command_help(*cmd));
        return EXIT_OK;
    }
    if (error.empty())
        error = validate(*cmd, o);
    if (!error.empty())
        return usage_error(cmd, o.json || json, error, report_stream(o));
    return cmd->run(*cmd, o);
}

}  // namespace

int main(int argc, char** argv) {
    platform::open_standard_streams();
    platform::start_crypto_lean();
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
