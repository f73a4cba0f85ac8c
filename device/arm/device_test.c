/* The test program on the emulated device: reads the packages embedded in its image in
 * pieces of changing sizes, as a radio delivers them, and checks the embedded block-CRC
 * partition as a boot loader reads flash; prints for each the FNV-1a and CRC-32 of the
 * firmware handed out and the verdict, in the lines the host's reference program prints for
 * the same inputs. The signed packages are checked with mbedTLS, compiled for the device,
 * through the reader's port, its allocator working in a static buffer. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <mbedtls/memory_buffer_alloc.h>

#include "semihost.h"
#include "zox_reader.h"
#include "zr_mbedtls.h"

extern const uint8_t good_package[], good_package_end[];
extern const uint8_t damaged_package[], damaged_package_end[];
extern const uint8_t partition[], partition_end[];
extern const uint8_t signed_package[], signed_package_end[];
extern const uint8_t tampered_package[], tampered_package_end[];
extern const uint8_t otherkey_package[], otherkey_package_end[];
extern const uint8_t trusted_key[65];

/* The counter of the firmware the device runs: older packages are refused. */
#define MIN_COUNTER 3

/* mbedTLS's allocator works in this buffer, painted (after the allocator's start cleared it
 * and wrote its first header) before the signed reads so that the part verifications used
 * shows. */
#define HEAP_SIZE 4096u
#define PAINT 0xA5u
static unsigned char crypto_heap[HEAP_SIZE];
static zr_mbedtls port_state;

/* The key and IV the packages were built with (quilver -k and -i). */
static const uint8_t key[32] = "0123456789abcdef0123456789abcdef";
static const uint8_t iv[16] = "fedcba9876543210";

static zr_reader reader; /* in .bss: the test's stack stays small */
static zr_partition check;

struct seen {
    uint32_t crc;
    uint32_t next;
    int in_order;
};

static int take(void* user, uint32_t offset, const uint8_t* bytes, size_t n) {
    struct seen* s = (struct seen*)user;
    if (offset != s->next)
        s->in_order = 0;
    s->crc = zr_crc32(s->crc, bytes, n);
    s->next += (uint32_t)n;
    return 0;
}

static char* put_text(char* p, const char* text) {
    while (*text != 0) *p++ = *text++;
    return p;
}

static char* put_hex(char* p, uint32_t v) {
    int shift;
    p = put_text(p, "0x");
    for (shift = 28; shift >= 0; shift -= 4) *p++ = "0123456789abcdef"[(v >> shift) & 0xFu];
    return p;
}

static char* put_decimal(char* p, uint32_t v) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = (char)('0' + v % 10u);
        v /= 10u;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

/* Prints the line the host's reference program prints for the same input. */
static void print_verdict(const char* name, const zr_result* result, uint32_t crc, int signature) {
    char line[160];
    char* p = line;
    p = put_text(p, name);
    p = put_text(p, ": fnv1a ");
    p = put_hex(p, result->firmware_hash);
    p = put_text(p, ", crc32 ");
    p = put_hex(p, crc);
    p = put_text(p, ", verdict ");
    p = put_text(p, zr_status_name(result->status));
    p = put_text(p, " at ");
    p = put_decimal(p, result->offset);
    if (signature) {
        p = put_text(p, ", key ");
        p = put_decimal(p, result->key);
        p = put_text(p, ", counter ");
        if (result->counter < 0)
            *p++ = '-';
        p = put_decimal(
            p, result->counter < 0 ? 0u - (uint32_t)result->counter : (uint32_t)result->counter);
    }
    p = put_text(p, "\n");
    *p = 0;
    semihost_write(line);
}

/* Pseudo-random piece sizes of 1 to 1500 bytes, the same in every run. */
static uint32_t next_piece(uint32_t* state) {
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    return 1 + *state % 1500u;
}

/* Reads one package (with `signing`, its blocks too); returns 0 when the reader behaved
 * (whatever its verdict). */
static int read_package(const char* name, const uint8_t* begin, const uint8_t* end,
                        const zr_signing* signing) {
    struct seen s = {0, 0, 1};
    zr_sink sink = {NULL, take, NULL, NULL};
    zr_result result;
    const uint32_t size = (uint32_t)(end - begin);
    uint32_t at = 0, rand = 2463534242u;
    sink.user = &s;
    zr_begin_signed(&reader, &sink, key, iv, signing);
    while (at < size) {
        uint32_t n = next_piece(&rand);
        if (n > size - at)
            n = size - at;
        zr_feed(&reader, begin + at, n);
        at += n;
    }
    zr_end(&reader, &result);
    print_verdict(name, &result, s.crc, signing != NULL);
    return s.in_order && s.next == result.firmware_size ? 0 : 1;
}

/* Checks the partition as a boot loader reads it from flash: the header form at its end
 * first, then the partition from its start. */
static int check_partition(const char* name, const uint8_t* begin, const uint8_t* end) {
    struct seen s = {0, 0, 1};
    zr_sink sink = {NULL, take, NULL, NULL};
    zr_result result;
    const uint32_t size = (uint32_t)(end - begin);
    uint32_t at = 0, rand = 88675123u;
    zr_status st;
    sink.user = &s;
    st = zr_partition_begin(&check, &sink, size, begin + (size - ZR_PARTITION_HEADER_FORM));
    while (st == ZR_MORE && at < size - ZR_PARTITION_HEADER_FORM) {
        uint32_t n = next_piece(&rand);
        if (n > size - ZR_PARTITION_HEADER_FORM - at)
            n = size - ZR_PARTITION_HEADER_FORM - at;
        st = zr_partition_feed(&check, begin + at, n);
        at += n;
    }
    zr_partition_end(&check, &result);
    print_verdict(name, &result, s.crc, 0);
    return s.in_order && s.next == result.firmware_size ? 0 : 1;
}

static void print_number(const char* what, uint32_t n) {
    char line[64];
    char* p = line;
    p = put_text(p, what);
    p = put_text(p, " ");
    p = put_decimal(p, n);
    p = put_text(p, " bytes\n");
    *p = 0;
    semihost_write(line);
}

/* The deepest the stack went below `from` since it was painted. */
static uint32_t stack_used(const uint8_t* low, const uint8_t* from) {
    const uint8_t* q = low;
    while (q < from && *q == PAINT) ++q;
    return (uint32_t)(from - q);
}

extern uint8_t __bss_end;

int main(void) {
    zr_crypto port;
    zr_signing signing;
    uint32_t heap_used;
    uintptr_t sp;
    uint8_t* low;
    uint8_t* from;
    int bad;
    /* The free RAM between the data and the stack (what memset needs of it left aside),
     * painted for the stack's high water. */
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    low = &__bss_end;
    from = (uint8_t*)(sp - 64u);
    bad = read_package("good.zox", good_package, good_package_end, NULL);
    bad |= read_package("damaged.zox", damaged_package, damaged_package_end, NULL);
    bad |= check_partition("partition.bin", partition, partition_end);

    mbedtls_memory_buffer_alloc_init(crypto_heap, sizeof crypto_heap);
    memset(crypto_heap + 64, PAINT, sizeof crypto_heap - 64);
    memset(low, PAINT, (size_t)(from - low));
    signing.crypto = zr_mbedtls_port(&port, &port_state);
    signing.keys = (const uint8_t(*)[65])trusted_key;
    signing.key_count = 1;
    signing.min_counter = MIN_COUNTER;
    signing.required = 1;
    bad |= read_package("signed.zox", signed_package, signed_package_end, &signing);
    bad |= read_package("tampered.zox", tampered_package, tampered_package_end, &signing);
    bad |= read_package("otherkey.zox", otherkey_package, otherkey_package_end, &signing);
    for (heap_used = HEAP_SIZE; heap_used > 0 && crypto_heap[heap_used - 1] == PAINT; --heap_used) {
    }
    print_number("context", (uint32_t)sizeof(zr_reader));
    print_number("crypto heap buffer", HEAP_SIZE);
    print_number("crypto heap", heap_used);
    print_number("signed read stack", stack_used(low, from));
    print_number("crypto state", (uint32_t)sizeof port_state);
    return bad;
}
