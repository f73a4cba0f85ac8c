#include "platform/path.h"

#include <algorithm>
#include <cstdio>

namespace platform {

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
constexpr bool kFoldCase = true;
#else
constexpr char kSeparator = '/';
constexpr bool kFoldCase = false;
#endif

}  // namespace

bool is_path_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\' || c == ':';
#else
    return c == '/';
#endif
}

bool has_path_separator(const std::string& text) {
    return std::any_of(text.begin(), text.end(), is_path_separator);
}

bool is_absolute_path(const std::string& path) {
#ifdef _WIN32
    return (!path.empty() && (path[0] == '/' || path[0] == '\\')) ||
           (path.size() >= 2 && path[1] == ':');
#else
    return !path.empty() && path[0] == '/';
#endif
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty())
        return name;
    if (is_path_separator(dir.back()))
        return dir + name;
    return dir + kSeparator + name;
}

size_t base_name_start(const std::string& path) {
    for (size_t i = path.size(); i > 0; --i) {
        if (is_path_separator(path[i - 1]))
            return i;
    }
    return 0;
}

std::string base_name(const std::string& path) {
    return path.substr(base_name_start(path));
}

std::string dir_name(const std::string& path) {
    size_t start = base_name_start(path);
    if (start == 0)
        return ".";
    std::string dir = path.substr(0, start);
    // Drop the separator that ends the directory, unless it is the root.
    bool root = dir.size() == 1 || (dir.size() == 3 && dir[1] == ':');
    if (!root && (dir.back() == '/' || dir.back() == '\\'))
        dir.pop_back();
    return dir;
}

std::string file_name_key(const std::string& name) {
    if (!kFoldCase)
        return name;
    std::string key = name;
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

bool same_file_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && file_name_key(a) == file_name_key(b);
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace platform
