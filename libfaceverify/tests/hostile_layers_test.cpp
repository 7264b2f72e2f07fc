// Hostile parameters, arrays and inputs for the newer layer types, through
// their memory readers and forwards: each gives its code and, under
// AddressSanitizer and UndefinedBehaviorSanitizer, no report.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "libfaceverify/engine/layer_registry.h"
#include "libfaceverify/engine/layers/normalization.h"
#include "libfaceverify/tools/stream_builder.h"
#include "platform/testing/stderr_capture.h"

namespace fv {
namespace {

using fvtest::weight_int16;
using fvtest::words;

// An int16 tensor of height 1 with values -150, -50, 50, 150 and so on, so that layers meet both
// signs from three values up.
Tensor int16s(int32_t w, int32_t c, int32_t q) {
  Tensor t(w, 1, c, ELEM_INT16, q, 1);
  // i is unsigned, so the first two values wrap around before the cast; their low 16 bits are
  // still -150 and -50.
  for (size_t i = 0; i < t.total(); i++) t.ptr<int16_t>()[i] = static_cast<int16_t>(100 * i - 150);
  return t;
}

// The float counterpart: -1.5, -0.5, 0.5, 1.5 and so on. Used as region coordinates, four of these
// give a box with negative corners.
Tensor floats(int32_t w, int32_t c) {
  Tensor t(w, 1, c, ELEM_FLOAT32);
  for (size_t i = 0; i < t.total(); i++) t.ptr<float>()[i] = static_cast<float>(i) - 1.5f;
  return t;
}

// One row of the table. params and model are the raw bytes of the two streams, and inputs are the
// tensors for the forward. A row that expects the load to fail leaves inputs empty, and its
// forward code is then not looked at. outputs sizes the output list for layers that take lists.
struct Case {
  const char* what;
  const char* type;
  std::string params;
  std::string model;
  std::vector<Tensor> inputs;
  int load;     // code of the parameter and model readers together
  int forward;  // code of the forward (when the load passed)
  size_t outputs = 1;
};

// Spreads v over c channels of height 1. The width is v.size() / c, while the loop copies the
// whole of v, so v.size() must be a multiple of c.
Tensor values(const std::vector<float>& v, int32_t c = 1) {
  Tensor t(static_cast<int32_t>(v.size()) / c, 1, c, ELEM_FLOAT32);
  for (size_t i = 0; i < v.size(); i++) t.ptr<float>()[i] = v[i];
  return t;
}

// The bare bytes of the floats, four to a value, with no header or count. Rows for layers that
// expect a leading word, such as Embed, put it in front themselves.
std::string float_words(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), 4 * v.size());
}

// Scores (w × h × 9), corrections (w × h × 36) and image information.
std::vector<Tensor> proposal_inputs(int32_t score_channels, float score) {
  // Nine score channels match the 36 correction channels at four corrections each. Passing 8
  // breaks that relation and nothing else.
  Tensor scores(2, 2, score_channels, ELEM_FLOAT32), deltas(2, 2, 36, ELEM_FLOAT32);
  // Every third score stays 0.5 and the others take the argument. With NaN as the argument,
  // sorting and comparing meet NaN and ordinary numbers side by side.
  for (size_t i = 0; i < scores.total(); i++) scores.ptr<float>()[i] = i % 3 ? score : 0.5f;
  for (size_t i = 0; i < deltas.total(); i++) deltas.ptr<float>()[i] = 0.0f;
  return {scores, deltas, values({50.0f, 60.0f, 1.0f})};
}

// Expected codes are exact, so a layer that starts to refuse with another code, or at another
// stage, needs its row changed. Some faults show in the streams alone and fail the load. Others
// depend on the input, such as too few weights for its channels, and pass the load but fail the
// forward. Rows with 0 for both are odd values that the layer must get through without a fault,
// such as NaN scores or a huge slope.
std::vector<Case> cases() {
  // Three int16 weights, used both as too few and as just enough. The deconvolution with 2 outputs
  // and a 3 × 3 kernel needs 18 for one input channel, and the inner product with 2 outputs over 3
  // values needs 6. With 1 output the inner product needs exactly these 3, so those rows reach the
  // shift and the biases instead.
  const std::string three = weight_int16(0, 1, {1, 2, 3});
  // Float parameters appear as their bit patterns: 0x3f000000 is 0.5, 0x3f800000 is 1, 0x40000000
  // is 2 and 0x7f000000 about 1.7 × 10^38. Many rows sit just past a limit. Slices of 6 and 6 make
  // 12 of 10 channels; a crop of width 6 at offset 5 ends at 11 of 10. An Embed of 2 outputs and 3
  // rows has a table of 6 floats and rows 0 to 2, so row 7 is refused, and with 2 biases it needs
  // 8 floats where 7 are given.
  return {
      {"depthwise group 0", "ConvolutionDepthWise", words({1, 1, 1, 1, 0, 0, 0, 0}), "", {}, -1, 0},
      {"depthwise group -3", "ConvolutionDepthWise", words({1, 1, 1, 1, 0, 0, 0, -3}), "", {}, -1, 0},
      {"depthwise kernel 0", "ConvolutionDepthWise", words({1, 0, 1, 1, 0, 0, 0, 1}), "", {}, -1, 0},
      {"depthwise stride 0", "ConvolutionDepthWise", words({1, 1, 1, 0, 0, 0, 0, 1}), "", {}, -1, 0},
      {"depthwise dilation 0", "ConvolutionDepthWise", words({1, 1, 0, 1, 0, 0, 0, 1}), "", {}, -1, 0},
      {"depthwise params short", "ConvolutionDepthWise", words({1, 1, 1, 1, 0, 0, 0}), "", {}, -1, 0},
      {"depthwise short weights", "ConvolutionDepthWise", words({2, 1, 1, 1, 0, 0, 0, 2}),
       weight_int16(0, 1, {1}), {int16s(2, 2, 0)}, 0, -1},
      {"deconvolution stride 0", "Deconvolution", words({1, 1, 1, 0, 0, 0, 0}), "", {}, -1, 0},
      {"deconvolution num_output -1", "Deconvolution", words({-1, 1, 1, 1, 0, 0, 0}), "", {}, -1, 0},
      {"deconvolution short weights", "Deconvolution", words({2, 3, 1, 2, 0, 0, 0}), three, {int16s(3, 1, 0)}, 0,
       -1},
      {"deconvolution shift 32", "Deconvolution", words({1, 1, 1, 1, 0, 0, -32}), weight_int16(0, 1, {1}),
       {int16s(3, 1, 0)}, 0, -1},
      {"inner product short weights", "InnerProduct", words({2, 0, 0}), three, {int16s(3, 1, 0)}, 0, -1},
      {"inner product shift 40", "InnerProduct", words({1, 0, -40}), three, {int16s(3, 1, 0)}, 0, -1},
      {"inner product short biases", "InnerProduct", words({1, 1, 0}), three + weight_int16(0, 1, {}),
       {int16s(3, 1, 0)}, 0, 0},
      {"scale array short", "Scale", words({0, 2, 0, 0}), words({0x3f800000}), {}, -1, 0},
      {"scale negative count", "Scale", words({0, -2, 0, 0}), "", {}, -1, 0},
      {"scale shift 32", "Scale", words({0, 1, 0, -25}), words({0x3f800000}), {int16s(2, 1, 0)}, 0, -1},
      {"scale fewer factors than channels", "Scale", words({0, 1, 0, 0}), words({0x3f800000}), {int16s(2, 3, 0)}, 0,
       -1},
      {"bias negative count", "Bias", words({-1, 0}), "", {}, -1, 0},
      {"bias extra bits 32", "Bias", words({1, 32}), words({0x3f800000}), {int16s(2, 1, 0)}, 0, -1},
      {"eltwise negative coefficients", "Eltwise", words({1, -1, 0}), "", {}, -1, 0},
      {"eltwise coefficients past the end", "Eltwise", words({1, 5, 0, 0}), "", {}, -1, 0},
      {"eltwise one input", "Eltwise", words({1, 0, 0}), "", {int16s(2, 1, 0)}, 0, -1},
      {"eltwise mixed types", "Eltwise", words({1, 0, 0}), "", {int16s(2, 1, 0), floats(2, 1)}, 0, -1},
      {"eltwise short second input", "Eltwise", words({1, 0, 0}), "", {int16s(2, 1, 0), int16s(1, 1, 0)}, 0, -1},
      {"eltwise shift 40", "Eltwise", words({0, 0, -40}), "", {int16s(2, 1, 0), int16s(2, 1, 0)}, 0, -1},
      {"power out_q 31", "Power", words({0x40000000, 0x3f800000, 0, 31}), "", {int16s(2, 1, 0)}, 0, -1},
      {"power out_q -1", "Power", words({0x40000000, 0x3f800000, 0, -1}), "", {int16s(2, 1, 0)}, 0, -1},
      {"relu huge slope", "ReLU", words({0x7f000000}), "", {int16s(4, 1, 0)}, 0, 0},
      {"binary op missing b", "BinaryOp", words({0}), "", {floats(2, 1)}, 0, -1},
      {"binary op short b", "BinaryOp", words({0}), "", {floats(2, 2), floats(2, 1)}, 0, -1},
      {"binary op int16 b", "BinaryOp", words({0}), "", {floats(2, 1), int16s(2, 1, 0)}, 0, -1},
      {"unary op code -1", "UnaryOp", words({-1}), "", {floats(2, 1)}, 0, 0},
      {"spp 16 levels", "SPP", words({0, 16}), "", {floats(4, 1)}, 0, -1},
      {"spp -1 levels", "SPP", words({1, -1}), "", {floats(4, 1)}, 0, -1},
      {"spp params short", "SPP", words({0}), "", {}, -1, 0},
      {"roi pooling without regions", "ROIPooling", words({2, 2, 0x3f000000}), "", {floats(4, 2)}, 0, -1},
      {"roi pooling short regions", "ROIPooling", words({2, 2, 0x3f000000}), "", {floats(4, 2), floats(3, 2)}, 0,
       -1},
      {"roi pooling int16 regions", "ROIPooling", words({2, 2, 0x3f000000}), "", {floats(4, 2), int16s(4, 1, 0)}, 0,
       -1},
      {"roi pooling huge region", "ROIPooling", words({3, 3, 0x7f000000}), "", {floats(4, 2), floats(4, 1)}, 0, 0},
      {"proposal two inputs", "Proposal", words({16, 16, 0, 5, 0x3f000000, 0}), "",
       {proposal_inputs(9, 1.0f)[0], proposal_inputs(9, 1.0f)[1]}, 0, -1},
      {"proposal 8 score channels", "Proposal", words({16, 16, 0, 5, 0x3f000000, 0}), "", proposal_inputs(8, 1.0f),
       0, -1},
      {"proposal short image information", "Proposal", words({16, 16, 0, 5, 0x3f000000, 0}), "",
       {proposal_inputs(9, 1.0f)[0], proposal_inputs(9, 1.0f)[1], values({1.0f, 2.0f})}, 0, -1},
      {"proposal NaN scores", "Proposal", words({16, 16, 0, 5, 0x3f000000, 0}), "",
       proposal_inputs(9, std::nanf("")), 0, 0},
      {"slice values past the channels", "Slice", words({2, 6, 6}), "", {floats(2, 10)}, 0, -1, 2},
      {"slice more outputs than values", "Slice", words({1, 2}), "", {floats(2, 10)}, 0, -1, 3},
      {"slice value -5", "Slice", words({2, 1, -5}), "", {floats(2, 10)}, 0, -1, 2},
      {"slice count past the stream", "Slice", words({5, 1, 1}), "", {}, -1, 0},
      {"slice negative count", "Slice", words({-3}), "", {}, -1, 0},
      {"crop offset past the width", "Crop", words({5, 0}), "", {floats(10, 1), floats(6, 1)}, 0, -1},
      {"crop negative offset", "Crop", words({-1, 0}), "", {floats(10, 1), floats(6, 1)}, 0, -1},
      {"crop without reference", "Crop", words({0, 0}), "", {floats(10, 1)}, 0, -1},
      {"reshape c -1 with w 0", "Reshape", words({0, 2, -1, 0}), "", {floats(4, 1)}, 0, -1},
      {"tile of int16", "Tile", words({0, 2}), "", {int16s(2, 1, 0)}, 0, -1},
      {"tile of 0 copies", "Tile", words({1, 0}), "", {floats(2, 1)}, 0, -1},
      {"lrn local_size 0", "LRN", words({0, 0, 0x3f000000, 0x3f000000, 0}), "", {floats(4, 1)}, 0, -1},
      {"lrn out_q 31 on int16", "LRN", words({1, 3, 0x3f000000, 0x3f000000, 31}), "", {int16s(4, 1, 0)}, 0, -1},
      {"mvn of int16", "MVN", words({1, 1, 0}), "", {int16s(4, 1, 0)}, 0, -1},
      {"reduction operation 9", "Reduction", words({9, 0, 0x3f800000}), "", {floats(4, 2)}, 0, 0},
      {"reduction dim 5", "Reduction", words({0, 5, 0x3f800000}), "", {floats(4, 2)}, 0, -100},
      {"argmax top_k past the input", "ArgMax", words({1, 5}), "", {floats(4, 1)}, 0, -1},
      {"argmax top_k 0", "ArgMax", words({1, 0}), "", {floats(4, 1)}, 0, -100},
      {"embed row out of range", "Embed", words({2, 3, 0, 6}), words({0}) + float_words({1, 2, 3, 4, 5, 6}),
       {values({1.0f, 7.0f})}, 0, -1},
      {"embed NaN row", "Embed", words({2, 3, 0, 6}), words({0}) + float_words({1, 2, 3, 4, 5, 6}),
       {values({std::nanf(""), 0.0f})}, 0, -1},
      {"embed table smaller than its rows", "Embed", words({2, 3, 0, 5}), words({0}) + float_words({1, 2, 3, 4, 5}),
       {values({0.0f})}, 0, -1},
      {"embed short raw table", "Embed", words({2, 3, 0, 6}), words({0}) + float_words({1, 2, 3}), {}, -1, 0},
      {"embed short codebook", "Embed", words({2, 3, 0, 6}), words({1}) + std::string(1000, '\0'), {}, -1, 0},
      {"embed short bias", "Embed", words({2, 3, 1, 6}), words({0}) + float_words({1, 2, 3, 4, 5, 6, 7}), {}, -1,
       0},
      {"embed weight_data_size 10^9", "Embed", words({2, 3, 0, 1000000000}), words({0}) + float_words({1, 2}), {},
       -1, 0},
      {"embed codebook weight_data_size 10^9", "Embed", words({2, 3, 0, 1000000000}),
       words({1}) + std::string(1030, '\0'), {}, -1, 0},
      {"rnn short model", "RNN", words({2, 16}), float_words(std::vector<float>(19, 0.5f)), {}, -1, 0},
      {"rnn weight_data_size below N x N", "RNN", words({2, 3}), float_words(std::vector<float>(20, 0.5f)), {}, -1,
       0},
      {"rnn num_output 0", "RNN", words({0, 16}), "", {}, -1, 0},
      {"rnn missing cont", "RNN", words({1, 7}), float_words(std::vector<float>(9, 0.5f)), {floats(3, 2)}, 0, -1},
      {"rnn x.w other than S", "RNN", words({1, 7}), float_words(std::vector<float>(9, 0.5f)),
       {floats(4, 2), floats(2, 1)}, 0, -1},
      {"rnn short cont", "RNN", words({1, 7}), float_words(std::vector<float>(9, 0.5f)), {floats(3, 2), floats(1, 1)},
       0, -1},
      {"lstm short model", "LSTM", words({2, 48}), float_words(std::vector<float>(55, 0.5f)), {}, -1, 0},
      {"lstm weight_data_size 7", "LSTM", words({2, 7}), float_words(std::vector<float>(56, 0.5f)), {}, -1, 0},
      {"lstm int16 cont", "LSTM", words({1, 8}), float_words(std::vector<float>(12, 0.5f)),
       {floats(1, 2), int16s(2, 1, 0)}, 0, -1},
  };
}

// Takes each row through the path a network would: create the layer, read its parameters, read its
// model, run the forward. A fresh layer for each row keeps state from one row out of the next.
TEST(HostileLayerParameters, EachGivesItsCode) {
  for (const Case& k : cases()) {
    SCOPED_TRACE(k.what);
    // ArgMax cannot be made by its name, so it has its own creator. The conversion to std::string
    // matters: comparing two char pointers with == would compare addresses, not text.
    std::unique_ptr<Layer> l(std::string(k.type) == "ArgMax" ? create_argmax_layer() : create_layer(k.type));
    ASSERT_NE(nullptr, l);
    testing_support::StderrCapture err;  // the layers' own messages stay out of the log
    MemCursor pc(k.params.data(), k.params.size());
    int load = l->load_param_mem(pc);
    // The model is read only after the parameters pass, since its reader relies on the sizes they
    // set. load thus holds the code of the first reader that fails, or that of the model reader.
    if (load == 0) {
      MemCursor mc(k.model.data(), k.model.size());
      load = l->load_model_mem(mc);
    }
    // An assertion that stops the test, rows after it included: a forward on a layer whose load
    // went otherwise than planned would tell nothing. The forward's own check below lets the other
    // rows go on.
    ASSERT_EQ(k.load, load);
    // A row may end here in two ways: its load failed as planned, or it has no inputs to run.
    if (load != 0 || k.inputs.empty()) continue;
    int code;
    // single_blob tells which forward the layer implements, one tensor to one tensor or list to
    // list. Rows that lack a second input, such as the Eltwise with one, go through the list form,
    // where the layer itself has to check the count.
    if (l->single_blob) {
      Tensor out;
      code = l->forward(k.inputs[0], out);
    } else {
      // The layer reads the number of outputs from this list. The Slice row with 3 outputs and a
      // single slice value depends on that to make the two counts disagree.
      std::vector<Tensor> out(k.outputs);
      code = l->forward(k.inputs, out);
    }
    EXPECT_EQ(k.forward, code);
  }
}

}  // namespace
}  // namespace fv
