// Brine chip library: computations on raw frames (press count, processed
// image, background test and score).
#include <string.h>
#include <tee/reset.h>

#include "fingerprint/chip/brine_state.h"
#include "fingerprint/chip/chip_internal.h"
#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/chip/frame_processing.h"

namespace {

// The first byte of each row is the dummy column, so there is one pixel column fewer than the
// stride and the pixels start at index 1.
constexpr fpchip::FrameGeometry kFrame{FPBRINE_ROWS, FPBRINE_STRIDE - 1, FPBRINE_STRIDE};
constexpr int kBlocks = (FPBRINE_ROWS / 8) * ((FPBRINE_STRIDE - 1) / 8);
constexpr fpchip::ScoreWindow kScoreWindows[] = {{0, 0}, {0, 24}, {24, 0}, {24, 24}};

// Static scratch of the processed image.
int16_t g_work[fpbrine::kPixels];
// fpbrine_process_image lends these arrays to process_frame on each call, so two overlapping calls
// would write over each other's working values.
int g_block_mean[kBlocks];
int g_block_spread[kBlocks];
uint8_t g_background_block[kBlocks];

// The last frame given to the background test.
uint8_t g_previous_frame[FPBRINE_FRAME_SIZE];

// After a reset the next background test compares against an all-zero frame instead of one taken
// before the reset.
void reset_image() { memset(g_previous_frame, 0, sizeof(g_previous_frame)); }

[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_image);

}  // namespace

int fpbrine_press_detect(const uint8_t* frame, int size, const uint8_t* background, uint8_t level) {
  (void)level;
  if (size != FPBRINE_FRAME_SIZE || !frame || !background) {
    CHIP_LOG("fpbrine_press_detect", "image size is wrong.\n\n");
    return -1;
  }
  // The dummy column's drift against the background raises the bar.
  const int bar = fpchip::dummy_difference_sum(kFrame, frame, background) / FPBRINE_ROWS + 32;
  // A dummy column summing to no difference leaves the bar at 32; a sum of 5 * FPBRINE_ROWS lifts
  // it to 37.
  return fpchip::count_pressed(kFrame, frame, background, bar);
}

void fpbrine_process_image(const uint8_t* frame, const uint8_t* background, uint8_t* out, void* ignored,
                           uint8_t level) {
  (void)ignored;
  const int drift = fpchip::dummy_difference_sum(kFrame, frame, background);
  // Level 112 adds nothing. A drift of 640 at level 115 gives 64 * (10 + 6) = 1024, while no drift
  // at level 110 gives -256, so the threshold can be negative.
  const int threshold = 64 * ((drift >> 6) + 2 * (level - 112));
  const fpchip::ProcessScratch scratch{g_work, g_block_mean, g_block_spread, g_background_block};
  fpchip::process_frame(kFrame, frame, background, out, level, threshold, scratch);
}

int fpbrine_tell_bkg(const uint8_t* frame, int size, int ignored, int* is_background, int* score) {
  (void)ignored;
  if (size != FPBRINE_FRAME_SIZE || !frame) {
    CHIP_LOG("fpbrine_tell_bkg", "wrong image size=%d\n", size);
    *is_background = 0;
    // Only is_background has been set here; score keeps the caller's value.
    return -1;
  }
  *is_background = fpchip::still_frame(kFrame, g_previous_frame, frame, false);
  *score = fpbrine_bkg_score(frame);
  return *score;
}

int fpbrine_bkg_score(const uint8_t* frame) {
  return fpchip::background_score(kFrame, frame, kScoreWindows, sizeof(kScoreWindows) / sizeof(kScoreWindows[0]));
}
