// Consoles on Windows.
#include <windows.h>

#include <io.h>

#include "platform/terminal.h"

namespace platform {

namespace {

// The console behind `stream`, or null when it has none.
HANDLE console_of(std::FILE* stream) {
    const intptr_t handle = _get_osfhandle(_fileno(stream));
    // A stream whose descriptor has no open handle counts as no console.
    if (handle == -1)
        return nullptr;
    HANDLE h = reinterpret_cast<HANDLE>(handle);
    DWORD mode = 0;
    // GetConsoleMode fails on files and pipes, so its success is the test; the mode read is
    // dropped.
    return GetConsoleMode(h, &mode) ? h : nullptr;
}

}  // namespace

bool is_terminal(std::FILE* stream) {
    return console_of(stream) != nullptr;
}

bool enable_colour(std::FILE* stream) {
    HANDLE h = console_of(stream);
    if (h == nullptr)
        return false;
    DWORD mode = 0;
    if (!GetConsoleMode(h, &mode))
        return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0)
        return true;
    // The flag is added to the bits just read, so the console's other modes stay.
    return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace platform
