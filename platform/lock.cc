// The parts of the inter-process lock that are the same on every platform: the wait.
#include "platform/lock.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace platform {

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : anchor_(std::move(other.anchor_)),
      handle_(std::move(other.handle_)),
      held_(std::exchange(other.held_, false)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
    if (this != &other) {
        release();
        anchor_ = std::move(other.anchor_);
        handle_ = std::move(other.handle_);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void DirectoryLock::release() {
    if (held_)
        unlock(anchor_, handle_);
    held_ = false;
    handle_ = File();
    anchor_ = File();
}

int DirectoryLock::attempt(const std::string& dir, std::string* error) {
    // A lock taken on what the names no longer lead to is let go and taken anew at once; a
    // handful of rounds, since each one means someone else moved the names meanwhile.
    for (int round = 0; round < 100; ++round) {
        if (!handle_.is_open() && !open_lock(dir, &anchor_, &handle_, error)) {
            release();
            return -1;
        }
        int got = try_lock(handle_, error);
        if (got < 0)
            release();
        if (got != 1)
            return got;
        if (still_named(dir, anchor_, handle_)) {
            held_ = true;
            return 1;
        }
        handle_ = File();
        anchor_ = File();
    }
    return 0;
}

bool DirectoryLock::try_acquire(const std::string& dir, std::string* error) {
    release();
    error->clear();
    const bool taken = attempt(dir, error) == 1;
    if (!taken)
        release();
    return taken;
}

DirectoryLock::Outcome DirectoryLock::acquire(const std::string& dir, const LockWait& wait,
                                              std::string* error) {
    using clock = std::chrono::steady_clock;
    release();
    error->clear();
    // Polled rather than blocking, so that a stop request and the limit are seen within a
    // few milliseconds whatever the system's lock call does with signals; the pause grows
    // from 1 ms to 50 ms, so a short wait stays short and a long one costs nothing.
    const auto start = clock::now();
    auto pause = std::chrono::milliseconds(1);
    bool noticed = false;
    for (;;) {
        int got = attempt(dir, error);
        if (got == 1)
            return Outcome::held;
        if (got < 0)
            return got == -2 ? Outcome::unsupported : Outcome::failed;
        auto give_up = [this](Outcome o) {
            release();
            return o;
        };
        if (wait.stop && wait.stop())
            return give_up(Outcome::stopped);
        double waited = std::chrono::duration<double>(clock::now() - start).count();
        if (waited >= wait.limit_seconds)
            return give_up(Outcome::timed_out);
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
