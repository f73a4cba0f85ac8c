#include "lib/check/scan.h"

#include <algorithm>
#include <cstring>

#include "lib/block_crc/block_crc.h"
#include "lib/check/format.h"
#include "lib/check/package_check.h"
#include "lib/check/partition_check.h"
#include "lib/checksum/vela_ota_utils.h"
#include "lib/layout/flash_layout.h"
#include "lib/signature/signature.h"

namespace sorva_core {

namespace {

constexpr uint64_t kBlock = BLOCK_CRC_BLOCK;
constexpr uint64_t kHeaderRoom = flash_layout::BLOCK_CRC_HEADER_ROOM;

bool valid_block(const uint8_t* p) {
    return crcFast(p, BLOCK_CRC_DATA) ==
           static_cast<uint16_t>(p[BLOCK_CRC_DATA] << 8 | p[BLOCK_CRC_DATA + 1]);
}

// Every offset where "ZOX" and a zero byte start, in ascending order.
std::vector<uint64_t> magic_positions(const uint8_t* data, size_t size) {
    std::vector<uint64_t> out;
    if (size < sizeof VELA_OTA_MAGIC)
        return out;
    const uint8_t* p = data;
    const uint8_t* const last = data + size - sizeof VELA_OTA_MAGIC + 1;
    while (p < last) {
        p = static_cast<const uint8_t*>(std::memchr(p, VELA_OTA_MAGIC[0], last - p));
        if (p == nullptr)
            break;
        if (std::memcmp(p, VELA_OTA_MAGIC, sizeof VELA_OTA_MAGIC) == 0)
            out.push_back(static_cast<uint64_t>(p - data));
        ++p;
    }
    return out;
}

std::string name_and_version(const vela_ota_zox_hdr& h) {
    return "\"" + field_text_bare(reinterpret_cast<const uint8_t*>(h.name), sizeof h.name) +
           "\" version " +
           field_text(reinterpret_cast<const uint8_t*>(h.version), sizeof h.version);
}

Region partition_region(const uint8_t* data, size_t size, uint64_t start, uint64_t end, bool keep) {
    BlockCrcReport b =
        check_block_crc_partition(data, size, start, end - start, std::nullopt, std::nullopt);
    Region r;
    r.kind = RegionKind::block_crc_partition;
    r.start = start;
    r.end = end;
    r.has_header = b.has_header;
    r.header = b.header;
    r.firmware_size = b.firmware_size;
    r.firmware_hash = b.firmware_hash;
    r.damaged = std::move(b.damaged);
    if (b.outcome == Outcome::ok) {
        r.outcome = Outcome::ok;
        r.message = "partition " + name_and_version(b.header) + ": firmware of " +
                    bytes_text(b.firmware.size()) + ", hash " + hex32(*b.firmware_hash) +
                    "; every block's CRC-16, the header at " + offset_text(end - kHeaderRoom) +
                    ", 0xff up to it, the hash and crc32 hold";
        if (keep)
            r.firmware = std::move(b.firmware);
    } else {
        r.outcome = Outcome::failed;
        r.fault = b.fault;
        r.offset = b.offset;
        r.message =
            (b.has_header ? "partition " + name_and_version(b.header) + ": " : "") + b.message;
    }
    return r;
}

Region package_region(const uint8_t* data, uint64_t start, uint64_t end, bool keep,
                      const uint8_t* key, const uint8_t* iv) {
    PackageOptions options;
    options.verify = true;
    options.keep_firmware = keep;
    if (key != nullptr && iv != nullptr) {
        options.key = key;
        options.iv = iv;
    }
    PackageReport p = check_package(data + start, end - start, options);
    Region r;
    r.kind = RegionKind::package;
    r.start = start;
    r.end = end;
    r.has_header = p.has_header;
    r.header = p.header;
    const vela_ota_zox_hdr& h = p.header;
    const size_t blocks = p.signature_blocks.blocks.size();
    const std::string what =
        "package " + name_and_version(h) + ", compression " + vela_ota_compression_name(h.algo) +
        ", cipher " + vela_ota_cipher_name(h.algo) +
        (blocks == 0   ? ""
         : blocks == 1 ? ", signed (1 signature block)"
                       : ", signed (" + std::to_string(blocks) + " signature blocks)");
    const Outcome o = p.outcome();
    if (o == Outcome::ok) {
        r.outcome = Outcome::ok;
        r.firmware_size = p.firmware_size;
        r.firmware_hash = p.firmware_hash;
        r.message = what + ": firmware of " + bytes_text(p.firmware_size) + ", hash " +
                    hex32(p.firmware_hash) + "; the header, crc32, the body and the hash hold";
        if (keep)
            r.firmware = std::move(p.firmware);
    } else if (o == Outcome::not_verified) {
        r.outcome = Outcome::skipped;
        r.message =
            what + ": the header and crc32 hold; the firmware is not checked without its key";
        if (keep) {
            r.firmware.assign(data + start, data + end);
            r.firmware_is_package = true;
        }
    } else {
        r.outcome = Outcome::failed;
        for (const Check& c : p.checks) {
            if (c.outcome == Outcome::failed || c.outcome == Outcome::unreadable) {
                r.fault = c.fault;
                r.offset = start + c.offset.value_or(0);
                r.message = what + ": " + c.name + ": " + c.message + " (offsets in the package)";
                break;
            }
        }
    }
    return r;
}

// Runs of at least SCAN_BLOCKS_MIN valid blocks in [a, b).
std::vector<std::pair<uint64_t, uint64_t>> block_runs(const uint8_t* data, uint64_t a, uint64_t b) {
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    uint64_t p = a;
    uint64_t next_set = a;  // the first byte at or after p that is not 0xFF, once found
    while (b >= kBlock && p <= b - kBlock) {
        if (next_set < p) {
            next_set = static_cast<uint64_t>(
                std::find_if(data + p, data + b, [](uint8_t v) { return v != 0xFF; }) - data);
        }
        if (next_set >= b)
            break;
        // A block of 0xFF alone never checks out (its CRC-16 is 0x000c): skip to the
        // first window that holds a byte of something else.
        if (next_set >= p + kBlock) {
            p = next_set - (kBlock - 1);
            continue;
        }
        if (valid_block(data + p)) {
            uint64_t q = p, k = 0;
            while (q <= b - kBlock && valid_block(data + q)) {
                q += kBlock;
                ++k;
            }
            if (k >= SCAN_BLOCKS_MIN) {
                runs.push_back({p, q});
                p = q;
                continue;
            }
        }
        ++p;
    }
    return runs;
}

// [a, b) as blank and data regions.
void blank_and_data(const uint8_t* data, uint64_t a, uint64_t b, bool keep,
                    std::vector<Region>& out) {
    auto emit_data = [&](uint64_t from, uint64_t to) {
        Region r;
        r.kind = RegionKind::data;
        r.start = from;
        r.end = to;
        const Digests d = digests_of(data + from, to - from);
        r.firmware_size = to - from;
        r.firmware_hash = d.fnv1a;
        r.digests = d;
        r.message = bytes_text(to - from) + ", FNV-1a " + hex32(d.fnv1a) + ", CRC-32 " +
                    hex32(d.crc32) + ", SHA-256 " + sha256_hex(d.sha256) +
                    ": data without a checksum (a plain partition?), not verifiable without its "
                    "configuration";
        if (keep)
            r.firmware.assign(data + from, data + to);
        out.push_back(std::move(r));
    };
    std::optional<uint64_t> data_from;
    uint64_t i = a;
    while (i < b) {
        if (data[i] != 0xFF) {
            if (!data_from)
                data_from = i;
            ++i;
            continue;
        }
        const uint64_t j = static_cast<uint64_t>(
            std::find_if(data + i, data + b, [](uint8_t v) { return v != 0xFF; }) - data);
        if (j - i >= SCAN_BLANK_MIN || i == a || j == b) {
            if (data_from) {
                emit_data(*data_from, i);
                data_from.reset();
            }
            Region r;
            r.kind = RegionKind::blank;
            r.start = i;
            r.end = j;
            r.outcome = Outcome::ok;
            r.message = bytes_text(j - i) + " of 0xff";
            out.push_back(std::move(r));
        }
        i = j;
    }
    if (data_from)
        emit_data(*data_from, b);
}

// [a, b), which no header claims: block-CRC data that lost its header, blank and data.
void unclaimed(const uint8_t* data, uint64_t a, uint64_t b, bool keep, std::vector<Region>& out) {
    uint64_t at = a;
    for (auto [from, to] : block_runs(data, a, b)) {
        blank_and_data(data, at, from, keep, out);
        Region r;
        r.kind = RegionKind::block_crc_data;
        r.start = from;
        r.end = to;
        r.outcome = Outcome::failed;
        r.fault = Fault::header_missing;
        r.offset = to;
        r.message = std::to_string((to - from) / kBlock) +
                    " blocks of 32 data bytes whose CRC-16 hold, but no package header in "
                    "block-CRC form follows them: a block-CRC partition whose header is damaged "
                    "or missing";
        out.push_back(std::move(r));
        at = to;
    }
    blank_and_data(data, at, b, keep, out);
}

}  // namespace

const char* region_kind_name(RegionKind k) {
    switch (k) {
        case RegionKind::block_crc_partition:
            return "block_crc_partition";
        case RegionKind::block_crc_data:
            return "block_crc_data";
        case RegionKind::package:
            return "package";
        case RegionKind::data:
            return "data";
        case RegionKind::blank:
            return "blank";
    }
    return "data";
}

Outcome ScanReport::outcome() const {
    Outcome o = Outcome::ok;
    for (const Region& r : regions)
        o = worse(o, r.outcome == Outcome::skipped ? Outcome::ok : r.outcome);
    return o;
}

uint64_t find_partition_start(const uint8_t* data, uint64_t lowest, uint64_t header,
                              uint32_t size_raw) {
    const uint64_t need = flash_layout::block_crc_size(size_raw);
    if (need == 0)
        return header;
    if (header < lowest || header - lowest < need)
        return lowest;
    // The last byte before the header that is not 0xFF ends the blocks, unless the blocks
    // themselves end in 0xFF bytes: then the start lies up to a block's length higher.
    uint64_t last_set = header;
    while (last_set > lowest && data[last_set - 1] == 0xFF) --last_set;
    const uint64_t estimate = last_set >= lowest + need ? last_set - need : lowest;
    const uint64_t highest = header - need;
    const uint64_t blocks = need / kBlock;
    // The consecutive valid blocks from `s`, up to the firmware's number.
    auto run_from = [&](uint64_t s) {
        uint64_t q = s, k = 0;
        while (k < blocks && q <= header - kBlock && valid_block(data + q)) {
            q += kBlock;
            ++k;
        }
        return k;
    };
    for (uint64_t s = estimate; s <= std::min(estimate + kBlock - 1, highest); ++s) {
        if (valid_block(data + s) && run_from(s) == blocks)
            return s;
    }
    // Damage inside the firmware leaves the estimate right, with a valid first block.
    if (estimate <= highest && valid_block(data + estimate))
        return estimate;
    // The 0xFF before the header is damaged (the estimate lies too high), and perhaps the
    // blocks too. The true start is the one whose span of the firmware's length holds the
    // most valid blocks: a start inside the firmware holds fewer, since its span runs into
    // the 0xFF, and one off the blocks' grid holds none. Each place in the block is walked
    // once, the spans' counts kept as a sliding sum; of equal counts the lowest start wins.
    std::optional<uint64_t> best;
    uint64_t best_count = 0;
    std::vector<uint8_t> valid;
    for (uint64_t phase = 0; phase < kBlock; ++phase) {
        const uint64_t first = lowest + (phase + kBlock - lowest % kBlock) % kBlock;
        valid.clear();
        for (uint64_t q = first; q + kBlock <= header; q += kBlock)
            valid.push_back(valid_block(data + q) ? 1 : 0);
        uint64_t count = 0;
        for (uint64_t j = 0; j < valid.size(); ++j) {
            count += valid[j];
            if (j + 1 < blocks)
                continue;
            const uint64_t start_index = j + 1 - blocks;
            const uint64_t s = first + start_index * kBlock;
            if (s <= highest &&
                (count > best_count || (count == best_count && best && s < *best))) {
                best = s;
                best_count = count;
            }
            count -= valid[start_index];
        }
    }
    return best_count > 0 ? *best : estimate;
}

ScanReport scan_dump(const uint8_t* data, size_t size, bool keep_firmware, const uint8_t* key,
                     const uint8_t* iv) {
    ScanReport report;
    report.size = size;
    const std::vector<uint64_t> magics = magic_positions(data, size);

    // Partitions first: each intact header in block-CRC form places one.
    std::vector<Region> claimed;
    uint64_t lowest = 0;
    for (uint64_t h : magics) {
        if (h < lowest || size - h < kHeaderRoom)
            continue;
        vela_ota_zox_hdr header;
        if (!is_block_crc_header(data + h, &header))
            continue;
        const uint64_t start = find_partition_start(data, lowest, h, header.size_raw);
        claimed.push_back(partition_region(data, size, start, h + kHeaderRoom, keep_firmware));
        lowest = h + kHeaderRoom;
    }

    // Then packages stored as they are, where no partition lies. Both lists grow in
    // ascending order and hold no region inside another, so a header is tested against
    // the one partition that can hold it and the last package, not against them all: a
    // dump full of headers takes linear time.
    std::vector<Region> packages;
    size_t next_claimed = 0;  // the first partition that does not end at or before p
    for (uint64_t p : magics) {
        if (size - p < VELA_OTA_HDR_SIZE)
            continue;
        while (next_claimed < claimed.size() && claimed[next_claimed].end <= p) ++next_claimed;
        if ((next_claimed < claimed.size() && claimed[next_claimed].start <= p) ||
            (!packages.empty() && packages.back().start <= p && p < packages.back().end)) {
            continue;
        }
        if (vela_ota_calc_crc32(0, data + p, VELA_OTA_HDR_CRC_SPAN) !=
            vela_ota_get_le32(data + p + VELA_OTA_OFF_INFO_CRC32)) {
            continue;
        }
        uint64_t end = std::min<uint64_t>(
            size, p + VELA_OTA_HDR_SIZE + vela_ota_get_le32(data + p + VELA_OTA_OFF_SIZE_PACKAGE));
        // The package ends where the next partition starts, at the latest.
        const uint64_t limit = next_claimed < claimed.size() ? claimed[next_claimed].start : size;
        end = std::min(end, limit);
        // A signed package: its blocks belong to it, as far as they are whole.
        if (end < limit &&
            end == p + VELA_OTA_HDR_SIZE + vela_ota_get_le32(data + p + VELA_OTA_OFF_SIZE_PACKAGE))
            end = whole_blocks_end(data + end, limit - end, end);
        packages.push_back(package_region(data, p, end, keep_firmware, key, iv));
    }
    // Both lists are in address order and apart: they are merged as the regions are laid
    // out, with the unclaimed stretches between them.
    uint64_t at = 0;
    auto place = [&](Region& r) {
        unclaimed(data, at, r.start, keep_firmware, report.regions);
        at = r.end;
        report.regions.push_back(std::move(r));
    };
    size_t i = 0, j = 0;
    while (i < claimed.size() || j < packages.size()) {
        const bool partition_first =
            j == packages.size() || (i < claimed.size() && claimed[i].start < packages[j].start);
        place(partition_first ? claimed[i++] : packages[j++]);
    }
    unclaimed(data, at, size, keep_firmware, report.regions);
    return report;
}

}  // namespace sorva_core
