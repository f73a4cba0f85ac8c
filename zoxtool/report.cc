#include "zoxtool/report.h"

#include <algorithm>
#include <cstdio>

#include "lib/check/format.h"
#include "lib/layout/flash_layout.h"

namespace zoxtool {

namespace {

// Pads on the right and never cuts: with width 14, "crc32" gains 9 spaces, while a text of 14
// bytes or more comes back unchanged and without a gap. The width counts bytes, so a multi-byte
// character takes more than one place.
std::string pad(std::string text, size_t width) {
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

bool is_fault(Outcome o) {
    return o == Outcome::failed || o == Outcome::unwritable || o == Outcome::unreadable;
}

// The word for one check in text reports: its JSON name, with faults, and packages that
// could not be checked, in capitals so that they stand out.
std::string check_word(Outcome o) {
    // Handled before the general path because this wording has a space, which the letter shift
    // below would garble.
    if (o == Outcome::not_verified)
        return "NOT VERIFIED";
    std::string word = outcome_name(o);
    // The shift holds only for the letters a to z, so the names of the two fault outcomes have to
    // be plain lower-case words. An underscore, for example, would come out as a question mark.
    if (is_fault(o))
        for (char& c : word) c = static_cast<char>(c - 'a' + 'A');
    return word;
}

// The word of a whole report's result.
std::string result_word(Outcome o) {
    // Warnings and skipped checks still read "OK". Where warnings should count as failures, the
    // outcome must already have been raised to `failed` before it gets here. The colour is chosen
    // separately from the outcome, so a result with warnings is a yellow "OK".
    return o == Outcome::ok || o == Outcome::skipped || o == Outcome::warning ? "OK"
                                                                              : check_word(o);
}

// ANSI colours: green for what holds, yellow for what needs a look, bold red for faults.
const char* colour_of(Outcome o) {
    switch (o) {
        case Outcome::ok:
            return "\x1b[32m";
        case Outcome::warning:
        case Outcome::not_verified:
            return "\x1b[33m";
        case Outcome::failed:
        case Outcome::unwritable:
        case Outcome::unreadable:
            return "\x1b[1;31m";
        case Outcome::skipped:
            break;
    }
    return "";
}

// A text report being built line by line. Everything taken from inputs is made safe for a
// terminal here, before any colour is added, so no name can forge a colour or a control.
class Text {
  public:
    // Keeps a reference to the style, not a copy, so the style must outlive this object. The
    // functions below meet this by using a local `Text` within one call.
    explicit Text(const TextStyle& style) : style_(style) {}

    // A plain line.
    void line(const std::string& text) {
        // The newline is added after `terminal_safe` has run, so the line break comes from this
        // class and not from the text passed in.
        if (!style_.quiet)
            out_ += terminal_safe(text) + "\n";
    }
    // "  WORD      rest": an outcome word in a column of `width`, then the rest.
    void outcome_line(Outcome o, size_t width, const std::string& rest) {
        word_line(o, check_word(o), width, rest);
    }
    // The same with a word of its own, painted as `o`.
    void word_line(Outcome o, const std::string& word, size_t width, const std::string& rest) {
        // Only `rest` goes through `terminal_safe`. `word` is written as given, because escaping
        // after painting would hit the colour codes too, so callers must pass fixed words and not
        // text read from an input.
        if (!style_.quiet)
            out_ += "  " + painted(o, word, width) + terminal_safe(rest) + "\n";
    }
    // "  -         rest": a line of the same table for something nothing verifies.
    void unverified_line(size_t width, const std::string& rest) {
        // The dash is padded without `painted`, which keeps the row uncoloured while its columns
        // still line up with the outcome rows.
        if (!style_.quiet)
            out_ += "  " + pad("-", width) + terminal_safe(rest) + "\n";
    }
    // "result: WORD: rest", the line --quiet keeps.
    void result(Outcome o, const std::string& rest) {
        // In quiet mode the opening line that names the file is dropped, so the prefix takes over
        // the job of telling results apart. Without quiet it is left out.
        std::string text = style_.quiet ? terminal_safe(style_.prefix) : std::string();
        text += "result: " + painted(o, result_word(o), 0);
        // `rest` is appended directly after the word, so callers have to begin it with their own
        // ": ".
        if (!rest.empty())
            text += terminal_safe(rest);
        out_ += text + "\n";
    }
    // A file that could not be written: shown even when quiet.
    void error(const std::string& text) { out_ += terminal_safe(text) + "\n"; }
    std::string str() const { return out_; }

  private:
    std::string painted(Outcome o, const std::string& word, size_t width) const {
        // The padding is measured on the bare word, since the colour codes add bytes but take no
        // room on screen. "error" in a width of 9 gets 4 spaces with or without colour. The spaces
        // follow the reset code and so stay unpainted.
        const std::string padding =
            word.size() < width ? std::string(width - word.size(), ' ') : "";
        const char* colour = colour_of(o);
        if (!style_.colour || *colour == '\0')
            return word + padding;
        return colour + word + "\x1b[0m" + padding;
    }

    const TextStyle& style_;
    std::string out_;
};

// A message as printed: faults name the file they are about.
std::string shown_message(const std::string& file, Outcome o, const std::string& message) {
    return is_fault(o) ? file + ": " + message : message;
}

// An absent value becomes an explicit null, so the key stays in the document and readers need not
// test whether it exists. Both branches are wrapped in `Json` because the conditional operator
// needs a common type.
template <typename T>
Json optional_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// Companion to `optional_json` for the `_hex` keys: used on the same optional, the two are null
// together.
Json hex_or_null(const std::optional<uint64_t>& v) {
    return v ? Json(hex_json(*v)) : Json(nullptr);
}

// `Fault::none` maps to null rather than to a code, so a reader can test the key for null to learn
// whether there is a fault.
Json fault_json(Fault f) {
    return f == Fault::none ? Json(nullptr) : Json(fault_code(f));
}

Json check_json(const Check& c) {
    return Json{{"check", c.name},
                {"result", outcome_name(c.outcome)},
                {"fault", fault_json(c.fault)},
                {"message", c.message},
                {"offset", optional_json(c.offset)},
                {"offset_hex", hex_or_null(c.offset)}};
}

// Lets the header's char arrays go to the field functions, which take unsigned bytes. The pointer
// carries no length, so callers pass `sizeof` of the field itself; `sizeof` of a pointer would
// give the wrong count.
const uint8_t* bytes_of(const char* field) {
    return reinterpret_cast<const uint8_t*>(field);
}

// Clears the bits that the compression and cipher names account for. What remains would otherwise
// go unmentioned, so the text shows it when it is not zero and the JSON gives it in any case.
uint32_t other_bits(uint32_t algo) {
    return algo & ~uint32_t{VELA_OTA_CMPRS_STAT_MASK | VELA_OTA_CRYPT_STAT_MASK};
}

// size_raw per byte of body: how much the compression saved (about 1 without it).
std::optional<double> compression_ratio(const vela_ota_zox_hdr& h) {
    // An empty body has no ratio; returning nothing here avoids a division by zero and makes the
    // JSON value null. Otherwise 3000 raw bytes in a body of 1000 give 3.0.
    if (h.size_package == 0)
        return std::nullopt;
    return static_cast<double>(h.size_raw) / static_cast<double>(h.size_package);
}

Json header_json(const vela_ota_zox_hdr& h) {
    const std::optional<double> ratio = compression_ratio(h);
    return Json{
        {"magic", field_text_bare(h.magic, 4)},
        {"magic_bytes", hex_bytes(h.magic, 4)},
        {"algo", h.algo},
        {"algo_hex", hex_json(h.algo)},
        {"compression", vela_ota_compression_name(h.algo)},
        {"cipher", vela_ota_cipher_name(h.algo)},
        {"other_algo_bits", other_bits(h.algo)},
        {"timestamp", h.timestamp},
        {"timestamp_utc", utc_iso(h.timestamp)},
        {"name", field_text_bare(bytes_of(h.name), sizeof h.name)},
        {"version", field_text_bare(bytes_of(h.version), sizeof h.version)},
        {"sn", field_text_bare(bytes_of(h.sn), sizeof h.sn)},
        {"crc32", h.crc32},
        {"crc32_hex", hex_json(h.crc32)},
        {"hash", h.hash},
        {"hash_hex", hex_json(h.hash)},
        {"size_raw", h.size_raw},
        {"size_package", h.size_package},
        {"compression_ratio", ratio ? Json(*ratio) : Json(nullptr)},
        {"info_crc32", h.info_crc32},
        {"info_crc32_hex", hex_json(h.info_crc32)},
    };
}

void header_text(Text& t, const vela_ota_zox_hdr& h) {
    auto line = [&t](const char* name, const std::string& value) {
        t.line("  " + pad(name, 14) + value);
    };
    std::string algo = hex32(h.algo) + "  compression " + vela_ota_compression_name(h.algo) +
                       ", cipher " + vela_ota_cipher_name(h.algo);
    if (other_bits(h.algo) != 0)
        algo += ", other bits " + hex32(other_bits(h.algo));
    auto size = [](uint32_t n) {
        return std::to_string(n) + (n >= 1024 ? "  (" + kib_text(n) + ")" : std::string());
    };
    std::string package = size(h.size_package);
    if (const std::optional<double> ratio = compression_ratio(h)) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "  %.1f %% of size_raw, compression ratio %.2f:1",
                      100.0 / *ratio, *ratio);
        package += buf;
    }
    line("magic", field_text(h.magic, 4) + "  (" + hex_bytes(h.magic, 4) + ")");
    line("algo", algo);
    line("timestamp", std::to_string(h.timestamp) + "  " + utc_text(h.timestamp) + " UTC");
    line("name", field_text(bytes_of(h.name), sizeof h.name));
    line("version", field_text(bytes_of(h.version), sizeof h.version));
    line("sn", field_text(bytes_of(h.sn), sizeof h.sn));
    line("crc32", hex32(h.crc32));
    line("hash", hex32(h.hash));
    line("size_raw", size(h.size_raw));
    line("size_package", package);
    line("info_crc32", hex32(h.info_crc32));
}

// The text counterpart of `optional_json`: an unknown value shows as "?" where the JSON has null.
std::string optional_number(const std::optional<uint64_t>& v) {
    return v ? std::to_string(*v) : "?";
}

// Kept apart from `optional_number` because these values may be below zero; passed through an
// unsigned type, -512 would print as a huge number.
std::string optional_signed(const std::optional<int64_t>& v) {
    return v ? std::to_string(*v) : "?";
}

const char* severity_name(Severity s) {
    return s == Severity::error ? "error" : "warning";
}

Json problems_json(const std::vector<Problem>& problems) {
    Json out = Json::array();
    for (const Problem& p : problems) {
        out.push_back(Json{{"severity", severity_name(p.severity)},
                           {"entry", optional_json(p.entry)},
                           {"topic", p.topic},
                           {"fault", fault_json(p.fault)},
                           {"message", p.message},
                           {"line", p.position ? Json(p.position->line) : Json(nullptr)},
                           {"column", p.position ? Json(p.position->column) : Json(nullptr)}});
    }
    return out;
}

// `column` is put in front of the message so that these lines can join a table: `image_text`
// passes a padded cell, while the plan passes an empty string. The words stay in lower case
// because they come from `severity_name`; only the colour is taken from the outcome.
void problem_lines(Text& t, const std::vector<Problem>& problems, size_t width,
                   const std::string& column) {
    for (const Problem& p : problems) {
        const Outcome o = p.severity == Severity::error ? Outcome::failed : Outcome::warning;
        t.word_line(o, severity_name(p.severity), width, column + p.message);
    }
}

void hint_lines(Text& t, const std::vector<std::string>& hints) {
    for (const std::string& h : hints) t.line("hint: " + h);
}

// Takes the document by value and returns it, so callers move theirs in and assign the result
// back. `end` is a parameter because the two callers have different sources for it: `image_json`
// uses `e.end()`, `plan_json` the row's own `end`.
Json entry_place_json(Json doc, const Entry& e, std::optional<uint64_t> end) {
    doc["start"] = optional_json(e.start);
    doc["start_hex"] = hex_or_null(e.start);
    doc["end"] = optional_json(end);
    doc["end_hex"] = hex_or_null(end);
    doc["size"] = optional_json(e.size);
    return doc;
}

// The result words of the documents, from best to worst.
int result_rank(const std::string& result) {
    if (result == "ok")
        return 0;
    if (result == "not_verified")
        return 1;
    if (result == "failed")
        return 2;
    if (result == "unwritable")
        return 3;
    return 4;
}

// A span of damaged blocks, as the text report lists it.
std::string damaged_text(const DamagedSpan& d) {
    const uint64_t n = d.blocks();
    return "damaged: block" +
           (n == 1 ? " " + std::to_string(d.first_block)
                   : "s " + std::to_string(d.first_block) + "-" + std::to_string(d.last_block)) +
           " (" + std::to_string(n) + (n == 1 ? " block" : " blocks") + ") at " +
           hex_address(d.start) + "-" + hex_address(d.end) + (d.erased ? ", erased" : "");
}

void damaged_lines(Text& t, const std::vector<DamagedSpan>& spans) {
    for (const DamagedSpan& d : spans) t.line("  " + pad("", 11) + damaged_text(d));
}

Json damaged_json(const std::vector<DamagedSpan>& spans) {
    Json list = Json::array();
    for (const DamagedSpan& d : spans) {
        list.push_back({{"first_block", d.first_block},
                        {"last_block", d.last_block},
                        {"blocks", d.blocks()},
                        {"start", d.start},
                        {"start_hex", hex_json(d.start)},
                        {"end", d.end},
                        {"end_hex", hex_json(d.end)},
                        {"erased", d.erased}});
    }
    return list;
}

// The CRC-32 and SHA-256 beside the FNV-1a, where nothing in the bytes vouches for them.
void add_digests_json(Json& j, const std::optional<Digests>& d) {
    j["firmware_crc32"] = d ? Json(d->crc32) : Json(nullptr);
    j["firmware_crc32_hex"] = d ? Json(hex_json(d->crc32)) : Json(nullptr);
    j["firmware_sha256"] = d ? Json(sha256_hex(d->sha256)) : Json(nullptr);
}

// The blocks after a signed package, each with its verdict; and what they give together.
Json signatures_json(const PackageReport& r) {
    Json blocks = Json::array();
    const auto& bs = r.signature_blocks.blocks;
    for (size_t i = 0; i < bs.size(); ++i) {
        const SignatureBlock& b = bs[i];
        const bool fields = b.state != BlockState::damaged;
        blocks.push_back(
            Json{{"offset", b.offset},
                 {"length", b.length},
                 {"version", fields ? Json(b.version) : Json(nullptr)},
                 {"algorithm", !fields                              ? Json(nullptr)
                               : b.algorithm == SIG_ALGO_ECDSA_P256 ? Json("ecdsa-p256-sha256")
                                                                    : Json(b.algorithm)},
                 {"key_id", fields ? Json(key_id_hex(b.key_id)) : Json(nullptr)},
                 {"counter", fields ? Json(b.counter) : Json(nullptr)},
                 {"verdict", i < r.signature_check.verdicts.size()
                                 ? verdict_name(r.signature_check.verdicts[i])
                                 : verdict_name(Verdict::not_checked)}});
    }
    return blocks;
}

Json document(const char* command) {
    return Json{
        {"schema_version", SCHEMA_VERSION}, {"tool_version", tool_version()}, {"command", command}};
}

// Derives the word and the exit status from one outcome, so the two cannot disagree within a
// document.
void finish(Json& doc, Outcome o) {
    doc["result"] = result_name(o);
    doc["exit_status"] = exit_status_of(o);
}

}  // namespace

const char* tool_version() {
    return ZOXTOOL_VERSION;
}

Json version_json() {
    return Json{{"schema_version", SCHEMA_VERSION},
                {"tool_version", tool_version()},
                {"command", nullptr},
                {"result", "ok"},
                {"exit_status", EXIT_OK}};
}

// Checking and writing are judged together: a package that passes its checks still ends badly if
// its output could not be written. The text and JSON forms both call this, which keeps their
// verdicts equal.
Outcome package_outcome(const PackageReport& r, const Written& w) {
    return worse(r.outcome(), w.outcome());
}

Outcome image_outcome(const ImageReport& r, const Written& w) {
    return worse(r.outcome(), w.outcome());
}

// A plan report answers only whether it fails, so its warnings do not show in the outcome: a plan
// with warnings that are not counted as failures is plain `ok`.
Outcome plan_outcome(const PlanReport& r, const Written& w) {
    return worse(r.fails() ? Outcome::failed : Outcome::ok, w.outcome());
}

Outcome scan_outcome(const ScanReport& r, const Written& w) {
    return worse(r.outcome(), w.outcome());
}

std::string package_text(const std::string& file, const PackageReport& r, const Written& w,
                         const TextStyle& style) {
    Text t(style);
    std::string first = file + ": " + bytes_text(r.file_size);
    if (r.kind == FileKind::package && r.has_header)
        first += ", a package";
    if (r.kind == FileKind::block_crc_partition) {
        first +=
            ", a block-CRC partition with its package header at " + offset_text(r.header_offset);
    }
    t.line(first);
    if (r.has_header)
        header_text(t, r.header);
    t.line("checks:");
    size_t width = 14;  // the names of the header's fields fit; longer ones widen the column
    for (const Check& c : r.checks) width = std::max(width, c.name.size() + 1);
    for (const Check& c : r.checks) {
        const std::string rest = pad(c.name, width) + shown_message(file, c.outcome, c.message);
        // A step that proves nothing gets no "ok" beside it.
        if (c.outcome == Outcome::ok && !c.proves) {
            t.unverified_line(11, rest);
        } else {
            t.outcome_line(c.outcome, 11, rest);
        }
    }
    if (!r.hint.empty())
        t.line("hint: " + r.hint);
    const Outcome o = package_outcome(r, w);
    std::string rest;
    if (r.verify && r.firmware_verified && !is_fault(o)) {
        rest = ": firmware of " + bytes_text(r.firmware_size) + ", hash " + hex32(r.firmware_hash);
    } else if (o == Outcome::not_verified) {
        rest = std::string(": ") + unverified_text(r.not_verified);
        if (r.not_verified == Unverified::no_key)
            rest += " (give the key and IV: --key-file FILE --iv-file FILE, or see --help)";
    }
    if (w.asked)
        t.line(w.path.empty() ? "nothing written" : "written: " + w.path);
    t.result(o, rest);
    for (const std::string& e : w.errors) t.error(e);
    return t.str();
}

Json package_json(const std::string& command, const std::string& file, const PackageReport& r,
                  const Written& w) {
    Json doc = document(command.c_str());
    doc["file"] = file;
    doc["kind"] = file_kind_name(r.kind);
    doc["file_size"] = r.file_size;
    doc["header"] = r.has_header ? header_json(r.header) : Json(nullptr);
    const bool partition = r.kind == FileKind::block_crc_partition;
    doc["header_offset"] = partition ? Json(r.header_offset) : Json(nullptr);
    doc["header_offset_hex"] = partition ? Json(hex_json(r.header_offset)) : Json(nullptr);
    Json checks = Json::array();
    for (const Check& c : r.checks) checks.push_back(check_json(c));
    doc["checks"] = std::move(checks);
    doc["hint"] = r.hint.empty() ? Json(nullptr) : Json(r.hint);
    // Only a signed package, or a run given keys, has these: other documents stay as they were.
    if (!r.signature_blocks.blocks.empty() || r.signature_checked) {
        doc["signatures"] = signatures_json(r);
        doc["signature"] = signature_result_name(r.signature_check.result);
    }
    if (r.verify) {
        const bool v = r.firmware_verified;
        doc["firmware"] = Json{{"verified", v},
                               {"size", v ? Json(r.firmware_size) : Json(nullptr)},
                               {"hash", v ? Json(r.firmware_hash) : Json(nullptr)},
                               {"hash_hex", v ? Json(hex_json(r.firmware_hash)) : Json(nullptr)},
                               {"records", r.records}};
        doc["not_verified"] = v ? Json(nullptr) : Json(unverified_text(r.not_verified));
    }
    if (w.asked)
        doc["output"] = w.path.empty() ? Json(nullptr) : Json(w.path);
    finish(doc, package_outcome(r, w));
    if (!w.errors.empty()) {
        doc["fault"] = fault_json(Fault::output_unwritable);
        doc["error"] = w.errors.front();
    }
    return doc;
}

std::string image_text(const std::string& config, const std::string& image, const ImageReport& r,
                       const Written& w, const TextStyle& style) {
    Text t(style);
    if (!r.placed) {
        // Nothing could be placed, so nothing of the image was read.
        t.line(config + ": " + r.length.message);
        problem_lines(t, r.problems, 9, "");
        hint_lines(t, r.hints);
        t.result(Outcome::unreadable, "");
        return t.str();
    }
    std::string first = image + ": " + bytes_text(r.image_length) + ", checked against " + config;
    if (r.image_size)
        first += ", whose image size is " + bytes_text(*r.image_size);
    t.line(first);
    for (const PartitionCheck& pc : r.partitions) {
        const Entry& e = pc.entry;
        std::string where = e.start && e.end() ? hex_address(*e.start) + "-" + hex_address(*e.end())
                                               : std::string("?");
        t.outcome_line(pc.outcome, 11,
                       pad(e.partition.value_or("?"), 13) +
                           pad(e.block_crc ? "block-CRC" : "plain", 10) + pad(where, 22) +
                           shown_message(image, pc.outcome, pc.message));
        damaged_lines(t, pc.damaged);
        if (!pc.written.empty())
            t.line("  " + pad("", 11) + "written: " + pc.written);
    }
    t.outcome_line(r.gaps.outcome, 11,
                   pad("gaps", 45) + shown_message(image, r.gaps.outcome, r.gaps.message));
    t.outcome_line(
        r.length.outcome, 11,
        pad(r.length.name, 45) + shown_message(image, r.length.outcome, r.length.message));
    problem_lines(t, r.problems, 11, pad("configuration", 45));
    hint_lines(t, r.hints);
    if (w.asked) {
        size_t n = 0;
        for (const PartitionCheck& pc : r.partitions) n += pc.written.empty() ? 0 : 1;
        t.line("unpacked " + std::to_string(n) + " of " + std::to_string(r.partitions.size()) +
               " partitions into " + w.dir);
    }
    if (!w.svg.empty())
        t.line("flash map: " + w.svg);
    const Outcome o = image_outcome(r, w);
    std::string rest;
    if (r.strict && !r.problems.empty()) {
        rest = ": --strict counts the configuration's " + std::to_string(r.problems.size()) +
               " problem" + (r.problems.size() == 1 ? "" : "s") + " as failures";
    }
    t.result(o, rest);
    for (const std::string& e : w.errors) t.error(e);
    return t.str();
}

Json image_json(const std::string& config, const std::string& image, const ImageReport& r,
                const Written& w) {
    Json parts = Json::array();
    for (const PartitionCheck& pc : r.partitions) {
        const Entry& e = pc.entry;
        Json p{{"index", e.index},
               {"partition", optional_json(e.partition)},
               {"flash_name", e.flash_name},
               {"block_crc", e.block_crc}};
        p = entry_place_json(std::move(p), e, e.end());
        p["firmware"] = optional_json(e.firmware);
        p["result"] = outcome_name(pc.outcome);
        p["fault"] = fault_json(pc.fault);
        p["message"] = pc.message;
        p["offset"] = optional_json(pc.offset);
        p["offset_hex"] = hex_or_null(pc.offset);
        p["header"] = pc.has_header ? header_json(pc.header) : Json(nullptr);
        p["firmware_size"] = optional_json(pc.firmware_size);
        p["firmware_hash"] = optional_json(pc.firmware_hash);
        p["firmware_hash_hex"] =
            pc.firmware_hash ? Json(hex_json(*pc.firmware_hash)) : Json(nullptr);
        add_digests_json(p, pc.digests);
        p["damaged"] = damaged_json(pc.damaged);
        p["firmware_file"] = pc.firmware_file == FirmwareComparison::none
                                 ? Json(nullptr)
                                 : Json(comparison_name(pc.firmware_file));
        if (w.asked)
            p["written"] = pc.written.empty() ? Json(nullptr) : Json(pc.written);
        parts.push_back(std::move(p));
    }
    Json doc = document("image");
    doc["config"] = config;
    doc["image"] = image;
    doc["image_length"] = r.image_length;
    doc["image_size"] = optional_json(r.image_size);
    doc["expected_length"] = r.expected_length;
    doc["flash_size"] = optional_json(r.flash_size);
    doc["blank_tail"] = r.blank_tail;
    doc["strict"] = r.strict;
    doc["partitions"] = std::move(parts);
    doc["gaps"] = check_json(r.gaps);
    doc["length"] = check_json(r.length);
    doc["problems"] = problems_json(r.problems);
    doc["hints"] = r.hints;
    if (w.asked)
        doc["unpack"] = w.dir;
    doc["svg"] = w.svg.empty() ? Json(nullptr) : Json(w.svg);
    finish(doc, image_outcome(r, w));
    if (!w.errors.empty()) {
        doc["fault"] = fault_json(Fault::output_unwritable);
        doc["errors"] = w.errors;
    }
    return doc;
}

std::string plan_text(const PlanReport& r, const Written& w, const TextStyle& style) {
    Text t(style);
    t.line(r.file + ": " + std::to_string(r.rows.size()) + " partition" +
           (r.rows.size() == 1 ? "" : "s"));
    if (!r.rows.empty()) {
        const char* heading[] = {"#",    "partition", "flash_name", "start",     "end",
                                 "size", "room",      "firmware",   "block-CRC", "free"};
        // One width for each heading, in the same order. The last is 0 because nothing follows
        // that column and `pad` then adds nothing.
        const size_t width[] = {4, 13, 17, 11, 11, 11, 11, 11, 11, 0};
        // Builds the heading and the rows alike, so they share their columns. A call may pass at
        // most ten cells, since `i` also indexes `width`. Trailing spaces are removed, which
        // leaves no blank tail where the last cells are empty.
        auto row_text = [&](const std::vector<std::string>& cells) {
            std::string line = " ";
            for (size_t i = 0; i < cells.size(); ++i) line += pad(cells[i], width[i]);
            while (!line.empty() && line.back() == ' ') line.pop_back();
            return line;
        };
        t.line(row_text(std::vector<std::string>(std::begin(heading), std::end(heading))));
        for (const PlanRow& row : r.rows) {
            const Entry& e = row.entry;
            // A known size wins over the state; without one the cell says why it is absent. An
            // entry that names no firmware is overwritten with "?" below, since "missing" would
            // suggest a file that was looked for.
            std::string firmware = row.firmware_size ? std::to_string(*row.firmware_size)
                                   : row.firmware_state == FirmwareFile::State::unreadable
                                       ? "unreadable"
                                       : "missing";
            if (!e.firmware)
                firmware = "?";
            // In the block-CRC column "-" means that the partition does not use it, while "?"
            // means that it does but the size is unknown. The cells must keep the order of the
            // headings.
            t.line(row_text({std::to_string(e.index), e.partition.value_or("?"),
                             e.flash_name_ok ? e.flash_name : "?",
                             e.start ? hex_address(*e.start) : "?",
                             row.end ? hex_address(*row.end) : "?", optional_number(e.size),
                             optional_signed(row.room), firmware,
                             e.block_crc ? optional_number(row.block_crc_size) : "-",
                             optional_signed(row.free)}));
        }
    }
    t.line("image size: " + (r.image_size ? bytes_text(*r.image_size) : std::string("?")));
    t.line("image name: " + r.image_name);
    for (const std::string& app : r.app_images) t.line("application image: " + app);
    if (r.problems.empty()) {
        t.line("problems: none");
    } else {
        t.line("problems:");
        problem_lines(t, r.problems, 9, "");
    }
    hint_lines(t, r.hints);
    if (!w.svg.empty())
        t.line("flash map: " + w.svg);
    const Outcome o = plan_outcome(r, w);
    std::string rest;
    // The order matters: `tarvik_fails()` is asked first, so what `fails()` adds beyond it is the
    // strict counting of warnings, for example 2 warnings giving ": --strict counts 2 warnings as
    // failures". If the plan itself holds but writing went wrong, no branch applies and the error
    // lines below explain the result.
    if (r.tarvik_fails()) {
        rest = ": tarvik would refuse or fail";
    } else if (r.fails()) {
        rest = ": --strict counts " + std::to_string(r.warnings()) + " warning" +
               (r.warnings() == 1 ? "" : "s") + " as failures (tarvik would build this image)";
    } else if (o == Outcome::ok) {
        rest = ": tarvik would build this image";
    }
    t.result(o, rest);
    for (const std::string& e : w.errors) t.error(e);
    return t.str();
}

Json plan_json(const PlanReport& r, const Written& w) {
    Json rows = Json::array();
    for (const PlanRow& row : r.rows) {
        const Entry& e = row.entry;
        const char* state = row.firmware_state == FirmwareFile::State::ok        ? "ok"
                            : row.firmware_state == FirmwareFile::State::missing ? "missing"
                                                                                 : "unreadable";
        Json p{{"index", e.index},
               {"partition", optional_json(e.partition)},
               {"flash_name", e.flash_name},
               {"block_crc", e.block_crc}};
        p = entry_place_json(std::move(p), e, row.end);
        p["room"] = optional_json(row.room);
        p["firmware"] = optional_json(e.firmware);
        p["firmware_state"] = e.firmware ? Json(state) : Json(nullptr);
        p["firmware_size"] = optional_json(row.firmware_size);
        p["block_crc_size"] = optional_json(row.block_crc_size);
        p["free"] = optional_json(row.free);
        p["fitting_size"] =
            row.firmware_size && e.flash_name_ok
                ? Json(flash_layout::fitting_partition_size(*row.firmware_size, e.block_crc))
                : Json(nullptr);
        rows.push_back(std::move(p));
    }
    Json doc = document("plan");
    doc["config"] = r.file;
    doc["partitions"] = std::move(rows);
    doc["image_size"] = optional_json(r.image_size);
    doc["image_name"] = r.image_name;
    doc["app_images"] = r.app_images;
    doc["problems"] = problems_json(r.problems);
    doc["hints"] = r.hints;
    doc["strict"] = r.strict;
    doc["warnings"] = r.warnings();
    doc["tarvik_fails"] = r.tarvik_fails();
    doc["svg"] = w.svg.empty() ? Json(nullptr) : Json(w.svg);
    finish(doc, plan_outcome(r, w));
    if (!w.errors.empty()) {
        doc["fault"] = fault_json(Fault::output_unwritable);
        doc["errors"] = w.errors;
    }
    return doc;
}

std::string scan_text(const std::string& file, const ScanReport& r, const Written& w,
                      const TextStyle& style) {
    Text t(style);
    t.line(file + ": " + bytes_text(r.size) + ", scanned without a configuration");
    size_t partitions = 0, packages = 0, data = 0, blank = 0, damaged = 0;
    for (const Region& g : r.regions) {
        const char* kind = "data";
        switch (g.kind) {
            case RegionKind::block_crc_partition:
                kind = "block-CRC partition";
                ++partitions;
                break;
            case RegionKind::block_crc_data:
                kind = "block-CRC blocks";
                break;
            case RegionKind::package:
                kind = "package";
                ++packages;
                break;
            case RegionKind::data:
                ++data;
                break;
            case RegionKind::blank:
                kind = "blank";
                ++blank;
                break;
        }
        if (is_fault(g.outcome))
            ++damaged;
        const std::string rest = pad(hex_address(g.start) + "-" + hex_address(g.end), 23) +
                                 pad(kind, 21) + shown_message(file, g.outcome, g.message);
        if (g.outcome == Outcome::skipped) {
            t.unverified_line(11, rest);
        } else {
            t.outcome_line(g.outcome, 11, rest);
        }
        damaged_lines(t, g.damaged);
        if (!g.written.empty())
            t.line("  " + pad("", 11) + "written: " + g.written);
    }
    if (w.asked) {
        size_t n = 0;
        for (const Region& g : r.regions) n += g.written.empty() ? 0 : 1;
        t.line("unpacked " + std::to_string(n) + " regions into " + w.dir);
    }
    const Outcome o = scan_outcome(r, w);
    auto count = [](size_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    t.result(o, ": " + count(partitions, "block-CRC partition", "block-CRC partitions") + ", " +
                    count(packages, "package", "packages") + ", " +
                    count(data, "data region", "data regions") + ", " +
                    count(blank, "blank region", "blank regions") +
                    (damaged > 0 ? "; " + count(damaged, "region", "regions") + " damaged" : ""));
    for (const std::string& e : w.errors) t.error(e);
    return t.str();
}

Json scan_json(const std::string& file, const ScanReport& r, const Written& w) {
    Json regions = Json::array();
    for (const Region& g : r.regions) {
        Json j{{"kind", region_kind_name(g.kind)},
               {"start", g.start},
               {"start_hex", hex_json(g.start)},
               {"end", g.end},
               {"end_hex", hex_json(g.end)},
               {"size", g.end - g.start},
               {"result", outcome_name(g.outcome)},
               {"fault", fault_json(g.fault)},
               {"message", g.message},
               {"offset", optional_json(g.offset)},
               {"offset_hex", hex_or_null(g.offset)},
               {"header", g.has_header ? header_json(g.header) : Json(nullptr)},
               {"firmware_size", optional_json(g.firmware_size)},
               {"firmware_hash", optional_json(g.firmware_hash)},
               {"firmware_hash_hex",
                g.firmware_hash ? Json(hex_json(*g.firmware_hash)) : Json(nullptr)}};
        add_digests_json(j, g.digests);
        j["damaged"] = damaged_json(g.damaged);
        if (w.asked)
            j["written"] = g.written.empty() ? Json(nullptr) : Json(g.written);
        regions.push_back(std::move(j));
    }
    Json doc = document("scan");
    doc["file"] = file;
    doc["file_size"] = r.size;
    doc["regions"] = std::move(regions);
    if (w.asked)
        doc["unpack"] = w.dir;
    finish(doc, scan_outcome(r, w));
    if (!w.errors.empty()) {
        doc["fault"] = fault_json(Fault::output_unwritable);
        doc["errors"] = w.errors;
    }
    return doc;
}

std::string export_text(const ExportReport& r, const TextStyle& style) {
    Text t(style);
    const size_t per = r.format == ProgrammerFormat::ihex ? IHEX_RECORD_BYTES : SREC_RECORD_BYTES;
    std::string line = r.file + ": " + bytes_text(r.size) + " as " +
                       programmer_format_title(r.format) + " in " + r.output + ", addresses " +
                       hex_address(r.base) + "-" + hex_address(r.base + r.size) + ", " +
                       std::to_string(r.summary.records) + " records";
    line += " (" + std::to_string(r.summary.data_records) + " of up to " + std::to_string(per) +
            " data bytes";
    if (r.format == ProgrammerFormat::srec)
        line += ", type S" + std::to_string(r.summary.srec_type);
    line += ")";
    if (r.skip_blank)
        line += ", " + bytes_text(r.summary.skipped_bytes) + " of 0xff left out";
    if (r.summary.start)
        line += ", start " + hex_address(*r.summary.start);
    if (r.error.empty())
        t.line(line);
    t.result(r.outcome(), "");
    if (!r.error.empty())
        t.error(r.error);
    return t.str();
}

Json export_json(const ExportReport& r) {
    Json doc = document("export");
    doc["file"] = r.file;
    doc["file_size"] = r.size;
    doc["output"] = r.error.empty() ? Json(r.output) : Json(nullptr);
    doc["format"] = programmer_format_name(r.format);
    doc["base"] = r.base;
    doc["base_hex"] = hex_json(r.base);
    doc["end"] = r.base + r.size;
    doc["end_hex"] = hex_json(r.base + r.size);
    doc["record_bytes"] =
        r.format == ProgrammerFormat::ihex ? IHEX_RECORD_BYTES : SREC_RECORD_BYTES;
    doc["records"] = r.summary.records;
    doc["data_records"] = r.summary.data_records;
    // Only what was written: a failed export has no record type.
    doc["srec_type"] = r.format == ProgrammerFormat::srec && r.summary.srec_type != 0
                           ? Json(r.summary.srec_type)
                           : Json(nullptr);
    doc["skip_blank"] = r.skip_blank;
    doc["skipped_bytes"] = r.summary.skipped_bytes;
    doc["start"] = r.summary.start ? Json(*r.summary.start) : Json(nullptr);
    doc["start_hex"] = r.summary.start ? Json(hex_json(*r.summary.start)) : Json(nullptr);
    finish(doc, r.outcome());
    if (!r.error.empty()) {
        doc["fault"] = fault_json(Fault::output_unwritable);
        doc["error"] = r.error;
    }
    return doc;
}

std::string build_text(const BuildReport& r, const TextStyle& style) {
    Text t(style);
    if (r.images.empty()) {
        t.line(r.config + ": no image written");
    } else {
        t.line(r.config + ": " + std::to_string(r.images.size()) + " image" +
               (r.images.size() == 1 ? "" : "s") + " written to " + r.dir);
        size_t width = 0;
        // Two more than the longest name, so even that one has a gap before its size. The widths
        // must be known before the first row is written, hence two loops.
        for (const BuildReport::Image& i : r.images) width = std::max(width, i.name.size() + 2);
        for (const BuildReport::Image& i : r.images)
            t.line("  " + pad(i.name, width) + bytes_text(i.size) + ", crc32 " + hex32(i.crc32));
    }
    if (!r.problems.empty()) {
        t.line("problems:");
        // `BuildReport` has a problem type of its own, so `problem_lines` does not fit; the width
        // of 9 and the choice of colours follow what the plan report does.
        for (const BuildReport::Problem& p : r.problems) {
            t.word_line(p.error ? Outcome::failed : Outcome::warning, p.error ? "error" : "warning",
                        9, p.message);
        }
    }
    hint_lines(t, r.hints);
    std::string rest;
    // The error is made part of the result line rather than a line of its own, and so it also
    // survives quiet mode.
    if (!r.error.empty())
        rest = ": " + r.error;
    // The outcome comes ready from the report; there is no `Written` to combine it with, and
    // `build_json` uses the same field.
    t.result(r.outcome, rest);
    return t.str();
}

Json build_json(const BuildReport& r) {
    Json images = Json::array();
    for (const BuildReport::Image& i : r.images) {
        images.push_back(Json{{"name", i.name},
                              {"path", i.path},
                              {"size", i.size},
                              {"crc32", i.crc32},
                              {"crc32_hex", hex_json(i.crc32)}});
    }
    Json problems = Json::array();
    for (const BuildReport::Problem& p : r.problems) {
        problems.push_back(Json{{"severity", p.error ? "error" : "warning"},
                                {"entry", optional_json(p.entry)},
                                {"topic", p.topic},
                                {"fault", p.code.empty() ? Json(nullptr) : Json(p.code)},
                                {"message", p.message},
                                {"line", optional_json(p.line)},
                                {"column", optional_json(p.column)}});
    }
    Json doc = document("build");
    doc["config"] = r.config;
    doc["dir"] = r.dir;
    doc["strict"] = r.strict;
    doc["relative_to_config"] = r.relative_to_config;
    doc["images"] = std::move(images);
    doc["problems"] = std::move(problems);
    doc["hints"] = r.hints;
    doc["fault"] = r.fault.empty() ? Json(nullptr) : Json(r.fault);
    doc["error"] = r.error.empty() ? Json(nullptr) : Json(r.error);
    finish(doc, r.outcome);
    return doc;
}

std::string unreadable_text(const std::string& message, const TextStyle& style) {
    Text t(style);
    t.line(message);
    // Quiet mode drops the line above, so the message moves into the result. Otherwise it would be
    // printed twice.
    t.result(Outcome::unreadable, style.quiet ? ": " + message : "");
    return t.str();
}

// For input that never became a report. The keys `file`, `result` and `exit_status` are still
// there, so `files_json` can merge this with ordinary documents.
Json unreadable_json(const std::string& command, const std::string& file,
                     const std::string& message, Fault fault) {
    Json doc = document(command.c_str());
    doc["file"] = file;
    doc["fault"] = fault_json(fault);
    doc["error"] = message;
    finish(doc, Outcome::unreadable);
    return doc;
}

Json usage_json(const Json& command, const std::string& message) {
    return Json{{"schema_version", SCHEMA_VERSION},
                {"tool_version", tool_version()},
                {"command", command},
                {"result", "usage"},
                {"error", message},
                {"exit_status", EXIT_USAGE}};
}

Json files_json(const std::string& command, std::vector<Json> documents) {
    // The starting values are also the answer for an empty list: "ok" with `EXIT_OK`.
    int rank = 0, status = EXIT_OK;
    std::string result = "ok";
    for (const Json& d : documents) {
        // A document without a result or an exit status is taken as unreadable, so an incomplete
        // one cannot make the whole look good. `value` throws if `d` is not an object.
        const std::string r = d.value("result", "unreadable");
        // Strictly greater keeps the first of equally bad results. Documents with "ok", "failed"
        // and "not_verified" have ranks 0, 2 and 1 and give "failed".
        if (result_rank(r) > rank) {
            rank = result_rank(r);
            result = r;
        }
        // Gathered separately from the word: the highest number wins here, whatever the ranks say.
        status = std::max(status, d.value("exit_status", EXIT_UNREADABLE));
    }
    Json doc = document(command.c_str());
    // The move empties `documents`, so it has to come after the loop that reads them.
    doc["files"] = std::move(documents);
    doc["result"] = result;
    doc["exit_status"] = status;
    return doc;
}

std::string json_text(const Json& doc) {
    // Indents by two and leaves non-ASCII characters unescaped. With `replace`, bytes that are not
    // valid UTF-8, as a header field or a file name may hold, become the replacement character;
    // the default handler would throw and lose the whole report.
    return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace zoxtool
