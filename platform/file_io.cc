#include "platform/file_io.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <windows.h>
#include <process.h>
#include <sys/utime.h>
#include "platform/utf8.h"
#else
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>
#endif

namespace platform {
namespace {

std::string binary_mode(const char* mode) {
    std::string m(mode);
    if (m.find('b') == std::string::npos) m += 'b';
    return m;
}

#ifdef _WIN32
using stat_record = struct _stat64;
int stat_path(const std::string& path, stat_record* st) { return _wstat64(widen(path).c_str(), st); }
#else
using stat_record = struct stat;
int stat_path(const std::string& path, stat_record* st) { return ::stat(path.c_str(), st); }
#endif

bool is_regular(const std::string& path) {
    stat_record st;
    return stat_path(path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG;
}

// Writes and closes `f`; true only when every byte reached the file.
bool write_and_close(std::FILE* f, const void* data, size_t size) {
    bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    if (std::fflush(f) != 0) ok = false;
    int saved = errno;
    if (std::fclose(f) != 0) ok = false;
    if (!ok && errno == 0) errno = saved != 0 ? saved : EIO;
    return ok;
}

std::FILE* create_exclusive(const std::string& path) {
#ifdef _WIN32
    std::wstring w = widen(path);
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        errno = (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) ? EEXIST
                : (code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND) ? ENOENT
                : (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL) ? ENOSPC
                                                                            : EACCES;
        return nullptr;
    }
    CloseHandle(h);
    return _wfopen(w.c_str(), L"wb");
#else
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) ::close(fd);
    return f;
#endif
}

bool rename_over(const std::string& from, const std::string& to) {
#ifdef _WIN32
    if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    errno = EACCES;
    return false;
#else
    return std::rename(from.c_str(), to.c_str()) == 0;
#endif
}

}  // namespace

std::FILE* open_file(const std::string& path, const char* mode) {
#ifdef _WIN32
    return _wfopen(widen(path).c_str(), widen(binary_mode(mode)).c_str());
#else
    return std::fopen(path.c_str(), binary_mode(mode).c_str());
#endif
}

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
    std::FILE* f = open_file(path, "rb");
    if (f == nullptr) return false;
    out->clear();
    uint8_t chunk[1 << 16];
    uint64_t expected = 0;
    if (file_size(path, &expected)) out->reserve(static_cast<size_t>(expected));
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok && errno == 0) errno = EIO;
    return ok;
}

bool write_file_direct(const std::string& path, const void* data, size_t size) {
    std::FILE* f = open_file(path, "wb");
    if (f == nullptr) return false;
    if (write_and_close(f, data, size)) return true;
    int saved = errno;
    // Only a regular file can hold a partial result; devices and pipes are left alone.
    if (is_regular(path)) remove_file(path);
    errno = saved;
    return false;
}

bool write_file_replacing(const std::string& path, const void* data, size_t size) {
    stat_record st;
    if (stat_path(path, &st) == 0 && (st.st_mode & S_IFMT) != S_IFREG) {
        // A device or pipe cannot be replaced by a rename beside it.
        return write_file_direct(path, data, size);
    }
    static unsigned counter = 0;
#ifdef _WIN32
    unsigned long pid = static_cast<unsigned long>(_getpid());
#else
    unsigned long pid = static_cast<unsigned long>(::getpid());
#endif
    std::FILE* f = nullptr;
    std::string temp;
    for (int attempt = 0; attempt < 100 && f == nullptr; ++attempt) {
        temp = path + ".tmp-" + std::to_string(pid) + "-" + std::to_string(counter++);
        f = create_exclusive(temp);
        if (f == nullptr && errno != EEXIST) return false;
    }
    if (f == nullptr) return false;
    if (!write_and_close(f, data, size) || !rename_over(temp, path)) {
        int saved = errno;
        remove_file(temp);
        errno = saved;
        return false;
    }
    return true;
}

bool remove_file(const std::string& path) {
#ifdef _WIN32
    return _wremove(widen(path).c_str()) == 0;
#else
    return std::remove(path.c_str()) == 0;
#endif
}

bool file_exists(const std::string& path) {
    stat_record st;
    return stat_path(path, &st) == 0;
}

bool file_size(const std::string& path, uint64_t* size) {
    stat_record st;
    if (stat_path(path, &st) != 0) return false;
    if ((st.st_mode & S_IFMT) != S_IFREG) {
        errno = EINVAL;
        return false;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool file_mtime(const std::string& path, int64_t* seconds) {
    stat_record st;
    if (stat_path(path, &st) != 0) return false;
    *seconds = static_cast<int64_t>(st.st_mtime);
    return true;
}

bool set_file_mtime(const std::string& path, int64_t seconds) {
#ifdef _WIN32
    struct __utimbuf64 times = {static_cast<__time64_t>(seconds), static_cast<__time64_t>(seconds)};
    return _wutime64(widen(path).c_str(), &times) == 0;
#else
    struct utimbuf times = {static_cast<time_t>(seconds), static_cast<time_t>(seconds)};
    return ::utime(path.c_str(), &times) == 0;
#endif
}

std::string error_text(int errnum) { return std::strerror(errnum); }

}  // namespace platform
