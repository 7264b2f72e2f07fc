// Public interface of the smart-amplifier processing library: the fixed-point
// kernels (ARM entries and portable entries), their tables, the algorithm
// handle with its parameter file and modes, the optional signal-path stages
// and the monitor record.
//
// Formats: samples Q26 in 32 bits, gains and filter coefficients Q22
// (1.0 = 0x400000), biquad coefficients a2, a1, b2, b1, b0 with the feedback
// terms stored negated, resistances and volts Q10, logarithms Q18. Products
// are 64-bit, shifted right without rounding or saturation.
//
// Algorithm functions (suffix _ISC) return 0, or -1 on failure. A handle
// serves one calling thread at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(__GNUC__)
#define SMART_AMP_API __attribute__((visibility("default")))
#else
#define SMART_AMP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Records

// FFT configuration of a channel: the two twiddle tables, N = 128 and the
// stage counts 7 (N), 6 (N / 2) and -6.
typedef struct ISC_FFT_CFG {
  const int32_t* cfft_twiddles;
  const int32_t* rfft_twiddles;
  int32_t n;
  int16_t stages;
  int16_t half_stages;
  int16_t neg_half_stages;
} ISC_FFT_CFG;

// Parameter file header, 48 bytes, little-endian.
typedef struct ISC_FILE_HEADER {
  uint8_t unread0[8];
  int16_t header_value;
  uint8_t channel_count;
  uint8_t mode_count;
  int16_t block_size;
  uint8_t unread1[34];
} ISC_FILE_HEADER;

#define ISC_FILE_HEADER_SIZE 48
#define ISC_PARA_BLOCK_SIZE 1856
#define ISC_MODE_NAME_SIZE 16
#define ISC_MONITOR_RECORD_SIZE 1368
#define ISC_MAX_MODES 3
#define ISC_MAX_CHANNELS 2
#define ISC_SPK_BINS 65
#define ISC_MODEL_TAPS 127

// One parameter block, 1,856 bytes, the same bytes in the file and in memory.
typedef struct ISC_PARA_BLOCK {
  int32_t fs;                      // 0x000
  int16_t model_gain;              // 0x004
  int16_t volt_scale;              // 0x006
  int16_t lookahead_blocks;        // 0x008
  int16_t temp_offset_ref;         // 0x00a
  int16_t vsense_gain;             // 0x00c
  int16_t isense_gain;             // 0x00e
  int16_t sigpath_enable;          // 0x010
  int16_t excursion_limit_enable;  // 0x012
  int16_t voltage_limit_enable;    // 0x014
  int16_t thermal_gain_enable;     // 0x016
  int16_t antires_enable;          // 0x018
  int16_t monitor_mode;            // 0x01a
  int32_t f0_nominal;              // 0x01c
  int32_t le_coef;                 // 0x020
  int16_t mech_coef;               // 0x024
  int16_t model_scale;             // 0x026
  int16_t re_scale;                // 0x028
  int16_t r_nominal;               // 0x02a
  int16_t excursion_scale;         // 0x02c
  int16_t temp_divisor;            // 0x02e
  int16_t r_ref;                   // 0x030
  int16_t t_ambient;               // 0x032
  int16_t hold_blocks;             // 0x034
  int16_t unnamed_036;             // 0x036
  int32_t silence_threshold;       // 0x038
  int32_t volt_threshold;          // 0x03c
  int32_t volt_level_limit;        // 0x040
  int32_t excursion_threshold;     // 0x044
  int32_t excursion_level_limit;   // 0x048
  int32_t volt_attack;             // 0x04c
  int32_t volt_release;            // 0x050
  int32_t volt_ramp_coef;          // 0x054
  int32_t excursion_attack;        // 0x058
  int32_t excursion_release;       // 0x05c
  int32_t excursion_ramp_coef;     // 0x060
  int32_t level_fall_coef;         // 0x064
  int32_t level_rise_coef;         // 0x068
  int32_t initial_gain;            // 0x06c
  int32_t max_gain;                // 0x070
  int32_t unnamed_074;             // 0x074
  int16_t unnamed_078[2];          // 0x078
  int16_t pilot_amplitude;         // 0x07c
  int16_t unnamed_07e;             // 0x07e
  int32_t adf_mu;                  // 0x080
  int32_t adf_ratio_max;           // 0x084
  int16_t unnamed_088;             // 0x088
  int16_t model_smooth;            // 0x08a
  int32_t adapt_level_min;         // 0x08c
  int32_t temp_coef;               // 0x090
  int16_t temp_frames;             // 0x094
  int16_t unnamed_096;             // 0x096
  int32_t thermal_level_min;       // 0x098
  int16_t antires_q;               // 0x09c
  int16_t antires_gain;            // 0x09e
  int16_t eq_sections;             // 0x0a0
  int16_t decim_taps;              // 0x0a2
  int32_t eq_coefs[50];            // 0x0a4
  int32_t decim_coefs[64];         // 0x16c
  int32_t pilot_filter_coefs[5];   // 0x26c
  int32_t temp_filter_coefs[5];    // 0x280
  int32_t spk_response[130];       // 0x294
  int16_t bass_enable;             // 0x49c
  int16_t bass_gain;               // 0x49e
  int16_t unnamed_4a0;             // 0x4a0
  int16_t unnamed_4a2;             // 0x4a2
  int32_t bass_bp_coefs[5];        // 0x4a4
  int32_t bass_hp_coefs[15];       // 0x4b8; word 5 (0x4cc) selects BassEn_Hp
  int32_t unnamed_4f4[5];          // 0x4f4
  int16_t tone_detect_enable;      // 0x508
  int16_t tone_seg_len;            // 0x50a
  int16_t tone_segments;           // 0x50c
  int16_t tone_tolerance;          // 0x50e
  int16_t thermal_ratio_max;       // 0x510
  int16_t thermal_attack;          // 0x512
  int16_t thermal_decay;           // 0x514
  int16_t thermal_slope;           // 0x516
  int16_t thermal_recover_coef;    // 0x518
  uint16_t thermal_recover_slope;  // 0x51a
  int16_t damage_detect_enable;    // 0x51c
  int16_t res_high;                // 0x51e
  int16_t res_low;                 // 0x520
  int16_t damage_r_max;            // 0x522
  int16_t unnamed_524[2];          // 0x524
  int16_t pilot_enable;            // 0x528
  int16_t feedback_mode;           // 0x52a
  int16_t eq_enable;               // 0x52c
  int16_t unnamed_52e;             // 0x52e
  int16_t monitor_interval;        // 0x530
  int16_t adapt_interval;          // 0x532
  int16_t postfilter_enable;       // 0x534
  int16_t postfilter_sections;     // 0x536
  int32_t postfilter_threshold;    // 0x538
  int16_t postfilter_smooth;       // 0x53c
  int16_t unnamed_53e;             // 0x53e
  int32_t postfilter_coefs[20];    // 0x540
  int16_t adf_reg_band;            // 0x590
  int16_t adf_reg;                 // 0x592
  int32_t est_filter_coefs[5];     // 0x594
  uint16_t battery_enable;         // 0x5a8
  int16_t battery_offset;          // 0x5aa
  uint8_t unnamed_5ac[404];        // 0x5ac
} ISC_PARA_BLOCK;

// Monitor record, 1,368 bytes, written whole. Values marked << 8 are stored
// shifted left by 8.
typedef struct ISC_MONITOR_RECORD {
  int32_t magic;                   // 0x12345678
  int32_t resistance;              // << 8
  int32_t temperature;             // << 8
  int32_t final_gain;
  int32_t adaptation_result;
  int32_t block_counter;           // << 8
  int32_t hold_counter;            // << 8
  int32_t silence_flag;            // << 8
  int32_t hold_expired_flag;       // << 8
  int32_t gain_computer[26];       // voltage words, then excursion words
  int32_t next_ramp_start;         // the final gain the next block ramps from
  int32_t frame_counter;           // << 8
  int32_t temperature_rise;        // << 8
  int32_t previous_temperature;    // << 8
  int32_t resonance;               // << 8
  int32_t raw_resonance;           // << 8
  int32_t resonance_changed;       // << 8
  int32_t thermal_gain;
  int32_t thermal_factor;
  int32_t antires_q;
  int32_t antires_gain;
  int32_t temp_current_acc;
  int32_t temp_voltage_acc;
  int32_t steady_tone_flag;        // << 8
  int32_t damage_flag;             // << 8
  int32_t postfilter_flag;         // << 8
  int32_t battery_mv;              // << 8
  int32_t resonance_high;          // << 8
  int32_t resonance_low;           // << 8
  int32_t ramping_flag;
  uint8_t zero_220[100];
  char version[6];                 // "180702", no terminator
  uint8_t zero_326[2];
  int32_t impedance[130];
  int32_t model_spectrum[130];
} ISC_MONITOR_RECORD;

struct isc_channel_state;  // the running state; its layout is internal

// One channel: state, FFT configuration, monitor buffer and monitor file.
typedef struct ISC_CHANNEL {
  struct isc_channel_state* state;
  ISC_FFT_CFG* fft;
  ISC_MONITOR_RECORD* monitor_buf;
  FILE* monitor_file;
} ISC_CHANNEL;

// The algorithm handle: the parameter block of mode m and channel c is
// blocks[2 * m + c].
typedef struct ISC_HANDLE {
  ISC_PARA_BLOCK* blocks[2 * ISC_MAX_MODES];
  ISC_CHANNEL* channels[ISC_MAX_CHANNELS];
  char mode_names[ISC_MAX_MODES][32];
  int32_t header_value;
  int32_t channel_count;
  int32_t mode_count;
  int32_t block_size;
} ISC_HANDLE;

// ---------------------------------------------------------------------------
// Tables

SMART_AMP_API extern const int32_t invTabF[2049];
SMART_AMP_API extern const int32_t qlog2[1025];
SMART_AMP_API extern const int32_t twi_tab_cfft[128];  // 64 complex
SMART_AMP_API extern const int32_t twi_tab_rfft[64];   // 32 complex
SMART_AMP_API extern const int32_t tan_coeff[6];
SMART_AMP_API extern const int32_t cos_coeff[5];
SMART_AMP_API extern const int32_t ref_high_pass[5];
SMART_AMP_API extern int32_t ref_high_pass_state[4];
SMART_AMP_API extern const int32_t pilot_tone_coef[1024];
SMART_AMP_API extern const int32_t hamming_win[127];
SMART_AMP_API extern const int32_t adf_win[128];
SMART_AMP_API extern const int32_t hvx_phase_coef[130];  // 65 complex
SMART_AMP_API extern const int32_t BassEn_NLD_data[257];
SMART_AMP_API extern const int32_t BassEn_cs_data[256];
SMART_AMP_API extern const int32_t BassEn_Hp[5];

// ---------------------------------------------------------------------------
// Scalar kernels

SMART_AMP_API int32_t ARM_smulls_ISC_asm(int32_t x, int32_t y, int s);
SMART_AMP_API int32_t ARM_smulls_64_coeff_ISC_asm(int32_t x, int32_t y, int32_t c, int s);
// About a * 2^s / b for b > 0; 0 for b <= 0.
SMART_AMP_API int32_t ARM_div32fs_ISC_asm(int32_t a, int32_t b, int s);
SMART_AMP_API int32_t div32fs_ISC_C(int32_t a, int32_t b, int s);
SMART_AMP_API int ARM_fast_log2_ISC_asm(int32_t x);
SMART_AMP_API int fast_log2_ISC_C(int32_t x);
SMART_AMP_API int32_t log2_ISC_C(int32_t x);
SMART_AMP_API int32_t sqrt_int32_ISC_C(uint32_t a);
SMART_AMP_API int32_t cabs_int32_ISC_C(int32_t re, int32_t im, int s);
SMART_AMP_API int32_t tan_ISC_C(int32_t x);
SMART_AMP_API int32_t cos_ISC_C(int32_t x);
SMART_AMP_API int32_t limiter_ISC_C(int32_t x, int b);
SMART_AMP_API int complex_phase_sign_ISC_C(int32_t re, int32_t im);
SMART_AMP_API int imped_phase_ISC_C(const int32_t* z, int first, int last);

// ---------------------------------------------------------------------------
// Vector kernels (n elements; complex vectors interleaved)

SMART_AMP_API int ARM_vecvadd_ISC_asm(const int32_t* x, const int32_t* y, int32_t* out, int n);
SMART_AMP_API int vecvadd_ISC_C(const int32_t* x, const int32_t* y, int32_t* out, int n);
SMART_AMP_API int ARM_vecvsub_ISC_asm(const int32_t* x, const int32_t* y, int32_t* out, int n);
SMART_AMP_API int vecvsub_ISC_C(const int32_t* x, const int32_t* y, int32_t* out, int n);
SMART_AMP_API int ARM_vecvmlt_ISC_asm(const int32_t* x, const int32_t* y, int32_t* out, int n, int s);
SMART_AMP_API int vecvmlt_ISC_C(const int32_t* x, const int32_t* y, int32_t* out, int n, int s);
SMART_AMP_API int ARM_veccmlt_ISC_asm(const int32_t* x, int32_t c, int32_t* out, int n, int s);
SMART_AMP_API int veccmlt_ISC_C(const int32_t* x, int32_t c, int32_t* out, int n, int s);
SMART_AMP_API int ARM_veccmlt_add_ISC_asm(const int32_t* x, int32_t c, int32_t* out, int n, int s);
SMART_AMP_API int veccmlt_add_ISC_C(const int32_t* x, int32_t c, int32_t* out, int n, int s);
SMART_AMP_API int ARM_vecvmlt_64_ISC_asm(const int32_t* x, const int32_t* y, int32_t* out, int32_t g, int n,
                                         int s);
SMART_AMP_API int vecvmlt_64_ISC_C(const int32_t* x, const int32_t* y, int32_t* out, int n, int s, int32_t g);
SMART_AMP_API int ARM_vecvmlt_64_coeff_ISC_asm(const int32_t* x, const int32_t* y, int32_t* out,
                                               const int32_t* g, int n, int s);
SMART_AMP_API int vecvmlt_64_coeff_ISC_C(const int32_t* x, const int32_t* y, int32_t* out, int n, int s,
                                         const int32_t* g);
SMART_AMP_API int ARM_g_tot_smooth_ISC_asm(int32_t a, int32_t b, int32_t* out, const int32_t* table, int n,
                                           int s);
SMART_AMP_API int g_tot_smooth_ISC_C(int32_t a, int32_t b, int32_t* out, int n, int s, const int32_t* table);
SMART_AMP_API int32_t ARM_max_ISC_asm(const int32_t* x, int n);
SMART_AMP_API int32_t max_ISC_C(const int32_t* x, int n);
SMART_AMP_API int32_t ARM_min_ISC_asm(const int32_t* x, int n);
SMART_AMP_API int32_t min_ISC_C(const int32_t* x, int n);
SMART_AMP_API int32_t ARM_maxabs_ISC_asm(const int32_t* x, int n);
SMART_AMP_API int32_t maxabs_ISC_C(const int32_t* x, int n);
SMART_AMP_API int ARM_max_imped_ISC_asm(const int32_t* x, int first, int last);
SMART_AMP_API int max_imped_ISC_C(const int32_t* x, int first, int last);
SMART_AMP_API int32_t ARM_sumabs_ISC_asm(const int32_t* x, int n, int s);
SMART_AMP_API int32_t sumabs_ISC_C(const int32_t* x, int n, int s);
SMART_AMP_API int ARM_veccabs_ISC_asm(const int32_t* z, int32_t* out, int n);
SMART_AMP_API int veccabs_ISC_C(const int32_t* z, int32_t* out, int n);
SMART_AMP_API int veccabs_sqrt_ISC_C(const int32_t* z, int32_t* out, int n, int s);
SMART_AMP_API int ARM_cvec_sum_ISC_asm(const int32_t* z, int32_t* out, int n);
SMART_AMP_API int cvec_sum_ISC_C(const int32_t* z, int32_t* out, int n);
SMART_AMP_API int ARM_cveccmlt_ISC_asm(const int32_t* z, int32_t c, int32_t* out, int n, int s);
SMART_AMP_API int cveccmlt_ISC_C(const int32_t* z, int32_t c, int32_t* out, int n, int s);
SMART_AMP_API int ARM_cveccmlt_add_ISC_asm(const int32_t* z, int32_t c, int32_t* out, int n, int s);
SMART_AMP_API int cveccmlt_add_ISC_C(const int32_t* z, int32_t c, int32_t* out, int n, int s);
SMART_AMP_API int ARM_cvecvmlt_ISC_asm(const int32_t* z, const int32_t* w, int32_t* out, int n, int s);
SMART_AMP_API int cvecvmlt_ISC_C(const int32_t* z, const int32_t* w, int32_t* out, int n, int s);
SMART_AMP_API int ARM_cvecrvmlt_ISC_asm(const int32_t* z, const int32_t* x, int32_t* out, int n, int s);
SMART_AMP_API int cvecrvmlt_ISC_C(const int32_t* z, const int32_t* x, int32_t* out, int n, int s);
SMART_AMP_API int ARM_hvx_smooth_ISC_asm(const int32_t* fresh, const int32_t* unused, int32_t* state, int n,
                                         int32_t c);
SMART_AMP_API int hvx_smooth_ISC_C(const int32_t* fresh, const int32_t* unused, int32_t* state, int n, int32_t c);
SMART_AMP_API int ARM_adf_delta_coef_ISC_asm(const int32_t* p, const int32_t* floor, const int32_t* z,
                                             const int32_t* w, int32_t* out, int n, int s);
SMART_AMP_API int adf_delta_coef_ISC_C(const int32_t* p, const int32_t* floor, const int32_t* z, const int32_t* w,
                                       int32_t* out, int n, int s);
SMART_AMP_API int adf_power_smooth_ISC_C(uint32_t* state, const uint32_t* fresh, int n);

// ---------------------------------------------------------------------------
// Filters

SMART_AMP_API int ARM_biquad_vec_64_ISC_asm(const int32_t* in, int32_t* out, int32_t* state,
                                            const int32_t* coefs, int n, int sections, int shift);
SMART_AMP_API int biquad_vec_64_ISC_C(const int32_t* in, int32_t* out, const int32_t* coefs, int32_t* state, int n,
                                      int sections, int shift);
SMART_AMP_API int ARM_fir_vec_ISC_asm(const int32_t* in, int32_t* out, int32_t* state, const int32_t* coefs,
                                      int n, int taps, int shift);
SMART_AMP_API int fir_vec_ISC_C(const int32_t* in, int32_t* out, const int32_t* coefs, int32_t* state, int n,
                                int taps, int shift);
// The state holds taps + factor * outputs words.
SMART_AMP_API int ARM_fir_decim_ISC_asm(const int32_t* in, int32_t* out, int32_t* state, const int32_t* coefs,
                                        int factor, int outputs, int taps, int shift);
SMART_AMP_API int fir_decim_ISC_C(const int32_t* in, int32_t* out, const int32_t* coefs, int32_t* state,
                                  int outputs, int taps, int factor, int shift);
SMART_AMP_API int update_filter_state_ISC_C(const int32_t* x, int32_t* state, int n, int sections);

// ---------------------------------------------------------------------------
// FFT: 0, or -1 (nothing written) for a stage count other than 7 (real) or
// 1 to 7 (complex). Real forward output: N / 2 + 1 complex bins.

SMART_AMP_API int ARM_fft_complex_ISC_asm(int stages, const int32_t* in, int32_t* out);
SMART_AMP_API int ARM_fft_complex_inv_ISC_asm(int stages, const int32_t* in, int32_t* out);
SMART_AMP_API int ARM_fft_real_ISC_asm(int stages, const int32_t* in, int32_t* out);
SMART_AMP_API int ARM_fft_real_inv_ISC_asm(int stages, const int32_t* in, int32_t* out);
SMART_AMP_API int ARM_bitrev_ISC_asm(int stages, const int32_t* in, int32_t* out);
SMART_AMP_API int bitrev_ISC_C(int stages, const int32_t* in, int32_t* out);
// The complex entries with a configuration transform N / 2 points.
SMART_AMP_API int cfft_ISC_asm(const ISC_FFT_CFG* cfg, const int32_t* in, int32_t* out);
SMART_AMP_API int icfft_ISC_asm(const ISC_FFT_CFG* cfg, const int32_t* in, int32_t* out);
SMART_AMP_API int rfft_ISC_asm(const ISC_FFT_CFG* cfg, const int32_t* in, int32_t* out);
SMART_AMP_API int irfft_ISC_asm(const ISC_FFT_CFG* cfg, const int32_t* in, int32_t* out);
SMART_AMP_API int cfft_ISC_C(const ISC_FFT_CFG* cfg, const int32_t* in, int32_t* out);
SMART_AMP_API int icfft_ISC_C(const ISC_FFT_CFG* cfg, const int32_t* in, int32_t* out);
SMART_AMP_API int rfft_ISC_C(const ISC_FFT_CFG* cfg, const int32_t* in, int32_t* out);
SMART_AMP_API int irfft_ISC_C(const ISC_FFT_CFG* cfg, const int32_t* in, int32_t* out);

// ---------------------------------------------------------------------------
// Algorithm handle, parameter file and modes

// Creates a handle at *handle from a parameter file (phone path) and a table
// of two monitor file paths (or NULL). On failure *handle is NULL.
SMART_AMP_API int init_ISC(ISC_HANDLE** handle, const char* path, const char* const* monitor_paths);
SMART_AMP_API int init_1ch_ISC(ISC_CHANNEL** channel);
SMART_AMP_API int init_read_from_binary_ISC(ISC_HANDLE* handle, const char* path,
                                            const char* const* monitor_paths);
// 0, or -1 when size is not 1,856.
SMART_AMP_API int extract_input_para_from_buffer_ISC(ISC_PARA_BLOCK* dst, const uint8_t* src, int size);
// 0, or -1 when no mode has this name (nothing changes then).
SMART_AMP_API int config_para_ISC(ISC_HANDLE* handle, const char* name);
SMART_AMP_API int config_para_1ch_ISC(ISC_CHANNEL* channel, const ISC_PARA_BLOCK* block);
SMART_AMP_API int spk_transfer_func_ISC(ISC_CHANNEL* channel, const int32_t* impedance, int32_t unused1,
                                        int32_t* work_spectrum, int32_t unused2, int32_t* taps, int ntaps,
                                        int32_t smooth);
SMART_AMP_API int32_t* lowcutfilter_ISC(int32_t fc, int32_t gain, int32_t fs, int32_t* coefs);
SMART_AMP_API int fir2_ISC(const ISC_FFT_CFG* cfg, int n, const int32_t* magnitudes, int bins,
                           const int32_t* window, const int32_t* phase, int32_t* out, int32_t* work);

// Online impedance estimate and resonance detection, run by the feedback path.
SMART_AMP_API int feedbackpath_online_estimate_enable_ISC(ISC_CHANNEL* channel);
SMART_AMP_API int32_t window_freq_adaptive_filter_ISC(ISC_CHANNEL* channel);
SMART_AMP_API int resfreqdect_ISC(ISC_CHANNEL* channel);
SMART_AMP_API int32_t* antires_ISC(int32_t f0, int32_t q, int32_t gain, int32_t fs, int32_t* coefs);
SMART_AMP_API int32_t improvement_fixu_ISC(const int32_t* error, const int32_t* prediction, int n, int32_t mu,
                                           int32_t limit);

// Feedback path: frames of 240 current and 240 voltage samples.
SMART_AMP_API int feedbackpath_proc_mono_ISC(ISC_HANDLE* handle, const int32_t* current, const int32_t* voltage);
SMART_AMP_API int feedbackpath_proc_stereo_ISC(ISC_HANDLE* handle, const int32_t* current0, const int32_t* voltage0,
                                               const int32_t* current1, const int32_t* voltage1);
SMART_AMP_API int feedbackpath_proc_ISC(ISC_HANDLE* handle, const int32_t* current, const int32_t* voltage,
                                        int index);
SMART_AMP_API int feedbackpath_proc_1ch_ISC(ISC_CHANNEL* channel, const int32_t* current, const int32_t* voltage);
SMART_AMP_API int feedback_proc_enable_ISC(ISC_CHANNEL* channel, const int32_t* current, const int32_t* voltage);
SMART_AMP_API int feedback_proc_t_enable_ISC(ISC_CHANNEL* channel);
SMART_AMP_API int damdect_enable_ISC(ISC_CHANNEL* channel);
// Fill the record *place points to; -1 (nothing changed) for N other than 128.
SMART_AMP_API int init_fft(ISC_FFT_CFG** place);
SMART_AMP_API int init_fft_isc(ISC_FFT_CFG** place, int n);
SMART_AMP_API int close_ISC(ISC_HANDLE* handle);
SMART_AMP_API int close_1ch_ISC(ISC_CHANNEL* channel);

// ---------------------------------------------------------------------------
// Optional stages of the signal path and the monitor record: 0, or -1 for a
// null channel or block.

SMART_AMP_API int tone_dect_ISC(ISC_CHANNEL* channel, const int32_t* in);
SMART_AMP_API int BassEn_enable(ISC_CHANNEL* channel, const int32_t* in, int32_t* out);
SMART_AMP_API int UCL_block_fix(const int32_t* in, int32_t* gains, int32_t* state, int n);
SMART_AMP_API int postfilter_ISC(ISC_CHANNEL* channel);
SMART_AMP_API int algopara_monitor_enable_ISC(ISC_CHANNEL* channel);

// ---------------------------------------------------------------------------
// Signal path: blocks of 20 Q26 samples, separate input and output.

// The per-sample ramp from the previous block's gain to this block's (Q10).
SMART_AMP_API extern const int32_t g_alpha_smooth[20];

SMART_AMP_API int sigpath_proc_mono_ISC(ISC_HANDLE* handle, const int32_t* in, int32_t* out);
SMART_AMP_API int sigpath_proc_stereo_ISC(ISC_HANDLE* handle, const int32_t* in0, int32_t* out0,
                                          const int32_t* in1, int32_t* out1);
// -1 for a channel index outside the handle's channels.
SMART_AMP_API int sigpath_proc_ISC(ISC_HANDLE* handle, const int32_t* in, int32_t* out, int index);
SMART_AMP_API int sigpath_proc_1ch_ISC(ISC_CHANNEL* channel, const int32_t* in, int32_t* out);
SMART_AMP_API int sigpath_proc_enable_ISC(ISC_CHANNEL* channel, const int32_t* in, int32_t* out);
SMART_AMP_API int gain_proc_ISC(ISC_CHANNEL* channel);
SMART_AMP_API int pilot_tone_ISC(ISC_CHANNEL* channel);
// Stores the battery voltage for every handle of the process.
SMART_AMP_API int input_battery_voltage_ISC(int32_t mv);
SMART_AMP_API int get_delta_battery_voltage_mv_ISC(int32_t* delta);
// 0 applied, 2 out of range (3001..9999 mV, or a voltage scale that does not
// fit 16 bits), 3 a change below 51 mV.
SMART_AMP_API int set_battery_voltage_ISC(ISC_CHANNEL* channel, int32_t mv);

// ---------------------------------------------------------------------------
// Control interface for the audio HAL: 16-bit interleaved stereo PCM in
// buffers of any size, processed in blocks of 80 bytes (20 frames).
// Results: 0, or -1 a NULL or out-of-range argument, -2 too much input, an
// unknown mode or an empty battery file, -3 a full output buffer or a missing
// or refusing mixer control; the algorithm's failures pass up unchanged.

struct mixer;
struct mixer_ctl;

#define SMART_AMP_BLOCK_BYTES 80
#define SMART_AMP_OUT_BYTES 19320

typedef struct SMART_AMP_CFG {
  uint32_t channel_mask;  // only 3 (front left and right)
  uint32_t format;        // only 1 (signed 16-bit)
  uint32_t dump_enable;   // non-zero: write the two PCM dump files
  struct mixer* mixer;    // the caller's open mixer, for the boost control
} SMART_AMP_CFG;

typedef struct SMART_AMP_CTL {
  void* outBuf;   // 19,320 bytes
  int32_t outSize;
  void* inBuf;    // 80 bytes: staged input, then the block's working area
  int32_t useSize;  // bytes staged, 0 to 79 between calls
  void* workBuf;  // 80 bytes of Q26 samples
  int32_t workSize;
  uint32_t channel_mask;
  uint32_t format;
  struct mixer* mixer;
  ISC_HANDLE* mspk_ptr;
  uint32_t dump_enable;
  int32_t CfgMode;       // 0 none, 1 "Handsfree", 2 "Headfree"
  int32_t boostMode;     // 0 off, 1 on
  int32_t setVoltageMv;  // 0 none
  struct mixer_ctl* boost_ctl;
} SMART_AMP_CTL;

// Gates the log: errors above 0, information above 2, debug above 3.
SMART_AMP_API extern int32_t amp_log_level;

SMART_AMP_API SMART_AMP_CTL* init_smart_amp(const char* param_path, const SMART_AMP_CFG* cfg);
SMART_AMP_API int deinit_smart_amp(SMART_AMP_CTL* ctl);
// The output stays valid until the next call on the record.
SMART_AMP_API int smart_amp_process(const void* in, int in_bytes, void** out, int* out_bytes, SMART_AMP_CTL* ctl);
SMART_AMP_API int select_smart_amp_config(SMART_AMP_CTL* ctl, int mode);
SMART_AMP_API int smart_amp_set_boost(SMART_AMP_CTL* ctl, unsigned int mode);
SMART_AMP_API int smart_amp_get_battery_voltage(int* value, const char* path);
SMART_AMP_API int smart_amp_set_battery_voltage(const char* kv_pairs);
SMART_AMP_API int smart_amp_set_battery_voltage_uv(SMART_AMP_CTL* ctl, int uv);
SMART_AMP_API int smart_amp_get_battery_delta(int* delta_mv);
SMART_AMP_API void smart_amp_dump(int fd, SMART_AMP_CTL* ctl);

#ifdef __cplusplus
}  // extern "C"
#endif
