// The process-wide battery voltage and its rescale of a channel's voltage
// scale.
#pragma once

#include <stdint.h>

struct isc_channel_state;

namespace smart_amp {

// The battery voltages, in millivolts, that rescale the voltage scale.
constexpr int32_t kMinBatteryMv = 3001;
constexpr int32_t kMaxBatteryMv = 9999;

// The voltage last given to input_battery_voltage_ISC (0 before any).
int32_t battery_voltage_mv();
// 0 applied, 2 outside kMinBatteryMv..kMaxBatteryMv or a scale outside 1..32767, 3 a change
// below 51 mV.
int apply_battery_voltage(isc_channel_state& s, int32_t mv);

}  // namespace smart_amp
