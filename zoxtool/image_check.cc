#include "zoxtool/image_check.h"

#include <algorithm>
#include <cstring>

#include "quilver/vela_ota_utils.h"
#include "platform/path.h"
#include "tarvik/block_crc.h"
#include "zoxtool/format.h"

namespace zoxtool {

namespace {

constexpr uint8_t kMagic[4] = {'Z', 'O', 'X', 0};

std::string at(uint64_t offset) {
    return "offset " + std::to_string(offset);
}
uint64_t round_up16(uint64_t n) {
    return (n + 15) / 16 * 16;
}

uint16_t stored_crc(const uint8_t* block) {
    return static_cast<uint16_t>(block[BLOCK_CRC_DATA] << 8 | block[BLOCK_CRC_DATA + 1]);
}

// A fixed-size header text field as quilver fills it from `text`: at most `n` bytes, the
// rest zero.
std::vector<uint8_t> field_of(const std::string& text, size_t n) {
    std::vector<uint8_t> f(n, 0);
    std::memcpy(f.data(), text.data(), std::min(n, text.size()));
    return f;
}

// Where a partition's firmware lies in the image, for the ownership of bytes.
struct Region {
    uint64_t begin = 0, end = 0;  // content written by tarvik (block-CRC: the whole partition)
    bool known = true;            // false: a plain partition whose firmware is unknown
};

class ImageChecker {
  public:
    ImageChecker(const Layout& layout, const uint8_t* image, size_t size,
                 const FirmwareSource& source, bool keep, ImageReport& r)
        : layout_(layout), image_(image), size_(size), source_(source), keep_(keep), r_(r) {}
    void run();

  private:
    void block_crc_partition(PartitionCheck& pc);
    void plain_partition(PartitionCheck& pc, const FirmwareFile& fw);
    void free_bytes();

    const Layout& layout_;
    const uint8_t* image_;
    size_t size_;
    const FirmwareSource& source_;
    bool keep_;
    ImageReport& r_;
    std::vector<Region> regions_;
    std::vector<FirmwareFile> plain_files_;
};

// Records the first fault of a partition; later ones are ignored.
void fault(PartitionCheck& pc, Outcome o, std::string message, uint64_t offset) {
    if (pc.outcome != Outcome::ok)
        return;
    pc.outcome = o;
    pc.message = std::move(message);
    pc.offset = offset;
}

void ImageChecker::run() {
    r_.image_length = size_;
    r_.length = {"length", Outcome::ok, "", std::nullopt};
    r_.gaps = {"gaps", Outcome::ok, "0xff between the partitions", std::nullopt};
    r_.problems = layout_.problems;
    if (!layout_.locatable()) {
        r_.length = {"configuration", Outcome::unreadable,
                     "the configuration does not place every partition", std::nullopt};
        return;
    }
    r_.image_size = image_size(layout_);
    if (!r_.image_size) {
        r_.length = {"configuration", Outcome::unreadable, "the configuration gives no image size",
                     std::nullopt};
        return;
    }
    r_.placed = true;

    // Each entry's content, as tarvik writes it.
    const auto& es = layout_.entries;
    plain_files_.resize(es.size());
    uint64_t expected = *r_.image_size;
    for (size_t i = 0; i < es.size(); ++i) {
        const Entry& e = es[i];
        Region reg{*e.start, *e.start, true};
        if (e.block_crc) {
            reg.end = e.end().value_or(UINT64_MAX);
        } else {
            plain_files_[i] = source_(*e.firmware, true);
            if (plain_files_[i].state == FirmwareFile::State::ok) {
                uint64_t n = plain_files_[i].bytes.size();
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
    if (size_ < expected) {
        r_.length = {"length", Outcome::unreadable,
                     "truncated: the image ends at " + at(size_) + ", tarvik's image of " +
                         layout_.file + " has " + bytes_text(expected),
                     size_};
    } else if (size_ > expected) {
        r_.length = {"length", Outcome::failed,
                     bytes_text(size_ - expected) + " after the image's end at " + at(expected),
                     expected};
    } else {
        r_.length = {"length", Outcome::ok, bytes_text(expected), std::nullopt};
    }

    for (size_t i = 0; i < es.size(); ++i) {
        PartitionCheck pc;
        pc.entry = es[i];
        // A later entry that writes over this one's content leaves it damaged.
        for (size_t j = i + 1; j < es.size(); ++j) {
            const Region &a = regions_[i], &b = regions_[j];
            if (b.known && a.begin < a.end && b.begin < b.end && a.begin < b.end &&
                b.begin < a.end) {
                uint64_t from = std::max(a.begin, b.begin);
                fault(pc, Outcome::failed, "overwritten by " + es[j].label() + " from " + at(from),
                      from);
                break;
            }
        }
        if (pc.outcome == Outcome::ok) {
            if (pc.entry.block_crc) {
                block_crc_partition(pc);
            } else {
                plain_partition(pc, plain_files_[i]);
            }
        }
        r_.partitions.push_back(std::move(pc));
    }
    free_bytes();
    for (PartitionCheck& pc : r_.partitions) {
        if (pc.outcome != Outcome::ok)
            pc.firmware.clear();
    }
}

void ImageChecker::block_crc_partition(PartitionCheck& pc) {
    const Entry& e = pc.entry;
    const uint64_t s = *e.start, S = *e.size;
    if (S < flash_layout::BLOCK_CRC_HEADER_ROOM) {
        fault(pc, Outcome::failed,
              "size " + std::to_string(S) +
                  " cannot hold the 102-byte header of a block-CRC "
                  "partition",
              s);
        return;
    }
    if (!e.end() || *e.end() > size_) {
        fault(pc, Outcome::unreadable,
              "truncated: the image ends at " + at(size_) + ", inside the partition " +
                  hex_address(s) + "-" + hex_address(s + S),
              size_);
        return;
    }
    const uint8_t* p = image_ + s;
    const uint64_t h0 = S - flash_layout::BLOCK_CRC_HEADER_ROOM;  // the header's blocks start here
    auto header_at = [&](uint64_t field) { return s + h0 + field / 32 * 34 + field % 32; };

    uint8_t raw[VELA_OTA_HDR_SIZE];
    for (size_t k = 0; k < 3; ++k) {
        const uint8_t* block = p + h0 + k * BLOCK_CRC_BLOCK;
        uint16_t crc = crcFast(block, BLOCK_CRC_DATA);
        if (crc != stored_crc(block)) {
            fault(pc, Outcome::failed,
                  "header block " + std::to_string(k) + " at " + at(s + h0 + k * 34) + ": CRC-16 " +
                      hex16(stored_crc(block)) + " stored, its data give " + hex16(crc),
                  s + h0 + k * 34);
            return;
        }
        std::memcpy(raw + k * 32, block, 32);
    }
    const vela_ota_zox_hdr h = vela_ota_hdr_decode(raw);
    pc.has_header = true;
    pc.header = h;
    if (std::memcmp(h.magic, kMagic, 4) != 0) {
        fault(pc, Outcome::failed,
              "header magic at " + at(header_at(0)) + " is " + hex_bytes(h.magic, 4) +
                  ", not \"ZOX\" and a zero byte",
              header_at(0));
        return;
    }
    uint32_t info = vela_ota_calc_crc32(0, raw, VELA_OTA_HDR_CRC_SPAN);
    if (info != h.info_crc32) {
        fault(pc, Outcome::failed,
              "header info_crc32 at " + at(header_at(92)) + " is " + hex32(h.info_crc32) +
                  ", but the header's bytes 0-91 give " + hex32(info),
              header_at(92));
        return;
    }
    if (h.algo != 0) {
        fault(pc, Outcome::failed,
              "header algo at " + at(header_at(4)) + " is " + hex32(h.algo) +
                  ": tarvik's packages are uncompressed and unenciphered (0)",
              header_at(4));
        return;
    }
    if (h.size_package != round_up16(h.size_raw)) {
        fault(pc, Outcome::failed,
              "header size_package at " + at(header_at(88)) + " is " +
                  std::to_string(h.size_package) + ", not size_raw " + std::to_string(h.size_raw) +
                  " filled to a multiple of 16 (" + std::to_string(round_up16(h.size_raw)) + ")",
              header_at(88));
        return;
    }
    auto name = field_of(*e.partition, sizeof h.name);
    if (std::memcmp(h.name, name.data(), name.size()) != 0) {
        fault(pc, Outcome::failed,
              "header name at " + at(header_at(12)) + " is " +
                  field_text(reinterpret_cast<const uint8_t*>(h.name), sizeof h.name) +
                  ", not the partition's name " + platform::quoted(*e.partition),
              header_at(12));
        return;
    }
    auto version = field_of(*e.version, sizeof h.version);
    if (std::memcmp(h.version, version.data(), version.size()) != 0) {
        fault(pc, Outcome::failed,
              "header version at " + at(header_at(28)) + " is " +
                  field_text(reinterpret_cast<const uint8_t*>(h.version), sizeof h.version) +
                  ", not the configured version " + platform::quoted(*e.version),
              header_at(28));
        return;
    }
    const uint64_t need = flash_layout::block_crc_size(h.size_raw);
    if (need > h0) {
        fault(pc, Outcome::failed,
              "header size_raw at " + at(header_at(84)) + " is " + std::to_string(h.size_raw) +
                  ", whose block-CRC form of " + std::to_string(need) +
                  " bytes does not fit before the header (" + bytes_text(h0) + ")",
              header_at(84));
        return;
    }

    // The data part: block by block, gathering the firmware.
    std::vector<uint8_t> fw;
    fw.reserve(h.size_raw);
    const uint64_t blocks = need / BLOCK_CRC_BLOCK;
    for (uint64_t k = 0; k < blocks; ++k) {
        const uint8_t* block = p + k * BLOCK_CRC_BLOCK;
        uint16_t crc = crcFast(block, BLOCK_CRC_DATA);
        if (crc != stored_crc(block)) {
            fault(pc, Outcome::failed,
                  "block " + std::to_string(k) + " at " + at(s + k * 34) + ": CRC-16 " +
                      hex16(stored_crc(block)) + " stored, its data give " + hex16(crc),
                  s + k * 34);
            return;
        }
        size_t take = static_cast<size_t>(std::min<uint64_t>(32, h.size_raw - fw.size()));
        fw.insert(fw.end(), block, block + take);
        for (size_t b = take; b < BLOCK_CRC_DATA; ++b) {
            if (block[b] != 0xFF) {
                uint64_t off = s + k * 34 + b;
                fault(pc, Outcome::failed,
                      "byte at " + at(off) + " after the firmware's end in its last block is " +
                          hex8(block[b]) + ", not 0xff",
                      off);
                return;
            }
        }
    }
    for (uint64_t i = need; i < h0; ++i) {
        if (p[i] != 0xFF) {
            fault(pc, Outcome::failed,
                  "byte at " + at(s + i) + " between the firmware and the header is " + hex8(p[i]) +
                      ", not 0xff",
                  s + i);
            return;
        }
    }
    uint32_t hash = vela_ota_calc_hash(VELA_OTA_FNV_OFFSET_BASIS, fw.data(), fw.size());
    pc.firmware_size = fw.size();
    pc.firmware_hash = hash;
    if (hash != h.hash) {
        fault(pc, Outcome::failed,
              "header hash at " + at(header_at(80)) + " is " + hex32(h.hash) +
                  ", but the firmware in the partition gives " + hex32(hash),
              header_at(80));
        return;
    }
    uint32_t crc = vela_ota_calc_crc32(0, fw.data(), fw.size());
    const uint8_t ff[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    crc = vela_ota_calc_crc32(crc, ff, round_up16(fw.size()) - fw.size());
    if (crc != h.crc32) {
        fault(pc, Outcome::failed,
              "header crc32 at " + at(header_at(76)) + " is " + hex32(h.crc32) +
                  ", but the firmware filled with 0xff to " + bytes_text(round_up16(fw.size())) +
                  " gives " + hex32(crc),
              header_at(76));
        return;
    }

    FirmwareFile file = source_(*e.firmware, true);
    if (file.state == FirmwareFile::State::unreadable) {
        fault(pc, Outcome::unreadable,
              "the firmware file " + platform::quoted(*e.firmware) + " cannot be read: " + file.error, s);
        return;
    }
    if (file.state == FirmwareFile::State::ok) {
        if (file.bytes.size() != fw.size()) {
            fault(pc, Outcome::failed,
                  "the partition holds " + bytes_text(fw.size()) + " of firmware (size_raw at " +
                      at(header_at(84)) + "), the firmware file " + platform::quoted(*e.firmware) + " has " +
                      std::to_string(file.bytes.size()),
                  header_at(84));
            return;
        }
        auto diff = std::mismatch(fw.begin(), fw.end(), file.bytes.begin());
        if (diff.first != fw.end()) {
            uint64_t i = static_cast<uint64_t>(diff.first - fw.begin());
            uint64_t off = s + i / 32 * 34 + i % 32;
            fault(pc, Outcome::failed,
                  "the firmware differs from the firmware file " + platform::quoted(*e.firmware) +
                      " at its byte " + std::to_string(i) + " (" + at(off) + ")",
                  off);
            return;
        }
        pc.firmware_file = "same";
    } else {
        pc.firmware_file = "missing";
    }
    pc.message = "firmware of " + bytes_text(fw.size()) + ", hash " + hex32(hash) + ", version " +
                 field_text(reinterpret_cast<const uint8_t*>(h.version), sizeof h.version) +
                 (file.state == FirmwareFile::State::ok
                      ? ", same as " + platform::quoted(*e.firmware)
                      : "; the firmware file " + platform::quoted(*e.firmware) +
                            " does not exist, so only the header vouches for it");
    if (keep_)
        pc.firmware = std::move(fw);
}

void ImageChecker::plain_partition(PartitionCheck& pc, const FirmwareFile& fw) {
    const Entry& e = pc.entry;
    const uint64_t s = *e.start, S = *e.size;
    if (fw.state == FirmwareFile::State::missing) {
        fault(pc, Outcome::unreadable,
              "the firmware file " + platform::quoted(*e.firmware) +
                  " does not exist: a plain partition can only be compared with it",
              s);
        return;
    }
    if (fw.state == FirmwareFile::State::unreadable) {
        fault(pc, Outcome::unreadable,
              "the firmware file " + platform::quoted(*e.firmware) + " cannot be read: " + fw.error, s);
        return;
    }
    const uint64_t n = fw.bytes.size();
    if (S < 96 || n > S - 96) {
        fault(pc, Outcome::failed,
              "the firmware file " + platform::quoted(*e.firmware) + " has " + bytes_text(n) +
                  ", more than the partition's room (size " + std::to_string(S) + " less 96)",
              s);
        return;
    }
    if (s > size_ || n > size_ - s) {
        fault(pc, Outcome::unreadable,
              "truncated: the image ends at " + at(size_) +
                  ", inside the firmware of the "
                  "partition",
              size_);
        return;
    }
    auto diff = std::mismatch(fw.bytes.begin(), fw.bytes.end(), image_ + s);
    if (diff.first != fw.bytes.end()) {
        uint64_t i = static_cast<uint64_t>(diff.first - fw.bytes.begin());
        fault(pc, Outcome::failed,
              "the partition differs from the firmware file " + platform::quoted(*e.firmware) + " at its byte " +
                  std::to_string(i) + " (" + at(s + i) + ")",
              s + i);
        return;
    }
    pc.firmware_size = n;
    pc.firmware_hash = vela_ota_calc_hash(VELA_OTA_FNV_OFFSET_BASIS, fw.bytes.data(), n);
    pc.firmware_file = "same";
    pc.message = "the firmware file " + platform::quoted(*e.firmware) + " (" + bytes_text(n) + ") unchanged";
    if (keep_)
        pc.firmware = fw.bytes;
}

// Every byte that no entry's content covers must be 0xFF. The image is cut at every
// region and partition boundary, so each piece is wholly inside or outside each of them.
void ImageChecker::free_bytes() {
    const uint64_t limit = std::min<uint64_t>(size_, r_.expected_length);
    const auto& es = layout_.entries;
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
        for (size_t i = 0; i < es.size(); ++i) {
            if (regions_[i].begin <= a && a < regions_[i].end)
                covered = true;
            if (*es[i].start <= a && a < es[i].end().value_or(UINT64_MAX))
                owner = i;
        }
        if (covered)
            continue;
        PartitionCheck* pc = owner ? &r_.partitions[*owner] : nullptr;
        if (pc ? pc->outcome != Outcome::ok : r_.gaps.outcome != Outcome::ok)
            continue;
        const uint8_t* hit =
            std::find_if(image_ + a, image_ + b, [](uint8_t v) { return v != 0xFF; });
        if (hit == image_ + b)
            continue;
        uint64_t off = static_cast<uint64_t>(hit - image_);
        if (pc != nullptr) {
            fault(*pc, Outcome::failed,
                  "byte at " + at(off) + " in the unused part of the partition is " + hex8(*hit) +
                      ", not 0xff",
                  off);
            pc->firmware.clear();
        } else {
            r_.gaps = {
                "gaps", Outcome::failed,
                "byte at " + at(off) + " between the partitions is " + hex8(*hit) + ", not 0xff",
                off};
        }
    }
}

}  // namespace

Outcome ImageReport::outcome() const {
    Outcome o = worse(length.outcome, gaps.outcome);
    for (const PartitionCheck& pc : partitions) o = worse(o, pc.outcome);
    return o == Outcome::skipped ? Outcome::ok : o;
}

ImageReport check_image(const Layout& layout, const uint8_t* image, size_t size,
                        const FirmwareSource& source, bool keep_firmware) {
    ImageReport report;
    ImageChecker(layout, image, size, source, keep_firmware, report).run();
    return report;
}

}  // namespace zoxtool
