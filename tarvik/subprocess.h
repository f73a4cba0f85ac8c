// Starting tarvik's companion tools as child programs, and the few other things tarvik
// asks of the operating system: where its own program lies, which platform it runs on,
// its working directory and a wait for one key press.
//
// Every text here is UTF-8; the Windows implementation converts to and from UTF-16 at the
// system calls, so paths and arguments outside ASCII survive on both platforms.
#pragma once

#include <string>
#include <vector>

// What a finished child program left behind.
struct CommandResult {
    // The exit status the child ended with (on Windows its whole 32-bit exit code, as a
    // signed number). 0 when the child was ended by a signal.
    int exit_status = 0;
    // The signal that ended the child (POSIX only); 0 when it ended by itself.
    int signal_number = 0;
    // Everything the child wrote to its standard output.
    std::string output;
};

// Starts the program `cmdstring[0]` (a path, not looked up in PATH) with the arguments
// `cmdstring[1..]` in the working directory `cwd`, and waits until it has ended.
//
// No command interpreter stands between: every element reaches the child unchanged as one
// argument, whatever blanks, quotes, shell characters or non-ASCII characters it holds (on
// Windows the command line is quoted so that the C runtime's rules give the elements back).
// The child's standard input is a pipe on which nothing is ever written (it is closed at
// once, so a child that reads it sees the end of input instead of waiting); its standard
// output is a pipe that is drained while the child runs, polling every 0.1 s, so a child
// that prints much never blocks; its standard error is tarvik's own. Standard output of
// tarvik is flushed first, so the lines of both keep their order on a terminal.
//
// Returns the child's exit status and everything it printed; the status is not judged.
// Throws tarvik_error, naming the program and the cause, when `cmdstring` is empty or the
// program cannot be started (missing, not executable, no such working directory).
CommandResult execute_command(const std::vector<std::string>& cmdstring, const std::string& cwd);

// Returns the text form of a child's ending, such as "exit status 3" or "signal 9".
std::string describe_ending(const CommandResult& result);

// Returns the directory that holds the running program (from /proc/self/exe on Linux,
// GetModuleFileNameW on Windows), without a trailing separator except for a drive's
// root ("E:\", since "E:" alone names that drive's current directory): the companion-tool
// directory. Throws tarvik_error when the system does not tell.
std::string get_path();

// Returns one line naming the operating system, its release and the machine, for
// instance "Linux 6.1.0-18-amd64 x86_64" or "Windows 10.0.19045 AMD64". On Windows the
// text always contains "Windows". Asks the system anew at every call; never fails (parts
// the system does not tell are shown as "unknown").
std::string platform_description();

// True when platform_description() names Windows: the test that chooses the program names
// of the companion tools and the failure path's key wait.
bool running_on_windows();

// Returns the current working directory. Throws tarvik_error when it cannot be read.
std::string current_directory();

// Writes `msg` to standard output without a line end and flushes it, then waits for one
// key: the terminal of standard input is switched to non-canonical input without echo (all
// other settings unchanged, at once), one read of up to 7 bytes is made, and the previous
// settings are restored at once. When standard input is no terminal nothing is awaited.
// On Windows a console key press is awaited the same way.
void press_any_key_exit(const std::string& msg);

// The Windows key wait of the failure path: the command interpreter's "pause" when
// standard input is a console; otherwise pause's own prompt is printed and nothing is
// awaited, so a run with redirected input never hangs. Elsewhere the same as
// press_any_key_exit with pause's prompt.
void pause_for_key();

// Returns the Windows command line that hands `cmdstring` to a program: the program path
// in quotes, then each argument, quoted where needed by the rules of CommandLineToArgvW
// and the C runtime (backslashes are doubled only before a quote or the closing quote, a
// quote is escaped by a backslash), so the program reads back exactly these elements. An
// empty argument becomes "". Works on UTF-8 text byte by byte. Cannot fail.
std::string windows_command_line(const std::vector<std::string>& cmdstring);
