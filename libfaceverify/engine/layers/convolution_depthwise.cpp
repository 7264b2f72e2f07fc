/*
 * Runs a grouped convolution by cutting input, output, weights and biases into per-group views and
 * convolving each set in turn. The shared prepare step must succeed first, because it creates the
 * output the views point into and fills the window all groups use.
 */
#include "libfaceverify/engine/layers/convolution_depthwise.h"

namespace fv {

ParamList ConvolutionDepthWiseLayer::param_fields() const {
  ParamList list = ConvolutionLayer::param_fields();
  // The text reader scans the group on its own, once Convolution's seven
  // have passed, and names this type when it is missing.
  list.fields.push_back(int_param("group", group, 0, 1, "ConvolutionDepthWise"));
  return list;
}

int ConvolutionDepthWiseLayer::forward(const Tensor& input, Tensor& output) const {
  // Testing group < 1 first keeps the remainders from dividing by zero.
  if (group < 1 || input.c % group != 0 || num_output % group != 0) {
    std::fprintf(stderr, "ConvolutionDepthWise invalid group %d\n", group);
    return -100;
  }
  const int32_t e = input.c / group;
  const int32_t f = num_output / group;
  ConvWindow window;
  // Passing e rather than input.c makes the expected weight count num_output × kernel² × e.
  const int r = prepare(input, output, e, "convolutiondepthwise", &window);
  if (r != 0) return r;
  // Weights per output channel. With kernel 3, 8 inputs, 12 outputs and group 4, e = 2, f = 3 and
  // kg = 18, so group 1 starts at input channel 2, output channel 3 and weight 54.
  const size_t kg = static_cast<size_t>(kernel_size) * static_cast<size_t>(kernel_size) * static_cast<size_t>(e);
  const size_t in_plane = static_cast<size_t>(input.w) * static_cast<size_t>(input.h);
  const size_t out_plane = static_cast<size_t>(output.w) * static_cast<size_t>(output.h);
  auto at = [](const Tensor& t, size_t elements) {
    return static_cast<void*>(static_cast<unsigned char*>(t.data) + elements * t.elemsize());
  };
  for (int32_t g = 0; g < group; g++) {
    const size_t gf = static_cast<size_t>(g) * static_cast<size_t>(f);
    const Tensor in_g(at(input, in_plane * static_cast<size_t>(g) * static_cast<size_t>(e)), input.w, input.h, e,
                      input.elemtype, input.q, input.mult);
    Tensor out_g(at(output, out_plane * gf), output.w, output.h, f, output.elemtype, output.q, 1);
    const Tensor w_g(at(weight_data, gf * kg), static_cast<int32_t>(static_cast<size_t>(f) * kg), 1, 1,
                     weight_data.elemtype, weight_data.q, weight_data.mult);
    Tensor b_g;
    // Without biases b_g stays empty, which the compute path takes as a zero bias.
    if (!bias_data.empty()) b_g = Tensor(at(bias_data, gf), f, 1, 1, bias_data.elemtype, bias_data.q, bias_data.mult);
    const int c = convolution_compute(in_g, out_g, w_g, b_g, window);
    // Stopping here leaves the slices of earlier groups already written.
    if (c != 0) return c;
  }
  return 0;
}

Layer* create_convolution_depthwise_layer() { return new ConvolutionDepthWiseLayer; }

}  // namespace fv
