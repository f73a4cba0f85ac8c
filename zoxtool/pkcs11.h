// Signing with a key in an HSM or token, named by an RFC 7512 PKCS#11 URI. OpenSSL's pkcs11
// engine (libengine-pkcs11-openssl) reaches the token; zoxtool is linked statically with
// libcrypto and cannot load that engine into itself, so the `openssl` program runs it as a
// child, the way the two-step flow would by hand. POSIX only: the Windows build says so.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/sha256.h"

namespace zoxtool {

// Has the key at `uri` sign the 32-byte `digest` (openssl pkeyutl -sign). The PIN is
// `pin`, else a pin-value of the URI; it reaches the child through its environment, never
// its command line, and the URI the child sees has no pin-value. The engine finds its
// module as it always does (PKCS11_MODULE_PATH, or the system's p11-kit). ZOX_OPENSSL names
// another openssl program. Returns the signature as the engine writes it (DER), or nothing
// with one line in `*error`, which never holds the PIN.
std::optional<std::vector<uint8_t>> pkcs11_sign(const std::string& uri, const std::string* pin,
                                                const platform::Sha256Digest& digest,
                                                std::string* error);

// `uri` without its pin-value attribute, and that value in `*pin` when it had one.
std::string uri_without_pin(const std::string& uri, std::optional<std::string>* pin);

}  // namespace zoxtool
