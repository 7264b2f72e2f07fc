// The project's own tuning presets for parameter blocks. Every value is the
// project's choice; presets.cpp says where each number comes from.
#pragma once

#include <string>
#include <vector>

#include "smart_amp/params/param_block.h"
#include "smart_amp/reference/reference.h"

namespace smart_amp_test {

// "transparent", "limiter", "pilot", "full".
std::vector<std::string> preset_names();
// Throws std::invalid_argument for an unknown name.
ParamBlock preset(const std::string& name);

// The reference micro-speaker of the presets (f0 800 Hz, Q 3), and its
// impedance as 65 bins at fs / 4 of a 128-point transform in Q22 ohms.
smart_amp_ref::Speaker reference_speaker(double f0 = 800.0);
std::vector<int32_t> impedance_bins(const smart_amp_ref::Speaker& spk, int fs);

}  // namespace smart_amp_test
