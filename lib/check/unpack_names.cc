#include "lib/check/unpack_names.h"

#include <algorithm>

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
    auto used = [this](const std::string& f) {
        return std::find(taken_.begin(), taken_.end(), f) != taken_.end();
    };
    if (used(file))
        file = base + "-" + harmless(tag) + extension;
    for (unsigned n = 2; used(file); ++n)
        file = base + "-" + harmless(tag) + "-" + std::to_string(n) + extension;
    taken_.push_back(file);
    return file;
}

}  // namespace zoxtool
