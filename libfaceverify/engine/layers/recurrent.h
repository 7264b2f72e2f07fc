// The recurrent layers RNN and LSTM: a sequence of T steps, one per channel of
// the first input, run in one forward; the second input says per step whether
// it continues the previous one. The recurrence is per unit: unit q sees only
// its own previous hidden value, through weights shaped like the input
// weights. Weights are plain float32 arrays in the model stream.
#pragma once

#include <cstdint>

#include "libfaceverify/engine/layer.h"

namespace fv {

class RecurrentLayer : public Layer {
 public:
  using Layer::forward;
  // The two fields below; the text message names the type.
  ParamList param_fields() const override;

  // The input length S that weight_data_size gives for num_output units
  // (below 1 when the two do not describe a layer).
  virtual int64_t input_size() const = 0;

  int32_t num_output;
  int32_t weight_data_size;

 protected:
  explicit RecurrentLayer(const char* type) : type_(type) { init_params(); }
  // forward's checks: two inputs, x float32 of width S with T channels, cont
  // float32 with at least T values, arrays of the sizes S and N give.
  int check_inputs(const std::vector<Tensor>& inputs) const;
  virtual bool arrays_loaded() const = 0;

  const char* type_;
};

class RNNLayer : public RecurrentLayer {
 public:
  RNNLayer();
  using Layer::forward;
  // weight_hh, weight_xh (S × N each), weight_ho (N × N), bias_h, bias_o (N
  // each). 0; −1 after the array's message on a short file, for a stream too
  // short, or for N or S below 1; −100 when an array cannot be allocated.
  int load_model(FILE* file) override;
  int load_model_mem(MemCursor& cursor) override;
  // outputs[0]: N × 1 × T. 0; −1 for the inputs check_inputs refuses; −100
  // when a tensor cannot be allocated.
  int forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const override;
  int64_t input_size() const override;

  Tensor weight_hh_data;
  Tensor weight_xh_data;
  Tensor weight_ho_data;
  Tensor bias_h_data;
  Tensor bias_o_data;

 protected:
  bool arrays_loaded() const override;
};

class LSTMLayer : public RecurrentLayer {
 public:
  LSTMLayer();
  using Layer::forward;
  // weight_hc, weight_xc (4S × N each: four gate blocks of S per unit),
  // bias_c (4 × N); codes as RNN's.
  int load_model(FILE* file) override;
  int load_model_mem(MemCursor& cursor) override;
  int forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const override;
  int64_t input_size() const override;

  Tensor weight_hc_data;
  Tensor weight_xc_data;
  Tensor bias_c_data;

 protected:
  bool arrays_loaded() const override;
};

Layer* create_rnn_layer();
Layer* create_lstm_layer();

}  // namespace fv
