// The Brine chip library's static state, shared by its control,
// calibration and image units.
#pragma once

#include <stdint.h>

#include "fp_chip.h"

namespace fpbrine {

// Register numbers and values of the Brine sensor.
constexpr uint8_t kRegStatus = 0;
constexpr uint8_t kRegControl = 16;
constexpr uint8_t kRegClock = 20;  // detect clock; test charge in the dead-pixel test
constexpr uint8_t kRegCover = 24;
constexpr uint8_t kRegRefctrl = 28;
constexpr uint8_t kRegRefdmy = 32;
constexpr uint8_t kRegLevel = 36;
constexpr uint8_t kRegDummySearch = 44;
constexpr uint8_t kRegRows = 48;
constexpr uint8_t kRegColumns = 52;
constexpr uint8_t kRegReadMode = 56;
constexpr uint8_t kRegParamN = 64;
constexpr uint8_t kRegParamM = 68;
constexpr uint8_t kRegDetectCount = 72;
constexpr uint8_t kRegReadRows = 80;
constexpr uint8_t kRegDetectControl = 96;
constexpr uint8_t kStillCapturing = 0x45;
constexpr uint8_t kFrameCommand = 0x78;
constexpr int kLine = 79;        // bytes between rows of a frame transfer
constexpr int kFirstRow = 94;    // received byte where row 0 begins
constexpr int kPixels = FPBRINE_ROWS * (FPBRINE_STRIDE - 1);

enum ModeState { kIdle = 0, kDetect = 1, kCapture = 2, kReset = 3 };

struct ChipState {
  int mode_state;
  int refctrl_done;
  int interrupt_retry;
  fpbrine_properties properties;
};

extern ChipState g_state;
extern uint32_t g_interrupt_sleep_ms;  // 1 at start
extern int g_previous_param_n;         // -1 at start

// Writes the detect-mode registers shared by detect mode and the interrupt
// measurement (48, 80, 52, 56, 20, 96, 64, 68, 16), then the detect command.
void write_detect_registers(uint8_t detect_control, uint8_t param_n, uint8_t param_m, uint8_t control);

}  // namespace fpbrine
