// The AES-256 key and IV, from wherever the user keeps them.
//
// quilver takes both as text on its command line, where they show in the process list and
// stay in the shell's history. Both programs also read them from the environment, as text
// (ZOX_KEY, ZOX_IV) or from a file it names (ZOX_KEY_FILE, ZOX_IV_FILE); zoxtool reads them
// from files and hexadecimal (for keys that are no text) on its command line as well. The
// choice among the sources is made here, once, for both programs. Every function here reads
// only its arguments (the environment is handed in, a key file is read by its path); none
// ever puts a key into a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sorva_core {

// Decodes `text` of exactly 2 * n hexadecimal digits (either case, nothing else) into n
// bytes in `*out`. Returns empty, or why not (without the text itself). Pure.
std::string key_from_hex(const std::string& text, size_t n, std::vector<uint8_t>* out);

// The key or IV from the bytes of a key file: exactly n bytes, taken as they are (raw, or a
// text of n characters); or n characters followed by one line end ("\n" or "\r\n"), which
// is not part of the key. Returns empty, or why not (naming only lengths). Pure.
std::string key_from_file(const std::vector<uint8_t>& bytes, size_t n, std::vector<uint8_t>* out);

// The most bytes read from a key or IV file of an n-byte key: a regular file is read up to
// KEY_FILE_MAX (key_from_file then names its length), a pipe or FIFO only up to the key
// and one line end, so a program that writes without end is not waited for.
inline constexpr uint64_t KEY_FILE_MAX = 4096;
inline constexpr size_t key_pipe_limit(size_t n) {
    return n + 2;
}

// The key or IV from an environment value: n characters taken as bytes, as with -k and -i,
// or 2 * n hexadecimal digits. Returns empty, or why not. Pure.
std::string key_from_environment(const std::string& value, size_t n, std::vector<uint8_t>* out);

// One of the two, the key or the IV: its length and the names its sources go by in
// messages.
struct KeyPart {
    const char* what;         // "key" or "IV"
    const char* stem;         // "key" or "iv": --<stem>-file, --<stem>-hex
    size_t size;              // 32 or 16 bytes
    const char* text_option;  // "-k" or "-i"
    const char* env;          // "ZOX_KEY" or "ZOX_IV": the text, or its hex digits
    const char* env_file;     // "ZOX_KEY_FILE" or "ZOX_IV_FILE": a key file's path
};
extern const KeyPart KEY_PART;
extern const KeyPart IV_PART;

// What the command line gave for one part; each is absent when not given. quilver has only
// `text`.
struct KeySources {
    std::optional<std::string> text;  // taken as bytes, as quilver takes -k and -i
    std::optional<std::string> file;  // a key file, read by key_from_file's rule
    std::optional<std::string> hex;   // 2 * size hexadecimal digits
};

// What the environment holds for one part; an unset or empty variable is absent.
struct KeyEnvironment {
    std::optional<std::string> value;  // ZOX_KEY / ZOX_IV
    std::optional<std::string> file;   // ZOX_KEY_FILE / ZOX_IV_FILE
};

// Reads `part`'s two variables through `lookup` (std::getenv, or a table in a test), which
// returns null for an unset variable.
KeyEnvironment key_environment(const KeyPart& part,
                               const std::function<const char*(const char*)>& lookup);

// How choosing a part failed: a usage fault (two sources, a wrong length, a bad digit), or a
// key file that cannot be read.
enum class KeyFault { none, usage, unreadable };

// One part as chosen: `bytes` empty when no source gave it.
struct KeyChoice {
    std::vector<uint8_t> bytes;
    KeyFault fault = KeyFault::none;
    std::string error;  // one line naming the option, variable or file and the length needed
};

// The rule both programs follow: a source on the command line wins over the environment,
// and at most one may be given on each side (two are a usage fault, not a guess). In the
// environment the file variable and the value variable are alternatives as well. A key file
// is read through platform::read_file (at most 4 KiB); the error then names it.
KeyChoice choose_key_part(const KeyPart& part, const KeySources& given, const KeyEnvironment& env);

// The key and the IV of one run, both or neither.
struct KeyMaterial {
    std::vector<uint8_t> key, iv;  // 32 and 16 bytes, or both empty
    KeyFault fault = KeyFault::none;
    std::string error;
    bool given() const { return !key.empty(); }
};

// Both parts by choose_key_part, the key first; one without the other is a usage fault.
KeyMaterial choose_keys(const KeySources& key, const KeySources& iv, const KeyEnvironment& key_env,
                        const KeyEnvironment& iv_env);

}  // namespace sorva_core
