#include "zoxtool/pkcs11.h"

namespace zoxtool {

std::optional<std::vector<uint8_t>> pkcs11_sign(const std::string&, const std::string*,
                                                const platform::Sha256Digest&, std::string* error) {
    *error =
        "PKCS#11 keys need the POSIX build of zoxtool (OpenSSL's pkcs11 engine); sign in "
        "two steps with --digest-out and --signature";
    return std::nullopt;
}

}  // namespace zoxtool
