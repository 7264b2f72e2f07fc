// The element-wise activations. Every type maps each element to one output
// element, runs in place, and reads no weights. The float-only types share
// one driver; AbsVal and ReLU also work on int16 and int8 in their input's
// scale; Power and Sigmoid take fixed-point input through float and back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libfaceverify/engine/layer.h"

namespace fv {

// Driver of the float computations: a float32 tensor channel by channel.
class FloatActivation : public Layer {
 public:
  FloatActivation();
  using Layer::forward;
  using Layer::forward_inplace;

  // −1 for a non-float input; −100 when the output cannot be allocated.
  int forward(const Tensor& input, Tensor& output) const override;
  int forward_inplace(Tensor& tensor) const override;

 protected:
  // One channel of n elements; in and out may be the same storage.
  virtual void run(const float* in, float* out, size_t n) const = 0;
  void run_tensor(const Tensor& in, Tensor& out) const;
};

class AbsValLayer : public Layer {
 public:
  AbsValLayer();
  using Layer::forward;
  using Layer::forward_inplace;
  int forward(const Tensor& input, Tensor& output) const override;
  int forward_inplace(Tensor& tensor) const override;
};

class BNLLLayer : public FloatActivation {
 protected:
  void run(const float* in, float* out, size_t n) const override;
};

class ELULayer : public FloatActivation {
 public:
  ELULayer() { init_params(); }
  ParamList param_fields() const override;  // alpha
  float alpha;

 protected:
  void run(const float* in, float* out, size_t n) const override;
};

// Exp and Log: base^(x·scale + shift) and its logarithm; base −1 means e in
// single precision.
class ExpLayer : public FloatActivation {
 public:
  ExpLayer() { init_params(); }
  ParamList param_fields() const override;  // base, scale, shift
  float base;
  float scale;
  float shift;

 protected:
  void run(const float* in, float* out, size_t n) const override;
};

class LogLayer : public ExpLayer {
 public:
  ParamList param_fields() const override;  // Exp's, its text message naming Log

 protected:
  void run(const float* in, float* out, size_t n) const override;
};

// (x·scale + shift)^power; fixed-point input comes back at q out_q, which
// must lie in 0..30 (−1 otherwise).
class PowerLayer : public FloatActivation {
 public:
  PowerLayer() { init_params(); }
  ParamList param_fields() const override;  // power, scale, shift, out_q
  int forward(const Tensor& input, Tensor& output) const override;
  int forward_inplace(Tensor& tensor) const override;

  float power;
  float scale;
  float shift;
  int32_t out_q;

 protected:
  void run(const float* in, float* out, size_t n) const override;
};

// max(x, 0) below a slope of 0.0001, leaky above; integers take the slope as
// a Q7 factor and are cut to their width without saturation.
class ReLULayer : public Layer {
 public:
  ReLULayer();
  using Layer::forward;
  using Layer::forward_inplace;
  ParamList param_fields() const override;  // slope
  int forward(const Tensor& input, Tensor& output) const override;
  int forward_inplace(Tensor& tensor) const override;

  float slope;
};

// 1 / (1 + e^−x): four elements at a time through vexp4 and one Newton step
// on the reciprocal estimate, the channel's tail in double. int16 comes back
// at q 14, int8 at q 7.
class SigmoidLayer : public FloatActivation {
 public:
  int forward(const Tensor& input, Tensor& output) const override;
  int forward_inplace(Tensor& tensor) const override;

 protected:
  void run(const float* in, float* out, size_t n) const override;
};

class TanHLayer : public FloatActivation {
 protected:
  void run(const float* in, float* out, size_t n) const override;
};

// 1 above the threshold, else 0 (equal values and NaN give 0).
class ThresholdLayer : public FloatActivation {
 public:
  ThresholdLayer() { init_params(); }
  ParamList param_fields() const override;  // threshold
  float threshold;

 protected:
  void run(const float* in, float* out, size_t n) const override;
};

Layer* create_absval_layer();
Layer* create_bnll_layer();
Layer* create_elu_layer();
Layer* create_exp_layer();
Layer* create_log_layer();
Layer* create_power_layer();
Layer* create_relu_layer();
Layer* create_sigmoid_layer();
Layer* create_tanh_layer();
Layer* create_threshold_layer();

}  // namespace fv
