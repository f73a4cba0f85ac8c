// Deterministic test data, the same on every platform and compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

// `n` pseudo-random bytes from the generator seeded with `seed`: the same bytes for the same
// arguments in every build, so a failing case can be replayed. Throws std::bad_alloc only.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);

}  // namespace test_support
