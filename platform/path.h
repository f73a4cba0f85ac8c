// Path texts as the platform reads them. Paths are UTF-8 texts throughout the tool chain.
#pragma once

#include <string>

namespace platform {

// True for a character that separates path components: '/' everywhere; on Windows also
// '\\' and the drive separator ':'.
inline bool is_path_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\' || c == ':';
#else
    return c == '/';
#endif
}

// True when two path texts name the same file by the platform's rules for names: exact
// bytes on POSIX; ASCII letters in either case on Windows. The file system is not asked.
inline bool same_file_name(const std::string& a, const std::string& b) {
#ifdef _WIN32
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
#else
    return a == b;
#endif
}

// `text` in double quotes, for messages that name a file or value.
inline std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace platform
