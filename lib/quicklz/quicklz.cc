// QuickLZ level-3 block codec: compressor, unguarded reader, bounds-checked reader and
// header inspectors.
#include "lib/quicklz/quicklz.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/quicklz/quicklz_internal.h"

namespace {

using qlz_detail::kChainMax;

// Little-endian loads and stores whatever the host's byte order; on a little-endian host
// each is one unaligned move.
inline uint32_t fast_read(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    } else {
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
}

inline uint64_t read64(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    } else {
        return static_cast<uint64_t>(fast_read(p)) | static_cast<uint64_t>(fast_read(p + 4)) << 32;
    }
}

// Stores the low `bytes` (1 to 4) bytes of `v`, least significant first.
inline void fast_write(uint8_t* p, uint32_t v, size_t bytes) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, bytes);
    } else {
        for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

inline void copy4(uint8_t* dst, const uint8_t* src) {
    uint32_t v;
    std::memcpy(&v, src, 4);
    std::memcpy(dst, &v, 4);
}

inline void copy8(uint8_t* dst, const uint8_t* src) {
    uint64_t v;
    std::memcpy(&v, src, 8);
    std::memcpy(dst, &v, 8);
}

// Copies the `n` (at least 1) bytes at `src` to `dst` as a forward byte-by-byte copy
// would, where `dst` lies at least 3 bytes after `src`: where the distance is below the
// length the copy repeats the last `distance` bytes. Writes up to 3 bytes beyond dst + n;
// the block format leaves at least 4 literal bytes after every match, so that is room the
// caller owns and overwrites later.
inline void memcpy_up(uint8_t* dst, const uint8_t* src, uint32_t n) {
    const size_t distance = static_cast<size_t>(dst - src);
    if (distance >= 8) {
        while (n >= 8) {
            copy8(dst, src);
            dst += 8;
            src += 8;
            n -= 8;
        }
        if (n > 4) {
            copy8(dst, src);
        } else if (n > 0) {
            copy4(dst, src);
        }
    } else {
        // A 4-byte step whose source runs into bytes not yet written is still exact for its
        // first `step` bytes, and the next step rewrites the rest.
        const uint32_t step = distance >= 4 ? 4 : 3;
        for (uint32_t done = 0; done < n; done += step) {
            copy4(dst, src);
            dst += step;
            src += step;
        }
    }
}

// Literal-run lengths, indexed by the next four control bits (the current literal's bit
// lowest): the number of literal items before the next match bit or end marker, 4 for
// none. Only even indices are used: the current item is a literal.
constexpr uint32_t bitlut[16] = {4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0};

constexpr uint32_t kMaxSize = 0xFFFFFE6Fu;
constexpr uint32_t kLongHeaderFrom = 216;
constexpr uint32_t kMaxDistance = 131070;
constexpr uint32_t kMaxLength = 255;
constexpr uint32_t kEndMarker = 0x80000000u;
constexpr uint32_t kMinBody = 9;
// The main phase stops when fewer bytes remain: no match may start in the last 10 positions.
constexpr uint32_t kTailBytes = 11;
// A match leaves the last 4 input bytes to literals.
constexpr uint32_t kLiteralEnd = 4;

// The bucket of the three bytes at the low end of `x` (a little-endian load): the fourth
// byte only reaches bits the mask removes.
inline uint32_t hash_func(uint32_t x) {
    return ((x >> 12) ^ x) & 0xFFF;
}

// Forgetting the previous call costs 4 KB: a slot is only read when its bucket's counter
// says the current call wrote it, so the 256 KB of slots stay as they were.
inline void reset_table_compress(qlz_state_compress* state) {
    std::memset(state->hash_counter, 0, sizeof state->hash_counter);
}

// Length of the common prefix of `a` and `b`, whose first `len` bytes are known equal,
// up to `limit` (more than `len`, and at least 8). Reads no byte at or beyond a + limit,
// b + limit.
inline uint32_t match_length(const uint8_t* a, const uint8_t* b, uint32_t len, uint32_t limit) {
    while (len + 8 <= limit) {
        const uint64_t diff = read64(a + len) ^ read64(b + len);
        if (diff != 0)
            return len + (static_cast<uint32_t>(std::countr_zero(diff)) >> 3);
        len += 8;
    }
    if (len == limit)
        return len;
    // One window ending exactly at the limit; the bytes before `len` in it are equal, so
    // its first difference is the first one at or after `len`.
    const uint64_t diff = read64(a + limit - 8) ^ read64(b + limit - 8);
    if (diff == 0)
        return limit;
    return limit - 8 + (static_cast<uint32_t>(std::countr_zero(diff)) >> 3);
}

// The search's hot helpers must be inlined into the loops that use them; the compilers'
// own judgement splits them out and spills the loop state.
#define QLZ_INLINE [[gnu::always_inline]] inline

// A candidate's score: its match length in the high half, its position in the low half. The
// greatest score is the longest match and, among equally long ones, the nearest, so the
// order in which candidates are scored does not matter.
QLZ_INLINE uint64_t score_of(uint32_t len, uint32_t q) {
    return static_cast<uint64_t>(len) << 32 | q;
}

// The score every real candidate must beat: a match needs at least 3 bytes.
constexpr uint64_t kNoMatch = static_cast<uint64_t>(2) << 32;

QLZ_INLINE uint32_t score_length(uint64_t score) {
    return static_cast<uint32_t>(score >> 32);
}

QLZ_INLINE uint32_t score_position(uint64_t score) {
    return static_cast<uint32_t>(score);
}

// The agreeing leading bytes, 0 to 8, of two words whose XOR is `diff`; no branch on all 8
// agreeing.
QLZ_INLINE uint32_t agreeing_bytes(uint64_t diff) {
    return (static_cast<uint32_t>(std::countr_zero(diff | uint64_t{1} << 63)) >> 3) +
           static_cast<uint32_t>(diff == 0);
}

// The best score among the `n` (at least 1) candidates at `qs`, all at least 3 back and
// agreeing with position p on 8 bytes, measured in full up to `remaining` (more than 8).
[[gnu::noinline]] uint64_t longest_of(const uint8_t* src, const uint32_t* qs, uint32_t n,
                                      uint32_t p, uint32_t remaining) {
    uint64_t best = score_of(match_length(src + qs[0], src + p, 8, remaining), qs[0]);
    for (uint32_t j = 1; j < n; ++j) {
        const uint32_t q = qs[j];
        // Below the cap, one that differs at the best length so far is no longer, and on a
        // tie only a nearer one wins.
        const uint32_t best_len = score_length(best);
        if (best_len < remaining && q < score_position(best) &&
            src[q + best_len] != src[p + best_len])
            continue;
        const uint64_t score = score_of(match_length(src + q, src + p, 8, remaining), q);
        best = score > best ? score : best;
    }
    return best;
}

// Scores the candidates `qs(0)` to `qs(count - 1)` for position p: each one's length on the
// first `cap` bytes (at most 8), 0 for one less than 3 back; the ones agreeing on all 8 are
// then measured in full when `lim` allows more than 8. The generic form, for any `lim`.
template <typename Candidate>
[[gnu::noinline]] uint64_t best_of_any(const uint8_t* src, Candidate qs, uint32_t count, uint32_t p,
                                       uint32_t lim) {
    const uint64_t cur8 = read64(src + p);
    const uint32_t cap = lim < 8 ? lim : 8;
    uint64_t best = kNoMatch;
    uint32_t full[16];
    uint32_t fulls = 0;
    for (uint32_t j = 0; j < count; ++j) {
        const uint32_t q = qs(j);
        if (p - q < 3)
            continue;
        const uint64_t diff = read64(src + q) ^ cur8;
        const uint32_t len = agreeing_bytes(diff);
        const uint64_t score = score_of(len < cap ? len : cap, q);
        best = score > best ? score : best;
        full[fulls] = q;
        fulls += static_cast<uint32_t>(diff == 0);
    }
    if (score_length(best) == 8 && lim > 8)
        return longest_of(src, full, fulls, p, std::min(lim, kMaxLength));
    return best;
}

QLZ_INLINE uint8_t* put_match(uint8_t* dst, uint32_t len, uint32_t dist) {
    if (len == 3 && dist <= 63) {
        *dst = static_cast<uint8_t>(dist << 2);
        return dst + 1;
    }
    if (len == 3 && dist <= 16383) {
        fast_write(dst, (dist << 2) | 1, 2);
        return dst + 2;
    }
    if (len <= 18 && dist <= 1023) {
        fast_write(dst, (dist << 6) | ((len - 3) << 2) | 2, 2);
        return dst + 2;
    }
    if (len <= 33) {
        fast_write(dst, (dist << 7) | ((len - 2) << 2) | 3, 3);
        return dst + 3;
    }
    fast_write(dst, (dist << 15) | ((len - 3) << 7) | 3, 4);
    return dst + 4;
}

// The body being written: the open group's item bits enter at the top and move down one
// place per item behind a marker bit, so the items the group still has room for are the
// marker's position and the group is full when the marker reaches bit 0.
struct body_writer {
    uint8_t* const body;
    uint8_t* cword_ptr;
    uint8_t* dst;
    uint32_t cword;

    explicit body_writer(uint8_t* b) : body(b), cword_ptr(b), dst(b + 4), cword(kEndMarker) {}

    QLZ_INLINE bool full() const { return (cword & 1) != 0; }
    QLZ_INLINE uint32_t room() const { return static_cast<uint32_t>(std::countr_zero(cword)); }

    // Closes the full group and reserves the next control word. Before that, once per
    // group, gives up (false) on data that does not shrink: for position p of `size`, past
    // the middle, when the body is longer than p - p / 32. So the block never grows much
    // beyond the stored form.
    QLZ_INLINE bool next_group(uint32_t p, uint32_t size) {
        const uint64_t body_len = static_cast<uint64_t>(dst - body);
        if (p > size / 2 && body_len > p - p / 32)
            return false;
        close_group();
        return true;
    }

    // Closes the full group without the test (the tail of the block).
    QLZ_INLINE void close_group() {
        fast_write(cword_ptr, (cword >> 1) | kEndMarker, 4);
        cword_ptr = dst;
        dst += 4;
        cword = kEndMarker;
    }

    QLZ_INLINE void literal(uint8_t b) {
        cword >>= 1;
        *dst++ = b;
    }

    QLZ_INLINE void match(uint32_t len, uint32_t dist) {
        cword = (cword >> 1) | kEndMarker;
        dst = put_match(dst, len, dist);
    }

    // The tail: every byte from p on is a literal, without the give-up test. Then the last
    // control word, and the body length (at least the minimum).
    QLZ_INLINE uint32_t finish(const uint8_t* src, uint32_t p, uint32_t size) {
        while (p < size) {
            if (full())
                close_group();
            literal(src[p++]);
        }
        // The open group holds at least one item: shift its bits down past the marker.
        fast_write(cword_ptr, (cword >> (std::countr_zero(cword) + 1)) | kEndMarker, 4);
        return std::max(static_cast<uint32_t>(dst - body), kMinBody);
    }
};

// ---------------------------------------------------------------------------------------
// The bucket search, as the algorithm states it: blocks of any size

// Asks for the cache line of a bucket ahead of its use: the 256 KB of slots do not stay in
// the first-level cache, and the next position's bucket is known one step early.
inline void prefetch_bucket(const qlz_state_compress* state, uint32_t h) {
#if defined(__GNUC__)
    __builtin_prefetch(&state->hash[h], 1);
#else
    (void)state;
    (void)h;
#endif
}

inline void insert_position(qlz_state_compress* state, const uint8_t* src, uint32_t p) {
    const uint32_t h = hash_func(fast_read(src + p));
    const uint32_t c = state->hash_counter[h];
    state->hash[h].offset[c & 15] = p;
    state->hash_counter[h] = static_cast<uint8_t>(c + 1);
}

// The best candidate for position p from its bucket with counter c (at least 1). `lim` is
// size - p - 4, at least 7.
QLZ_INLINE uint64_t bucket_candidate(const uint8_t* src, const uint32_t* slots, uint32_t c,
                                     uint32_t p, uint32_t lim) {
    const uint32_t count = c < 16 ? c : 16;
    if (lim < 8) [[unlikely]]
        return best_of_any(
            src, [slots](uint32_t j) { return slots[j]; }, count, p, lim);
    const uint64_t cur8 = read64(src + p);
    uint64_t best = kNoMatch;
    for (uint32_t s = 0; s < count; ++s) {
        const uint32_t q = slots[s];
        uint32_t len = agreeing_bytes(read64(src + q) ^ cur8);
        len &= 0u - static_cast<uint32_t>(p - q >= 3);
        const uint64_t score = score_of(len, q);
        best = score > best ? score : best;
    }
    if (score_length(best) == 8 && lim > 8) [[unlikely]]
        return best_of_any(
            src, [slots](uint32_t j) { return slots[j]; }, count, p, lim);
    return best;
}

uint32_t compress_buckets(const uint8_t* src, uint8_t* body, uint32_t size,
                          qlz_state_compress* state) {
    body_writer out(body);
    uint32_t p = 0;
    uint8_t* const counters = state->hash_counter;
    if (size >= kTailBytes) {
        const uint32_t last = size - kTailBytes;
        uint32_t h = hash_func(fast_read(src));
        while (p <= last) {
            if (out.full() && !out.next_group(p, size))
                return 0;
            const uint32_t h_next = hash_func(fast_read(src + p + 1));
            prefetch_bucket(state, h_next);
            const uint32_t c = counters[h];
            uint32_t* const slots = state->hash[h].offset;
            const uint64_t best =
                c != 0 ? bucket_candidate(src, slots, c, p, size - p - kLiteralEnd) : 0;
            slots[c & 15] = p;
            counters[h] = static_cast<uint8_t>(c + 1);
            const uint32_t len = score_length(best);
            const uint32_t dist = p - score_position(best);
            // The best one decides: further back than the limit, the position is a literal
            // even when a nearer, shorter one would qualify.
            if (len < 3 || dist > kMaxDistance) {
                out.literal(src[p]);
                ++p;
                h = h_next;
                continue;
            }
            out.match(len, dist);
            const uint32_t end = p + len;
            // The bucket after the match is known now; the inserts give it time to arrive.
            const uint32_t h_end = hash_func(fast_read(src + end));
            prefetch_bucket(state, h_end);
            for (uint32_t i = p + 1; i < end; ++i) insert_position(state, src, i);
            p = end;
            h = h_end;
        }
    }
    return out.finish(src, p, size);
}

// ---------------------------------------------------------------------------------------
// The chain search: blocks of up to 64 KiB, the same items

// Which earlier positions a position's search sees does not depend on how the block is cut
// into items: when position p is searched, every position before it has been inserted (the
// searched ones and those inside matches alike), so its candidates are the K most recent
// earlier positions with its hash, K being min(c, 16) for the bucket's counter c, which
// counts those positions modulo 256. The 16 slots of a bucket keep exactly these.
//
// For blocks of up to 64 KiB the compressor works this out for every position before it
// cuts: one pass links each position to the previous one of its hash and records its c.
// The cutting pass then follows links instead of inserting the positions inside matches,
// and goes over runs of positions without candidates a group at a time instead of deciding
// every byte. The links live in the state's slot area, which is the compressor's scratch:
// 16-bit head of each hash, then each position's link, then each position's c.
constexpr size_t kHeadAt = 0, kLinkAt = kHeadAt + 2 * 4096, kCountAt = kLinkAt + 2 * kChainMax;
// The count area runs 16 bytes past the last position: sentinels for the word-wide scan.
static_assert(kCountAt + kChainMax + 16 <= sizeof(qlz_state_compress::hash));

QLZ_INLINE uint32_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

QLZ_INLINE void store16(uint8_t* p, uint32_t v) {
    const uint16_t w = static_cast<uint16_t>(v);
    std::memcpy(p, &w, 2);
}

QLZ_INLINE void link_one(uint8_t* work, uint8_t* counters, size_t i, size_t h) {
    const uint32_t c = counters[h];
    // With c 0 the head is stale, and the link is never followed: c 0 means no candidates.
    store16(work + kLinkAt + 2 * i, load16(work + kHeadAt + 2 * h));
    store16(work + kHeadAt + 2 * h, static_cast<uint32_t>(i));
    counters[h] = static_cast<uint8_t>(c + 1);
    work[kCountAt + i] = static_cast<uint8_t>(c);
}

// Links positions 0 to `last` and records their counter values.
QLZ_INLINE void link_positions(const uint8_t* src, [[maybe_unused]] uint32_t size, uint32_t last,
                               uint8_t* counters, uint8_t* work) {
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen hashes at a time from four overlapping loads: lane j of load k is position
    // 4j + k. The loads reach 19 bytes past the first position of the sixteen.
    for (; i + 16 <= size_t{last} + 1 && i + 19 <= size; i += 16) {
        alignas(16) uint32_t hv[16];
        for (size_t k = 0; k < 4; ++k) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + k));
            const __m128i h =
                _mm_and_si128(_mm_xor_si128(_mm_srli_epi32(x, 12), x), _mm_set1_epi32(0xFFF));
            _mm_store_si128(reinterpret_cast<__m128i*>(hv + 4 * k), h);
        }
#pragma GCC unroll 16
        for (size_t j = 0; j < 16; ++j) link_one(work, counters, i + j, hv[4 * (j & 3) + (j >> 2)]);
    }
#endif
    for (; i <= last; ++i) link_one(work, counters, i, hash_func(fast_read(src + i)));
    std::memset(work + kCountAt + last + 1, 1, 8);
}

// The first position from p on with a candidate; a nonzero count after the last position
// ends the scan.
QLZ_INLINE uint32_t next_with_candidates(const uint8_t* count, uint32_t p) {
    for (;;) {
        const uint64_t word = read64(count + p);
        if (word != 0)
            return p + (static_cast<uint32_t>(std::countr_zero(word)) >> 3);
        p += 8;
    }
}

// The best of the k (1 to 16) candidates of p, found by following its links. `lim` is
// size - p - 4, at least 7.
QLZ_INLINE uint64_t chain_candidate(const uint8_t* src, const uint8_t* link, uint32_t k, uint32_t p,
                                    uint32_t lim) {
    auto walk = [link, p](uint32_t j) {
        uint32_t q = p;
        for (uint32_t i = 0; i <= j; ++i) q = load16(link + 2 * size_t{q});
        return q;
    };
    if (lim < 8) [[unlikely]]
        return best_of_any(src, walk, k, p, lim);
    const uint64_t cur8 = read64(src + p);
    size_t q = load16(link + 2 * size_t{p});
    // Links run to ever earlier positions: only the first two can lie less than 3 back.
    uint32_t left = k;
    while (p - q < 3) {
        if (--left == 0)
            return 0;
        q = load16(link + 2 * q);
    }
    uint64_t best = kNoMatch;
    // The candidates that agree on all 8 bytes, for measuring in full.
    uint32_t full[16];
    uint32_t fulls = 0;
    for (;;) {
        const uint64_t diff = read64(src + q) ^ cur8;
        const uint64_t score = score_of(agreeing_bytes(diff), static_cast<uint32_t>(q));
        best = score > best ? score : best;
        full[fulls] = static_cast<uint32_t>(q);
        fulls += static_cast<uint32_t>(diff == 0);
        if (--left == 0)
            break;
        q = load16(link + 2 * q);
    }
    if (score_length(best) == 8 && lim > 8) [[unlikely]]
        return longest_of(src, full, fulls, p, std::min(lim, kMaxLength));
    return best;
}

// `room_end` is the end of the destination room B(n): wide copies stay below it.
uint32_t compress_chained(const uint8_t* src, uint8_t* body, uint32_t size,
                          qlz_state_compress* state, const uint8_t* room_end) {
    body_writer out(body);
    uint32_t p = 0;
    uint8_t* const work = reinterpret_cast<uint8_t*>(state->hash);
    const uint8_t* const link = work + kLinkAt;
    const uint8_t* const count = work + kCountAt;
    if (size >= kTailBytes) {
        const uint32_t last = size - kTailBytes;
        link_positions(src, size, last, state->hash_counter, work);
        while (p <= last) {
            // The literals up to the next position with candidates, as many at a time as
            // the group has room for (none when it is full). The copy is wide whatever the
            // count and stays inside the room: what follows overwrites the bytes past it,
            // or they lie past the block's end.
            uint32_t run = std::min(next_with_candidates(count, p), last + 1) - p;
            for (;;) {
                const uint32_t t = std::min(out.room(), run);
                if (out.dst + 32 <= room_end && p + 32 <= size) [[likely]] {
                    std::memcpy(out.dst, src + p, 32);
                } else {
                    std::memcpy(out.dst, src + p, t);
                }
                out.dst += t;
                out.cword >>= t;
                p += t;
                run -= t;
                if (run == 0) [[likely]]
                    break;
                if (!out.next_group(p, size))
                    return 0;
            }
            if (p > last)
                break;
            if (out.full() && !out.next_group(p, size))
                return 0;
            const uint32_t k = std::min<uint32_t>(count[p], 16);
            const uint64_t best = chain_candidate(src, link, k, p, size - p - kLiteralEnd);
            const uint32_t len = score_length(best);
            // Distances never exceed the limit in a block this small.
            if (len < 3) {
                out.literal(src[p]);
                ++p;
                continue;
            }
            out.match(len, p - score_position(best));
            p += len;
        }
    }
    return out.finish(src, p, size);
}

// ---------------------------------------------------------------------------------------
// Reading

// What the first byte of a match encoding tells: its length in bytes, the match length
// (0 for row 5, whose length field lies in the second byte) and how to take the distance
// from the little-endian 32-bit value f at the encoding: (f AND dist_mask) >> dist_shift.
struct match_code {
    uint8_t bytes;
    uint8_t length;
    uint8_t dist_shift;
    uint32_t dist_mask;
};

constexpr match_code code_of_byte(uint32_t b) {
    switch (b & 3) {
        case 0:
            return {1, 3, 2, 0xFF};
        case 1:
            return {2, 3, 2, 0xFFFF};
        case 2:
            return {2, static_cast<uint8_t>(((b >> 2) & 15) + 3), 6, 0xFFFF};
        default:
            if ((b & 0x7C) != 0)
                return {3, static_cast<uint8_t>(((b >> 2) & 31) + 2), 7, 0xFFFFFF};
            return {4, 0, 15, 0xFFFFFFFF};
    }
}

struct match_code_table {
    match_code code[256];
    constexpr match_code_table() : code() {
        for (uint32_t b = 0; b < 256; ++b) code[b] = code_of_byte(b);
    }
};
constexpr match_code_table match_codes;

struct match {
    uint32_t bytes;
    uint32_t length;
    uint32_t distance;
};

inline match decode_match(uint32_t f) {
    const match_code& c = match_codes.code[f & 0xFF];
    const uint32_t long_length = ((f >> 7) & 0xFF) + 3;
    return {c.bytes, c.length != 0 ? c.length : long_length, (f & c.dist_mask) >> c.dist_shift};
}

inline void copy16(uint8_t* dst, const uint8_t* src) {
    uint8_t t[16];
    std::memcpy(t, src, 16);
    std::memcpy(dst, t, 16);
}

// Copies a match of `len` bytes from `dist` (at least 3) bytes back. May write up to 15
// bytes beyond out + len.
inline void copy_match_wide(uint8_t* out, size_t dist, uint32_t len) {
    const uint8_t* from = out - dist;
    if (dist >= 8) {
        // Two 8-byte steps cover most matches whatever the distance from 8 on: each step
        // reads only bytes written before it.
        copy8(out, from);
        copy8(out + 8, from + 8);
        if (len > 16) [[unlikely]] {
            if (dist >= 16) {
                for (uint32_t i = 16; i < len; i += 16) copy16(out + i, from + i);
            } else {
                for (uint32_t i = 16; i < len; i += 8) copy8(out + i, from + i);
            }
        }
    } else {
        // Lay down the first 8 bytes of the repeating pattern, then store that 8-byte
        // word at every multiple of the period up to 8 bytes apart: no reloads of bytes
        // just written. Distances below 3 come only from damaged blocks given to the
        // unguarded reader; their entries merely keep the loop finite.
        static constexpr uint8_t stride[8] = {8, 8, 8, 6, 8, 5, 6, 7};
        const uint32_t step = dist >= 4 ? 4 : 3;
        for (uint32_t done = 0; done < 8; done += step) copy4(out + done, from + done);
        uint64_t word;
        std::memcpy(&word, out, 8);
        for (uint32_t i = stride[dist]; i < len; i += stride[dist]) std::memcpy(out + i, &word, 8);
    }
}

// The fast loop runs while this much input and output room remain: a control word, a
// 32-byte literal copy and a 4-byte encoding read fit in the input; a 32-byte literal copy
// fits in the output, and a match is only taken there when 16 bytes of room stay after it.
constexpr size_t kFastInRoom = 40;
constexpr size_t kFastOutRoom = 64;
constexpr size_t kMatchOverrun = 16;

// Where a reader stands between two items.
struct read_position {
    const uint8_t* in;
    uint8_t* out;
    uint32_t cword_val;       // bits of the control word in hand; 1 when used up
    const uint8_t* cword_at;  // where that control word was read
};

// Decodes items while far from the ends of input and output, with no bounds test per
// item: literal runs are copied 32 bytes at a time whatever their length, and after a run
// the next item is a match unless the group is used up. With `checked`, a control word
// without end marker or a match with a distance or length out of range stops the loop
// before that item, for the careful reader to decode and report. `dst` is the output start.
template <bool checked>
inline void decode_fast(read_position& r, const uint8_t* in_end, const uint8_t* dst,
                        const uint8_t* end) {
    const uint8_t* in = r.in;
    uint8_t* out = r.out;
    uint32_t cword_val = r.cword_val;
    const uint8_t* cword_at = r.cword_at;
    // Signed: a damaged header may give the unguarded reader an end before its start.
    while (in_end - in >= static_cast<ptrdiff_t>(kFastInRoom) &&
           end - out >= static_cast<ptrdiff_t>(kFastOutRoom)) {
        if (cword_val == 1) {
            const uint32_t w = fast_read(in);
            if (checked && (w & kEndMarker) == 0)
                break;
            // Unchecked, a damaged word still keeps its end marker: the shifts stay defined.
            cword_val = w | kEndMarker;
            cword_at = in;
            in += 4;
        }
        // The end marker keeps the bits nonzero.
        if (cword_val == 0)
            __builtin_unreachable();
        const size_t run = static_cast<size_t>(std::countr_zero(cword_val));
        std::memcpy(out, in, 32);
        out += run;
        in += run;
        cword_val >>= run;
        if (cword_val == 1)
            continue;

        const match m = decode_match(fast_read(in));
        if (m.length + kMatchOverrun > static_cast<size_t>(end - out))
            break;
        // Only row 5 can give a length above the limit.
        if (checked &&
            (m.distance - 3 > kMaxDistance - 3 || m.distance > static_cast<size_t>(out - dst) ||
             (m.bytes == 4 && m.length > kMaxLength)))
            break;
        in += m.bytes;
        copy_match_wide(out, m.distance, m.length);
        out += m.length;
        cword_val >>= 1;
    }
    r = {in, out, cword_val, cword_at};
}

// Decodes a compressed body into `size` bytes at `dst`. Trusts the body completely; its
// end is only used to keep the wide copies of the fast loop inside it.
void qlz_decompress_core(const uint8_t* src, const uint8_t* src_end, uint8_t* dst, uint32_t size) {
    uint8_t* const end = dst + size;
    read_position r{src, dst, 1, src};
    decode_fast<false>(r, src_end, dst, end);
    src = r.in;
    uint8_t* out = r.out;
    uint32_t cword_val = r.cword_val;
    while (out < end) {
        if (cword_val == 1) {
            cword_val = fast_read(src);
            src += 4;
        }
        if ((cword_val & 1) != 0) {
            const match m = decode_match(fast_read(src));
            src += m.bytes;
            memcpy_up(out, out - m.distance, m.length);
            out += m.length;
            cword_val >>= 1;
        } else if (end - out > 11) {
            // Up to four literals in one 4-byte copy; at least 11 output bytes remain.
            const uint32_t run = bitlut[cword_val & 0xF];
            fast_write(out, fast_read(src), 4);
            out += run;
            src += run;
            cword_val >>= run;
        } else {
            // The last bytes are always literals; the control words among them carry no
            // information and are stepped over.
            while (out < end) {
                if (cword_val == 1) {
                    src += 4;
                    cword_val = kEndMarker;
                }
                cword_val >>= 1;
                *out++ = *src++;
            }
        }
    }
}

struct checked_result {
    qlz_status status;
    size_t offset;
};

// Decodes a compressed body of `in_end - body` bytes into `size` bytes at `dst`, checking
// every read against `in_end` and every write against dst + size. `block` is the block's
// first byte, for fault offsets. On success the offset is the body length actually used.
checked_result decompress_checked(const uint8_t* block, const uint8_t* body, const uint8_t* in_end,
                                  uint8_t* dst, size_t size) {
    uint8_t* const end = dst + size;
    read_position r{body, dst, 1, body};
    auto fault = [block](qlz_status status, const uint8_t* at) {
        return checked_result{status, static_cast<size_t>(at - block)};
    };

    while (r.out < end) {
        decode_fast<true>(r, in_end, dst, end);
        if (r.out >= end)
            break;

        // One item, every read and write tested.
        if (r.cword_val == 1) {
            if (in_end - r.in < 4)
                return fault(QLZ_CONTROL_WORD_PAST_END, r.in);
            r.cword_val = fast_read(r.in);
            if ((r.cword_val & kEndMarker) == 0)
                return fault(QLZ_BAD_CONTROL_WORD, r.in);
            r.cword_at = r.in;
            r.in += 4;
        }
        const size_t room = static_cast<size_t>(end - r.out);
        const size_t avail = static_cast<size_t>(in_end - r.in);
        if ((r.cword_val & 1) != 0) {
            if (room < kTailBytes)
                return fault(QLZ_MATCH_PAST_END, r.in);
            if (avail == 0)
                return fault(QLZ_ENCODING_PAST_END, r.in);
            uint32_t f = 0;
            for (size_t i = 0; i < 4 && i < avail; ++i)
                f |= static_cast<uint32_t>(r.in[i]) << (8 * i);
            const match m = decode_match(f);
            if (m.bytes > avail)
                return fault(QLZ_ENCODING_PAST_END, r.in);
            if (m.distance < 3 || m.distance > kMaxDistance)
                return fault(QLZ_BAD_DISTANCE, r.in);
            if (m.distance > static_cast<size_t>(r.out - dst))
                return fault(QLZ_DISTANCE_BEFORE_START, r.in);
            if (m.length > kMaxLength)
                return fault(QLZ_BAD_MATCH_LENGTH, r.in);
            if (m.length + kLiteralEnd > room)
                return fault(QLZ_MATCH_PAST_END, r.in);
            // At least 4 bytes of room stay after the match: memcpy_up's overrun fits.
            memcpy_up(r.out, r.out - m.distance, m.length);
            r.out += m.length;
            r.in += m.bytes;
            r.cword_val >>= 1;
        } else {
            // Every literal up to the next match bit or end marker in one copy. Zero bits
            // after the last item of the last group are not items: stop at the output end.
            const size_t run = std::min(static_cast<size_t>(std::countr_zero(r.cword_val)), room);
            if (avail < run)
                return fault(QLZ_LITERAL_PAST_END, in_end);
            std::memcpy(r.out, r.in, run);
            r.out += run;
            r.in += run;
            r.cword_val >>= run;
        }
    }
    // Only the end marker may be left: a set bit would be an item beyond the output.
    if ((r.cword_val & (r.cword_val - 1)) != 0)
        return fault(QLZ_BAD_CONTROL_WORD, r.cword_at);
    return checked_result{QLZ_OK, static_cast<size_t>(r.in - body)};
}

}  // namespace

namespace qlz_detail {

uint32_t compress_with(search how, const void* source, void* destination, uint32_t size,
                       qlz_state_compress* state) {
    if (size == 0 || size > kMaxSize)
        return 0;
    const uint8_t* const src = static_cast<const uint8_t*>(source);
    uint8_t* const dst = static_cast<uint8_t*>(destination);
    const bool long_header = size >= kLongHeaderFrom;
    const uint32_t header = long_header ? 9 : 3;

    reset_table_compress(state);
    const uint32_t body =
        how == search::chains && size <= kChainMax
            ? compress_chained(src, dst + header, size, state, dst + qlz_compress_bound(size))
            : compress_buckets(src, dst + header, size, state);
    uint32_t length;
    uint8_t flag = long_header ? 0x4E : 0x4C;
    if (body == 0) {
        std::memcpy(dst + header, src, size);
        length = header + size;
    } else {
        length = header + body;
        flag |= 1;
    }
    dst[0] = flag;
    if (long_header) {
        fast_write(dst + 1, length, 4);
        fast_write(dst + 5, size, 4);
    } else {
        dst[1] = static_cast<uint8_t>(length);
        dst[2] = static_cast<uint8_t>(size);
    }
    state->stream_counter = 0;
    return length;
}

}  // namespace qlz_detail

uint32_t qlz_compress(const void* source, void* destination, uint32_t size,
                      qlz_state_compress* state) {
    return qlz_detail::compress_with(qlz_detail::search::chains, source, destination, size, state);
}

size_t qlz_compress_bound(size_t size) {
    return QLZ_COMPRESS_BOUND(size);
}

uint32_t qlz_decompress(const void* source, void* destination, qlz_state_decompress* state) {
    const uint8_t* const src = static_cast<const uint8_t*>(source);
    uint8_t* const dst = static_cast<uint8_t*>(destination);
    const uint32_t header = qlz_size_header(src);
    const uint32_t size = qlz_size_decompressed(src);
    if ((src[0] & 1) == 0) {
        std::memcpy(dst, src + header, size);
    } else {
        qlz_decompress_core(src + header, src + qlz_size_compressed(src), dst, size);
    }
    state->stream_counter = 0;
    return size;
}

uint32_t qlz_size_header(const void* source) {
    return (static_cast<const uint8_t*>(source)[0] & 2) != 0 ? 9 : 3;
}

uint32_t qlz_size_compressed(const void* source) {
    const uint8_t* const src = static_cast<const uint8_t*>(source);
    return (src[0] & 2) != 0 ? fast_read(src + 1) : src[1];
}

uint32_t qlz_size_decompressed(const void* source) {
    const uint8_t* const src = static_cast<const uint8_t*>(source);
    return (src[0] & 2) != 0 ? fast_read(src + 5) : src[2];
}

int qlz_get_setting(int setting) {
    switch (setting) {
        case 0:
            return 3;
        case 1:
            return static_cast<int>(sizeof(qlz_state_compress));
        case 2:
            return static_cast<int>(sizeof(qlz_state_decompress));
        case 3:
            return 0;
        case 6:
            return 0;
        case 7:
            return 1;
        case 8:
            return 5;
        case 9:
            return 0;
        default:
            return -1;
    }
}

qlz_status qlz_decompress_safe(const void* source, size_t source_size, void* destination,
                               size_t capacity, size_t* decompressed_size, size_t* fault_offset) {
    const uint8_t* const src = static_cast<const uint8_t*>(source);
    uint8_t* const dst = static_cast<uint8_t*>(destination);
    auto fail = [fault_offset](qlz_status status, size_t at) {
        if (fault_offset != nullptr)
            *fault_offset = at;
        return status;
    };

    if (source_size == 0)
        return fail(QLZ_HEADER_TRUNCATED, 0);
    const uint8_t flag = src[0];
    // Level 3 (bits 2-3 set), no history (bits 4-5 clear), bit 6 set, bit 7 clear.
    if ((flag & 0xFC) != 0x4C)
        return fail(QLZ_BAD_FLAG, 0);
    const bool long_header = (flag & 2) != 0;
    const size_t header = long_header ? 9 : 3;
    if (source_size < header)
        return fail(QLZ_HEADER_TRUNCATED, source_size);
    const uint64_t length = long_header ? fast_read(src + 1) : src[1];
    const uint64_t size = long_header ? fast_read(src + 5) : src[2];
    if (length != source_size)
        return fail(QLZ_BLOCK_LENGTH_MISMATCH, 1);
    if (size == 0 || long_header != (size >= kLongHeaderFrom)) {
        return fail(QLZ_BAD_INPUT_LENGTH, long_header ? 5 : 2);
    }
    if (size > capacity)
        return fail(QLZ_CAPACITY_EXCEEDED, long_header ? 5 : 2);

    if ((flag & 1) == 0) {
        if (length != header + size)
            return fail(QLZ_STORED_LENGTH_MISMATCH, 1);
        std::memcpy(dst, src + header, static_cast<size_t>(size));
    } else {
        if (length < header + kMinBody)
            return fail(QLZ_BODY_TOO_SHORT, 1);
        const checked_result r = decompress_checked(src, src + header, src + source_size, dst,
                                                    static_cast<size_t>(size));
        if (r.status != QLZ_OK)
            return fail(r.status, r.offset);
        // The body ends with its last item, except that a body is never counted shorter
        // than 9 bytes; the bytes that pad it to 9 are not looked at.
        const size_t used = std::max(r.offset, static_cast<size_t>(kMinBody));
        if (header + used != source_size)
            return fail(QLZ_TRAILING_BYTES, header + used);
    }
    if (decompressed_size != nullptr)
        *decompressed_size = static_cast<size_t>(size);
    return QLZ_OK;
}

const char* qlz_status_text(qlz_status status) {
    switch (status) {
        case QLZ_OK:
            return "block is valid";
        case QLZ_BAD_FLAG:
            return "flag byte is not a level-3 block";
        case QLZ_HEADER_TRUNCATED:
            return "block is shorter than its header";
        case QLZ_BLOCK_LENGTH_MISMATCH:
            return "block length field does not match the block size";
        case QLZ_BAD_INPUT_LENGTH:
            return "input length does not fit the header form";
        case QLZ_CAPACITY_EXCEEDED:
            return "input length exceeds the destination capacity";
        case QLZ_STORED_LENGTH_MISMATCH:
            return "stored block length does not match its input length";
        case QLZ_BODY_TOO_SHORT:
            return "compressed body is shorter than 9 bytes";
        case QLZ_CONTROL_WORD_PAST_END:
            return "control word runs past the block end";
        case QLZ_BAD_CONTROL_WORD:
            return "control word is malformed";
        case QLZ_ENCODING_PAST_END:
            return "match encoding runs past the block end";
        case QLZ_LITERAL_PAST_END:
            return "literal runs past the block end";
        case QLZ_BAD_DISTANCE:
            return "match distance is out of range";
        case QLZ_DISTANCE_BEFORE_START:
            return "match distance reaches before the output start";
        case QLZ_BAD_MATCH_LENGTH:
            return "match length is out of range";
        case QLZ_MATCH_PAST_END:
            return "match reaches into the closing literals";
        case QLZ_TRAILING_BYTES:
            return "block has bytes after its last item";
    }
    return "unknown status";
}
