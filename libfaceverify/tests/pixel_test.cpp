// The pixel module: imports and exports by type, the resize's tables and
// edges, the YUV conversions, and buffers of exactly the documented sizes so
// that AddressSanitizer sees any read or write past them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libfaceverify/engine/pixel.h"
#include "libfaceverify/engine/yuv_color.h"
#include "libfaceverify/testing/layer_oracles.h"

namespace fv {
namespace {

using Bytes = std::vector<unsigned char>;
using fvtest::float_values;
using fvtest::int_values;

std::vector<float> plane(const Tensor& t, int k) {
  return std::vector<float>(t.channel_ptr<float>(k), t.channel_ptr<float>(k) + size_t(t.w) * t.h);
}

TEST(PixelImport, TypesAndElementTypes) {
  const Bytes bgr = {10, 20, 30, 40, 50, 60};
  const Tensor t = tensor_from_pixels(bgr.data(), PIX_BGR, 2, 1, ELEM_FLOAT32);
  ASSERT_EQ(3, t.c);
  EXPECT_EQ((std::vector<float>{10, 40}), plane(t, 0));
  EXPECT_EQ((std::vector<float>{20, 50}), plane(t, 1));
  EXPECT_EQ((std::vector<float>{30, 60}), plane(t, 2));
  const Tensor r = tensor_from_pixels(bgr.data(), PIX_BGR_TO_RGB, 2, 1, ELEM_FLOAT32);
  EXPECT_EQ((std::vector<float>{30, 60, 20, 50, 10, 40}), float_values(r));

  struct Row {
    const char* what;
    Bytes pixels;
    int type, elemtype;
    int planes;  // 0: the empty tensor
    std::vector<int64_t> values;
    int32_t q;
  };
  const Row rows[] = {
      {"grey of 255s", {255, 255, 255}, PIX_RGB_TO_GRAY, ELEM_FLOAT32, 1, {255}, 0},
      {"grey of 1s", {1, 1, 1}, PIX_RGB_TO_GRAY, ELEM_FLOAT32, 1, {1}, 0},
      {"grey of (1, 0, 0)", {1, 0, 0}, PIX_RGB_TO_GRAY, ELEM_FLOAT32, 1, {0}, 0},
      {"BGR grey weights", {0, 0, 255}, PIX_BGR_TO_GRAY, ELEM_FLOAT32, 1, {76}, 0},
      {"RGBA to BGR", {1, 2, 3, 4}, PIX_RGBA_TO_BGR, ELEM_FLOAT32, 3, {3, 2, 1}, 0},
      {"grey to RGB", {9}, PIX_GRAY_TO_RGB, ELEM_FLOAT32, 3, {9, 9, 9}, 0},
      {"255 as int8", {255}, PIX_GRAY, ELEM_INT8, 1, {127}, -1},
      {"255 as int16", {255}, PIX_GRAY, ELEM_INT16, 1, {255}, 0},
      {"RGBA as int16", {1, 2, 3, 4}, PIX_RGBA, ELEM_INT16, 4, {1, 2, 3, 4}, 0},
      {"type 3 as int8", {200}, 3, ELEM_INT8, 1, {100}, -1},
      {"type 3 as float", {200}, 3, ELEM_FLOAT32, 0, {}, 0},
      {"conversion code as int16", {1, 2, 3}, PIX_BGR_TO_RGB, ELEM_INT16, 0, {}, 0},
      {"uint8 elements", {1}, PIX_GRAY, ELEM_UINT8, 0, {}, 0},
  };
  for (const Row& k : rows) {
    SCOPED_TRACE(k.what);
    const Tensor got = tensor_from_pixels(k.pixels.data(), k.type, 1, 1, k.elemtype);
    if (k.planes == 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(k.planes, got.c);
    EXPECT_EQ(k.q, got.q);
    if (k.elemtype == ELEM_FLOAT32) {
      std::vector<int64_t> v;
      for (float f : float_values(got)) v.push_back(static_cast<int64_t>(f));
      EXPECT_EQ(k.values, v);
    } else {
      EXPECT_EQ(k.values, int_values(got));
    }
  }
}

TEST(PixelExport, TruncatesClampsAndRefuses) {
  Tensor t(3, 1, 1, ELEM_FLOAT32);
  const float v[3] = {-3.7f, 3.7f, 300.0f};
  std::memcpy(t.data, v, sizeof v);
  Bytes out(3, 77);
  tensor_to_pixels(t, out.data(), PIX_GRAY);
  EXPECT_EQ((Bytes{0, 3, 255}), out);

  Tensor three(1, 1, 3, ELEM_FLOAT32);
  for (int k = 0; k < 3; k++) three.ptr<float>()[k] = static_cast<float>(k + 1);
  Bytes px(3, 0);
  tensor_to_pixels(three, px.data(), PIX_RGB_TO_BGR);
  EXPECT_EQ((Bytes{3, 2, 1}), px);

  Tensor i16(2, 2, 3, ELEM_INT16);
  Bytes untouched(12, 77);
  tensor_to_pixels(i16, untouched.data(), PIX_BGR);
  tensor_to_pixels_resized(i16, untouched.data(), PIX_BGR, 1, 1);
  tensor_to_pixels(t, untouched.data(), PIX_RGBA);  // one plane where four are read
  tensor_to_pixels(three, untouched.data(), PIX_GRAY_TO_RGB);
  EXPECT_EQ(Bytes(12, 77), untouched);
}

TEST(PixelResize, AxisTables) {
  struct Row {
    const char* what;
    int src, dst;
    std::vector<ResizeTap> taps;
  };
  const Row rows[] = {
      {"4 to 2", 4, 2, {{0, 1024, 1024}, {2, 1024, 1024}}},
      {"3 to 1", 3, 1, {{1, 2048, 0}}},
      // Enlarging: column 0 takes sample 0 whole; column 3 reaches the last
      // sample and takes source column 1.
      {"2 to 4", 2, 4, {{0, 2048, 0}, {0, 1536, 512}, {0, 512, 1536}, {0, 0, 2048}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<ResizeTap> got(static_cast<size_t>(r.dst));
    resize_axis(r.src, r.dst, static_cast<double>(r.src) / r.dst, 0, got.data());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(r.taps[i].index, got[i].index) << i;
      EXPECT_EQ(r.taps[i].w0, got[i].w0) << i;
      EXPECT_EQ(r.taps[i].w1, got[i].w1) << i;
    }
  }
}

TEST(PixelResize, Pictures) {
  // Constant 255 stays 255 shrinking and enlarging, in every variant.
  for (int ch : {1, 3, 4}) {
    const Bytes src(7 * 5 * ch, 255);
    for (auto [w, h] : {std::pair{3, 2}, std::pair{11, 9}, std::pair{1, 1}}) {
      Bytes dst(size_t(w) * h * ch, 0);
      auto fn = ch == 1 ? resize_pixels_1ch : ch == 3 ? resize_pixels_3ch : resize_pixels_4ch;
      fn(src.data(), 7, 5, dst.data(), w, h, RESIZE_STRETCH);
      EXPECT_EQ(Bytes(dst.size(), 255), dst) << ch << " " << w << "x" << h;
    }
  }
  // Crop-fill from 200 × 100 to 100 × 100 shows source columns 50 to 149.
  Bytes wide(200 * 100);
  for (int y = 0; y < 100; y++) {
    for (int x = 0; x < 200; x++) wide[y * 200 + x] = static_cast<unsigned char>(x);
  }
  Bytes square(100 * 100);
  resize_pixels_1ch(wide.data(), 200, 100, square.data(), 100, 100, RESIZE_CROP_FILL);
  for (int x = 0; x < 100; x++) EXPECT_EQ(50 + x, square[37 * 100 + x]) << x;
  const Tensor t = tensor_from_pixels_resized_crop(wide.data(), PIX_GRAY, 200, 100, 100, 100, ELEM_INT16);
  EXPECT_EQ((std::vector<int64_t>(square.begin(), square.end())), int_values(t));

  // Enlarging 2 to 4 on one row pair: column 0 is source column 0 exactly.
  const Bytes two = {200, 0, 200, 0};
  Bytes four(8, 0);
  resize_pixels_1ch(two.data(), 2, 2, four.data(), 4, 2, RESIZE_STRETCH);
  EXPECT_EQ((Bytes{200, 150, 50, 0, 200, 150, 50, 0}), four);

  // A 1-pixel-wide or 1-pixel-high source writes nothing; so does an empty
  // destination. The buffers are exactly the sizes given.
  const Bytes column(5, 9);
  Bytes dst(6, 77);
  resize_pixels_1ch(column.data(), 1, 5, dst.data(), 2, 3, RESIZE_STRETCH);
  resize_pixels_1ch(column.data(), 5, 1, dst.data(), 3, 2, RESIZE_STRETCH);
  resize_pixels_1ch(column.data(), 5, 1, dst.data(), 0, 2, RESIZE_STRETCH);
  EXPECT_EQ(Bytes(6, 77), dst);
  EXPECT_TRUE(tensor_from_pixels_resized(column.data(), PIX_GRAY, 1, 5, 2, 3, ELEM_FLOAT32).empty());
}

TEST(PixelYuv, FullAndHalfSize) {
  const Bytes grey_y(4 * 4, 128), grey_uv(4 * 2, 128);
  Bytes full(4 * 4 * 3, 0);
  yuv420sp_to_bgr(grey_y.data(), grey_uv.data(), 4, 4, 0, full.data());
  EXPECT_EQ(Bytes(full.size(), 128), full);

  // U and V apart, in both chroma orders: B takes U, R takes V.
  const Bytes y(2 * 2, 100), uv = {228, 28};
  Bytes a(12, 0), b(12, 0);
  yuv420sp_to_bgr(y.data(), uv.data(), 2, 2, 0, a.data());
  yuv420sp_to_bgr(y.data(), uv.data(), 2, 2, 1, b.data());
  EXPECT_EQ((Bytes{255, 136, 0}), Bytes(a.begin(), a.begin() + 3));  // U +100, V −100
  EXPECT_EQ((Bytes{0, 63, 240}), Bytes(b.begin(), b.begin() + 3));  // −4700 >> 7 is −37

  // 3 × 3 at half size: one pixel from the top-left block.
  const Bytes y3 = {10, 20, 99, 30, 40, 99, 99, 99, 99}, uv3 = {128, 128, 128};
  Bytes one(3, 0);
  yuv420sp_to_bgr_half(y3.data(), uv3.data(), 3, 3, 0, one.data());
  EXPECT_EQ((Bytes{25, 25, 25}), one);

  // A 5 × 5 frame with 2 chroma rows of 5 bytes: the odd column and row use
  // the last whole pair and row.
  Bytes y5(25), uv5(10), out5(75, 0);
  for (size_t i = 0; i < y5.size(); i++) y5[i] = static_cast<unsigned char>(10 * i);
  for (size_t i = 0; i < uv5.size(); i++) uv5[i] = static_cast<unsigned char>(100 + 5 * i);
  yuv420sp_to_bgr(y5.data(), uv5.data(), 5, 5, 1, out5.data());
  const BgrPixel last = yuv_to_bgr(240, uv5[5 + 3] - 128, uv5[5 + 2] - 128);
  EXPECT_EQ((Bytes{last.b, last.g, last.r}), Bytes(out5.end() - 3, out5.end()));
  Bytes out_half(12, 0);
  yuv420sp_to_bgr_half(y5.data(), uv5.data(), 5, 5, 1, out_half.data());
  Bytes small(3, 77);
  yuv420sp_to_bgr(y5.data(), uv5.data(), 1, 5, 0, small.data());
  yuv420sp_to_bgr_half(y5.data(), uv5.data(), 5, 1, 0, small.data());
  EXPECT_EQ(Bytes(3, 77), small);
}

}  // namespace
}  // namespace fv
