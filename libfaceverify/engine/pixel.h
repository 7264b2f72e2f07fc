// Packed 8-bit pixels (RGB, BGR, grey, RGBA) to tensors and back, with
// colour conversions on the way, a fixed-point bilinear resize, and YUV 4:2:0
// semi-planar frames to packed BGR. Pixel buffers are rows of w × channels
// bytes with no padding, owned by the caller.
#pragma once

#include <cstdint>

#include "libfaceverify/engine/tensor.h"

namespace fv {

enum PixelType : int {
  PIX_RGB = 1,
  PIX_BGR = 2,
  PIX_GRAY = 4,
  PIX_RGBA = 8,
  // Source type | target type << 16.
  PIX_BGR_TO_RGB = PIX_BGR | (PIX_RGB << 16),
  PIX_RGB_TO_BGR = PIX_RGB | (PIX_BGR << 16),
  PIX_GRAY_TO_RGB = PIX_GRAY | (PIX_RGB << 16),
  PIX_GRAY_TO_BGR = PIX_GRAY | (PIX_BGR << 16),
  PIX_RGBA_TO_RGB = PIX_RGBA | (PIX_RGB << 16),
  PIX_RGBA_TO_BGR = PIX_RGBA | (PIX_BGR << 16),
  PIX_RGB_TO_GRAY = PIX_RGB | (PIX_GRAY << 16),
  PIX_BGR_TO_GRAY = PIX_BGR | (PIX_GRAY << 16),
  PIX_RGBA_TO_GRAY = PIX_RGBA | (PIX_GRAY << 16),
};

enum ResizeMode : int { RESIZE_STRETCH = 0, RESIZE_CROP_FILL = 1 };

// A tensor of w × h × channels: float32 (q 0) for the plain types and the
// conversion codes; int16 (q 0) or int8 (p >> 1, q −1) for codes below
// 0x10000. An unsupported combination gives the empty tensor.
Tensor tensor_from_pixels(const unsigned char* pixels, int type, int w, int h, int elemtype);
// The same after a bilinear resize to target_w × target_h, stretched or
// cropped to fill. A source under 2 pixels wide or high gives the empty
// tensor.
Tensor tensor_from_pixels_resized(const unsigned char* pixels, int type, int w, int h, int target_w, int target_h,
                                  int elemtype);
Tensor tensor_from_pixels_resized_crop(const unsigned char* pixels, int type, int w, int h, int target_w,
                                       int target_h, int elemtype);

// Float32 values truncated and clamped to 0..255, w × h pixels of the type
// (1, 2, 4, 8, or 0x20001 and 0x10002 with the planes reversed). Writes
// nothing for another type, another element type or too few planes.
void tensor_to_pixels(const Tensor& t, unsigned char* pixels, int type);
void tensor_to_pixels_resized(const Tensor& t, unsigned char* pixels, int type, int target_w, int target_h);

// Bilinear resize in Q11 weights; writes nothing for a source under 2 pixels
// wide or high or a destination under 1.
void resize_pixels_1ch(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h, int mode);
void resize_pixels_3ch(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h, int mode);
void resize_pixels_4ch(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h, int mode);

// One axis of a resize: the first source index and its two Q11 weights per
// destination position, after the crop offset of RESIZE_CROP_FILL.
struct ResizeTap {
  int index;
  int16_t w0, w1;
};
void resize_axis(int src, int dst, double scale, int offset, ResizeTap* taps);

// YUV 4:2:0 semi-planar (the chroma plane h / 2 rows of w bytes, pairs U, V
// with order 0, V, U with order 1) to packed BGR: w × h pixels, or at half
// size (w / 2) × (h / 2) with the luma of each 2 × 2 block averaged. Reads
// nothing outside the planes; writes nothing for w or h below 2.
void yuv420sp_to_bgr(const unsigned char* y, const unsigned char* uv, int w, int h, int order, unsigned char* out);
void yuv420sp_to_bgr_half(const unsigned char* y, const unsigned char* uv, int w, int h, int order,
                          unsigned char* out);

}  // namespace fv
