/*
 * Turns a partition configuration into a Layout: normalised entries plus the faults found on the
 * way. load_layout gets the JSON document from load_config_file and hands it to read_layout, which
 * lets a short-lived Reader fill the Layout. A bad value adds a Problem and reading goes on with
 * the next field or entry; locatable() and has_errors() then sum up the outcome.
 * read_firmware_file stands apart from this and reports a missing or unreadable file as a state.
 */
#include "zoxtool/layout.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "platform/file_io.h"
#include "platform/path.h"
#include "tarvik/config.h"

using nlohmann::json;

namespace zoxtool {

namespace {

// A JSON value as it stands in the file, for messages.
std::string shown(const json& value) {
    // Invalid UTF-8 is replaced, since the default strict handler would throw while a message is
    // being built. Indent -1 keeps the value on one line.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

class Reader {
  public:
    Reader(const std::string& file, Layout& layout) : file_(file), layout_(layout) {}

    void read(const json& doc);

  private:
    void error(std::optional<size_t> entry, const char* topic, const std::string& message) {
        layout_.problems.push_back({Severity::error, entry, topic, file_ + ": " + message});
    }
    void read_entry(const json& e, size_t i);
    std::optional<uint64_t> number(const json& e, const Entry& entry, const char* key,
                                   uint64_t (*parse)(const std::string&));
    std::optional<std::string> text(const json& e, const Entry& entry, const char* key,
                                    bool needed);

    // Both are references, so the file name and the Layout must outlive the Reader; read_layout
    // uses it as a temporary.
    const std::string& file_;
    Layout& layout_;
};

void Reader::read(const json& doc) {
    if (!doc.is_object()) {
        error(std::nullopt, "structure",
              std::string("the top level is ") + doc.type_name() + ", not an object");
        return;
    }
    bool ok = true;
    for (const char* key : {"magic", "version", "count", "section"}) {
        if (!doc.contains(key)) {
            error(std::nullopt, "structure", std::string("no top-level \"") + key + "\"");
            ok = false;
        }
    }
    auto section = doc.find("section");
    if (section == doc.end())
        return;
    if (!section->is_array()) {
        error(std::nullopt, "structure",
              std::string("section is ") + section->type_name() +
                  ", not a list of partition entries");
        return;
    }
    // Set only here, so the early returns leave the default false. A file that lacks only
    // "version" gets false too, yet its entries are still read for their own faults.
    layout_.structure_ok = ok;
    for (size_t i = 0; i < section->size(); ++i) read_entry((*section)[i], i);
}

std::optional<uint64_t> Reader::number(const json& e, const Entry& entry, const char* key,
                                       uint64_t (*parse)(const std::string&)) {
    auto it = e.find(key);
    if (it == e.end()) {
        error(entry.index, key, entry.label() + ": no \"" + key + "\"");
        return std::nullopt;
    }
    if (!it->is_string()) {
        error(entry.index, key,
              entry.label() + ": " + key + " " + shown(*it) + " is not a JSON string");
        return std::nullopt;
    }
    // std::invalid_argument and std::out_of_range both derive from std::logic_error, so either one
    // becomes a Problem with its what() text after the value.
    try {
        return parse(it->get<std::string>());
    } catch (const std::logic_error& ex) {
        error(entry.index, key, entry.label() + ": " + key + " " + shown(*it) + " " + ex.what());
        return std::nullopt;
    }
}

std::optional<std::string> Reader::text(const json& e, const Entry& entry, const char* key,
                                        bool needed) {
    auto it = e.find(key);
    if (it != e.end() && it->is_string())
        return it->get<std::string>();
    // Without `needed`, a missing or wrongly typed value gives nullopt and no message.
    if (needed) {
        std::string what = it == e.end() ? "no" : "no string (it is " + shown(*it) + ")";
        error(entry.index, key, entry.label() + ": " + what + " \"" + key + "\"");
    }
    return std::nullopt;
}

void Reader::read_entry(const json& e, size_t i) {
    Entry entry;
    entry.index = i;
    if (!e.is_object()) {
        // The empty entry is kept so that entries[i] still stands for section[i].
        layout_.entries.push_back(entry);
        error(i, "structure",
              entry.label() + ": is " + e.type_name() + ", not a partition entry (object)");
        return;
    }
    // The name first, so every message about this entry can show it.
    entry.partition = text(e, entry, "partition", false);
    entry.size = number(e, entry, "size", parse_size_text);
    entry.start = number(e, entry, "start_addr", parse_address_text);
    auto fn = e.find("flash_name");
    if (fn == e.end()) {
        // An absent flash_name is no fault and means the block-CRC form; one of the wrong type
        // leaves the name empty and flash_name_ok false.
        entry.flash_name = FLASH_NAME_BLOCK_CRC;
        entry.flash_name_ok = true;
    } else if (!fn->is_string()) {
        error(i, "flash_name",
              entry.label() + ": flash_name " + shown(*fn) + " is not a JSON string");
    } else {
        entry.flash_name = fn->get<std::string>();
        entry.flash_name_ok =
            entry.flash_name == FLASH_NAME_PLAIN || entry.flash_name == FLASH_NAME_BLOCK_CRC;
        if (!entry.flash_name_ok) {
            error(i, "flash_name",
                  entry.label() + ": unknown flash_name " + platform::quoted(entry.flash_name) +
                      " (tarvik allows " + platform::quoted(FLASH_NAME_PLAIN) + " and " +
                      platform::quoted(FLASH_NAME_BLOCK_CRC) + ")");
        }
    }
    entry.block_crc = entry.flash_name == FLASH_NAME_BLOCK_CRC;
    // The first lookup was silent. This one is made only for its message, which so follows those
    // for size, start_addr and flash_name.
    if (!entry.partition)
        text(e, entry, "partition", true);
    entry.firmware = text(e, entry, "firmware", true);
    // Asked only now because the need for a version depends on the partition name and block_crc
    // set above.
    entry.version = text(e, entry, "version", entry.needs_version());
    // A name cut at a NUL character would name another file than the one configured.
    for (auto [key, value] : {std::pair{"partition", &entry.partition},
                              std::pair{"firmware", &entry.firmware},
                              std::pair{"version", &entry.version}}) {
        // The pairs hold pointers, so reset() below empties the entry's own field. A version that
        // is not needed is left as it is.
        if (*value && value->value().find('\0') != std::string::npos &&
            (std::string(key) != "version" || entry.needs_version())) {
            error(i, key,
                  entry.label() + ": " + key + " " + platform::quoted(value->value()) +
                      " holds a NUL character, which no file name or header field can keep");
            value->reset();
        }
    }
    layout_.entries.push_back(std::move(entry));
}

}  // namespace

bool Layout::locatable() const {
    // all_of is true for an empty list, so a sound file with an empty section counts as locatable.
    return structure_ok && std::all_of(entries.begin(), entries.end(),
                                       [](const Entry& e) { return e.locatable(); });
}

bool Layout::has_errors() const {
    return std::any_of(problems.begin(), problems.end(),
                       [](const Problem& p) { return p.severity == Severity::error; });
}

Layout read_layout(const json& doc, const std::string& file) {
    Layout layout;
    layout.file = file;
    Reader(file, layout).read(doc);
    return layout;
}

Layout load_layout(const std::string& file) {
    std::vector<std::string> duplicates;
    json doc = load_config_file(file, &duplicates);
    Layout layout = read_layout(doc, file);
    // Repeated keys are added after the faults of read_layout and only as warnings, so they alone
    // do not make has_errors() true.
    for (const std::string& d : duplicates)
        layout.problems.push_back({Severity::warning, std::nullopt, "duplicate", file + ": " + d});
    return layout;
}

std::optional<uint64_t> image_size(const Layout& layout) {
    return flash_layout::image_size(layout.entries);
}

std::string image_name(const Layout& layout) {
    return flash_layout::image_name(layout.entries);
}

FirmwareFile read_firmware_file(const std::string& path, bool whole) {
    FirmwareFile f;
    if (!platform::file_exists(path)) {
        f.state = FirmwareFile::State::missing;
        return f;
    }
    std::string error;
    bool ok = whole ? platform::read_file(path, &f.bytes, &error)
                    : platform::read_file_prefix(path, 34, &f.bytes, &f.size, &error);
    if (!ok) {
        f.state = FirmwareFile::State::unreadable;
        f.error = error;
        // Drops whatever was read before the failure, so an unreadable result carries no partial
        // content.
        f.bytes.clear();
        return f;
    }
    if (whole)
        f.size = f.bytes.size();
    f.state = FirmwareFile::State::ok;
    return f;
}

}  // namespace zoxtool
