#include "lib/check/keys.h"

namespace zoxtool {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // -1 lies outside the digits' 0 to 15, so callers test for a negative value.
    return -1;
}

}  // namespace

std::string key_from_hex(const std::string& text, size_t n, std::vector<uint8_t>* out) {
    // The length comes first: it keeps text[2 * i + 1] in range below. `out` is written only once
    // all digits have passed.
    if (text.size() != 2 * n) {
        return "not " + std::to_string(2 * n) + " hexadecimal digits but " +
               std::to_string(text.size()) + " characters";
    }
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        // Positions in the message count from 1, and the first bad digit of a pair is the one
        // named. A g at the end of 32 digits has i = 15 and is the low half, so it is character
        // 32.
        if (hi < 0 || lo < 0)
            return "character " + std::to_string(hi < 0 ? 2 * i + 1 : 2 * i + 2) +
                   " is no hexadecimal digit";
        // The first digit is the high half: "0B" gives 0 << 4 | 11 = 11.
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    *out = std::move(bytes);
    return {};
}

std::string key_from_file(const std::vector<uint8_t>& bytes, size_t n, std::vector<uint8_t>* out) {
    size_t len = bytes.size();
    // A line end is dropped only when the file is longer than n by exactly its length, so a raw
    // key of n bytes that happens to end in 0x0a stays whole. The length test also guards the
    // access to bytes[n].
    if (len == n + 1 && bytes[n] == '\n') {
        len = n;
    } else if (len == n + 2 && bytes[n] == '\r' && bytes[n + 1] == '\n') {
        len = n;
    }
    if (len != n) {
        // Reports the size of the whole file, line end included.
        return "it holds " + std::to_string(bytes.size()) + " bytes, not " + std::to_string(n) +
               " (the raw bytes, or as many characters and at most one line end)";
    }
    out->assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return {};
}

std::string key_from_environment(const std::string& value, size_t n, std::vector<uint8_t>* out) {
    // Plain text goes first, so n characters are never decoded even if all are hexadecimal digits.
    // With n = 16, 16 characters are the key itself and 32 are its hexadecimal form.
    if (value.size() == n) {
        out->assign(value.begin(), value.end());
        return {};
    }
    if (value.size() == 2 * n)
        return key_from_hex(value, n, out);
    return "it holds " + std::to_string(value.size()) + " characters, not " + std::to_string(n) +
           " (or " + std::to_string(2 * n) + " hexadecimal digits)";
}

}  // namespace zoxtool
