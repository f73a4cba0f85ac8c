#include "lib/layout/flash_layout.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "lib/block_crc/block_crc.h"
#include "platform/file_io.h"
#include "platform/path.h"

namespace flash_layout {

namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
constexpr int64_t kMaxSigned = std::numeric_limits<int64_t>::max();

// a - b as a signed number, saturated to the range of int64_t.
int64_t signed_diff(uint64_t a, uint64_t b) {
    // Subtracting the smaller from the larger keeps the unsigned result from wrapping; the sign is
    // put on afterwards. The lower limit is -kMaxSigned, one above the type's minimum, so no
    // negation here can overflow.
    if (a >= b)
        return a - b > static_cast<uint64_t>(kMaxSigned) ? kMaxSigned : static_cast<int64_t>(a - b);
    return b - a > static_cast<uint64_t>(kMaxSigned) ? -kMaxSigned : -static_cast<int64_t>(b - a);
}

// The comparison finds the overflow before the sum is formed, since kMax64 - b cannot wrap.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > kMax64 - b ? kMax64 : a + b;
}

std::string where(const Entry& e) {
    return e.where();
}

// A file the run writes or deletes, and what it is, for messages.
struct Output {
    std::string path;
    std::string what;
    // The index of the entry that gives rise to the file; empty for the flash image, which belongs
    // to no single entry.
    std::optional<size_t> entry;
    bool beside_firmware = false;  // an intermediate file, not one of the working directory
};

// Serves for one run() only, which moves the faults out. It keeps references, so the list and the
// configuration path must outlive it, and each entry's index must be its position in the list,
// because spares_inputs looks entries up by it.
class NameChecker {
  public:
    NameChecker(const std::vector<Entry>& entries, const std::string& config)
        : entries_(entries), config_(config) {}
    std::vector<NameFault> run();

  private:
    void fault(std::optional<size_t> entry, const char* topic, std::string message) {
        faults_.push_back({entry, topic, std::move(message)});
    }
    void entry_names(const Entry& e);
    void must_stay_here(const Output& out);
    void fits_a_name(const Output& out);
    void spares_inputs(const Output& out);

    const std::vector<Entry>& entries_;
    const std::string& config_;
    std::vector<NameFault> faults_;
    // Filled by entry_names and run() before the passes that read it.
    std::vector<Output> outputs_;
    // Every configured firmware and the configuration, by name key and by identity.
    struct IdHash {
        // Multiplying the device first keeps pairs such as (5, 5) and (6, 6) from both giving 0,
        // as a plain exclusive-or would.
        size_t operator()(const platform::FileId& id) const {
            return std::hash<uint64_t>()(id.device * 0x9E3779B97F4A7C15ull ^ id.index);
        }
    };
    // The value is the index of the owning entry or kConfig. With emplace, the first owner of a
    // shared file stays.
    std::unordered_map<std::string, size_t> input_names_;
    std::unordered_map<platform::FileId, size_t, IdHash> input_ids_;
};

// Marks the configuration file among the entry indexes; no list can be long enough to reach it.
constexpr size_t kConfig = static_cast<size_t>(-1);

// The order of the steps is the order of the faults in the result. The outputs must be complete
// before the passes over them, and both input maps before spares_inputs.
std::vector<NameFault> NameChecker::run() {
    for (const Entry& e : entries_) {
        // entry_names dereferences the partition, the firmware and, where one is needed, the
        // version without testing them; locatable() vouches for all three.
        if (e.locatable())
            entry_names(e);
    }
    // The devices' update code finds a partition by the name in its package header, so of
    // two packages of one name it may update the wrong partition.
    std::unordered_map<std::string, const Entry*> packaged;
    for (const Entry& e : entries_) {
        if (!e.locatable() || !e.block_crc)
            continue;
        // emplace leaves the first entry of a name in place, so a third "app" is reported against
        // the first one, not the second.
        auto [it, fresh] = packaged.emplace(*e.partition, &e);
        if (!fresh) {
            fault(e.index, "partition",
                  it->second->label() + " and " + e.label() +
                      " are block-CRC partitions with the same name; the devices' update code "
                      "finds a partition by its name and could take one for the other");
        }
    }

    std::string flash_image = image_name(entries_);
    // Put at the front so that within each pass a fault of the flash image comes before those of
    // the entries.
    outputs_.insert(outputs_.begin(), {flash_image, "the flash image", std::nullopt, false});
    for (const Output& out : outputs_) must_stay_here(out);
    for (const Output& out : outputs_) fits_a_name(out);

    // Entries that cannot be located are included: their firmware is still a file to be spared,
    // and its path is all that is needed.
    for (const Entry& e : entries_) {
        if (!e.firmware)
            continue;
        input_names_.emplace(platform::file_name_key(*e.firmware), e.index);
        platform::FileId id;
        if (platform::file_id(*e.firmware, &id))
            input_ids_.emplace(id, e.index);
    }
    // Added after the firmwares, so a file that is both a firmware and the configuration is
    // reported as the firmware.
    input_names_.emplace(platform::file_name_key(config_), kConfig);
    platform::FileId config_id;
    if (platform::file_id(config_, &config_id))
        input_ids_.emplace(config_id, kConfig);
    for (const Output& out : outputs_) spares_inputs(out);
    return std::move(faults_);
}

void NameChecker::entry_names(const Entry& e) {
    if (e.block_crc && e.partition->empty())
        fault(e.index, "partition", e.label() + ": empty partition name: quilver refuses it");
    if (e.block_crc && e.version->empty())
        fault(e.index, "version", e.label() + ": empty version: quilver refuses it");
    // Stands before the block_crc test because a plain "app" partition has an application image
    // too.
    if (e.app()) {
        outputs_.push_back({app_image_name(*e.firmware, *e.version),
                            "the application image of " + where(e), e.index, false});
    }
    if (!e.block_crc)
        return;
    std::string why;
    std::optional<std::string> stem = firmware_stem(*e.firmware, &why);
    if (!stem) {
        fault(e.index, "firmware",
              "firmware path " + platform::quoted(*e.firmware) + " of " + where(e) + " " + why);
        return;
    }
    const std::vector<std::string> intermediates = intermediate_files(*stem).in_deletion_order();
    // All names are compared before any is recorded; otherwise spares_inputs would report the same
    // clash again. With "fw/app.out" the stem is "fw/app", whose ".out" file is the firmware
    // itself.
    for (const std::string& name : intermediates) {
        if (platform::same_file_name(name, *e.firmware)) {
            fault(e.index, "firmware",
                  "firmware path " + platform::quoted(*e.firmware) + " of " + where(e) +
                      " is also the name of one of its intermediate files, which packing "
                      "would overwrite and delete; rename the firmware");
            return;
        }
    }
    for (const std::string& name : intermediates)
        outputs_.push_back({name, "an intermediate file of " + where(e), e.index, true});
}

void NameChecker::must_stay_here(const Output& out) {
    // Intermediates lie beside their firmware; everything else in the working directory.
    if (out.beside_firmware || !platform::has_path_separator(out.path))
        return;
    // The separator comes from a version such as "../1.0", as app_image_name has already removed
    // the firmware's directories.
    fault(out.entry, "output",
          out.what + " " + platform::quoted(out.path) +
              " holds a directory separator; tarvik writes its images only to the working "
              "directory");
}

void NameChecker::fits_a_name(const Output& out) {
    // Counts bytes, not characters, of the last component: "fw/app_crc.bin" has 14 - 3 = 11.
    size_t n = out.path.size() - platform::base_name_start(out.path);
    if (n <= platform::NAME_COMPONENT_MAX)
        return;
    fault(out.entry, "output",
          out.what + " " + platform::quoted(out.path) + " has a file name of " + std::to_string(n) +
              " bytes, more than the " + std::to_string(platform::NAME_COMPONENT_MAX) +
              " a file system allows");
}

void NameChecker::spares_inputs(const Output& out) {
    std::optional<size_t> victim;
    auto by_name = input_names_.find(platform::file_name_key(out.path));
    if (by_name != input_names_.end()) {
        victim = by_name->second;
    } else if (!input_ids_.empty()) {
        // The name did not match, but another spelling or a hard link may still lead to an input.
        // Without an identity for the output, it is taken to be no input.
        platform::FileId id;
        if (platform::file_id(out.path, &id)) {
            auto by_id = input_ids_.find(id);
            if (by_id != input_ids_.end())
                victim = by_id->second;
        }
    }
    if (!victim)
        return;
    std::string whose = *victim == kConfig ? "the configuration file " + platform::quoted(config_)
                                           : "the firmware file of " + where(entries_[*victim]);
    // Charged to the entry whose firmware would be lost; for the configuration, to the entry that
    // makes the output, if there is one.
    fault(*victim == kConfig ? out.entry : *victim, "output",
          platform::quoted(out.path) + ", " + out.what + ", is " + whose +
              ", which the run would overwrite or delete");
}

}  // namespace

bool is_flash_name(const std::string& name) {
    return name == FLASH_NAME_PLAIN || name == FLASH_NAME_BLOCK_CRC;
}

uint64_t header_room(bool block_crc) {
    return block_crc ? BLOCK_CRC_HEADER_ROOM : PLAIN_HEADER_ROOM;
}

bool Entry::app() const {
    return partition && *partition == APP_PARTITION;
}

bool Entry::locatable() const {
    return start && size && flash_name_ok && partition && firmware && (version || !needs_version());
}

std::string Entry::where() const {
    // The empty pair of quotes keeps the text at least two characters long, so cutting off the
    // quotes below cannot wrap.
    std::string fw = firmware ? platform::quoted(*firmware) : "\"\"";
    return "partition " + platform::quoted(partition.value_or("")) + " (" +
           fw.substr(1, fw.size() - 2) + ")";
}

std::string section_name(size_t index) {
    return "section[" + std::to_string(index) + "]";
}

std::string Entry::label() const {
    std::string name = section_name(index);
    if (partition)
        name += " (partition " + platform::quoted(*partition) + ")";
    return name;
}

std::optional<uint64_t> Entry::end() const {
    if (!start || !size || *size > kMax64 - *start)
        return std::nullopt;
    return *start + *size;
}

std::string Fit::room_text() const {
    return (room_negative ? "-" : "") + std::to_string(room_magnitude);
}

int64_t Fit::room() const {
    return room_negative ? signed_diff(0, room_magnitude) : signed_diff(room_magnitude, 0);
}

Fit fit(uint64_t firmware_size, uint64_t partition_size, bool block_crc) {
    Fit f;
    f.reserved = header_room(block_crc);
    f.need = block_crc ? block_crc_size(firmware_size) : firmware_size;
    f.room_negative = partition_size < f.reserved;
    f.room_magnitude = f.room_negative ? f.reserved - partition_size : partition_size - f.reserved;
    // The magnitude has no sign, so the first test is needed: 0 bytes in a 50-byte block-CRC
    // partition would pass as 0 <= 52.
    f.fits = !f.room_negative && f.need <= f.room_magnitude;
    // With a negative room both shortfalls add up: 10 bytes in a 90-byte plain partition lack 6
    // for the header and 10 for the firmware, so free is -16.
    f.free = f.room_negative ? signed_diff(0, saturating_add(f.room_magnitude, f.need))
                             : signed_diff(f.room_magnitude, f.need);
    return f;
}

std::string overflow_line(const std::string& partition, uint64_t firmware_size, const Fit& f,
                          bool block_crc) {
    if (f.fits)
        return {};
    std::string line =
        "[Error]: partition [" + partition + "] overflow, " + std::to_string(firmware_size);
    if (block_crc)
        line += " ==> " + std::to_string(f.need);
    return line + " > " + f.room_text() + "!";
}

std::string already_block_crc_line(const std::string& firmware) {
    return "[Error]: " + firmware + " please input a file without crc";
}

std::optional<uint64_t> image_size(const std::vector<Entry>& entries) {
    const Entry* highest = nullptr;
    for (const Entry& e : entries) {
        // One entry without a start or size leaves the whole result empty, even when another lies
        // higher.
        if (!e.start || !e.size)
            return std::nullopt;
        if (highest == nullptr || *e.start > *highest->start)
            highest = &e;
    }
    if (highest == nullptr)
        return std::nullopt;
    return highest->end();
}

std::optional<uint64_t> content_end(const Entry& e, uint64_t firmware_size) {
    if (!e.start)
        return std::nullopt;
    if (e.block_crc)
        return e.end();
    if (firmware_size > kMax64 - *e.start)
        return std::nullopt;
    return *e.start + firmware_size;
}

std::string image_name(const std::vector<Entry>& entries) {
    std::string name = "all.bin";
    for (const Entry& e : entries) {
        if (e.app() && e.version)
            name = "all_" + *e.version + ".bin";
    }
    return name;
}

std::string app_image_name(const std::string& firmware, const std::string& version) {
    std::string base = platform::base_name(firmware);
    // In ".a.b" the last dot is at 2 and the first other character at 1, so ".a" remains; in
    // ".bin" that character follows the dot and the name stays whole.
    size_t dot = base.rfind('.');
    // Only dots before the last dot (".bin", "..bin"): the name has no extension.
    if (dot != std::string::npos && base.find_first_not_of('.') < dot)
        base.resize(dot);
    return base + "_uart_" + version + ".bin";
}

std::vector<std::string> app_image_names(const std::vector<Entry>& entries) {
    std::vector<std::string> names;
    for (const Entry& e : entries) {
        if (e.app() && e.firmware && e.version)
            names.push_back(app_image_name(*e.firmware, *e.version));
    }
    return names;
}

std::optional<std::string> firmware_stem(const std::string& firmware, std::string* why) {
    size_t end = firmware.size();
    for (int chars = 0; chars < 4; ++chars) {
        if (end == 0) {
            *why =
                "has fewer than four characters, so it gives no stem to name its "
                "intermediate files by";
            return std::nullopt;
        }
        // Steps back over UTF-8 continuation bytes to the character's first byte. The test of
        // `end` stops malformed text from running past the start.
        do {
            --end;
        } while (end > 0 && (static_cast<unsigned char>(firmware[end]) & 0xC0) == 0x80);
        if (platform::is_path_separator(firmware[end])) {
            *why =
                "has a directory separator among its last four characters, so its "
                "intermediate files would not lie beside it";
            return std::nullopt;
        }
    }
    return firmware.substr(0, end);
}

IntermediateFiles intermediate_files(const std::string& stem) {
    // The values follow the member order of IntermediateFiles; as all are strings, a swapped pair
    // would still compile.
    return {
        stem,          stem + "_crc.bin", stem + ".zox", stem + "_hdr.bin", stem + "_hdr_crc.bin",
        stem + ".out", stem + "_hdr.out"};
}

std::vector<NameFault> output_name_faults(const std::vector<Entry>& entries,
                                          const std::string& config) {
    return NameChecker(entries, config).run();
}

uint64_t fitting_partition_size(uint64_t firmware_size, bool block_crc) {
    const uint64_t need = block_crc ? block_crc_size(firmware_size) : firmware_size;
    const uint64_t whole = saturating_add(need, header_room(block_crc));
    const uint64_t top = kMax64 / FLASH_SECTOR * FLASH_SECTOR;
    if (whole > top)
        return top;
    // 20000 bytes in block-CRC form take 21250, with the header 21352, which rounds up to 24576.
    // The addition cannot wrap, because `whole` is at most `top` and top + 4095 is exactly kMax64.
    return (whole + FLASH_SECTOR - 1) / FLASH_SECTOR * FLASH_SECTOR;
}

}  // namespace flash_layout
