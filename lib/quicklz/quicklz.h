// QuickLZ level-3 block codec, without streaming history.
//
// One call turns n input bytes (1 <= n <= 0xFFFFFE6F) into one self-contained block: a
// 3-byte header (n below 216) or 9-byte header (n of 216 or more) followed by the body,
// either the input unchanged ("stored") or groups of a 32-bit control word and up to 31
// literals and back references. Every field in a block is little-endian. Every call starts
// from an empty dictionary, so each block is readable on its own and the block made from
// an input never depends on earlier calls or on what the state held before.
//
// The compressor's output is exact: the firmware's reader on the device expects the very
// bytes this algorithm defines, so the search (16 candidates per hash bucket, counters that
// wrap at 256, nearest of the longest, distance limit 131070), the encodings and the
// give-up test must never change.
//
// Room in the destination, B(n) (qlz_compress_bound, QLZ_COMPRESS_BOUND):
//   B(n) = n + 9                              for n >= 512
//   B(n) = h + max(9, n + 4 * ceil(n / 31))   for n < 512, h = 3 below 216, else 9
// The compressor never writes at or beyond B(n) and never returns more. A 4096-byte slice
// needs at most B(4096) = 4105 bytes.
//
// The module allocates nothing, prints nothing and keeps no mutable global data. Calls on
// different states may run concurrently; one state serves one call at a time. The caller
// owns every buffer and state; nothing is kept after a call returns.
#pragma once

#include <cstddef>
#include <cstdint>

// One hash bucket: the last 16 positions (offsets within the block being compressed) whose
// first three bytes hashed here, filled cyclically.
struct qlz_hash_compress {
    uint32_t offset[16];
};

// Compressor scratch state. Its contents on entry do not matter: every call clears the
// 4096 counters (4 KB) and reads a slot only after writing it during the same call. It
// needs no initialisation and may be reused for any number of calls. What the slots hold
// after a call is the compressor's own affair: for blocks of up to 64 KiB it keeps links
// between earlier positions of the same hash in the slot area instead of the buckets (the
// candidates, and so the block, are the same).
struct qlz_state_compress {
    uint32_t stream_counter;
    qlz_hash_compress hash[4096];
    uint8_t hash_counter[4096];
};
static_assert(sizeof(qlz_state_compress) == 266244);

// Decompressor state: kept for the interface's shape; holds no history.
struct qlz_state_decompress {
    uint32_t stream_counter;
};

// Compresses `size` bytes at `source` into one block at the start of `destination`, using
// `state` as scratch. `source` is only read; `destination` must provide B(size) writable
// bytes (see above) and must not overlap `source`. Returns the block length (header
// included, at least 12 and at most B(size)), or 0 when `size` is 0 or above 0xFFFFFE6F:
// then nothing is written and `state` is untouched. Inputs that do not compress give a
// stored block, never a failure. For inputs of 1 to 4 bytes the returned length counts a
// 9-byte body of which only 5 to 8 bytes are written; the others keep what `destination`
// held. Past the returned length the room up to B(size) is scratch: its bytes may change.
// `state->stream_counter` is 0 afterwards. Cannot fail otherwise.
uint32_t qlz_compress(const void* source, void* destination, uint32_t size,
                      qlz_state_compress* state);

// B(n) in a form for constant expressions (array sizes, static_assert): the room
// qlz_compress needs in its destination for `n` input bytes. Evaluates `n` more than once;
// any unsigned integer type works, and no overflow occurs for n below SIZE_MAX - 9.
#define QLZ_COMPRESS_BOUND(n)                                                                \
    ((n) >= 512 ? static_cast<size_t>(n) + 9                                                 \
                : static_cast<size_t>(((n) < 216 ? 3 : 9) + ((n) + 4 * (((n) + 30) / 31) < 9 \
                                                                 ? 9                         \
                                                                 : (n) + 4 * (((n) + 30) / 31))))

// Returns B(size), the room qlz_compress needs in its destination for `size` input bytes
// (see above): size + 9 from 512 bytes on, so every block fits. For the sizes qlz_compress
// refuses (0 and above 0xFFFFFE6F) it is still the formula's value (12 for 0), though such
// calls write nothing. `size` must be below SIZE_MAX - 9. Pure; cannot fail.
size_t qlz_compress_bound(size_t size);

// Decompresses the block at `source` into `destination` and returns the input length n from
// its header; `state->stream_counter` is set to 0. UNGUARDED: the block must be one that
// qlz_compress made (or one qlz_decompress_safe accepted), `destination` must have room
// for n bytes, and the source must be whole. A damaged block may make it read or write
// outside the buffers; use qlz_decompress_safe for anything from outside.
uint32_t qlz_decompress(const void* source, void* destination, qlz_state_decompress* state);

// Header length of the block at `source`: 9 when bit 1 of its flag byte is set, else 3.
// Reads byte 0 only.
uint32_t qlz_size_header(const void* source);

// Block length recorded in the header at `source` (header included): byte 1, or bytes 1-4
// of a long header. Reads at most the first 5 bytes; does not check them.
uint32_t qlz_size_compressed(const void* source);

// Input length n recorded in the header at `source`: byte 2, or bytes 5-8 of a long
// header. Reads at most the first 9 bytes; does not check them.
uint32_t qlz_size_decompressed(const void* source);

// Returns the codec setting numbered `setting`: 0 level (3), 1 size of qlz_state_compress
// (266244), 2 size of qlz_state_decompress (4), 3 streaming buffer (0), 6 reader guards
// against damage (0: qlz_decompress does not), 7-9 version 1.5.0; -1 for every other
// number, negative ones included.
int qlz_get_setting(int setting);

// Result of qlz_decompress_safe.
enum qlz_status : int {
    QLZ_OK = 0,
    QLZ_BAD_FLAG,                // flag byte is not a level-3 block without history
    QLZ_HEADER_TRUNCATED,        // fewer bytes than the header needs
    QLZ_BLOCK_LENGTH_MISMATCH,   // block length field differs from the bytes given
    QLZ_BAD_INPUT_LENGTH,        // input length 0, or not the header form it implies
    QLZ_CAPACITY_EXCEEDED,       // input length larger than the destination
    QLZ_STORED_LENGTH_MISMATCH,  // stored block not exactly header plus input length
    QLZ_BODY_TOO_SHORT,          // compressed body below the 9-byte minimum
    QLZ_CONTROL_WORD_PAST_END,   // a control word needed beyond the block end
    QLZ_BAD_CONTROL_WORD,        // no end marker, or items marked beyond the output end
    QLZ_ENCODING_PAST_END,       // a match encoding runs past the block end
    QLZ_LITERAL_PAST_END,        // a literal needed beyond the block end
    QLZ_BAD_DISTANCE,            // distance below 3 or above 131070
    QLZ_DISTANCE_BEFORE_START,   // match reaches before the start of the output
    QLZ_BAD_MATCH_LENGTH,        // match length above 255
    QLZ_MATCH_PAST_END,          // match covers the last 4 output bytes or starts in the last 10
    QLZ_TRAILING_BYTES,          // bytes left in the block after the last item
};

// Bounds-checked reader for blocks from outside (damaged or hostile input). Reads at most
// `source_size` bytes at `source` and writes at most `capacity` bytes at `destination`
// (the buffers must not overlap). A block is accepted only when it is well formed: the
// flag byte is 0x4C-0x4F, the block length field equals `source_size`, the header form
// fits the input length n (short for 1-215, long for 216 and more), n <= `capacity`; a
// stored block holds exactly n body bytes; a compressed body holds whole groups whose
// control words carry their end marker and no item bits past the output's end, every
// distance is 3-131070 and within the output written so far, every length is at most 255,
// no match starts in the last 10 output positions or covers any of the last 4, and the
// body ends with the last item (or, when that is fewer than 9 bytes, is exactly 9 bytes; the
// unused minimum-body bytes may hold anything). Every block qlz_compress makes is
// accepted, and the output is then the same as qlz_decompress gives.
// On success returns QLZ_OK and sets *decompressed_size to n; the first n bytes of
// `destination` hold the output. On failure returns the first fault found and sets
// *fault_offset to its byte offset within the block (the field or item at fault, or
// `source_size` when bytes ran out); `destination` may then hold partial output, which
// must be ignored. Either out-pointer may be null. `source` may be null when `source_size`
// is 0, `destination` when `capacity` is 0. Allocates nothing.
qlz_status qlz_decompress_safe(const void* source, size_t source_size, void* destination,
                               size_t capacity, size_t* decompressed_size, size_t* fault_offset);

// A short English phrase for `status` (static text; never null). Unknown values give
// "unknown status".
const char* qlz_status_text(qlz_status status);
