/*
 * Takes path texts apart, joins and compares them, and shapes texts for messages.
 * is_path_separator decides where a component ends, and joining and splitting rest on it. The two
 * functions that shorten share prefix_of_characters, which cuts between characters and not inside
 * a UTF-8 sequence. No state is kept between calls.
 */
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

// Here i is one past the byte tested, so the unsigned index can reach 0 and stop. "a/bc" gives 2;
// a path that ends in a separator gives its own size, which makes base_name empty.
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
    // "a/b" gives "a/" and then "a", while "/b" keeps "/". On Windows "E:b" leaves "E:", whose
    // colon separates but belongs to the drive, so it is not dropped.
    if (!root && (dir.back() == '/' || dir.back() == '\\'))
        dir.pop_back();
    return dir;
}

std::string file_name_key(const std::string& name) {
    if (!kFoldCase)
        return name;
    std::string key = name;
    for (char& c : key) {
        // The explicit range leaves UTF-8 bytes above 0x7F alone and does not depend on the
        // locale, as tolower would.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

bool same_file_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && file_name_key(a) == file_name_key(b);
}

namespace {

// The length in bytes of the first `n` characters of `text`, and whether more follow.
size_t prefix_of_characters(const std::string& text, size_t n, bool* more) {
    size_t at = 0, count = 0;
    while (at < text.size() && count < n) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        size_t len = lead < 0x80             ? 1
                     : (lead & 0xE0) == 0xC0 ? 2
                     : (lead & 0xF0) == 0xE0 ? 3
                     : (lead & 0xF8) == 0xF0 ? 4
                                             : 1;
        size_t k = 1;
        // Takes continuation bytes only as far as they really follow, so a broken sequence cannot
        // swallow the next character: E2 82 41 announces three bytes, but k stops at 2 and 41
        // counts as a character of its own.
        while (k < len && at + k < text.size() &&
               (static_cast<unsigned char>(text[at + k]) & 0xC0) == 0x80)
            ++k;
        at += k;
        ++count;
    }
    *more = at < text.size();
    return at;
}

std::string length_note(size_t bytes) {
    return "... (" + std::to_string(bytes) + " bytes in all)";
}

}  // namespace

std::string cut_name(const std::string& text) {
    bool more = false;
    const size_t keep = prefix_of_characters(text, ECHO_MAX, &more);
    if (!more)
        return text;
    return text.substr(0, keep) + length_note(text.size());
}

std::string escape_controls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned char c) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
        out += buf;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // C2 is held back for the branches below because it may open a C1 control: C2 85 becomes
        // \xc2\x85, while in C2 A9 the masked second byte is A0, not 80, so both bytes pass
        // unchanged.
        if (c == '\n' || (c >= 0x20 && c != 0x7F && c != 0xC2)) {
            out += static_cast<char>(c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
            // U+0080-U+009F: C1 controls, which some terminals obey.
            escape(c);
            escape(static_cast<unsigned char>(text[++i]));
        } else if (c == 0xC2) {
            out += static_cast<char>(c);
        } else {
            escape(c);
        }
    }
    return out;
}

std::string quoted(const std::string& text) {
    bool more = false;
    const size_t keep = prefix_of_characters(text, ECHO_MAX, &more);
    std::string out = "\"";
    for (char c : text.substr(0, keep)) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    out += "\"";
    return more ? out + length_note(text.size()) : out;
}

}  // namespace platform
