#include "zoxtool/report.h"

#include <cstdio>

#include "zoxtool/format.h"

namespace zoxtool {

namespace {

// The word for an outcome in text reports: faults stand out in capitals.
std::string outcome_word(Outcome o) {
    std::string word = outcome_name(o);
    if (o == Outcome::failed || o == Outcome::unreadable)
        for (char& c : word) c = static_cast<char>(c - 'a' + 'A');
    return word;
}

const char* result_word(Outcome o) {
    switch (o) {
        case Outcome::failed:
            return "FAILED";
        case Outcome::unreadable:
            return "UNREADABLE";
        default:
            return "OK";
    }
}

std::string pad(std::string text, size_t width) {
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

bool is_fault(Outcome o) {
    return o == Outcome::failed || o == Outcome::unreadable;
}

// A message as printed: faults name the file they are about.
std::string shown_message(const std::string& file, Outcome o, const std::string& message) {
    return is_fault(o) ? file + ": " + message : message;
}

Json offset_json(const std::optional<uint64_t>& offset) {
    return offset ? Json(*offset) : Json(nullptr);
}

template <typename T>
Json optional_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json check_json(const Check& c) {
    return Json{{"check", c.name},
                {"result", outcome_name(c.outcome)},
                {"message", c.message},
                {"offset", offset_json(c.offset)}};
}

const uint8_t* bytes_of(const char* field) {
    return reinterpret_cast<const uint8_t*>(field);
}

Json header_json(const vela_ota_zox_hdr& h) {
    return Json{
        {"magic", field_text_bare(h.magic, 4)},
        {"magic_bytes", hex_bytes(h.magic, 4)},
        {"algo", h.algo},
        {"compression", compression_name(h.algo)},
        {"cipher", cipher_name(h.algo)},
        {"other_algo_bits",
         h.algo & ~uint32_t{VELA_OTA_CMPRS_STAT_MASK | VELA_OTA_CRYPT_STAT_MASK}},
        {"timestamp", h.timestamp},
        {"timestamp_utc", utc_iso(h.timestamp)},
        {"name", field_text_bare(bytes_of(h.name), sizeof h.name)},
        {"version", field_text_bare(bytes_of(h.version), sizeof h.version)},
        {"sn", field_text_bare(bytes_of(h.sn), sizeof h.sn)},
        {"crc32", h.crc32},
        {"hash", h.hash},
        {"size_raw", h.size_raw},
        {"size_package", h.size_package},
        {"info_crc32", h.info_crc32},
    };
}

std::string header_text(const vela_ota_zox_hdr& h) {
    auto line = [](const char* name, const std::string& value) {
        return "  " + pad(name, 14) + value + "\n";
    };
    std::string algo = hex32(h.algo) + "  compression " + compression_name(h.algo) + ", cipher " +
                       cipher_name(h.algo);
    uint32_t other = h.algo & ~uint32_t{VELA_OTA_CMPRS_STAT_MASK | VELA_OTA_CRYPT_STAT_MASK};
    if (other != 0)
        algo += ", other bits " + hex32(other);
    std::string out;
    out += line("magic", field_text(h.magic, 4) + "  (" + hex_bytes(h.magic, 4) + ")");
    out += line("algo", algo);
    out += line("timestamp", std::to_string(h.timestamp) + "  " + utc_text(h.timestamp) + " UTC");
    out += line("name", field_text(bytes_of(h.name), sizeof h.name));
    out += line("version", field_text(bytes_of(h.version), sizeof h.version));
    out += line("sn", field_text(bytes_of(h.sn), sizeof h.sn));
    out += line("crc32", hex32(h.crc32));
    out += line("hash", hex32(h.hash));
    out += line("size_raw", std::to_string(h.size_raw));
    out += line("size_package", std::to_string(h.size_package));
    out += line("info_crc32", hex32(h.info_crc32));
    return out;
}

std::string optional_number(const std::optional<uint64_t>& v) {
    return v ? std::to_string(*v) : "?";
}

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
                           {"message", p.message}});
    }
    return out;
}

}  // namespace

Outcome package_outcome(const PackageReport& r, const Written& w) {
    return worse(r.outcome(), w.outcome());
}

Outcome image_outcome(const ImageReport& r, const Written& w) {
    return worse(r.outcome(), w.outcome());
}

std::string package_text(const std::string& file, const PackageReport& r, const Written& w) {
    std::string out = file + ": " + bytes_text(r.file_size) + "\n";
    if (r.has_header)
        out += header_text(r.header);
    out += "checks:\n";
    for (const Check& c : r.checks) {
        out += "  " + pad(outcome_word(c.outcome), 11) + pad(c.name, 14) +
               shown_message(file, c.outcome, c.message) + "\n";
    }
    Outcome o = r.outcome();
    std::string result = std::string("result: ") + result_word(o);
    if (r.verify) {
        if (r.firmware_verified) {
            result +=
                ": firmware of " + bytes_text(r.firmware_size) + ", hash " + hex32(r.firmware_hash);
        } else if (worst_of(r.checks) == Outcome::ok) {
            result = std::string("result: NOT VERIFIED: ") + unverified_text(r.not_verified);
            if (r.not_verified == Unverified::no_key)
                result += " (give -k KEY -i IV)";
        }
    }
    out += result + "\n";
    if (w.asked) {
        out += w.path.empty() ? "nothing written\n" : "written: " + w.path + "\n";
    }
    for (const std::string& e : w.errors) out += e + "\n";
    return out;
}

Json package_json(const std::string& command, const std::string& file, const PackageReport& r,
                  const Written& w) {
    Json doc{{"command", command}, {"file", file}, {"file_size", r.file_size}};
    doc["header"] = r.has_header ? header_json(r.header) : Json(nullptr);
    Json checks = Json::array();
    for (const Check& c : r.checks) checks.push_back(check_json(c));
    doc["checks"] = std::move(checks);
    if (r.verify) {
        doc["firmware"] =
            Json{{"verified", r.firmware_verified},
                 {"size", r.firmware_verified ? Json(r.firmware_size) : Json(nullptr)},
                 {"hash", r.firmware_verified ? Json(r.firmware_hash) : Json(nullptr)},
                 {"records", r.records}};
        doc["not_verified"] =
            r.firmware_verified ? Json(nullptr) : Json(unverified_text(r.not_verified));
    }
    if (w.asked)
        doc["output"] = w.path.empty() ? Json(nullptr) : Json(w.path);
    Outcome o = package_outcome(r, w);
    doc["result"] = outcome_name(o);
    doc["exit_status"] = exit_status_of(o);
    if (!w.errors.empty())
        doc["error"] = w.errors.front();
    return doc;
}

std::string image_text(const std::string& config, const std::string& image, const ImageReport& r,
                       const Written& w) {
    if (!r.placed) {
        // Nothing could be placed, so nothing of the image was read.
        std::string out = config + ": " + r.length.message + "\n";
        for (const Problem& p : r.problems) {
            out += "  " + pad(severity_name(p.severity), 9) + p.message + "\n";
        }
        return out + "result: UNREADABLE\n";
    }
    std::string out = image + ": " + bytes_text(r.image_length) + ", checked against " + config;
    if (r.image_size)
        out += " (image size " + std::to_string(*r.image_size) + ")";
    out += "\n";
    for (const PartitionCheck& pc : r.partitions) {
        const Entry& e = pc.entry;
        std::string where = e.start && e.end() ? hex_address(*e.start) + "-" + hex_address(*e.end())
                                               : std::string("?");
        out += "  " + pad(outcome_word(pc.outcome), 11) + pad(e.partition.value_or("?"), 13) +
               pad(e.block_crc ? "block-CRC" : "plain", 10) + pad(where, 22) +
               shown_message(image, pc.outcome, pc.message) + "\n";
        if (!pc.written.empty())
            out += "  " + pad("", 11) + "written: " + pc.written + "\n";
    }
    out += "  " + pad(outcome_word(r.gaps.outcome), 11) + pad("gaps", 45) +
           shown_message(image, r.gaps.outcome, r.gaps.message) + "\n";
    out += "  " + pad(outcome_word(r.length.outcome), 11) + pad(r.length.name, 45) +
           shown_message(image, r.length.outcome, r.length.message) + "\n";
    for (const Problem& p : r.problems) {
        out +=
            "  " + pad(severity_name(p.severity), 11) + pad("configuration", 45) + p.message + "\n";
    }
    if (w.asked) {
        size_t n = 0;
        for (const PartitionCheck& pc : r.partitions) n += pc.written.empty() ? 0 : 1;
        out += "unpacked " + std::to_string(n) + " of " + std::to_string(r.partitions.size()) +
               " partitions into " + w.dir + "\n";
    }
    out += std::string("result: ") + result_word(r.outcome()) + "\n";
    for (const std::string& e : w.errors) out += e + "\n";
    return out;
}

Json image_json(const std::string& config, const std::string& image, const ImageReport& r,
                const Written& w) {
    Json parts = Json::array();
    for (const PartitionCheck& pc : r.partitions) {
        const Entry& e = pc.entry;
        Json p{
            {"index", e.index},
            {"partition", optional_json(e.partition)},
            {"flash_name", e.flash_name},
            {"block_crc", e.block_crc},
            {"start", optional_json(e.start)},
            {"size", optional_json(e.size)},
            {"firmware", optional_json(e.firmware)},
            {"result", outcome_name(pc.outcome)},
            {"message", pc.message},
            {"offset", offset_json(pc.offset)},
            {"header", pc.has_header ? header_json(pc.header) : Json(nullptr)},
            {"firmware_size", optional_json(pc.firmware_size)},
            {"firmware_hash", optional_json(pc.firmware_hash)},
            {"firmware_file", pc.firmware_file == FirmwareComparison::none
                                  ? Json(nullptr)
                                  : Json(comparison_name(pc.firmware_file))}};
        if (w.asked)
            p["written"] = pc.written.empty() ? Json(nullptr) : Json(pc.written);
        parts.push_back(std::move(p));
    }
    Json doc{{"command", "image"},
             {"config", config},
             {"image", image},
             {"image_length", r.image_length},
             {"image_size", optional_json(r.image_size)},
             {"expected_length", r.expected_length},
             {"partitions", std::move(parts)},
             {"gaps", check_json(r.gaps)},
             {"length", check_json(r.length)},
             {"problems", problems_json(r.problems)}};
    if (w.asked)
        doc["unpack"] = w.dir;
    Outcome o = image_outcome(r, w);
    doc["result"] = outcome_name(o);
    doc["exit_status"] = exit_status_of(o);
    if (!w.errors.empty())
        doc["errors"] = w.errors;
    return doc;
}

std::string plan_text(const PlanReport& r) {
    std::string out = r.file + ": " + std::to_string(r.rows.size()) + " partition" +
                      (r.rows.size() == 1 ? "" : "s") + "\n";
    if (!r.rows.empty()) {
        const char* heading[] = {"#",    "partition", "flash_name", "start",     "end",
                                 "size", "room",      "firmware",   "block-CRC", "free"};
        const size_t width[] = {4, 13, 17, 11, 11, 11, 11, 11, 11, 0};
        auto row_text = [&](const std::vector<std::string>& cells) {
            std::string line = " ";
            for (size_t i = 0; i < cells.size(); ++i) line += pad(cells[i], width[i]);
            while (!line.empty() && line.back() == ' ') line.pop_back();
            return line + "\n";
        };
        out += row_text(std::vector<std::string>(std::begin(heading), std::end(heading)));
        for (const PlanRow& row : r.rows) {
            const Entry& e = row.entry;
            std::string firmware = row.firmware_size ? std::to_string(*row.firmware_size)
                                   : row.firmware_state == FirmwareFile::State::unreadable
                                       ? "unreadable"
                                       : "missing";
            if (!e.firmware)
                firmware = "?";
            out += row_text({std::to_string(e.index), e.partition.value_or("?"),
                             e.flash_name_ok ? e.flash_name : "?",
                             e.start ? hex_address(*e.start) : "?",
                             row.end ? hex_address(*row.end) : "?", optional_number(e.size),
                             optional_signed(row.room), firmware,
                             e.block_crc ? optional_number(row.block_crc_size) : "-",
                             optional_signed(row.free)});
        }
    }
    out += "image size: " + (r.image_size ? bytes_text(*r.image_size) : std::string("?")) + "\n";
    out += "image name: " + r.image_name + "\n";
    for (const std::string& app : r.app_images) out += "application image: " + app + "\n";
    if (r.problems.empty()) {
        out += "problems: none\n";
    } else {
        out += "problems:\n";
        for (const Problem& p : r.problems) {
            out += "  " + pad(severity_name(p.severity), 9) + p.message + "\n";
        }
    }
    out += r.tarvik_fails() ? "result: FAILED: tarvik would refuse or fail\n"
                            : "result: OK: tarvik would build this image\n";
    return out;
}

Json plan_json(const PlanReport& r) {
    Json rows = Json::array();
    for (const PlanRow& row : r.rows) {
        const Entry& e = row.entry;
        const char* state = row.firmware_state == FirmwareFile::State::ok        ? "ok"
                            : row.firmware_state == FirmwareFile::State::missing ? "missing"
                                                                                 : "unreadable";
        rows.push_back(Json{{"index", e.index},
                            {"partition", optional_json(e.partition)},
                            {"flash_name", e.flash_name},
                            {"block_crc", e.block_crc},
                            {"start", optional_json(e.start)},
                            {"end", optional_json(row.end)},
                            {"size", optional_json(e.size)},
                            {"room", optional_json(row.room)},
                            {"firmware", optional_json(e.firmware)},
                            {"firmware_state", e.firmware ? Json(state) : Json(nullptr)},
                            {"firmware_size", optional_json(row.firmware_size)},
                            {"block_crc_size", optional_json(row.block_crc_size)},
                            {"free", optional_json(row.free)}});
    }
    int status = r.exit_status();
    return Json{{"command", "plan"},
                {"config", r.file},
                {"partitions", std::move(rows)},
                {"image_size", optional_json(r.image_size)},
                {"image_name", r.image_name},
                {"app_images", r.app_images},
                {"problems", problems_json(r.problems)},
                {"tarvik_fails", r.tarvik_fails()},
                {"result", status == EXIT_OK ? "ok" : "failed"},
                {"exit_status", status}};
}

std::string unreadable_text(const std::string& message) {
    return message + "\nresult: UNREADABLE\n";
}

Json unreadable_json(const std::string& command, const std::string& file,
                     const std::string& message) {
    return Json{{"command", command},
                {"file", file},
                {"result", "unreadable"},
                {"error", message},
                {"exit_status", EXIT_UNREADABLE}};
}

std::string json_text(const Json& doc) {
    return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace zoxtool
