// The Quill chip library's static state, shared by its control,
// calibration and image units.
#pragma once

#include <stdint.h>

#include "fingerprint/chip/fp_chip.h"

namespace fpquill {

// Register numbers and values of the Quill sensor.
constexpr uint8_t kRegControl = 16;
constexpr uint8_t kRegDriveSelect = 20;
constexpr uint8_t kRegDriveReference = 24;
constexpr uint8_t kRegTestCharge = 28;
constexpr uint8_t kRegReg32 = 32;
constexpr uint8_t kRegDetectLevel = 36;
constexpr uint8_t kRegRange = 40;
constexpr uint8_t kRegReadRows = 48;
constexpr uint8_t kRegColumns = 52;
constexpr uint8_t kRegReadMode = 56;
constexpr uint8_t kRegParamNLow = 64;
constexpr uint8_t kRegParamMLow = 68;
constexpr uint8_t kRegParamHigh = 72;
constexpr uint8_t kRegReadLine = 80;
constexpr uint8_t kRegClock = 84;
constexpr uint8_t kRegCountLow = 88;
constexpr uint8_t kRegCountHigh = 92;
constexpr uint8_t kRegDetectControl = 96;
constexpr uint8_t kRegDetectStart = 132;  // 255 starts the detection
constexpr uint8_t kFrameCommand = 0x74;
constexpr uint8_t kCaliCommand = 0x78;

constexpr int kCaptureCtrl = 240;
constexpr int kCaptureCtrlNoReference = 224;  // after a failed drive-reference calibration
constexpr int kRangeCode = 47;
constexpr int kReg32Base = 16;

enum ModeState { kIdle = 0, kDetect = 1, kCapture = 2, kReset = 3 };

struct ChipState {
  int mode_state;
  int interrupt_retry;
  fpquill_properties properties;
};

extern ChipState g_state;
extern int g_capture_ctrl;      // 240 at start
extern int g_previous_param_n;  // -1 at start
extern int g_range_code;        // 47 at start
extern uint8_t g_reg32_base;    // 0 at start, 16 after create

inline fpquill_properties& props() { return g_state.properties; }

// The sample ceiling of the present range code, and K one above it.
inline int ceiling() { return g_range_code * 16 + 15; }

// The 12-bit packing of frames and raw lines: three bytes carry two samples.
void unpack12(const uint8_t* bytes, int samples, int* out);

// Brings the sensor into capture mode unless it is there: false, with the
// failure logged under `tag`, when it cannot be reached.
bool capture_precondition(const char* tag);

// Reciprocal difference of a sample f against a background sample b with
// the ceiling K: 2^21 (1 / (K - f) - 1 / (K - b)), at most 32767. Samples at
// or above K count as K - 1.
int reciprocal_difference(int f, int b, int k);

}  // namespace fpquill
