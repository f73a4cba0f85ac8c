// The two searches behind qlz_compress, for tests and benchmarks.
//
// Both give the very same block for every input. The bucket search is the algorithm as it is
// stated, for blocks of any size; the chain search links every position to the previous one
// of its hash before cutting the block into items, for blocks of up to kChainMax bytes.
// qlz_compress uses the chain search wherever it can.
#pragma once

#include <cstdint>

#include "lib/quicklz/quicklz.h"

namespace qlz_detail {

// The largest block the chain search takes: its links are 16-bit positions.
inline constexpr uint32_t kChainMax = 65536;

enum class search { buckets, chains };

// qlz_compress with the search `how`: the same arguments, result and contract. `chains` on a
// block larger than kChainMax uses the bucket search.
uint32_t compress_with(search how, const void* source, void* destination, uint32_t size,
                       qlz_state_compress* state);

}  // namespace qlz_detail
