// Plans, images and flash maps through the public API.
//
// build_image lays a configuration out exactly as tarvik does, in memory and without its
// companion programs: every entry at its start address in list order (a later one
// overwrites an earlier one), a block-CRC partition holding its firmware's block-CRC form,
// 0xFF, and the block-CRC form of the package header quilver would write for that firmware
// (no compression, no cipher, quilver's timestamp) in its last 102 bytes; a plain one its
// firmware as it is; 0xFF wherever no entry put bytes. The plan decides beforehand, by the
// same rules tarvik runs by, whether tarvik would build the image at all.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lib/api/configuration.h"
#include "lib/api/convert.h"
#include "lib/block_crc/block_crc.h"
#include "lib/check/image_check.h"
#include "lib/check/plan.h"
#include "lib/checksum/vela_ota_utils.h"
#include "lib/export/flash_map.h"
#include "lib/layout/flash_layout.h"
#include "lib/package/package.h"
#include "platform/file_io.h"
#include "platform/path.h"

namespace sorva {

using flash_layout::Entry;

namespace {

PlanRow row_of(const sorva_core::PlanRow& row) {
    const Entry& e = row.entry;
    PlanRow out;
    out.index = e.index;
    out.partition = e.partition;
    out.flash_name = e.flash_name;
    out.block_crc = e.block_crc;
    out.start = e.start;
    out.size = e.size;
    out.end = row.end;
    out.room = row.room;
    out.firmware = e.firmware;
    if (e.firmware) {
        out.firmware_state = row.firmware_state == sorva_core::FirmwareFile::State::ok ? "ok"
                             : row.firmware_state == sorva_core::FirmwareFile::State::missing
                                 ? "missing"
                                 : "unreadable";
    }
    out.firmware_size = row.firmware_size;
    out.block_crc_size = row.block_crc_size;
    out.free = row.free;
    if (row.firmware_size && e.flash_name_ok)
        out.fitting_size = flash_layout::fitting_partition_size(*row.firmware_size, e.block_crc);
    return out;
}

Plan plan_of(const sorva_core::PlanReport& r) {
    Plan p;
    p.config = r.file;
    for (const sorva_core::PlanRow& row : r.rows) p.partitions.push_back(row_of(row));
    p.image_size = r.image_size;
    p.image_name = r.image_name;
    p.app_images = r.app_images;
    for (const sorva_core::Problem& pr : r.problems) p.problems.push_back(detail::problem_of(pr));
    p.hints = r.hints;
    p.strict = r.strict;
    p.warnings = r.warnings();
    p.tarvik_fails = r.tarvik_fails();
    p.ok = !r.fails();
    return p;
}

// The first problem that makes the plan fail: its first error, or with `strict` its first
// problem of any kind.
const sorva_core::Problem* first_failure(const sorva_core::PlanReport& r) {
    for (const sorva_core::Problem& p : r.problems)
        if (p.severity == sorva_core::Severity::error)
            return &p;
    if (r.strict && !r.problems.empty())
        return &r.problems.front();
    return nullptr;
}

[[noreturn]] void unreadable_firmware(const Entry& e, const std::string& why) {
    detail::fail(sorva_core::Fault::cannot_read, "cannot read the firmware " +
                                                     platform::quoted(*e.firmware) + " of " +
                                                     e.where() + ": " + why);
}

// The firmware file of `e`, which the plan measured at `measured` bytes, read whole into
// `out`, which has room for exactly that many: a file that changed since cannot slip in.
void read_firmware(const Entry& e, uint64_t measured, uint8_t* out) {
    platform::InputFile in;
    std::string error;
    if (!in.open(*e.firmware, &error))
        unreadable_firmware(e, error);
    if (in.size() != measured)
        unreadable_firmware(e, "it changed size since it was measured");
    size_t got = 0;
    if (measured > 0 &&
        (!in.read(out, static_cast<size_t>(measured), &got, &error) || got != measured)) {
        unreadable_firmware(e, error.empty() ? "it changed size since it was measured" : error);
    }
}

// The contents of the block-CRC partition `e` at `out` (its whole size), from the firmware
// `fw`: its form, 0xFF, the header's form at the end.
void pack_block_crc(const Entry& e, const std::vector<uint8_t>& fw,
                    std::optional<int64_t> source_date_epoch, uint8_t* out) {
    const uint64_t room = *e.size - flash_layout::BLOCK_CRC_HEADER_ROOM;
    const uint64_t form = flash_layout::block_crc_size(fw.size());
    if (form > room) {
        detail::fail(
            sorva_core::Fault::overflow,
            flash_layout::overflow_line(*e.partition, fw.size(),
                                        flash_layout::fit(fw.size(), *e.size, true), true));
    }
    if (fw.size() >= BLOCK_CRC_BLOCK) {
        const uint16_t crc = crcFast(fw.data(), BLOCK_CRC_DATA);
        if (fw[BLOCK_CRC_DATA] == (crc >> 8) && fw[BLOCK_CRC_DATA + 1] == (crc & 0xFF)) {
            detail::fail(sorva_core::Fault::already_block_crc,
                         "[Error]: " + *e.firmware + " please input a file without crc");
        }
    }
    uint8_t header[VELA_OTA_HDR_SIZE];
    const uint32_t timestamp = package_timestamp(*e.firmware, source_date_epoch);
    if (!package_header(fw.data(), fw.size(), e.partition->c_str(), e.version->c_str(), timestamp,
                        header)) {
        detail::fail(sorva_core::Fault::address_overflow,
                     "the firmware of " + e.where() + " is too large for a package header");
    }
    block_crc_encode(fw.data(), fw.size(), out);
    std::memset(out + form, 0xFF, static_cast<size_t>(room - form));
    block_crc_encode(header, sizeof header, out + room);
}

std::vector<Image> assemble(const sorva_core::Layout& layout, const sorva_core::PlanReport& plan,
                            std::optional<int64_t> source_date_epoch) {
    const std::vector<Entry>& entries = layout.entries;
    std::vector<uint64_t> firmware_size(entries.size());
    uint64_t extent = *plan.image_size;
    for (const sorva_core::PlanRow& row : plan.rows) {
        firmware_size[row.entry.index] = *row.firmware_size;
        std::optional<uint64_t> end = flash_layout::content_end(row.entry, *row.firmware_size);
        extent = std::max(extent, end.value_or(UINT64_MAX));
    }
    if (extent > flash_layout::FLASH_ADDRESS_SPACE || extent > SIZE_MAX) {
        detail::fail(sorva_core::Fault::address_overflow,
                     "the flash image would reach to byte " + std::to_string(extent) +
                         ", past the 4 GiB that the devices address");
    }
    Image flash;
    flash.name = flash_layout::image_name(entries);
    flash.bytes.resize(static_cast<size_t>(extent));
    uint8_t* image = flash.bytes.data();
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    std::vector<uint8_t> fw;
    for (const Entry& e : entries) {
        const uint64_t n = firmware_size[e.index];
        if (e.block_crc) {
            fw.resize(static_cast<size_t>(n));
            read_firmware(e, n, fw.data());
            pack_block_crc(e, fw, source_date_epoch, image + *e.start);
            spans.emplace_back(*e.start, *e.start + *e.size);
        } else {
            read_firmware(e, n, image + *e.start);
            spans.emplace_back(*e.start, *e.start + n);
        }
    }
    std::sort(spans.begin(), spans.end());
    uint64_t at = 0;
    for (const auto& [from, to] : spans) {
        if (from > at)
            std::memset(image + at, 0xFF, static_cast<size_t>(from - at));
        at = std::max(at, to);
    }
    if (at < extent)
        std::memset(image + at, 0xFF, static_cast<size_t>(extent - at));

    std::vector<Image> out;
    for (const Entry& e : entries) {
        if (!e.app())
            continue;
        // The partition's bytes of the flash image; fewer where the image ends sooner.
        const uint64_t from = std::min(*e.start, extent);
        const uint64_t n = std::min(*e.size, extent - from);
        Image app;
        app.name = flash_layout::app_image_name(*e.firmware, *e.version);
        app.bytes.assign(image + from, image + from + n);
        out.push_back(std::move(app));
    }
    out.insert(out.begin(), std::move(flash));
    for (Image& i : out) i.crc32 = vela_ota_calc_crc32(0, i.bytes.data(), i.bytes.size());
    return out;
}

}  // namespace

Plan plan(const Configuration& config, bool strict) {
    return plan_of(
        sorva_core::make_plan(config.impl().layout, sorva_core::read_firmware_file, strict));
}

std::optional<std::int64_t> read_source_date_epoch() {
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    return ::parse_source_date_epoch(text);
}

std::vector<Image> build_image(const Configuration& config, const ImageOptions& options) {
    const sorva_core::Layout& layout = config.impl().layout;
    const sorva_core::PlanReport r =
        sorva_core::make_plan(layout, sorva_core::read_firmware_file, options.strict);
    if (const sorva_core::Problem* p = first_failure(r))
        throw Error(detail::code_of(p->fault), p->message);
    if (r.fails() || !layout.locatable() || !r.image_size)
        detail::fail(sorva_core::Fault::config_structure,
                     layout.file + ": no image can be laid out");
    for (const sorva_core::PlanRow& row : r.rows) {
        if (!row.firmware_size)
            unreadable_firmware(row.entry, "it could not be measured");
    }
    return assemble(layout, r, options.source_date_epoch);
}

ImageCheck check_image(const Configuration& config, ByteView image,
                       const ImageCheckOptions& options) {
    const sorva_core::ImageReport r = sorva_core::check_image(
        config.impl().layout, image.data(), image.size(), sorva_core::read_firmware_file,
        options.keep_firmware, options.strict);
    ImageCheck c;
    c.outcome = detail::outcome_of(r.outcome());
    c.ok = detail::passes(c.outcome);
    c.image_length = r.image_length;
    c.image_size = r.image_size;
    c.expected_length = r.expected_length;
    for (const sorva_core::Problem& p : r.problems) c.problems.push_back(detail::problem_of(p));
    c.hints = r.hints;
    for (const sorva_core::PartitionCheck& pc : r.partitions) {
        const Entry& e = pc.entry;
        PartitionCheck out;
        out.index = e.index;
        out.partition = e.partition;
        out.flash_name = e.flash_name;
        out.block_crc = e.block_crc;
        // Value by value: GCC 12 takes a copied optional here for uninitialised.
        if (e.start)
            out.start = *e.start;
        if (e.size)
            out.size = *e.size;
        out.firmware = e.firmware;
        out.outcome = detail::outcome_of(pc.outcome);
        out.code = detail::code_of(pc.fault);
        out.message = pc.message;
        out.offset = pc.offset;
        if (pc.has_header)
            out.header = detail::header_of(pc.header);
        out.firmware_size = pc.firmware_size;
        out.firmware_hash = pc.firmware_hash;
        out.firmware_file = sorva_core::comparison_name(pc.firmware_file);
        out.firmware_bytes = pc.firmware;
        c.partitions.push_back(std::move(out));
    }
    c.length = detail::check_of(r.length);
    c.gaps = detail::check_of(r.gaps);
    return c;
}

std::string flash_map(const Configuration& config) {
    const sorva_core::PlanReport r =
        sorva_core::make_plan(config.impl().layout, sorva_core::read_firmware_file, false);
    return sorva_core::flash_map_svg(sorva_core::map_of_plan(r));
}

std::string flash_map(const Configuration& config, ByteView image, const std::string& image_name) {
    const sorva_core::ImageReport r =
        sorva_core::check_image(config.impl().layout, image.data(), image.size(),
                                sorva_core::read_firmware_file, false, false);
    return sorva_core::flash_map_svg(sorva_core::map_of_image(image_name, r));
}

}  // namespace sorva
