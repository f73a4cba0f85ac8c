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

// These texts begin with a verb because they are appended to a key and its value, as in: size
// "12Q" is not a size.
constexpr char kSizeForm[] = "is not a size (digits, optionally followed by K)";
constexpr char kAddressForm[] =
    "is not an address (hexadecimal digits with an optional 0x, or decimal digits)";

bool contains_any(const std::string& text, char a, char b) {
    return text.find(a) != std::string::npos || text.find(b) != std::string::npos;
}

// Gives -1 for a character that is no digit in `base`. Letters count only in base 16, so "1F"
// fails as a decimal number.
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
    // Refusals here and below are std::invalid_argument or std::out_of_range. Both derive from
    // std::logic_error, which is what EntryReader::number catches; an exception of another family
    // would escape it.
    if (digits.empty())
        throw std::invalid_argument(form);
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t value = 0;
    for (char c : digits) {
        int d = digit_value(c, base);
        if (d < 0)
            throw std::invalid_argument(form);
        // Tests before multiplying, since the product could wrap unnoticed. In base 10, after
        // 1844674407370955161 a digit 5 gives exactly the 64-bit maximum and passes; for a digit 6
        // the bound drops to 1844674407370955160 and the number is refused.
        if (value > (kMax - static_cast<uint64_t>(d)) / base) {
            throw std::out_of_range("does not fit in 64 bits");
        }
        value = value * base + static_cast<uint64_t>(d);
    }
    return value;
}

// A JSON value as it stands in the file, for messages.
std::string shown(const json& value) {
    // The replace handler substitutes invalid UTF-8; the default one would throw in the middle of
    // building an error message. Strings come out quoted and with control characters escaped.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string entry_name(const json& entry, size_t index) {
    std::string name = flash_layout::section_name(index);
    // Entries that are not objects are named by index alone, so callers may use this before they
    // have checked the type.
    if (entry.is_object()) {
        auto it = entry.find("partition");
        if (it != entry.end() && it->is_string())
            name += " (partition " + shown(*it) + ")";
    }
    return name;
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
        // The width is tested only where a character starts, so the continuation bytes of the last
        // character kept still follow it. For width 2, "aéb" is cut after byte 3, behind the whole
        // "é".
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
            if (chars == width)
                break;
            ++chars;
        }
        ++end;
    }
    std::string out = text.substr(0, end);
    // The subtraction cannot wrap, because the loop above keeps at most `width` characters.
    out.append(width - char_count(out), ' ');
    return out;
}

std::string hex_address(uint64_t value) {
    char buf[32];
    // Eight digits are a minimum: an address above 32 bits prints longer and pushes the rest of
    // its table row to the right.
    std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(value));
    return buf;
}

}  // namespace

// Reads "128K" as 131072 and "4096" as it is. A K anywhere selects this branch, but only the last
// character is dropped, so "1K2" still has a K among its digits and is refused, as is "K" alone,
// which leaves no digits.
uint64_t parse_size_text(const std::string& text) {
    if (!contains_any(text, 'k', 'K'))
        return parse_digits(text, 10, kSizeForm);
    uint64_t kilo = parse_digits(text.substr(0, text.size() - 1), 10, kSizeForm);
    // Checked before the multiplication by 1024, which would otherwise wrap to a small, plausible
    // size.
    if (kilo > std::numeric_limits<uint64_t>::max() / 1024) {
        throw std::out_of_range("does not fit in 64 bits");
    }
    return kilo * 1024;
}

// An x decides the base: "0x10000" is 65536 while "10000" is ten thousand, and "1F000" without a
// prefix is refused.
uint64_t parse_address_text(const std::string& text) {
    if (!contains_any(text, 'x', 'X'))
        return parse_digits(text, 10, kAddressForm);
    // Only a leading 0x is skipped. An x elsewhere stays in the text and fails as a digit, and a
    // bare "0x" fails as empty.
    size_t skip = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
    return parse_digits(text.substr(skip), 16, kAddressForm);
}

// Uses K only when nothing is lost, so parse_size_text reads the result back to the same value:
// 131072 gives "128K", 1536 stays "1536", and 0 gives "0K".
std::string size_text(uint64_t value) {
    if (value % 1024 == 0)
        return std::to_string(value / 1024) + "K";
    return std::to_string(value);
}

// Rounds down. For 100, the quotient 5 gives 80 and the remainder 15 gives 240 / 17 = 14, together
// 94, the same as 1600 / 17.
uint64_t logical_value(uint64_t physical) {
    // physical * 16 / 17 without the product, which may not fit in 64 bits.
    return physical / 17 * 16 + physical % 17 * 16 / 17;
}

// 1088 physical bytes hold 1024 logical ones, so multiples of 1088 are whole K. The test is on the
// physical size: 1088 gives "1K", but 1089, which rounds down to the same 1024, gives "1024".
std::string logical_size_text(uint64_t physical) {
    if (physical % 1088 == 0)
        return std::to_string(physical / 1088) + "K";
    return std::to_string(logical_value(physical));
}

namespace {

// Reads one entry into typed fields and notes what is wrong with it, without throwing for a bad
// value. It serves for a single read(), which moves the result out, and it refers to the caller's
// JSON, which must outlive it.
class EntryReader {
  public:
    EntryReader(const json& entry, size_t index, EntryForm form) : json_(entry), form_(form) {
        reading_.entry.index = index;
    }

    EntryReading read() {
        flash_layout::Entry& e = reading_.entry;
        // The name first, so every problem of the entry can show it.
        e.partition = text("partition", false);
        e.size = number("size", parse_size_text);
        e.start = number("start_addr", parse_address_text);
        flash_name();
        // Records the problem of a missing or non-string name. Doing it here, not at the first
        // look, places it after those of size, start_addr and flash_name in the list.
        if (!e.partition)
            text("partition", true);
        e.firmware = text("firmware", true);
        // A string version is kept even when it is not needed; one of another type is then dropped
        // without a problem.
        e.version = text("version", e.needs_version());
        if (form_ == EntryForm::file) {
            // A name cut at a NUL character would name another file than the one
            // configured (a partition "notes.json\u0000" would write and delete notes.json).
            refuse_nul("partition", e.partition);
            refuse_nul("firmware", e.firmware);
            if (e.needs_version())
                refuse_nul("version", e.version);
        }
        return std::move(reading_);
    }

  private:
    const json* find(const char* key) const {
        // The pointer leads into the caller's entry and is null when the key is absent.
        auto it = json_.find(key);
        return it == json_.end() ? nullptr : &*it;
    }
    void problem(const char* key, KeyProblem::Kind kind, const json* value, std::string text = {},
                 std::string why = {}) {
        // The label is taken at this moment, so it reflects just the fields read so far.
        reading_.problems.push_back({key, kind, reading_.entry.label(),
                                     value != nullptr ? shown(*value) : std::string(),
                                     std::move(text), std::move(why)});
    }

    // Returns a value or records exactly one problem, so callers that find no problem for the key
    // may dereference the result. `parse` is used in the file form alone, where a plain JSON 4096
    // is refused and "4096" is accepted.
    std::optional<uint64_t> number(const char* key, uint64_t (*parse)(const std::string&)) {
        const json* value = find(key);
        if (value == nullptr) {
            problem(key, KeyProblem::Kind::missing, nullptr);
            return std::nullopt;
        }
        if (form_ == EntryForm::normalised) {
            // Negative and fractional numbers are not of the unsigned type and fall through to the
            // problem below.
            if (value->is_number_unsigned())
                return value->get<uint64_t>();
            problem(key, KeyProblem::Kind::not_a_number, value);
            return std::nullopt;
        }
        if (!value->is_string()) {
            problem(key, KeyProblem::Kind::not_a_string, value);
            return std::nullopt;
        }
        try {
            return parse(value->get_ref<const std::string&>());
        } catch (const std::logic_error& e) {
            // The parser's message becomes the second half of the sentence that
            // normalisation_message builds.
            problem(key, KeyProblem::Kind::bad_number, value, {}, e.what());
            return std::nullopt;
        }
    }

    std::optional<std::string> text(const char* key, bool needed) {
        const json* value = find(key);
        if (value != nullptr && value->is_string())
            return value->get<std::string>();
        if (needed) {
            problem(key,
                    value == nullptr ? KeyProblem::Kind::missing : KeyProblem::Kind::not_a_string,
                    value);
        }
        return std::nullopt;
    }

    // Normalisation has refused an unknown flash name already, so only the file form
    // reports one; the normalised form gives it with `flash_name_ok` false.
    void flash_name() {
        flash_layout::Entry& e = reading_.entry;
        const json* value = find("flash_name");
        // In the file form a missing flash name is no problem, because normalise_entry fills in
        // the default afterwards.
        if (value == nullptr) {
            if (form_ == EntryForm::normalised)
                problem("flash_name", KeyProblem::Kind::missing, nullptr);
        } else if (!value->is_string()) {
            problem("flash_name", KeyProblem::Kind::not_a_string, value);
        } else {
            // The name is stored even when it is unknown, so that a caller can still show it.
            e.flash_name = value->get<std::string>();
            e.flash_name_ok = flash_layout::is_flash_name(e.flash_name);
            if (!e.flash_name_ok && form_ == EntryForm::file)
                problem("flash_name", KeyProblem::Kind::unknown_flash_name, value, e.flash_name);
        }
        e.block_crc = e.flash_name == flash_layout::FLASH_NAME_BLOCK_CRC;
    }

    void refuse_nul(const char* key, std::optional<std::string>& value) {
        if (!value || value->find('\0') == std::string::npos)
            return;
        // The problem takes its copy of the text before the field is cleared. After that the field
        // is empty, so the cut name cannot be used by mistake.
        problem(key, KeyProblem::Kind::nul_character, find(key), *value);
        value.reset();
    }

    const json& json_;
    const EntryForm form_;
    EntryReading reading_;
};

// The normalisation's line for the problem `p` of the entry at `where`.
std::string normalisation_message(const std::string& where, const KeyProblem& p) {
    switch (p.kind) {
        case KeyProblem::Kind::missing:
            return where + ": no \"" + p.key + "\"";
        case KeyProblem::Kind::bad_number:
            return where + ": " + p.key + " " + p.shown + " " + p.why;
        case KeyProblem::Kind::nul_character:
            return where + ": " + p.key + " " + p.shown +
                   " holds a NUL character, which no file name or header field can keep";
        // For the entries normalise_entry passes on, this is a value of the wrong type: it handles
        // unknown flash names itself, and the file form does not produce not_a_number.
        default:
            return where + ": " + p.key + " " + p.shown + " is not a JSON string";
    }
}

// Normalises `entry` in place by its reading `r`, in the order size, start_addr,
// flash_name, so that the first fault in that order decides and what comes before it
// stays normalised; then refuses a NUL character.
void normalise_entry(json& entry, const EntryReading& r, const std::string& where) {
    for (const char* key : {"size", "start_addr"}) {
        if (const KeyProblem* p = r.problem(key))
            throw lib_error(lib_fault::config_invalid, normalisation_message(where, *p));
        // Dereferencing is sound here because number() leaves its result empty only together with
        // a problem, which has just been ruled out.
        entry[key] = std::string(key) == "size" ? *r.entry.size : *r.entry.start;
    }
    if (const KeyProblem* p = r.problem("flash_name")) {
        if (p->kind != KeyProblem::Kind::unknown_flash_name)
            throw lib_error(lib_fault::config_invalid, normalisation_message(where, *p));
        auto part = entry.find("partition");
        // get_ref below needs a string, so a missing or non-string partition gets its own message
        // and the general config_invalid fault.
        if (part == entry.end() || !part->is_string()) {
            throw lib_error(lib_fault::config_invalid,
                            where + ": flash_name " + p->shown +
                                " is not allowed, and the entry has no string \"partition\"");
        }
        // Going through c_str() ends both names at their first NUL character.
        throw lib_error(lib_fault::flash_name_unknown,
                        "partition: " + std::string(part->get_ref<const std::string&>().c_str()) +
                            " flash_name: " + std::string(p->text.c_str()) + " error!");
    }
    // Added only after the flash_name checks, so a given but wrong name is reported and not
    // replaced by the default.
    if (!entry.contains("flash_name"))
        entry["flash_name"] = flash_layout::FLASH_NAME_BLOCK_CRC;
    // Other problems, such as a missing firmware, do not stop normalisation; partition_table
    // refuses such an entry later.
    for (const KeyProblem& p : r.problems) {
        if (p.kind == KeyProblem::Kind::nul_character)
            throw lib_error(lib_fault::config_invalid, normalisation_message(where, p));
    }
}

}  // namespace

// Returns the first problem recorded for `key`, or null. The pointer leads into this reading and
// must not be used after it is gone.
const KeyProblem* EntryReading::problem(const std::string& key) const {
    for (const KeyProblem& p : problems) {
        if (p.key == key)
            return &p;
    }
    return nullptr;
}

EntryReading read_entry(const json& entry, size_t index, EntryForm form) {
    return EntryReader(entry, index, form).read();
}

json load_config_file(const std::string& file, std::vector<std::string>* duplicate_keys,
                      size_t* unlisted_duplicates) {
    std::vector<uint8_t> bytes;
    std::string error;
    // A file that cannot be read and one that is not valid JSON throw different faults, so callers
    // can tell them apart.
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
        EntryReading reading = read_entry(entry, i, EntryForm::file);
        normalise_entry(entry, reading, where);
        out.entries.push_back(std::move(reading));
    }
    return partial != nullptr ? *partial : std::move(local);
}

std::string partition_table(const std::vector<EntryReading>& entries) {
    std::string table =
        "\n"
        "partition    flash_name       phy addr   size       logic addr size       file\n"
        "------------ ---------------- ---------- ---------- ---------- ---------- "
        "----------------\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        const EntryReading& r = entries[i];
        // The entry as its "section" element names it: by its partition when that is a string.
        const std::string name = r.entry.partition
                                     ? entry_name(json{{"partition", *r.entry.partition}}, i)
                                     : entry_name(json(), i);
        for (const char* key : {"partition", "flash_name", "firmware"}) {
            if (r.problem(key) != nullptr) {
                throw lib_error(lib_fault::config_invalid,
                                "partition table: " + name + ": no string \"" + key + "\"");
            }
        }
        for (const char* key : {"start_addr", "size"}) {
            if (r.problem(key) != nullptr) {
                throw lib_error(lib_fault::config_invalid, "partition table: " + name + ": " + key +
                                                               " is not a loaded number");
            }
        }
        const flash_layout::Entry& e = r.entry;
        const std::string& partition = *e.partition;
        const std::string& flash_name = e.flash_name;
        const std::string& firmware = *e.firmware;
        uint64_t start = *e.start;
        uint64_t size = *e.size;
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
