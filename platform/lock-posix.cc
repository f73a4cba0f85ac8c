// Inter-process locks on POSIX systems: flock on the directory itself.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/lock.h"

namespace platform {

bool DirectoryLock::open_lock(const std::string& dir, File* handle, std::string* error) {
    // Read-only: whoever may list the directory may lock it, and nothing in it changes.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = error_text(errno);
        return false;
    }
    *handle = File(fd);
    return true;
}

int DirectoryLock::try_lock(const File& handle, std::string* error) {
    // Never retried on EINTR here: the caller's wait decides whether to go on.
    if (::flock(static_cast<int>(handle.native()), LOCK_EX | LOCK_NB) == 0)
        return 1;
    if (errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    *error = error_text(errno);
    return errno == EBADF || errno == ENOLCK || errno == EOPNOTSUPP ? -2 : -1;
}

void DirectoryLock::unlock(File& handle) {
    // Closing the last descriptor of the open directory releases the lock.
    handle = File();
}

}  // namespace platform
