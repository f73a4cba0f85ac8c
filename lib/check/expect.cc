#include "lib/check/expect.h"

#include <cstring>
#include <stdexcept>

#include "lib/check/format.h"
#include "lib/config/config.h"
#include "platform/path.h"

namespace sorva_core {

namespace {

const char* const kKeys[] = {"name", "version", "compression", "cipher", "size"};

// The size text in one of the forms a configuration uses: "0x..." hexadecimal, "68K", or
// decimal.
bool parse_size(const std::string& text, uint64_t* value) {
    try {
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            *value = parse_address_text(text);
        } else {
            *value = parse_size_text(text);
        }
        // 0xFFFFFFFF is the largest size accepted; 4 GiB itself is refused although it fits the
        // 64-bit result.
        return *value <= 0xFFFFFFFFu;
    } catch (const std::logic_error&) {
        // std::invalid_argument and std::out_of_range both derive from std::logic_error, so either
        // one ends as a refusal. Other exceptions, such as std::bad_alloc, pass through.
        return false;
    }
}

std::string normalised(const std::string& key, const std::string& value, std::string* error) {
    if (key == "compression") {
        if (value == VELA_OTA_NAME_NONE || value == VELA_OTA_NAME_QUICKLZ)
            return value;
        *error = "--expect compression=" + value + ": quilver writes \"" + VELA_OTA_NAME_NONE +
                 "\" or \"" + VELA_OTA_NAME_QUICKLZ + "\"";
    } else if (key == "cipher") {
        if (value == VELA_OTA_NAME_NONE)
            return value;
        if (value == VELA_OTA_NAME_AES || value == VELA_OTA_NAME_AES_CBC)
            return VELA_OTA_NAME_AES_CBC;
        *error = "--expect cipher=" + value + ": quilver writes \"" + VELA_OTA_NAME_NONE +
                 "\" or \"" + VELA_OTA_NAME_AES + "\"";
    } else if (key == "size") {
        uint64_t n = 0;
        if (parse_size(value, &n))
            return std::to_string(n);
        *error = "--expect size=" + value +
                 ": not a firmware size (decimal, 0x-hexadecimal or with K, below 4 GiB)";
    } else if (key == "name" || key == "version") {
        // quilver cuts a longer text to the field, so no header can hold it: most likely a
        // mistake in the gate, not a package to fail.
        const size_t room =
            key == "name" ? sizeof(vela_ota_zox_hdr::name) : sizeof(vela_ota_zox_hdr::version);
        if (value.size() <= room)
            return value;
        *error = "--expect " + key + "=" + value + ": " + std::to_string(value.size()) +
                 " characters, more than the " + std::to_string(room) + " the header's " + key +
                 " holds";
    }
    return {};
}

// A text field as quilver fills it from `text`: its first `n` bytes, zeros after them.
bool field_matches(const char* field, size_t n, const std::string& text) {
    // The buffer must be at least `n` bytes; the 16-byte name and 24-byte version fit. Its zeros
    // take part in the comparison, so "app" matches a name field only if 13 zero bytes follow it.
    char expected[32] = {};
    std::memcpy(expected, text.data(), std::min(n, text.size()));
    return std::memcmp(field, expected, n) == 0;
}

std::string field(const char* data, size_t n) {
    return field_text(reinterpret_cast<const uint8_t*>(data), n);
}

}  // namespace

std::string parse_expectations(const std::string& text, std::vector<Expectation>* out) {
    std::vector<Expectation> got;
    size_t from = 0;
    // `<=` lets the empty item after a trailing comma be seen: "name=app," reaches the end with
    // `from` at 9, finds an item without '=' and is refused, as is an empty text. Without a
    // further comma `from` goes one past the size, which ends the loop.
    while (from <= text.size()) {
        size_t comma = text.find(',', from);
        std::string item =
            text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        from = comma == std::string::npos ? text.size() + 1 : comma + 1;
        // Splits at the first '=', so a value may hold more of them: "name=a=b" expects the name
        // "a=b".
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            return "--expect " + platform::quoted(item) +
                   ": give KEY=VALUE (name, version, compression, cipher or size)";
        }
        std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        bool known = false;
        for (const char* k : kKeys) known = known || key == k;
        if (!known) {
            return "--expect: unknown key " + platform::quoted(key) +
                   " (name, version, compression, cipher or size)";
        }
        std::string error;
        std::string v = normalised(key, value, &error);
        if (!error.empty())
            return error;
        got.push_back({key, v});
    }
    // Appending only after the last item passed keeps `*out` unchanged on an error. A key given
    // twice is kept twice and makes two checks.
    out->insert(out->end(), got.begin(), got.end());
    return {};
}

std::vector<Check> check_expectations(const vela_ota_zox_hdr& h,
                                      const std::vector<Expectation>& expectations,
                                      const std::function<uint64_t(uint64_t)>& field_at) {
    std::vector<Check> checks;
    for (const Expectation& x : expectations) {
        bool ok = false;
        std::string found;
        uint64_t field_offset = 0;
        if (x.key == "name") {
            ok = field_matches(h.name, sizeof h.name, x.value);
            found = field(h.name, sizeof h.name);
            field_offset = VELA_OTA_OFF_NAME;
        } else if (x.key == "version") {
            ok = field_matches(h.version, sizeof h.version, x.value);
            found = field(h.version, sizeof h.version);
            field_offset = VELA_OTA_OFF_VERSION;
        } else if (x.key == "compression") {
            found = vela_ota_compression_name(h.algo);
            ok = found == x.value;
            field_offset = VELA_OTA_OFF_ALGO;
        } else if (x.key == "cipher") {
            found = vela_ota_cipher_name(h.algo);
            ok = found == x.value;
            field_offset = VELA_OTA_OFF_ALGO;
        } else {
            found = std::to_string(h.size_raw);
            ok = found == x.value;
            field_offset = VELA_OTA_OFF_SIZE_RAW;
        }
        const bool text = x.key == "name" || x.key == "version";
        const std::string expected = text ? platform::quoted(x.value) : x.value;
        const uint64_t at = field_at(field_offset);
        const char* field_name = x.key == "size"                               ? "size_raw"
                                 : x.key == "compression" || x.key == "cipher" ? "algo"
                                                                               : x.key.c_str();
        Check c;
        c.name = "expect " + x.key;
        c.offset = at;
        if (ok) {
            c.message = x.key + " " + found + " as expected";
        } else {
            c.outcome = Outcome::failed;
            c.fault = Fault::expectation;
            c.message = std::string(field_name) + " at " + offset_text(at) + " gives " + x.key +
                        " " + found + ", but " + expected + " is expected";
            if (x.key == "cipher" && x.value == VELA_OTA_NAME_AES_CBC)
                c.message += " (was the package built with -k and -i but without -s aes?)";
        }
        checks.push_back(std::move(c));
    }
    return checks;
}

}  // namespace sorva_core
