// Packages and flash images made in memory the way quilver and tarvik make them, for the
// unit tests of the library's readers and zoxtool's reports.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/config/layout_reader.h"

namespace sorva_core::testing {

using Bytes = std::vector<uint8_t>;

// The AES key and IV the fixtures encrypt with.
extern const uint8_t kKey[32];
extern const uint8_t kIv[16];

// Deterministic bytes that do not compress.
Bytes noise(size_t n, uint32_t seed);
// Bytes that compress well: short runs and repeated phrases.
Bytes text_like(size_t n);

// A whole package file as quilver writes it for `algo` (compression none or QuickLZ,
// cipher none or AES-256 with kKey and kIv).
Bytes make_package(uint32_t algo, const Bytes& firmware, const char* part = "app",
                   const char* version = "1.0.2");

// Sets crc32 and info_crc32 of a package so that they fit its bytes again.
void refresh_crcs(Bytes& package);

// Little-endian 32-bit field access.
uint32_t get32(const Bytes& b, size_t at);
void put32(Bytes& b, size_t at, uint32_t v);

// A layout read from JSON text.
Layout layout_of(const std::string& json_text);

// Firmware files kept in memory, by path.
using Files = std::map<std::string, Bytes>;
FirmwareSource source_of(const Files& files);

// The flash image tarvik writes for `layout` with the firmware `files`.
Bytes make_image(const Layout& layout, const Files& files);

}  // namespace sorva_core::testing
