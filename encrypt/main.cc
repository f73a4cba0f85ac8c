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
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "encrypt/block_crc_tool.h"
#include "lib/layout/flash_layout.h"
#include "platform/file_io.h"
#include "platform/path.h"
#include "platform/utf8.h"

namespace {

constexpr char kUsage[] = "usage: encrypt INPUT 0 0 0 0 | encrypt INPUT OUTPUT";

// Messages name paths from the command line as they were typed: control characters shown.
int fail(const std::string& message) {
    std::fprintf(stderr, "encrypt: %s\n", platform::escape_controls(message).c_str());
    return 1;
}

int run(const std::vector<std::string>& args) {
    if (args.size() != 3 && args.size() != 6) {
        return fail("expected 2 or 5 arguments, got " + std::to_string(args.size() - 1) + "; " +
                    kUsage);
    }
    const std::string& input = args[1];
    // The outputs are named like tarvik's intermediate files: by the input's stem.
    std::string why;
    std::optional<std::string> found = flash_layout::firmware_stem(input, &why);
    if (!found) {
        return fail(input +
                    ": input name shorter than four characters, so it gives no stem to name "
                    "the outputs by");
    }
    const std::string& stem = *found;
    encrypt_tool::Output crc_output;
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
        crc_output = {stem + "_crc.bin", platform::LinkPolicy::replace};
    } else {
        // A typed path, written through a link unless tarvik says it derived the name.
        crc_output = {args[2], platform::typed_output_policy(
                                   std::getenv(platform::DERIVED_OUTPUTS_VARIABLE))};
    }
    std::string error = encrypt_tool::convert_file(input, crc_output,
                                                   {stem + ".out", platform::LinkPolicy::replace});
    if (!error.empty())
        return fail(error);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform::open_standard_streams();
    platform::remove_temp_files_on_signals();
    try {
        return run(platform::utf8_arguments(argc, argv));
    } catch (const std::bad_alloc&) {
        return fail("not enough memory for the input");
    }
}
