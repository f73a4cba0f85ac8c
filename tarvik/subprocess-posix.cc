// The POSIX side of tarvik's operating-system layer: posix_spawn (or fork and exec where
// the C library cannot change the child's directory), uname, /proc/self/exe and termios.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tarvik/errors.h"
#include "tarvik/subprocess.h"

extern char** environ;

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
#define TARVIK_SPAWN_CHDIR 1
#endif

namespace {

// A pipe whose two ends are closed on exec, so only the descriptors handed to the child
// on purpose reach it.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (::pipe(fd) != 0)
            throw tarvik_error("cannot create a pipe: " + std::string(std::strerror(errno)));
        for (int end : fd) ::fcntl(end, F_SETFD, FD_CLOEXEC);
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

std::string in_quotes(const std::string& text) {
    return "\"" + text + "\"";
}

[[noreturn]] void cannot_start(const std::vector<std::string>& cmd, const std::string& cwd,
                               int err) {
    throw tarvik_error("cannot start " + in_quotes(cmd[0]) + " in " + in_quotes(cwd) + ": " +
                       std::strerror(err));
}

std::vector<char*> argv_of(const std::vector<std::string>& cmd) {
    std::vector<char*> argv;
    argv.reserve(cmd.size() + 1);
    for (const std::string& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

#ifdef TARVIK_SPAWN_CHDIR
pid_t start_child(const std::vector<std::string>& cmd, const std::string& cwd, int in_fd,
                  int out_fd) {
    posix_spawn_file_actions_t actions;
    if (int err = posix_spawn_file_actions_init(&actions); err != 0)
        cannot_start(cmd, cwd, err);
    int err = posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
    if (err == 0)
        err = posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    if (err == 0)
        err = posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    std::vector<char*> argv = argv_of(cmd);
    if (err == 0)
        err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0)
        cannot_start(cmd, cwd, err);
    return pid;
}
#else
// fork and exec; the child reports a failed chdir or exec through a pipe that exec closes.
pid_t start_child(const std::vector<std::string>& cmd, const std::string& cwd, int in_fd,
                  int out_fd) {
    Pipe report;
    std::vector<char*> argv = argv_of(cmd);
    pid_t pid = ::fork();
    if (pid < 0)
        cannot_start(cmd, cwd, errno);
    if (pid == 0) {
        int err = 0;
        if (::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(out_fd, STDOUT_FILENO) < 0 ||
            ::chdir(cwd.c_str()) != 0) {
            err = errno;
        } else {
            ::execve(argv[0], argv.data(), environ);
            err = errno;
        }
        ssize_t ignored = ::write(report.fd[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    report.close_end(1);
    int err = 0;
    ssize_t n;
    while ((n = ::read(report.fd[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof err)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        cannot_start(cmd, cwd, err);
    }
    return pid;
}
#endif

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

CommandResult ending_of(int status) {
    CommandResult r;
    if (WIFEXITED(status)) {
        r.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal_number = WTERMSIG(status);
    }
    return r;
}

}  // namespace

CommandResult execute_command(const std::vector<std::string>& cmdstring, const std::string& cwd) {
    if (cmdstring.empty())
        throw tarvik_error("no program to start");
    struct stat st;
    if (::stat(cmdstring[0].c_str(), &st) != 0) {
        throw tarvik_error("cannot start " + in_quotes(cmdstring[0]) + ": " + std::strerror(errno));
    }
    std::fflush(stdout);

    Pipe input, output;
    pid_t pid = start_child(cmdstring, cwd, input.fd[0], output.fd[1]);
    // Nothing is ever written to the child's input; closing it at once lets a child that
    // reads it see the end instead of waiting for ever.
    input.close_end(0);
    input.close_end(1);
    output.close_end(1);
    int fd = output.fd[0];
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    std::string collected;
    int status = 0;
    bool ended = false;
    bool open = true;
    while (open) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, 100);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0)
            open = drain(fd, &collected);
        if (!open)
            break;
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            // The child has ended; take what it left in the pipe, but do not wait for a
            // program it started that may still hold the pipe open.
            ended = true;
            drain(fd, &collected);
            break;
        }
    }
    if (!ended) {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    CommandResult result = ending_of(status);
    result.output = std::move(collected);
    return result;
}

std::string get_path() {
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            throw tarvik_error("cannot find the directory of the tarvik program: /proc/self/exe: " +
                               std::string(std::strerror(errno)));
        }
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
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved) != 0)
        return;
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
        return;
    char key[7];
    while (::read(STDIN_FILENO, key, sizeof key) < 0 && errno == EINTR) {
    }
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

void pause_for_key() {
    press_any_key_exit("Press any key to continue . . . ");
}
