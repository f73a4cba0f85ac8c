/*
 * Checks the QuickLZ compressor and its two readers against a second, slower implementation of the
 * block format kept here. An input goes through compress(), which wraps the call in room and guard
 * checks; check_round_trip() then compares the block byte for byte with model_compress() and sends
 * it through both readers. model_items() splits a block into literals and matches, so a test can
 * ask item_at() which encoding was chosen at a position. Many tests reuse one compressor state on
 * purpose, because a block must depend on its input alone. The last group feeds altered blocks to
 * the bounds-checked reader and expects an exact status and offset.
 */
#include "lib/quicklz/quicklz.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/quicklz/quicklz_internal.h"
#include "tests/support/test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::random_bytes;

// ---------------------------------------------------------------------------------------
// Helpers

// Room the compressor may use for n input bytes.
size_t room(uint32_t n) {
    // From 512 bytes on, the bound is the size of the stored form: the 9-byte header and the input
    // itself. Below that the give-up test may not run before the input ends, so the bound has to
    // cover a compressed block made of literals alone.
    if (n >= 512)
        return size_t{n} + 9;
    const uint32_t header = n < 216 ? 3 : 9;
    // (n + 30) / 31 is the number of 31-item groups, rounded up, and each group costs a 4-byte
    // control word; a compressed body has at least 9 bytes. For n = 62 this gives 3 + 62 + 8 = 73,
    // for n = 1 it gives 3 + 9 = 12.
    return header + std::max<uint32_t>(9, n + 4 * ((n + 30) / 31));
}

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Seed 0 gives an all-zero state, any other seed a state full of pseudo-random bytes. A compressor
// that used something from the state before setting it would then give a different block, which
// the comparison with the model shows.
std::unique_ptr<qlz_state_compress> new_state(uint32_t garbage_seed = 0) {
    auto state = std::make_unique<qlz_state_compress>();
    auto* raw = reinterpret_cast<uint8_t*>(state.get());
    if (garbage_seed == 0) {
        std::memset(raw, 0, sizeof(qlz_state_compress));
    } else {
        std::mt19937 rng(garbage_seed);
        for (size_t i = 0; i < sizeof(qlz_state_compress); ++i)
            raw[i] = static_cast<uint8_t>(rng());
    }
    return state;
}

// Compresses into a destination pre-filled with `fill` that has 16 guard bytes beyond the
// room B(n); returns the destination cut to the block length. qlz_compress itself, or the
// search `how`.
Bytes compress(const Bytes& in, qlz_state_compress* state, uint8_t fill = 0xEE,
               std::optional<qlz_detail::search> how = std::nullopt) {
    const size_t need = room(static_cast<uint32_t>(in.size()));
    // The fill value also lets callers tell which bytes inside the block were never written: they
    // still hold `fill` afterwards.
    Bytes dst(need + 16, fill);
    const uint32_t n = static_cast<uint32_t>(in.size());
    const uint32_t len = how ? qlz_detail::compress_with(*how, in.data(), dst.data(), n, state)
                             : qlz_compress(in.data(), dst.data(), n, state);
    // EXPECT and ADD_FAILURE are used here because the fatal ASSERT macros return without a value,
    // which a function returning Bytes cannot do.
    EXPECT_LE(len, need);
    for (size_t i = need; i < dst.size(); ++i) {
        if (dst[i] != fill) {
            ADD_FAILURE() << "byte " << i << " written beyond room " << need
                          << " for n=" << in.size();
            // One stray byte is enough to fail the test; going on would repeat the message for up
            // to 16 guard bytes.
            break;
        }
    }
    // From here on size() is the length the compressor returned, which the tests compare directly.
    // A result of 0 gives an empty vector.
    dst.resize(len);
    return dst;
}

Bytes compress(const Bytes& in) {
    auto state = new_state();
    return compress(in, state.get());
}

// Bytes in which no three-byte sequence occurs twice, built greedily and checked.
Bytes non_repeating(size_t n, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    // One flag for each of the 2^24 possible triples, so checking a candidate byte takes a single
    // lookup.
    std::vector<bool> used(1u << 24);
    Bytes v;
    v.reserve(n);
    while (v.size() < n) {
        uint8_t b = static_cast<uint8_t>(rng());
        // The first two bytes complete no triple and are taken as drawn.
        if (v.size() >= 2) {
            for (int tries = 0;; ++tries) {
                const uint32_t w =
                    uint32_t{v[v.size() - 2]} | uint32_t{v.back()} << 8 | uint32_t{b} << 16;
                if (!used[w]) {
                    used[w] = true;
                    break;
                }
                // Steps to the next byte value, wrapping from 255 to 0, so each of the 256
                // possible followers of the last two bytes is tried before the search counts as
                // stuck.
                b = static_cast<uint8_t>(b + 1);
                if (tries > 256)
                    return {};  // stuck; never happens for the sizes used
            }
        }
        v.push_back(b);
    }
    return v;
}

// Looks for repeats with a set instead of the flags non_repeating() uses, so a mistake in the
// generator is not repeated in its check.
bool has_repeated_triple(const Bytes& v) {
    std::set<uint32_t> seen;
    // Written as i + 3 <= size() because size() - 3 would wrap to a huge number for vectors of
    // fewer than three bytes.
    for (size_t i = 0; i + 3 <= v.size(); ++i) {
        if (!seen.insert(uint32_t{v[i]} | uint32_t{v[i + 1]} << 8 | uint32_t{v[i + 2]} << 16)
                 .second)
            return true;
    }
    return false;
}

// Bytes from hexadecimal pairs separated by blanks: "4D 0C 01".
Bytes hex(const std::string& text) {
    Bytes v;
    // Each pair takes three characters, two digits and a blank. The bound i + 2 still accepts the
    // last pair, which has no blank after it.
    for (size_t i = 0; i + 2 <= text.size(); i += 3)
        v.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return v;
}

// ---------------------------------------------------------------------------------------
// A plain model of the block format, written for clarity rather than speed: the compressor
// walks every offered slot in slot order and compares byte by byte; the reader decodes one
// item at a time and records what it saw.

constexpr int kUnwritten = -1;

// The block the algorithm defines for `in`; kUnwritten marks minimum-body bytes that the
// compressor leaves alone.
std::vector<int> model_compress(const Bytes& in) {
    const uint32_t n = static_cast<uint32_t>(in.size());
    const uint32_t header = n < 216 ? 3 : 9;
    // A slot is looked at only when its bucket's counter has passed it, so it has been written by
    // then and the fill value is never taken for a position.
    std::vector<std::vector<uint32_t>> slots(4096, std::vector<uint32_t>(16, 0xDEADBEEF));
    std::vector<uint32_t> counter(4096, 0);
    auto hash = [&](uint32_t p) {
        // Three bytes, first one lowest, folded to 12 bits. For 41 42 43 x is 0x434241, and 0x241
        // ^ 0x434 gives bucket 0x675. Different triples can share a bucket, so a candidate still
        // has to be compared byte by byte.
        const uint32_t x = in[p] + 256u * in[p + 1] + 65536u * in[p + 2];
        return (x ^ (x >> 12)) & 0xFFF;
    };
    auto insert = [&](uint32_t p) {
        const uint32_t h = hash(p);
        // The bucket is a ring of 16: the 17th position of a hash replaces the first.
        slots[h][counter[h] % 16] = p;
        // The counter wraps at 256, and this is visible in the blocks: right after the wrap the
        // bucket counts as empty, although its slots still hold usable positions. The model must
        // keep this to give the same block as the compressor.
        counter[h] = (counter[h] + 1) % 256;
    };

    // The first four bytes are kept free for the first control word, whose value is known only
    // when its group closes.
    std::vector<uint8_t> body(4, 0);
    size_t cword_at = 0;
    uint32_t cword = 0;
    int items = 0;
    auto close_group = [&] {
        // Bit 31 marks the end of the group, above the 31 item bits. A reader that shifts the word
        // right after each item sees exactly 1 when the group is used up.
        cword |= 0x80000000u;
        for (int i = 0; i < 4; ++i) body[cword_at + i] = static_cast<uint8_t>(cword >> (8 * i));
    };
    auto open_group = [&] {
        cword_at = body.size();
        body.resize(body.size() + 4);
        cword = 0;
        items = 0;
    };
    auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) body.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };

    uint32_t p = 0;
    bool gave_up = false;
    // Matches are looked for only while at least 11 bytes are left; the rest is written as
    // literals further down. p never passes n, since a match stops at least 4 bytes before the
    // end, so the unsigned n - p cannot wrap.
    while (n - p >= 11) {
        if (items == 31) {
            // The decision to store is made only when a group of 31 is full and more input
            // follows, and only past the middle of the input. For 215 bytes without repeats it
            // falls at p = 124: the body has 4 * 4 + 124 = 140 bytes, more than 124 - 3 = 121, so
            // the block is stored.
            if (p > n / 2 && body.size() > p - p / 32) {
                gave_up = true;
                break;
            }
            close_group();
            open_group();
        }
        // The longest match allowed here: 255 bytes, and never into the last 4 bytes of the input.
        // With at least 11 bytes left the value is 7 or more.
        const uint32_t remaining = std::min<uint32_t>(255, n - p - 4);
        const uint32_t h = hash(p);
        // Limited by the counter, not by what the slots hold: a counter of 2 after a wrap offers
        // two slots even though all 16 are filled.
        const uint32_t offered = std::min<uint32_t>(counter[h], 16);
        uint32_t best_len = 0, best_q = 0;
        for (uint32_t s = 0; s < offered; ++s) {
            const uint32_t q = slots[h][s];
            // A source must start at least 3 bytes back, so distances 1 and 2 do not occur. In a
            // run of one byte the first match therefore starts at the fourth byte, with distance
            // 3.
            if (q + 3 > p)
                continue;
            uint32_t len = 0;
            while (len < remaining && in[q + len] == in[p + len]) ++len;
            if (len < 3)
                continue;
            // The longest candidate wins, and of equally long ones the nearest. The rule has to be
            // spelled out because slot order is not age order once the ring has gone round.
            if (len > best_len || (len == best_len && q > best_q)) {
                best_len = len;
                best_q = q;
            }
        }
        // Done after the search: inserting first could overwrite the oldest of 16 candidates
        // before it was compared, and would change the number of slots offered.
        insert(p);
        // The distance limit is applied to the winner alone. If the longest candidate is too far
        // away the position becomes a literal, even when a shorter one within reach exists.
        if (best_len >= 3 && p - best_q <= 131070) {
            const uint32_t len = best_len, dist = p - best_q;
            cword |= 1u << items;
            // The rows are tried from the shortest encoding to the longest, with the row in the
            // low two bits. This one has 6 bits of distance in a single byte: length 3 at distance
            // 3 becomes 0x0C.
            if (len == 3 && dist <= 63) {
                put(dist << 2, 1);
            } else if (len == 3 && dist <= 16383) {
                // The low bits 01 leave 14 bits of distance, hence the limit of 16383.
                put(dist << 2 | 1, 2);
            } else if (len <= 18 && dist <= 1023) {
                // Four bits of length and ten of distance. Length 13 at distance 3 gives 3 << 6 |
                // 10 << 2 | 2 = 0xEA.
                put(dist << 6 | (len - 3) << 2 | 2, 2);
            } else if (len <= 33) {
                // Five bits of length and 17 of distance. The stored length - 2 runs from 1 to 31;
                // the value 0 is left free to mark the four-byte form. Length 29 at distance 3
                // gives 0x1EF, written as EF 01 00.
                put(dist << 7 | (len - 2) << 2 | 3, 3);
            } else {
                // Shares the low bits 11 with the three-byte form, but bits 2 to 6 are zero, which
                // is how a reader tells the two apart. Length 209 at distance 3 gives 3 << 15 |
                // 206 << 7 | 3 = 0x1E703.
                put(dist << 15 | (len - 3) << 7 | 3, 4);
            }
            // The positions inside a match are entered as well, so later matches may start at any
            // of them. A match ends at least 4 bytes before the end of the input, so the hash of
            // its last position stays within the input.
            for (uint32_t i = p + 1; i < p + len; ++i) insert(i);
            p += len;
        } else {
            body.push_back(in[p]);
            ++p;
        }
        ++items;
    }

    std::vector<int> block;
    uint8_t flag = header == 9 ? 0x4E : 0x4C;
    if (gave_up) {
        // A stored block drops the body built so far and holds the whole input after the header.
        block.assign(header, 0);
        block.insert(block.end(), in.begin(), in.end());
    } else {
        // The tail is literals only, and full groups are closed here without the give-up test. A
        // new group opens only when another byte follows, so an input ending on a full group gets
        // no empty control word.
        while (p < n) {
            if (items == 31) {
                close_group();
                open_group();
            }
            body.push_back(in[p++]);
            ++items;
        }
        close_group();
        flag |= 1;
        block.assign(header, 0);
        // With fewer than 5 input bytes, control word and literals do not fill the 9-byte minimum
        // body. The bytes left over count towards the length but are never written, so they are
        // marked instead of being given a value.
        block.insert(block.end(), body.begin(), body.end());
        while (block.size() < header + 9u) block.push_back(kUnwritten);
    }
    const uint32_t length = static_cast<uint32_t>(block.size());
    block[0] = flag;
    if (header == 9) {
        for (int i = 0; i < 4; ++i) block[1 + i] = (length >> (8 * i)) & 0xFF;
        for (int i = 0; i < 4; ++i) block[5 + i] = (n >> (8 * i)) & 0xFF;
    } else {
        // Both values fit into one byte: this header is used for n up to 215, and such a block has
        // at most 3 + 215 + 28 = 246 bytes.
        block[1] = static_cast<int>(length);
        block[2] = static_cast<int>(n);
    }
    return block;
}

// One step of a decoded block, with the position it writes to and the encoding row it came from.
// The row lets a test tell a right match in the wrong encoding from a right one.
struct Item {
    uint32_t at;  // output position
    bool match;
    uint32_t length;  // 1 for a literal
    uint32_t distance;
    int row;  // 1-5 for matches, 0 for literals
};

// Reads a block item by item as the format describes; `out` receives the bytes.
std::vector<Item> model_items(const Bytes& block, Bytes* out) {
    // Bit 1 of the flag selects the 9-byte header with 32-bit fields, bit 0 says whether the body
    // is compressed.
    const uint32_t header = (block[0] & 2) ? 9 : 3;
    const uint32_t n = header == 9 ? le32(&block[5]) : block[2];
    std::vector<Item> items;
    out->assign(n, 0);
    if (!(block[0] & 1)) {
        std::copy(block.begin() + header, block.begin() + header + n, out->begin());
        // Stored bytes are reported as literals, so callers can look up positions without caring
        // which form the block has.
        for (uint32_t i = 0; i < n; ++i) items.push_back({i, false, 1, 0, 0});
        return items;
    }
    size_t s = header;
    uint32_t o = 0;
    // 1 is the value left when a group is used up, so starting with it makes the loop read the
    // first control word.
    uint32_t cword = 1;
    bool tail = false;
    while (o < n) {
        if (cword == 1) {
            cword = le32(&block[s]);
            s += 4;
        }
        const bool bit = cword & 1;
        cword >>= 1;
        if (bit && !tail) {
            // Four bytes are read even for a one-byte encoding. In a block from the compressor
            // they exist, because at least four literals follow the last match.
            const uint32_t f = le32(&block[s]);
            Item it{o, true, 0, 0, 0};
            switch (f & 3) {
                case 0:
                    it = {o, true, 3, (f & 0xFF) >> 2, 1};
                    s += 1;
                    break;
                case 1:
                    it = {o, true, 3, (f & 0xFFFF) >> 2, 2};
                    s += 2;
                    break;
                case 2:
                    it = {o, true, ((f >> 2) & 15) + 3, (f & 0xFFFF) >> 6, 3};
                    s += 2;
                    break;
                default:
                    // Both long forms have the low bits 11; a zero in the next five bits means the
                    // four-byte form.
                    if ((f >> 2) & 31) {
                        it = {o, true, ((f >> 2) & 31) + 2, (f & 0xFFFFFF) >> 7, 4};
                        s += 3;
                    } else {
                        it = {o, true, ((f >> 7) & 0xFF) + 3, f >> 15, 5};
                        s += 4;
                    }
            }
            // Copies one byte at a time in ascending order, since source and target overlap when
            // the distance is smaller than the length. With distance 3 and length 29 the copy
            // keeps reading bytes it has just written and repeats the three-byte pattern.
            for (uint32_t i = 0; i < it.length; ++i) (*out)[o + i] = (*out)[o + i - it.distance];
            o += it.length;
            items.push_back(it);
        } else {
            // After a literal with at most 10 bytes still to come no match can start, so the
            // remaining item bits are no longer looked at.
            if (o + 11 >= n)
                tail = true;
            items.push_back({o, false, 1, 0, 0});
            (*out)[o++] = block[s++];
        }
    }
    return items;
}

// Returns null when no item starts at `pos`, for instance when the position lies inside a match.
// The pointer refers into `items` and is valid as long as that vector is unchanged.
const Item* item_at(const std::vector<Item>& items, uint32_t pos) {
    for (const Item& it : items)
        if (it.at == pos)
            return &it;
    return nullptr;
}

// Checks one input end to end: exact block against the model, room and guard bytes, both
// readers (each given buffers of exactly the needed size), and a garbage-filled state.
void check_round_trip(const Bytes& in, qlz_state_compress* state) {
    SCOPED_TRACE("n=" + std::to_string(in.size()));
    // The caller's state is passed in and stays dirty between the two searches and between inputs,
    // so each call also checks that nothing left behind changes the block.
    const Bytes block = compress(in, state, 0xEE);
    ASSERT_GE(block.size(), 12u);
    // The bucket search gives the very block the chain search does.
    ASSERT_EQ(compress(in, state, 0xEE, qlz_detail::search::buckets), block) << "bucket search";

    const std::vector<int> expected = model_compress(in);
    ASSERT_EQ(block.size(), expected.size());
    for (size_t i = 0; i < block.size(); ++i) {
        // Bytes the model marks as unwritten must still hold the 0xEE that compress() put there,
        // which proves that the compressor left them alone.
        const int want = expected[i] == kUnwritten ? 0xEE : expected[i];
        if (block[i] != want) {
            FAIL() << "block differs from the model at byte " << i << ": " << int{block[i]}
                   << " instead of " << want;
        }
    }

    EXPECT_EQ(qlz_size_compressed(block.data()), block.size());
    EXPECT_EQ(qlz_size_decompressed(block.data()), in.size());

    const Bytes exact(block);  // exactly the block's bytes, nothing after them
    Bytes out(in.size());
    // Starts with a value other than 0 so that the check below shows the reader itself resets the
    // counter.
    qlz_state_decompress dstate{77};
    EXPECT_EQ(qlz_decompress(exact.data(), out.data(), &dstate), in.size());
    EXPECT_EQ(dstate.stream_counter, 0u);
    EXPECT_TRUE(out == in) << "unguarded reader output differs";

    Bytes safe_out(in.size());
    size_t got = 0, fault = 12345;
    const qlz_status st = qlz_decompress_safe(exact.data(), exact.size(), safe_out.data(),
                                              safe_out.size(), &got, &fault);
    EXPECT_EQ(st, QLZ_OK) << qlz_status_text(st) << " at " << fault;
    EXPECT_EQ(got, in.size());
    EXPECT_TRUE(safe_out == in) << "checked reader output differs";
}

// ---------------------------------------------------------------------------------------
// Exact blocks

struct ExactCase {
    // Names the case in failure messages, since the blocks differ only in their bytes.
    const char* name;
    Bytes input;
    uint32_t result;
    Bytes prefix;  // the block's first bytes
    bool whole;    // prefix is the whole block
};

TEST(QuickLzExact, KnownBlocks) {
    Bytes abc;
    for (int i = 0; i < 12; ++i) abc.insert(abc.end(), {0x61, 0x62, 0x63});
    // Ten bytes are too few for the match loop to run at all; eleven are the smallest input for
    // which it runs, for the first position only. Both come out as a header, one control word and
    // literals.
    Bytes ten = random_bytes(10, 3), eleven = random_bytes(11, 4);
    Bytes ten_block = {0x4D, 17, 10, 0, 0, 0, 0x80};
    ten_block.insert(ten_block.end(), ten.begin(), ten.end());
    Bytes eleven_block = {0x4D, 18, 11, 0, 0, 0, 0x80};
    eleven_block.insert(eleven_block.end(), eleven.begin(), eleven.end());
    Bytes eleven_zero_block = {0x4D, 18, 11, 0, 0, 0, 0x80};
    eleven_zero_block.resize(18, 0);
    const Bytes nr4096 = non_repeating(4096);
    // The length field reads 09 10 00 00, which is 4105 = 9 + 4096, and is followed by the input
    // length 4096.
    Bytes stored4096 = hex("4E 09 10 00 00 00 10 00 00");
    stored4096.insert(stored4096.end(), nr4096.begin(), nr4096.end());
    // 215 and 216 lie on either side of the change from the 3-byte to the 9-byte header. Both
    // inputs are stored, so their blocks have 215 + 3 = 218 and 216 + 9 = 225 bytes.
    const Bytes nr215 = non_repeating(215), nr216 = non_repeating(216);
    Bytes stored215 = {0x4C, 218, 215};
    stored215.insert(stored215.end(), nr215.begin(), nr215.end());
    Bytes stored216 = hex("4E E1 00 00 00 D8 00 00 00");
    stored216.insert(stored216.end(), nr216.begin(), nr216.end());

    // The results can be followed by hand. In "20 zeros" three literals come first, then a match
    // of 20 - 3 - 4 = 13 bytes, then the last 4 bytes as literals: 3 + 4 + 3 + 2 + 4 = 16 bytes.
    const ExactCase cases[] = {
        {"single byte", {0x41}, 12, hex("4D 0C 01 00 00 00 80 41"), false},
        {"hello",
         {0x68, 0x65, 0x6C, 0x6C, 0x6F},
         12,
         hex("4D 0C 05 00 00 00 80 68 65 6C 6C 6F"),
         true},
        {"abc x 12", abc, 17, hex("4D 11 24 08 00 00 80 61 62 63 EF 01 00 63 61 62 63"), true},
        {"20 zeros", Bytes(20, 0), 16, hex("4D 10 14 08 00 00 80 00 00 00 EA 00 00 00 00 00"),
         true},
        {"10 bytes", ten, 17, ten_block, true},
        {"11 bytes", eleven, 18, eleven_block, true},
        {"11 zeros", Bytes(11, 0), 18, eleven_zero_block, true},
        {"216 zeros", Bytes(216, 0), 24,
         hex("4F 18 00 00 00 D8 00 00 00 08 00 00 80 00 00 00 03 E7 01 00 00 00 00 00"), true},
        {"4096 zeros", Bytes(4096, 0), 103, hex("4F 67 00 00 00 00 10 00 00 A8 AA AA AA 00 00 00"),
         false},
        {"215 without repeats", nr215, 218, stored215, true},
        {"216 without repeats", nr216, 225, stored216, true},
        {"4096 without repeats", nr4096, 4105, stored4096, true},
    };
    for (const ExactCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = new_state(99);
        const Bytes block = compress(c.input, state.get(), 0xEE);
        ASSERT_EQ(block.size(), c.result);
        if (c.whole) {
            EXPECT_EQ(block, c.prefix);
        } else {
            EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), block.begin()));
        }
        check_round_trip(c.input, state.get());
    }
}

TEST(QuickLzExact, NonRepeatingInputsHaveNoRepeats) {
    // The expected sizes elsewhere rest on these inputs giving no matches. Checking the length
    // matters too, because the generator returns an empty vector when it gets stuck, and that has
    // no repeats either.
    for (size_t n : {41u, 62u, 215u, 216u, 4096u, 20000u}) {
        const Bytes v = non_repeating(n);
        ASSERT_EQ(v.size(), n);
        EXPECT_FALSE(has_repeated_triple(v)) << n;
    }
    Bytes rep = {1, 2, 3, 9, 1, 2, 3};
    EXPECT_TRUE(has_repeated_triple(rep));
}

TEST(QuickLzExact, ShortInputsLeaveTheMinimumBodyUnwritten) {
    for (uint32_t n = 1; n <= 4; ++n) {
        const Bytes in = random_bytes(n, n);
        const Bytes block = compress(in);
        ASSERT_EQ(block.size(), 12u);
        EXPECT_EQ(block[0], 0x4D);
        EXPECT_EQ(block[1], 12);
        EXPECT_EQ(block[2], n);
        EXPECT_EQ(le32(&block[3]), 0x80000000u);
        EXPECT_TRUE(std::equal(in.begin(), in.end(), block.begin() + 7));
        // Header, control word and input end at 7 + n; the padding up to the 12th byte must still
        // be the fill.
        for (size_t i = 7 + n; i < 12; ++i) EXPECT_EQ(block[i], 0xEE) << "n=" << n << " byte " << i;
    }
}

// At p = 31 the first group is full, but 31 is not above 62 / 2, so the give-up test does not
// fire. The second group fills up inside the tail, where there is no such test. The block is
// therefore compressed, with 3 + 62 + 8 = 73 bytes.
TEST(QuickLzExact, SixtyTwoWithoutRepeatsIsCompressedAndLonger) {
    const Bytes in = non_repeating(62);
    const Bytes block = compress(in);
    ASSERT_EQ(block.size(), 73u);
    EXPECT_EQ(block[0], 0x4D);
    EXPECT_EQ(le32(&block[3]), 0x80000000u);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 31, block.begin() + 7));
    EXPECT_EQ(le32(&block[38]), 0x80000000u);  // the second group is full; no third word
    EXPECT_TRUE(std::equal(in.begin() + 31, in.end(), block.begin() + 42));
}

TEST(QuickLzExact, GiveUpNeedsTheBodyStrictlyLonger) {
    // First group: 30 literals and one row-3 match of `length` bytes, so the group closes at
    // p = 30 + length with a body of 36 bytes, and p is above floor(60 / 2). With length 7
    // the body equals p - floor(p / 32) = 36 and compression goes on; with length 6 it
    // exceeds 35 and the block is stored.
    for (uint32_t length : {7u, 6u}) {
        SCOPED_TRACE(length);
        Bytes in = non_repeating(60, 31);
        // Repeats the start of the input at position 30, so the 31st item is a match at distance
        // 30 and closes the group.
        std::copy(in.begin(), in.begin() + length, in.begin() + 30);
        Bytes model_out;
        const Bytes block = compress(in);
        if (length == 7) {
            ASSERT_EQ(block[0], 0x4D);
            const auto items = model_items(block, &model_out);
            ASSERT_EQ(model_out, in);
            const Item* it = item_at(items, 30);
            ASSERT_NE(it, nullptr);
            EXPECT_TRUE(it->match);
            EXPECT_EQ(it->length, 7u);
            EXPECT_EQ(block.size(), 3u + 36 + 4 + 23);  // a new group opens at p = 37
        } else {
            EXPECT_EQ(block[0], 0x4C);
            EXPECT_EQ(block.size(), 63u);
        }
        check_round_trip(in, new_state().get());
    }
}

TEST(QuickLzExact, InputsWithoutRepeatsUpTo41ReachTheRoomExactly) {
    // 41 is the end of this range: at p = 31 only 10 bytes are left, so the loop ends before the
    // give-up test. With 42 bytes the test runs, finds a body of 35 against 31 and stores the
    // block in 45 bytes, below the room of 53.
    const Bytes all = non_repeating(41);
    for (uint32_t n = 1; n <= 41; ++n) {
        const Bytes in(all.begin(), all.begin() + n);
        EXPECT_EQ(compress(in).size(), room(n)) << n;
    }
}

// The first match covers 3 to 257, so 258 positions have gone into the one bucket and its counter
// stands at 258 - 256 = 2. At 258 the two offered slots hold 256 and 257, both nearer than 3, so a
// literal follows. At 259 position 256 is offered and the next long match starts. This repeats
// every 256 bytes.
TEST(QuickLzExact, FourKZerosCounterWrap) {
    const Bytes in(4096, 0);
    const Bytes block = compress(in);
    ASSERT_EQ(block.size(), 103u);
    Bytes out;
    const auto items = model_items(block, &out);
    EXPECT_EQ(out, in);
    // Three literals, then (match 255 at distance 3, literal) repeated.
    ASSERT_GE(items.size(), 5u);
    EXPECT_FALSE(items[0].match);
    EXPECT_FALSE(items[2].match);
    EXPECT_TRUE(items[3].match);
    EXPECT_EQ(items[3].length, 255u);
    EXPECT_EQ(items[3].distance, 3u);
    EXPECT_FALSE(items[4].match);
    EXPECT_EQ(items[4].at, 258u);
}

// A match of `length` bytes at `distance`: a pattern at 0 and again at `distance`, a
// run of one byte between and after, and the bytes after both copies different.
Bytes match_input(uint32_t length, uint32_t distance) {
    // The 64 bytes after the second copy keep the match clear of the end, where the last 4 bytes
    // would shorten it and the last 10 would not be searched.
    const uint32_t n = distance + length + 64;
    // The run of 0x7A falls into bucket 0xDDD and the pattern's first triple, 41 48 4F, into
    // 0xCB5. However long the run is, it cannot push position 0 out of its bucket.
    Bytes v(n, 0x7A);
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t b = static_cast<uint8_t>(0x41 + (i * 7) % 26);  // no 0x7A
        v[i] = b;
        v[distance + i] = b;
    }
    // Together with the 0x31 below, this stops the match at exactly `length` bytes. The copies
    // need a gap of at least one byte between them to make room for it.
    v[length] = 0x30;  // differs from what follows the second copy
    v[distance + length] = 0x31;
    return v;
}

TEST(QuickLzExact, RowChoiceAtEachBoundary) {
    // Pairs on both sides of each limit in the row choice: 63 and 64, 16383 and 16384, 1023 and
    // 1024 for the distance, 18 and 19, 33 and 34 for the length.
    struct RowCase {
        uint32_t length, distance;
        int row;
    } const cases[] = {
        {3, 3, 1},      {3, 63, 1},    {3, 64, 2},    {3, 16383, 2}, {3, 16384, 4},
        {3, 100000, 4}, {4, 3, 3},     {4, 1023, 3},  {4, 1024, 4},  {18, 1023, 3},
        {19, 1023, 4},  {33, 5000, 4}, {34, 5000, 5}, {34, 40, 5},   {200, 131000, 5},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length) + " distance " +
                     std::to_string(c.distance));
        Bytes in;
        // The cases at distance 3 are written out because match_input() needs separate copies. For
        // length 4 the match reads a byte it produced itself: position 6 is copied from position
        // 3.
        if (c.distance == 3 && c.length == 3) {
            in = {0x41, 0x42, 0x43, 0x41, 0x42, 0x43, 0x44};
            in.resize(40, 0x7A);
        } else if (c.distance == 3 && c.length == 4) {
            in = {0x41, 0x42, 0x43, 0x41, 0x42, 0x43, 0x41, 0x44};
            in.resize(40, 0x7A);
        } else {
            ASSERT_GE(c.distance, c.length);
            in = match_input(c.length, c.distance);
        }
        auto state = new_state();
        const Bytes block = compress(in, state.get());
        // The match has to be found in a compressed block; a stored one is reported as literals
        // and would only fail later with a less clear message.
        ASSERT_EQ(block[0] & 1, 1) << "stored";
        Bytes out;
        const auto items = model_items(block, &out);
        ASSERT_EQ(out, in);
        const Item* it = item_at(items, c.distance);
        ASSERT_NE(it, nullptr);
        EXPECT_TRUE(it->match);
        EXPECT_EQ(it->length, c.length);
        EXPECT_EQ(it->distance, c.distance);
        EXPECT_EQ(it->row, c.row);
        check_round_trip(in, state.get());
    }
}

TEST(QuickLzExact, DistanceLimit) {
    // Two distances inside the limit of 131070 and two beyond it. 131071 would still fit into the
    // 17 distance bits, so the limit is a rule of its own and not a matter of field width.
    for (uint32_t distance : {131069u, 131070u, 131071u, 131072u}) {
        SCOPED_TRACE(distance);
        const Bytes in = match_input(8, distance);
        auto state = new_state(5);
        const Bytes block = compress(in, state.get());
        ASSERT_EQ(block[0], 0x4F);
        Bytes out;
        const auto items = model_items(block, &out);
        ASSERT_EQ(out, in);
        const Item* it = item_at(items, distance);
        ASSERT_NE(it, nullptr);
        if (distance <= 131070) {
            EXPECT_TRUE(it->match);
            EXPECT_EQ(it->distance, distance);
            EXPECT_EQ(it->length, 8u);
            EXPECT_EQ(it->row, 4);
        } else {
            // The pattern's every position is a literal: the only candidates are too far.
            for (uint32_t i = 0; i < 6; ++i) {
                const Item* lit = item_at(items, distance + i);
                ASSERT_NE(lit, nullptr);
                EXPECT_FALSE(lit->match);
            }
        }
        check_round_trip(in, state.get());
    }
}

TEST(QuickLzExact, FarthestLongestLosesToTheLimit) {
    // The longest candidate lies 131071 back, a shorter one nearer: the position is a
    // literal all the same, not the shorter match.
    const uint32_t far = 131071;
    Bytes in(far + 200, 0x7A);
    const Bytes pat = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46};
    std::copy(pat.begin(), pat.end(), in.begin());               // full pattern, far back
    // This copy lies 130071 bytes back, within the limit, and would give a valid match of 4 bytes
    // if the compressor fell back to it.
    std::copy(pat.begin(), pat.begin() + 4, in.begin() + 1000);  // 4 bytes of it, nearer
    in[1004] = 0x31;
    std::copy(pat.begin(), pat.end(), in.begin() + far);
    in[far + 6] = 0x32;
    in[6] = 0x33;
    const Bytes block = compress(in);
    Bytes out;
    const auto items = model_items(block, &out);
    ASSERT_EQ(out, in);
    const Item* it = item_at(items, far);
    ASSERT_NE(it, nullptr);
    EXPECT_FALSE(it->match);
    check_round_trip(in, new_state().get());
}

TEST(QuickLzExact, TieGoesToTheNearest) {
    // "ABCDx" at 0, "ABCDy" at 100, "ABCDz" at 200: both candidates give length 4.
    Bytes in(300, 0x7A);
    for (uint32_t at : {0u, 100u, 200u}) {
        in[at] = 0x41, in[at + 1] = 0x42, in[at + 2] = 0x43, in[at + 3] = 0x44;
        // The fifth byte becomes 0x30, 0x31 and 0x32, so both earlier copies match the third one
        // for exactly 4 bytes.
        in[at + 4] = static_cast<uint8_t>(0x30 + at / 100);
    }
    const Bytes block = compress(in);
    Bytes out;
    const auto items = model_items(block, &out);
    const Item* it = item_at(items, 200);
    ASSERT_NE(it, nullptr);
    EXPECT_TRUE(it->match);
    EXPECT_EQ(it->distance, 100u);
    EXPECT_EQ(it->length, 4u);
}

TEST(QuickLzExact, RefusedSizesWriteNothing) {
    // A random state makes any write to it show in the comparison below; in a zeroed one, storing
    // a zero would go unnoticed.
    auto state = new_state(11);
    auto before = std::make_unique<qlz_state_compress>(*state);
    const uint8_t src[4] = {1, 2, 3, 4};
    // 0 and the first size above the largest accepted one, 0xFFFFFE6F, plus the largest 32-bit
    // value. The 4-byte source is enough, because the sizes must be refused before anything is
    // read.
    for (uint32_t n : {0u, 0xFFFFFE70u, 0xFFFFFFFFu}) {
        Bytes dst(64, 0xEE);
        EXPECT_EQ(qlz_compress(src, dst.data(), n, state.get()), 0u) << n;
        EXPECT_EQ(dst, Bytes(64, 0xEE));
        EXPECT_EQ(std::memcmp(state.get(), before.get(), sizeof(qlz_state_compress)), 0);
    }
}

TEST(QuickLzExact, StateAfterCallAndReuse) {
    // The two inputs leave very different contents in the state, noise against a single run, and
    // are compressed in turn. Each must give its first block again, and the same block as a fresh
    // state.
    auto state = new_state(1234);
    const Bytes a = random_bytes(3000, 1), b(3000, 0x55);
    const Bytes first_a = compress(a, state.get());
    EXPECT_EQ(state->stream_counter, 0u);
    const Bytes first_b = compress(b, state.get());
    EXPECT_EQ(compress(a, state.get()), first_a);
    EXPECT_EQ(compress(b, state.get()), first_b);
    EXPECT_EQ(compress(a), first_a);
    EXPECT_EQ(compress(b), first_b);
}

TEST(QuickLzExact, Settings) {
    // The list covers settings 0 to 10; numbers outside that range must answer -1.
    const int expected[] = {3, 266244, 4, 0, -1, -1, 0, 1, 5, 0, -1};
    for (int i = 0; i <= 10; ++i) EXPECT_EQ(qlz_get_setting(i), expected[i]) << i;
    EXPECT_EQ(qlz_get_setting(-1), -1);
    EXPECT_EQ(qlz_get_setting(1000), -1);
    EXPECT_EQ(sizeof(qlz_state_decompress), 4u);
}

TEST(QuickLzExact, HeaderInspectors) {
    const Bytes shortb = compress(Bytes(100, 9));
    EXPECT_EQ(qlz_size_header(shortb.data()), 3u);
    EXPECT_EQ(qlz_size_compressed(shortb.data()), shortb.size());
    EXPECT_EQ(qlz_size_decompressed(shortb.data()), 100u);
    // Random bytes of this size are stored, so the sizes follow directly: 70000 + 9.
    const Bytes longb = compress(random_bytes(70000, 2));
    EXPECT_EQ(longb[0], 0x4E);
    EXPECT_EQ(qlz_size_header(longb.data()), 9u);
    EXPECT_EQ(qlz_size_compressed(longb.data()), 70009u);
    EXPECT_EQ(qlz_size_decompressed(longb.data()), 70000u);
}

// ---------------------------------------------------------------------------------------
// Generated inputs

Bytes runs(size_t n, uint32_t seed) {
    // Runs of 1 to 300 bytes with just four values, 00, 55, AA and FF. Some exceed the longest
    // match of 255, and equal values come back often enough to fill their buckets.
    std::mt19937 rng(seed);
    Bytes v;
    while (v.size() < n) v.insert(v.end(), 1 + rng() % 300, static_cast<uint8_t>(rng() % 4 * 0x55));
    v.resize(n);
    return v;
}

Bytes periodic(size_t n, size_t period, uint32_t seed) {
    const Bytes pat = random_bytes(period, seed);
    Bytes v(n);
    // `period` must be at least 1. Periods 1 and 2 are the interesting ones for the compressor:
    // since it uses no distance below 3, their matches have to lie a multiple of the period
    // further back.
    for (size_t i = 0; i < n; ++i) v[i] = pat[i % period];
    return v;
}

// Segments of noise, runs, short periods and copies of earlier bytes, some changed.
Bytes mixture(size_t n, uint32_t seed) {
    // About two fifths of the segments are copies of earlier bytes. A copy that comes up while the
    // vector is still empty adds nothing, and the loop simply draws again.
    std::mt19937 rng(seed);
    Bytes v;
    while (v.size() < n) {
        const size_t len = 1 + rng() % 400;
        switch (rng() % 5) {
            case 0: {
                const Bytes r = random_bytes(len, rng());
                v.insert(v.end(), r.begin(), r.end());
                break;
            }
            case 1:
                v.insert(v.end(), len, static_cast<uint8_t>(rng()));
                break;
            case 2: {
                const Bytes p = periodic(len, 1 + rng() % 9, rng());
                v.insert(v.end(), p.begin(), p.end());
                break;
            }
            default:
                if (!v.empty()) {
                    // Reaches up to 140000 bytes back, beyond the distance limit of 131070, so
                    // large inputs also offer copies that must not be used.
                    const size_t back = 1 + rng() % std::min<size_t>(v.size(), 140000);
                    const size_t from = v.size() - back;
                    for (size_t i = 0; i < len; ++i) {
                        // When `back` is smaller than `len` this reads bytes pushed earlier in the
                        // same loop, so the copy overlaps itself like a real match. About one byte
                        // in 50 is replaced, which breaks long matches into shorter ones.
                        uint8_t b = v[from + i];
                        if (rng() % 50 == 0)
                            b = static_cast<uint8_t>(rng());
                        v.push_back(b);
                    }
                }
        }
    }
    v.resize(n);
    return v;
}

// Firmware-like bytes: 16-bit instruction words from a small vocabulary, tables, strings.
Bytes code_like(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint16_t> vocab(300);
    for (auto& w : vocab) w = static_cast<uint16_t>(rng());
    Bytes v;
    while (v.size() < n) {
        // The smaller of two draws favours the front of the vocabulary, so some words occur much
        // more often than others.
        const uint16_t w = vocab[std::min<size_t>(rng() % 300, rng() % 300)];
        v.push_back(static_cast<uint8_t>(w));
        v.push_back(static_cast<uint8_t>(w >> 8));
        if (rng() % 200 == 0)
            v.insert(v.end(), rng() % 64, 0);
    }
    v.resize(n);
    return v;
}

std::vector<size_t> test_lengths() {
    // The ranges sit around sizes where the format changes its behaviour: the minimum body and the
    // first search at 11 bytes, the first give-up at 42, the two full groups at 62, the longer
    // header at 216 and the room rule at 512.
    std::vector<size_t> lengths;
    for (size_t n = 1; n <= 16; ++n) lengths.push_back(n);
    for (size_t n = 40; n <= 45; ++n) lengths.push_back(n);
    for (size_t n = 60; n <= 64; ++n) lengths.push_back(n);
    for (size_t n = 210; n <= 220; ++n) lengths.push_back(n);
    for (size_t n = 500; n <= 520; ++n) lengths.push_back(n);
    for (size_t n = 4090; n <= 4100; ++n) lengths.push_back(n);
    return lengths;
}

TEST(QuickLzRoundTrip, GeneratedInputsOfEveryKind) {
    auto state = new_state(42);
    uint32_t seed = 1;
    for (size_t n : test_lengths()) {
        check_round_trip(random_bytes(n, seed++), state.get());
        check_round_trip(Bytes(n, 0), state.get());
        check_round_trip(Bytes(n, 0xFF), state.get());
        check_round_trip(runs(n, seed++), state.get());
        for (size_t period : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 13u, 31u, 64u, 255u, 1000u})
            check_round_trip(periodic(n, period, seed++), state.get());
        check_round_trip(mixture(n, seed++), state.get());
        check_round_trip(code_like(n, seed++), state.get());
        // Below three bytes there is no triple that could repeat, so the generator would add
        // nothing to the random input.
        if (n >= 3)
            check_round_trip(non_repeating(n, seed++), state.get());
        // An ASSERT inside check_round_trip() leaves only that function. Without this test the
        // loop would go on and bury the first failure under others.
        if (HasFatalFailure())
            return;
    }
}

TEST(QuickLzRoundTrip, HalfIncompressibleThenRuns) {
    // The give-up test only runs when a group closes: input that is poor up to about the
    // middle and then very good pushes the block towards its room.
    auto state = new_state();
    for (size_t n : {300u, 400u, 511u, 512u, 513u, 600u, 1024u, 4096u}) {
        for (size_t split : {n / 2 - 20, n / 2 - 5, n / 2, n / 2 + 3, n / 2 + 20}) {
            // The seed depends on both n and the split, so the combinations do not share one
            // prefix.
            Bytes in = non_repeating(split, static_cast<uint32_t>(n + split));
            in.resize(n, 0);
            check_round_trip(in, state.get());
        }
    }
}

TEST(QuickLzRoundTrip, LargeInputs) {
    auto state = new_state(3);
    // These sizes are above kChainMax, so qlz_compress works with the bucket search here, and the
    // input is long enough for distances beyond 131070.
    check_round_trip(mixture(300000, 77), state.get());
    check_round_trip(code_like(400000, 78), state.get());
    check_round_trip(random_bytes(262144, 79), state.get());
    Bytes big = runs(200000, 80);
    const Bytes noise = random_bytes(100000, 81);
    big.insert(big.end(), noise.begin(), noise.end());
    check_round_trip(big, state.get());
}

TEST(QuickLzRoundTrip, GarbageStateGivesTheSameBlock) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        const Bytes in = mixture(20000, seed);
        auto fresh = new_state();
        auto garbage = new_state(seed * 1000 + 1);
        EXPECT_EQ(compress(in, garbage.get()), compress(in, fresh.get()));
        // A state whose counters claim full buckets of far-off positions.
        std::memset(garbage->hash_counter, 0xFF, sizeof garbage->hash_counter);
        // 5 is a valid position in this input, so a compressor that trusted old slots would find
        // plausible candidates and give a different block instead of failing visibly.
        for (auto& bucket : garbage->hash)
            for (auto& slot : bucket.offset) slot = 5;
        EXPECT_EQ(compress(in, garbage.get()), compress(in, fresh.get()));
    }
}

TEST(QuickLzRoundTrip, FirmwareSlices) {
    const std::vector<test_support::CorpusFile> corpus = test_support::corpus_files();
    if (corpus.empty())
        GTEST_SKIP() << "no firmware corpus";
    const Bytes& image = corpus.front().bytes;
    auto state = new_state(8);
    // The slices of 4096 bytes are within the chain search's limit; the last one may be shorter.
    // The whole image follows as one block.
    for (size_t at = 0; at < image.size(); at += 4096) {
        const size_t n = std::min<size_t>(4096, image.size() - at);
        check_round_trip(Bytes(image.begin() + at, image.begin() + at + n), state.get());
        if (HasFatalFailure())
            return;
    }
    check_round_trip(image, state.get());
}

// ---------------------------------------------------------------------------------------
// The two searches and the room

TEST(QuickLzRoom, BoundFunctionAndConstantFormMatchTheRule) {
    // Starts at 0, where the rule gives 3 + 9 = 12, and runs past both the header change at 216
    // and the change of rule at 512.
    for (uint32_t n = 0; n <= 5000; ++n) {
        ASSERT_EQ(qlz_compress_bound(n), room(n)) << n;
        ASSERT_EQ(QLZ_COMPRESS_BOUND(n), room(n)) << n;
    }
    // The compile-time form sizes arrays, as a caller's slice buffer does.
    static_assert(QLZ_COMPRESS_BOUND(4096u) == 4105);
    static_assert(QLZ_COMPRESS_BOUND(0u) == 12 && QLZ_COMPRESS_BOUND(41u) == 3 + 41 + 8);
    static_assert(QLZ_COMPRESS_BOUND(215u) == 3 + 215 + 28 &&
                  QLZ_COMPRESS_BOUND(216u) == 9 + 216 + 28);
    static_assert(QLZ_COMPRESS_BOUND(511u) == 9 + 511 + 68 && QLZ_COMPRESS_BOUND(512u) == 521);
    uint8_t slice_room[QLZ_COMPRESS_BOUND(4096)];
    EXPECT_EQ(sizeof slice_room, 4105u);
    // No 32-bit wrap for the largest block the compressor takes.
    EXPECT_EQ(qlz_compress_bound(0xFFFFFE6Fu), size_t{0xFFFFFE6Fu} + 9);
    EXPECT_EQ(QLZ_COMPRESS_BOUND(0xFFFFFFFFu), size_t{0xFFFFFFFFu} + 9);
}

// Inputs of every generator at sizes up to past the chain search's limit, each compressed by
// both searches into buffers of exactly B(n) and read back.
TEST(QuickLzSearch, ChainsAndBucketsGiveTheSameBlocks) {
    auto state = new_state(11);
    std::mt19937 rng(12);
    const uint32_t limit = qlz_detail::kChainMax;
    std::vector<size_t> sizes = {limit - 1, limit, limit + 1};
    // Every fourth size may go up to the limit, the others stay within 5000, which keeps the run
    // short and still reaches large blocks.
    for (int i = 0; i < 400; ++i) sizes.push_back(1 + rng() % (i % 4 == 0 ? limit : 5000));
    for (size_t n : sizes) {
        SCOPED_TRACE("n=" + std::to_string(n));
        const uint32_t seed = static_cast<uint32_t>(rng());
        Bytes in;
        switch (rng() % 6) {
            case 0:
                in = random_bytes(n, seed);
                break;
            case 1:
                in = runs(n, seed);
                break;
            case 2:
                in = periodic(n, 1 + seed % 40, seed);
                break;
            case 3:
                in = mixture(n, seed);
                break;
            default:
                in = code_like(n, seed);
                break;
        }
        // For the size above the limit a request for chains falls back to buckets, so that case
        // checks the fallback instead of comparing two searches.
        const Bytes chains = compress(in, state.get(), 0xEE, qlz_detail::search::chains);
        const Bytes buckets = compress(in, state.get(), 0xEE, qlz_detail::search::buckets);
        ASSERT_EQ(chains, buckets);
        // The plain call picks its own search and must agree with both, again on a state that the
        // previous calls have used.
        ASSERT_EQ(compress(in, state.get()), chains);
        Bytes out(n);
        size_t got = 0;
        ASSERT_EQ(qlz_decompress_safe(chains.data(), chains.size(), out.data(), n, &got, nullptr),
                  QLZ_OK);
        ASSERT_TRUE(out == in);
    }
}

TEST(QuickLzSearch, OneStateServesBothSearchesInAnyOrder) {
    // The chain search leaves links in the slot area and the bucket search leaves buckets;
    // neither may read what the other left.
    const Bytes small = code_like(4096, 21), large = mixture(100000, 22);
    // Gives the reference blocks, each from its own zeroed state, so that they cannot depend on
    // the order of calls tested below.
    auto fresh = [](const Bytes& in, qlz_detail::search how) {
        auto state = new_state();
        return compress(in, state.get(), 0xEE, how);
    };
    const Bytes want_small = fresh(small, qlz_detail::search::chains);
    const Bytes want_large = fresh(large, qlz_detail::search::buckets);
    EXPECT_EQ(fresh(small, qlz_detail::search::buckets), want_small);
    auto state = new_state(23);
    for (int round = 0; round < 3; ++round) {
        // 100000 bytes take the bucket search and 4096 the chain search, so one round goes from
        // buckets to chains, back to buckets for the small input, and then to the large one again.
        EXPECT_EQ(compress(large, state.get()), want_large);
        EXPECT_EQ(compress(small, state.get()), want_small);
        EXPECT_EQ(compress(small, state.get(), 0xEE, qlz_detail::search::buckets), want_small);
        EXPECT_EQ(compress(large, state.get()), want_large);
    }
}

// ---------------------------------------------------------------------------------------
// Bounds-checked reader

struct Result {
    // `fault` is the block offset the reader reports, and `out` is filled only when the status is
    // QLZ_OK.
    qlz_status status;
    size_t fault;
    Bytes out;
};

Result read_safe(const Bytes& block, size_t capacity) {
    // Copies into buffers of exactly the given sizes, so any overrun is visible to the
    // sanitizers.
    auto src = std::make_unique<uint8_t[]>(block.size() + 1);
    std::copy(block.begin(), block.end(), src.get());
    auto dst = std::make_unique<uint8_t[]>(capacity + 1);
    size_t size = 0, fault = 99999;
    const qlz_status st =
        qlz_decompress_safe(block.empty() ? nullptr : src.get(), block.size(),
                            capacity == 0 ? nullptr : dst.get(), capacity, &size, &fault);
    Result r{st, fault, {}};
    if (st == QLZ_OK)
        r.out.assign(dst.get(), dst.get() + size);
    return r;
}

void set_le32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

struct Damage {
    // One altered block with the outcome the reader must report. `fault` points to the header
    // field, control word, encoding or missing byte that is wrong, not merely to where reading
    // stopped.
    const char* name;
    Bytes block;
    size_t capacity;
    qlz_status status;
    size_t fault;
};

TEST(QuickLzChecked, DamagedBlocksAreRefused) {
    Bytes abc;
    for (int i = 0; i < 12; ++i) abc.insert(abc.end(), {0x61, 0x62, 0x63});
    const Bytes b_abc = compress(abc);  // 4D 11 24 | 08000080 61 62 63 EF 01 00 63 61 62 63
    const Bytes b_z20 = compress(Bytes(20, 0));  // match length 13 at 3, 4 literals
    const Bytes b_z216 = compress(Bytes(216, 0));
    const Bytes b_nr62 = compress(non_repeating(62));
    const Bytes b_stored = compress(non_repeating(300));
    const Bytes b_one = compress(Bytes{0x41});
    ASSERT_EQ(b_stored[0], 0x4E);

    // The helpers take the block by value, so each case starts from the intact one.
    auto with = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    auto cut = [](Bytes b, size_t len) {
        b.resize(len);
        return b;
    };
    // Cut to `len` bytes and make the length field agree.
    auto cut_short = [](Bytes b, size_t len) {
        b.resize(len);
        // The length field of the short header is a single byte, so this is for short blocks only.
        // Without the correction the reader would stop at the length mismatch and never reach the
        // body.
        b[1] = static_cast<uint8_t>(len);
        return b;
    };
    auto grow_long = [](Bytes b, size_t extra) {
        // With `extra` 0 only the length field is rewritten, which makes a shortened stored block
        // agree with its own size.
        b.resize(b.size() + extra, 0);
        set_le32(b, 1, static_cast<uint32_t>(b.size()));
        return b;
    };
    // The block length, 0x12 = 18, is right, so the only thing wrong is that an input of 100 bytes
    // belongs in a short header.
    Bytes long_small = hex("4F 12 00 00 00 64 00 00 00 00 00 00 80");  // long header, n=100
    long_small.resize(18, 0);
    Bytes short_big = b_abc;
    short_big[2] = 220;
    Bytes stored_lie = b_stored;
    stored_lie.push_back(0);
    set_le32(stored_lie, 1, static_cast<uint32_t>(stored_lie.size()));
    Bytes no_marker = b_abc;
    // Byte 6 is the top byte of the first control word, which holds the end marker in bit 31.
    no_marker[6] = 0x00;
    Bytes stray_bit = b_abc;
    stray_bit[4] = 0x01;  // bit 8: a ninth item, beyond the output's 36 bytes
    Bytes z216_len258 = b_z216;
    // Row-5 length field (bits 7-14) set to 255: length 258.
    {
        uint32_t f = le32(&z216_len258[16]);
        f = (f & ~(0xFFu << 7)) | (0xFFu << 7);
        set_le32(z216_len258, 16, f);
    }
    Bytes far_dist = b_z216;
    // Keeps the length of 206 + 3 = 209 and changes only the distance, to one above the limit.
    set_le32(far_dist, 16, (131071u << 15) | (206u << 7) | 3);
    Bytes before_start = b_abc;
    // 0x026F still means length 29, as in the intact block; only the distance changes, from 3 to
    // 4.
    before_start[10] = 0x6F, before_start[11] = 0x02;  // distance 4 at output position 3
    Bytes dist0 = b_z20;
    dist0[10] = 0x2A;  // row 3, length 13, distance 0
    Bytes dist2 = b_z20;
    dist2[10] = 0xAA;  // distance 2
    Bytes too_long = b_z20;
    // 0xEE is distance 3 with length 14. Starting at output position 3 the match would end at 17,
    // but it may not pass 20 - 4 = 16.
    too_long[10] = 0xEE;  // length 14 covers the last 4 bytes
    // n = 20: three literals, a 3-byte match at 3, four literals, a 3-byte match at 10
    // (ending at 13, clear of the last 4 bytes, but starting in the last 10), 7 literals.
    Bytes late_start = hex("4D 17 14 08 01 00 80 00 00 00 0C 00 00 00 00 0C 00 00 00 00 00 00 00");
    ASSERT_EQ(late_start.size(), 0x17u);
    Bytes late_match = b_z20;
    // 0x18 sets bits 3 and 4, so the item after the real match is read as a match too. Its bytes
    // start at 12, behind the two-byte encoding at 10.
    late_match[3] = 0x18;  // item 4 (a tail literal at output position 16) marked as match

    // Offsets follow from the layout. In the 36-byte sample the control word is at 3, the match at
    // 10 and the last literals at 13 to 16; cut to 12 bytes, the three-byte match is incomplete
    // and reported at 10, while cut to 15 the first absent literal is reported at 15.
    const Damage cases[] = {
        {"empty", {}, 100, QLZ_HEADER_TRUNCATED, 0},
        {"flag bit 4", with(b_abc, 0, 0x5D), 100, QLZ_BAD_FLAG, 0},
        {"flag bit 7", with(b_abc, 0, 0xCD), 100, QLZ_BAD_FLAG, 0},
        {"flag bit 6 clear", with(b_abc, 0, 0x0D), 100, QLZ_BAD_FLAG, 0},
        {"flag level 1", with(b_abc, 0, 0x45), 100, QLZ_BAD_FLAG, 0},
        {"short header cut", cut(b_abc, 2), 100, QLZ_HEADER_TRUNCATED, 2},
        {"long header cut", cut(b_z216, 7), 1000, QLZ_HEADER_TRUNCATED, 7},
        {"short header flagged long", with(b_abc, 0, 0x4F), 100, QLZ_BLOCK_LENGTH_MISMATCH, 1},
        {"one byte missing", cut(b_abc, 16), 100, QLZ_BLOCK_LENGTH_MISMATCH, 1},
        {"one byte extra",
         [&] {
             Bytes b = b_abc;
             b.push_back(0);
             return b;
         }(),
         100, QLZ_BLOCK_LENGTH_MISMATCH, 1},
        {"length field below header", with(b_abc, 1, 2), 100, QLZ_BLOCK_LENGTH_MISMATCH, 1},
        {"input length zero", with(b_abc, 2, 0), 100, QLZ_BAD_INPUT_LENGTH, 2},
        {"short header, n of 220", short_big, 1000, QLZ_BAD_INPUT_LENGTH, 2},
        {"long header, n of 100", long_small, 1000, QLZ_BAD_INPUT_LENGTH, 5},
        {"destination too small", b_abc, 35, QLZ_CAPACITY_EXCEEDED, 2},
        {"stored body longer than n", stored_lie, 1000, QLZ_STORED_LENGTH_MISMATCH, 1},
        {"stored body shorter than n", grow_long(cut(b_stored, 200), 0), 1000,
         QLZ_STORED_LENGTH_MISMATCH, 1},
        {"compressed body under 9 bytes", cut_short(b_one, 11), 100, QLZ_BODY_TOO_SHORT, 1},
        {"control word missing", cut_short(b_nr62, 38), 100, QLZ_CONTROL_WORD_PAST_END, 38},
        {"control word cut", cut_short(b_nr62, 40), 100, QLZ_CONTROL_WORD_PAST_END, 38},
        {"control word without end marker", no_marker, 100, QLZ_BAD_CONTROL_WORD, 3},
        {"item bit beyond the output", stray_bit, 100, QLZ_BAD_CONTROL_WORD, 3},
        {"encoding cut", cut_short(b_abc, 12), 100, QLZ_ENCODING_PAST_END, 10},
        {"literals cut", cut_short(b_abc, 15), 100, QLZ_LITERAL_PAST_END, 15},
        {"length 258", z216_len258, 1000, QLZ_BAD_MATCH_LENGTH, 16},
        {"distance 131071", far_dist, 1000, QLZ_BAD_DISTANCE, 16},
        {"distance 0", dist0, 100, QLZ_BAD_DISTANCE, 10},
        {"distance 2", dist2, 100, QLZ_BAD_DISTANCE, 10},
        {"distance before the start", before_start, 100, QLZ_DISTANCE_BEFORE_START, 10},
        {"match over the last 4 bytes", too_long, 100, QLZ_MATCH_PAST_END, 10},
        {"match in the last 10 positions", late_match, 100, QLZ_MATCH_PAST_END, 12},
        {"match starting 10 bytes before the end", late_start, 100, QLZ_MATCH_PAST_END, 15},
        {"trailing byte",
         cut_short(
             [&] {
                 Bytes b = b_abc;
                 b.push_back(0x61);
                 return b;
             }(),
             18),
         100, QLZ_TRAILING_BYTES, 17},
        {"trailing control word",
         [&] {
             Bytes b = b_nr62;
             b.insert(b.end(), {0, 0, 0, 0x80});
             b[1] = static_cast<uint8_t>(b.size());
             return b;
         }(),
         100, QLZ_TRAILING_BYTES, 73},
        {"minimum body with a tenth byte",
         cut_short(
             [&] {
                 Bytes b = b_one;
                 b.push_back(0);
                 return b;
             }(),
             13),
         100, QLZ_TRAILING_BYTES, 12},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        const Result r = read_safe(d.block, d.capacity);
        EXPECT_EQ(r.status, d.status) << qlz_status_text(r.status);
        EXPECT_EQ(r.fault, d.fault);
    }
}

TEST(QuickLzChecked, NullOutPointersAndExactCapacity) {
    const Bytes in = mixture(5000, 5);
    const Bytes block = compress(in);
    Bytes out(in.size());
    EXPECT_EQ(
        qlz_decompress_safe(block.data(), block.size(), out.data(), out.size(), nullptr, nullptr),
        QLZ_OK);
    EXPECT_EQ(out, in);
    // One byte less than the output needs must be refused; the call above shows that the exact
    // size is enough.
    EXPECT_EQ(qlz_decompress_safe(block.data(), block.size(), out.data(), out.size() - 1, nullptr,
                                  nullptr),
              QLZ_CAPACITY_EXCEEDED);
    EXPECT_EQ(qlz_decompress_safe(nullptr, 0, nullptr, 0, nullptr, nullptr), QLZ_HEADER_TRUNCATED);
}

TEST(QuickLzChecked, MinimumBodyPaddingMayHoldAnything) {
    // Header, control word and "AB" take 9 bytes, so bytes 9 to 11 keep the fill. The compressor
    // leaves them undefined, and a reader that insisted on a value there would reject valid
    // blocks.
    for (uint8_t fill : {0x00, 0xEE, 0xFF}) {
        auto state = new_state();
        Bytes dst(12, fill);
        ASSERT_EQ(qlz_compress("AB", dst.data(), 2, state.get()), 12u);
        const Result r = read_safe(dst, 2);
        EXPECT_EQ(r.status, QLZ_OK);
        EXPECT_EQ(r.out, (Bytes{0x41, 0x42}));
    }
}

TEST(QuickLzChecked, StatusTexts) {
    std::set<std::string> texts;
    // Relies on the status values being consecutive from QLZ_OK to QLZ_TRAILING_BYTES. A status
    // added after the last one needs this bound moved.
    for (int s = QLZ_OK; s <= QLZ_TRAILING_BYTES; ++s) {
        const std::string t = qlz_status_text(static_cast<qlz_status>(s));
        EXPECT_FALSE(t.empty());
        EXPECT_TRUE(texts.insert(t).second) << t;
    }
    EXPECT_STREQ(qlz_status_text(static_cast<qlz_status>(1000)), "unknown status");
}

TEST(QuickLzChecked, RandomDamageNeverEscapes) {
    // Every damaged block is either refused or, when accepted, read exactly as the
    // unguarded reader reads it, which may then run on it safely.
    std::mt19937 rng(2024);
    std::vector<Bytes> blocks;
    for (size_t n : {1u, 5u, 12u, 40u, 100u, 215u, 216u, 700u, 4096u}) {
        blocks.push_back(compress(mixture(n, static_cast<uint32_t>(n))));
        blocks.push_back(compress(code_like(n, static_cast<uint32_t>(n))));
        blocks.push_back(compress(Bytes(n, 0)));
    }
    size_t accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        Bytes b = blocks[rng() % blocks.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
                case 0:
                    b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                    break;
                case 1:
                    b[rng() % b.size()] = static_cast<uint8_t>(rng());
                    break;
                case 2:
                    // Cuts to between 1 byte and the present size, so the block does not become
                    // empty.
                    b.resize(1 + rng() % b.size());
                    break;
                default:
                    b.push_back(static_cast<uint8_t>(rng()));
                    break;
            }
            if (b.empty())
                b.push_back(0x4D);
        }
        // Often keep the length field honest, so the damage reaches the body.
        if (rng() % 2 && b.size() >= 9) {
            // The field is corrected in the form the possibly altered flag now claims: four bytes
            // for the long header, one for the short. The size test above makes sure that offsets
            // 1 to 4 exist.
            if (b[0] & 2)
                set_le32(b, 1, static_cast<uint32_t>(b.size()));
            else if (b.size() < 256)
                b[1] = static_cast<uint8_t>(b.size());
        }
        // Half of the rounds offer 4096 bytes, enough for the undamaged blocks, so that damage to
        // the body is not hidden behind a capacity error.
        const size_t capacity = rng() % 2 ? 4096 : rng() % 5000;
        const Result r = read_safe(b, capacity);
        if (r.status == QLZ_OK) {
            ++accepted;
            Bytes again(r.out.size());
            qlz_state_decompress ds;
            // The unguarded reader runs only after the checked one has accepted the block, with a
            // destination of exactly the accepted size.
            ASSERT_EQ(qlz_decompress(b.data(), again.data(), &ds), r.out.size());
            ASSERT_EQ(again, r.out);
        } else {
            // The offset may equal the size, which is what is reported when the block ends too
            // early.
            ASSERT_LE(r.fault, b.size());
        }
    }
    // Makes sure the comparison of the two readers took place at least once; if all the blocks
    // were refused, the loop would pass without it.
    EXPECT_GT(accepted, 0u);
}

}  // namespace
