#include "lib/check/firmware_form.h"

#include <algorithm>

namespace sorva_core {

namespace {

bool is_hex_digit(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A text record: `lead` already matched, then hexadecimal digits to a line end or to the
// end of the bytes looked at, at least `min_digits` of them.
bool text_record(const uint8_t* data, size_t n, size_t lead, size_t min_digits) {
    // A record longer than 64 bytes still matches if the bytes up to that limit are digits.
    const size_t look = std::min<size_t>(n, 64);
    size_t digits = 0, i = lead;
    for (; i < look && is_hex_digit(data[i]); ++i) ++digits;
    // Running out of bytes counts as a line end, since a caller may pass just the start of a file.
    // Testing `i == look` first also keeps data[i] inside the bytes given.
    const bool line_end = i == look || data[i] == '\r' || data[i] == '\n';
    return line_end && digits >= min_digits;
}

}  // namespace

FirmwareForm firmware_form(const uint8_t* data, size_t n) {
    // The length is tested before a byte is read, here and below, so null with a length of 0 comes
    // out as raw.
    if (n >= 4 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' && data[3] == 'F')
        return FirmwareForm::elf;
    // ":LLAAAATTCC" is the shortest Intel HEX record, "SDLLAAAACC" the shortest S-record.
    if (n >= 11 && data[0] == ':' && text_record(data, n, 1, 10))
        return FirmwareForm::ihex;
    // The type digit belongs to the lead and is not counted: "S1" needs 8 more digits to match.
    if (n >= 10 && data[0] == 'S' && data[1] >= '0' && data[1] <= '9' &&
        text_record(data, n, 2, 8)) {
        return FirmwareForm::srec;
    }
    return FirmwareForm::raw;
}

Fault firmware_form_fault(FirmwareForm form) {
    switch (form) {
        case FirmwareForm::elf:
            return Fault::firmware_elf;
        case FirmwareForm::ihex:
            return Fault::firmware_ihex;
        case FirmwareForm::srec:
            return Fault::firmware_srec;
        case FirmwareForm::raw:
            break;
    }
    return Fault::none;
}

const char* firmware_form_what(FirmwareForm form) {
    switch (form) {
        case FirmwareForm::elf:
            return "starts like an ELF file (7f 45 4c 46)";
        case FirmwareForm::ihex:
            return "is Intel HEX text";
        case FirmwareForm::srec:
            return "is Motorola S-record text";
        case FirmwareForm::raw:
            break;
    }
    return "";
}

const char* firmware_form_command(FirmwareForm form) {
    switch (form) {
        case FirmwareForm::elf:
            return "objcopy -O binary FILE.elf FILE.bin";
        case FirmwareForm::ihex:
            return "objcopy -I ihex -O binary FILE.hex FILE.bin";
        case FirmwareForm::srec:
            return "objcopy -I srec -O binary FILE.srec FILE.bin";
        case FirmwareForm::raw:
            break;
    }
    return "";
}

std::string firmware_form_warning(FirmwareForm form) {
    if (form == FirmwareForm::raw)
        return {};
    return std::string("the firmware ") + firmware_form_what(form) +
           ": quilver packages it as raw bytes, so the device would get the file itself, not "
           "the program in it; make the raw image with " +
           firmware_form_command(form);
}

}  // namespace sorva_core
