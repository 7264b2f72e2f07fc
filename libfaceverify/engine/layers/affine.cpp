/*
 * Multiplies each channel by its own factor and adds its own bias (Scale), or only adds a bias
 * (Bias). The model readers fill the float arrays through two shared helpers and must run before a
 * forward pass, unless Scale's passthrough is set, because compute refuses arrays shorter than the
 * channel count. Both forward forms share compute: forward hands it a fresh output,
 * forward_inplace the same tensor twice. Integer results are clamped to the element type.
 */
#include "libfaceverify/engine/layers/affine.h"

#include <cmath>
#include <cstring>

#include "libfaceverify/engine/arith.h"

namespace fv {

namespace {

bool supported(int32_t type) { return type == ELEM_FLOAT32 || type == ELEM_INT16 || type == ELEM_INT8; }

// n float32 values at the cursor: a view when aligned, else a copy. An array
// of no values is refused as one cut short is: the layer has nothing to apply.
int array_from_cursor(MemCursor& cursor, int32_t n, Tensor& out, int32_t w, int32_t h) {
  // The byte count is formed in 64 bits so that a large n cannot wrap and pass the test.
  if (n < 1 || uint64_t(n) * 4 > cursor.remaining()) return -1;
  const size_t bytes = static_cast<size_t>(n) * 4;
  void* at = const_cast<unsigned char*>(cursor.pos);
  if (reinterpret_cast<uintptr_t>(at) % alignof(float) == 0) {
    // The view reads the stream's own memory, which must stay in place as long as the layer uses
    // the array.
    out = Tensor(at, w, h, 1, ELEM_FLOAT32);
  } else {
    out.create(w, h, 1, ELEM_FLOAT32);
    if (out.empty()) return -100;
    std::memcpy(out.data, at, bytes);
  }
  cursor.skip(bytes);
  return 0;
}

// One read of the whole array as a single item, as the file form stores it.
int array_from_file(FILE* file, int32_t n, Tensor& out, int32_t w, int32_t h, const char* message) {
  if (n < 0) return -1;
  out.create(w, h, 1, ELEM_FLOAT32);
  if (n > 0 && out.empty()) return -100;
  // With a single item, got is 1 or 0, however many bytes arrived. For n = 0 fread returns 0, so
  // an empty array ends as −1. The message needs exactly one %zu.
  const size_t got = std::fread(out.data, static_cast<size_t>(n) * 4, 1, file);
  if (got != 1) {
    std::fprintf(stderr, message, got);
    return -1;
  }
  return 0;
}

int32_t clamp_to(int32_t type, int32_t v) {
  return type == ELEM_INT16 ? saturate(v, -32768, 32767) : saturate(v, -128, 127);
}

template <typename T>
void scale_channel(const T* in, T* out, size_t n, int32_t m, int32_t bb, int32_t round, int shift, int32_t type) {
  for (size_t i = 0; i < n; i++) {
    // Example with q 8 in and out: x = 256 (1.0), factor 1.5 as m = 192 and bias 0.25 as bb = 8192
    // give 57344; adding 64 and shifting by 7 gives 448, which is 1.75.
    const int32_t acc = wrap_add(wrap_add(wrap_mul(in[i], m), bb), round);
    out[i] = static_cast<T>(clamp_to(type, asr(acc, shift)));
  }
}

template <typename T>
void bias_channel(const T* in, T* out, size_t n, int32_t bb, int s, int32_t type) {
  // The extra s bits are dropped without rounding: x = 16, s = 2 and bb = 19 give (64 + 19) >> 2 =
  // 20.
  for (size_t i = 0; i < n; i++) out[i] = static_cast<T>(clamp_to(type, asr(wrap_add(shl(in[i], s), bb), s)));
}

}  // namespace

ScaleLayer::ScaleLayer() {
  single_blob = 1;
  supports_inplace = 1;
  init_params();
}

ParamList ScaleLayer::param_fields() const {
  return {"Scale",
          {int_param("passthrough", passthrough), int_param("scale_data_size", scale_data_size),
           int_param("bias_term", bias_term), int_param("out_q", out_q)}};
}

int ScaleLayer::load_model(FILE* file) {
  if (passthrough) return 0;
  int r = array_from_file(file, scale_data_size, scale_data, 1, scale_data_size, "Scale read scale_data failed %zu\n");
  // Without bias_term bias_data is not read, and compute takes an empty array as no bias.
  if (r != 0 || !bias_term) return r;
  return array_from_file(file, scale_data_size, bias_data, scale_data_size, 1, "Scale read bias_data failed %zu\n");
}

int ScaleLayer::load_model_mem(MemCursor& cursor) {
  if (passthrough) return 0;
  int r = array_from_cursor(cursor, scale_data_size, scale_data, 1, scale_data_size);
  if (r != 0 || !bias_term) return r;
  return array_from_cursor(cursor, scale_data_size, bias_data, scale_data_size, 1);
}

int ScaleLayer::compute(const Tensor& in, Tensor& out) const {
  const int64_t channels = in.c;
  // Only too few entries are refused; surplus ones are ignored.
  if (static_cast<int64_t>(scale_data.total()) < channels) return -1;
  const bool has_bias = !bias_data.empty();
  if (has_bias && static_cast<int64_t>(bias_data.total()) < channels) return -1;
  const float* f = scale_data.ptr<float>();
  const float* b = has_bias ? bias_data.ptr<float>() : nullptr;
  const size_t plane = static_cast<size_t>(in.w) * static_cast<size_t>(in.h);
  if (in.elemtype == ELEM_FLOAT32) {
    for (int32_t k = 0; k < in.c; k++) {
      const float* x = in.channel_ptr<float>(k);
      float* y = out.channel_ptr<float>(k);
      const float bk = b ? b[k] : 0.0f;
      for (size_t i = 0; i < plane; i++) y[i] = x[i] * f[k] + bk;
    }
    return 0;
  }
  // The product has q + 7 fraction bits, since factors are held in 128ths, and must drop to out_q:
  // q 8 with out_q 10 shifts by 5.
  const int64_t shift64 = int64_t{in.q} + 7 - out_q;
  if (shift64 < 0 || shift64 > 31) return -1;
  const int shift = static_cast<int>(shift64);
  // Half of the last kept unit. A shift of 0 needs no rounding and would make the inner shift
  // count negative.
  const int32_t round = shift ? static_cast<int32_t>(uint32_t{1} << (shift - 1)) : 0;
  // Must be saved before out.q is set: in place, in and out are one tensor, and the bias would
  // otherwise be scaled by out_q.
  const int32_t in_q = in.q;
  const int32_t type = in.elemtype;
  out.q = out_q;
  out.mult = 1;
  for (int32_t k = 0; k < in.c; k++) {
    const int32_t m = float_to_int_sat(f[k] * 128.0f, INT32_MIN, INT32_MAX);
    const int32_t bb = b ? float_to_int_sat(std::ldexp(b[k], in_q + 7), INT32_MIN, INT32_MAX) : 0;
    if (type == ELEM_INT16) {
      scale_channel(in.channel_ptr<int16_t>(k), out.channel_ptr<int16_t>(k), plane, m, bb, round, shift, type);
    } else {
      scale_channel(in.channel_ptr<int8_t>(k), out.channel_ptr<int8_t>(k), plane, m, bb, round, shift, type);
    }
  }
  return 0;
}

int ScaleLayer::forward(const Tensor& input, Tensor& output) const {
  if (passthrough) {
    output = input;
    return 0;
  }
  if (!supported(input.elemtype)) return -1;
  Tensor out(input.w, input.h, input.c, input.elemtype, 0, 1);
  if (out.empty() && !input.empty()) return -100;
  // Computing into a local tensor leaves the caller's output unchanged on failure.
  const int r = compute(input, out);
  if (r == 0) output = out;
  return r;
}

int ScaleLayer::forward_inplace(Tensor& tensor) const {
  if (passthrough) return 0;
  if (!supported(tensor.elemtype)) return -1;
  // compute makes its checks before its first write, so a refused tensor keeps its contents.
  return compute(tensor, tensor);
}

BiasLayer::BiasLayer() {
  single_blob = 1;
  supports_inplace = 1;
  init_params();
}

ParamList BiasLayer::param_fields() const {
  return {"Bias", {int_param("bias_data_size", bias_data_size), int_param("out_q", out_q)}};
}

int BiasLayer::load_model(FILE* file) {
  if (bias_data_size == 0) return -100;
  return array_from_file(file, bias_data_size, bias_data, bias_data_size, 1, "Bias read bias_data failed %zu\n");
}

int BiasLayer::load_model_mem(MemCursor& cursor) {
  return array_from_cursor(cursor, bias_data_size, bias_data, bias_data_size, 1);
}

int BiasLayer::compute(const Tensor& in, Tensor& out) const {
  if (static_cast<int64_t>(bias_data.total()) < in.c) return -1;
  const float* b = bias_data.ptr<float>();
  const size_t plane = static_cast<size_t>(in.w) * static_cast<size_t>(in.h);
  if (in.elemtype == ELEM_FLOAT32) {
    for (int32_t k = 0; k < in.c; k++) {
      const float* x = in.channel_ptr<float>(k);
      float* y = out.channel_ptr<float>(k);
      for (size_t i = 0; i < plane; i++) y[i] = x[i] + b[k];
    }
    return 0;
  }
  // Taking the larger q keeps s from going negative: q 8 with out_q 12 gives s = 4, with out_q 5 a
  // plain addition at s = 0.
  const int32_t big_q = out_q > in.q ? out_q : in.q;
  const int64_t s64 = int64_t{big_q} - in.q;
  if (s64 > 31) return -1;
  const int s = static_cast<int>(s64);
  const int32_t type = in.elemtype;
  out.q = in.q;
  out.mult = 1;
  for (int32_t k = 0; k < in.c; k++) {
    // The bias is scaled to big_q to match the input after its shift by s.
    const int32_t bb = float_to_int_sat(std::ldexp(b[k], big_q), INT32_MIN, INT32_MAX);
    if (type == ELEM_INT16) {
      bias_channel(in.channel_ptr<int16_t>(k), out.channel_ptr<int16_t>(k), plane, bb, s, type);
    } else {
      bias_channel(in.channel_ptr<int8_t>(k), out.channel_ptr<int8_t>(k), plane, bb, s, type);
    }
  }
  return 0;
}

int BiasLayer::forward(const Tensor& input, Tensor& output) const {
  if (!supported(input.elemtype)) return -1;
  Tensor out(input.w, input.h, input.c, input.elemtype, 0, 1);
  if (out.empty() && !input.empty()) return -100;
  const int r = compute(input, out);
  if (r == 0) output = out;
  return r;
}

int BiasLayer::forward_inplace(Tensor& tensor) const {
  if (!supported(tensor.elemtype)) return -1;
  // Elements are read and written at the same index, so sharing storage is fine.
  return compute(tensor, tensor);
}

Layer* create_scale_layer() { return new ScaleLayer; }
Layer* create_batchnorm_layer() { return new ScaleLayer; }
Layer* create_bias_layer() { return new BiasLayer; }

}  // namespace fv
