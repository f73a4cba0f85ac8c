#include <openssl/evp.h>

#include <stdexcept>

#include "platform/sha256.h"

namespace platform {

Sha256Digest sha256(const uint8_t* data, size_t size) {
    Sha256Digest out{};
    static const uint8_t nothing = 0;
    unsigned int n = 0;
    if (EVP_Digest(size == 0 ? &nothing : data, size, out.data(), &n, EVP_sha256(), nullptr) != 1 ||
        n != out.size()) {
        throw std::runtime_error("libcrypto refused to compute a SHA-256");
    }
    return out;
}

}  // namespace platform
