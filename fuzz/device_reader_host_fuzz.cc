// The device reader against the host's verifier on mutated real packages (the seeds are
// packages quilver writes): both must give the same verdict, and the same firmware when it
// is good. Each input is also tried with its CRCs made to fit again, so that mutations reach
// the records, blocks and filler behind the checksums.
#include <cstdint>
#include <cstdlib>

#include "device/tests/host_side.h"
#include "zox_reader.h"

namespace {

struct Got {
    device_test::Bytes firmware;
};

void compare(const device_test::Bytes& pkg) {
    static zr_reader r;
    Got got;
    zr_sink k{};
    k.user = &got;
    k.data = [](void* u, uint32_t, const uint8_t* bytes, size_t n) -> int {
        auto& f = static_cast<Got*>(u)->firmware;
        f.insert(f.end(), bytes, bytes + n);
        return 0;
    };
    zr_begin(&r, &k, device_test::kKey, device_test::kIv);
    zr_feed(&r, pkg.data(), pkg.size());
    zr_result res{};
    const bool device_ok = zr_end(&r, &res) == ZR_OK;
    const device_test::HostVerdict host = device_test::host_verify(pkg);
    // Sound signature blocks after a package pass a reader that checks no signature; a
    // host verifier that knows no signature blocks takes them as bytes after the package,
    // and only that, one that knows them shows them and passes.
    // The device keeps the key ids of 8 blocks; the host has no such limit.
    if (res.status == ZR_E_SIG_MANY)
        return;
    if (device_ok && res.blocks > 0) {
        const uint64_t end = 96 + static_cast<uint64_t>(device_test::get32(pkg, 88));
        const bool trailing_only = host.faults.size() == 1 &&
                                   host.faults[0].status == ZR_E_TRAILING &&
                                   host.faults[0].offset == end;
        if (!host.ok && !trailing_only)
            std::abort();
        if (host.ok && got.firmware != host.firmware)
            std::abort();
        return;
    }
    if (device_ok != host.ok)
        std::abort();
    if (device_ok && got.firmware != host.firmware)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    device_test::Bytes pkg(data, data + size);
    compare(pkg);
    if (pkg.size() >= 96) {
        device_test::refresh_crcs(pkg);
        compare(pkg);
    }
    return 0;
}
