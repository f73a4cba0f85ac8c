// The two faces of every zoxtool report: text for people and one JSON document for
// scripts. Both carry the same facts: every decoded field, every check with its outcome,
// message and offset, and the overall result with the exit status.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "zoxtool/image_check.h"
#include "zoxtool/package_check.h"
#include "zoxtool/plan.h"

namespace zoxtool {

using Json = nlohmann::ordered_json;

// The report of `info`, `verify` or `unpack` (`command`, named in JSON) on the package
// file `file`.
// `output` is the firmware file unpack wrote (empty when none was written or asked for);
// `output_asked` tells whether the command writes one at all.
std::string package_text(const std::string& file, const PackageReport& r, bool output_asked = false,
                         const std::string& output = {});
Json package_json(const std::string& command, const std::string& file, const PackageReport& r,
                  bool output_asked = false, const std::string& output = {});

// The report of `image` on the flash image file `image` checked against `config`. `unpack`
// is the directory asked for with --unpack (empty when none).
std::string image_text(const std::string& config, const std::string& image, const ImageReport& r,
                       const std::string& unpack = {});
Json image_json(const std::string& config, const std::string& image, const ImageReport& r,
                const std::string& unpack = {});

// The report of `plan`.
std::string plan_text(const PlanReport& r);
Json plan_json(const PlanReport& r);

// A report for an input that could not be read at all (a missing file, a configuration
// that is no JSON): one line, and the JSON form {"command", "file", "result":
// "unreadable", "error", "exit_status": 3}.
std::string unreadable_text(const std::string& message);
Json unreadable_json(const std::string& command, const std::string& file,
                     const std::string& message);

// A JSON document as text, indented, ending with a line break. Bytes that are not UTF-8
// (from paths or names) are replaced, so the output is always valid JSON.
std::string json_text(const Json& doc);

}  // namespace zoxtool
