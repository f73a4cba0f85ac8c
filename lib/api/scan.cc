// Scans and programmer formats through the public API, on lib/check.
#include "sorva/scan.h"

#include "lib/api/convert.h"
#include "lib/check/scan.h"
#include "lib/export/programmer_format.h"

namespace sorva {

Scan scan(ByteView dump, bool keep_firmware) {
    sorva_core::ScanReport r = sorva_core::scan_dump(dump.data(), dump.size(), keep_firmware);
    Scan s;
    s.size = r.size;
    for (sorva_core::Region& g : r.regions) {
        Region out;
        out.kind = sorva_core::region_kind_name(g.kind);
        out.start = g.start;
        out.end = g.end;
        out.outcome = detail::outcome_of(g.outcome);
        out.code = detail::code_of(g.fault);
        out.message = std::move(g.message);
        out.offset = g.offset;
        if (g.has_header)
            out.header = detail::header_of(g.header);
        out.firmware_size = g.firmware_size;
        out.firmware_hash = g.firmware_hash;
        out.firmware_bytes = std::move(g.firmware);
        s.regions.push_back(std::move(out));
    }
    s.outcome = detail::outcome_of(r.outcome());
    s.ok = detail::passes(s.outcome);
    return s;
}

namespace {

std::string export_as(sorva_core::ProgrammerFormat f, ByteView image, std::uint64_t base,
                      const std::string& name) {
    if (base >= sorva_core::PROGRAMMER_ADDRESS_SPACE ||
        image.size() > sorva_core::PROGRAMMER_ADDRESS_SPACE - base) {
        detail::fail(sorva_core::Fault::address_overflow,
                     "an image of " + std::to_string(image.size()) + " bytes at address " +
                         std::to_string(base) + " reaches past the 4 GiB that " +
                         sorva_core::programmer_format_title(f) + " addresses");
    }
    std::string text;
    const sorva_core::TextSink sink = [&text](const char* p, size_t n) {
        text.append(p, n);
        return true;
    };
    sorva_core::ExportSummary summary;
    sorva_core::write_programmer_format(f, image.data(), image.size(), base, name, sink, &summary);
    return text;
}

}  // namespace

std::string export_ihex(ByteView image, std::uint64_t base) {
    return export_as(sorva_core::ProgrammerFormat::ihex, image, base, "");
}

std::string export_srec(ByteView image, std::uint64_t base, const std::string& name) {
    return export_as(sorva_core::ProgrammerFormat::srec, image, base, name);
}

}  // namespace sorva
