// What every public header of the sorva library shares: the mark of an exported name, the
// byte types and the one exception type.
//
// The library is reentrant: every function takes what it works on as arguments, keeps
// nothing between calls and may run in any number of threads at once. Results are plain
// values that the caller owns. Nothing of the library's internals, and no third-party
// header, is part of this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// Marks what a shared build of the library exports; everything else stays hidden.
#if defined(__GNUC__) && defined(__ELF__)
#define SORVA_API __attribute__((visibility("default")))
#else
#define SORVA_API
#endif

namespace sorva {

// Bytes the library returns: a package, a block-CRC form, an image, a firmware.
using Bytes = std::vector<std::uint8_t>;
// Bytes the library reads: only read during the call, never kept.
using ByteView = std::span<const std::uint8_t>;

// The one exception the library throws (besides std::bad_alloc when memory runs out).
//
// `code()` is the stable fault code that zoxtool's JSON reports carry for the same fault
// ("crc32_mismatch", "overflow", "firmware_file_missing", ...; docs/zoxtool.schema.json lists
// them), so a program tests the code and never the message, which may be reworded. A few
// faults that only a caller of the library can make have codes of their own:
//   "invalid_argument"  a value given to a function that it cannot take (a key of the wrong
//                       length, an empty partition name, a firmware past 4 GiB)
//   "key_required"      an encrypted package was to be unpacked without its key and IV
// `what()` is one line naming the file, entry or value at fault; it never holds a key.
class SORVA_API Error : public std::runtime_error {
  public:
    // Takes the code and the message; copies both.
    Error(std::string code, const std::string& message);
    // The stable code, never empty.
    const std::string& code() const noexcept { return code_; }

  private:
    std::string code_;
};

// The outcome of one check, best to worst, as zoxtool's reports word them.
enum class Outcome {
    ok,            // the check holds
    skipped,       // left out, because an earlier fault makes it meaningless
    warning,       // holds, but names something that is probably not what was meant
    not_verified,  // a package whose firmware could not be checked (no key)
    failed,        // the check fails
    unreadable,    // an input cannot be read or is not what it should be
};

// "ok", "skipped", "warning", "not_verified", "failed" or "unreadable": the word of JSON
// reports. Never fails.
SORVA_API const char* outcome_name(Outcome outcome);

// One check of an input. `code` is the fault code of a fault or warning, empty for a
// check that holds or was skipped; `message` says what was compared or what is at fault;
// `offset` is where in the input the field or byte at fault (or checked) lies.
struct Check {
    std::string name;
    Outcome outcome = Outcome::ok;
    std::string code;
    std::string message;
    std::optional<std::uint64_t> offset;
};

// The CRC-32 (the zlib one, as package headers and zoxtool's reports use it) and the
// 32-bit FNV-1a hash of `data`. Pure; never fail.
SORVA_API std::uint32_t crc32(ByteView data);
SORVA_API std::uint32_t fnv1a(ByteView data);

}  // namespace sorva
