// Configuration texts made to take long, shared by the hostile-input tests and their
// benchmark so that both measure the same inputs. Header only; each function returns a
// new text and never fails.
#pragma once

#include <cstddef>
#include <string>

namespace hostile_configs {

// Nested 20,000 levels deep, with the key "a" given twice at each level.
inline std::string nested_duplicates() {
    std::string text;
    for (int level = 0; level < 20000; ++level) text += R"({"a": 1, "a": )";
    return text + "1" + std::string(20000, '}');
}

// 60 levels deep, with 650 duplicates of the key "a" at each: 39,000 duplicate keys.
inline std::string many_duplicates() {
    std::string text;
    for (int level = 0; level < 60; ++level) {
        text += "{";
        for (int k = 0; k < 650; ++k) text += R"("a": 1, )";
        text += R"("a": )";
    }
    return text + "1" + std::string(60, '}');
}

// A configuration of `n` 8 KiB partitions of `firmware`, one after the other, or with
// `overlapping` all starting at 1 (so that each also warns of its alignment).
inline std::string sections(size_t n, bool overlapping, const std::string& firmware) {
    std::string text = R"({"magic": "SORV", "version": "1.0", "count": 1, "section": [)";
    for (size_t i = 0; i < n; ++i) {
        const size_t start = overlapping ? 1 : i * 0x2000;
        text += std::string(i ? "," : "") + R"({"partition": "p)" + std::to_string(i) +
                R"(", "firmware": ")" + firmware + R"(", "start_addr": ")" + std::to_string(start) +
                R"(", "size": "8K", "flash_name": "sorva_onchip"})";
    }
    return text + "]}";
}

}  // namespace hostile_configs
