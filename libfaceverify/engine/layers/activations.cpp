/*
 * Applies one function to each element of a tensor and keeps the shape. The float types supply
 * run() for a single channel, and FloatActivation walks the channels and calls it. AbsVal and ReLU
 * copy the input to the output and then work in place, integers included. Power and Sigmoid pass
 * fixed-point tensors to through_float, which converts to float, calls the layer's own
 * forward_inplace on the copy and converts back.
 */
#include "libfaceverify/engine/layers/activations.h"

#include <cmath>
#include <cstring>

#include "libfaceverify/engine/arith.h"
#include "libfaceverify/engine/layers/prelu.h"
#include "libfaceverify/engine/vector_math.h"

namespace fv {

namespace {

bool is_fixed(int32_t type) { return type == ELEM_INT16 || type == ELEM_INT8; }

bool make_output(const Tensor& in, Tensor& out, int32_t type, int32_t q, int32_t mult) {
  out.create(in.w, in.h, in.c, type, q, mult);
  // A failed allocation is recognised by an empty output for a non-empty input; an empty input
  // rightly gives an empty output.
  return !(out.empty() && !in.empty());
}

// Fixed-point input through a float computation and back at q.
int through_float(const FloatActivation& layer, const Tensor& in, Tensor& out, int32_t q,
                  void (*step)(const FloatActivation&, Tensor&)) {
  // The work happens in local tensors and out is assigned last, so a failure leaves out untouched
  // and the in-place callers can pass one tensor as both in and out.
  Tensor f = convert_to_float(in);
  if (f.empty() && !in.empty()) return -100;
  step(layer, f);
  Tensor r = in.elemtype == ELEM_INT16 ? convert_to_int16(f, q) : convert_to_int8(f, q);
  if (r.empty() && !in.empty()) return -100;
  out = r;
  return 0;
}

template <typename T>
void abs_int(const T* in, T* out, size_t n) {
  for (size_t i = 0; i < n; i++) {
    // Widening to int32_t lets −32768 be negated without overflow; the cast then wraps that one
    // value back to −32768.
    const int32_t x = in[i];
    out[i] = static_cast<T>(x < 0 ? -x : x);
  }
}

template <typename T>
void relu_int(const T* in, T* out, size_t n, bool leaky, int32_t k) {
  for (size_t i = 0; i < n; i++) {
    const int32_t x = in[i];
    if (x >= 0) {
      out[i] = in[i];
    } else {
      // k counts 128ths, and adding 64 before the shift by 7 rounds to nearest with ties upward: x
      // = −10 and k = 32 give (−320 + 64) >> 7 = −2 for an exact −2.5.
      out[i] = leaky ? static_cast<T>(asr(wrap_add(wrap_mul(x, k), 64), 7)) : T{0};
    }
  }
}

}  // namespace

FloatActivation::FloatActivation() {
  single_blob = 1;
  supports_inplace = 1;
}

void FloatActivation::run_tensor(const Tensor& in, Tensor& out) const {
  const size_t plane = static_cast<size_t>(in.w) * static_cast<size_t>(in.h);
  // forward_inplace passes the same tensor twice, so a run() override must not read an element
  // again after writing its output.
  for (int32_t k = 0; k < in.c; k++) run(in.channel_ptr<float>(k), out.channel_ptr<float>(k), plane);
}

int FloatActivation::forward(const Tensor& input, Tensor& output) const {
  if (input.elemtype != ELEM_FLOAT32) return -1;
  if (!make_output(input, output, ELEM_FLOAT32, 0, 1)) return -100;
  run_tensor(input, output);
  return 0;
}

int FloatActivation::forward_inplace(Tensor& tensor) const {
  if (tensor.elemtype != ELEM_FLOAT32) return -1;
  run_tensor(tensor, tensor);
  return 0;
}

AbsValLayer::AbsValLayer() {
  single_blob = 1;
  supports_inplace = 1;
}

int AbsValLayer::forward(const Tensor& input, Tensor& output) const {
  if (input.elemtype != ELEM_FLOAT32 && !is_fixed(input.elemtype)) return -1;
  if (!make_output(input, output, input.elemtype, input.q, input.mult)) return -100;
  if (!input.empty()) std::memcpy(output.data, input.data, input.byte_size());
  return forward_inplace(output);
}

int AbsValLayer::forward_inplace(Tensor& tensor) const {
  const size_t n = tensor.total();
  switch (tensor.elemtype) {
    case ELEM_FLOAT32: {
      uint32_t* p = tensor.ptr<uint32_t>();
      // Clearing the sign bit gives the absolute value of a float32, with −0 becoming 0.
      for (size_t i = 0; i < n; i++) p[i] &= 0x7fffffffu;
      return 0;
    }
    case ELEM_INT16:
      abs_int(tensor.ptr<int16_t>(), tensor.ptr<int16_t>(), n);
      return 0;
    case ELEM_INT8:
      abs_int(tensor.ptr<int8_t>(), tensor.ptr<int8_t>(), n);
      return 0;
    default:
      return -1;
  }
}

void BNLLLayer::run(const float* in, float* out, size_t n) const {
  for (size_t i = 0; i < n; i++) {
    const double x = in[i];
    // Both branches equal ln(1 + e^x). Choosing by sign keeps the exponent at or below zero, so
    // exp cannot overflow: x = 1000 gives 1000 instead of infinity.
    out[i] = static_cast<float>(x > 0 ? x + std::log(1.0 + std::exp(-x)) : std::log(1.0 + std::exp(x)));
  }
}

ParamList ELULayer::param_fields() const { return {"ELU", {float_param("alpha", alpha)}}; }

void ELULayer::run(const float* in, float* out, size_t n) const {
  for (size_t i = 0; i < n; i++) {
    const float x = in[i];
    // Below zero the curve levels off at −alpha: alpha = 1 and x = −2 give about −0.865.
    out[i] = x >= 0.0f ? x : static_cast<float>(static_cast<double>(alpha) * (std::exp(static_cast<double>(x)) - 1.0));
  }
}

ParamList ExpLayer::param_fields() const {
  return {"Exp", {float_param("base", base), float_param("scale", scale), float_param("shift", shift)}};
}

void ExpLayer::run(const float* in, float* out, size_t n) const {
  for (size_t i = 0; i < n; i++) {
    const float v = in[i] * scale + shift;
    // Base 2, scale 1 and shift 3 turn an input of 2 into 2^5 = 32.
    out[i] = base == -1.0f ? std::exp(v)
                           : static_cast<float>(std::pow(static_cast<double>(base), static_cast<double>(v)));
  }
}

ParamList LogLayer::param_fields() const {
  // ExpLayer's constructor sets the defaults, and during it the virtual call reaches
  // ExpLayer::param_fields(). A field added only here would get no default without a constructor
  // of Log's own.
  ParamList list = ExpLayer::param_fields();
  list.type = "Log";
  return list;
}

void LogLayer::run(const float* in, float* out, size_t n) const {
  // Change of base: base 2 gives k of about 1.4427, so v = 8 yields about 3. For base −1 k is NaN,
  // but that branch does not use it.
  const float k = static_cast<float>(1.0 / std::log(static_cast<double>(base)));
  for (size_t i = 0; i < n; i++) {
    const float v = in[i] * scale + shift;
    out[i] = base == -1.0f ? std::log(v)
                           : static_cast<float>(std::log(static_cast<double>(v)) * static_cast<double>(k));
  }
}

ParamList PowerLayer::param_fields() const {
  return {"Power",
          {float_param("power", power), float_param("scale", scale), float_param("shift", shift),
           int_param("out_q", out_q)}};
}

void PowerLayer::run(const float* in, float* out, size_t n) const {
  for (size_t i = 0; i < n; i++) {
    const float v = in[i] * scale + shift;
    out[i] = static_cast<float>(std::pow(static_cast<double>(v), static_cast<double>(power)));
  }
}

namespace {
// The tensor is already float here, so the virtual call falls through to
// FloatActivation::forward_inplace and does not convert a second time.
void run_in_place(const FloatActivation& layer, Tensor& t) { layer.forward_inplace(t); }
}  // namespace

int PowerLayer::forward(const Tensor& input, Tensor& output) const {
  if (!is_fixed(input.elemtype)) return FloatActivation::forward(input, output);
  // out_q matters only to fixed-point input; a float tensor is processed whatever its value.
  if (out_q < 0 || out_q > 30) return -1;
  return through_float(*this, input, output, out_q, run_in_place);
}

int PowerLayer::forward_inplace(Tensor& tensor) const {
  if (!is_fixed(tensor.elemtype)) return FloatActivation::forward_inplace(tensor);
  if (out_q < 0 || out_q > 30) return -1;
  return through_float(*this, tensor, tensor, out_q, run_in_place);
}

ReLULayer::ReLULayer() {
  single_blob = 1;
  supports_inplace = 1;
  init_params();
}

ParamList ReLULayer::param_fields() const { return {"ReLU", {float_param("slope", slope)}}; }

int ReLULayer::forward(const Tensor& input, Tensor& output) const {
  if (input.elemtype != ELEM_FLOAT32 && !is_fixed(input.elemtype)) return -1;
  if (!make_output(input, output, input.elemtype, input.q, input.mult)) return -100;
  if (!input.empty()) std::memcpy(output.data, input.data, input.byte_size());
  return forward_inplace(output);
}

int ReLULayer::forward_inplace(Tensor& tensor) const {
  const size_t n = tensor.total();
  // Slopes below 0.0001, negative ones included, select the plain clamp; the negated test puts a
  // NaN slope on the leaky side.
  const bool leaky = !(slope < 0.0001f);
  const int32_t k = prelu_multiplier(slope);
  switch (tensor.elemtype) {
    case ELEM_FLOAT32: {
      float* p = tensor.ptr<float>();
      for (size_t i = 0; i < n; i++) {
        if (leaky) {
          if (p[i] < 0.0f) p[i] = p[i] * slope;
        } else if (!(p[i] >= 0.0f)) {
          // The negated comparison also catches NaN, which becomes 0 here, while the leaky branch
          // leaves it NaN.
          p[i] = 0.0f;
        }
      }
      return 0;
    }
    case ELEM_INT16:
      relu_int(tensor.ptr<int16_t>(), tensor.ptr<int16_t>(), n, leaky, k);
      return 0;
    case ELEM_INT8:
      relu_int(tensor.ptr<int8_t>(), tensor.ptr<int8_t>(), n, leaky, k);
      return 0;
    default:
      return -1;
  }
}

void SigmoidLayer::run(const float* in, float* out, size_t n) const {
  // With n = 10, eight elements take the estimate path and two the double path, so equal inputs
  // may differ in their last bits depending on their position.
  const size_t n4 = n / 4 * 4;
  for (size_t i = 0; i < n4; i += 4) {
    float neg[4], e[4];
    for (int j = 0; j < 4; j++) neg[j] = -in[i + j];
    vexp4(neg, e);
    for (int j = 0; j < 4; j++) {
      const float r = 1.0f + e[j];
      const float est = recip_estimate(r);
      // The step squares the relative error: for r = 2 an estimate of 0.49, 2% off, becomes 0.49 ·
      // (2 − 0.98) = 0.4998, 0.04% off.
      out[i + j] = est * (2.0f - r * est);
    }
  }
  for (size_t i = n4; i < n; i++) out[i] = static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(in[i]))));
}

int SigmoidLayer::forward(const Tensor& input, Tensor& output) const {
  if (!is_fixed(input.elemtype)) return FloatActivation::forward(input, output);
  // The output range is known to be 0 to 1, so q is fixed by type and not taken from the input: at
  // q 14 the value 1.0 is 16384, which fits int16.
  return through_float(*this, input, output, input.elemtype == ELEM_INT16 ? 14 : 7, run_in_place);
}

int SigmoidLayer::forward_inplace(Tensor& tensor) const {
  if (!is_fixed(tensor.elemtype)) return FloatActivation::forward_inplace(tensor);
  return through_float(*this, tensor, tensor, tensor.elemtype == ELEM_INT16 ? 14 : 7, run_in_place);
}

void TanHLayer::run(const float* in, float* out, size_t n) const {
  for (size_t i = 0; i < n; i++) out[i] = std::tanh(in[i]);
}

ParamList ThresholdLayer::param_fields() const { return {"Threshold", {float_param("threshold", threshold)}}; }

void ThresholdLayer::run(const float* in, float* out, size_t n) const {
  for (size_t i = 0; i < n; i++) out[i] = in[i] > threshold ? 1.0f : 0.0f;
}

// The registry table points at these functions; a bad_alloc from new is caught in its create_from.
Layer* create_absval_layer() { return new AbsValLayer; }
Layer* create_bnll_layer() { return new BNLLLayer; }
Layer* create_elu_layer() { return new ELULayer; }
Layer* create_exp_layer() { return new ExpLayer; }
Layer* create_log_layer() { return new LogLayer; }
Layer* create_power_layer() { return new PowerLayer; }
Layer* create_relu_layer() { return new ReLULayer; }
Layer* create_sigmoid_layer() { return new SigmoidLayer; }
Layer* create_tanh_layer() { return new TanHLayer; }
Layer* create_threshold_layer() { return new ThresholdLayer; }

}  // namespace fv
