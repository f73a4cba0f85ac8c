// QuickLZ level-3 block codec: compressor, unguarded reader, bounds-checked reader and
// header inspectors.
#include "quilver/quick_lz/quicklz.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

namespace {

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

// Measures in full the candidates that agree with `cur` on their first 8 bytes (cur8),
// nearest first, when more than 8 bytes may match; `best_pos` is the nearest of them.
// Returns the greatest length and leaves its nearest position in best_pos.
[[gnu::noinline]] uint32_t longest_of_full(const uint8_t* src, const uint8_t* cur, uint64_t cur8,
                                           const uint32_t* slots, uint32_t c, uint32_t count,
                                           uint32_t p, uint32_t remaining, uint32_t* best_pos) {
    uint32_t best_len = 8;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t q = slots[(c - 1 - k) & 15];
        if (p - q < 3 || read64(src + q) != cur8)
            continue;
        if (q != *best_pos && src[q + best_len] != cur[best_len])
            continue;
        const uint32_t len = match_length(src + q, cur, 8, remaining);
        if (len > best_len || q == *best_pos) {
            best_len = len;
            *best_pos = q;
        }
        if (best_len == remaining)
            break;
    }
    return best_len;
}

// Writes the body of the block for `size` bytes at `src` to `body` and returns its length
// (at least kMinBody), or 0 when the data does not compress well enough to go on.
uint32_t qlz_compress_core(const uint8_t* src, uint8_t* body, uint32_t size,
                           qlz_state_compress* state) {
    // The open group's item bits enter at the top and move down one place per item behind a
    // marker bit; the group is full when the marker reaches bit 0.
    constexpr uint32_t kEmptyGroup = kEndMarker;
    uint8_t* cword_ptr = body;
    uint8_t* dst = body + 4;
    uint32_t cword = kEmptyGroup;
    uint32_t p = 0;

    if (size >= kTailBytes) {
        const uint32_t last = size - kTailBytes;
        uint32_t h = hash_func(fast_read(src));
        while (p <= last) {
            if ((cword & 1) != 0) {
                // Checked once per group: give up on data that does not shrink, so the
                // block can never grow much beyond the stored form.
                const uint64_t body_len = static_cast<uint64_t>(dst - body);
                if (p > size / 2 && body_len > p - p / 32)
                    return 0;
                fast_write(cword_ptr, (cword >> 1) | kEndMarker, 4);
                cword_ptr = dst;
                dst += 4;
                cword = kEmptyGroup;
            }
            const uint32_t remaining = std::min(kMaxLength, size - p - kLiteralEnd);
            const uint8_t* const cur = src + p;
            const uint32_t h_next = hash_func(fast_read(cur + 1));
            prefetch_bucket(state, h_next);
            const uint32_t c = state->hash_counter[h];
            uint32_t* const slots = state->hash[h].offset;

            // Slots hold increasing positions in insertion order, so walking back from the
            // newest visits candidates nearest first: a farther one must be strictly longer.
            // A counter that wrapped to 1-15 offers only that many slots. A first pass
            // scores every candidate on its first 8 bytes without branches (0 unless at
            // least 3 agree and it lies 3 or more back). Only when the best agrees on all 8
            // and more may follow does a second pass measure those candidates in full.
            uint32_t best_len = 0;
            uint32_t best_pos = 0;
            const uint32_t count = c < 16 ? c : 16;
            if (count != 0) {
                const uint64_t cur8 = read64(cur);
                const uint32_t cap = remaining < 8 ? remaining : 8;
                for (uint32_t k = 0; k < count; ++k) {
                    const uint32_t q = slots[(c - 1 - k) & 15];
                    const uint64_t diff = read64(src + q) ^ cur8;
                    uint32_t len = static_cast<uint32_t>(std::countr_zero(diff)) >> 3;
                    len = len < cap ? len : cap;
                    const uint32_t ok =
                        static_cast<uint32_t>(len >= 3) & static_cast<uint32_t>(p - q >= 3);
                    len &= 0u - ok;
                    const bool better = len > best_len;
                    best_pos = better ? q : best_pos;
                    best_len = better ? len : best_len;
                }
                if (best_len == 8 && remaining > 8) {
                    best_len =
                        longest_of_full(src, cur, cur8, slots, c, count, p, remaining, &best_pos);
                }
            }
            slots[c & 15] = p;
            state->hash_counter[h] = static_cast<uint8_t>(c + 1);

            if (best_len != 0 && p - best_pos <= kMaxDistance) {
                const uint32_t len = best_len;
                const uint32_t dist = p - best_pos;
                cword = (cword >> 1) | kEndMarker;
                if (len == 3 && dist <= 63) {
                    *dst++ = static_cast<uint8_t>(dist << 2);
                } else if (len == 3 && dist <= 16383) {
                    fast_write(dst, (dist << 2) | 1, 2);
                    dst += 2;
                } else if (len <= 18 && dist <= 1023) {
                    fast_write(dst, (dist << 6) | ((len - 3) << 2) | 2, 2);
                    dst += 2;
                } else if (len <= 33) {
                    fast_write(dst, (dist << 7) | ((len - 2) << 2) | 3, 3);
                    dst += 3;
                } else {
                    fast_write(dst, (dist << 15) | ((len - 3) << 7) | 3, 4);
                    dst += 4;
                }
                for (uint32_t i = p + 1; i < p + len; ++i) insert_position(state, src, i);
                p += len;
                h = hash_func(fast_read(src + p));
            } else {
                cword >>= 1;
                *dst++ = *cur;
                ++p;
                h = h_next;
            }
        }
    }

    while (p < size) {
        if ((cword & 1) != 0) {
            fast_write(cword_ptr, (cword >> 1) | kEndMarker, 4);
            cword_ptr = dst;
            dst += 4;
            cword = kEmptyGroup;
        }
        cword >>= 1;
        *dst++ = src[p++];
    }
    // The open group holds at least one item: shift its bits down past the marker.
    fast_write(cword_ptr, (cword >> (std::countr_zero(cword) + 1)) | kEndMarker, 4);
    const uint32_t body_len = static_cast<uint32_t>(dst - body);
    return std::max(body_len, kMinBody);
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
    if (dist >= 16) {
        copy16(out, from);
        for (uint32_t i = 16; i < len; i += 16) copy16(out + i, from + i);
    } else if (dist >= 8) {
        for (uint32_t i = 0; i < len; i += 8) copy8(out + i, from + i);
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
        const uint32_t run = static_cast<uint32_t>(std::countr_zero(cword_val));
        std::memcpy(out, in, 32);
        out += run;
        in += run;
        cword_val >>= run;
        if (cword_val == 1)
            continue;

        const match m = decode_match(fast_read(in));
        if (m.length + kMatchOverrun > static_cast<size_t>(end - out))
            break;
        if (checked && (m.distance < 3 || m.distance > kMaxDistance ||
                        m.distance > static_cast<size_t>(out - dst) || m.length > kMaxLength))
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

uint32_t qlz_compress(const void* source, void* destination, uint32_t size,
                      qlz_state_compress* state) {
    if (size == 0 || size > kMaxSize)
        return 0;
    const uint8_t* const src = static_cast<const uint8_t*>(source);
    uint8_t* const dst = static_cast<uint8_t*>(destination);
    const bool long_header = size >= kLongHeaderFrom;
    const uint32_t header = long_header ? 9 : 3;

    reset_table_compress(state);
    const uint32_t body = qlz_compress_core(src, dst + header, size, state);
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
