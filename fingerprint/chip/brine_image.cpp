// Brine chip library: computations on raw frames.
#include "brine_state.h"
#include "chip_internal.h"
#include "fp_chip.h"

using namespace fpbrine;

int fpbrine_press_detect(const uint8_t* frame, int size, const uint8_t* background, uint8_t level) {
  (void)level;
  if (size != FPBRINE_FRAME_SIZE || !frame || !background) {
    CHIP_LOG("fpbrine_press_detect", "image size is wrong.\n\n");
    return -1;
  }
  // The dummy column's drift against the background raises the bar.
  int drift = 0;
  for (int r = 0; r < FPBRINE_ROWS; ++r) drift += frame[r * FPBRINE_STRIDE] - background[r * FPBRINE_STRIDE];
  int bar = drift / FPBRINE_ROWS + 32;
  int count = 0;
  for (int r = 0; r < FPBRINE_ROWS; ++r) {
    for (int c = 1; c < FPBRINE_STRIDE; ++c) {
      int i = r * FPBRINE_STRIDE + c;
      count += frame[i] - background[i] > bar;
    }
  }
  return count;
}
