#include "encrypt/block_crc_tool.h"

#include <algorithm>
#include <cstddef>

#include "lib/block_crc/block_crc.h"
#include "platform/file_io.h"
#include "platform/path.h"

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
        return platform::cut_name(crc_output.path) + ": output would replace its own input";
    if (scrambled_output.path == input || (have_input && have_scrambled && scrambled_id == in_id))
        return platform::cut_name(scrambled_output.path) + ": output would replace its own input";
    if (crc_output.path == scrambled_output.path ||
        (have_crc && have_scrambled && crc_id == scrambled_id)) {
        return platform::cut_name(crc_output.path) +
               ": both outputs would be written to the same file";
    }
    // A typed output may be a link to a name that is still to be written, such as the
    // derived side output: compared by where it leads, not by what exists there now.
    if (platform::same_output(crc_output.path, crc_output.policy, scrambled_output.path,
                              scrambled_output.policy))
        return platform::cut_name(crc_output.path) +
               ": both outputs would be written to the same file";
    std::string error;
    platform::InputFile in;
    if (!in.open(input, &error))
        return platform::cut_name(input) + ": cannot read: " + error;
    // Both new files are whole before either takes its name, so a failure leaves no new
    // result and every earlier file as it was.
    platform::OutputFile crc_file, scrambled_file;
    if (!crc_file.open(crc_output.path, crc_output.policy, &error))
        return platform::cut_name(crc_output.path) + ": cannot write: " + error;
    if (!scrambled_file.open(scrambled_output.path, scrambled_output.policy, &error))
        return platform::cut_name(scrambled_output.path) + ": cannot write: " + error;

    // The input streams through one buffer: its whole blocks (the last filled with 0xFF) are
    // the scrambled form, and their block-CRC form goes to the other file.
    constexpr size_t kChunk = 8192 * BLOCK_CRC_DATA;  // 256 KiB, whole blocks
    std::vector<uint8_t> data(kChunk), form(kChunk / BLOCK_CRC_DATA * BLOCK_CRC_BLOCK);
    for (uint64_t left = in.size(); left > 0;) {
        size_t want = left < kChunk ? static_cast<size_t>(left) : kChunk;
        size_t got = 0;
        if (!in.read(data.data(), want, &got, &error))
            return platform::cut_name(input) + ": cannot read: " + error;
        if (got != want)
            return platform::cut_name(input) + ": cannot read: it changed while it was read";
        left -= got;
        size_t whole = (got + BLOCK_CRC_DATA - 1) / BLOCK_CRC_DATA * BLOCK_CRC_DATA;
        std::fill(data.begin() + static_cast<ptrdiff_t>(got),
                  data.begin() + static_cast<ptrdiff_t>(whole), uint8_t{0xFF});
        block_crc_encode(data.data(), whole, form.data());
        if (!scrambled_file.write(data.data(), whole, &error))
            return platform::cut_name(scrambled_output.path) + ": cannot write: " + error;
        if (!crc_file.write(form.data(), whole / BLOCK_CRC_DATA * BLOCK_CRC_BLOCK, &error))
            return platform::cut_name(crc_output.path) + ": cannot write: " + error;
    }
    if (!crc_file.commit(&error))
        return platform::cut_name(crc_output.path) + ": cannot write: " + error;
    if (!scrambled_file.commit(&error))
        return platform::cut_name(scrambled_output.path) + ": cannot write: " + error;
    return {};
}

}  // namespace encrypt_tool
