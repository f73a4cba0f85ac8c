// encrypt: writes the block-CRC form of a file, the layout of block-CRC flash partitions.
//
//   encrypt IN K0 K1 K2 K3   writes STEM_crc.bin and STEM.out beside IN
//   encrypt IN OUT           writes OUT and STEM.out
//
// STEM is IN without its last four characters (normally ".bin"). K0..K3 are the words of
// the scrambling key; only the all-zero key ("0 0 0 0") is implemented. STEM.out holds the
// scrambled data. Nothing is printed on success; a failure prints one line on standard
// error, writes no output and ends with status 1.
#include <cstdio>
#include <string>
#include <vector>

#include "encrypt/block_crc_tool.h"
#include "platform/utf8.h"

namespace {

constexpr char kUsage[] = "usage: encrypt INPUT 0 0 0 0 | encrypt INPUT OUTPUT";

int fail(const std::string& message) {
    std::fprintf(stderr, "encrypt: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = platform::utf8_arguments(argc, argv);
    if (args.size() != 3 && args.size() != 6) {
        return fail("expected 2 or 5 arguments, got " + std::to_string(args.size() - 1) + "; " +
                    kUsage);
    }
    const std::string& input = args[1];
    std::string stem;
    if (!encrypt_tool::path_stem(input, &stem)) {
        return fail(input +
                    ": input name shorter than four characters, so it gives no stem to name "
                    "the outputs by");
    }
    std::string crc_output;
    if (args.size() == 6) {
        encrypt_tool::Key key{};
        for (size_t i = 0; i < key.size(); ++i) {
            const std::string& text = args[2 + i];
            if (!encrypt_tool::parse_key_word(text, &key[i])) {
                return fail("key word " + std::to_string(i + 1) + " \"" + text +
                            "\" is not a 32-bit number; " + kUsage);
            }
        }
        if (!encrypt_tool::key_supported(key)) {
            return fail("only the all-zero key (0 0 0 0) is supported; got \"" + args[2] + " " +
                        args[3] + " " + args[4] + " " + args[5] + "\"");
        }
        crc_output = stem + "_crc.bin";
    } else {
        crc_output = args[2];
    }
    std::string error = encrypt_tool::convert_file(input, crc_output, stem + ".out");
    if (!error.empty())
        return fail(error);
    return 0;
}
