// The low-level SHA-256 functions of libcrypto, not its EVP interface: EVP brings the
// provider machinery (dynamic loading, name lookups) into a statically linked program,
// which needs none of it for one fixed digest. OpenSSL 3 marks them deprecated but keeps
// them; the digest they compute is the same.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <stdexcept>

#include "platform/sha256.h"

namespace platform {

Sha256Digest sha256(const uint8_t* data, size_t size) {
    Sha256Digest out{};
    SHA256_CTX ctx;
    if (SHA256_Init(&ctx) != 1 || (size > 0 && SHA256_Update(&ctx, data, size) != 1) ||
        SHA256_Final(out.data(), &ctx) != 1) {
        throw std::runtime_error("libcrypto refused to compute a SHA-256");
    }
    return out;
}

}  // namespace platform
