// Writes the seed corpus of fv_stream_fuzz into a folder: the face network's
// two streams, one small network per layer type in the three parameter
// forms, malformed streams of the kinds the loaders must refuse, and the
// small inputs the fuzzers found, byte for byte.
//   fv_stream_fuzz_seeds OUT_DIR FACE_PARAM FACE_WEIGHTS
// The seeds are written all or none, with the record of them
// (OUT_DIR/.written-by-fv_stream_fuzz_seeds): a rerun removes the seeds an
// earlier one recorded and it does not write. Exit 0; 1 when OUT_DIR is no
// folder or a file cannot be written there; 2 for a wrong command line (an
// empty OUT_DIR among them), face streams that are missing, folders, empty,
// larger than the face network's or refused by the engine, or a seed that
// would be written over one of them.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "libfaceverify/engine/network.h"
#include "libfaceverify/models/face_net.h"
#include "libfaceverify/tools/engine_messages.h"
#include "libfaceverify/tools/stream_builder.h"
#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "platform/run_files.h"

namespace {

using fvtest::NetBuilder;
using fvtest::Param;
using fvtest::weight_float;
using fvtest::weight_int16;
using fvtest::weight_raw;
using fvtest::words;
using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

// The seeds by name, written together at the end.
std::vector<std::pair<std::string, std::string>> seeds;

// One input of the fuzzers' form: the form byte, the parameter stream's
// length as stated (a found input may state more than follows), the bytes.
std::string raw_seed(int form, uint32_t stated, const std::string& bytes) {
  std::string out(1, static_cast<char>(form));
  out.append(reinterpret_cast<const char*>(&stated), 4);
  return out + bytes;
}

std::string seed(int form, const std::string& params, const std::string& model) {
  return raw_seed(form, static_cast<uint32_t>(params.size()), params + model);
}

void write(const std::string& name, const std::string& bytes) { seeds.emplace_back(name, bytes); }

// Every seed into the folder, or none: a seed named like one of the face
// streams read is refused before anything is written.
int write_all(const std::string& dir, const std::string& param_path, const std::string& weight_path) {
  platform::RunFiles run;
  run.input(param_path, "parameter stream");
  run.input(weight_path, "weight stream");
  run.folder(dir, "fv_stream_fuzz_seeds", false);
  std::vector<size_t> outputs;
  for (const auto& [name, bytes] : seeds) outputs.push_back(run.member(dir + "/" + name, "fuzz seed", bytes.size()));
  if (const int r = run.check()) return r;
  for (size_t k = 0; k < seeds.size(); ++k) {
    if (const int r = run.write(outputs[k], seeds[k].second)) return r;
  }
  return run.finish();
}

// Whether the engine loads the face streams; a line naming the refused file
// otherwise.
bool engine_loads(const std::string& param_path, const std::string& param, const std::string& weight_path,
                  const std::string& weights) {
  const fvtest::AlignedBuffer p(param), w(weights);
  fv::Network net;
  std::string said;
  if (fvtest::with_messages_caught([&] { return net.load_param_mem(p.data(), p.size()) > 0 ? 0 : -1; }, &said) != 0) {
    tool_failure(kExitBadInput, param_path + ": not a parameter stream the engine loads (" + said + ")");
    return false;
  }
  if (fvtest::with_messages_caught([&] { return net.load_model_mem(w.data(), w.size()); }, &said) < 0) {
    tool_failure(kExitBadInput, weight_path + ": not a weight stream of " + param_path + " (" + said + ")");
    return false;
  }
  return true;
}

// The inputs that fv_stream_fuzz and fv_reference_fuzz found, as found.
void write_found() {
  // A ROIPooling whose parameters size its output at two gigabytes.
  write("found_roi_pooling_two_gigabyte_output",
        raw_seed(0, 100, words({3, 3, 28, 0, 1, 0, 2, 4, 4, 16, 0, 1, 1, 2, 4, 4, 28, 2, 1, 0, 1, 2, 2, 201261058, 0,
                                1056964608})));
  // An InnerProduct whose output was made before its weights were checked.
  std::vector<int32_t> inner = {2, 2, 16, 0, 1, 0, 2, 4, 1258291204, 15, 1, 1, 0, 1, 335544321, 0, 6, 84, 3, 32, 12, 1};
  inner.resize(inner.size() + 16, 458759);
  write("found_inner_product_output_before_weights", raw_seed(1, 68, words(inner)));
  // A convolution of kernel 8,388,609 and dilation 42,497: its extent
  // overflowed an int in the float reference.
  write("found_reference_convolution_extent_overflow",
        raw_seed(1, 84, words({2, 2, 16, 0, 1, 0, 2, 4, 4, 6, 1, 1, 0, 1, 2, 8388609, 42497, 1, 0, 1, 6, 28, 3, 4, 12,
                               1, -13107100, -26214100, 24, 3, 2, 18, 1, -65535000})));
  // An average pooling of kernel 554 and pad 768 over a 32 × 32 input: a
  // plane of 1,014 × 1,014 windows, most of them holding no cell.
  write("found_pooling_pad_768_past_kernel_554",
        raw_seed(0, 4172, words({2, 2, 16, 0, 1, 0, 2, 132, 43, 21, 1, 1, 0, 1, 1, 554, 1, 768, 0}) + '\0'));
}

std::string floats(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), 4 * v.size());
}

struct OneLayer {
  const char* type;
  int32_t index;
  int inputs;  // 1, or 2 for the layers that join or compare two tensors
  std::vector<Param> params;
  std::string weights;
  std::vector<int32_t> shape = {2, 4, 4};  // Input's channels, height, width
};

NetBuilder one_layer(const OneLayer& l) {
  NetBuilder b;
  b.add("Input", 16, "in0", {}, {"x0"}, {l.shape[0], l.shape[1], l.shape[2]});
  std::vector<std::string> in = {"x0"};
  if (l.inputs == 2) {
    b.add("Input", 16, "in1", {}, {"x1"}, {l.shape[0], l.shape[1], l.shape[2]});
    in.push_back("x1");
  }
  b.add(l.type, l.index, "layer", in, {"y"}, l.params, l.weights);
  return b;
}

void save(const std::string& name, const NetBuilder& b) {
  write(name + ".mem", seed(0, b.binary(), b.model()));
  write(name + ".bin", seed(1, b.binary(), b.model()));
  write(name + ".txt", seed(2, b.text(), b.model()));
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fv_stream_fuzz_seeds");
  int status = 0;
  if (platform::usage_asked(argc, argv, "usage: fv_stream_fuzz_seeds OUT_DIR FACE_PARAM FACE_WEIGHTS\n", &status))
    return status;
  platform::CommandLine cl;
  if (const int r = cl.parse(argc, argv)) return r;
  const std::vector<std::string>& args = cl.positional();
  if (args.size() != 3) {
    return tool_failure(kExitBadInput, "takes three arguments, OUT_DIR FACE_PARAM FACE_WEIGHTS (" +
                                           std::to_string(args.size()) + " given)");
  }
  const std::string& dir = args[0];
  if (const int r = platform::refuse_empty_folder("OUT_DIR", dir, kExitBadInput)) return r;
  std::string face_param, face_weights;
  const platform::InputFormat param_stream{"parameter stream of the face network", fvmodel::kParamBytes};
  const platform::InputFormat weight_stream{"weight stream of the face network", fvmodel::kWeightBytes};
  if (platform::read_tool_input(args[1], param_stream, &face_param) ||
      platform::read_tool_input(args[2], weight_stream, &face_weights) ||
      !engine_loads(args[1], face_param, args[2], face_weights)) {
    return kExitBadInput;
  }
  std::string why;
  if (!platform::output_folder(dir, &why)) return tool_failure(kExitFailed, why);
  write("face_net.mem", seed(0, face_param, face_weights));
  write_found();

  const std::string w8 = weight_int16(12, 1, {100, -200, 300, -400, 500, -600, 700, -800}, 0);
  const std::string f4 = words({0x3f800000, 0x3f000000, 0x40000000, 0x3e800000});  // 1, 0.5, 2, 0.25
  const std::vector<OneLayer> layers = {
      {"AbsVal", 0, 1, {}, ""},
      {"BatchNorm", 2, 1, {0, 2, 1, 6}, f4},
      {"Bias", 3, 1, {2, 6}, f4.substr(0, 8)},
      {"BNLL", 4, 1, {}, ""},
      {"Concat", 5, 2, {}, ""},
      {"Convolution", 6, 1, {2, 1, 1, 1, 0, 1, 6}, weight_int16(12, 1, {100, -200, 300, -400}) +
                                                        weight_int16(18, 1, {1000, -1000})},
      {"Crop", 7, 2, {0, 0}, ""},
      {"Deconvolution", 8, 1, {1, 2, 1, 2, 0, 0, 6}, weight_int16(12, 1, {100, -200, 300, -400, 1, 2, 3, 4})},
      {"Dropout", 9, 1, {}, ""},
      {"ELU", 10, 1, {0.5f}, ""},
      {"Eltwise", 11, 2, {1, 2, 6, 0.5f, 2.0f}, ""},
      {"Embed", 12, 1, {3, 4, 1, 12}, words({0}) + floats({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0.5f, 0.5f, 0.5f})},
      {"Exp", 13, 1, {-1.0f, 0.5f, 0.0f}, ""},
      {"Flatten", 14, 1, {}, ""},
      {"InnerProduct", 15, 1, {1, 0, 6}, weight_int16(12, 1, std::vector<int16_t>(32, 7))},
      {"Log", 17, 1, {-1.0f, 1.0f, 2.0f}, ""},
      {"LRN", 18, 1, {0, 3, 0.0001f, 0.75f, 6}, ""},
      {"MemoryData", 19, 1, {4, 4, 2}, ""},
      {"MVN", 20, 1, {1, 0, 0.001f}, ""},
      {"Pooling", 21, 1, {0, 2, 2, 0, 0}, ""},
      {"Power", 22, 1, {2.0f, 1.0f, 0.0f, 6}, ""},
      {"PReLU", 23, 1, {2}, floats({0.25f, 0.5f})},
      {"Proposal", 24, 2, {16, 16, 0, 5, 0.7f, 0}, "", {9, 2, 2}},
      {"Reduction", 25, 1, {3, 1, 2.0f}, ""},
      {"ReLU", 26, 1, {0.1f}, ""},
      {"Reshape", 27, 1, {32, -1, -1, 1}, ""},
      {"ROIPooling", 28, 2, {2, 2, 0.5f}, ""},
      {"Scale", 29, 1, {0, 2, 0, 6}, f4.substr(0, 8)},
      {"Sigmoid", 30, 1, {}, ""},
      {"Slice", 31, 1, {2, 1, -233}, ""},
      {"Softmax", 32, 1, {}, ""},
      {"Split", 33, 1, {}, ""},
      {"SPP", 34, 1, {0, 3}, ""},
      {"TanH", 35, 1, {}, ""},
      {"Threshold", 36, 1, {0.5f}, ""},
      {"Tile", 37, 1, {1, 2}, ""},
      {"RNN", 38, 2, {2, 20}, floats(std::vector<float>(24, 0.25f)), {2, 1, 4}},
      {"LSTM", 39, 2, {2, 32}, floats(std::vector<float>(40, 0.25f)), {2, 1, 2}},
      {"BinaryOp", 40, 2, {2}, ""},
      {"UnaryOp", 41, 1, {3}, ""},
      {"ConvolutionDepthWise", 42, 1, {2, 1, 1, 1, 0, 0, 6, 2}, weight_int16(12, 1, {100, -200})},
  };
  for (const OneLayer& l : layers) save(std::string("layer_") + l.type, one_layer(l));

  // Malformed streams.
  const std::string face_cut = seed(0, face_param.substr(0, face_param.size() / 2), "");
  write("truncated_face_params.mem", face_cut);
  write("truncated_face_weights.mem", seed(0, face_param, face_weights.substr(0, 40000)));
  const NetBuilder conv = one_layer(layers[5]);
  write("truncated_conv_model.mem", seed(0, conv.binary(), conv.model().substr(0, 30)));
  write("layer_count_minus_1.mem", seed(0, words({-1, 1, 16, 0, 1, 0, 1, 4, 4}), ""));
  write("layer_count_1e9.bin", seed(1, words({1000000000, 1, 16, 0, 1, 0, 1, 4, 4}), ""));
  write("blob_index_past_count.mem", seed(0, words({2, 2, 16, 0, 1, 0, 1, 4, 4, 33, 1, 1, 2, 1}), ""));
  write("typeindex_1.mem", seed(0, words({2, 2, 16, 0, 1, 0, 1, 4, 4, 1, 1, 1, 0, 1}), ""));
  write("typeindex_99.bin", seed(1, words({2, 2, 16, 0, 1, 0, 1, 4, 4, 99, 1, 1, 0, 1}), ""));
  const std::string conv_params = words({2, 2, 16, 0, 1, 0, 2, 4, 4, 6, 1, 1, 0, 1, 2, 1, 1, 1, 0, 0, 6});
  write("byte_count_below_header.mem", seed(0, conv_params, weight_raw(8, 3, 4, words({12, 1, 0, 0}))));
  write("count_past_byte_count.mem", seed(0, conv_params, weight_raw(28, 3, 400, words({12, 1, 0, 0}))));
  write("byte_count_2_31.mem", seed(0, conv_params, weight_raw(INT32_MIN, 3, 4, words({12, 1, 0, 0}))));
  write("convolution_without_weights.mem", seed(0, conv_params, ""));
  write("pooling_stride_0.mem", seed(0, words({2, 2, 16, 0, 1, 0, 2, 4, 4, 21, 1, 1, 0, 1, 0, 2, 0, 0, 0}), ""));
  write("pooling_pad_past_kernel.mem",
        seed(0, words({2, 2, 16, 0, 1, 0, 2, 4, 4, 21, 1, 1, 0, 1, 1, 2, 1, 3, 0}), ""));
  write("deconvolution_stride_0.mem",
        seed(0, words({2, 2, 16, 0, 1, 0, 2, 4, 4, 8, 1, 1, 0, 1, 1, 2, 1, 0, 0, 0, 6}),
             weight_int16(12, 1, {1, 2, 3, 4, 5, 6, 7, 8})));
  write("slice_past_the_stream.mem", seed(0, words({2, 3, 16, 0, 1, 0, 2, 4, 4, 31, 1, 2, 0, 1, 2, 5, 1}), ""));
  write("eltwise_coefficients_minus_5.mem",
        seed(0, words({3, 3, 16, 0, 1, 0, 2, 4, 4, 16, 0, 1, 1, 2, 4, 4, 11, 2, 1, 0, 1, 2, 1, -5, 6}), ""));
  write("eltwise_coefficients_1e8.mem",
        seed(0, words({3, 3, 16, 0, 1, 0, 2, 4, 4, 16, 0, 1, 1, 2, 4, 4, 11, 2, 1, 0, 1, 2, 1, 100000000, 6}), ""));
  write("embed_1e9_short_model.mem",
        seed(0, words({2, 2, 16, 0, 1, 0, 1, 4, 4, 12, 1, 1, 0, 1, 3, 4, 0, 1000000000}), words({0}) + floats({1, 2})));
  write("concat_of_two_shapes.mem",
        seed(0, words({3, 3, 16, 0, 1, 0, 2, 4, 4, 16, 0, 1, 1, 3, 5, 2, 5, 2, 1, 0, 1, 2}), ""));
  return write_all(dir, args[1], args[2]);
}
