#include "lib/check/programmer_format.h"

#include <algorithm>

namespace zoxtool {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";
// Tested only at the end of a line, so the buffer can pass it by part of a line. The longest line,
// an S0 with 64 name bytes, has 140 characters, well within the 1024 reserved on top.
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
        // After one refusal the sink is not called again; the text is still cleared below, so
        // later records cannot pile up.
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
    // Must fit one byte: the largest here is the header's 2 + 64 + 1 = 67.
    const uint8_t count = static_cast<uint8_t>(address_bytes + n + 1);
    uint8_t sum = count;
    w.byte(count);
    // High byte first; testing before the decrement lets the unsigned index stop after 0.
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

void write_ihex(Writer& w, const uint8_t* data, size_t n, uint64_t base, ExportSummary& s) {
    uint64_t upper = UINT64_MAX;
    for (size_t done = 0; done < n && w.ok();) {
        const uint64_t address = base + done;
        // A record stays inside its 64 KiB, so its 16-bit address cannot wrap.
        const size_t room = static_cast<size_t>(0x10000 - (address & 0xFFFF));
        const size_t len = std::min({IHEX_RECORD_BYTES, n - done, room});
        if (address >> 16 != upper) {
            upper = address >> 16;
            const uint8_t ela[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
            ihex_record(w, 0x04, 0, ela, 2);
            ++s.records;
        }
        ihex_record(w, 0x00, static_cast<uint16_t>(address), data + done, len);
        ++s.records;
        ++s.data_records;
        done += len;
    }
    ihex_record(w, 0x01, 0, nullptr, 0);
    ++s.records;
}

void write_srec(Writer& w, const uint8_t* data, size_t n, uint64_t base, const std::string& name,
                ExportSummary& s) {
    const uint64_t last = n == 0 ? base : base + n - 1;
    const int type = last <= 0xFFFF ? 1 : last <= 0xFFFFFF ? 2 : 3;
    const size_t address_bytes = static_cast<size_t>(type + 1);
    s.srec_type = type;

    std::string header;
    for (char c : name.substr(0, 64)) header += c >= 0x20 && c < 0x7F ? c : '_';
    srec_record(w, 0, 0, 2, reinterpret_cast<const uint8_t*>(header.data()), header.size());
    ++s.records;
    for (size_t done = 0; done < n && w.ok();) {
        const size_t len = std::min(SREC_RECORD_BYTES, n - done);
        srec_record(w, type, base + done, address_bytes, data + done, len);
        ++s.records;
        ++s.data_records;
        done += len;
    }
    if (s.data_records <= 0xFFFF) {
        srec_record(w, 5, s.data_records, 2, nullptr, 0);
        ++s.records;
    } else if (s.data_records <= 0xFFFFFF) {
        srec_record(w, 6, s.data_records, 3, nullptr, 0);
        ++s.records;
    }
    srec_record(w, 10 - type, base, address_bytes, nullptr, 0);
    ++s.records;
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

bool write_programmer_format(ProgrammerFormat f, const uint8_t* data, size_t n, uint64_t base,
                             const std::string& name, const TextSink& sink,
                             ExportSummary* summary) {
    ExportSummary s;
    if (base >= PROGRAMMER_ADDRESS_SPACE || n > PROGRAMMER_ADDRESS_SPACE - base)
        return false;
    Writer w(sink);
    if (f == ProgrammerFormat::ihex) {
        write_ihex(w, data, n, base, s);
    } else {
        write_srec(w, data, n, base, name, s);
    }
    const bool ok = w.flush();
    if (summary != nullptr)
        *summary = s;
    return ok;
}

}  // namespace zoxtool
