// zoxtool writing its data to standard output: through a pipe and redirected to a file, the
// bytes there are the firmware or the records alone, and the report, text or JSON, goes to
// standard error.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tests/support/zoxtool_cli.h"

namespace {

using test_support::read_bytes;
using test_support::read_text;
using test_support::write_bytes;
using zoxtool_cli::Bytes;
using zoxtool_cli::contains;
using zoxtool_cli::json;
using zoxtool_cli::RunResult;

class ZoxtoolPipe : public zoxtool_cli::ZoxtoolTest {
  protected:
    // The ways standard output is named and connected: "-" or /dev/stdout (POSIX only), a
    // pipe or a file.
    struct Way {
        std::string name;  // what -o says
        bool to_file;      // standard output redirected to a file, else a pipe
    };
    std::vector<Way> ways() const {
        std::vector<Way> w = {{"-", false}, {"-", true}};
        if (!test_support::windows_tools())
            w.insert(w.end(), {{"/dev/stdout", false}, {"/dev/stdout", true}});
        return w;
    }
    // Runs zoxtool with `args`, standard output through `way`; `*data` is what standard
    // output received.
    RunResult run_to(const Way& way, std::vector<std::string> args, Bytes* data) {
        test_support::RunOptions options;
        options.raw = true;  // data bytes: a CR LF that Windows would add must show
        const std::string file = dir_ / "stdout.bin";
        if (way.to_file)
            options.stdout_path = file;
        RunResult r = zox(args, options);
        *data = way.to_file ? read_bytes(file) : Bytes(r.out.begin(), r.out.end());
        return r;
    }
};

TEST_F(ZoxtoolPipe, DataAloneOnStandardOutputTheReportOnStandardError) {
    const Bytes fw = zoxtool_cli::text_like(9000);
    package(fw, "quicklz", "none");
    ASSERT_EQ(zox({"export", "fw.bin", "-o", "ref.hex", "--format", "ihex"}).status, 0);
    ASSERT_EQ(zox({"export", "fw.bin", "-o", "ref.srec", "--format", "srec"}).status, 0);
    const Bytes hex = read_bytes(dir_ / "ref.hex"), srec = read_bytes(dir_ / "ref.srec");
    struct Case {
        const char* what;
        std::vector<std::string> args;  // "OUT" stands for the -o value
        const Bytes* expected;
    };
    const std::vector<Case> cases = {
        {"unpack", {"unpack", "pkg.zox", "-o", "OUT"}, &fw},
        {"unpack --quiet", {"unpack", "pkg.zox", "-o", "OUT", "--quiet"}, &fw},
        {"export ihex", {"export", "fw.bin", "-o", "OUT", "--format", "ihex"}, &hex},
        {"export srec", {"export", "fw.bin", "-o", "OUT", "--format", "srec"}, &srec},
    };
    for (const Way& way : ways()) {
        for (const Case& c : cases) {
            for (bool as_json : {false, true}) {
                std::vector<std::string> args = c.args;
                for (std::string& a : args) a = a == "OUT" ? way.name : a;
                if (as_json)
                    args.push_back("--json");
                const std::string what = std::string(c.what) + " -o " + way.name +
                                         (way.to_file ? " > file" : " | pipe") +
                                         (as_json ? " --json" : "");
                Bytes data;
                RunResult r = run_to(way, args, &data);
                EXPECT_EQ(r.status, 0) << what << ": " << r.err;
                EXPECT_TRUE(data == *c.expected) << what << ": " << data.size() << " bytes";
                if (as_json) {
                    json doc = json::parse(r.err, nullptr, false);
                    ASSERT_FALSE(doc.is_discarded()) << what << ": " << r.err;
                    EXPECT_EQ(doc["result"], "ok") << what;
                } else {
                    EXPECT_TRUE(contains(r.err, "result: OK")) << what << ": " << r.err;
                }
            }
        }
    }
}

TEST_F(ZoxtoolPipe, FailuresWriteNoDataAndSayWhyOnStandardError) {
    const Bytes fw = zoxtool_cli::text_like(5000);
    package(fw, "none", "none");
    Bytes pkg = read_bytes(dir_ / "pkg.zox");
    pkg[200] ^= 1;
    write_bytes(dir_ / "bad.zox", pkg);
    for (const Way& way : ways()) {
        Bytes data;
        RunResult r = run_to(way, {"unpack", "bad.zox", "-o", way.name}, &data);
        EXPECT_EQ(r.status, 1) << way.name;
        EXPECT_TRUE(data.empty()) << way.name;
        EXPECT_TRUE(contains(r.err, "result: FAILED")) << r.err;
        // A usage error with --json: the document alone on standard error.
        r = run_to(way, {"unpack", "pkg.zox", "-o", way.name, "--expect", "naem=app", "--json"},
                   &data);
        EXPECT_EQ(r.status, 2) << way.name << ": " << r.err;
        EXPECT_TRUE(data.empty()) << way.name;
        json doc = json::parse(r.err, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << r.err;
        EXPECT_EQ(doc["result"], "usage");
    }
    // A standard output that takes nothing is an output that cannot be written.
    if (!test_support::windows_tools()) {
        test_support::RunOptions full;
        full.stdout_path = "/dev/full";
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"unpack", "pkg.zox", "-o", "-"},
              std::vector<std::string>{"export", "pkg.zox", "-o", "-", "--format", "srec"}}) {
            RunResult r = zox(args, full);
            EXPECT_EQ(r.status, 3) << args[0] << ": " << r.err;
            EXPECT_TRUE(contains(r.err, "result: UNWRITABLE")) << r.err;
            EXPECT_TRUE(contains(r.err, "-: cannot write")) << r.err;
        }
    }
}

// Standard output opened on the input itself (>> pkg.zox) is the input: refused, untouched.
TEST_F(ZoxtoolPipe, StandardOutputOpenedOnTheInputIsRefused) {
    if (test_support::windows_tools())
        GTEST_SKIP() << "the shell's >> runs the POSIX programs only";
    package(zoxtool_cli::text_like(5000), "none", "none");
    const Bytes before = read_bytes(dir_ / "pkg.zox");
    for (const char* command : {"unpack pkg.zox -o -", "export pkg.zox -o - --format ihex"}) {
        RunResult r =
            host({"sh", "-c", test_support::tool("zoxtool") + " " + command + " >> pkg.zox"});
        EXPECT_EQ(r.status, 2) << command << ": " << r.err;
        EXPECT_TRUE(contains(r.err, "-o - names the")) << r.err;
        EXPECT_TRUE(read_bytes(dir_ / "pkg.zox") == before) << command;
    }
}

TEST_F(ZoxtoolPipe, AnUnpackDirectoryIsNeverStandardOutput) {
    const Bytes fw = zoxtool_cli::text_like(3000);
    write_bytes(dir_ / "app.bin", fw);
    config(R"({"partition": "app", "firmware": "app.bin", "version": "1.0",)"
           R"( "start_addr": "0x0", "size": "16K"})");
    RunResult t = tarvik({"config.json"});
    ASSERT_EQ(t.status, 0) << t.out;
    std::vector<std::string> names = {"-"};
    if (!test_support::windows_tools())
        names.push_back("/dev/stdout");
    for (const std::string& name : names) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"image", "config.json", "--unpack", name},
              std::vector<std::string>{"scan", "all_1.bin", "--unpack", name}}) {
            RunResult r = zox(args);
            EXPECT_EQ(r.status, 2) << args[0] << " " << name;
            EXPECT_EQ(r.out, "") << args[0];
            EXPECT_TRUE(contains(
                r.err, "--unpack " + name + " names standard output, which cannot be a directory"))
                << r.err;
        }
    }
    // The map drawn to standard output is the SVG alone.
    Bytes data;
    RunResult r = run_to({"-", false}, {"image", "config.json", "--svg", "-"}, &data);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string svg(data.begin(), data.end());
    EXPECT_EQ(svg.rfind("<?xml", 0) == 0 || svg.rfind("<svg", 0) == 0, true) << svg.substr(0, 80);
    EXPECT_TRUE(contains(r.err, "result: OK")) << r.err;
}

}  // namespace
