// tiny_aes: the AES block cipher (128-, 192- and 256-bit keys) with single-block ECB, CBC and
// 128-bit CFB on top of it.
//
// Two sets of kernels give the same bytes for every input; the first call of the process
// picks one for good (see platform/cpu_dispatch.h):
//   - AES-NI, on x86 processors that have the instructions. Key setup, ECB, CBC and CFB128
//     (which enciphers through ECB) run on them, and their time and memory accesses do not
//     depend on the key or the data (constant time).
//   - Table-driven on 32-bit words, on every other processor and whenever the environment
//     sets ZOX_PORTABLE_KERNELS=1. Its table lookups are at places that depend on the key
//     and the data, so its timing and cache use leak both to whoever shares the machine
//     (cache-timing attacks): it is not constant time.
// Blocks and keys are read as little-endian words (byte 4j in bits 0-7 of word j) by shifts,
// so results are the same on every host, and the schedule in a context is the same words
// whichever kernel built it. The module allocates nothing and keeps no mutable global state
// beyond that one choice: a prepared context is only read by the cipher operations, so one
// context may serve several threads at once, each with its own iv, offset and buffers.
// Nothing here reports an error; the preconditions of each function are the caller's to
// keep.
#pragma once

#include <cstdint>

// `mode` values. Every nonzero mode encrypts exactly as TINY_AES_ENCRYPT does.
inline constexpr int32_t TINY_AES_DECRYPT = 0;
inline constexpr int32_t TINY_AES_ENCRYPT = 1;

// A key schedule, always owned by the caller. After a key setup `rk` points to `buf` of the
// same context, which holds 4 * (nr + 1) round-key words; a copied context therefore still
// reads the schedule of the original. A context holds either an encryption or a decryption
// schedule and does not record which. A key setup must not run on a context that another
// thread is using.
struct tiny_aes_context {
    int32_t nr;    // rounds: 10, 12 or 14 for 128-, 192- and 256-bit keys
    uint32_t* rk;  // the round keys in use
    uint32_t buf[68];
};

// Builds the encryption schedule of `key` in `ctx`. `keysize` is the key length in bits:
// 128, 192 or 256; `key` must hold keysize / 8 readable bytes and is not kept. Sets `nr`, sets
// `rk` to `ctx->buf` and writes the schedule into `buf`. Any other `keysize` (negative values
// included) returns at once without writing a single byte of `*ctx`; there is no other
// failure and no report. The schedule serves ECB and CBC encryption and CFB128 in both
// directions.
void tiny_aes_setkey_enc(tiny_aes_context* ctx, const uint8_t* key, int32_t keysize);

// Builds the decryption schedule (of the equivalent inverse cipher) of `key` in `ctx`, for
// ECB and CBC decryption. Same arguments, key sizes and silent rejection as
// tiny_aes_setkey_enc: an unsupported `keysize` leaves every byte of `*ctx` as it was.
void tiny_aes_setkey_dec(tiny_aes_context* ctx, const uint8_t* key, int32_t keysize);

// Enciphers (`mode` nonzero) or deciphers (`mode` 0) the one 16-byte block at `input` into
// the 16 bytes at `output`, which may be the same block: the whole input is read before any
// output byte is written. `ctx` must hold an encryption schedule for a nonzero `mode` and a
// decryption schedule for `mode` 0; the other kind gives wrong output and no report. `ctx` is
// only read.
void tiny_aes_crypt_ecb(const tiny_aes_context* ctx, int32_t mode, const uint8_t input[16],
                        uint8_t output[16]);

// CBC over the whole 16-byte blocks of the `length` bytes at `input`, written to `output`
// (`mode` nonzero encrypts and needs an encryption schedule; `mode` 0 decrypts and needs a
// decryption schedule). `iv` holds the 16-byte chaining value, which is read and left holding
// the last ciphertext block processed, so a following call continues the same stream.
// `input` and `output` may be the same buffer (not partly overlapping); `iv` must not
// overlap either. `length` should be a multiple of 16: of any other length only the whole
// blocks are processed, and the bytes after the last whole block are neither read nor
// written. A `length` below 16 (0 and negative included) processes nothing and leaves `iv`
// and `output` untouched. No failure is reported.
void tiny_aes_crypt_cbc(const tiny_aes_context* ctx, int32_t mode, int32_t length, uint8_t iv[16],
                        const uint8_t* input, uint8_t* output);

// CFB128 over `length` bytes, any count, from `input` to `output` (which may be the same
// buffer): `mode` nonzero encrypts, 0 decrypts; `ctx` holds an encryption schedule in both
// directions, because only `iv` is ever enciphered. `*iv_off` (0 to 15, 0 at the start of a
// stream) and the 16 bytes at `iv` carry the position in the stream from call to call, so a
// stream may be split into calls at any byte; both are updated, and `*iv_off` is written back
// even when nothing is processed. A `*iv_off` outside 0 to 15 is taken as 0, the start of a
// block (the `iv` is enciphered before the first byte). A `length` of 0 or less processes
// nothing and leaves `iv` and `output` untouched. No failure is reported.
void tiny_aes_crypt_cfb128(const tiny_aes_context* ctx, int32_t mode, int32_t length,
                           int32_t* iv_off, uint8_t iv[16], const uint8_t* input, uint8_t* output);
