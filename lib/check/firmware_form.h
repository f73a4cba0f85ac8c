// Recognising a firmware that is not the raw bytes for flash.
//
// quilver and tarvik take a firmware file byte for byte. An ELF file or a HEX text given by
// mistake is packaged as it is, and the device then runs the file's container instead of
// the program; objcopy makes the raw image from either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/error/fault.h"

namespace sorva_core {

enum class FirmwareForm {
    raw,   // nothing else recognised: taken to be the bytes for flash
    elf,   // starts with 7f 45 4c 46
    ihex,  // Intel HEX text: ':' and a record of hexadecimal digits
    srec,  // Motorola S-record text: 'S', a record type digit and hexadecimal digits
};

// The form of a firmware whose first `n` bytes are at `data` (null allowed for 0). Only the
// start of the first line is looked at (at most 64 bytes): a text record must consist of
// hexadecimal digits up to a line end or up to the end of the bytes given, so the first 34
// bytes of a file, all a plan reads, are enough. Pure; cannot fail.
FirmwareForm firmware_form(const uint8_t* data, size_t n);

// The warning's code for a form other than raw (Fault::none for raw).
Fault firmware_form_fault(FirmwareForm form);

// What the form is, as said of a file ("starts like an ELF file (7f 45 4c 46)", "is Intel
// HEX text"), and the command that makes the raw image from it ("objcopy -O binary
// FILE.elf FILE.bin"); both empty for raw.
const char* firmware_form_what(FirmwareForm form);
const char* firmware_form_command(FirmwareForm form);

// The warning for a firmware of that form, for example "the firmware starts like an ELF
// file (7f 45 4c 46): quilver packages it as raw bytes, so the device would get the ELF file
// itself; make the raw image with objcopy -O binary FILE.elf FILE.bin". Empty for raw.
std::string firmware_form_warning(FirmwareForm form);

}  // namespace sorva_core
