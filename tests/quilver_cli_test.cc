// quilver run as a child process: messages byte for byte, exit statuses, package files.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/checksum/vela_ota_utils.h"
#include "tests/support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using test_support::exists;
using test_support::le32;
using test_support::read_bytes;
using test_support::RunResult;
using test_support::TempDir;
using Bytes = std::vector<uint8_t>;

// Compared byte for byte, and it ends without a newline. In the cases that go on after an argument
// error, the next message therefore follows on the same line: "...help information" and then "no
// input file".
const std::string kHelp =
    "quilver -f BIN -v VERSION -p PARTNAME [-o OUTFILE] [-c CMPRS_TYPE] [-s CRYPT_TYPE] [-i IV] "
    "[-k KEY] [-h]\n"
    "          -f bin file.\n"
    "          -v firmware's version.\n"
    "          -p firmware's target part name.\n"
    "          -o output zox file path.(optional)\n"
    "          -c compress type allow [quicklz|none](optional)\n"
    "          -s crypt type allow [aes|none](optional)\n"
    "          -i iv for aes-256-cbc\n"
    "          -k key for aes-256-cbc\n"
    "          -h show this help information";

// The IV is 16 bytes, one AES block, and the key 32 bytes, as AES-256 needs. Both are passed as
// plain characters although they look like hex digits, so openssl has to be given the hex of these
// characters, not the strings themselves.
const std::string kIv = "0123456789abcdef";
const std::string kKey = "fedcba9876543210fedcba9876543210";

// `what` is the option exactly as typed, dashes included. The message opens with a newline of its
// own, and whatever the run prints later is appended by the caller.
std::string argument_error(const std::string& what) {
    return "\n" + what + " Argument error!\n" + kHelp;
}

// googletest builds a new fixture for each test, so each starts with its own directory holding
// just app.bin. The program runs inside that directory, which lets tests pass relative names and
// expect the same names back in messages.
class QuilverCli : public testing::Test {
  protected:
    void SetUp() override {
        // 1000 is not a multiple of 16, so a package of this firmware has padding to check. The
        // seed is fixed, which keeps the contents the same from run to run.
        firmware_ = test_support::random_bytes(1000, 42);
        test_support::write_bytes(dir_ / "app.bin", firmware_);
        // Set after the write, which would otherwise leave the current time. The package header
        // takes its timestamp from here, so the expected bytes depend on it.
        test_support::set_mtime(dir_ / "app.bin", 1700000000);
    }

    RunResult quilver(std::vector<std::string> args) {
        args.insert(args.begin(), test_support::tool("quilver"));
        return test_support::run(args, dir_.path());
    }

    // Files in the working directory besides the firmware.
    std::vector<std::string> new_files() {
        // An empty result means the run left nothing behind. A test that creates further inputs
        // will find those listed too.
        auto names = test_support::list_dir(dir_.path());
        names.erase(std::remove(names.begin(), names.end(), "app.bin"), names.end());
        return names;
    }

    TempDir dir_;
    Bytes firmware_;
};

TEST_F(QuilverCli, MessagesAndStatuses) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, "no input file\n", 255},
        {{"-f", "app.bin"}, "request option -- v\n", 255},
        {{"-f", "app.bin", "-v", "1.0"}, "request option -- p\n", 255},
        {{"-f", "app.bin", "-v", "1.0", "-p", "app", "-c", "QuickLZ"},
         "Error cmprs's argument QuickLZ\n",
         255},
        {{"-f", "app.bin", "-v", "1.0", "-p", "app", "-s", "AES"},
         "Error crypt's argument AES\n",
         255},
        // The cipher name is looked up before the compression name.
        {{"-f", "app.bin", "-v", "1", "-p", "a", "-s", "x", "-c", "y"},
         "Error crypt's argument x\n",
         255},
        {{"-f", "app.bin", "-v", "1.0", "-p", "app", "-s", "aes", "-i", kIv.substr(1), "-k", kKey},
         "Error iv argument " + kIv.substr(1) + "\n",
         255},
        {{"-f", "app.bin", "-v", "1.0", "-p", "app", "-s", "aes", "-i", kIv, "-k", kKey.substr(1)},
         "Error key argument " + kKey.substr(1) + "\n",
         255},
        {{"-f", "app.bin", "-v", "1.0", "-p", "app", "-c", "gzip"}, "pack error\n", 255},
        {{"-f", "app.bin", "-v", "1.0", "-p", "app", "-c", "fastlz"}, "pack error\n", 255},
        {{"-f", "app.bin", "-v", "1.0", "-p", "app", "-s", "xor"},
         "crypt_buffer null\npack error\n",
         255},
        {{"-f", "missing.bin", "-v", "1.0", "-p", "app"}, "Open file missing.bin failed\n", 255},
        {{"-f", "app.bin", "-v", "1.0", "-p", "app", "-o", "no/such/dir/x.zox"},
         "Open file no/such/dir/x.zox failed\n",
         255},
        {{"-h"}, kHelp, 0},
        {{"--help"}, kHelp, 0},
        // Nothing after -h is read or checked.
        {{"-f", "app.bin", "-h", "-x", "--bogus"}, kHelp, 0},
        // Error events do not end the run; the placeholder shows the option as typed.
        {{"-x"}, argument_error("-x") + "no input file\n", 255},
        {{"-f"}, argument_error("-f") + "no input file\n", 255},
        {{"--c", "quicklz"}, argument_error("--c") + "no input file\n", 255},
        {{"--bogus"}, argument_error("--bogus") + "no input file\n", 255},
        {{"--file"}, argument_error("--file") + "no input file\n", 255},
        {{"--help=1"}, argument_error("--help=1") + "no input file\n", 255},
        {{"-v", "1", "-p", "a", "-qf", "app.bin", "-o", "q.zox", "-s", "bad"},
         argument_error("-q") + "Error crypt's argument bad\n",
         255},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        RunResult r = quilver(c.args);
        EXPECT_EQ(r.out, c.out) << joined;
        EXPECT_EQ(r.status, c.status) << joined;
        EXPECT_EQ(r.err, "") << joined;
        EXPECT_EQ(new_files(), std::vector<std::string>{})
            << joined << ": a failing run writes nothing";
    }
}

TEST_F(QuilverCli, DefaultBuildWritesPackageBesideFirmware) {
    RunResult r = quilver({"-f", "app.bin", "-v", "1.0", "-p", "app"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    Bytes p = read_bytes(dir_ / "app.zox");
    // A 96-byte header, then the body rounded up to a multiple of 16: 1000 becomes 63 * 16 = 1008.
    // This is an ASSERT because the fixed offsets below would read past the end of a shorter file.
    ASSERT_EQ(p.size(), 96u + 1008u);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 4), (Bytes{'Z', 'O', 'X', 0}));
    // The word at offset 4 records how the body was made: 0 for neither compression nor cipher.
    // Other tests here expect 0x200 for quicklz and an added 2 for aes.
    EXPECT_EQ(le32(p, 4), 0u);
    EXPECT_EQ(le32(p, 8), 1700000000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[12])), "app");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[28])), "1.0");
    // 23 zeros and the terminating NUL fill the 24 bytes from 52 to 75, right up to the body CRC
    // at 76.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[52])), std::string(23, '0'));
    // The hash covers the 1000 firmware bytes before padding, whereas the CRC at 76 covers the
    // 1008 bytes as stored. The two sizes at 84 and 88 differ in the same way.
    EXPECT_EQ(le32(p, 80), vela_ota_calc_hash(0x811C9DC5u, firmware_.data(), firmware_.size()));
    EXPECT_EQ(le32(p, 84), 1000u);
    EXPECT_EQ(le32(p, 88), 1008u);
    EXPECT_EQ(le32(p, 76), vela_ota_calc_crc32(0, p.data() + 96, 1008));
    // The header CRC covers bytes 0 to 91, and the body CRC at 76 is among them. A writer must
    // therefore fill in every other field before computing this one.
    EXPECT_EQ(le32(p, 92), vela_ota_calc_crc32(0, p.data(), 92));
    EXPECT_TRUE(std::equal(firmware_.begin(), firmware_.end(), p.begin() + 96));
    // The firmware ends at 96 + 1000 = 1096, and the 8 bytes after it are 0xFF padding.
    EXPECT_TRUE(std::all_of(p.begin() + 1096, p.end(), [](uint8_t b) { return b == 0xFF; }));

    // Building again gives the same bytes: the timestamp is the firmware's.
    ASSERT_EQ(quilver({"-f", "app.bin", "-v", "1.0", "-p", "app", "-o", "again.zox"}).status, 0);
    EXPECT_EQ(read_bytes(dir_ / "again.zox"), p);
}

TEST_F(QuilverCli, OptionFormsAgree) {
    ASSERT_EQ(quilver({"-f", "app.bin", "-v", "1.0", "-p", "app", "-o", "short.zox"}).status, 0);
    Bytes want = read_bytes(dir_ / "short.zox");
    // In order: long names, abbreviated long names, values attached to short options, stray words
    // between options, an unknown option, repeated options and "--". In the sixth the last value
    // wins, and other.bin, which does not exist, causes no error.
    const std::vector<std::vector<std::string>> forms = {
        {"--file", "app.bin", "--version=1.0", "--part", "app", "--out", "f1.zox"},
        {"--file=app.bin", "--ver", "1.0", "--pa=app", "--o", "f2.zox"},
        {"-fapp.bin", "-v1.0", "-papp", "-of3.zox"},
        {"stray", "-f", "app.bin", "word", "-v", "1.0", "-p", "app", "-o", "f4.zox", "more"},
        {"-x", "-f", "app.bin", "-v", "1.0", "-p", "app", "-o", "f5.zox"},
        {"-f", "other.bin", "-f", "app.bin", "-v", "0", "-v", "1.0", "-p", "app", "-o", "f6.zox"},
        {"-v", "1.0", "-p", "app", "-o", "f7.zox", "--", "-f", "app.bin"},
    };
    // Form i writes f(i+1).zox, and the loop singles out index 4 (the unknown option) and index 6
    // ("--"). Inserting a form before either one means changing the file names and these indexes
    // too.
    for (size_t i = 0; i < forms.size(); ++i) {
        RunResult r = quilver(forms[i]);
        std::string name = "f" + std::to_string(i + 1) + ".zox";
        if (i == 6) {
            // Reading stops at "--": the -f after it is no option.
            EXPECT_EQ(r.out, "no input file\n");
            EXPECT_FALSE(exists(dir_ / name));
            continue;
        }
        EXPECT_EQ(r.status, 0) << name << r.out;
        EXPECT_EQ(read_bytes(dir_ / name), want) << name;
        if (i == 4) {
            EXPECT_EQ(r.out, argument_error("-x"));
        }
    }
}

TEST_F(QuilverCli, PackagePathDerivation) {
    struct Case {
        std::string firmware, package;
    };
    // The last four characters are replaced by ".zox", whatever they are: "fw.image" keeps "fw.i",
    // and "abcd" keeps nothing. A name shorter than four, such as "ab", is kept whole.
    for (const Case& c : {Case{"abcd", ".zox"}, Case{"ab", "ab.zox"}, Case{"fw.image", "fw.i.zox"},
                          Case{"sub/app.img", "sub/app.zox"}}) {
        // For a name without a directory the parent is the test directory itself;
        // create_directories accepts one that already exists.
        std::filesystem::create_directories(std::filesystem::path(dir_ / c.firmware).parent_path());
        test_support::write_bytes(dir_ / c.firmware, firmware_);
        RunResult r = quilver({"-f", c.firmware, "-v", "1", "-p", "p"});
        EXPECT_EQ(r.status, 0) << c.firmware;
        EXPECT_TRUE(exists(dir_ / c.package)) << c.firmware << " -> " << c.package;
    }
}

TEST_F(QuilverCli, LongValuesAreCutButPathsAreNot) {
    std::string dir = std::string(150, 'd');
    // 150 + 1 + 150 + 4 characters. The length is split over a directory and a file because common
    // file systems limit one name to 255 bytes.
    std::string name = dir + "/" + std::string(150, 'f') + ".bin";  // 305 characters
    std::filesystem::create_directories(dir_ / dir);
    test_support::write_bytes(dir_ / name, firmware_);
    RunResult r = quilver({"-f", name, "-v", std::string(30, 'v'), "-p", std::string(20, 'p')});
    ASSERT_EQ(r.status, 0) << r.out;
    Bytes p = read_bytes(dir_ / (name.substr(0, name.size() - 4) + ".zox"));
    // 20 characters are cut to the field's 16, which leaves no room for a NUL. The length must be
    // given here, since reading up to a NUL would run on into the version at 28.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[12]), 16), std::string(16, 'p'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[28]), 24), std::string(24, 'v'));
    // The version fills 28 to 51 completely, so the first byte of the next field shows that the 30
    // characters did not spill over.
    EXPECT_EQ(p[52], '0');
}

TEST_F(QuilverCli, SingleByteQuickLzPackage) {
    test_support::write_bytes(dir_ / "one.bin", {0x41});
    ASSERT_EQ(quilver({"-f", "one.bin", "-v", "1", "-p", "app", "-c", "quicklz"}).status, 0);
    Bytes p = read_bytes(dir_ / "one.zox");
    // The 4-byte record length and the 12 bytes it counts make 16, already a multiple of 16, so no
    // 0xFF padding follows.
    ASSERT_EQ(p.size(), 96u + 16u);
    EXPECT_EQ(le32(p, 4), 0x200u);
    EXPECT_EQ(le32(p, 88), 16u);
    // Record length 12, then the block; its unwritten last bytes are the zeroed scratch area.
    EXPECT_EQ(Bytes(p.begin() + 96, p.end()),
              (Bytes{0, 0, 0, 12, 0x4D, 0x0C, 0x01, 0, 0, 0, 0x80, 0x41, 0, 0, 0, 0}));
}

TEST_F(QuilverCli, AesBodyDecryptsWithAnIndependentCipher) {
    if (test_support::run_host({"openssl", "version"}, dir_.path()).status != 0)
        GTEST_SKIP() << "openssl command not available";
    // openssl takes -K and -iv as hex. The loop variable is unsigned so that a byte above 0x7F
    // would not be sign-extended into more than two digits, and b holds two digits and the NUL.
    auto hex = [](const std::string& s) {
        std::string h;
        char b[3];
        for (unsigned char c : s) {
            std::snprintf(b, sizeof b, "%02x", c);
            h += b;
        }
        return h;
    };
    for (const char* cmprs : {"none", "quicklz"}) {
        // Below one AES block, exactly one, one byte past 4096, and a larger file. n is also the
        // seed, so each size has its own contents.
        for (size_t n : {1u, 16u, 4097u, 70000u}) {
            test_support::write_bytes(dir_ / "fw.bin", test_support::random_bytes(n, n));
            // The package without a cipher is the reference: decrypting the other body must give
            // back this one, padding included.
            ASSERT_EQ(
                quilver({"-f", "fw.bin", "-v", "1", "-p", "app", "-c", cmprs, "-o", "plain.zox"})
                    .status,
                0);
            ASSERT_EQ(quilver({"-f", "fw.bin", "-v", "1", "-p", "app", "-c", cmprs, "-s", "aes",
                               "-i", kIv, "-k", kKey, "-o", "enc.zox"})
                          .status,
                      0);
            Bytes plain = read_bytes(dir_ / "plain.zox"), enc = read_bytes(dir_ / "enc.zox");
            // Encryption adds no bytes, because the body is already padded to whole blocks.
            ASSERT_EQ(plain.size(), enc.size());
            // Encryption adds 2 to the word at offset 4 and leaves the compression bits alone. The
            // hash at 80 stays the same, as it does not depend on the encrypted bytes.
            EXPECT_EQ(le32(enc, 4), le32(plain, 4) | 2u);
            EXPECT_EQ(le32(enc, 80), le32(plain, 80));
            test_support::write_bytes(dir_ / "body.enc", Bytes(enc.begin() + 96, enc.end()));
            // -nopad is needed because the padding is the package's own. Without it openssl would
            // look for its standard padding at the end of the last block and reject or shorten the
            // output.
            RunResult r = test_support::run_host(
                {"openssl", "enc", "-d", "-aes-256-cbc", "-nopad", "-K", hex(kKey), "-iv", hex(kIv),
                 "-in", "body.enc", "-out", "body.dec"},
                dir_.path());
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_bytes(dir_ / "body.dec"), Bytes(plain.begin() + 96, plain.end()))
                << cmprs << " " << n;
        }
    }
}

TEST_F(QuilverCli, FirmwareTooLargeForTheHeaderIsRefused) {
    // resize_file needs an existing file, so an empty one is made first.
    std::FILE* f = std::fopen((dir_ / "huge.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    std::error_code ec;
    // 0x100000000 is one more than a 32-bit size field can hold; cut to 32 bits it would be
    // recorded as 0. The error_code form lets a file system that refuses the size skip the test
    // instead of throwing.
    std::filesystem::resize_file(dir_ / "huge.bin", 0x100000000ull, ec);  // sparse: 4 GiB
    if (ec)
        GTEST_SKIP() << "no sparse files here";
    RunResult r = quilver({"-f", "huge.bin", "-v", "1", "-p", "app"});
    EXPECT_EQ(r.out, "File huge.bin too large\n");
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(exists(dir_ / "huge.zox"));
}

TEST_F(QuilverCli, FailedWriteIsReported) {
    if (test_support::windows_tools() || !exists("/dev/full"))
        GTEST_SKIP() << "needs /dev/full";
    // /dev/full opens normally but fails writes as a full disk does, so this reaches the write
    // error and not the "Open file" one.
    RunResult r = quilver({"-f", "app.bin", "-v", "1", "-p", "app", "-o", "/dev/full"});
    EXPECT_EQ(r.out, "Write file /dev/full failed\n");
    EXPECT_EQ(r.status, 255);
}

TEST_F(QuilverCli, NeverReplacesItsOwnFirmware) {
    const bool windows = test_support::windows_tools();
    // Holds the firmware under a package's name: given as -f without -o, its derived package path
    // is x.zox again.
    test_support::write_bytes(dir_ / "x.zox", firmware_);
    // A hard link is the same file under an unrelated name, so comparing paths, even resolved
    // ones, cannot detect it.
    std::filesystem::create_hard_link(dir_ / "app.bin", dir_ / "hard.bin");
    std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"the same text", {"-f", "app.bin", "-o", "app.bin"}},
        {"another spelling", {"-f", "./app.bin", "-o", "app.bin"}},
        {"a hard link", {"-f", "app.bin", "-o", "hard.bin"}},
        {"a firmware named like its package", {"-f", "x.zox"}},
    };
    if (!windows) {
        std::filesystem::create_symlink("app.bin", dir_ / "link.bin");
        cases.push_back({"a symbolic link", {"-f", "app.bin", "-o", "link.bin"}});
    }
    for (auto& [what, args] : cases) {
        // Appended at the end so that the firmware stays at args[1] and an explicit output at
        // args[3].
        args.insert(args.end(), {"-v", "1.0", "-p", "app"});
        RunResult r = quilver(args);
        EXPECT_EQ(r.status, 255) << what;
        // The x.zox case has no -o, so its args[3] is now the version "1.0"; its output name has
        // to be given separately.
        std::string out_path = args[1] == "x.zox" ? "x.zox" : args[3];
        EXPECT_EQ(r.out, "Output file " + out_path + " is the firmware file\n") << what;
        // Both files are checked in each case. The link cases need no check of their own, since
        // writing through either link would change app.bin.
        EXPECT_EQ(read_bytes(dir_ / "app.bin"), firmware_) << what;
        EXPECT_EQ(read_bytes(dir_ / "x.zox"), firmware_) << what;
    }
}

TEST_F(QuilverCli, InputsMustBeRegularFiles) {
    std::filesystem::create_directory(dir_ / "somedir");
    RunResult dir = quilver({"-f", "somedir", "-v", "1", "-p", "app", "-o", "d.zox"});
    EXPECT_EQ(dir.out, "File somedir is a directory, not a regular file\n");
    EXPECT_EQ(dir.status, 255);
    if (test_support::windows_tools())
        return;
    // Nobody opens the FIFO for writing, so an ordinary open for reading would block. The type has
    // to be found out before such an open, or this test hangs. /dev/zero, below, would never reach
    // an end of file.
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    RunResult fifo = quilver({"-f", "fifo", "-v", "1", "-p", "app", "-o", "f.zox"});
    EXPECT_EQ(fifo.out, "File fifo is a FIFO, not a regular file\n");
    RunResult zero = quilver({"-f", "/dev/zero", "-v", "1", "-p", "app", "-o", "z.zox"});
    EXPECT_EQ(zero.out, "File /dev/zero is a character device, not a regular file\n");
    EXPECT_EQ(zero.status, 255);
    EXPECT_FALSE(exists(dir_ / "f.zox"));
    EXPECT_FALSE(exists(dir_ / "z.zox"));
}

TEST_F(QuilverCli, OutputsThroughLinksDevicesAndPipes) {
    if (test_support::windows_tools())
        GTEST_SKIP() << "links and /dev/stdout are POSIX matters";
    ASSERT_EQ(quilver({"-f", "app.bin", "-v", "1", "-p", "app", "-o", "want.zox"}).status, 0);
    Bytes want = read_bytes(dir_ / "want.zox");
    // Through a symbolic link: the target gets the package, the link stays.
    test_support::write_text(dir_ / "target.zox", "old");
    // The target is relative, and is resolved from the link's own directory.
    std::filesystem::create_symlink("target.zox", dir_ / "link.zox");
    ASSERT_EQ(quilver({"-f", "app.bin", "-v", "1", "-p", "app", "-o", "link.zox"}).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.zox"));
    EXPECT_EQ(read_bytes(dir_ / "target.zox"), want);
    // To standard output, a pipe here: written directly.
    RunResult piped = quilver({"-f", "app.bin", "-v", "1", "-p", "app", "-o", "/dev/stdout"});
    EXPECT_EQ(piped.status, 0);
    // Standard output carries the package itself here, so any message printed there would break
    // the comparison.
    EXPECT_EQ(Bytes(piped.out.begin(), piped.out.end()), want);
    // Replacing the output path by a new file would destroy this system link when the test runs as
    // root.
    EXPECT_TRUE(std::filesystem::is_symlink("/dev/stdout"));
    // A replaced package keeps its permission bits.
    ASSERT_EQ(::chmod((dir_ / "want.zox").c_str(), 0600), 0);
    // Version 2 makes this a real replacement with different contents. `want` was read earlier and
    // is no longer needed.
    ASSERT_EQ(quilver({"-f", "app.bin", "-v", "2", "-p", "app", "-o", "want.zox"}).status, 0);
    struct stat st;
    ASSERT_EQ(::stat((dir_ / "want.zox").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(QuilverCli, AFailedWriteKeepsTheEarlierPackage) {
    if (test_support::windows_tools() || ::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    std::string mnt = dir_ / "small";
    std::filesystem::create_directory(mnt);
    // The size is chosen so that the new package fits alone but not beside the old one. It takes
    // 60000 + 96 bytes of the 65536, while the old one already holds 20000. Emptying the old file
    // first would let the write succeed, so the expected failure depends on keeping it.
    if (::system(("mount -t tmpfs -o size=64k tmpfs '" + mnt + "'").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    // A destructor unmounts even when an expectation or exception ends the test early. Being
    // local, it runs before the fixture's dir_ is destroyed, while the mount point is still in
    // place.
    struct Unmount {
        std::string at;
        ~Unmount() { (void)!::system(("umount '" + at + "'").c_str()); }
    } unmount{mnt};
    test_support::write_bytes(mnt + "/app.zox", Bytes(20000, 7));  // an earlier package
    test_support::write_bytes(dir_ / "big.bin", test_support::random_bytes(60000, 9));
    RunResult r = quilver({"-f", "big.bin", "-v", "1", "-p", "app", "-o", mnt + "/app.zox"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "Write file " + mnt + "/app.zox failed\n");
    EXPECT_EQ(read_bytes(mnt + "/app.zox"), Bytes(20000, 7));
    // An incomplete new file must not stay behind either.
    EXPECT_EQ(test_support::list_dir(mnt), std::vector<std::string>{"app.zox"});
}

TEST_F(QuilverCli, SourceDateEpochClampsTheTimestamp) {
    // Builds t.zox under the given environment and returns the timestamp at header offset 8. An
    // entry "NAME=value" sets a variable and a bare "NAME" unsets it. The status check is an
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    auto timestamp_with = [&](const std::vector<std::string>& env, std::string* err) {
        test_support::RunOptions options;
        options.env = env;
        RunResult r = test_support::run(
            {test_support::tool("quilver"), "-f", "app.bin", "-v", "1", "-p", "app", "-o", "t.zox"},
            dir_.path(), options);
        EXPECT_EQ(r.status, 0) << r.out;
        *err = r.err;
        return le32(read_bytes(dir_ / "t.zox"), 8);
    };
    std::string err;
    // The firmware's time is 1700000000: an earlier epoch wins, a later one does not.
    EXPECT_EQ(timestamp_with({"SOURCE_DATE_EPOCH"}, &err), 1700000000u);
    EXPECT_EQ(err, "");
    EXPECT_EQ(timestamp_with({"SOURCE_DATE_EPOCH=1600000000"}, &err), 1600000000u);
    EXPECT_EQ(err, "");
    EXPECT_EQ(timestamp_with({"SOURCE_DATE_EPOCH=1800000000"}, &err), 1700000000u);
    // Zero is a valid epoch and wins like any earlier time; it does not count as unset.
    EXPECT_EQ(timestamp_with({"SOURCE_DATE_EPOCH=0"}, &err), 0u);
    // The whole text must be a number: a sign, an exponent or a leading space is refused, and so
    // is a value beyond 64 bits. A refused value costs only a warning; the build succeeds with the
    // firmware's own time.
    for (const char* bad : {"yesterday", "-5", "17e8", " 1600000000", "99999999999999999999"}) {
        EXPECT_EQ(timestamp_with({std::string("SOURCE_DATE_EPOCH=") + bad}, &err), 1700000000u)
            << bad;
        EXPECT_EQ(err, std::string("quilver: SOURCE_DATE_EPOCH \"") + bad +
                           "\" is not a number of seconds; ignored\n");
    }
}

// The key and IV kept out of the command line: the environment and key files give the
// package -i and -k give, the options win, and the environment counts only for aes.
TEST_F(QuilverCli, KeyAndIvFromTheEnvironment) {
    const std::vector<std::string> base = {
        test_support::tool("quilver"), "-f", "app.bin", "-v", "1", "-p", "app"};
    auto build = [&](std::vector<std::string> extra, const std::vector<std::string>& env) {
        std::vector<std::string> argv = base;
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), {"-o", "t.zox"});
        std::filesystem::remove(dir_ / "t.zox");
        test_support::RunOptions options;
        // Unset whatever the test's own environment holds.
        options.env = {"ZOX_KEY", "ZOX_IV", "ZOX_KEY_FILE", "ZOX_IV_FILE"};
        options.env.insert(options.env.end(), env.begin(), env.end());
        return test_support::run(argv, dir_.path(), options);
    };
    ASSERT_EQ(build({"-s", "aes", "-i", kIv, "-k", kKey}, {}).status, 0);
    const Bytes expected = read_bytes(dir_ / "t.zox");
    test_support::write_bytes(dir_ / "key.txt", Bytes(kKey.begin(), kKey.end()));
    const std::string key_line = kKey + "\r\n";
    test_support::write_bytes(dir_ / "key-crlf.txt", Bytes(key_line.begin(), key_line.end()));
    test_support::write_bytes(dir_ / "iv.txt", Bytes(kIv.begin(), kIv.end()));
    test_support::write_bytes(dir_ / "short.txt", Bytes(kKey.begin() + 1, kKey.end()));
    const std::string wrong = "0000000000000000";

    struct Case {
        const char* name;
        std::vector<std::string> args, env;
        int status;
        std::string out, err;  // err: a piece of standard error ("" for none at all)
    };
    const std::vector<Case> cases = {
        {"both variables", {"-s", "aes"}, {"ZOX_KEY=" + kKey, "ZOX_IV=" + kIv}, 0, "", ""},
        {"both files",
         {"-s", "aes"},
         {"ZOX_KEY_FILE=key-crlf.txt", "ZOX_IV_FILE=iv.txt"},
         0,
         "",
         ""},
        {"the options win", {"-s", "aes", "-i", kIv, "-k", kKey}, {"ZOX_IV=" + wrong}, 0, "", ""},
        {"an option and a variable", {"-s", "aes", "-k", kKey}, {"ZOX_IV_FILE=iv.txt"}, 0, "", ""},
        {"a short key file",
         {"-s", "aes"},
         {"ZOX_KEY_FILE=short.txt", "ZOX_IV=" + kIv},
         255,
         "",
         "quilver: ZOX_KEY_FILE short.txt: it holds 31 bytes, not 32"},
        {"a missing IV file",
         {"-s", "aes"},
         {"ZOX_KEY=" + kKey, "ZOX_IV_FILE=none.txt"},
         255,
         "",
         "quilver: ZOX_IV_FILE none.txt: cannot read"},
        {"two sources of the key",
         {"-s", "aes"},
         {"ZOX_KEY=" + kKey, "ZOX_KEY_FILE=key.txt", "ZOX_IV=" + kIv},
         255,
         "",
         "ZOX_KEY and ZOX_KEY_FILE are both set"},
        {"a wrong -k is still the usual message",
         {"-s", "aes", "-k", "short"},
         {"ZOX_KEY=" + kKey, "ZOX_IV=" + kIv},
         255,
         "Error key argument short\n",
         ""},
        // The defined message on standard output, and where a key comes from on standard error.
        {"no IV anywhere",
         {"-s", "aes"},
         {"ZOX_KEY=" + kKey},
         255,
         "Error iv argument \n",
         "quilver: no key: give -k/-i or ZOX_KEY_FILE/ZOX_IV_FILE\n"},
        {"no key anywhere",
         {"-s", "aes", "-i", kIv},
         {},
         255,
         "Error key argument \n",
         "quilver: no key: give -k/-i or ZOX_KEY_FILE/ZOX_IV_FILE\n"},
        {"neither anywhere",
         {"-s", "aes"},
         {},
         255,
         "Error iv argument \n",
         "quilver: no key: give -k/-i or ZOX_KEY_FILE/ZOX_IV_FILE\n"},
        {"no cipher reads nothing", {}, {"ZOX_KEY=short", "ZOX_IV_FILE=none.txt"}, 0, "", ""},
    };
    for (const Case& c : cases) {
        RunResult r = build(c.args, c.env);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "") << c.name;
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
            EXPECT_EQ(r.err.find(kKey.substr(0, 8)), std::string::npos) << c.name;  // no key
            EXPECT_FALSE(exists(dir_ / "t.zox")) << c.name;
        }
        if (c.status == 0 && c.args.size() > 1) {
            Bytes got = read_bytes(dir_ / "t.zox");
            // The same bytes as with -i and -k, the timestamp aside (the firmware's own).
            EXPECT_EQ(got, expected) << c.name;
        }
    }
}

}  // namespace
