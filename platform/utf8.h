// Text conversions at the edge of the operating system.
//
// Inside the tool chain every path and argument is UTF-8 text. POSIX systems take such
// bytes as they are; Windows wants UTF-16, so these helpers convert there and are
// identities elsewhere.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The program's arguments as UTF-8 texts, argv[0] first. On Windows they are read again
// from the wide command line, since `argv` is in the ANSI code page and loses characters
// outside it. Elsewhere `argv` is copied unchanged.
std::vector<std::string> utf8_arguments(int argc, char** argv);

#ifdef _WIN32
// UTF-8 to UTF-16 and back. Invalid sequences become U+FFFD; nothing fails.
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);

// The system's text for a Windows error code (GetLastError()), without its final period
// and line end; "error N" when the system has none.
std::string windows_error_text(unsigned long code);
#endif

}  // namespace platform
