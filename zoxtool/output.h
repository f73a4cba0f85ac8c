// How zoxtool's commands print: text for people on standard output, errors on standard
// error, one JSON document per run, and the reading and writing of the files they name.
// When an output of the run is standard output ("-", or its file by identity), standard
// output carries those bytes alone and the reports, text and JSON, go to standard error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/error/fault.h"
#include "platform/file_io.h"
#include "zoxtool/cli.h"
#include "zoxtool/report.h"

namespace zoxtool {

// Text for people. The reports escape control characters from names and paths already;
// messages made here pass through terminal_safe too.
void print(const std::string& text, std::FILE* stream = stdout);
void print_json(const Json& doc, std::FILE* stream = stdout);
void print_error(const std::string& text);

// `utf8` as a path of the standard library.
std::filesystem::path fs_path(const std::string& utf8);

// Whether `a` and `b` name one file, by text or by identity; `a` may be "-", standard
// output.
bool same_file(const std::string& a, const std::string& b);

// Whether the output path `path` is standard output: "-", or what standard output is
// connected to, by identity (/dev/stdout, or the file it was redirected to).
bool is_stdout(const std::string& path);

// Where the reports of a run with options `o` go: standard error when one of its outputs
// (-o, --svg) is standard output, standard output otherwise.
std::FILE* report_stream(const Options& o);

// Colour only for a person at a terminal (the one `stream` shows on), and never when
// NO_COLOR asks for none.
TextStyle text_style(const Options& o, std::FILE* stream = stdout);

// Reports a usage fault of `cmd` (none: before a command is known) on standard error, and
// as JSON when `json` (on `json_stream`; standard error then holds the JSON alone); returns
// the usage exit status.
int usage_error(const Command* cmd, bool json, const std::string& message,
                std::FILE* json_stream = stdout);
// The same for a command whose options are known: JSON where its reports go.
int usage_error(const Command& cmd, const Options& o, const std::string& message);

// The reports of one run: text printed as each file is done, JSON gathered into one
// document.
class Output {
  public:
    Output(const Command& cmd, const Options& o)
        : cmd_(cmd), o_(o), stream_(report_stream(o)), style_(text_style(o, stream_)) {}

    // The style for the report of `file`; with several files --quiet names each.
    TextStyle style(const std::string& file) const {
        TextStyle s = style_;
        if (o_.args.size() > 1)
            s.prefix = file + ": ";
        return s;
    }
    void add(const std::string& text, Json doc, int status) {
        status_ = std::max(status_, status);
        if (o_.json) {
            docs_.push_back(std::move(doc));
            return;
        }
        if (reports_++ > 0 && !o_.quiet)
            print("\n", stream_);
        print(text, stream_);
    }
    void unreadable(const std::string& file, const std::string& message, Fault fault) {
        add(unreadable_text(message, style(file)), unreadable_json(cmd_.name, file, message, fault),
            EXIT_UNREADABLE);
    }
    // Prints the JSON and gives the run's exit status.
    int finish() {
        if (o_.json && !docs_.empty())
            print_json(docs_.size() == 1 ? docs_.front() : files_json(cmd_.name, std::move(docs_)),
                       stream_);
        return status_;
    }

  private:
    const Command& cmd_;
    const Options& o_;
    std::FILE* stream_;
    TextStyle style_;
    std::vector<Json> docs_;
    size_t reports_ = 0;
    int status_ = EXIT_OK;
};

// Reads the input file `file` whole; an input that cannot be read is reported to `out`.
std::optional<std::vector<uint8_t>> read_input(Output& out, const std::string& file);

// One output of a run: a file, written whole or not at all through platform::OutputFile, or
// standard output, written straight through in binary, when a path the user typed
// (LinkPolicy::follow) is standard output (is_stdout). Every output of zoxtool is written
// through this.
class OutputSink {
  public:
    // Starts the output `path`; `policy` is how a link at a file's path is treated.
    bool open(const std::string& path, platform::LinkPolicy policy, std::string* error);
    bool write(const void* data, size_t n, std::string* error);
    // Makes a file whole; flushes standard output and reports whether all of it went out.
    bool commit(std::string* error);

  private:
    platform::OutputFile file_;
    bool stdout_ = false;
};

// Writes a firmware file or a map, noting in `w` why it could not.
bool write_output(const std::string& path, const void* data, size_t size,
                  platform::LinkPolicy policy, Written& w);

}  // namespace zoxtool
