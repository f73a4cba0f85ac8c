#include "zoxtool/report.h"

#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "lib/check/test_fixtures.h"

namespace zoxtool {
namespace {

using sorva_core::testing::Bytes;

// Matches case-sensitively at any position; an empty `part` is found in every text.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(Report, PackageTextAndJsonCarryTheSameFacts) {
    Bytes pkg = sorva_core::testing::make_package(0x202, sorva_core::testing::text_like(5000),
                                                  "app", "1.0.2");
    pkg[120] ^= 1;  // crc32 fails
    PackageOptions o;
    o.verify = true;
    o.key = sorva_core::testing::kKey;
    o.iv = sorva_core::testing::kIv;
    PackageReport r = check_package(pkg.data(), pkg.size(), o);
    std::string text = package_text("app.zox", r);
    Json doc = Json::parse(json_text(package_json("verify", "app.zox", r)));

    EXPECT_EQ(doc["command"], "verify");
    EXPECT_EQ(doc["file"], "app.zox");
    EXPECT_EQ(doc["file_size"], pkg.size());
    EXPECT_EQ(doc["header"]["algo"], 0x202);
    EXPECT_EQ(doc["header"]["compression"], "quicklz");
    EXPECT_EQ(doc["header"]["cipher"], "aes-256-cbc");
    EXPECT_EQ(doc["header"]["name"], "app");
    EXPECT_EQ(doc["header"]["size_raw"], 5000);
    EXPECT_EQ(doc["header"]["hash"], r.header.hash);
    EXPECT_EQ(doc["result"], "failed");
    EXPECT_EQ(doc["exit_status"], 1);
    EXPECT_TRUE(contains(text, "compression quicklz, cipher aes-256-cbc"));
    EXPECT_TRUE(contains(text, "result: FAILED"));
    ASSERT_EQ(doc["checks"].size(), r.checks.size());
    for (size_t i = 0; i < r.checks.size(); ++i) {
        const Check& c = r.checks[i];
        EXPECT_EQ(doc["checks"][i]["check"], c.name);
        EXPECT_EQ(doc["checks"][i]["result"], outcome_name(c.outcome));
        EXPECT_EQ(doc["checks"][i]["message"], c.message);
        EXPECT_EQ(doc["checks"][i]["offset"], *c.offset);
        EXPECT_TRUE(contains(text, c.message)) << c.message;
    }
    // Every fault line names the file.
    EXPECT_TRUE(contains(text, "app.zox: crc32 at offset 0x4c (76)"));
}

TEST(Report, NotVerifiedIsSaidInBothForms) {
    Bytes pkg = sorva_core::testing::make_package(0x002, sorva_core::testing::noise(100, 1));
    PackageOptions o;
    o.verify = true;
    PackageReport r = check_package(pkg.data(), pkg.size(), o);
    EXPECT_TRUE(contains(package_text("p.zox", r), "result: NOT VERIFIED: not decrypted: no key"));
    Json doc = package_json("verify", "p.zox", r);
    EXPECT_EQ(doc["firmware"]["verified"], false);
    EXPECT_EQ(doc["not_verified"], "not decrypted: no key");
    EXPECT_EQ(doc["result"], "not_verified");  // not "failed": nothing was found damaged
    EXPECT_EQ(doc["exit_status"], 1);
    EXPECT_EQ(doc["schema_version"], SCHEMA_VERSION);
}

TEST(Report, JsonStaysValidForAnyBytes) {
    Bytes pkg = sorva_core::testing::make_package(0, sorva_core::testing::noise(10, 1), "\x01\xff",
                                                  "\xc3(");
    PackageReport r = check_package(pkg.data(), pkg.size(), {});
    std::string text = json_text(package_json("info",
                                              "bad\xff"
                                              "name.zox",
                                              r));
    Json doc = Json::parse(text);
    EXPECT_EQ(doc["header"]["name"], "\\x01\\xff");
    EXPECT_EQ(doc["header"]["version"], "\\xc3(");
}

TEST(Report, PlanAndImageTextAndJson) {
    const char config[] = R"({"magic": 1, "version": 1, "count": 1, "section": [
        {"partition": "app", "firmware": "app.bin", "version": "2", "start_addr": "0x100",
         "size": "4K"}]})";
    Layout l = sorva_core::testing::layout_of(config);
    sorva_core::testing::Files files = {{"app.bin", sorva_core::testing::noise(5000, 1)}};
    PlanReport plan = make_plan(l, sorva_core::testing::source_of(files));
    std::string text = plan_text(plan);
    Json doc = Json::parse(json_text(plan_json(plan)));
    EXPECT_EQ(doc["exit_status"], 1);
    EXPECT_EQ(doc["partitions"][0]["free"], *plan.rows[0].free);
    EXPECT_EQ(doc["image_name"], "all_2.bin");
    ASSERT_EQ(doc["problems"].size(), plan.problems.size());
    for (const Problem& p : plan.problems) EXPECT_TRUE(contains(text, p.message)) << p.message;
    EXPECT_TRUE(contains(text, "result: FAILED"));

    Bytes image(0x1100, 0xFF);
    ImageReport r =
        check_image(l, image.data(), image.size(), sorva_core::testing::source_of(files), false);
    std::string itext = image_text("config.json", "all_2.bin", r);
    Json idoc = Json::parse(json_text(image_json("config.json", "all_2.bin", r)));
    ASSERT_EQ(idoc["partitions"].size(), 1u);
    EXPECT_EQ(idoc["partitions"][0]["result"], "failed");
    EXPECT_EQ(idoc["partitions"][0]["offset"], *r.partitions[0].offset);
    EXPECT_TRUE(contains(itext, "all_2.bin: " + r.partitions[0].message));
    EXPECT_EQ(idoc["exit_status"], r.exit_status());
}

TEST(Report, EveryFaultCodeIsDistinctAndInTheSchema) {
    std::ifstream in(ZOXTOOL_SCHEMA);
    ASSERT_TRUE(in) << ZOXTOOL_SCHEMA;
    Json schema = Json::parse(in);
    const Json& listed = schema["$defs"]["fault"]["enum"];
    std::set<std::string> in_schema;
    for (const Json& f : listed) {
        // Skips entries such as null, on which get<std::string>() would throw.
        if (f.is_string())
            in_schema.insert(f.get<std::string>());
    }
    std::set<std::string> codes;
    // Lower-case words and digits joined by single underscores: "a_b1" matches, "a__b" and "_a"
    // don't.
    const std::regex form("[a-z0-9]+(_[a-z0-9]+)*");
    // Relies on the fault values running without gaps up to FAULT_COUNT. Fault::none has an empty
    // code, which the pattern would reject, so it is checked separately after the loop.
    for (size_t i = 1; i < FAULT_COUNT; ++i) {
        const std::string code = fault_code(static_cast<Fault>(i));
        EXPECT_TRUE(std::regex_match(code, form)) << i << ": " << code;
        // insert() returns false in `second` when the code is already in the set, which exposes a
        // duplicate.
        EXPECT_TRUE(codes.insert(code).second) << code << " is given twice";
        EXPECT_TRUE(in_schema.count(code)) << code << " is not in " << ZOXTOOL_SCHEMA;
    }
    EXPECT_STREQ(fault_code(Fault::none), "");
    // And the schema lists no code that does not exist.
    EXPECT_EQ(in_schema, codes);
}

TEST(Report, ColourOnlyWhereAskedAndNeverFromNames) {
    Bytes pkg = sorva_core::testing::make_package(0, sorva_core::testing::noise(100, 1),
                                                  "\x1b[31mapp", "1");
    pkg[200 - 100] ^= 1;  // a body byte: crc32 fails
    PackageReport r = check_package(pkg.data(), pkg.size(), {});
    TextStyle plain;
    std::string text = package_text("a\x1b[2Jb.zox", r, {}, plain);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    TextStyle colour;
    colour.colour = true;
    std::string painted = package_text("a\x1b[2Jb.zox", r, {}, colour);
    EXPECT_NE(painted.find("\x1b[32mok\x1b[0m"), std::string::npos) << painted;
    EXPECT_NE(painted.find("result: \x1b[1;31mFAILED\x1b[0m"), std::string::npos) << painted;
    // Every escape character in the painted text is one of ours.
    std::string stripped = std::regex_replace(painted, std::regex("\x1b\\[(32|33|1;31|0)m"), "");
    EXPECT_EQ(stripped.find('\x1b'), std::string::npos) << stripped;
    EXPECT_EQ(stripped, text);
}

TEST(Report, QuietKeepsTheResultLine) {
    Bytes pkg = sorva_core::testing::make_package(0x200, sorva_core::testing::text_like(5000));
    PackageOptions o;
    o.verify = true;
    PackageReport r = check_package(pkg.data(), pkg.size(), o);
    TextStyle quiet;
    quiet.quiet = true;
    EXPECT_EQ(package_text("p.zox", r, {}, quiet).find("result: OK: firmware of 5000 bytes"), 0u);
    quiet.prefix = "p.zox: ";
    std::string line = package_text("p.zox", r, {}, quiet);
    EXPECT_EQ(line.rfind("p.zox: result: OK", 0), 0u) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

TEST(Report, SeveralFilesMakeOneDocumentWithTheWorstResult) {
    Json ok = {{"result", "ok"}, {"exit_status", 0}};
    Json unchecked = {{"result", "not_verified"}, {"exit_status", 1}};
    Json bad = {{"result", "failed"}, {"exit_status", 1}};
    Json doc = files_json("verify", {ok, unchecked});
    EXPECT_EQ(doc["result"], "not_verified");
    EXPECT_EQ(doc["exit_status"], 1);
    EXPECT_EQ(doc["files"].size(), 2u);
    // The failed document stands in the middle, so taking the first or last result would not pass.
    // Exit status can't decide either, since not_verified and failed both have 1.
    EXPECT_EQ(files_json("verify", {unchecked, bad, ok})["result"], "failed");
    Json missing = {{"result", "unreadable"}, {"exit_status", 3}};
    // Status 3 outranks 1, so an unreadable file decides the whole run's status.
    EXPECT_EQ(files_json("info", {bad, missing})["exit_status"], 3);
}

}  // namespace
}  // namespace zoxtool
