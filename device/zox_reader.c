/* The streaming package reader. Bytes go through three layers, each keeping only what it
 * needs between calls: the file layer (header, body CRC-32, trailing bytes), the cipher
 * layer (one 16-byte block and the CBC chaining value) and the body parser, a state
 * machine over the plain body that walks records, QuickLZ blocks and their items byte by
 * byte, decoding each block into the 4096-byte window and handing it out once whole. */
#include <string.h>

#include "zox_internal.h"

/* Reads a package from pieces of any size and passes the unpacked firmware to the caller's sink.
   zr_feed gathers the header for header_done, which checks it and picks the first body state;
   later bytes enter the CRC-32, then body() deciphers them if need be and parse() runs the states.
   A step that completes something calls the function that chooses the next state, and
   r->result.status stays ZR_MORE until a fault or body_done settles it. Call zr_begin, then
   zr_feed as needed, then zr_end once. Firmware is handed out before the final sums are compared,
   so it is provisional until ZR_OK. */
#define HEADER_SIZE 96u
/* The most one QuickLZ block may unpack to. Each block starts the window afresh, so a match cannot
   reach into an earlier block. */
#define SLICE 4096u
#define LONG_HEADER_FROM 216u
#define MIN_BODY 9u
#define MAX_DISTANCE 131070u
#define MAX_LENGTH 255u
#define TAIL_BYTES 11u /* no match starts where fewer output bytes than this remain */
#define LITERAL_END 4u /* and none covers the last 4 */
/* The top bit of each control word, leaving 31 bits for items. Shifted down as items are used up,
   it ends as the value 1, which means the word is spent. */
#define END_MARKER 0x80000000u

/* The promise of the header: the context fits in 9 KiB of RAM. (C99 has no static
 * assertion; a negative array size stops the build.) */
typedef char zr_context_fits[sizeof(zr_reader) <= 9216u ? 1 : -1];

/* A compressed body goes from S_RECORD to S_BLOCK_HEAD, then through S_STORED or the control word,
   match, literal and pad states, and back to S_RECORD until the firmware is whole. An uncompressed
   one has S_PLAIN alone; both finish with S_FILLER. A fault leaves the state as it was, since the
   status is what stops the reader. */
enum {
    S_HEADER,     /* the 96 header bytes */
    S_PLAIN,      /* firmware bytes of an uncompressed body */
    S_RECORD,     /* a record's 4-byte length */
    S_BLOCK_HEAD, /* a QuickLZ block's 3- or 9-byte header */
    S_STORED,     /* the bytes of a stored block */
    S_CWORD,      /* a control word */
    S_MATCH,      /* a match encoding */
    S_LITERALS,   /* a run of literals */
    S_PAD,        /* the unused bytes of a 9-byte minimum body */
    S_FILLER,     /* 0xFF to the end of the body */
    S_DONE,       /* the body is complete */
    S_ENDED       /* zr_end ran */
};

/* Records a fault; every later call reports the same. */
static zr_status fail(zr_reader* r, zr_status status, uint32_t offset) {
    r->result.status = status;
    r->result.offset = offset;
    return status;
}

/* A fault inside the current QuickLZ block at block offset `at`. */
static zr_status block_fail(zr_reader* r, zr_block_fault fault, uint32_t at) {
    r->result.block_fault = fault;
    /* Counted from the start of the file: for the first record, block offset 3 is 96 + 0 + 4 + 3 =
       103. */
    return fail(r, ZR_E_BLOCK, HEADER_SIZE + r->record_at + 4u + at);
}

/* 100 becomes 112 and 96 stays 96. The sum cannot wrap, since callers pass at most size_package,
   which header_done has bounded. */
static uint32_t filled(uint32_t n) {
    return (n + 15u) & ~15u;
}

/* Every firmware byte leaves through here, hashed on the way. firmware_size is the piece's offset
   for the sink and grows only once the sink, if there is one, has returned 0. */
static zr_status hand_out(zr_reader* r, const uint8_t* bytes, uint32_t n) {
    r->fnv = zr_fnv1a(r->fnv, bytes, n);
    if (r->sink.data != NULL && r->sink.data(r->sink.user, r->result.firmware_size, bytes, n) != 0)
        return fail(r, ZR_E_STOPPED, HEADER_SIZE + r->body_pos);
    r->result.firmware_size += n;
    return ZR_MORE;
}

/* After the header or a block: the next record, or the filler once the firmware is whole.
 */
static zr_status next_record(zr_reader* r) {
    if (r->result.firmware_size < r->hdr.size_raw) {
        if (r->hdr.size_package - r->body_pos < 4u)
            return fail(r, ZR_E_RECORDS_END, HEADER_SIZE + r->body_pos);
        r->record_at = r->body_pos;
        r->hold_n = 0;
        r->state = S_RECORD;
        return ZR_MORE;
    }
    /* At most 15 filler bytes may follow the last record. A size_raw of 0 comes here at once and
       needs an empty body. */
    if (r->hdr.size_package != filled(r->body_pos))
        return fail(r, ZR_E_FILLER_LENGTH, HEADER_SIZE + r->body_pos);
    r->state = S_FILLER;
    return ZR_MORE;
}

/* The block in the window is whole and well formed: its size, then out it goes. */
static zr_status block_done(zr_reader* r) {
    const uint32_t rest = r->hdr.size_raw - r->result.firmware_size;
    /* Each block but the last must fill the window: a size_raw of 10000 comes as 4096, 4096 and
       1808. */
    const uint32_t want = rest < SLICE ? rest : SLICE;
    if (r->block_n != want)
        return fail(r, ZR_E_BLOCK_SIZE, HEADER_SIZE + r->record_at + 4u);
    if (hand_out(r, r->window, r->block_n) != ZR_MORE)
        return r->result.status;
    return next_record(r);
}

/* v must not be 0, or the loop would never end. The end marker sees to it: shifting stops with the
   marker at bit 0, never beyond. */
static uint32_t trailing_zeros(uint32_t v) {
    uint32_t n = 0;
    while ((v & 1u) == 0) {
        v >>= 1;
        ++n;
    }
    return n;
}

/* Between two items of a compressed block: what the next bytes must be. */
static zr_status next_item(zr_reader* r) {
    const uint32_t at = r->header_len + r->block_used;
    const uint32_t room = r->block_n - r->out;
    if (room == 0) {
        uint32_t used;
        /* Only the end marker may be left: a set bit would be an item beyond the output. */
        if ((r->cword & (r->cword - 1u)) != 0)
            return block_fail(r, ZR_BLOCK_BAD_CONTROL_WORD, r->cword_at);
        /* With a 3-byte header, a control word and 3 literals make 7 body bytes, so the block must
           be 12 long and 2 pad bytes follow. */
        used = r->block_used < MIN_BODY ? MIN_BODY : r->block_used;
        if (r->header_len + used != r->block_len)
            return block_fail(r, ZR_BLOCK_TRAILING_BYTES, r->header_len + used);
        if (r->block_left == 0)
            return block_done(r);
        r->run = r->block_left;
        r->state = S_PAD;
        return ZR_MORE;
    }
    if (r->cword == 1u) {
        if (r->block_left < 4u)
            return block_fail(r, ZR_BLOCK_CONTROL_PAST_END, at);
        r->cword_at = at;
        r->hold_n = 0;
        r->state = S_CWORD;
        return ZR_MORE;
    }
    if ((r->cword & 1u) != 0) {
        if (room < TAIL_BYTES)
            return block_fail(r, ZR_BLOCK_MATCH_PAST_END, at);
        if (r->block_left == 0)
            return block_fail(r, ZR_BLOCK_ENCODING_PAST_END, at);
        r->item_at = at;
        r->hold_n = 0;
        r->hold_need = 0;
        r->state = S_MATCH;
        return ZR_MORE;
    }
    {
        /* Every literal up to the next match bit or end marker; zero bits after the last
         * item of the last group are not items. */
        uint32_t run = trailing_zeros(r->cword);
        if (run > room)
            run = room;
        if (r->block_left < run)
            return block_fail(r, ZR_BLOCK_LITERAL_PAST_END, r->block_len);
        /* Control bits ending in 1000 give a run of 3 and leave the set bit lowest, for the next
           call to treat as a match or as the marker. */
        r->cword >>= run;
        r->run = run;
        r->state = S_LITERALS;
        return ZR_MORE;
    }
}

/* The block header is whole in `hold`. */
static zr_status block_head(zr_reader* r) {
    /* The short header is flag, length and output size in one byte each; the long one has 4
       little-endian bytes for each size. */
    const int long_header = r->header_len == 9u;
    const uint32_t length = long_header ? zr_le32(r->hold + 1) : r->hold[1];
    const uint32_t n = long_header ? zr_le32(r->hold + 5) : r->hold[2];
    const uint32_t n_at = long_header ? 5u : 2u;
    if (length != r->block_len)
        return block_fail(r, ZR_BLOCK_LENGTH_MISMATCH, 1);
    /* Only one form is right for a size: 215 needs the short header, 216 the long one. */
    if (n == 0 || long_header != (n >= LONG_HEADER_FROM))
        return block_fail(r, ZR_BLOCK_BAD_INPUT_LENGTH, n_at);
    /* Every write a block makes to the window is held to block_n, so this bound keeps them all
       inside it. */
    if (n > SLICE)
        return block_fail(r, ZR_BLOCK_CAPACITY_EXCEEDED, n_at);
    r->block_n = n;
    r->out = 0;
    if ((r->hold[0] & 1u) == 0) {
        if (r->block_len != r->header_len + n)
            return block_fail(r, ZR_BLOCK_STORED_LENGTH, 1);
        r->state = S_STORED;
        return ZR_MORE;
    }
    if (r->block_len < r->header_len + MIN_BODY)
        return block_fail(r, ZR_BLOCK_BODY_TOO_SHORT, 1);
    r->block_used = 0;
    /* As if a control word had just been used up: next_item then asks for one. */
    r->cword = 1u;
    return next_item(r);
}

/* The length and distance of the match encoding in `hold`, then its copy. */
static zr_status match(zr_reader* r) {
    /* S_MATCH zeroed the four bytes first, so the ones a short encoding lacks count as 0 here. */
    const uint8_t* h = r->hold;
    const uint32_t f =
        (uint32_t)h[0] | (uint32_t)h[1] << 8 | (uint32_t)h[2] << 16 | (uint32_t)h[3] << 24;
    uint32_t length, distance, i;
    uint8_t* out;
    const uint8_t* from;
    /* The two lowest bits pick the form. Byte 0x14 means length 3, distance 5; bytes 0x92 0x02
       give f = 0x292, so length 4 + 3 = 7 and distance 0x292 >> 6 = 10. */
    switch (f & 3u) {
        case 0:
            length = 3;
            distance = (f & 0xFFu) >> 2;
            break;
        case 1:
            length = 3;
            distance = (f & 0xFFFFu) >> 2;
            break;
        case 2:
            length = ((f >> 2) & 0xFu) + 3u;
            distance = (f & 0xFFFFu) >> 6;
            break;
        default:
            /* Zero in the five length bits marks the four-byte form, which has 8 bits for the
               length. In the three-byte form those bits are 1 to 31, for lengths 3 to 33. */
            if ((f & 0x7Cu) == 0) {
                length = ((f >> 7) & 0xFFu) + 3u;
                distance = f >> 15;
            } else {
                length = ((f >> 2) & 0x1Fu) + 2u;
                distance = (f & 0xFFFFFFu) >> 7;
            }
            break;
    }
    if (distance < 3u || distance > MAX_DISTANCE)
        return block_fail(r, ZR_BLOCK_BAD_DISTANCE, r->item_at);
    /* out is what this block has produced so far; a longer distance would read before the window. */
    if (distance > r->out)
        return block_fail(r, ZR_BLOCK_BEFORE_START, r->item_at);
    /* Only the four-byte form can exceed this, with up to 255 + 3 = 258. */
    if (length > MAX_LENGTH)
        return block_fail(r, ZR_BLOCK_BAD_MATCH_LENGTH, r->item_at);
    /* out never passes block_n, so the subtraction cannot wrap; at least 4 bytes stay to come as
       literals. */
    if (length + LITERAL_END > r->block_n - r->out)
        return block_fail(r, ZR_BLOCK_MATCH_PAST_END, r->item_at);
    /* Byte by byte: a distance below the length repeats the last `distance` bytes. */
    out = r->window + r->out;
    from = out - distance;
    /* With distance 3 and length 7, the bytes abc are followed by abcabca. A memcpy would not do,
       as the two ranges overlap. */
    for (i = 0; i < length; ++i) out[i] = from[i];
    r->out += length;
    r->cword >>= 1;
    return next_item(r);
}

/* The bytes a match encoding takes, told by its first byte. */
static uint8_t encoding_size(uint8_t first) {
    /* Must agree with the forms in match(): parse collects exactly this many bytes before it calls
       it. */
    switch (first & 3u) {
        case 0:
            return 1;
        case 1:
        case 2:
            return 2;
        default:
            return (first & 0x7Cu) == 0 ? 4 : 3;
    }
}

/* Walks `n` plain body bytes. */
static zr_status parse(zr_reader* r, const uint8_t* p, uint32_t n) {
    while (n > 0) {
        uint32_t k = 1;
        zr_status st = ZR_MORE;
        switch (r->state) {
            case S_PLAIN: {
                const uint32_t rest = r->hdr.size_raw - r->result.firmware_size - r->out;
                k = n < rest ? n : rest;
                if (!r->encrypted) {
                    /* Straight from the caller's piece: no copy. */
                    r->body_pos += k;
                    st = hand_out(r, p, k);
                } else {
                    /* Decrypted 16 bytes at a time: gathered in the window, so that the
                     * caller gets flash-sized pieces, not cipher blocks. */
                    if (k > SLICE - r->out)
                        k = SLICE - r->out;
                    r->body_pos += k;
                    memcpy(r->window + r->out, p, k);
                    r->out += k;
                    if (r->out == SLICE || k == rest) {
                        const uint32_t whole = r->out;
                        /* Cleared first, as hand_out adds the same bytes to firmware_size and the
                           next rest would otherwise count them twice. */
                        r->out = 0;
                        st = hand_out(r, r->window, whole);
                    }
                }
                if (st == ZR_MORE && r->result.firmware_size == r->hdr.size_raw)
                    r->state = S_FILLER;
                p += k;
                n -= k;
                if (st != ZR_MORE)
                    return st;
                continue;
            }
            case S_FILLER:
                if (*p != 0xFFu)
                    return fail(r, ZR_E_FILLER, HEADER_SIZE + r->body_pos);
                ++r->body_pos;
                break;
            case S_RECORD:
                r->hold[r->hold_n++] = *p;
                ++r->body_pos;
                if (r->hold_n == 4) {
                    /* High byte first, unlike the numbers in the package and block headers. */
                    const uint32_t len = (uint32_t)r->hold[0] << 24 | (uint32_t)r->hold[1] << 16 |
                                         (uint32_t)r->hold[2] << 8 | r->hold[3];
                    /* next_record made sure of the 4 length bytes, so the subtraction cannot wrap.
                       Past this check a block cannot run beyond the body. */
                    if (len > r->hdr.size_package - r->record_at - 4u)
                        return fail(r, ZR_E_RECORD_LENGTH, HEADER_SIZE + r->record_at);
                    if (len == 0)
                        return block_fail(r, ZR_BLOCK_HEADER_TRUNCATED, 0);
                    r->block_len = len;
                    r->block_left = len;
                    r->hold_n = 0;
                    r->state = S_BLOCK_HEAD;
                }
                break;
            case S_BLOCK_HEAD:
                r->hold[r->hold_n++] = *p;
                --r->block_left;
                ++r->body_pos;
                if (r->hold_n == 1) {
                    /* Leaves the flags 0x4C to 0x4F: bit 1 asks for the long header, bit 0 says
                       compressed. */
                    if ((*p & 0xFCu) != 0x4Cu)
                        return block_fail(r, ZR_BLOCK_BAD_FLAG, 0);
                    r->header_len = (*p & 2u) != 0 ? 9u : 3u;
                    if (r->block_len < r->header_len)
                        return block_fail(r, ZR_BLOCK_HEADER_TRUNCATED, r->block_len);
                }
                if (r->hold_n == r->header_len)
                    st = block_head(r);
                break;
            case S_STORED:
                k = r->block_n - r->out;
                if (k > n)
                    k = n;
                memcpy(r->window + r->out, p, k);
                r->out += k;
                r->block_left -= k;
                r->body_pos += k;
                if (r->out == r->block_n)
                    st = block_done(r);
                break;
            case S_CWORD:
                r->hold[r->hold_n++] = *p;
                --r->block_left;
                ++r->block_used;
                ++r->body_pos;
                if (r->hold_n == 4) {
                    r->cword = zr_le32(r->hold);
                    if ((r->cword & END_MARKER) == 0)
                        return block_fail(r, ZR_BLOCK_BAD_CONTROL_WORD, r->cword_at);
                    st = next_item(r);
                }
                break;
            case S_MATCH:
                if (r->hold_n == 0) {
                    r->hold_need = encoding_size(*p);
                    /* Tested before the rest is gathered, so block_left cannot wrap and the next
                       record is not read as part of this match. */
                    if (r->hold_need > r->block_left)
                        return block_fail(r, ZR_BLOCK_ENCODING_PAST_END, r->item_at);
                    memset(r->hold, 0, 4);
                }
                r->hold[r->hold_n++] = *p;
                --r->block_left;
                ++r->block_used;
                ++r->body_pos;
                if (r->hold_n == r->hold_need)
                    st = match(r);
                break;
            case S_LITERALS:
                k = r->run < n ? r->run : n;
                memcpy(r->window + r->out, p, k);
                r->out += k;
                r->run -= k;
                r->block_left -= k;
                r->block_used += k;
                r->body_pos += k;
                if (r->run == 0)
                    st = next_item(r);
                break;
            case S_PAD:
                /* The pad bytes are skipped unread; only the body's CRC-32 covers them. */
                k = r->run < n ? r->run : n;
                r->run -= k;
                r->block_left -= k;
                r->body_pos += k;
                if (r->run == 0)
                    st = block_done(r);
                break;
            default:
                return fail(r, ZR_E_USAGE, 0);
        }
        /* Each step counted its k bytes into body_pos before it moved on. */
        p += k;
        n -= k;
        if (st != ZR_MORE)
            return st;
    }
    return ZR_MORE;
}

/* The 96 header bytes are in. */
static zr_status header_done(zr_reader* r) {
    const uint8_t* h = r->head;
    zr_header* d = &r->hdr;
    uint32_t compression, cipher;
    if (zr_crc32(0, h, 92) != zr_le32(h + 92))
        return fail(r, ZR_E_HEADER_CRC, 92);
    d->algo = zr_le32(h + 4);
    d->timestamp = zr_le32(h + 8);
    memcpy(d->name, h + 12, sizeof d->name);
    memcpy(d->version, h + 28, sizeof d->version);
    d->crc32 = zr_le32(h + 76);
    d->hash = zr_le32(h + 80);
    d->size_raw = zr_le32(h + 84);
    d->size_package = zr_le32(h + 88);
    /* Offsets stay 32-bit numbers: the whole package must be addressable by them. */
    if (d->size_package % 16u != 0 || d->size_package > 0xFFFFFFFFu - HEADER_SIZE)
        return fail(r, ZR_E_SIZE_PACKAGE, 88);
    /* Bits 8 to 11 name the compression and bits 0 to 3 the cipher. 0x202 is compressed and
       encrypted, 0 is neither. */
    compression = d->algo & 0xF00u;
    cipher = d->algo & 0xFu;
    if ((compression != 0 && compression != 0x200u) || (cipher != 0 && cipher != 2u))
        return fail(r, ZR_E_ALGO, 4);
    if (cipher == 2u && !r->have_key)
        return fail(r, ZR_E_NO_KEY, 4);
    r->compressed = compression != 0;
    r->encrypted = cipher != 0;
    if (!r->compressed) {
        /* Must come before filled(), whose sum could wrap on an unbounded size_raw. */
        if (d->size_raw > d->size_package)
            return fail(r, ZR_E_SIZE_RAW, 84);
        if (d->size_package != filled(d->size_raw))
            return fail(r, ZR_E_FILLER_LENGTH, HEADER_SIZE + d->size_raw);
    }
    /* Set before the sink is called, so zr_header_of already works inside the callback. */
    r->flags = 1; /* the header holds */
    if (r->sink.header != NULL && r->sink.header(r->sink.user, d) != 0)
        return fail(r, ZR_E_STOPPED, HEADER_SIZE);
    if (r->compressed)
        return next_record(r);
    r->state = d->size_raw == 0 ? S_FILLER : S_PLAIN;
    return ZR_MORE;
}

/* The body's last byte is in and every step before held: the sums. */
static zr_status body_done(zr_reader* r) {
    if (r->crc != r->hdr.crc32)
        return fail(r, ZR_E_BODY_CRC, 76);
    if (r->fnv != r->hdr.hash)
        return fail(r, ZR_E_HASH, 80);
    if (r->hashing) {
        const zr_crypto* c = r->signing.crypto;
        if (c->hash_finish(c->state, r->digest) != 0)
            return fail(r, ZR_E_CRYPTO, r->received);
        r->hashing = 0;
    }
    r->state = S_DONE;
    r->result.offset = r->received;
    r->result.status = r->signing.required ? ZR_MORE : ZR_OK;
    return r->result.status;
}

/* `n` body bytes as they lie in the file. */
static zr_status body(zr_reader* r, const uint8_t* p, uint32_t n) {
    uint8_t plain[16];
    uint32_t w[4], c[4];
    zr_status st = ZR_MORE;
    if (!r->encrypted)
        return parse(r, p, n);
    while (n > 0 && st == ZR_MORE) {
        const uint8_t* block = p;
        uint32_t i;
        if (r->cblock_n != 0 || n < 16u) {
            const uint32_t k = 16u - r->cblock_n < n ? 16u - r->cblock_n : n;
            memcpy(r->cblock + r->cblock_n, p, k);
            r->cblock_n = (uint8_t)(r->cblock_n + k);
            p += k;
            n -= k;
            if (r->cblock_n < 16u)
                break;
            r->cblock_n = 0;
            block = r->cblock;
        } else {
            p += 16;
            n -= 16;
        }
        zr_aes256_decrypt_block(r->round_key, block, plain);
        /* The chaining a word at a time: XOR is the same in either byte order. */
        memcpy(w, plain, 16);
        memcpy(c, r->chain, 16);
        for (i = 0; i < 4u; ++i) w[i] ^= c[i];
        memcpy(plain, w, 16);
        memcpy(r->chain, block, 16);
        st = parse(r, plain, 16);
    }
    zr_wipe(plain, sizeof plain);
    zr_wipe(w, sizeof w);
    return st;
}

zr_status zr_begin(zr_reader* r, const zr_sink* sink, const uint8_t* key, const uint8_t* iv) {
    return zr_begin_signed(r, sink, key, iv, NULL);
}

zr_status zr_begin_signed(zr_reader* r, const zr_sink* sink, const uint8_t* key, const uint8_t* iv,
                          const zr_signing* signing) {
    if (r == NULL)
        return ZR_E_USAGE;
    memset(r, 0, offsetof(zr_reader, window));
    r->result.status = ZR_MORE;
    r->fnv = ZR_FNV_BASIS;
    r->state = S_HEADER;
    if (sink != NULL)
        r->sink = *sink;
    if ((key == NULL) != (iv == NULL))
        return fail(r, ZR_E_USAGE, 0);
    if (signing != NULL) {
        const zr_crypto* c = signing->crypto;
        r->signing = *signing;
        if (signing->key_count > 0 &&
            (signing->keys == NULL || c == NULL || c->hash_start == NULL ||
             c->hash_update == NULL || c->hash_finish == NULL || c->verify_p256 == NULL))
            return fail(r, ZR_E_USAGE, 0);
        if (signing->key_count > 0) {
            if (c->hash_start(c->state) != 0)
                return fail(r, ZR_E_CRYPTO, 0);
            r->hashing = 1;
        }
    }
    if (key != NULL) {
        zr_aes256_schedule(r->round_key, key);
        memcpy(r->chain, iv, 16);
        r->have_key = 1;
    }
    return ZR_MORE;
}

zr_status zr_feed(zr_reader* r, const uint8_t* bytes, size_t n) {
    if (r == NULL)
        return ZR_E_USAGE;
    if (r->state == S_ENDED || (bytes == NULL && n > 0))
        return fail(r, ZR_E_USAGE, 0);
    while (n > 0 && (r->result.status == ZR_MORE || r->result.status == ZR_OK)) {
        uint32_t k, i;
        if (r->state == S_DONE)
            /* Offsets are 32-bit: a stream beyond 4 GiB holds no more blocks. */
            return zr_sig_bytes(
                r, bytes, n > 0xFFFFFFFFu - r->received ? 0xFFFFFFFFu - r->received : (uint32_t)n);
        if (r->hashing) {
            const zr_crypto* c = r->signing.crypto;
            const uint32_t left = HEADER_SIZE + r->hdr.size_package - r->received;
            k = r->received < HEADER_SIZE ? HEADER_SIZE - r->received : left;
            if (k > n)
                k = (uint32_t)n;
            if (c->hash_update(c->state, bytes, k) != 0)
                return fail(r, ZR_E_CRYPTO, r->received);
        }
        if (r->received < HEADER_SIZE) {
            static const uint8_t magic[4] = {'Z', 'O', 'X', 0};
            k = HEADER_SIZE - r->received;
            if (k > n)
                k = (uint32_t)n;
            memcpy(r->head + r->received, bytes, k);
            for (i = r->received; i < 4u && i < r->received + k; ++i) {
                if (r->head[i] != magic[i])
                    return fail(r, ZR_E_MAGIC, 0);
            }
            r->received += k;
            bytes += k;
            n -= k;
            if (r->received == HEADER_SIZE && header_done(r) == ZR_MORE && r->hdr.size_package == 0)
                body_done(r);
            continue;
        }
        {
            const uint32_t left = HEADER_SIZE + r->hdr.size_package - r->received;
            k = n < left ? (uint32_t)n : left;
            r->crc = zr_crc32(r->crc, bytes, k);
            r->received += k;
            if (body(r, bytes, k) == ZR_MORE && k == left)
                body_done(r);
            bytes += k;
            n -= k;
        }
    }
    return r->result.status;
}

zr_status zr_end(zr_reader* r, zr_result* result) {
    if (r == NULL || r->state == S_ENDED)
        return ZR_E_USAGE;
    if (r->state == S_DONE && r->result.status <= ZR_MORE) {
        zr_sig_end(r);
        if (r->result.status == ZR_OK)
            r->result.offset = r->received;
    } else if (r->result.status == ZR_MORE) {
        fail(r, ZR_E_TRUNCATED, r->received);
    }
    r->result.firmware_hash = r->fnv;
    r->state = S_ENDED;
    zr_wipe(r->round_key, sizeof r->round_key);
    zr_wipe(r->chain, sizeof r->chain);
    zr_wipe(r->cblock, sizeof r->cblock);
    zr_wipe(r->window, sizeof r->window);
    r->have_key = 0;
    if (result != NULL)
        *result = r->result;
    if (r->sink.end != NULL)
        r->sink.end(r->sink.user, &r->result);
    return r->result.status;
}

/* NULL until the header has passed its checks. The pointer leads into the reader, so it lasts no
   longer than r, and the next zr_begin clears what it shows. */
const zr_header* zr_header_of(const zr_reader* r) {
    return r != NULL && r->flags != 0 ? &r->hdr : NULL;
}

const char* zr_status_text(zr_status status) {
    switch (status) {
        case ZR_OK:
            return "the package is whole and every check holds";
        case ZR_MORE:
            return "good so far, more bytes needed";
        case ZR_E_MAGIC:
            return "not a package: the magic is not \"ZOX\" and a zero byte";
        case ZR_E_HEADER_CRC:
            return "info_crc32 does not fit the header";
        case ZR_E_SIZE_PACKAGE:
            return "size_package is not a multiple of 16";
        case ZR_E_ALGO:
            return "unsupported algorithm word";
        case ZR_E_NO_KEY:
            return "the package is encrypted and no key was given";
        case ZR_E_SIZE_RAW:
            return "size_raw is more than the uncompressed body";
        case ZR_E_RECORDS_END:
            return "the body ends before the firmware does";
        case ZR_E_RECORD_LENGTH:
            return "a record's length runs past the body end";
        case ZR_E_BLOCK:
            return "a QuickLZ block is damaged";
        case ZR_E_BLOCK_SIZE:
            return "a QuickLZ block holds the wrong number of bytes";
        case ZR_E_FILLER_LENGTH:
            return "size_package is not the data filled to a multiple of 16";
        case ZR_E_FILLER:
            return "a filler byte is not 0xff";
        case ZR_E_BODY_CRC:
            return "crc32 does not fit the body";
        case ZR_E_HASH:
            return "the firmware does not match its hash";
        case ZR_E_TRUNCATED:
            return "the package ended early";
        case ZR_E_TRAILING:
            return "bytes after the body";
        case ZR_E_STOPPED:
            return "stopped by the caller";
        case ZR_E_USAGE:
            return "a call out of order or a null argument";
        case ZR_E_SIG_NONE:
            return "no signature block follows the package";
        case ZR_E_SIG_KEY:
            return "no signature block is by a trusted key";
        case ZR_E_SIG_BAD:
            return "a signature by a trusted key does not verify";
        case ZR_E_SIG_COUNTER:
            return "the signature's counter is below the minimum";
        case ZR_E_SIG_DAMAGED:
            return "a signature block is damaged";
        case ZR_E_SIG_VERSION:
            return "a signature block's format version is unknown";
        case ZR_E_SIG_LENGTH:
            return "a signature block has the wrong length for its algorithm";
        case ZR_E_SIG_ALGO:
            return "a signature block's algorithm is unknown";
        case ZR_E_SIG_DUPLICATE:
            return "two signature blocks carry the same key id";
        case ZR_E_SIG_MANY:
            return "more signature blocks than the reader keeps";
        case ZR_E_CRYPTO:
            return "the crypto port failed";
        case ZR_E_PARTITION_SIZE:
            return "the firmware does not fit the partition";
        case ZR_E_HEADER_BLOCK:
            return "a header block's CRC-16 does not fit";
        case ZR_E_HEADER_FIELDS:
            return "the partition's header is wrong";
        case ZR_E_BLOCK_CRC:
            return "a data block's CRC-16 does not fit";
        case ZR_E_NOT_BLANK:
            return "a byte after the firmware is not 0xff";
    }
    return "unknown status";
}

const char* zr_status_name(zr_status status) {
    switch (status) {
        case ZR_OK:
            return "ZR_OK";
        case ZR_MORE:
            return "ZR_MORE";
        case ZR_E_MAGIC:
            return "ZR_E_MAGIC";
        case ZR_E_HEADER_CRC:
            return "ZR_E_HEADER_CRC";
        case ZR_E_SIZE_PACKAGE:
            return "ZR_E_SIZE_PACKAGE";
        case ZR_E_ALGO:
            return "ZR_E_ALGO";
        case ZR_E_NO_KEY:
            return "ZR_E_NO_KEY";
        case ZR_E_SIZE_RAW:
            return "ZR_E_SIZE_RAW";
        case ZR_E_RECORDS_END:
            return "ZR_E_RECORDS_END";
        case ZR_E_RECORD_LENGTH:
            return "ZR_E_RECORD_LENGTH";
        case ZR_E_BLOCK:
            return "ZR_E_BLOCK";
        case ZR_E_BLOCK_SIZE:
            return "ZR_E_BLOCK_SIZE";
        case ZR_E_FILLER_LENGTH:
            return "ZR_E_FILLER_LENGTH";
        case ZR_E_FILLER:
            return "ZR_E_FILLER";
        case ZR_E_BODY_CRC:
            return "ZR_E_BODY_CRC";
        case ZR_E_HASH:
            return "ZR_E_HASH";
        case ZR_E_TRUNCATED:
            return "ZR_E_TRUNCATED";
        case ZR_E_TRAILING:
            return "ZR_E_TRAILING";
        case ZR_E_STOPPED:
            return "ZR_E_STOPPED";
        case ZR_E_USAGE:
            return "ZR_E_USAGE";
        case ZR_E_SIG_NONE:
            return "ZR_E_SIG_NONE";
        case ZR_E_SIG_KEY:
            return "ZR_E_SIG_KEY";
        case ZR_E_SIG_BAD:
            return "ZR_E_SIG_BAD";
        case ZR_E_SIG_COUNTER:
            return "ZR_E_SIG_COUNTER";
        case ZR_E_SIG_DAMAGED:
            return "ZR_E_SIG_DAMAGED";
        case ZR_E_SIG_VERSION:
            return "ZR_E_SIG_VERSION";
        case ZR_E_SIG_LENGTH:
            return "ZR_E_SIG_LENGTH";
        case ZR_E_SIG_ALGO:
            return "ZR_E_SIG_ALGO";
        case ZR_E_SIG_DUPLICATE:
            return "ZR_E_SIG_DUPLICATE";
        case ZR_E_SIG_MANY:
            return "ZR_E_SIG_MANY";
        case ZR_E_CRYPTO:
            return "ZR_E_CRYPTO";
        case ZR_E_PARTITION_SIZE:
            return "ZR_E_PARTITION_SIZE";
        case ZR_E_HEADER_BLOCK:
            return "ZR_E_HEADER_BLOCK";
        case ZR_E_HEADER_FIELDS:
            return "ZR_E_HEADER_FIELDS";
        case ZR_E_BLOCK_CRC:
            return "ZR_E_BLOCK_CRC";
        case ZR_E_NOT_BLANK:
            return "ZR_E_NOT_BLANK";
    }
    return "ZR_UNKNOWN";
}
