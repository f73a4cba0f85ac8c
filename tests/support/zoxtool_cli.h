// What zoxtool's end-to-end tests share: a temporary working directory, the programs of the
// tool chain run in it, packages and configurations made there, and the check that every
// JSON document zoxtool printed in the whole test program follows docs/zoxtool.schema.json.
//
// Host tools that read zoxtool's output independently (python3 with jsonschema, objcopy,
// srec_cat) run on the build host, also when the programs under test are the Windows ones.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace zoxtool_cli {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;
using test_support::RunResult;

inline const std::string kIv = "0123456789abcdef";
inline const std::string kKey = "fedcba9876543210fedcba9876543210";

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Firmware that compresses: repeated phrases and zero runs.
inline Bytes text_like(size_t n) {
    static const char phrase[] = "status=ready; counter=0042; ";
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = (i / 700) % 4 == 0 ? 0 : static_cast<uint8_t>(phrase[i % (sizeof phrase - 1)]);
    }
    return out;
}

// The Python of the build host that has python3-jsonschema (Debian's, unless ZOX_PYTHON
// names another).
inline std::string python() {
    const char* p = std::getenv("ZOX_PYTHON");
    return p != nullptr && *p != '\0' ? p : "/usr/bin/python3";
}

inline std::string source_dir() {
    return ZOX_SOURCE_DIR;
}

// Every JSON document the programs printed, checked against the schema once all tests of
// the program have run.
class JsonDocuments : public testing::Environment {
  public:
    static JsonDocuments& all();
    void add(const std::string& text, const std::string& where) {
        docs_.push_back(text);
        where_.push_back(where);
    }
    void TearDown() override {
        if (docs_.empty())
            return;
        test_support::TempDir dir;
        std::vector<std::string> argv = {python(), source_dir() + "/tests/support/validate_json.py",
                                         source_dir() + "/docs/zoxtool.schema.json"};
        std::string index;
        for (size_t i = 0; i < docs_.size(); ++i) {
            const std::string name = dir / ("doc" + std::to_string(i) + ".json");
            test_support::write_text(name, docs_[i]);
            argv.push_back(name);
            index += name + ": zoxtool " + where_[i] + "\n";
        }
        RunResult r = test_support::run_host(argv, dir.path());
        EXPECT_EQ(r.status, 0) << "documents that do not follow docs/zoxtool.schema.json:\n"
                               << r.out << r.err << "\nwhich are the output of:\n"
                               << index;
    }

  private:
    std::vector<std::string> docs_, where_;
};

// Registered before the tests run, as test environments must be.
inline JsonDocuments* const kJsonDocuments =
    static_cast<JsonDocuments*>(testing::AddGlobalTestEnvironment(new JsonDocuments));

inline JsonDocuments& JsonDocuments::all() {
    return *kJsonDocuments;
}

class ZoxtoolTest : public testing::Test {
  protected:
    // Runs zoxtool; a --json document it prints is kept for the schema check: on standard
    // output, or on standard error when the data went to standard output.
    RunResult zox(std::vector<std::string> args, const test_support::RunOptions& options = {}) {
        RunResult r = run_tool("zoxtool", args, options);
        for (const std::string& a : args) {
            if (a == "--json") {
                const std::string& doc = !r.err.empty() && r.err[0] == '{' ? r.err : r.out;
                if (doc.empty())
                    break;
                std::string line;
                for (const std::string& w : args) line += w + " ";
                JsonDocuments::all().add(doc, line);
                break;
            }
        }
        return r;
    }
    RunResult quilver(std::vector<std::string> args) { return run_tool("quilver", args); }
    RunResult tarvik(std::vector<std::string> args = {}) { return run_tool("tarvik", args); }
    RunResult run_tool(const std::string& name, std::vector<std::string> args,
                       const test_support::RunOptions& options = {}) {
        args.insert(args.begin(), test_support::tool(name));
        return test_support::run(args, dir_.path(), options);
    }
    // A program of the build host, in the test's directory.
    RunResult host(const std::vector<std::string>& argv) {
        return test_support::run_host(argv, dir_.path());
    }

    // Builds `out` from fw.bin with the given compression and cipher names; `extra` are
    // further quilver options.
    void package(const Bytes& fw, const std::string& cmprs, const std::string& crypt,
                 const std::string& out = "pkg.zox", std::vector<std::string> extra = {}) {
        test_support::write_bytes(dir_ / "fw.bin", fw);
        test_support::set_mtime(dir_ / "fw.bin", 1700000000);
        std::vector<std::string> args = {"-f", "fw.bin", "-v", "1.0.2", "-p", "app",
                                         "-c", cmprs,    "-s", crypt,   "-o", out};
        if (crypt == "aes")
            args.insert(args.end(), {"-i", kIv, "-k", kKey});
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = quilver(args);
        ASSERT_EQ(r.status, 0) << r.out;
    }

    // Writes a configuration with the given section entries.
    void config(const std::string& entries, const std::string& name = "config.json") {
        test_support::write_text(
            dir_ / name,
            R"({"magic": "SORV", "version": "1", "count": 3, "section": [)" + entries + "]}");
    }

    test_support::TempDir dir_;
};

}  // namespace zoxtool_cli
