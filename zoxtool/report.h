// The two faces of every zoxtool report: text for people and one JSON document for
// scripts. Both carry the same facts: every decoded field, every check with its outcome,
// message, fault code and offset, and the overall result with the exit status.
//
// Text comes out ready for a terminal: control characters from names and paths are
// escaped (terminal_safe), and with colour the outcome words are painted. The JSON form is
// a stable contract, described in docs/zoxtool-json.md and docs/zoxtool.schema.json; every
// document carries SCHEMA_VERSION and the version of zoxtool that wrote it.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/check/image_check.h"
#include "lib/check/package_check.h"
#include "lib/check/plan.h"
#include "lib/check/scan.h"
#include "lib/export/programmer_format.h"

namespace zoxtool {

// zoxtool is the front end of the library's checks: their reports are the words it prints.
using namespace sorva_core;

using Json = nlohmann::ordered_json;

// The version of the JSON documents' schema. It changes only when a field changes its
// meaning or goes away; new fields keep it.
inline constexpr int SCHEMA_VERSION = 1;

// The version of zoxtool, as --version shows it and every document carries it.
const char* tool_version();

// What --version --json prints: the two versions, with no command.
Json version_json();

// How text reports are shown.
struct TextStyle {
    bool colour = false;  // paint outcome words with ANSI colours
    bool quiet = false;   // the result line only (and any file that could not be written)
    std::string prefix;   // put before the result line when quiet (the file's name)
};

// What a command wrote besides its report: the firmware files it unpacked (by `unpack`, or
// by `image --unpack` and `scan --unpack` into `dir`), the flash map (--svg), and one line
// for each file it could not write. A file that could not be written makes the command's
// outcome `unwritable` (status 3, fault output_unwritable).
struct Written {
    bool asked = false;               // the command writes firmware files at all
    std::string dir;                  // image/scan --unpack: the directory asked for
    std::string path;                 // unpack: the file written, when it was
    std::string svg;                  // --svg: the flash map written, when it was
    std::vector<std::string> errors;  // what could not be written
    Outcome outcome() const { return errors.empty() ? Outcome::ok : Outcome::unwritable; }
};

// The outcome of a command that checked `r` and wrote `w`.
Outcome package_outcome(const PackageReport& r, const Written& w);
Outcome image_outcome(const ImageReport& r, const Written& w);
Outcome plan_outcome(const PlanReport& r, const Written& w);
Outcome scan_outcome(const ScanReport& r, const Written& w);

// The report of `info`, `verify` or `unpack` (`command`, named in JSON) on the file `file`,
// whatever inspect_file found it to be, with what unpack wrote.
std::string package_text(const std::string& file, const PackageReport& r, const Written& w = {},
                         const TextStyle& style = {});
Json package_json(const std::string& command, const std::string& file, const PackageReport& r,
                  const Written& w = {});

// The report of `image` on the flash image file `image` checked against `config`, with what
// --unpack and --svg wrote.
std::string image_text(const std::string& config, const std::string& image, const ImageReport& r,
                       const Written& w = {}, const TextStyle& style = {});
Json image_json(const std::string& config, const std::string& image, const ImageReport& r,
                const Written& w = {});

// The report of `plan`, with what --svg wrote.
std::string plan_text(const PlanReport& r, const Written& w = {}, const TextStyle& style = {});
Json plan_json(const PlanReport& r, const Written& w = {});

// The report of `scan` on the dump `file`, with what --unpack wrote.
std::string scan_text(const std::string& file, const ScanReport& r, const Written& w = {},
                      const TextStyle& style = {});
Json scan_json(const std::string& file, const ScanReport& r, const Written& w = {});

// What `export` did: the `size` bytes of `file` as `format` at `base`, written to `output`
// (or not, with the reason in `error`).
struct ExportReport {
    std::string file;
    uint64_t size = 0;
    std::string output;
    ProgrammerFormat format = ProgrammerFormat::ihex;
    uint64_t base = 0;
    bool skip_blank = false;
    ExportSummary summary;
    std::string error;  // why the output could not be written; empty when it was
    Outcome outcome() const { return error.empty() ? Outcome::ok : Outcome::unwritable; }
};
std::string export_text(const ExportReport& r, const TextStyle& style = {});
Json export_json(const ExportReport& r);

// What `build` did with the configuration `config`: the images it wrote into `dir`, or
// why it wrote none.
struct BuildReport {
    std::string config;
    std::string dir;
    bool strict = false;
    bool relative_to_config = false;
    struct Image {
        std::string name;  // tarvik's file name
        std::string path;  // where it was written
        uint64_t size = 0;
        uint32_t crc32 = 0;
    };
    std::vector<Image> images;  // every image written; none when the build failed
    // The plan's problems, with their codes as the library gives them.
    struct Problem {
        bool error = true;
        std::optional<size_t> entry;
        std::string topic, code, message;
        std::optional<size_t> line, column;
    };
    std::vector<Problem> problems;
    std::vector<std::string> hints;
    Outcome outcome = Outcome::ok;
    std::string fault;  // the code of the fault that stopped the build, when one did
    std::string error;  // its message
};
std::string build_text(const BuildReport& r, const TextStyle& style = {});
Json build_json(const BuildReport& r);

// A report for an input that could not be read at all (a missing file, a configuration
// that is no JSON): one line, and the JSON form {"schema_version", "command", "file",
// "result": "unreadable", "fault", "error", "exit_status": 3}.
std::string unreadable_text(const std::string& message, const TextStyle& style = {});
Json unreadable_json(const std::string& command, const std::string& file,
                     const std::string& message, Fault fault);

// The document of a usage error (status 2); `command` is null when none was recognised.
Json usage_json(const Json& command, const std::string& message);

// One document for a command run on several files: {"schema_version", "command", "files":
// [the document of each file, as a run on that file alone prints it], "result", and
// "exit_status"} with the worst file's result and status.
Json files_json(const std::string& command, std::vector<Json> documents);

// A JSON document as text, indented, ending with a line break. Bytes that are not UTF-8
// (from paths or names) are replaced, so the output is always valid JSON.
std::string json_text(const Json& doc);

}  // namespace zoxtool
