// The Windows side of tarvik's child-program runner: CreateProcessW with a quoted command
// line, a job object that ends the child with tarvik, and a time limit.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/path.h"
#include "platform/utf8.h"
#include "tarvik/errors.h"
#include "tarvik/subprocess.h"
#include "tarvik/system.h"

namespace {

// Handles are owned by platform::File, which closes them; these two cross between them.
platform::File owned(HANDLE h) {
    return h == nullptr || h == INVALID_HANDLE_VALUE
               ? platform::File()
               : platform::File(reinterpret_cast<intptr_t>(h));
}

HANDLE raw(const platform::File& f) {
    return f.is_open() ? reinterpret_cast<HANDLE>(f.native()) : nullptr;
}

// Creates a pipe of which only the end `child_end` (0 read, 1 write) is inheritable.
void make_pipe(platform::File* read_end, platform::File* write_end, int child_end, DWORD buffer) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, buffer)) {
        throw tarvik_error("cannot create a pipe: " + platform::windows_error_text(GetLastError()));
    }
    *read_end = owned(r);
    *write_end = owned(w);
    SetHandleInformation(child_end == 0 ? w : r, HANDLE_FLAG_INHERIT, 0);
}

// Reads what the pipe holds now, without waiting. False once the pipe is broken (every
// writer has closed it).
bool drain(HANDLE pipe, std::string* out) {
    char buf[16384];
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
            return false;
        if (available == 0)
            return true;
        DWORD got = 0;
        DWORD want = available < sizeof buf ? available : static_cast<DWORD>(sizeof buf);
        if (!ReadFile(pipe, buf, want, &got, nullptr))
            return false;
        out->append(buf, got);
    }
}

// The handles the child gets as its standard input, output and error, and our ends of its
// two pipes. Standard error is a duplicate of tarvik's own, when tarvik has one.
struct ChildHandles {
    platform::File in_read, in_write, out_read, out_write, err_copy;

    // The handles the child inherits, and no others.
    std::vector<HANDLE> inherited() const {
        std::vector<HANDLE> handles = {raw(in_read), raw(out_write)};
        if (err_copy.is_open())
            handles.push_back(raw(err_copy));
        return handles;
    }
    // Once the child holds its own copies, only the read end of its output stays ours.
    // Nothing is ever written to its input; closing our end at once lets a child that
    // reads it see the end instead of waiting for ever.
    void release_child_ends() {
        in_read = platform::File();
        in_write = platform::File();
        out_write = platform::File();
        err_copy = platform::File();
    }
};

ChildHandles make_child_handles() {
    ChildHandles h;
    make_pipe(&h.in_read, &h.in_write, 0, 0);
    make_pipe(&h.out_read, &h.out_write, 1, 1 << 16);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE dup = nullptr;
    if (err != nullptr && err != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), &dup, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
        h.err_copy = owned(dup);
    }
    return h;
}

// The attribute list that hands the child only `handles`, however many others tarvik has
// open that are inheritable. When the system cannot make one, the child is started without
// it (`get` is then null) and inherits every inheritable handle, as before such lists.
class InheritedHandleList {
  public:
    explicit InheritedHandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
            return;
        list_ = list;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            release();
        }
    }
    InheritedHandleList(const InheritedHandleList&) = delete;
    InheritedHandleList& operator=(const InheritedHandleList&) = delete;
    ~InheritedHandleList() { release(); }

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
    // The list is needed only until CreateProcessW has returned.
    void release() {
        if (list_ != nullptr)
            DeleteProcThreadAttributeList(list_);
        list_ = nullptr;
    }

  private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job that ends the child when tarvik's handle to it closes, which happens however
// tarvik ends: no orphan goes on writing after a run is over. Not open when the system
// refuses one; the child then runs without it.
platform::File kill_on_close_job() {
    platform::File job = owned(CreateJobObjectW(nullptr, nullptr));
    if (job.is_open()) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(raw(job), JobObjectExtendedLimitInformation, &limits,
                                sizeof limits);
    }
    return job;
}

// The started child: its process, kept to wait for, and its id.
struct StartedChild {
    platform::File process;
    unsigned long pid = 0;
};

// Starts `cmdstring` in `cwd` with the standard handles of `handles`, suspended until it is
// in `job`, so not even its first instruction runs outside the job. Throws tarvik_error
// naming the program and the directory when it cannot be started.
StartedChild start_child(const std::vector<std::string>& cmdstring, const std::string& cwd,
                         const ChildHandles& handles, const platform::File& job) {
    InheritedHandleList list(handles.inherited());
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = raw(handles.in_read);
    si.StartupInfo.hStdOutput = raw(handles.out_write);
    si.StartupInfo.hStdError = raw(handles.err_copy);
    si.lpAttributeList = list.get();

    std::wstring program = platform::widen(cmdstring[0]);
    std::wstring line = platform::widen(windows_command_line(cmdstring));
    std::wstring dir = platform::widen(cwd);
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessW(
        program.c_str(), line.data(), nullptr, nullptr, TRUE,
        CREATE_SUSPENDED | (list.get() != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr,
        dir.c_str(), &si.StartupInfo, &pi);
    DWORD start_error = GetLastError();
    list.release();
    if (!started) {
        throw tarvik_error("cannot start " + platform::quoted(cmdstring[0]) + " in " +
                           platform::quoted(cwd) + ": " +
                           platform::windows_error_text(start_error));
    }
    StartedChild child{owned(pi.hProcess), pi.dwProcessId};
    platform::File thread = owned(pi.hThread);
    if (job.is_open())
        AssignProcessToJobObject(raw(job), raw(child.process));
    ResumeThread(raw(thread));
    return child;
}

// Drains the child's output into `result` while it runs, testing every 0.1 s whether it
// has ended, and kills it once `time_limit` seconds have passed since `started_at`.
void wait_draining(const platform::File& process, const platform::File& out_read,
                   std::chrono::steady_clock::time_point started_at, double time_limit,
                   CommandResult& result) {
    bool open = true;
    for (;;) {
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
        if (elapsed >= time_limit) {
            TerminateProcess(raw(process), 1);
            WaitForSingleObject(raw(process), INFINITE);
            result.timed_out = true;
            result.time_limit = time_limit;
            return;
        }
        if (open)
            open = drain(raw(out_read), &result.output);
        if (WaitForSingleObject(raw(process), 100) == WAIT_OBJECT_0) {
            if (open)
                drain(raw(out_read), &result.output);
            return;
        }
    }
}

// Puts how the ended child `process` ended into `result`. An unhandled exception ends a
// process with its NTSTATUS code, an error of facility 0 (0xC0000005 and the like); -1
// (0xFFFFFFFF) is an ordinary exit status.
void record_ending(const platform::File& process, CommandResult& result) {
    DWORD code = 0;
    GetExitCodeProcess(raw(process), &code);
    if (code >= 0xC0000000u && code < 0xC1000000u)
        result.exception_code = code;
    else
        result.exit_status = static_cast<int>(code);
}

}  // namespace

struct RunningCommand::State {
    std::chrono::steady_clock::time_point started_at;
    double time_limit = 0;
    // Kept open while the child runs: closing it ends the child.
    platform::File job;
    platform::File out_read;
    StartedChild child;
};

RunningCommand::RunningCommand(std::unique_ptr<State> state) : state_(std::move(state)) {}
RunningCommand::RunningCommand(RunningCommand&& other) noexcept = default;

RunningCommand::~RunningCommand() {
    if (state_ != nullptr) {
        TerminateProcess(raw(state_->child.process), 1);
        WaitForSingleObject(raw(state_->child.process), INFINITE);
    }
}

unsigned long RunningCommand::pid() const {
    return state_->child.pid;
}

RunningCommand start_command(const std::vector<std::string>& cmdstring, const std::string& cwd,
                             double time_limit) {
    if (cmdstring.empty())
        throw tarvik_error("no program to start");
    if (GetFileAttributesW(platform::widen(cmdstring[0]).c_str()) == INVALID_FILE_ATTRIBUTES) {
        throw tarvik_error("cannot start " + platform::quoted(cmdstring[0]) + ": " +
                           platform::windows_error_text(GetLastError()));
    }
    std::fflush(stdout);
    ChildHandles handles = make_child_handles();
    auto state = std::make_unique<RunningCommand::State>();
    state->job = kill_on_close_job();
    state->time_limit = time_limit;
    state->started_at = std::chrono::steady_clock::now();
    state->child = start_child(cmdstring, cwd, handles, state->job);
    handles.release_child_ends();
    state->out_read = std::move(handles.out_read);
    return RunningCommand(std::move(state));
}

CommandResult RunningCommand::wait() {
    State& s = *state_;
    CommandResult result;
    result.pid = s.child.pid;
    wait_draining(s.child.process, s.out_read, s.started_at, s.time_limit, result);
    if (!result.timed_out)
        record_ending(s.child.process, result);
    state_.reset();
    return result;
}
