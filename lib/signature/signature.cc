#include "lib/signature/signature.h"

#include <algorithm>
#include <cstring>

#include "lib/checksum/vela_ota_utils.h"

namespace sorva_core {

namespace {

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

KeyId key_id_of(const platform::EcPoint& point) {
    return platform::sha256(point.data(), point.size());
}

bool starts_signature_block(const uint8_t* data, size_t size) {
    return size >= SIG_PREFIX_SIZE && std::memcmp(data, SIG_MAGIC, sizeof SIG_MAGIC) == 0;
}

SignatureBlocks read_signature_blocks(const uint8_t* data, size_t size, uint64_t base) {
    SignatureBlocks out;
    size_t at = 0;
    while (at < size) {
        const uint8_t* p = data + at;
        const size_t left = size - at;
        if (!starts_signature_block(p, left)) {
            out.trailing = true;
            break;
        }
        SignatureBlock b;
        b.offset = base + at;
        b.version = p[SIG_OFF_VERSION];
        b.algorithm = p[SIG_OFF_ALGORITHM];
        b.length = le16(p + SIG_OFF_LENGTH);
        if (left >= SIG_OFF_SIGNATURE) {
            std::memcpy(b.key_id.data(), p + SIG_OFF_KEY_ID, b.key_id.size());
            b.counter = static_cast<int32_t>(le32(p + SIG_OFF_COUNTER));
        }
        // A length that cannot be a block's, or that runs past the end, cannot be trusted
        // to find the next block either: the rest belongs to this one.
        if (b.length < SIG_MIN_LENGTH || b.length > SIG_MAX_LENGTH) {
            b.problem = "length " + std::to_string(b.length) + " is outside " +
                        std::to_string(SIG_MIN_LENGTH) + ".." + std::to_string(SIG_MAX_LENGTH);
        } else if (b.length > left) {
            b.problem = "cut short: length " + std::to_string(b.length) + ", but " +
                        std::to_string(left) + " bytes are left";
        }
        if (!b.problem.empty()) {
            // What a report needs of it; the rest may be anything, of any length.
            b.bytes.assign(p, p + std::min(left, SIG_MAX_LENGTH));
            out.blocks.push_back(std::move(b));
            at = size;
            break;
        }
        b.bytes.assign(p, p + b.length);
        const uint32_t stored = le32(p + b.length - SIG_CRC_SIZE);
        const uint32_t crc = vela_ota_calc_crc32(0, p, b.length - SIG_CRC_SIZE);
        if (crc != stored) {
            b.problem = "its CRC-32 does not fit: damaged";
        } else if (b.version != SIG_VERSION) {
            b.state = BlockState::unsupported_version;
            b.problem = "format version " + std::to_string(b.version) + ", not 1";
        } else if (b.algorithm == SIG_ALGO_ECDSA_P256 && b.length != SIG_ECDSA_P256_LENGTH) {
            b.state = BlockState::wrong_length;
            b.problem = "length " + std::to_string(b.length) + ", but an ECDSA P-256 block has " +
                        std::to_string(SIG_ECDSA_P256_LENGTH);
        } else if (b.algorithm != SIG_ALGO_ECDSA_P256) {
            b.state = BlockState::unknown_algorithm;
            b.problem = "algorithm " + std::to_string(b.algorithm) + " is unknown";
        } else {
            b.state = BlockState::sound;
        }
        at += b.length;
        out.blocks.push_back(std::move(b));
    }
    out.end = base + at;
    return out;
}

uint64_t whole_blocks_end(const uint8_t* data, size_t size, uint64_t base) {
    uint64_t end = base;
    if (!starts_signature_block(data, size))
        return end;
    for (const SignatureBlock& b : read_signature_blocks(data, size, base).blocks) {
        if (b.bytes.size() != b.length)
            break;
        end += b.length;
    }
    return end;
}

platform::Sha256Digest signing_digest(const platform::Sha256Digest& package_digest,
                                      const uint8_t* fields) {
    uint8_t message[SIG_MESSAGE_SIZE];
    std::memcpy(message, package_digest.data(), package_digest.size());
    std::memcpy(message + package_digest.size(), fields, SIG_SIGNED_SIZE);
    return platform::sha256(message, sizeof message);
}

std::array<uint8_t, SIG_SIGNED_SIZE> signed_fields(const KeyId& key_id, int32_t counter) {
    std::array<uint8_t, SIG_SIGNED_SIZE> f{};
    std::memcpy(f.data() + SIG_OFF_MAGIC, SIG_MAGIC, sizeof SIG_MAGIC);
    f[SIG_OFF_VERSION] = SIG_VERSION;
    f[SIG_OFF_ALGORITHM] = SIG_ALGO_ECDSA_P256;
    f[SIG_OFF_LENGTH] = static_cast<uint8_t>(SIG_ECDSA_P256_LENGTH & 0xff);
    f[SIG_OFF_LENGTH + 1] = static_cast<uint8_t>(SIG_ECDSA_P256_LENGTH >> 8);
    std::memcpy(f.data() + SIG_OFF_KEY_ID, key_id.data(), key_id.size());
    put_le32(f.data() + SIG_OFF_COUNTER, static_cast<uint32_t>(counter));
    return f;
}

std::vector<uint8_t> encode_block(const KeyId& key_id, int32_t counter,
                                  const platform::EcSignature& signature) {
    const auto fields = signed_fields(key_id, counter);
    std::vector<uint8_t> block(SIG_ECDSA_P256_LENGTH);
    std::memcpy(block.data(), fields.data(), fields.size());
    std::memcpy(block.data() + SIG_OFF_SIGNATURE, signature.data(), signature.size());
    const size_t crc_at = SIG_ECDSA_P256_LENGTH - SIG_CRC_SIZE;
    put_le32(block.data() + crc_at, vela_ota_calc_crc32(0, block.data(), crc_at));
    return block;
}

std::optional<std::vector<uint8_t>> sign_package(const uint8_t* package, size_t size,
                                                 const KeyId& key_id, int32_t counter,
                                                 const DigestSigner& sign) {
    const auto fields = signed_fields(key_id, counter);
    const platform::Sha256Digest digest =
        signing_digest(platform::sha256(package, size), fields.data());
    std::optional<platform::EcSignature> sig = sign(digest);
    if (!sig)
        return std::nullopt;
    return encode_block(key_id, counter, *sig);
}

namespace {

// One DER INTEGER of at most 32 magnitude bytes at `*p` (before `end`), right-aligned into
// `out`. Strict: a minimal length and no needless leading zero, positive, nonzero.
bool der_integer(const uint8_t*& p, const uint8_t* end, uint8_t* out) {
    if (end - p < 2 || p[0] != 0x02)
        return false;
    size_t n = p[1];
    p += 2;
    if (n == 0 || n > 33 || static_cast<size_t>(end - p) < n || (p[0] & 0x80) != 0)
        return false;
    if (n > 1 && p[0] == 0 && (p[1] & 0x80) == 0)
        return false;
    const uint8_t* v = p;
    size_t m = n;
    if (v[0] == 0) {
        ++v;
        --m;
    }
    if (m > 32)
        return false;
    std::memset(out, 0, 32);
    std::memcpy(out + 32 - m, v, m);
    p += n;
    return std::any_of(out, out + 32, [](uint8_t b) { return b != 0; });
}

void put_der_integer(std::vector<uint8_t>& out, const uint8_t* v) {
    size_t skip = 0;
    while (skip < 31 && v[skip] == 0) ++skip;
    const bool pad = (v[skip] & 0x80) != 0;
    out.push_back(0x02);
    out.push_back(static_cast<uint8_t>(32 - skip + (pad ? 1 : 0)));
    if (pad)
        out.push_back(0);
    out.insert(out.end(), v + skip, v + 32);
}

}  // namespace

std::optional<platform::EcSignature> signature_from_bytes(const std::vector<uint8_t>& bytes) {
    platform::EcSignature sig{};
    // A DER signature is 8 to 72 bytes and begins with a SEQUENCE whose length is the rest.
    if (bytes.size() >= 8 && bytes.size() <= 72 && bytes[0] == 0x30 &&
        bytes[1] == bytes.size() - 2) {
        const uint8_t* p = bytes.data() + 2;
        const uint8_t* end = bytes.data() + bytes.size();
        if (der_integer(p, end, sig.data()) && der_integer(p, end, sig.data() + 32) && p == end)
            return sig;
    }
    if (bytes.size() == sig.size()) {
        std::memcpy(sig.data(), bytes.data(), sig.size());
        return sig;
    }
    return std::nullopt;
}

std::vector<uint8_t> signature_der(const platform::EcSignature& signature) {
    std::vector<uint8_t> out(2);
    put_der_integer(out, signature.data());
    put_der_integer(out, signature.data() + 32);
    out[0] = 0x30;
    out[1] = static_cast<uint8_t>(out.size() - 2);
    return out;
}

const char* verdict_name(Verdict v) {
    switch (v) {
        case Verdict::verified:
            return "verified";
        case Verdict::not_checked:
            return "not_checked";
        case Verdict::untrusted_key:
            return "untrusted_key";
        case Verdict::bad_signature:
            return "bad_signature";
        case Verdict::counter_too_low:
            return "counter_too_low";
        case Verdict::damaged:
            return "damaged";
        case Verdict::unsupported_version:
            return "unsupported_version";
        case Verdict::wrong_length:
            return "wrong_length";
        case Verdict::unknown_algorithm:
            return "unknown_algorithm";
        case Verdict::duplicate_key:
            return "duplicate_key";
    }
    return "damaged";
}

SignatureCheck check_signatures(const platform::Sha256Digest& package_digest,
                                const SignatureBlocks& blocks, const SignaturePolicy& policy) {
    SignatureCheck out;
    const bool keyed = !policy.keys.empty();
    std::vector<KeyId> trusted;
    for (const platform::EcPoint& k : policy.keys) trusted.push_back(key_id_of(k));
    std::vector<KeyId> seen;
    bool any_verified = false;
    bool failed = false;
    for (size_t i = 0; i < blocks.blocks.size(); ++i) {
        const SignatureBlock& b = blocks.blocks[i];
        Verdict v = Verdict::not_checked;
        bool fails = true;
        switch (b.state) {
            case BlockState::damaged:
                v = Verdict::damaged;
                break;
            case BlockState::unsupported_version:
                v = Verdict::unsupported_version;
                break;
            case BlockState::wrong_length:
                v = Verdict::wrong_length;
                break;
            case BlockState::unknown_algorithm:
                // Its length lets a reader skip it; only a checker of signatures refuses it.
                v = Verdict::unknown_algorithm;
                fails = keyed;
                break;
            case BlockState::sound:
                fails = false;
                break;
        }
        if (b.state == BlockState::sound || b.state == BlockState::unknown_algorithm) {
            // One key signs once: a second block of it is no rotation but a splice.
            if (std::find(seen.begin(), seen.end(), b.key_id) != seen.end()) {
                v = Verdict::duplicate_key;
                fails = true;
            }
            seen.push_back(b.key_id);
        }
        if (b.state == BlockState::sound && v != Verdict::duplicate_key && keyed) {
            auto k = std::find(trusted.begin(), trusted.end(), b.key_id);
            if (k == trusted.end()) {
                v = Verdict::untrusted_key;
            } else {
                platform::EcSignature sig{};
                std::memcpy(sig.data(), b.bytes.data() + SIG_OFF_SIGNATURE, sig.size());
                const platform::EcPoint& point =
                    policy.keys[static_cast<size_t>(k - trusted.begin())];
                if (!platform::ecdsa_p256_verify(
                        point, signing_digest(package_digest, b.bytes.data()), sig)) {
                    v = Verdict::bad_signature;
                    fails = true;
                } else if (policy.min_counter && b.counter < *policy.min_counter) {
                    v = Verdict::counter_too_low;
                    fails = true;
                } else {
                    v = Verdict::verified;
                    any_verified = true;
                }
            }
        }
        if (fails && !failed) {
            failed = true;
            out.fault_block = i;
        }
        out.verdicts.push_back(v);
    }
    if (failed)
        out.result = SignatureResult::failed;
    else if (blocks.blocks.empty())
        out.result = policy.required ? SignatureResult::missing : SignatureResult::unsigned_ok;
    else if (!keyed)
        out.result = SignatureResult::read_only;
    else
        out.result = any_verified ? SignatureResult::passed : SignatureResult::no_trusted;
    return out;
}

const char* signature_result_name(SignatureResult r) {
    switch (r) {
        case SignatureResult::passed:
            return "verified";
        case SignatureResult::unsigned_ok:
            return "unsigned";
        case SignatureResult::read_only:
            return "not_checked";
        case SignatureResult::failed:
            return "failed";
        case SignatureResult::missing:
            return "missing";
        case SignatureResult::no_trusted:
            return "unknown_key";
    }
    return "failed";
}

std::string key_id_hex(const KeyId& id) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : id) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace sorva_core
