// Hostile parameters, arrays and inputs for the newer layer types, through
// their memory readers and forwards: each gives its code and, under
// AddressSanitizer and UndefinedBehaviorSanitizer, no report.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "libfaceverify/engine/layer_registry.h"
#include "libfaceverify/tests/support/stream_builder.h"
#include "platform/testing/stderr_capture.h"

namespace fv {
namespace {

using fvtest::weight_int16;
using fvtest::words;

Tensor int16s(int32_t w, int32_t c, int32_t q) {
  Tensor t(w, 1, c, ELEM_INT16, q, 1);
  for (size_t i = 0; i < t.total(); i++) t.ptr<int16_t>()[i] = static_cast<int16_t>(100 * i - 150);
  return t;
}

Tensor floats(int32_t w, int32_t c) {
  Tensor t(w, 1, c, ELEM_FLOAT32);
  for (size_t i = 0; i < t.total(); i++) t.ptr<float>()[i] = static_cast<float>(i) - 1.5f;
  return t;
}

struct Case {
  const char* what;
  const char* type;
  std::string params;
  std::string model;
  std::vector<Tensor> inputs;
  int load;     // code of the parameter and model readers together
  int forward;  // code of the forward (when the load passed)
};

std::vector<Case> cases() {
  const std::string three = weight_int16(0, 1, {1, 2, 3});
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
  };
}

TEST(HostileLayerParameters, EachGivesItsCode) {
  for (const Case& k : cases()) {
    SCOPED_TRACE(k.what);
    std::unique_ptr<Layer> l(create_layer(k.type));
    ASSERT_NE(nullptr, l);
    testing_support::StderrCapture err;  // the layers' own messages stay out of the log
    MemCursor pc(k.params.data(), k.params.size());
    int load = l->load_param_mem(pc);
    if (load == 0) {
      MemCursor mc(k.model.data(), k.model.size());
      load = l->load_model_mem(mc);
    }
    ASSERT_EQ(k.load, load);
    if (load != 0 || k.inputs.empty()) continue;
    int code;
    if (l->single_blob) {
      Tensor out;
      code = l->forward(k.inputs[0], out);
    } else {
      std::vector<Tensor> out(1);
      code = l->forward(k.inputs, out);
    }
    EXPECT_EQ(k.forward, code);
  }
}

}  // namespace
}  // namespace fv
