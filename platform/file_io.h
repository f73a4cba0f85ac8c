// Files by UTF-8 path, always as raw bytes.
//
// Every function takes a UTF-8 path (converted to UTF-16 on Windows) and opens files in
// binary mode, so no line-end translation ever touches a firmware, package or image.
// Failures return false or null and leave errno describing the cause.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// fopen() for a UTF-8 path. `mode` is an fopen mode; "b" is added when missing.
// Returns the open stream (the caller closes it) or null.
std::FILE* open_file(const std::string& path, const char* mode);

// Reads the whole file into `out` (replacing its contents). False when the file cannot be
// opened or read in full.
bool read_file(const std::string& path, std::vector<uint8_t>* out);

// Writes `size` bytes as the whole new content of `path`. The bytes go to a temporary file
// beside `path`, which replaces `path` only once it is complete and closed, so a failure
// (full disk, no permission) leaves any earlier file untouched and no partial file behind.
bool write_file_replacing(const std::string& path, const void* data, size_t size);

// Writes `size` bytes straight to `path`, creating or emptying it. On failure the partial
// file is deleted. For paths such as devices where a rename beside them is impossible.
bool write_file_direct(const std::string& path, const void* data, size_t size);

// Deletes a file. False when it did not exist or could not be deleted.
bool remove_file(const std::string& path);

// True when `path` names an existing file or directory.
bool file_exists(const std::string& path);

// The size in bytes of an existing regular file.
bool file_size(const std::string& path, uint64_t* size);

// The last modification time of a file, in seconds since 1970-01-01 UTC.
bool file_mtime(const std::string& path, int64_t* seconds);

// Sets a file's access and modification times to `seconds` since 1970-01-01 UTC.
bool set_file_mtime(const std::string& path, int64_t seconds);

// The text of an errno value.
std::string error_text(int errnum);

}  // namespace platform
