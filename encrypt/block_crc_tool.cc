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

namespace {

// The file a write to `out` would replace: where a typed link leads, or a derived name
// itself.
bool written_id(const Output& out, platform::FileId* id) {
    return platform::file_id(out.path, id, out.policy == platform::LinkPolicy::follow);
}

}  // namespace

std::string convert_file(const std::string& input, const Output& crc_output,
                         const Output& scrambled_output) {
    // By identity as well as by text: "./fw.bin", a link and a hard link are the input too.
    platform::FileId in_id, crc_id, scrambled_id;
    const bool have_input = platform::file_id(input, &in_id);
    const bool have_crc = written_id(crc_output, &crc_id);
    const bool have_scrambled = written_id(scrambled_output, &scrambled_id);
    if (crc_output.path == input || (have_input && have_crc && crc_id == in_id))
        return crc_output.path + ": output would replace its own input";
    if (scrambled_output.path == input || (have_input && have_scrambled && scrambled_id == in_id))
        return scrambled_output.path + ": output would replace its own input";
    if (crc_output.path == scrambled_output.path ||
        (have_crc && have_scrambled && crc_id == scrambled_id)) {
        return crc_output.path + ": both outputs would be written to the same file";
    }
    std::vector<uint8_t> data;
    std::string error;
    // ceil(n / 32) * 34 must fit in memory sizes; only an absurd input can fail this.
    const uint64_t limit = (SIZE_MAX / BLOCK_CRC_BLOCK) * BLOCK_CRC_DATA - BLOCK_CRC_DATA;
    if (!platform::read_file(input, &data, &error, limit))
        return input + ": cannot read: " + error;
    std::vector<uint8_t> crc_form = block_crc_form(data);
    std::vector<uint8_t> scrambled = scrambled_form(data);
    // Both new files are whole before either takes its name, so a failure leaves no new
    // result and every earlier file as it was.
    platform::OutputFile crc_file, scrambled_file;
    if (!crc_file.open(crc_output.path, crc_output.policy, &error) ||
        !crc_file.write(crc_form.data(), crc_form.size(), &error)) {
        return crc_output.path + ": cannot write: " + error;
    }
    if (!scrambled_file.open(scrambled_output.path, scrambled_output.policy, &error) ||
        !scrambled_file.write(scrambled.data(), scrambled.size(), &error)) {
        return scrambled_output.path + ": cannot write: " + error;
    }
    if (!crc_file.commit(&error))
        return crc_output.path + ": cannot write: " + error;
    if (!scrambled_file.commit(&error))
        return scrambled_output.path + ": cannot write: " + error;
    return {};
}

}  // namespace encrypt_tool
