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

// `text` in double quotes, for messages that name a file or value: every control character
// shown as \u00NN (JSON's form), so a crafted name cannot hide in or garble a message;
// everything else as it is.
std::string quoted(const std::string& text);

}  // namespace platform
