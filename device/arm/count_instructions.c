/* Counts the instructions a Cortex-M3 program executes, on Unicorn (M-profile, Thumb-2): a
 * count that is the same on every run, where an emulator's clock is not. Runs the flat image
 * of the cost program from its reset vector, with its semihosting output and exit, and
 * prints for each part the instructions executed between the two calls of its mark.
 *
 *   count_instructions IMAGE.bin MARK_ADDRESS      (the address of cost_mark, in hex)
 *
 * Prints "part N: C instructions" per part and the program's own lines; exits 0 when the
 * program exited with success. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <unicorn/unicorn.h>

#define FLASH_SIZE (16u << 20)
#define RAM_BASE 0x20000000u
#define RAM_SIZE (64u << 10)
#define PARTS 32

struct run {
    uint64_t count;
    uint64_t mark;
    uint64_t started[PARTS];
    uint64_t spent[PARTS];
    int open[PARTS];
    int status;
};

static void on_code(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
    struct run* r = user;
    (void)size;
    ++r->count;
    if (address == r->mark) {
        uint32_t part = 0;
        uc_reg_read(uc, UC_ARM_REG_R0, &part);
        if (part < PARTS) {
            if (r->open[part])
                r->spent[part] += r->count - r->started[part];
            else
                r->started[part] = r->count;
            r->open[part] = !r->open[part];
        }
    }
}

/* Semihosting, as QEMU gives it: bkpt 0xAB with the operation in r0, its argument in r1. */
static void on_interrupt(uc_engine* uc, uint32_t number, void* user) {
    struct run* r = user;
    uint32_t op = 0, arg = 0, pc = 0;
    uint16_t insn = 0;
    (void)number;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    uc_mem_read(uc, pc, &insn, 2);
    if (insn != 0xBEABu) {
        /* Unicorn may report the bkpt with the pc already past it. */
        uc_mem_read(uc, pc - 2, &insn, 2);
        if (insn != 0xBEABu) {
            fprintf(stderr, "count_instructions: exception %u at 0x%08" PRIx32 "\n", number, pc);
            r->status = 2;
            uc_emu_stop(uc);
            return;
        }
    } else {
        pc += 2;
    }
    uc_reg_read(uc, UC_ARM_REG_R0, &op);
    uc_reg_read(uc, UC_ARM_REG_R1, &arg);
    if (op == 0x04) { /* SYS_WRITE0 */
        char c;
        while (uc_mem_read(uc, arg++, &c, 1) == UC_ERR_OK && c != 0) putchar(c);
    } else if (op == 0x18) { /* SYS_EXIT */
        r->status = arg == 0x20026u ? 0 : 1;
        uc_emu_stop(uc);
        return;
    }
    pc |= 1u;
    uc_reg_write(uc, UC_ARM_REG_PC, &pc);
}

int main(int argc, char** argv) {
    static struct run r;
    uc_engine* uc;
    uc_hook code, intr;
    FILE* f;
    uint8_t* image;
    size_t n;
    uint32_t sp, reset;
    int i;
    if (argc != 3) {
        fprintf(stderr, "usage: count_instructions IMAGE.bin MARK_ADDRESS\n");
        return 2;
    }
    r.mark = strtoull(argv[2], NULL, 16) & ~1ull;
    image = calloc(FLASH_SIZE, 1);
    f = fopen(argv[1], "rb");
    if (image == NULL || f == NULL) {
        fprintf(stderr, "count_instructions: %s: cannot read\n", argv[1]);
        return 2;
    }
    n = fread(image, 1, FLASH_SIZE, f);
    fclose(f);
    if (n < 8 || uc_open(UC_ARCH_ARM, UC_MODE_THUMB | UC_MODE_MCLASS, &uc) != UC_ERR_OK) {
        fprintf(stderr, "count_instructions: cannot start the engine\n");
        return 2;
    }
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3);
    uc_mem_map(uc, 0, FLASH_SIZE, UC_PROT_READ | UC_PROT_EXEC);
    uc_mem_write(uc, 0, image, n);
    uc_mem_map(uc, RAM_BASE, RAM_SIZE, UC_PROT_READ | UC_PROT_WRITE);
    memcpy(&sp, image, 4);
    memcpy(&reset, image + 4, 4);
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    uc_hook_add(uc, &code, UC_HOOK_CODE, on_code, &r, 1, 0);
    uc_hook_add(uc, &intr, UC_HOOK_INTR, on_interrupt, &r, 1, 0);
    r.status = 3;
    if (uc_emu_start(uc, reset | 1u, 0xFFFFFFFFu, 0, 0) != UC_ERR_OK && r.status == 3) {
        uint32_t pc = 0;
        uc_reg_read(uc, UC_ARM_REG_PC, &pc);
        fprintf(stderr, "count_instructions: the program stopped at 0x%08" PRIx32 "\n", pc);
        return 1;
    }
    for (i = 0; i < PARTS; ++i) {
        if (r.spent[i] != 0)
            printf("part %d: %" PRIu64 " instructions\n", i, r.spent[i]);
    }
    printf("total: %" PRIu64 " instructions\n", r.count);
    uc_close(uc);
    free(image);
    return r.status;
}
