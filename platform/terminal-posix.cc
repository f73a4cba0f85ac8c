// Terminals on POSIX systems.
#include <unistd.h>

#include "platform/terminal.h"

namespace platform {

bool is_terminal(std::FILE* stream) {
    return ::isatty(fileno(stream)) == 1;
}

bool enable_colour(std::FILE* stream) {
    return is_terminal(stream);
}

}  // namespace platform
