// The trained float network made into the library's int16 weight stream,
// and the fixed-point shadow that measures it. The stream depends on the
// float weights alone, so the committed stream is reproduced byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libfaceverify/training/float_reference.h"

namespace fvquant {

// Weight grid of a record whose largest magnitude is m: the (q, mult), q in
// 12..15 and mult in 3..5, of the smallest step mult / 2^q with
// 32767 × mult / 2^q ≥ m; the coarsest step when none holds m.
struct Grid {
  int32_t q, mult;
};
Grid weight_grid(double m);
// The largest q in 7..14 with 32767 / 2^q ≥ m; 7 when none.
int32_t bias_q(double m);
// v × 2^q / mult rounded to nearest, ties away from zero, saturated to int16;
// *saturated counts the values that did not fit.
int16_t quantise_value(double v, int32_t q, int32_t mult, int64_t* saturated);

struct ConvSummary {
  std::string name;  // "first 3x3", "block 3 expand 3x3", ...
  int32_t out_q = 0;
  int32_t weight_q = 0, weight_mult = 0, bias_q = 0;
  double largest_weight = 0;
  int64_t saturated_weights = 0, saturated_biases = 0;
};

// The int16 stream for the float network (the parameter stream and a model
// stream of float32 records and raw slopes); empty, with the reason in
// *error, when the network is not the face network or a slope is off the
// 1/128 grid or not below 1 in magnitude.
std::string quantise(const std::string& params, const std::string& float_model, std::vector<ConvSummary>* summary,
                     std::string* error);

// What the fixed-point shadow saw of one convolution over the calibration.
struct ConvCounts {
  int64_t outputs = 0, saturated = 0, wrapped = 0;
  int32_t largest = 0;  // largest |output| before narrowing, capped at 2^31 - 1
};

// A 64-bit shadow of the engine's int16 network: the same integer steps,
// counting the sums that wrap 32 bits and the outputs that saturate.
class FixedShadow {
 public:
  bool load(const std::string& params, const std::string& int16_model, std::string* error);
  // The network's int16 output for the prepared crop (q 6), counting into
  // counts() (one entry per convolution).
  std::vector<int16_t> run(const std::vector<int16_t>& crop);
  const std::vector<ConvCounts>& counts() const { return counts_; }

 private:
  fvref::Network net_;
  std::vector<ConvCounts> counts_;
};

// Names of the face network's convolutions, in stream order.
std::vector<std::string> convolution_names(size_t count);

}  // namespace fvquant
