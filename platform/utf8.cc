/*
 * On Windows, converts text between UTF-8 and UTF-16 and rebuilds the argument list from the wide
 * command line, passing each argument through narrow; elsewhere it copies the arguments as they
 * come.
 */
#include "platform/utf8.h"

#ifdef _WIN32
// shellapi.h needs the types windows.h declares.
#include <windows.h>

#include <shellapi.h>
#endif

namespace platform {

#ifdef _WIN32
std::wstring widen(const std::string& text) {
    if (text.empty())
        return {};
    // Without an output buffer the call only returns the length needed; the second call fills a
    // string of that size.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& text) {
    if (text.empty())
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int wargc = 0;
    LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
    if (wargv == nullptr)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(wargc));
    for (int i = 0; i < wargc; ++i) out.push_back(narrow(wargv[i]));
    // The array and its strings are one allocation, freed once the last argument has been
    // converted.
    LocalFree(wargv);
    return out;
}
#else
std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}
#endif

}  // namespace platform
