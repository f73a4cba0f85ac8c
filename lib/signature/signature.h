// Signature blocks: reading them after a package or from a detached file, making one, and
// checking them against a set of trusted public keys and a minimum security counter.
//
// The block's layout is in signature_format.h. The signature arithmetic is the system's
// (platform/ecdsa); what is here is the block around it. ECDSA as OpenSSL and CNG compute it
// is not deterministic: signing the same package twice gives two different, equally valid
// blocks, so a signed package is reproducible in its package bytes, not in its signature.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/signature/signature_format.h"
#include "platform/ecdsa.h"
#include "platform/sha256.h"

namespace sorva_core {

using KeyId = std::array<uint8_t, SIG_KEY_ID_SIZE>;

// The key id of a public key: the SHA-256 of its 65-byte uncompressed point.
KeyId key_id_of(const platform::EcPoint& point);

// What reading found a block to be.
enum class BlockState {
    sound,                // CRC, version, algorithm and length all hold
    damaged,              // the length field is out of bounds, runs past the end, or the CRC fails
    unsupported_version,  // a sound CRC, but a format version other than 1
    wrong_length,         // a known algorithm in a block of another length than its own
    unknown_algorithm,    // a sound block of an algorithm this reader does not know
};

struct SignatureBlock {
    uint64_t offset = 0;    // of its first byte, in the file it was read from
    uint32_t length = 0;    // its length field
    uint8_t version = 0;    // the fields as read, whatever the state
    uint8_t algorithm = 0;  //
    KeyId key_id{};         // (zero for a block too short to hold one)
    int32_t counter = 0;    //
    BlockState state = BlockState::damaged;
    std::string problem;         // what is wrong, in words; empty for a sound block
    std::vector<uint8_t> bytes;  // the block as read (a damaged one: at most 1024 bytes)
};

// The blocks read from a span of bytes, in order.
struct SignatureBlocks {
    std::vector<SignatureBlock> blocks;
    // Where reading stopped: the end of the span, or the first byte that begins no block
    // (fewer than 8 bytes left, or no "ZSIG" there). A damaged block whose length cannot
    // be trusted ends the reading and counts to the end of the span.
    uint64_t end = 0;
    bool trailing = false;  // bytes from `end` on that are no block
};

// Reads the blocks that follow one another in the `size` bytes at `data` (only read; null
// allowed for 0); `base` is the offset of `data` in its file, for the offsets reported.
// Never fails: whatever the bytes, the result says what they are. Copies each block.
SignatureBlocks read_signature_blocks(const uint8_t* data, size_t size, uint64_t base = 0);

// Where the whole blocks that begin at `data` (`size` bytes, only read; `base` its offset)
// end: `base` when none begins there; a block cut short or of an untrusted length ends
// them before it. For a reader of a dump, where anything may follow a signed package.
uint64_t whole_blocks_end(const uint8_t* data, size_t size, uint64_t base);

// True when the `size` bytes at `data` begin a signature block (its magic and enough bytes
// to tell its length): what makes trailing bytes a signed package's, not a fault.
bool starts_signature_block(const uint8_t* data, size_t size);

// The digest the key signs for a block with these signed fields: SHA-256 of
// SHA-256(package) || the fields. `fields` are the block's first 44 bytes.
platform::Sha256Digest signing_digest(const platform::Sha256Digest& package_digest,
                                      const uint8_t* fields);

// The signed fields of an ECDSA P-256 block of key `key_id` and `counter`.
std::array<uint8_t, SIG_SIGNED_SIZE> signed_fields(const KeyId& key_id, int32_t counter);

// The whole 112-byte block from its signed fields and the signature r || s.
std::vector<uint8_t> encode_block(const KeyId& key_id, int32_t counter,
                                  const platform::EcSignature& signature);

// Signs a package: gives `sign` the digest (signing_digest) and builds the block from what
// it returns. `sign` may be any signer, a key in memory, an HSM or a service; it returns
// r || s, or nothing when it cannot sign, which gives nothing here. The package bytes are
// only read.
using DigestSigner =
    std::function<std::optional<platform::EcSignature>(const platform::Sha256Digest&)>;
std::optional<std::vector<uint8_t>> sign_package(const uint8_t* package, size_t size,
                                                 const KeyId& key_id, int32_t counter,
                                                 const DigestSigner& sign);

// A signature as r || s from the 64 raw bytes or from its DER form (ECDSA-Sig-Value, as
// `openssl dgst -sign` and `pkeyutl` write it). Nothing for anything else, or for r or s
// longer than 32 bytes. The DER reader is strict (minimal lengths and integers).
std::optional<platform::EcSignature> signature_from_bytes(const std::vector<uint8_t>& bytes);
// r || s in DER form.
std::vector<uint8_t> signature_der(const platform::EcSignature& signature);

// Each block's verdict.
enum class Verdict {
    verified,             // by a trusted key, counter at or above the minimum
    not_checked,          // no keys given: the block is sound, its signature not checked
    untrusted_key,        // sound, by a key that is not among the trusted ones
    bad_signature,        // by a trusted key, and the signature does not fit
    counter_too_low,      // verified, but below the minimum counter
    damaged,              // BlockState::damaged
    unsupported_version,  // BlockState::unsupported_version
    wrong_length,         // BlockState::wrong_length
    unknown_algorithm,    // BlockState::unknown_algorithm
    duplicate_key,        // a second block with the key id of an earlier one
};

// "verified", "not_checked", ...: the words of JSON reports.
const char* verdict_name(Verdict v);

// What a package's signatures must give.
struct SignaturePolicy {
    std::vector<platform::EcPoint> keys;  // trusted keys; none: the blocks are read only
    std::optional<int32_t> min_counter;   // a verified block's counter must reach this
    bool required = false;                // a package without a verified block fails
};

// The overall finding.
enum class SignatureResult {
    passed,       // keys given, a block verified, nothing wrong with the others
    unsigned_ok,  // no blocks, none required
    read_only,    // no keys given, the blocks are sound
    failed,       // a block's verdict fails the package (see `fault_block`)
    missing,      // no block at all, and one is required
    no_trusted,   // keys given, no block by any of them (each is untrusted_key)
};

// "verified", "unsigned", "not_checked", "failed", "missing" or "unknown_key": the words of
// JSON reports and of the public API, in the order above.
const char* signature_result_name(SignatureResult r);

struct SignatureCheck {
    std::vector<Verdict> verdicts;  // one per block
    SignatureResult result = SignatureResult::unsigned_ok;
    // With `failed`: the first block whose verdict fails the package.
    size_t fault_block = 0;
};

// Checks `blocks` of the package whose SHA-256 is `package_digest` under `policy`. Damaged,
// unsupported, wrong-length and duplicate blocks fail the package always; an unknown
// algorithm, a bad signature and a counter too low fail it when keys are given. With keys,
// a package passes when a trusted key's block verifies (key rotation: a second block by a
// key the checker does not trust is no fault). Never fails otherwise.
SignatureCheck check_signatures(const platform::Sha256Digest& package_digest,
                                const SignatureBlocks& blocks, const SignaturePolicy& policy);

// Lower-case hex of the key id, as reports show it.
std::string key_id_hex(const KeyId& id);

}  // namespace sorva_core
