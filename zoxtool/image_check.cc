/*
 * Compares a flash image with its layout and fills an ImageReport with the findings.
 * ImageChecker::run first works out which bytes each entry's content occupies and how long the
 * image should be, then checks each partition, and last looks for stray bytes that no content
 * covers. A block-CRC partition is judged by its own CRCs and header before its firmware file is
 * consulted, whereas a plain one can only be compared with its file. Regions, loaded files and
 * partition reports share the entries' index, so the passes must run in this order. A partition
 * keeps only its first fault.
 */
#include "zoxtool/image_check.h"

#include <algorithm>
#include <cstring>

#include "quilver/vela_ota_utils.h"
#include "platform/path.h"
#include "tarvik/block_crc.h"
#include "zoxtool/format.h"

namespace zoxtool {

namespace {

std::string at(uint64_t offset) {
    return "offset " + std::to_string(offset);
}

// The CRC follows the block's data, high byte first: bytes 12 34 read as 0x1234.
uint16_t stored_crc(const uint8_t* block) {
    return static_cast<uint16_t>(block[BLOCK_CRC_DATA] << 8 | block[BLOCK_CRC_DATA + 1]);
}

// A fixed-size header text field as quilver fills it from `text`: at most `n` bytes, the
// rest zero.
std::vector<uint8_t> field_of(const std::string& text, size_t n) {
    // Text longer than the field is cut without a terminating zero. Comparing all n bytes
    // therefore also checks the zero padding after a short text.
    std::vector<uint8_t> f(n, 0);
    std::memcpy(f.data(), text.data(), std::min(n, text.size()));
    return f;
}

// Where a partition's firmware lies in the image, for the ownership of bytes.
struct Region {
    // Half-open offsets into the image: end is the first byte after the content, and begin equal
    // to end is an empty region that overlaps nothing.
    uint64_t begin = 0, end = 0;  // content written by tarvik (block-CRC: the whole partition)
    bool known = true;            // false: a plain partition whose firmware is unknown
};

// Holds references to the layout, the source and the report and a pointer to the image, so all of
// them must outlive it. Meant for one run: regions_ is appended to and not cleared.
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
    // One region per entry, in entry order; free_bytes relies on the shared index.
    std::vector<Region> regions_;
    // Also indexed by entry. Files of plain partitions are loaded once, because their length is
    // needed for the regions before their bytes are compared. Slots of block-CRC entries stay
    // default-made.
    std::vector<FirmwareFile> plain_files_;
};

// Records the first fault of a partition; later ones are ignored.
void fault(PartitionCheck& pc, Outcome o, std::string message, uint64_t offset) {
    // The guard lets callers report without looking first: the earliest check to fail decides the
    // message and offset.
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
    // Later code dereferences each entry's start without testing it, so a layout that cannot be
    // located must stop here. The report then carries no partitions.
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
    // Starts from the configured size and only grows. With a size of 1000, a plain partition at
    // 900 and a file of 200 bytes, the expected length becomes 1100.
    uint64_t expected = *r_.image_size;
    for (size_t i = 0; i < es.size(); ++i) {
        const Entry& e = es[i];
        Region reg{*e.start, *e.start, true};
        if (e.block_crc) {
            // An end that has no value is taken as the largest offset, so the region runs on past
            // any image.
            reg.end = e.end().value_or(UINT64_MAX);
        } else {
            plain_files_[i] = source_(*e.firmware, true);
            if (plain_files_[i].state == FirmwareFile::State::ok) {
                uint64_t n = plain_files_[i].bytes.size();
                // Saturates instead of wrapping, which would put the region's end before its
                // begin.
                reg.end = n > UINT64_MAX - reg.begin ? UINT64_MAX : reg.begin + n;
            } else {
                // With no file to give the length, the whole partition counts as content, so
                // free_bytes passes no judgement on it. Clearing known keeps this guess out of the
                // expected length and out of the overlap test as the overwriting side.
                reg.end = e.end().value_or(UINT64_MAX);
                reg.known = false;
            }
        }
        if (reg.known)
            expected = std::max(expected, reg.end);
        regions_.push_back(reg);
    }
    r_.expected_length = expected;
    // A short image is unreadable, since part of the content is absent; a long one is failed,
    // since all the content is there but something follows it.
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

    // A second pass, because the overlap test needs the regions of later entries.
    for (size_t i = 0; i < es.size(); ++i) {
        PartitionCheck pc;
        pc.entry = es[i];
        // A later entry that writes over this one's content leaves it damaged.
        for (size_t j = i + 1; j < es.size(); ++j) {
            const Region &a = regions_[i], &b = regions_[j];
            // Two half-open ranges overlap when each begins before the other ends; empty ones are
            // excluded. Regions [0,100) and [80,120) meet from 80. Only the overwriting entry must
            // be known: its content is what damages this one.
            if (b.known && a.begin < a.end && b.begin < b.end && a.begin < b.end &&
                b.begin < a.end) {
                uint64_t from = std::max(a.begin, b.begin);
                fault(pc, Outcome::failed, "overwritten by " + es[j].label() + " from " + at(from),
                      from);
                break;
            }
        }
        // An overwritten partition is not checked further, since its bytes are already known to be
        // damaged and would only give follow-on faults.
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
    // Firmware is handed on only for partitions that end up ok. This comes after free_bytes, which
    // can still fault a partition that passed its own check. Header, size and hash stay in the
    // report.
    for (PartitionCheck& pc : r_.partitions) {
        if (pc.outcome != Outcome::ok)
            pc.firmware.clear();
    }
}

// The checks of one block-CRC partition, in the order they are made; each step records the
// partition's first fault and says whether to go on.
class BlockCrcPartition {
  public:
    // e_ refers to the entry inside pc, so pc must stay in place while this object lives.
    BlockCrcPartition(PartitionCheck& pc, const uint8_t* image, size_t size,
                      const FirmwareSource& source, bool keep)
        : pc_(pc), e_(pc.entry), image_(image), size_(size), source_(source), keep_(keep) {}

    void run() {
        // The order matters, as each step uses what earlier ones set: located gives p_ and h0_,
        // header_blocks the decoded header, header_fields the bounded need_, data_blocks the
        // firmware, and checksums the hash that passed prints. The first false ends the chain.
        if (located() && header_blocks() && header_fields() && data_blocks() && unused_part() &&
            checksums() && against_file()) {
            passed();
        }
    }

  private:
    // The image offset of byte `field` of the header, which lies in block-CRC form at the
    // partition's end.
    uint64_t header_at(uint64_t field) const {
        // Maps a header field to where it really lies, counting the CRC bytes that stand between
        // the header's data, so a message points at the byte to inspect.
        return s_ + h0_ + flash_layout::block_crc_offset(field);
    }
    // Returns false in every case, so a step can record its fault and stop in one statement.
    bool failed(Outcome o, std::string message, uint64_t offset) {
        fault(pc_, o, std::move(message), offset);
        return false;
    }
    bool located();
    bool header_blocks();
    bool header_fields();
    bool data_blocks();
    bool unused_part();
    bool checksums();
    bool against_file();
    void passed();

    PartitionCheck& pc_;
    const Entry& e_;
    const uint8_t* image_;
    size_t size_;
    const FirmwareSource& source_;
    bool keep_;
    uint64_t s_ = 0, size_of_ = 0;  // the partition's start and size
    const uint8_t* p_ = nullptr;    // its first byte
    uint64_t h0_ = 0;               // where the header's blocks start in it
    uint64_t need_ = 0;             // the firmware's block-CRC bytes
    // The header with its block CRCs taken out, as one contiguous run of bytes.
    uint8_t raw_[VELA_OTA_HDR_SIZE] = {};
    vela_ota_zox_hdr h_{};
    std::vector<uint8_t> fw_;
    uint32_t hash_ = 0;
    FirmwareFile file_;
};

// The partition lies inside the image and holds the header's blocks.
bool BlockCrcPartition::located() {
    s_ = *e_.start;
    size_of_ = *e_.size;
    // Must come before h0_ is computed, where a smaller size would wrap around to a huge offset.
    if (size_of_ < flash_layout::BLOCK_CRC_HEADER_ROOM) {
        return failed(Outcome::failed,
                      "size " + std::to_string(size_of_) +
                          " cannot hold the 102-byte header of a block-CRC partition",
                      s_);
    }
    // Once this passes, every offset below size_of_ can be read through p_; the later steps do no
    // further check against the image's size.
    if (!e_.end() || *e_.end() > size_) {
        return failed(Outcome::unreadable,
                      "truncated: the image ends at " + at(size_) + ", inside the partition " +
                          hex_address(s_) + "-" + hex_address(s_ + size_of_),
                      size_);
    }
    p_ = image_ + s_;
    h0_ = size_of_ - flash_layout::BLOCK_CRC_HEADER_ROOM;
    return true;
}

// The header's three blocks and their CRCs.
bool BlockCrcPartition::header_blocks() {
    for (size_t k = 0; k < 3; ++k) {
        const uint64_t off = h0_ + k * BLOCK_CRC_BLOCK;
        const uint8_t* block = p_ + off;
        uint16_t crc = crcFast(block, BLOCK_CRC_DATA);
        if (crc != stored_crc(block)) {
            return failed(Outcome::failed,
                          "header block " + std::to_string(k) + " at " + at(s_ + off) +
                              ": CRC-16 " + hex16(stored_crc(block)) + " stored, its data give " +
                              hex16(crc),
                          s_ + off);
        }
        // Packs the data parts end to end, dropping the CRCs between them, so that decoding and
        // the header CRC see the plain header.
        std::memcpy(raw_ + k * BLOCK_CRC_DATA, block, BLOCK_CRC_DATA);
    }
    h_ = vela_ota_hdr_decode(raw_);
    // Stored before the fields are checked, so the report can show the header even when a later
    // step faults.
    pc_.has_header = true;
    pc_.header = h_;
    return true;
}

// The header describes an uncompressed, unenciphered package of this partition.
bool BlockCrcPartition::header_fields() {
    if (std::memcmp(h_.magic, VELA_OTA_MAGIC, sizeof h_.magic) != 0) {
        return failed(Outcome::failed,
                      "header magic at " + at(header_at(VELA_OTA_OFF_MAGIC)) + " is " +
                          hex_bytes(h_.magic, 4) + ", not \"ZOX\" and a zero byte",
                      header_at(VELA_OTA_OFF_MAGIC));
    }
    // Computed over the raw bytes and not the decoded struct, so it does not depend on how the
    // struct is laid out in memory.
    uint32_t info = vela_ota_calc_crc32(0, raw_, VELA_OTA_HDR_CRC_SPAN);
    if (info != h_.info_crc32) {
        return failed(Outcome::failed,
                      "header info_crc32 at " + at(header_at(VELA_OTA_OFF_INFO_CRC32)) + " is " +
                          hex32(h_.info_crc32) + ", but the header's bytes 0-91 give " +
                          hex32(info),
                      header_at(VELA_OTA_OFF_INFO_CRC32));
    }
    if (h_.algo != 0) {
        return failed(Outcome::failed,
                      "header algo at " + at(header_at(VELA_OTA_OFF_ALGO)) + " is " +
                          hex32(h_.algo) +
                          ": tarvik's packages are uncompressed and unenciphered (0)",
                      header_at(VELA_OTA_OFF_ALGO));
    }
    // The package size counts the 0xff fill: a size_raw of 100 needs a size_package of 112.
    if (h_.size_package != vela_ota_filled_size(h_.size_raw)) {
        return failed(Outcome::failed,
                      "header size_package at " + at(header_at(VELA_OTA_OFF_SIZE_PACKAGE)) +
                          " is " + std::to_string(h_.size_package) + ", not size_raw " +
                          std::to_string(h_.size_raw) + " filled to a multiple of 16 (" +
                          std::to_string(vela_ota_filled_size(h_.size_raw)) + ")",
                      header_at(VELA_OTA_OFF_SIZE_PACKAGE));
    }
    // The whole field is compared, padding included, so leftover bytes after a shorter name are a
    // fault. A configured name longer than the field matches by the part that fits.
    auto name = field_of(*e_.partition, sizeof h_.name);
    if (std::memcmp(h_.name, name.data(), name.size()) != 0) {
        return failed(Outcome::failed,
                      "header name at " + at(header_at(VELA_OTA_OFF_NAME)) + " is " +
                          field_text(reinterpret_cast<const uint8_t*>(h_.name), sizeof h_.name) +
                          ", not the partition's name " + platform::quoted(*e_.partition),
                      header_at(VELA_OTA_OFF_NAME));
    }
    auto version = field_of(*e_.version, sizeof h_.version);
    if (std::memcmp(h_.version, version.data(), version.size()) != 0) {
        return failed(
            Outcome::failed,
            "header version at " + at(header_at(VELA_OTA_OFF_VERSION)) + " is " +
                field_text(reinterpret_cast<const uint8_t*>(h_.version), sizeof h_.version) +
                ", not the configured version " + platform::quoted(*e_.version),
            header_at(VELA_OTA_OFF_VERSION));
    }
    // Bounds the firmware by the room before the header. data_blocks and unused_part rely on need_
    // not exceeding h0_ to stay inside the partition.
    need_ = flash_layout::block_crc_size(h_.size_raw);
    if (need_ > h0_) {
        return failed(Outcome::failed,
                      "header size_raw at " + at(header_at(VELA_OTA_OFF_SIZE_RAW)) + " is " +
                          std::to_string(h_.size_raw) + ", whose block-CRC form of " +
                          std::to_string(need_) + " bytes does not fit before the header (" +
                          bytes_text(h0_) + ")",
                      header_at(VELA_OTA_OFF_SIZE_RAW));
    }
    return true;
}

// The data part, block by block, gathering the firmware; 0xFF after it in its last block.
bool BlockCrcPartition::data_blocks() {
    // size_raw has been checked against the partition's room by now, so a wrong header cannot ask
    // for an outsized allocation.
    fw_.reserve(h_.size_raw);
    const uint64_t blocks = need_ / BLOCK_CRC_BLOCK;
    for (uint64_t k = 0; k < blocks; ++k) {
        const uint64_t off = k * BLOCK_CRC_BLOCK;
        const uint8_t* block = p_ + off;
        uint16_t crc = crcFast(block, BLOCK_CRC_DATA);
        // Checked before the data are gathered, so the fault names the damaged block; a mismatch
        // found later by the hash could not say where it lies.
        if (crc != stored_crc(block)) {
            return failed(Outcome::failed,
                          "block " + std::to_string(k) + " at " + at(s_ + off) + ": CRC-16 " +
                              hex16(stored_crc(block)) + " stored, its data give " + hex16(crc),
                          s_ + off);
        }
        // Full blocks give all their data bytes, the last one only what is left. With 32 data
        // bytes to a block, a firmware of 40 takes 32 and then 8, leaving 24 that must be 0xff.
        size_t take = static_cast<size_t>(std::min<uint64_t>(BLOCK_CRC_DATA, h_.size_raw - fw_.size()));
        fw_.insert(fw_.end(), block, block + take);
        for (size_t b = take; b < BLOCK_CRC_DATA; ++b) {
            if (block[b] != 0xFF) {
                uint64_t at_b = s_ + off + b;
                return failed(Outcome::failed,
                              "byte at " + at(at_b) +
                                  " after the firmware's end in its last block is " +
                                  hex8(block[b]) + ", not 0xff",
                              at_b);
            }
        }
    }
    return true;
}

// 0xFF between the firmware and the header.
bool BlockCrcPartition::unused_part() {
    // Does nothing when the firmware's blocks reach right up to the header.
    for (uint64_t i = need_; i < h0_; ++i) {
        if (p_[i] != 0xFF) {
            return failed(Outcome::failed,
                          "byte at " + at(s_ + i) + " between the firmware and the header is " +
                              hex8(p_[i]) + ", not 0xff",
                          s_ + i);
        }
    }
    return true;
}

// The header's hash and body CRC over the firmware found.
bool BlockCrcPartition::checksums() {
    hash_ = vela_ota_calc_hash(VELA_OTA_FNV_OFFSET_BASIS, fw_.data(), fw_.size());
    // Recorded before the comparison, so the report shows what was found in the partition even if
    // the header disagrees.
    pc_.firmware_size = fw_.size();
    pc_.firmware_hash = hash_;
    if (hash_ != h_.hash) {
        return failed(Outcome::failed,
                      "header hash at " + at(header_at(VELA_OTA_OFF_HASH)) + " is " +
                          hex32(h_.hash) + ", but the firmware in the partition gives " +
                          hex32(hash_),
                      header_at(VELA_OTA_OFF_HASH));
    }
    // Unlike the hash, this CRC also covers the fill up to a multiple of 16. Passing the first
    // result back in continues the same CRC: 100 bytes of firmware are followed by 12 of 0xff. The
    // fill is always shorter than the array.
    uint32_t crc = vela_ota_calc_crc32(0, fw_.data(), fw_.size());
    const uint8_t ff[VELA_OTA_BODY_ALIGN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    crc = vela_ota_calc_crc32(crc, ff, vela_ota_filled_size(fw_.size()) - fw_.size());
    if (crc != h_.crc32) {
        return failed(Outcome::failed,
                      "header crc32 at " + at(header_at(VELA_OTA_OFF_CRC32)) + " is " +
                          hex32(h_.crc32) + ", but the firmware filled with 0xff to " +
                          bytes_text(vela_ota_filled_size(fw_.size())) + " gives " + hex32(crc),
                      header_at(VELA_OTA_OFF_CRC32));
    }
    return true;
}

// The configured firmware file, when it exists, is this firmware.
bool BlockCrcPartition::against_file() {
    file_ = source_(*e_.firmware, true);
    // A file that exists but cannot be read is a fault, while one that is missing is only noted:
    // the partition has already matched its own header.
    if (file_.state == FirmwareFile::State::unreadable) {
        return failed(Outcome::unreadable,
                      "the firmware file " + platform::quoted(*e_.firmware) +
                          " cannot be read: " + file_.error,
                      s_);
    }
    if (file_.state != FirmwareFile::State::ok) {
        pc_.firmware_file = FirmwareComparison::missing;
        return true;
    }
    // Equal lengths are also what allows the mismatch below to go without an end for the file's
    // bytes.
    if (file_.bytes.size() != fw_.size()) {
        return failed(Outcome::failed,
                      "the partition holds " + bytes_text(fw_.size()) + " of firmware (size_raw at " +
                          at(header_at(VELA_OTA_OFF_SIZE_RAW)) + "), the firmware file " +
                          platform::quoted(*e_.firmware) + " has " +
                          std::to_string(file_.bytes.size()),
                      header_at(VELA_OTA_OFF_SIZE_RAW));
    }
    auto diff = std::mismatch(fw_.begin(), fw_.end(), file_.bytes.begin());
    if (diff.first != fw_.end()) {
        uint64_t i = static_cast<uint64_t>(diff.first - fw_.begin());
        // Turns an index into the firmware into an image offset by adding the CRC bytes before it.
        // With 32 data bytes and 2 CRC bytes to a block, byte 40 lies 42 bytes into the partition.
        uint64_t off = s_ + flash_layout::block_crc_offset(i);
        return failed(Outcome::failed,
                      "the firmware differs from the firmware file " +
                          platform::quoted(*e_.firmware) + " at its byte " + std::to_string(i) +
                          " (" + at(off) + ")",
                      off);
    }
    pc_.firmware_file = FirmwareComparison::same;
    return true;
}

void BlockCrcPartition::passed() {
    pc_.message =
        "firmware of " + bytes_text(fw_.size()) + ", hash " + hex32(hash_) + ", version " +
        field_text(reinterpret_cast<const uint8_t*>(h_.version), sizeof h_.version) +
        (file_.state == FirmwareFile::State::ok
             ? ", same as " + platform::quoted(*e_.firmware)
             : "; the firmware file " + platform::quoted(*e_.firmware) +
                   " does not exist, so only the header vouches for it");
    // Comes last because the move empties fw_, whose size the message above still needs.
    if (keep_)
        pc_.firmware = std::move(fw_);
}

// A fresh object for each partition, so no firmware or header carries over to the next.
void ImageChecker::block_crc_partition(PartitionCheck& pc) {
    BlockCrcPartition(pc, image_, size_, source_, keep_).run();
}

void ImageChecker::plain_partition(PartitionCheck& pc, const FirmwareFile& fw) {
    const Entry& e = pc.entry;
    const uint64_t s = *e.start, S = *e.size;
    // Here a missing file makes the partition unreadable, unlike in a block-CRC partition: there
    // is no header or CRC to judge the bytes by.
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
    // S is tested first because S - 96 would wrap for a smaller partition. A size of 4096 leaves
    // room for 4000 bytes.
    if (S < 96 || n > S - 96) {
        fault(pc, Outcome::failed,
              "the firmware file " + platform::quoted(*e.firmware) + " has " + bytes_text(n) +
                  ", more than the partition's room (size " + std::to_string(S) + " less 96)",
              s);
        return;
    }
    // Written as a subtraction guarded by the first test, so that s + n cannot overflow. Only the
    // firmware itself must lie inside the image; bytes absent after it are reported through the
    // length.
    if (s > size_ || n > size_ - s) {
        fault(pc, Outcome::unreadable,
              "truncated: the image ends at " + at(size_) +
                  ", inside the firmware of the "
                  "partition",
              size_);
        return;
    }
    // The checks above guarantee n readable bytes from s on, which this form needs, as it is given
    // no end for the image.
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
    pc.firmware_file = FirmwareComparison::same;
    pc.message = "the firmware file " + platform::quoted(*e.firmware) + " (" + bytes_text(n) + ") unchanged";
    // A copy, because the loaded file is only borrowed from plain_files_.
    if (keep_)
        pc.firmware = fw.bytes;
}

// Every byte that no entry's content covers must be 0xFF. The image is cut at every
// region and partition boundary, so each piece is wholly inside or outside each of them.
void ImageChecker::free_bytes() {
    // Bytes past the expected length are already reported as a length fault, and a short image has
    // none to read beyond its end.
    const uint64_t limit = std::min<uint64_t>(size_, r_.expected_length);
    const auto& es = layout_.entries;
    std::vector<uint64_t> cuts{0, limit};
    for (size_t i = 0; i < es.size(); ++i) {
        for (uint64_t c :
             {regions_[i].begin, regions_[i].end, *es[i].start, es[i].end().value_or(UINT64_MAX)}) {
            // Dropping boundaries at or past the limit keeps every piece inside the image,
            // including those saturated to the largest offset.
            if (c < limit)
                cuts.push_back(c);
        }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    // Testing a piece's first byte is enough to place it. With a limit of 1000 and a plain
    // partition 100-600 holding firmware up to 300, the pieces start at 0, 100, 300 and 600: the
    // second is covered, the third is the partition's unused part, the others are gaps.
    for (size_t c = 0; c + 1 < cuts.size(); ++c) {
        const uint64_t a = cuts[c], b = cuts[c + 1];
        bool covered = false;
        std::optional<size_t> owner;
        for (size_t i = 0; i < es.size(); ++i) {
            if (regions_[i].begin <= a && a < regions_[i].end)
                covered = true;
            // No break here: where partitions overlap, the last entry in the layout becomes the
            // owner.
            if (*es[i].start <= a && a < es[i].end().value_or(UINT64_MAX))
                owner = i;
        }
        // Block-CRC partitions are covered whole, since their unused bytes are looked at by
        // unused_part.
        if (covered)
            continue;
        // Valid because run has added exactly one report per entry, in the same order.
        PartitionCheck* pc = owner ? &r_.partitions[*owner] : nullptr;
        // Skips pieces whose owner already has a fault. For the gaps this test is what preserves
        // the first finding, since r_.gaps is assigned directly and not through fault. The pieces
        // are in ascending order, so that finding has the lowest offset.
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

// The case none, like a value outside the enumerators, gives an empty string.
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

// The worst outcome among length, gaps and partitions decides. The layout's problems are carried
// in the report but take no part here, and a result of skipped counts as ok.
Outcome ImageReport::outcome() const {
    Outcome o = worse(length.outcome, gaps.outcome);
    for (const PartitionCheck& pc : partitions) o = worse(o, pc.outcome);
    return o == Outcome::skipped ? Outcome::ok : o;
}

// The image must hold size readable bytes and is not changed. The source is asked at most once per
// entry: up front for plain partitions, and for block-CRC ones only after their own checks pass.
// Without keep_firmware the report carries sizes and hashes but no firmware bytes.
ImageReport check_image(const Layout& layout, const uint8_t* image, size_t size,
                        const FirmwareSource& source, bool keep_firmware) {
    ImageReport report;
    ImageChecker(layout, image, size, source, keep_firmware, report).run();
    return report;
}

}  // namespace zoxtool
