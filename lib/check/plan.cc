#include "lib/check/plan.h"

#include <algorithm>
#include <limits>

#include "lib/block_crc/block_crc.h"
#include "lib/check/firmware_form.h"
#include "lib/check/format.h"
#include "platform/path.h"

namespace zoxtool {

namespace {

using flash_layout::Fit;

class Planner {
  public:
    Planner(const Layout& layout, const FirmwareSource& source, PlanReport& r)
        : layout_(layout), source_(source), r_(r) {}
    void run();

  private:
    void problem(Severity s, std::optional<size_t> entry, const char* topic, Fault fault,
                 const std::string& message) {
        r_.problems.push_back({s, entry, topic, layout_.file + ": " + message, fault});
    }
    void row(const Entry& e);
    void firmware_checks(const Entry& e, PlanRow& row, const FirmwareFile& fw);
    void pair_checks();
    void output_checks();
    void extent_check();

    const Layout& layout_;
    const FirmwareSource& source_;
    PlanReport& r_;
};

void Planner::run() {
    r_.file = layout_.file;
    r_.problems = layout_.problems;
    if (!layout_.structure_ok)
        return;
    if (layout_.entries.empty()) {
        problem(Severity::error, std::nullopt, "section", Fault::empty_section,
                "section is empty: tarvik has no partition to size the image by");
    }
    for (const Entry& e : layout_.entries) row(e);
    pair_checks();
    r_.image_size = image_size(layout_);
    extent_check();
    r_.image_name = image_name(layout_);
    r_.app_images = flash_layout::app_image_names(layout_.entries);
    output_checks();
    r_.hints = missing_firmware_hints(layout_, source_);
}

// The devices address 4 GiB: tarvik refuses an image that reaches past them.
void Planner::extent_check() {
    if (!r_.image_size)
        return;
    uint64_t extent = *r_.image_size;
    for (const PlanRow& row : r_.rows) {
        if (!row.entry.start || !row.entry.size)
            continue;
        std::optional<uint64_t> end =
            flash_layout::content_end(row.entry, row.firmware_size.value_or(0));
        extent = std::max(extent, end.value_or(UINT64_MAX));
    }
    if (extent > flash_layout::FLASH_ADDRESS_SPACE) {
        problem(Severity::error, std::nullopt, "image_size", Fault::address_overflow,
                "the flash image would reach to " + offset_text(extent) +
                    ", past the 4 GiB that the devices address and a package header describes");
    }
}

void Planner::row(const Entry& e) {
    PlanRow row;
    row.entry = e;
    row.end = e.end();
    if (e.size && e.flash_name_ok)
        row.room = flash_layout::fit(0, *e.size, e.block_crc).room();
    if (e.start && e.size && !row.end) {
        problem(Severity::error, e.index, "size", Fault::address_overflow,
                e.label() + ": start " + hex_decimal(*e.start) + " plus size " +
                    std::to_string(*e.size) + " does not fit in 64 bits");
    }
    if (e.start && *e.start % FLASH_SECTOR != 0) {
        problem(Severity::warning, e.index, "alignment", Fault::unaligned,
                e.label() + ": start " + hex_address(*e.start) + " is not aligned to 4 KiB");
    }
    if (row.end && *row.end % FLASH_SECTOR != 0) {
        problem(Severity::warning, e.index, "alignment", Fault::unaligned,
                e.label() + ": end " + hex_address(*row.end) + " (size " + std::to_string(*e.size) +
                    ") is not aligned to 4 KiB");
    }
    if (e.block_crc && e.flash_name_ok && e.partition && e.partition->size() > 16) {
        problem(Severity::warning, e.index, "partition", Fault::name_cut,
                e.label() + ": the package header keeps only the first 16 bytes of the name");
    }
    if (e.block_crc && e.flash_name_ok && e.version && e.version->size() > 24) {
        problem(Severity::warning, e.index, "version", Fault::name_cut,
                e.label() + ": the package header keeps only the first 24 bytes of the version");
    }
    if (e.firmware) {
        FirmwareFile fw = source_(*e.firmware, false);
        row.firmware_state = fw.state;
        if (fw.state == FirmwareFile::State::missing) {
            problem(
                Severity::error, e.index, "firmware", Fault::firmware_file_missing,
                e.label() + ": the firmware " + platform::quoted(*e.firmware) + " does not exist");
        } else if (fw.state == FirmwareFile::State::unreadable) {
            problem(Severity::error, e.index, "firmware", Fault::firmware_file_unreadable,
                    e.label() + ": the firmware " + platform::quoted(*e.firmware) +
                        " cannot be read: " + fw.error);
        } else {
            firmware_checks(e, row, fw);
        }
    }
    r_.rows.push_back(std::move(row));
}

void Planner::firmware_checks(const Entry& e, PlanRow& row, const FirmwareFile& fw) {
    const uint64_t n = fw.size;
    row.firmware_size = n;
    const FirmwareForm form = firmware_form(fw.bytes.data(), fw.bytes.size());
    if (form != FirmwareForm::raw) {
        problem(
            Severity::warning, e.index, "firmware_form", firmware_form_fault(form),
            e.label() + ": " + platform::quoted(*e.firmware) + ": " + firmware_form_warning(form));
    }
    if (!e.flash_name_ok)
        return;
    if (e.block_crc)
        row.block_crc_size = flash_layout::block_crc_size(n);
    if (e.size) {
        Fit fit = flash_layout::fit(n, *e.size, e.block_crc);
        row.free = fit.free;
        if (!fit.fits) {
            std::string line =
                flash_layout::overflow_line(e.partition.value_or(""), n, fit, e.block_crc);
            const uint64_t fitting = flash_layout::fitting_partition_size(n, e.block_crc);
            problem(Severity::error, e.index, "overflow", Fault::overflow,
                    e.label() + ": the firmware " + platform::quoted(*e.firmware) + " needs " +
                        std::to_string(fit.need) + " bytes" +
                        (e.block_crc ? " in block-CRC form" : "") + ", more than the room of " +
                        fit.room_text() + " bytes (size " + std::to_string(*e.size) + " less " +
                        std::to_string(fit.reserved) + " for the header); a size of " +
                        bytes_text(fitting) + ", \"" + std::to_string(fitting / 1024) +
                        "K\", would fit; tarvik stops with " + platform::quoted(line));
        }
    }
    if (!e.block_crc)
        return;
    if (n > 0xFFFFFFFFu) {
        problem(Severity::error, e.index, "firmware", Fault::address_overflow,
                e.label() + ": the firmware " + platform::quoted(*e.firmware) + " has " +
                    std::to_string(n) + " bytes, more than a package header can describe");
    }
    if (fw.bytes.size() < BLOCK_CRC_BLOCK) {
        problem(Severity::error, e.index, "firmware", Fault::firmware_too_short,
                e.label() + ": the firmware " + platform::quoted(*e.firmware) + " has " +
                    bytes_text(n) +
                    ": tarvik cannot test a firmware shorter than 34 bytes for block CRCs");
        return;
    }
    uint16_t stored = static_cast<uint16_t>(fw.bytes[32] << 8 | fw.bytes[33]);
    if (crcFast(fw.bytes.data(), BLOCK_CRC_DATA) == stored) {
        problem(
            Severity::error, e.index, "block_crc", Fault::already_block_crc,
            e.label() + ": the firmware " + platform::quoted(*e.firmware) +
                " already starts in block-CRC form (bytes 32-33 hold the CRC-16 of bytes "
                "0-31); tarvik stops with " +
                platform::quoted("[Error]: " + *e.firmware + " please input a file without crc"));
    }
}

void Planner::pair_checks() {
    const auto& es = layout_.entries;
    size_t apps = 0;
    for (size_t j = 0; j < es.size(); ++j) {
        const Entry& b = es[j];
        if (b.app())
            ++apps;
        for (size_t i = 0; i < j; ++i) {
            const Entry& a = es[i];
            if (a.end() && b.end() && *a.size > 0 && *b.size > 0 && *a.start < *b.end() &&
                *b.start < *a.end()) {
                uint64_t from = std::max(*a.start, *b.start), to = std::min(*a.end(), *b.end());
                problem(Severity::warning, j, "overlap", Fault::overlap,
                        a.label() + " and " + b.label() + " overlap in " + hex_address(from) + "-" +
                            hex_address(to) + ": the later entry's bytes win there");
            }
        }
    }
    if (apps > 1) {
        problem(Severity::warning, std::nullopt, "app", Fault::several_apps,
                std::to_string(apps) +
                    " entries are named \"app\": the image name comes from the "
                    "last, and each writes an application image");
    }
}

// The names tarvik checks before it writes anything, by its own rules.
void Planner::output_checks() {
    for (const flash_layout::NameFault& f :
         flash_layout::output_name_faults(layout_.entries, layout_.file)) {
        const Fault fault = f.topic == "partition"  ? Fault::partition_name
                            : f.topic == "version"  ? Fault::version_name
                            : f.topic == "firmware" ? Fault::firmware_path
                                                    : Fault::output_name;
        r_.problems.push_back({Severity::error, f.entry, f.topic, f.message, fault});
    }
}

}  // namespace

bool PlanReport::tarvik_fails() const {
    return std::any_of(problems.begin(), problems.end(),
                       [](const Problem& p) { return p.severity == Severity::error; });
}

size_t PlanReport::warnings() const {
    return static_cast<size_t>(
        std::count_if(problems.begin(), problems.end(),
                      [](const Problem& p) { return p.severity == Severity::warning; }));
}

bool PlanReport::fails() const {
    return tarvik_fails() || (strict && warnings() > 0);
}

int PlanReport::exit_status() const {
    return fails() ? EXIT_FAILED : EXIT_OK;
}

PlanReport make_plan(const Layout& layout, const FirmwareSource& source, bool strict) {
    PlanReport report;
    report.strict = strict;
    Planner(layout, source, report).run();
    // The layout's own problems carry their places already.
    locate_problems(layout, report.problems, layout.problems.size());
    return report;
}

}  // namespace zoxtool
