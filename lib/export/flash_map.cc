#include "lib/export/flash_map.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lib/check/format.h"
#include "lib/layout/flash_layout.h"

namespace sorva_core {

namespace {

// Drawing units.
constexpr double kWidth = 1000, kLeft = 20, kBar = kWidth - 2 * kLeft;
constexpr double kTop = 70, kLane = 44, kLaneGap = 10, kInset = 7;
constexpr double kLabelRow = 18, kLabelSize = 12, kAddressSize = 10;
constexpr double kCharWidth = 7.0;  // the legend's own spacing
constexpr double kPad = 3;          // room kept around each label's box

std::string num(double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is none (XML also excludes
// U+FFFE and U+FFFF).
size_t utf8_length(const std::string& s, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
    const unsigned c = at(i);
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2))
            return 0;
        const unsigned c1 = at(i + 1);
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
        const bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7F)) || c1) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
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

std::string range_text(uint64_t start, uint64_t end) {
    return hex_address(start) + "-" + hex_address(end);
}

bool boxes_overlap(const MapLabel& a, const MapLabel& b) {
    return a.x - kPad < b.x + b.width && b.x - kPad < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

// Whether the leader of `a` passes through the box of `b` (kept `kPad` around).
bool leader_crosses(const MapLabel& a, const MapLabel& b) {
    return b.x - kPad <= a.leader_x && a.leader_x <= b.x + b.width + kPad &&
           a.leader_top < b.y + b.height && b.y < a.leader_bottom;
}

// Where the bytes go: the scale and each partition's lane. Partitions that share bytes go
// to separate lanes, so each stays visible.
struct Geometry {
    uint64_t extent = 1;
    double scale = 1;
    std::vector<size_t> lane_of;
    size_t lanes = 1;
    double x(uint64_t byte) const { return kLeft + static_cast<double>(byte) * scale; }
    double lane_y(size_t lane) const {
        return kTop + static_cast<double>(lane) * (kLane + kLaneGap);
    }
    double lanes_bottom() const { return lane_y(lanes) - kLaneGap; }
};

Geometry geometry_of(const FlashMap& map) {
    Geometry g;
    g.extent = std::max<uint64_t>(map.image_size, 1);
    for (const MapPartition& p : map.partitions) {
        g.extent = std::max(g.extent, p.start + p.size);
        if (p.content)
            g.extent = std::max(g.extent, p.start + *p.content);
    }
    g.scale = kBar / static_cast<double>(g.extent);
    std::vector<std::vector<const MapPartition*>> taken;
    for (const MapPartition& p : map.partitions) {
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
        g.lane_of.push_back(lane);
    }
    g.lanes = std::max<size_t>(1, taken.size());
    return g;
}

// The x of a partition's leader: the middle of its bar.
double centre_of(const Geometry& g, const MapPartition& p) {
    return g.x(p.start) + static_cast<double>(p.size) * g.scale / 2;
}

// The text of a partition's label.
std::string label_text(const MapPartition& p) {
    const uint64_t end = p.start + p.size;
    std::string text = p.name + ": " + range_text(p.start, end) + ", " +
                       (p.block_crc ? "block-CRC" : "plain") + ", " + kib_text(p.size);
    if (p.content) {
        if (p.block_crc && p.firmware) {
            text += "; " + std::to_string(*p.content) + " bytes in flash (block-CRC form of " +
                    std::to_string(*p.firmware) + " bytes)";
        } else {
            text += "; firmware " + bytes_text(*p.content);
        }
        const uint64_t reserved = flash_layout::header_room(p.block_crc);
        const uint64_t room = p.size > reserved ? p.size - reserved : 0;
        if (*p.content > room) {
            text += ", OVERFLOW by " + bytes_text(*p.content - room);
        } else {
            text += ", free " + kib_text(room - *p.content);
        }
    }
    if (p.failed)
        text += "; check FAILED";
    return text;
}

bool label_warns(const MapPartition& p) {
    if (p.failed)
        return true;
    const uint64_t reserved = flash_layout::header_room(p.block_crc);
    return p.content && *p.content > (p.size > reserved ? p.size - reserved : 0);
}

// A label's box with its text `text` of font `size`, `rows_top` being the top of its row
// band; `rotated` texts run downwards from the top of their box.
MapLabel label_at(MapLabel::Kind kind, const std::string& text, double size, double left,
                  double top, double leader_x, double leader_top, bool rotated) {
    MapLabel l;
    l.kind = kind;
    l.text = text;
    l.rotated = rotated;
    const double length = map_text_width(text, size), thickness = size * 1.07;
    l.x = left;
    l.y = top;
    l.width = rotated ? thickness : length;
    l.height = rotated ? length : thickness;
    l.baseline = rotated ? left + size * 0.25 : top + size * 0.82;
    l.leader_x = leader_x;
    l.leader_top = leader_top;
    const bool over = left <= leader_x && leader_x <= left + l.width;
    l.leader_bottom = over ? top : rotated ? top + std::min(l.height, 24.0) : top + thickness / 2;
    return l;
}

// Whether `l` keeps clear of every label in `placed` and of the leaders at `clear`, and
// (with `within_page`) lies inside the page's width.
bool clear_of(const MapLabel& l, const std::vector<MapLabel>& placed,
              const std::vector<double>& clear, bool within_page = true) {
    if (l.x < kLeft - 0.01 || (within_page && l.x + l.width > kWidth - kLeft + 0.01))
        return false;
    for (double x : clear) {
        if (l.x - kPad <= x && x <= l.x + l.width + kPad)
            return false;
    }
    for (const MapLabel& o : placed) {
        if (boxes_overlap(l, o) || leader_crosses(l, o) || leader_crosses(o, l))
            return false;
    }
    return true;
}

// The boundaries' addresses, written downwards beside their boundary in one band below
// the bars: right of it where there is room, else left of it. An address that would cover
// a partition's leader or another address is left out. Returns the band's bottom.
double place_addresses(const FlashMap& map, const Geometry& g, std::vector<MapLabel>& out) {
    std::vector<uint64_t> bounds;
    std::vector<double> leaders;
    for (const MapPartition& p : map.partitions) {
        bounds.push_back(p.start);
        bounds.push_back(p.start + p.size);
        leaders.push_back(centre_of(g, p));
    }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    const double bar_bottom = g.lanes_bottom(), top = bar_bottom + 4;
    double bottom = bar_bottom;
    for (uint64_t b : bounds) {
        const double bx = g.x(b), t = kAddressSize * 1.07;
        for (double left : {bx + 1.5, bx - 1.5 - t}) {
            MapLabel l = label_at(MapLabel::Kind::address, hex_address(b), kAddressSize, left, top,
                                  bx, bar_bottom, true);
            if (clear_of(l, out, leaders)) {
                bottom = std::max(bottom, l.y + l.height);
                out.push_back(std::move(l));
                break;
            }
        }
    }
    return bottom;
}

// The partitions' labels, each to the right of its leader, the page made wider where a
// label needs it. Taken from the rightmost leader to the leftmost, each goes to the first
// row where it keeps clear of those placed before: a leader then never crosses a box, since
// every box above it starts right of a leader further right, and a new row below all
// others always takes a label. Returns the bottom of the last row.
double place_partition_labels(const FlashMap& map, const Geometry& g, double top,
                              std::vector<MapLabel>& out) {
    const double bar_bottom = g.lanes_bottom();
    std::vector<size_t> order;
    for (size_t i = 0; i < map.partitions.size(); ++i) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return centre_of(g, map.partitions[a]) > centre_of(g, map.partitions[b]);
    });
    double bottom = top;
    for (size_t i : order) {
        const MapPartition& p = map.partitions[i];
        const double cx = centre_of(g, p);
        for (size_t row = 0;; ++row) {
            MapLabel l =
                label_at(MapLabel::Kind::partition, label_text(p), kLabelSize, cx + kPad + 1,
                         top + static_cast<double>(row) * kLabelRow, cx, bar_bottom, false);
            if (clear_of(l, out, {}, false)) {
                l.warn = label_warns(p);
                bottom = std::max(bottom, l.y + l.height);
                out.push_back(std::move(l));
                break;
            }
        }
    }
    return bottom;
}

// The labels of `map` on geometry `g`: the boundaries' addresses in a band right below the
// bars, then the partitions' labels.
std::vector<MapLabel> labels_of(const FlashMap& map, const Geometry& g, double* bottom) {
    std::vector<MapLabel> out;
    const double band = place_addresses(map, g, out);
    *bottom = place_partition_labels(map, g, band + 8, out);
    return out;
}

class Drawing {
  public:
    explicit Drawing(const FlashMap& map) : map_(map), g_(geometry_of(map)) {}
    std::string svg();

  private:
    double x(uint64_t byte) const { return g_.x(byte); }
    double lane_y(size_t lane) const { return g_.lane_y(lane); }
    void rect(const char* cls, uint64_t start, uint64_t end, double y, double h,
              const std::string& title, const std::string& extra = "");
    void axis();
    void partition(const MapPartition& p, size_t lane);
    void small(const MapPartition& p, double y);
    void gaps();
    void overlaps();
    void labels(const std::vector<MapLabel>& placed);
    void legend(double y);

    const FlashMap& map_;
    Geometry g_;
    std::string body_;
};

void Drawing::rect(const char* cls, uint64_t start, uint64_t end, double y, double h,
                   const std::string& title, const std::string& extra) {
    body_ += "<rect class=\"" + std::string(cls) + "\" x=\"" + num(x(start)) + "\" y=\"" + num(y) +
             "\" width=\"" + num(static_cast<double>(end - start) * g_.scale) + "\" height=\"" +
             num(h) + "\" data-start=\"" + std::to_string(start) + "\" data-end=\"" +
             std::to_string(end) + "\"" + extra + "><title>" + xml(title) + "</title></rect>\n";
}

// Ticks at a power of two of KiB, no more than about ten of them.
void Drawing::axis() {
    uint64_t step = 1024;
    while (g_.extent / step > 10) step *= 2;
    const double y = kTop - 14;
    body_ += "<line class=\"axis\" x1=\"" + num(x(0)) + "\" y1=\"" + num(y) + "\" x2=\"" +
             num(x(g_.extent)) + "\" y2=\"" + num(y) + "\"/>\n";
    for (uint64_t t = 0; t <= g_.extent; t += step) {
        body_ += "<line class=\"tick\" x1=\"" + num(x(t)) + "\" y1=\"" + num(y - 4) + "\" x2=\"" +
                 num(x(t)) + "\" y2=\"" + num(y + 4) + "\"/>\n";
        const char* anchor = t == 0 ? "start" : t + step > g_.extent ? "end" : "middle";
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
    const double w = static_cast<double>(p.size) * g_.scale;
    if (w < MAP_MIN_WIDTH)
        small(p, y);
    if (static_cast<double>(p.name.size()) * kCharWidth + 8 < w) {
        body_ += "<text class=\"name\" x=\"" + num(x(p.start) + w / 2) + "\" y=\"" +
                 num(y + kLane / 2 + 4) + "\" text-anchor=\"middle\">" + xml(p.name) + "</text>\n";
    }
}

// A partition too narrow to see at scale is drawn at the least width over its place, with a
// break mark at each side to say that this part of the map is not to scale.
void Drawing::small(const MapPartition& p, double y) {
    const double cx = centre_of(g_, p);
    const double left = std::clamp(cx - MAP_MIN_WIDTH / 2, kLeft, kWidth - kLeft - MAP_MIN_WIDTH);
    body_ += std::string("<rect class=\"callout ") + (p.block_crc ? "block-crc" : "plain") +
             "\" x=\"" + num(left) + "\" y=\"" + num(y) + "\" width=\"" + num(MAP_MIN_WIDTH) +
             "\" height=\"" + num(kLane) + "\"><title>" +
             xml(p.name + ": " + bytes_text(p.size) + ", drawn wider than to scale") +
             "</title></rect>\n";
    for (double bx : {left, left + MAP_MIN_WIDTH}) {
        body_ += "<path class=\"break\" d=\"M" + num(bx) + " " + num(y - 3) +
                 " l-2 4 l4 4 l-2 4 M" + num(bx) + " " + num(y + kLane + 3) +
                 " l-2 -4 l4 -4 l-2 -4\"/>\n";
    }
}

// Hatched where no partition lies, inside the image.
void Drawing::gaps() {
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const MapPartition& p : map_.partitions) spans.push_back({p.start, p.start + p.size});
    std::sort(spans.begin(), spans.end());
    uint64_t at = 0;
    const double h = static_cast<double>(g_.lanes) * (kLane + kLaneGap) - kLaneGap;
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
            const size_t top = std::min(g_.lane_of[i], g_.lane_of[j]);
            const size_t bottom = std::max(g_.lane_of[i], g_.lane_of[j]);
            rect("overlap", a, b, lane_y(top), lane_y(bottom) + kLane - lane_y(top),
                 ps[i].name + " and " + ps[j].name + " overlap in " + range_text(a, b) +
                     ": the later entry's bytes win there");
        }
    }
}

// The labels below the lanes, each led to its partition or boundary by a thin line.
void Drawing::labels(const std::vector<MapLabel>& placed) {
    for (const MapLabel& l : placed) {
        const bool address = l.kind == MapLabel::Kind::address;
        body_ += std::string("<line class=\"") + (address ? "address-leader" : "leader") +
                 "\" x1=\"" + num(l.leader_x) + "\" y1=\"" + num(l.leader_top) + "\" x2=\"" +
                 num(l.leader_x) + "\" y2=\"" + num(l.leader_bottom) + "\"/>\n";
        const std::string tx = num(l.rotated ? l.baseline : l.x);
        const std::string ty = num(l.rotated ? l.y : l.baseline);
        body_ += std::string("<text class=\"") + (address ? "address" : "label") +
                 (l.warn ? " warn" : "") + "\" x=\"" + tx + "\" y=\"" + ty + "\" data-box=\"" +
                 num(l.x) + " " + num(l.y) + " " + num(l.width) + " " + num(l.height) + "\"" +
                 (l.rotated ? " transform=\"rotate(90 " + tx + " " + ty + ")\"" : "") + ">" +
                 xml(l.text) + "</text>\n";
    }
}

void Drawing::legend(double y) {
    struct Key {
        const char* cls;
        const char* text;
    };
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
        at += 18 + static_cast<double>(std::string(k.text).size()) * kCharWidth + 16;
    }
}

std::string Drawing::svg() {
    const double lanes_bottom = lane_y(g_.lanes);
    double labels_bottom = 0;
    const std::vector<MapLabel> placed = labels_of(map_, g_, &labels_bottom);
    const double height = std::ceil(labels_bottom + 36);
    double page = kWidth;
    for (const MapLabel& l : placed) page = std::max(page, std::ceil(l.x + l.width + kLeft));

    body_ +=
        "<text class=\"title\" x=\"" + num(kLeft) + "\" y=\"22\">" + xml(map_.title) + "</text>\n";
    body_ +=
        "<text class=\"subtitle\" x=\"" + num(kLeft) + "\" y=\"38\">" +
        xml((map_.image_size > 0 ? "image " + bytes_text(map_.image_size) + ", " : std::string()) +
            std::to_string(map_.partitions.size()) + " partition" +
            (map_.partitions.size() == 1 ? "" : "s") + ", scale in KiB") +
        "</text>\n";
    axis();
    rect("flash", 0, g_.extent, kTop, lanes_bottom - kLaneGap - kTop,
         "flash, " + bytes_text(g_.extent) + " drawn");
    gaps();
    for (size_t i = 0; i < map_.partitions.size(); ++i)
        partition(map_.partitions[i], g_.lane_of[i]);
    overlaps();
    labels(placed);
    legend(height - 14);

    const std::string h = num(height);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           num(page) + "\" height=\"" + h + "\" viewBox=\"0 0 " + num(page) + " " + h +
           "\" data-extent=\"" + std::to_string(g_.extent) +
           "\">\n"
           "<style>\n"
           "text { font-family: sans-serif; font-size: 12px; fill: #222; }\n"
           ".title { font-size: 15px; font-weight: bold; }\n"
           ".subtitle, .scale { font-size: 11px; fill: #555; }\n"
           ".name { font-weight: bold; }\n"
           ".warn { fill: #b00020; }\n"
           ".axis, .tick { stroke: #555; stroke-width: 1; }\n"
           ".leader { stroke: #999; stroke-width: 0.7; }\n"
           ".address { font-size: 10px; fill: #444; }\n"
           ".address-leader { stroke: #777; stroke-width: 0.7; stroke-dasharray: 2 1.5; }\n"
           ".callout { stroke-width: 1.5; }\n"
           ".callout.block-crc { fill: #5b8fc7; stroke: #2f5f8f; }\n"
           ".callout.plain { fill: #78b05a; stroke: #3d7a2a; }\n"
           ".break { fill: none; stroke: #222; stroke-width: 1.2; }\n"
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
        if (row.firmware_size) {
            p.content = e.block_crc ? row.block_crc_size : row.firmware_size;
            p.firmware = row.firmware_size;
        }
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
            p.firmware = pc.firmware_size;
        }
        p.failed = pc.outcome == Outcome::failed || pc.outcome == Outcome::unreadable;
        p.note = pc.message;
        map.partitions.push_back(std::move(p));
    }
    return map;
}

std::vector<MapLabel> flash_map_labels(const FlashMap& map) {
    double bottom = 0;
    return labels_of(map, geometry_of(map), &bottom);
}

double map_text_width(const std::string& text, double size) {
    // Advance widths of DejaVu Sans in thousandths of an em, from ' ' to '~'.
    static constexpr short kAdvance[95] = {
        318,  401, 460, 838, 636, 950, 780, 275, 390, 390, 500, 838, 318, 361, 318, 337,
        636,  636, 636, 636, 636, 636, 636, 636, 636, 636, 337, 337, 838, 838, 838, 531,
        1000, 684, 686, 698, 770, 632, 575, 775, 752, 295, 295, 656, 557, 863, 748, 787,
        603,  787, 695, 635, 611, 732, 684, 989, 685, 611, 685, 390, 337, 390, 838, 500,
        500,  613, 635, 550, 635, 615, 352, 635, 634, 278, 278, 579, 278, 974, 634, 612,
        635,  635, 411, 521, 392, 634, 592, 818, 592, 592, 525, 636, 337, 636, 838};
    // What the map shows: a character outside ASCII once, a byte that is no text (or a
    // control character) as its four-character \xNN escape.
    constexpr double kEscape = 4 * 636;
    double em = 0;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t n = utf8_length(text, i);
        if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7F))) {
            em += kEscape;
            ++i;
        } else {
            em += n == 1 ? kAdvance[c - 0x20] : 1000;
            i += n;
        }
    }
    return em / 1000 * size * 1.04;
}

std::string flash_map_svg(const FlashMap& map) {
    return Drawing(map).svg();
}

}  // namespace sorva_core
