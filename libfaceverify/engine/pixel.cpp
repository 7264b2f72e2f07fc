/*
 * Converts between packed 8-bit pixels and planar tensors, resizes packed pixels and decodes
 * semi-planar YUV. An import resizes the packed bytes first and splits them into planes
 * afterwards; an export does the reverse, packing at the tensor's own size and then resizing. Each
 * resize runs through one fixed-point routine, whose source indexes and weights come from
 * resize_axis() for both axes. Failures are quiet: imports answer with an empty tensor, while
 * exports, resizes and YUV decoders return without writing.
 */
#include "libfaceverify/engine/pixel.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "libfaceverify/engine/arith.h"
#include "libfaceverify/engine/yuv_color.h"

namespace fv {

namespace {

// Serves the fixed-point imports only, which refuse conversion codes beforehand. A code without a
// case of its own, PIX_GRAY among them, counts as one plane.
int planes_of(int type) {
  switch (type) {
    case PIX_RGB:
    case PIX_BGR: return 3;
    case PIX_RGBA: return 4;
    default: return 1;
  }
}

// Source bytes per pixel and output planes of a float import; 0 for a code
// the module does not know.
bool float_layout(int type, int* src_ch, int* planes) {
  switch (type) {
    case PIX_RGB: case PIX_BGR: *src_ch = 3, *planes = 3; return true;
    case PIX_GRAY: *src_ch = 1, *planes = 1; return true;
    case PIX_RGBA: *src_ch = 4, *planes = 4; return true;
    case PIX_BGR_TO_RGB: case PIX_RGB_TO_BGR: *src_ch = 3, *planes = 3; return true;
    case PIX_GRAY_TO_RGB: case PIX_GRAY_TO_BGR: *src_ch = 1, *planes = 3; return true;
    case PIX_RGBA_TO_RGB: case PIX_RGBA_TO_BGR: *src_ch = 4, *planes = 3; return true;
    case PIX_RGB_TO_GRAY: case PIX_BGR_TO_GRAY: *src_ch = 3, *planes = 1; return true;
    case PIX_RGBA_TO_GRAY: *src_ch = 4, *planes = 1; return true;
    default: return false;
  }
}

// The value of plane k for one pixel p of a float import.
int converted(int type, const unsigned char* p, int k) {
  switch (type) {
    // Swapping the first and third byte is its own inverse, so both directions share the formula.
    // For RGBA, k stops at 2 and the alpha byte is never read.
    case PIX_BGR_TO_RGB: case PIX_RGB_TO_BGR: case PIX_RGBA_TO_BGR: return p[2 - k];
    case PIX_GRAY_TO_RGB: case PIX_GRAY_TO_BGR: return p[0];
    // The weights add up to 256, so the shift by 8 keeps the full range: white gives 255 * 256 >>
    // 8 = 255.
    case PIX_RGB_TO_GRAY: case PIX_RGBA_TO_GRAY: return (77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8;
    case PIX_BGR_TO_GRAY: return (29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8;
    // RGBA to RGB ends up here too: only three planes are asked for, which drops the alpha byte.
    default: return p[k];
  }
}

// Rounds to the nearest integer, halves away from zero, by moving the value half a step outwards
// before the conversion cuts the fraction.
int16_t q11(float v) {
  const float r = v >= 0.0f ? v + 0.5f : v - 0.5f;
  return static_cast<int16_t>(float_to_int_sat(r, -32768, 32767));
}

void resize(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h, int mode, int ch) {
  // Two source samples per axis are the minimum, because each tap reads its index and the one
  // after it.
  if (!src || !dst || srcw < 2 || srch < 2 || w < 1 || h < 1) return;
  double sx = static_cast<double>(srcw) / w, sy = static_cast<double>(srch) / h;
  int xoff = 0, yoff = 0;
  // The smaller scale is used on both axes, so the target is filled and the longer source side is
  // cropped evenly at both ends. For 200 x 100 to 50 x 50, sx = 4 and sy = 2: the scale becomes 2,
  // xoff = (200 - 100) / 2 = 50, and columns 50 to 149 are used.
  if (mode == RESIZE_CROP_FILL) {
    if (sx > sy) xoff = static_cast<int>((srcw - sy * w) * 0.5);
    if (sy > sx) yoff = static_cast<int>((srch - sx * h) * 0.5);
    sx = sy = std::min(sx, sy);
  }
  std::vector<ResizeTap> xt(static_cast<size_t>(w)), yt(static_cast<size_t>(h));
  resize_axis(srcw, w, sx, xoff, xt.data());
  resize_axis(srch, h, sy, yoff, yt.data());
  const size_t row_len = static_cast<size_t>(w) * ch;
  std::vector<int16_t> upper(row_len), lower(row_len);
  const auto horizontal = [&](const unsigned char* s, int16_t* out) {
    for (int dx = 0; dx < w; dx++) {
      const unsigned char* a = s + static_cast<size_t>(xt[dx].index) * ch;
      for (int k = 0; k < ch; k++) {
        // Dropping 4 of the 11 weight bits makes the sum fit int16: 255 at full weight is 255 *
        // 2048 >> 4 = 32640.
        out[static_cast<size_t>(dx) * ch + k] = static_cast<int16_t>((a[k] * xt[dx].w0 + a[ch + k] * xt[dx].w1) >> 4);
      }
    }
  };
  const size_t src_row = static_cast<size_t>(srcw) * ch;
  for (int dy = 0; dy < h; dy++) {
    const unsigned char* top = src + static_cast<size_t>(yt[dy].index) * src_row;
    horizontal(top, upper.data());
    // The row below exists for every tap, since resize_axis() holds the index at srch - 2 or less.
    horizontal(top + src_row, lower.data());
    unsigned char* d = dst + static_cast<size_t>(dy) * row_len;
    const int32_t b0 = yt[dy].w0, b1 = yt[dy].w1;
    for (size_t i = 0; i < row_len; i++) {
      // Undoes the remaining scale with two extra bits for rounding. A full 32640 * 2048 >> 16 is
      // 1020, and (1020 + 2) >> 2 returns to 255.
      const int32_t v = ((upper[i] * b0) >> 16) + ((lower[i] * b1) >> 16) + 2;
      d[i] = static_cast<unsigned char>(saturate(v >> 2, 0, 255));
    }
  }
}

// Bytes per packed pixel for a plain type code, 0 for one that cannot be resized. Imports pass the
// source half of a conversion code, exports the target half.
int resize_channels(int low) {
  switch (low) {
    case 1: case 2: return 3;
    case 8: return 4;
    case 4: return 1;
    default: return 0;
  }
}

Tensor import_resized(const unsigned char* pixels, int type, int w, int h, int tw, int th, int elemtype, int mode) {
  // An unchanged size skips the resize, so the minimum of 2 pixels per side does not apply here.
  if (w == tw && h == th) return tensor_from_pixels(pixels, type, w, h, elemtype);
  const int ch = resize_channels(type & 0xffff);
  if (ch == 0 || w < 2 || h < 2 || tw < 1 || th < 1) return Tensor();
  std::vector<unsigned char> buf(static_cast<size_t>(tw) * static_cast<size_t>(th) * ch);
  // The buffer keeps the source's channel order, which is why the same type code is still right
  // for the import that follows.
  resize(pixels, w, h, buf.data(), tw, th, mode, ch);
  return tensor_from_pixels(buf.data(), type, tw, th, elemtype);
}

}  // namespace

// Maps pixel centres to pixel centres and needs src of at least 2. Halving 4 samples (scale 2)
// puts position 0 at 0.5 and position 1 at 2.5, giving {0, 1024, 1024} and {2, 1024, 1024}.
void resize_axis(int src, int dst, double scale, int offset, ResizeTap* taps) {
  for (int d = 0; d < dst; d++) {
    float f = static_cast<float>((d + 0.5) * scale - 0.5);
    int s = static_cast<int>(f);
    f = f - static_cast<float>(s);
    // At or past the last sample the pair moves back by one and the second sample takes the whole
    // weight, so index + 1 stays readable. Doubling 4 samples puts position 7 at 3.25, which
    // becomes {2, 0, 2048}.
    if (s >= src - 1) {
      s = src - 2;
      f = 1.0f;
    }
    // Enlarging puts the first positions left of sample 0: they take sample
    // 0 whole instead of extrapolating past it.
    if (f < 0.0f) f = 0.0f;
    // The crop offset keeps the pair inside the source row.
    s = std::min(std::max(s + offset, 0), src - 2);
    taps[d] = {s, q11((1.0f - f) * 2048.0f), q11(f * 2048.0f)};
  }
}

Tensor tensor_from_pixels(const unsigned char* pixels, int type, int w, int h, int elemtype) {
  int src_ch = 0, planes = 0;
  int32_t q = 0;
  if (elemtype == ELEM_FLOAT32) {
    if (!float_layout(type, &src_ch, &planes)) return Tensor();
  } else if (elemtype == ELEM_INT16 || elemtype == ELEM_INT8) {
    if (type < 0 || type >= 0x10000) return Tensor();
    src_ch = planes = planes_of(type);
    // Halving a byte makes it fit int8, and q = -1 records the factor: 201 is stored as 100 and
    // stands for 100 * 2 = 200.
    q = elemtype == ELEM_INT8 ? -1 : 0;
  } else {
    return Tensor();
  }
  if (w < 1 || h < 1 || !pixels) return Tensor();
  Tensor t(w, h, planes, elemtype, q, 1);
  if (t.empty()) return t;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  for (size_t i = 0; i < n; i++) {
    const unsigned char* p = pixels + i * src_ch;
    for (int k = 0; k < planes; k++) {
      // Planes lie one after another, n elements each. In a 4 x 2 image, pixel 3 of plane 2 lands
      // at 2 * 8 + 3 = 19.
      const size_t at = static_cast<size_t>(k) * n + i;
      if (elemtype == ELEM_FLOAT32) t.ptr<float>()[at] = static_cast<float>(converted(type, p, k));
      else if (elemtype == ELEM_INT16) t.ptr<int16_t>()[at] = p[k];
      else t.ptr<int8_t>()[at] = static_cast<int8_t>(p[k] >> 1);
    }
  }
  return t;
}

Tensor tensor_from_pixels_resized(const unsigned char* pixels, int type, int w, int h, int target_w, int target_h,
                                  int elemtype) {
  return import_resized(pixels, type, w, h, target_w, target_h, elemtype, RESIZE_STRETCH);
}

Tensor tensor_from_pixels_resized_crop(const unsigned char* pixels, int type, int w, int h, int target_w,
                                       int target_h, int elemtype) {
  return import_resized(pixels, type, w, h, target_w, target_h, elemtype, RESIZE_CROP_FILL);
}

void tensor_to_pixels(const Tensor& t, unsigned char* pixels, int type) {
  if (t.elemtype != ELEM_FLOAT32 || t.empty() || !pixels) return;
  int planes;
  bool reversed = false;
  switch (type) {
    case PIX_RGB: case PIX_BGR: planes = 3; break;
    case PIX_RGBA: planes = 4; break;
    case PIX_GRAY: planes = 1; break;
    case PIX_RGB_TO_BGR: case PIX_BGR_TO_RGB: planes = 3, reversed = true; break;
    default: return;
  }
  // Surplus planes are fine and ignored; a three-plane type takes the first three of a four-plane
  // tensor.
  if (t.c < planes) return;
  const size_t n = static_cast<size_t>(t.w) * static_cast<size_t>(t.h);
  for (size_t i = 0; i < n; i++) {
    for (int k = 0; k < planes; k++) {
      const int plane = reversed ? 2 - k : k;
      pixels[i * planes + k] = static_cast<unsigned char>(float_to_int_sat(t.channel_ptr<float>(plane)[i], 0, 255));
    }
  }
}

void tensor_to_pixels_resized(const Tensor& t, unsigned char* pixels, int type, int target_w, int target_h) {
  if (target_w == t.w && target_h == t.h) {
    tensor_to_pixels(t, pixels, type);
    return;
  }
  // The packed buffer is already in the target layout, so the upper half of a conversion code
  // decides the channel count.
  const int ch = resize_channels(type >= 0x10000 ? type >> 16 : type);
  if (ch == 0 || t.elemtype != ELEM_FLOAT32 || t.empty()) return;
  // These are the codes tensor_to_pixels() can write. Others, such as PIX_RGBA_TO_RGB, have a
  // channel count but would leave the buffer unfilled, so they stop here before anything reaches
  // pixels.
  const bool known = type == PIX_RGB || type == PIX_BGR || type == PIX_RGBA || type == PIX_GRAY ||
                     type == PIX_RGB_TO_BGR || type == PIX_BGR_TO_RGB;
  if (!known || t.c < ch) return;
  std::vector<unsigned char> buf(static_cast<size_t>(t.w) * static_cast<size_t>(t.h) * ch);
  tensor_to_pixels(t, buf.data(), type);
  resize(buf.data(), t.w, t.h, pixels, target_w, target_h, RESIZE_STRETCH, ch);
}

// In this and the two variants below, a mode other than RESIZE_CROP_FILL stretches.
void resize_pixels_1ch(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h, int mode) {
  resize(src, srcw, srch, dst, w, h, mode, 1);
}
void resize_pixels_3ch(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h, int mode) {
  resize(src, srcw, srch, dst, w, h, mode, 3);
}
void resize_pixels_4ch(const unsigned char* src, int srcw, int srch, unsigned char* dst, int w, int h, int mode) {
  resize(src, srcw, srch, dst, w, h, mode, 4);
}

void yuv420sp_to_bgr(const unsigned char* y, const unsigned char* uv, int w, int h, int order, unsigned char* out) {
  if (!y || !uv || !out || w < 2 || h < 2) return;
  const int ui = order != 0 ? 1 : 0, vi = 1 - ui;
  // An odd last column uses the last whole pair, an odd last row the last
  // chroma row: nothing outside h / 2 rows of w bytes is read.
  const int last_pair = w / 2 - 1, last_row = h / 2 - 1;
  for (int i = 0; i < h; i++) {
    // Two luma rows share one chroma row, and a chroma row is w bytes long like a luma row.
    const unsigned char* c = uv + static_cast<size_t>(std::min(i / 2, last_row)) * w;
    const unsigned char* yr = y + static_cast<size_t>(i) * w;
    unsigned char* o = out + static_cast<size_t>(i) * w * 3;
    for (int j = 0; j < w; j++) {
      // With w = 5 the last pair is 1, so columns 2, 3 and 4 all use it.
      const unsigned char* pair = c + 2 * std::min(j / 2, last_pair);
      // Chroma is stored with 128 as its zero point; subtracting it gives the signed offsets
      // passed to the colour conversion.
      const BgrPixel p = yuv_to_bgr(yr[j], pair[ui] - 128, pair[vi] - 128);
      o[3 * j] = p.b, o[3 * j + 1] = p.g, o[3 * j + 2] = p.r;
    }
  }
}

void yuv420sp_to_bgr_half(const unsigned char* y, const unsigned char* uv, int w, int h, int order,
                          unsigned char* out) {
  if (!y || !uv || !out || w < 2 || h < 2) return;
  const int ui = order != 0 ? 1 : 0, vi = 1 - ui;
  // Rounding down drops an odd last row or column, so each output pixel has a whole 2 x 2 luma
  // block and its own chroma pair, and no clamping is needed.
  const int ow = w / 2, oh = h / 2;
  for (int i = 0; i < oh; i++) {
    const unsigned char* y0 = y + static_cast<size_t>(2 * i) * w;
    const unsigned char* y1 = y0 + w;
    const unsigned char* c = uv + static_cast<size_t>(i) * w;
    unsigned char* o = out + static_cast<size_t>(i) * ow * 3;
    for (int j = 0; j < ow; j++) {
      // Adding 2 rounds the mean to nearest: 10, 10, 11, 11 sum to 42, and 44 >> 2 = 11.
      const int32_t avg = (y0[2 * j] + y0[2 * j + 1] + y1[2 * j] + y1[2 * j + 1] + 2) >> 2;
      const BgrPixel p = yuv_to_bgr(avg, c[2 * j + ui] - 128, c[2 * j + vi] - 128);
      o[3 * j] = p.b, o[3 * j + 1] = p.g, o[3 * j + 2] = p.r;
    }
  }
}

}  // namespace fv
