/*
 * Computes a SHA-256 through Windows CNG: open the algorithm, create a hash on it, feed the data,
 * finish into the digest. A failing step throws, and the two holder types free whatever was opened
 * by then.
 */
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <stdexcept>

#include "platform/sha256.h"

namespace platform {

namespace {

// CNG takes ULONG lengths: longer inputs go in pieces.
constexpr size_t kPiece = 1u << 30;

struct Algorithm {
    BCRYPT_ALG_HANDLE handle = nullptr;
    ~Algorithm() {
        if (handle != nullptr)
            BCryptCloseAlgorithmProvider(handle, 0);
    }
};

struct Hash {
    BCRYPT_HASH_HANDLE handle = nullptr;
    ~Hash() {
        if (handle != nullptr)
            BCryptDestroyHash(handle);
    }
};

bool ok(NTSTATUS status) {
    return status >= 0;
}

}  // namespace

Sha256Digest sha256(const uint8_t* data, size_t size) {
    Sha256Digest out{};
    Algorithm alg;
    // Declared after alg so that it is destroyed first: the hash goes before the provider it was
    // created from, on a throw too.
    Hash hash;
    if (!ok(BCryptOpenAlgorithmProvider(&alg.handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !ok(BCryptCreateHash(alg.handle, &hash.handle, nullptr, 0, nullptr, 0, 0))) {
        throw std::runtime_error("Windows CNG refused to compute a SHA-256");
    }
    // 2.5 GiB goes in as 1, 1 and 0.5 GiB; size 0 skips the loop, so a null data pointer is not
    // touched.
    for (size_t at = 0; at < size; at += kPiece) {
        const size_t n = size - at < kPiece ? size - at : kPiece;
        if (!ok(BCryptHashData(hash.handle, const_cast<PUCHAR>(data + at), static_cast<ULONG>(n),
                               0))) {
            throw std::runtime_error("Windows CNG refused to compute a SHA-256");
        }
    }
    if (!ok(BCryptFinishHash(hash.handle, out.data(), static_cast<ULONG>(out.size()), 0)))
        throw std::runtime_error("Windows CNG refused to compute a SHA-256");
    return out;
}

}  // namespace platform
