// The file names image --unpack and scan --unpack write.
#include "zoxtool/unpack_names.h"

#include <gtest/gtest.h>

namespace zoxtool {
namespace {

TEST(UnpackNames, HarmlessAndNeverTwice) {
    UnpackNames names;
    EXPECT_EQ(names.take("app", "partition0", "0"), "app.bin");
    EXPECT_EQ(names.take("app", "partition1", "1"), "app-1.bin");
    EXPECT_EQ(names.take("../../etc/passwd", "x", "2"), ".._.._etc_passwd.bin");
    EXPECT_EQ(names.take("..", "partition3", "3"), "partition3.bin");
    EXPECT_EQ(names.take("", "data-0x00001000", "0x00001000"), "data-0x00001000.bin");
    EXPECT_EQ(names.take("a/b", "x", "4"), "a_b.bin");
    EXPECT_EQ(names.take("a:b", "x", "4"), "a_b-4.bin");
    EXPECT_EQ(names.take("a\\b", "x", "4"), "a_b-4-2.bin");
}

}  // namespace
}  // namespace zoxtool
