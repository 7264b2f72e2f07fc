/*
 * Small layers that give tests known outcomes from the layer interface: values doubled in place, a
 * fixed failure code, and a weight record handed back as output. register_test_layers gives the
 * layer registry a factory for each of them, so it has to run before a test looks one up by type
 * or name.
 */
#include "libfaceverify/tests/test_layers.h"

#include <mutex>

#include "libfaceverify/engine/layer_registry.h"
#include "libfaceverify/engine/weight_record.h"

namespace fvtest {

namespace {

using fv::Layer;
using fv::Tensor;

void double_values(Tensor& t) {
  // The product is an int and is cut back to 16 bits, so large values wrap: 20000 becomes -25536.
  for (size_t i = 0; i < t.total(); i++) t.ptr<int16_t>()[i] = static_cast<int16_t>(t.ptr<int16_t>()[i] * 2);
}

class DoubleLayer : public Layer {
 public:
  DoubleLayer() {
    single_blob = 1;
    supports_inplace = 1;
  }
  using Layer::forward_inplace;
  int forward_inplace(Tensor& t) const override {
    double_values(t);
    return 0;
  }
};

class FailLayer : public Layer {
 public:
  FailLayer() { single_blob = 1; }
  using Layer::forward;
  int forward(const Tensor&, Tensor&) const override { return -7; }
};

class VectorInplaceLayer : public Layer {
 public:
  VectorInplaceLayer() { supports_inplace = 1; }
  using Layer::forward_inplace;
  int forward_inplace(std::vector<Tensor>& ts) const override {
    for (Tensor& t : ts) double_values(t);
    return 0;
  }
};

class WeightsLayer : public Layer {
 public:
  WeightsLayer() { single_blob = 1; }
  using Layer::forward;
  int load_model(FILE* f) override {
    weights = fv::read_weight_record(f);
    return weights.empty() ? -1 : 0;
  }
  int load_model_mem(fv::MemCursor& c) override {
    // Share 1 lets the tensor be a view of the caller's stream, so that memory has to outlive the
    // layer's use of it.
    weights = fv::read_weight_record_mem(c, 1);
    return weights.empty() ? -1 : 0;
  }
  int forward(const Tensor&, Tensor& y) const override {
    y = weights;
    return 0;
  }
  Tensor weights;
};

}  // namespace

void register_test_layers() {
  static std::once_flag once;
  std::call_once(once, [] {
    fv::register_layer("TestDouble", kDoubleType, [] { return static_cast<Layer*>(new DoubleLayer); });
    fv::register_layer("TestFail", kFailType, [] { return static_cast<Layer*>(new FailLayer); });
    fv::register_layer("TestVectorInplace", kVectorInplaceType,
                       [] { return static_cast<Layer*>(new VectorInplaceLayer); });
    fv::register_layer("TestWeights", kWeightsType, [] { return static_cast<Layer*>(new WeightsLayer); });
  });
}

}  // namespace fvtest
