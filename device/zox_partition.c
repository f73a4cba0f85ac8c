/* The block-CRC partition check: the header form first, then the partition's blocks as
 * flash gives them. */
#include <string.h>

#include "zox_internal.h"

/* Checks a firmware partition stored as 34-byte blocks, each 32 data bytes and their CRC-16.
   zr_partition_begin takes the three header blocks from the partition's end and sets the sizes;
   zr_partition_feed then takes the bytes before them in pieces of any size, hands the firmware to
   the sink block by block and wants 0xFF after it; zr_partition_end closes the run once.
   p->result.status steers all three: feeding goes on only while it is ZR_MORE. Data reaches the
   sink before sums() has compared the totals, so it is provisional until ZR_OK. */
#define BLOCK 34u
#define DATA 32u

static zr_status fail(zr_partition* p, zr_status status, uint32_t offset) {
    p->result.status = status;
    p->result.offset = offset;
    return status;
}

/* Partition offset of header byte `field`: the header form's blocks start at p->size. */
static uint32_t field_at(const zr_partition* p, uint32_t field) {
    /* Every 32 header bytes bring 2 CRC bytes with them: field 92 lies at 2 * 34 + 28 = 96 past
       p->size. */
    return p->size + field / DATA * BLOCK + field % DATA;
}

/* High byte first, unlike the little-endian header fields. */
static uint32_t stored_crc(const uint8_t* block) {
    return (uint32_t)block[DATA] << 8 | block[DATA + 1];
}

/* Bytes of the block-CRC form of the firmware. */
static uint32_t firmware_form(const zr_partition* p) {
    /* Rounds up without adding 31 first, which could wrap: 33 bytes take 2 blocks, 68 bytes. The
       product fits once begin has held the block count against p->size. */
    return (p->hdr.size_raw / DATA + (p->hdr.size_raw % DATA != 0)) * BLOCK;
}

zr_status zr_partition_begin(zr_partition* p, const zr_sink* sink, uint32_t partition_size,
                             const uint8_t header_form[ZR_PARTITION_HEADER_FORM]) {
    uint8_t raw[96];
    uint32_t k;
    static const uint8_t magic[4] = {'Z', 'O', 'X', 0};
    if (p == NULL)
        return ZR_E_USAGE;
    memset(p, 0, sizeof *p);
    p->result.status = ZR_MORE;
    p->fnv = ZR_FNV_BASIS;
    if (sink != NULL)
        p->sink = *sink;
    if (header_form == NULL)
        return fail(p, ZR_E_USAGE, 0);
    if (partition_size < ZR_PARTITION_HEADER_FORM)
        return fail(p, ZR_E_PARTITION_SIZE, 0);
    /* What is left is both the count of bytes feed expects and the offset of the header form. */
    p->size = partition_size - ZR_PARTITION_HEADER_FORM;
    for (k = 0; k < 3; ++k) {
        const uint8_t* block = header_form + k * BLOCK;
        if (zr_crc16(block, DATA) != stored_crc(block))
            return fail(p, ZR_E_HEADER_BLOCK, p->size + k * BLOCK);
        memcpy(raw + k * DATA, block, DATA);
    }
    if (memcmp(raw, magic, 4) != 0)
        return fail(p, ZR_E_HEADER_FIELDS, field_at(p, 0));
    if (zr_crc32(0, raw, 92) != zr_le32(raw + 92))
        return fail(p, ZR_E_HEADER_FIELDS, field_at(p, 92));
    p->hdr.algo = zr_le32(raw + 4);
    p->hdr.timestamp = zr_le32(raw + 8);
    memcpy(p->hdr.name, raw + 12, sizeof p->hdr.name);
    memcpy(p->hdr.version, raw + 28, sizeof p->hdr.version);
    p->hdr.crc32 = zr_le32(raw + 76);
    p->hdr.hash = zr_le32(raw + 80);
    p->hdr.size_raw = zr_le32(raw + 84);
    p->hdr.size_package = zr_le32(raw + 88);
    /* The packager asks for uncompressed, unenciphered packages: the header describes the
     * firmware itself. */
    if (p->hdr.algo != 0)
        return fail(p, ZR_E_HEADER_FIELDS, field_at(p, 4));
    /* The first test keeps the + 15 from wrapping; a size_raw of 100 asks for a size_package of
       112. */
    if (p->hdr.size_raw > 0xFFFFFFF0u || p->hdr.size_package != ((p->hdr.size_raw + 15u) & ~15u))
        return fail(p, ZR_E_HEADER_FIELDS, field_at(p, 88));
    /* In blocks, so that no product can overflow. */
    if (p->hdr.size_raw / DATA + (p->hdr.size_raw % DATA != 0) > p->size / BLOCK)
        return fail(p, ZR_E_PARTITION_SIZE, field_at(p, 84));
    if (p->sink.header != NULL && p->sink.header(p->sink.user, &p->hdr) != 0)
        return fail(p, ZR_E_STOPPED, 0);
    return ZR_MORE;
}

/* A whole data block is in p->block; it starts at partition offset `at`. */
static zr_status data_block(zr_partition* p, uint32_t at) {
    /* With a size_raw of 70 the third block has 6 firmware bytes, and its other 26 must be 0xFF. */
    const uint32_t rest = p->hdr.size_raw - p->result.firmware_size;
    const uint32_t take = rest < DATA ? rest : DATA;
    uint32_t i;
    if (zr_crc16(p->block, DATA) != stored_crc(p->block))
        return fail(p, ZR_E_BLOCK_CRC, at);
    for (i = take; i < DATA; ++i) {
        if (p->block[i] != 0xFFu)
            return fail(p, ZR_E_FILLER, at + i);
    }
    /* Filler stays out of both sums here; sums() adds to the CRC-32 what it needs. */
    p->fnv = zr_fnv1a(p->fnv, p->block, take);
    p->crc = zr_crc32(p->crc, p->block, take);
    if (p->sink.data != NULL &&
        p->sink.data(p->sink.user, p->result.firmware_size, p->block, take) != 0)
        return fail(p, ZR_E_STOPPED, at);
    p->result.firmware_size += take;
    return ZR_MORE;
}

/* The hash covers the firmware alone, the CRC-32 also its 0xFF filling to a multiple of 16: 12
   more bytes for 100, at most 15. zr_crc32 takes up its earlier result, so the filling can be
   added last. */
static zr_status sums(zr_partition* p) {
    static const uint8_t ff[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint32_t n = p->hdr.size_raw;
    if (p->fnv != p->hdr.hash)
        return fail(p, ZR_E_HASH, field_at(p, 80));
    if (zr_crc32(p->crc, ff, ((n + 15u) & ~15u) - n) != p->hdr.crc32)
        return fail(p, ZR_E_BODY_CRC, field_at(p, 76));
    p->result.status = ZR_OK;
    p->result.offset = p->size;
    return ZR_OK;
}

zr_status zr_partition_feed(zr_partition* p, const uint8_t* bytes, size_t n) {
    uint32_t need;
    if (p == NULL)
        return ZR_E_USAGE;
    if (p->done || (bytes == NULL && n > 0))
        return fail(p, ZR_E_USAGE, 0);
    if (p->result.status == ZR_OK && n > 0)
        return fail(p, ZR_E_TRAILING, p->taken);
    need = firmware_form(p);
    while (n > 0 && p->result.status == ZR_MORE) {
        /* Only a size of 0 gets here: otherwise the last byte has already run sums(), which ends
           ZR_MORE. */
        if (p->taken >= p->size)
            return fail(p, ZR_E_TRAILING, p->taken);
        /* need is a multiple of BLOCK, so a gathered block never runs into the blank part. */
        if (p->taken < need) {
            uint32_t k = BLOCK - p->block_n;
            if (k > n)
                k = (uint32_t)n;
            memcpy(p->block + p->block_n, bytes, k);
            p->block_n = (uint8_t)(p->block_n + k);
            p->taken += k;
            bytes += k;
            n -= k;
            if (p->block_n == BLOCK) {
                p->block_n = 0;
                if (data_block(p, p->taken - BLOCK) != ZR_MORE)
                    break;
            }
        } else {
            if (*bytes != 0xFFu)
                return fail(p, ZR_E_NOT_BLANK, p->taken);
            ++p->taken;
            ++bytes;
            --n;
        }
        if (p->taken == p->size && p->result.status == ZR_MORE)
            sums(p);
    }
    if (n > 0 && p->result.status == ZR_OK)
        return fail(p, ZR_E_TRAILING, p->taken);
    return p->result.status;
}

zr_status zr_partition_end(zr_partition* p, zr_result* result) {
    if (p == NULL || p->done)
        return ZR_E_USAGE;
    if (p->result.status == ZR_MORE) {
        /* A partition with nothing before its header form is whole at once. */
        if (p->size == 0)
            sums(p);
        else
            fail(p, ZR_E_TRUNCATED, p->taken);
    }
    /* After a fault this is the hash of the bytes taken into it so far. */
    p->result.firmware_hash = p->fnv;
    p->done = 1;
    if (result != NULL)
        *result = p->result;
    if (p->sink.end != NULL)
        p->sink.end(p->sink.user, &p->result);
    return p->result.status;
}
