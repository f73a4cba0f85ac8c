#include "sorva/signature.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/ecdsa.h"
#include "sorva/package.h"

namespace {

sorva::Bytes pem_key(const std::string* passphrase = nullptr) {
    platform::EcPrivateKey key;
    std::string error;
    EXPECT_TRUE(key.generate(&error)) << error;
    const std::string pem = key.private_pem(passphrase);
    return sorva::Bytes(pem.begin(), pem.end());
}

sorva::Bytes a_package() {
    sorva::PackageOptions o;
    o.partition = "app";
    o.version = "2.1";
    o.compression = sorva::Compression::quicklz;
    const sorva::Bytes fw(20000, 0x5a);
    return sorva::build_package(fw, o);
}

sorva::Bytes joined(sorva::Bytes a, const sorva::Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SignatureApi, SignAppendVerify) {
    const sorva::Bytes package = a_package();
    const sorva::Bytes key = pem_key(), other = pem_key();
    const sorva::Bytes pub = sorva::public_key(key), other_pub = sorva::public_key(other);
    ASSERT_EQ(pub.size(), sorva::PUBLIC_KEY_SIZE);
    EXPECT_EQ(sorva::key_id(pub).size(), sorva::KEY_ID_SIZE);

    const sorva::Bytes block = sorva::sign_package(package, key, 9);
    ASSERT_EQ(block.size(), sorva::SIGNATURE_BLOCK_SIZE);
    const sorva::Bytes signed_package = joined(package, block);

    sorva::SignatureVerification v = sorva::verify_signatures(signed_package, {pub}, 9, true);
    EXPECT_TRUE(v.ok) << v.code << " " << v.message;
    EXPECT_EQ(v.result, "verified");
    ASSERT_EQ(v.blocks.size(), 1u);
    EXPECT_EQ(v.blocks[0].offset, package.size());
    EXPECT_EQ(v.blocks[0].counter, 9);
    EXPECT_EQ(v.blocks[0].key_id, sorva::key_id(pub));
    // The same block detached.
    EXPECT_TRUE(sorva::verify_signatures(package, {pub}, 9, true, block).ok);

    struct Case {
        sorva::Bytes file;
        std::vector<sorva::Bytes> keys;
        std::optional<std::int32_t> min;
        bool required;
        const char* code;
    } cases[] = {
        {signed_package, {other_pub}, {}, false, "signature_unknown_key"},
        {signed_package, {pub}, 10, false, "signature_counter"},
        {package, {pub}, {}, true, "signature_missing"},
        {joined(signed_package, block), {pub}, {}, false, "signature_duplicate_key"},
    };
    for (const Case& c : cases) {
        sorva::SignatureVerification f =
            sorva::verify_signatures(c.file, c.keys, c.min, c.required);
        EXPECT_FALSE(f.ok) << c.code;
        EXPECT_EQ(f.code, c.code);
    }
    // Without keys the blocks are read, not checked, and fail nothing.
    v = sorva::verify_signatures(signed_package, {});
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.result, "not_checked");
    EXPECT_EQ(v.blocks.at(0).verdict, "not_checked");
    // The package is still what verify reads.
    EXPECT_TRUE(sorva::verify(signed_package).ok);
}

TEST(SignatureApi, SignerCallbackIsCheckedBeforeTheBlockIsMade) {
    const sorva::Bytes package = a_package();
    const sorva::Bytes key = pem_key();
    const sorva::Bytes pub = sorva::public_key(key);
    // An outside signer: it sees only the digest.
    platform::EcPrivateKey k;
    bool encrypted = false;
    std::string error;
    ASSERT_TRUE(k.read_pem(key, nullptr, &encrypted, &error));
    int calls = 0;
    const sorva::Bytes block =
        sorva::sign_package_with(package, pub, -3, [&](sorva::ByteView digest) {
            ++calls;
            EXPECT_EQ(digest.size(), 32u);
            platform::Sha256Digest d{};
            std::copy(digest.begin(), digest.end(), d.begin());
            platform::EcSignature sig{};
            std::string why;
            EXPECT_TRUE(k.sign(d, &sig, &why));
            return sorva::Bytes(sig.begin(), sig.end());
        });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(sorva::verify_signatures(joined(package, block), {pub}, -3, true).ok);

    const auto code_of = [&](const sorva::Signer& s) {
        try {
            sorva::sign_package_with(package, pub, 0, s);
        } catch (const sorva::Error& e) {
            return e.code();
        }
        return std::string("none");
    };
    EXPECT_EQ(code_of([](sorva::ByteView) { return sorva::Bytes(64, 1); }), "signature_bad");
    EXPECT_EQ(code_of([](sorva::ByteView) { return sorva::Bytes(10, 1); }), "invalid_argument");
    sorva::Bytes damaged = package;
    damaged[100] ^= 1;
    try {
        sorva::sign_package(damaged, key, 0);
        ADD_FAILURE() << "a damaged package was signed";
    } catch (const sorva::Error& e) {
        EXPECT_EQ(e.code(), "crc32_mismatch");
    }
}

// The library keeps no state: threads sign and check at once, each with its own key.
TEST(SignatureApi, ThreadsSignAndVerifyAtOnce) {
    const sorva::Bytes package = a_package();
    std::vector<sorva::Bytes> keys;
    for (int i = 0; i < 8; ++i) keys.push_back(pem_key());
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            const sorva::Bytes pub = sorva::public_key(keys[static_cast<size_t>(i)]);
            for (int round = 0; round < 4; ++round) {
                const sorva::Bytes block =
                    sorva::sign_package(package, keys[static_cast<size_t>(i)], round);
                if (sorva::verify_signatures(joined(package, block), {pub}, round, true).ok)
                    ++good;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(good.load(), 32);
}

TEST(SignatureApi, EncryptedKeyNeedsItsPassphrase) {
    const std::string pass = "it is a secret";
    const sorva::Bytes key = pem_key(&pass);
    if (key.empty())
        GTEST_SKIP() << "this build neither writes nor reads encrypted keys (the Windows one has "
                        "CNG, not libcrypto)";
    EXPECT_EQ(sorva::public_key(key, pass).size(), sorva::PUBLIC_KEY_SIZE);
    for (const std::optional<std::string>& p :
         {std::optional<std::string>{}, std::optional<std::string>{"wrong"}}) {
        try {
            sorva::sign_package(a_package(), key, 0, p);
            ADD_FAILURE() << "signed without the passphrase";
        } catch (const sorva::Error& e) {
            EXPECT_EQ(e.code(), "invalid_argument");
            EXPECT_EQ(std::string(e.what()).find(pass), std::string::npos);
        }
    }
}

}  // namespace
