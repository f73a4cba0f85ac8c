// Lookup tables of the tiny_aes cipher, computed at compile time from the arithmetic of the
// AES field GF(2^8) (reduction polynomial x^8 + x^4 + x^3 + x + 1).
//
// Private to the module: only tiny_aes.cc and its test include this header. Every table is
// constexpr data, so nothing is built at run time and there is no mutable state. The round
// tables are cache-line aligned so that each one touches the fewest lines possible.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tiny_aes_tables {

// Multiplication by x, reduced.
constexpr uint8_t gf_xtime(uint8_t a) {
    return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1B : 0x00));
}

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b != 0) {
        if ((b & 1) != 0) {
            product ^= a;
        }
        a = gf_xtime(a);
        b >>= 1;
    }
    return product;
}

// Powers of the generator {03} and their logarithms, for the multiplicative inverse.
struct FieldLogs {
    std::array<uint8_t, 256> power;
    std::array<uint8_t, 256> log;
};

constexpr FieldLogs make_field_logs() {
    FieldLogs t{};
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        t.power[i] = x;
        t.log[x] = static_cast<uint8_t>(i);
        x = static_cast<uint8_t>(x ^ gf_xtime(x));  // x times {03}
    }
    return t;
}

inline constexpr FieldLogs kFieldLogs = make_field_logs();

// a^-1 = g^(255 - log a); 0 maps to 0, as SubBytes wants.
constexpr uint8_t gf_inverse(uint8_t a) {
    return a == 0 ? 0 : kFieldLogs.power[(255 - kFieldLogs.log[a]) % 255];
}

constexpr uint8_t rotl8(uint8_t b, int n) {
    return static_cast<uint8_t>((b << n) | (b >> (8 - n)));
}

constexpr uint32_t rotl32(uint32_t w, int n) {
    return n == 0 ? w : (w << n) | (w >> (32 - n));
}

// The affine map of SubBytes applied to the inverse, and the inverse of that map applied
// before inverting. They are derived separately so that a test of one against the other
// can catch a slip in either.
constexpr uint8_t sub_byte(uint8_t x) {
    const uint8_t b = gf_inverse(x);
    return static_cast<uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
}

constexpr uint8_t inv_sub_byte(uint8_t y) {
    const uint8_t b = static_cast<uint8_t>(rotl8(y, 1) ^ rotl8(y, 3) ^ rotl8(y, 6) ^ 0x05);
    return gf_inverse(b);
}

using ByteTable = std::array<uint8_t, 256>;
using WordTable = std::array<uint32_t, 256>;

// The tables of each direction sit in one object, so that the round code reaches all five
// from a single base address with constant offsets instead of holding five addresses in
// registers.
struct DirectionTables {
    WordTable t0, t1, t2, t3;  // t1 to t3 are t0 rotated left by 8, 16 and 24 bits
    ByteTable sbox;
};

// Entry x of one direction: the S-box byte and its column word in all four rotations.
constexpr void set_entry(DirectionTables& t, size_t x, uint8_t s, uint32_t w) {
    t.sbox[x] = s;
    t.t0[x] = w;
    t.t1[x] = rotl32(w, 8);
    t.t2[x] = rotl32(w, 16);
    t.t3[x] = rotl32(w, 24);
}

// Forward: SubBytes then MixColumns for one byte of a column, {02}S in byte 0, S in bytes 1
// and 2, {03}S in byte 3.
constexpr DirectionTables make_forward_tables() {
    DirectionTables t{};
    for (size_t x = 0; x < 256; ++x) {
        const uint8_t s = sub_byte(static_cast<uint8_t>(x));
        const uint32_t w = uint32_t{gf_mul(s, 0x02)} | uint32_t{s} << 8 | uint32_t{s} << 16 |
                           uint32_t{gf_mul(s, 0x03)} << 24;
        set_entry(t, x, s, w);
    }
    return t;
}

// Reverse: InvSubBytes then InvMixColumns, {0e}, {09}, {0d} and {0b} times Si in bytes 0-3.
constexpr DirectionTables make_reverse_tables() {
    DirectionTables t{};
    for (size_t x = 0; x < 256; ++x) {
        const uint8_t s = inv_sub_byte(static_cast<uint8_t>(x));
        const uint32_t w = uint32_t{gf_mul(s, 0x0E)} | uint32_t{gf_mul(s, 0x09)} << 8 |
                           uint32_t{gf_mul(s, 0x0D)} << 16 | uint32_t{gf_mul(s, 0x0B)} << 24;
        set_entry(t, x, s, w);
    }
    return t;
}

// x^i for i = 0 to 9, in the low byte of each word.
constexpr std::array<uint32_t, 10> make_round_constants() {
    std::array<uint32_t, 10> t{};
    uint8_t r = 0x01;
    for (size_t i = 0; i < t.size(); ++i) {
        t[i] = r;
        r = gf_xtime(r);
    }
    return t;
}

alignas(64) inline constexpr DirectionTables kForwardTables = make_forward_tables();
alignas(64) inline constexpr DirectionTables kReverseTables = make_reverse_tables();

// The names the cipher uses, as views of the two objects.
inline constexpr const ByteTable& FSb = kForwardTables.sbox;
inline constexpr const ByteTable& RSb = kReverseTables.sbox;

inline constexpr const WordTable& FT0 = kForwardTables.t0;
inline constexpr const WordTable& FT1 = kForwardTables.t1;
inline constexpr const WordTable& FT2 = kForwardTables.t2;
inline constexpr const WordTable& FT3 = kForwardTables.t3;

inline constexpr const WordTable& RT0 = kReverseTables.t0;
inline constexpr const WordTable& RT1 = kReverseTables.t1;
inline constexpr const WordTable& RT2 = kReverseTables.t2;
inline constexpr const WordTable& RT3 = kReverseTables.t3;

inline constexpr std::array<uint32_t, 10> RCON = make_round_constants();

}  // namespace tiny_aes_tables
