/*
 * Works out from a parsed layout and its firmware files what tarvik would write and where it would
 * stop, without writing anything itself. make_plan runs a Planner once over an empty PlanReport:
 * it takes over the layout's own problems, judges each entry alone, then entries in pairs, then
 * the output names against the firmware names. The output checks read image_name and app_images
 * from the report, so those are filled in first. Findings gather in one problem list, and a single
 * error there decides tarvik_fails and the exit status.
 */
#include "zoxtool/plan.h"

#include <algorithm>
#include <limits>

#include "tarvik/block_crc.h"
#include "zoxtool/format.h"

namespace zoxtool {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// a - b as a signed number, saturated to the range of int64_t.
int64_t signed_diff(uint64_t a, uint64_t b) {
    // Subtracts the smaller from the larger so the unsigned result cannot wrap, then puts the sign
    // back: 4096 and 5000 give -904. The lower limit is -kMax, one above the type's minimum.
    if (a >= b)
        return a - b > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(a - b);
    return b - a > static_cast<uint64_t>(kMax) ? -kMax : -static_cast<int64_t>(b - a);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    // Compares before adding, because the sum itself would wrap to a small number and make an
    // enormous firmware seem to fit.
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
}

bool same_name(const std::string& a, const std::string& b) {
#ifdef _WIN32
    // Folds ASCII letters only; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
#else
    return a == b;
#endif
}

bool has_separator(const std::string& name) {
#ifdef _WIN32
    // A colon counts too, since a drive prefix such as C: also leads out of the working directory.
    return name.find_first_of("/\\:") != std::string::npos;
#else
    return name.find('/') != std::string::npos;
#endif
}

std::string q(const std::string& text) {
    return "\"" + text + "\"";
}

class Planner {
  public:
    Planner(const Layout& layout, const FirmwareSource& source, PlanReport& r)
        : layout_(layout), source_(source), r_(r) {}
    void run();

  private:
    // Puts the layout's file name before the message; entry is nullopt when the finding concerns
    // the layout as a whole.
    void problem(Severity s, std::optional<size_t> entry, const char* topic,
                 const std::string& message) {
        r_.problems.push_back({s, entry, topic, layout_.file + ": " + message});
    }
    void row(const Entry& e);
    void firmware_checks(const Entry& e, PlanRow& row, const FirmwareFile& fw);
    void pair_checks();
    void output_checks();

    const Layout& layout_;
    const FirmwareSource& source_;
    PlanReport& r_;
};

void Planner::run() {
    r_.file = layout_.file;
    // This assignment replaces the whole list, so it must come before the first call of problem().
    r_.problems = layout_.problems;
    // With a broken structure the entries are not judged, and the report carries the layout's
    // problems alone.
    if (!layout_.structure_ok)
        return;
    if (layout_.entries.empty()) {
        problem(Severity::error, std::nullopt, "section",
                "section is empty: tarvik has no partition to size the image by");
    }
    for (const Entry& e : layout_.entries) row(e);
    pair_checks();
    r_.image_size = image_size(layout_);
    // The size is optional; a known one above the int64_t maximum is still reported in image_size
    // beside the error.
    if (r_.image_size && *r_.image_size > static_cast<uint64_t>(kMax)) {
        problem(Severity::error, std::nullopt, "image_size",
                "the image size " + std::to_string(*r_.image_size) +
                    " is beyond what a file offset can reach");
    }
    r_.image_name = image_name(layout_);
    for (const Entry& e : layout_.entries) {
        // An app entry without a firmware or a version adds no application image name.
        if (e.app() && e.firmware && e.version) {
            r_.app_images.push_back(app_image_name(*e.firmware, *e.version));
        }
    }
    output_checks();
}

void Planner::row(const Entry& e) {
    PlanRow row;
    row.entry = e;
    row.end = e.end();
    // Room can be negative when the partition is smaller than its reserved bytes. firmware_checks
    // dereferences it under these same two conditions, so change them together.
    if (e.size && e.flash_name_ok)
        row.room = signed_diff(*e.size, reserved_bytes(e));
    // Start and size are both known here, so a missing end means that their sum overflowed.
    if (e.start && e.size && !row.end) {
        problem(Severity::error, e.index, "size",
                e.label() + ": start " + std::to_string(*e.start) + " plus size " +
                    std::to_string(*e.size) + " does not fit in 64 bits");
    }
    if (e.start && *e.start % FLASH_SECTOR != 0) {
        problem(Severity::warning, e.index, "alignment",
                e.label() + ": start " + hex_address(*e.start) + " is not aligned to 4 KiB");
    }
    if (row.end && *row.end % FLASH_SECTOR != 0) {
        problem(Severity::warning, e.index, "alignment",
                e.label() + ": end " + hex_address(*row.end) + " (size " + std::to_string(*e.size) +
                    ") is not aligned to 4 KiB");
    }
    if (e.block_crc && e.flash_name_ok && e.partition) {
        if (e.partition->empty()) {
            problem(Severity::error, e.index, "partition",
                    e.label() + ": empty partition name: quilver refuses to build its package");
        } else if (e.partition->size() > 16) {
            // A name of exactly 16 bytes passes; 17 is the first length that warns.
            problem(Severity::warning, e.index, "partition",
                    e.label() + ": the package header keeps only the first 16 bytes of the name");
        }
    }
    if (e.block_crc && e.flash_name_ok && e.version) {
        if (e.version->empty()) {
            problem(Severity::error, e.index, "version",
                    e.label() + ": empty version: quilver refuses to build its package");
        } else if (e.version->size() > 24) {
            problem(
                Severity::warning, e.index, "version",
                e.label() + ": the package header keeps only the first 24 bytes of the version");
        }
    }
    if (e.firmware) {
        FirmwareFile fw = source_(*e.firmware, false);
        row.firmware_state = fw.state;
        if (fw.state == FirmwareFile::State::missing) {
            problem(Severity::error, e.index, "firmware",
                    e.label() + ": the firmware " + q(*e.firmware) + " does not exist");
        } else if (fw.state == FirmwareFile::State::unreadable) {
            problem(
                Severity::error, e.index, "firmware",
                e.label() + ": the firmware " + q(*e.firmware) + " cannot be read: " + fw.error);
        } else {
            firmware_checks(e, row, fw);
        }
    }
    // Added even when the firmware is missing or unreadable, so rows holds one row per entry in
    // layout order.
    r_.rows.push_back(std::move(row));
}

void Planner::firmware_checks(const Entry& e, PlanRow& row, const FirmwareFile& fw) {
    const uint64_t n = fw.size;
    row.firmware_size = n;
    if (!e.flash_name_ok)
        return;
    // n stays the size of the file as given, while need is what it takes up in the partition,
    // which differs for a block-CRC entry.
    uint64_t need = n;
    if (e.block_crc) {
        need = block_crc_size64(n);
        row.block_crc_size = need;
    }
    if (e.size) {
        // With a size of 8192, 4096 bytes reserved and a need of 5000, the sum is 9096 and free is
        // -904; zero is an exact fit and passes.
        row.free = signed_diff(*e.size, saturating_add(need, reserved_bytes(e)));
        if (*row.free < 0) {
            std::string room = std::to_string(*row.room);
            std::string line = "[Error]: partition [" + e.partition.value_or("") + "] overflow, " +
                               std::to_string(n) +
                               (e.block_crc ? " ==> " + std::to_string(need) : "") + " > " + room +
                               "!";
            problem(Severity::error, e.index, "overflow",
                    e.label() + ": the firmware " + q(*e.firmware) + " needs " +
                        std::to_string(need) + " bytes" +
                        (e.block_crc ? " in block-CRC form" : "") + ", more than the room of " +
                        room + " bytes (size " + std::to_string(*e.size) + " less " +
                        std::to_string(reserved_bytes(e)) + " for the header); tarvik stops with " +
                        q(line));
        }
    }
    // The remaining checks concern the package header and the block CRCs, which a plain entry does
    // not have.
    if (!e.block_crc)
        return;
    // 4294967295 bytes is the largest length that passes. The checks go on afterwards, so one
    // firmware can collect several errors.
    if (n > 0xFFFFFFFFu) {
        problem(Severity::error, e.index, "firmware",
                e.label() + ": the firmware " + q(*e.firmware) + " has " + std::to_string(n) +
                    " bytes, more than a package header can describe");
    }
    // Measures the bytes at hand and not n, because the return here guards the reads of bytes 32
    // and 33 below.
    if (fw.bytes.size() < BLOCK_CRC_BLOCK) {
        problem(Severity::error, e.index, "firmware",
                e.label() + ": the firmware " + q(*e.firmware) + " has " + bytes_text(n) +
                    ": tarvik cannot test a firmware shorter than 34 bytes for block CRCs");
        return;
    }
    // The stored CRC has its high byte first: 0x12 then 0x34 reads as 0x1234.
    uint16_t stored = static_cast<uint16_t>(fw.bytes[32] << 8 | fw.bytes[33]);
    // Only the first block is tested, so a match there is enough to report the file.
    if (crcFast(fw.bytes.data(), BLOCK_CRC_DATA) == stored) {
        problem(Severity::error, e.index, "block_crc",
                e.label() + ": the firmware " + q(*e.firmware) +
                    " already starts in block-CRC form (bytes 32-33 hold the CRC-16 of bytes "
                    "0-31); tarvik stops with " +
                    q("[Error]: " + *e.firmware + " please input a file without crc"));
    }
}

// Takes each pair once, with i below j, and files the problem under the later entry j. The count
// of app entries is gathered on the same pass.
void Planner::pair_checks() {
    const auto& es = layout_.entries;
    size_t apps = 0;
    for (size_t j = 0; j < es.size(); ++j) {
        const Entry& b = es[j];
        if (b.app())
            ++apps;
        for (size_t i = 0; i < j; ++i) {
            const Entry& a = es[i];
            // Ends are exclusive: 0x1000-0x2000 and 0x2000-0x3000 only touch and do not overlap.
            // Empty entries are left out, since they cover no bytes. The end() tests come first
            // because the dereferences after them need start and size to be known.
            if (a.end() && b.end() && *a.size > 0 && *b.size > 0 && *a.start < *b.end() &&
                *b.start < *a.end()) {
                // The shared range runs from the later start to the earlier end: 0x1000-0x3000 and
                // 0x2000-0x4000 give 0x2000-0x3000.
                uint64_t from = std::max(*a.start, *b.start), to = std::min(*a.end(), *b.end());
                problem(Severity::warning, j, "overlap",
                        a.label() + " and " + b.label() + " overlap in " + hex_address(from) + "-" +
                            hex_address(to) + ": the later entry's bytes win there");
            }
            // Plain entries are skipped because only block-CRC ones get a partition file; on
            // Windows, names that differ just in letter case clash too.
            if (a.block_crc && b.block_crc && a.partition && b.partition &&
                same_name(*a.partition + "_firmware.bin", *b.partition + "_firmware.bin")) {
                problem(Severity::error, j, "partition",
                        a.label() + " and " + b.label() +
                            " are block-CRC partitions with the same name: they would share "
                            "the partition file " +
                            q(*b.partition + "_firmware.bin"));
            }
        }
    }
    if (apps > 1) {
        problem(Severity::warning, std::nullopt, "app",
                std::to_string(apps) +
                    " entries are named \"app\": the image name comes from the "
                    "last, and each writes an application image");
    }
}

void Planner::output_checks() {
    struct Output {
        std::string name, what;
    };
    // Each name is paired with a phrase that opens its message, so one loop can check every kind
    // of output.
    std::vector<Output> outputs{{r_.image_name, "the flash image name"}};
    for (const std::string& name : r_.app_images)
        outputs.push_back({name, "the application image name"});
    for (const Entry& e : layout_.entries) {
        if (e.block_crc && e.partition) {
            outputs.push_back(
                {*e.partition + "_firmware.bin", "the partition file name of " + e.label()});
        }
    }
    for (const Output& out : outputs) {
        if (has_separator(out.name)) {
            problem(
                Severity::error, std::nullopt, "output",
                out.what + " " + q(out.name) +
                    " holds a directory separator; tarvik writes only to the working directory");
        }
        for (const Entry& e : layout_.entries) {
            // Each output is held against the firmware of every entry, not just its own, and the
            // problem goes to the entry whose input would be lost.
            if (e.firmware && same_name(out.name, *e.firmware)) {
                problem(Severity::error, e.index, "output",
                        out.what + " " + q(out.name) + " is the firmware of " + e.label() +
                            ", which tarvik would overwrite or delete");
            }
        }
    }
}

}  // namespace

// Warnings do not count, but errors copied from the layout do.
bool PlanReport::tarvik_fails() const {
    return std::any_of(problems.begin(), problems.end(),
                       [](const Problem& p) { return p.severity == Severity::error; });
}

int PlanReport::exit_status() const {
    return tarvik_fails() ? EXIT_FAILED : EXIT_OK;
}

PlanReport make_plan(const Layout& layout, const FirmwareSource& source) {
    PlanReport report;
    // The Planner keeps references to all three arguments and lives only for this statement, so
    // report is complete when it is returned.
    Planner(layout, source, report).run();
    return report;
}

}  // namespace zoxtool
