#include "lib/check/partition_check.h"

#include <algorithm>
#include <cstring>

#include "lib/block_crc/block_crc.h"
#include "lib/check/format.h"
#include "lib/checksum/vela_ota_utils.h"
#include "lib/layout/flash_layout.h"
#include "platform/path.h"

namespace sorva_core {

namespace {

// The 96 header bytes take three blocks of 34 bytes, 102 in all, counted back from the partition's
// end.
constexpr uint64_t kHeaderRoom = flash_layout::BLOCK_CRC_HEADER_ROOM;
// 102 / 34 = 3 blocks, whose 3 * 32 data bytes fill a header buffer of VELA_OTA_HDR_SIZE exactly;
// more blocks would write past it.
constexpr size_t kHeaderBlocks = kHeaderRoom / BLOCK_CRC_BLOCK;

// The CRC follows the data with its high byte first, unlike the little-endian header fields: 12 34
// is read as 0x1234.
uint16_t stored_crc(const uint8_t* block) {
    return static_cast<uint16_t>(block[BLOCK_CRC_DATA] << 8 | block[BLOCK_CRC_DATA + 1]);
}

// A fixed-size header text field as quilver fills it from `text`: at most `n` bytes, the
// rest zero.
std::vector<uint8_t> field_of(const std::string& text, size_t n) {
    std::vector<uint8_t> f(n, 0);
    // A text longer than the field is cut and then has no closing zero. The zeros behind a shorter
    // one matter too, since callers compare the whole field and so notice stray bytes after the
    // text.
    std::memcpy(f.data(), text.data(), std::min(n, text.size()));
    return f;
}

std::string field(const char* data, size_t n) {
    return field_text(reinterpret_cast<const uint8_t*>(data), n);
}

// The checks in the order they are made; each step records the first fault and says
// whether to go on.
class Checker {
  public:
    Checker(const uint8_t* image, size_t image_size, uint64_t start, uint64_t size,
            const std::optional<std::string>& name, const std::optional<std::string>& version,
            BlockCrcReport& r)
        : image_(image),
          image_size_(image_size),
          s_(start),
          size_(size),
          name_(name),
          version_(version),
          r_(r) {}

    // The && chain stops at the first step that returns false, which also keeps later steps from
    // using members not yet set: p_ and h0_ come from located, h_ from header_blocks, need_ from
    // header_fields. No step writes ok, so the outcome the report starts with stands unless a
    // fault replaces it.
    void run() {
        if (located() && header_blocks() && header_fields() && data_blocks() && unused_part())
            checksums();
        // data_blocks collects bytes before their CRC is known to match, so after any fault the
        // firmware is withheld. The header and the damaged spans stay in the report.
        if (r_.outcome != Outcome::ok)
            fw_.clear();
        r_.firmware = std::move(fw_);
    }

  private:
    // Turns an offset in the plain 96-byte header into one in the image, counting the CRCs in
    // between: field 92 lies behind two of them, so it is 96 bytes past the start of the header's
    // blocks.
    uint64_t header_at(uint64_t field) const {
        return s_ + h0_ + flash_layout::block_crc_offset(field);
    }
    // Returns false so that a step can record its fault and stop in one statement. It overwrites
    // whatever fault was there, which damaged_block has to undo.
    bool failed(Outcome o, Fault f, std::string message, uint64_t offset) {
        r_.outcome = o;
        r_.fault = f;
        r_.message = std::move(message);
        r_.offset = offset;
        return false;
    }
    bool located();
    bool block_sound(uint64_t off, Fault fault, const char* kind, uint64_t k);
    bool header_blocks();
    bool header_fields();
    bool data_blocks();
    void damaged_block(uint64_t k);
    bool unused_part();
    void checksums();

    const uint8_t* image_;
    size_t image_size_;
    uint64_t s_, size_;
    // References, like r_ below, so the caller's arguments must outlive the Checker.
    const std::optional<std::string>& name_;
    const std::optional<std::string>& version_;
    BlockCrcReport& r_;
    const uint8_t* p_ = nullptr;  // the partition's first byte
    uint64_t h0_ = 0;             // where the header's blocks start in it
    uint64_t need_ = 0;           // the firmware's block-CRC bytes
    // The header with the block CRCs taken out; info_crc32 is computed over these bytes.
    uint8_t raw_[VELA_OTA_HDR_SIZE] = {};
    vela_ota_zox_hdr h_{};
    // Firmware bytes gathered so far, without CRCs or fill. Its size also tells data_blocks how
    // much is still to come.
    std::vector<uint8_t> fw_;
    struct {
        Outcome outcome;
        Fault fault;
        std::string message;
        std::optional<uint64_t> offset;
    } first_{};  // the first bad block's fault, while later ones are read
};

bool Checker::located() {
    // Comes first because h0_ is an unsigned difference and would wrap for a smaller partition.
    if (size_ < kHeaderRoom) {
        return failed(Outcome::failed, Fault::partition_too_small,
                      "size " + std::to_string(size_) +
                          " cannot hold the 102-byte header of a block-CRC partition",
                      s_);
    }
    // Compares by subtraction, so that start plus size cannot overflow; the first half keeps the
    // subtraction from wrapping. Start 0x1000 and size 0x1000 in an image of 0x1800 bytes: 0x1000
    // > 0x800, so the partition is cut off.
    if (s_ > image_size_ || size_ > image_size_ - s_) {
        return failed(Outcome::unreadable, Fault::image_truncated,
                      "truncated: the image ends at " + offset_text(image_size_) +
                          ", inside the partition " + hex_address(s_) + "-" +
                          hex_address(s_ + size_),
                      image_size_);
    }
    p_ = image_ + s_;
    h0_ = size_ - kHeaderRoom;
    return true;
}

// Whether the CRC-16 of the block at `off` in the partition matches its data; the fault
// names it as `kind` number `k`.
bool Checker::block_sound(uint64_t off, Fault fault, const char* kind, uint64_t k) {
    // Makes no bounds check: the caller must keep the whole block inside the partition. The header
    // blocks end at size_, and header_fields ensures that need_ does not exceed h0_ before data
    // blocks are read.
    const uint8_t* block = p_ + off;
    uint16_t crc = crcFast(block, BLOCK_CRC_DATA);
    if (crc == stored_crc(block))
        return true;
    return failed(Outcome::failed, fault,
                  std::string(kind) + " " + std::to_string(k) + " at " + offset_text(s_ + off) +
                      ": CRC-16 " + hex16(stored_crc(block)) + " stored, its data give " +
                      hex16(crc),
                  s_ + off);
}

// The header is read before the data although it lies behind it, because its size_raw says how
// many data blocks there are.
bool Checker::header_blocks() {
    for (size_t k = 0; k < kHeaderBlocks; ++k) {
        const uint64_t off = h0_ + k * BLOCK_CRC_BLOCK;
        if (!block_sound(off, Fault::header_block_crc, "header block", k))
            return false;
        // Leaves out the two CRC bytes, so block 1, at h0_ + 34, lands at raw_ + 32.
        std::memcpy(raw_ + k * BLOCK_CRC_DATA, p_ + off, BLOCK_CRC_DATA);
    }
    h_ = vela_ota_hdr_decode(raw_);
    // Set before the fields are judged, so the report shows the header even when one of them is
    // refused.
    r_.has_header = true;
    r_.header = h_;
    return true;
}

bool Checker::header_fields() {
    // Tested before the checksum, so that something other than a header is reported as such and
    // not as a damaged one.
    if (std::memcmp(h_.magic, VELA_OTA_MAGIC, sizeof h_.magic) != 0) {
        return failed(Outcome::failed, Fault::header_magic,
                      "header magic at " + offset_text(header_at(VELA_OTA_OFF_MAGIC)) + " is " +
                          hex_bytes(h_.magic, 4) + ", not \"ZOX\" and a zero byte",
                      header_at(VELA_OTA_OFF_MAGIC));
    }
    uint32_t info = vela_ota_calc_crc32(0, raw_, VELA_OTA_HDR_CRC_SPAN);
    if (info != h_.info_crc32) {
        return failed(Outcome::failed, Fault::header_info_crc32,
                      "header info_crc32 at " + offset_text(header_at(VELA_OTA_OFF_INFO_CRC32)) +
                          " is " + hex32(h_.info_crc32) + ", but the header's bytes 0-91 give " +
                          hex32(info),
                      header_at(VELA_OTA_OFF_INFO_CRC32));
    }
    // The later steps take the block data as the firmware itself, which holds only when it is
    // neither compressed nor encrypted.
    if (h_.algo != 0) {
        return failed(Outcome::failed, Fault::header_algo,
                      "header algo at " + offset_text(header_at(VELA_OTA_OFF_ALGO)) + " is " +
                          hex32(h_.algo) +
                          ": tarvik's packages are uncompressed and unenciphered (0)",
                      header_at(VELA_OTA_OFF_ALGO));
    }
    // Both sizes are tied together: a size_raw of 100 requires a size_package of 112.
    if (h_.size_package != vela_ota_filled_size(h_.size_raw)) {
        return failed(Outcome::failed, Fault::header_size_package,
                      "header size_package at " +
                          offset_text(header_at(VELA_OTA_OFF_SIZE_PACKAGE)) + " is " +
                          std::to_string(h_.size_package) + ", not size_raw " +
                          std::to_string(h_.size_raw) + " filled to a multiple of 16 (" +
                          std::to_string(vela_ota_filled_size(h_.size_raw)) + ")",
                      header_at(VELA_OTA_OFF_SIZE_PACKAGE));
    }
    // Compared only when the caller gives a name; the version below is handled the same way.
    if (name_) {
        auto name = field_of(*name_, sizeof h_.name);
        if (std::memcmp(h_.name, name.data(), name.size()) != 0) {
            return failed(Outcome::failed, Fault::header_name,
                          "header name at " + offset_text(header_at(VELA_OTA_OFF_NAME)) + " is " +
                              field(h_.name, sizeof h_.name) + ", not the partition's name " +
                              platform::quoted(*name_),
                          header_at(VELA_OTA_OFF_NAME));
        }
    }
    if (version_) {
        auto version = field_of(*version_, sizeof h_.version);
        if (std::memcmp(h_.version, version.data(), version.size()) != 0) {
            return failed(Outcome::failed, Fault::header_version,
                          "header version at " + offset_text(header_at(VELA_OTA_OFF_VERSION)) +
                              " is " + field(h_.version, sizeof h_.version) +
                              ", not the configured version " + platform::quoted(*version_),
                          header_at(VELA_OTA_OFF_VERSION));
        }
    }
    // Size with CRCs, in whole blocks: 100 bytes of firmware need 4 blocks, or 136 bytes.
    need_ = flash_layout::block_crc_size(h_.size_raw);
    // This bounds the reads in data_blocks and the memory it reserves, as size_raw comes from the
    // image. Equality is allowed: the firmware may end right where the header starts.
    if (need_ > h0_) {
        return failed(Outcome::failed, Fault::header_size_raw,
                      "header size_raw at " + offset_text(header_at(VELA_OTA_OFF_SIZE_RAW)) +
                          " is " + std::to_string(h_.size_raw) + ", whose block-CRC form of " +
                          std::to_string(need_) + " bytes does not fit before the header (" +
                          bytes_text(h0_) + ")",
                      header_at(VELA_OTA_OFF_SIZE_RAW));
    }
    return true;
}

// Reads on past a bad block, so that the report lists all damaged spans and not just the first.
bool Checker::data_blocks() {
    fw_.reserve(h_.size_raw);
    const uint64_t blocks = need_ / BLOCK_CRC_BLOCK;
    for (uint64_t k = 0; k < blocks; ++k) {
        const uint64_t off = k * BLOCK_CRC_BLOCK;
        const uint8_t* block = p_ + off;
        // A full 32 bytes except in the last block, which may hold fewer: 100 bytes are taken as
        // 32, 32, 32 and 4.
        size_t take =
            static_cast<size_t>(std::min<uint64_t>(BLOCK_CRC_DATA, h_.size_raw - fw_.size()));
        // Appended before the CRC is checked, so that fw_.size() also advances over a bad block
        // and the next take stays right.
        fw_.insert(fw_.end(), block, block + take);
        if (!block_sound(off, Fault::block_crc, "block", k)) {
            damaged_block(k);
            continue;
        }
        // Once a block is damaged the fill is no longer examined, since a fault there would
        // replace the one kept for the first bad block.
        if (!r_.damaged.empty())
            continue;
        // Runs only for a partly used last block. With 100 bytes, block 3 starts at 102 and uses 4
        // bytes, so the fill is checked from partition offset 106 up to the block's CRC.
        for (size_t b = take; b < BLOCK_CRC_DATA; ++b) {
            if (block[b] != VELA_OTA_FILLER) {
                uint64_t at_b = s_ + off + b;
                return failed(Outcome::failed, Fault::block_fill,
                              "byte at " + offset_text(at_b) +
                                  " after the firmware's end in its last block is " +
                                  hex8(block[b]) + ", not 0xff",
                              at_b);
            }
        }
    }
    // Done after the loop because a span's end is final only when no further block can extend it.
    for (DamagedSpan& d : r_.damaged)
        d.erased = is_erased_span(image_, image_size_, d.start, d.end);
    return r_.damaged.empty();
}

// Block `k` is bad: it extends the last span or starts one. The report keeps the first
// bad block's fault, which block_sound recorded.
void Checker::damaged_block(uint64_t k) {
    const uint64_t at = s_ + k * BLOCK_CRC_BLOCK;
    // An empty list means this is the first bad block, so the fault now in the report is the one
    // to keep.
    if (r_.damaged.empty()) {
        first_ = {r_.outcome, r_.fault, r_.message, r_.offset};
    } else {
        // block_sound recorded this block's fault over the first one: put that back.
        r_.outcome = first_.outcome;
        r_.fault = first_.fault;
        r_.message = first_.message;
        r_.offset = first_.offset;
    }
    // Only directly adjacent blocks are joined: bad blocks 3, 4 and 7 give the spans 3-4 and 7-7.
    if (!r_.damaged.empty() && r_.damaged.back().last_block + 1 == k) {
        r_.damaged.back().last_block = k;
        r_.damaged.back().end = at + BLOCK_CRC_BLOCK;
        return;
    }
    r_.damaged.push_back({k, k, at, at + BLOCK_CRC_BLOCK, false});
}

bool Checker::unused_part() {
    const uint8_t* end = p_ + h0_;
    // These bytes carry no CRC and are compared raw. If the firmware's blocks reach the header,
    // the range is empty and the step passes.
    const uint8_t* hit =
        std::find_if(p_ + need_, end, [](uint8_t v) { return v != VELA_OTA_FILLER; });
    if (hit == end)
        return true;
    const uint64_t at = s_ + static_cast<uint64_t>(hit - p_);
    return failed(Outcome::failed, Fault::not_blank,
                  "byte at " + offset_text(at) + " between the firmware and the header is " +
                      hex8(*hit) + ", not 0xff",
                  at);
}

void Checker::checksums() {
    // Size and hash are stored before the comparison, so the report holds them even when the
    // header disagrees.
    r_.firmware_size = fw_.size();
    const uint32_t hash = vela_ota_calc_hash(VELA_OTA_FNV_OFFSET_BASIS, fw_.data(), fw_.size());
    r_.firmware_hash = hash;
    if (hash != h_.hash) {
        failed(Outcome::failed, Fault::header_hash,
               "header hash at " + offset_text(header_at(VELA_OTA_OFF_HASH)) + " is " +
                   hex32(h_.hash) + ", but the firmware in the partition gives " + hex32(hash),
               header_at(VELA_OTA_OFF_HASH));
        // Stops here so that a crc32 mismatch does not overwrite the hash fault.
        return;
    }
    uint32_t crc = vela_ota_calc_crc32(0, fw_.data(), fw_.size());
    uint8_t ff[VELA_OTA_BODY_ALIGN];
    std::memset(ff, VELA_OTA_FILLER, sizeof ff);
    // The header's crc32 covers the package body, filler included, so the CRC is carried on over
    // the 0xff bytes: 12 of them for 100 bytes of firmware. There are at most 15, which the
    // 16-byte buffer holds.
    crc = vela_ota_calc_crc32(crc, ff, vela_ota_filled_size(fw_.size()) - fw_.size());
    if (crc != h_.crc32) {
        failed(Outcome::failed, Fault::header_crc32,
               "header crc32 at " + offset_text(header_at(VELA_OTA_OFF_CRC32)) + " is " +
                   hex32(h_.crc32) + ", but the firmware filled with 0xff to " +
                   bytes_text(vela_ota_filled_size(fw_.size())) + " gives " + hex32(crc),
               header_at(VELA_OTA_OFF_CRC32));
    }
}

}  // namespace

// Needs only the partition's end, as the header's place is counted back from it. The end must be
// at least the header room, or the subtraction wraps.
uint64_t header_field_offset(uint64_t partition_end, uint64_t field) {
    return partition_end - kHeaderRoom + flash_layout::block_crc_offset(field);
}

// Tells whether a run of bad blocks is explained by erased sectors. With 4096-byte sectors and
// blocks counted from 0, erasing 4096-8191 spoils the blocks from 4080 up to 8194; from becomes
// 4096 and to 8192, and that range must be all 0xff. The span must hold at least one block.
bool is_erased_span(const uint8_t* image, size_t image_size, uint64_t start, uint64_t end) {
    constexpr uint64_t kSector = flash_layout::FLASH_SECTOR;
    auto up = [](uint64_t v) { return (v + kSector - 1) / kSector * kSector; };
    // The first sector bound the first block reaches, and the first past the last block's
    // start, which may lie beyond the span when the erased sector runs on.
    const uint64_t from = up(start), to = up(end - BLOCK_CRC_BLOCK + 1);
    // Refuses a span whose first block touches no sector start, an empty range, which all_of would
    // accept, and a range running past the image.
    if (from >= start + BLOCK_CRC_BLOCK || from >= to || to > image_size)
        return false;
    return std::all_of(image + from, image + to, [](uint8_t v) { return v == VELA_OTA_FILLER; });
}

BlockCrcReport check_block_crc_partition(const uint8_t* image, size_t image_size, uint64_t start,
                                         uint64_t size, const std::optional<std::string>& name,
                                         const std::optional<std::string>& version) {
    BlockCrcReport report;
    // The Checker lives only for this statement, so the references it holds stay valid throughout.
    Checker(image, image_size, start, size, name, version, report).run();
    return report;
}

// Recognises a header by its block CRCs, magic and info_crc32 alone; algorithm, sizes and names
// are not judged. The caller must make sure that 102 bytes can be read at `at`.
bool is_block_crc_header(const uint8_t* at, vela_ota_zox_hdr* header) {
    uint8_t raw[VELA_OTA_HDR_SIZE];
    for (size_t k = 0; k < kHeaderBlocks; ++k) {
        const uint8_t* block = at + k * BLOCK_CRC_BLOCK;
        if (crcFast(block, BLOCK_CRC_DATA) != stored_crc(block))
            return false;
        std::memcpy(raw + k * BLOCK_CRC_DATA, block, BLOCK_CRC_DATA);
    }
    if (std::memcmp(raw, VELA_OTA_MAGIC, sizeof VELA_OTA_MAGIC) != 0 ||
        vela_ota_calc_crc32(0, raw, VELA_OTA_HDR_CRC_SPAN) !=
            vela_ota_get_le32(raw + VELA_OTA_OFF_INFO_CRC32)) {
        return false;
    }
    // The output is optional and is written only on success, so after false the caller's header is
    // unchanged.
    if (header != nullptr)
        *header = vela_ota_hdr_decode(raw);
    return true;
}

}  // namespace sorva_core
