// The speaker-model constants and their recomputation when the resonance
// moves.
#pragma once

#include "smart_amp/src/algorithm/channel_state.h"

namespace smart_amp {

// Every constant of a block that configuration derives.
void derive_constants(DerivedConstants& k, const ISC_PARA_BLOCK& p);
// The resonance bin and the model's averaging range and factor.
void set_averaging_range(DerivedConstants& k, int32_t b0);

}  // namespace smart_amp
