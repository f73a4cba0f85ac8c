// Starting tarvik's companion tools as child programs.
//
// Every text here is UTF-8; the Windows implementation converts to and from UTF-16 at the
// system calls, so paths and arguments outside ASCII survive on both platforms.
#pragma once

#include <memory>
#include <string>
#include <vector>

// What a finished child program left behind.
struct CommandResult {
    // The process id the child had (for the temporary files it may have left).
    unsigned long pid = 0;
    // The exit status the child ended with (on Windows its whole 32-bit exit code, as a
    // signed number). 0 when the child was ended by a signal.
    int exit_status = 0;
    // The signal that ended the child (POSIX only); 0 when it ended by itself.
    int signal_number = 0;
    // Windows: the exception that ended the child (an exit code from 0xC0000000 to
    // 0xC0FFFFFF, such as 0xC0000005 for an access violation); 0 when it ended by itself.
    unsigned long exception_code = 0;
    // True when the child had not ended within `time_limit` seconds and was killed.
    bool timed_out = false;
    double time_limit = 0;
    // Everything the child wrote to its standard output.
    std::string output;

    // True when the child ended by itself: not killed by a signal, an exception or for its
    // time.
    bool ended_by_itself() const { return signal_number == 0 && exception_code == 0 && !timed_out; }
};

// How long a companion tool may run before it is killed: far more than any firmware takes,
// so only a tool that hangs meets it.
inline constexpr double TOOL_TIME_LIMIT_SECONDS = 300;

// A child program started by start_command whose end has not been waited for yet. It owns
// the child: one destroyed before wait() has returned kills the child and waits for its
// end, so a run that fails in between leaves no child behind. Can be moved from, not
// assigned to.
class RunningCommand {
  public:
    struct State;  // the platform's handles of the child

    RunningCommand(RunningCommand&& other) noexcept;
    RunningCommand& operator=(RunningCommand&& other) = delete;
    RunningCommand(const RunningCommand&) = delete;
    RunningCommand& operator=(const RunningCommand&) = delete;
    ~RunningCommand();

    // Waits until the child has ended, or until `time_limit` seconds (start_command's) have
    // passed since it started, when it is killed (`timed_out`). Its standard output is drained
    // meanwhile, polling every 0.1 s. Returns the child's ending and everything it printed;
    // the status is not judged. Throws tarvik_error, naming the program, when tarvik itself
    // is interrupted (SIGINT, SIGTERM, SIGHUP) while it waits: the child is killed first.
    // Call it once; the object owns no child afterwards.
    CommandResult wait();

    // The child's process id, until wait() has been called. Cannot fail.
    unsigned long pid() const;

  private:
    friend RunningCommand start_command(const std::vector<std::string>& cmdstring,
                                        const std::string& cwd, double time_limit);
    explicit RunningCommand(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Starts the program `cmdstring[0]` (a path, not looked up in PATH) with the arguments
// `cmdstring[1..]` in the working directory `cwd` and returns at once, the child running;
// RunningCommand::wait waits for its end. Between the two, tarvik may do work of its own,
// but must start no other child: the companions run one at a time.
//
// No command interpreter stands between: every element reaches the child unchanged as one
// argument, whatever blanks, quotes, shell characters or non-ASCII characters it holds (on
// Windows the command line is quoted so that the C runtime's rules give the elements back).
// The child's standard input is a pipe on which nothing is ever written (it is closed at
// once, so a child that reads it sees the end of input instead of waiting); its standard
// output is a pipe that wait() drains, so a child that prints much never blocks for long;
// its standard error is tarvik's own. Standard output of tarvik is flushed first, so the
// lines of both keep their order on a terminal. The child dies with tarvik: should tarvik
// be killed, the child is killed too (Linux: the parent's death signal; Windows: a job
// object), so no orphan writes files after a run has ended.
//
// Throws tarvik_error, naming the program and the cause, when `cmdstring` is empty or the
// program cannot be started (missing, not executable, no such working directory).
RunningCommand start_command(const std::vector<std::string>& cmdstring, const std::string& cwd,
                             double time_limit = TOOL_TIME_LIMIT_SECONDS);

// Starts `cmdstring` as start_command does and waits for its end (RunningCommand::wait).
// Throws tarvik_error as both do.
CommandResult execute_command(const std::vector<std::string>& cmdstring, const std::string& cwd,
                              double time_limit = TOOL_TIME_LIMIT_SECONDS);

// Returns the text form of a child's ending, such as "exit status 3", "signal 9",
// "exception 0xc0000005" or "no end within 300 s (killed)".
std::string describe_ending(const CommandResult& result);

// Returns the Windows command line that hands `cmdstring` to a program: the program path
// in quotes, then each argument, quoted where needed by the rules of CommandLineToArgvW
// and the C runtime (backslashes are doubled only before a quote or the closing quote, a
// quote is escaped by a backslash), so the program reads back exactly these elements. An
// empty argument becomes "". Works on UTF-8 text byte by byte. Cannot fail.
std::string windows_command_line(const std::vector<std::string>& cmdstring);
