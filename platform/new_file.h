// A file that must not replace anything: a new private key. It is written whole under a
// temporary name and then given its name only if that name is free (link on POSIX, a move
// without replacing on Windows), so it is whole or absent and never takes the place of a
// file that stood there, even one that appeared while it was written.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Writes the `size` bytes at `data` as the new file `path`. With `owner_only`, the file is
// readable and writable by its owner alone (mode 0600 on POSIX; on Windows it takes the
// directory's inherited permissions, which the caller's documentation must say). Returns
// false with the cause in words in `*error` ("it exists already" when `path` exists,
// also as a link, dangling or not); nothing is left behind then.
bool create_new_file(const std::string& path, const void* data, size_t size, bool owner_only,
                     std::string* error);

}  // namespace platform
