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

// What a command wrote besides its report: the firmware files it unpacked (by `unpack`, or
// by `image --unpack` into `dir`), and one line for each it could not write. A file that
// could not be written makes the command's outcome `unreadable` (status 3).
struct Written {
    bool asked = false;               // the command writes firmware files at all
    std::string dir;                  // image --unpack: the directory asked for
    std::string path;                 // unpack: the file written, when it was
    std::vector<std::string> errors;  // what could not be written
    Outcome outcome() const { return errors.empty() ? Outcome::ok : Outcome::unreadable; }
};

// The outcome and exit status of a command that checked `r` and wrote `w`.
Outcome package_outcome(const PackageReport& r, const Written& w);
Outcome image_outcome(const ImageReport& r, const Written& w);

// The report of `info`, `verify` or `unpack` (`command`, named in JSON) on the package
// file `file`, with what unpack wrote.
std::string package_text(const std::string& file, const PackageReport& r, const Written& w = {});
Json package_json(const std::string& command, const std::string& file, const PackageReport& r,
                  const Written& w = {});

// The report of `image` on the flash image file `image` checked against `config`, with what
// --unpack wrote.
std::string image_text(const std::string& config, const std::string& image, const ImageReport& r,
                       const Written& w = {});
Json image_json(const std::string& config, const std::string& image, const ImageReport& r,
                const Written& w = {});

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
