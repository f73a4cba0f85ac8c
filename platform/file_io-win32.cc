// File input and output on Windows: HANDLEs, the Win32 file-time API, MoveFileExW.
#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "platform/file_io.h"
#include "platform/file_io_internal.h"
#include "platform/path.h"
#include "platform/utf8.h"

namespace platform {

// Turns a Win32 error code into one line of text with no trailing full stop, so it can be joined
// into a longer message. A code the system has no text for comes back as "error " and the number.
std::string windows_error_text(unsigned long code) {
    wchar_t* text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the cast pointer, hence the LocalFree below. IGNORE_INSERTS leaves marks such as %1
    // in place, which matters because no arguments are passed for them.
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text != nullptr) {
        out = narrow(std::wstring(text, n));
        // System messages end in a full stop and a line break: "Access is denied.\r\n" loses three
        // characters and becomes "Access is denied".
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' ||
                                out.back() == '.')) {
            out.pop_back();
        }
    }
    if (text != nullptr)
        LocalFree(text);
    return out.empty() ? "error " + std::to_string(code) : out;
}

namespace {

// The default argument is evaluated at each call, so fail(error) must come straight after the call
// that failed. Where a CloseHandle or another system call comes between, the code is saved first
// and passed in. It returns false so that callers can return its result, and it accepts a null
// `error`.
bool fail(std::string* error, DWORD code = GetLastError()) {
    if (error != nullptr)
        *error = windows_error_text(code);
    return false;
}

HANDLE as_handle(intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

intptr_t as_int(HANDLE h) {
    return reinterpret_cast<intptr_t>(h);
}

// 100-ns intervals from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochTicks = 116444736000000000LL;
constexpr int64_t kTicksPerSecond = 10000000;

// FILETIME holds an unsigned 64-bit count split into two halves, which are joined before the epoch
// is subtracted.
int64_t seconds_of(const FILETIME& ft) {
    int64_t ticks =
        static_cast<int64_t>(static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) -
        kEpochTicks;
    // Floor division: a time just before 1970 is second -1, not 0.
    int64_t s = ticks / kTicksPerSecond;
    // Integer division rounds towards zero, so one tick before 1970 (-1) gives 0 with remainder -1
    // and is stepped down to -1. Exactly -10000000 ticks leaves no remainder and stays at -1.
    if (ticks % kTicksPerSecond < 0)
        --s;
    return s;
}

// The inverse of seconds_of for whole seconds: 1 becomes 116444736010000000 ticks, which
// seconds_of turns back into 1. Fractions of a second dropped by seconds_of are not recovered.
FILETIME filetime_of(int64_t seconds) {
    uint64_t ticks = static_cast<uint64_t>(seconds * kTicksPerSecond + kEpochTicks);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

// What a handle is, in words, when it is not a regular file; empty for a regular file.
std::string kind_of(HANDLE h) {
    // Callers compare these words, for instance with "a pipe" and "a directory", and also put them
    // into messages, so a change of wording here changes behaviour there. A disk handle whose
    // information cannot be read counts as a regular file.
    switch (GetFileType(h)) {
        case FILE_TYPE_DISK: {
            BY_HANDLE_FILE_INFORMATION info;
            if (GetFileInformationByHandle(h, &info) &&
                (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                return "a directory";
            }
            return {};
        }
        case FILE_TYPE_CHAR:
            return "a character device";
        case FILE_TYPE_PIPE:
            return "a pipe";
        default:
            return "not a file";
    }
}

// Opens `path` for nothing but its attributes; directories included, and with
// `follow_links` false a link itself.
HANDLE open_for_attributes(const std::string& path, bool follow_links = true) {
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. The access mask of 0
    // below asks for neither reading nor writing, which is enough for GetFileInformationByHandle.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return CreateFileW(widen(path).c_str(), 0,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

}  // namespace

unsigned long process_id() {
    return GetCurrentProcessId();
}

// These three do nothing on this platform: no list of temporary files is kept and no signal
// handler is installed, so calling them has no effect.
void note_temp_file(const std::string&) {}
void forget_temp_file(const std::string&) {}
void remove_temp_files_on_signals() {}

// Gives each missing standard stream the NUL device, so that a file opened later cannot take
// descriptor 0, 1 or 2 and receive output meant for a stream. Streams that already have a handle
// are left alone, and a failure on one does not stop the others.
void open_standard_streams() {
    // Asked of the system, not of the C runtime, whose checks of a missing descriptor may
    // end the program.
    const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int fd = 0; fd <= 2; ++fd) {
        HANDLE h = GetStdHandle(which[fd]);
        if (h != nullptr && h != INVALID_HANDLE_VALUE)
            continue;
        HANDLE null =
            CreateFileW(L"NUL", fd == 0 ? GENERIC_READ : GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (null == INVALID_HANDLE_VALUE)
            continue;
        // On success the descriptor owns the handle, and closing the descriptor closes both. Only
        // when this fails must the handle be closed directly.
        int opened = _open_osfhandle(reinterpret_cast<intptr_t>(null),
                                     (fd == 0 ? _O_RDONLY : _O_WRONLY) | _O_BINARY);
        if (opened < 0) {
            CloseHandle(null);
            continue;
        }
        if (opened != fd) {
            _dup2(opened, fd);
            _close(opened);
        }
        // The handle is asked for again from `fd`, because after _dup2 the descriptor holds a
        // duplicate and the handle in `null` has been closed with `opened`.
        SetStdHandle(which[fd], reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
    }
}

size_t child_argument_limit() {
    // CreateProcess takes a command line of at most 32767 characters, the program included.
    return 32767;
}

// Answers true when in doubt: any failure to open the process other than "no such id" counts as
// running. remove_stale_temp_files relies on this to leave a file alone unless its writer is known
// to be gone.
bool process_running(unsigned long pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (h == nullptr)
        return GetLastError() != ERROR_INVALID_PARAMETER;  // denied: it exists
    // A process object can outlive its process while someone holds a handle to it, so opening it
    // proves nothing. The object is signalled at exit; a wait of 0 ms that times out means it
    // still runs.
    bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

bool temp_file_abandoned(const std::string& path, unsigned long pid) {
    // Windows has no PID namespaces: every process a writer could be is visible here by its id.
    return !process_running(pid) && owned_by_caller(path);
}

// True only for a plain file whose owner is the user of this process's token. Directories, links,
// and failures of any call give false, as does a file owned by a group the user belongs to.
bool owned_by_caller(const std::string& path) {
    DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        return false;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring wide = widen(path);
    if (GetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool mine = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        DWORD n = 0;
        // The first call only asks for the size: it fails, but sets `n` to the bytes needed for
        // the TOKEN_USER and the SID stored behind it.
        GetTokenInformation(token, TokenUser, nullptr, 0, &n);
        std::unique_ptr<unsigned char[]> buf(new unsigned char[n > 0 ? n : 1]);
        if (n > 0 && GetTokenInformation(token, TokenUser, buf.get(), n, &n)) {
            mine = EqualSid(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, owner) != 0;
        }
        CloseHandle(token);
    }
    // `owner` points into this block, so it may be freed only after EqualSid has compared it.
    LocalFree(descriptor);
    return mine;
}

bool link_file(const std::string& from, const std::string& to, std::string* error) {
    // The new name comes first in this API, the reverse of link_file's own order. The call fails
    // when `to` already exists, so a file standing there is never replaced; keep_aside depends on
    // that.
    if (!CreateHardLinkW(widen(to).c_str(), widen(from).c_str(), nullptr))
        return fail(error);
    return true;
}

unsigned long move_file_retrying(const std::wstring& from, const std::wstring& to,
                                 unsigned long flags) {
    for (DWORD wait_ms = 1;; wait_ms *= 2) {
        if (MoveFileExW(from.c_str(), to.c_str(), flags))
            return 0;
        const DWORD code = GetLastError();
        const bool passing = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
                             code == ERROR_ACCESS_DENIED;
        if (!passing || wait_ms > 256)
            return code;
        Sleep(wait_ms);
    }
}

bool rename_file(const std::string& from, const std::string& to, std::string* error) {
    if (DWORD code = move_file_retrying(widen(from), widen(to), MOVEFILE_REPLACE_EXISTING))
        return fail(error, code);
    return true;
}

// There is no check in advance here; commit_together goes straight on to keep_aside, and a refusal
// by the system shows up when the link or rename is tried.
bool replaceable(const std::string&, std::string*) {
    return true;
}

void File::reset() {
    if (handle_ != kNone)
        CloseHandle(as_handle(handle_));
    handle_ = kNone;
}

// Reads until `n` bytes have arrived or the input ends, so a short count with a true result means
// end of input. `*got` is set on failure too, to the bytes read before it.
bool File::read(void* data, size_t n, size_t* got, std::string* error) {
    auto* p = static_cast<uint8_t*>(data);
    size_t done = 0;
    while (done < n) {
        // ReadFile takes a 32-bit count, so large requests go in pieces of at most 1 GiB: 2.5 GiB
        // takes pieces of 1, 1 and 0.5 GiB when each is filled.
        DWORD want = n - done > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n - done);
        DWORD r = 0;
        if (!ReadFile(as_handle(handle_), p + done, want, &r, nullptr)) {
            DWORD code = GetLastError();
            // A pipe whose writer has closed its end reports ERROR_BROKEN_PIPE. For a reader that
            // is the normal end of the data, not a failure.
            if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF)
                break;
            *got = done;
            return fail(error, code);
        }
        if (r == 0)
            break;
        done += r;
    }
    *got = done;
    return true;
}

bool File::write(const void* data, size_t n, std::string* error) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
        DWORD w = 0;
        if (!WriteFile(as_handle(handle_), p, want, &w, nullptr))
            return fail(error);
        // WriteFile may take fewer bytes than asked, so the loop moves on by what was written, not
        // by what was wanted.
        p += w;
        n -= w;
    }
    return true;
}

bool File::write_at(uint64_t offset, const void* data, size_t n, std::string* error) {
    // A synchronous handle moves its file pointer with an offset write; it goes back after.
    LARGE_INTEGER here{}, zero{};
    if (!SetFilePointerEx(as_handle(handle_), zero, &here, FILE_CURRENT))
        return fail(error);
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
        OVERLAPPED at{};
        // The 64-bit offset is split into halves: 0x100000005 gives Offset 5 and OffsetHigh 1. It
        // grows with each piece, so data over 1 GiB lands in one unbroken run.
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD w = 0;
        if (!WriteFile(as_handle(handle_), p, want, &w, &at))
            return fail(error);
        p += w;
        n -= w;
        offset += w;
    }
    if (!SetFilePointerEx(as_handle(handle_), here, nullptr, FILE_BEGIN))
        return fail(error);
    return true;
}

bool File::close(std::string* error) {
    if (handle_ == kNone)
        return true;
    // The member is emptied before the close, so that a failed CloseHandle is not followed by a
    // second one on the same handle from the destructor.
    HANDLE h = as_handle(std::exchange(handle_, kNone));
    if (!CloseHandle(h))
        return fail(error);
    return true;
}

namespace {

// What `path` is (kind_of's words, empty for a regular file), asked with an open that has
// no read access, so a pipe or device is identified before anything could wait on it.
bool kind_at(const std::string& path, std::string* kind, std::string* error) {
    HANDLE probe = open_for_attributes(path);
    if (probe == INVALID_HANDLE_VALUE)
        return fail(error);
    *kind = kind_of(probe);
    CloseHandle(probe);
    return true;
}

// Opens `path` for reading, letting others read, write and delete it meanwhile.
HANDLE open_for_reading(const std::string& path) {
    return CreateFileW(widen(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// Members are set only once every step has succeeded, so a failed open leaves an earlier input as
// it was.
bool InputFile::open(const std::string& path, std::string* error) {
    std::string kind;
    if (!kind_at(path, &kind, error))
        return false;
    if (!kind.empty()) {
        *error = "it is " + kind + ", not a regular file";
        return false;
    }
    HANDLE h = open_for_reading(path);
    if (h == INVALID_HANDLE_VALUE)
        return fail(error);
    // File owns the handle from here, so the early return below closes it.
    File file(as_int(h));
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info))
        return fail(error);
    file_ = std::move(file);
    size_ = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    // The size found at open is the limit for all later reads: InputFile::read counts left_ down
    // and never goes past it, even if the file grows.
    left_ = size_;
    mtime_ = seconds_of(info.ftLastWriteTime);
    return true;
}

// Regular files go to read_file with `file_limit`; pipes have no size to ask for, so they are read
// to their end under `pipe_limit`. Other kinds are refused before any open for reading.
bool read_small_input(const std::string& path, uint64_t file_limit, size_t pipe_limit,
                      std::vector<uint8_t>* out, std::string* error) {
    std::string kind;
    if (!kind_at(path, &kind, error))
        return false;
    if (kind.empty())
        return read_file(path, out, error, file_limit);
    if (kind != "a pipe") {
        *error = "it is " + kind + ", not a regular file or pipe";
        return false;
    }
    HANDLE h = open_for_reading(path);
    if (h == INVALID_HANDLE_VALUE)
        return fail(error);
    File file(as_int(h));
    // One byte more than allowed is asked for, to tell a full pipe from one that is too long. With
    // a limit of 4 the buffer holds 5: 4 bytes read are accepted, 5 are refused.
    out->assign(pipe_limit + 1, 0);
    size_t got = 0;
    if (!file.read(out->data(), out->size(), &got, error))
        return false;
    if (got > pipe_limit) {
        out->clear();
        *error = "it holds more than " + std::to_string(pipe_limit) + " bytes";
        return false;
    }
    out->resize(got);
    return true;
}

// A regular or missing target is written through a new temporary file beside it, which commit
// renames over it. A pipe or device cannot be replaced that way, so it is opened and written
// directly. Whatever an earlier open left uncommitted is discarded first.
bool OutputFile::open(const std::string& path, LinkPolicy policy, std::string* error) {
    (void)policy;  // Windows links are reparse points that rename replaces; both policies agree.
    discard();
    file_ = File();
    target_ = path;
    direct_ = false;
    keep_mode_ = false;
    HANDLE probe = open_for_attributes(path);
    if (probe != INVALID_HANDLE_VALUE) {
        std::string kind = kind_of(probe);
        CloseHandle(probe);
        if (kind == "a directory") {
            *error = "it is a directory";
            return false;
        }
        if (!kind.empty()) {
            HANDLE h =
                CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE)
                return fail(error);
            file_ = File(as_int(h));
            direct_ = true;
            return true;
        }
    }
    const unsigned long pid = GetCurrentProcessId();
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        std::string name = temp_name(target_, pid, next_temp_number(attempt > 0));
        // CREATE_NEW fails if the name is taken, so two writers cannot share a temporary file, and
        // share mode 0 keeps others from opening it until it is closed.
        HANDLE h = CreateFileW(widen(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            file_ = File(as_int(h));
            // Recorded only after the file was created here, since discard deletes whatever temp_
            // names.
            temp_ = name;
            return true;
        }
        DWORD code = GetLastError();
        // Only a taken name is worth another try; a missing directory or denied access would fail
        // the same way under the next name.
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS)
            return fail(error, code);
    }
    return fail(error, ERROR_FILE_EXISTS);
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
    bool ok = file_.close(error);
    if (ok) {
        if (DWORD code =
                move_file_retrying(widen(temp_), widen(target_), MOVEFILE_REPLACE_EXISTING))
            ok = fail(error, code);
    }
    if (!ok) {
        discard();
        return false;
    }
    temp_.clear();
    return true;
}

void OutputFile::discard() {
    // Closed first, because the temporary file is opened without delete sharing and could not be
    // deleted under its own handle. Calling discard again is harmless, as temp_ is empty by then.
    file_ = File();
    if (!temp_.empty())
        DeleteFileW(widen(temp_).c_str());
    temp_.clear();
    direct_ = false;
}

bool remove_file(const std::string& path, std::string* error) {
    if (!DeleteFileW(widen(path).c_str()))
        return fail(error);
    return true;
}

// Asks about the name itself: a directory counts, and so does a link whose target is gone. Any
// failure to read the attributes gives false.
bool file_exists(const std::string& path) {
    return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// An empty result means either a regular file or a path that could not be opened; the caller
// cannot tell the two apart.
std::string non_regular_kind(const std::string& path) {
    HANDLE h = open_for_attributes(path);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    std::string kind = kind_of(h);
    CloseHandle(h);
    return kind;
}

bool file_size(const std::string& path, uint64_t* size, std::string* error) {
    HANDLE h = open_for_attributes(path);
    if (h == INVALID_HANDLE_VALUE)
        return fail(error);
    std::string kind = kind_of(h);
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = kind.empty() && GetFileInformationByHandle(h, &info);
    // Saved before CloseHandle, which may change the last error. The code is used only when the
    // information call itself failed; for another kind of file that call is skipped.
    DWORD code = GetLastError();
    CloseHandle(h);
    if (!kind.empty()) {
        if (error != nullptr)
            *error = "it is " + kind + ", not a regular file";
        return false;
    }
    if (!ok)
        return fail(error, code);
    *size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    return true;
}

bool file_mtime(const std::string& path, int64_t* seconds, std::string* error) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data))
        return fail(error);
    *seconds = seconds_of(data.ftLastWriteTime);
    return true;
}

// Asks only for the right to change attributes and shares everything, so it can work while others
// have the file open. The backup flag lets it take a directory too.
bool set_file_mtime(const std::string& path, int64_t seconds) {
    HANDLE h = CreateFileW(widen(path).c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    FILETIME ft = filetime_of(seconds);
    // The creation time is left as it is; the access time and the write time both get the new
    // value.
    bool ok = SetFileTime(h, nullptr, &ft, &ft) != 0;
    CloseHandle(h);
    return ok;
}

bool output_target(const std::string& path, LinkPolicy, std::string* target, std::string*) {
    // A rename replaces a link itself: both policies write to the name that was given.
    *target = path;
    return true;
}

// Two paths name one file when volume serial number and file index both agree, whatever their
// spelling, which also finds hard links. `*id` is untouched on failure.
bool file_id(const std::string& path, FileId* id, bool follow_links) {
    HANDLE h = open_for_attributes(path, follow_links);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok)
        return false;
    id->device = info.dwVolumeSerialNumber;
    id->index = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return true;
}

// False also when either path cannot be opened, so false does not prove that two different files
// exist.
bool same_file(const std::string& a, const std::string& b) {
    FileId x, y;
    return file_id(a, &x) && file_id(b, &y) && x == y;
}

bool is_standard_output(const std::string& path) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    // A console or pipe has no file identity to compare, so only output redirected to a disk file
    // can match.
    if (out == INVALID_HANDLE_VALUE || out == nullptr || GetFileType(out) != FILE_TYPE_DISK)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    FileId id;
    if (GetFileInformationByHandle(out, &info) == 0 || !file_id(path, &id))
        return false;
    return id == FileId{info.dwVolumeSerialNumber,
                        static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}

void binary_standard_output() {
    // Flushed first, so text already buffered goes out under the old mode. Afterwards "\n" stays
    // one byte instead of becoming "\r\n".
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

bool resolved_path(const std::string& path, std::string* out, std::string* error) {
    HANDLE h = open_for_attributes(path);
    if (h == INVALID_HANDLE_VALUE)
        return fail(error);
    std::wstring buf(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), 0);
    // When the buffer is too small the result is the size needed, terminator included; otherwise
    // it is the length without it. A 300-character path returns 301, the buffer grows to 302, and
    // the second call returns 300.
    if (n >= buf.size()) {
        buf.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), 0);
    }
    DWORD code = GetLastError();
    CloseHandle(h);
    if (n == 0 || n >= buf.size())
        return fail(error, code);
    buf.resize(n);
    *out = narrow(buf);
    return true;
}

std::FILE* open_file(const std::string& path, const char* mode) {
    std::string m(mode);
    // Adds binary mode when the caller left it out, so "w" opens as "wb" and line ends are not
    // translated. A null result means the open failed.
    if (m.find('b') == std::string::npos)
        m += 'b';
    return _wfopen(widen(path).c_str(), widen(m).c_str());
}

}  // namespace platform
