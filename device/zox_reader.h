/* The device side of the package format: a streaming reader for update code on small
 * devices (a boot loader, an application's OTA task, a host microcontroller that feeds an
 * update to a radio chip over a serial line).
 *
 * Portable C99. No heap, no operating system, nothing of the C library but memcpy, memset
 * and memcmp, no global mutable state: every byte the reader works in lies in the context
 * the caller owns, so any number of readers may run at once, one context each. Its size is
 * a compile-time constant (sizeof, about 5 KiB on a 32-bit device: the 4096-byte output
 * window of one QuickLZ block, the AES-256 key schedule, the signature block being read
 * and a few words of state; the build fails if it ever exceeds 9 KiB).
 *
 * A package is a 96-byte header followed by the body: the firmware, optionally compressed in
 * independent QuickLZ level-3 blocks of 4096 firmware bytes (each record a big-endian 4-byte
 * length and one block), filled with 0xFF to a multiple of 16, optionally encrypted with
 * AES-256-CBC. Header numbers are little-endian: magic "ZOX\0" at 0, algorithm word at 4,
 * crc32 of the body at 76, FNV-1a of the firmware at 80, size_raw at 84, size_package at 88,
 * info_crc32 of bytes 0-91 at 92.
 *
 * Why a push interface with a callback: update bytes arrive when the radio or the serial
 * line delivers them, usually in an interrupt or a receive task that cannot wait for a
 * reader to ask. So the caller pushes each piece as it comes (any size, one byte to the
 * whole package) and the reader hands firmware bytes on, in order, through `data` as soon
 * as it has checked them as far as the bytes allow. Nothing is ever held but one block.
 *
 * USING IT SAFELY. Firmware bytes are handed out before the package's end has been seen:
 * the body CRC-32 and the firmware's FNV-1a can only be checked after the last byte. A
 * caller that writes firmware to flash as it arrives must therefore write it to a staging
 * slot (never over the running image), and switch to it only after zr_end returned ZR_OK
 * (the `end` callback says the same). Any other result means the staging slot holds
 * garbage: erase it or leave it marked invalid. Each compressed block is handed out only
 * once it has decoded completely and correctly, so no byte of a damaged block ever reaches
 * `data`; after a fault `data` is never called again.
 *
 * Signed packages: the signature blocks after the package are checked as they arrive
 * (zr_begin_signed); the SHA-256 and the ECDSA P-256 verification are the device's crypto
 * library's or engine's, through the port zr_crypto (port/zr_mbedtls.c for mbedTLS).
 *
 * Cost (arm-none-eabi-gcc 12, -mcpu=cortex-m3 -mthumb -Os; scripts/device-tests measures
 * it): about 6 KiB of flash as a program reading signed packages links it (the reader with
 * QuickLZ, AES-256 decryption with only its two 256-byte S-boxes as tables, the signature
 * check, the 1 KiB CRC-32 table), 9 KiB for all sources' objects with the partition check
 * and the texts of zr_status_text and zr_status_name, which --gc-sections drops when
 * unused. RAM: sizeof(zr_reader), 5108 bytes, and sizeof(zr_partition), 148 bytes; under
 * 200 bytes of stack without signatures, callbacks and the port not counted.
 */
#ifndef ZOX_READER_H
#define ZOX_READER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a call found. ZR_OK and ZR_MORE are not faults; every other value is one, and then
 * zr_result.offset is the package (or partition) byte offset of the field or byte at fault.
 */
typedef enum zr_status {
    ZR_OK = 0,          /* the whole package was read and every check held */
    ZR_MORE,            /* good so far; more bytes are needed */
    ZR_E_MAGIC,         /* bytes 0-3 are not "ZOX\0": not a package (offset 0) */
    ZR_E_HEADER_CRC,    /* info_crc32 does not fit header bytes 0-91 (offset 92) */
    ZR_E_SIZE_PACKAGE,  /* size_package not a multiple of 16, or too large (offset 88) */
    ZR_E_ALGO,          /* compression other than none or QuickLZ, cipher other than none or
                           AES-256 (offset 4) */
    ZR_E_NO_KEY,        /* AES-256 package, but zr_begin was given no key (offset 4) */
    ZR_E_SIZE_RAW,      /* uncompressed body shorter than size_raw (offset 84) */
    ZR_E_RECORDS_END,   /* the body ends where the next record's length should be */
    ZR_E_RECORD_LENGTH, /* a record's length runs past the body end (offset: the record) */
    ZR_E_BLOCK,         /* a QuickLZ block is not well formed; zr_result.block_fault says
                           how (offset: the byte at fault in it) */
    ZR_E_BLOCK_SIZE,    /* a block holds other than 4096 bytes (or the rest of size_raw
                           for the last) (offset: the block's first byte) */
    ZR_E_FILLER_LENGTH, /* size_package is not the data filled to a multiple of 16
                           (offset: where the data end) */
    ZR_E_FILLER,        /* a filler byte is not 0xFF (offset: that byte) */
    ZR_E_BODY_CRC,      /* crc32 does not fit the body (offset 76) */
    ZR_E_HASH,          /* the firmware's FNV-1a is not hash (offset 80); with AES most
                           likely a wrong key or IV */
    ZR_E_TRUNCATED,     /* zr_end before the whole package came (offset: bytes received) */
    ZR_E_TRAILING,      /* bytes after the body's end (offset: the first of them) */
    ZR_E_STOPPED,       /* the caller's `header` or `data` callback asked to stop (offset:
                           the package offset reached) */
    ZR_E_USAGE,         /* a null argument, or a call out of order (offset 0) */
    /* The signature blocks after the package (zr_begin_signed): */
    ZR_E_SIG_NONE,      /* a signature is required and no block follows the package
                           (offset: the package's end) */
    ZR_E_SIG_KEY,       /* keys are trusted (or a signature required) and no block is by
                           one of them (offset: the first block's key id) */
    ZR_E_SIG_BAD,       /* a block by a trusted key whose signature does not verify: a
                           forgery, or another package's block (offset: its signature) */
    ZR_E_SIG_COUNTER,   /* the verified block's counter is below the caller's minimum
                           (offset: its counter) */
    ZR_E_SIG_DAMAGED,   /* a block's length is out of 48-1024 or runs past the stream's end
                           (offset: the length field), or its CRC-32 does not fit (offset:
                           the CRC field) */
    ZR_E_SIG_VERSION,   /* a sound block of a format version other than 1 (offset: the
                           version byte) */
    ZR_E_SIG_LENGTH,    /* a block of a known algorithm has the wrong length (offset: the
                           length field) */
    ZR_E_SIG_ALGO,      /* a sound block of an algorithm the reader does not know, while
                           signatures are checked (offset: the algorithm byte) */
    ZR_E_SIG_DUPLICATE, /* two blocks carry the same key id (offset: the second's key id) */
    ZR_E_SIG_MANY,      /* more blocks than ZR_MAX_BLOCKS (offset: the first too many) */
    ZR_E_CRYPTO,        /* the crypto port failed to hash (offset: the package offset
                           reached) */
    /* The block-CRC partition check (zr_partition_*): */
    ZR_E_PARTITION_SIZE, /* the partition cannot hold the 102-byte header form, or the
                            firmware's block-CRC form does not fit before it */
    ZR_E_HEADER_BLOCK,   /* a CRC-16 of the header's three blocks does not fit */
    ZR_E_HEADER_FIELDS,  /* the header's magic, info_crc32, algo (0) or size_package
                            (size_raw filled to 16) is wrong (offset: that field) */
    ZR_E_BLOCK_CRC,      /* a data block's CRC-16 does not fit (offset: the block) */
    ZR_E_NOT_BLANK       /* a byte after the firmware, before the header, is not 0xFF */
} zr_status;

/* How a QuickLZ block is malformed (zr_result.block_fault with ZR_E_BLOCK), in the order
 * the host tools' bounds-checked reader numbers them. */
typedef enum zr_block_fault {
    ZR_BLOCK_OK = 0,
    ZR_BLOCK_BAD_FLAG,          /* flag byte is not 0x4C-0x4F */
    ZR_BLOCK_HEADER_TRUNCATED,  /* the record is shorter than the block header */
    ZR_BLOCK_LENGTH_MISMATCH,   /* block length field is not the record's length */
    ZR_BLOCK_BAD_INPUT_LENGTH,  /* input length 0, or not the header form it implies */
    ZR_BLOCK_CAPACITY_EXCEEDED, /* input length above 4096 */
    ZR_BLOCK_STORED_LENGTH,     /* stored block not exactly header plus input length */
    ZR_BLOCK_BODY_TOO_SHORT,    /* compressed body below the 9-byte minimum */
    ZR_BLOCK_CONTROL_PAST_END,  /* a control word needed beyond the block end */
    ZR_BLOCK_BAD_CONTROL_WORD,  /* no end marker, or items marked beyond the output end */
    ZR_BLOCK_ENCODING_PAST_END, /* a match encoding runs past the block end */
    ZR_BLOCK_LITERAL_PAST_END,  /* a literal needed beyond the block end */
    ZR_BLOCK_BAD_DISTANCE,      /* distance below 3 or above 131070 */
    ZR_BLOCK_BEFORE_START,      /* a match reaches before the block's first output byte */
    ZR_BLOCK_BAD_MATCH_LENGTH,  /* match length above 255 */
    ZR_BLOCK_MATCH_PAST_END,    /* a match in the last 10 output positions or covering the
                                   last 4 */
    ZR_BLOCK_TRAILING_BYTES     /* bytes left in the block after its last item */
} zr_block_fault;

/* The verdict, complete after zr_end (and after a feed that returned anything but ZR_MORE).
 */
typedef struct zr_result {
    zr_status status;
    zr_block_fault block_fault; /* with ZR_E_BLOCK; ZR_BLOCK_OK otherwise */
    uint32_t offset;            /* byte offset of the fault; with ZR_OK the bytes read (the
                                   package and its blocks) */
    uint32_t firmware_size;     /* firmware bytes handed to `data` */
    uint32_t firmware_hash;     /* their FNV-1a (equals the header's hash with ZR_OK) */
    /* The signature: which of the caller's keys (1 for the first) signed the package with
     * a verified block, 0 when none did; that block's counter; the blocks read. With ZR_OK
     * and the signature required, `key` is never 0 and `counter` is at least the minimum. */
    uint32_t key;
    int32_t counter;
    uint32_t blocks;
} zr_result;

/* The header fields a caller may want before the firmware arrives (to erase a staging slot
 * of size_raw bytes, to refuse a wrong partition or an older version). Texts are the raw
 * fields: zero-filled, without a terminator when full. */
typedef struct zr_header {
    uint32_t algo, timestamp, crc32, hash, size_raw, size_package;
    char name[16];
    char version[24];
} zr_header;

/* Where the reader's results go. Every function pointer may be null. Each is called from
 * inside zr_feed or zr_end, never at any other time.
 *   header: once, after the 96 header bytes passed their checks; nonzero refuses the package
 *           (ZR_E_STOPPED).
 *   data:   the next `n` firmware bytes (n >= 1: from a compressed package one whole block
 *           of at most 4096, from an encrypted one at most 4096, from a plain one as much as
 *           the piece fed holds), whose first byte is firmware offset `offset`; valid during
 *           the call only. Nonzero stops (ZR_E_STOPPED), for instance when a flash write failed.
 *   end:    once per package, from zr_end, with the verdict: only ZR_OK means the whole
 *           firmware held. */
typedef struct zr_sink {
    int (*header)(void* user, const zr_header* header);
    int (*data)(void* user, uint32_t offset, const uint8_t* bytes, size_t n);
    void (*end)(void* user, const zr_result* result);
    void* user;
} zr_sink;

/* ---- The signature check ----
 *
 * A signed package is the package followed by one or more 112-byte signature blocks, back
 * to back to the end of the stream: "ZSIG", version 1, algorithm 1 (ECDSA P-256 with
 * SHA-256), the block length (16 bits), the key id (SHA-256 of the signer's public key as
 * its 65-byte uncompressed point), a signed 32-bit counter, the raw 64-byte r and s, and a
 * CRC-32 of the block's other bytes. The signature is over SHA-256(package) followed by the
 * block's first 44 bytes. */
#define ZR_BLOCK_MAGIC "ZSIG"
#define ZR_P256_BLOCK 112u
#define ZR_MAX_BLOCKS 8u

/* The crypto the reader asks for: the signature arithmetic is the device's library's or
 * its hardware engine's, never the reader's. Each function returns 0 on success.
 *   state:       the caller's, handed to every call: the hash state the port works in (an
 *                mbedtls_sha256_context, a hardware engine's handle); it must outlive the
 *                read. Only one hash is ever in progress at a time.
 *   hash_start:  begins a SHA-256.
 *   hash_update: adds `n` bytes (only read, valid during the call).
 *   hash_finish: writes the digest to `digest` and ends the hash.
 *   verify_p256: 0 when `signature` (raw r, s, 32 bytes big-endian each) is a valid ECDSA
 *                P-256 signature over `digest` (a SHA-256) by `public_key` (0x04, X, Y);
 *                nonzero when it is not, or when the key or signature is not well formed.
 * A failing hash call ends the read with ZR_E_CRYPTO; a failing verify is a bad signature.
 */
typedef struct zr_crypto {
    void* state;
    int (*hash_start)(void* state);
    int (*hash_update)(void* state, const uint8_t* bytes, size_t n);
    int (*hash_finish)(void* state, uint8_t digest[32]);
    int (*verify_p256)(void* state, const uint8_t public_key[65], const uint8_t digest[32],
                       const uint8_t signature[64]);
} zr_crypto;

/* What the caller trusts and demands (only read; it and everything it points to must stay
 * valid and unchanged until zr_end).
 *   crypto:      the port (may be null when no key is given)
 *   keys:        `key_count` public keys, each a 65-byte uncompressed point, in flash
 *   min_counter: blocks below it are refused (the counter of the running firmware)
 *   required:    nonzero: only a package with a verified block by one of `keys` passes;
 *                zero: a package without blocks passes as without the check. Blocks are
 *                checked either way: with keys given, a signed package passes only with a
 *                verified block by one of them, meeting min_counter (blocks by other keys
 *                beside it are key rotation); without keys, only for damage. */
typedef struct zr_signing {
    const zr_crypto* crypto;
    const uint8_t (*keys)[65];
    uint32_t key_count;
    int32_t min_counter;
    int required;
} zr_signing;

/* The reader's context. The caller owns it (static, on a stack of 5 KiB or more, anywhere);
 * its fields are the reader's own. */
typedef struct zr_reader {
    zr_sink sink;
    zr_result result;
    zr_header hdr;
    uint32_t state;    /* what the next body byte is */
    uint32_t received; /* package bytes taken so far */
    uint32_t body_pos; /* plain body bytes parsed so far */
    uint32_t crc;      /* CRC-32 of the body so far */
    uint32_t fnv;      /* FNV-1a of the firmware so far */
    uint32_t want;     /* bytes still wanted by the current step */
    /* QuickLZ: the record and block being read. */
    uint32_t record_at;  /* body offset of the record */
    uint32_t block_left; /* block bytes not yet read */
    uint32_t block_len, block_n, block_used, header_len;
    uint32_t out;      /* output bytes of the block decoded so far */
    uint32_t cword;    /* control word bits in hand; 1 when used up */
    uint32_t cword_at; /* block offset of that control word */
    uint32_t item_at;  /* block offset of the item being read */
    uint32_t run;      /* literals or stored bytes still to copy */
    uint32_t match_len, match_dist;
    uint8_t hold[9]; /* a header, control word or match encoding being gathered */
    uint8_t hold_n, hold_need;
    uint8_t compressed, encrypted, have_key, flags;
    /* AES-256-CBC: the key schedule, the chaining block, a cipher block being gathered. */
    uint8_t round_key[240];
    uint8_t chain[16];
    uint8_t cblock[16];
    uint8_t cblock_n;
    uint8_t head[96];
    /* The signature: the caller's demands, the package digest, the block being read. */
    zr_signing signing;
    uint32_t block_at;  /* package offset of the block being read */
    uint32_t sig_len;   /* its length field, once read */
    uint32_t sig_n;     /* its bytes read so far */
    uint32_t sig_crc;   /* the CRC-32 of them, up to its CRC field */
    uint32_t first_key; /* package offset of the first block's key id (0: no block yet) */
    uint8_t digest[32];
    uint8_t block[ZR_P256_BLOCK];
    uint8_t seen_ids[ZR_MAX_BLOCKS][32]; /* the key ids of the blocks before */
    uint8_t hashing;                     /* the package bytes go through the port's hash */
    uint8_t window[4096];
} zr_reader;

/* Starts reading one package into `r` (any previous contents are overwritten). `sink` is
 * copied (may be null: nothing is called). `key` (32 bytes) and `iv` (16 bytes) are the
 * AES-256-CBC key and initialisation vector, both or neither; they are only read, and only
 * the key schedule made of `key` is kept (in `r`, until zr_end wipes it). Returns ZR_MORE,
 * or ZR_E_USAGE when `r` is null or only one of key and iv is given. Cost: the key schedule
 * (a few thousand cycles) when a key is given. */
zr_status zr_begin(zr_reader* r, const zr_sink* sink, const uint8_t* key, const uint8_t* iv);

/* zr_begin with the signature check: `signing` (copied; what it points to is only read,
 * and must stay valid until zr_end) says which keys are trusted, the minimum counter and
 * whether a signature is required; null is zr_begin. The package bytes then pass through
 * the port's hash; the bytes after the package must be signature blocks. Returns ZR_MORE,
 * or ZR_E_USAGE for a null `r`, only one of key and iv, keys or a requirement without a
 * complete port, or keys null with key_count above 0; ZR_E_CRYPTO when hash_start fails.
 */
zr_status zr_begin_signed(zr_reader* r, const zr_sink* sink, const uint8_t* key, const uint8_t* iv,
                          const zr_signing* signing);

/* Takes the next `n` package bytes at `bytes` (only read; null allowed when n is 0), in the
 * order of the file, and checks them: magic, info_crc32, size_package, the algorithm word
 * and the sizes once the header is whole; then each record's length, each QuickLZ block's
 * header, items and the bounds of every match, each block's size, the filler; the body
 * CRC-32 and the firmware's size and FNV-1a with the body's last byte; after the package,
 * each signature block as its last byte arrives (its length, CRC-32, version, algorithm, key
 * id; by a trusted key, its signature and counter). Firmware bytes go to sink.data as they
 * are checked. Returns ZR_MORE while more bytes are wanted, ZR_OK when the bytes so far
 * would pass if the stream ended here (after the package's last byte, unless a signature
 * is required; after a block's last byte, once a trusted key's block verified, or without
 * keys when the blocks are sound), or the fault (the same fault for every later call;
 * zr_result says where). Never reads outside `bytes` or writes outside `r`, for any input.
 */
zr_status zr_feed(zr_reader* r, const uint8_t* bytes, size_t n);

/* Ends the package: the verdict (ZR_E_TRUNCATED when the package is not whole; a partial
 * block is ZR_E_TRAILING before its 8th byte and ZR_E_SIG_DAMAGED after; with a signature
 * required, ZR_E_SIG_NONE when no block came; with keys given, ZR_E_SIG_KEY when blocks
 * came and none by a trusted key) goes to
 * sink.end and into `*result` (may be null), and the key schedule and chaining block are
 * wiped. Returns the verdict's status. Call it once per zr_begin, also after a fault; a
 * second call returns ZR_E_USAGE and calls nothing. */
zr_status zr_end(zr_reader* r, zr_result* result);

/* The header as decoded, once the 96 header bytes passed their checks; null before. */
const zr_header* zr_header_of(const zr_reader* r);

/* A short English phrase for `status`, and its name in this header ("ZR_E_BLOCK"): static
 * texts, never null. */
const char* zr_status_text(zr_status status);
const char* zr_status_name(zr_status status);

/* CRC-32 (the standard one: zlib's, the package's) and FNV-1a, continued from `crc` or
 * `hash`: start a CRC with 0 and a hash with ZR_FNV_BASIS. Pure. */
#define ZR_FNV_BASIS 0x811C9DC5u
uint32_t zr_crc32(uint32_t crc, const uint8_t* bytes, size_t n);
uint32_t zr_fnv1a(uint32_t hash, const uint8_t* bytes, size_t n);

/* ---- The block-CRC partition check ----
 *
 * A block-CRC partition, as the flash image packager lays it out: 34-byte blocks of 32 data
 * bytes and their CRC-16 (polynomial 0x8005, initial 0xFFFF, most significant byte first)
 * holding the firmware (the last block filled with 0xFF), then 0xFF, then in its last 102
 * bytes the block-CRC form of an uncompressed, unenciphered package header describing the
 * firmware. A boot loader checks such a partition before it jumps into it, reading flash
 * piece by piece: it reads the header form first (the last 102 bytes), then the partition
 * from its start. */
#define ZR_PARTITION_HEADER_FORM 102u

typedef struct zr_partition {
    zr_sink sink; /* `data` gets the firmware bytes as their blocks pass; `header` and `end`
                     as for packages */
    zr_result result;
    zr_header hdr;
    uint32_t size;  /* partition bytes before the header form */
    uint32_t taken; /* partition bytes fed so far */
    uint32_t crc;   /* CRC-32 of the firmware so far */
    uint32_t fnv;
    uint8_t block[34];
    uint8_t block_n;
    uint8_t done;
} zr_partition;

/* Starts checking the partition of `partition_size` bytes whose last 102 bytes are the
 * `header_form` given here (only read). Checks at once the three header blocks' CRC-16, the
 * magic, info_crc32, algo 0, size_package = size_raw filled to 16, and that the firmware's
 * blocks fit before the header form; then calls sink.header. Returns ZR_MORE, or the fault
 * (offsets are partition offsets). */
zr_status zr_partition_begin(zr_partition* p, const zr_sink* sink, uint32_t partition_size,
                             const uint8_t header_form[ZR_PARTITION_HEADER_FORM]);

/* Takes the next `n` bytes of the partition from its first byte on, up to the header form
 * (its bytes, fed again, count as trailing). Checks each block's CRC-16 as it completes,
 * hands its firmware bytes to sink.data, checks 0xFF after the firmware and up to the
 * header form. After the last byte: the header's hash and crc32 (of the firmware filled
 * with 0xFF to 16). Returns ZR_MORE, ZR_OK after the last byte when all held, or the
 * fault. */
zr_status zr_partition_feed(zr_partition* p, const uint8_t* bytes, size_t n);

/* Ends the check as zr_end does (ZR_E_TRUNCATED when bytes are missing). */
zr_status zr_partition_end(zr_partition* p, zr_result* result);

/* The CRC-16 of the block-CRC layout over `n` bytes. Pure. */
uint16_t zr_crc16(const uint8_t* bytes, size_t n);

#ifdef __cplusplus
}
#endif

#endif
