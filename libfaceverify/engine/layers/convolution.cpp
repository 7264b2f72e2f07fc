#include "libfaceverify/engine/layers/convolution.h"

#include <algorithm>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "libfaceverify/engine/arith.h"
#include "libfaceverify/engine/kernels.h"
#include "libfaceverify/engine/weight_record.h"

namespace fv {

namespace {

constexpr int32_t kSamePad = -233;

// Output size along one axis of n input cells, and the padding before the
// first cell; false when the size does not fit an int32.
bool axis_size(int32_t n, int64_t ext, int32_t stride, int32_t pad, int32_t* size, int64_t* before) {
  int64_t padded = n;
  if (pad > 0) padded = int64_t{n} + 2 * int64_t{pad};
  else if (pad == kSamePad) padded = int64_t{n} + (ext - 1) - ((int64_t{n} - 1) % stride);
  const int64_t out = (padded - ext) / stride + 1;  // truncates toward zero, as the sizes are defined
  *before = pad == kSamePad ? std::max<int64_t>(0, padded - n) / 2 : pad;
  if (out > INT32_MAX) return false;
  *size = out < 0 ? 0 : static_cast<int32_t>(out);
  return true;
}

// Row block y in r0..r1−1 of the patch buffer: patch (y − r0)·out_w + x holds
// the K taps of output pixel (x, y), input channel by kernel row by column.
// Mode 0: taps at y − m + dilation·ky (and likewise for x) over the input
// spread by the stride; only positions on a real sample read it.
template <typename T>
void fill_transposed(const Tensor& in, T* buf, int32_t out_w, int32_t r0, int32_t r1, const ConvWindow& win) {
  const int32_t k = win.kernel_size;
  const int64_t s = win.stride;
  const int64_t dw = int64_t{in.w} + (int64_t{in.w} - 1) * (s - 1);
  const int64_t dh = int64_t{in.h} + (int64_t{in.h} - 1) * (s - 1);
  for (int32_t y = r0; y < r1; y++) {
    for (int32_t x = 0; x < out_w; x++) {
      for (int32_t ci = 0; ci < in.c; ci++) {
        const T* plane = in.channel_ptr<T>(ci);
        for (int32_t ky = 0; ky < k; ky++) {
          const int64_t v = y - win.offset + int64_t{win.dilation} * ky;
          const bool row_in = v >= 0 && v < dh && v % s == 0;
          for (int32_t kx = 0; kx < k; kx++) {
            const int64_t u = x - win.offset + int64_t{win.dilation} * kx;
            *buf++ = row_in && u >= 0 && u < dw && u % s == 0 ? plane[(v / s) * in.w + u / s] : T(0);
          }
        }
      }
    }
  }
}

template <typename T>
void fill_patches(const Tensor& in, T* buf, int32_t out_w, int32_t r0, int32_t r1, const ConvWindow& win) {
  const int32_t k = win.kernel_size;
  if (win.mode == 0) {
    fill_transposed(in, buf, out_w, r0, r1, win);
    return;
  }
  for (int32_t y = r0; y < r1; y++) {
    for (int32_t x = 0; x < out_w; x++) {
      for (int32_t ci = 0; ci < in.c; ci++) {
        const T* plane = in.channel_ptr<T>(ci);
        for (int32_t ky = 0; ky < k; ky++) {
          const int64_t iy = int64_t{win.stride} * y + int64_t{win.dilation} * ky - win.pad_top;
          const bool row_in = iy >= 0 && iy < in.h;
          for (int32_t kx = 0; kx < k; kx++) {
            const int64_t ix = int64_t{win.stride} * x + int64_t{win.dilation} * kx - win.pad_left;
            *buf++ = row_in && ix >= 0 && ix < in.w ? plane[iy * in.w + ix] : T(0);
          }
        }
      }
    }
  }
}

// Fills the patch buffer block by block and hands each block to reduce(buf,
// r0, r1, K). Blocks bound the buffer for kernels larger than 1 × 1.
template <typename T, typename Reduce>
int over_blocks(const Tensor& in, Tensor& out, const ConvWindow& win, Reduce reduce) {
  const int32_t out_w = out.w, out_h = out.h;
  if (out_w <= 0 || out_h <= 0) return 0;
  const int32_t k = win.kernel_size;
  const int32_t K = k * k * in.c;
  const int32_t nb = k == 1 ? 1 : std::min(out_h, 4);
  const int32_t rb = (out_h + nb - 1) / nb;
  const int64_t rows = int64_t{out_w} * rb;
  Tensor buf;
  if (K > 0) {
    if (rows > INT32_MAX) return -100;
    buf.create(K, static_cast<int32_t>(rows), 1, in.elemtype);
    if (buf.empty()) return -100;
  }
  for (int32_t b = 0; b < nb; b++) {
    const int32_t r0 = b * rb, r1 = std::min(out_h, r0 + rb);
    if (r0 >= r1) continue;
    fill_patches(in, buf.ptr<T>(), out_w, r0, r1, win);
    reduce(buf.ptr<T>(), r0, r1, K);
  }
  return 0;
}

// Where tap t (input channel, kernel row, kernel column) reads: its input
// plane, the input row of output row 0 and the input column of output column
// 0 (either may be negative), and the output columns x0 .. x1 − 1 whose
// column lies inside the input.
struct Tap {
  const int16_t* plane = nullptr;
  int64_t row0 = 0, off = 0, x0 = 0, x1 = 0;
};

Tap tap_of(const Tensor& in, int32_t t, int32_t out_w, const ConvWindow& win) {
  const int32_t k = win.kernel_size;
  const int32_t ci = t / (k * k), ky = t / k % k, kx = t % k;
  const int64_t s = win.stride;
  Tap tap;
  tap.plane = in.channel_ptr<int16_t>(ci);
  tap.row0 = int64_t{win.dilation} * ky - win.pad_top;
  tap.off = int64_t{win.dilation} * kx - win.pad_left;
  tap.x0 = tap.off >= 0 ? 0 : (-tap.off + s - 1) / s;
  tap.x1 = std::min<int64_t>(in.w - 1 - tap.off >= 0 ? (in.w - 1 - tap.off) / s + 1 : 0, out_w);
  return tap;
}

// The tap's reads for output row y: its input row, or none.
struct TapRow {
  const int16_t* src = nullptr;  // the input row
  int64_t off = 0, x0 = 0, x1 = 0;
};

TapRow tap_row(const Tap& tap, const Tensor& in, int32_t y, int64_t s) {
  const int64_t iy = s * y + tap.row0;
  if (!tap.plane || iy < 0 || iy >= in.h || tap.x0 >= tap.x1) return TapRow{};
  return TapRow{tap.plane + iy * in.w, tap.off, tap.x0, tap.x1};
}

inline uint32_t tap_pair(int16_t a, int16_t b) {
  return static_cast<uint16_t>(a) | static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16;
}

// One output row of a packed pair row: word x holds tap a in its low half and
// tap b in its high half, 0 where a tap falls outside the input.
void pack_tap_pair(const TapRow& a, const TapRow& b, int64_t s, uint32_t* dst, int32_t out_w) {
  const auto at = [s](const TapRow& r, int64_t x) {
    return r.src && x >= r.x0 && x < r.x1 ? r.src[s * x + r.off] : int16_t{0};
  };
  // Where both taps read the input at stride 1, eight words a step.
  int64_t lo = 0, hi = 0;
  if (s == 1 && a.src && b.src) lo = std::max(a.x0, b.x0), hi = std::max(lo, std::min(a.x1, b.x1));
  int64_t x = 0;
  for (; x < lo; x++) dst[x] = tap_pair(at(a, x), at(b, x));
#ifdef __SSE2__
  for (; x + 8 <= hi; x += 8) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.src + x + a.off));
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.src + x + b.off));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), _mm_unpacklo_epi16(u, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x + 4), _mm_unpackhi_epi16(u, v));
  }
#endif
  for (; x < hi; x++) dst[x] = tap_pair(a.src[x + a.off], b.src[x + b.off]);
  for (; x < out_w; x++) dst[x] = tap_pair(at(a, x), at(b, x));
}

constexpr int kNotTaken = 1;

// The int16 × int16 convolution through the many-channel kernel: the taps of
// all output pixels packed in pairs, then every output channel at once.
// kNotTaken when the packed taps cannot be allocated (nothing written).
int many_channel_path(const Tensor& in, Tensor& out, const Tensor& weight, const Tensor& bias, const ConvWindow& win,
                      ConvGemmS16 gemm) {
  const int64_t P = int64_t{out.w} * out.h;
  if (P == 0) return 0;
  const int32_t k = win.kernel_size;
  const int32_t K = k * k * in.c;
  const int64_t ppad = (P + 15) / 16 * 16;
  const int32_t pairs = (K + 1) / 2;
  // The packed taps of the whole output take about four times the eight-row
  // path's buffer of one row block: where they cannot be had, that path
  // gives the same values in less memory.
  if (ppad * 2 > INT32_MAX) return kNotTaken;
  Tensor packed;
  if (pairs > 0) {
    packed.create(static_cast<int32_t>(ppad * 2), pairs, 1, ELEM_INT16);
    if (packed.empty()) return kNotTaken;
  }
  // A 1 × 1 kernel over the whole input reads the input planes as they are.
  const bool planes = k == 1 && win.stride == 1 && win.pad_left == 0 && win.pad_top == 0 && out.w == in.w &&
                      out.h == in.h;
  for (int32_t j = 0; j < pairs; j++) {
    uint32_t* row = packed.ptr<uint32_t>() + j * ppad;
    const int32_t t0 = 2 * j, t1 = 2 * j + 1;
    if (planes) {
      const TapRow a{in.channel_ptr<int16_t>(t0), 0, 0, P};
      const TapRow b = t1 < K ? TapRow{in.channel_ptr<int16_t>(t1), 0, 0, P} : TapRow{};
      pack_tap_pair(a, b, 1, row, static_cast<int32_t>(P));
    } else {
      const Tap ta = tap_of(in, t0, out.w, win), tb = t1 < K ? tap_of(in, t1, out.w, win) : Tap{};
      for (int32_t y = 0; y < out.h; y++) {
        const TapRow a = tap_row(ta, in, y, win.stride), b = tap_row(tb, in, y, win.stride);
        pack_tap_pair(a, b, win.stride, row + static_cast<int64_t>(y) * out.w, out.w);
      }
    }
    std::fill(row + P, row + ppad, 0u);
  }
  const int32_t mult = wrap_mul(in.mult, weight.mult);
  const int32_t shift = in.q + weight.q - out.q;
  const int32_t rounding = shift >= 1 ? shl(1, shift - 1) : 0;
  std::vector<int32_t> addends(static_cast<size_t>(out.c));
  for (int32_t o = 0; o < out.c; o++) addends[o] = wrap_add(weighted_bias_term(in, weight, bias, o), rounding);
  gemm(out.ptr<int16_t>(), static_cast<size_t>(P), packed.ptr<uint32_t>(), pairs, static_cast<int32_t>(P),
       static_cast<int32_t>(ppad), weight.ptr<int16_t>(), K, out.c, mult, addends.data(), shift);
  return 0;
}

template <typename T, typename W, typename Eight, typename One>
int integer_path(const Tensor& in, Tensor& out, const Tensor& weight, const Tensor& bias, const ConvWindow& win,
                 Eight eight, One one) {
  const int32_t mult = wrap_mul(in.mult, weight.mult);
  const int32_t shift = in.q + weight.q - out.q;
  const int32_t rounding = shift >= 1 ? shl(1, shift - 1) : 0;
  return over_blocks<T>(in, out, win, [&](const T* buf, int32_t r0, int32_t r1, int32_t K) {
    const int32_t P = out.w * (r1 - r0);
    for (int32_t o = 0; o < out.c; o++) {
      const int32_t addend = wrap_add(weighted_bias_term(in, weight, bias, o), rounding);
      const W* w = weight.ptr<W>() + static_cast<size_t>(o) * static_cast<size_t>(K);
      T* dst = out.channel_ptr<T>(o) + static_cast<size_t>(r0) * static_cast<size_t>(out.w);
      int32_t p = 0;
      for (; p + 8 <= P; p += 8) eight(dst + p, buf + static_cast<size_t>(p) * K, w, K, mult, addend, shift);
      for (; p < P; p++) dst[p] = static_cast<T>(one(buf + static_cast<size_t>(p) * K, w, K, mult, addend, shift));
    }
  });
}

int float_path(const Tensor& in, Tensor& out, const Tensor& weight, const Tensor& bias, const ConvWindow& win) {
  return over_blocks<float>(in, out, win, [&](const float* buf, int32_t r0, int32_t r1, int32_t K) {
    const int32_t P = out.w * (r1 - r0);
    for (int32_t o = 0; o < out.c; o++) {
      const float b = bias.empty() ? 0.0f : bias.ptr<float>()[o];
      const float* w = weight.ptr<float>() + static_cast<size_t>(o) * static_cast<size_t>(K);
      float* dst = out.channel_ptr<float>(o) + static_cast<size_t>(r0) * static_cast<size_t>(out.w);
      int32_t p = 0;
      for (; p + 4 <= P; p += 4) {
        dot4_f32(dst + p, buf + static_cast<size_t>(p) * K, w, K);
        for (int j = 0; j < 4; j++) dst[p + j] = dst[p + j] + b;
      }
      for (; p < P; p++) dst[p] = dot_f32(buf + static_cast<size_t>(p) * K, w, K) + b;
    }
  });
}

bool path_exists(int32_t input, int32_t weight) {
  return input == ELEM_FLOAT32 || (input == ELEM_INT16 && (weight == ELEM_INT16 || weight == ELEM_INT8)) ||
         (input == ELEM_INT8 && weight == ELEM_INT8);
}

}  // namespace

int32_t weighted_bias_term(const Tensor& in, const Tensor& weight, const Tensor& bias, int32_t o) {
  if (bias.empty()) return 0;
  const int64_t a = int64_t{in.q} + weight.q - bias.q;
  return a >= 0 && a <= 31 ? shl(bias.ptr<int16_t>()[o], static_cast<int>(a)) : 0;
}

int convolution_compute(const Tensor& input, Tensor& output, const Tensor& weight, const Tensor& bias,
                        const ConvWindow& window) {
  const DotKernelTable& t = dot_kernel_table();
  if (input.elemtype == ELEM_FLOAT32) return float_path(input, output, weight, bias, window);
  if (input.elemtype == ELEM_INT16 && weight.elemtype == ELEM_INT16) {
    const ConvGemmS16 gemm = conv_gemm_s16_kernel();
    if (gemm && window.mode == 1) {
      const int r = many_channel_path(input, output, weight, bias, window, gemm);
      if (r != kNotTaken) return r;
    }
    return integer_path<int16_t, int16_t>(input, output, weight, bias, window, t.dot8_s16_s16, t.dot_s16_s16);
  }
  if (input.elemtype == ELEM_INT16 && weight.elemtype == ELEM_INT8) {
    return integer_path<int16_t, int8_t>(input, output, weight, bias, window, t.dot8_s16_s8, t.dot_s16_s8);
  }
  if (input.elemtype == ELEM_INT8 && weight.elemtype == ELEM_INT8) {
    return integer_path<int8_t, int8_t>(input, output, weight, bias, window, t.dot8_s8_s8, t.dot_s8_s8);
  }
  return -1;
}

ConvolutionLayer::ConvolutionLayer() {
  single_blob = 1;
  init_params();
}

// Deconvolution reads these under this name too, its text message included.
ParamList ConvolutionLayer::param_fields() const {
  return {"Convolution",
          {int_param("num_output", num_output, 0, 1), int_param("kernel_size", kernel_size, 0, 1),
           int_param("dilation", dilation, 0, 1), int_param("stride", stride, 0, 1), int_param("pad", pad),
           int_param("bias_term", bias_term), int_param("out_q", out_q)}};
}

int ConvolutionLayer::load_model(FILE* file) {
  int r = read_weight_record(file, weight_data);
  if (r == 0 && weight_data.empty()) r = -1;
  if (r == 0 && bias_term) r = read_weight_record(file, bias_data);
  return r;
}

int ConvolutionLayer::load_model_mem(MemCursor& cursor) {
  int r = read_weight_record_mem(cursor, 1, weight_data);
  if (r == 0 && weight_data.empty()) r = -1;
  if (r == 0 && bias_term) r = read_weight_record_mem(cursor, 1, bias_data);
  return r;
}

int ConvolutionLayer::prepare(const Tensor& input, Tensor& output, int32_t group_channels, const char* type_label,
                              ConvWindow* window, bool transposed) const {
  if (check_param_fields(param_fields()) != 0) return -1;
  const int64_t ext = int64_t{dilation} * (kernel_size - 1) + 1;
  int32_t out_w, out_h;
  int64_t pad_left = 0, pad_top = 0;
  if (transposed) {
    const int64_t w = int64_t{stride} * (int64_t{input.w} - 1) + ext - 2 * int64_t{pad};
    const int64_t h = int64_t{stride} * (int64_t{input.h} - 1) + ext - 2 * int64_t{pad};
    if (w < 1 || h < 1 || w > INT32_MAX || h > INT32_MAX) {
      output.release();
      return -1;
    }
    out_w = static_cast<int32_t>(w);
    out_h = static_cast<int32_t>(h);
  } else if (!axis_size(input.w, ext, stride, pad, &out_w, &pad_left) ||
             !axis_size(input.h, ext, stride, pad, &out_h, &pad_top)) {
    output.release();
    return -100;
  }
  // Weights that do not fit the parameters refuse the layer before its
  // output is made, so a parameter stream cannot buy a large allocation. In
  // 128 bits: the parameters may describe more weights than 64 bits count.
  const __int128 K = static_cast<__int128>(kernel_size) * kernel_size * group_channels;
  if (static_cast<__int128>(weight_data.total()) != K * num_output) {
    output.release();
    return -1;
  }
  output.create(out_w, out_h, num_output, input.elemtype, out_q, 1);
  if (weight_data.empty()) return -1;
  if (!path_exists(input.elemtype, weight_data.elemtype)) {
    std::fprintf(stderr, "%s unsupport the type %d!!!\n", type_label, input.elemtype);
    return -1;
  }
  const bool is_float = input.elemtype == ELEM_FLOAT32;
  if (!bias_data.empty() && (static_cast<int64_t>(bias_data.total()) < num_output ||
                             bias_data.elemtype != (is_float ? ELEM_FLOAT32 : ELEM_INT16))) {
    return -1;
  }
  if (is_float && weight_data.elemtype != ELEM_FLOAT32) return -1;
  const int64_t shift = int64_t{input.q} + weight_data.q - out_q;
  if (!is_float && (shift < 0 || shift > 31)) return -1;
  if (output.empty() && out_w > 0 && out_h > 0) return -100;
  *window = {kernel_size, stride, dilation, pad_left, pad_top};
  if (transposed) {
    const int64_t dw = int64_t{input.w} + (int64_t{input.w} - 1) * (stride - 1);
    window->mode = 0;
    window->offset = (int64_t{out_w} + int64_t{dilation} * (kernel_size - 1) - dw) / 2;
  }
  return 0;
}

int ConvolutionLayer::forward(const Tensor& input, Tensor& output) const {
  ConvWindow window;
  const int r = prepare(input, output, input.c, "convolution", &window);
  if (r != 0) return r;
  return convolution_compute(input, output, weight_data, bias_data, window);
}

Layer* create_convolution_layer() { return new ConvolutionLayer; }

}  // namespace fv
