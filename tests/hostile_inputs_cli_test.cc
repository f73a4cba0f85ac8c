// End-to-end tests of the programs on inputs that others made to do harm, or that came out
// wrong by mistake: outputs that name an input, links to names still to be written, inputs
// that would take hours or gigabytes, names with control characters or of a megabyte,
// timestamps the header cannot keep, keys from pipes and files of other owners.
//
// The large inputs are generated here, never kept in the tree. Their bounds of time and
// memory are generous, so that only work that grows out of all proportion fails them;
// bench/ measures the figures themselves.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hostile_configs.h"
#include "tests/support/zoxtool_cli.h"

namespace zoxtool_cli {
namespace {

namespace fs = std::filesystem;
using test_support::exists;
using test_support::list_dir;
using test_support::read_bytes;
using test_support::read_text;
using test_support::write_bytes;
using test_support::write_text;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

const std::string kConfig =
    R"({"magic": "SORV", "version": "1.0", "count": 1, "section": [{"partition": "app", )"
    R"("firmware": "fw/app.bin", "version": "1.0", "start_addr": "0x0", "size": "64K"}]})";

// Every file below `root`, by its path relative to it, with its bytes (links as links).
std::map<std::string, Bytes> snapshot(const fs::path& root) {
    std::map<std::string, Bytes> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (e.is_symlink())
            out[rel] = Bytes{'-', '>'};
        else if (e.is_regular_file())
            out[rel] = read_bytes(e.path().string());
    }
    return out;
}

// The generous bound of `seconds` for an input that used to take minutes. A sanitizer build
// runs many times slower than an optimised one, so there only the checks of what comes out
// hold; the bounds are left to the optimised builds.
double limit(double seconds) {
    return kSanitized ? std::numeric_limits<double>::infinity() : seconds;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The largest resident size of any child waited for so far, in bytes.
uint64_t children_peak_memory() {
    struct rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<uint64_t>(u.ru_maxrss) * 1024;
}

class Hostile : public ZoxtoolTest {
  protected:
    // A firmware, its configuration, an encrypted package with key files, and tarvik's
    // flash image of it.
    void SetUp() override {
        fs::create_directories(dir_ / "fw");
        write_bytes(dir_ / "fw/app.bin", test_support::random_bytes(5000, 7));
        write_text(dir_ / "c.json", kConfig);
        write_text(dir_ / "key.txt", kKey + "\n");
        write_text(dir_ / "iv.txt", kIv);
        RunResult q = quilver({"-f", "fw/app.bin", "-v", "1.0", "-p", "app", "-s", "aes", "-k",
                               kKey, "-i", kIv, "-o", "pkg.zox"});
        ASSERT_EQ(q.status, 0) << q.out;
        RunResult t = tarvik({"c.json"});
        ASSERT_EQ(t.status, 0) << t.out << t.err;
        ASSERT_TRUE(exists(dir_ / "all_1.0.bin"));
    }
    bool links() const { return !test_support::windows_tools(); }
};

// --- no output of zoxtool is one of its inputs ----------------------------------------

TEST_F(Hostile, ZoxtoolRefusesEveryOutputThatIsAnInputAndWritesNothing) {
    fs::create_directories(dir_ / "d");
    fs::copy_file(dir_ / "all_1.0.bin", dir_ / "d/app.bin");  // a dump named like its partition
    fs::create_hard_link(dir_ / "c.json", dir_ / "c-hard.json");
    if (links())
        fs::create_symlink("key.txt", dir_ / "key-link");
    struct Case {
        std::vector<std::string> args;
        std::string kept;  // the input that used to be overwritten
        bool needs_links;
    };
    const std::vector<Case> cases = {
        {{"unpack", "pkg.zox", "-o", "key.txt", "--key-file", "key.txt", "--iv-file", "iv.txt"},
         "key.txt",
         false},
        {{"unpack", "pkg.zox", "-o", "./iv.txt", "--key-file", "key.txt", "--iv-file", "iv.txt"},
         "iv.txt",
         false},
        {{"unpack", "pkg.zox", "-o", "key-link", "--key-file", "key.txt", "--iv-file", "iv.txt"},
         "key.txt",
         true},
        {{"plan", "c.json", "--svg", "fw/app.bin"}, "fw/app.bin", false},
        {{"plan", "c.json", "--svg", "c-hard.json"}, "c.json", false},
        {{"image", "c.json", "--svg", "fw/app.bin"}, "fw/app.bin", false},
        {{"image", "c.json", "--unpack", "fw"}, "fw/app.bin", false},
        {{"image", "c.json", "--unpack", "./fw", "--json"}, "fw/app.bin", false},
        {{"scan", "d/app.bin", "--unpack", "d"}, "d/app.bin", false},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        if (c.needs_links && !links())
            continue;
        const auto before = snapshot(dir_.path());
        RunResult r = zox(c.args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(r.err.rfind("zoxtool: ", 0), 0u) << r.err;
        EXPECT_TRUE(contains(r.err.substr(0, r.err.find('\n')), "names an input of this run"))
            << r.err;
        EXPECT_TRUE(snapshot(dir_.path()) == before) << "a file was written or changed";
        EXPECT_EQ(read_bytes(dir_ / c.kept), before.at(c.kept)) << c.kept;
    }
    // The same outputs elsewhere are written as before.
    EXPECT_EQ(
        zox({"unpack", "pkg.zox", "-o", "out.bin", "--key-file", "key.txt", "--iv-file", "iv.txt"})
            .status,
        0);
    EXPECT_EQ(read_bytes(dir_ / "out.bin"), read_bytes(dir_ / "fw/app.bin"));
    EXPECT_EQ(zox({"scan", "d/app.bin", "--unpack", "out"}).status, 0);
    EXPECT_EQ(read_bytes(dir_ / "out/app.bin"), read_bytes(dir_ / "fw/app.bin"));
}

// The map is never drawn over an image the configuration names, whether it exists yet or
// not, by whatever spelling.
TEST_F(Hostile, ZoxtoolDrawsNoMapOverAnImageOfTheConfiguration) {
    const std::vector<std::vector<std::string>> cases = {
        {"plan", "c.json", "--svg", "all_1.0.bin"},
        {"plan", "c.json", "--svg", "app_uart_1.0.bin"},
        {"image", "c.json", "--svg", "app_uart_1.0.bin"},
        {"plan", "c.json", "--svg", "./all_1.0.bin", "--json"},
        {"plan", "c.json", "--svg", "fw/../app_uart_1.0.bin"},
    };
    for (bool images_exist : {true, false}) {
        if (!images_exist)
            fs::remove(dir_ / "app_uart_1.0.bin");
        for (const std::vector<std::string>& args : cases) {
            std::string line;
            for (const std::string& a : args) line += a + " ";
            SCOPED_TRACE(line + (images_exist ? "" : "(no application image yet)"));
            if (!images_exist && args[0] == "image")
                continue;  // the image command reads the flash image
            const auto before = snapshot(dir_.path());
            RunResult r = zox(args);
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            EXPECT_TRUE(contains(r.err, "names an image of the configuration")) << r.err;
            EXPECT_TRUE(snapshot(dir_.path()) == before) << "a file was written or changed";
        }
    }
    // Any other name takes the map.
    EXPECT_EQ(zox({"plan", "c.json", "--svg", "map.svg"}).status, 0);
    EXPECT_TRUE(exists(dir_ / "map.svg"));
}

// --- encrypt: a link to a name that is still to be written -----------------------------

TEST_F(Hostile, EncryptRefusesATypedOutputThatLeadsToItsSideOutput) {
    if (!links())
        GTEST_SKIP() << "symbolic links are not made for the Windows programs under Wine";
    struct Case {
        std::string link, target;
    };
    const std::vector<Case> cases = {
        {"fw/o.bin", "app.out"},
        {"fw/o2.bin", "../fw/app.out"},
        {"fw/o3.bin", "./app.out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link + " -> " + c.target);
        fs::create_symlink(c.target, dir_ / c.link);
        RunResult r = run_tool("encrypt", {"fw/app.bin", c.link});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "both outputs would be written to the same file")) << r.err;
        EXPECT_FALSE(exists(dir_ / "fw/app.out")) << "nothing is written";
        EXPECT_TRUE(fs::is_symlink(dir_ / c.link));
    }
    // A link to another name is written through, as a typed output always was.
    fs::create_symlink("crc.bin", dir_ / "fw/ok.bin");
    RunResult r = run_tool("encrypt", {"fw/app.bin", "fw/ok.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(dir_ / "fw/crc.bin").size(), (5000 + 31) / 32 * 34);
    EXPECT_EQ(read_bytes(dir_ / "fw/app.out").size(), (5000 + 31) / 32 * 32);
}

// --- bounded work on hostile configurations and dumps ----------------------------------

TEST_F(Hostile, ConfigurationsNestedWithoutEndAreRefusedAtOnce) {
    struct Case {
        std::string name, text;
    };
    const std::string dups = hostile_configs::many_duplicates();
    ASSERT_GT(dups.size(), 240000u);
    write_text(dir_ / "deep.json", hostile_configs::nested_duplicates());
    write_text(dir_ / "dups.json", dups);

    auto start = std::chrono::steady_clock::now();
    RunResult r = zox({"plan", "deep.json"});
    EXPECT_LT(seconds_since(start), limit(20.0));
    EXPECT_EQ(r.status, 3) << r.out.substr(0, 2000);
    EXPECT_TRUE(contains(r.out,
                         "deep.json: not valid JSON: the document is nested deeper than 64 "
                         "levels of objects and lists"))
        << r.out.substr(0, 2000);
    EXPECT_LT(r.out.size(), 1000u);
    RunResult t = tarvik({"deep.json"});
    EXPECT_EQ(t.status, 255);
    EXPECT_TRUE(contains(t.err, "nested deeper than 64 levels")) << t.err;

    start = std::chrono::steady_clock::now();
    // Not kept for the schema check (zox): a document of this size is checked elsewhere.
    r = run_tool("zoxtool", {"plan", "dups.json", "--json"});
    EXPECT_LT(seconds_since(start), limit(20.0));
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(r.out.size(), 20000u);
    json doc = json::parse(r.out);
    size_t listed = 0;
    for (const json& p : doc["problems"]) {
        if (p["topic"] == "duplicate")
            ++listed;
    }
    EXPECT_EQ(listed, 11u) << "ten listed and one line that counts the rest";
    EXPECT_TRUE(contains(r.out, "and 38990 more keys given twice in one object")) << r.out;
    EXPECT_EQ(doc["warnings"], 1 + 39000) << "the unknown key and every duplicate";
}

TEST_F(Hostile, PlanAndScanOfHugeInputsStayNearLinear) {
    if (test_support::windows_tools())
        GTEST_SKIP() << "the bounds are for programs started natively; under Wine every start "
                        "and file access costs many times more";
    write_text(dir_ / "apart.json", hostile_configs::sections(100000, false, "fw/app.bin"));
    write_text(dir_ / "piled.json", hostile_configs::sections(100000, true, "fw/app.bin"));
    auto start = std::chrono::steady_clock::now();
    RunResult r = zox({"plan", "apart.json", "--quiet"});
    EXPECT_LT(seconds_since(start), limit(30.0));
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);

    start = std::chrono::steady_clock::now();
    r = run_tool("zoxtool", {"plan", "piled.json", "--json"});
    EXPECT_LT(seconds_since(start), limit(30.0));
    EXPECT_EQ(r.status, 0);
    json doc = json::parse(r.out);
    std::map<std::string, size_t> lines;
    for (const json& p : doc["problems"]) ++lines[p["topic"].get<std::string>()];
    EXPECT_EQ(lines["overlap"], 11u);
    EXPECT_EQ(lines["alignment"], 11u);
    // 100,000 pairwise overlaps and 200,000 unaligned starts and ends, all counted.
    EXPECT_EQ(doc["warnings"], uint64_t{100000} * 99999 / 2 + 200000);
    EXPECT_TRUE(contains(r.out, "4999949990 more pairs of overlapping partitions are not listed"))
        << r.out.substr(0, 3000);

    // A dump of nothing but package headers: 15 MiB of 96-byte empty packages.
    write_bytes(dir_ / "empty.bin", {});
    ASSERT_EQ(quilver({"-f", "empty.bin", "-v", "1", "-p", "p", "-o", "empty.zox"}).status, 0);
    const Bytes one = read_bytes(dir_ / "empty.zox");
    ASSERT_EQ(one.size(), 96u);
    Bytes dump;
    for (size_t i = 0; i < 15 * 1024 * 1024 / 96; ++i)
        dump.insert(dump.end(), one.begin(), one.end());
    write_bytes(dir_ / "headers.bin", dump);
    start = std::chrono::steady_clock::now();
    r = zox({"scan", "headers.bin"});
    EXPECT_LT(seconds_since(start), limit(30.0));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "163840 packages")) << r.out.substr(r.out.size() - 300);
    if (!kSanitized && !test_support::windows_tools()) {
        EXPECT_LT(children_peak_memory(), uint64_t{400} << 20);
    }
    // Unpacked, each package is a file: 2 MiB of them make 21,845 names, all "p".
    dump.resize(2 * 1024 * 1024 / 96 * 96);
    write_bytes(dir_ / "headers.bin", dump);
    start = std::chrono::steady_clock::now();
    r = zox({"scan", "headers.bin", "--unpack", "out", "--quiet"});
    EXPECT_LT(seconds_since(start), limit(60.0));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(list_dir(dir_ / "out").size(), 21845u);
}

// A name, version or firmware path longer than one argument of a child program: tarvik
// could not hand it to quilver and encrypt, so plan says the run fails; its table and
// lines cut such names as the messages do.
TEST_F(Hostile, PlanFlagsArgumentsTarvikCannotPassAndCutsLongNames) {
    const std::string huge(140000, 'p');
    std::string deep = "d";
    while (deep.size() < 140000) deep += "/d";
    struct Case {
        std::string partition, version, firmware;
        std::string code;  // of the error; empty: none
    };
    const std::vector<Case> cases = {
        {huge, "1.0", "fw/app.bin", "partition_name"},
        {"app", huge, "fw/app.bin", "version_name"},
        {"app", "1.0", deep + "/app.bin", "firmware_path"},
        {std::string(131071, 'p'), "1.0", "fw/app.bin", ""},  // the longest one that passes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code.empty() ? "at the limit" : c.code);
        json entry = {{"partition", c.partition},
                      {"firmware", c.firmware},
                      {"version", c.version},
                      {"start_addr", "0x0"},
                      {"size", "1024K"}};
        write_text(dir_ / "long.json",
                   json({{"magic", "sorva"}, {"version", "1"}, {"count", 1}, {"section", {entry}}})
                       .dump());
        RunResult r = zox({"plan", "long.json", "--json"});
        json doc = json::parse(r.out);
        bool flagged = false;
        for (const json& p : doc["problems"]) {
            if (p["severity"] == "error" && contains(p["message"].get<std::string>(), "argument"))
                flagged = p["fault"] == c.code;
        }
        EXPECT_EQ(flagged, !c.code.empty()) << doc["problems"].dump().substr(0, 2000);
        if (!c.code.empty()) {
            EXPECT_EQ(r.status, 1);
        }
        r = zox({"plan", "long.json"});
        size_t longest = 0;
        for (size_t at = 0; at < r.out.size();) {
            size_t end = r.out.find('\n', at);
            if (end == std::string::npos)
                end = r.out.size();
            longest = std::max(longest, end - at);
            at = end + 1;
        }
        EXPECT_LT(longest, 1000u) << r.out.substr(0, 2000);
    }
}

// --- messages -----------------------------------------------------------------------

TEST_F(Hostile, TarvikReportsShowControlCharactersNameTheStepAndCutLongNames) {
    struct Case {
        std::string config;  // tarvik's argument
        std::string made;    // made before the run: "dir" for a directory at the image name
        std::vector<std::string> parts, absent;
    };
    const std::string long_name = std::string(600, 'n') + ".json";
    const std::vector<Case> cases = {
        {"mis\x1b[2Jsing.json", "", {"mis\\x1b[2Jsing.json", "mis\\u001b[2Jsing.json"}, {"\x1b"}},
        {"c.json",
         "dir",
         {"error while writing the flash image \"all_1.0.bin\"", "it is a directory"},
         {"deleting the intermediate files"}},
        {long_name, "", {"... (605 bytes in all)"}, {std::string(300, 'n')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config.substr(0, 40));
        if (c.made == "dir") {
            fs::remove(dir_ / "all_1.0.bin");
            fs::create_directory(dir_ / "all_1.0.bin");
            write_text(dir_ / "all_1.0.bin/keep.txt", "kept");
        }
        RunResult r = tarvik({c.config});
        EXPECT_EQ(r.status, 255);
        for (const std::string& p : c.parts) EXPECT_TRUE(contains(r.err, p)) << p << "\n" << r.err;
        for (const std::string& a : c.absent) EXPECT_FALSE(contains(r.err, a)) << r.err;
        if (c.made == "dir") {
            EXPECT_EQ(read_text(dir_ / "all_1.0.bin/keep.txt"), "kept");
        }
    }
}

// --- the timestamp, owners, key pipes, a NUL after the document -----------------------

TEST_F(Hostile, QuilverWarnsOfATimestampTheHeaderCannotKeepAndStoresItAsBefore) {
    struct Case {
        int64_t mtime;
        std::string epoch;               // SOURCE_DATE_EPOCH, or empty
        std::vector<std::string> parts;  // of the warning; none expected when empty
        uint32_t stored;
    };
    const std::vector<Case> cases = {
        {1700000000, "", {}, 1700000000u},
        {-315619200,
         "",
         {"the timestamp -315619200 (the firmware's modification time) lies before 1970",
          "the header stores 3979348096"},
         3979348096u},
        {7258118400,
         "",
         {"the timestamp 7258118400 (the firmware's modification time) lies after 2106",
          "the header stores 2963151104"},
         2963151104u},
        {7258118400,
         "5000000000",
         {"the timestamp 5000000000 (from SOURCE_DATE_EPOCH) lies after 2106",
          "the header stores 705032704"},
         705032704u},
        {7258118400, "1700000000", {}, 1700000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mtime) + " " + c.epoch);
        write_bytes(dir_ / "t.bin", test_support::random_bytes(100, 3));
        test_support::set_mtime(dir_ / "t.bin", c.mtime);
        test_support::RunOptions o;
        o.env = {c.epoch.empty() ? "SOURCE_DATE_EPOCH" : "SOURCE_DATE_EPOCH=" + c.epoch};
        RunResult r = run_tool("quilver", {"-f", "t.bin", "-v", "1", "-p", "a", "-o", "t.zox"}, o);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        if (c.parts.empty()) {
            EXPECT_EQ(r.err, "");
        }
        for (const std::string& p : c.parts) EXPECT_TRUE(contains(r.err, p)) << r.err;
        EXPECT_EQ(test_support::le32(read_bytes(dir_ / "t.zox"), 8), c.stored);
    }
    test_support::RunOptions o;
    o.env = {"SOURCE_DATE_EPOCH=12\x1b[2J"};
    RunResult r = run_tool("quilver", {"-f", "t.bin", "-v", "1", "-p", "a", "-o", "t.zox"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "SOURCE_DATE_EPOCH \"12\\x1b[2J\" is not a number")) << r.err;
    EXPECT_FALSE(contains(r.err, "\x1b")) << r.err;
}

TEST_F(Hostile, RootKeepsAReplacedFilesOwnerWhereNobodyElseCouldHavePlantedIt) {
    if (test_support::windows_tools() || geteuid() != 0)
        GTEST_SKIP() << "needs root on POSIX to make files of other owners";
    struct Case {
        std::string dir;
        mode_t dir_mode;
        uid_t expected_owner;
        gid_t expected_group;
        bool mode_kept;  // else a new file's mode
    };
    const std::vector<Case> cases = {
        {"own", 0755, 1234, 5678, true},    // root's directory, another user's file: kept
        {"shared", 01777, 0, 0, false},     // anyone may write: the file may be planted
        {"users", 0775, 1234, 5678, true},  // group-writable, but the file's owner owns it
    };
    const mode_t mask = ::umask(022);
    ::umask(mask);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        fs::create_directory(dir_ / c.dir);
        ::chmod((dir_ / c.dir).c_str(), c.dir_mode);
        if (c.dir == "users") {
            ASSERT_EQ(::chown((dir_ / c.dir).c_str(), 1234, 5678), 0);
        }
        const std::string out = dir_ / (c.dir + "/p.zox");
        write_text(out, "old");
        ASSERT_EQ(::chown(out.c_str(), 1234, 5678), 0);
        ::chmod(out.c_str(), 0640);
        fs::create_hard_link(out, dir_ / (c.dir + "/hard.zox"));
        RunResult r = quilver({"-f", "fw/app.bin", "-v", "1", "-p", "app", "-o", out});
        ASSERT_EQ(r.status, 0) << r.out;
        struct stat st;
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.expected_owner);
        EXPECT_EQ(st.st_gid, c.expected_group);
        EXPECT_EQ(st.st_mode & 07777, c.mode_kept ? 0640u : 0666u & ~mask);
        // Replaced, not rewritten: the other link keeps the old bytes.
        EXPECT_EQ(read_text(dir_ / (c.dir + "/hard.zox")), "old");
        EXPECT_EQ(read_bytes(out).size(), 96u + 5008u);
    }
}

TEST_F(Hostile, KeyFilesMayBePipesAndFifos) {
    if (test_support::windows_tools() || !exists("/bin/bash"))
        GTEST_SKIP() << "needs bash and POSIX pipes";
    const std::string zoxtool = test_support::tool("zoxtool");
    struct Case {
        std::string key_source;
        int status;
        std::string part;
    };
    const std::vector<Case> cases = {
        {"<(printf '%s\\n' " + kKey + ")", 0, "result: OK"},
        {"<(printf '%s\\r\\n' " + kKey + ")", 0, "result: OK"},
        {"<(printf '%s' " + kKey.substr(0, 20) + ")", 2, "it holds 20 bytes, not 32"},
        // A writer without end is not waited for.
        {"<(yes)", 3, "it holds more than 34 bytes"},
        {"/dev/null", 3, "it is a character device, not a regular file, pipe or FIFO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key_source);
        auto start = std::chrono::steady_clock::now();
        RunResult r =
            host({"/bin/bash", "-c",
                  "'" + zoxtool + "' verify pkg.zox --iv-file iv.txt --key-file " + c.key_source});
        EXPECT_LT(seconds_since(start), limit(20.0));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(contains(r.out + r.err, c.part)) << r.out << r.err;
    }
    // A FIFO waits for its writer.
    ASSERT_EQ(::mkfifo((dir_ / "key.fifo").c_str(), 0600), 0);
    // The writer comes late, writes at once and goes; it gives up when no reader comes.
    std::thread writer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string fifo = dir_ / "key.fifo";
        for (int tries = 0; tries < 2000; ++tries) {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                (void)!::write(fd, kKey.data(), kKey.size());
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    RunResult r = zox({"verify", "pkg.zox", "--iv-file", "iv.txt", "--key-file", "key.fifo"});
    writer.join();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Directories and devices stay refused.
    r = zox({"verify", "pkg.zox", "--iv-file", "iv.txt", "--key-file", "fw"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.out + r.err, "it is a directory")) << r.out << r.err;
}

TEST_F(Hostile, ANulByteAfterTheConfigurationIsRefusedLikeAnyTrailingText) {
    const auto before = read_bytes(dir_ / "all_1.0.bin");
    fs::remove(dir_ / "all_1.0.bin");
    for (const std::string& tail : {std::string("\0", 1), std::string("\n\0garbage", 9)}) {
        SCOPED_TRACE(tail.size());
        // Not "nul.json": on Windows that names the null device.
        write_text(dir_ / "trailing.json", kConfig + tail);
        RunResult r = zox({"plan", "trailing.json"});
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_TRUE(contains(r.out, "a NUL byte after the document")) << r.out;
        RunResult t = tarvik({"trailing.json"});
        EXPECT_EQ(t.status, 255);
        EXPECT_TRUE(contains(t.err, "a NUL byte after the document")) << t.err;
        EXPECT_FALSE(exists(dir_ / "all_1.0.bin")) << "no image from a refused configuration";
    }
    EXPECT_FALSE(before.empty());
}

}  // namespace
}  // namespace zoxtool_cli
