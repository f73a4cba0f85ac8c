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

}  // namespace

CommandResult execute_command(const std::vector<std::string>& cmdstring, const std::string& cwd,
                              double time_limit) {
    if (cmdstring.empty())
        throw tarvik_error("no program to start");
    std::wstring program = platform::widen(cmdstring[0]);
    if (GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) {
        throw tarvik_error("cannot start " + platform::quoted(cmdstring[0]) + ": " +
                           platform::windows_error_text(GetLastError()));
    }
    std::fflush(stdout);

    platform::File in_read, in_write, out_read, out_write, err_copy;
    make_pipe(&in_read, &in_write, 0, 0);
    make_pipe(&out_read, &out_write, 1, 1 << 16);
    std::vector<HANDLE> inherited = {raw(in_read), raw(out_write)};
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE dup = nullptr;
    if (err != nullptr && err != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), &dup, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
        err_copy = owned(dup);
        inherited.push_back(dup);
    }

    // Only the three standard handles are handed to the child.
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_storage(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    bool have_list =
        InitializeProcThreadAttributeList(list, 1, 0, &list_size) &&
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                  inherited.size() * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = raw(in_read);
    si.StartupInfo.hStdOutput = raw(out_write);
    si.StartupInfo.hStdError = raw(err_copy);
    si.lpAttributeList = have_list ? list : nullptr;

    std::wstring line = platform::widen(windows_command_line(cmdstring));
    std::wstring dir = platform::widen(cwd);
    // The child runs in a job that ends it when tarvik's handle to the job closes, which
    // happens however tarvik ends: no orphan goes on writing after a run is over.
    platform::File job = owned(CreateJobObjectW(nullptr, nullptr));
    if (job.is_open()) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(raw(job), JobObjectExtendedLimitInformation, &limits,
                                sizeof limits);
    }
    PROCESS_INFORMATION pi{};
    const auto started_at = std::chrono::steady_clock::now();
    BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                  CREATE_SUSPENDED | (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                  nullptr, dir.c_str(), &si.StartupInfo, &pi);
    DWORD start_error = GetLastError();
    if (have_list)
        DeleteProcThreadAttributeList(list);
    if (!started) {
        throw tarvik_error("cannot start " + platform::quoted(cmdstring[0]) + " in " +
                           platform::quoted(cwd) + ": " +
                           platform::windows_error_text(start_error));
    }
    platform::File process = owned(pi.hProcess), thread = owned(pi.hThread);
    if (job.is_open())
        AssignProcessToJobObject(raw(job), raw(process));
    ResumeThread(raw(thread));
    // The child holds its own copies now. Nothing is ever written to its input; closing
    // our end at once lets a child that reads it see the end instead of waiting for ever.
    in_read = platform::File();
    in_write = platform::File();
    out_write = platform::File();
    err_copy = platform::File();

    CommandResult result;
    result.pid = pi.dwProcessId;
    // The output is drained while the child runs; every 0.1 s its ending is tested.
    bool open = true;
    for (;;) {
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
        if (elapsed >= time_limit) {
            TerminateProcess(raw(process), 1);
            WaitForSingleObject(raw(process), INFINITE);
            result.timed_out = true;
            result.time_limit = time_limit;
            return result;
        }
        if (open)
            open = drain(raw(out_read), &result.output);
        if (WaitForSingleObject(raw(process), 100) == WAIT_OBJECT_0) {
            if (open)
                drain(raw(out_read), &result.output);
            break;
        }
    }
    DWORD code = 0;
    GetExitCodeProcess(raw(process), &code);
    // An unhandled exception ends a process with its NTSTATUS code, an error of facility 0
    // (0xC0000005 and the like); -1 (0xFFFFFFFF) is an ordinary exit status.
    if (code >= 0xC0000000u && code < 0xC1000000u)
        result.exception_code = code;
    else
        result.exit_status = static_cast<int>(code);
    return result;
}
