// An exclusive lock between processes, held by the operating system for as long as the
// holding process keeps it, so it dies with that process however the process ends.
#pragma once

#include <string>

#include "platform/file_io.h"
#include "platform/path.h"

namespace platform {

// Holds the exclusive lock named `key` (any text, such as a resolved path) while the
// object lives. The lock is an operating-system lock (flock on POSIX, LockFileEx on
// Windows) on a lock file named by a hash of `key` in a directory of the user's own,
// outside every directory the tool chain writes in: /tmp/sorva-tools-<uid> (made with mode
// 0700 and refused when another user owns it or may write in it), or on Windows
// sorva-tools-locks in the user's temporary directory. Lock files are empty and
// stay; they are never read.
class FileLock {
  public:
    FileLock() = default;
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    // Releases the lock.
    ~FileLock() = default;

    // Waits until no other process holds `key`, then holds it. Fails, naming the lock
    // file and the cause, when the lock directory or file cannot be made or the system
    // refuses the lock.
    bool acquire(const std::string& key, std::string* error) { return take(key, true, error); }
    // The same without waiting: false, with `*error` empty, while another process holds it.
    bool try_acquire(const std::string& key, std::string* error) { return take(key, false, error); }
    void release() { file_ = File(); }
    bool held() const { return file_.is_open(); }
    // The lock file of `key`: the lock directory joined with file_name(key). Empty, with
    // the cause in `*error`, when the directory cannot be made or is not the user's own.
    static std::string lock_file(const std::string& key, std::string* error);

  private:
    bool take(const std::string& key, bool wait, std::string* error);
    // "<16 hexadecimal digits of a 64-bit hash of key>.lock".
    static std::string file_name(const std::string& key);
    // The lock directory, made when missing (platform-specific).
    static bool directory(std::string* dir, std::string* error);
    // Opens the lock file `path` (made when missing) into `*file` and takes its lock,
    // waiting when `wait` (platform-specific). False, with `*error` empty, when another
    // process holds it and `wait` is false.
    static bool hold(const std::string& path, bool wait, File* file, std::string* error);

    File file_;
};

}  // namespace platform
