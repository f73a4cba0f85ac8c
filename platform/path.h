// Path texts as the platform reads them. Paths are UTF-8 texts throughout the tool chain;
// nothing here asks the file system.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// True for a character that separates path components: '/' everywhere; on Windows also
// '\\' and the drive separator ':'.
bool is_path_separator(char c);

// True when `text` holds a path separator.
bool has_path_separator(const std::string& text);

// True when `path` does not depend on the working directory: it starts at the root ("/"; on
// Windows also "\\" or a drive letter and ':'). Pure.
bool is_absolute_path(const std::string& path);

// `dir` joined with the name `name` by the platform's separator; `name` alone when `dir` is
// empty, and no separator added when `dir` ends with one.
std::string join_path(const std::string& dir, const std::string& name);

// Where the last component of `path` starts: after its last separator, or 0.
size_t base_name_start(const std::string& path);

// The last component of `path`: the part after its last separator.
std::string base_name(const std::string& path);

// The directory part of `path`: everything before its last component, without a trailing
// separator except for a root ("/", "E:\\"); "." when there is none.
std::string dir_name(const std::string& path);

// True when two path texts name the same file by the platform's rules for names: exact
// bytes on POSIX; ASCII letters in either case on Windows. The file system is not asked
// (same_file in file_io.h asks it).
bool same_file_name(const std::string& a, const std::string& b);

// The form of a name under which same_file_name compares it: the name itself on POSIX,
// ASCII letters in lower case on Windows. Two names are the same file name exactly when
// their keys are equal, so names can be looked up in a hash table.
std::string file_name_key(const std::string& name);

// The most bytes one path component (a file or directory name) may have.
inline constexpr size_t NAME_COMPONENT_MAX = 255;

// How many characters of a name a message echoes before it cuts the rest.
inline constexpr size_t ECHO_MAX = 200;

// `text` as a message echoes it: whole when it has at most ECHO_MAX characters (UTF-8
// sequences; a byte that starts none counts as one), otherwise its first ECHO_MAX
// characters followed by "... (N bytes in all)", so a name of a megabyte gives a line a
// person can read. Nothing is escaped.
std::string cut_name(const std::string& text);

// `text` in double quotes, for messages that name a file or value: every control character
// shown as \u00NN (JSON's form), so a crafted name cannot hide in or garble a message;
// everything else as it is. A text longer than ECHO_MAX characters is cut as cut_name cuts
// it, the note of its length after the closing quote mark.
std::string quoted(const std::string& text);

// `text` for a terminal or a log: every control character but the line break (C0, DEL and
// the C1 controls U+0080-U+009F) as \xNN, so what others wrote (a file's name, a program's
// output, a variable of the environment) cannot move the cursor, clear the screen or hide
// a line. Everything else, valid UTF-8 included, stays.
std::string escape_controls(const std::string& text);

}  // namespace platform
