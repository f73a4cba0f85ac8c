// Firmware files that are not the raw bytes for flash.
#include "lib/check/firmware_form.h"

#include <gtest/gtest.h>

#include <string>

namespace sorva_core {
namespace {

TEST(FirmwareForm, RecognisedByTheFirstBytes) {
    struct Case {
        std::string bytes;
        FirmwareForm form;
    };
    const Case cases[] = {
        {std::string("\x7f"
                     "ELF\x02\x01\x01",
                     7),
         FirmwareForm::elf},
        {":020000040800F2\r\n:10000000", FirmwareForm::ihex},
        {":10000000214601360121470136007EFE09D2", FirmwareForm::ihex},  // cut, as a plan reads
        {"S00F000068656C6C6F202020202000003C\n", FirmwareForm::srec},
        {"S1130000285F245F2212226A000424290008237C", FirmwareForm::srec},
        {":0200", FirmwareForm::raw},          // too short for a record
        {":02000004080G", FirmwareForm::raw},  // not hexadecimal
        {"SORVA-BOOT", FirmwareForm::raw},
        {std::string("\x7f"
                     "EL",
                     3),
         FirmwareForm::raw},
        {"", FirmwareForm::raw},
    };
    for (const Case& c : cases) {
        const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(firmware_form(p, c.bytes.size()), c.form) << c.bytes;
        EXPECT_EQ(firmware_form_warning(c.form).empty(), c.form == FirmwareForm::raw);
    }
    EXPECT_NE(firmware_form_warning(FirmwareForm::elf).find("objcopy -O binary"),
              std::string::npos);
}

}  // namespace
}  // namespace sorva_core
