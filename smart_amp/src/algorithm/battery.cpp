// The battery voltage, shared by every handle, scales the voltage limit: a
// lower battery gives a smaller voltage scale, so the same sample reads as a
// larger share of what the amplifier can deliver.
#include "smart_amp/src/algorithm/battery.h"

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/src/kernels/fixed_point.h"

// The caller serialises the calls that touch it (the library has no threads).
extern "C" {
int32_t ISC_BATTERY_VOLTAGE_GOBAL = 0;
}

namespace smart_amp {

int32_t battery_voltage_mv() { return ISC_BATTERY_VOLTAGE_GOBAL; }

int apply_battery_voltage(isc_channel_state& s, int32_t mv) {
  if (mv < kMinBatteryMv || mv > kMaxBatteryMv) return 2;
  int32_t change = mv - s.battery.applied_mv;
  if (change < 51 && change > -51) return 3;
  int32_t volts = div32fs(mv, 1000, 10);
  int32_t scale = div32fs(volts - s.para.battery_offset, s.para.model_gain, 13);
  // The scale is kept in 16 bits: one that does not fit would turn the
  // limiter's divisor negative, so such a voltage is not applied.
  if (scale < 1 || scale > 32767) return 2;
  s.battery.applied_mv = mv;
  s.battery.volt_scale = scale;
  s.k.inv_volt_scale = div32fs(1 << 26, scale, 0);
  return 0;
}

}  // namespace smart_amp

using namespace smart_amp;

extern "C" int input_battery_voltage_ISC(int32_t mv) {
  ISC_BATTERY_VOLTAGE_GOBAL = mv;
  return 0;
}

extern "C" int get_delta_battery_voltage_mv_ISC(int32_t* delta) {
  if (!delta) return -1;
  *delta = 50;
  return 0;
}

extern "C" int set_battery_voltage_ISC(ISC_CHANNEL* ch, int32_t mv) {
  if (!ch || !ch->state) return -1;
  return apply_battery_voltage(*ch->state, mv);
}
