#include "tarvik/packing.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "lib/block_crc/block_crc.h"
#include "lib/checksum/vela_ota_utils.h"
#include "platform/file_io.h"
#include "platform/path.h"
#include "tarvik/errors.h"
#include "tarvik/subprocess.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Goes through std::u8string so that the bytes are taken as UTF-8 on each platform; a path made
// from a plain std::string would be read in the active code page on Windows, and names such as
// "\xC3\xBC" would come out wrong.
fs::path u8(const std::string& s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}

std::string text_of(const fs::path& p) {
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

using ScratchDir = test_support::TempDir;

// A failed read is recorded as a test failure but does not stop the caller, which then gets
// whatever is in the vector. Callers that index into the result check its size first or compare it
// whole.
std::vector<uint8_t> read_all(const std::string& path) {
    std::vector<uint8_t> data;
    std::string error;
    EXPECT_TRUE(platform::read_file(path, &data, &error)) << path << ": " << error;
    return data;
}

// ASSERT_TRUE returns from the function it stands in, so this helper has to return void. A failed
// write marks the test as failed but leaves only this helper; the test itself goes on.
void write_all(const std::string& path, const std::vector<uint8_t>& data) {
    std::string error;
    ASSERT_TRUE(
        platform::write_file(path, data.data(), data.size(), platform::LinkPolicy::replace, &error))
        << path << ": " << error;
}

// The C++ standard fixes the output sequence of std::mt19937 for a given seed, so equal arguments
// give equal bytes in every run, and a test can call this again instead of keeping a copy. The
// shift keeps the top 8 bits of each 32-bit number.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen() >> 24);
    return v;
}

// Gives the expected form from the library's encoder, independent of the encrypt tool. For
// example, 1000 bytes need 32 blocks of 32 data bytes, and with 2 CRC bytes per block that makes
// 1088 bytes.
std::vector<uint8_t> block_crc_form(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(block_crc_size(data.size()));
    block_crc_encode(data.data(), data.size(), out.data());
    return out;
}

// The data bytes of a block-CRC form, every CRC checked on the way.
std::vector<uint8_t> decode_blocks(const uint8_t* p, size_t n) {
    std::vector<uint8_t> data;
    EXPECT_EQ(n % BLOCK_CRC_BLOCK, 0u);
    for (size_t at = 0; at + BLOCK_CRC_BLOCK <= n; at += BLOCK_CRC_BLOCK) {
        // The CRC is stored with its high byte first, at offset 32 of the block, unlike the
        // little-endian numbers in the package header that le32 reads.
        uint16_t stored = static_cast<uint16_t>(p[at + 32] << 8 | p[at + 33]);
        EXPECT_EQ(crcFast(p + at, BLOCK_CRC_DATA), stored) << "block at " << at;
        // The fill bytes of a last, partly used block are returned too, since nothing in the form
        // tells them from data. The 102 bytes of a header's form are three full blocks and give
        // exactly 96 bytes.
        data.insert(data.end(), p + at, p + at + BLOCK_CRC_DATA);
    }
    return data;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    // Each byte is widened to uint32_t before the shift; as a promoted int, a top byte of 0x80 or
    // more shifted by 24 would reach the sign bit. The bytes E8 03 00 00 give 1000.
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

std::string exe(const std::string& name) {
    return running_on_windows() ? name + ".exe" : name;
}

std::string helper_path() {
    return platform::join_path(get_path(), exe("echo_args_helper"));
}

// The directory of the real companion tools: ZOX_TOOL_DIR, or the build's bin directory
// beside this test's directory.
std::string real_tool_dir() {
    const char* env = std::getenv("ZOX_TOOL_DIR");
    // A variable that is set but empty counts as unset, so the lookup falls back to the bin
    // directory instead of searching under an empty path.
    if (env != nullptr && *env != '\0')
        return env;
    return platform::join_path(platform::join_path(get_path(), ".."), "bin");
}

// Both tools must be there, under the file names of the platform the test runs on; with only one
// of them the tests that depend on this are skipped rather than failed.
bool real_tools_present() {
    bool windows = running_on_windows();
    return platform::file_exists(platform::join_path(real_tool_dir(), quilver_program(windows))) &&
           platform::file_exists(platform::join_path(real_tool_dir(), encrypt_program(windows)));
}

// Splits the helper's record at its zero bytes.
std::vector<std::string> records(const std::string& path) {
    std::vector<uint8_t> raw = read_all(path);
    std::vector<std::string> out;
    std::string cur;
    for (uint8_t b : raw) {
        // A zero byte ends a record instead of separating two, so an empty argument shows up as an
        // empty string and keeps its place. Bytes after the last zero would be dropped, and the
        // caller would notice that by the count of records.
        if (b == 0) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(b);
        }
    }
    return out;
}

// Runs `f` and returns the message of the tarvik_error it throws.
template <typename F>
std::string error_of(F f) {
    // Only tarvik_error is caught; another exception type leaves this function and fails the test
    // in the framework. When nothing is thrown, the failure is recorded and the empty text
    // returned makes the callers' searches for a message part fail too.
    try {
        f();
    } catch (const tarvik_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "no tarvik_error thrown";
    return {};
}

TEST(FirmwareStem, IntermediateNamesFollowTheStem) {
    struct Case {
        std::string firmware, stem;
    };
    // The stem is the path without its last four characters, whatever they are: "fw/app.image"
    // loses "mage" and gives "fw/app.i", and "abcd" gives an empty stem. Characters are counted,
    // not bytes, as the last case shows: ".b\xC3\xAFn" is four characters in five bytes.
    for (const Case& c : std::vector<Case>{{"fw/app.bin", "fw/app"},
                                           {"fw/app.img", "fw/app"},
                                           {"fw/app.image", "fw/app.i"},
                                           {"app.bin", "app"},
                                           {"abcd", ""},
                                           {"out/.bin", "out/"},
                                           {"fw/\xC3\xA4.b\xC3\xAFn", "fw/\xC3\xA4"}}) {
        SCOPED_TRACE(c.firmware);
        flash_layout::IntermediateFiles f = intermediate_files(c.firmware);
        // Listed in deletion order, which differs from a plain grouping by tool: the two ".out"
        // files come last. Index 3 is therefore the block-CRC form of the header copy, as checked
        // below.
        std::vector<std::string> expected = {c.stem + "_crc.bin", c.stem + ".zox",
                                             c.stem + "_hdr.bin", c.stem + "_hdr_crc.bin",
                                             c.stem + ".out",     c.stem + "_hdr.out"};
        EXPECT_EQ(f.in_deletion_order(), expected);
        EXPECT_EQ(f.crc, expected[0]);
        EXPECT_EQ(f.hdr_crc, expected[3]);
    }
}

TEST(FirmwareStem, RefusesPathsThatGiveNoSafeStem) {
    // Too short, or a separator among the last four characters (the names would leave the
    // firmware's directory).
    for (const char* bad :
         {"", "a", "abc", "\xC3\xA4\xC3\xA4\xC3\xA4", "fw/a", "fw/ab", "a/bc/d", "x/.."}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(intermediate_files(bad), tarvik_error);
    }
    EXPECT_NE(error_of([] { intermediate_files("abc"); }).find("\"abc\""), std::string::npos);
}

TEST(ToolArguments, QuilverGetsEightArgumentsInOrder) {
    std::vector<std::string> expected = {"-f", "fw/a b.bin", "-v", "1.0 beta",
                                         "-p", "app",        "-o", "fw/a b.zox"};
    // Blanks in the path and the version stay inside their own list entries and are not quoted
    // here; quoting is left to the step that starts the process.
    EXPECT_EQ(quilver_arguments("fw/a b.bin", "fw/a b.zox", "1.0 beta", "app"), expected);
}

TEST(ToolArguments, EncryptGetsFiveArgumentsElsewhereAndTwoOnWindows) {
    std::vector<std::string> posix = {"fw/app.bin", "0", "0", "0", "0"};
    std::vector<std::string> windows = {"fw/app.bin", "fw/app_crc.bin"};
    EXPECT_EQ(encrypt_arguments("fw/app.bin", "fw/app_crc.bin", false), posix);
    EXPECT_EQ(encrypt_arguments("fw/app.bin", "fw/app_crc.bin", true), windows);
    EXPECT_EQ(quilver_program(true), "quilver.exe");
    EXPECT_EQ(quilver_program(false), "quilver-x64");
    EXPECT_EQ(encrypt_program(true), "encrypt.exe");
    EXPECT_EQ(encrypt_program(false), "encrypt");
}

TEST(WindowsCommandLine, QuotesByTheRuntimeRules) {
    struct Case {
        std::string arg, quoted;
    };
    // Backslashes matter only in front of a quote. In a\"b the one backslash is doubled and the
    // quote gets its own, which makes three; in "dir with blank\" the last one is doubled because
    // the closing quote follows it. The unquoted "dir\" and the two backslashes before a blank
    // stay as they are. The program itself is quoted even when it holds no blank.
    for (const Case& c : std::vector<Case>{
             {"plain", "plain"},
             {"", "\"\""},
             {"a b", "\"a b\""},
             {"tab\there", "\"tab\there\""},
             {"say \"hi\"", "\"say \\\"hi\\\"\""},
             {"back\\slash", "back\\slash"},
             {"dir\\", "dir\\"},
             {"dir with blank\\", "\"dir with blank\\\\\""},
             {"a\\\"b", "\"a\\\\\\\"b\""},
             {"a\\\\ b", "\"a\\\\ b\""},
             {"$;&|<>^%", "$;&|<>^%"},
             {"\xC3\xBC \xE6\x97\xA5", "\"\xC3\xBC \xE6\x97\xA5\""},
         }) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(windows_command_line({"C:\\tools\\encrypt.exe", c.arg}),
                  "\"C:\\tools\\encrypt.exe\" " + c.quoted);
    }
    EXPECT_EQ(windows_command_line({"C:\\Program Files\\q.exe"}), "\"C:\\Program Files\\q.exe\"");
}

TEST(ExecuteCommand, ArgumentsArriveUnchangedAsOneEach) {
    ScratchDir dir("run dir \xC3\xBC");
    // Each entry would be changed, split or lost if a shell or a careless quoting step came
    // between tarvik and the child: variables, wildcards, separators, the empty string, a trailing
    // backslash and a newline.
    std::vector<std::string> args = {"with blank",
                                     "\"quoted\"",
                                     "it's",
                                     "$HOME",
                                     "a;b",
                                     "a&b",
                                     "a|b",
                                     "`cmd`",
                                     "*",
                                     "%PATH%",
                                     "^",
                                     "",
                                     "back\\slash\\",
                                     "tab\there",
                                     "new\nline",
                                     "\xC3\xBC \xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC",
                                     "-f"};
    // The helper takes the file for its record, the exit status to end with and the number of "x"
    // to print; what follows is recorded as received. The "5" here accounts for the five "x"
    // expected in the output.
    std::vector<std::string> cmd = {helper_path(), dir / "record", "0", "5"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    CommandResult r = execute_command(cmd, dir.path());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.signal_number, 0);
    EXPECT_EQ(r.output, "xxxxx");
    std::vector<std::string> got = records(dir / "record");
    // Two records precede the arguments: the child's working directory and a note on how its
    // standard input ended. The size must be asserted before got[0] and got[1] are read.
    ASSERT_EQ(got.size(), args.size() + 2);
    // The directories are compared as file system objects, not as text, since the child may see
    // the same directory under another spelling, for instance with a symbolic link resolved.
    EXPECT_TRUE(fs::equivalent(u8(got[0]), u8(dir.path()))) << got[0];
    EXPECT_EQ(got[1], "eof") << "standard input must be a pipe that ends at once";
    EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.end()), args);
}

TEST(ExecuteCommand, ReturnsTheExitStatusAndDrainsLargeOutput) {
    ScratchDir dir;
    // Far more than a pipe holds: the child would block for ever if nobody read.
    CommandResult r =
        execute_command({helper_path(), dir / "record", "7", std::to_string(3 << 20)}, dir.path());
    EXPECT_EQ(r.exit_status, 7);
    EXPECT_EQ(describe_ending(r), "exit status 7");
    EXPECT_EQ(r.output.size(), size_t{3} << 20);
    EXPECT_EQ(r.output.find_first_not_of('x'), std::string::npos);
}

TEST(ExecuteCommand, FailsWhenTheProgramCannotBeStarted) {
    ScratchDir dir;
    std::string missing = dir / exe("no-such-tool");
    std::string message = error_of([&] { execute_command({missing, "x"}, dir.path()); });
    EXPECT_NE(message.find(missing), std::string::npos) << message;
    // An existing program is not enough: a working directory that does not exist must also be
    // reported as a failure to start, and so must an empty command, which names no program at all.
    EXPECT_THROW(execute_command({helper_path(), dir / "r", "0", "0"}, dir / "no-such-dir"),
                 tarvik_error);
    EXPECT_THROW(execute_command({}, dir.path()), tarvik_error);
}

TEST(ExecuteCommand, AChildThatDoesNotEndIsKilledAtTheTimeLimit) {
    ScratchDir dir;
    CommandResult r =
        execute_command({helper_path(), dir / "record", "0", "sleep"}, dir.path(), 0.5);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ended_by_itself());
    EXPECT_EQ(describe_ending(r), "no end within 0.5 s (killed)");
    const std::string report = tool_report("quilver", {"quilver-x64", "-f", "fw/app.bin"}, r);
    // Searching with rfind from position 0 tests for a prefix, so the text after "printed", which
    // depends on what the child wrote before it was stopped, is left open.
    EXPECT_EQ(report.rfind("quilver (quilver-x64 -f fw/app.bin) did not end within 0.5 s, was "
                           "stopped and printed",
                           0),
              0u)
        << report;
}

TEST(ExecuteCommand, AChildThatCrashesDidNotEndByItself) {
    ScratchDir dir;
    CommandResult r = execute_command({helper_path(), dir / "record", "0", "crash"}, dir.path());
    EXPECT_FALSE(r.timed_out);
    // On POSIX systems a crash ends the process by a signal. Windows has no such signal and
    // reports a crash through the exit status, so there only the absence of a timeout is checked.
    if (!running_on_windows()) {
        EXPECT_NE(r.signal_number, 0);
        EXPECT_FALSE(r.ended_by_itself());
        EXPECT_EQ(describe_ending(r), "signal " + std::to_string(r.signal_number));
    }
}

// tarvik works on its own while quilver runs; the child is then waited for as ever, and one
// it never waits for (a run failing in between) dies with the object that owns it.
TEST(StartCommand, TheChildRunsUntilWaitedForAndDiesWhenDropped) {
    ScratchDir dir;
    RunningCommand running = start_command({helper_path(), dir / "record", "4", "3"}, dir.path());
    CommandResult r = running.wait();
    EXPECT_EQ(r.exit_status, 4);
    EXPECT_EQ(r.output, "xxx");

    unsigned long pid = 0;
    {
        RunningCommand dropped =
            start_command({helper_path(), dir / "record", "0", "sleep"}, dir.path());
        pid = dropped.pid();
        EXPECT_NE(pid, 0u);
    }
#ifndef _WIN32
    // Killed and reaped: no such process is left, not even a zombie.
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
    EXPECT_EQ(errno, ESRCH);
#endif
}

#ifndef _WIN32
// A companion gets the default handling of what tarvik catches, but a signal tarvik was
// started with ignored (under nohup) stays ignored in it too, or the hang-up that tarvik
// survives would kill quilver under it.
TEST(StartCommand, TheChildKeepsIgnoredWhatTarvikWasStartedIgnoring) {
    ScratchDir dir;
    using Action = struct sigaction;
    Action ignore{}, catching{}, saved[4];
    ignore.sa_handler = SIG_IGN;
    catching.sa_handler = [](int) {};
    const int signals[4] = {SIGHUP, SIGINT, SIGTERM, SIGPIPE};
    for (int i = 0; i < 4; ++i) ::sigaction(signals[i], nullptr, &saved[i]);
    ::sigaction(SIGHUP, &ignore, nullptr);
    ::sigaction(SIGINT, &catching, nullptr);
    ::sigaction(SIGTERM, &catching, nullptr);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    CommandResult r = execute_command({helper_path(), dir / "record", "0", "signals"}, dir.path());
    for (int i = 0; i < 4; ++i) ::sigaction(signals[i], &saved[i], nullptr);
    EXPECT_EQ(r.output, "ign dfl dfl dfl");
}
#endif

TEST(LoadZoxInfo, CopiesTheFirst96Bytes) {
    ScratchDir dir;
    IntermediateCleanup cleanup;
    std::vector<uint8_t> package = pattern(500, 1);
    write_all(dir / "p.zox", package);
    // The old copy has 700 bytes; if the new 96 were written over its start without cutting the
    // file, 604 old bytes would remain and the comparison below would fail.
    write_all(dir / "p_hdr.bin", pattern(700, 2));  // an earlier, longer copy is replaced
    std::vector<uint8_t> header = load_zox_info(dir / "p.zox", dir / "p_hdr.bin", cleanup);
    EXPECT_EQ(read_all(dir / "p_hdr.bin"),
              std::vector<uint8_t>(package.begin(), package.begin() + 96));
    EXPECT_EQ(header, read_all(dir / "p_hdr.bin"));

    write_all(dir / "short.zox", pattern(40, 3));
    load_zox_info(dir / "short.zox", dir / "short_hdr.bin", cleanup);
    EXPECT_EQ(read_all(dir / "short_hdr.bin"), pattern(40, 3));

    EXPECT_THROW(load_zox_info(dir / "missing.zox", dir / "m_hdr.bin", cleanup), tarvik_error);
}

// The header quilver writes for `firmware` without compression or cipher.
std::vector<uint8_t> header_of(const std::vector<uint8_t>& firmware, const char* name,
                               const char* version) {
    vela_ota_zox_hdr h{};
    std::memcpy(h.magic, VELA_OTA_MAGIC, 4);
    vela_ota_copy_text(h.name, sizeof h.name, name);
    vela_ota_copy_text(h.version, sizeof h.version, version);
    std::memcpy(h.sn, VELA_OTA_SN, sizeof VELA_OTA_SN);
    h.size_raw = static_cast<uint32_t>(firmware.size());
    h.size_package = static_cast<uint32_t>(vela_ota_filled_size(firmware.size()));
    std::vector<uint8_t> body = firmware;
    // The CRC-32 covers the firmware with its 0xFF fill, while the hash covers the bare firmware.
    // With 1000 bytes the body grows to 1008, the next multiple of 16, so swapping the two ranges
    // would give a header that matches no digest.
    body.resize(h.size_package, 0xFF);
    h.crc32 = vela_ota_calc_crc32(0, body.data(), body.size());
    h.hash = vela_ota_calc_hash(VELA_OTA_FNV_OFFSET_BASIS, firmware.data(), firmware.size());
    std::vector<uint8_t> out(96);
    vela_ota_hdr_encode(h, out.data());
    // This CRC covers the first 92 encoded bytes, so it has to be computed after
    // vela_ota_hdr_encode has written them, and it goes into the last four bytes of the 96.
    vela_ota_put_le32(out.data() + 92, vela_ota_calc_crc32(0, out.data(), 92));
    return out;
}

TEST(PackageHeader, MustDescribeTheFirmwareAskedFor) {
    std::vector<uint8_t> fw = pattern(1000, 20);
    // The name has 22 characters and its header field 16 bytes, so the header holds
    // "a-partition-name". The check must cut the requested name in the same way before comparing,
    // or each long partition name would be refused.
    const std::string long_name = "a-partition-name-of-20";
    const FirmwareDigest digest = digest_of(fw.data(), fw.size());
    EXPECT_EQ(package_header_fault(header_of(fw, "app", "1.0").data(), digest, "app", "1.0"), "");
    // Cut as quilver cuts them.
    EXPECT_EQ(package_header_fault(header_of(fw, long_name.substr(0, 16).c_str(), "1.0").data(),
                                   digest, long_name, "1.0"),
              "");
    struct Case {
        const char* what;
        std::vector<uint8_t> header;
        std::string expected;
    };
    std::vector<uint8_t> other = fw;
    other[500] ^= 1;
    std::vector<uint8_t> bad_info = header_of(fw, "app", "1.0");
    bad_info[92] ^= 1;
    std::vector<uint8_t> bad_magic = header_of(fw, "app", "1.0");
    bad_magic[0] = 'Y';
    // Several fields are wrong at once in some cases, and the expected word fixes which one is
    // named. Without its last byte the firmware has another size_raw (999) and another hash, yet
    // the same size_package of 1008; size_raw must be reported. A changed magic also breaks
    // info_crc32, but magic must come first.
    const std::vector<Case> cases = {
        {"another version", header_of(fw, "app", "2.0"), "version"},
        {"another name", header_of(fw, "boot", "1.0"), "name"},
        {"another firmware", header_of(other, "app", "1.0"), "hash"},
        {"a shorter firmware",
         header_of(std::vector<uint8_t>(fw.begin(), fw.end() - 1), "app", "1.0"), "size_raw"},
        {"a damaged header", bad_info, "info_crc32"},
        {"no package", bad_magic, "magic"},
    };
    for (const Case& c : cases) {
        std::string fault = package_header_fault(c.header.data(), digest, "app", "1.0");
        EXPECT_NE(fault.find(c.expected), std::string::npos) << c.what << ": " << fault;
    }
}

TEST(BlockCrcForm, MustHoldItsInputExactly) {
    std::vector<uint8_t> data = pattern(100, 21);
    std::vector<uint8_t> form = block_crc_form(data);
    EXPECT_EQ(block_crc_form_fault(form.data(), form.size(), data.data(), data.size()), "");
    std::vector<uint8_t> flipped = form;
    // The 100 bytes make four blocks, 136 bytes in all. Offset 40 is the seventh data byte of the
    // second block, which starts at 34, so the message must count in the form, not in the input.
    flipped[40] ^= 1;
    EXPECT_NE(block_crc_form_fault(flipped.data(), flipped.size(), data.data(), data.size())
                  .find("offset 40"),
              std::string::npos);
    std::vector<uint8_t> bad_crc = form;
    // Byte 33 is the low half of the first block's CRC. The data before it is intact, so the
    // message has to speak of the CRC-16 and not of a data byte.
    bad_crc[33] ^= 1;
    EXPECT_NE(block_crc_form_fault(bad_crc.data(), bad_crc.size(), data.data(), data.size())
                  .find("CRC-16"),
              std::string::npos);
    EXPECT_NE(block_crc_form_fault(form.data(), form.size() - 34, data.data(), data.size())
                  .find("102 bytes"),
              std::string::npos);
    // The last block is filled with 0xFF, not with anything else.
    std::vector<uint8_t> fill = form;
    // The last block starts at 102 and holds the four input bytes 96 to 99, so fill begins at 106
    // and this changes a fill byte at 112.
    fill[3 * 34 + 10] = 0;
    fill[3 * 34 + 32] = 0;  // whatever the CRC says
    EXPECT_NE(block_crc_form_fault(fill.data(), fill.size(), data.data(), data.size()), "");
}

TEST(DigestFirmware, OneReadChecksTheFormAndGivesTheHeadersValues) {
    ScratchDir dir;
    // More than one piece, and a last block that is not whole.
    std::vector<uint8_t> fw = pattern(300000 + 7, 22);
    write_all(dir / "fw.bin", fw);
    std::vector<uint8_t> form = block_crc_form(fw);
    std::string fault;
    FirmwareDigest d = digest_firmware(dir / "fw.bin", fw.size(), form.data(), form.size(), &fault);
    EXPECT_EQ(fault, "");
    FirmwareDigest whole = digest_of(fw.data(), fw.size());
    EXPECT_EQ(d.size, whole.size);
    EXPECT_EQ(d.hash, whole.hash);
    EXPECT_EQ(d.crc32, whole.crc32);
    // A flipped byte far into the form, a wrong CRC, a form of the wrong size.
    std::vector<uint8_t> flipped = form;
    // The block at 289986 holds this byte as its data byte 14, so the comparison must keep its
    // place in the form across many blocks.
    flipped[290000] ^= 1;
    digest_firmware(dir / "fw.bin", fw.size(), flipped.data(), flipped.size(), &fault);
    EXPECT_NE(fault.find("offset 290000"), std::string::npos) << fault;
    std::vector<uint8_t> bad_crc = form;
    // Block 5000 starts at 34 * 5000 = 170000 and its CRC ends at 170033. The fault is expected to
    // name the start of the block, not the changed byte.
    bad_crc[34 * 5000 + 33] ^= 1;
    digest_firmware(dir / "fw.bin", fw.size(), bad_crc.data(), bad_crc.size(), &fault);
    EXPECT_NE(fault.find("CRC-16 of its block at offset 170000"), std::string::npos) << fault;
    digest_firmware(dir / "fw.bin", fw.size(), form.data(), form.size() - 34, &fault);
    EXPECT_NE(fault.find("not the"), std::string::npos) << fault;
    // A firmware that changed size since it was measured.
    EXPECT_THROW(digest_firmware(dir / "fw.bin", fw.size() + 1, form.data(), form.size(), &fault),
                 tarvik_error);
}

TEST(RemoveFile, DeletesInOrderAndStopsAtTheFirstMissing) {
    ScratchDir dir;
    IntermediateCleanup cleanup;
    std::string fw = dir / "app.bin";
    flash_layout::IntermediateFiles f = intermediate_files(fw);
    for (const std::string& name : f.in_deletion_order()) write_all(name, {1, 2, 3});
    remove_file(fw, f, cleanup);
    for (const std::string& name : f.in_deletion_order()) EXPECT_FALSE(platform::file_exists(name));

    // Without the 4th, the first three go, the failure names the 4th, the last two stay.
    for (const std::string& name : f.in_deletion_order()) {
        if (name != f.hdr_crc)
            write_all(name, {1});
    }
    // Nothing was registered with this cleanup, so the files that remain show purely where
    // remove_file stopped.
    std::string message = error_of([&] { remove_file(fw, f, cleanup); });
    EXPECT_NE(message.find(f.hdr_crc), std::string::npos) << message;
    EXPECT_FALSE(platform::file_exists(f.crc));
    EXPECT_FALSE(platform::file_exists(f.zox));
    EXPECT_FALSE(platform::file_exists(f.hdr));
    EXPECT_TRUE(platform::file_exists(f.out));
    EXPECT_TRUE(platform::file_exists(f.hdr_out));
}

TEST(IntermediateCleanup, NothingItWasGivenOutlivesIt) {
    ScratchDir dir;
    write_all(dir / "kept.bin", {1});
    {
        IntermediateCleanup cleanup;
        // "gone.bin" is registered but never created, as happens when a tool fails before writing;
        // the cleanup must pass over it and still delete the others.
        for (const char* name : {"a_crc.bin", "a.out", "gone.bin"}) cleanup.track(dir / name);
        write_all(dir / "a_crc.bin", {1});
        write_all(dir / "a.out", {1});
        // A tool killed while it wrote a_crc.bin left its temporary file.
        write_all(platform::temp_name(dir / "a_crc.bin", 4321, 0), {1});
        cleanup.track_killed({dir / "a_crc.bin"}, 4321);
        write_all(dir / "forgotten.bin", {1});
        cleanup.track(dir / "forgotten.bin");
        cleanup.forget(dir / "forgotten.bin");
    }
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(u8(dir.path())))
        left.push_back(text_of(e.path().filename()));
    // Directory iteration has no defined order, so the names are sorted before they are compared
    // with the expected list.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"forgotten.bin", "kept.bin"}));
}

TEST(CrcFile, AToolThatWritesNothingNeverLeavesAStaleResult) {
    ScratchDir tools, work;
    // Declared after the scratch directories and therefore destroyed before them, so its deletions
    // run while those directories still exist.
    IntermediateCleanup cleanup;
    // A copy of the helper under the tool's name fails without writing anything.
    std::string fake = platform::join_path(tools.path(), encrypt_program(running_on_windows()));
    fs::copy_file(u8(helper_path()), u8(fake));
    std::string fw = work / "app.bin";
    write_all(fw, pattern(1000, 7));
    write_all(work / "app_crc.bin", pattern(1088, 8));  // left by an earlier run
    write_all(work / "app.out", pattern(10, 9));

    // Both stale files must be gone although the tool failed: crc_file deletes them before the
    // start, so their contents cannot be taken for a new result. The output path is expected in
    // the message even where encrypt does not get it as an argument.
    std::string message = error_of(
        [&] { crc_file(fw, work / "app_crc.bin", work / "app.out", cleanup, tools.path()); });
    EXPECT_FALSE(platform::file_exists(work / "app_crc.bin"));
    EXPECT_FALSE(platform::file_exists(work / "app.out"));
    // The report names the tool, its arguments, how it ended and what it printed.
    for (const std::string& part :
         {std::string("encrypt"), work / "app_crc.bin", fw, std::string("exit status 3"),
          std::string("fake tool failed")}) {
        EXPECT_NE(message.find(part), std::string::npos) << part << " in: " << message;
    }
}

TEST(PackZox, QuilverFailureEndsThePackingAndRemovesAStalePackage) {
    if (!real_tools_present())
        GTEST_SKIP() << "no quilver in " << real_tool_dir();
    ScratchDir work;
    IntermediateCleanup cleanup;
    std::string fw = work / "app.bin";
    write_all(fw, pattern(1000, 10));
    write_all(work / "app.zox", pattern(2000, 11));  // left by an earlier run
    // An empty version makes quilver refuse with its own message and status -1.
    std::string message =
        error_of([&] { pack_zox(fw, work / "app.zox", "", "app", cleanup, real_tool_dir()); });
    EXPECT_FALSE(platform::file_exists(work / "app.zox"));
    for (const std::string& part :
         {std::string("quilver"), std::string("exit status"), std::string("request option -- v")}) {
        EXPECT_NE(message.find(part), std::string::npos) << part << " in: " << message;
    }
}

TEST(PackFirmware, PacksWithTheRealTools) {
    if (!real_tools_present())
        GTEST_SKIP() << "no companion tools in " << real_tool_dir();
    // Windows names cannot hold "|".
    ScratchDir work(running_on_windows() ? "dir with $; & %x% ^ \xC3\xBC"
                                         : "dir with $; & | \xC3\xBC");
    std::string fw = work / "app 1.bin";
    std::vector<uint8_t> firmware = pattern(1000, 12);
    write_all(fw, firmware);
    IntermediateCleanup cleanup;
    // A firmware of 1000 bytes in a partition of 8192: its form of 1088 bytes at 0, 0xFF up
    // to 8090, the header's form in the last 102 bytes.
    std::vector<uint8_t> part(8192, 0x5A);
    const flash_layout::IntermediateFiles f = intermediate_files(fw);
    pack_firmware(fw, f, firmware.size(), "1.0.2 beta", "app", part.size(), part.data(), cleanup,
                  real_tool_dir());

    for (const std::string& name : f.in_deletion_order()) {
        EXPECT_TRUE(platform::file_exists(name)) << name;
    }
    std::vector<uint8_t> crc_form = block_crc_form(firmware);
    ASSERT_EQ(crc_form.size(), 1088u);
    EXPECT_TRUE(std::equal(crc_form.begin(), crc_form.end(), part.begin()));
    for (size_t i = 1088; i < 8090; ++i) ASSERT_EQ(part[i], 0xFF) << "byte " << i;
    // 8090 is 8192 - 102. Decoding checks the three CRCs and leaves the 96 header bytes, which are
    // then read at their fixed offsets.
    std::vector<uint8_t> header = decode_blocks(part.data() + 8090, 102);
    ASSERT_EQ(header.size(), 96u);
    EXPECT_EQ(std::string(header.begin(), header.begin() + 4), std::string("ZOX\0", 4));
    EXPECT_EQ(le32(header, 4), 0u);  // no compression, no cipher
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data() + 12)), "app");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header.data() + 28)), "1.0.2 beta");
    EXPECT_EQ(le32(header, 84), 1000u);
    EXPECT_EQ(le32(header, 88), 1008u);
    // The header copy is the package's first 96 bytes.
    EXPECT_EQ(read_all(f.hdr), header);

    remove_file(fw, f, cleanup);
    for (const std::string& name : f.in_deletion_order()) {
        EXPECT_FALSE(platform::file_exists(name)) << name;
    }
    EXPECT_TRUE(platform::file_exists(fw));

    // A form that exactly fills the room still fits.
    std::vector<uint8_t> tight(1190, 0x5A);
    pack_firmware(fw, f, firmware.size(), "1", "app", tight.size(), tight.data(), cleanup,
                  real_tool_dir());
    EXPECT_TRUE(std::equal(crc_form.begin(), crc_form.end(), tight.begin()));
    remove_file(fw, f, cleanup);

    // A firmware that changed after it was measured.
    std::string message = error_of([&] {
        // 999 and 1000 bytes both fill 32 blocks and give a form of 1088 bytes, so the length of
        // the form cannot reveal the difference; the firmware file itself must be measured against
        // the given size.
        pack_firmware(fw, f, firmware.size() - 1, "1.0.2 beta", "app", part.size(), part.data(),
                      cleanup, real_tool_dir());
    });
    EXPECT_NE(message.find("changed size"), std::string::npos) << message;
}

}  // namespace
