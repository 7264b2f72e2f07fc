/*
 * Builds, for each weighted layer type, a tiny network's parameter stream, one model stream that
 * fits it and a set of broken variants. params_of writes the parameters; record_layer covers the
 * types that read weight records, while build() lays out the bare float arrays of the others with
 * floats and cut. A malformed case spoils either the parameters or the model, so the counts in the
 * two have to agree in the valid case. weighted_layers() builds the table on its first call and
 * then shares it.
 */
#include "libfaceverify/tests/weighted_layer_cases.h"

#include <cstdint>
#include <tuple>
#include <utility>

#include "libfaceverify/tools/stream_builder.h"

namespace fvtest {

namespace {

std::string floats(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    // Counting from 1 keeps the values non-zero and distinct: 0.25, 0.5, 0.75 and so on, as bare
    // bytes with no record header.
    const float v = 0.25f * static_cast<float>(i + 1);
    out.append(reinterpret_cast<const char*>(&v), 4);
  }
  return out;
}

// n must not exceed the size: the subtraction would wrap and substr would return the whole string
// uncut.
std::string cut(const std::string& s, size_t n) { return s.substr(0, s.size() - n); }

// One Input of 1 × 1 × channels before the layer; the recurrent types read a
// sequence and its continuation flags from two.
std::string params_of(const std::string& type, int32_t typeindex, const std::vector<Param>& params,
                      int32_t channels = 2) {
  NetBuilder b;
  if (type == "RNN" || type == "LSTM") {
    // Two steps of 3 values, with one continuation flag per step. The recurrent weight counts in
    // build() rest on this input length of 3.
    b.add("Input", 16, "x", {}, {"x"}, {3, 1, 2}).add("Input", 16, "cont", {}, {"cont"}, {2, 1, 1});
    b.add(type, typeindex, "layer", {"x", "cont"}, {"y"}, params);
  } else {
    b.add("Input", 16, "in", {}, {"x"}, {1, 1, channels}).add(type, typeindex, "layer", {"x"}, {"y"}, params);
  }
  return b.binary();
}

// A weight record of `weights` int16 values and, when the parameters ask for
// one, a bias record of `biases`; every way of spoiling either.
WeightedLayer record_layer(const std::string& type, int32_t typeindex, const std::vector<Param>& params,
                           size_t weights, size_t biases) {
  const std::string p = params_of(type, typeindex, params);
  const std::string w = weight_int16(13, 3, std::vector<int16_t>(weights, 2731));
  const std::string b = weight_int16(14, 1, std::vector<int16_t>(biases, 1638));
  const int32_t n = static_cast<int32_t>(weights);
  const int32_t size = static_cast<int32_t>(w.size());
  // Reusing the body lets the cases below spoil one header word at a time while the payload stays
  // good. With two weights the record is 12 + 8 + 4 = 24 bytes, so size - 2 cuts into the last
  // value.
  const std::string body = w.substr(12);  // q, mult and the values
  return {type,
          {"weights and biases", p, w + b},
          {
              {"a weight record whose byte_count is 0", p, weight_raw(0, 3, n, body) + b},
              {"a weight record whose byte_count is 11", p, weight_raw(11, 3, n, body) + b},
              {"a weight record whose byte_count is below its payload", p, weight_raw(size - 2, 3, n, body) + b},
              {"a weight record past the stream's end", p, weight_raw(size + 4096, 3, n, body) + b},
              {"a weight record with a negative count", p, weight_raw(size, 3, -n, body) + b},
              {"a weight record without values", p, weight_int16(13, 3, {}) + b},
              {"a bias record cut short", p, w + cut(b, 2)},
              {"a bias record whose byte_count is 0", p, w + weight_raw(0, 3, 1, b.substr(12))},
              {"no bias record", p, w},
              {"no weight record", p, ""},
          }};
}

std::vector<WeightedLayer> build() {
  std::vector<WeightedLayer> all;
  // Convolution's parameters: num_output, kernel_size, dilation, stride, pad,
  // bias_term, out_q; 1 × 1 kernels over two channels.
  all.push_back(record_layer("Convolution", 6, {1, 1, 1, 1, 0, 1, 12}, 2, 1));
  // Two groups of one channel each: one weight per group and one bias per output, hence 2 and 2.
  // The plain convolution above has one output over both channels, hence 2 weights and 1 bias.
  all.push_back(record_layer("ConvolutionDepthWise", 42, {2, 1, 1, 1, 0, 1, 12, 2}, 2, 2));
  all.push_back(record_layer("Deconvolution", 8, {1, 1, 1, 1, 0, 1, 12}, 2, 1));
  all.push_back(record_layer("InnerProduct", 15, {1, 1, 12}, 2, 1));

  // Slopes are bare floats, so the parameter alone says how many to read. With a count of 0 the
  // empty model is not short of anything: the count itself has to be refused.
  const std::string prelu = params_of("PReLU", 23, {2});
  all.push_back({"PReLU",
                 {"two slopes", prelu, floats(2)},
                 {
                     {"slopes past the stream's end", prelu, floats(1)},
                     {"slopes cut by a byte", prelu, cut(floats(2), 1)},
                     {"a negative slope count", params_of("PReLU", 23, {-1}), floats(2)},
                     {"no slopes", params_of("PReLU", 23, {0}), ""},
                     {"no model", prelu, ""},
                 }});

  // passthrough 0, two factors, biases, out_q 8.
  const std::pair<const char*, int32_t> affine[] = {{"Scale", 29}, {"BatchNorm", 2}};
  for (const auto& [name, index] : affine) {
    // The four floats are two factors, then two biases. Three floats therefore leave the factors
    // whole and cut the biases; the case for short factors turns the bias flag off, so only the
    // factors can be at fault.
    const std::string scale = params_of(name, index, {0, 2, 1, 8});
    all.push_back({name,
                   {"factors and biases", scale, floats(4)},
                   {
                       {"a negative count", params_of(name, index, {0, -2, 1, 8}), floats(4)},
                       {"no factors", params_of(name, index, {0, 0, 1, 8}), ""},
                       {"factors past the stream's end", params_of(name, index, {0, 2, 0, 8}), floats(1)},
                       {"biases cut short", scale, floats(3)},
                       {"biases cut by a byte", scale, cut(floats(4), 1)},
                   }});
  }

  const std::string bias = params_of("Bias", 3, {2, 8});
  all.push_back({"Bias",
                 {"two biases", bias, floats(2)},
                 {
                     {"a negative count", params_of("Bias", 3, {-1, 8}), floats(2)},
                     {"no biases", params_of("Bias", 3, {0, 8}), ""},
                     {"biases past the stream's end", bias, floats(1)},
                     {"biases cut by a byte", bias, cut(floats(2), 1)},
                 }});

  // num_output 2, input_dim 3, bias_term 1, weight_data_size 6: a flag word,
  // the table, the bias.
  const std::string embed = params_of("Embed", 12, {2, 3, 1, 6});
  // Flag word 0 means 2 × 3 = 6 plain floats. Flag word 1 means a 1024-byte table followed by one
  // index byte per value, so 1024 + 5 bytes fall one index short of 6.
  const std::string raw_table = words({0}) + floats(6);
  all.push_back({"Embed",
                 {"a raw table and a bias", embed, raw_table + floats(2)},
                 {
                     {"a negative table size", params_of("Embed", 12, {2, 3, 1, -6}), raw_table + floats(2)},
                     {"a table of no values", params_of("Embed", 12, {2, 3, 1, 0}), words({0}) + floats(2)},
                     {"a raw table past the stream's end", embed, words({0}) + floats(5)},
                     {"a codebook table cut short", embed, words({1}) + std::string(1024 + 5, '\0')},
                     {"a bias cut short", embed, raw_table + floats(1)},
                     {"a bias of no values", params_of("Embed", 12, {0, 3, 1, 6}), raw_table},
                     {"no flag word", embed, ""},
                 }});

  // Two units over inputs of 3: RNN holds 6 + 6 + 4 + 2 + 2 floats, LSTM
  // 24 + 24 + 8.
  const std::tuple<const char*, int32_t, int32_t, size_t> recurrent[] = {{"RNN", 38, 16, 20}, {"LSTM", 39, 48, 56}};
  for (const auto& [name, index, size, count] : recurrent) {
    // size counts the weights without the biases: 6 + 6 + 4 = 16 of RNN's 20 floats, 24 + 24 = 48
    // of LSTM's 56. A size of 4 leaves no input length: in RNN the recurrent 2 × 2 weights use it
    // up, and in LSTM one input value alone takes 48 / 3 = 16.
    const std::string rec = params_of(name, index, {2, size});
    all.push_back({name,
                   {"every array", rec, floats(count)},
                   {
                       {"a negative weight count", params_of(name, index, {2, -size}), floats(count)},
                       {"no input length", params_of(name, index, {2, 4}), floats(count)},
                       {"no units", params_of(name, index, {0, size}), floats(count)},
                       {"arrays past the stream's end", rec, floats(count - 1)},
                       {"the last bias cut by a byte", rec, cut(floats(count), 1)},
                       {"no model", rec, ""},
                   }});
  }
  return all;
}

}  // namespace

const std::vector<WeightedLayer>& weighted_layers() {
  // A function-local static is ready whenever it is first asked for, even during another file's
  // static initialisation, and references into it stay valid until the program exits.
  static const std::vector<WeightedLayer> all = build();
  return all;
}

}  // namespace fvtest
