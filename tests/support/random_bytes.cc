/*
 * Keeps the low eight bits of one std::mt19937 draw per byte, reseeding on each call.
 */
#include "tests/support/random_bytes.h"

#include <random>

namespace test_support {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

}  // namespace test_support
