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
#include <cstring>
#include <utility>

#include "lib/api/configuration.h"
#include "lib/api/convert.h"
#include "lib/block_crc/block_crc.h"
#include "lib/check/image_check.h"
#include "lib/check/plan.h"
#include "lib/checksum/vela_ota_utils.h"
#include "lib/error/error.h"
#include "lib/export/flash_map.h"
#include "lib/layout/flash_layout.h"
#include "lib/layout/image.h"
#include "lib/package/package.h"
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
const Problem* first_failure(const Plan& plan) {
    for (const Problem& p : plan.problems)
        if (p.error)
            return &p;
    if (plan.strict && !plan.problems.empty())
        return &plan.problems.front();
    return nullptr;
}

// The contents of the block-CRC partition `e` at `out` (its whole size), from its firmware
// of `n` bytes read whole once: its form, 0xFF, the header's form at the end.
void pack_block_crc(const Entry& e, uint64_t n, std::optional<int64_t> source_date_epoch,
                    std::vector<uint8_t>& fw, uint8_t* out) {
    fw.resize(static_cast<size_t>(n));
    flash_layout::read_firmware(e, n, fw.data());
    const uint64_t room = *e.size - flash_layout::BLOCK_CRC_HEADER_ROOM;
    const uint64_t form = flash_layout::block_crc_size(fw.size());
    if (form > room) {
        detail::fail(
            sorva_core::Fault::overflow,
            flash_layout::overflow_line(*e.partition, fw.size(),
                                        flash_layout::fit(fw.size(), *e.size, true), true));
    }
    if (starts_in_block_crc_form(fw.data(), fw.size()))
        detail::fail(sorva_core::Fault::already_block_crc,
                     flash_layout::already_block_crc_line(*e.firmware));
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

// The images of `entries`, whose firmware a plan measured at `firmware_size` (by entry
// index), by the assembler tarvik uses.
std::vector<Image> assemble(const std::vector<Entry>& entries,
                            const std::vector<uint64_t>& firmware_size, uint64_t image_size,
                            std::optional<int64_t> source_date_epoch) {
    Image flash;
    flash.name = flash_layout::image_name(entries);
    try {
        const uint64_t extent = flash_layout::image_extent(entries, firmware_size, image_size);
        flash.bytes.resize(static_cast<size_t>(extent));
        std::vector<uint8_t> fw;
        flash_layout::assemble_image(entries, firmware_size, flash.bytes.data(), extent,
                                     [&](const Entry& e, uint64_t n, uint8_t* at) {
                                         pack_block_crc(e, n, source_date_epoch, fw, at);
                                     });
    } catch (const lib_error& e) {
        detail::fail(e.fault() == lib_fault::too_large ? sorva_core::Fault::address_overflow
                                                       : sorva_core::Fault::cannot_read,
                     e.what());
    }
    std::vector<Image> out;
    out.push_back(std::move(flash));
    for (const Entry& e : entries) {
        if (!e.app())
            continue;
        // Read from out.front() afresh each time: push_back may move the flash image.
        const std::vector<uint8_t>& image = out.front().bytes;
        const flash_layout::Slice slice = flash_layout::app_slice(e, image.size());
        Image app;
        app.name = flash_layout::app_image_name(*e.firmware, *e.version);
        app.bytes.assign(image.begin() + static_cast<ptrdiff_t>(slice.from),
                         image.begin() + static_cast<ptrdiff_t>(slice.from + slice.size));
        out.push_back(std::move(app));
    }
    for (Image& i : out) i.crc32 = vela_ota_calc_crc32(0, i.bytes.data(), i.bytes.size());
    return out;
}

}  // namespace

Plan plan(const Configuration& config, bool strict) {
    return plan_of(
        sorva_core::make_plan(config.impl().layout, sorva_core::read_firmware_file, strict));
}

std::optional<std::int64_t> read_source_date_epoch() {
    return ::read_source_date_epoch(nullptr);
}

std::vector<Image> build_image(const Configuration& config, const ImageOptions& options) {
    return build_image(config, plan(config, options.strict), options);
}

std::vector<Image> build_image(const Configuration& config, const Plan& plan,
                               const ImageOptions& options) {
    const sorva_core::Layout& layout = config.impl().layout;
    if (const Problem* p = first_failure(plan))
        throw Error(p->code, p->message);
    if (!plan.ok || !layout.locatable() || !plan.image_size)
        detail::fail(sorva_core::Fault::config_structure,
                     layout.file + ": no image can be laid out");
    const std::vector<Entry>& entries = layout.entries;
    std::vector<std::optional<uint64_t>> measured(entries.size());
    for (const PlanRow& row : plan.partitions) {
        if (row.index < measured.size())
            measured[row.index] = row.firmware_size;
    }
    std::vector<uint64_t> firmware_size(entries.size());
    for (const Entry& e : entries) {
        if (!measured[e.index]) {
            detail::fail(sorva_core::Fault::cannot_read,
                         "cannot read the firmware " + platform::quoted(e.firmware.value_or("")) +
                             " of " + e.where() + ": it could not be measured");
        }
        firmware_size[e.index] = *measured[e.index];
    }
    return assemble(entries, firmware_size, *plan.image_size, options.source_date_epoch);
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
