#include "tarvik/partition.h"

#include "lib/error/error.h"
#include "tarvik/errors.h"

using nlohmann::json;

json Partition::magic;
json Partition::version;
json Partition::count;
json Partition::section;
json Partition::key;
json Partition::iv;

Partition::Partition(std::optional<std::string> firmware, std::optional<std::string> version,
                     std::optional<std::string> partition, std::optional<uint64_t> start_addr,
                     std::optional<uint64_t> size)
    : firmware_(std::move(firmware)),
      version_(std::move(version)),
      partition_(std::move(partition)),
      start_addr_(start_addr),
      size_(size) {}

std::vector<EntryReading> Partition::load_config(const std::string& file) {
    json doc;
    try {
        doc = load_config_file(file);
    } catch (const lib_error& e) {
        throw tarvik_error(e.what());
    }
    return load_document(std::move(doc), file);
}

std::vector<EntryReading> Partition::load_document(json config, const std::string& file) {
    // Whatever was read before a fault stays in the shared data, its entries normalised.
    Configuration loaded;
    auto keep = [&] {
        magic = std::move(loaded.magic);
        version = std::move(loaded.version);
        count = std::move(loaded.count);
        section = std::move(loaded.section);
    };
    try {
        normalise_config(std::move(config), file, &loaded);
    } catch (const lib_error& e) {
        keep();
        if (e.fault() == lib_fault::flash_name_unknown) {
            std::printf("%s\n", e.what());
            std::fflush(stdout);
            throw tarvik_exit{-1};
        }
        throw tarvik_error(e.what());
    }
    keep();
    return std::move(loaded.entries);
}

void Partition::print_partition(const std::vector<EntryReading>& entries) const {
    print_partition(entries, stdout);
}

void Partition::print_partition(const std::vector<EntryReading>& entries, std::FILE* out) const {
    std::string table;
    try {
        table = partition_table(entries);
    } catch (const lib_error& e) {
        throw tarvik_error(e.what());
    }
    std::fwrite(table.data(), 1, table.size(), out);
    std::fflush(out);
}
