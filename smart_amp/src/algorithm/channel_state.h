// The running state of one channel: the configured parameters, the derived
// constants, and the state of the signal path, the feedback path and the
// optional stages. Configuring a mode clears all of it and sets what the
// mode's parameters give; nothing here is allocated after creation.
#pragma once

#include <stdint.h>

#include "smart_amp/include/smart_amp.h"

namespace smart_amp {

constexpr int kBlock = 20;            // samples per signal block
constexpr int kModelBlock = 5;        // model samples per block (fs / 4)
constexpr int kMaxLookahead = 25;     // blocks
constexpr int kMaxEqSections = 10;
constexpr int kMaxDecimTaps = 64;
constexpr int kMaxPostfilterSections = 4;
constexpr int kMaxToneHistory = 96;   // tone_seg_len * tone_segments
constexpr int kMaxToneSegments = 8;
constexpr int kBins = ISC_SPK_BINS;   // 65 complex bins of a 128-point transform
constexpr int kFftSize = 128;
constexpr int kModelTaps = ISC_MODEL_TAPS;
constexpr int kFrame = 240;           // feedback samples per frame
constexpr int kFrameDecimated = 60;
constexpr int kPilotTable = 1024;
constexpr int32_t kOne = 0x400000;    // 1.0 in Q22

// The words of one limit in the gain computer, in the monitor record's order.
struct LimiterTrace {
  int32_t gain;             // running gain (gv or gx)
  int32_t target;
  int32_t smoothed;         // smoothed gain before the hold check
  int32_t follower;         // peak follower f
  int32_t block_peak;       // m
  int32_t follower_copy;
  int32_t zero;
  int32_t limit_gain;       // ov or ox
  int32_t limit_gain_copy;
  int32_t level;            // smoothed gained level L
  int32_t raw_level;
  int32_t level_copy;
  int32_t total;            // Gv or Gx
};

// Constants derived from the parameters at configuration.
struct DerivedConstants {
  int32_t inv_volt_scale;       // 2^26 / volt_scale
  int32_t inv_excursion_scale;  // 2^26 / excursion_scale
  int32_t c2047;                // div32fs(0x800000, 4096, 0)
  int32_t b0;                   // resonance bin f0 * 512 / fs
  int32_t inv_re_scale;         // 2^26 / re_scale
  int32_t bin_width_q13;        // (fs / 4) * 2^13 / 128
  int32_t omega_step_q14;       // angular step per model bin
  int32_t mech_step;            // omega step * mech_coef, shift 10
  int32_t avg_start;            // model averaging range b0 / 2 + 1 ...
  int32_t avg_end;              // ... to b0 + 1
  int32_t avg_factor;           // 8192 / bins in the range
  int32_t res_high_bin;
  int32_t res_low_bin;
  int32_t temp_coef_inv;        // 2^26 / (temp_coef * (r_ref - temp_offset_ref)), shift 18
  int32_t block_avg_factor;     // 2^22 / 20
};

struct SignalPathState {
  int32_t block_counter;
  int32_t lookahead;            // D
  int32_t delay_samples;        // 20 * D
  int32_t delay_model_samples;  // 5 * D
  int32_t block_len;            // 20
  int32_t model_block_len;      // 5
  int32_t signal_history[kBlock * (kMaxLookahead + 1)];
  int32_t signal_read, signal_write;
  int32_t model_history[kModelBlock * (kMaxLookahead + 1)];
  int32_t model_read, model_write;
  int32_t volt_peaks[kMaxLookahead + 1];
  int32_t excursion_peaks[kMaxLookahead + 1];
  int32_t bass_out[kBlock];
  int32_t eq_coefs[5 * kMaxEqSections];
  int32_t eq_state[4 * kMaxEqSections];
  int32_t eq_out[kBlock];
  int32_t decim_coefs[kMaxDecimTaps];
  int32_t decim_state[kMaxDecimTaps + kBlock];
  int32_t decim_out[kModelBlock];
  int32_t model_fir_state[132];
  int32_t model_out[kModelBlock];
};

struct GainComputerState {
  LimiterTrace volt, excursion;
  int32_t initial_gain_copy;  // kept beside max_gain
  int32_t max_gain;
  int32_t final_gain;
  int32_t prev_final_gain;    // P, the start of the next block's ramp
  int32_t thermal_gain;       // running thermal gain
  int32_t thermal_factor;     // the factor the signal path applies
  int32_t ramp_counter;
  int32_t ramping;
  int32_t silence;
  int32_t hold_expired;
  int32_t hold_counter;
  int32_t sample_gains[kBlock];
};

struct SpeakerModelState {
  int32_t taps[kModelTaps];             // current model taps
  int32_t taps_configured[kModelTaps];  // the copy made at configuration
  int32_t spectrum[2 * kBins];          // model spectrum work area
  int32_t spectrum_configured[2 * kBins];
  int32_t fresh_spectrum[2 * kBins];    // the spectrum a computation makes
  int32_t magnitudes[kBins];
  int32_t shaped[2 * kBins + 2];        // magnitudes with the linear phase
  int32_t impulse[kFftSize];
  int32_t impedance_magnitudes[kBins];  // for the resonance detector
  int32_t res_high_now, res_high_prev;  // resonance flags, now and at the last update
  int32_t res_low_now, res_low_prev;
};

struct LowCutState {
  int32_t coefs[5];
  int32_t state[4];
  int32_t out[kBlock];
};

struct PilotState {
  int32_t table[kPilotTable];
  int32_t phase;
  int32_t coefs[5];
  int32_t state[4];
};

struct BatteryState {
  int32_t enable;
  int32_t offset;
  int32_t applied_mv;   // last applied battery voltage
  int32_t volt_scale;   // Q13, rescaled by the battery voltage
};

struct ToneState {
  int32_t seg_len, segments, tolerance;
  int32_t block_max[kMaxToneHistory];  // oldest first
  int32_t block_min[kMaxToneHistory];
  int32_t seg_max[kMaxToneSegments];
  int32_t seg_min[kMaxToneSegments];
  int32_t steady;
};

struct BassState {
  int32_t bp_coefs[5];
  int32_t hp_coefs[15];
  int32_t bp_state[4];
  int32_t hp_state[4];
  int32_t compressor_gain;  // Q22
  int32_t dry[kBlock];
  int32_t shaped[kBlock];
  int32_t gains[kBlock];
};

struct PostFilterState {
  int32_t sections, smooth, threshold;
  int32_t coefs[5 * kMaxPostfilterSections];
  int32_t envelope, prev_envelope;
  int32_t on;
  int32_t target, weight, next_weight;  // Q22 cross-fade weights
  int32_t state[4 * kMaxPostfilterSections];
  int32_t work[kBlock];
};

struct FeedbackState {
  int32_t frame_counter;
  int32_t decim_state_current[kMaxDecimTaps + kFrame];
  int32_t decim_state_voltage[kMaxDecimTaps + kFrame];
  int32_t current[kFrameDecimated];
  int32_t voltage[kFrameDecimated];
  int32_t voltage_level;
  int32_t decimated_voltage_level;
  int32_t temp_coefs[5];
  int32_t temp_state_current[4], temp_state_voltage[4];
  int32_t temp_current_acc, temp_voltage_acc;
  int32_t temp_frame_counter;
  int32_t temp_estimates;
  int32_t resistance;  // Q10, from r_nominal
  int32_t temperature_rise;
  int32_t temperature;  // from t_ambient
  int32_t prev_temperature;
  int32_t damage;
};

struct EstimateState {
  int32_t counter;
  int32_t coefs[5];
  int32_t state_current[4], state_voltage[4];
  int32_t current_history[3 * 64];
  int32_t voltage_history[2 * 64];
  int32_t impedance[2 * kBins];
  uint32_t power[kBins];
  int32_t error_tail[kFrameDecimated];
  int32_t adaptation_result;
  int32_t f0;
  int32_t raw_f0;
  int32_t f0_changed;
  int32_t regularisation[kBins];
  int32_t updates;  // adaptive-filter runs since configuration
};

}  // namespace smart_amp

struct isc_channel_state {
  ISC_PARA_BLOCK para;  // the configured block, scalar parameters read from here
  int32_t fs;
  int32_t fs4;
  smart_amp::DerivedConstants k;
  smart_amp::SignalPathState sig;
  smart_amp::GainComputerState gain;
  smart_amp::SpeakerModelState model;
  smart_amp::LowCutState lowcut;
  smart_amp::PilotState pilot;
  smart_amp::BatteryState battery;
  smart_amp::ToneState tone;
  smart_amp::BassState bass;
  smart_amp::PostFilterState post;
  smart_amp::FeedbackState fb;
  smart_amp::EstimateState est;
};
