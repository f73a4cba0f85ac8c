// SHA-256, from the system's own implementation: OpenSSL's libcrypto on POSIX systems and
// the CNG (bcrypt) API on Windows, where no libcrypto is at hand for the cross build. A
// region read back from a device's flash can then be compared with `sha256sum` of a file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform {

using Sha256Digest = std::array<uint8_t, 32>;

// Returns the SHA-256 of the `size` bytes at `data` (only read; null allowed when `size` is
// 0). Owns nothing. Throws std::runtime_error only when the system's implementation itself
// refuses to work (it does not for any input).
Sha256Digest sha256(const uint8_t* data, size_t size);

}  // namespace platform
