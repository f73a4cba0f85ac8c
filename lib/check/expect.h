// What a release expects a package to be: `--expect name=app,version=1.0.2,...`.
//
// Each expectation is one check of a header field, made before the package goes out, so a
// package built with a key and IV but without "-s aes", or with a mistyped partition name,
// fails a release pipeline instead of a device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lib/check/check.h"
#include "lib/package/package_format.h"

namespace sorva_core {

// One expectation: a key and the value as it will be compared.
//   name         the header's partition name (compared as quilver fills the 16-byte field)
//   version      the header's version text (24-byte field)
//   compression  "none" or "quicklz"
//   cipher       "none" or "aes" (also written "aes-256-cbc"); kept as "none" or "aes-256-cbc"
//   size         size_raw, the firmware's bytes: decimal, 0x-hexadecimal, or decimal with K
struct Expectation {
    std::string key;
    std::string value;
};

// Reads one --expect text, "KEY=VALUE[,KEY=VALUE...]", and appends its expectations to
// `*out`. Returns empty on success, or why the text is wrong (an unknown key, a missing
// '=', a value a package cannot have); nothing is appended then. A value cannot hold a
// comma. Pure.
std::string parse_expectations(const std::string& text, std::vector<Expectation>* out);

// One check per expectation (named "expect KEY"), `ok` when the header `h` carries the
// expected value and `failed` (Fault::expectation) when not, naming the field's offset as
// `field_at` gives it for a header field offset (packages: the offset itself; block-CRC
// partitions: where the field lies in the header's block-CRC form). Pure.
std::vector<Check> check_expectations(const vela_ota_zox_hdr& h,
                                      const std::vector<Expectation>& expectations,
                                      const std::function<uint64_t(uint64_t)>& field_at);

}  // namespace sorva_core
