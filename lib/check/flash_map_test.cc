#include "lib/check/flash_map.h"

#include <gtest/gtest.h>

namespace zoxtool {
namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

MapPartition part(const std::string& name, uint64_t start, uint64_t size, bool block_crc,
                  std::optional<uint64_t> content) {
    MapPartition p;
    p.name = name;
    p.start = start;
    p.size = size;
    p.block_crc = block_crc;
    p.content = content;
    return p;
}

TEST(FlashMap, WhatEachRectangleStandsFor) {
    FlashMap m;
    m.title = "config.json";
    m.image_size = 0x10000;
    m.partitions = {part("boot", 0, 0x2000, false, 3000),
                    part("app", 0x4000, 0x4000, true, 0x5000),  // overflows
                    part("data", 0x6000, 0x4000, true, 100)};   // overlaps app
    std::string svg = flash_map_svg(m);
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_TRUE(contains(svg, "class=\"flash\" x=\"20.000\" y=\"70.000\" width=\"960.000\""));
    EXPECT_TRUE(contains(svg, "data-extent=\"65536\""));
    // 0x4000 of 0x10000 is a quarter of the bar.
    EXPECT_TRUE(contains(svg, "class=\"partition block-crc\" x=\"260.000\""));
    EXPECT_EQ(count(svg, "class=\"overflow\""), 1u);
    EXPECT_TRUE(contains(svg, "data-start=\"32666\" data-end=\"36864\""));  // 0x4000 + room
    EXPECT_EQ(count(svg, "class=\"overlap\""), 1u);
    EXPECT_TRUE(contains(svg, "class=\"overlap\" x=\"380.000\""));
    EXPECT_EQ(count(svg, "class=\"header\""), 2u);
    EXPECT_EQ(count(svg, "class=\"reserved\""), 1u);
    EXPECT_EQ(count(svg, "class=\"gap\""), 2u);  // 0x2000-0x4000 and 0xA000-0x10000
    // data overlaps app, so it is drawn in a second lane.
    EXPECT_TRUE(contains(svg, "class=\"partition block-crc\" x=\"380.000\" y=\"124.000\""));
}

TEST(FlashMap, NamesCannotBreakTheXml) {
    FlashMap m;
    m.title = "a<b>&\"c'";
    m.partitions = {part(std::string("x\x01y\xff\xc3\xa9z", 7), 0, 4096, true, std::nullopt)};
    std::string svg = flash_map_svg(m);
    EXPECT_TRUE(contains(svg, "a&lt;b&gt;&amp;&quot;c&apos;"));
    EXPECT_TRUE(contains(svg, "x\\x01y\\xff\xc3\xa9z"));  // é stays, the rest is escaped
    EXPECT_FALSE(contains(svg, "\x01"));
}

}  // namespace
}  // namespace zoxtool
