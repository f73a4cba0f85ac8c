// scan of arbitrary bytes: the regions cover the input in order without gaps, a region
// called good holds what its header says, and the reports render. Then the same bytes as
// Intel HEX and S-records ending at the top of the 4 GiB, whose every record must check
// out.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/check/scan.h"
#include "lib/export/programmer_format.h"
#include "zoxtool/report.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

int hex_value(char c) {
    return c <= '9' ? c - '0' : c - 'A' + 10;
}

// Every record's bytes sum to `sum` (0 for Intel HEX, 0xFF for S-records) from `from` on.
void records_check_out(const std::string& text, size_t from, unsigned sum) {
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        check(end != std::string::npos);
        unsigned s = 0;
        for (size_t i = start + from; i + 1 < end; i += 2)
            s += static_cast<unsigned>(hex_value(text[i]) * 16 + hex_value(text[i + 1]));
        check((s & 0xFF) == sum);
        start = end + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const sorva_core::ScanReport r = sorva_core::scan_dump(data, size, true);
    uint64_t at = 0;
    for (const sorva_core::Region& g : r.regions) {
        check(g.start == at && g.start < g.end);
        at = g.end;
        if (g.outcome == sorva_core::Outcome::ok &&
            g.kind == sorva_core::RegionKind::block_crc_partition)
            check(g.has_header && g.firmware.size() == g.header.size_raw);
        if (g.kind == sorva_core::RegionKind::blank) {
            for (uint64_t i = g.start; i < g.end; ++i) check(data[i] == 0xFF);
        }
    }
    check(at == size);
    (void)zoxtool::scan_text("fuzz.bin", r);
    (void)zoxtool::json_text(zoxtool::scan_json("fuzz.bin", r));

    const uint64_t top = uint64_t{1} << 32;
    const uint64_t base = size < (size_t{1} << 24) ? top - std::max<size_t>(size, 1) : 0;
    for (auto f : {sorva_core::ProgrammerFormat::ihex, sorva_core::ProgrammerFormat::srec}) {
        std::string text;
        check(sorva_core::write_programmer_format(
            f, data, size, base, "fuzz.bin",
            [&text](const char* t, size_t n) {
                text.append(t, n);
                return true;
            },
            nullptr));
        records_check_out(text, f == sorva_core::ProgrammerFormat::ihex ? 1 : 2,
                          f == sorva_core::ProgrammerFormat::ihex ? 0 : 0xFF);
    }
    return 0;
}
