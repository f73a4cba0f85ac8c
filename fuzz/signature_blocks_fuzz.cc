// The signature blocks after a package, whatever the bytes: reading never leaves the input,
// the blocks and the trailing bytes account for every byte, a sound block is exactly what
// the writer makes of its fields, nothing verifies under a key that signed nothing, and a
// DER signature that reads is the one canonical encoding of what it read.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/signature/signature.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

// The generator point of P-256: a valid key whose private part nobody here holds.
const platform::EcPoint kKey = {0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc,
                                0xe6, 0xe5, 0x63, 0xa4, 0x40, 0xf2, 0x77, 0x03, 0x7d, 0x81, 0x2d,
                                0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96,
                                0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb,
                                0x4a, 0x7c, 0x0f, 0x9e, 0x16, 0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31,
                                0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace sorva_core;
    const SignatureBlocks r = read_signature_blocks(data, size, 1000);
    check(r.end >= 1000 && r.end <= 1000 + size);
    // A block whose length cannot be trusted takes the rest; any other stop is trailing bytes.
    check(r.trailing == (r.end < 1000 + size));
    uint64_t at = 1000;
    for (const SignatureBlock& b : r.blocks) {
        check(b.offset == at);
        check(!b.bytes.empty() && b.bytes.size() <= size && b.bytes.size() <= SIG_MAX_LENGTH);
        if (b.state != BlockState::damaged)
            check(b.bytes.size() == b.length &&
                  b.problem.empty() == (b.state == BlockState::sound));
        if (b.state == BlockState::sound) {
            platform::EcSignature sig{};
            std::copy(b.bytes.begin() + SIG_OFF_SIGNATURE,
                      b.bytes.begin() + SIG_OFF_SIGNATURE + sig.size(), sig.begin());
            check(encode_block(b.key_id, b.counter, sig) == b.bytes);
        }
        // A block whose length cannot be trusted takes the rest of the input.
        at = b.bytes.size() == b.length ? at + b.length : 1000 + size;
    }
    check(at == r.end);

    const platform::Sha256Digest digest = platform::sha256(data, size);
    SignaturePolicy policy;
    policy.keys = {kKey};
    policy.required = true;
    const SignatureCheck c = check_signatures(digest, r, policy);
    check(c.verdicts.size() == r.blocks.size());
    check(c.result != SignatureResult::passed);
    for (Verdict v : c.verdicts) check(v != Verdict::verified && v != Verdict::not_checked);

    const std::vector<uint8_t> bytes(data, data + size);
    if (std::optional<platform::EcSignature> s = signature_from_bytes(bytes)) {
        if (size != s->size())
            check(signature_der(*s) == bytes);
    }
    return 0;
}
