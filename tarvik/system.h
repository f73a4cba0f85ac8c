// What tarvik asks of the operating system besides files and child programs: where its
// own program lies, which platform it runs on, its working directory, the wait for one
// key press, and the signals that interrupt a run.
#pragma once

#include <string>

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

// True when a failure may wait for a key: the environment variable CI is unset, empty,
// "0" or "false" (any letter case). CI services set it, and their jobs may run with a
// terminal attached where nobody will ever press a key.
bool key_wait_allowed();

// Writes `msg` to standard output without a line end and flushes it, then waits for one
// key: the terminal of standard input is switched to non-canonical input without echo (all
// other settings unchanged, at once), one read of up to 7 bytes is made, and the previous
// settings are restored at once. When standard input is no terminal, or key_wait_allowed()
// says no, nothing is awaited. On Windows a console key press is awaited the same way.
void press_any_key_exit(const std::string& msg);

// The Windows key wait of the failure path: the command interpreter's "pause" when
// standard input is a console and key_wait_allowed(); otherwise pause's own prompt is
// printed and nothing is awaited, so a run with redirected input never hangs. Elsewhere
// the same as press_any_key_exit with pause's prompt.
void pause_for_key();

// Makes SIGINT, SIGTERM and SIGHUP (POSIX) mark the run as interrupted instead of ending
// the program at once, so the run can delete what it made before it ends; and makes a
// closed standard output a write error instead of a SIGPIPE death. Children get the
// default handling back; a signal ignored when tarvik started (nohup) stays ignored, for
// the run and its children. Call once, before the run starts. Does nothing on Windows.
void install_interrupt_handlers();

// The signal that interrupted the run, or 0.
int interrupting_signal();

// Ends the program as the interrupting signal would have (so a calling shell sees it);
// returns when there was none.
void end_by_interrupting_signal();

// Sets the environment variable `name` to `value` for this program and every child program
// it starts afterwards. Cannot fail in a way the run depends on.
void set_environment(const std::string& name, const std::string& value);
