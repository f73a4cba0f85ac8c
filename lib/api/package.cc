// Packages through the public API: the builder and the checks of lib/package and lib/check.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "lib/api/convert.h"
#include "lib/check/inspect.h"
#include "lib/check/package_check.h"
#include "lib/checksum/vela_ota_utils.h"
#include "lib/package/package.h"
#include "lib/package/package_stream.h"
#include "platform/path.h"
#include "sorva/package.h"

namespace sorva {

using detail::fail;

const char* compression_name(Compression compression) {
    return compression == Compression::quicklz ? VELA_OTA_NAME_QUICKLZ : VELA_OTA_NAME_NONE;
}

const char* cipher_name(Cipher cipher) {
    return cipher == Cipher::aes ? VELA_OTA_NAME_AES : VELA_OTA_NAME_NONE;
}

Compression compression_of(const std::string& name) {
    if (name == VELA_OTA_NAME_NONE)
        return Compression::none;
    if (name == VELA_OTA_NAME_QUICKLZ)
        return Compression::quicklz;
    fail("invalid_argument", "compression " + platform::quoted(name) + " is neither \"" +
                                 VELA_OTA_NAME_NONE + "\" nor \"" + VELA_OTA_NAME_QUICKLZ + "\"");
}

Cipher cipher_of(const std::string& name) {
    if (name == VELA_OTA_NAME_NONE)
        return Cipher::none;
    if (name == VELA_OTA_NAME_AES)
        return Cipher::aes;
    fail("invalid_argument", "cipher " + platform::quoted(name) + " is neither \"" +
                                 VELA_OTA_NAME_NONE + "\" nor \"" + VELA_OTA_NAME_AES + "\"");
}

namespace {

// A partition name or version as the header takes it: not empty, no NUL inside.
void check_text(const std::string& text, const char* what) {
    if (text.empty())
        fail("invalid_argument", std::string("the ") + what + " is empty");
    if (text.find('\0') != std::string::npos) {
        fail(sorva_core::Fault::nul_character,
             std::string("the ") + what + " " + platform::quoted(text) + " holds a NUL character");
    }
}

// Key and IV: both of their lengths, or neither. Never names the bytes.
void check_key(ByteView key, ByteView iv, bool required) {
    if (key.empty() && iv.empty() && !required)
        return;
    if (key.size() != KEY_SIZE) {
        fail("invalid_argument", "the key holds " + std::to_string(key.size()) + " bytes, not " +
                                     std::to_string(KEY_SIZE));
    }
    if (iv.size() != IV_SIZE) {
        fail("invalid_argument", "the IV holds " + std::to_string(iv.size()) + " bytes, not " +
                                     std::to_string(IV_SIZE));
    }
}

// What a package cannot be built with, refused before any memory is set aside or written.
void check_options(std::size_t firmware_size, const PackageOptions& options) {
    check_text(options.partition, "partition name");
    check_text(options.version, "version");
    if (options.cipher == Cipher::aes)
        check_key(options.key, options.iv, true);
    if (firmware_size > UINT32_MAX) {
        fail("invalid_argument", "the firmware holds " + std::to_string(firmware_size) +
                                     " bytes; a package describes at most " +
                                     std::to_string(UINT32_MAX));
    }
}

// The header and the most the body can take. Without compression the body is the
// firmware, filled (and encrypted) where it lies; with QuickLZ the records take at most a
// few bytes more per slice than the firmware. 64 bits, so that it cannot wrap where
// std::size_t has 32.
std::uint64_t bound_of(std::size_t firmware_size, Compression compression) {
    const std::uint64_t slices = firmware_size / VELA_OTA_QUICKLZ_SLICE + 1;
    const std::uint64_t body = compression == Compression::quicklz
                                   ? slices * PACKAGE_RECORD_ROOM + VELA_OTA_BODY_ALIGN
                                   : vela_ota_filled_size(firmware_size);
    return VELA_OTA_HDR_SIZE + body;
}

// The body into the memory the package goes to, after the header's room: a body made in
// place (without compression) is not copied again. Never writes past its end.
class SpanSink : public package_sink {
  public:
    SpanSink(std::uint8_t* out, std::size_t size) : out_(out), size_(size) {}
    bool put(const uint8_t* data, size_t n) override {
        if (n > size_ - used_)
            return false;
        if (data != out_ + used_)
            std::memcpy(out_ + used_, data, n);
        used_ += n;
        return true;
    }
    size_t used() const { return used_; }

  private:
    std::uint8_t* out_;
    std::size_t size_;
    size_t used_ = VELA_OTA_HDR_SIZE;
};

// Builds the package into `out`, `size` bytes of at least the bound, with options already
// checked. Without compression the firmware must already lie where the body goes (the
// header's length into `out`): it is filled and encrypted there. Returns the package's
// length.
std::size_t build_checked(ByteView firmware, const PackageOptions& options, std::uint8_t* out,
                          std::size_t size) {
    const bool aes = options.cipher == Cipher::aes;
    const bool compressed = options.compression == Compression::quicklz;
    const uint32_t algo = (aes ? uint32_t{VELA_OTA_CRYPT_ALGO_AES256} : 0u) |
                          (compressed ? uint32_t{VELA_OTA_CMPRS_ALGO_QUICKLZ} : 0u);
    // CBC leaves the last cipher block in the IV: a copy of the caller's.
    uint8_t iv[IV_SIZE] = {};
    if (aes)
        std::memcpy(iv, options.iv.data(), IV_SIZE);
    package_stream stream;
    if (!stream.begin(static_cast<vela_ota_algo_t>(algo), options.partition.c_str(),
                      options.version.c_str(), firmware.size(), iv,
                      aes ? options.key.data() : nullptr, options.timestamp))
        throw std::bad_alloc();  // every other refusal was ruled out by check_options
    SpanSink sink(out, size);
    // With QuickLZ the firmware is only read.
    uint8_t* input = compressed ? const_cast<uint8_t*>(firmware.data()) : out + VELA_OTA_HDR_SIZE;
    if (!stream.feed(input, firmware.size(), sink) || !stream.finish(sink, out)) {
        // The sink refuses only past the bound, which holds every package.
        fail("invalid_argument",
             "the package outgrew its bound of " + std::to_string(size) + " bytes");
    }
    return sink.used();
}

}  // namespace

std::size_t package_size_bound(std::size_t firmware_size, const PackageOptions& options) {
    check_options(firmware_size, options);
    const std::uint64_t bound = bound_of(firmware_size, options.compression);
    if (bound > SIZE_MAX) {
        fail("invalid_argument", "the package of a firmware of " + std::to_string(firmware_size) +
                                     " bytes may take " + std::to_string(bound) +
                                     " bytes, more than this system addresses");
    }
    return static_cast<std::size_t>(bound);
}

Bytes build_package(ByteView firmware, const PackageOptions& options) {
    const std::size_t bound = package_size_bound(firmware.size(), options);
    Bytes out;
    out.reserve(bound);
    out.resize(VELA_OTA_HDR_SIZE);
    // The firmware goes where the body will be in one copy, without clearing the room first.
    if (options.compression != Compression::quicklz)
        out.insert(out.end(), firmware.begin(), firmware.end());
    out.resize(bound);
    out.resize(build_checked(firmware, options, out.data(), out.size()));
    return out;
}

std::size_t build_package_into(ByteView firmware, const PackageOptions& options,
                               std::span<std::uint8_t> out) {
    const std::size_t bound = package_size_bound(firmware.size(), options);
    if (out.size() < bound) {
        fail("invalid_argument", "the output holds " + std::to_string(out.size()) +
                                     " bytes, fewer than the " + std::to_string(bound) +
                                     " the package of " + std::to_string(firmware.size()) +
                                     " firmware bytes may take (package_size_bound)");
    }
    // Compared as addresses of one memory, which std::less orders even across objects.
    const std::less<const std::uint8_t*> before;
    if (!firmware.empty() && before(out.data(), firmware.data() + firmware.size()) &&
        before(firmware.data(), out.data() + out.size()))
        fail("invalid_argument", "the output overlaps the firmware");
    if (options.compression != Compression::quicklz && !firmware.empty())
        std::memcpy(out.data() + VELA_OTA_HDR_SIZE, firmware.data(), firmware.size());
    return build_checked(firmware, options, out.data(), out.size());
}

std::uint32_t package_timestamp(const std::string& path,
                                std::optional<std::int64_t> source_date_epoch) {
    return ::package_timestamp(path, source_date_epoch);
}

std::optional<std::int64_t> parse_source_date_epoch(const std::string& text) {
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    return ::parse_source_date_epoch(text.c_str());
}

Header read_package(ByteView package) {
    if (package.size() < VELA_OTA_HDR_SIZE) {
        fail(sorva_core::Fault::no_header, "the package holds " + std::to_string(package.size()) +
                                               " bytes, fewer than its " +
                                               std::to_string(VELA_OTA_HDR_SIZE) + "-byte header");
    }
    const vela_ota_zox_hdr h = vela_ota_hdr_decode(package.data());
    if (std::memcmp(h.magic, VELA_OTA_MAGIC, sizeof h.magic) != 0)
        fail(sorva_core::Fault::not_a_package, "the magic is not \"ZOX\" and a zero byte");
    const uint32_t info = vela_ota_calc_crc32(0, package.data(), VELA_OTA_HDR_CRC_SPAN);
    if (info != h.info_crc32) {
        fail(sorva_core::Fault::info_crc32_mismatch,
             "info_crc32 does not fit the header's bytes 0-91: it is not a whole package header");
    }
    return detail::header_of(h);
}

namespace {

sorva_core::PackageReport inspect(ByteView file, ByteView key, ByteView iv, bool keep) {
    check_key(key, iv, false);
    sorva_core::PackageOptions o;
    o.verify = true;
    o.keep_firmware = keep;
    if (!key.empty()) {
        o.key = key.data();
        o.iv = iv.data();
    }
    return sorva_core::inspect_file(file.data(), file.size(), o);
}

}  // namespace

Verification verify(ByteView file, ByteView key, ByteView iv) {
    const sorva_core::PackageReport r = inspect(file, key, iv, false);
    Verification v;
    v.kind = sorva_core::file_kind_name(r.kind);
    v.outcome = detail::outcome_of(r.outcome());
    v.ok = v.outcome == Outcome::ok;
    if (r.has_header)
        v.header = detail::header_of(r.header);
    for (const sorva_core::Check& c : r.checks) v.checks.push_back(detail::check_of(c));
    v.firmware_verified = r.firmware_verified;
    v.firmware_size = r.firmware_size;
    v.firmware_hash = r.firmware_hash;
    v.hint = r.hint;
    return v;
}

Bytes unpack(ByteView file, ByteView key, ByteView iv) {
    sorva_core::PackageReport r = inspect(file, key, iv, true);
    for (const sorva_core::Check& c : r.checks) {
        if (c.outcome == sorva_core::Outcome::failed ||
            c.outcome == sorva_core::Outcome::unreadable) {
            throw Error(
                c.fault == sorva_core::Fault::none ? "not_recognised" : detail::code_of(c.fault),
                c.message);
        }
    }
    if (!r.firmware_verified) {
        if (r.not_verified == sorva_core::Unverified::no_key)
            fail("key_required", "the package is encrypted: its key and IV are needed");
        fail(sorva_core::Fault::hash_mismatch, std::string("the firmware was not recovered: ") +
                                                   sorva_core::unverified_text(r.not_verified));
    }
    return std::move(r.firmware);
}

}  // namespace sorva
