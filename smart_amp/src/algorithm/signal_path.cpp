// The per-block chain of one channel: tone detection, bass, equaliser, the
// look-ahead delay line, the decimated speaker model, the gain computer, and
// the post filter, low-cut and pilot tone applied in place to the block that
// leaves the delay line.
#include <string.h>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/battery.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/src/kernels/fixed_point.h"

namespace smart_amp {
namespace {

// Both branches fill eq_out, because delay() and speaker_model() read it whether or not the
// equaliser is on. Zero sections is a permitted setting and takes the copy.
void equalise(isc_channel_state& s) {
  SignalPathState& g = s.sig;
  if (s.para.eq_enable == 1 && s.para.eq_sections >= 1)
    ARM_biquad_vec_64_ISC_asm(g.bass_out, g.eq_out, g.eq_state, g.eq_coefs, kBlock, s.para.eq_sections, 22);
  else
    memcpy(g.eq_out, g.bass_out, sizeof(g.eq_out));
}

// The history keeps D + 1 blocks, oldest first: the newest block goes last.
void delay(SignalPathState& g) {
  // Source and destination overlap, hence memmove. With delay_samples 0 nothing moves and the new
  // block lands at index 0, so it leaves in the same call.
  memmove(g.signal_history, g.signal_history + kBlock, sizeof(int32_t) * g.delay_samples);
  memcpy(g.signal_history + g.delay_samples, g.eq_out, sizeof(g.eq_out));
}

void speaker_model(isc_channel_state& s) {
  SignalPathState& g = s.sig;
  ARM_fir_decim_ISC_asm(g.eq_out, g.decim_out, g.decim_state, g.decim_coefs, 4, kModelBlock, s.para.decim_taps, 22);
  bool configured = s.model.res_high_now == 1 || s.model.res_high_prev == 1;
  // Either flag is enough to select the configured taps; the other set is used only when neither
  // is 1.
  const int32_t* taps = configured ? s.model.taps_configured : s.model.taps;
  ARM_fir_vec_ISC_asm(g.decim_out, g.model_out, g.model_fir_state, taps, kModelBlock, kModelTaps, 22);
  // This history shifts by one model block per call, in step with the shift of the signal history
  // in delay().
  memmove(g.model_history, g.model_history + kModelBlock, sizeof(int32_t) * g.delay_model_samples);
  for (int i = 0; i < kModelBlock; ++i)
    g.model_history[g.delay_model_samples + i] = smulls(g.model_out[i], s.para.model_gain, 10);
}

void low_cut(isc_channel_state& s) {
  if (s.model.res_low_now != 1 && s.model.res_low_prev != 1) return;
  int32_t* block = s.sig.signal_history;
  ARM_biquad_vec_64_ISC_asm(block, block, s.lowcut.state, s.lowcut.coefs, kBlock, 1, 22);
}

}  // namespace
}  // namespace smart_amp

using namespace smart_amp;

// The block is filtered before the table is added, so the tone itself does not pass through this
// filter. The phase is kept between calls, which makes the tone continue across blocks.
extern "C" int pilot_tone_ISC(ISC_CHANNEL* ch) {
  if (!ch || !ch->state) return -1;
  PilotState& p = ch->state->pilot;
  int32_t* block = ch->state->sig.signal_history;
  ARM_biquad_vec_64_ISC_asm(block, block, p.state, p.coefs, kBlock, 1, 22);
  // The vector add needs kBlock entries in a row: at the largest phase allowed here it ends on the
  // last table entry, and the modulo then restarts at 0.
  if (p.phase <= kPilotTable - kBlock) {
    ARM_vecvadd_ISC_asm(block, p.table + p.phase, block, kBlock);
    p.phase = (p.phase + kBlock) % kPilotTable;
    return 0;
  }
  // The table ends inside this block, so the phase wraps sample by sample.
  for (int k = 0; k < kBlock; ++k) {
    block[k] = wadd(block[k], p.table[p.phase]);
    p.phase = (p.phase + 1) % kPilotTable;
  }
  return 0;
}

extern "C" int sigpath_proc_enable_ISC(ISC_CHANNEL* ch, const int32_t* in, int32_t* out) {
  if (!ch || !ch->state || !in || !out) return -1;
  isc_channel_state& s = *ch->state;
  const ISC_PARA_BLOCK& p = s.para;
  if (p.tone_detect_enable == 1) tone_dect_ISC(ch, in);
  if (p.bass_enable == 1) BassEn_enable(ch, in, s.sig.bass_out);
  else memcpy(s.sig.bass_out, in, sizeof(s.sig.bass_out));
  // The order matters from here: eq_out must be ready before it is delayed and modelled, and the
  // pilot tone is added after the low-cut so that the low-cut does not filter it.
  equalise(s);
  delay(s.sig);
  speaker_model(s);
  gain_proc_ISC(ch);
  if (p.postfilter_enable == 1) postfilter_ISC(ch);
  low_cut(s);
  if (p.pilot_enable == 1) pilot_tone_ISC(ch);
  memcpy(out, s.sig.signal_history, sizeof(int32_t) * kBlock);
  return 0;
}

extern "C" int sigpath_proc_1ch_ISC(ISC_CHANNEL* ch, const int32_t* in, int32_t* out) {
  if (!ch || !ch->state || !in || !out) return -1;
  isc_channel_state& s = *ch->state;
  // Bypassed blocks are counted too, and the battery voltage is applied before the bypass is
  // decided.
  ++s.sig.block_counter;
  if (s.para.battery_enable == 1) apply_battery_voltage(s, battery_voltage_mv());
  if (s.para.sigpath_enable != 1) {
    memmove(out, in, sizeof(int32_t) * kBlock);
    return 0;
  }
  sigpath_proc_enable_ISC(ch, in, out);
  if (s.para.monitor_mode == 3) algopara_monitor_enable_ISC(ch);
  return 0;
}

extern "C" int sigpath_proc_ISC(ISC_HANDLE* h, const int32_t* in, int32_t* out, int index) {
  // The index is checked against both bounds before it is used to read the channel pointer.
  if (!h || index < 0 || index >= h->channel_count || index >= ISC_MAX_CHANNELS || !h->channels[index]) return -1;
  return sigpath_proc_1ch_ISC(h->channels[index], in, out);
}

extern "C" int sigpath_proc_mono_ISC(ISC_HANDLE* h, const int32_t* in, int32_t* out) {
  return sigpath_proc_ISC(h, in, out, 0);
}

extern "C" int sigpath_proc_stereo_ISC(ISC_HANDLE* h, const int32_t* in0, int32_t* out0, const int32_t* in1,
                                       int32_t* out1) {
  // Both channels run even if the first fails; the first channel's error takes precedence in the
  // result.
  int rc = sigpath_proc_ISC(h, in0, out0, 0);
  int rc1 = sigpath_proc_ISC(h, in1, out1, 1);
  return rc != 0 ? rc : rc1;
}
