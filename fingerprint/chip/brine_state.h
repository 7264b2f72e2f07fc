// The Brine chip library's table and static state, shared by its control,
// calibration and image units.
#pragma once

#include <stdint.h>

#include "fingerprint/chip/chip_core.h"
#include "fingerprint/chip/fp_chip.h"

namespace fpbrine {

constexpr int kPixels = FPBRINE_ROWS * (FPBRINE_STRIDE - 1);

extern const fpchip::ChipModel kModel;
extern fpchip::ChipState g_state;

}  // namespace fpbrine
