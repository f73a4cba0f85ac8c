#include <cstring>

#include "lib/api/convert.h"
#include "lib/check/package_check.h"
#include "lib/checksum/vela_ota_utils.h"
#include "lib/error/fault.h"
#include "sorva/api.h"

namespace sorva {

Error::Error(std::string code, const std::string& message)
    : std::runtime_error(message), code_(std::move(code)) {}

const char* outcome_name(Outcome outcome) {
    return sorva_core::outcome_name(static_cast<sorva_core::Outcome>(outcome));
}

std::uint32_t crc32(ByteView data) {
    return vela_ota_calc_crc32(0, data.data(), data.size());
}

std::uint32_t fnv1a(ByteView data) {
    return vela_ota_calc_hash(VELA_OTA_FNV_OFFSET_BASIS, data.data(), data.size());
}

namespace detail {

static_assert(static_cast<int>(Outcome::unreadable) ==
                  static_cast<int>(sorva_core::Outcome::unreadable),
              "the public outcomes are the checks' outcomes, in their order");

Outcome outcome_of(sorva_core::Outcome o) {
    return static_cast<Outcome>(o);
}

std::string code_of(sorva_core::Fault f) {
    return sorva_core::fault_code(f);
}

bool passes(Outcome o) {
    return o == Outcome::ok || o == Outcome::skipped || o == Outcome::warning;
}

Check check_of(const sorva_core::Check& c) {
    return Check{c.name, outcome_of(c.outcome), code_of(c.fault), c.message, c.offset};
}

Header header_of(const vela_ota_zox_hdr& h) {
    Header out;
    out.algo = h.algo;
    out.timestamp = h.timestamp;
    out.partition.assign(h.name, strnlen(h.name, sizeof h.name));
    out.version.assign(h.version, strnlen(h.version, sizeof h.version));
    out.sn.assign(h.sn, strnlen(h.sn, sizeof h.sn));
    out.crc32 = h.crc32;
    out.hash = h.hash;
    out.size_raw = h.size_raw;
    out.size_package = h.size_package;
    out.info_crc32 = h.info_crc32;
    out.compression = vela_ota_compression_name(h.algo);
    out.cipher = vela_ota_cipher_name(h.algo);
    return out;
}

Problem problem_of(const sorva_core::Problem& p) {
    Problem out;
    out.error = p.severity == sorva_core::Severity::error;
    out.entry = p.entry;
    out.topic = p.topic;
    out.code = code_of(p.fault);
    out.message = p.message;
    if (p.position) {
        out.line = p.position->line;
        out.column = p.position->column;
    }
    return out;
}

void fail(sorva_core::Fault f, const std::string& message) {
    throw Error(code_of(f), message);
}

void fail(const char* code, const std::string& message) {
    throw Error(code, message);
}

}  // namespace detail
}  // namespace sorva
