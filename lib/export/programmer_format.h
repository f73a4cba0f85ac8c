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
// data records with the narrowest address that holds every address and the start address
// (S1 16 bits, S2 24 bits, S3 32 bits), the count of data records (S5, or S6 above 65535;
// left out above 2^24 - 1) and the matching termination record (S9, S8, S7), whose address
// is the start address: the first address unless another is asked for. Intel HEX carries a
// start address only when one is asked for, as a type 05 record before the end record.
//
// Every byte is written unless blank runs are skipped: then each run of 0xFF at least a
// record long (16 or 32 bytes) is left out, as `srec_cat -unfill 0xFF` does, and the
// records of the bytes between start where those bytes start. A programmer that erases
// before it writes leaves 0xFF there anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sorva_core {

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

// An address as --base and --start take it: 0x and hexadecimal digits, or decimal. A
// decimal text with a leading zero ("08000000") is refused, as most likely meant as
// hexadecimal; "0" itself is decimal. Returns the address, or empty with `*why` set (a
// phrase to follow the option and its text, such as "write 0x08000000 for a hexadecimal
// address"). Pure.
std::optional<uint64_t> programmer_address(const std::string& text, std::string* why);

// Receives the text as it is made, in pieces; returns false to stop (a write failed).
using TextSink = std::function<bool(const char* text, size_t n)>;

// How an export is written, besides its format and base.
struct ExportOptions {
    bool skip_blank = false;        // leave out runs of 0xFF of at least a record's length
    std::optional<uint64_t> start;  // the start address; below PROGRAMMER_ADDRESS_SPACE
};

// What an export wrote.
struct ExportSummary {
    uint64_t records = 0;           // every record, header and end records included
    uint64_t data_records = 0;      // those that carry data
    int srec_type = 0;              // S-records: 1, 2 or 3, the data records' type; 0 before
    uint64_t skipped_bytes = 0;     // bytes 0xFF left out by skip_blank
    std::optional<uint64_t> start;  // the start address written, if any
};

// Writes the `n` bytes at `data` (only read; null allowed for 0), whose first byte belongs at
// address `base`, in format `f` to `sink`, as `options` asks; `name` goes into the S0 header
// record (its first 64 bytes, characters outside printable ASCII as '_'). Requires base below
// PROGRAMMER_ADDRESS_SPACE, base + n at most that and a start address below it: returns
// false without writing anything otherwise, and false when the sink stops. Allocates only a
// buffer of about 64 KiB and the list of the spans written.
bool write_programmer_format(ProgrammerFormat f, const uint8_t* data, size_t n, uint64_t base,
                             const std::string& name, const TextSink& sink, ExportSummary* summary,
                             const ExportOptions& options = {});

}  // namespace sorva_core
