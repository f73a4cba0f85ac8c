/*
 * Turns numbers, byte fields and times into report text. The hex helpers pad to a minimum width,
 * while the field functions and terminal_safe write the bytes they do not pass through as visible
 * \xNN escapes. Both UTC functions share date_time, which splits the seconds into a day, handed to
 * civil_from_days, and a time of day. No state is kept between calls.
 */
#include "zoxtool/format.h"

#include <cstdio>

namespace zoxtool {

namespace {

// Days since 1970-01-01 to a civil date (year, month 1-12, day 1-31).
void civil_from_days(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
    days += 719468;  // days from 0000-03-01 to 1970-01-01
    // Years are counted from March, so a leap day comes last in its year. Subtracting 146096 first
    // makes the division round down for negative days. Day 0 becomes 719468: era 4, day 135080 of
    // it, year 369, day 306, month index 10, hence 1970-01-01.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2 ? 1 : 0);
}

std::string date_time(uint32_t seconds, char separator, const char* suffix) {
    int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(seconds / 86400, &year, &month, &day);
    uint32_t in_day = seconds % 86400;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u%c%02u:%02u:%02u%s",
                  static_cast<long long>(year), month, day, separator, in_day / 3600,
                  in_day / 60 % 60, in_day % 60, suffix);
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

// Eight upper-case digits are a minimum: a value above 32 bits prints with more.
std::string hex_address(uint64_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(value));
    return buf;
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
    // Stops at the first zero byte or after n, so an unterminated field is read no further than
    // its size. Backslash and quote are escaped to keep the result unambiguous: bytes 41 22 0a
    // give A\"\x0a.
    for (size_t i = 0; i < n && data[i] != 0; ++i) {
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
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned char c) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
        out += buf;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up pass, to keep UTF-8 text whole, except 0xC2, which needs a look at
        // the byte after it. Tab, carriage return and escape become \x09, \x0d and \x1b.
        if (c == '\n' || (c >= 0x20 && c != 0x7F && c != 0xC2)) {
            out += static_cast<char>(c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
            // U+0080-U+009F: C1 controls, which some terminals obey.
            escape(c);
            // Takes the second byte too, so the loop does not meet it again and copy it raw.
            escape(static_cast<unsigned char>(text[++i]));
        } else if (c == 0xC2) {
            out += static_cast<char>(c);
        } else {
            escape(c);
        }
    }
    return out;
}

std::string bytes_text(uint64_t value) {
    return std::to_string(value) + (value == 1 ? " byte" : " bytes");
}

}  // namespace zoxtool
