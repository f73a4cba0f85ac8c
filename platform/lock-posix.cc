// Inter-process locks on POSIX systems: flock on a file in a directory of the user's own.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/lock.h"

namespace platform {

// Made when missing, and trusted only when it is a directory of this user's that nobody
// else may write in.
bool FileLock::directory(std::string* dir, std::string* error) {
    // One fixed place per user, whatever the environment says, so every run of this user
    // (from any shell, job or service) meets the same locks.
    *dir = "/tmp/sorva-tools-" + std::to_string(::getuid());
    if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST) {
        *error = *dir + ": " + error_text(errno);
        return false;
    }
    struct stat st;
    if (::lstat(dir->c_str(), &st) != 0) {
        *error = *dir + ": " + error_text(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0) {
        *error = *dir + ": not a directory of this user's that only this user may write in";
        return false;
    }
    return true;
}

bool FileLock::hold(const std::string& path, bool wait, File* held, std::string* error) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = path + ": " + error_text(errno);
        return false;
    }
    File file(fd);
    while (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK && !wait) {
            error->clear();
            return false;
        }
        if (errno != EINTR) {
            *error = path + ": " + error_text(errno);
            return false;
        }
    }
    *held = std::move(file);
    return true;
}

}  // namespace platform
