// Configurations from arbitrary bytes, read by tarvik's loader and by zoxtool's layout
// reader: both must accept the same configurations and give the same values, or zoxtool's
// plan would predict something else than tarvik does.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/config/json_positions.h"
#include "lib/config/json_reader.h"
#include "lib/config/layout_reader.h"
#include "lib/error/error.h"
#include "tarvik/driver.h"
#include "tarvik/errors.h"
#include "tarvik/partition.h"

namespace {

// What tarvik makes of the document, up to the point where it starts looking at files:
// the loader's normalisation, the partition table and the entries the run works on.
bool tarvik_reads(const nlohmann::json& doc, std::vector<flash_layout::Entry>* entries) {
    try {
        Partition partition;
        const std::vector<EntryReading> read = partition.load_document(doc, "fuzz.json");
        (void)partition_table(read);
        *entries = entries_of(read);
        return true;
    } catch (const tarvik_error&) {
        return false;
    } catch (const tarvik_exit&) {
        return false;
    } catch (const lib_error&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> text(data, data + size);
    nlohmann::json doc;
    std::string fault;
    if (!parse_json(text, &doc, &fault, nullptr))
        return 0;
    // Every document that parses has its values placed, the top level first of all, and
    // each entry of a section list.
    const auto positions = json_value_positions(text);
    if (positions.count("") == 0)
        std::abort();
    if (doc.is_object() && doc.contains("section") && doc["section"].is_array() &&
        !doc["section"].empty() && positions.count("section[0]") == 0 &&
        text.end() == std::find(text.begin(), text.end(), '\\'))
        std::abort();
    std::vector<flash_layout::Entry> by_tarvik;
    const bool accepted = tarvik_reads(doc, &by_tarvik);
    sorva_core::Layout layout = sorva_core::read_layout(doc, "fuzz.json");
    const bool clean = layout.structure_ok && !layout.has_errors();
    if (accepted != clean)
        std::abort();
    if (!accepted)
        return 0;
    if (by_tarvik.size() != layout.entries.size())
        std::abort();
    for (size_t i = 0; i < by_tarvik.size(); ++i) {
        const flash_layout::Entry &t = by_tarvik[i], &z = layout.entries[i];
        if (t.partition != z.partition || t.firmware != z.firmware || t.start != z.start ||
            t.size != z.size || t.flash_name != z.flash_name || t.block_crc != z.block_crc ||
            (t.needs_version() && t.version != z.version)) {
            std::abort();
        }
    }
    return 0;
}
