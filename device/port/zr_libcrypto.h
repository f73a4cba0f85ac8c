/* The reader's crypto port on OpenSSL's libcrypto, for a host that feeds a device (a
 * programmer, a gateway) or tests on one: SHA-256 through libcrypto takes the processor's
 * SHA instructions where it has them, as a device's port would take its hardware engine.
 * Unlike the mbedTLS port it allocates (libcrypto's digest context), so it is no port for
 * a device without a heap. */
#ifndef ZR_LIBCRYPTO_H
#define ZR_LIBCRYPTO_H

#include "zox_reader.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The port's state: libcrypto's digest context, owned by it. */
typedef struct zr_libcrypto {
    void* md; /* EVP_MD_CTX */
} zr_libcrypto;

/* Fills `port` to work in `state` (allocates the digest context). Returns `port`, or null
 * when libcrypto could not allocate; then `state` holds nothing. Release with
 * zr_libcrypto_free. */
const zr_crypto* zr_libcrypto_port(zr_crypto* port, zr_libcrypto* state);

/* Releases what zr_libcrypto_port allocated in `state` (null allowed). */
void zr_libcrypto_free(zr_libcrypto* state);

#ifdef __cplusplus
}
#endif

#endif
