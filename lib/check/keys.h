// The AES-256 key and IV, from wherever the user keeps them.
//
// quilver takes both as text on its command line, where they show in the process list and
// stay in the shell's history. zoxtool also reads them from files, from hexadecimal (for
// keys that are no text) and from the environment. Every function here reads only its
// arguments; none ever puts the key into a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zoxtool {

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

}  // namespace zoxtool
