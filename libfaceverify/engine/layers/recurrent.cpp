/*
 * Runs two recurrent layers over a whole sequence in one forward call. num_output and
 * weight_data_size must be set before the weights are loaded, since input_size() derives the array
 * sizes from them; check_inputs compares the loaded arrays with the same sizes before forward
 * reads them. Each step then takes one channel of the first input and one value of the second,
 * forms its sums in lane_dot and writes one output channel. Hidden and cell values sit in tensors
 * local to the call, so nothing carries over to the next forward.
 */
#include "libfaceverify/engine/layers/recurrent.h"

#include <cmath>
#include <cstring>

#include "libfaceverify/engine/layers/raw_arrays.h"

namespace fv {

namespace {

// bias + Σ (wh[i]·h + wx[i]·x[i]) in four lanes, the bias in lane 0 and the
// recurrent product added before the input product; lanes combined as
// (l0 + l2) + (l1 + l3), then the positions past the last group of four.
// Without wh the recurrent product is left out.
float lane_dot(float bias, const float* wh, float h, const float* wx, const float* x, size_t n) {
  const size_t body = n / 4 * 4;
  // Float addition rounds at every step, so the lane split, the place of the bias and the
  // combining order decide the last bits of the sum. With n = 10, positions 0 to 7 go through the
  // lanes, and 8 and 9 are added to the combined sum.
  float l[4] = {bias, 0.0f, 0.0f, 0.0f};
  for (size_t i = 0; i < body; i++) {
    if (wh) l[i % 4] = l[i % 4] + wh[i] * h;
    l[i % 4] = l[i % 4] + wx[i] * x[i];
  }
  float s = (l[0] + l[2]) + (l[1] + l[3]);
  for (size_t i = body; i < n; i++) {
    if (wh) s = s + wh[i] * h;
    s = s + wx[i] * x[i];
  }
  return s;
}

float sigmoid(float v) { return static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(v)))); }

float cont_at(const Tensor& cont, int32_t t) {
  float v;
  std::memcpy(&v, static_cast<const float*>(cont.data) + t, 4);
  return v;
}

bool has_shape(const Tensor& t, int64_t w, int64_t h) {
  return t.elemtype == ELEM_FLOAT32 && t.w == w && t.h == h && t.c == 1;
}

}  // namespace

ParamList RecurrentLayer::param_fields() const {
  return {type_, {int_param("num_output", num_output), int_param("weight_data_size", weight_data_size)}};
}

int RecurrentLayer::check_inputs(const std::vector<Tensor>& inputs) const {
  if (inputs.size() < 2 || num_output < 1 || input_size() < 1 || !arrays_loaded()) return -1;
  const Tensor& x = inputs[0];
  const Tensor& cont = inputs[1];
  if (x.elemtype != ELEM_FLOAT32 || x.empty() || x.w != input_size()) return -1;
  if (cont.elemtype != ELEM_FLOAT32 || cont.total() < static_cast<size_t>(x.c)) return -1;
  return 0;
}

// ---- RNN ----

RNNLayer::RNNLayer() : RecurrentLayer("RNN") {}

int64_t RNNLayer::input_size() const {
  if (num_output < 1) return 0;
  const int64_t n = num_output;
  // Solves weight_data_size = 2·S·N + N·N for S; the biases are not counted. N = 3 and 39 weights
  // give (39 − 9) / 2 / 3 = 5. A size below N·N gives 0 or less, which the callers refuse.
  return ((int64_t{weight_data_size} - n * n) / 2) / n;
}

bool RNNLayer::arrays_loaded() const {
  const int64_t s = input_size(), n = num_output;
  return has_shape(weight_hh_data, s, n) && has_shape(weight_xh_data, s, n) && has_shape(weight_ho_data, n, n) &&
         has_shape(bias_h_data, n, 1) && has_shape(bias_o_data, n, 1);
}

int RNNLayer::load_model(FILE* file) {
  const int64_t s = input_size(), n = num_output;
  if (n < 1 || s < 1) return -1;
  // The arrays lie back to back, so the order of these reads is the stream's layout, and
  // load_model_mem must keep the same one. The first failure ends the chain and its code is
  // returned.
  int r = raw_floats_from_file(file, s, n, weight_hh_data, "RNN read weight_hh_data failed %d\n");
  if (r == 0) r = raw_floats_from_file(file, s, n, weight_xh_data, "RNN read weight_xh_data failed %d\n");
  if (r == 0) r = raw_floats_from_file(file, n, n, weight_ho_data, "RNN read weight_ho_data failed %d\n");
  if (r == 0) r = raw_floats_from_file(file, n, 1, bias_h_data, "RNN read bias_h_data failed %d\n");
  if (r == 0) r = raw_floats_from_file(file, n, 1, bias_o_data, "RNN read bias_o_data failed %d\n");
  return r;
}

int RNNLayer::load_model_mem(MemCursor& cursor) {
  const int64_t s = input_size(), n = num_output;
  if (n < 1 || s < 1) return -1;
  // An aligned array becomes a view of the stream, so the stream's memory must stay alive and
  // unchanged as long as the layer is used.
  int r = raw_floats_from_cursor(cursor, s, n, weight_hh_data);
  if (r == 0) r = raw_floats_from_cursor(cursor, s, n, weight_xh_data);
  if (r == 0) r = raw_floats_from_cursor(cursor, n, n, weight_ho_data);
  if (r == 0) r = raw_floats_from_cursor(cursor, n, 1, bias_h_data);
  if (r == 0) r = raw_floats_from_cursor(cursor, n, 1, bias_o_data);
  return r;
}

int RNNLayer::forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const {
  const int r = check_inputs(inputs);
  if (r != 0) return r;
  const Tensor& x = inputs[0];
  const size_t S = static_cast<size_t>(input_size()), N = static_cast<size_t>(num_output);
  if (outputs.empty()) outputs.resize(1);
  Tensor& out = outputs[0];
  out.create(num_output, 1, x.c, ELEM_FLOAT32, 0, 1);
  Tensor hidden_t(num_output, 1, 1, ELEM_FLOAT32);
  if (out.empty() || hidden_t.empty()) return -100;
  float* hidden = hidden_t.ptr<float>();
  for (size_t q = 0; q < N; q++) hidden[q] = 0.0f;
  const float* whh = weight_hh_data.ptr<float>();
  const float* wxh = weight_xh_data.ptr<float>();
  const float* who = weight_ho_data.ptr<float>();
  const float* bh = bias_h_data.ptr<float>();
  const float* bo = bias_o_data.ptr<float>();
  for (int32_t t = 0; t < x.c; t++) {
    const float* xt = x.channel_ptr<float>(t);
    // A value of exactly 0 starts a new sequence at this step: the old hidden value is then read
    // as 0. Anything else, negative numbers included, continues the previous step.
    const bool cont = cont_at(inputs[1], t) != 0.0f;
    for (size_t q = 0; q < N; q++) {
      const float h = cont ? hidden[q] : 0.0f;
      // Overwriting hidden in place works because unit q reads only hidden[q], taken into h just
      // before. h multiplies the whole row, so the recurrent part is h times the row's sum, apart
      // from rounding.
      hidden[q] = std::tanh(lane_dot(bh[q], whh + q * S, h, wxh + q * S, xt, S));
    }
    float* y = out.channel_ptr<float>(t);
    // Needs the loop above finished: each output mixes the new hidden values of all N units.
    for (size_t q = 0; q < N; q++) y[q] = std::tanh(lane_dot(bo[q], nullptr, 0.0f, who + q * N, hidden, N));
  }
  return 0;
}

// ---- LSTM ----

LSTMLayer::LSTMLayer() : RecurrentLayer("LSTM") {}

int64_t LSTMLayer::input_size() const {
  if (num_output < 1) return 0;
  // weight_data_size covers two arrays of 4·S·N, biases left out: N = 3 and 120 weights give 120 /
  // 2 / 3 / 4 = 5.
  return ((int64_t{weight_data_size} / 2) / num_output) / 4;
}

bool LSTMLayer::arrays_loaded() const {
  const int64_t s = input_size(), n = num_output;
  return has_shape(weight_hc_data, 4 * s, n) && has_shape(weight_xc_data, 4 * s, n) && has_shape(bias_c_data, 4, n);
}

int LSTMLayer::load_model(FILE* file) {
  const int64_t s = input_size(), n = num_output;
  if (n < 1 || s < 1) return -1;
  int r = raw_floats_from_file(file, 4 * s, n, weight_hc_data, "LSTM read weight_hc_data failed %d\n");
  if (r == 0) r = raw_floats_from_file(file, 4 * s, n, weight_xc_data, "LSTM read weight_xc_data failed %d\n");
  if (r == 0) r = raw_floats_from_file(file, 4, n, bias_c_data, "LSTM read bias_c_data failed %d\n");
  return r;
}

int LSTMLayer::load_model_mem(MemCursor& cursor) {
  const int64_t s = input_size(), n = num_output;
  if (n < 1 || s < 1) return -1;
  int r = raw_floats_from_cursor(cursor, 4 * s, n, weight_hc_data);
  if (r == 0) r = raw_floats_from_cursor(cursor, 4 * s, n, weight_xc_data);
  if (r == 0) r = raw_floats_from_cursor(cursor, 4, n, bias_c_data);
  return r;
}

int LSTMLayer::forward(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) const {
  const int r = check_inputs(inputs);
  if (r != 0) return r;
  const Tensor& x = inputs[0];
  const size_t S = static_cast<size_t>(input_size()), N = static_cast<size_t>(num_output);
  if (outputs.empty()) outputs.resize(1);
  Tensor& out = outputs[0];
  out.create(num_output, 1, x.c, ELEM_FLOAT32, 0, 1);
  Tensor state(num_output, 2, 1, ELEM_FLOAT32), gates_t(4, num_output, 1, ELEM_FLOAT32);
  if (out.empty() || state.empty() || gates_t.empty()) return -100;
  float* hidden = state.ptr<float>();
  float* cell = hidden + N;
  for (size_t q = 0; q < 2 * N; q++) hidden[q] = 0.0f;
  float* gates = gates_t.ptr<float>();
  const float* whc = weight_hc_data.ptr<float>();
  const float* wxc = weight_xc_data.ptr<float>();
  const float* bc = bias_c_data.ptr<float>();
  for (int32_t t = 0; t < x.c; t++) {
    const float* xt = x.channel_ptr<float>(t);
    const bool cont = cont_at(inputs[1], t) != 0.0f;
    for (size_t q = 0; q < N; q++) {
      const float h = cont ? hidden[q] : 0.0f;
      for (size_t g = 0; g < 4; g++) {
        // Rows run unit by unit, then gate by gate: S = 5, q = 2, g = 3 start at 2·20 + 15 = 55,
        // with the bias at 11.
        const size_t row = q * 4 * S + g * S;
        gates[q * 4 + g] = lane_dot(bc[q * 4 + g], whc + row, h, wxc + row, xt, S);
      }
    }
    float* y = out.channel_ptr<float>(t);
    for (size_t q = 0; q < N; q++) {
      const float* G = gates + q * 4;
      // The blocks are input gate, forget gate, output gate and candidate, in that order. Without
      // continuation F is 0, which drops the old cell value and leaves I · Z; h was zeroed above
      // for the same reason.
      const float I = sigmoid(G[0]), F = cont ? sigmoid(G[1]) : 0.0f, O = sigmoid(G[2]), Z = std::tanh(G[3]);
      cell[q] = cell[q] * F + I * Z;
      const float H = static_cast<float>(static_cast<double>(O) * std::tanh(static_cast<double>(cell[q])));
      hidden[q] = H;
      y[q] = H;
    }
  }
  return 0;
}

Layer* create_rnn_layer() { return new RNNLayer; }
Layer* create_lstm_layer() { return new LSTMLayer; }

}  // namespace fv
