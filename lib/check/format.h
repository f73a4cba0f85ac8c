// Small text forms used in the messages and reports of the library's checks.
//
// Every function is pure: it reads only its arguments and returns a new string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sorva_core {

// "0x" and eight lower-case hexadecimal digits.
std::string hex32(uint32_t value);

// "0x" and four lower-case hexadecimal digits.
std::string hex16(uint16_t value);

// "0x" and at least eight upper-case hexadecimal digits, the form of addresses in tables.
std::string hex_address(uint64_t value);

// "0x" and two lower-case hexadecimal digits.
std::string hex8(uint8_t value);

// The `n` bytes at `data` as lower-case hexadecimal pairs separated by blanks ("5a 4f 58 00").
std::string hex_bytes(const uint8_t* data, size_t n);

// A fixed-size text field as a readable, quoted ASCII text: the bytes up to the first zero
// byte (all `n` when there is none), printable ASCII as it is, a backslash or a quote mark
// escaped with a backslash, every other byte as \xNN. The result is always valid UTF-8.
std::string field_text(const uint8_t* data, size_t n);

// The same without the surrounding quote marks, for JSON values.
std::string field_text_bare(const uint8_t* data, size_t n);

// "0x" and at least eight lower-case hexadecimal digits: the form of checksums, offsets
// and addresses in JSON, beside their numbers.
std::string hex_json(uint64_t value);

// An offset or address in messages: "0x2d48 (11592)", hexadecimal first since that is how
// addresses are configured and dumps are read, and the decimal beside it, except below 10,
// where both are the same ("0x4").
std::string hex_decimal(uint64_t value);

// "offset " and hex_decimal(value).
std::string offset_text(uint64_t value);

// Seconds since 1970-01-01 00:00:00 UTC as "YYYY-MM-DD hh:mm:ss" (UTC, proleptic Gregorian
// calendar, by std::chrono). Independent of the host's time zone and C library.
std::string utc_text(uint32_t seconds);

// The same in ISO 8601 form, "YYYY-MM-DDThh:mm:ssZ".
std::string utc_iso(uint32_t seconds);

// `text` for a terminal or a log: every control character but the line break (C0, DEL and
// the C1 controls U+0080-U+009F) as \xNN, so names read from files cannot move the
// cursor, clear the screen or hide a line. Everything else, valid UTF-8 included, stays.
std::string terminal_safe(const std::string& text);

// `value` bytes as a decimal number followed by " bytes" (or " byte" for 1), and from 1024
// on the size in KiB in parentheses: "20000 bytes (19.5 KiB)", "53248 bytes (52 KiB)".
std::string bytes_text(uint64_t value);

// `value` bytes in KiB: "52 KiB" for a whole number, otherwise with one decimal ("19.5 KiB",
// "0.1 KiB"), rounded down so that a size short of a whole KiB never shows as one.
std::string kib_text(uint64_t value);

}  // namespace sorva_core
