/* Output and exit of the test program through the debugger (QEMU's semihosting): the board
 * needs no UART driver. */
#ifndef SEMIHOST_H
#define SEMIHOST_H

/* Writes the zero-terminated `text` to the emulator's standard output. */
void semihost_write(const char* text);

/* Ends the emulation: status 0 as success, anything else as failure. Does not return. */
void semihost_exit(int status);

#endif
