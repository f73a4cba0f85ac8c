// Signed packages end to end: zoxtool's keys, signatures and verdicts against what OpenSSL's
// own command line makes and checks, on packages quilver really writes, and the attacks a
// signature must stop, each with its fault code.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"
#include "tests/support/zoxtool_cli.h"

namespace {

using nlohmann::json;
using test_support::read_bytes;
using test_support::RunResult;
using test_support::write_bytes;
using Bytes = std::vector<uint8_t>;
using zoxtool_cli::contains;
using zoxtool_cli::text_like;

constexpr size_t kBlock = 112;

// DER of r || s, written here independently of zoxtool's own converter.
Bytes der_of(const Bytes& rs) {
    Bytes body;
    for (int half = 0; half < 2; ++half) {
        size_t at = half * 32, end = at + 32;
        while (at < end - 1 && rs[at] == 0) ++at;
        const bool pad = (rs[at] & 0x80) != 0;
        body.push_back(0x02);
        body.push_back(static_cast<uint8_t>(end - at + pad));
        if (pad)
            body.push_back(0);
        body.insert(body.end(), rs.begin() + static_cast<long>(at),
                    rs.begin() + static_cast<long>(end));
    }
    Bytes out = {0x30, static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// r || s of a DER signature (as openssl writes them: well-formed).
Bytes raw_of(const Bytes& der) {
    Bytes out;
    size_t at = 2;
    for (int half = 0; half < 2; ++half) {
        size_t n = der.at(at + 1);
        const uint8_t* v = der.data() + at + 2;
        if (n == 33) {
            ++v;
            --n;
        }
        out.insert(out.end(), 32 - n, 0);
        out.insert(out.end(), v, v + n);
        at += 2 + der.at(at + 1);
    }
    return out;
}

class SignCli : public zoxtool_cli::ZoxtoolTest {
  protected:
    void SetUp() override {
        RunResult v = host({"openssl", "version"});
        if (v.status != 0)
            GTEST_SKIP() << "no openssl command on this machine to check signatures with";
        package(text_like(50000), "quicklz", "none");
        plain_ = read_bytes(dir_ / "pkg.zox");
        RunResult k = zox({"keygen", "k.pem"});
        if (test_support::windows_tools() && k.status != 0 && contains(k.err, "could not make"))
            GTEST_SKIP() << "this Wine's BCrypt has no ECDSA P-256: " << k.err;
        ASSERT_EQ(k.status, 0) << k.err;
        RunResult pub = zox({"pubkey", "k.pem", "-o", "pub.pem"});
        ASSERT_EQ(pub.status, 0) << pub.out << pub.err;
    }
    // The JSON document of a verify run, with the status.
    json verify_json(std::vector<std::string> args, int* status = nullptr) {
        args.insert(args.begin(), "verify");
        args.push_back("--json");
        RunResult r = zox(args);
        if (status != nullptr)
            *status = r.status;
        return json::parse(r.out);
    }
    // The fault codes of a verify document's checks.
    static std::vector<std::string> faults(const json& doc) {
        std::vector<std::string> out;
        for (const json& c : doc["checks"])
            if (!c["fault"].is_null())
                out.push_back(c["fault"]);
        return out;
    }
    std::string file(const std::string& name) const { return dir_ / name; }
    Bytes plain_;
};

TEST_F(SignCli, OpensslVerifiesOurSignature) {
    RunResult s = zox({"sign", "pkg.zox", "--key", "k.pem", "--counter", "7", "-o", "s.zox"});
    ASSERT_EQ(s.status, 0) << s.err;
    const Bytes signed_pkg = read_bytes(dir_ / "s.zox");
    ASSERT_EQ(signed_pkg.size(), plain_.size() + kBlock);
    // The package's bytes are exactly quilver's; the input is untouched.
    EXPECT_TRUE(std::equal(plain_.begin(), plain_.end(), signed_pkg.begin()));
    EXPECT_EQ(read_bytes(dir_ / "pkg.zox"), plain_);

    // The message, made with openssl alone: SHA-256 of the package, then the block's fields.
    ASSERT_EQ(host({"openssl", "dgst", "-sha256", "-binary", "-out", "h.bin", "pkg.zox"}).status,
              0);
    Bytes message = read_bytes(dir_ / "h.bin");
    const Bytes block(signed_pkg.end() - kBlock, signed_pkg.end());
    message.insert(message.end(), block.begin(), block.begin() + 44);
    write_bytes(dir_ / "m.bin", message);
    write_bytes(dir_ / "sig.der", der_of(Bytes(block.begin() + 44, block.begin() + 108)));
    RunResult v = host(
        {"openssl", "dgst", "-sha256", "-verify", "pub.pem", "-signature", "sig.der", "m.bin"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_TRUE(contains(v.out, "Verified OK")) << v.out;
    // The key id is the SHA-256 of the uncompressed point, the last 65 bytes of the DER key.
    ASSERT_EQ(zox({"pubkey", "k.pem", "--format", "der", "-o", "pub.der"}).status, 0);
    const Bytes der = read_bytes(dir_ / "pub.der");
    write_bytes(dir_ / "point.bin", Bytes(der.end() - 65, der.end()));
    ASSERT_EQ(host({"openssl", "dgst", "-sha256", "-binary", "-out", "id.bin", "point.bin"}).status,
              0);
    EXPECT_EQ(read_bytes(dir_ / "id.bin"), Bytes(block.begin() + 8, block.begin() + 40));
    std::string hex;
    for (uint8_t b : read_bytes(dir_ / "id.bin")) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    test_support::write_text(dir_ / "id.hex", hex);

    // ECDSA is not deterministic: a second signing gives another block, the same package.
    RunResult j =
        zox({"sign", "pkg.zox", "--key", "k.pem", "--counter", "7", "-o", "s2.zox", "--json"});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(json::parse(j.out)["key_id"], test_support::read_text(dir_ / "id.hex"));
    const Bytes again = read_bytes(dir_ / "s2.zox");
    EXPECT_TRUE(std::equal(plain_.begin(), plain_.end(), again.begin()));
    EXPECT_EQ(verify_json({"s2.zox", "--pubkey", "pub.pem"})["signature"], "verified");
}

TEST_F(SignCli, OpensslSignaturesAttachInTwoSteps) {
    ASSERT_EQ(host({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-out", "hsm.pem"})
                  .status,
              0);
    ASSERT_EQ(host({"openssl", "pkey", "-in", "hsm.pem", "-pubout", "-out", "hsm.pub"}).status, 0);
    RunResult d =
        zox({"sign", "pkg.zox", "--digest-out", "d.bin", "--pubkey", "hsm.pub", "--counter", "3"});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(read_bytes(dir_ / "d.bin").size(), 32u);
    ASSERT_EQ(host({"openssl", "pkeyutl", "-sign", "-inkey", "hsm.pem", "-in", "d.bin", "-out",
                    "sig.der"})
                  .status,
              0);
    write_bytes(dir_ / "sig.raw", raw_of(read_bytes(dir_ / "sig.der")));
    for (const char* sig : {"sig.der", "sig.raw"}) {
        SCOPED_TRACE(sig);
        const std::string out = std::string(sig) + ".zox";
        RunResult a = zox({"sign", "pkg.zox", "--signature", sig, "--pubkey", "hsm.pub",
                           "--counter", "3", "-o", out});
        ASSERT_EQ(a.status, 0) << a.err;
        int status = -1;
        json doc = verify_json(
            {out, "--pubkey", "hsm.pub", "--min-counter", "3", "--require-signature"}, &status);
        EXPECT_EQ(status, 0) << doc.dump();
        EXPECT_EQ(doc["signatures"][0]["verdict"], "verified");
        EXPECT_EQ(doc["signatures"][0]["counter"], 3);
    }
    // Checked before it is attached: another counter, another key, or no signature at all.
    struct Refused {
        std::vector<std::string> args;
        int status;
    } refused[] = {
        {{"--signature", "sig.der", "--pubkey", "hsm.pub", "--counter", "4"}, 1},
        {{"--signature", "sig.der", "--pubkey", "pub.pem", "--counter", "3"}, 1},
        {{"--signature", "pkg.zox", "--pubkey", "hsm.pub", "--counter", "3"}, 3},
    };
    for (const Refused& c : refused) {
        std::vector<std::string> args = {"sign", "pkg.zox", "-o", "bad.zox"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = zox(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_FALSE(test_support::exists(dir_ / "bad.zox"));
    }
}

TEST_F(SignCli, AttacksFailWithTheirOwnFault) {
    ASSERT_EQ(zox({"sign", "pkg.zox", "--key", "k.pem", "--counter", "5", "-o", "s.zox"}).status,
              0);
    ASSERT_EQ(zox({"keygen", "other.pem"}).status, 0);
    ASSERT_EQ(
        zox({"sign", "pkg.zox", "--key", "other.pem", "--counter", "5", "-o", "o.zox"}).status, 0);
    package(text_like(40000), "none", "none", "pkg2.zox");
    ASSERT_EQ(zox({"sign", "pkg2.zox", "--key", "k.pem", "--counter", "5", "-o", "s2.zox"}).status,
              0);
    const Bytes good = read_bytes(dir_ / "s.zox");
    const Bytes block(good.end() - kBlock, good.end());
    const Bytes other_block = [&] {
        const Bytes o = read_bytes(dir_ / "o.zox");
        return Bytes(o.end() - kBlock, o.end());
    }();
    const Bytes pkg2_block = [&] {
        const Bytes o = read_bytes(dir_ / "s2.zox");
        return Bytes(o.end() - kBlock, o.end());
    }();
    auto with = [&](Bytes tail) {
        Bytes b = plain_;
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    auto flipped = [](Bytes b, size_t at) {
        b[at] ^= 0x10;
        return b;
    };
    Bytes twice = block;
    twice.insert(twice.end(), block.begin(), block.end());
    struct Case {
        const char* name;
        Bytes file;
        std::string fault;
        std::vector<std::string> extra;
    } cases[] = {
        {"a package byte changed", flipped(good, 200), "signature_bad", {}},
        {"a header byte changed", flipped(good, 40), "signature_bad", {}},
        {"a block byte changed", with(flipped(block, 60)), "signature_damaged", {}},
        {"the block cut short",
         with(Bytes(block.begin(), block.end() - 1)),
         "signature_damaged",
         {}},
        {"another package's block", with(pkg2_block), "signature_bad", {}},
        {"another key's block", with(other_block), "signature_unknown_key", {}},
        {"a counter below the minimum", good, "signature_counter", {"--min-counter", "6"}},
        {"the block stripped", plain_, "signature_missing", {"--require-signature"}},
        {"two blocks by one key", with(twice), "signature_duplicate_key", {}},
        {"bytes after the block",
         with([&] {
             Bytes b = block;
             b.push_back(0);
             return b;
         }()),
         "trailing_bytes",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir_ / "t.zox", c.file);
        std::vector<std::string> args = {"t.zox", "--pubkey", "pub.pem"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        int status = -1;
        json doc = verify_json(args, &status);
        EXPECT_EQ(status, 1);
        const std::vector<std::string> f = faults(doc);
        EXPECT_NE(std::find(f.begin(), f.end(), c.fault), f.end()) << doc.dump(1);
    }
    // Rotation: a second key's block beside the first; either key alone passes it.
    ASSERT_EQ(
        zox({"sign", "s.zox", "--key", "other.pem", "--counter", "5", "-o", "both.zox"}).status, 0);
    ASSERT_EQ(zox({"pubkey", "other.pem", "-o", "other.pub"}).status, 0);
    for (const char* pub : {"pub.pem", "other.pub"}) {
        int status = -1;
        json doc = verify_json({"both.zox", "--pubkey", pub, "--require-signature"}, &status);
        EXPECT_EQ(status, 0) << pub << doc.dump(1);
        EXPECT_EQ(doc["signatures"].size(), 2u);
    }
    // unpack writes the firmware only when the signature holds too.
    EXPECT_EQ(zox({"unpack", "o.zox", "-o", "fw.out", "--pubkey", "pub.pem"}).status, 1);
    EXPECT_FALSE(test_support::exists(dir_ / "fw.out"));
    EXPECT_EQ(zox({"unpack", "s.zox", "-o", "fw.out", "--pubkey", "pub.pem"}).status, 0);
    EXPECT_TRUE(test_support::exists(dir_ / "fw.out"));
    // One key signs once: a second block of it is refused before anything is written.
    RunResult again = zox({"sign", "s.zox", "--key", "k.pem", "-o", "again.zox"});
    EXPECT_EQ(again.status, 1);
    EXPECT_FALSE(test_support::exists(dir_ / "again.zox"));
}

TEST_F(SignCli, VerifyWithoutKeysShowsBlocksAndUnsignedStaysAsItWas) {
    ASSERT_EQ(zox({"sign", "pkg.zox", "--key", "k.pem", "--detached", "pkg.sig"}).status, 0);
    EXPECT_EQ(read_bytes(dir_ / "pkg.sig").size(), kBlock);
    Bytes joined = plain_;
    const Bytes sig = read_bytes(dir_ / "pkg.sig");
    joined.insert(joined.end(), sig.begin(), sig.end());
    write_bytes(dir_ / "joined.zox", joined);
    int status = -1;
    json doc = verify_json({"joined.zox"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(doc["signature"], "not_checked");
    EXPECT_EQ(doc["signatures"][0]["verdict"], "not_checked");
    doc = verify_json(
        {"pkg.zox", "--detached", "pkg.sig", "--pubkey", "pub.pem", "--require-signature"},
        &status);
    EXPECT_EQ(status, 0) << doc.dump(1);
    EXPECT_EQ(doc["signature"], "verified");
    RunResult two = zox({"verify", "pkg.zox", "joined.zox", "--detached", "pkg.sig"});
    EXPECT_EQ(two.status, 2);
    RunResult info = zox({"info", "joined.zox"});
    EXPECT_EQ(info.status, 0);
    EXPECT_TRUE(contains(info.out, "then 1 signature block")) << info.out;
    // An unsigned package's report has no signature fields at all.
    json plain = verify_json({"pkg.zox"});
    EXPECT_FALSE(plain.contains("signatures"));
    // With keys but not required, an unsigned package passes and says it is unsigned.
    doc = verify_json({"pkg.zox", "--pubkey", "pub.pem"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(doc["signature"], "unsigned");
}

// A signed package stored as it is in a dump: scan finds it with its block, and a damaged
// block fails the region.
TEST_F(SignCli, ScanFindsASignedPackageWithItsBlocks) {
    ASSERT_EQ(zox({"sign", "pkg.zox", "--key", "k.pem", "-o", "s.zox"}).status, 0);
    const Bytes signed_pkg = read_bytes(dir_ / "s.zox");
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged block" : "sound block");
        Bytes dump(8192, 0xff);
        dump.insert(dump.end(), signed_pkg.begin(), signed_pkg.end());
        if (damaged)
            dump[dump.size() - 50] ^= 1;
        dump.insert(dump.end(), 8192, 0xff);
        write_bytes(dir_ / "dump.bin", dump);
        RunResult r = zox({"scan", "dump.bin", "--json"});
        EXPECT_EQ(r.status, damaged ? 1 : 0) << r.out;
        const json doc = json::parse(r.out);
        bool found = false;
        for (const json& region : doc["regions"]) {
            if (region["kind"] != "package")
                continue;
            found = true;
            EXPECT_EQ(region["start"], 8192);
            EXPECT_EQ(region["end"], 8192 + signed_pkg.size());
            EXPECT_TRUE(contains(region["message"], "signed (1 signature block)")) << region;
            if (damaged) {
                EXPECT_EQ(region["fault"], "signature_damaged") << region;
            }
        }
        EXPECT_TRUE(found) << r.out;
    }
}

TEST_F(SignCli, KeysAreWrittenPrivatelyAndNeverOverAFile) {
    struct stat st {};
    ASSERT_EQ(::stat(file("k.pem").c_str(), &st), 0);
    // Windows gives the file its directory's permissions; Wine maps them to the umask's.
    if (!test_support::windows_tools()) {
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    const Bytes before = read_bytes(dir_ / "k.pem");
    RunResult r = zox({"keygen", "k.pem", "--json"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.err, "k.pem")) << r.err;
    EXPECT_EQ(read_bytes(dir_ / "k.pem"), before);
    // A dangling link is refused too: it could send the key where its planter reads it.
    // (Windows has no such links; Wine shows them as nothing at all.)
    if (test_support::windows_tools())
        return;
    std::filesystem::create_symlink(dir_ / "elsewhere.pem", dir_ / "link.pem");
    EXPECT_EQ(zox({"keygen", "link.pem"}).status, 3);
    EXPECT_FALSE(test_support::exists(dir_ / "elsewhere.pem"));
}

TEST_F(SignCli, EncryptedKeysTakeTheirPassphraseFromTheEnvironmentOrAFile) {
    if (test_support::windows_tools())
        GTEST_SKIP() << "the Windows build reads no encrypted keys: it has CNG, not libcrypto";
    const std::string secret = "correct horse battery";
    test_support::RunOptions env;
    env.env = {"SIGN_PASS=" + secret};
    ASSERT_EQ(zox({"keygen", "enc.pem", "--passphrase-env", "SIGN_PASS"}, env).status, 0);
    EXPECT_TRUE(contains(test_support::read_text(dir_ / "enc.pem"), "ENCRYPTED PRIVATE KEY"));
    RunResult none = zox({"sign", "pkg.zox", "--key", "enc.pem", "-o", "s.zox"});
    EXPECT_EQ(none.status, 3);
    EXPECT_TRUE(contains(none.err, "--passphrase-env")) << none.err;
    test_support::write_text(dir_ / "wrong.txt", "not it\n");
    RunResult wrong = zox(
        {"sign", "pkg.zox", "--key", "enc.pem", "--passphrase-file", "wrong.txt", "-o", "s.zox"});
    EXPECT_EQ(wrong.status, 3);
    EXPECT_FALSE(contains(wrong.err, "not it"));
    EXPECT_FALSE(test_support::exists(dir_ / "s.zox"));
    test_support::write_text(dir_ / "pass.txt", secret + "\n");
    RunResult ok = zox(
        {"sign", "pkg.zox", "--key", "enc.pem", "--passphrase-file", "pass.txt", "-o", "s.zox"});
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_FALSE(contains(ok.out + ok.err, secret));
    RunResult pub =
        zox({"pubkey", "enc.pem", "--passphrase-env", "SIGN_PASS", "-o", "enc.pub"}, env);
    ASSERT_EQ(pub.status, 0) << pub.err;
    EXPECT_EQ(verify_json({"s.zox", "--pubkey", "enc.pub"})["signature"], "verified");
}

// A key that never leaves a token: a SoftHSM2 token with a key made by pkcs11-tool signs
// through its PKCS#11 URI, the PIN from the environment or the URI.
TEST_F(SignCli, Pkcs11TokenSignsThroughItsUri) {
    if (test_support::windows_tools())
        GTEST_SKIP() << "PKCS#11 keys are for the POSIX build only";
    const std::string module = "/usr/lib/softhsm/libsofthsm2.so";
    const std::string engine = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";
    for (const std::string& f : {module, engine}) {
        if (!test_support::exists(f))
            GTEST_SKIP() << f << " is missing (install softhsm2 and libengine-pkcs11-openssl)";
    }
    const std::string conf = file("softhsm2.conf");
    std::filesystem::create_directory(dir_ / "tokens");
    test_support::write_text(conf, "directories.tokendir = " + file("tokens") + "\n");
    const std::string env_conf = "SOFTHSM2_CONF=" + conf;
    RunResult init = host({"env", env_conf, "softhsm2-util", "--init-token", "--free", "--label",
                           "T", "--pin", "4321", "--so-pin", "87654321"});
    if (init.status == 127)
        GTEST_SKIP() << "no softhsm2-util on this machine";
    ASSERT_EQ(init.status, 0) << init.out << init.err;
    RunResult gen = host({"env", env_conf, "pkcs11-tool", "--module", module, "--token-label", "T",
                          "--login", "--pin", "4321", "--keypairgen", "--key-type", "EC:prime256v1",
                          "--label", "K", "--id", "01"});
    if (gen.status == 127)
        GTEST_SKIP() << "no pkcs11-tool on this machine (install opensc)";
    ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
    ASSERT_EQ(host({"env", env_conf, "pkcs11-tool", "--module", module, "--token-label", "T",
                    "--read-object", "--type", "pubkey", "--label", "K", "-o", "token.der"})
                  .status,
              0);
    test_support::RunOptions run;
    run.env = {env_conf, "PKCS11_MODULE_PATH=" + module, "TOKEN_PIN=4321"};
    struct Case {
        std::string uri;
        std::vector<std::string> extra;
        int status;
    } cases[] = {
        {"pkcs11:token=T;object=K;type=private", {"--passphrase-env", "TOKEN_PIN"}, 0},
        {"pkcs11:token=T;object=K;type=private?pin-value=4321", {}, 0},
        {"pkcs11:token=T;object=K;type=private?pin-value=1111", {}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        std::filesystem::remove(dir_ / "h.zox");
        std::vector<std::string> args = {"sign",      "pkg.zox",   "--key", c.uri, "--pubkey",
                                         "token.der", "--counter", "4",     "-o",  "h.zox"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = zox(args, run);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_FALSE(contains(r.out + r.err, "pin-value")) << r.err;
        if (c.status != 0) {
            EXPECT_FALSE(test_support::exists(dir_ / "h.zox"));
            continue;
        }
        int status = -1;
        json doc = verify_json(
            {"h.zox", "--pubkey", "token.der", "--require-signature", "--min-counter", "4"},
            &status);
        EXPECT_EQ(status, 0) << doc.dump(1);
    }
}

TEST_F(SignCli, UsageFaults) {
    const std::vector<std::string> cases[] = {
        {"sign", "pkg.zox", "--key", "k.pem"},                   // no output
        {"sign", "pkg.zox", "--key", "k.pem", "-o", "pkg.zox"},  // over its input
        {"sign", "pkg.zox", "--key", "k.pem", "-o", "a", "--detached", "b"},
        {"sign", "pkg.zox", "--key", "k.pem", "--counter", "2147483648", "-o", "s.zox"},
        {"sign", "pkg.zox", "--digest-out", "d.bin"},  // no --pubkey
        {"verify", "pkg.zox", "--require-signature"},  // nothing to trust
        {"pubkey", "k.pem", "--format", "jpeg"},
    };
    for (const auto& c : cases) {
        RunResult r = zox(c);
        EXPECT_EQ(r.status, 2) << c[0] << " " << r.err;
    }
    EXPECT_EQ(read_bytes(dir_ / "pkg.zox"), plain_);
}

}  // namespace
