// The POSIX side of tarvik's operating-system layer: uname, /proc/self/exe, termios and
// the signals that interrupt a run.
#include <signal.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tarvik/errors.h"
#include "tarvik/system.h"

namespace {

// Zero means no signal so far; a later signal overwrites an earlier one.
volatile sig_atomic_t interrupted_by = 0;

extern "C" void note_interrupt(int sig) {
    interrupted_by = sig;
}

}  // namespace

std::string get_path() {
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            throw tarvik_error("cannot find the directory of the tarvik program: /proc/self/exe: " +
                               std::string(std::strerror(errno)));
        }
        // readlink adds no terminator and does not report a cut, so a result that fills the buffer
        // counts as incomplete: 256 bytes in 256 are read again with 512.
        if (static_cast<size_t>(n) < buf.size()) {
            std::string path(buf.data(), static_cast<size_t>(n));
            size_t slash = path.find_last_of('/');
            return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
        }
        buf.resize(buf.size() * 2);
    }
}

std::string platform_description() {
    struct utsname u;
    if (::uname(&u) != 0)
        return "unknown unknown unknown";
    return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

std::string current_directory() {
    std::vector<char> buf(256);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        // ERANGE only means that the path and its terminator did not fit; any other error would
        // recur at every size.
        if (errno != ERANGE) {
            throw tarvik_error("cannot read the current working directory: " +
                               std::string(std::strerror(errno)));
        }
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

void press_any_key_exit(const std::string& msg) {
    std::fputs(msg.c_str(), stdout);
    std::fflush(stdout);
    termios saved;
    if (!key_wait_allowed() || !::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved) != 0)
        return;
    termios raw = saved;
    // Without ICANON the read returns at the first key instead of after Enter; without ECHO the
    // key is not shown.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
        return;
    char key[7];
    // An unrelated signal restarts the read, but a noted interrupt ends it, so the terminal
    // settings are still restored below.
    while (::read(STDIN_FILENO, key, sizeof key) < 0 && errno == EINTR && interrupted_by == 0) {
    }
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

void pause_for_key() {
    press_any_key_exit("Press any key to continue . . . ");
}

void install_interrupt_handlers() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = note_interrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal ignored at the start stays ignored: a run under nohup, or in the
        // background of a script, is not meant to end when the terminal goes.
        struct sigaction old;
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        ::sigaction(sig, &sa, nullptr);
    }
    ::signal(SIGPIPE, SIG_IGN);
}

int interrupting_signal() {
    return interrupted_by;
}

// Raising the signal again under its default handling lets the parent process see a death by
// signal, not an ordinary exit. Such a death skips stdio's own flush, hence the explicit one
// first.
void end_by_interrupting_signal() {
    int sig = interrupted_by;
    if (sig == 0)
        return;
    std::fflush(stdout);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Replaces an existing value; execute_command passes `environ` on, so children started later see
// the change.
void set_environment(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}
