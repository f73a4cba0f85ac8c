// The signature block: what follows a package to make it a signed package, or stands alone
// in a detached signature file. The package before it is unchanged, so every reader that
// stops at 96 + size_package sees what it saw before. Little-endian, like the header.
//
//   0   4      magic "ZSIG"
//   4   1      format version (1)
//   5   1      algorithm (1: ECDSA P-256 with SHA-256)
//   6   2      block length L, the whole block with its CRC (112 for algorithm 1)
//   8   32     key id: SHA-256 of the public key's 65-byte uncompressed point
//   40  4      security counter, signed 32-bit, for anti-rollback
//   44  L-48   signature (algorithm 1: r || s, 32 bytes each, big-endian)
//   L-4 4      CRC-32 of bytes 0..L-5 (the package's CRC-32)
//
// The signed message is SHA-256(package) || block[0..44): the signature covers the
// package's bytes as they are (ciphertext, when encrypted) and the block's own fields, so a
// device hashes the package while it streams in and checks 76 bytes at the end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorva_core {

inline constexpr uint8_t SIG_MAGIC[4] = {'Z', 'S', 'I', 'G'};
inline constexpr uint8_t SIG_VERSION = 1;

inline constexpr size_t SIG_OFF_MAGIC = 0;
inline constexpr size_t SIG_OFF_VERSION = 4;
inline constexpr size_t SIG_OFF_ALGORITHM = 5;
inline constexpr size_t SIG_OFF_LENGTH = 6;
inline constexpr size_t SIG_OFF_KEY_ID = 8;
inline constexpr size_t SIG_OFF_COUNTER = 40;
inline constexpr size_t SIG_OFF_SIGNATURE = 44;

// The fields the signature covers: bytes 0..43.
inline constexpr size_t SIG_SIGNED_SIZE = 44;
inline constexpr size_t SIG_KEY_ID_SIZE = 32;
inline constexpr size_t SIG_CRC_SIZE = 4;
// Fewer bytes than this after a package cannot be told from other trailing bytes.
inline constexpr size_t SIG_PREFIX_SIZE = 8;
// The bounds of any block's length field, whatever its algorithm.
inline constexpr size_t SIG_MIN_LENGTH = SIG_SIGNED_SIZE + SIG_CRC_SIZE;
inline constexpr size_t SIG_MAX_LENGTH = 1024;

// The algorithms, with the length of their blocks.
inline constexpr uint8_t SIG_ALGO_ECDSA_P256 = 1;
inline constexpr size_t SIG_ECDSA_P256_SIZE = 64;
inline constexpr size_t SIG_ECDSA_P256_LENGTH =
    SIG_OFF_SIGNATURE + SIG_ECDSA_P256_SIZE + SIG_CRC_SIZE;
static_assert(SIG_ECDSA_P256_LENGTH == 112);

// The signed message: the package's SHA-256, then the signed fields.
inline constexpr size_t SIG_MESSAGE_SIZE = 32 + SIG_SIGNED_SIZE;

}  // namespace sorva_core
