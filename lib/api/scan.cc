// Scans and programmer formats through the public API, on lib/check.
#include "sorva/scan.h"

#include "lib/api/convert.h"
#include "lib/check/scan.h"
#include "lib/export/programmer_format.h"

namespace sorva {

Scan scan(ByteView dump, bool keep_firmware, ByteView key, ByteView iv) {
    detail::check_key(key, iv, false);
    sorva_core::ScanReport r =
        sorva_core::scan_dump(dump.data(), dump.size(), keep_firmware,
                              key.empty() ? nullptr : key.data(), iv.empty() ? nullptr : iv.data());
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
                      const std::string& name, const ExportOptions& options,
                      std::optional<std::uint32_t> family_id = std::nullopt) {
    if (base >= sorva_core::PROGRAMMER_ADDRESS_SPACE ||
        image.size() > sorva_core::PROGRAMMER_ADDRESS_SPACE - base) {
        detail::fail(sorva_core::Fault::address_overflow,
                     "an image of " + std::to_string(image.size()) + " bytes at address " +
                         std::to_string(base) + " reaches past the 4 GiB that " +
                         sorva_core::programmer_format_title(f) + " addresses");
    }
    if (options.start && f == sorva_core::ProgrammerFormat::uf2)
        detail::fail("invalid_argument", "UF2 carries no start address");
    if (options.start && *options.start >= sorva_core::PROGRAMMER_ADDRESS_SPACE) {
        detail::fail("invalid_argument", "the start address " + std::to_string(*options.start) +
                                             " is past the 4 GiB " +
                                             sorva_core::programmer_format_title(f) + " addresses");
    }
    std::string text;
    const sorva_core::TextSink sink = [&text](const char* p, size_t n) {
        text.append(p, n);
        return true;
    };
    sorva_core::ExportOptions o;
    o.skip_blank = options.skip_blank;
    o.start = options.start;
    o.family_id = family_id;
    sorva_core::ExportSummary summary;
    sorva_core::write_programmer_format(f, image.data(), image.size(), base, name, sink, &summary,
                                        o);
    return text;
}

}  // namespace

std::string export_ihex(ByteView image, std::uint64_t base) {
    return export_as(sorva_core::ProgrammerFormat::ihex, image, base, "", {});
}

std::string export_srec(ByteView image, std::uint64_t base, const std::string& name) {
    return export_as(sorva_core::ProgrammerFormat::srec, image, base, name, {});
}

std::string export_ihex(ByteView image, std::uint64_t base, const ExportOptions& options) {
    return export_as(sorva_core::ProgrammerFormat::ihex, image, base, "", options);
}

std::string export_srec(ByteView image, std::uint64_t base, const std::string& name,
                        const ExportOptions& options) {
    return export_as(sorva_core::ProgrammerFormat::srec, image, base, name, options);
}

Bytes export_uf2(ByteView image, std::uint64_t base, std::optional<std::uint32_t> family_id,
                 const ExportOptions& options) {
    const std::string data =
        export_as(sorva_core::ProgrammerFormat::uf2, image, base, "", options, family_id);
    return Bytes(data.begin(), data.end());
}

}  // namespace sorva
