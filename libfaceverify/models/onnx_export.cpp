/*
 * Turns the engine's parameter and weight streams into float form, as an ONNX model or as a float
 * weight stream. Both exports load the streams into an fv::Network and walk its layers in order,
 * scaling stored integers by mult / 2^q. The ONNX one keeps a table from blob index to tensor
 * name, which joins the nodes and lets a split vanish by giving its outputs the input's name.
 * Messages are built from the inside out, because a message is copied into its parent as finished
 * bytes.
 */
#include "libfaceverify/models/onnx_export.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "libfaceverify/engine/layers/convolution.h"
#include "libfaceverify/engine/layers/pooling.h"
#include "libfaceverify/engine/layers/prelu.h"
#include "libfaceverify/engine/network.h"
#include "libfaceverify/tools/stream_builder.h"

namespace fvmodel {

namespace {

// Protocol buffer wire format: varints (type 0) and length-delimited fields
// (type 2); repeated numbers unpacked, as proto2 writes them.
class Proto {
 public:
  Proto& varint(int field, uint64_t v) {
    key(field, 0);
    put_varint(v);
    return *this;
  }
  Proto& bytes(int field, const std::string& b) {
    key(field, 2);
    put_varint(b.size());
    out_ += b;
    return *this;
  }
  // Copies m as it stands, so fields added to m afterwards do not reach this message.
  Proto& message(int field, const Proto& m) { return bytes(field, m.out_); }
  const std::string& str() const { return out_; }

 private:
  // The low three bits hold the type: field 20 with type 0 is 160, written as the bytes 0xA0 0x01.
  void key(int field, int type) { put_varint((static_cast<uint64_t>(field) << 3) | type); }
  void put_varint(uint64_t v) {
    // Seven bits a byte, lowest first, the top bit saying that more follow: 300 becomes 0xAC 0x02.
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  std::string out_;
};

// ONNX field numbers and codes.
constexpr int kFloat = 1;
constexpr int kAttrInt = 2, kAttrInts = 7;

// AttributeProto: 1 is the name, 8 the repeated integers, 20 the type code, which must agree with
// the field that holds the value.
Proto attr_ints(const char* name, const std::vector<int64_t>& values) {
  Proto a;
  a.bytes(1, name);
  for (int64_t v : values) a.varint(8, static_cast<uint64_t>(v));
  a.varint(20, kAttrInts);
  return a;
}

Proto attr_int(const char* name, int64_t v) {
  Proto a;
  a.bytes(1, name).varint(3, static_cast<uint64_t>(v)).varint(20, kAttrInt);
  return a;
}

// NodeProto: inputs are told apart by position, so they must come in the operator's own order,
// such as data, weights, bias for Conv.
Proto node(const char* op, const std::string& name, const std::vector<std::string>& in, const std::string& out,
           const std::vector<Proto>& attrs = {}) {
  Proto n;
  for (const std::string& i : in) n.bytes(1, i);
  n.bytes(2, out).bytes(3, name).bytes(4, op);
  for (const Proto& a : attrs) n.message(5, a);
  return n;
}

// TensorProto: the product of dims must equal values.size(). Field 9, raw_data, is little-endian
// by definition, and the floats go in as they lie in memory.
Proto tensor(const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& values) {
  Proto t;
  for (int64_t d : dims) t.varint(1, static_cast<uint64_t>(d));
  t.varint(2, kFloat).bytes(8, name);
  t.bytes(9, std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4));
  return t;
}

Proto value_info(const std::string& name, const std::vector<int64_t>& dims) {
  Proto shape;
  for (int64_t d : dims) shape.message(1, Proto().varint(1, static_cast<uint64_t>(d)));
  Proto tensor_type;
  tensor_type.varint(1, kFloat).message(2, shape);
  Proto type;
  type.message(1, tensor_type);
  Proto v;
  v.bytes(1, name).message(2, type);
  return v;
}

// With q 13 and mult 3 one step is 3 / 8192, so a stored 8192 stands for 3.0.
float scale_of(const fv::Tensor& t) { return static_cast<float>(t.mult) / std::ldexp(1.0f, t.q); }

// A fixed-point or float record's values as floats.
std::vector<float> dequantised(const fv::Tensor& t) {
  std::vector<float> out(t.total());
  // Float values go through unchanged; q and mult are not applied.
  if (t.elemtype == fv::ELEM_FLOAT32) {
    std::memcpy(out.data(), t.data, out.size() * 4);
    return out;
  }
  const float s = scale_of(t);
  for (size_t i = 0; i < out.size(); i++) {
    const int32_t v = t.elemtype == fv::ELEM_INT16 ? t.ptr<int16_t>()[i] : t.ptr<int8_t>()[i];
    out[i] = static_cast<float>(v) * s;
  }
  return out;
}

bool load(fv::Network& net, const void* params, size_t param_bytes, const void* weights, size_t weight_bytes,
          std::string* error) {
  // The parameters go first, since they describe the layers that the weights fill; the || keeps
  // that order and skips the weights when the parameters fail.
  if (net.load_param_mem(params, param_bytes) <= 0 || net.load_model_mem(weights, weight_bytes) <= 0) {
    *error = "the streams do not load";
    return false;
  }
  return true;
}

std::string blob(int32_t b) { return "blob" + std::to_string(b); }

}  // namespace

std::string face_net_onnx(const void* params, size_t param_bytes, const void* weights, size_t weight_bytes,
                          std::string* error) {
  fv::Network net;
  if (!load(net, params, param_bytes, weights, weight_bytes, error)) return std::string();
  Proto graph;
  std::vector<std::string> names(net.blobs.size());
  for (size_t b = 0; b < names.size(); b++) names[b] = blob(static_cast<int32_t>(b));
  if (net.input_blobs.size() != 1 || net.output_blobs.size() != 1) {
    *error = "not one input and one output";
    return std::string();
  }
  // These two names must match the value_info entries below, which tie the graph's input and
  // output to its nodes.
  names[net.input_blobs[0]] = "data";
  names[net.output_blobs[0]] = "feature";
  int32_t out_channels = 0;
  for (size_t i = 0; i < net.layers.size(); i++) {
    const fv::Layer* l = net.layers[i].get();
    const std::string id = "layer" + std::to_string(i);
    const std::string in = l->inputs.empty() ? "" : names[l->inputs[0]];
    const std::string out = l->outputs.empty() ? "" : names[l->outputs[0]];
    if (l->inputs.empty()) continue;  // the Input layer: the graph's input
    if (const auto* c = dynamic_cast<const fv::ConvolutionLayer*>(l)) {
      const int64_t k = c->kernel_size, n = c->num_output;
      // The input channels follow from the weight count: conv1 gives 1728 / (64 * 3 * 3) = 3.
      const int64_t cin = static_cast<int64_t>(c->weight_data.total()) / (n * k * k);
      graph.message(5, tensor(id + "_w", {n, cin, k, k}, dequantised(c->weight_data)));
      // A convolution without biases gets zeros, so the node has three inputs in either case.
      std::vector<float> bias = c->bias_data.empty() ? std::vector<float>(n, 0.0f) : dequantised(c->bias_data);
      graph.message(5, tensor(id + "_b", {n}, bias));
      graph.message(1, node("Conv", id, {in, id + "_w", id + "_b"}, out,
                            {attr_ints("kernel_shape", {k, k}), attr_ints("strides", {c->stride, c->stride}),
                             attr_ints("pads", {c->pad, c->pad, c->pad, c->pad}),
                             attr_ints("dilations", {c->dilation, c->dilation}), attr_int("group", 1)}));
      out_channels = c->num_output;
    } else if (const auto* p = dynamic_cast<const fv::PReLULayer*>(l)) {
      std::vector<float> slopes = dequantised(p->slope_data);
      // One shared slope is repeated per channel; the shape C,1,1 then broadcasts over the plane.
      if (slopes.size() == 1) slopes.assign(static_cast<size_t>(out_channels), slopes[0]);
      graph.message(5, tensor(id + "_slope", {static_cast<int64_t>(slopes.size()), 1, 1}, slopes));
      graph.message(1, node("PRelu", id, {in, id + "_slope"}, out));
    } else if (const auto* q = dynamic_cast<const fv::PoolingLayer*>(l)) {
      // Two forms are written, the whole-plane average and the windowed maximum; another mix ends
      // the export with an error.
      if (q->whole_plane && q->pool_kind == fv::POOL_AVERAGE) {
        graph.message(1, node("GlobalAveragePool", id, {in}, out));
      } else if (!q->whole_plane && q->pool_kind == fv::POOL_MAX) {
        graph.message(1, node("MaxPool", id, {in}, out,
                              {attr_ints("kernel_shape", {q->kernel_size, q->kernel_size}),
                               attr_ints("strides", {q->stride, q->stride}),
                               attr_ints("pads", {q->pad, q->pad, q->pad, q->pad})}));
      } else {
        *error = "a pooling the export does not write";
        return std::string();
      }
    } else if (l->outputs.size() > 1 && l->inputs.size() == 1) {
      // Split: every output is the input itself.
      for (int32_t o : l->outputs) names[o] = in;
    } else if (l->inputs.size() >= 2 && l->outputs.size() == 1) {
      // A layer with several inputs and one output is taken for a concatenation along channels,
      // axis 1 in N,C,H,W; the input order sets the channel order.
      std::vector<std::string> ins;
      for (int32_t b : l->inputs) ins.push_back(names[b]);
      out_channels = 0;
      graph.message(1, node("Concat", id, ins, out, {attr_int("axis", 1)}));
    } else {
      *error = "layer " + std::to_string(i) + " has no ONNX form here";
      return std::string();
    }
  }
  graph.bytes(2, "face_net");
  // The shapes are fixed here, not read from the loaded network: one 3 x 96 x 96 image in, 512
  // values out.
  graph.message(11, value_info("data", {1, 3, 96, 96}));
  graph.message(12, value_info("feature", {1, 512, 1, 1}));
  Proto opset;
  opset.bytes(1, "").varint(2, 11);
  Proto model;
  // IR version 6 with opset 11. Field 8 may come before field 7, because protocol buffer readers
  // accept fields in any order.
  model.varint(1, 6).bytes(2, "fv_export_onnx").message(8, opset).message(7, graph);
  return model.str();
}

std::string dequantised_model_stream(const void* params, size_t param_bytes, const void* weights,
                                     size_t weight_bytes, std::string* error) {
  fv::Network net;
  if (!load(net, params, param_bytes, weights, weight_bytes, error)) return std::string();
  std::string out;
  for (const auto& l : net.layers) {
    if (const auto* c = dynamic_cast<const fv::ConvolutionLayer*>(l.get())) {
      out += fvtest::weight_float(dequantised(c->weight_data));
      // A bias record is written only where the layer has a bias term, so the stream stays in step
      // with the parameters.
      if (c->bias_term) out += fvtest::weight_float(dequantised(c->bias_data));
    } else if (const auto* p = dynamic_cast<const fv::PReLULayer*>(l.get())) {
      // Slopes are raw floats with no record header, unlike the weights and biases.
      const std::vector<float> s = dequantised(p->slope_data);
      out.append(reinterpret_cast<const char*>(s.data()), s.size() * 4);
    }
  }
  return out;
}

}  // namespace fvmodel
