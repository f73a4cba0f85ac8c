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

namespace encrypt_tool {

using Key = std::array<uint32_t, 4>;

// True when `key` is one this tool can scramble with (only the all-zero key).
bool key_supported(const Key& key);

// Reads a key word: decimal digits, or hexadecimal digits after 0x or 0X, at most 32 bits.
// Returns false, leaving `word` alone, for any other text.
bool parse_key_word(const std::string& text, uint32_t* word);

// The path `path` without its last four characters (UTF-8 sequences counted as one
// character), the stem the output names are made from. Returns false when the path holds
// fewer than four characters after its last directory separator ("/", on Windows also
// "\"), since the outputs would then not lie beside the input.
bool path_stem(const std::string& path, std::string* stem);

// Returns the scrambled form of `data` under the all-zero key: the data followed by 0xFF
// bytes up to a multiple of 32 bytes (nothing for no data). Allocates the result.
std::vector<uint8_t> scrambled_form(const std::vector<uint8_t>& data);

// Returns the block-CRC form of `data`: block_crc_size(data.size()) bytes, the last short
// block filled with 0xFF before its CRC. Allocates the result.
std::vector<uint8_t> block_crc_form(const std::vector<uint8_t>& data);

// Reads the file `input` and writes its block-CRC form to `crc_output` and its scrambled
// form to `scrambled_output` (UTF-8 paths; both files are replaced whole, never left
// half-written). Returns an empty text on success, otherwise one line naming the file at
// fault; then neither output holds a new result (the first output is deleted again when
// the second cannot be written). Refuses output paths that equal the input or each other.
std::string convert_file(const std::string& input, const std::string& crc_output,
                         const std::string& scrambled_output);

}  // namespace encrypt_tool
