// The text formats factory programmers take: Intel HEX and Motorola S-records.
//
// Both carry the image as records of an address, data bytes and a checksum, so a programmer
// can place the bytes at their flash address. Records hold IHEX_RECORD_BYTES or
// SREC_RECORD_BYTES data bytes (fewer only at the end), lines end with CR LF, and hex
// digits are upper case, as objcopy and srec_cat write them.
//
// Intel HEX: type 04 records set the upper 16 bits of the address whenever a record would
// start in the next 64 KiB (a record never spans that boundary), data records are type 00,
// and the file ends with the type 01 record. S-records: an S0 header naming the image,
// data records with the narrowest address that holds every address (S1 16 bits, S2 24 bits,
// S3 32 bits), the count of data records (S5, or S6 above 65535; left out above 2^24 - 1)
// and the matching termination record (S9, S8, S7) with the first address as the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zoxtool {

enum class ProgrammerFormat { ihex, srec };

inline constexpr size_t IHEX_RECORD_BYTES = 16;
inline constexpr size_t SREC_RECORD_BYTES = 32;
// Both formats address 32 bits.
inline constexpr uint64_t PROGRAMMER_ADDRESS_SPACE = uint64_t{1} << 32;

// "ihex" or "srec"; empty for any other name.
std::optional<ProgrammerFormat> programmer_format(const std::string& name);
// "ihex" or "srec".
const char* programmer_format_name(ProgrammerFormat f);
// "Intel HEX" or "Motorola S-records", for messages.
const char* programmer_format_title(ProgrammerFormat f);

// Receives the text as it is made, in pieces; returns false to stop (a write failed).
using TextSink = std::function<bool(const char* text, size_t n)>;

// What an export wrote.
struct ExportSummary {
    uint64_t records = 0;       // every record, header and end records included
    uint64_t data_records = 0;  // those that carry data
    int srec_type = 0;          // S-records: 1, 2 or 3, the data records' type
};

// Writes the `n` bytes at `data` (only read; null allowed for 0), whose first byte belongs at
// address `base`, in format `f` to `sink`; `name` goes into the S0 header record (its first
// 64 bytes, characters outside printable ASCII as '_'). Requires base below
// PROGRAMMER_ADDRESS_SPACE and base + n at most that: returns false without writing
// anything otherwise, and false when the sink stops. Allocates only a buffer of about
// 64 KiB.
bool write_programmer_format(ProgrammerFormat f, const uint8_t* data, size_t n, uint64_t base,
                             const std::string& name, const TextSink& sink, ExportSummary* summary);

}  // namespace zoxtool
