// The parts of the inter-process lock that are the same on every platform: the wait.
#include "platform/lock.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace platform {

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : handle_(std::move(other.handle_)), held_(std::exchange(other.held_, false)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::move(other.handle_);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void DirectoryLock::release() {
    if (held_)
        unlock(handle_);
    held_ = false;
    handle_ = File();
}

bool DirectoryLock::try_acquire(const std::string& dir, std::string* error) {
    release();
    error->clear();
    File handle;
    if (!open_lock(dir, &handle, error))
        return false;
    if (try_lock(handle, error) != 1)
        return false;
    handle_ = std::move(handle);
    held_ = true;
    return true;
}

DirectoryLock::Outcome DirectoryLock::acquire(const std::string& dir, const LockWait& wait,
                                              std::string* error) {
    using clock = std::chrono::steady_clock;
    release();
    error->clear();
    File handle;
    if (!open_lock(dir, &handle, error))
        return Outcome::failed;
    // Polled rather than blocking, so that a stop request and the limit are seen within a
    // few milliseconds whatever the system's lock call does with signals; the pause grows
    // from 1 ms to 50 ms, so a short wait stays short and a long one costs nothing.
    const auto start = clock::now();
    auto pause = std::chrono::milliseconds(1);
    bool noticed = false;
    for (;;) {
        int got = try_lock(handle, error);
        if (got == 1) {
            handle_ = std::move(handle);
            held_ = true;
            return Outcome::held;
        }
        if (got < 0)
            return got == -2 ? Outcome::unsupported : Outcome::failed;
        if (wait.stop && wait.stop())
            return Outcome::stopped;
        double waited = std::chrono::duration<double>(clock::now() - start).count();
        if (waited >= wait.limit_seconds)
            return Outcome::timed_out;
        if (!noticed && waited >= wait.notice_after_seconds) {
            noticed = true;
            if (wait.notice)
                wait.notice();
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

}  // namespace platform
