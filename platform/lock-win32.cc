// Inter-process locks on Windows: LockFileEx on a file in the user's temporary directory.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/lock.h"
#include "platform/utf8.h"

namespace platform {

namespace {

std::string last_error_text() {
    return "error " + std::to_string(GetLastError());
}

}  // namespace

bool FileLock::directory(std::string* dir, std::string* error) {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) {
        *error = "no temporary directory: " + last_error_text();
        return false;
    }
    *dir = narrow(std::wstring(temp, n)) + "sorva-tools-locks";
    if (!CreateDirectoryW(widen(*dir).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        *error = *dir + ": " + last_error_text();
        return false;
    }
    return true;
}

bool FileLock::hold(const std::string& path, bool wait, File* held, std::string* error) {
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = path + ": " + last_error_text();
        return false;
    }
    File file(reinterpret_cast<intptr_t>(h));
    OVERLAPPED at{};
    DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (!LockFileEx(h, flags, 0, 1, 0, &at)) {
        if (!wait && GetLastError() == ERROR_LOCK_VIOLATION) {
            error->clear();
            return false;
        }
        *error = path + ": " + last_error_text();
        return false;
    }
    *held = std::move(file);
    return true;
}

}  // namespace platform
