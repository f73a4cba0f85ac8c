// Whether output goes to a person at a terminal, and whether that terminal shows colour.
#pragma once

#include <cstdio>

namespace platform {

// True when `stream` is connected to a terminal (on Windows, a console), false for a file,
// a pipe or a device. Cannot fail.
bool is_terminal(std::FILE* stream);

// Prepares the terminal behind `stream` for ANSI colour sequences and says whether it shows
// them: on POSIX systems every terminal does; a Windows console does once its virtual
// terminal processing is switched on, which this does (Windows 10 and later). False when
// `stream` is no terminal or the console cannot be switched. Cannot fail otherwise.
bool enable_colour(std::FILE* stream);

}  // namespace platform
