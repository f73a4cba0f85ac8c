// The package builder as a stream: the firmware goes in piece by piece, the body comes out
// piece by piece, and the header, which describes the whole body, comes last.
//
// Every stage of a package works on slices, in order: the FNV-1a hash of the raw firmware,
// QuickLZ on independent 4096-byte slices, the 0xFF filler, AES-256-CBC (which chains block
// by block), the CRC-32 of the body. So a package is built in one pass over the firmware
// through buffers that stay in the processor's caches, instead of through whole-firmware
// buffers that each cost fresh memory, and its bytes are exactly those of package_zox (which
// is this stream writing into one buffer).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/aes/tiny_aes.h"
#include "lib/package/package_format.h"
#include "lib/quicklz/quicklz.h"

// The most one block record of a whole slice takes: its length and the QuickLZ block.
inline constexpr size_t PACKAGE_RECORD_ROOM =
    VELA_OTA_RECORD_LENGTH_SIZE + QLZ_COMPRESS_BOUND(VELA_OTA_QUICKLZ_SLICE);

// Where the body goes, piece by piece, in order.
class package_sink {
  public:
    virtual ~package_sink() = default;
    // Takes the next `n` body bytes at `data` (valid only during the call). False stops the
    // build.
    virtual bool put(const uint8_t* data, size_t n) = 0;
};

// One package being built. Holds the compressor's state and scratch while it lives
// (released when it goes away); keeps nothing of the caller's and shares nothing with other
// streams, so streams may run in different threads at once.
class package_stream {
  public:
    package_stream() = default;
    ~package_stream();
    package_stream(const package_stream&) = delete;
    package_stream& operator=(const package_stream&) = delete;

    // Starts the package of `size` firmware bytes with the algorithm word `algo`, the
    // zero-terminated `part` and `version` (at most 16 and 24 bytes kept), and for cipher
    // code 2 the 16 bytes at `iv` (left holding the last ciphertext block, as CBC chains)
    // and the 32 key bytes at `key`; the header carries `timestamp` (package_timestamp in
    // package.h gives quilver's). Returns false, printing nothing, for a compression code
    // other than 0 and QuickLZ, a size beyond the header's 32 bits, or no memory.
    bool begin(vela_ota_algo_t algo, const char* part, const char* version, uint64_t size,
               uint8_t* iv, const uint8_t* key, uint32_t timestamp);

    // The next `n` firmware bytes, in order. Without compression they are the body: they
    // are encrypted where they lie (so the caller's buffer is overwritten with the cipher)
    // and handed to `sink`; with QuickLZ they are only read, and the records made of them go
    // to `sink` as slices fill. Returns false when `sink` refuses or more bytes come than
    // begin() announced.
    bool feed(uint8_t* data, size_t n, package_sink& sink);

    // After all the firmware: the last slice, the 0xFF filler and the last cipher blocks go
    // to `sink`, and `header` receives the 96 header bytes of the whole package. Returns
    // false when fewer bytes came than announced, when `sink` refuses, when the body does not
    // fit the header's 32-bit size, and for a cipher code other than 0 and 2, for which it
    // prints "crypt_buffer null" (after the body was compressed and filled).
    bool finish(package_sink& sink, uint8_t header[VELA_OTA_HDR_SIZE]);

    // The body's length so far (after finish: the whole filled body).
    uint64_t body_size() const { return body_; }

  private:
    bool emit(uint8_t* data, size_t n, package_sink& sink);
    bool compress_slice(const uint8_t* slice, size_t n, package_sink& sink);
    bool flush_records(package_sink& sink);

    vela_ota_algo_t algo_{};
    vela_ota_zox_hdr hdr_{};
    uint64_t size_ = 0, fed_ = 0, body_ = 0;
    uint32_t hash_ = 0, crc_ = 0;
    bool compress_ = false, encrypt_ = false, cipher_known_ = true;
    // QuickLZ: the state, a slice that is filling, and the records made but not yet sent.
    // `block_` receives each block: zero when the build starts and never cleared, because a
    // block of 1 to 4 bytes is reported as 12 bytes but written shorter, and its record
    // carries what this area held there; so those bytes depend on this build's input alone.
    uint8_t* state_ = nullptr;
    uint8_t* block_ = nullptr;
    uint8_t* slice_ = nullptr;
    size_t slice_len_ = 0;
    uint8_t* records_ = nullptr;
    size_t records_len_ = 0;
    // AES-256-CBC: the key schedule, the chaining block, and the bytes of a block that is
    // not whole yet.
    tiny_aes_context ctx_{};
    uint8_t* iv_ = nullptr;
    uint8_t carry_[16] = {};
    size_t carry_len_ = 0;
};
