// The face network in float, dequantised from its fixed-point streams
// (weights value × mult / 2^q, biases value / 2^q, slopes as stored): as an
// ONNX model written by a small protobuf writer of our own, and as an engine
// model stream of float32 records that runs the same network through the
// engine's float paths. Both read the streams with the engine's own loaders.
#pragma once

#include <cstddef>
#include <string>

namespace fvmodel {

// A serialized ONNX ModelProto (opset 11: Conv, PRelu, MaxPool, Concat,
// GlobalAveragePool): input "data" 1 × 3 × 96 × 96 float (planes B, G, R),
// output "feature" 1 × 512 × 1 × 1. Empty, with the reason in *error, when
// the streams do not load or hold a layer it cannot write.
std::string face_net_onnx(const void* params, size_t param_bytes, const void* weights, size_t weight_bytes,
                          std::string* error);

// The same weights as a model stream of float32 records for the same
// parameter stream.
std::string dequantised_model_stream(const void* params, size_t param_bytes, const void* weights,
                                     size_t weight_bytes, std::string* error);

}  // namespace fvmodel
