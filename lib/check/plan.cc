#include "lib/check/plan.h"

#include <algorithm>
#include <limits>
#include <map>

#include "lib/block_crc/block_crc.h"
#include "lib/check/firmware_form.h"
#include "lib/check/format.h"
#include "platform/path.h"

namespace sorva_core {

namespace {

using flash_layout::Fit;

// Holds references to the layout, the source and the report, so those must outlive it; make_plan
// uses it as a temporary within one statement. The report is built in place.
class Planner {
  public:
    Planner(const Layout& layout, const FirmwareSource& source, PlanReport& r)
        : layout_(layout), source_(source), r_(r) {}
    void run();

  private:
    // Puts the configuration's file name before the message, so callers pass only what follows it.
    // `entry` is empty for a problem that belongs to no single entry. The count keeps its default,
    // one; pair_checks overwrites it for its summary line.
    void problem(Severity s, std::optional<size_t> entry, const char* topic, Fault fault,
                 const std::string& message) {
        r_.problems.push_back({s, entry, topic, layout_.file + ": " + message, fault});
    }
    void row(const Entry& e);
    void firmware_checks(const Entry& e, PlanRow& row, const FirmwareFile& fw);
    void pair_checks();
    void output_checks();
    void extent_check();

    // Each firmware file is read once, however many entries name it.
    const FirmwareFile& firmware(const std::string& path) {
        // std::map leaves its elements in place when others are inserted, so the reference
        // returned stays valid while later entries add their own files.
        auto it = read_.find(path);
        if (it == read_.end())
            it = read_.emplace(path, source_(path, false)).first;
        return it->second;
    }

    const Layout& layout_;
    const FirmwareSource& source_;
    PlanReport& r_;
    std::map<std::string, FirmwareFile> read_;
};

void Planner::run() {
    r_.file = layout_.file;
    // Copied before anything is added, so the first layout_.problems.size() elements are the
    // layout's. cap_warnings here and locate_problems in make_plan are given that number as a
    // bound.
    r_.problems = layout_.problems;
    // Without a sound structure the entries are not looked at: the report then holds the file name
    // and the layout's problems, with no rows, names or image size.
    if (!layout_.structure_ok)
        return;
    if (layout_.entries.empty()) {
        problem(Severity::error, std::nullopt, "section", Fault::empty_section,
                "section is empty: tarvik has no partition to size the image by");
    }
    for (const Entry& e : layout_.entries) row(e);
    pair_checks();
    r_.image_size = image_size(layout_);
    // Needs the rows and the image size set above: without the size it returns at once, and
    // without the rows it sees no firmware.
    extent_check();
    r_.image_name = image_name(layout_);
    r_.app_images = flash_layout::app_image_names(layout_.entries);
    output_checks();
    // Comes after the checks, since a warning added later would escape the count.
    cap_warnings(r_.problems, layout_.problems.size(), layout_.file);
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
        // The firmware's size is passed as 0 when it is unknown. An end that comes back empty
        // counts as UINT64_MAX below, so it is reported rather than skipped.
        std::optional<uint64_t> end =
            flash_layout::content_end(row.entry, row.firmware_size.value_or(0));
        extent = std::max(extent, end.value_or(UINT64_MAX));
    }
    // An image that ends exactly at the limit is accepted; one byte more is an error.
    if (extent > flash_layout::FLASH_ADDRESS_SPACE) {
        problem(Severity::error, std::nullopt, "image_size", Fault::address_overflow,
                "the flash image would reach to " + offset_text(extent) +
                    ", past the 4 GiB that the devices address and a package header describes");
    }
}

// Fills one row and reports what the entry shows by itself, leaving comparisons between entries to
// pair_checks. There is no early return, so r_.rows stays in step with the layout's entries
// whatever is wrong with one of them.
void Planner::row(const Entry& e) {
    PlanRow row;
    row.entry = e;
    row.end = e.end();
    // With an empty firmware fit() gives the bare room: a size of 8K leaves 8192 - 102 = 8090
    // bytes in a block-CRC partition and 8192 - 96 = 8096 in a plain one. A wrong flash name
    // leaves open which of the two applies, so the room stays empty.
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
    // A known end means that start and size are known too, so *e.size can be read in the message.
    if (row.end && *row.end % FLASH_SECTOR != 0) {
        problem(Severity::warning, e.index, "alignment", Fault::unaligned,
                e.label() + ": end " + hex_address(*row.end) + " (size " + std::to_string(*e.size) +
                    ") is not aligned to 4 KiB");
    }
    // A name of exactly 16 bytes is kept whole and gives no warning, as does a version of 24 bytes
    // below.
    if (e.block_crc && e.flash_name_ok && e.partition && e.partition->size() > 16) {
        problem(Severity::warning, e.index, "partition", Fault::name_cut,
                e.label() + ": the package header keeps only the first 16 bytes of the name");
    }
    if (e.block_crc && e.flash_name_ok && e.version && e.version->size() > 24) {
        problem(Severity::warning, e.index, "version", Fault::name_cut,
                e.label() + ": the package header keeps only the first 24 bytes of the version");
    }
    // An entry without a firmware keeps the row's initial state, missing, with no size, and
    // nothing is reported about it here.
    if (e.firmware) {
        const FirmwareFile& fw = firmware(*e.firmware);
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
    if (starts_in_block_crc_form(fw.bytes.data(), fw.bytes.size())) {
        problem(Severity::error, e.index, "block_crc", Fault::already_block_crc,
                e.label() + ": the firmware " + platform::quoted(*e.firmware) +
                    " already starts in block-CRC form (bytes 32-33 hold the CRC-16 of bytes "
                    "0-31); tarvik stops with " +
                    platform::quoted(flash_layout::already_block_crc_line(*e.firmware)));
    }
}

// Overlaps are listed in the order of the later entry, then the earlier one, as a person
// reads the list; past the first WARNINGS_LISTED pairs they are only counted. A list of
// 100,000 partitions that all lie on one another has five billion pairs, so they are
// counted without being visited, and only entries that overlap an earlier one are walked.
void Planner::pair_checks() {
    const auto& es = layout_.entries;
    size_t apps = 0;
    for (const Entry& e : es) {
        if (e.app())
            ++apps;
    }
    std::vector<size_t> placed;  // entries with a start, an end and some bytes
    for (size_t i = 0; i < es.size(); ++i) {
        if (es[i].end() && *es[i].size > 0)
            placed.push_back(i);
    }
    // Pairs that lie apart: the earlier-ending one ends at or before the other's start
    // (never both ways, as neither is empty). Every other pair overlaps.
    std::vector<uint64_t> ends, starts;
    for (size_t i : placed) {
        ends.push_back(*es[i].end());
        starts.push_back(*es[i].start);
    }
    std::sort(ends.begin(), ends.end());
    const uint64_t n = placed.size();
    uint64_t apart = 0;
    for (size_t i : placed) {
        // upper_bound also counts ends equal to the start, so partitions that only touch lie
        // apart. An entry does not count itself, as its end is past its start. For 0-0x2000,
        // 0x1000-0x3000 and 0x3000-0x4000 the counts are 0, 0 and 2, which leaves 3 - 2 = 1
        // overlap.
        apart += static_cast<uint64_t>(std::upper_bound(ends.begin(), ends.end(), *es[i].start) -
                                       ends.begin());
    }
    const uint64_t overlaps = n * (n - (n > 0 ? 1 : 0)) / 2 - apart;

    // The highest end among the earlier entries that start below a given address, kept
    // as a prefix maximum over the sorted starts (a Fenwick tree).
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    std::vector<uint64_t> highest_end(starts.size() + 1, 0);
    // The number of distinct starts below `address` is also the tree index of the last of them,
    // because the tree's nodes are numbered from 1.
    auto starts_below = [&](uint64_t address) {
        return static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), address) -
                                   starts.begin());
    };
    // A count stands for two pairs or more: one more is listed instead.
    const uint64_t quota = overlaps == WARNINGS_LISTED + 1 ? overlaps : WARNINGS_LISTED;
    uint64_t listed = 0;
    for (size_t k = 0; k < placed.size() && listed < quota && listed < overlaps; ++k) {
        const Entry& b = es[placed[k]];
        uint64_t reach = 0;
        // Clearing the lowest set bit moves to the node before the range just read: from 6 the
        // walk reads nodes 6 and 4, then ends at 0.
        for (size_t at = starts_below(*b.end()); at > 0; at &= at - 1)
            reach = std::max(reach, highest_end[at]);
        // An earlier entry that starts below b's end and ends past b's start overlaps b. So the
        // inner walk lists at least one pair each time it runs, and it runs at most `quota` times.
        if (reach > *b.start) {
            for (size_t m = 0; m < k && listed < quota; ++m) {
                const Entry& a = es[placed[m]];
                if (*a.start < *b.end() && *b.start < *a.end()) {
                    uint64_t from = std::max(*a.start, *b.start), to = std::min(*a.end(), *b.end());
                    problem(Severity::warning, b.index, "overlap", Fault::overlap,
                            a.label() + " and " + b.label() + " overlap in " + hex_address(from) +
                                "-" + hex_address(to) + ": the later entry's bytes win there");
                    ++listed;
                }
            }
        }
        // b enters the tree after its own query, so a query sees earlier entries only. at & (~at +
        // 1) is the lowest set bit: in a tree of 8 nodes an update at 3 goes on to 4 and 8.
        for (size_t at = starts_below(*b.start) + 1; at < highest_end.size(); at += at & (~at + 1))
            highest_end[at] = std::max(highest_end[at], *b.end());
    }
    if (overlaps > listed) {
        problem(Severity::warning, std::nullopt, "overlap", Fault::overlap,
                std::to_string(overlaps - listed) +
                    " more pairs of overlapping partitions are not listed");
        // Lets warnings() add up to the full number of pairs although one line stands for several.
        r_.problems.back().count = overlaps - listed;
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
        // The message goes in as it comes, without the prefix problem() would add, since
        // output_name_faults is given the file itself. A topic other than the three named becomes
        // output_name.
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

// Adds up the counts rather than the lines: ten listed warnings and a line that counts 40 more
// give 50.
size_t PlanReport::warnings() const {
    uint64_t n = 0;
    for (const Problem& p : problems) {
        if (p.severity == Severity::warning)
            n += p.count;
    }
    return static_cast<size_t>(n);
}

// Strictness weighs on the result here and not in tarvik_fails(), so a report can fail while
// tarvik itself would go through.
bool PlanReport::fails() const {
    return tarvik_fails() || (strict && warnings() > 0);
}

int PlanReport::exit_status() const {
    return fails() ? EXIT_FAILED : EXIT_OK;
}

PlanReport make_plan(const Layout& layout, const FirmwareSource& source, bool strict) {
    PlanReport report;
    // Strictness leaves the list of problems as it is; fails() reads it later.
    report.strict = strict;
    Planner(layout, source, report).run();
    // The layout's own problems carry their places already.
    locate_problems(layout, report.problems, layout.problems.size());
    return report;
}

}  // namespace sorva_core
