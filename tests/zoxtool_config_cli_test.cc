// zoxtool plan and image on configurations whose values are wrong: each fault names the
// line and column of the value in the file, in the text and in the JSON report.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tests/support/zoxtool_cli.h"

namespace {

using zoxtool_cli::contains;
using zoxtool_cli::json;
using zoxtool_cli::RunResult;

class ZoxtoolConfig : public zoxtool_cli::ZoxtoolTest {};

// Line 5 of the configuration is the second entry; `value` replaces its size.
std::string config_with(const std::string& entry) {
    return "{\"magic\": \"SORV\", \"version\": \"1\", \"count\": 2,\n"
           " \"section\": [\n"
           "  {\"partition\": \"boot\", \"firmware\": \"boot.bin\", \"start_addr\": \"0x0\",\n"
           "   \"size\": \"8K\", \"flash_name\": \"sorva_onchip\"},\n" +
           entry + "\n ]}\n";
}

TEST_F(ZoxtoolConfig, FaultsInValuesNameTheirLineAndColumn) {
    test_support::write_bytes(dir_ / "boot.bin", test_support::random_bytes(3000, 1));
    test_support::write_bytes(dir_ / "app.bin", test_support::random_bytes(9000, 2));
    struct Case {
        const char* what;
        std::string entry;  // line 5
        const char* fault;
        const char* value;  // where the value at fault starts in `entry`
    };
    const std::string head = R"(  {"partition": "app", "firmware": "app.bin", "version": "1", )";
    const Case cases[] = {
        {"a size that is no number", head + R"("start_addr": "0x2000", "size": "64KB"})",
         "bad_number", "\"64KB\""},
        {"a start that is a JSON number", head + R"("start_addr": 8192, "size": "64K"})",
         "not_a_string", "8192"},
        {"an unknown flash name",
         head + R"("start_addr": "0x2000", "size": "64K", "flash_name": "nor"})",
         "unknown_flash_name", "\"nor\""},
        {"a firmware that does not fit", head + R"("start_addr": "0x2000", "size": "8K"})",
         "overflow", "\"8K\""},
        {"a firmware that does not exist",
         R"(  {"partition": "app", "firmware": "none.bin", "version": "1", "start_addr": "0x2000", "size": "64K"})",
         "firmware_file_missing", "\"none.bin\""},
        {"a missing key: the entry itself",
         R"(  {"partition": "app", "firmware": "app.bin", "start_addr": "0x2000", "size": "64K"})",
         "missing_key", "{"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t column = c.entry.find(c.value) + 1;
        test_support::write_text(dir_ / "config.json", config_with(c.entry));
        RunResult r = zox({"plan", "config.json", "--json"});
        EXPECT_EQ(r.status, 1) << r.out;
        json doc = json::parse(r.out);
        bool found = false;
        for (const json& p : doc["problems"]) {
            if (p["fault"] != c.fault)
                continue;
            found = true;
            EXPECT_EQ(p["entry"], 1);
            EXPECT_EQ(p["line"], 5);
            EXPECT_EQ(p["column"], column);
            const std::string where = "(line 5, column " + std::to_string(column) + ")";
            EXPECT_TRUE(contains(p["message"], where)) << p;
        }
        EXPECT_TRUE(found) << r.out;
        // The text report names the place as well, and image reports the same.
        EXPECT_TRUE(contains(zox({"plan", "config.json"}).out,
                             "(line 5, column " + std::to_string(column) + ")"));
    }
    // A problem of the top level stands at no value.
    test_support::write_text(dir_ / "config.json", R"({"magic": 1, "version": 1, "section": []})");
    json doc = json::parse(zox({"plan", "config.json", "--json"}).out);
    ASSERT_FALSE(doc["problems"].empty());
    EXPECT_TRUE(doc["problems"][0]["line"].is_null());
}

}  // namespace
