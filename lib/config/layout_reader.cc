#include "lib/config/layout_reader.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "lib/config/config.h"
#include "lib/config/json_reader.h"
#include "lib/error/error.h"
#include "platform/file_io.h"
#include "platform/path.h"

using nlohmann::json;

namespace sorva_core {

namespace {

// The keys tarvik reads, at the top level and in a partition entry.
const std::vector<std::string> kTopLevelKeys = {"magic", "version", "count", "section"};
const std::vector<std::string> kEntryKeys = {"partition",  "firmware", "version",
                                             "start_addr", "size",     "flash_name"};

// The key as compared for a likely misspelling: lower case, '-' and ' ' as '_'.
std::string folded(const std::string& key) {
    std::string out;
    for (char c : key) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        out += c == '-' || c == ' ' ? '_' : c;
    }
    return out;
}

// Edits (insert, delete, replace, swap two neighbours) from `a` to `b`.
size_t edit_distance(const std::string& a, const std::string& b) {
    const size_t n = a.size(), m = b.size();
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
    for (size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (size_t i = 1; i <= n; ++i) {
        for (size_t j = 1; j <= m; ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

class Reader {
  public:
    Reader(const std::string& file, Layout& layout) : file_(file), layout_(layout) {}

    void read(const json& doc);

  private:
    void error(std::optional<size_t> entry, const char* topic, Fault fault,
               const std::string& message) {
        layout_.problems.push_back({Severity::error, entry, topic, file_ + ": " + message, fault});
    }
    void read_entry(const json& e, size_t i);
    void unknown_keys(const json& object, const std::vector<std::string>& known,
                      std::optional<size_t> entry, const std::string& where);

    const std::string& file_;
    Layout& layout_;
};

void Reader::read(const json& doc) {
    if (!doc.is_object()) {
        error(std::nullopt, "structure", Fault::config_structure,
              std::string("the top level is ") + doc.type_name() + ", not an object");
        return;
    }
    bool ok = true;
    for (const std::string& key : kTopLevelKeys) {
        if (!doc.contains(key)) {
            error(std::nullopt, "structure", Fault::missing_key, "no top-level \"" + key + "\"");
            ok = false;
        }
    }
    unknown_keys(doc, kTopLevelKeys, std::nullopt, "the top level");
    auto section = doc.find("section");
    if (section == doc.end())
        return;
    if (!section->is_array()) {
        error(std::nullopt, "structure", Fault::config_structure,
              std::string("section is ") + section->type_name() +
                  ", not a list of partition entries");
        return;
    }
    layout_.structure_ok = ok;
    for (size_t i = 0; i < section->size(); ++i) read_entry((*section)[i], i);
}

// Keys tarvik does not read are ignored by it without a word: a misspelt "flash_name"
// silently makes a block-CRC partition.
void Reader::unknown_keys(const json& object, const std::vector<std::string>& known,
                          std::optional<size_t> entry, const std::string& where) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        if (std::find(known.begin(), known.end(), key) != known.end())
            continue;
        std::string message =
            where + ": unknown key " + platform::quoted(key) + ", which tarvik ignores";
        std::optional<std::string> like = similar_key(key, known);
        if (like) {
            message += ": did you mean \"" + *like + "\"?";
            if (*like == "flash_name" && !object.contains("flash_name"))
                message += " Without it the entry is a block-CRC partition";
        }
        layout_.problems.push_back(
            {Severity::warning, entry, "unknown_key", file_ + ": " + message, Fault::unknown_key});
    }
}

// zoxtool's line for the problem `p`, after the entry's label.
std::string problem_text(const KeyProblem& p) {
    const std::string& key = p.key;
    switch (p.kind) {
        case KeyProblem::Kind::missing:
            return "no \"" + key + "\"";
        case KeyProblem::Kind::bad_number:
            return key + " " + p.shown + " " + p.why;
        case KeyProblem::Kind::unknown_flash_name:
            return "unknown flash_name " + platform::quoted(p.text) + " (tarvik allows " +
                   platform::quoted(FLASH_NAME_PLAIN) + " and " +
                   platform::quoted(FLASH_NAME_BLOCK_CRC) + ")";
        case KeyProblem::Kind::nul_character:
            return key + " " + platform::quoted(p.text) +
                   " holds a NUL character, which no file name or header field can keep";
        default:
            break;
    }
    // A value of the wrong type: the number texts and the flash name say what it is first.
    if (key == "size" || key == "start_addr" || key == "flash_name")
        return key + " " + p.shown + " is not a JSON string";
    return "no string (it is " + p.shown + ") \"" + key + "\"";
}

Fault fault_of(KeyProblem::Kind kind) {
    switch (kind) {
        case KeyProblem::Kind::missing:
            return Fault::missing_key;
        case KeyProblem::Kind::bad_number:
            return Fault::bad_number;
        case KeyProblem::Kind::unknown_flash_name:
            return Fault::unknown_flash_name;
        case KeyProblem::Kind::nul_character:
            return Fault::nul_character;
        default:
            return Fault::not_a_string;
    }
}

void Reader::read_entry(const json& e, size_t i) {
    Entry entry;
    entry.index = i;
    if (!e.is_object()) {
        layout_.entries.push_back(entry);
        error(i, "structure", Fault::config_structure,
              entry.label() + ": is " + e.type_name() + ", not a partition entry (object)");
        return;
    }
    EntryReading r = ::read_entry(e, i, EntryForm::file);
    for (const KeyProblem& p : r.problems)
        error(i, p.key.c_str(), fault_of(p.kind), p.label + ": " + problem_text(p));
    entry = std::move(r.entry);
    unknown_keys(e, kEntryKeys, i, entry.label());
    layout_.entries.push_back(std::move(entry));
}

}  // namespace

bool Layout::locatable() const {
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
    cap_warnings(layout.problems, 0, file);
    return layout;
}

Layout parse_layout(const std::vector<uint8_t>& text, const std::string& file,
                    const std::function<void(json&)>& prepare) {
    std::vector<std::string> duplicates;
    size_t unlisted = 0;
    json doc;
    std::string fault;
    if (!parse_json(text, &doc, &fault, &duplicates, &unlisted)) {
        throw lib_error(lib_fault::config_invalid,
                        platform::cut_name(file) + ": not valid JSON: " + fault);
    }
    if (prepare)
        prepare(doc);
    Layout layout = read_layout(doc, file);
    // The places of the values, which the JSON library keeps none of, are found in the text
    // when a problem needs one.
    layout.text = text;
    locate_problems(layout, layout.problems);
    for (const std::string& d : duplicates) {
        layout.problems.push_back(
            {Severity::warning, std::nullopt, "duplicate", file + ": " + d, Fault::duplicate_key});
    }
    // The reader's last line counts the duplicates it did not list.
    if (unlisted > 0)
        layout.problems.back().count = unlisted;
    return layout;
}

Layout load_layout(const std::string& file) {
    std::vector<uint8_t> text;
    std::string error;
    if (!platform::read_file(file, &text, &error)) {
        throw lib_error(lib_fault::unreadable,
                        platform::cut_name(file) + ": cannot read: " + error);
    }
    return parse_layout(text, file);
}

void locate_problems(const Layout& layout, std::vector<Problem>& problems, size_t from) {
    if (layout.text.empty())
        return;
    // The path of the value each problem is about, and of its entry.
    auto paths_of = [](const Problem& p) {
        const std::string entry = "section[" + std::to_string(*p.entry) + "]";
        const std::string key = p.topic == "overflow"        ? "size"
                                : p.topic == "alignment"     ? "start_addr"
                                : p.topic == "block_crc"     ? "firmware"
                                : p.topic == "firmware_form" ? "firmware"
                                                             : p.topic;
        return std::make_pair(entry + "." + key, entry);
    };
    auto placed = [](const Problem& p) { return !p.entry || p.position; };
    std::set<std::string> wanted;
    for (size_t i = from; i < problems.size(); ++i) {
        if (placed(problems[i]))
            continue;
        auto [value, entry] = paths_of(problems[i]);
        wanted.insert(std::move(value));
        wanted.insert(std::move(entry));
    }
    if (wanted.empty())
        return;
    const std::map<std::string, JsonPosition> positions =
        json_value_positions(layout.text, 3, &wanted);
    for (size_t i = from; i < problems.size(); ++i) {
        Problem& p = problems[i];
        if (placed(p))
            continue;
        const auto [value, entry] = paths_of(p);
        auto it = positions.find(value);
        if (it == positions.end())
            it = positions.find(entry);
        if (it == positions.end())
            continue;
        p.position = it->second;
        p.message += position_text(it->second);
    }
}

void cap_warnings(std::vector<Problem>& problems, size_t from, const std::string& file) {
    auto listable = [](const Problem& p) {
        return p.severity == Severity::warning && p.count == 1;
    };
    std::map<std::string, uint64_t> total;
    for (size_t i = from; i < problems.size(); ++i) {
        if (listable(problems[i]))
            ++total[problems[i].topic];
    }
    // A count stands for two warnings or more, so a line that counts is never taken for
    // one that is counted; a single one past the listed ones is listed too.
    auto capped = [](uint64_t n) { return n > WARNINGS_LISTED + 1; };
    if (std::none_of(total.begin(), total.end(), [&](const auto& t) { return capped(t.second); }))
        return;
    std::map<std::string, uint64_t> seen;
    size_t out = from;
    for (size_t i = from; i < problems.size(); ++i) {
        Problem& p = problems[i];
        if (listable(p) && capped(total[p.topic])) {
            const uint64_t n = ++seen[p.topic];
            if (n > WARNINGS_LISTED + 1)
                continue;
            if (n == WARNINGS_LISTED + 1) {
                p.entry.reset();
                p.count = total[p.topic] - WARNINGS_LISTED;
                p.message = file + ": " + std::to_string(p.count) +
                            " more warnings of this kind (" + p.topic + ") are not listed";
            }
        }
        if (out != i)
            problems[out] = std::move(p);
        ++out;
    }
    problems.resize(out);
}

std::optional<std::string> similar_key(const std::string& key,
                                       const std::vector<std::string>& known) {
    const std::string k = folded(key);
    std::optional<std::string> best;
    size_t best_distance = 0;
    for (const std::string& candidate : known) {
        const size_t d = edit_distance(k, folded(candidate));
        const size_t limit = candidate.size() <= 4 ? 1 : 2;
        if (d <= limit && (!best || d < best_distance)) {
            best = candidate;
            best_distance = d;
        }
    }
    return best;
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
        f.bytes.clear();
        return f;
    }
    if (whole)
        f.size = f.bytes.size();
    f.state = FirmwareFile::State::ok;
    return f;
}

std::vector<std::string> missing_firmware_hints(const Layout& layout,
                                                const FirmwareSource& source) {
    std::set<std::string> paths;
    for (const Entry& e : layout.entries) {
        if (e.firmware)
            paths.insert(*e.firmware);
    }
    for (const std::string& path : paths) {
        if (source(path, false).state != FirmwareFile::State::missing)
            return {};
    }
    const size_t named = paths.size();
    if (named == 0)
        return {};
    std::string here;
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) {
        std::u8string u8 = cwd.u8string();
        here = " (" + std::string(u8.begin(), u8.end()) + ")";
    }
    std::string hint = (named == 1 ? std::string("the configured firmware file does not exist")
                                   : "none of the " + std::to_string(named) +
                                         " configured firmware files exists") +
                       ": firmware paths are taken relative to the working directory" + here +
                       ", not to the configuration's";
    const std::string dir = platform::dir_name(layout.file);
    if (dir != ".")
        hint += "; to use paths relative to " + platform::quoted(dir) + ", run from there";
    return {hint};
}

}  // namespace sorva_core
