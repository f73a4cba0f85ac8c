// A stand-in for one of tarvik's companion tools on Windows, for the end-to-end tests.
//
// Installed as NAME.exe beside tarvik.exe, it appends the arguments it received, as the
// C runtime's rules read them back from its command line, to "args.log" in its working
// directory, then starts NAME-real.exe (the real tool, beside it) with exactly the same
// argument text and ends with that program's exit code. The tests read the log to see the
// arguments tarvik passed, while the run still produces the real results.
//
// Log format (UTF-8): one record per start, the fields separated by 0x1F and the record
// ended by 0x1E: the program's own file name, then each argument.
//
// Built by scripts/windows-tests with the MinGW cross compiler (-municode).
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return {};
    std::string out(static_cast<size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

// The command line after the program name, untouched. The program name ends at the
// closing quote when it starts with one, otherwise at the first blank.
const wchar_t* arguments_text(const wchar_t* line) {
    if (*line == L'"') {
        ++line;
        while (*line != L'\0' && *line != L'"') ++line;
        if (*line == L'"')
            ++line;
    } else {
        while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
    }
    return line;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return 90;
    std::wstring real(self, n);
    size_t sep = real.find_last_of(L"\\/");
    std::wstring name = sep == std::wstring::npos ? real : real.substr(sep + 1);
    if (real.size() < 4)
        return 91;
    real.insert(real.size() - 4, L"-real");  // NAME.exe -> NAME-real.exe

    std::string record = utf8(name.c_str());
    for (int i = 1; i < argc; ++i) record += '\x1f' + utf8(argv[i]);
    record += '\x1e';
    std::FILE* log = _wfopen(L"args.log", L"ab");
    if (log == nullptr)
        return 92;
    bool written = std::fwrite(record.data(), 1, record.size(), log) == record.size();
    if (std::fclose(log) != 0 || !written)
        return 93;

    std::wstring line = L"\"" + real + L"\"" + arguments_text(GetCommandLineW());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(real.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi)) {
        return 94;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}
