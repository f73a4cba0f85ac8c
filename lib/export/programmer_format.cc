#include "lib/export/programmer_format.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "lib/config/config.h"

namespace sorva_core {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";
constexpr size_t kFlushAt = 1 << 16;

// Collects records (or UF2's blocks) and hands them to the sink in large pieces.
class Writer {
  public:
    explicit Writer(const TextSink& sink) : sink_(sink) { text_.reserve(kFlushAt + 1024); }
    void byte(uint8_t b) {
        text_ += kDigits[b >> 4];
        text_ += kDigits[b & 15];
    }
    void end_line() {
        text_ += "\r\n";
        if (text_.size() >= kFlushAt)
            flush();
    }
    void put(char c) { text_ += c; }
    void end_block() {
        if (text_.size() >= kFlushAt)
            flush();
    }
    bool flush() {
        if (ok_ && !text_.empty())
            ok_ = sink_(text_.data(), text_.size());
        text_.clear();
        return ok_;
    }
    bool ok() const { return ok_; }

  private:
    const TextSink& sink_;
    std::string text_;
    bool ok_ = true;
};

// One Intel HEX record: ':', length, 16-bit address, type, data, and the two's complement
// of the sum of all those bytes.
void ihex_record(Writer& w, uint8_t type, uint16_t address, const uint8_t* data, size_t n) {
    w.put(':');
    uint8_t sum = static_cast<uint8_t>(n + (address >> 8) + (address & 0xFF) + type);
    w.byte(static_cast<uint8_t>(n));
    w.byte(static_cast<uint8_t>(address >> 8));
    w.byte(static_cast<uint8_t>(address));
    w.byte(type);
    for (size_t i = 0; i < n; ++i) {
        w.byte(data[i]);
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    w.byte(static_cast<uint8_t>(-sum));
    w.end_line();
}

// One S-record: 'S', its type, the count of the bytes that follow (address, data,
// checksum), the address in `address_bytes` bytes, data, and the ones' complement of the
// low byte of their sum.
void srec_record(Writer& w, int type, uint64_t address, size_t address_bytes, const uint8_t* data,
                 size_t n) {
    w.put('S');
    w.put(kDigits[type]);
    const uint8_t count = static_cast<uint8_t>(address_bytes + n + 1);
    uint8_t sum = count;
    w.byte(count);
    for (size_t i = address_bytes; i-- > 0;) {
        const uint8_t b = static_cast<uint8_t>(address >> (8 * i));
        w.byte(b);
        sum = static_cast<uint8_t>(sum + b);
    }
    for (size_t i = 0; i < n; ++i) {
        w.byte(data[i]);
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    w.byte(static_cast<uint8_t>(~sum));
    w.end_line();
}

// The spans [begin, end) of the bytes to write: all of them, or with skip_blank all but the
// runs of 0xFF of at least `min_run` bytes.
using Spans = std::vector<std::pair<size_t, size_t>>;
Spans spans_of(const uint8_t* data, size_t n, bool skip_blank, size_t min_run, uint64_t* skipped) {
    Spans spans;
    if (!skip_blank) {
        if (n > 0)
            spans.emplace_back(0, n);
        return spans;
    }
    size_t begin = 0;
    for (size_t i = 0; i < n;) {
        if (data[i] != 0xFF) {
            ++i;
            continue;
        }
        size_t run = i;
        while (run < n && data[run] == 0xFF) ++run;
        if (run - i >= min_run) {
            if (i > begin)
                spans.emplace_back(begin, i);
            *skipped += run - i;
            begin = run;
        }
        i = run;
    }
    if (n > begin)
        spans.emplace_back(begin, n);
    return spans;
}

void be32(uint64_t v, uint8_t out[4]) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

void write_ihex(Writer& w, const uint8_t* data, const Spans& spans, uint64_t base,
                std::optional<uint64_t> start, ExportSummary& s) {
    uint64_t upper = UINT64_MAX;
    for (const auto& [begin, end] : spans) {
        for (size_t done = begin; done < end && w.ok();) {
            const uint64_t address = base + done;
            // A record stays inside its 64 KiB, so its 16-bit address cannot wrap.
            const size_t room = static_cast<size_t>(0x10000 - (address & 0xFFFF));
            const size_t len = std::min({IHEX_RECORD_BYTES, end - done, room});
            if (address >> 16 != upper) {
                upper = address >> 16;
                const uint8_t ela[2] = {static_cast<uint8_t>(upper >> 8),
                                        static_cast<uint8_t>(upper)};
                ihex_record(w, 0x04, 0, ela, 2);
                ++s.records;
            }
            ihex_record(w, 0x00, static_cast<uint16_t>(address), data + done, len);
            ++s.records;
            ++s.data_records;
            done += len;
        }
    }
    if (start) {
        uint8_t sla[4];
        be32(*start, sla);
        ihex_record(w, 0x05, 0, sla, 4);
        ++s.records;
        s.start = start;
    }
    ihex_record(w, 0x01, 0, nullptr, 0);
    ++s.records;
}

void write_srec(Writer& w, const uint8_t* data, size_t n, const Spans& spans, uint64_t base,
                uint64_t start, const std::string& name, ExportSummary& s) {
    const uint64_t last = std::max(n == 0 ? base : base + n - 1, start);
    const int type = last <= 0xFFFF ? 1 : last <= 0xFFFFFF ? 2 : 3;
    const size_t address_bytes = static_cast<size_t>(type + 1);
    s.srec_type = type;

    std::string header;
    for (char c : name.substr(0, 64)) header += c >= 0x20 && c < 0x7F ? c : '_';
    srec_record(w, 0, 0, 2, reinterpret_cast<const uint8_t*>(header.data()), header.size());
    ++s.records;
    for (const auto& [begin, end] : spans) {
        for (size_t done = begin; done < end && w.ok();) {
            const size_t len = std::min(SREC_RECORD_BYTES, end - done);
            srec_record(w, type, base + done, address_bytes, data + done, len);
            ++s.records;
            ++s.data_records;
            done += len;
        }
    }
    if (s.data_records <= 0xFFFF) {
        srec_record(w, 5, s.data_records, 2, nullptr, 0);
        ++s.records;
    } else if (s.data_records <= 0xFFFFFF) {
        srec_record(w, 6, s.data_records, 3, nullptr, 0);
        ++s.records;
    }
    srec_record(w, 10 - type, start, address_bytes, nullptr, 0);
    ++s.records;
    s.start = start;
}

void le32(Writer& w, uint32_t v) {
    for (int i = 0; i < 4; ++i) w.put(static_cast<char>(v >> (8 * i)));
}

// One UF2 block per flash page (UF2_PAYLOAD_BYTES, at an address that is a multiple of
// it: boot loaders write whole pages and some refuse any other address) that the image
// touches; the bytes of a page outside the image are 0xFF, as erased flash holds them. With
// skip_blank, a page whose bytes of the image are all 0xFF is left out. The blocks are
// numbered through the file, so their count is found before the first is written.
void write_uf2(Writer& w, const uint8_t* data, size_t n, uint64_t base, bool skip_blank,
               std::optional<uint32_t> family_id, ExportSummary& s) {
    constexpr uint64_t page = UF2_PAYLOAD_BYTES;
    const uint64_t first = base / page * page;
    const uint64_t end = n == 0 ? first : (base + n + page - 1) / page * page;
    // The image's bytes in the page at `at`: [lo, hi) of data.
    const auto part = [&](uint64_t at) {
        const uint64_t lo = std::max(at, base) - base;
        const uint64_t hi = std::min(at + page, base + n) - base;
        return std::pair<size_t, size_t>(static_cast<size_t>(lo), static_cast<size_t>(hi));
    };
    const auto blank = [&](uint64_t at) {
        const auto [lo, hi] = part(at);
        return std::all_of(data + lo, data + hi, [](uint8_t b) { return b == 0xFF; });
    };
    uint64_t count = 0;
    for (uint64_t at = first; at < end; at += page) count += skip_blank && blank(at) ? 0 : 1;
    uint64_t number = 0;
    for (uint64_t at = first; at < end && w.ok(); at += page) {
        const auto [lo, hi] = part(at);
        if (skip_blank && blank(at)) {
            s.skipped_bytes += hi - lo;
            continue;
        }
        le32(w, UF2_MAGIC_START0);
        le32(w, UF2_MAGIC_START1);
        le32(w, family_id ? UF2_FLAG_FAMILY_ID : 0);
        le32(w, static_cast<uint32_t>(at));
        le32(w, static_cast<uint32_t>(page));
        le32(w, static_cast<uint32_t>(number));
        le32(w, static_cast<uint32_t>(count));
        le32(w, family_id.value_or(0));
        const size_t offset = static_cast<size_t>(std::max(at, base) - at);
        for (size_t i = 0; i < page; ++i)
            w.put(static_cast<char>(i >= offset && i - offset < hi - lo ? data[lo + i - offset]
                                                                        : 0xFF));
        for (size_t i = 32 + page; i < UF2_BLOCK_BYTES - 4; ++i) w.put('\0');
        le32(w, UF2_MAGIC_END);
        w.end_block();
        ++number;
        ++s.records;
        ++s.data_records;
    }
    s.family_id = family_id;
}

}  // namespace

namespace {

// Each format's name, title and record size, in the order of the enum.
struct FormatInfo {
    ProgrammerFormat format;
    const char* name;
    const char* title;
    size_t record_bytes;
};
constexpr FormatInfo kFormats[] = {
    {ProgrammerFormat::ihex, "ihex", "Intel HEX", IHEX_RECORD_BYTES},
    {ProgrammerFormat::srec, "srec", "Motorola S-records", SREC_RECORD_BYTES},
    {ProgrammerFormat::uf2, "uf2", "UF2", UF2_PAYLOAD_BYTES},
};

const FormatInfo& info(ProgrammerFormat f) {
    return kFormats[static_cast<size_t>(f)];
}

}  // namespace

std::optional<ProgrammerFormat> programmer_format(const std::string& name) {
    for (const FormatInfo& i : kFormats) {
        if (name == i.name)
            return i.format;
    }
    return std::nullopt;
}

const char* programmer_format_name(ProgrammerFormat f) {
    return info(f).name;
}

const char* programmer_format_title(ProgrammerFormat f) {
    return info(f).title;
}

size_t programmer_record_bytes(ProgrammerFormat f) {
    return info(f).record_bytes;
}

std::optional<uint64_t> programmer_address(const std::string& text, std::string* why) {
    const bool hex_digits =
        !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (text.size() > 1 && text[0] == '0' && hex_digits) {
        *why = "write 0x" + text + " for a hexadecimal address";
        return std::nullopt;
    }
    try {
        return parse_address_text(text);
    } catch (const std::logic_error&) {
        *why = "not an address (0x... or decimal)";
        return std::nullopt;
    }
}

bool write_programmer_format(ProgrammerFormat f, const uint8_t* data, size_t n, uint64_t base,
                             const std::string& name, const TextSink& sink, ExportSummary* summary,
                             const ExportOptions& options) {
    ExportSummary s;
    if (base >= PROGRAMMER_ADDRESS_SPACE || n > PROGRAMMER_ADDRESS_SPACE - base ||
        (options.start && *options.start >= PROGRAMMER_ADDRESS_SPACE))
        return false;
    if ((f == ProgrammerFormat::uf2) ? options.start.has_value() : options.family_id.has_value())
        return false;
    Writer w(sink);
    if (f == ProgrammerFormat::uf2) {
        write_uf2(w, data, n, base, options.skip_blank, options.family_id, s);
    } else {
        const Spans spans =
            spans_of(data, n, options.skip_blank, programmer_record_bytes(f), &s.skipped_bytes);
        if (f == ProgrammerFormat::ihex)
            write_ihex(w, data, spans, base, options.start, s);
        else
            write_srec(w, data, n, spans, base, options.start.value_or(base), name, s);
    }
    const bool ok = w.flush();
    if (summary != nullptr)
        *summary = s;
    return ok;
}

}  // namespace sorva_core
