#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_io.h"
#include "platform/new_file.h"

namespace platform {

namespace {

bool write_all(int fd, const char* p, size_t n, std::string* error) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            *error = std::strerror(errno);
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

bool create_new_file(const std::string& path, const void* data, size_t size, bool owner_only,
                     std::string* error) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        *error = "it exists already";
        return false;
    }
    const mode_t mode = owner_only ? 0600 : 0666;
    std::string temp;
    int fd = -1;
    for (unsigned counter = 0; fd < 0 && counter < 100; ++counter) {
        temp = temp_name(path, static_cast<unsigned long>(::getpid()), counter);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) {
            *error = std::strerror(errno);
            return false;
        }
    }
    if (fd < 0) {
        *error = "no free temporary name";
        return false;
    }
    // The umask may take bits away, never add them; a private file gets exactly 0600.
    bool ok = (!owner_only || ::fchmod(fd, 0600) == 0) &&
              write_all(fd, static_cast<const char*>(data), size, error);
    if (ok && ::fsync(fd) != 0) {
        *error = std::strerror(errno);
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        *error = std::strerror(errno);
        ok = false;
    }
    // link() never replaces: a name taken in the meantime fails here, not later.
    if (ok && ::link(temp.c_str(), path.c_str()) != 0) {
        *error = errno == EEXIST ? "it exists already" : std::strerror(errno);
        ok = false;
    }
    ::unlink(temp.c_str());
    return ok;
}

}  // namespace platform
