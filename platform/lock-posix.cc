// Inter-process locks on POSIX systems: flock on a lock file in the directory, which only
// those who may write in the directory can open.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "platform/lock.h"

namespace platform {

namespace {

// Owner, group and others may open the lock file for exactly as far as they may write in
// the directory: a user who can only list it cannot hold it, and every writer can.
mode_t lock_file_mode(const struct stat& dir) {
    mode_t mode = S_IRUSR | S_IWUSR;
    if ((dir.st_mode & S_IWGRP) != 0)
        mode |= S_IRGRP | S_IWGRP;
    if ((dir.st_mode & S_IWOTH) != 0)
        mode |= S_IROTH | S_IWOTH;
    return mode;
}

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool DirectoryLock::open_lock(const std::string& dir, File* anchor, File* handle,
                              std::string* error) {
    // O_PATH: a directory its owner may write but not list (0311) is locked all the same.
    int d = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) {
        *error = error_text(errno);
        return false;
    }
    *anchor = File(d);
    struct stat ds;
    if (::fstat(d, &ds) != 0) {
        *error = error_text(errno);
        return false;
    }
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = -1;
    // The holder deletes the file when it lets go, so between a failed creation and the
    // open that follows it the name may be gone again: made anew, then.
    for (int round = 0; round < 100 && fd < 0; ++round) {
        // Made when missing: creating a name is what only writers of the directory may do.
        fd = ::openat(d, LOCK_FILE_NAME, O_RDWR | O_CREAT | O_EXCL | flags, lock_file_mode(ds));
        if (fd >= 0) {
            // The umask is no reason to lock out the directory's other writers.
            ::fchmod(fd, lock_file_mode(ds));
            if ((ds.st_mode & S_IWGRP) != 0 &&
                ::fchown(fd, static_cast<uid_t>(-1), ds.st_gid) != 0) {
                // Not in the directory's group: its members reach the file as others, or not.
            }
            break;
        }
        if (errno != EEXIST)
            break;
        fd = ::openat(d, LOCK_FILE_NAME, O_RDWR | flags);
        if (fd < 0 && errno == EACCES)
            fd = ::openat(d, LOCK_FILE_NAME, O_RDONLY | flags);
        if (fd >= 0 || (errno != ENOENT && errno != EACCES))
            break;
        if (errno == EACCES) {
            // Its maker may not have given it the directory's permissions yet (its umask
            // took them at the creation): a moment later it has, or the access is denied.
            const struct timespec moment = {0, 2000000};
            ::nanosleep(&moment, nullptr);
        }
    }
    if (fd < 0) {
        const int err = errno;
        *error = std::string(LOCK_FILE_NAME) + ": " +
                 (err == ELOOP ? std::string("it is a symbolic link") : error_text(err));
        return false;
    }
    *handle = File(fd);
    struct stat fs;
    if (::fstat(fd, &fs) != 0 || !S_ISREG(fs.st_mode)) {
        *error = std::string(LOCK_FILE_NAME) + ": it is not a regular file";
        return false;
    }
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

bool DirectoryLock::still_named(const std::string& dir, const File& anchor, const File& handle,
                                bool check_dir) {
    // The holder before deleted the lock file, or the directory was renamed and another
    // made under its name: the lock taken is no longer the one of `dir`.
    struct stat a, d, f, n;
    if (check_dir && (::fstat(static_cast<int>(anchor.native()), &a) != 0 ||
                      ::stat(dir.c_str(), &d) != 0 || !same_inode(a, d))) {
        return false;
    }
    return ::fstat(static_cast<int>(handle.native()), &f) == 0 &&
           ::fstatat(static_cast<int>(anchor.native()), LOCK_FILE_NAME, &n, AT_SYMLINK_NOFOLLOW) ==
               0 &&
           same_inode(f, n);
}

void DirectoryLock::unlock(File& anchor, File& handle) {
    // Deleted while still held, so that no later run can take a lock on a file that has no
    // name: one that opened it meanwhile sees it gone (still_named) and opens the new one.
    // Where the name cannot be deleted (another user's in a sticky directory) it stays,
    // and the next run locks it again.
    if (still_named(".", anchor, handle, false))
        ::unlinkat(static_cast<int>(anchor.native()), LOCK_FILE_NAME, 0);
    handle = File();
    anchor = File();
}

}  // namespace platform
