#include "lib/check/inspect.h"

#include <algorithm>
#include <cstring>

#include "lib/check/firmware_form.h"
#include "lib/check/format.h"
#include "lib/check/partition_check.h"
#include "lib/check/scan.h"
#include "lib/layout/flash_layout.h"

namespace sorva_core {

namespace {

// The three blocks of 34 bytes that hold the header at a partition's end, 102 in all. The refusal
// text in inspect_file spells out 102, so the two must change together.
constexpr uint64_t kHeaderRoom = flash_layout::BLOCK_CRC_HEADER_ROOM;

bool starts_with_magic(const uint8_t* data, size_t size) {
    // The size is tested first so that memcmp stays inside a shorter buffer.
    return size >= sizeof VELA_OTA_MAGIC &&
           std::memcmp(data, VELA_OTA_MAGIC, sizeof VELA_OTA_MAGIC) == 0;
}

// True when a package header in block-CRC form stands anywhere in the bytes.
bool holds_block_crc_header(const uint8_t* data, size_t size) {
    // The loop condition keeps the length given to memchr at 1 or more. With 110 bytes a header
    // can start at 0 to 8, so the first search covers 110 - 102 + 1 = 9 bytes, and a hit always
    // has 102 bytes behind it for is_block_crc_header.
    for (size_t p = 0; p + kHeaderRoom <= size; ++p) {
        const void* hit = std::memchr(data + p, VELA_OTA_MAGIC[0], size - kHeaderRoom + 1 - p);
        if (hit == nullptr)
            break;
        // Jumps to the hit; if it is no header, ++p resumes one byte after it.
        p = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
        if (is_block_crc_header(data + p))
            return true;
    }
    return false;
}

std::string hint_for(const uint8_t* data, size_t size) {
    // The first match wins. ELF and HEX text come first because their advice is to make another
    // file, while the later hints name a command that reads this one.
    const FirmwareForm form = firmware_form(data, size);
    if (form != FirmwareForm::raw) {
        return std::string("this file ") + firmware_form_what(form) + ": make the raw image with " +
               firmware_form_command(form) + " and build the package from that with quilver-x64";
    }
    size_t i = 0;
    // JSON may be indented, so the first character that is not white space decides. A file of
    // white space alone stops at size and falls through.
    while (i < size && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n'))
        ++i;
    if (i < size && data[i] == '{')
        return "this looks like JSON text: for a partition configuration use 'zoxtool plan FILE'";
    // Comes late because it may have to search the whole file.
    if (holds_block_crc_header(data, size)) {
        return "it holds partitions in block-CRC form, so it is probably a flash image or a "
               "device's flash: use 'zoxtool scan FILE', or 'zoxtool image CONFIG FILE' with "
               "the configuration it was made from";
    }
    return "for a flash image or a read-back of a device's flash use 'zoxtool scan FILE'; with "
           "the configuration it was made from, 'zoxtool image CONFIG FILE'";
}

PackageReport unknown(const uint8_t* data, size_t size, const std::string& why) {
    // The report carries a single check and no header, so a caller finds the refusal at checks[0].
    PackageReport r;
    r.kind = FileKind::unknown;
    r.file_size = size;
    r.checks.push_back({"kind", Outcome::unreadable, "not a package or block-CRC partition: " + why,
                        0, Fault::not_recognised});
    r.hint = hint_for(data, size);
    return r;
}

std::string start_text(const uint8_t* data, size_t size) {
    return size == 0 ? std::string("it is empty")
                     : "it starts " + hex_bytes(data, std::min<size_t>(size, 4));
}

}  // namespace

PackageReport inspect_file(const uint8_t* data, size_t size, const PackageOptions& options) {
    // Shorter than a header and no more than the start of one: a truncated package.
    const bool truncated = size < VELA_OTA_HDR_SIZE &&
                           (size == 0 || std::memcmp(data, VELA_OTA_MAGIC,
                                                     std::min(size, sizeof VELA_OTA_MAGIC)) == 0);
    // The start outranks the end: a file with the magic is a package whatever its last bytes look
    // like. `truncated` adds the files too short for the full magic, such as the two bytes "ZO",
    // and the empty one.
    if (starts_with_magic(data, size) || truncated)
        return check_package(data, size, options);

    const std::string not_package =
        "it does not start with the package magic \"ZOX\" and a zero byte (5a 4f 58 00; " +
        start_text(data, size) + ")";
    // The size test must come first, or the pointer would lie before the buffer.
    if (size < kHeaderRoom || !is_block_crc_header(data + size - kHeaderRoom))
        return unknown(data, size,
                       not_package +
                           ", and its last 102 bytes are no package header in "
                           "block-CRC form");

    const uint64_t header = size - kHeaderRoom;
    // Takes the whole file as one partition: start 0, length size.
    BlockCrcReport b = check_block_crc_partition(data, size, 0, size, std::nullopt, std::nullopt);
    // The search below needs size_raw, so it runs only when the header could be read.
    if (b.outcome != Outcome::ok && b.has_header) {
        // A flash image whose last partition is in block-CRC form ends like a partition file;
        // its firmware then starts further in.
        const uint64_t start = find_partition_start(data, 0, header, b.header.size_raw);
        // The second check must pass completely. Otherwise the file stays a damaged partition and
        // its own fault is reported, rather than being refused on the strength of a guessed start.
        if (start > 0 &&
            check_block_crc_partition(data, size, start, size - start, std::nullopt, std::nullopt)
                    .outcome == Outcome::ok) {
            return unknown(data, size,
                           not_package +
                               ", and it ends with a block-CRC partition that starts "
                               "at " +
                               offset_text(start) + ", not at its first byte");
        }
    }

    PackageReport r;
    r.kind = FileKind::block_crc_partition;
    r.file_size = size;
    r.header_offset = header;
    r.verify = true;
    r.has_header = b.has_header;
    r.header = b.header;
    if (b.outcome == Outcome::ok) {
        r.checks.push_back({"partition", Outcome::ok,
                            "every block's CRC-16, the header's three blocks at " +
                                offset_text(header) +
                                ", its magic, info_crc32 and sizes, 0xff up to it, and the "
                                "firmware's hash and crc32",
                            0, Fault::none});
        r.firmware_verified = true;
        // The optional values are read only in this branch, where the outcome is ok.
        r.firmware_size = *b.firmware_size;
        r.firmware_hash = *b.firmware_hash;
    } else {
        r.checks.push_back({"partition", b.outcome, b.message, b.offset, b.fault});
        r.not_verified = Unverified::damaged_body;
    }
    // Runs for a damaged partition too, as long as its header was read, so one report can hold
    // both faults. In a file of 0x2000 bytes the version field at 28 is reported at 0x2000 - 102 +
    // 28 = 0x1fb6.
    if (b.has_header) {
        for (Check& c : check_expectations(r.header, options.expect, [size](uint64_t field) {
                 return header_field_offset(size, field);
             }))
            r.checks.push_back(std::move(c));
    }
    // Must come before the move below, which empties b.firmware. No bytes count as raw and give no
    // warning.
    const FirmwareForm form = firmware_form(b.firmware.data(), b.firmware.size());
    if (form != FirmwareForm::raw) {
        r.checks.push_back({"firmware", Outcome::warning, firmware_form_warning(form), 0,
                            firmware_form_fault(form)});
    }
    // Asks the report, with the expectations already added, and not b alone.
    if (options.keep_firmware && r.outcome() == Outcome::ok)
        r.firmware = std::move(b.firmware);
    return r;
}

}  // namespace sorva_core
