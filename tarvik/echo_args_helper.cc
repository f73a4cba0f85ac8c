// A stand-in child program for the tests of tarvik's child-program runner.
//
//   echo_args_helper RECORD STATUS PRINT [ARGS...]
//
// writes to the file RECORD, each followed by a zero byte: its working directory, what a
// read of its standard input gave ("eof", "data" or "error"), and every ARG exactly as it
// arrived. Then it writes PRINT bytes "x" to standard output and ends with exit status
// STATUS. PRINT "sleep" makes it wait a minute first, "crash" makes it abort instead, and
// "signals" makes it print how it handles SIGHUP, SIGINT, SIGTERM and SIGPIPE ("ign" or
// "dfl" each, blank-separated; nothing on Windows).
//
// Started under any other program name (a copy named "encrypt", say), it is a companion
// tool that fails: it prints "fake tool failed", writes no file and ends with status 3.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/utf8.h"

namespace {

std::string stdin_state() {
    int c = std::fgetc(stdin);
    return c != EOF ? "data" : std::ferror(stdin) ? "error" : "eof";
}

std::string signal_handling() {
    std::string text;
#ifndef _WIN32
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) {
        struct sigaction now;
        ::sigaction(sig, nullptr, &now);
        text += std::string(text.empty() ? "" : " ") + (now.sa_handler == SIG_IGN ? "ign" : "dfl");
    }
#endif
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = platform::utf8_arguments(argc, argv);
    std::string self = std::filesystem::path(argv[0]).filename().string();
    if (self.rfind("echo_args_helper", 0) != 0) {
        std::puts("fake tool failed");
        return 3;
    }
    if (args.size() < 4) {
        std::fputs("usage: echo_args_helper RECORD STATUS PRINT [ARGS...]\n", stderr);
        return 2;
    }
    std::u8string cwd = std::filesystem::current_path().u8string();
    std::string record(cwd.begin(), cwd.end());
    record += '\0';
    record += stdin_state();
    record += '\0';
    for (size_t i = 4; i < args.size(); ++i) {
        record += args[i];
        record += '\0';
    }
    std::string error;
    if (!platform::write_file(args[1], record.data(), record.size(), platform::LinkPolicy::replace,
                              &error)) {
        return 2;
    }
    if (args[3] == "sleep")
        std::this_thread::sleep_for(std::chrono::seconds(60));
    if (args[3] == "crash")
        std::abort();
    if (args[3] == "signals") {
        std::fputs(signal_handling().c_str(), stdout);
        return std::atoi(args[2].c_str());
    }
    std::string out(std::strtoul(args[3].c_str(), nullptr, 10), 'x');
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::atoi(args[2].c_str());
}
