#include "lib/check/flash_map.h"

#include <algorithm>
#include <cstdio>

#include "lib/check/format.h"
#include "lib/layout/flash_layout.h"

namespace zoxtool {

namespace {

// Drawing units.
constexpr double kWidth = 1000, kLeft = 20, kBar = kWidth - 2 * kLeft;
constexpr double kTop = 70, kLane = 44, kLaneGap = 10, kInset = 7;
constexpr double kLabelRow = 18, kCharWidth = 7.0;

std::string num(double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is none (XML also excludes
// U+FFFE and U+FFFF).
size_t utf8_length(const std::string& s, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    // The bounds test comes first, so a sequence cut off by the end of the string counts as
    // invalid and nothing past it is read.
    auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
    const unsigned c = at(i);
    if (c < 0x80)
        return 1;
    // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
    // character.
    if (c >= 0xC2 && c <= 0xDF)
        return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2))
            return 0;
        const unsigned c1 = at(i + 1);
        // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
        // would encode a surrogate, U+D800 to U+DFFF.
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F))
            return 0;
        if (c == 0xEF && c1 == 0xBF && at(i + 2) >= 0xBE)
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3))
            return 0;
        const unsigned c1 = at(i + 1);
        // After 0xF0 a second byte below 0x90 would be an overlong form; after 0xF4 one above 0x8F
        // would lie past U+10FFFF.
        if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

// `text` as XML character data or attribute value.
std::string xml(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = utf8_length(text, i);
        // C2 80 to C2 9F are valid UTF-8 for the control characters U+0080 to U+009F. They are
        // shown byte by byte: C2 85 gives \xc2 here, and the 85 left over is no valid start, so
        // the next round gives \x85.
        const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7F)) || c1) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
            // Steps one byte and not `n`, so that reading picks up again at the next valid
            // character after a damaged one.
            ++i;
            continue;
        }
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

// `end` is the first address after the range, so two partitions that touch show the same number at
// their common boundary.
std::string range_text(uint64_t start, uint64_t end) {
    return hex_address(start) + "-" + hex_address(end);
}

class Drawing {
  public:
    explicit Drawing(const FlashMap& map) : map_(map) {}
    std::string svg();

  private:
    double x(uint64_t byte) const { return kLeft + static_cast<double>(byte) * scale_; }
    double lane_y(size_t lane) const {
        return kTop + static_cast<double>(lane) * (kLane + kLaneGap);
    }
    void rect(const char* cls, uint64_t start, uint64_t end, double y, double h,
              const std::string& title, const std::string& extra = "");
    void lanes();
    void axis();
    void partition(const MapPartition& p, size_t lane);
    void gaps();
    void overlaps();
    void labels();
    void legend(double y);

    const FlashMap& map_;
    uint64_t extent_ = 1;
    double scale_ = 1;
    std::vector<size_t> lane_of_;
    size_t lanes_ = 1;
    std::string body_;
};

void Drawing::rect(const char* cls, uint64_t start, uint64_t end, double y, double h,
                   const std::string& title, const std::string& extra) {
    body_ += "<rect class=\"" + std::string(cls) + "\" x=\"" + num(x(start)) + "\" y=\"" + num(y) +
             "\" width=\"" + num(static_cast<double>(end - start) * scale_) + "\" height=\"" +
             num(h) + "\" data-start=\"" + std::to_string(start) + "\" data-end=\"" +
             std::to_string(end) + "\"" + extra + "><title>" + xml(title) + "</title></rect>\n";
}

// Partitions that share bytes go to separate lanes, so each stays visible.
void Drawing::lanes() {
    std::vector<std::vector<const MapPartition*>> taken;
    for (const MapPartition& p : map_.partitions) {
        size_t lane = 0;
        for (;; ++lane) {
            if (lane == taken.size())
                taken.emplace_back();
            bool clash = false;
            for (const MapPartition* q : taken[lane])
                clash = clash || (p.start < q->start + q->size && q->start < p.start + p.size);
            if (!clash)
                break;
        }
        taken[lane].push_back(&p);
        lane_of_.push_back(lane);
    }
    lanes_ = std::max<size_t>(1, taken.size());
}

// Ticks at a power of two of KiB, no more than about ten of them.
void Drawing::axis() {
    uint64_t step = 1024;
    while (extent_ / step > 10) step *= 2;
    const double y = kTop - 14;
    body_ += "<line class=\"axis\" x1=\"" + num(x(0)) + "\" y1=\"" + num(y) + "\" x2=\"" +
             num(x(extent_)) + "\" y2=\"" + num(y) + "\"/>\n";
    for (uint64_t t = 0; t <= extent_; t += step) {
        body_ += "<line class=\"tick\" x1=\"" + num(x(t)) + "\" y1=\"" + num(y - 4) + "\" x2=\"" +
                 num(x(t)) + "\" y2=\"" + num(y + 4) + "\"/>\n";
        const char* anchor = t == 0 ? "start" : t + step > extent_ ? "end" : "middle";
        body_ += "<text class=\"scale\" x=\"" + num(x(t)) + "\" y=\"" + num(y - 8) +
                 "\" text-anchor=\"" + anchor + "\">" + std::to_string(t / 1024) +
                 (t == 0 ? "" : " KiB") + "</text>\n";
    }
}

void Drawing::partition(const MapPartition& p, size_t lane) {
    const uint64_t end = p.start + p.size;
    const double y = lane_y(lane);
    const char* kind = p.block_crc ? "block-CRC" : "plain";
    const std::string what = p.name + ": " + range_text(p.start, end) + ", " + kind + ", " +
                             bytes_text(p.size) + (p.note.empty() ? "" : "; " + p.note);
    std::string cls = std::string("partition ") + (p.block_crc ? "block-crc" : "plain");
    if (p.failed)
        cls += " failed";
    rect(cls.c_str(), p.start, end, y, kLane, what,
         " data-index=\"" + std::to_string(p.index) + "\"");

    const uint64_t reserved = flash_layout::header_room(p.block_crc);
    const uint64_t room_end = p.start + (p.size > reserved ? p.size - reserved : 0);
    const double iy = y + kInset, ih = kLane - 2 * kInset;
    uint64_t filled = p.start;
    if (p.content) {
        const uint64_t content_end = p.start + *p.content;
        filled = std::min(content_end, room_end);
        if (filled > p.start) {
            rect(p.block_crc ? "firmware block-crc" : "firmware plain", p.start, filled, iy, ih,
                 p.name + ": firmware " + range_text(p.start, filled) + ", " +
                     bytes_text(*p.content) + " in flash");
        }
        if (content_end > room_end) {
            rect("overflow", room_end, content_end, iy, ih,
                 p.name + ": the firmware overflows its room by " +
                     bytes_text(content_end - room_end));
        }
    }
    if (room_end > filled) {
        rect("free", filled, room_end, iy, ih,
             p.name + ": free " + range_text(filled, room_end) + ", " +
                 bytes_text(room_end - filled));
    }
    if (p.size >= reserved) {
        rect(p.block_crc ? "header" : "reserved", end - reserved, end, iy, ih,
             p.name + (p.block_crc ? ": package header in block-CRC form " : ": header room ") +
                 range_text(end - reserved, end));
        // 102 bytes are too thin to see in most maps: a mark shows where the header is.
        if (p.block_crc) {
            const double hx = x(end) - 2;
            body_ += "<path class=\"header-mark\" d=\"M" + num(hx) + " " + num(iy) + " h2 v" +
                     num(ih) + " h-2 z\"/>\n";
        }
    }
    // The name inside, where it fits.
    const double w = static_cast<double>(p.size) * scale_;
    if (static_cast<double>(p.name.size()) * kCharWidth + 8 < w) {
        body_ += "<text class=\"name\" x=\"" + num(x(p.start) + w / 2) + "\" y=\"" +
                 num(y + kLane / 2 + 4) + "\" text-anchor=\"middle\">" + xml(p.name) + "</text>\n";
    }
}

// Hatched where no partition lies, inside the image.
void Drawing::gaps() {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const MapPartition& p : map_.partitions) spans.push_back({p.start, p.start + p.size});
    std::sort(spans.begin(), spans.end());
    uint64_t at = 0;
    const double h = static_cast<double>(lanes_) * (kLane + kLaneGap) - kLaneGap;
    auto gap = [&](uint64_t a, uint64_t b) {
        if (b > a)
            rect("gap", a, b, kTop, h, "gap " + range_text(a, b) + ", " + bytes_text(b - a));
    };
    for (auto [a, b] : spans) {
        gap(at, std::min(a, map_.image_size));
        at = std::max(at, b);
    }
    gap(at, map_.image_size);
}

void Drawing::overlaps() {
    const auto& ps = map_.partitions;
    for (size_t j = 0; j < ps.size(); ++j) {
        for (size_t i = 0; i < j; ++i) {
            const uint64_t a = std::max(ps[i].start, ps[j].start);
            const uint64_t b = std::min(ps[i].start + ps[i].size, ps[j].start + ps[j].size);
            if (a >= b)
                continue;
            const size_t top = std::min(lane_of_[i], lane_of_[j]);
            const size_t bottom = std::max(lane_of_[i], lane_of_[j]);
            rect("overlap", a, b, lane_y(top), lane_y(bottom) + kLane - lane_y(top),
                 ps[i].name + " and " + ps[j].name + " overlap in " + range_text(a, b) +
                     ": the later entry's bytes win there");
        }
    }
}

// One line per partition below the lanes, led to it by a thin line.
void Drawing::labels() {
    const double first = lane_y(lanes_) + 8;
    for (size_t i = 0; i < map_.partitions.size(); ++i) {
        const MapPartition& p = map_.partitions[i];
        const uint64_t end = p.start + p.size;
        const double cx = x(p.start) + static_cast<double>(p.size) * scale_ / 2;
        const double y = first + static_cast<double>(i + 1) * kLabelRow;
        std::string text = p.name + ": " + range_text(p.start, end) + ", " +
                           (p.block_crc ? "block-CRC" : "plain") + ", " + kib_text(p.size);
        bool warn = p.failed;
        if (p.content) {
            text += "; firmware " + bytes_text(*p.content);
            const uint64_t reserved = flash_layout::header_room(p.block_crc);
            const uint64_t room = p.size > reserved ? p.size - reserved : 0;
            if (*p.content > room) {
                text += ", OVERFLOW by " + bytes_text(*p.content - room);
                warn = true;
            } else {
                text += ", free " + kib_text(room - *p.content);
            }
        }
        if (p.failed)
            text += "; check FAILED";
        // The text starts at its partition, or ends there when it would not fit.
        const double w = static_cast<double>(text.size()) * kCharWidth;
        const bool right = cx + 4 + w > kWidth - kLeft && cx - 4 - w >= kLeft;
        const double tx = right ? cx - 4 : std::min(cx + 4, std::max(kLeft, kWidth - kLeft - w));
        body_ += "<line class=\"leader\" x1=\"" + num(cx) + "\" y1=\"" +
                 num(lane_y(lane_of_[i]) + kLane) + "\" x2=\"" + num(cx) + "\" y2=\"" + num(y - 4) +
                 "\"/>\n";
        body_ += std::string("<text class=\"label") + (warn ? " warn" : "") + "\" x=\"" + num(tx) +
                 "\" y=\"" + num(y) + "\" text-anchor=\"" + (right ? "end" : "start") + "\">" +
                 xml(text) + "</text>\n";
    }
}

void Drawing::legend(double y) {
    struct Key {
        const char* cls;
        const char* text;
    };
    // The keys use the classes of the drawn shapes, so a colour changed in the style sheet changes
    // in both places.
    const Key keys[] = {{"partition block-crc", "block-CRC partition"},
                        {"partition plain", "plain partition"},
                        {"firmware block-crc", "firmware"},
                        {"header", "package header"},
                        {"free", "free room"},
                        {"gap", "gap"},
                        {"overlap", "overlap, overflow"},
                        {"partition failed", "check failed"}};
    double at = kLeft;
    for (const Key& k : keys) {
        body_ += "<rect class=\"key " + std::string(k.cls) + "\" x=\"" + num(at) + "\" y=\"" +
                 num(y - 10) + "\" width=\"14\" height=\"12\"/>\n";
        body_ += "<text class=\"legend\" x=\"" + num(at + 18) + "\" y=\"" + num(y) + "\">" +
                 k.text + "</text>\n";
        // A key takes 18 units for its swatch, 7 per character and 16 to the next: "gap" moves on
        // by 55. The eight keys add up to 951 of the bar's 960 units, so there is no room for a
        // ninth in this row.
        at += 18 + static_cast<double>(std::string(k.text).size()) * kCharWidth + 16;
    }
}

std::string Drawing::svg() {
    extent_ = std::max<uint64_t>(map_.image_size, 1);
    for (const MapPartition& p : map_.partitions) {
        extent_ = std::max(extent_, p.start + p.size);
        if (p.content)
            extent_ = std::max(extent_, p.start + *p.content);
    }
    scale_ = kBar / static_cast<double>(extent_);
    lanes();

    const double lanes_bottom = lane_y(lanes_);
    const double labels_bottom =
        lanes_bottom + 8 + static_cast<double>(map_.partitions.size()) * kLabelRow;
    const double height = labels_bottom + 44;

    body_ +=
        "<text class=\"title\" x=\"" + num(kLeft) + "\" y=\"22\">" + xml(map_.title) + "</text>\n";
    body_ +=
        "<text class=\"subtitle\" x=\"" + num(kLeft) + "\" y=\"38\">" +
        xml((map_.image_size > 0 ? "image " + bytes_text(map_.image_size) + ", " : std::string()) +
            std::to_string(map_.partitions.size()) + " partition" +
            (map_.partitions.size() == 1 ? "" : "s") + ", scale in KiB") +
        "</text>\n";
    axis();
    rect("flash", 0, extent_, kTop, lanes_bottom - kLaneGap - kTop,
         "flash, " + bytes_text(extent_) + " drawn");
    gaps();
    for (size_t i = 0; i < map_.partitions.size(); ++i) partition(map_.partitions[i], lane_of_[i]);
    overlaps();
    labels();
    legend(height - 14);

    const std::string h = num(height);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"" +
           h + "\" viewBox=\"0 0 1000 " + h + "\" data-extent=\"" + std::to_string(extent_) +
           "\">\n"
           "<style>\n"
           "text { font-family: sans-serif; font-size: 12px; fill: #222; }\n"
           ".title { font-size: 15px; font-weight: bold; }\n"
           ".subtitle, .scale { font-size: 11px; fill: #555; }\n"
           ".name { font-weight: bold; }\n"
           ".warn { fill: #b00020; }\n"
           ".axis, .tick { stroke: #555; stroke-width: 1; }\n"
           ".leader { stroke: #999; stroke-width: 0.7; }\n"
           ".flash { fill: #fafafa; stroke: #bbb; stroke-width: 1; }\n"
           ".gap { fill: url(#hatch); stroke: none; }\n"
           ".partition { stroke-width: 1.5; }\n"
           ".block-crc.partition { fill: #dbe8f6; stroke: #2f5f8f; }\n"
           ".plain.partition { fill: #e2f0d9; stroke: #3d7a2a; }\n"
           ".partition.failed { stroke: #d62728; stroke-width: 3; }\n"
           ".firmware.block-crc { fill: #5b8fc7; }\n"
           ".firmware.plain { fill: #78b05a; }\n"
           ".header { fill: #1f3f66; }\n"
           ".reserved { fill: #c9d9c0; }\n"
           ".free { fill: #ffffff; opacity: 0.7; }\n"
           ".header-mark { fill: #1f3f66; }\n"
           ".key { stroke: #888; stroke-width: 0.7; }\n"
           ".overflow, .overlap { fill: #d62728; opacity: 0.6; }\n"
           ".key.partition.failed { fill: #ffffff; }\n"
           "</style>\n"
           "<defs><pattern id=\"hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" "
           "patternTransform=\"rotate(45)\"><rect width=\"6\" height=\"6\" fill=\"#f0f0f0\"/>"
           "<line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"#b0b0b0\" stroke-width=\"2\"/>"
           "</pattern></defs>\n" +
           body_ + "</svg>\n";
}

// Where an entry with a start and a size lies, and what it is called on the map.
MapPartition placed(const Entry& e) {
    MapPartition p;
    p.index = e.index;
    p.name = e.partition.value_or(flash_layout::section_name(e.index));
    p.block_crc = e.block_crc;
    // Read without a test: both callers first skip entries that lack a start or a size.
    p.start = *e.start;
    p.size = *e.size;
    return p;
}

}  // namespace

FlashMap map_of_plan(const PlanReport& plan) {
    FlashMap map;
    map.title = plan.file + ": flash map";
    map.image_size = plan.image_size.value_or(0);
    for (const PlanRow& row : plan.rows) {
        const Entry& e = row.entry;
        if (!e.start || !e.size || !row.end)
            continue;
        MapPartition p = placed(e);
        if (row.firmware_size)
            p.content = e.block_crc ? row.block_crc_size : row.firmware_size;
        if (row.free && *row.free < 0)
            p.note = "overflow";
        map.partitions.push_back(std::move(p));
    }
    return map;
}

FlashMap map_of_image(const std::string& image, const ImageReport& report) {
    FlashMap map;
    map.title = image + ": flash map, checked";
    map.image_size = report.image_size.value_or(0);
    for (const PartitionCheck& pc : report.partitions) {
        const Entry& e = pc.entry;
        if (!e.start || !e.size || !e.end())
            continue;
        MapPartition p = placed(e);
        if (pc.firmware_size) {
            p.content =
                e.block_crc ? flash_layout::block_crc_size(*pc.firmware_size) : *pc.firmware_size;
        }
        p.failed = pc.outcome == Outcome::failed || pc.outcome == Outcome::unreadable;
        p.note = pc.message;
        map.partitions.push_back(std::move(p));
    }
    return map;
}

std::string flash_map_svg(const FlashMap& map) {
    return Drawing(map).svg();
}

}  // namespace zoxtool
