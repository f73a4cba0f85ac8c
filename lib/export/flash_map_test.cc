#include "lib/export/flash_map.h"

#include <random>

#include <gtest/gtest.h>

namespace sorva_core {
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

// No two label boxes overlap, and no leader passes through a box but its own.
void expect_readable(const FlashMap& m, const std::string& what) {
    const std::vector<MapLabel> labels = flash_map_labels(m);
    size_t partitions = 0;
    for (size_t i = 0; i < labels.size(); ++i) {
        const MapLabel& a = labels[i];
        partitions += a.kind == MapLabel::Kind::partition ? 1 : 0;
        EXPECT_GE(a.x, 20 - 0.01) << what << ": " << a.text;
        EXPECT_LE(a.leader_top, a.leader_bottom) << what << ": " << a.text;
        for (size_t j = 0; j < labels.size(); ++j) {
            if (i == j)
                continue;
            const MapLabel& b = labels[j];
            const bool overlap = a.x < b.x + b.width && b.x < a.x + a.width &&
                                 a.y < b.y + b.height && b.y < a.y + a.height;
            EXPECT_FALSE(overlap) << what << ": " << a.text << " / " << b.text;
            const bool crosses = b.x <= a.leader_x && a.leader_x <= b.x + b.width &&
                                 a.leader_top < b.y + b.height && b.y < a.leader_bottom;
            EXPECT_FALSE(crosses) << what << ": the leader of " << a.text << " crosses " << b.text;
        }
    }
    EXPECT_EQ(partitions, m.partitions.size()) << what;
}

TEST(FlashMap, LabelsNeitherOverlapNorCrossALeader) {
    // The bundled example's layout.
    FlashMap example;
    example.image_size = 0x100000;
    example.partitions = {part("boot", 0, 0x10000, false, 24776),
                          part("app", 0x10000, 0xD0000, true, 217702),
                          part("data", 0xE0000, 0x20000, false, 6000)};
    expect_readable(example, "the example");
    // Random layouts: partitions of one sector to half the flash, side by side, some
    // overlapping, some overflowing.
    std::mt19937 rng(19);
    for (int round = 0; round < 200; ++round) {
        FlashMap m;
        m.image_size = 0;
        uint64_t at = 0;
        const int n = 1 + static_cast<int>(rng() % 9);
        for (int i = 0; i < n; ++i) {
            const uint64_t size = 4096 * (1 + (rng() % 3 == 0 ? rng() % 256 : rng() % 4));
            const uint64_t start = rng() % 5 == 0 && at >= 8192 ? at - 4096 : at;
            const bool block_crc = rng() % 2 == 0;
            std::optional<uint64_t> content;
            if (rng() % 4 != 0)
                content = rng() % (size + size / 4);
            MapPartition p = part("p" + std::to_string(i) + std::string(rng() % 12, 'x'), start,
                                  size, block_crc, content);
            if (block_crc && content)
                p.firmware = *content * 32 / 34;
            m.partitions.push_back(p);
            at = start + size + (rng() % 3 == 0 ? 4096 * (rng() % 64) : 0);
            m.image_size = std::max(m.image_size, at);
        }
        expect_readable(m, "round " + std::to_string(round));
    }
}

TEST(FlashMap, SmallPartitionsBoundariesAndTheBlockCrcForm) {
    FlashMap m;
    m.image_size = 0x400000;
    m.partitions = {part("boot", 0, 0x10000, false, 3000), part("nvs", 0x10000, 0x1000, false, 10),
                    part("app", 0x11000, 0x100000, true, 0x40000)};
    m.partitions[2].firmware = 0x40000 / 34 * 32;
    const std::string svg = flash_map_svg(m);
    // nvs, 4 KiB of 4 MiB, would be under a unit wide: it is drawn at the least width.
    EXPECT_EQ(count(svg, "class=\"callout plain\""), 1u);
    EXPECT_EQ(count(svg, "class=\"break\""), 2u);
    EXPECT_TRUE(
        contains(svg, "width=\"" + std::to_string(static_cast<int>(MAP_MIN_WIDTH)) + ".000\""));
    // The partition itself stays to scale.
    EXPECT_TRUE(
        contains(svg, "class=\"partition plain\" x=\"35.000\" y=\"70.000\" width=\"0.938\""));
    EXPECT_TRUE(contains(svg, std::to_string(0x40000) + " bytes in flash (block-CRC form of " +
                                  std::to_string(0x40000 / 34 * 32) + " bytes)"));
    // A boundary with room beside it carries its address; those crowded between the
    // leaders of small partitions are left to the partitions' labels, which give ranges.
    EXPECT_TRUE(contains(svg, ">0x00111000</text>"));
    EXPECT_TRUE(contains(svg, "nvs: 0x00010000-0x00011000"));
    for (const MapLabel& l : flash_map_labels(m)) {
        if (l.kind == MapLabel::Kind::address) {
            EXPECT_TRUE(l.rotated) << l.text;
        }
    }
}

TEST(FlashMap, TextWidthsFollowTheFont) {
    EXPECT_DOUBLE_EQ(map_text_width("", 12), 0);
    // Digits are wider than i and l, and a character outside ASCII counts once.
    EXPECT_GT(map_text_width("0000", 12), map_text_width("illi", 12));
    EXPECT_NEAR(map_text_width("\xc3\xa9", 10), 10 * 1.04, 1e-9);
    // A control character is shown as its four-character escape.
    EXPECT_GT(map_text_width("\x01", 10), map_text_width("00", 10));
    EXPECT_NEAR(map_text_width("a", 24), 2 * map_text_width("a", 12), 1e-9);
}

}  // namespace
}  // namespace sorva_core
