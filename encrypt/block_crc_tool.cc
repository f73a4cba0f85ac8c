#include "encrypt/block_crc_tool.h"

#include <cerrno>

#include "platform/file_io.h"
#include "platform/path.h"
#include "tarvik/block_crc.h"

namespace encrypt_tool {

bool key_supported(const Key& key) {
    for (uint32_t word : key) {
        if (word != 0)
            return false;
    }
    return true;
}

bool parse_key_word(const std::string& text, uint32_t* word) {
    unsigned base = 10;
    size_t at = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        at = 2;
    }
    if (at >= text.size())
        return false;
    uint64_t value = 0;
    for (; at < text.size(); ++at) {
        char c = text[at];
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        value = value * base + d;
        if (value > 0xFFFFFFFFu)
            return false;
    }
    *word = static_cast<uint32_t>(value);
    return true;
}

bool path_stem(const std::string& path, std::string* stem) {
    size_t end = path.size();
    for (int chars = 0; chars < 4; ++chars) {
        if (end == 0)
            return false;
        // Step back over continuation bytes to the start of the character.
        do {
            --end;
        } while (end > 0 && (static_cast<unsigned char>(path[end]) & 0xC0) == 0x80);
        if (platform::is_path_separator(path[end]))
            return false;
    }
    *stem = path.substr(0, end);
    return true;
}

std::vector<uint8_t> scrambled_form(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(data);
    size_t tail = data.size() % BLOCK_CRC_DATA;
    if (tail != 0)
        out.resize(data.size() + BLOCK_CRC_DATA - tail, 0xFF);
    return out;
}

std::vector<uint8_t> block_crc_form(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(block_crc_size(data.size()));
    block_crc_encode(data.data(), data.size(), out.data());
    return out;
}

std::string convert_file(const std::string& input, const std::string& crc_output,
                         const std::string& scrambled_output) {
    if (crc_output == input || scrambled_output == input) {
        const std::string& clash = crc_output == input ? crc_output : scrambled_output;
        return clash + ": output would replace its own input";
    }
    if (crc_output == scrambled_output) {
        return crc_output + ": both outputs would be written to the same file";
    }
    std::vector<uint8_t> data;
    if (!platform::read_file(input, &data)) {
        return input + ": cannot read: " + platform::error_text(errno);
    }
    // ceil(n / 32) * 34 must fit in memory sizes; only an absurd input can fail this.
    if (data.size() > (SIZE_MAX / BLOCK_CRC_BLOCK) * BLOCK_CRC_DATA - BLOCK_CRC_DATA) {
        return input + ": too large";
    }
    std::vector<uint8_t> crc_form = block_crc_form(data);
    std::vector<uint8_t> scrambled = scrambled_form(data);
    if (!platform::write_file_replacing(crc_output, crc_form.data(), crc_form.size())) {
        return crc_output + ": cannot write: " + platform::error_text(errno);
    }
    if (!platform::write_file_replacing(scrambled_output, scrambled.data(), scrambled.size())) {
        std::string message = scrambled_output + ": cannot write: " + platform::error_text(errno);
        platform::remove_file(crc_output);
        return message;
    }
    return {};
}

}  // namespace encrypt_tool
