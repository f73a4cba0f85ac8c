// The block-CRC tool run as a child process, as tarvik runs it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/block_crc/block_crc.h"
#include "tests/support/test_support.h"

namespace {

using test_support::list_dir;
using test_support::read_bytes;
using test_support::run;
using test_support::RunResult;
using test_support::TempDir;
using test_support::tool;
using test_support::write_bytes;

// Puts the tool's path in front of `args` and runs it in the test's temporary directory, so the
// relative names in the tests mean files there.
RunResult encrypt(const TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {tool("encrypt")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, dir.path());
}

// Checks that `form` is the block-CRC form of `data`: whole 34-byte blocks, the data in
// order, a short last block filled with 0xFF, each block's CRC most significant byte first.
void expect_block_crc_form(const std::vector<uint8_t>& form, const std::vector<uint8_t>& data) {
    // Rounds up to whole blocks: 33 bytes give (33 + 31) / 32 = 2 blocks, so 68 bytes of output;
    // no data gives no blocks and an empty file.
    size_t blocks = (data.size() + 31) / 32;
    // The size must hold before the loop, which reads `form` through a bare pointer. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(form.size(), blocks * 34);
    for (size_t b = 0; b < blocks; ++b) {
        const uint8_t* block = form.data() + b * 34;
        for (size_t i = 0; i < 32; ++i) {
            size_t at = b * 32 + i;
            // Past the end of the data the fill is expected: with 33 bytes, block 1 holds one data
            // byte and then 31 times 0xFF.
            ASSERT_EQ(block[i], at < data.size() ? data[at] : 0xFF)
                << "block " << b << " byte " << i;
        }
        // The CRC covers the 32 bytes as stored, fill included. It is computed with the library's
        // own function, so this checks that tool and library agree and where the two bytes lie.
        uint16_t crc = crcFast(block, 32);
        ASSERT_EQ(block[32], crc >> 8) << "block " << b;
        ASSERT_EQ(block[33], crc & 0xFF) << "block " << b;
    }
}

// The expected ".out" file: the data without CRCs, filled to whole blocks. 33 bytes become 64,
// while 0 or 96 bytes stay as they are. `data` is a copy, so the caller can still compare the
// input with the unfilled bytes.
std::vector<uint8_t> filled_to_32(std::vector<uint8_t> data) {
    while (data.size() % 32 != 0) data.push_back(0xFF);
    return data;
}

// A failure: status non-zero, one line on standard error, nothing on standard output.
void expect_refused(const RunResult& r) {
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    // The first line end must be the last character, which proves exactly one finished line. The
    // check for an empty text has to come first, because size() - 1 would wrap to npos and match a
    // search that found nothing.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST(EncryptCli, ZeroKeyFormWritesBothFilesBesideTheInput) {
    // Sizes on both sides of a block limit: none, a single byte, one short of a block, a full
    // block, one over, and the exact multiples 96 (3 blocks) and 4000 (125 blocks), which must get
    // no extra block of fill.
    for (size_t n : {0, 1, 31, 32, 33, 96, 4000}) {
        SCOPED_TRACE(n);
        TempDir dir;
        std::vector<uint8_t> data = test_support::random_bytes(n, static_cast<uint32_t>(n));
        write_bytes(dir / "fw.bin", data);
        RunResult r = encrypt(dir, {"fw.bin", "0", "0", "0", "0"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        // Comparing the whole listing also catches a temporary file left behind, which checks of
        // the two outputs alone would miss.
        EXPECT_EQ(list_dir(dir.path()),
                  (std::vector<std::string>{"fw.bin", "fw.out", "fw_crc.bin"}));
        EXPECT_EQ(read_bytes(dir / "fw.bin"), data);
        expect_block_crc_form(read_bytes(dir / "fw_crc.bin"), data);
        EXPECT_EQ(read_bytes(dir / "fw.out"), filled_to_32(data));
    }
}

TEST(EncryptCli, HeaderBecomes102Bytes) {
    TempDir dir;
    std::vector<uint8_t> header = test_support::random_bytes(96, 7);
    write_bytes(dir / "app_hdr.bin", header);
    ASSERT_EQ(encrypt(dir, {"app_hdr.bin", "0", "0", "0", "0"}).status, 0);
    std::vector<uint8_t> form = read_bytes(dir / "app_hdr_crc.bin");
    // 96 bytes are three full blocks, each with two CRC bytes: 3 * 34 = 102.
    EXPECT_EQ(form.size(), 102u);
    expect_block_crc_form(form, header);
    EXPECT_TRUE(file_crc_check(dir / "app_hdr_crc.bin"));
    // 96 is a multiple of 32, so this output equals the input without any fill.
    EXPECT_EQ(read_bytes(dir / "app_hdr.out"), header);
}

TEST(EncryptCli, OutputPathForm) {
    TempDir dir;
    std::vector<uint8_t> data = test_support::random_bytes(1000, 3);
    write_bytes(dir / "app_hdr.bin", data);
    // With two arguments the second is the path of the CRC output; no key words are given. The
    // ".out" file still takes its name from the input.
    RunResult r = encrypt(dir, {"app_hdr.bin", "app_hdr_crc.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(list_dir(dir.path()),
              (std::vector<std::string>{"app_hdr.bin", "app_hdr.out", "app_hdr_crc.bin"}));
    expect_block_crc_form(read_bytes(dir / "app_hdr_crc.bin"), data);
    EXPECT_EQ(read_bytes(dir / "app_hdr.out"), filled_to_32(data));

    // Any output name, not just stem + "_crc.bin".
    ASSERT_EQ(encrypt(dir, {"app_hdr.bin", "elsewhere.dat"}).status, 0);
    expect_block_crc_form(read_bytes(dir / "elsewhere.dat"), data);
}

TEST(EncryptCli, StemIsThePathWithoutItsLastFourCharacters) {
    // Four characters are cut whatever the extension: "fw/app.image" loses "mage" and keeps
    // "fw/app.i". The last two rows check that non-ASCII bytes, blanks, ";" and "$" reach the
    // output names unchanged.
    struct Case {
        std::string input, crc, out;
    } cases[] = {
        {"fw/app.bin", "fw/app_crc.bin", "fw/app.out"},
        {"fw/app.img", "fw/app_crc.bin", "fw/app.out"},
        {"fw/app.image", "fw/app.i_crc.bin", "fw/app.i.out"},
        {"fw/f\xC3\xAFrmware.bin", "fw/f\xC3\xAFrmware_crc.bin", "fw/f\xC3\xAFrmware.out"},
        {"fw/app with blanks;$x.bin", "fw/app with blanks;$x_crc.bin", "fw/app with blanks;$x.out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        TempDir dir;
        std::filesystem::create_directory(dir / "fw");
        std::vector<uint8_t> data = test_support::random_bytes(70, 1);
        write_bytes(dir / c.input, data);
        RunResult r = encrypt(dir, {c.input, "0", "0", "0", "0"});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_block_crc_form(read_bytes(dir / c.crc), data);
        EXPECT_EQ(read_bytes(dir / c.out), filled_to_32(data));
        // The input and its two outputs, nothing more.
        EXPECT_EQ(list_dir(dir / "fw").size(), 3u);
    }
}

TEST(EncryptCli, EarlierOutputsAreReplaced) {
    TempDir dir;
    std::vector<uint8_t> data = test_support::random_bytes(40, 9);
    write_bytes(dir / "fw.bin", data);
    // The old files are far longer than the new ones (40 bytes make 68 and 64), so writing over
    // them without cutting them off would leave a tail and fail the size checks.
    write_bytes(dir / "fw_crc.bin", std::vector<uint8_t>(5000, 0x11));
    write_bytes(dir / "fw.out", std::vector<uint8_t>(5000, 0x22));
    ASSERT_EQ(encrypt(dir, {"fw.bin", "0", "0", "0", "0"}).status, 0);
    expect_block_crc_form(read_bytes(dir / "fw_crc.bin"), data);
    EXPECT_EQ(read_bytes(dir / "fw.out"), filled_to_32(data));
}

TEST(EncryptCli, ZeroKeyWordsInOtherSpellings) {
    TempDir dir;
    write_bytes(dir / "fw.bin", test_support::random_bytes(10, 2));
    // Zero is accepted with repeated digits and with either case of the hex prefix; an empty word
    // or "-0" is refused in the next test.
    EXPECT_EQ(encrypt(dir, {"fw.bin", "00", "0x0", "0X00", "0"}).status, 0);
    EXPECT_TRUE(test_support::exists(dir / "fw_crc.bin"));
}

TEST(EncryptCli, RefusalsWriteNothing) {
    // 4294967296 is 2 to the 32nd, which would wrap to 0 in a 32-bit word and pass for the zero
    // key. "fw.out" is refused as a typed output because it is also the name derived for the
    // second output of fw.bin.
    const std::vector<std::vector<std::string>> cases = {
        // keys other than all-zero, or no key at all
        {"fw.bin", "0", "0", "0", "1"},
        {"fw.bin", "1", "0", "0", "0"},
        {"fw.bin", "0x10", "0", "0", "0"},
        {"fw.bin", "a", "0", "0", "0"},
        {"fw.bin", "", "0", "0", "0"},
        {"fw.bin", "-0", "0", "0", "0"},
        {"fw.bin", "4294967296", "0", "0", "0"},
        // wrong argument counts
        {},
        {"fw.bin"},
        {"fw.bin", "0", "0"},
        {"fw.bin", "0", "0", "0"},
        {"fw.bin", "0", "0", "0", "0", "0"},
        // missing input, in both forms
        {"missing.bin", "0", "0", "0", "0"},
        {"missing.bin", "missing_crc.bin"},
        // no stem to name the outputs by
        {"abc", "0", "0", "0", "0"},
        {"abc", "abc_crc.bin"},
        // an output that would replace the input
        {"fw.bin", "fw.bin"},
        {"fw.bin", "fw.out"},
        // an output that cannot be written
        {"fw.bin", "nodir/fw_crc.bin"},
    };
    for (const auto& args : cases) {
        std::string shown;
        // Brackets keep an empty argument visible in the trace, as [].
        for (const auto& a : args) shown += " [" + a + "]";
        SCOPED_TRACE(shown);
        TempDir dir;
        std::vector<uint8_t> data = test_support::random_bytes(100, 5);
        write_bytes(dir / "fw.bin", data);
        // "abc" exists, so its refusal comes from the short name and not from a missing input.
        write_bytes(dir / "abc", data);
        expect_refused(encrypt(dir, args));
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"abc", "fw.bin"}));
        EXPECT_EQ(read_bytes(dir / "fw.bin"), data);
    }
}

TEST(EncryptCli, NoStemAcrossADirectorySeparator) {
    // "fw/abc" less four characters is "fw": the outputs would land outside fw/.
    TempDir dir;
    std::filesystem::create_directory(dir / "fw");
    write_bytes(dir / "fw/abc", test_support::random_bytes(50, 6));
    expect_refused(encrypt(dir, {"fw/abc", "0", "0", "0", "0"}));
    // Both directories are listed, since outputs named by the stem "fw" would appear here as
    // fw.out and fw_crc.bin.
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"fw"});
    EXPECT_EQ(list_dir(dir / "fw"), std::vector<std::string>{"abc"});
}

TEST(EncryptCli, MessagesNameTheFileAtFault) {
    TempDir dir;
    RunResult r = encrypt(dir, {"missing.bin", "0", "0", "0", "0"});
    EXPECT_NE(r.err.find("missing.bin"), std::string::npos) << r.err;
    write_bytes(dir / "fw.bin", {1, 2, 3});
    // The input is now present, so the message must name the output whose directory does not
    // exist.
    r = encrypt(dir, {"fw.bin", "nodir/out.bin"});
    EXPECT_NE(r.err.find("nodir/out.bin"), std::string::npos) << r.err;
    r = encrypt(dir, {"fw.bin", "0", "0", "7", "0"});
    EXPECT_NE(r.err.find("key"), std::string::npos) << r.err;
}

TEST(EncryptCli, SecondOutputFailingLeavesNoNewResult) {
    // stem + ".out" is a directory, so it cannot be written; stem + "_crc.bin" from an
    // earlier run stays exactly as it was.
    TempDir dir;
    write_bytes(dir / "fw.bin", test_support::random_bytes(100, 4));
    write_bytes(dir / "fw_crc.bin", {1, 2, 3});
    std::filesystem::create_directory(dir / "fw.out");
    RunResult r = encrypt(dir, {"fw.bin", "0", "0", "0", "0"});
    expect_refused(r);
    EXPECT_NE(r.err.find("fw.out"), std::string::npos) << r.err;
    // The old bytes must survive even though this output could have been written: a run that fails
    // on one output must not replace the other.
    EXPECT_EQ(read_bytes(dir / "fw_crc.bin"), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"fw.bin", "fw.out", "fw_crc.bin"}));
}

TEST(EncryptCli, OutputsAreComparedWithTheInputByIdentity) {
    const bool windows = test_support::windows_tools();
    // Each pair names one file in two ways, so comparing the path texts would not notice that the
    // output is the input.
    std::vector<std::vector<std::string>> cases = {
        {"./fw.bin", "fw.bin"},
        {"fw.bin", "./fw.bin"},
        {"fw.bin", "hard.bin"},
    };
    if (!windows)
        cases.push_back({"fw.bin", "link.bin"});
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        TempDir dir;
        std::vector<uint8_t> data = test_support::random_bytes(100, 5);
        write_bytes(dir / "fw.bin", data);
        std::filesystem::create_hard_link(dir / "fw.bin", dir / "hard.bin");
        if (!windows)
            std::filesystem::create_symlink("fw.bin", dir / "link.bin");
        RunResult r = encrypt(dir, args);
        expect_refused(r);
        // The wording is checked too, so that a refusal for some other reason does not pass.
        EXPECT_NE(r.err.find("its own input"), std::string::npos) << r.err;
        EXPECT_EQ(read_bytes(dir / "fw.bin"), data);
        EXPECT_FALSE(test_support::exists(dir / "fw.out"));
    }
}

TEST(EncryptCli, LinksAtTheOutputs) {
    if (test_support::windows_tools())
        GTEST_SKIP() << "symbolic links are a POSIX matter here";
    TempDir dir;
    std::vector<uint8_t> data = test_support::random_bytes(100, 6);
    write_bytes(dir / "fw.bin", data);
    write_bytes(dir / "elsewhere.bin", {9});
    // The output the user named, a link: written through, and the link stays.
    std::filesystem::create_symlink("elsewhere.bin", dir / "typed.bin");
    ASSERT_EQ(encrypt(dir, {"fw.bin", "typed.bin"}).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "typed.bin"));
    expect_block_crc_form(read_bytes(dir / "elsewhere.bin"), data);
    // A link planted at a name the tool derives: replaced, its target untouched.
    write_bytes(dir / "victim.bin", {7});
    // The first run made fw.out, and create_symlink throws when the name is taken.
    std::filesystem::remove(dir / "fw.out");
    std::filesystem::create_symlink("victim.bin", dir / "fw_crc.bin");
    std::filesystem::create_symlink("victim.bin", dir / "fw.out");
    ASSERT_EQ(encrypt(dir, {"fw.bin", "0", "0", "0", "0"}).status, 0);
    // Both links lead to this file, so writing through either one would have changed its single
    // byte.
    EXPECT_EQ(read_bytes(dir / "victim.bin"), std::vector<uint8_t>{7});
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "fw_crc.bin"));
    expect_block_crc_form(read_bytes(dir / "fw_crc.bin"), data);
}

TEST(EncryptCli, InputsMustBeRegularFiles) {
    TempDir dir;
    // The name is long enough to give a stem, so only the file's type can be the reason for the
    // refusal.
    std::filesystem::create_directory(dir / "adir.bin");
    RunResult r = encrypt(dir, {"adir.bin", "0", "0", "0", "0"});
    expect_refused(r);
    EXPECT_NE(r.err.find("directory"), std::string::npos) << r.err;
    if (test_support::windows_tools())
        return;
    // /dev/zero never ends: a tool that read its whole input before looking at the file type would
    // not come back.
    r = encrypt(dir, {"/dev/zero", "0", "0", "0", "0"});
    expect_refused(r);
    EXPECT_NE(r.err.find("character device"), std::string::npos) << r.err;
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"adir.bin"});
}

}  // namespace
