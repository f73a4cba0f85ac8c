// Outcomes of the library's checks, shared by every reader and every command that prints them.
//
// A command runs a list of checks, each of which holds, fails, could not be made because an
// input is unreadable, or was left out because an earlier fault makes it meaningless; a
// warning holds but names something that is probably not what was meant. The worst
// outcome decides the exit status, so a script can test the status alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/error/fault.h"

namespace sorva_core {

// Exit statuses of zoxtool.
inline constexpr int EXIT_OK = 0;          // every check holds
inline constexpr int EXIT_FAILED = 1;      // a check failed
inline constexpr int EXIT_USAGE = 2;       // the command line is wrong
inline constexpr int EXIT_UNREADABLE = 3;  // an input cannot be read or is not what it should be

// Ordered from best to worst. `skipped` and `warning` never decide a status on their own;
// `not_verified` is a package whose firmware could not be checked (no key was given);
// `unwritable` an output that could not be written, which shares the exit status of an
// unreadable input.
enum class Outcome { ok, skipped, warning, not_verified, failed, unwritable, unreadable };

// The worse of two outcomes, by the order above.
constexpr Outcome worse(Outcome a, Outcome b) {
    return static_cast<int>(a) >= static_cast<int>(b) ? a : b;
}

// The exit status of a command whose worst outcome is `o`.
constexpr int exit_status_of(Outcome o) {
    switch (o) {
        case Outcome::not_verified:
        case Outcome::failed:
            return EXIT_FAILED;
        case Outcome::unwritable:
        case Outcome::unreadable:
            return EXIT_UNREADABLE;
        default:
            return EXIT_OK;
    }
}

// "ok", "skipped", "warning", "not_verified", "failed", "unwritable" or "unreadable": the
// word of one check in JSON output.
constexpr const char* outcome_name(Outcome o) {
    switch (o) {
        case Outcome::ok:
            return "ok";
        case Outcome::skipped:
            return "skipped";
        case Outcome::warning:
            return "warning";
        case Outcome::not_verified:
            return "not_verified";
        case Outcome::failed:
            return "failed";
        case Outcome::unwritable:
            return "unwritable";
        case Outcome::unreadable:
            return "unreadable";
    }
    return "unreadable";
}

// The result of a whole document: "ok", "not_verified", "failed", "unwritable" or
// "unreadable". Checks
// that were skipped or only warn leave a document "ok".
constexpr const char* result_name(Outcome o) {
    return o == Outcome::skipped || o == Outcome::warning ? "ok" : outcome_name(o);
}

// One check of an input. `message` says what was found; for a fault it names the field or
// the place and the values, for a pass what was compared. `offset` is the byte offset in
// the input file of the field or byte at fault (or of the field checked). `fault` is the
// stable code of a fault or warning, Fault::none for a check that holds or was skipped.
struct Check {
    std::string name;
    Outcome outcome = Outcome::ok;
    std::string message;
    std::optional<uint64_t> offset;
    Fault fault = Fault::none;
    // False for a step that ran but by itself proves nothing: AES-CBC decrypts with any key,
    // so only the checks after it tell a right key from a wrong one.
    bool proves = true;
};

// The worst outcome of a list of checks; `ok` for none. Skipped checks count as `ok`.
inline Outcome worst_of(const std::vector<Check>& checks) {
    Outcome o = Outcome::ok;
    for (const Check& c : checks)
        o = worse(o, c.outcome == Outcome::skipped ? Outcome::ok : c.outcome);
    return o;
}

}  // namespace sorva_core
