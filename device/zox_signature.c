/* The signature blocks after a package. Each block is gathered whole (its first 108 bytes
 * and its CRC field; the rest of a longer block of an unknown algorithm passes through the
 * CRC only) and judged at its last byte, so that a fault is found in the block where it
 * lies and a verified block can let the caller stop early. All arithmetic on signatures is
 * the port's. */
#include <string.h>

#include "zox_internal.h"

#define MIN_BLOCK 48u
#define MAX_BLOCK 1024u
#define SIGNED_FIELDS 44u
#define KEPT 108u /* the block bytes kept: the signed fields and a P-256 signature */
#define ALGO_P256 1u

static zr_status fail(zr_reader* r, zr_status status, uint32_t offset) {
    r->result.status = status;
    r->result.offset = offset;
    return status;
}

static int checking(const zr_reader* r) {
    return r->signing.key_count > 0 || r->signing.required;
}

/* SHA-256 of `n` bytes at `a` and then `m` at `b` through the port, into `digest`. */
static int hash2(const zr_crypto* c, const uint8_t* a, size_t n, const uint8_t* b, size_t m,
                 uint8_t digest[32]) {
    if (c->hash_start(c->state) != 0 || c->hash_update(c->state, a, n) != 0)
        return -1;
    if (m > 0 && c->hash_update(c->state, b, m) != 0)
        return -1;
    return c->hash_finish(c->state, digest);
}

/* Which of the caller's keys has the block's key id: its index + 1, 0 for none, -1 when
 * the port failed. */
static int trusted_key(zr_reader* r, const uint8_t id[32]) {
    uint32_t i;
    for (i = 0; i < r->signing.key_count; ++i) {
        uint8_t kid[32];
        if (hash2(r->signing.crypto, r->signing.keys[i], 65, NULL, 0, kid) != 0)
            return -1;
        if (memcmp(kid, id, 32) == 0)
            return (int)i + 1;
    }
    return 0;
}

/* The block's last byte is in. */
static zr_status block_done(zr_reader* r) {
    const uint8_t* b = r->block;
    const uint32_t at = r->block_at;
    uint32_t i;
    int key;
    if (zr_le32(b + KEPT) != r->sig_crc)
        return fail(r, ZR_E_SIG_DAMAGED, at + r->sig_len - 4u);
    if (b[4] != 1u)
        return fail(r, ZR_E_SIG_VERSION, at + 4u);
    if (b[5] == ALGO_P256 && r->sig_len != ZR_P256_BLOCK)
        return fail(r, ZR_E_SIG_LENGTH, at + 6u);
    if (r->result.blocks == ZR_MAX_BLOCKS)
        return fail(r, ZR_E_SIG_MANY, at);
    for (i = 0; i < r->result.blocks; ++i) {
        if (memcmp(r->seen_ids[i], b + 8, 32) == 0)
            return fail(r, ZR_E_SIG_DUPLICATE, at + 8u);
    }
    memcpy(r->seen_ids[r->result.blocks++], b + 8, 32);
    if (r->first_key == 0)
        r->first_key = at + 8u;
    r->sig_n = 0;
    if (b[5] != ALGO_P256) {
        if (checking(r))
            return fail(r, ZR_E_SIG_ALGO, at + 5u);
    } else if ((key = trusted_key(r, b + 8)) < 0) {
        return fail(r, ZR_E_CRYPTO, at + r->sig_len);
    } else if (key > 0) {
        const zr_crypto* c = r->signing.crypto;
        uint8_t e[32];
        const int32_t counter = (int32_t)zr_le32(b + 40);
        if (hash2(c, r->digest, 32, b, SIGNED_FIELDS, e) != 0)
            return fail(r, ZR_E_CRYPTO, at + r->sig_len);
        if (c->verify_p256(c->state, r->signing.keys[key - 1], e, b + SIGNED_FIELDS) != 0)
            return fail(r, ZR_E_SIG_BAD, at + SIGNED_FIELDS);
        if (counter < r->signing.min_counter)
            return fail(r, ZR_E_SIG_COUNTER, at + 40u);
        if (r->result.key == 0) {
            r->result.key = (uint32_t)key;
            r->result.counter = counter;
        }
    }
    r->result.status = checking(r) && r->result.key == 0 ? ZR_MORE : ZR_OK;
    return r->result.status;
}

zr_status zr_sig_bytes(zr_reader* r, const uint8_t* p, uint32_t n) {
    static const uint8_t magic[4] = {'Z', 'S', 'I', 'G'};
    while (n > 0) {
        const uint32_t i = r->sig_n;
        if (i == 0) {
            r->block_at = r->received;
            r->sig_crc = 0;
            r->sig_len = 0;
            r->result.status = ZR_MORE;
        }
        if (i < 4u && *p != magic[i])
            return fail(r, ZR_E_TRAILING, r->block_at);
        if (r->sig_len != 0 && i >= r->sig_len - 4u) {
            r->block[KEPT + i - (r->sig_len - 4u)] = *p;
        } else {
            if (i < KEPT)
                r->block[i] = *p;
            r->sig_crc = zr_crc32(r->sig_crc, p, 1);
        }
        ++r->sig_n;
        ++r->received;
        ++p;
        --n;
        if (r->sig_n == 8u) {
            r->sig_len = (uint32_t)r->block[6] | (uint32_t)r->block[7] << 8;
            if (r->sig_len < MIN_BLOCK || r->sig_len > MAX_BLOCK)
                return fail(r, ZR_E_SIG_DAMAGED, r->block_at + 6u);
        }
        if (r->sig_len != 0 && r->sig_n == r->sig_len && block_done(r) > ZR_MORE)
            return r->result.status;
    }
    return r->result.status;
}

void zr_sig_end(zr_reader* r) {
    if (r->sig_n > 0) {
        if (r->sig_n < 8u)
            fail(r, ZR_E_TRAILING, r->block_at);
        else
            fail(r, ZR_E_SIG_DAMAGED, r->block_at + 6u);
        return;
    }
    if (r->result.key != 0)
        return;
    /* Unsigned passes unless a signature is required; signed by others never passes a
     * reader that trusts keys. */
    if (r->result.blocks == 0) {
        if (r->signing.required)
            fail(r, ZR_E_SIG_NONE, r->received);
    } else if (checking(r)) {
        fail(r, ZR_E_SIG_KEY, r->first_key);
    }
}
