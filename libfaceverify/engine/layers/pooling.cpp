#include "libfaceverify/engine/layers/pooling.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "libfaceverify/engine/arith.h"
#include "libfaceverify/engine/kernels.h"

namespace fv {

namespace {

struct PoolWindow {
  int32_t kind, kernel_size, stride, pad;
};

// Output cells along an axis of n input cells (0 when no window fits).
int32_t pooled_size(int32_t n, const PoolWindow& w) {
  const int64_t span = int64_t{n} + 2 * int64_t{w.pad} - w.kernel_size;
  const float m_f = std::ceil(static_cast<float>(span) / static_cast<float>(w.stride));
  const int64_t m = float_to_int_sat(m_f, INT32_MIN, INT32_MAX);
  const int64_t size = w.pad >= 1 && m * w.stride >= int64_t{n} + w.pad ? m : m + 1;
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(size, 0), INT32_MAX));
}

// The float sum of one window row, continuing from s: four lanes over the
// first 4·⌊r/4⌋ cells (lane 0 carrying s), combined, then the rest in order.
float row_sum(float s, const float* row, int64_t r) {
  const int64_t body = r / 4 * 4;
  if (body > 0) {
    float lane[4] = {s, 0.0f, 0.0f, 0.0f};
    for (int64_t i = 0; i < body; i++) lane[i % 4] = lane[i % 4] + row[i];
    s = (lane[0] + lane[2]) + (lane[1] + lane[3]);
  }
  for (int64_t i = body; i < r; i++) s = s + row[i];
  return s;
}

template <typename T>
T window_average(const T* plane, int64_t width, int64_t hs, int64_t he, int64_t ws, int64_t we) {
  const int32_t count = static_cast<int32_t>((he - hs) * (we - ws));
  int32_t sum = 0;
  for (int64_t r = hs; r < he; r++) {
    for (int64_t c = ws; c < we; c++) sum = wrap_add(sum, plane[r * width + c]);
  }
  int32_t avg = 0;
  checked_div(sum, count, &avg);
  return static_cast<T>(avg);
}

template <>
float window_average<float>(const float* plane, int64_t width, int64_t hs, int64_t he, int64_t ws, int64_t we) {
  float s = 0.0f;
  for (int64_t r = hs; r < he; r++) s = row_sum(s, plane + r * width + ws, we - ws);
  return s / static_cast<float>((he - hs) * (we - ws));
}

// The window rule for output cell (x, y) of one channel plane.
template <typename T>
T window_value(const T* plane, int32_t width, int32_t height, int64_t x, int64_t y, const PoolWindow& w) {
  int64_t hs = y * w.stride - w.pad, ws = x * w.stride - w.pad;
  const int64_t he = std::min<int64_t>(hs + w.kernel_size, height);
  const int64_t we = std::min<int64_t>(ws + w.kernel_size, width);
  hs = std::max<int64_t>(hs, 0);
  ws = std::max<int64_t>(ws, 0);
  if (hs >= he || ws >= we) return T(0);
  if (w.kind != POOL_MAX) return window_average(plane, width, hs, he, ws, we);
  T m = plane[hs * width + ws];
  for (int64_t r = hs; r < he; r++) {
    for (int64_t c = ws; c < we; c++) {
      if (plane[r * width + c] > m) m = plane[r * width + c];
    }
  }
  return m;
}

// Every cell of the rectangle (cut to the output), in every channel.
template <typename T>
void pool_region(const Tensor& in, Tensor& out, const PoolWindow& w, OutputRect r) {
  r.x_begin = std::max(r.x_begin, 0);
  r.y_begin = std::max(r.y_begin, 0);
  r.x_end = std::min(r.x_end, out.w - 1);
  r.y_end = std::min(r.y_end, out.h - 1);
  for (int32_t ch = 0; ch < in.c; ch++) {
    const T* plane = in.channel_ptr<T>(ch);
    T* dst = out.channel_ptr<T>(ch);
    for (int32_t y = r.y_begin; y <= r.y_end; y++) {
      for (int32_t x = r.x_begin; x <= r.x_end; x++) {
        dst[static_cast<size_t>(y) * out.w + x] = window_value(plane, in.w, in.h, x, y, w);
      }
    }
  }
}

// The 2 × 2, stride 2 maximum over windows that lie wholly inside the input:
// the window rule without bounds tests, cells in the same order.
template <typename T>
void max2x2_interior(const Tensor& in, Tensor& out, const PoolWindow& w, const OutputRect& r) {
  for (int32_t ch = 0; ch < in.c; ch++) {
    const T* plane = in.channel_ptr<T>(ch);
    T* dst = out.channel_ptr<T>(ch);
    for (int32_t y = r.y_begin; y <= r.y_end; y++) {
      const T* top = plane + (static_cast<int64_t>(y) * 2 - w.pad) * in.w;
      const T* bottom = top + in.w;
      for (int32_t x = r.x_begin; x <= r.x_end; x++) {
        const int64_t c = static_cast<int64_t>(x) * 2 - w.pad;
        T m = top[c];
        if (top[c + 1] > m) m = top[c + 1];
        if (bottom[c] > m) m = bottom[c];
        if (bottom[c + 1] > m) m = bottom[c + 1];
        dst[static_cast<size_t>(y) * out.w + x] = m;
      }
    }
  }
}

// Element-wise maximum of two rows into the first.
template <typename T>
void row_max(T* acc, const T* row, int64_t n) {
  int64_t i = 0;
#ifdef __SSE2__
  if (sizeof(T) == 2) {
    for (; i + 8 <= n; i += 8) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + i));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + i), _mm_max_epi16(a, b));
    }
  }
#endif
  for (; i < n; i++) acc[i] = std::max(acc[i], row[i]);
}

// The integer maximum over windows that lie wholly inside the input, in two
// passes: the column maxima of each output row's window rows, then the
// maxima of kernel_size neighbouring column maxima. The largest value is the
// same whatever order the cells are compared in.
template <typename T>
void max_interior(const Tensor& in, Tensor& out, const PoolWindow& w, const OutputRect& r) {
  const int64_t s = w.stride, k = w.kernel_size;
  const int64_t c0 = r.x_begin * s - w.pad, span = (int64_t{r.x_end} - r.x_begin) * s + k;
  std::vector<T> cols(static_cast<size_t>(span));
  for (int32_t ch = 0; ch < in.c; ch++) {
    const T* plane = in.channel_ptr<T>(ch);
    T* dst = out.channel_ptr<T>(ch);
    for (int32_t y = r.y_begin; y <= r.y_end; y++) {
      const T* top = plane + (y * s - w.pad) * in.w + c0;
      std::copy(top, top + span, cols.begin());
      for (int64_t j = 1; j < k; j++) row_max(cols.data(), top + j * in.w, span);
      T* o = dst + static_cast<size_t>(y) * out.w;
      int32_t x = r.x_begin;
#ifdef __SSE2__
      // The face network's 3 × 3, stride 2 windows, eight outputs a step:
      // maxima of three neighbours, then every second one.
      if constexpr (std::is_same<T, int16_t>::value) {
        for (; k == 3 && s == 2 && x + 7 <= r.x_end && (int64_t{x} - r.x_begin) * 2 + 18 <= span; x += 8) {
          const int16_t* c = cols.data() + (int64_t{x} - r.x_begin) * 2;
          const auto at = [c](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)); };
          const __m128i lo = _mm_max_epi16(_mm_max_epi16(at(0), at(1)), at(2));
          const __m128i hi = _mm_max_epi16(_mm_max_epi16(at(8), at(9)), at(10));
          // Even lanes, sign-extended, narrow back exactly.
          const __m128i even = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 16), 16),
                                               _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), even);
        }
      }
#endif
      for (; x <= r.x_end; x++) {
        const T* c = cols.data() + (x - r.x_begin) * s;
        T m = c[0];
        for (int64_t j = 1; j < k; j++) m = std::max(m, c[j]);
        o[x] = m;
      }
    }
  }
}

// The last output index whose window ends inside n input cells (−1 if none).
int32_t last_inside(int32_t size, int32_t n, const PoolWindow& w) {
  int32_t last = size - 1;
  while (last >= 0 && int64_t{last} * w.stride - w.pad + w.kernel_size > n) last--;
  return last;
}

// Border rectangles with the window rule, then the interior, whose windows
// need no bounds tests.
template <typename T>
void pool_windows(const Tensor& in, Tensor& out, const PoolWindow& w) {
  const int32_t ow = out.w, oh = out.h;
  const int32_t first = static_cast<int32_t>((int64_t{w.stride} + w.pad - 1) / w.stride);
  const int32_t last_x = last_inside(ow, in.w, w), last_y = last_inside(oh, in.h, w);
  if (first >= 1) pool_region<T>(in, out, w, {0, 0, ow - 1, first - 1});
  if (last_y < oh - 1) pool_region<T>(in, out, w, {0, last_y + 1, ow - 1, oh - 1});
  if (first >= 1) pool_region<T>(in, out, w, {0, first, first - 1, last_y});
  if (last_x < ow - 1) pool_region<T>(in, out, w, {last_x + 1, first, ow - 1, last_y});
  const OutputRect interior = {first, first, last_x, last_y};
  if (interior.x_begin > interior.x_end || interior.y_begin > interior.y_end) return;
  if (w.kernel_size == 2 && w.stride == 2 && w.kind == POOL_MAX) max2x2_interior<T>(in, out, w, interior);
  else if (w.kind == POOL_MAX && !std::is_same<T, float>::value) max_interior<T>(in, out, w, interior);
  else pool_region<T>(in, out, w, interior);
}

bool supported(int32_t type) { return type == ELEM_FLOAT32 || type == ELEM_INT16 || type == ELEM_INT8; }

}  // namespace

PoolingLayer::PoolingLayer() {
  single_blob = 1;
  init_params();
}

ParamList PoolingLayer::param_fields() const {
  return {"Pooling",
          {int_param("pool_kind", pool_kind), int_param("kernel_size", kernel_size), int_param("stride", stride),
           int_param("pad", pad), int_param("whole_plane", whole_plane)},
          true};
}

// A pad of kernel_size or more leaves windows that hold no input cell: the
// maximum has no cell to start from and the average no count. Refused when
// read, so such a stream cannot size an output far wider than its input
// whose every cell is a window to scan.
int PoolingLayer::check_params() const {
  if (whole_plane) return 0;
  return kernel_size >= 1 && stride >= 1 && pad >= 0 && pad < kernel_size ? 0 : -1;
}

int PoolingLayer::forward_whole_plane(const Tensor& input, Tensor& output) const {
  if ((pool_kind != POOL_MAX && pool_kind != POOL_AVERAGE) || input.empty()) return -1;
  output.create(1, 1, input.c, input.elemtype, input.q, input.mult);
  if (output.empty()) return -100;
  const PoolKernel kernel = pool_kernel_table()[pool_kernel_index(pool_kind, static_cast<int>(input.elemsize()))];
  const int32_t n = input.w * input.h;
  const unsigned char* in = static_cast<const unsigned char*>(input.data);
  unsigned char* out = static_cast<unsigned char*>(output.data);
  for (int32_t ch = 0; ch < input.c; ch++) {
    kernel(out + static_cast<size_t>(ch) * input.elemsize(), in + static_cast<size_t>(ch) * n * input.elemsize(), n);
  }
  return 0;
}

int PoolingLayer::forward(const Tensor& input, Tensor& output) const {
  if (!supported(input.elemtype) || check_params() != 0) return -1;
  if (whole_plane) return forward_whole_plane(input, output);
  const PoolWindow w = {pool_kind, kernel_size, stride, pad};
  const int32_t ow = pooled_size(input.w, w), oh = pooled_size(input.h, w);
  output.create(ow, oh, input.c, input.elemtype, input.q, input.mult);
  if (output.empty()) return ow > 0 && oh > 0 && input.c > 0 ? -100 : 0;
  switch (input.elemtype) {
    case ELEM_FLOAT32: pool_windows<float>(input, output, w); break;
    case ELEM_INT16: pool_windows<int16_t>(input, output, w); break;
    default: pool_windows<int8_t>(input, output, w); break;
  }
  return 0;
}

Layer* create_pooling_layer() { return new PoolingLayer; }

}  // namespace fv
