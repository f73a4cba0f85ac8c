// What a public Configuration holds: the layout the library's checks read, made once when
// the configuration is loaded and never changed.
#pragma once

#include <string>

#include "lib/config/layout_reader.h"
#include "sorva/image.h"

namespace sorva {

struct Configuration::Impl {
    sorva_core::Layout layout;
};

}  // namespace sorva
