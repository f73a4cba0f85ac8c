// zoxtool's signing commands (sign, keygen, pubkey) and the trusted keys of verify: the
// keys are read here, from files and the environment; the blocks and their checks are the
// library's (lib/signature).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ecdsa.h"
#include "zoxtool/cli.h"

namespace zoxtool {

// sign: a signature block for a package, appended (-o) or detached (--detached), made with
// a PEM key or attached from outside (--signature); or the digest an outside signer signs
// (--digest-out).
int run_sign(const Command& cmd, const Options& o);
// keygen: a new P-256 key, its private part readable by its owner alone.
int run_keygen(const Command& cmd, const Options& o);
// pubkey: a key's public part as PEM, DER or C source with its key id.
int run_pubkey(const Command& cmd, const Options& o);

// The public keys of --pubkey FILE, in order. Nothing, with the line naming the file at
// fault in `*error`, when one cannot be read or holds no P-256 key.
std::optional<std::vector<platform::EcPoint>> read_pubkeys(const std::vector<std::string>& files,
                                                           std::string* error);

// --min-counter N and --counter N: a signed 32-bit number. Nothing for anything else.
std::optional<int32_t> parse_counter(const std::string& text);

}  // namespace zoxtool
