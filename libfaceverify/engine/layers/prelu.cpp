/*
 * Scales the negative elements of a tensor by slopes loaded from a model stream and passes the
 * others on. num_slope must be set before either loader runs, since it sizes the read; both
 * loaders fill slope_data. Each forward call then runs check before apply, which picks a slope per
 * channel and a routine per element type, integers going through prelu_multiplier.
 */
#include "libfaceverify/engine/layers/prelu.h"

#include <cstring>

#include "libfaceverify/engine/arith.h"
#include "libfaceverify/engine/kernels.h"

namespace fv {

namespace {

// Adding 64, half of 128, before the shift by 7 rounds to nearest. With m = 32 (slope 0.25), x =
// −10 gives −320 + 64 = −256, then −2.
template <typename T>
void rectify_int(const T* in, T* out, size_t n, int32_t m) {
  for (size_t i = 0; i < n; i++) {
    const int32_t x = in[i];
    out[i] = x >= 0 ? in[i] : static_cast<T>(asr(wrap_add(wrap_mul(x, m), 64), 7));
  }
}

void rectify_float(const float* in, float* out, size_t n, float s) {
  for (size_t i = 0; i < n; i++) out[i] = in[i] < 0.0f ? in[i] * s : in[i];
}

}  // namespace

// Slope 0.1 gives 12.8 and so 12, an effective slope of 0.09375.
int32_t prelu_multiplier(float slope) { return float_to_int_sat(slope * 128.0f, INT32_MIN, INT32_MAX); }

PReLULayer::PReLULayer() {
  single_blob = 1;
  supports_inplace = 1;
  init_params();
}

ParamList PReLULayer::param_fields() const { return {"PReLU", {int_param("num_slope", num_slope)}}; }

int PReLULayer::load_model(FILE* file) {
  slope_data.create(num_slope, 1, 1, ELEM_FLOAT32);
  if (slope_data.empty()) return -100;
  // The block is read as one item, so a short read counts as 0.
  const size_t got = std::fread(slope_data.data, slope_data.byte_size(), 1, file);
  if (got != 1) {
    std::fprintf(stderr, "PReLU read slope_data failed %zu\n", got);
    return -1;
  }
  return 0;
}

int PReLULayer::load_model_mem(MemCursor& cursor) {
  // No slopes are as unusable as slopes cut short.
  if (num_slope < 1 || uint64_t(num_slope) * 4 > cursor.remaining()) return -1;
  const size_t bytes = static_cast<size_t>(num_slope) * 4;
  void* at = const_cast<unsigned char*>(cursor.pos);
  if (reinterpret_cast<uintptr_t>(at) % alignof(float) == 0) {
    // Wraps the stream's own bytes; apply only reads the slopes, so they stay unmodified despite
    // the const_cast.
    slope_data = Tensor(at, num_slope, 1, 1, ELEM_FLOAT32);
  } else {
    slope_data.create(num_slope, 1, 1, ELEM_FLOAT32);
    if (slope_data.empty()) return -100;
    std::memcpy(slope_data.data, at, bytes);
  }
  cursor.skip(bytes);
  return 0;
}

int PReLULayer::check(const Tensor& input) const {
  if (input.elemtype != ELEM_FLOAT32 && input.elemtype != ELEM_INT16 && input.elemtype != ELEM_INT8) return -1;
  const int64_t needed = num_slope > 1 ? int64_t{input.c} : 1;
  if (num_slope > 1 && num_slope < input.c) return -1;
  // num_slope alone does not prove that a loader ran, so the slopes actually held are counted too.
  return static_cast<int64_t>(slope_data.total()) >= needed ? 0 : -1;
}

void PReLULayer::apply(const Tensor& input, Tensor& output) const {
  const size_t plane = static_cast<size_t>(input.w) * static_cast<size_t>(input.h);
  const float* slopes = slope_data.ptr<float>();
  const PReluS16 rectify_s16 = prelu_s16_kernel();
  for (int32_t k = 0; k < input.c; k++) {
    const float s = num_slope > 1 ? slopes[k] : slopes[0];
    switch (input.elemtype) {
      case ELEM_FLOAT32:
        rectify_float(input.channel_ptr<float>(k), output.channel_ptr<float>(k), plane, s);
        break;
      case ELEM_INT16:
        rectify_s16(input.channel_ptr<int16_t>(k), output.channel_ptr<int16_t>(k), plane, prelu_multiplier(s));
        break;
      default:
        rectify_int(input.channel_ptr<int8_t>(k), output.channel_ptr<int8_t>(k), plane, prelu_multiplier(s));
        break;
    }
  }
}

int PReLULayer::forward(const Tensor& input, Tensor& output) const {
  if (check(input) != 0) return -1;
  output.create(input.w, input.h, input.c, input.elemtype, input.q, input.mult);
  // An empty input gives an empty output, which is success rather than a failed allocation.
  if (output.empty() && !input.empty()) return -100;
  apply(input, output);
  return 0;
}

int PReLULayer::forward_inplace(Tensor& tensor) const {
  if (check(tensor) != 0) return -1;
  apply(tensor, tensor);
  return 0;
}

Layer* create_prelu_layer() { return new PReLULayer; }

}  // namespace fv
