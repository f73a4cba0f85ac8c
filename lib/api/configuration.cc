// Loading configurations through the public API: the reader that zoxtool's plan uses, so a
// configuration means to the library what it means to tarvik and zoxtool.
#include <cinttypes>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "lib/api/configuration.h"
#include "lib/api/convert.h"
#include "lib/config/layout_reader.h"
#include "lib/error/error.h"
#include "platform/file_io.h"
#include "platform/path.h"

namespace sorva {

using nlohmann::json;

Configuration::Configuration(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

const std::string& Configuration::file() const {
    return impl_->layout.file;
}

std::vector<Partition> Configuration::partitions() const {
    std::vector<Partition> out;
    for (const flash_layout::Entry& e : impl_->layout.entries) {
        if (!e.partition || !e.firmware || !e.start || !e.size)
            continue;
        out.push_back(Partition{*e.partition, *e.firmware, e.version.value_or(""), *e.start,
                                *e.size, e.flash_name});
    }
    return out;
}

namespace {

// Relative firmware paths joined to `dir`, so every later step opens and names the files
// where they are; "" and "." leave them to the working directory, as tarvik takes them.
void place_firmware(json& doc, const std::string& dir) {
    if (dir.empty() || dir == "." || !doc.is_object())
        return;
    auto section = doc.find("section");
    if (section == doc.end() || !section->is_array())
        return;
    for (json& entry : *section) {
        if (!entry.is_object())
            continue;
        auto fw = entry.find("firmware");
        if (fw == entry.end() || !fw->is_string())
            continue;
        const std::string path = fw->get<std::string>();
        if (!path.empty() && !platform::is_absolute_path(path))
            *fw = platform::join_path(dir, path);
    }
}

// The configuration of the text `bytes`, read as zoxtool reads a configuration file.
Configuration parse_bytes(const std::vector<uint8_t>& bytes, const std::string& name,
                          const std::string& firmware_dir) {
    auto impl = std::make_shared<Configuration::Impl>();
    try {
        impl->layout = sorva_core::parse_layout(
            bytes, name, [&](json& doc) { place_firmware(doc, firmware_dir); });
    } catch (const lib_error& e) {
        detail::fail(sorva_core::Fault::config_unreadable, e.what());
    }
    return Configuration(std::move(impl));
}

std::string hex_text(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

}  // namespace

Configuration load_configuration(const std::string& path, bool relative_to_config) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!platform::read_file(path, &bytes, &error))
        detail::fail(sorva_core::Fault::config_unreadable, path + ": cannot read: " + error);
    return parse_bytes(bytes, path, relative_to_config ? platform::dir_name(path) : "");
}

Configuration parse_configuration(const std::string& json_text, const std::string& name,
                                  const std::string& firmware_dir) {
    return parse_bytes(std::vector<uint8_t>(json_text.begin(), json_text.end()), name,
                       firmware_dir);
}

Configuration make_configuration(const std::vector<Partition>& partitions,
                                 const std::string& version, const std::string& name,
                                 const std::string& firmware_dir) {
    json section = json::array();
    for (const Partition& p : partitions) {
        section.push_back({{"partition", p.name},
                           {"firmware", p.firmware},
                           {"version", p.version},
                           {"start_addr", hex_text(p.start)},
                           {"size", std::to_string(p.size)},
                           {"flash_name", p.flash_name}});
    }
    json doc = {{"magic", "SORV"},
                {"version", version},
                {"count", partitions.size()},
                {"section", std::move(section)}};
    // Made of values, it has no text whose lines its problems could name.
    place_firmware(doc, firmware_dir);
    auto impl = std::make_shared<Configuration::Impl>();
    impl->layout = sorva_core::read_layout(doc, name);
    return Configuration(std::move(impl));
}

}  // namespace sorva
