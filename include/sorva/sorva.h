// The sorva library: every job of the firmware tool chain, in process.
//
//   package.h    build a package, read its header, verify and unpack it
//   block_crc.h  encode, decode and check the block-CRC form
//   image.h      load and plan a configuration, assemble and check its images, flash maps
//   scan.h       scan a dump; Intel HEX and S-records
//   api.h        sorva::Error and its fault codes, outcomes, checks, CRC-32 and FNV-1a
#pragma once

#include "sorva/api.h"
#include "sorva/block_crc.h"
#include "sorva/image.h"
#include "sorva/package.h"
#include "sorva/scan.h"
#include "sorva/signature.h"
