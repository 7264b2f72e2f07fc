/*
 * Turns a type name or type index into a new layer object. A constant table seeds one process-wide
 * vector; both create_layer forms scan it from the front and pass the first match to create_from,
 * while register_layer appends to the same vector. A type added at run time is therefore found in
 * the same way as a built-in one.
 */
#include "libfaceverify/engine/layer_registry.h"

#include <cstring>
#include <new>

#include "libfaceverify/engine/layers/activations.h"
#include "libfaceverify/engine/layers/affine.h"
#include "libfaceverify/engine/layers/binary_ops.h"
#include "libfaceverify/engine/layers/concat.h"
#include "libfaceverify/engine/layers/convolution.h"
#include "libfaceverify/engine/layers/convolution_depthwise.h"
#include "libfaceverify/engine/layers/deconvolution.h"
#include "libfaceverify/engine/layers/eltwise.h"
#include "libfaceverify/engine/layers/embed.h"
#include "libfaceverify/engine/layers/inner_product.h"
#include "libfaceverify/engine/layers/input.h"
#include "libfaceverify/engine/layers/normalization.h"
#include "libfaceverify/engine/layers/pooling.h"
#include "libfaceverify/engine/layers/prelu.h"
#include "libfaceverify/engine/layers/proposal.h"
#include "libfaceverify/engine/layers/recurrent.h"
#include "libfaceverify/engine/layers/region_pooling.h"
#include "libfaceverify/engine/layers/shape_layers.h"
#include "libfaceverify/engine/layers/split.h"

namespace fv {

namespace {

// Every type of the stream formats, in table order; index 1 holds no type.
const LayerRegistryEntry kLayerTypes[] = {
    {"AbsVal", 0, create_absval_layer},
    {"BatchNorm", 2, create_batchnorm_layer},
    {"Bias", 3, create_bias_layer},
    {"BNLL", 4, create_bnll_layer},
    {"Concat", 5, create_concat_layer},
    {"Convolution", 6, create_convolution_layer},
    {"Crop", 7, create_crop_layer},
    {"Deconvolution", 8, create_deconvolution_layer},
    {"Dropout", 9, create_dropout_layer},
    {"ELU", 10, create_elu_layer},
    {"Eltwise", 11, create_eltwise_layer},
    {"Embed", 12, create_embed_layer},
    {"Exp", 13, create_exp_layer},
    {"Flatten", 14, create_flatten_layer},
    {"InnerProduct", 15, create_inner_product_layer},
    {"Input", 16, create_input_layer},
    {"Log", 17, create_log_layer},
    {"LRN", 18, create_lrn_layer},
    {"MemoryData", 19, create_memory_data_layer},
    {"MVN", 20, create_mvn_layer},
    {"Pooling", 21, create_pooling_layer},
    {"Power", 22, create_power_layer},
    {"PReLU", 23, create_prelu_layer},
    {"Proposal", 24, create_proposal_layer},
    {"Reduction", 25, create_reduction_layer},
    {"ReLU", 26, create_relu_layer},
    {"Reshape", 27, create_reshape_layer},
    {"ROIPooling", 28, create_roi_pooling_layer},
    {"Scale", 29, create_scale_layer},
    {"Sigmoid", 30, create_sigmoid_layer},
    {"Slice", 31, create_slice_layer},
    {"Softmax", 32, create_softmax_layer},
    {"Split", 33, create_split_layer},
    {"SPP", 34, create_spp_layer},
    {"TanH", 35, create_tanh_layer},
    {"Threshold", 36, create_threshold_layer},
    {"Tile", 37, create_tile_layer},
    {"RNN", 38, create_rnn_layer},
    {"LSTM", 39, create_lstm_layer},
    {"BinaryOp", 40, create_binary_op_layer},
    {"UnaryOp", 41, create_unary_op_layer},
    {"ConvolutionDepthWise", 42, create_convolution_depthwise_layer},
};

// A creator's bad_alloc becomes null, the same answer as for an unknown type, so callers cannot
// tell the two apart. Other exceptions pass through.
Layer* create_from(const LayerRegistryEntry* e) {
  if (!e || !e->creator) return nullptr;
  try {
    return e->creator();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

LayerRegistry& layer_registry() {
  // A function-local static: built once under the language's guard, freed at
  // process exit.
  static LayerRegistry registry(std::begin(kLayerTypes), std::end(kLayerTypes));
  // This is the live vector, not a copy: an append through the reference shows in later lookups
  // and may invalidate iterators held elsewhere.
  return registry;
}

Layer* create_layer(const char* name) {
  if (!name) return nullptr;
  for (const LayerRegistryEntry& e : layer_registry()) {
    // The match is exact and case-sensitive, so "relu" does not find "ReLU". The scan ends at the
    // first match even if its creator fails; a later duplicate is not tried.
    if (std::strcmp(e.name, name) == 0) return create_from(&e);
  }
  return nullptr;
}

Layer* create_layer(int32_t typeindex) {
  for (const LayerRegistryEntry& e : layer_registry()) {
    // The stored typeindex is compared, not the table position: index 2 gives BatchNorm, which
    // sits at position 1.
    if (e.typeindex == typeindex) return create_from(&e);
  }
  return nullptr;
}

int register_layer(const char* name, int32_t typeindex, LayerCreator creator) {
  try {
    // Only the name pointer is stored, so the string must be non-null and outlive the registry; a
    // literal does. Duplicates are not refused. A failed append leaves the vector as it was.
    layer_registry().push_back({name, typeindex, creator});
  } catch (const std::bad_alloc&) {
    return -100;
  }
  return 0;
}

}  // namespace fv
