// The kernels behind the tiny_aes operations, for tests and benchmarks.
//
// The public functions run the kernels chosen once per process (see
// platform/cpu_dispatch.h). Every kernel takes what the public function of the same name
// takes and gives the same bytes for every input: the same key schedules, word for word, and
// the same blocks. None allocates or reports anything.
#pragma once

#include <cstdint>

#include "lib/aes/tiny_aes.h"
#include "platform/cpu_dispatch.h"

namespace tiny_aes_detail {

// The key schedules in terms of the two byte-level steps they need, so that every kernel
// builds them by the same rule. `sub_word` is SubWord on one little-endian word;
// `inv_mix_column` is InvMixColumns on one column word. Same contracts as
// tiny_aes_setkey_enc and tiny_aes_setkey_dec.
using word_fn = uint32_t (*)(uint32_t);
void setkey_enc_with(tiny_aes_context* ctx, const uint8_t* key, int32_t keysize, word_fn sub_word);
void setkey_dec_with(tiny_aes_context* ctx, const uint8_t* key, int32_t keysize, word_fn sub_word,
                     word_fn inv_mix_column);

// Table lookups on 32-bit words; run on every processor. Their memory accesses depend on
// the key and the data.
void setkey_enc_portable(tiny_aes_context* ctx, const uint8_t* key, int32_t keysize);
void setkey_dec_portable(tiny_aes_context* ctx, const uint8_t* key, int32_t keysize);
void crypt_ecb_portable(const tiny_aes_context* ctx, int32_t mode, const uint8_t input[16],
                        uint8_t output[16]);
void crypt_cbc_portable(const tiny_aes_context* ctx, int32_t mode, int32_t length, uint8_t iv[16],
                        const uint8_t* input, uint8_t* output);

#if ZOX_X86_KERNELS
// AES-NI instructions, whose time does not depend on the key or the data. Need
// platform::cpu_has_aesni(). A context whose round count is not 10, 12 or 14 (one no key setup
// has prepared) goes to the portable kernel, which gives the same bytes.
void setkey_enc_aesni(tiny_aes_context* ctx, const uint8_t* key, int32_t keysize);
void setkey_dec_aesni(tiny_aes_context* ctx, const uint8_t* key, int32_t keysize);
void crypt_ecb_aesni(const tiny_aes_context* ctx, int32_t mode, const uint8_t input[16],
                     uint8_t output[16]);
void crypt_cbc_aesni(const tiny_aes_context* ctx, int32_t mode, int32_t length, uint8_t iv[16],
                     const uint8_t* input, uint8_t* output);
#endif

enum class aes_kernel { portable, aesni };

// The kernels this processor and environment call for, worked out afresh on every call
// (CPUID and ZOX_PORTABLE_KERNELS). Cannot fail.
aes_kernel choose_aes_kernel();

// The kernels the public functions use: choose_aes_kernel() as it was on the first call in
// this process. Cannot fail.
aes_kernel selected_aes_kernel();

}  // namespace tiny_aes_detail
