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

// Collects records and hands them to the sink in large pieces.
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

}  // namespace

std::optional<ProgrammerFormat> programmer_format(const std::string& name) {
    if (name == "ihex")
        return ProgrammerFormat::ihex;
    if (name == "srec")
        return ProgrammerFormat::srec;
    return std::nullopt;
}

const char* programmer_format_name(ProgrammerFormat f) {
    return f == ProgrammerFormat::ihex ? "ihex" : "srec";
}

const char* programmer_format_title(ProgrammerFormat f) {
    return f == ProgrammerFormat::ihex ? "Intel HEX" : "Motorola S-records";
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
    const size_t record = f == ProgrammerFormat::ihex ? IHEX_RECORD_BYTES : SREC_RECORD_BYTES;
    const Spans spans = spans_of(data, n, options.skip_blank, record, &s.skipped_bytes);
    Writer w(sink);
    if (f == ProgrammerFormat::ihex) {
        write_ihex(w, data, spans, base, options.start, s);
    } else {
        write_srec(w, data, n, spans, base, options.start.value_or(base), name, s);
    }
    const bool ok = w.flush();
    if (summary != nullptr)
        *summary = s;
    return ok;
}

}  // namespace sorva_core
