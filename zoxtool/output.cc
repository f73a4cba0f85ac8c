#include "zoxtool/output.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "lib/check/format.h"
#include "platform/file_io.h"
#include "platform/terminal.h"

namespace zoxtool {

namespace {

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

}  // namespace

void print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void print_json(const Json& doc) {
    std::string text = json_text(doc);
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void print_error(const std::string& text) {
    std::string safe = terminal_safe(text);
    std::fwrite(safe.data(), 1, safe.size(), stderr);
}

std::filesystem::path fs_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

bool same_file(const std::string& a, const std::string& b) {
    return a == b || platform::same_file(a, b);
}

TextStyle text_style(const Options& o) {
    TextStyle s;
    s.quiet = o.quiet;
    const char* term = std::getenv("TERM");
    s.colour = !o.json && !env_set("NO_COLOR") &&
               !(term != nullptr && std::string(term) == "dumb") && platform::enable_colour(stdout);
    return s;
}

int usage_error(const Command* cmd, bool json, const std::string& message) {
    std::string usage = cmd != nullptr ? std::string("usage: zoxtool ") + cmd->synopsis + "\n" +
                                             "Try 'zoxtool " + cmd->name + " --help'.\n"
                                       : std::string("Try 'zoxtool --help'.\n");
    print_error("zoxtool: " + message + "\n" + usage);
    if (json)
        print_json(usage_json(cmd != nullptr ? Json(cmd->name) : Json(nullptr), message));
    return EXIT_USAGE;
}

std::optional<std::vector<uint8_t>> read_input(Output& out, const std::string& file) {
    std::vector<uint8_t> bytes;
    std::string error;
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

bool write_output(const std::string& path, const void* data, size_t size,
                  platform::LinkPolicy policy, Written& w) {
    std::string error;
    if (platform::write_file(path, data, size, policy, &error))
        return true;
    w.errors.push_back(path + ": cannot write: " + error);
    return false;
}
}  // namespace zoxtool
