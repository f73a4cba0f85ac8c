#include "lib/signature/signature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/checksum/vela_ota_utils.h"

namespace sorva_core {
namespace {

platform::EcPrivateKey new_key() {
    platform::EcPrivateKey key;
    std::string error;
    EXPECT_TRUE(key.generate(&error)) << error;
    return key;
}

DigestSigner signer_of(const platform::EcPrivateKey& key) {
    return [&key](const platform::Sha256Digest& d) -> std::optional<platform::EcSignature> {
        platform::EcSignature sig{};
        std::string error;
        if (!key.sign(d, &sig, &error))
            return std::nullopt;
        return sig;
    };
}

// The package bytes do not matter to the block: any bytes stand for one here.
const std::vector<uint8_t> kPackage = [] {
    std::vector<uint8_t> p(300);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
    return p;
}();

std::vector<uint8_t> block_of(const platform::EcPrivateKey& key, int32_t counter,
                              const std::vector<uint8_t>& package = kPackage) {
    auto b = sign_package(package.data(), package.size(), key_id_of(key.public_point()), counter,
                          signer_of(key));
    EXPECT_TRUE(b.has_value());
    return b.value_or(std::vector<uint8_t>{});
}

// The CRC mended after a change, so that the change is no damage but a forgery.
void mend_crc(std::vector<uint8_t>& b, size_t at = 0) {
    const size_t len = b.size() - at;
    const uint32_t crc = vela_ota_calc_crc32(0, b.data() + at, len - 4);
    for (int i = 0; i < 4; ++i) b[at + len - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

SignatureCheck check(const std::vector<uint8_t>& package, const std::vector<uint8_t>& sigs,
                     const SignaturePolicy& policy) {
    return check_signatures(platform::sha256(package.data(), package.size()),
                            read_signature_blocks(sigs.data(), sigs.size()), policy);
}

TEST(Signature, BlockLayout) {
    platform::EcPrivateKey key = new_key();
    std::vector<uint8_t> b = block_of(key, -5);
    ASSERT_EQ(b.size(), 112u);
    EXPECT_EQ(std::memcmp(b.data(), "ZSIG\x01\x01\x70\x00", 8), 0);
    const KeyId id = key_id_of(key.public_point());
    EXPECT_EQ(std::memcmp(b.data() + 8, id.data(), 32), 0);
    EXPECT_EQ(b[40], 0xfb);
    EXPECT_EQ(b[43], 0xff);
    const uint32_t crc = vela_ota_calc_crc32(0, b.data(), 108);
    EXPECT_EQ(b[108] | b[109] << 8 | b[110] << 16 | uint32_t{b[111]} << 24, crc);

    SignatureBlocks r = read_signature_blocks(b.data(), b.size(), 1000);
    ASSERT_EQ(r.blocks.size(), 1u);
    EXPECT_EQ(r.blocks[0].state, BlockState::sound);
    EXPECT_EQ(r.blocks[0].offset, 1000u);
    EXPECT_EQ(r.blocks[0].counter, -5);
    EXPECT_EQ(r.blocks[0].key_id, id);
    EXPECT_EQ(r.end, 1112u);
    EXPECT_FALSE(r.trailing);

    // The signature is the system's ECDSA over SHA-256(package) || block[0..44).
    platform::EcSignature sig{};
    std::memcpy(sig.data(), b.data() + 44, 64);
    uint8_t message[76];
    const auto pd = platform::sha256(kPackage.data(), kPackage.size());
    std::memcpy(message, pd.data(), 32);
    std::memcpy(message + 32, b.data(), 44);
    EXPECT_TRUE(
        platform::ecdsa_p256_verify(key.public_point(), platform::sha256(message, 76), sig));
}

TEST(Signature, VerifiesAgainstTrustedKeysWithRotation) {
    platform::EcPrivateKey old_key = new_key(), new_key_ = new_key();
    std::vector<uint8_t> both = block_of(old_key, 3);
    std::vector<uint8_t> second = block_of(new_key_, 3);
    both.insert(both.end(), second.begin(), second.end());
    for (const platform::EcPrivateKey* k : {&old_key, &new_key_}) {
        SignatureCheck c = check(kPackage, both, {{k->public_point()}, 3, true});
        EXPECT_EQ(c.result, SignatureResult::passed);
        ASSERT_EQ(c.verdicts.size(), 2u);
        EXPECT_EQ(c.verdicts[k == &old_key ? 0 : 1], Verdict::verified);
        EXPECT_EQ(c.verdicts[k == &old_key ? 1 : 0], Verdict::untrusted_key);
    }
    EXPECT_EQ(check(kPackage, both, {}).result, SignatureResult::read_only);
    EXPECT_EQ(check(kPackage, {}, {}).result, SignatureResult::unsigned_ok);
    EXPECT_EQ(check(kPackage, {}, {{old_key.public_point()}, {}, true}).result,
              SignatureResult::missing);
}

// Each way a signed package can be tampered with, and the verdict that refuses it.
TEST(Signature, AttacksAreRefused) {
    platform::EcPrivateKey key = new_key(), other = new_key();
    const std::vector<uint8_t> good = block_of(key, 7);
    std::vector<uint8_t> other_package = kPackage;
    other_package[0] ^= 1;

    struct Case {
        const char* name;
        std::vector<uint8_t> package;
        std::vector<uint8_t> blocks;
        SignatureResult result;
        Verdict verdict;
    };
    std::vector<Case> cases;
    for (size_t i : {size_t{0}, size_t{95}, kPackage.size() - 1}) {
        std::vector<uint8_t> p = kPackage;
        p[i] ^= 0x40;
        cases.push_back(
            {"package byte changed", p, good, SignatureResult::failed, Verdict::bad_signature});
    }
    for (size_t i = 0; i < good.size(); ++i) {
        std::vector<uint8_t> b = good;
        b[i] ^= 0x01;
        // A changed magic makes no block at all (the package's trailing bytes); any other
        // changed byte is damage to the CRC; with the CRC mended it is a forgery, which the
        // signature (or, for the key id, the key lookup) refuses.
        if (i < 4)
            cases.push_back({"magic changed", kPackage, b, SignatureResult::missing, {}});
        else
            cases.push_back(
                {"block byte changed", kPackage, b, SignatureResult::failed, Verdict::damaged});
        if (i >= 8 && i < 108) {
            mend_crc(b);
            cases.push_back({"block byte changed, CRC mended", kPackage, b,
                             i < 40 ? SignatureResult::no_trusted : SignatureResult::failed,
                             i < 40 ? Verdict::untrusted_key : Verdict::bad_signature});
        }
    }
    cases.push_back({"block cut short",
                     kPackage,
                     {good.begin(), good.end() - 1},
                     SignatureResult::failed,
                     Verdict::damaged});
    cases.push_back({"block of another package", other_package, good, SignatureResult::failed,
                     Verdict::bad_signature});
    {
        std::vector<uint8_t> b = block_of(other, 7);
        const KeyId id = key_id_of(key.public_point());
        std::memcpy(b.data() + 8, id.data(), 32);  // another key's signature under our id
        mend_crc(b);
        cases.push_back({"signature by another key", kPackage, b, SignatureResult::failed,
                         Verdict::bad_signature});
    }
    cases.push_back({"counter below the minimum", kPackage, block_of(key, 6),
                     SignatureResult::failed, Verdict::counter_too_low});
    {
        std::vector<uint8_t> b = good;
        b.insert(b.end() - 4, 8, 0);
        b[6] = 120;
        mend_crc(b);
        cases.push_back(
            {"wrong length", kPackage, b, SignatureResult::failed, Verdict::wrong_length});
        b = good;
        b[5] = 2;
        mend_crc(b);
        cases.push_back({"unknown algorithm", kPackage, b, SignatureResult::failed,
                         Verdict::unknown_algorithm});
        b = good;
        b[4] = 2;
        mend_crc(b);
        cases.push_back({"unknown version", kPackage, b, SignatureResult::failed,
                         Verdict::unsupported_version});
        b = good;
        b[6] = 47;
        mend_crc(b);
        cases.push_back(
            {"length below any block's", kPackage, b, SignatureResult::failed, Verdict::damaged});
    }
    {
        std::vector<uint8_t> two = good;
        const std::vector<uint8_t> again = block_of(key, 7);
        two.insert(two.end(), again.begin(), again.end());
        Case c{"two blocks, one key", kPackage, two, SignatureResult::failed,
               Verdict::duplicate_key};
        cases.push_back(c);
    }

    const SignaturePolicy policy{{key.public_point()}, 7, true};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignatureCheck r = check(c.package, c.blocks, policy);
        EXPECT_EQ(r.result, c.result);
        if (r.result == SignatureResult::missing)
            continue;
        ASSERT_FALSE(r.verdicts.empty());
        EXPECT_EQ(r.verdicts[r.result == SignatureResult::failed ? r.fault_block : 0], c.verdict);
    }
    EXPECT_EQ(check(kPackage, good, policy).result, SignatureResult::passed);
}

TEST(Signature, BytesThatBeginNoBlockAreTrailing) {
    const std::vector<uint8_t> cases[] = {
        {'Z', 'S', 'I', 'G', 1, 1, 112},  // seven bytes: too few to tell a block
        {'Z', 'S', 'I', 'X', 1, 1, 112, 0},
        {0xff},
    };
    for (const auto& bytes : cases) {
        SignatureBlocks r = read_signature_blocks(bytes.data(), bytes.size());
        EXPECT_TRUE(r.blocks.empty());
        EXPECT_TRUE(r.trailing);
        EXPECT_EQ(r.end, 0u);
    }
    platform::EcPrivateKey key = new_key();
    std::vector<uint8_t> b = block_of(key, 1);
    b.push_back(0);
    SignatureBlocks r = read_signature_blocks(b.data(), b.size());
    EXPECT_EQ(r.blocks.size(), 1u);
    EXPECT_TRUE(r.trailing);
    EXPECT_EQ(r.end, 112u);
}

TEST(Signature, DerAndRawSignatures) {
    platform::EcSignature sig{};
    for (size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<uint8_t>(0x80 + i);
    std::vector<uint8_t> der = signature_der(sig);
    EXPECT_EQ(der.size(), 72u);  // both integers need a leading zero
    EXPECT_EQ(signature_from_bytes(der), sig);
    EXPECT_EQ(signature_from_bytes(std::vector<uint8_t>(sig.begin(), sig.end())), sig);
    // Short integers: leading zero bytes of r and s are left out in DER.
    sig.fill(0);
    sig[31] = 1;
    sig[63] = 0x7f;
    der = signature_der(sig);
    EXPECT_EQ(der, (std::vector<uint8_t>{0x30, 6, 2, 1, 1, 2, 1, 0x7f}));
    EXPECT_EQ(signature_from_bytes(der), sig);
    const std::vector<uint8_t> refused[] = {
        {0x30, 6, 2, 1, 1, 2, 1, 0x80},  // a negative s
        {0x30, 7, 2, 2, 0, 1, 2, 1, 1},  // a needless leading zero
        {0x30, 6, 2, 1, 0, 2, 1, 1},     // r = 0
        {0x30, 7, 2, 1, 1, 2, 1, 1, 0},  // a byte after s
        {},
    };
    for (const auto& bytes : refused) EXPECT_FALSE(signature_from_bytes(bytes).has_value());
}

}  // namespace
}  // namespace sorva_core
