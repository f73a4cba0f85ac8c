// An exclusive lock between processes on a directory, held by the operating system for as
// long as the holding process keeps it, so it dies with that process however it ends.
//
// Only those who may write in a directory can hold its lock: on POSIX it is a lock file in
// the directory (LOCK_FILE_NAME), made by the first run that needs it with the directory's
// own write permission as its read and write permission, and deleted by the holder when it
// lets go. Every run that writes in a directory can open it, whoever runs it and through
// whatever alias (a link, a bind mount, another mount namespace) it reaches the directory,
// since the lock is the file's, by identity; a user who may only list the directory
// cannot open it and so cannot keep the writers waiting.
#pragma once

#include <functional>
#include <string>

#include "platform/file_io.h"

namespace platform {

// The name of the lock file in a locked directory (POSIX), there while a run holds the lock
// (and after a holder was killed, until the next one lets go).
inline constexpr char LOCK_FILE_NAME[] = ".sorva-lock";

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

// Holds the exclusive lock of a directory while the object lives. POSIX: flock on the lock
// file LOCK_FILE_NAME, opened through the directory (opened O_PATH, so a directory that may
// be written but not listed works); once it is taken, the directory's name is checked to
// still lead to the directory locked and the lock file's name to the file locked, and the
// lock is taken again if not (the directory renamed and made anew, the file deleted by the
// holder before). Windows: a
// mutex in the per-logon Local\ namespace ("Local\sorva-tools-dir-<volume>-<file index>"), named
// by the directory's identity on its volume, so every spelling of the directory meets the
// same one; it is abandoned, and so free, when its holder dies.
class DirectoryLock {
  public:
    // unsupported: the file system cannot lock a file there (flock is refused); nothing is
    // held.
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
    // wait.stop said so, or failed, with the cause in `*error`, when the directory or its
    // lock file cannot be opened (no permission to write there: "Permission denied") or the
    // system refuses the lock, or unsupported (with the cause) where the file system cannot
    // lock. Signals end no wait by themselves: `stop` tells.
    Outcome acquire(const std::string& dir, const LockWait& wait, std::string* error);
    // The same without waiting: false, with `*error` empty, while another process holds it.
    bool try_acquire(const std::string& dir, std::string* error);
    void release();
    bool held() const { return held_; }

  private:
    // Opens what the lock of `dir` is taken on (platform-specific): `anchor` is what names
    // the directory (POSIX; unused on Windows), `handle` what is locked.
    static bool open_lock(const std::string& dir, File* anchor, File* handle, std::string* error);
    // One attempt on an open handle: 1 taken, 0 another process holds it, -1 failed, -2 the
    // file system has no such locks.
    static int try_lock(const File& handle, std::string* error);
    // Whether, with the lock taken, the names still lead to what was locked: `dir` to the
    // directory `anchor` (when `check_dir`) and the lock file's name to `handle`. Always on
    // Windows, where the lock is named by the directory's identity.
    static bool still_named(const std::string& dir, const File& anchor, const File& handle,
                            bool check_dir = true);
    // Gives the lock up; both handles are closed afterwards.
    static void unlock(File& anchor, File& handle);
    // One attempt to take the lock of `dir`: 1 taken, 0 held by another process, -1 failed,
    // -2 unsupported. What is opened stays open between attempts of a wait.
    int attempt(const std::string& dir, std::string* error);

    File anchor_;
    File handle_;
    bool held_ = false;
};

}  // namespace platform
