#include "zoxtool/unpack_names.h"

#include "platform/path.h"

namespace zoxtool {

namespace {

std::string harmless(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        out += plain ? c : '_';
    }
    return out;
}

}  // namespace

std::string UnpackNames::take(const std::string& name, const std::string& fallback,
                              const std::string& tag, const std::string& extension) {
    std::string base = harmless(name);
    if (base.find_first_not_of('.') == std::string::npos)
        base = harmless(fallback);
    std::string file = base + extension;
    // By the platform's rules for names: "App.bin" and "app.bin" are one file on Windows.
    auto used = [this](const std::string& f) {
        return taken_.count(platform::file_name_key(f)) != 0;
    };
    if (used(file))
        file = base + "-" + harmless(tag) + extension;
    for (unsigned n = 2; used(file); ++n)
        file = base + "-" + harmless(tag) + "-" + std::to_string(n) + extension;
    taken_.insert(platform::file_name_key(file));
    return file;
}

}  // namespace zoxtool
