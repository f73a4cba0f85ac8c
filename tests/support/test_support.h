// Helpers for end-to-end tests: run a built program as a child process in a temporary
// directory and look at what it printed, its exit status and the files it left.
//
// The programs are found in the build's program directory, or in the directory named by
// the environment variable ZOX_TOOL_DIR. When ZOX_TOOL_EMULATOR is set (for example to
// "wine"), every program is started through it and the Windows program names are used,
// so the same tests check a cross-built Windows tool chain.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_data.h"

namespace test_support {

struct RunResult {
    int status = -1;  // exit status as a POSIX parent sees it (0-255), or -1 if killed
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
};

// How a child is started besides its arguments.
struct RunOptions {
    const std::string* input = nullptr;  // standard input's bytes; /dev/null when null
    bool terminal_input = false;         // standard input a pseudo-terminal, fed `input`
    std::vector<std::string> env;  // "NAME=value" added to (or "NAME" removed from) the environment
    std::string stdout_path;       // standard output to this file instead of a pipe
    bool raw = false;  // the bytes as written: no CR LF made LF for the Windows programs
};

// Runs `argv` (argv[0] is the program path) in `cwd` with standard input from /dev/null,
// or from `input` when given. The emulator, when set, is put in front of argv[0].
RunResult run(const std::vector<std::string>& argv, const std::string& cwd,
              const std::string* input = nullptr);
RunResult run(const std::vector<std::string>& argv, const std::string& cwd,
              const RunOptions& options);

// A program of the tool chain started in the background (through the emulator, when set),
// standard input from /dev/null, output discarded. Killed (SIGKILL) and reaped when the
// object goes away unless waited for.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::string& cwd,
          const std::vector<std::string>& env = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Waits for the end; the exit status as a POSIX parent sees it, or -1 after a signal.
    int wait();
    void kill_now();  // SIGKILL, then waits
    void signal(int sig);
    int pid() const { return pid_; }

  private:
    int pid_ = -1;
};

// The stand-in companion program (tests/support/fake_tool.cc) for the programs under test:
// ZOX_FAKE_TOOL_PROGRAM, or the build's own. What it does is chosen by the environment
// variable ZOX_FAKE_TOOL_MODE of the run: "nothing", "crash", "garbage" or "slow".
std::string fake_tool();

// Copies tarvik and its companions into the directory `dir`, over what is there, the
// companion `fake` ("quilver" or "encrypt"; empty for none) replaced by the stand-in
// program; the path of the copy of tarvik, which finds its companions beside it. The copies
// and `dir` are open to every user to read and run, whoever made them and whatever the
// umask: a run as another user does not depend on whether that user can enter the build
// tree (a checkout in a home only its owner may enter, /root for one).
std::string copy_tarvik(const std::string& dir, const std::string& fake = "");

// Runs a program of the build host (such as openssl) directly, never through the emulator.
RunResult run_host(const std::vector<std::string>& argv, const std::string& cwd);

// True when the programs under test are the Windows ones.
bool windows_tools();

// The path the programs under test make of the directory `dir` and the name `name` when
// they report a file they wrote: joined with their system's separator.
std::string tool_join(const std::string& dir, const std::string& name);

// Directory that holds the programs under test.
std::string tool_dir();

// Full path of a program of the tool chain: "quilver", "tarvik", "encrypt" or "zoxtool",
// with the platform's program file name ("quilver-x64", "quilver.exe", ...).
std::string tool(const std::string& name);

std::vector<uint8_t> read_bytes(const std::string& path);

// Every file under `dir` with its bytes (but for the file `skipped`, a name relative to
// `dir`); directories, links and special files by what they are. For holding a directory
// against what it held before a run.
std::map<std::string, std::vector<uint8_t>> snapshot(const std::string& dir,
                                                     const std::string& skipped = "");
std::string read_text(const std::string& path);
void write_bytes(const std::string& path, const std::vector<uint8_t>& data);
void write_text(const std::string& path, const std::string& text);
bool exists(const std::string& path);
// Names of the entries of a directory, sorted.
std::vector<std::string> list_dir(const std::string& path);
// Sets a file's modification time, so packages built from it are reproducible.
void set_mtime(const std::string& path, int64_t seconds);

uint32_t le32(const std::vector<uint8_t>& b, size_t at);

}  // namespace test_support
