#include "lib/check/image_check.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "lib/check/format.h"
#include "lib/check/partition_check.h"
#include "lib/check/plan.h"
#include "lib/checksum/vela_ota_utils.h"
#include "lib/layout/flash_layout.h"
#include "platform/path.h"

namespace sorva_core {

namespace {

std::string at(uint64_t offset) {
    return offset_text(offset);
}

// Where a partition's firmware lies in the image, for the ownership of bytes.
struct Region {
    // Half-open range: `end` is the first byte after the content, and begin == end means the entry
    // writes nothing.
    uint64_t begin = 0, end = 0;  // content written by tarvik (block-CRC: the whole partition)
    bool known = true;            // false: a plain partition whose firmware is unknown
};

// Holds references to the layout, the source and the report, and a bare pointer to the image, so
// it must not outlive them. An object serves one run, since contents() appends to regions_ without
// clearing it.
class ImageChecker {
  public:
    ImageChecker(const Layout& layout, const uint8_t* image, size_t size,
                 const FirmwareSource& source, bool keep, bool strict,
                 std::optional<uint64_t> flash_size, ImageReport& r)
        : layout_(layout),
          image_(image),
          size_(size),
          source_(source),
          keep_(keep),
          strict_(strict),
          flash_(flash_size),
          r_(r) {}
    void run();

  private:
    void configuration_problems();
    bool placed();
    void contents();
    void length();
    void blank_tail();
    std::optional<std::pair<size_t, uint64_t>> overwriter(size_t i) const;
    PartitionCheck partition(size_t i);
    void block_crc_partition(PartitionCheck& pc);
    void against_file(PartitionCheck& pc, const std::vector<uint8_t>& fw);
    void plain_partition(PartitionCheck& pc, const FirmwareFile& fw);
    void free_bytes();

    const Layout& layout_;
    const uint8_t* image_;
    size_t size_;
    const FirmwareSource& source_;
    bool keep_;
    bool strict_;
    std::optional<uint64_t> flash_;
    ImageReport& r_;
    // Both lists run parallel to layout_.entries and are filled by contents(); a block-CRC entry
    // leaves its plain_files_ slot default-made.
    std::vector<Region> regions_;
    std::vector<FirmwareFile> plain_files_;
};

// Records the first fault of a partition; later ones are ignored.
void fault(PartitionCheck& pc, Outcome o, Fault f, std::string message, uint64_t offset) {
    if (pc.outcome != Outcome::ok)
        return;
    pc.outcome = o;
    pc.fault = f;
    pc.message = std::move(message);
    pc.offset = offset;
}

// Order matters. placed() guards the later dereferences of entry starts and of the image size.
// contents() must precede length(), partition() and free_bytes(), which read its ranges, and
// free_bytes() indexes the finished partition list. A length fault does not stop the run, so a
// truncated image still gets a result for each partition.
void ImageChecker::run() {
    r_.image_length = size_;
    r_.strict = strict_;
    r_.flash_size = flash_;
    r_.length = {"length", Outcome::ok, "", std::nullopt};
    r_.gaps = {"gaps", Outcome::ok, "0xff between the partitions", std::nullopt};
    configuration_problems();
    if (!placed())
        return;
    contents();
    length();
    for (size_t i = 0; i < layout_.entries.size(); ++i) r_.partitions.push_back(partition(i));
    free_bytes();
    for (PartitionCheck& pc : r_.partitions) {
        if (pc.outcome != Outcome::ok)
            pc.firmware.clear();
    }
}

// The configuration's own problems, and the warnings its plan gives (overlaps, alignment,
// ...), which tarvik does not test but a strict check counts.
void ImageChecker::configuration_problems() {
    r_.problems = layout_.problems;
    const PlanReport plan = make_plan(layout_, source_);
    // The plan's list is taken to begin with the layout's own problems, so starting after them
    // avoids reporting those twice. Of the rest only warnings are added.
    for (size_t i = layout_.problems.size(); i < plan.problems.size(); ++i) {
        if (plan.problems[i].severity == Severity::warning)
            r_.problems.push_back(plan.problems[i]);
    }
    r_.hints = plan.hints;
}

// Whether the configuration places every partition and gives an image size; if not, the
// length check says why and nothing of the image is read.
bool ImageChecker::placed() {
    // Both failures below go into the length line, because no partition result exists yet that
    // could carry the reason.
    if (!layout_.locatable()) {
        r_.length = {"configuration", Outcome::unreadable,
                     "the configuration does not place every partition", std::nullopt,
                     Fault::config_unplaced};
        return false;
    }
    r_.image_size = image_size(layout_);
    if (!r_.image_size) {
        r_.length = {"configuration", Outcome::unreadable, "the configuration gives no image size",
                     std::nullopt, Fault::config_unplaced};
        return false;
    }
    r_.placed = true;
    return true;
}

// Each entry's content, as tarvik writes it, and the image length that follows from them.
void ImageChecker::contents() {
    const auto& es = layout_.entries;
    plain_files_.resize(es.size());
    // Starts from the configured image size and raises it wherever known content reaches further.
    // An entry of unknown content claims its whole partition, so its bytes are never called stray,
    // but it does not lengthen the image.
    uint64_t expected = *r_.image_size;
    for (size_t i = 0; i < es.size(); ++i) {
        const Entry& e = es[i];
        Region reg{*e.start, *e.start, true};
        if (e.block_crc) {
            reg.end = e.end().value_or(UINT64_MAX);
        } else {
            // Read once here and kept, because partition() later compares the same bytes with the
            // image.
            plain_files_[i] = source_(*e.firmware, true);
            if (plain_files_[i].state == FirmwareFile::State::ok) {
                uint64_t n = plain_files_[i].bytes.size();
                // Stops at UINT64_MAX instead of wrapping, which would put the end before the
                // start.
                reg.end = n > UINT64_MAX - reg.begin ? UINT64_MAX : reg.begin + n;
            } else {
                reg.end = e.end().value_or(UINT64_MAX);
                reg.known = false;
            }
        }
        if (reg.known)
            expected = std::max(expected, reg.end);
        regions_.push_back(reg);
    }
    r_.expected_length = expected;
}

// The image must hold tarvik's image, and a device's flash read back holds 0xFF after it.
void ImageChecker::length() {
    const uint64_t expected = r_.expected_length;
    // A flash too small for the image is reported before the dump's own length is looked at. Once
    // the dump is known to reach `expected`, a given flash size must match it exactly. With 0x6000
    // expected and a flash of 0x8000, a dump of 0x7000 is truncated, 0x8000 goes to blank_tail(),
    // and 0x9000 has trailing bytes; without a flash size all three go to blank_tail().
    if (flash_ && *flash_ < expected) {
        r_.length = {"length", Outcome::failed,
                     "the flash size " + bytes_text(*flash_) + " cannot hold tarvik's image of " +
                         layout_.file + ", " + bytes_text(expected),
                     *flash_, Fault::flash_too_small};
    } else if (size_ < expected) {
        r_.length = {"length", Outcome::unreadable,
                     "truncated: the image ends at " + at(size_) + ", tarvik's image of " +
                         layout_.file + " has " + bytes_text(expected),
                     size_, Fault::image_truncated};
    } else if (flash_ && size_ < *flash_) {
        r_.length = {
            "length", Outcome::unreadable,
            "truncated: the dump ends at " + at(size_) + ", the flash has " + bytes_text(*flash_),
            size_, Fault::image_truncated};
    } else if (flash_ && size_ > *flash_) {
        r_.length = {"length", Outcome::failed,
                     bytes_text(size_ - *flash_) + " after the flash's end at " + at(*flash_),
                     *flash_, Fault::trailing_bytes};
    } else if (size_ > expected) {
        blank_tail();
    } else {
        r_.length = {"length", Outcome::ok, bytes_text(expected), std::nullopt};
    }
}

// The bytes after tarvik's image, as far as the dump goes: erased flash, all 0xFF.
void ImageChecker::blank_tail() {
    // Called only when size_ exceeds the expected length, so the range is never empty or reversed.
    // The first byte that is not 0xFF decides, and r_.blank_tail is set only when there is none.
    const uint64_t expected = r_.expected_length;
    const uint8_t* hit =
        std::find_if(image_ + expected, image_ + size_, [](uint8_t v) { return v != 0xFF; });
    if (hit != image_ + size_) {
        const uint64_t off = static_cast<uint64_t>(hit - image_);
        r_.length = {"length", Outcome::failed,
                     "byte at " + at(off) + " after the image's end at " + at(expected) + " is " +
                         hex8(*hit) + ", not 0xff: the tail of the dump is not blank",
                     off, Fault::not_blank};
        return;
    }
    r_.blank_tail = size_ - expected;
    r_.length = {"length", Outcome::ok,
                 bytes_text(expected) + ", then " + bytes_text(r_.blank_tail) + " of 0xff to the " +
                     (flash_ ? "flash's" : "dump's") + " end at " + at(size_),
                 std::nullopt};
}

// A later entry that writes over this one's content leaves it damaged: the place where it
// starts to.
std::optional<std::pair<size_t, uint64_t>> ImageChecker::overwriter(size_t i) const {
    // Two half-open ranges overlap when each begins before the other ends; empty ones are ruled
    // out separately, since one lying inside another would pass that test. Content is compared,
    // not partition bounds, so an entry may start in the unused part of an earlier one. For
    // 0x0-0x2000 and a later 0x1000-0x1BB8 the place is 0x1000, the larger start. The first such
    // entry in configuration order is returned, not the one at the lowest address.
    const auto& es = layout_.entries;
    for (size_t j = i + 1; j < es.size(); ++j) {
        const Region &a = regions_[i], &b = regions_[j];
        if (b.known && a.begin < a.end && b.begin < b.end && a.begin < b.end && b.begin < a.end)
            return std::make_pair(j, std::max(a.begin, b.begin));
    }
    return std::nullopt;
}

// Entry `i` checked by its kind, unless a later entry overwrites it.
PartitionCheck ImageChecker::partition(size_t i) {
    PartitionCheck pc;
    pc.entry = layout_.entries[i];
    if (auto over = overwriter(i)) {
        fault(
            pc, Outcome::failed, Fault::overwritten,
            "overwritten by " + layout_.entries[over->first].label() + " from " + at(over->second),
            over->second);
    } else if (pc.entry.block_crc) {
        block_crc_partition(pc);
    } else {
        plain_partition(pc, plain_files_[i]);
    }
    return pc;
}

// The configured firmware file, when it exists, is the firmware the partition holds.
void ImageChecker::against_file(PartitionCheck& pc, const std::vector<uint8_t>& fw) {
    // Runs only after the block-CRC check has passed, so `fw` was recovered without a fault. A
    // missing file is a fault only with --strict, while one that exists but cannot be read always
    // is.
    const Entry& e = pc.entry;
    const uint64_t s = *e.start, end = *e.start + *e.size;
    FirmwareFile file = source_(*e.firmware, true);
    const std::string path = platform::quoted(*e.firmware);
    if (file.state == FirmwareFile::State::unreadable) {
        fault(pc, Outcome::unreadable, Fault::firmware_file_unreadable,
              "the firmware file " + path + " cannot be read: " + file.error, s);
        return;
    }
    if (file.state != FirmwareFile::State::ok) {
        pc.firmware_file = FirmwareComparison::missing;
        if (strict_) {
            fault(pc, Outcome::failed, Fault::firmware_file_missing,
                  "the firmware file " + path +
                      " does not exist, so only the header vouches for the firmware; --strict "
                      "wants every partition compared with its file",
                  s);
        }
        return;
    }
    // Sizes come first because std::mismatch with three iterators may read as many bytes from the
    // file as `fw` has. The fault is placed at the header's size field, since that is the stored
    // value in dispute.
    if (file.bytes.size() != fw.size()) {
        const uint64_t at = header_field_offset(end, VELA_OTA_OFF_SIZE_RAW);
        fault(pc, Outcome::failed, Fault::firmware_file_differs,
              "size_raw at " + offset_text(at) + " gives " + bytes_text(fw.size()) +
                  " of firmware, but the firmware file " + path + " has " +
                  std::to_string(file.bytes.size()),
              at);
        return;
    }
    auto diff = std::mismatch(fw.begin(), fw.end(), file.bytes.begin());
    if (diff.first != fw.end()) {
        uint64_t i = static_cast<uint64_t>(diff.first - fw.begin());
        // Image positions count the two CRC bytes after each 32 of firmware, so byte 999 lies 999
        // / 32 * 34 + 999 % 32 = 1061 bytes from the partition's start.
        uint64_t off = s + flash_layout::block_crc_offset(i);
        fault(pc, Outcome::failed, Fault::firmware_file_differs,
              "the firmware differs from the firmware file " + path + " at its byte " +
                  std::to_string(i) + ", " + offset_text(off),
              off);
        return;
    }
    pc.firmware_file = FirmwareComparison::same;
}

void ImageChecker::block_crc_partition(PartitionCheck& pc) {
    const Entry& e = pc.entry;
    BlockCrcReport b =
        check_block_crc_partition(image_, size_, *e.start, *e.size, e.partition, e.version);
    // Copied before the outcome is tested, so a failed partition still shows the header and damage
    // that were found.
    pc.has_header = b.has_header;
    pc.header = b.header;
    pc.firmware_size = b.firmware_size;
    pc.firmware_hash = b.firmware_hash;
    pc.damaged = std::move(b.damaged);
    if (b.outcome != Outcome::ok) {
        fault(pc, b.outcome, b.fault, b.message, *b.offset);
        return;
    }
    against_file(pc, b.firmware);
    if (pc.outcome != Outcome::ok)
        return;
    const vela_ota_zox_hdr& h = b.header;
    // `version` is passed with its array size, so a version that fills it without a zero byte is
    // not read past the end.
    pc.message = "firmware of " + bytes_text(b.firmware.size()) + ", hash " +
                 hex32(*b.firmware_hash) + ", version " +
                 field_text(reinterpret_cast<const uint8_t*>(h.version), sizeof h.version) +
                 (pc.firmware_file == FirmwareComparison::same
                      ? ", same as " + platform::quoted(*e.firmware)
                      : "; the firmware file " + platform::quoted(*e.firmware) +
                            " does not exist, so only the header vouches for it");
    // Moved last, because the message above still needs its size.
    if (keep_)
        pc.firmware = std::move(b.firmware);
}

void ImageChecker::plain_partition(PartitionCheck& pc, const FirmwareFile& fw) {
    const Entry& e = pc.entry;
    const uint64_t s = *e.start, S = *e.size;
    const std::string path = platform::quoted(*e.firmware);
    // Unreadable even without --strict, unlike a block-CRC partition, which still has its header
    // to go by.
    if (fw.state == FirmwareFile::State::missing) {
        fault(pc, Outcome::unreadable, Fault::firmware_file_missing,
              "the firmware file " + path +
                  " does not exist: a plain partition can only be compared with it",
              s);
        return;
    }
    if (fw.state == FirmwareFile::State::unreadable) {
        fault(pc, Outcome::unreadable, Fault::firmware_file_unreadable,
              "the firmware file " + path + " cannot be read: " + fw.error, s);
        return;
    }
    const uint64_t n = fw.bytes.size();
    const flash_layout::Fit fit = flash_layout::fit(n, S, false);
    if (!fit.fits) {
        fault(pc, Outcome::failed, Fault::firmware_too_large,
              "the firmware file " + path + " has " + bytes_text(n) +
                  ", more than the partition's room (size " + std::to_string(S) + " less " +
                  std::to_string(fit.reserved) + ")",
              s);
        return;
    }
    // Written as a subtraction after s > size_ is ruled out, so a huge start cannot wrap s + n
    // round to a small number. It also keeps the comparison below inside the image.
    if (s > size_ || n > size_ - s) {
        fault(
            pc, Outcome::unreadable, Fault::image_truncated,
            "truncated: the image ends at " + at(size_) + ", inside the firmware of the partition",
            size_);
        return;
    }
    auto diff = std::mismatch(fw.bytes.begin(), fw.bytes.end(), image_ + s);
    if (diff.first != fw.bytes.end()) {
        uint64_t i = static_cast<uint64_t>(diff.first - fw.bytes.begin());
        fault(pc, Outcome::failed, Fault::firmware_file_differs,
              "the partition differs from the firmware file " + path + " at its byte " +
                  std::to_string(i) + ", " + at(s + i),
              s + i);
        return;
    }
    pc.firmware_size = n;
    // File and image bytes are equal by now, so digests of the file stand for the partition too.
    pc.digests = digests_of(fw.bytes.data(), n);
    pc.firmware_hash = pc.digests->fnv1a;
    pc.firmware_file = FirmwareComparison::same;
    pc.message = "the firmware file " + path + ", " + bytes_text(n) + ", unchanged; FNV-1a " +
                 hex32(pc.digests->fnv1a) + ", CRC-32 " + hex32(pc.digests->crc32) + ", SHA-256 " +
                 sha256_hex(pc.digests->sha256);
    if (keep_)
        pc.firmware = fw.bytes;
}

// Every byte that no entry's content covers must be 0xFF. The image is cut at every
// region and partition boundary, so each piece is wholly inside or outside each of them.
void ImageChecker::free_bytes() {
    // Bytes past the expected length belong to length(), and bytes past the image do not exist.
    const uint64_t limit = std::min<uint64_t>(size_, r_.expected_length);
    const auto& es = layout_.entries;
    // With 3000 bytes of plain firmware in 0x0-0x2000 and block-CRC partitions at 0x2000-0x4000
    // and 0x5000-0x6000, the cuts are 0, 3000, 0x2000, 0x4000, 0x5000 and 0x6000. Only 3000-0x2000
    // (an unused part) and 0x4000-0x5000 (a gap) are searched. An empty image leaves the single
    // cut 0 and no piece.
    std::vector<uint64_t> cuts{0, limit};
    for (size_t i = 0; i < es.size(); ++i) {
        for (uint64_t c :
             {regions_[i].begin, regions_[i].end, *es[i].start, es[i].end().value_or(UINT64_MAX)}) {
            if (c < limit)
                cuts.push_back(c);
        }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (size_t c = 0; c + 1 < cuts.size(); ++c) {
        const uint64_t a = cuts[c], b = cuts[c + 1];
        bool covered = false;
        std::optional<size_t> owner;
        // Testing `a` alone is enough, as no boundary lies inside a piece. Where partitions
        // overlap, the last one listed becomes the owner.
        for (size_t i = 0; i < es.size(); ++i) {
            if (regions_[i].begin <= a && a < regions_[i].end)
                covered = true;
            if (*es[i].start <= a && a < es[i].end().value_or(UINT64_MAX))
                owner = i;
        }
        if (covered)
            continue;
        PartitionCheck* pc = owner ? &r_.partitions[*owner] : nullptr;
        // Pieces come in ascending order, so a line that is still OK gets its lowest stray byte,
        // and one already at fault is not searched again.
        if (pc ? pc->outcome != Outcome::ok : r_.gaps.outcome != Outcome::ok)
            continue;
        const uint8_t* hit =
            std::find_if(image_ + a, image_ + b, [](uint8_t v) { return v != 0xFF; });
        if (hit == image_ + b)
            continue;
        uint64_t off = static_cast<uint64_t>(hit - image_);
        if (pc != nullptr) {
            fault(*pc, Outcome::failed, Fault::not_blank,
                  "byte at " + at(off) + " in the unused part of the partition is " + hex8(*hit) +
                      ", not 0xff",
                  off);
            pc->firmware.clear();
        } else {
            r_.gaps = {
                "gaps", Outcome::failed,
                "byte at " + at(off) + " between the partitions is " + hex8(*hit) + ", not 0xff",
                off, Fault::not_blank};
        }
    }
}

}  // namespace

const char* comparison_name(FirmwareComparison c) {
    switch (c) {
        case FirmwareComparison::same:
            return "same";
        case FirmwareComparison::missing:
            return "missing";
        case FirmwareComparison::none:
            break;
    }
    return "";
}

Outcome ImageReport::outcome() const {
    // Skipped and warning lines do not fail an image, so they end as ok. Problems of the
    // configuration count only with `strict`; otherwise they are listed without being counted
    // here.
    Outcome o = worse(length.outcome, gaps.outcome);
    for (const PartitionCheck& pc : partitions) o = worse(o, pc.outcome);
    if (strict && !problems.empty())
        o = worse(o, Outcome::failed);
    return o == Outcome::skipped || o == Outcome::warning ? Outcome::ok : o;
}

ImageReport check_image(const Layout& layout, const uint8_t* image, size_t size,
                        const FirmwareSource& source, bool keep_firmware, bool strict,
                        std::optional<uint64_t> flash_size) {
    ImageReport report;
    ImageChecker(layout, image, size, source, keep_firmware, strict, flash_size, report).run();
    return report;
}

}  // namespace sorva_core
