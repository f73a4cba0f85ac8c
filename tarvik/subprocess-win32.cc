// The Windows side of tarvik's operating-system layer: CreateProcessW with a quoted
// command line, GetModuleFileNameW, RtlGetVersion and the console.
#include <windows.h>

#include <conio.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/utf8.h"
#include "tarvik/errors.h"
#include "tarvik/subprocess.h"

namespace {

std::string error_text(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text != nullptr) {
        out = platform::narrow(std::wstring(text, n));
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
            out.pop_back();
        }
    }
    if (text != nullptr)
        LocalFree(text);
    if (out.empty())
        out = "error " + std::to_string(code);
    return out;
}

std::string in_quotes(const std::string& text) {
    return "\"" + text + "\"";
}

// Closes a handle when it goes out of scope.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    HANDLE* out() {
        reset();
        return &h_;
    }
    void reset() {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE)
            CloseHandle(h_);
        h_ = nullptr;
    }

  private:
    HANDLE h_ = nullptr;
};

// Creates a pipe of which only the end `child_end` (0 read, 1 write) is inheritable.
void make_pipe(Handle* read_end, Handle* write_end, int child_end, DWORD buffer) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(read_end->out(), write_end->out(), &sa, buffer)) {
        throw tarvik_error("cannot create a pipe: " + error_text(GetLastError()));
    }
    HANDLE parent_end = child_end == 0 ? write_end->get() : read_end->get();
    SetHandleInformation(parent_end, HANDLE_FLAG_INHERIT, 0);
}

bool is_console(HANDLE h) {
    DWORD mode;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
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

CommandResult execute_command(const std::vector<std::string>& cmdstring, const std::string& cwd) {
    if (cmdstring.empty())
        throw tarvik_error("no program to start");
    std::wstring program = platform::widen(cmdstring[0]);
    if (GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) {
        throw tarvik_error("cannot start " + in_quotes(cmdstring[0]) + ": " +
                           error_text(GetLastError()));
    }
    std::fflush(stdout);

    Handle in_read, in_write, out_read, out_write, err_copy;
    make_pipe(&in_read, &in_write, 0, 0);
    make_pipe(&out_read, &out_write, 1, 1 << 16);
    std::vector<HANDLE> inherited = {in_read.get(), out_write.get()};
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err != nullptr && err != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), err_copy.out(), 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
        inherited.push_back(err_copy.get());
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
    si.StartupInfo.hStdInput = in_read.get();
    si.StartupInfo.hStdOutput = out_write.get();
    si.StartupInfo.hStdError = err_copy.get();
    si.lpAttributeList = have_list ? list : nullptr;

    std::wstring line = platform::widen(windows_command_line(cmdstring));
    std::wstring dir = platform::widen(cwd);
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                  have_list ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr,
                                  dir.c_str(), &si.StartupInfo, &pi);
    DWORD start_error = GetLastError();
    if (have_list)
        DeleteProcThreadAttributeList(list);
    if (!started) {
        throw tarvik_error("cannot start " + in_quotes(cmdstring[0]) + " in " + in_quotes(cwd) +
                           ": " + error_text(start_error));
    }
    Handle process(pi.hProcess), thread(pi.hThread);
    // The child holds its own copies now. Nothing is ever written to its input; closing
    // our end at once lets a child that reads it see the end instead of waiting for ever.
    in_read.reset();
    in_write.reset();
    out_write.reset();
    err_copy.reset();

    CommandResult result;
    // The output is drained while the child runs; every 0.1 s its ending is tested.
    for (;;) {
        if (!drain(out_read.get(), &result.output))
            break;
        if (WaitForSingleObject(process.get(), 100) == WAIT_OBJECT_0) {
            drain(out_read.get(), &result.output);
            break;
        }
    }
    WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    result.exit_status = static_cast<int>(code);
    return result;
}

std::string get_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            throw tarvik_error("cannot find the directory of the tarvik program: " +
                               error_text(GetLastError()));
        }
        if (n < buf.size()) {
            std::wstring path(buf.data(), n);
            size_t sep = path.find_last_of(L"\\/");
            if (sep == std::wstring::npos)
                return ".";
            std::wstring dir = path.substr(0, sep);
            // A program in a drive's root (E:\tarvik.exe): "E:" alone would name the
            // current directory of drive E, so the root keeps its backslash.
            if (!dir.empty() && dir.back() == L':')
                dir += L'\\';
            return platform::narrow(dir);
        }
        buf.resize(buf.size() * 2);
    }
}

std::string platform_description() {
    // RtlGetVersion tells the true version; GetVersionEx reports what the program's
    // manifest asks for.
    std::string version = "unknown";
    using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    FARPROC proc = ntdll != nullptr ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
    if (proc != nullptr) {
        auto rtl_get_version =
            reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void (*)()>(proc));
        RTL_OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
        if (rtl_get_version(&info) == 0) {
            version = std::to_string(info.dwMajorVersion) + "." +
                      std::to_string(info.dwMinorVersion) + "." +
                      std::to_string(info.dwBuildNumber);
        }
    }
    SYSTEM_INFO si;
    GetNativeSystemInfo(&si);
    const char* machine = "unknown";
    switch (si.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            machine = "AMD64";
            break;
        case PROCESSOR_ARCHITECTURE_INTEL:
            machine = "x86";
            break;
        case PROCESSOR_ARCHITECTURE_ARM64:
            machine = "ARM64";
            break;
        case PROCESSOR_ARCHITECTURE_ARM:
            machine = "ARM";
            break;
        default:
            break;
    }
    return "Windows " + version + " " + machine;
}

std::string current_directory() {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) {
        throw tarvik_error("cannot read the current working directory: " +
                           error_text(GetLastError()));
    }
    std::wstring dir(n, L'\0');
    n = GetCurrentDirectoryW(n, dir.data());
    dir.resize(n);
    return platform::narrow(dir);
}

void press_any_key_exit(const std::string& msg) {
    std::fputs(msg.c_str(), stdout);
    std::fflush(stdout);
    if (is_console(GetStdHandle(STD_INPUT_HANDLE)))
        _getwch();
}

void pause_for_key() {
    std::fflush(stdout);
    if (is_console(GetStdHandle(STD_INPUT_HANDLE))) {
        _wsystem(L"pause");
        return;
    }
    // "pause" with redirected input could wait for ever on a pipe; show its prompt only.
    std::fputs("Press any key to continue . . . \n", stdout);
    std::fflush(stdout);
}
