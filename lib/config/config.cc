#include "lib/config/config.h"

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <vector>

#include "lib/config/json_reader.h"
#include "lib/error/error.h"
#include "lib/layout/flash_layout.h"
#include "platform/file_io.h"
#include "platform/path.h"

using nlohmann::json;

namespace {

constexpr char kSizeForm[] = "is not a size (digits, optionally followed by K)";
constexpr char kAddressForm[] =
    "is not an address (hexadecimal digits with an optional 0x, or decimal digits)";

bool contains_any(const std::string& text, char a, char b) {
    return text.find(a) != std::string::npos || text.find(b) != std::string::npos;
}

int digit_value(char c, unsigned base) {
    int v = -1;
    if (c >= '0' && c <= '9') {
        v = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
    }
    return v;
}

// Reads `digits` as a whole number in `base`: at least one digit and nothing else.
uint64_t parse_digits(const std::string& digits, unsigned base, const char* form) {
    if (digits.empty())
        throw std::invalid_argument(form);
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t value = 0;
    for (char c : digits) {
        int d = digit_value(c, base);
        if (d < 0)
            throw std::invalid_argument(form);
        if (value > (kMax - static_cast<uint64_t>(d)) / base) {
            throw std::out_of_range("does not fit in 64 bits");
        }
        value = value * base + static_cast<uint64_t>(d);
    }
    return value;
}

// A JSON value as it stands in the file, for messages.
std::string shown(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string entry_name(const json& entry, size_t index) {
    std::string name = flash_layout::section_name(index);
    if (entry.is_object()) {
        auto it = entry.find("partition");
        if (it != entry.end() && it->is_string())
            name += " (partition " + shown(*it) + ")";
    }
    return name;
}

// Replaces the text under `key` of `entry` by the number `parse` reads from it.
void normalise_number(json& entry, const char* key, uint64_t (*parse)(const std::string&),
                      const std::string& where) {
    auto it = entry.find(key);
    if (it == entry.end())
        throw lib_error(lib_fault::config_invalid, where + ": no \"" + key + "\"");
    if (!it->is_string()) {
        throw lib_error(lib_fault::config_invalid,
                        where + ": " + key + " " + shown(*it) + " is not a JSON string");
    }
    try {
        *it = parse(it->get<std::string>());
    } catch (const std::logic_error& e) {
        throw lib_error(lib_fault::config_invalid,
                        where + ": " + key + " " + shown(*it) + " " + e.what());
    }
}

void normalise_flash_name(json& entry, const std::string& where) {
    auto it = entry.find("flash_name");
    if (it == entry.end()) {
        entry["flash_name"] = flash_layout::FLASH_NAME_BLOCK_CRC;
        return;
    }
    if (!it->is_string()) {
        throw lib_error(lib_fault::config_invalid,
                        where + ": flash_name " + shown(*it) + " is not a JSON string");
    }
    const std::string& name = it->get_ref<const std::string&>();
    if (flash_layout::is_flash_name(name))
        return;
    auto part = entry.find("partition");
    if (part == entry.end() || !part->is_string()) {
        throw lib_error(lib_fault::config_invalid,
                        where + ": flash_name " + shown(*it) +
                            " is not allowed, and the entry has no string \"partition\"");
    }
    throw lib_error(lib_fault::flash_name_unknown,
                    "partition: " + std::string(part->get_ref<const std::string&>().c_str()) +
                        " flash_name: " + std::string(name.c_str()) + " error!");
}

// A name or path cut at a NUL character would name another file than the one configured
// (a partition "notes.json\u0000" would write and delete notes.json): such text is refused.
void refuse_nul_characters(const json& entry, const std::string& where) {
    auto is = [&](const char* key, const char* text) {
        auto it = entry.find(key);
        return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == text;
    };
    bool version_used = is("flash_name", flash_layout::FLASH_NAME_BLOCK_CRC) ||
                        is("partition", flash_layout::APP_PARTITION);
    for (const char* key : {"partition", "firmware", "version"}) {
        auto it = entry.find(key);
        if (it == entry.end() || !it->is_string() ||
            (std::string(key) == "version" && !version_used)) {
            continue;
        }
        if (it->get_ref<const std::string&>().find('\0') != std::string::npos) {
            throw lib_error(lib_fault::config_invalid,
                            where + ": " + key + " " + shown(*it) +
                                " holds a NUL character, which no file name or header field "
                                "can keep");
        }
    }
}

// Length in characters of UTF-8 text (continuation bytes are not counted).
size_t char_count(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

// `text` cut to at most `width` characters, whole UTF-8 sequences only, then filled with
// blanks to `width` characters.
std::string column(const std::string& text, size_t width) {
    size_t chars = 0;
    size_t end = 0;
    while (end < text.size()) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
            if (chars == width)
                break;
            ++chars;
        }
        ++end;
    }
    std::string out = text.substr(0, end);
    out.append(width - char_count(out), ' ');
    return out;
}

std::string hex_address(uint64_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(value));
    return buf;
}

const std::string& string_field(const json& entry, const char* key, size_t index) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) {
        throw lib_error(lib_fault::config_invalid, "partition table: " + entry_name(entry, index) +
                                                       ": no string \"" + key + "\"");
    }
    return it->get_ref<const std::string&>();
}

uint64_t number_field(const json& entry, const char* key, size_t index) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_unsigned()) {
        throw lib_error(lib_fault::config_invalid, "partition table: " + entry_name(entry, index) +
                                                       ": " + key + " is not a loaded number");
    }
    return it->get<uint64_t>();
}

}  // namespace

uint64_t parse_size_text(const std::string& text) {
    if (!contains_any(text, 'k', 'K'))
        return parse_digits(text, 10, kSizeForm);
    uint64_t kilo = parse_digits(text.substr(0, text.size() - 1), 10, kSizeForm);
    if (kilo > std::numeric_limits<uint64_t>::max() / 1024) {
        throw std::out_of_range("does not fit in 64 bits");
    }
    return kilo * 1024;
}

uint64_t parse_address_text(const std::string& text) {
    if (!contains_any(text, 'x', 'X'))
        return parse_digits(text, 10, kAddressForm);
    size_t skip = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
    return parse_digits(text.substr(skip), 16, kAddressForm);
}

std::string size_text(uint64_t value) {
    if (value % 1024 == 0)
        return std::to_string(value / 1024) + "K";
    return std::to_string(value);
}

uint64_t logical_value(uint64_t physical) {
    // physical * 16 / 17 without the product, which may not fit in 64 bits.
    return physical / 17 * 16 + physical % 17 * 16 / 17;
}

std::string logical_size_text(uint64_t physical) {
    if (physical % 1088 == 0)
        return std::to_string(physical / 1088) + "K";
    return std::to_string(logical_value(physical));
}

json load_config_file(const std::string& file, std::vector<std::string>* duplicate_keys,
                      size_t* unlisted_duplicates) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!platform::read_file(file, &bytes, &error))
        throw lib_error(lib_fault::unreadable,
                        platform::cut_name(file) + ": cannot read: " + error);
    json doc;
    std::string fault;
    if (!parse_json(bytes, &doc, &fault, duplicate_keys, unlisted_duplicates))
        throw lib_error(lib_fault::config_invalid,
                        platform::cut_name(file) + ": not valid JSON: " + fault);
    return doc;
}

Configuration normalise_config(json config, const std::string& file, Configuration* partial) {
    Configuration local;
    Configuration& out = partial != nullptr ? *partial : local;
    if (!config.is_object()) {
        throw lib_error(
            lib_fault::config_invalid,
            file + ": the top level is " + std::string(config.type_name()) + ", not an object");
    }
    auto top = [&](const char* name) -> json& {
        auto it = config.find(name);
        if (it == config.end())
            throw lib_error(lib_fault::config_invalid, file + ": no top-level \"" + name + "\"");
        return *it;
    };
    out.magic = std::move(top("magic"));
    out.version = std::move(top("version"));
    out.count = std::move(top("count"));
    json& list = top("section");
    if (!list.is_array()) {
        throw lib_error(lib_fault::config_invalid, file + ": section is " +
                                                       std::string(list.type_name()) +
                                                       ", not a list of partition entries");
    }
    out.section = std::move(list);
    json& section = out.section;
    for (size_t i = 0; i < section.size(); ++i) {
        json& entry = section[i];
        std::string where = file + ": " + entry_name(entry, i);
        if (!entry.is_object()) {
            throw lib_error(lib_fault::config_invalid, where + ": is " +
                                                           std::string(entry.type_name()) +
                                                           ", not a partition entry (object)");
        }
        normalise_number(entry, "size", parse_size_text, where);
        normalise_number(entry, "start_addr", parse_address_text, where);
        normalise_flash_name(entry, where);
        refuse_nul_characters(entry, where);
    }
    return partial != nullptr ? *partial : std::move(local);
}

std::string partition_table(const json& section) {
    std::string table =
        "\n"
        "partition    flash_name       phy addr   size       logic addr size       file\n"
        "------------ ---------------- ---------- ---------- ---------- ---------- "
        "----------------\n";
    if (!section.is_array())
        return table;
    for (size_t i = 0; i < section.size(); ++i) {
        const json& entry = section[i];
        if (!entry.is_object()) {
            throw lib_error(lib_fault::config_invalid,
                            "partition table: " + entry_name(entry, i) + " is no object");
        }
        const std::string& partition = string_field(entry, "partition", i);
        const std::string& flash_name = string_field(entry, "flash_name", i);
        const std::string& firmware = string_field(entry, "firmware", i);
        uint64_t start = number_field(entry, "start_addr", i);
        uint64_t size = number_field(entry, "size", i);
        table += column(partition, 12) + ' ';
        table += column(flash_name, 16) + ' ';
        table += hex_address(start) + ' ';
        table += column(size_text(size), 10) + ' ';
        table += hex_address(logical_value(start)) + ' ';
        table += column(logical_size_text(size), 10) + ' ';
        table += firmware + '\n';
    }
    return table;
}
