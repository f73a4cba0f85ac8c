// The platform-neutral part of tarvik's operating-system layer.
#include <cstdlib>
#include <string>

#include "tarvik/system.h"

bool running_on_windows() {
    return platform_description().find("Windows") != std::string::npos;
}

bool key_wait_allowed() {
    const char* ci = std::getenv("CI");
    if (ci == nullptr)
        return true;
    std::string value = ci;
    // Folds ASCII letters by hand, so the locale plays no part: CI=FALSE and CI=False both allow
    // the wait, while CI=no or CI=1 forbids it.
    for (char& c : value) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return value.empty() || value == "0" || value == "false";
}
