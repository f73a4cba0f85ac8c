// The platform-neutral part of the child-program runner.
#include <cstdio>
#include <string>
#include <vector>

#include "tarvik/subprocess.h"

CommandResult execute_command(const std::vector<std::string>& cmdstring, const std::string& cwd,
                              double time_limit) {
    return start_command(cmdstring, cwd, time_limit).wait();
}

std::string describe_ending(const CommandResult& result) {
    if (result.timed_out) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", result.time_limit);
        return std::string("no end within ") + limit + " s (killed)";
    }
    if (result.signal_number != 0)
        return "signal " + std::to_string(result.signal_number);
    if (result.exception_code != 0) {
        char code[32];
        std::snprintf(code, sizeof code, "exception 0x%08lx", result.exception_code);
        return code;
    }
    return "exit status " + std::to_string(result.exit_status);
}

namespace {

void append_argument(std::string& line, const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes mean themselves unless a quote follows them.
        line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    // The closing quote follows: the backslashes before it must all be doubled.
    line.append(backslashes * 2, '\\');
    line += '"';
}

}  // namespace

std::string windows_command_line(const std::vector<std::string>& cmdstring) {
    std::string line;
    for (size_t i = 0; i < cmdstring.size(); ++i) {
        if (i == 0) {
            // The program name is read up to the next quote, without escapes, and a Windows
            // path cannot hold a quote.
            line += '"' + cmdstring[0] + '"';
            continue;
        }
        line += ' ';
        append_argument(line, cmdstring[i]);
    }
    return line;
}
