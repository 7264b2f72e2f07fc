// Computations on the raw frames of the 8-bit sensor models (Brine, Wisp,
// Sorrel), written once over the frame's geometry. Each chip library keeps
// its own static scratch and passes it in, and states what its model does
// differently (the press bar, the processing threshold, the positions that
// the background test compares, the score windows).
#pragma once

#include <stdint.h>

namespace fpchip {

// A raw frame: `rows` rows of `stride` bytes, byte 0 of each row the dummy
// column and bytes 1..cols the pixels.
struct FrameGeometry {
  int rows;
  int cols;
  int stride;
  int pixels() const { return rows * cols; }
  int bytes() const { return rows * stride; }
};

// Sum over the rows of (frame dummy byte - background dummy byte).
int dummy_difference_sum(const FrameGeometry& g, const uint8_t* frame, const uint8_t* background);

// Pixels for which frame - background exceeds `bar`.
int count_pressed(const FrameGeometry& g, const uint8_t* frame, const uint8_t* background, int bar);

// The reciprocal table: entry i is floor(2^20 / (1024 - 2i)) for i up to
// 496, then three zero entries. An index past the end reads the last (zero)
// entry and a negative one reads entry 0, so that levels outside the
// table's reach give defined values.
constexpr int kReciprocalEntries = 500;
int reciprocal(int index);

// Scratch of the processed image: a work image of rows x cols values and
// one mean, spread and background flag per 8 x 8 block.
struct ProcessScratch {
  int16_t* work;
  int* mean;
  int* spread;
  uint8_t* background_block;
};

// The processed image (rows x cols bytes to `out`): each pixel's difference
// to the background through the reciprocal table at capture level `level`,
// stretched to 0..255 by the range of the blocks that lie, with their eight
// neighbours, wholly under the finger. A block is background when its sum of
// (frame - background) is at most `threshold`. All zero when no inner block
// qualifies.
void process_frame(const FrameGeometry& g, const uint8_t* frame, const uint8_t* background, uint8_t* out, int level,
                   int threshold, const ProcessScratch& scratch);

// Byte positions of the raw frame where |previous - frame| exceeds 9: the
// first rows x cols bytes (dummy bytes among them) when `pixels_only` is
// false, else every pixel and no dummy byte.
int count_changed(const FrameGeometry& g, const uint8_t* previous, const uint8_t* frame, bool pixels_only);

// At most this many changed positions make a frame a background candidate.
constexpr int kStillLimit = 100;

// The stillness test of the background decision: 1 when at most kStillLimit
// positions changed against `previous` (count_changed), else 0; the frame
// (rows x stride bytes) then replaces `previous`.
int still_frame(const FrameGeometry& g, uint8_t* previous, const uint8_t* frame, bool pixels_only);

// Top-left pixel (row, pixel column) of a 40 x 40 window of the background
// score.
struct ScoreWindow {
  int row;
  int col;
};

// How much ridge-like, oriented structure the frame holds (low for a bare
// sensor): for each window in order, the correlation of its centre block
// with 24 shifted blocks around it, weighted by twice the shift's direction
// and summed as a vector; -1 at once when a window is flat.
int background_score(const FrameGeometry& g, const uint8_t* frame, const ScoreWindow* windows, int count);

}  // namespace fpchip
