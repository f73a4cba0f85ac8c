/* What a Cortex-M needs before main: the vector table, the copy of initialised data, cleared
 * zero-initialised data; and the semihosting calls the test program reports through. */
#include <stdint.h>
#include <string.h>

#include "semihost.h"

extern uint32_t __stack_top, __data_start, __data_end, __data_load, __bss_start, __bss_end;
int main(void);
void reset_handler(void);

static void fault_handler(void) {
    semihost_write("fault: the processor stopped the test program\n");
    semihost_exit(1);
}

__attribute__((section(".vectors"), used)) static void (*const vectors[16])(void) = {
    (void (*)(void)) & __stack_top, /* initial stack pointer */
    reset_handler,
    fault_handler, /* NMI */
    fault_handler, /* HardFault */
    fault_handler, /* MemManage */
    fault_handler, /* BusFault */
    fault_handler, /* UsageFault */
};

void reset_handler(void) {
    memcpy(&__data_start, &__data_load, (size_t)((uint8_t*)&__data_end - (uint8_t*)&__data_start));
    memset(&__bss_start, 0, (size_t)((uint8_t*)&__bss_end - (uint8_t*)&__bss_start));
    semihost_exit(main());
}

static int semihost_call(int op, const void* arg) {
    register int r0 __asm__("r0") = op;
    register const void* r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

void semihost_write(const char* text) {
    semihost_call(0x04, text); /* SYS_WRITE0 */
}

void semihost_exit(int status) {
    /* SYS_EXIT: the emulator ends with status 0 for "application exit", 1 otherwise. */
    semihost_call(0x18, (const void*)(uintptr_t)(status == 0 ? 0x20026 : 0x20023));
    for (;;) {
    }
}
