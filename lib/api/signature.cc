#include "sorva/signature.h"

#include <cstring>

#include "lib/api/convert.h"
#include "lib/check/package_check.h"
#include "lib/signature/signature.h"
#include "platform/ecdsa.h"

namespace sorva {

namespace {

platform::EcPoint point_of(ByteView key) {
    platform::EcPoint p{};
    if (key.size() != p.size())
        detail::fail("invalid_argument", "a public key is " + std::to_string(p.size()) +
                                             " bytes (an uncompressed P-256 point), not " +
                                             std::to_string(key.size()));
    std::memcpy(p.data(), key.data(), p.size());
    return p;
}

// The package's length after its sound header checks; the first fault's code otherwise.
size_t sound_package(ByteView package) {
    const sorva_core::PackageReport r =
        sorva_core::check_package(package.data(), package.size(), sorva_core::PackageOptions{});
    for (const sorva_core::Check& c : r.checks) {
        if (c.outcome == sorva_core::Outcome::failed ||
            c.outcome == sorva_core::Outcome::unreadable)
            detail::fail(c.fault, "not a sound package: " + c.message);
    }
    return VELA_OTA_HDR_SIZE + size_t{r.header.size_package};
}

Bytes block_from(ByteView package, const platform::EcPoint& point, std::int32_t counter,
                 const std::function<Bytes(const platform::Sha256Digest&)>& sign) {
    const size_t size = sound_package(package);
    const sorva_core::KeyId id = sorva_core::key_id_of(point);
    const auto fields = sorva_core::signed_fields(id, counter);
    const platform::Sha256Digest digest =
        sorva_core::signing_digest(platform::sha256(package.data(), size), fields.data());
    const Bytes made = sign(digest);
    std::optional<platform::EcSignature> sig = sorva_core::signature_from_bytes(made);
    if (!sig)
        detail::fail("invalid_argument", "the signer gave neither 64 bytes r || s nor DER");
    if (!platform::ecdsa_p256_verify(point, digest, *sig))
        detail::fail(sorva_core::Fault::signature_bad,
                     "the signature does not verify with the public key given");
    return sorva_core::encode_block(id, counter, *sig);
}

}  // namespace

Bytes public_key(ByteView key_file, const std::optional<std::string>& passphrase) {
    const std::vector<uint8_t> text(key_file.begin(), key_file.end());
    std::string error;
    if (std::optional<platform::EcPoint> p = platform::read_public_key(text, &error))
        return Bytes(p->begin(), p->end());
    platform::EcPrivateKey key;
    bool encrypted = false;
    std::string why;
    if (!key.read_pem(text, passphrase ? &*passphrase : nullptr, &encrypted, &why))
        detail::fail("invalid_argument", "not a P-256 key: " + (encrypted ? why : error));
    const platform::EcPoint p = key.public_point();
    return Bytes(p.begin(), p.end());
}

Bytes key_id(ByteView public_key) {
    const sorva_core::KeyId id = sorva_core::key_id_of(point_of(public_key));
    return Bytes(id.begin(), id.end());
}

Bytes sign_package(ByteView package, ByteView private_key, std::int32_t counter,
                   const std::optional<std::string>& passphrase) {
    platform::EcPrivateKey key;
    bool encrypted = false;
    std::string error;
    if (!key.read_pem(std::vector<uint8_t>(private_key.begin(), private_key.end()),
                      passphrase ? &*passphrase : nullptr, &encrypted, &error))
        detail::fail("invalid_argument", "the private key cannot be read: " + error);
    return block_from(package, key.public_point(), counter, [&](const platform::Sha256Digest& d) {
        platform::EcSignature sig{};
        std::string why;
        if (!key.sign(d, &sig, &why))
            detail::fail("invalid_argument", "the key could not sign: " + why);
        return Bytes(sig.begin(), sig.end());
    });
}

Bytes sign_package_with(ByteView package, ByteView public_key, std::int32_t counter,
                        const Signer& signer) {
    return block_from(package, point_of(public_key), counter,
                      [&](const platform::Sha256Digest& d) { return signer(ByteView(d)); });
}

SignatureVerification verify_signatures(ByteView signed_package,
                                        const std::vector<Bytes>& public_keys,
                                        std::optional<std::int32_t> min_counter, bool required,
                                        ByteView detached) {
    sorva_core::PackageOptions options;
    for (const Bytes& k : public_keys) options.signatures.keys.push_back(point_of(k));
    options.signatures.min_counter = min_counter;
    options.signatures.required = required;
    Bytes joined;
    ByteView input = signed_package;
    if (!detached.empty()) {
        joined.assign(signed_package.begin(), signed_package.end());
        joined.insert(joined.end(), detached.begin(), detached.end());
        input = joined;
    }
    const sorva_core::PackageReport r =
        sorva_core::check_package(input.data(), input.size(), options);
    SignatureVerification v;
    for (const sorva_core::Check& c : r.checks) {
        const bool fault = c.outcome == sorva_core::Outcome::failed ||
                           c.outcome == sorva_core::Outcome::unreadable;
        const bool about_blocks = c.name == "signature" || c.name == "length";
        if (fault && !about_blocks && r.signature_blocks.blocks.empty() &&
            (c.fault == sorva_core::Fault::no_header ||
             c.fault == sorva_core::Fault::not_a_package ||
             c.fault == sorva_core::Fault::truncated))
            detail::fail(c.fault, c.message);
        if (fault && about_blocks && v.code.empty()) {
            v.code = detail::code_of(c.fault);
            v.message = c.message;
        }
    }
    const sorva_core::SignatureCheck& sc = r.signature_check;
    for (size_t i = 0; i < r.signature_blocks.blocks.size(); ++i) {
        const sorva_core::SignatureBlock& b = r.signature_blocks.blocks[i];
        v.blocks.push_back(SignatureBlock{
            b.offset, b.length, b.version, b.algorithm, Bytes(b.key_id.begin(), b.key_id.end()),
            b.counter,
            sorva_core::verdict_name(i < sc.verdicts.size() ? sc.verdicts[i]
                                                            : sorva_core::Verdict::not_checked)});
    }
    v.result = sorva_core::signature_result_name(sc.result);
    v.ok = v.code.empty();
    return v;
}

}  // namespace sorva
