// Monitor records: a 1,368-byte snapshot of a channel's gain computer,
// thermal and resonance state, appended whole to the channel's monitor file
// every monitor_interval blocks (signal path) or frames (feedback path).
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/src/kernels/fixed_point.h"

// Decides from the channel's block or frame counter whether a record is due, copies the state into
// the channel's own buffer and appends that buffer to the monitor stream. The write happens on the
// calling thread, and a failed one is rolled back so that the file stays a plain sequence of
// equal-sized records. The assertions fix the layout at build time, since the struct's bytes are
// the file format.
static_assert(sizeof(ISC_MONITOR_RECORD) == ISC_MONITOR_RECORD_SIZE, "monitor record");
static_assert(offsetof(ISC_MONITOR_RECORD, block_counter) == 20, "block counter");
static_assert(offsetof(ISC_MONITOR_RECORD, gain_computer) == 36, "gain computer");
static_assert(offsetof(ISC_MONITOR_RECORD, next_ramp_start) == 140, "ramp start");
static_assert(offsetof(ISC_MONITOR_RECORD, thermal_gain) == 168, "thermal gain");
static_assert(offsetof(ISC_MONITOR_RECORD, steady_tone_flag) == 192, "steady tone");
static_assert(offsetof(ISC_MONITOR_RECORD, ramping_flag) == 216, "ramping flag");
static_assert(offsetof(ISC_MONITOR_RECORD, zero_220) == 220, "zero words");
static_assert(offsetof(ISC_MONITOR_RECORD, version) == 320, "version");
static_assert(offsetof(ISC_MONITOR_RECORD, impedance) == 328, "impedance");
static_assert(offsetof(ISC_MONITOR_RECORD, model_spectrum) == 848, "model spectrum");
// Two 13-word traces fill the 104 bytes from offset 36 to 140. A field added to LimiterTrace would
// otherwise overrun next_ramp_start.
static_assert(sizeof(smart_amp::LimiterTrace) * 2 == sizeof(ISC_MONITOR_RECORD::gain_computer), "26 words");

namespace smart_amp {
namespace {

// Multiplies by 256, so a flag of 1 is stored as 256 and a resistance of 8192 as 2,097,152. Only
// magnitudes below 2^23 fit, which long-running counters can exceed.
int32_t shifted(int32_t v) { return wshl(v, 8); }

void fill_record(ISC_MONITOR_RECORD& r, const isc_channel_state& s) {
  // Clears padding, the zero words and the unused end of the version field, so no bytes of an
  // earlier record reach the file.
  memset(&r, 0, sizeof(r));
  r.magic = 0x12345678;
  r.resistance = shifted(s.fb.resistance);
  r.temperature = shifted(s.fb.temperature);
  r.final_gain = s.gain.final_gain;
  r.adaptation_result = s.est.adaptation_result;
  r.block_counter = shifted(s.sig.block_counter);
  r.hold_counter = shifted(s.gain.hold_counter);
  r.silence_flag = shifted(s.gain.silence);
  r.hold_expired_flag = shifted(s.gain.hold_expired);
  memcpy(r.gain_computer, &s.gain.volt, sizeof(LimiterTrace));
  memcpy(r.gain_computer + 13, &s.gain.excursion, sizeof(LimiterTrace));
  r.next_ramp_start = s.gain.prev_final_gain;
  r.frame_counter = shifted(s.fb.frame_counter);
  r.temperature_rise = shifted(s.fb.temperature_rise);
  r.previous_temperature = shifted(s.fb.prev_temperature);
  r.resonance = shifted(s.est.f0);
  r.raw_resonance = shifted(s.est.raw_f0);
  r.resonance_changed = shifted(s.est.f0_changed);
  r.thermal_gain = s.gain.thermal_gain;
  r.thermal_factor = s.gain.thermal_factor;
  r.antires_q = s.para.antires_q;
  r.antires_gain = s.para.antires_gain;
  r.temp_current_acc = s.fb.temp_current_acc;
  r.temp_voltage_acc = s.fb.temp_voltage_acc;
  r.steady_tone_flag = shifted(s.tone.steady);
  r.damage_flag = shifted(s.fb.damage);
  r.postfilter_flag = shifted(s.post.on);
  r.battery_mv = shifted(s.battery.applied_mv);
  r.resonance_high = shifted(s.model.res_high_now);
  r.resonance_low = shifted(s.model.res_low_now);
  // Stored as a plain 0 or 1, unlike the shifted flags above.
  r.ramping_flag = static_cast<int16_t>(s.gain.ramping);
  memcpy(r.version, "180702", 6);
  // The sizes come from the record, so the source arrays must be at least as long: 65 complex bins
  // of two 32-bit words, 520 bytes each.
  memcpy(r.impedance, s.est.impedance, sizeof(r.impedance));
  memcpy(r.model_spectrum, s.model.spectrum, sizeof(r.model_spectrum));
}

// One record, whole or not at all: a short write is cut back off the file.
bool append_record(FILE* f, const ISC_MONITOR_RECORD& r) {
  off_t before = ftello(f);
  if (fwrite(&r, sizeof(r), 1, f) == 1 && fflush(f) == 0) return true;
  clearerr(f);
  // Seeking back matters as much as truncating: without it the next record would start past the
  // cut and leave a gap. If only the truncation fails, the next record still overwrites the
  // leftovers. An unseekable stream has no known position and is left alone.
  if (before >= 0 && fseeko(f, before, SEEK_SET) == 0 && ftruncate(fileno(f), before) != 0) clearerr(f);
  return false;
}

}  // namespace
}  // namespace smart_amp

using namespace smart_amp;

extern "C" int algopara_monitor_enable_ISC(ISC_CHANNEL* ch) {
  if (!ch || !ch->state || !ch->monitor_buf) return -1;
  const isc_channel_state& s = *ch->state;
  int32_t mode = s.para.monitor_mode;
  // Any other mode gives -1, which only an interval of 1 divides.
  int32_t count = mode == 3 ? s.sig.block_counter : mode == 1 ? s.fb.frame_counter : -1;
  if (!ch->monitor_file) {
    printf("Error (ISC): No monitor file input.\n");
    fflush(stdout);
    return -1;
  }
  int32_t interval = s.para.monitor_interval;
  // An interval below 1 turns records off and keeps the remainder from dividing by zero. An
  // interval of 50 writes at counts 50, 100 and so on.
  if (interval < 1 || count % interval != 0) return 0;
  fill_record(*ch->monitor_buf, s);
  if (!append_record(ch->monitor_file, *ch->monitor_buf)) {
    printf("Error (ISC): Can not open monitor file\n");
    fflush(stdout);
    return -1;
  }
  return 0;
}
