// An exclusive lock between processes on a directory, held by the operating system for as
// long as the holding process keeps it, so it dies with that process however it ends.
//
// The lock is on the directory itself, not on a file beside it: every run that writes in
// a directory can open it, whoever runs it, through whatever alias (a link, a bind mount,
// another mount namespace) it reaches it, and nothing is created for it anywhere, so no
// other user can take a lock name away or leave lock files behind.
#pragma once

#include <functional>
#include <string>

#include "platform/file_io.h"

namespace platform {

// How long and how a wait for a DirectoryLock goes.
struct LockWait {
    // The wait gives up after this many seconds.
    double limit_seconds = 300;
    // `notice` is called once when the lock is still taken after this many seconds.
    double notice_after_seconds = 1;
    std::function<void()> notice;
    // Asked every few milliseconds while the lock is taken; true ends the wait at once.
    std::function<bool()> stop;
};

// Holds the exclusive lock of a directory while the object lives. POSIX: flock on the
// directory opened read-only (O_RDONLY | O_DIRECTORY), so it is shared by every process
// of the machine that opens that directory. Windows: a
// mutex in the per-logon Local\ namespace ("Local\sorva-tools-dir-<volume>-<file index>"), named
// by the directory's identity on its volume, so every spelling of the directory meets the
// same one; it is abandoned, and so free, when its holder dies.
class DirectoryLock {
  public:
    // unsupported: the file system cannot lock a directory (a Linux NFS mount emulates
    // flock by byte-range locks, which need a descriptor open for writing); nothing is held.
    enum class Outcome { held, timed_out, stopped, failed, unsupported };

    DirectoryLock() = default;
    DirectoryLock(DirectoryLock&& other) noexcept;
    DirectoryLock& operator=(DirectoryLock&& other) noexcept;
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    // Releases the lock.
    ~DirectoryLock() { release(); }

    // Waits, as `wait` says, until no other process holds the lock of the directory `dir`,
    // then holds it (held). Otherwise timed_out after wait.limit_seconds, stopped when
    // wait.stop said so, or failed, with the cause in `*error`, when the directory cannot be
    // opened or the system refuses the lock, or unsupported (with the cause) where the file
    // system cannot lock a directory. Signals end no wait by themselves: `stop` tells.
    Outcome acquire(const std::string& dir, const LockWait& wait, std::string* error);
    // The same without waiting: false, with `*error` empty, while another process holds it.
    bool try_acquire(const std::string& dir, std::string* error);
    void release();
    bool held() const { return held_; }

  private:
    // Opens what the lock of `dir` is taken on (platform-specific).
    static bool open_lock(const std::string& dir, File* handle, std::string* error);
    // One attempt on an open handle: 1 taken, 0 another process holds it, -1 failed, -2 the
    // file system has no such locks.
    static int try_lock(const File& handle, std::string* error);
    // Gives the lock up; the handle is closed afterwards.
    static void unlock(File& handle);

    File handle_;
    bool held_ = false;
};

}  // namespace platform
