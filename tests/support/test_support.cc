#include "tests/support/test_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace test_support {

namespace {

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

bool windows_tools() {
    return env("ZOX_TOOL_EMULATOR") != nullptr;
}

std::string tool_join(const std::string& dir, const std::string& name) {
    return dir + (windows_tools() ? "\\" : "/") + name;
}

std::string tool_dir() {
    if (const char* d = env("ZOX_TOOL_DIR"))
        return d;
    return ZOX_DEFAULT_TOOL_DIR;
}

std::string tool(const std::string& name) {
    std::string file = name;
    if (windows_tools())
        file += ".exe";
    else if (name == "quilver")
        file = "quilver-x64";
    return tool_dir() + "/" + file;
}

namespace {

// Applies "NAME=value" (set) and "NAME" (unset) to the environment of a child.
void apply_env(const std::vector<std::string>& env) {
    for (const std::string& e : env) {
        size_t eq = e.find('=');
        if (eq == std::string::npos)
            unsetenv(e.c_str());
        else
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
}

[[noreturn]] void exec_in(const std::vector<std::string>& argv, const std::string& cwd) {
    if (chdir(cwd.c_str()) != 0)
        _exit(126);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

RunResult spawn(const std::vector<std::string>& argv, const std::string& cwd,
                const RunOptions& options) {
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0)
        throw std::runtime_error("pipe failed");
    int master = -1;
    std::string slave_name;
    if (options.terminal_input) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            throw std::runtime_error("no pseudo-terminal");
        slave_name = ptsname(master);
    }
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (options.terminal_input) {
            setsid();
            int slave = open(slave_name.c_str(), O_RDWR);
            dup2(slave, 0);
        } else if (options.input == nullptr) {
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
        } else {
            dup2(in_pipe[0], 0);
        }
        if (!options.stdout_path.empty()) {
            int out = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
        } else {
            dup2(out_pipe[1], 1);
        }
        dup2(err_pipe[1], 2);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]})
            close(fd);
        apply_env(options.env);
        exec_in(argv, cwd);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(in_pipe[0]);
    const std::string* input = options.input;
    if (input != nullptr && options.terminal_input) {
        // Typed ahead: the pseudo-terminal keeps it until the program reads.
        (void)!write(master, input->data(), input->size());
    } else if (input != nullptr) {
        signal(SIGPIPE, SIG_IGN);
        size_t done = 0;
        while (done < input->size()) {
            ssize_t w = write(in_pipe[1], input->data() + done, input->size() - done);
            if (w <= 0)
                break;
            done += static_cast<size_t>(w);
        }
    }
    close(in_pipe[1]);

    RunResult r;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (master >= 0)
        close(master);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::vector<std::string> emulated(const std::vector<std::string>& argv_in) {
    std::vector<std::string> argv;
    if (const char* emu = env("ZOX_TOOL_EMULATOR"))
        argv.push_back(emu);
    argv.insert(argv.end(), argv_in.begin(), argv_in.end());
    return argv;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv_in, const std::string& cwd,
              const std::string* input) {
    RunOptions options;
    options.input = input;
    return run(argv_in, cwd, options);
}

RunResult run(const std::vector<std::string>& argv_in, const std::string& cwd,
              const RunOptions& options) {
    RunResult r = spawn(emulated(argv_in), cwd, options);
    if (windows_tools() && !options.raw) {
        // The Windows C runtime ends console lines with CR LF; the texts compared are LF.
        for (std::string* text : {&r.out, &r.err}) {
            std::string lf;
            lf.reserve(text->size());
            for (size_t i = 0; i < text->size(); ++i)
                if (!((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n'))
                    lf += (*text)[i];
            *text = std::move(lf);
        }
    }
    return r;
}

RunResult run_host(const std::vector<std::string>& argv, const std::string& cwd) {
    return spawn(argv, cwd, RunOptions{});
}

Child::Child(const std::vector<std::string>& argv_in, const std::string& cwd,
             const std::vector<std::string>& env_vars) {
    std::vector<std::string> argv = emulated(argv_in);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        apply_env(env_vars);
        exec_in(argv, cwd);
    }
}

Child::~Child() {
    if (pid_ > 0)
        kill_now();
}

int Child::wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Child::signal(int sig) {
    kill(pid_, sig);
}

void Child::kill_now() {
    kill(pid_, SIGKILL);
    wait();
}

std::string fake_tool() {
    if (const char* p = env("ZOX_FAKE_TOOL_PROGRAM"))
        return p;
    return ZOX_DEFAULT_FAKE_TOOL;
}

std::string copy_tarvik(const std::string& dir, const std::string& fake) {
    const auto everyone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir, everyone);
    auto copy_of = [&](const std::string& name) {
        return dir + "/" + fs::path(tool(name)).filename().string();
    };
    for (const char* name : {"tarvik", "quilver", "encrypt"}) {
        const std::string to = copy_of(name);
        // A new file, not the old one overwritten: a copy that a run still executes
        // cannot be written (ETXTBSY).
        fs::remove(to);
        fs::copy_file(name == fake ? fake_tool() : tool(name), to);
        fs::permissions(to, everyone);
    }
    return copy_of("tarvik");
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::vector<uint8_t>> snapshot(const std::string& dir,
                                                     const std::string& skipped) {
    namespace fs = std::filesystem;
    std::map<std::string, std::vector<uint8_t>> files;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        std::string name = fs::relative(e.path(), dir).generic_string();
        if (name == skipped)
            continue;
        if (e.is_symlink())
            files[name + " -> " + fs::read_symlink(e.path()).string()] = {};
        else if (e.is_directory())
            files[name + "/"] = {};
        else if (e.is_regular_file())
            files[name] = read_bytes(e.path().string());
        else
            files[name + " (special)"] = {};
    }
    return files;
}

std::string read_text(const std::string& path) {
    auto b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

void write_text(const std::string& path, const std::string& text) {
    write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

bool exists(const std::string& path) {
    return fs::exists(fs::symlink_status(path));
}

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void set_mtime(const std::string& path, int64_t seconds) {
    struct timespec times[2] = {{static_cast<time_t>(seconds), 0},
                                {static_cast<time_t>(seconds), 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot set the time of " + path);
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b.at(at)) | static_cast<uint32_t>(b.at(at + 1)) << 8 |
           static_cast<uint32_t>(b.at(at + 2)) << 16 | static_cast<uint32_t>(b.at(at + 3)) << 24;
}

}  // namespace test_support
