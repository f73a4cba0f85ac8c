// The Windows programs, run under an emulator such as Wine, against the Linux programs:
// the same inputs and timestamps must give the same bytes, and the branches that only
// Windows takes (program file names, encrypt's two-argument form, the banner, the failure
// path's pause, wide-character paths, binary file I/O) must hold.
//
// Runs when ZOX_TOOL_EMULATOR is set (ZOX_TOOL_DIR then holds the .exe programs) and
// ZOX_LINUX_TOOL_DIR names the directory of the Linux build's programs; skipped otherwise.
// ZOX_ARG_RECORDER may name arg_recorder.exe (tests/windows/arg_recorder.cc), a stand-in
// companion tool that logs the arguments tarvik passes; the tests that need it skip
// without it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::exists;
using test_support::list_dir;
using test_support::read_bytes;
using test_support::read_text;
using test_support::RunResult;
using test_support::TempDir;
using test_support::tool;
using test_support::write_bytes;
using test_support::write_text;
using Bytes = std::vector<uint8_t>;
using Args = std::vector<std::string>;

constexpr int64_t kMtime = 1700000000;
const std::string kIv = "0123456789abcdef";
const std::string kKey = "fedcba9876543210fedcba9876543210";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

std::string linux_tool(const std::string& name) {
    return env("ZOX_LINUX_TOOL_DIR") + "/" + (name == "quilver" ? "quilver-x64" : name);
}

// The Windows C runtime writes console text with CR LF line ends; the Linux programs with
// LF. Messages are compared line by line, so the CR before each LF is dropped.
std::string lf_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out += text[i];
    }
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

RunResult run_windows(const std::string& name, const Args& args, const std::string& cwd,
                      const std::string* input = nullptr) {
    Args argv = {tool(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = test_support::run(argv, cwd, input);
    r.out = lf_text(r.out);
    r.err = lf_text(r.err);
    return r;
}

RunResult run_linux(const std::string& name, const Args& args, const std::string& cwd) {
    Args argv = {linux_tool(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_host(argv, cwd);
}

// Every regular file below `dir`, by path relative to it, with its bytes.
std::vector<std::pair<std::string, Bytes>> tree(const std::string& dir) {
    std::vector<std::pair<std::string, Bytes>> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file())
            continue;
        out.emplace_back(fs::relative(e.path(), dir).string(), read_bytes(e.path().string()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> names(const std::vector<std::pair<std::string, Bytes>>& files) {
    std::vector<std::string> out;
    for (auto& f : files) out.push_back(f.first);
    return out;
}

// Expects the two trees to hold the same files with the same bytes.
void expect_same_tree(const std::string& linux_dir, const std::string& windows_dir) {
    auto l = tree(linux_dir);
    auto w = tree(windows_dir);
    ASSERT_EQ(names(l), names(w));
    for (size_t i = 0; i < l.size(); ++i) {
        EXPECT_TRUE(l[i].second == w[i].second)
            << l[i].first << " differs: " << l[i].second.size() << " bytes on Linux, "
            << w[i].second.size() << " on Windows";
    }
}

// Firmware that text-mode I/O would change: bare LF, CR LF, lone CR and Ctrl-Z (the end
// of a text file for the Windows C runtime), between random bytes.
Bytes text_trap_firmware(size_t n) {
    Bytes b = test_support::random_bytes(n, 99);
    const uint8_t pattern[] = {'\n', '\r', '\n', 0x1A, '\r', 'x', '\n', '\n'};
    for (size_t i = 0; i < n; i += 3) b[i] = pattern[(i / 3) % sizeof pattern];
    return b;
}

void write_firmware(const std::string& path, const Bytes& data) {
    fs::create_directories(fs::path(path).parent_path());
    write_bytes(path, data);
    test_support::set_mtime(path, kMtime);
}

class WindowsCli : public testing::Test {
  protected:
    void SetUp() override {
        if (!test_support::windows_tools() || env("ZOX_LINUX_TOOL_DIR").empty()) {
            GTEST_SKIP() << "set ZOX_TOOL_EMULATOR, ZOX_TOOL_DIR (Windows programs) and "
                            "ZOX_LINUX_TOOL_DIR (Linux programs)";
        }
    }
};

TEST_F(WindowsCli, ProgramsCarryTheWindowsFileNames) {
    for (const char* name : {"quilver.exe", "tarvik.exe", "encrypt.exe"}) {
        std::string path = test_support::tool_dir() + "/" + name;
        ASSERT_TRUE(exists(path)) << path;
        Bytes b = read_bytes(path);
        ASSERT_GE(b.size(), 2u);
        EXPECT_TRUE(b[0] == 'M' && b[1] == 'Z') << path << " is no Windows program";
    }
    EXPECT_FALSE(exists(test_support::tool_dir() + "/quilver-x64"));
}

// Every algorithm word quilver can build, on firmware of several shapes: the package
// bytes of quilver.exe equal those of the Linux program.
TEST_F(WindowsCli, PackagesAreByteIdenticalToLinux) {
    const std::vector<Args> algorithms = {
        {},
        {"-c", "quicklz"},
        {"-s", "aes", "-i", kIv, "-k", kKey},
        {"-c", "quicklz", "-s", "aes", "-i", kIv, "-k", kKey},
    };
    std::vector<std::pair<std::string, Bytes>> firmwares = {
        {"random", test_support::random_bytes(10000, 1)},
        {"text_trap", text_trap_firmware(9000)},
        {"one_byte", Bytes{0x0A}},
        {"empty", Bytes{}},
    };
    if (!test_support::corpus_dir().empty()) {
        firmwares.emplace_back("fw_small",
                               read_bytes(test_support::corpus_dir() + "/fw_small.bin"));
    }
    for (auto& [label, data] : firmwares) {
        for (const Args& algo : algorithms) {
            SCOPED_TRACE(label + " " + (algo.empty() ? "none" : algo[1] + " " + algo.back()));
            TempDir l, w;
            write_firmware(l / "app.bin", data);
            write_firmware(w / "app.bin", data);
            Args args = {"-f", "app.bin", "-v", "1.0.2", "-p", "app"};
            args.insert(args.end(), algo.begin(), algo.end());
            RunResult lr = run_linux("quilver", args, l.path());
            RunResult wr = run_windows("quilver", args, w.path());
            ASSERT_EQ(lr.status, 0) << lr.out;
            EXPECT_EQ(wr.status, 0) << wr.out;
            EXPECT_EQ(wr.out, "");
            ASSERT_TRUE(exists(w / "app.zox"));
            EXPECT_TRUE(read_bytes(l / "app.zox") == read_bytes(w / "app.zox"));
        }
    }
}

// The package timestamp is the firmware's modification time cut to 32 bits. Windows reads
// it with the Win32 file-time API, so times before 1970 and after 2038 and 2106 give the
// same packages as on Linux.
TEST_F(WindowsCli, ModificationTimesGiveTheSamePackagesAsLinux) {
    for (int64_t t : {int64_t{-1}, int64_t{0}, int64_t{2147483647}, int64_t{4294967295},
                      int64_t{4294967301}, int64_t{5858162946}}) {
        SCOPED_TRACE(t);
        TempDir l, w;
        Bytes data = test_support::random_bytes(3000, 7);
        write_bytes(l / "app.bin", data);
        write_bytes(w / "app.bin", data);
        test_support::set_mtime(l / "app.bin", t);
        test_support::set_mtime(w / "app.bin", t);
        Args args = {"-f", "app.bin", "-v", "1.0.2", "-p", "app"};
        ASSERT_EQ(run_linux("quilver", args, l.path()).status, 0);
        RunResult wr = run_windows("quilver", args, w.path());
        ASSERT_EQ(wr.status, 0) << wr.out;
        Bytes lp = read_bytes(l / "app.zox"), wp = read_bytes(w / "app.zox");
        EXPECT_EQ(test_support::le32(lp, 8), static_cast<uint32_t>(t));
        EXPECT_TRUE(lp == wp) << "timestamp " << test_support::le32(wp, 8) << " on Windows";
        // The same firmware packed into a flash image by tarvik.
        for (const std::string& side : {l.path(), w.path()}) {
            write_text(side + "/config.json",
                       R"({"magic": 1, "version": 1, "count": 1, "section": [{"partition": "app",
                          "firmware": "app.bin", "version": "1", "start_addr": "0x0",
                          "size": "8K"}]})");
        }
        ASSERT_EQ(run_linux("tarvik", {}, l.path()).status, 0);
        ASSERT_EQ(run_windows("tarvik", {}, w.path()).status, 0);
        EXPECT_TRUE(read_bytes(l / "all_1.bin") == read_bytes(w / "all_1.bin"));
    }
}

// getopt_long of the MinGW runtime must read the command line as glibc's does: messages,
// statuses and files of quilver.exe equal those of the Linux program for every case.
TEST_F(WindowsCli, OptionsAreReadAsOnLinux) {
    const std::string name20 = "abcdefghijklmnopqrst";
    const std::vector<Args> cases = {
        {},
        {"-h"},
        {"--help"},
        {"--help=x"},
        {"--he"},
        {"-f", "app.bin", "-h", "-v"},
        {"-x", "-f", "app.bin", "-v", "1.0", "-p", "app"},
        {"--bogus", "-f", "app.bin", "-v", "1.0", "-p", "app"},
        {"-f", "app.bin", "-v", "1.0", "-p"},
        {"-f", "app.bin", "-v", "1.0", "-p", "app", "--out"},
        {"--c", "quicklz", "-f", "app.bin", "-v", "1.0", "-p", "app"},
        {"--ver", "1.0", "--fi", "app.bin", "--pa=app", "--o=o1.zox"},
        {"--file=app.bin", "--version=2.0", "--part", "app", "--out", "o2.zox"},
        {"-fapp.bin", "-v3.0", "-papp", "-oo3.zox"},
        {"word", "-f", "app.bin", "other", "-v", "1.0", "-p", "app", "last"},
        {"-f", "app.bin", "--", "-v", "1.0", "-p", "app"},
        {"-f", "app.bin", "-", "-v", "1.0", "-p", "app"},
        {"-f", "nothere.bin", "-v", "1.0", "-p", "app"},
        {"-f", "app.bin", "-f", "app.bin", "-v", "1", "-v", "2", "-p", "x", "-p", name20},
        {"-f", "app.bin", "-v", "v123456789012345678901234567890", "-p", "app"},
        {"-f", "app.bin", "-v", "1.0", "-p", "app", "-c", "QuickLZ"},
        {"-f", "app.bin", "-v", "1.0", "-p", "app", "-c", "gzip"},
        {"-f", "app.bin", "-v", "1.0", "-p", "app", "-c", "fastlz"},
        {"-f", "app.bin", "-v", "1.0", "-p", "app", "-s", "xor"},
        {"-f", "app.bin", "-v", "1.0", "-p", "app", "-s", "aes", "-i", "short", "-k", kKey},
        {"-f", "app.bin", "-v", "1.0", "-p", "app", "-s", "aes", "-i", kIv, "-k", "short"},
        {"--cmprs=quicklz", "--crypt", "aes", "--iv=" + kIv, "--key", kKey, "-f", "app.bin", "-v",
         "1.0", "-p", "app", "-o", "o4.zox"},
        {"-f", "app.bin", "-v", "1.0", "-p", "app", "-o", "sub/missing/o5.zox"},
    };
    Bytes firmware = test_support::random_bytes(3000, 5);
    for (const Args& args : cases) {
        std::string trace;
        for (auto& a : args) trace += " [" + a + "]";
        SCOPED_TRACE(trace);
        TempDir l, w;
        write_firmware(l / "app.bin", firmware);
        write_firmware(w / "app.bin", firmware);
        RunResult lr = run_linux("quilver", args, l.path());
        RunResult wr = run_windows("quilver", args, w.path());
        EXPECT_EQ(wr.status, lr.status);
        EXPECT_EQ(wr.out, lr.out);
        EXPECT_EQ(wr.err, lr.err);
        expect_same_tree(l.path(), w.path());
    }
}

// Paths outside ASCII, in UTF-8 on the command line and in the configuration, reach the
// Windows file system intact.
TEST_F(WindowsCli, NonAsciiPathsWork) {
    const std::string dir = "固件 é/ünïcødé 目录";
    Bytes firmware = test_support::random_bytes(5000, 8);
    TempDir l, w;
    for (const TempDir* t : {&l, &w}) write_firmware(*t / (dir + "/app.bin"), firmware);

    Args args = {"-f", dir + "/app.bin", "-v", "1.0", "-p", "app", "-o", dir + "/包.zox"};
    RunResult lr = run_linux("quilver", args, l.path());
    RunResult wr = run_windows("quilver", args, w.path());
    ASSERT_EQ(lr.status, 0) << lr.out;
    EXPECT_EQ(wr.status, 0) << wr.out;
    ASSERT_TRUE(exists(w / (dir + "/包.zox")));
    // Without -o the package path is derived from the firmware path's text.
    args.resize(6);
    EXPECT_EQ(run_linux("quilver", args, l.path()).status, 0);
    EXPECT_EQ(run_windows("quilver", args, w.path()).status, 0);
    EXPECT_TRUE(exists(w / (dir + "/app.zox")));
    expect_same_tree(l.path(), w.path());

    // tarvik.exe: the configuration in a non-ASCII directory, naming a non-ASCII firmware
    // path; the intermediate files beside that firmware come and go.
    const std::string config_dir = "配置 ß";
    const std::string config = R"({"magic": "SORV", "version": "1.0", "count": 1, "section": [
        {"partition": "app", "firmware": ")" +
                               dir + R"(/app.bin", "version": "1.0.2",
         "start_addr": "0x0", "size": "8K"}]})";
    for (const TempDir* t : {&l, &w}) {
        fs::remove(*t / (dir + "/app.zox"));
        fs::remove(*t / (dir + "/包.zox"));
        fs::create_directories(*t / config_dir);
        write_text(*t / (config_dir + "/配置.json"), config);
    }
    lr = run_linux("tarvik", {config_dir + "/配置.json"}, l.path());
    wr = run_windows("tarvik", {config_dir + "/配置.json"}, w.path());
    ASSERT_EQ(lr.status, 0) << lr.out << lr.err;
    EXPECT_EQ(wr.status, 0) << wr.out << wr.err;
    EXPECT_NE(wr.out.find("load_config: " + config_dir + "/配置.json\n"), std::string::npos)
        << wr.out;
    EXPECT_NE(wr.out.find("Good bye!"), std::string::npos) << wr.out << wr.err;
    EXPECT_TRUE(exists(w / "all_1.0.2.bin"));
    EXPECT_TRUE(exists(w / "app_uart_1.0.2.bin"));
    expect_same_tree(l.path(), w.path());
}

// A configuration like the bundled example, with one plain and two block-CRC partitions
// and a firmware in a subdirectory: tarvik.exe prints the same run and writes the same
// flash image and application image as the Linux tarvik.
TEST_F(WindowsCli, FlashImageIsByteIdenticalToLinux) {
    const std::string config = R"({"magic": "SORV", "version": "1.0", "count": 3, "section": [
        {"partition": "boot", "firmware": "boot.bin", "version": "1.0",
         "start_addr": "0x0", "size": "16K", "flash_name": "sorva_onchip"},
        {"partition": "app", "firmware": "fw/app.bin", "version": "1.0.2",
         "start_addr": "0x4000", "size": "48K"},
        {"partition": "dsp", "firmware": "fw/dsp.img", "version": "0.9",
         "start_addr": "0x10000", "size": "12K", "flash_name": "sorva_onchip_crc"}]})";
    TempDir l, w;
    for (const TempDir* t : {&l, &w}) {
        write_firmware(*t / "boot.bin", test_support::random_bytes(9000, 11));
        write_firmware(*t / "fw/app.bin", text_trap_firmware(30001));
        write_firmware(*t / "fw/dsp.img", test_support::random_bytes(7000, 12));
        write_text(*t / "config.json", config);
    }
    RunResult lr = run_linux("tarvik", {}, l.path());
    RunResult wr = run_windows("tarvik", {}, w.path());
    ASSERT_EQ(lr.status, 0) << lr.out << lr.err;
    ASSERT_EQ(wr.status, 0) << wr.out << wr.err;
    EXPECT_EQ(wr.err, "");
    EXPECT_TRUE(exists(w / "all_1.0.2.bin"));
    EXPECT_TRUE(exists(w / "app_uart_1.0.2.bin"));
    expect_same_tree(l.path(), w.path());

    // Line by line the same, but for the platform line and the time taken.
    auto ll = lines(lr.out), wl = lines(wr.out);
    ASSERT_EQ(ll.size(), wl.size()) << wr.out;
    for (size_t i = 0; i < ll.size(); ++i) {
        if (i == 2 || ll[i].rfind("time: ", 0) == 0)
            continue;
        EXPECT_EQ(wl[i], ll[i]) << "line " << i + 1;
    }
    EXPECT_NE(wl[2].find("Windows"), std::string::npos) << wl[2];
    EXPECT_EQ(ll[2].find("Windows"), std::string::npos) << ll[2];
}

// The failure path runs "pause" on Windows. With standard input no console (here /dev/null,
// then a pipe that carries a key) it must end by itself and say goodbye.
TEST_F(WindowsCli, FailurePathPauseDoesNotHang) {
    TempDir w;
    const std::string key = "x\n";
    for (const std::string* input : {static_cast<const std::string*>(nullptr), &key}) {
        SCOPED_TRACE(input == nullptr ? "stdin /dev/null" : "stdin a pipe");
        Args argv = {"timeout", "120", env("ZOX_TOOL_EMULATOR"), tool("tarvik"), "missing.json"};
        RunResult r;
        if (input == nullptr) {
            r = test_support::run_host(argv, w.path());
        } else {
            // run() puts the emulator first; `timeout` must come before it.
            r = test_support::run_host({"sh", "-c", "printf 'x\\n' | \"$@\"", "sh", argv[0],
                                        argv[1], argv[2], argv[3], argv[4]},
                                       w.path());
        }
        ASSERT_NE(r.status, 124) << "tarvik.exe hung in its failure path";
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        std::string out = lf_text(r.out);
        EXPECT_NE(out.find("Windows"), std::string::npos) << out;
        EXPECT_NE(out.find("load_config: missing.json\n"), std::string::npos) << out;
        ASSERT_GE(out.size(), 10u);
        EXPECT_EQ(out.substr(out.size() - 10), "Good bye!\n") << out;
        EXPECT_NE(r.err.find("missing.json"), std::string::npos) << r.err;
    }
}

// The tested conditions end at once with status 255 on Windows too, with no pause.
TEST_F(WindowsCli, TestedConditionsEndAsOnLinux) {
    struct Case {
        std::string label, config;
        size_t firmware_size;
    };
    const std::vector<Case> cases = {
        {"block-CRC overflow", R"({"partition": "app", "firmware": "fw.bin", "version": "1",
             "start_addr": "0", "size": "1189"})",
         1000},
        {"plain overflow", R"({"partition": "boot", "firmware": "fw.bin",
             "start_addr": "0", "size": "1096", "flash_name": "sorva_onchip"})",
         1001},
        {"flash name", R"({"partition": "boot", "firmware": "fw.bin",
             "start_addr": "0", "size": "8K", "flash_name": "nor"})",
         100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir l, w;
        for (const TempDir* t : {&l, &w}) {
            write_firmware(*t / "fw.bin", test_support::random_bytes(c.firmware_size, 3));
            write_text(*t / "config.json",
                       R"({"magic": "SORV", "version": "1.0", "count": 1, "section": [)" +
                           c.config + "]}");
        }
        RunResult lr = run_linux("tarvik", {}, l.path());
        RunResult wr = run_windows("tarvik", {}, w.path());
        EXPECT_EQ(lr.status, 255);
        EXPECT_EQ(wr.status, 255);
        auto ll = lines(lr.out), wl = lines(wr.out);
        ASSERT_EQ(ll.size(), wl.size()) << wr.out;
        for (size_t i = 3; i < ll.size(); ++i) EXPECT_EQ(wl[i], ll[i]) << "line " << i + 1;
        EXPECT_EQ(wr.out.find("Good bye!"), std::string::npos);
        expect_same_tree(l.path(), w.path());
    }
}

// Records 0x1E-terminated, fields 0x1F-separated: see tests/windows/arg_recorder.cc.
std::vector<Args> read_log(const std::string& path) {
    std::vector<Args> records;
    std::string text = read_text(path);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\x1e', at);
        if (end == std::string::npos)
            break;
        Args fields;
        std::string record = text.substr(at, end - at);
        size_t f = 0;
        for (;;) {
            size_t sep = record.find('\x1f', f);
            fields.push_back(record.substr(f, sep == std::string::npos ? sep : sep - f));
            if (sep == std::string::npos)
                break;
            f = sep + 1;
        }
        records.push_back(fields);
        at = end + 1;
    }
    return records;
}

// tarvik.exe gives encrypt.exe the input and the output path (the Windows form) and
// quilver.exe its eight arguments, each arriving unchanged whatever blanks, quotes,
// backslashes or shell characters it holds; the flash image still equals the Linux one.
TEST_F(WindowsCli, CompanionToolsGetTheirArgumentsUnchanged) {
    std::string recorder = env("ZOX_ARG_RECORDER");
    if (recorder.empty())
        GTEST_SKIP() << "set ZOX_ARG_RECORDER to arg_recorder.exe";

    TempDir tools, l, w;
    auto copy = [&](const std::string& from, const std::string& to) {
        fs::copy_file(from, tools / to);
    };
    copy(tool("tarvik"), "tarvik.exe");
    copy(recorder, "quilver.exe");
    copy(tool("quilver"), "quilver-real.exe");
    copy(recorder, "encrypt.exe");
    copy(tool("encrypt"), "encrypt-real.exe");

    // 24 characters, the most quilver keeps, so the header shows every one of them.
    const std::string version = R"(2.0 "rc" a\b\ &|<>^%xy\\)";
    ASSERT_EQ(version.size(), 24u);
    const std::string firmware = "my fw/dsp é.bin";
    std::string escaped_version;
    for (char c : version) {
        if (c == '"' || c == '\\')
            escaped_version += '\\';
        escaped_version += c;
    }
    const std::string config = R"({"magic": "SORV", "version": "1.0", "count": 1, "section": [
        {"partition": "dsp", "firmware": ")" +
                               firmware + R"(", "version": ")" + escaped_version +
                               R"(", "start_addr": "0x0", "size": "8K"}]})";
    for (const TempDir* t : {&l, &w}) {
        write_firmware(*t / firmware, test_support::random_bytes(3000, 21));
        write_text(*t / "config.json", config);
    }

    RunResult lr = run_linux("tarvik", {}, l.path());
    ASSERT_EQ(lr.status, 0) << lr.out << lr.err;
    Args argv = {env("ZOX_TOOL_EMULATOR"), tools / "tarvik.exe"};
    RunResult wr = test_support::run_host(argv, w.path());
    ASSERT_EQ(wr.status, 0) << wr.out << wr.err;

    std::vector<Args> log = read_log(w / "args.log");
    const std::string stem = "my fw/dsp é";
    const std::vector<Args> expected = {
        {"encrypt.exe", firmware, stem + "_crc.bin"},
        {"quilver.exe", "-f", firmware, "-v", version, "-p", "dsp", "-o", stem + ".zox"},
        {"encrypt.exe", stem + "_hdr.bin", stem + "_hdr_crc.bin"},
    };
    EXPECT_EQ(log, expected);

    fs::remove(w / "args.log");
    expect_same_tree(l.path(), w.path());
}

// tarvik.exe in the root of a drive (E:\tarvik.exe, say on a USB stick), run from a
// directory of that drive: its companion tools are E:\quilver.exe and E:\encrypt.exe,
// not the drive-relative E:quilver.exe, which names a file in the current directory.
// Wine's drive letters are links in $WINEPREFIX/dosdevices; one is made for the test.
TEST_F(WindowsCli, ToolsInTheRootOfADriveAreFound) {
    std::string prefix = env("WINEPREFIX");
    if (prefix.empty() || !fs::is_directory(prefix + "/dosdevices")) {
        GTEST_SKIP() << "needs WINEPREFIX with a dosdevices directory";
    }
    TempDir drive;
    std::string letter;
    for (char c = 'r'; c <= 'x' && letter.empty(); ++c) {
        std::string link = prefix + "/dosdevices/" + c + ":";
        std::error_code ec;
        fs::create_directory_symlink(drive.path(), link, ec);
        if (!ec)
            letter = std::string(1, c);
    }
    ASSERT_FALSE(letter.empty()) << "no free drive letter";
    struct Unlink {
        std::string link;
        ~Unlink() { fs::remove(link); }
    } unlink{prefix + "/dosdevices/" + letter + ":"};

    for (const char* name : {"tarvik", "quilver", "encrypt"}) {
        fs::copy_file(tool(name), drive / (std::string(name) + ".exe"));
    }
    const std::string config = R"({"magic": "SORV", "version": "1.0", "count": 1, "section": [
        {"partition": "app", "firmware": "app.bin", "version": "1.0", "start_addr": "0x0",
         "size": "8K"}]})";
    write_firmware(drive / "work/app.bin", test_support::random_bytes(3000, 31));
    write_text(drive / "work/config.json", config);
    TempDir l;
    write_firmware(l / "app.bin", test_support::random_bytes(3000, 31));
    write_text(l / "config.json", config);

    RunResult wr =
        test_support::run_host({"timeout", "120", env("ZOX_TOOL_EMULATOR"), "cmd", "/c",
                                "cd /d " + letter + ":\\work && " + letter + ":\\tarvik.exe"},
                               drive.path());
    std::string out = lf_text(wr.out);
    EXPECT_EQ(wr.status, 0) << out << wr.err;
    EXPECT_EQ(wr.err, "");
    EXPECT_NE(out.find("Good bye!"), std::string::npos) << out;
    ASSERT_EQ(run_linux("tarvik", {}, l.path()).status, 0);
    expect_same_tree(l.path(), drive / "work");
}

}  // namespace
