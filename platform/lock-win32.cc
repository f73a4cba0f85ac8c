// Inter-process locks on Windows: a mutex in the per-logon Local\ namespace, named by the
// directory's identity (volume serial number and file index).
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/lock.h"
#include "platform/utf8.h"

namespace platform {

bool DirectoryLock::open_lock(const std::string& dir, File* /*anchor*/, File* handle,
                              std::string* error) {
    HANDLE d =
        CreateFileW(widen(dir).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (d == INVALID_HANDLE_VALUE) {
        *error = windows_error_text(GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    bool ok = GetFileInformationByHandle(d, &info) != 0;
    DWORD code = GetLastError();
    CloseHandle(d);
    if (!ok) {
        *error = windows_error_text(code);
        return false;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        *error = "it is not a directory";
        return false;
    }
    wchar_t name[96];
    std::swprintf(name, sizeof name / sizeof name[0], L"Local\\sorva-tools-dir-%08lx-%08lx%08lx",
                  static_cast<unsigned long>(info.dwVolumeSerialNumber),
                  static_cast<unsigned long>(info.nFileIndexHigh),
                  static_cast<unsigned long>(info.nFileIndexLow));
    HANDLE m = CreateMutexW(nullptr, FALSE, name);
    if (m == nullptr) {
        *error = windows_error_text(GetLastError());
        return false;
    }
    *handle = File(reinterpret_cast<intptr_t>(m));
    return true;
}

int DirectoryLock::try_lock(const File& handle, std::string* error) {
    switch (WaitForSingleObject(reinterpret_cast<HANDLE>(handle.native()), 0)) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED:  // its holder died: the lock is free and now ours
            return 1;
        case WAIT_TIMEOUT:
            return 0;
        default:
            *error = windows_error_text(GetLastError());
            return -1;
    }
}

bool DirectoryLock::still_named(const std::string&, const File&, const File&, bool) {
    // The mutex is named by the directory's identity: no name can lead elsewhere.
    return true;
}

void DirectoryLock::unlock(File& /*anchor*/, File& handle) {
    ReleaseMutex(reinterpret_cast<HANDLE>(handle.native()));
    handle = File();
}

}  // namespace platform
