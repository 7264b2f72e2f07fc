// The embedded face network: its description as one table (written as the
// 2,380-byte parameter stream) and the writer of its 1,457,768-byte weight
// stream, which checks record order, sizes and value ranges. The weight
// generator and the trained-weights quantiser both write through it. The
// same network in float (the trainer's export) is 2,902,360 bytes: per
// convolution a float32 weight and a float32 bias record, per PReLU its raw
// float32 slopes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libfaceverify/tools/stream_builder.h"

namespace fvmodel {

constexpr size_t kParamBytes = 2380;
constexpr size_t kWeightBytes = 1457768;
constexpr size_t kFloatWeightBytes = 2902360;

// One convolution of the network, in stream order.
struct ConvShape {
  int32_t layer;  // index in the parameter stream
  int32_t num_output;
  int32_t kernel_size;
  int32_t stride;
  int32_t pad;
  int32_t out_q;
  int32_t in_channels;
};

fvtest::NetBuilder face_net();
std::string face_net_params();      // the binary (and memory) parameter stream
std::vector<ConvShape> face_net_convolutions();

// The ranges every weight stream must keep (the first convolution: weight q
// 13 and mult 3, bias q 14).
struct QuantRange {
  int32_t weight_q_min = 12, weight_q_max = 15;
  int32_t weight_mult_min = 3, weight_mult_max = 5;
  int32_t bias_q_min = 7, bias_q_max = 14;
};

class WeightStreamWriter {
 public:
  // Appends one convolution's records (weights then biases, both int16,
  // bias mult 1) and the following PReLU's slopes. Answers false, with the
  // reason in error(), when a count, range or the order does not match.
  bool add(int32_t weight_q, int32_t weight_mult, const std::vector<int16_t>& weights, int32_t bias_q,
           const std::vector<int16_t>& biases, const std::vector<float>& slopes);
  // The stream, or an empty string (with error()) when it is incomplete.
  std::string finish();
  const std::string& error() const { return error_; }

 private:
  std::vector<ConvShape> convs_ = face_net_convolutions();
  size_t next_ = 0;
  std::string bytes_;
  std::string error_;
};

}  // namespace fvmodel
