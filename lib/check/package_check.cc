#include "lib/check/package_check.h"

#include <algorithm>
#include <cstring>

#include "lib/aes/tiny_aes.h"
#include "lib/check/expect.h"
#include "lib/check/firmware_form.h"
#include "lib/check/format.h"
#include "lib/checksum/vela_ota_utils.h"
#include "lib/quicklz/quicklz.h"

namespace sorva_core {

namespace {

// CBC runs in pieces of this many bytes: the cipher takes 32-bit lengths, bodies need not.
constexpr size_t kCipherChunk = size_t{1} << 20;

// The firmware's first bytes, enough to tell its form.
constexpr size_t kHeadBytes = 64;

std::string at(uint64_t offset) {
    return offset_text(offset);
}

// Builds the report step by step; every body fault ends the body's checks.
class Checker {
  public:
    Checker(const uint8_t* data, size_t size, const PackageOptions& options, PackageReport& r)
        : data_(data), size_(size), options_(options), r_(r) {}

    void run();

  private:
    void add(const char* name, Outcome o, std::string message, std::optional<uint64_t> offset,
             Fault fault = Fault::none) {
        r_.checks.push_back({name, o, std::move(message), offset, fault});
    }
    void header_checks();
    void body_checks();
    void peek_firmware();
    void form_check();
    void signature_checks();
    bool decrypt(std::vector<uint8_t>& body);
    bool walk_plain(const uint8_t* body, uint64_t n);
    bool walk_quicklz(const uint8_t* body, uint64_t n);
    bool filler(const uint8_t* body, uint64_t from, uint64_t n);
    void take(const uint8_t* bytes, size_t n);
    // A body fault: failed, with the hint that a wrong key shows up exactly like this.
    void body_fault(const char* name, Fault fault, std::string message, uint64_t offset) {
        if (decrypted_)
            message += " (wrong key or IV?)";
        add(name, Outcome::failed, std::move(message), offset, fault);
    }

    const uint8_t* data_;
    size_t size_;
    const PackageOptions& options_;
    PackageReport& r_;
    bool magic_ok_ = false;
    bool length_ok_ = false;  // the file holds the whole body
    bool decrypted_ = false;
    std::vector<uint8_t> head_;  // the firmware's first bytes, as far as they were seen
};

void Checker::run() {
    r_.file_size = size_;
    r_.verify = options_.verify;
    if (size_ < VELA_OTA_HDR_SIZE) {
        add("header", Outcome::unreadable,
            "the file has " + bytes_text(size_) + ", fewer than the 96-byte package header", size_,
            Fault::no_header);
        if (options_.verify)
            r_.not_verified = Unverified::no_header;
        return;
    }
    r_.has_header = true;
    r_.header = vela_ota_hdr_decode(data_);
    header_checks();
    if (magic_ok_) {
        for (Check& c :
             check_expectations(r_.header, options_.expect, [](uint64_t field) { return field; }))
            r_.checks.push_back(std::move(c));
    }
    if (options_.verify) {
        body_checks();
    } else {
        peek_firmware();
    }
    if (magic_ok_ && length_ok_)
        signature_checks();
    form_check();
}

namespace {

Fault fault_of(Verdict v) {
    switch (v) {
        case Verdict::damaged:
            return Fault::signature_damaged;
        case Verdict::unsupported_version:
            return Fault::signature_version;
        case Verdict::wrong_length:
            return Fault::signature_length;
        case Verdict::unknown_algorithm:
            return Fault::signature_algorithm;
        case Verdict::duplicate_key:
            return Fault::signature_duplicate_key;
        case Verdict::bad_signature:
            return Fault::signature_bad;
        case Verdict::counter_too_low:
            return Fault::signature_counter;
        case Verdict::untrusted_key:
            return Fault::signature_unknown_key;
        case Verdict::verified:
        case Verdict::not_checked:
            break;
    }
    return Fault::none;
}

}  // namespace

void Checker::signature_checks() {
    const SignaturePolicy& policy = options_.signatures;
    const bool keyed = !policy.keys.empty();
    r_.signature_checked = keyed;
    const uint64_t package_size = VELA_OTA_HDR_SIZE + uint64_t{r_.header.size_package};
    const platform::Sha256Digest digest =
        keyed ? platform::sha256(data_, static_cast<size_t>(package_size))
              : platform::Sha256Digest{};
    const SignatureCheck& sc = r_.signature_check =
        check_signatures(digest, r_.signature_blocks, policy);
    const auto& blocks = r_.signature_blocks.blocks;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const SignatureBlock& b = blocks[i];
        const Verdict v = sc.verdicts[i];
        std::string what = "block at " + at(b.offset);
        if (b.state == BlockState::sound || b.state == BlockState::unknown_algorithm)
            what += ", key id " + key_id_hex(b.key_id).substr(0, 16) + ", counter " +
                    std::to_string(b.counter);
        Outcome o = Outcome::ok;
        std::string message;
        switch (v) {
            case Verdict::verified:
                message = what + ": ECDSA P-256 signature verified";
                break;
            case Verdict::not_checked:
                o = Outcome::skipped;
                message = what + ": signature not checked (no --pubkey)";
                break;
            case Verdict::untrusted_key:
                // Another key's block beside a verified one is a package in key rotation.
                o = sc.result == SignatureResult::no_trusted ? Outcome::failed : Outcome::skipped;
                message = what + ": by none of the trusted keys";
                break;
            case Verdict::bad_signature:
                o = Outcome::failed;
                message = what +
                          ": the signature does not fit this package: forged, or a block of "
                          "another package";
                break;
            case Verdict::counter_too_low:
                o = Outcome::failed;
                message = what + ": verified, but the counter is below the minimum " +
                          std::to_string(policy.min_counter.value_or(0));
                break;
            case Verdict::duplicate_key:
                o = Outcome::failed;
                message = what + ": a second block by the key of an earlier one";
                break;
            case Verdict::unknown_algorithm:
                o = keyed ? Outcome::failed : Outcome::skipped;
                message = what + ": " + b.problem;
                break;
            case Verdict::damaged:
            case Verdict::unsupported_version:
            case Verdict::wrong_length:
                o = Outcome::failed;
                message = what + ": " + b.problem;
                break;
        }
        add("signature", o, std::move(message), b.offset,
            o == Outcome::failed ? fault_of(v) : Fault::none);
    }
    if (sc.result == SignatureResult::missing) {
        add("signature", Outcome::failed,
            "no signature block after the package, and a signature is required", package_size,
            Fault::signature_missing);
    } else if (sc.result == SignatureResult::unsigned_ok && keyed) {
        add("signature", Outcome::skipped,
            "no signature block after the package (unsigned; --require-signature refuses it)",
            package_size);
    }
}

// Without verifying, the firmware's first bytes can still be seen when the body is not
// encrypted: as they are, or from the first QuickLZ block.
void Checker::peek_firmware() {
    const vela_ota_zox_hdr& h = r_.header;
    if (!magic_ok_ || !length_ok_ || (h.algo & VELA_OTA_CRYPT_STAT_MASK) != 0)
        return;
    const uint8_t* body = data_ + VELA_OTA_HDR_SIZE;
    const uint64_t n = h.size_package;
    // Capped at size_raw too, so filler is not taken for firmware: with size_raw 20, 20 bytes are
    // looked at, not 64.
    const uint64_t raw = std::min<uint64_t>(h.size_raw, kHeadBytes);
    const uint32_t compression = h.algo & VELA_OTA_CMPRS_STAT_MASK;
    if (compression == 0) {
        head_.assign(body, body + std::min<uint64_t>(raw, n));
    } else if (compression == VELA_OTA_CMPRS_ALGO_QUICKLZ && n >= VELA_OTA_RECORD_LENGTH_SIZE) {
        const uint64_t len = vela_ota_get_be32(body);
        // The branch needs n >= 4, so the subtraction cannot wrap; with n = 32 a block may have at
        // most 28 bytes. Without verify a bad record is passed over in silence: head_ stays empty
        // and no check is added.
        if (len > n - VELA_OTA_RECORD_LENGTH_SIZE)
            return;
        uint8_t slice[VELA_OTA_QUICKLZ_SLICE];
        size_t got = 0, fault = 0;
        if (qlz_decompress_safe(body + VELA_OTA_RECORD_LENGTH_SIZE, static_cast<size_t>(len), slice,
                                sizeof slice, &got, &fault) == QLZ_OK) {
            head_.assign(slice, slice + std::min<uint64_t>(got, raw));
        }
    }
}

void Checker::form_check() {
    const FirmwareForm form = firmware_form(head_.data(), head_.size());
    if (form != FirmwareForm::raw) {
        add("firmware", Outcome::warning, firmware_form_warning(form), VELA_OTA_HDR_SIZE,
            firmware_form_fault(form));
    }
}

void Checker::header_checks() {
    const vela_ota_zox_hdr& h = r_.header;
    magic_ok_ = std::memcmp(h.magic, VELA_OTA_MAGIC, sizeof h.magic) == 0;
    if (magic_ok_) {
        add("magic", Outcome::ok, "\"ZOX\" and a zero byte", 0);
    } else {
        add("magic", Outcome::unreadable,
            "not a package: magic at " + at(VELA_OTA_OFF_MAGIC) + " is " + hex_bytes(h.magic, 4) +
                ", not \"ZOX\" and a zero byte (5a 4f 58 00)",
            VELA_OTA_OFF_MAGIC, Fault::not_a_package);
    }

    uint32_t info = vela_ota_calc_crc32(0, data_, VELA_OTA_HDR_CRC_SPAN);
    if (info == h.info_crc32) {
        add("info_crc32", Outcome::ok, hex32(info) + " over header bytes 0-91",
            VELA_OTA_OFF_INFO_CRC32);
    } else {
        add("info_crc32", Outcome::failed,
            "info_crc32 at " + at(VELA_OTA_OFF_INFO_CRC32) + " is " + hex32(h.info_crc32) +
                ", but header bytes 0-91 give " + hex32(info) + ": the header is damaged",
            VELA_OTA_OFF_INFO_CRC32, Fault::info_crc32_mismatch);
    }

    uint64_t expected = VELA_OTA_HDR_SIZE + uint64_t{h.size_package};
    if (size_ == expected) {
        length_ok_ = true;
        add("length", Outcome::ok,
            "96 + size_package " + std::to_string(h.size_package) + " = " + bytes_text(expected),
            VELA_OTA_OFF_SIZE_PACKAGE);
    } else if (size_ < expected) {
        add("length", Outcome::unreadable,
            "truncated: the file ends at " + at(size_) + ", but size_package at " +
                at(VELA_OTA_OFF_SIZE_PACKAGE) + " is " + std::to_string(h.size_package) +
                ", so a whole package has 96 + " + std::to_string(h.size_package) + " = " +
                bytes_text(expected),
            size_, Fault::truncated);
    } else if (magic_ok_ && starts_signature_block(data_ + expected, size_ - expected)) {
        length_ok_ = true;
        r_.signature_blocks = read_signature_blocks(data_ + expected, size_ - expected, expected);
        const SignatureBlocks& sb = r_.signature_blocks;
        const std::string blocks =
            std::to_string(sb.blocks.size()) +
            (sb.blocks.size() == 1 ? " signature block" : " signature blocks");
        if (!sb.trailing) {
            add("length", Outcome::ok,
                "96 + size_package " + std::to_string(h.size_package) + " = " +
                    bytes_text(expected) + ", then " + blocks,
                VELA_OTA_OFF_SIZE_PACKAGE);
        } else {
            add("length", Outcome::failed,
                bytes_text(size_ - sb.end) + " after the " + blocks + ", from " + at(sb.end) +
                    ", that begin no signature block",
                sb.end, Fault::trailing_bytes);
        }
    } else {
        length_ok_ = true;  // the body is whole; what follows it is the fault
        add("length", Outcome::failed,
            bytes_text(size_ - expected) + " after the body, from " + at(expected) +
                ": size_package at " + at(VELA_OTA_OFF_SIZE_PACKAGE) + " is " +
                std::to_string(h.size_package) + ", so a whole package has 96 + " +
                std::to_string(h.size_package) + " = " + bytes_text(expected),
            expected, Fault::trailing_bytes);
    }

    if (h.size_package % 16 == 0) {
        add("size_package", Outcome::ok, std::to_string(h.size_package) + ", a multiple of 16",
            VELA_OTA_OFF_SIZE_PACKAGE);
    } else {
        add("size_package", Outcome::failed,
            "size_package at " + at(VELA_OTA_OFF_SIZE_PACKAGE) + " is " +
                std::to_string(h.size_package) + ", not a multiple of 16",
            VELA_OTA_OFF_SIZE_PACKAGE, Fault::size_package_unaligned);
    }

    if (!length_ok_) {
        add("crc32", Outcome::skipped, "not checked: the body is not whole", VELA_OTA_OFF_CRC32);
        return;
    }
    uint32_t crc = vela_ota_calc_crc32(0, data_ + VELA_OTA_HDR_SIZE, h.size_package);
    if (crc == h.crc32) {
        add("crc32", Outcome::ok, hex32(crc) + " over the body", VELA_OTA_OFF_CRC32);
    } else {
        add("crc32", Outcome::failed,
            "crc32 at " + at(VELA_OTA_OFF_CRC32) + " is " + hex32(h.crc32) + ", but the body, " +
                bytes_text(h.size_package) + " from " + at(VELA_OTA_HDR_SIZE) + ", gives " +
                hex32(crc),
            VELA_OTA_OFF_CRC32, Fault::crc32_mismatch);
    }
}

void Checker::body_checks() {
    const vela_ota_zox_hdr& h = r_.header;
    if (!magic_ok_) {
        r_.not_verified = Unverified::not_a_package;
        return;
    }
    if (!algo_supported(h.algo)) {
        add("algo", Outcome::failed,
            "algo at " + at(VELA_OTA_OFF_ALGO) + " is " + hex32(h.algo) + " (compression " +
                vela_ota_compression_name(h.algo) + ", cipher " + vela_ota_cipher_name(h.algo) +
                "): quilver writes only compression none or quicklz and cipher none or "
                "aes-256-cbc",
            VELA_OTA_OFF_ALGO, Fault::unsupported_algo);
        r_.not_verified = Unverified::unsupported_algo;
        return;
    }
    add("algo", Outcome::ok,
        std::string("compression ") + vela_ota_compression_name(h.algo) + ", cipher " +
            vela_ota_cipher_name(h.algo),
        VELA_OTA_OFF_ALGO);
    if (!length_ok_) {
        add("body", Outcome::skipped, "not checked: the body is not whole", size_);
        r_.not_verified = Unverified::truncated_body;
        return;
    }

    const uint64_t n = h.size_package;
    const uint8_t* body = data_ + VELA_OTA_HDR_SIZE;
    std::vector<uint8_t> plain;
    if ((h.algo & VELA_OTA_CRYPT_STAT_MASK) == VELA_OTA_CRYPT_ALGO_AES256) {
        if (!decrypt(plain))
            return;
        body = plain.data();
    }

    bool ok = (h.algo & VELA_OTA_CMPRS_STAT_MASK) == VELA_OTA_CMPRS_ALGO_QUICKLZ
                  ? walk_quicklz(body, n)
                  : walk_plain(body, n);
    if (!ok) {
        r_.not_verified = Unverified::damaged_body;
        r_.firmware.clear();
        return;
    }

    // Both walks stop exactly at size_raw bytes or report the fault that stopped them.
    add("size_raw", Outcome::ok, bytes_text(r_.firmware_size) + " of firmware recovered",
        VELA_OTA_OFF_SIZE_RAW);
    if (r_.firmware_hash == h.hash) {
        add("hash", Outcome::ok, "FNV-1a " + hex32(r_.firmware_hash) + " of the firmware",
            VELA_OTA_OFF_HASH);
    } else {
        body_fault("hash", Fault::hash_mismatch,
                   "hash at " + at(VELA_OTA_OFF_HASH) + " is " + hex32(h.hash) +
                       ", but the recovered firmware gives " + hex32(r_.firmware_hash),
                   VELA_OTA_OFF_HASH);
        r_.not_verified = Unverified::hash_mismatch;
        r_.firmware.clear();
        return;
    }
    r_.firmware_verified = true;
}

bool Checker::decrypt(std::vector<uint8_t>& body) {
    const uint64_t n = r_.header.size_package;
    if (options_.key == nullptr || options_.iv == nullptr) {
        add("decrypt", Outcome::skipped, "not decrypted: no key; the firmware is not checked",
            VELA_OTA_HDR_SIZE);
        r_.not_verified = Unverified::no_key;
        return false;
    }
    // CBC works on whole 16-byte blocks. header_checks reported the odd size as a failure but did
    // not stop, so it has to be caught again here.
    if (n % 16 != 0) {
        add("decrypt", Outcome::skipped,
            "not decrypted: size_package is not a whole number of AES blocks",
            VELA_OTA_OFF_SIZE_PACKAGE);
        r_.not_verified = Unverified::partial_blocks;
        return false;
    }
    // The caller's buffer is read-only, so a copy is decrypted in place. length_ok_ was tested
    // before the call, which bounds the copy by the file's size.
    body.assign(data_ + VELA_OTA_HDR_SIZE, data_ + VELA_OTA_HDR_SIZE + n);
    tiny_aes_context ctx;
    tiny_aes_setkey_dec(&ctx, options_.key, 256);
    uint8_t iv[16];
    // The cipher call gets this working copy each time round. The loop relies on it to carry the
    // last ciphertext block into the next piece; starting each piece from options_.iv would garble
    // its first block.
    std::memcpy(iv, options_.iv, 16);
    // Both n and the chunk size are multiples of 16, so every piece is too: 2 MiB + 16 bytes run
    // as 1048576, 1048576 and 16. An empty body skips the loop.
    for (size_t done = 0; done < body.size();) {
        size_t part = std::min(kCipherChunk, body.size() - done);
        tiny_aes_crypt_cbc(&ctx, 0, static_cast<int32_t>(part), iv, body.data() + done,
                           body.data() + done);
        done += part;
    }
    decrypted_ = true;
    add("decrypt", Outcome::ok,
        "decrypted (the checks below tell whether the key is right): AES-256-CBC with the given "
        "key and IV",
        VELA_OTA_HDR_SIZE);
    // CBC gives some output for any key, so getting here says nothing about the key. The flag goes
    // on the check just added, which must still be the last.
    r_.checks.back().proves = false;
    return true;
}

// Takes consecutive pieces in order. The hash continues from the value of the piece before, so the
// walks have to seed firmware_hash with the FNV basis before the first call.
void Checker::take(const uint8_t* bytes, size_t n) {
    if (head_.size() < kHeadBytes)
        head_.insert(head_.end(), bytes, bytes + std::min(n, kHeadBytes - head_.size()));
    r_.firmware_hash = vela_ota_calc_hash(r_.firmware_hash, bytes, n);
    r_.firmware_size += n;
    if (options_.keep_firmware)
        r_.firmware.insert(r_.firmware.end(), bytes, bytes + n);
}

bool Checker::walk_plain(const uint8_t* body, uint64_t n) {
    const uint64_t raw = r_.header.size_raw;
    r_.firmware_hash = VELA_OTA_FNV_OFFSET_BASIS;
    // Must come before take(), which would otherwise read past the body: size_raw 100 with a
    // 96-byte body is refused.
    if (raw > n) {
        body_fault("size_raw", Fault::size_raw_mismatch,
                   "size_raw at " + at(VELA_OTA_OFF_SIZE_RAW) + " is " + std::to_string(raw) +
                       ", more than the uncompressed body's " + bytes_text(n),
                   VELA_OTA_OFF_SIZE_RAW);
        return false;
    }
    take(body, static_cast<size_t>(raw));
    add("body", Outcome::ok, "the firmware, uncompressed", VELA_OTA_HDR_SIZE);
    return filler(body, raw, n);
}

// Each pass accepts one record and adds exactly `want` bytes, so firmware_size ends on size_raw
// and never beyond it. A size_raw of 10000 needs blocks of 4096, 4096 and 1808 bytes. With
// size_raw 0 no record is read and the body goes straight to filler().
bool Checker::walk_quicklz(const uint8_t* body, uint64_t n) {
    const uint64_t raw = r_.header.size_raw;
    r_.firmware_hash = VELA_OTA_FNV_OFFSET_BASIS;
    uint8_t slice[VELA_OTA_QUICKLZ_SLICE];
    uint64_t pos = 0;
    while (r_.firmware_size < raw) {
        const uint64_t record = r_.records;
        const uint64_t file_pos = VELA_OTA_HDR_SIZE + pos;
        const uint64_t want = std::min<uint64_t>(VELA_OTA_QUICKLZ_SLICE, raw - r_.firmware_size);
        const std::string name = "record " + std::to_string(record) + " at " + at(file_pos);
        // pos never exceeds n, because a record is accepted just when it ends within the body;
        // these subtractions therefore cannot wrap.
        if (n - pos < VELA_OTA_RECORD_LENGTH_SIZE) {
            body_fault("records", Fault::record_truncated,
                       "the body ends at " + at(VELA_OTA_HDR_SIZE + n) + " where " + name +
                           " should begin: size_raw at " + at(VELA_OTA_OFF_SIZE_RAW) + " is " +
                           std::to_string(raw) + " and asks for " +
                           bytes_text(raw - r_.firmware_size) + " more",
                       file_pos);
            return false;
        }
        const uint64_t len = vela_ota_get_be32(body + pos);
        if (len > n - pos - VELA_OTA_RECORD_LENGTH_SIZE) {
            body_fault("records", Fault::record_length,
                       name + ": its length " + std::to_string(len) + " runs past the body end (" +
                           bytes_text(n - pos - VELA_OTA_RECORD_LENGTH_SIZE) +
                           " left after the length)",
                       file_pos);
            return false;
        }
        const uint8_t* block = body + pos + VELA_OTA_RECORD_LENGTH_SIZE;
        size_t got = 0, fault = 0;
        // The output is bounded by the slice and the input by len. On failure `fault` is an offset
        // within the block, so record position and length field are added to get the file offset.
        qlz_status st =
            qlz_decompress_safe(block, static_cast<size_t>(len), slice, sizeof slice, &got, &fault);
        if (st != QLZ_OK) {
            body_fault("records", Fault::block_damaged,
                       name + ": QuickLZ block of " + bytes_text(len) + ": " + qlz_status_text(st) +
                           " at block byte " + std::to_string(fault) + ", " +
                           at(file_pos + VELA_OTA_RECORD_LENGTH_SIZE + fault),
                       file_pos + VELA_OTA_RECORD_LENGTH_SIZE + fault);
            return false;
        }
        // A well-formed block can still have the wrong size. A short one would shift all later
        // slices, and an oversized last one would carry firmware_size past raw.
        if (got != want) {
            std::string why = want == VELA_OTA_QUICKLZ_SLICE
                                  ? "every block but the last holds 4096 bytes"
                                  : "the last block holds the rest of the " + std::to_string(raw) +
                                        " bytes that size_raw at " + at(VELA_OTA_OFF_SIZE_RAW) +
                                        " gives";
            body_fault("records", Fault::block_size,
                       name + ": its block holds " + bytes_text(got) + ", expected " +
                           std::to_string(want) + ": " + why,
                       file_pos + VELA_OTA_RECORD_LENGTH_SIZE);
            return false;
        }
        // State moves on only after all tests passed: on a fault, records counts the blocks
        // accepted and the hash covers just them.
        take(slice, got);
        pos += VELA_OTA_RECORD_LENGTH_SIZE + len;
        ++r_.records;
    }
    add("records", Outcome::ok,
        std::to_string(r_.records) + " QuickLZ block record" + (r_.records == 1 ? "" : "s") +
            " ending at " + at(VELA_OTA_HDR_SIZE + pos),
        VELA_OTA_HDR_SIZE);
    return filler(body, pos, n);
}

// The bytes from body offset `from` to the end `n`: fewer than 16, each 0xFF.
bool Checker::filler(const uint8_t* body, uint64_t from, uint64_t n) {
    const uint64_t file_from = VELA_OTA_HDR_SIZE + from;
    // Data ending at 100 needs n = 112, and data ending at 96 needs no filler. Records left over
    // after size_raw was reached can show up here too, as a body that is too long.
    if (n != vela_ota_filled_size(from)) {
        body_fault("filler", Fault::filler_length,
                   "the data ends at " + at(file_from) + ", so the filled body should be " +
                       bytes_text(vela_ota_filled_size(from)) + ", but size_package at " +
                       at(VELA_OTA_OFF_SIZE_PACKAGE) + " is " + std::to_string(n),
                   file_from);
        return false;
    }
    for (uint64_t i = from; i < n; ++i) {
        if (body[i] != 0xFF) {
            body_fault("filler", Fault::filler_byte,
                       "filler byte at " + at(VELA_OTA_HDR_SIZE + i) + " is " + hex8(body[i]) +
                           ", not 0xff",
                       VELA_OTA_HDR_SIZE + i);
            return false;
        }
    }
    add("filler", Outcome::ok, bytes_text(n - from) + " 0xff from " + at(file_from), file_from);
    return true;
}

}  // namespace

Outcome PackageReport::outcome() const {
    Outcome o = worst_of(checks);
    // Only ok and warning give way to not_verified; a worse result stands. A verified package with
    // nothing but an ELF warning comes out as ok.
    if (verify && !firmware_verified && (o == Outcome::ok || o == Outcome::warning))
        o = Outcome::not_verified;
    return o == Outcome::warning ? Outcome::ok : o;
}

const char* file_kind_name(FileKind k) {
    switch (k) {
        case FileKind::package:
            return "package";
        case FileKind::block_crc_partition:
            return "block_crc_partition";
        case FileKind::unknown:
            return "unknown";
    }
    return "unknown";
}

const char* unverified_text(Unverified u) {
    switch (u) {
        case Unverified::none:
            return "";
        case Unverified::no_header:
            return "no package header";
        case Unverified::not_a_package:
            return "not a package";
        case Unverified::unsupported_algo:
            return "unsupported algorithm word";
        case Unverified::truncated_body:
            return "truncated body";
        case Unverified::no_key:
            return "not decrypted: no key";
        case Unverified::partial_blocks:
            return "the body is no whole number of AES blocks";
        case Unverified::damaged_body:
            return "the body is damaged";
        case Unverified::hash_mismatch:
            return "the firmware does not match its hash";
    }
    return "";
}

// Narrower than the two name functions: gzip, fastlz and xor have names for messages but are
// turned down here.
bool algo_supported(uint32_t algo) {
    uint32_t c = algo & VELA_OTA_CMPRS_STAT_MASK, s = algo & VELA_OTA_CRYPT_STAT_MASK;
    return (c == 0 || c == VELA_OTA_CMPRS_ALGO_QUICKLZ) &&
           (s == VELA_OTA_CRYPT_ALGO_NONE || s == VELA_OTA_CRYPT_ALGO_AES256);
}

PackageReport check_package(const uint8_t* data, size_t size, const PackageOptions& options) {
    PackageReport report;
    Checker(data, size, options, report).run();
    // A package with any fault gives nothing to unpack, even when its firmware came back.
    if (report.outcome() != Outcome::ok)
        report.firmware.clear();
    return report;
}

}  // namespace sorva_core
