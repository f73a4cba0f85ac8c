#include <windows.h>

#include "platform/file_io.h"
#include "platform/file_io_internal.h"
#include "platform/new_file.h"
#include "platform/utf8.h"

namespace platform {

bool create_new_file(const std::string& path, const void* data, size_t size, bool,
                     std::string* error) {
    const std::wstring target = widen(path);
    if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
        *error = "it exists already";
        return false;
    }
    std::wstring temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (unsigned counter = 0; h == INVALID_HANDLE_VALUE && counter < 100; ++counter) {
        temp = widen(temp_name(path, GetCurrentProcessId(), counter));
        h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            *error = "cannot create a temporary file: " + windows_error_text(GetLastError());
            return false;
        }
    }
    if (h == INVALID_HANDLE_VALUE) {
        *error = "no free temporary name";
        return false;
    }
    bool ok = true;
    const char* p = static_cast<const char*>(data);
    while (ok && size > 0) {
        const DWORD piece = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        ok = WriteFile(h, p, piece, &written, nullptr) && written == piece;
        p += piece;
        size -= piece;
    }
    ok = FlushFileBuffers(h) && ok;
    ok = CloseHandle(h) && ok;
    if (!ok)
        *error = "cannot write the file";
    // Without MOVEFILE_REPLACE_EXISTING the move fails on a name that was taken meanwhile.
    if (ok) {
        if (DWORD code = move_file_retrying(temp, target, MOVEFILE_WRITE_THROUGH)) {
            *error = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS
                         ? "it exists already"
                         : "cannot give the file its name: " + windows_error_text(code);
            ok = false;
        }
    }
    if (!ok)
        DeleteFileW(temp.c_str());
    return ok;
}

}  // namespace platform
