// The Windows side of tarvik's operating-system layer: GetModuleFileNameW, RtlGetVersion
// and the console.
#include <windows.h>

#include <conio.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/utf8.h"
#include "tarvik/errors.h"
#include "tarvik/system.h"

namespace {

bool is_console(HANDLE h) {
    DWORD mode;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

}  // namespace

std::string get_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            throw tarvik_error("cannot find the directory of the tarvik program: " +
                               platform::windows_error_text(GetLastError()));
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
                           platform::windows_error_text(GetLastError()));
    }
    std::wstring dir(n, L'\0');
    n = GetCurrentDirectoryW(n, dir.data());
    dir.resize(n);
    return platform::narrow(dir);
}

void press_any_key_exit(const std::string& msg) {
    std::fputs(msg.c_str(), stdout);
    std::fflush(stdout);
    if (key_wait_allowed() && is_console(GetStdHandle(STD_INPUT_HANDLE)))
        _getwch();
}

void pause_for_key() {
    std::fflush(stdout);
    if (key_wait_allowed() && is_console(GetStdHandle(STD_INPUT_HANDLE))) {
        _wsystem(L"pause");
        return;
    }
    // "pause" with redirected input could wait for ever on a pipe; show its prompt only.
    std::fputs("Press any key to continue . . . \n", stdout);
    std::fflush(stdout);
}

void install_interrupt_handlers() {}

int interrupting_signal() {
    return 0;
}

void end_by_interrupting_signal() {}

void set_environment(const std::string& name, const std::string& value) {
    // The process's own environment block, which CreateProcessW hands to every child.
    SetEnvironmentVariableW(platform::widen(name).c_str(), platform::widen(value).c_str());
}
