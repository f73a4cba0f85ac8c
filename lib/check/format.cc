#include "lib/check/format.h"

#include <chrono>
#include <cstdio>

#include "platform/path.h"

namespace sorva_core {

namespace {

// Splits the count into whole days and the seconds left over, so date and clock time are worked
// out apart. 1700000000 is day 19675 (2023-11-14) and 80000 seconds, which is 22:13:20. An
// unsigned 32-bit count ends in 2106, so the year always has four digits.
std::string date_time(uint32_t since_1970, char separator, const char* suffix) {
    using namespace std::chrono;
    const sys_seconds t{seconds(since_1970)};
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{t - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02d:%02d:%02d%s", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), separator,
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()), suffix);
    return buf;
}

}  // namespace

std::string hex32(uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(value));
    return buf;
}

std::string hex16(uint16_t value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(value));
    return buf;
}

std::string hex_address(uint64_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(value));
    return buf;
}

std::string hex_json(uint64_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(value));
    return buf;
}

// The longest result, 16 hexadecimal and 20 decimal digits with their punctuation, takes 42 bytes
// with the terminator.
std::string hex_decimal(uint64_t value) {
    char buf[64];
    if (value < 10) {
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
    } else {
        std::snprintf(buf, sizeof buf, "0x%llx (%llu)", static_cast<unsigned long long>(value),
                      static_cast<unsigned long long>(value));
    }
    return buf;
}

std::string offset_text(uint64_t value) {
    return "offset " + hex_decimal(value);
}

std::string hex8(uint8_t value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(value));
    return buf;
}

std::string hex_bytes(const uint8_t* data, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(data[i]));
        if (i > 0)
            out += ' ';
        out += buf;
    }
    return out;
}

std::string field_text_bare(const uint8_t* data, size_t n) {
    std::string out;
    for (size_t i = 0; i < n && data[i] != 0; ++i) {
        // Unsigned, so a byte such as 0xC3 fails the printable test by its value and gives \xc3,
        // not a sign-extended number.
        uint8_t c = data[i];
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out;
}

std::string field_text(const uint8_t* data, size_t n) {
    // Built step by step: GCC 12 at -O3 warns falsely (-Wrestrict) about the one-line form.
    std::string out = "\"";
    out += field_text_bare(data, n);
    out += '"';
    return out;
}

std::string utc_text(uint32_t seconds) {
    return date_time(seconds, ' ', "");
}

std::string utc_iso(uint32_t seconds) {
    return date_time(seconds, 'T', "Z");
}

std::string terminal_safe(const std::string& text) {
    return platform::escape_controls(text);
}

std::string bytes_text(uint64_t value) {
    std::string text = std::to_string(value) + (value == 1 ? " byte" : " bytes");
    if (value >= 1024)
        text += " (" + kib_text(value) + ")";
    return text;
}

// Whole KiB have no decimal, so 1024 gives "1 KiB" but 1025 gives "1.0 KiB". The tenths divide
// before multiplying, which keeps values near 2^64 from overflowing: 20000 is 19 KiB and 544
// bytes, 190 + 5440 / 1024 = 195, shown as 19.5.
std::string kib_text(uint64_t value) {
    if (value % 1024 == 0)
        return std::to_string(value / 1024) + " KiB";
    // Tenths, rounded down: 1023 bytes are 0.9 KiB, never "1.0".
    const uint64_t tenths = value / 1024 * 10 + value % 1024 * 10 / 1024;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " KiB";
}

}  // namespace sorva_core
