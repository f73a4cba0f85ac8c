// The parts of the inter-process lock that are the same on every platform.
#include "platform/lock.h"

#include <cstdio>

namespace platform {

std::string FileLock::file_name(const std::string& key) {
    // FNV-1a, 64 bits: a collision only makes two runs wait for each other.
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : key) h = (h ^ c) * 0x100000001B3ull;
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.lock", static_cast<unsigned long long>(h));
    return name;
}

std::string FileLock::lock_file(const std::string& key, std::string* error) {
    std::string dir;
    if (!directory(&dir, error))
        return {};
    return join_path(dir, file_name(key));
}

bool FileLock::take(const std::string& key, bool wait, std::string* error) {
    release();
    std::string path = lock_file(key, error);
    return !path.empty() && hold(path, wait, &file_, error);
}

}  // namespace platform
