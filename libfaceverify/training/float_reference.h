// The face network in double precision, read from the engine's parameter
// stream (memory form) and any model stream of the engine's format. Written
// apart from the engine's layers so that each checks the other: float
// records are taken as they are, int16 records dequantised (weights value ×
// mult / 2^q, biases value / 2^q), slopes as stored. Convolutions pad with
// zeros, maximum poolings use the engine's windows, Concat joins without
// rounding and the whole-plane pooling is the plain mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fvref {

enum LayerType : int32_t {
  kConcat = 5,
  kConvolution = 6,
  kInput = 16,
  kPooling = 21,
  kPReLU = 23,
  kSplit = 33,
};

// A w × h × c block, channel after channel, rows within a channel.
struct Planes {
  int w = 0, h = 0, c = 0;
  std::vector<double> v;
  double& at(int x, int y, int k) { return v[(size_t(k) * h + y) * w + x]; }
  double at(int x, int y, int k) const { return v[(size_t(k) * h + y) * w + x]; }
};

// One record of the model stream as read.
struct Record {
  int32_t kind = 0;  // 0 float32, 3 int16
  int32_t q = 0, mult = 1;
  std::vector<int32_t> stored;  // int16 records: the stored integers
  std::vector<double> values;   // real values (dequantised for int16 records)
};

struct Layer {
  int32_t type = 0;
  std::vector<int32_t> inputs, outputs;
  std::vector<int32_t> params;  // as the parameter stream holds them
  Record weights, bias;         // Convolution
  std::vector<float> slopes;    // PReLU, as stored

  // Convolution parameters by name.
  int32_t num_output() const { return params[0]; }
  int32_t kernel_size() const { return params[1]; }
  int32_t dilation() const { return params[2]; }
  int32_t stride() const { return params[3]; }
  int32_t pad() const { return params[4]; }
  int32_t out_q() const { return params[6]; }
};

class Network {
 public:
  // False, with the reason in *error, on a stream that is short, names a
  // layer type the face network does not use, or whose records do not fit.
  bool load(const void* params, size_t param_bytes, const void* model, size_t model_bytes, std::string* error);

  // Called after every layer with its index and its (first) output.
  using Observer = std::function<void(size_t layer, const Planes& out)>;

  // The network's output (512 values for the face network) for the B, G, R
  // input planes; empty when a layer's weights do not fit its input.
  std::vector<double> run(const Planes& input, const Observer& observe = nullptr) const;

  const std::vector<Layer>& layers() const { return layers_; }
  int32_t blob_count() const { return blob_count_; }

 private:
  std::vector<Layer> layers_;
  int32_t blob_count_ = 0;
};

// The prepared crop (int16 values in q 6, planes B, G, R of 96 × 96) as the
// network's real-valued input: each value / 64.
Planes crop_input(const int16_t* q6, int w, int h, int c);

// Layer operations, shared with the fixed-point shadow of the quantiser.
Planes convolution(const Planes& in, const Layer& l);
void prelu(Planes* x, const std::vector<float>& slopes);
Planes max_pool(const Planes& in, int kernel, int stride, int pad);
int pool_size(int n, int kernel, int stride, int pad);

double cosine(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace fvref
