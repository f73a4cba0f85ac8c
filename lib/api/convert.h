// How the public API's values are made from the library's reports, in one place: outcomes,
// fault codes, checks, headers and problems. They are copied field by field because the
// public types are the library's ABI (plain, no header of lib/, no JSON) while the reports
// may change with the checks.
#pragma once

#include <string>

#include "lib/check/check.h"
#include "lib/config/layout_reader.h"
#include "lib/package/package_format.h"
#include "sorva/api.h"
#include "sorva/image.h"
#include "sorva/package.h"

namespace sorva::detail {

// The public outcome of a check's outcome; both list the same words in the same order.
Outcome outcome_of(sorva_core::Outcome o);
// The stable code of `f`, "" for none.
std::string code_of(sorva_core::Fault f);
Check check_of(const sorva_core::Check& c);
Header header_of(const vela_ota_zox_hdr& h);
Problem problem_of(const sorva_core::Problem& p);
// An outcome that lets a document pass: ok, skipped or warning.
bool passes(Outcome o);

// The error of a fault, with its code.
[[noreturn]] void fail(sorva_core::Fault f, const std::string& message);
[[noreturn]] void fail(const char* code, const std::string& message);

}  // namespace sorva::detail
