#include "zoxtool/output.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "lib/check/format.h"
#include "platform/file_io.h"
#include "platform/terminal.h"

namespace zoxtool {

namespace {

// An empty value counts as unset, so NO_COLOR= leaves colour allowed.
bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

}  // namespace

void print(const std::string& text, std::FILE* stream) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

void print_json(const Json& doc, std::FILE* stream) {
    std::string text = json_text(doc);
    std::fwrite(text.data(), 1, text.size(), stream);
}

void print_error(const std::string& text) {
    std::string safe = terminal_safe(text);
    std::fwrite(safe.data(), 1, safe.size(), stderr);
}

std::filesystem::path fs_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

bool same_file(const std::string& a, const std::string& b) {
    // "-" is standard output, which may have been opened on an input (>> input).
    return a == b || platform::same_file(a, b) || (a == "-" && platform::is_standard_output(b));
}

bool is_stdout(const std::string& path) {
    return path == "-" || platform::is_standard_output(path);
}

std::FILE* report_stream(const Options& o) {
    const bool data = (o.output && is_stdout(*o.output)) || (o.svg && is_stdout(*o.svg));
    return data ? stderr : stdout;
}

TextStyle text_style(const Options& o, std::FILE* stream) {
    TextStyle s;
    s.quiet = o.quiet;
    const char* term = std::getenv("TERM");
    // enable_colour stays last in the chain, so it is called only once --json, NO_COLOR and
    // TERM=dumb have not ruled colour out.
    s.colour = !o.json && !env_set("NO_COLOR") &&
               !(term != nullptr && std::string(term) == "dumb") && platform::enable_colour(stream);
    return s;
}

int usage_error(const Command* cmd, bool json, const std::string& message, std::FILE* json_stream) {
    std::string usage = cmd != nullptr ? std::string("usage: zoxtool ") + cmd->synopsis + "\n" +
                                             "Try 'zoxtool " + cmd->name + " --help'.\n"
                                       : std::string("Try 'zoxtool --help'.\n");
    // Standard error that carries the JSON document carries it alone.
    if (!json || json_stream != stderr)
        print_error("zoxtool: " + message + "\n" + usage);
    if (json)
        print_json(usage_json(cmd != nullptr ? Json(cmd->name) : Json(nullptr), message),
                   json_stream);
    return EXIT_USAGE;
}

int usage_error(const Command& cmd, const Options& o, const std::string& message) {
    return usage_error(&cmd, o.json, message, report_stream(o));
}

std::optional<std::vector<uint8_t>> read_input(Output& out, const std::string& file) {
    std::vector<uint8_t> bytes;
    std::string error;
    // Tested ahead of the read so that a missing file gets its own fault, no_such_file, and not
    // the general cannot_read.
    if (!platform::file_exists(file)) {
        out.unreadable(file, file + ": no such file", Fault::no_such_file);
        return std::nullopt;
    }
    if (!platform::read_file(file, &bytes, &error)) {
        out.unreadable(file, file + ": cannot read: " + error, Fault::cannot_read);
        return std::nullopt;
    }
    return bytes;
}

bool OutputSink::open(const std::string& path, platform::LinkPolicy policy, std::string* error) {
    // Only a path the user typed: a name made for --unpack is always a file of its own.
    stdout_ = policy == platform::LinkPolicy::follow && is_stdout(path);
    if (!stdout_) {
        if (!file_.open(path, policy, error))
            return false;
        // What a zoxtool killed while it wrote this output left beside it; each directory
        // listed once a run, however many files go into it.
        static platform::StaleTempSweep sweep;
        if (!file_.direct())
            sweep.remove_for(file_.target());
        return true;
    }
    std::fflush(stdout);
    platform::binary_standard_output();
    return true;
}

bool OutputSink::write(const void* data, size_t n, std::string* error) {
    if (!stdout_)
        return file_.write(data, n, error);
    if (std::fwrite(data, 1, n, stdout) == n)
        return true;
    *error = "standard output cannot take it";
    return false;
}

bool OutputSink::commit(std::string* error) {
    if (!stdout_)
        return file_.commit(error);
    // fwrite may only have filled the buffer, so a full disk can first show here; ferror also
    // recalls a failure from an earlier write.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return true;
    *error = "standard output cannot take it";
    return false;
}

bool write_output(const std::string& path, const void* data, size_t size,
                  platform::LinkPolicy policy, Written& w) {
    std::string error;
    OutputSink sink;
    // Stops at the first step that fails, so error holds that step's message.
    if (sink.open(path, policy, &error) && sink.write(data, size, &error) && sink.commit(&error))
        return true;
    w.errors.push_back(path + ": cannot write: " + error);
    return false;
}
}  // namespace zoxtool
