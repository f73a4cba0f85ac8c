// File input and output on POSIX systems: descriptors, fstat, rename.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_io.h"
#include "platform/file_io_internal.h"
#include "platform/path.h"

namespace platform {

namespace {

std::string kind_of(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return {};
        case S_IFDIR:
            return "a directory";
        case S_IFIFO:
            return "a FIFO";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFSOCK:
            return "a socket";
        default:
            return "not a file";
    }
}

bool fail(std::string* error, int err) {
    if (error != nullptr)
        *error = error_text(err);
    return false;
}

int as_fd(intptr_t handle) {
    return static_cast<int>(handle);
}

enum class Followed { file, process_file, failed };

// The protected_symlinks rule for the link `link` (whose lstat is `st`): false when its
// directory may be written by others than its owner and the link is neither the caller's
// nor the directory owner's.
bool may_follow(const std::string& link, const struct stat& st) {
    if (st.st_uid == ::geteuid())
        return true;
    struct stat dir;
    if (::stat(dir_name(link).c_str(), &dir) != 0)
        return true;  // no directory to judge by: the open that follows will fail
    return (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0 || dir.st_uid == st.st_uid;
}

// Walks the directories that lead to the last component of `path`, one component at a
// time as the system will, and refuses (REFUSED_LINK) a link on the way that may_follow
// would not follow: a directory link of another user in a directory others can write
// sends a write anywhere that user chooses as surely as a link at the name itself. A
// component that does not exist ends the walk: the write itself then reports it.
bool directories_may_be_followed(const std::string& path, std::string* error) {
    const size_t start = base_name_start(path);
    if (start == 0)
        return true;
    std::vector<std::string> pending;  // the components still to walk, the next one last
    auto push_components = [&pending](const std::string& text) {
        std::vector<std::string> parts;
        for (size_t at = 0; at <= text.size();) {
            size_t slash = text.find('/', at);
            if (slash == std::string::npos)
                slash = text.size();
            if (slash > at)
                parts.push_back(text.substr(at, slash - at));
            at = slash + 1;
        }
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    std::string walked = path[0] == '/' ? "/" : "";
    push_components(path.substr(0, start));
    for (int hops = 0; !pending.empty();) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == ".")
            continue;
        if (part == "..") {
            // `walked` holds no link, so its parent is the one the system finds.
            const size_t slash = walked.find_last_of('/');
            const std::string last = slash == std::string::npos ? walked : walked.substr(slash + 1);
            if (walked.empty() || last == "..")
                walked += walked.empty() ? ".." : "/..";
            else if (walked != "/")
                walked.resize(slash == std::string::npos ? 0 : (slash == 0 ? 1 : slash));
            continue;
        }
        std::string at = walked.empty() ? part : join_path(walked, part);
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0)
            return true;
        if (!S_ISLNK(st.st_mode)) {
            walked = std::move(at);
            continue;
        }
        if (++hops > 40)
            return fail(error, ELOOP);
        if (!may_follow(at, st)) {
            *error = REFUSED_LINK;
            return false;
        }
        std::string link(PATH_MAX, '\0');
        ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
        if (n < 0 || static_cast<size_t>(n) >= link.size())
            return true;  // the system's own walk reports what it finds
        link.resize(static_cast<size_t>(n));
        if (link[0] == '/')
            walked = "/";
        push_components(link);
    }
    return true;
}

// Follows the symbolic links at `path` to the file they lead to (which need not exist).
// A link into /proc ends the walk: /dev/stdout and /dev/fd/N lead to a process's open
// files, which are written as they are, never replaced.
Followed follow_links(const std::string& path, std::string* out, std::string* error) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        if (!directories_may_be_followed(at, error))
            return Followed::failed;
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *out = at;
            return Followed::file;
        }
        if (!may_follow(at, st)) {
            *error = REFUSED_LINK;
            return Followed::failed;
        }
        std::string link(PATH_MAX, '\0');
        ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
        if (n < 0 || static_cast<size_t>(n) >= link.size()) {
            fail(error, n < 0 ? errno : ENAMETOOLONG);
            return Followed::failed;
        }
        link.resize(static_cast<size_t>(n));
        if (link.rfind("/proc/", 0) == 0) {
            *out = path;
            return Followed::process_file;
        }
        if (link.empty() || link[0] != '/') {
            size_t slash = at.find_last_of('/');
            link = (slash == std::string::npos ? std::string() : at.substr(0, slash + 1)) + link;
        }
        at = link;
    }
    fail(error, ELOOP);
    return Followed::failed;
}

// Whether remove_temp_files_on_signals made the ending signals delete temporary files: only
// then do the slots below need keeping, and the signals holding back around them. A program
// with its own interrupt handling (tarvik) pays nothing for them.
std::atomic<bool> deleting_on_signals{false};

// SIGINT, SIGTERM and SIGHUP held back while the object lives (delivered after), where
// their handler reads the slots.
class EndingSignalsHeld {
  public:
    EndingSignalsHeld() : active_(deleting_on_signals.load()) {
        if (!active_)
            return;
        sigset_t ending;
        sigemptyset(&ending);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, sig);
        ::sigprocmask(SIG_BLOCK, &ending, &saved_);
    }
    ~EndingSignalsHeld() {
        if (active_)
            ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
    }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

  private:
    bool active_;
    sigset_t saved_;
};

// The temporary files being written, for the signal handler: fixed slots that it can read
// without allocating, changed only while the ending signals are held back. A program has
// a handful of outputs at a time; one beyond the slots is simply not deleted by a signal.
constexpr int kTempSlots = 16;
char* temp_slots[kTempSlots] = {};

extern "C" void delete_temp_files_and_end(int sig) {
    for (char* name : temp_slots) {
        if (name != nullptr)
            ::unlink(name);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Whether the owner and mode of `file` (standing at `path`) are to be given to the new
// file. Not when anyone but the directory's owner may write in the directory and the file
// belongs to someone else: that someone could have put it there, with a mode of their
// choosing, to be able to rewrite the caller's output.
bool owner_may_stay(const std::string& path, const struct stat& file) {
    struct stat dir;
    if (::stat(dir_name(path).c_str(), &dir) != 0)
        return false;
    const bool shared = (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !shared || file.st_uid == dir.st_uid;
}

}  // namespace

unsigned long process_id() {
    return static_cast<unsigned long>(::getpid());
}

// note_temp_file with the ending signals held back already.
void note_temp_file_held(const std::string& temp) {
    if (!deleting_on_signals)
        return;
    for (char*& slot : temp_slots) {
        if (slot == nullptr) {
            slot = ::strdup(temp.c_str());
            return;
        }
    }
}

void note_temp_file(const std::string& temp) {
    EndingSignalsHeld held;
    note_temp_file_held(temp);
}

void forget_temp_file(const std::string& temp) {
    if (!deleting_on_signals)
        return;
    EndingSignalsHeld held;
    for (char*& slot : temp_slots) {
        if (slot != nullptr && temp == slot) {
            std::free(std::exchange(slot, nullptr));
            return;
        }
    }
}

void remove_temp_files_on_signals() {
    deleting_on_signals = true;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        // An ignored signal (nohup) stays ignored.
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = delete_temp_files_and_end;
        sigemptyset(&sa.sa_mask);
        for (int other : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, other);
        ::sigaction(sig, &sa, nullptr);
    }
}

void open_standard_streams() {
    // One call tells which of the three are closed: poll marks a closed one POLLNVAL.
    struct pollfd std_fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    if (::poll(std_fds, 3, 0) < 0)
        return;
    for (int fd = 0; fd <= 2; ++fd) {
        if ((std_fds[fd].revents & POLLNVAL) == 0)
            continue;
        int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

size_t child_argument_limit() {
    // Linux's MAX_ARG_STRLEN: 32 pages of 4 KiB per argument, whatever the stack limit.
    // Other systems bound only the whole command line, which this is well within.
    return 32 * 4096 - 1;
}

bool process_running(unsigned long pid) {
    if (pid == 0 || pid > static_cast<unsigned long>(INT_MAX))
        return true;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

bool temp_file_abandoned(const std::string& path, unsigned long /*pid*/) {
    // A process id says nothing across PID namespaces (a container sharing the directory):
    // the writer's lock on its file does. A file made an instant ago may not hold it yet.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if (st.st_size == 0 && ::time(nullptr) - st.st_ctime < 10)
        return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    File file(fd);
    struct stat now;
    return ::fstat(fd, &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
           ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

bool owned_by_caller(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

bool link_file(const std::string& from, const std::string& to, std::string* error) {
    if (::link(from.c_str(), to.c_str()) != 0)
        return fail(error, errno);
    return true;
}

bool rename_file(const std::string& from, const std::string& to, std::string* error) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail(error, errno);
    return true;
}

bool replaceable(const std::string& path, std::string* error) {
    struct stat st, dir;
    if (::lstat(path.c_str(), &st) != 0 || ::stat(dir_name(path).c_str(), &dir) != 0)
        return true;
    const uid_t me = ::geteuid();
    if ((dir.st_mode & S_ISVTX) != 0 && me != 0 && st.st_uid != me && dir.st_uid != me) {
        *error = "it belongs to another user in a sticky directory";
        return false;
    }
    return true;
}

void File::reset() {
    if (handle_ != kNone)
        ::close(as_fd(handle_));
    handle_ = kNone;
}

bool File::read(void* data, size_t n, size_t* got, std::string* error) {
    auto* p = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(as_fd(handle_), p + done, n - done);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            *got = done;
            return fail(error, errno);
        }
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    *got = done;
    return true;
}

// Writes all `n` bytes by calls of `put(bytes, count, offset so far)`, which may write fewer.
template <typename Put>
bool write_all(const void* data, size_t n, std::string* error, Put put) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (uint64_t done = 0; n > 0;) {
        ssize_t w = put(p, n, done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return fail(error, errno);
        }
        p += w;
        n -= static_cast<size_t>(w);
        done += static_cast<uint64_t>(w);
    }
    return true;
}

bool File::write(const void* data, size_t n, std::string* error) {
    return write_all(data, n, error, [fd = as_fd(handle_)](const uint8_t* p, size_t k, uint64_t) {
        return ::write(fd, p, k);
    });
}

bool File::write_at(uint64_t offset, const void* data, size_t n, std::string* error) {
    return write_all(data, n, error,
                     [fd = as_fd(handle_), offset](const uint8_t* p, size_t k, uint64_t done) {
                         return ::pwrite(fd, p, k, static_cast<off_t>(offset + done));
                     });
}

bool File::close(std::string* error) {
    if (handle_ == kNone)
        return true;
    int fd = as_fd(std::exchange(handle_, kNone));
    if (::close(fd) != 0 && errno != EINTR)
        return fail(error, errno);
    return true;
}

namespace {

// Opens `path` for reading into `*file` and describes it in `*st`. O_NONBLOCK: opening a
// FIFO must not wait for a writer before it can be refused; the descriptor is left
// non-blocking.
bool open_without_waiting(const std::string& path, File* file, struct stat* st,
                          std::string* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return fail(error, errno);
    *file = File(fd);
    if (::fstat(fd, st) != 0)
        return fail(error, errno);
    return true;
}

}  // namespace

bool InputFile::open(const std::string& path, std::string* error) {
    File file;
    struct stat st;
    if (!open_without_waiting(path, &file, &st, error))
        return false;
    const int fd = as_fd(file.native());
    std::string kind = kind_of(st.st_mode);
    if (!kind.empty()) {
        *error = "it is " + kind + ", not a regular file";
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file_ = std::move(file);
    size_ = static_cast<uint64_t>(st.st_size);
    left_ = size_;
    mtime_ = static_cast<int64_t>(st.st_mtime);
    return true;
}

bool read_small_input(const std::string& path, uint64_t file_limit, size_t pipe_limit,
                      std::vector<uint8_t>* out, std::string* error) {
    File file;
    struct stat st;
    if (!open_without_waiting(path, &file, &st, error))
        return false;
    const int fd = as_fd(file.native());
    if (S_ISREG(st.st_mode)) {
        file = File();
        return read_file(path, out, error, file_limit);
    }
    if (!S_ISFIFO(st.st_mode)) {
        *error = "it is " + kind_of(st.st_mode) + ", not a regular file, pipe or FIFO";
        return false;
    }
    // The descriptor opened without waiting is the one read: closed and opened again, a
    // FIFO whose writer had already written and gone would lose the bytes. With no writer
    // now, a pipe (`<(...)`, opened again through /dev/fd) is at its end, while a named
    // FIFO may still wait for its writer: poll() wakes when one has come (and
    // reports the hang-up once it has gone again).
    std::string target;
    const bool named_fifo = follow_links(path, &target, nullptr) == Followed::file &&
                            target.rfind("/proc/", 0) != 0 && target.rfind("/dev/fd/", 0) != 0;
    out->clear();
    uint8_t buffer[512];
    bool writer_seen = !named_fifo;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out->insert(out->end(), buffer, buffer + n);
            if (out->size() > pipe_limit) {
                out->clear();
                *error = "it holds more than " + std::to_string(pipe_limit) + " bytes";
                return false;
            }
            writer_seen = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return fail(error, errno);
        if (n == 0 && writer_seen)
            return true;
        // A writer that has not written yet, or none so far.
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR)
            return fail(error, errno);
        if ((p.revents & (POLLIN | POLLHUP)) != 0)
            writer_seen = true;
    }
}

bool OutputFile::open(const std::string& path, LinkPolicy policy, std::string* error) {
    discard();
    file_ = File();
    target_ = path;
    direct_ = false;
    keep_mode_ = false;
    keep_owner_ = false;
    struct stat st;
    bool exists = false;
    if (policy == LinkPolicy::follow) {
        Followed f = follow_links(path, &target_, error);
        if (f == Followed::failed)
            return false;
        direct_ = f == Followed::process_file;
        exists = ::stat(target_.c_str(), &st) == 0;
        // A device, terminal or FIFO cannot be renamed over: it is written as it is.
        direct_ = direct_ || (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode));
    } else {
        if (!directories_may_be_followed(path, error))
            return false;
        // Only what stands at the name itself counts: a link, FIFO or device node planted
        // there is replaced like a file, never written through.
        exists = ::lstat(target_.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    }
    if (direct_) {
        int fd = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_TRUNC);
        if (fd < 0)
            return fail(error, errno);
        file_ = File(fd);
        return true;
    }
    if (exists && S_ISDIR(st.st_mode)) {
        *error = "it is a directory";
        return false;
    }
    if (exists) {
        // The caller's own file has the mode the caller chose; anyone else's only where no
        // one else could have planted it. Otherwise the new file gets a new file's mode.
        const bool trusted = owner_may_stay(target_, st);
        keep_mode_ = trusted || st.st_uid == ::geteuid();
        mode_ = static_cast<uint32_t>(st.st_mode & 07777);
        owner_ = static_cast<uint32_t>(st.st_uid);
        group_ = static_cast<uint32_t>(st.st_gid);
        keep_owner_ = ::geteuid() == 0 && trusted;
    }
    const unsigned long pid = process_id();
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        std::string name = temp_name(target_, pid, next_temp_number(attempt > 0));
        // No ending signal between the file's creation and its note: it is always deleted.
        EndingSignalsHeld held;
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            // Held while the file is written, so that a sweep for abandoned temporary files,
            // from this PID namespace or any other, sees that its writer is alive.
            ::flock(fd, LOCK_EX | LOCK_NB);
            note_temp_file_held(name);
            file_ = File(fd);
            temp_ = name;
            return true;
        }
        if (errno != EEXIST)
            return fail(error, errno);
    }
    return fail(error, EEXIST);
}

bool OutputFile::commit(std::string* error) {
    if (direct_) {
        direct_ = false;
        return file_.close(error);
    }
    if (temp_.empty()) {
        *error = "the file is not open";
        return false;
    }
    bool ok = true;
    // Root replacing another user's file gives it back to that user, as `install` does;
    // before the mode, since a change of owner clears the set-user-ID bits. A file system
    // that keeps no owners (FAT) is no reason to fail the write.
    if (keep_owner_) {
        int ignored =
            ::fchown(as_fd(file_.native()), static_cast<uid_t>(owner_), static_cast<gid_t>(group_));
        (void)ignored;
    }
    if (keep_mode_ && ::fchmod(as_fd(file_.native()), static_cast<mode_t>(mode_)) != 0)
        ok = fail(error, errno);
    // The writer's lock on the temporary file lives on in a second descriptor until the
    // rename: closed first, for the system's report on the data, it would let another run
    // take the file for one whose writer is gone and delete it before it has its name.
    File lock_kept(ok ? ::dup(as_fd(file_.native())) : -1);
    ok = ok && file_.close(error);
    if (ok && ::rename(temp_.c_str(), target_.c_str()) != 0)
        ok = fail(error, errno);
    lock_kept = File();
    if (!ok) {
        discard();
        return false;
    }
    forget_temp_file(temp_);
    temp_.clear();
    return true;
}

void OutputFile::discard() {
    file_ = File();
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        forget_temp_file(temp_);
    }
    temp_.clear();
    direct_ = false;
}

bool remove_file(const std::string& path, std::string* error) {
    if (::unlink(path.c_str()) != 0)
        return fail(error, errno);
    return true;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string non_regular_kind(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return kind_of(st.st_mode);
}

bool file_size(const std::string& path, uint64_t* size, std::string* error) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return fail(error, errno);
    std::string kind = kind_of(st.st_mode);
    if (!kind.empty()) {
        if (error != nullptr)
            *error = "it is " + kind + ", not a regular file";
        return false;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool file_mtime(const std::string& path, int64_t* seconds, std::string* error) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return fail(error, errno);
    *seconds = static_cast<int64_t>(st.st_mtime);
    return true;
}

bool set_file_mtime(const std::string& path, int64_t seconds) {
    struct timespec times[2] = {{static_cast<time_t>(seconds), 0},
                                {static_cast<time_t>(seconds), 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool file_id(const std::string& path, FileId* id, bool follow_links) {
    struct stat st;
    if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return false;
    id->device = static_cast<uint64_t>(st.st_dev);
    id->index = static_cast<uint64_t>(st.st_ino);
    return true;
}

bool same_file(const std::string& a, const std::string& b) {
    FileId x, y;
    return file_id(a, &x) && file_id(b, &y) && x == y;
}

bool is_standard_output(const std::string& path) {
    struct stat out;
    FileId id;
    return ::fstat(STDOUT_FILENO, &out) == 0 && file_id(path, &id) &&
           id == FileId{static_cast<uint64_t>(out.st_dev), static_cast<uint64_t>(out.st_ino)};
}

void binary_standard_output() {}

bool output_target(const std::string& path, LinkPolicy policy, std::string* target,
                   std::string* error) {
    if (policy != LinkPolicy::follow) {
        *target = path;
        return true;
    }
    return follow_links(path, target, error) != Followed::failed;
}

bool resolved_path(const std::string& path, std::string* out, std::string* error) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (r == nullptr)
        return fail(error, errno);
    *out = r;
    std::free(r);
    return true;
}

std::FILE* open_file(const std::string& path, const char* mode) {
    std::string m(mode);
    if (m.find('b') == std::string::npos)
        m += 'b';
    return std::fopen(path.c_str(), m.c_str());
}

}  // namespace platform
