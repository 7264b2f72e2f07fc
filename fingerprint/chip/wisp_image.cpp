// Wisp chip library: computations on raw frames (press count, processed
// image, background test and score) and on processed images (the extended
// texture check, orientation coherence, equalisation, image difference).
#include <string.h>
#include <tee/reset.h>

#include "fingerprint/chip/chip_internal.h"
#include "fingerprint/chip/extended_texture.h"
#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/chip/frame_processing.h"
#include "fingerprint/chip/texture_check.h"

namespace {

constexpr fpchip::FrameGeometry kFrame{FPWISP_ROWS, FPWISP_STRIDE - 1, FPWISP_STRIDE};
// Counts whole 8 x 8 blocks; the integer divisions drop a partial block at an edge. The 48 image
// columns give 6 blocks across.
constexpr int kBlocks = (FPWISP_ROWS / 8) * ((FPWISP_STRIDE - 1) / 8);
constexpr fpchip::ScoreWindow kScoreWindows[] = {{0, 0}, {0, 8}, {8, 0}, {8, 8}};
constexpr fpchip::ImageGeometry kImage{48, 48};
constexpr fpchip::ExtendedGeometry kTexture{kImage, {2, 21}, {26, 45}, {2, 21}, {22, 45}, {5, 42}, {5, 42}};

// Static scratch of the processed image.
int16_t g_work[FPWISP_IMAGE_SIZE];
// One entry per block. fpwisp_process_image lends these arrays to the shared code on every call,
// so two calls must not overlap.
int g_block_mean[kBlocks];
int g_block_spread[kBlocks];
uint8_t g_background_block[kBlocks];

// The last frame given to the background test.
uint8_t g_previous_frame[FPWISP_FRAME_SIZE];

// After a reset the next background test compares its frame with zeros instead of a frame from
// before the reset.
void reset_image() { memset(g_previous_frame, 0, sizeof(g_previous_frame)); }

[[maybe_unused]] const bool g_registered = teeos::register_reset(&reset_image);

}  // namespace

int fpwisp_press_detect(const uint8_t* frame, int size, const uint8_t* background, uint8_t level) {
  (void)level;
  if (size != FPWISP_FRAME_SIZE || !frame || !background) {
    CHIP_LOG("fpwisp_press_detect", "image size is wrong.\n\n");
    return -1;
  }
  // The dummy column's drift against the background raises the bar.
  const int bar = fpchip::dummy_difference_sum(kFrame, frame, background) / FPWISP_ROWS + 32;
  // The bar is 32 plus the drift averaged over the rows: an average of 10 gives 42, no drift gives
  // 32.
  const int count = fpchip::count_pressed(kFrame, frame, background, bar);
  if (count > kFrame.pixels()) CHIP_LOG("fpwisp_press_detect", "press pixel count is out of range.\n\n");
  return count;
}

void fpwisp_process_image(const uint8_t* frame, const uint8_t* background, uint8_t* out, void* ignored,
                          uint8_t level) {
  (void)ignored;
  const int drift = fpchip::dummy_difference_sum(kFrame, frame, background);
  // Level 112 is neutral. With an average drift of 5, level 120 gives 64 * (5 + 16) = 1344 and
  // level 110 gives 64 * (5 - 4) = 64. The subtraction is done in int, so a level below 112 goes
  // negative and does not wrap.
  const int threshold = 64 * (drift / FPWISP_ROWS + 2 * (level - 112));
  const fpchip::ProcessScratch scratch{g_work, g_block_mean, g_block_spread, g_background_block};
  fpchip::process_frame(kFrame, frame, background, out, level, threshold, scratch);
}

int fpwisp_tell_bkg(const uint8_t* frame, int size, int ignored, int* is_background, int* score) {
  (void)ignored;
  // A refused frame leaves g_previous_frame and *score untouched. Both output pointers must be
  // valid, since neither is tested.
  if (size != FPWISP_FRAME_SIZE || !frame) {
    CHIP_LOG("fpwisp_tell_bkg", "wrong image size=%d\n", size);
    *is_background = 0;
    return -1;
  }
  *is_background = fpchip::still_frame(kFrame, g_previous_frame, frame, false);
  *score = fpwisp_bkg_score(frame);
  // The score depends on this frame alone, while *is_background also depends on the frame before
  // it.
  return *score;
}

int fpwisp_bkg_score(const uint8_t* frame) {
  return fpchip::background_score(kFrame, frame, kScoreWindows, sizeof(kScoreWindows) / sizeof(kScoreWindows[0]));
}

// From here on the functions take processed images of 48 x 48, which have no dummy column, so
// kImage replaces kFrame.
void fpwisp_equalize(const uint8_t* image, const uint8_t* mask, uint8_t* out) {
  fpchip::texture_equalize(kImage, image, mask, out);
}

double fpwisp_orientation_coherence(const uint8_t* smoothed, const uint8_t* mask) {
  return fpchip::orientation_coherence(kImage, smoothed, mask);
}

int fpwisp_image_difference(const uint8_t* previous, const uint8_t* current) {
  return fpchip::image_difference(kImage, previous, current);
}

// The working memory comes from the caller here, not from the static arrays that
// fpwisp_process_image uses.
int fpwisp_texture_check(const uint8_t* image, uint8_t* scratch) {
  return fpchip::extended_texture_check(kTexture, image, scratch);
}
