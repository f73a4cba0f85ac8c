// The POSIX side of tarvik's child-program runner: fork and exec, poll, waitpid.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/path.h"
#include "tarvik/errors.h"
#include "tarvik/subprocess.h"
#include "tarvik/system.h"

extern char** environ;

namespace {

// A pipe whose two ends are closed on exec, so only the descriptors handed to the child
// on purpose reach it.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        // Close-on-exec from the start: no other child inherits an end, and no extra call.
        if (::pipe2(fd, O_CLOEXEC) != 0)
            throw tarvik_error("cannot create a pipe: " + std::string(std::strerror(errno)));
    }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void close_end(int i) {
        if (fd[i] >= 0)
            ::close(fd[i]);
        fd[i] = -1;
    }
};

[[noreturn]] void cannot_start(const std::vector<std::string>& cmd, const std::string& cwd,
                               int err) {
    throw tarvik_error("cannot start " + platform::quoted(cmd[0]) + " in " + platform::quoted(cwd) +
                       ": " + std::strerror(err));
}

// vfork and exec. The child borrows tarvik's memory until its exec, so starting it costs
// nothing for the size of the image tarvik holds; it only makes system calls, and reports
// a failed chdir or exec in `start_error`, which tarvik reads once it runs again. Signals
// stay blocked in between, so none of tarvik's handlers runs in the child. The child gets
// the default handling of every signal tarvik catches and of SIGPIPE (which tarvik ignores
// for itself), keeps ignored a signal tarvik was started with ignored (nohup), and dies
// with tarvik.
pid_t start_child(const std::vector<std::string>& cmd, const std::string& cwd, int in_fd,
                  int out_fd) {
    std::vector<char*> argv;
    argv.reserve(cmd.size() + 1);
    for (const std::string& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const char* dir = cwd.c_str();
    const pid_t parent = ::getpid();
    sigset_t all, before;
    ::sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, &before);
    volatile int start_error = 0;
    pid_t pid = ::vfork();
    if (pid == 0) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction now;
            if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
                ::signal(sig, SIG_DFL);
        }
        ::signal(SIGPIPE, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
#ifdef __linux__
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);  // tarvik died before the death signal was armed
#else
        (void)parent;
#endif
        if (::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
            ::chdir(dir) != 0) {
            start_error = errno;
        } else {
            ::execve(argv[0], argv.data(), environ);
            start_error = errno;
        }
        ::_exit(127);
    }
    const int err = pid < 0 ? errno : start_error;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0)
        cannot_start(cmd, cwd, err);
    if (err != 0) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        cannot_start(cmd, cwd, err);
    }
    return pid;
}

// Reads what is available without blocking. False once the pipe has reached its end.
bool drain(int fd, std::string* out) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out->append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return false;
        } else if (errno == EINTR) {
            continue;
        } else {
            // EAGAIN: nothing more for now. Any other error ends the reading as the end does.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
}

void set_ending(int status, CommandResult* r) {
    if (WIFEXITED(status)) {
        r->exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r->signal_number = WTERMSIG(status);
    }
}

// A descriptor that becomes readable when the child ends (Linux's pidfd), so the wait for
// its end needs no fixed sleeps; -1 where the system has none.
int end_watch(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

struct RunningCommand::State {
    pid_t pid = -1;
    std::string program;
    double time_limit = 0;
    std::chrono::steady_clock::time_point started;
    platform::File output;    // the read end of the child's standard output, non-blocking
    platform::File ended_fd;  // readable once the child has ended; not open without pidfd
};

RunningCommand::RunningCommand(std::unique_ptr<State> state) : state_(std::move(state)) {}
RunningCommand::RunningCommand(RunningCommand&& other) noexcept = default;

RunningCommand::~RunningCommand() {
    if (state_ != nullptr) {
        ::kill(state_->pid, SIGKILL);
        reap(state_->pid);
    }
}

unsigned long RunningCommand::pid() const {
    return static_cast<unsigned long>(state_->pid);
}

RunningCommand start_command(const std::vector<std::string>& cmdstring, const std::string& cwd,
                             double time_limit) {
    if (cmdstring.empty())
        throw tarvik_error("no program to start");
    struct stat st;
    if (::stat(cmdstring[0].c_str(), &st) != 0) {
        throw tarvik_error("cannot start " + platform::quoted(cmdstring[0]) + ": " +
                           std::strerror(errno));
    }
    std::fflush(stdout);

    Pipe input, output;
    auto state = std::make_unique<RunningCommand::State>();
    state->program = cmdstring[0];
    state->time_limit = time_limit;
    state->started = std::chrono::steady_clock::now();
    state->pid = start_child(cmdstring, cwd, input.fd[0], output.fd[1]);
    // Nothing is ever written to the child's input; closing it at once lets a child that
    // reads it see the end instead of waiting for ever.
    input.close_end(0);
    input.close_end(1);
    output.close_end(1);
    int fd = output.fd[0];
    output.fd[0] = -1;
    state->output = platform::File(fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    state->ended_fd = platform::File(end_watch(state->pid));
    return RunningCommand(std::move(state));
}

CommandResult RunningCommand::wait() {
    // The state stays until the child has been reaped, so that should anything throw before,
    // the destructor still kills and reaps it; once reaped, its id may be another's.
    State* s = state_.get();
    const pid_t pid = s->pid;
    const int fd = static_cast<int>(s->output.native());
    CommandResult result;
    result.pid = static_cast<unsigned long>(pid);

    // Wakes on output, on the child's end, or after 0.1 s to test the time and signals.
    bool open = true;
    int status = 0;
    for (;;) {
        if (interrupting_signal() != 0) {
            ::kill(pid, SIGKILL);
            reap(pid);
            const std::string program = s->program;
            state_.reset();
            throw tarvik_error("interrupted by signal " + std::to_string(interrupting_signal()) +
                               " while " + platform::quoted(program) + " ran");
        }
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - s->started).count();
        if (elapsed >= s->time_limit) {
            ::kill(pid, SIGKILL);
            reap(pid);
            result.timed_out = true;
            result.time_limit = s->time_limit;
            break;
        }
        pollfd watch[2];
        nfds_t n = 0;
        if (open)
            watch[n++] = {fd, POLLIN, 0};
        if (s->ended_fd.is_open())
            watch[n++] = {static_cast<int>(s->ended_fd.native()), POLLIN, 0};
        // Without a pidfd, a child that closed its output is about to end: look often.
        int ready = ::poll(watch, n, open || s->ended_fd.is_open() ? 100 : 1);
        if (ready > 0 && open && (watch[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            open = drain(fd, &result.output);
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            // The child has ended; take what it left in the pipe, but do not wait for a
            // program it started that may still hold the pipe open.
            if (open)
                drain(fd, &result.output);
            break;
        }
    }
    state_.reset();
    if (!result.timed_out)
        set_ending(status, &result);
    return result;
}
