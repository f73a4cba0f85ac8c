// The work of the encrypt tool: a file's block-CRC form and its scrambled form.
//
// The tool takes a scrambling key of four words. Only the all-zero key is implemented;
// under it the scrambled form is the data unchanged, filled with 0xFF to whole 32-byte
// blocks, and the block-CRC form is made of those same blocks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_io.h"

namespace encrypt_tool {

using Key = std::array<uint32_t, 4>;

// True when `key` is one this tool can scramble with (only the all-zero key).
bool key_supported(const Key& key);

// Reads a key word: decimal digits, or hexadecimal digits after 0x or 0X, at most 32 bits.
// Returns false, leaving `word` alone, for any other text.
bool parse_key_word(const std::string& text, uint32_t* word);

// An output path and how a link standing there is treated: written through for a path the
// user typed, replaced for a name the tool derives itself.
struct Output {
    std::string path;
    platform::LinkPolicy policy = platform::LinkPolicy::replace;
};

// Reads the regular file `input` and writes its block-CRC form to `crc_output` (the input's
// 32-byte blocks, the last filled with 0xFF, each followed by its CRC-16) and its scrambled
// form to `scrambled_output` (under the all-zero key: the same filled blocks without their
// CRCs). The input streams through buffers of a few hundred KiB, whatever its size. (UTF-8
// paths; both files are replaced whole, never
// left half-written, and both are complete before either takes its name). Returns an
// empty text on success, otherwise one line naming the file at fault (cut as
// platform::cut_name cuts long names); then neither output
// holds a new result and every earlier file is as it was, except in the rare case that
// the second rename fails after the first. Refuses, before reading anything, output paths
// that are the input or each other, by text or by identity (links, "./"), including a link
// to a name that does not exist yet (platform::same_output).
std::string convert_file(const std::string& input, const Output& crc_output,
                         const Output& scrambled_output);

}  // namespace encrypt_tool
