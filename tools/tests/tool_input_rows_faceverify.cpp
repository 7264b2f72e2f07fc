// Bad inputs of the face verification road's tools: the library's and the
// engine's shell clients, the accuracy harness, the data set writer, the
// quantiser, the model writers, the seed writer of the stream fuzzer, the
// outside caller and the retraining script.
#include <string>

#include "tools/tests/tool_input_test.h"

namespace tool_testing {
namespace {

using testing_support::make_dirs;
using testing_support::read_file;
using testing_support::write_file;

#define FV_MODELS PROJECT_SOURCE "/libfaceverify/models/"
#define FV_RETRAIN PROJECT_SOURCE "/libfaceverify/training/retrain.sh"

const char kPoints[] = "248,172,264,172,328,172,344,172,296,210,280,252,312,252";

std::string words(const std::vector<int32_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

// Writes each file (its name under {dir}, its bytes).
Prepare files(std::vector<std::pair<std::string, std::string>> list) {
  return [list](Scratch& s) {
    for (const auto& [name, bytes] : list) {
      if (!write_file(s.expand("{dir}/" + name), bytes)) return false;
    }
    return true;
  };
}

// {dir}/name: the first n bytes of a committed model file.
Prepare model_cut(const std::string& name, const std::string& model, size_t n) {
  return [=](Scratch& s) { return write_file(s.expand("{dir}/" + name), read_file(FV_MODELS + model).substr(0, n)); };
}

// Two features, a grey 640 × 480 NV21 frame and one twice its size.
bool faces(Scratch& s) {
  return files({{"a.feat", std::string(1024, '\1')}, {"short.feat", std::string(1000, '\1')}, {"empty", ""},
                {"grey.nv21", std::string(640 * 480 * 3 / 2, '\x80')},
                {"double.nv21", std::string(640 * 480 * 3, '\x80')}})(s);
}

// A network of one convolution (weights needed), and one cut short.
bool networks(Scratch& s) {
  return concat_network(s) &&
         files({{"conv.bin", words({2, 2, 16, 0, 1, 0, 1, 1, 1, 6, 1, 1, 0, 1, 1, 1, 1, 1, 0, 0, 6})},
                {"cut.bin", words({3, 3, 16, 0, 1, 0, 4, 1, 1, 16})},
                {"empty", ""}})(s);
}

// A folder of frames as fv_accuracy --save-frames writes them, with one
// frame cut short.
bool short_frames(Scratch& s) {
  const std::string line = "64 64 20 20 28 20 36 20 44 20 32 30 26 40 38 40\n";
  return make_dirs(s.expand("{dir}/frames")) &&
         files({{"frames/1000000_0.txt", line}, {"frames/1000000_0.nv21", std::string(100, '\x80')}})(s);
}

bool empty_folder(Scratch& s) { return make_dirs(s.expand("{dir}/frames")); }

const std::map<std::string, std::string> kWithLibrary = {{"LD_LIBRARY_PATH", FV_LIBRARY_DIR}};

const BadInput kFaceVerifyRows[] = {
    // fvctl
    {"FvctlSimilarityOfOneFile", {TOOL_FVCTL, "similarity", "{dir}/a.feat"}, kBadInput,
     "similarity takes two feature files", {}, {}, faces},
    {"FvctlSimilarityMissingFile", {TOOL_FVCTL, "similarity", "{dir}/a.feat", "{dir}/none.feat"}, kBadInput,
     "{dir}/none.feat: cannot read: No such file", {}, {}, faces},
    {"FvctlSimilarityShortFeature", {TOOL_FVCTL, "similarity", "{dir}/a.feat", "{dir}/short.feat"}, kBadInput,
     "{dir}/short.feat: 1000 bytes, where a feature file has 1024", {}, {}, faces},
    {"FvctlSimilarityEmptyFeature", {TOOL_FVCTL, "similarity", "{dir}/empty", "{dir}/a.feat"}, kBadInput,
     "{dir}/empty: 0 bytes", {}, {}, faces},
    {"FvctlExtractMissingFrame",
     {TOOL_FVCTL, "extract", "--nv21", "{dir}/none.nv21", "--size", "640x480", "--points", kPoints, "--out",
      "{dir}/a.feat"},
     kBadInput, "{dir}/none.nv21: cannot read: No such file", {"{dir}/a.feat"}, {}, faces},
    {"FvctlExtractFrameTwiceTheSize",
     {TOOL_FVCTL, "extract", "--nv21", "{dir}/double.nv21", "--size", "640x480", "--points", kPoints, "--out",
      "{dir}/f"},
     kBadInput, "{dir}/double.nv21: 921600 bytes, where a 640x480 nv21 frame has 460800", {"{dir}/f"}, {}, faces},
    {"FvctlExtractTruncatedFrame",
     {TOOL_FVCTL, "extract", "--i420", "{dir}/double.nv21", "--size", "1280x960", "--points", kPoints}, kBadInput,
     "{dir}/double.nv21: 921600 bytes, where a 1280x960 i420 frame has 1843200", {}, {}, faces},
    {"FvctlExtractBadSize",
     {TOOL_FVCTL, "extract", "--nv21", "{dir}/grey.nv21", "--size", "640", "--points", kPoints}, kBadInput,
     "--size: \"640\" is not WxH", {}, {}, faces},
    {"FvctlExtractBadPoints",
     {TOOL_FVCTL, "extract", "--nv21", "{dir}/grey.nv21", "--size", "640x480", "--points", "1,2,3"}, kBadInput,
     "--points: \"1,2,3\" is not seven x,y pairs", {}, {}, faces},
    {"FvctlExtractWithoutPoints", {TOOL_FVCTL, "extract", "--nv21", "{dir}/grey.nv21", "--size", "640x480"},
     kBadInput, "extract needs --points", {}, {}, faces},
    {"FvctlExtractUnwritableFeature",
     {TOOL_FVCTL, "extract", "--nv21", "{dir}/grey.nv21", "--size", "640x480", "--points", kPoints, "--out",
      "{dir}/none/f"},
     kRunFailed, "{dir}/none/f: cannot write", {"{dir}/none/f"}, {}, faces},
    {"FvctlUnknownCommand", {TOOL_FVCTL, "compare"}, kBadInput, "unknown command compare"},
    // fvnet
    {"FvnetWithoutParameterStream", {TOOL_FVNET, "--in", "{dir}/a.t"}, kBadInput, "a parameter stream is needed",
     {}, {}, networks},
    {"FvnetMissingStream", {TOOL_FVNET, "--bin", "{dir}/none.bin"}, kBadInput,
     "{dir}/none.bin: cannot read: No such file"},
    {"FvnetEmptyStream", {TOOL_FVNET, "--mem", "{dir}/empty"}, kBadInput, "{dir}/empty: an empty file", {}, {},
     networks},
    {"FvnetTruncatedStream", {TOOL_FVNET, "--bin", "{dir}/cut.bin", "--in", "{dir}/a.t", "--in", "{dir}/b.t"},
     kBadInput, "{dir}/cut.bin: the engine refuses the parameter stream (", {}, {}, networks},
    {"FvnetWithoutModel", {TOOL_FVNET, "--bin", "{dir}/conv.bin", "--in", "{dir}/a.t"}, kBadInput,
     "the network has weights: give --model or --model-mem FILE", {}, {}, networks},
    {"FvnetTooFewInputs", {TOOL_FVNET, "--bin", "{dir}/cat.bin", "--in", "{dir}/a.t", "--out", "{dir}/o.t"},
     kBadInput, "the network has 2 inputs, 1 --in given", {"{dir}/o.t"}, {}, networks},
    {"FvnetNotATensorFile", {TOOL_FVNET, "--bin", "{dir}/cat.bin", "--in", "{dir}/a.t", "--in", "{dir}/cat.bin"},
     kBadInput, "{dir}/cat.bin: not a tensor file", {}, {}, networks},
    {"FvnetUnwritableDump",
     {TOOL_FVNET, "--bin", "{dir}/cat.bin", "--in", "{dir}/a.t", "--in", "{dir}/b.t", "--dump", "{dir}/none/d"},
     kRunFailed, "{dir}/none/d: cannot write", {"{dir}/none/d"}, {}, networks},
    {"FvnetUnknownOption", {TOOL_FVNET, "--bin", "{dir}/cat.bin", "--frobnicate", "1"}, kBadInput,
     "unknown option --frobnicate", {}, {}, networks},
    // fv_accuracy
    {"AccuracyTooFewIdentities", {TOOL_FV_ACCURACY, "--identities", "1"}, kBadInput,
     "--identities: \"1\" is not a whole number from 2 to 100000"},
    {"AccuracyTrainingIdentity", {TOOL_FV_ACCURACY, "--first", "1000"}, kBadInput,
     "--first: \"1000\" is not a held-out identity"},
    {"AccuracyMissingFloatWeights", {TOOL_FV_ACCURACY, "--float-weights", "{dir}/none.bin"}, kBadInput,
     "{dir}/none.bin: cannot read: No such file"},
    {"AccuracyTruncatedFloatWeights", {TOOL_FV_ACCURACY, "--float-weights", "{dir}/cut.bin"}, kBadInput,
     "{dir}/cut.bin: not float weights of the face network", {}, {},
     model_cut("cut.bin", "fv_float_weights.bin", 5000)},
    {"AccuracyFramesFolderUnderAFile",
     {TOOL_FV_ACCURACY, "--no-float", "--save-frames", "{dir}/file/frames"}, kRunFailed,
     "{dir}/file/frames: cannot make the folder", {}, {}, files({{"file", "in the way"}})},
    {"AccuracyOptionWithoutValue", {TOOL_FV_ACCURACY, "--renders"}, kBadInput, "--renders needs a value"},
    // fv_quantise
    {"QuantiseMissingFloat", {TOOL_FV_QUANTISE, "--float", "{dir}/none.bin", "--out", "{dir}/old.bin"}, kBadInput,
     "{dir}/none.bin: cannot read: No such file", {"{dir}/old.bin"}, {}, files({{"old.bin", "old weights"}})},
    {"QuantiseTruncatedFloat", {TOOL_FV_QUANTISE, "--float", "{dir}/cut.bin", "--out", "{dir}/q.bin"}, kBadInput,
     "{dir}/cut.bin: not float weights of the face network", {"{dir}/q.bin"}, {},
     model_cut("cut.bin", "fv_float_weights.bin", 5000)},
    {"QuantiseEmptyFloat", {TOOL_FV_QUANTISE, "--float", "{dir}/cut.bin", "--out", "{dir}/q.bin"}, kBadInput,
     "{dir}/cut.bin: not float weights of the face network", {"{dir}/q.bin"}, {}, files({{"cut.bin", ""}})},
    {"QuantiseUnwritableOutput", {TOOL_FV_QUANTISE, "--float", FV_MODELS "fv_float_weights.bin", "--out",
                                  "{dir}/none/q.bin"},
     kRunFailed, "{dir}/none/q.bin: cannot write", {"{dir}/none/q.bin"}},
    {"QuantiseBadCalibration", {TOOL_FV_QUANTISE, "--float", "x", "--out", "y", "--calibration", "0"}, kBadInput,
     "--calibration: \"0\" is not a whole number from 1 to 100000"},
    {"QuantiseWithoutOutput", {TOOL_FV_QUANTISE, "--float", FV_MODELS "fv_float_weights.bin"}, kBadInput,
     "--out FILE is needed"},
    // fv_dataset
    {"DatasetNotARange", {TOOL_FV_DATASET, "--identities", "5", "--renders", "0..1", "--seed", "1", "--out", "-"},
     kBadInput, "--identities: \"5\" is not a range A..B"},
    {"DatasetHeldOutIdentities",
     {TOOL_FV_DATASET, "--identities", "999999..1000000", "--renders", "0..1", "--seed", "1", "--out", "{dir}/d"},
     kBadInput, "identities from 1000000 on are held out", {"{dir}/d"}},
    {"DatasetWithoutOutput", {TOOL_FV_DATASET, "--identities", "5..6", "--renders", "0..1", "--seed", "1"},
     kBadInput, "--out FILE|- is needed"},
    {"DatasetUnwritableOutput",
     {TOOL_FV_DATASET, "--identities", "5..6", "--renders", "0..1", "--seed", "1", "--out", "{dir}/none/d"},
     kRunFailed, "{dir}/none/d: cannot write", {"{dir}/none/d"}},
    {"DatasetBadThreads",
     {TOOL_FV_DATASET, "--identities", "5..6", "--renders", "0..1", "--seed", "1", "--out", "-", "--threads", "0"},
     kBadInput, "--threads: \"0\" is not a whole number from 1 to 64"},
    // fv_model_gen and fv_export_onnx
    {"ModelGenBadSeed", {TOOL_FV_MODEL_GEN, "weights", "--seed", "x", "{dir}/w"}, kBadInput,
     "--seed: \"x\" is not a whole number", {"{dir}/w"}},
    {"ModelGenUnwritableParams", {TOOL_FV_MODEL_GEN, "params", "{dir}/none/p"}, kRunFailed,
     "{dir}/none/p: cannot write", {"{dir}/none/p"}},
    {"ModelGenUnknownCommand", {TOOL_FV_MODEL_GEN, "bias", "{dir}/b"}, kBadInput, "unknown command bias"},
    {"ExportOnnxUnwritable", {TOOL_FV_EXPORT_ONNX, "{dir}/none/n.onnx"}, kRunFailed, "{dir}/none/n.onnx: cannot write",
     {"{dir}/none/n.onnx"}},
    {"ExportOnnxTwoArguments", {TOOL_FV_EXPORT_ONNX, "{dir}/a.onnx", "{dir}/b.onnx"}, kBadInput,
     "takes one argument", {"{dir}/a.onnx", "{dir}/b.onnx"}},
    // fv_stream_fuzz_seeds
    {"SeedsMissingFolder",
     {TOOL_FV_STREAM_FUZZ_SEEDS, "{dir}/none", FV_MODELS "face_net.param.bin", FV_MODELS "face_net.generated.weights"},
     kRunFailed, "{dir}/none: no such folder"},
    {"SeedsMissingParameterStream",
     {TOOL_FV_STREAM_FUZZ_SEEDS, "{dir}", "{dir}/none.bin", FV_MODELS "face_net.generated.weights"}, kBadInput,
     "{dir}/none.bin: cannot read: No such file", {"{dir}/face_net.mem"}},
    {"SeedsTruncatedWeights",
     {TOOL_FV_STREAM_FUZZ_SEEDS, "{dir}", FV_MODELS "face_net.param.bin", "{dir}/cut.weights"}, kBadInput,
     "{dir}/cut.weights: not a weight stream of", {"{dir}/face_net.mem"}, {},
     model_cut("cut.weights", "face_net.generated.weights", 100000)},
    {"SeedsEmptyParameterStream",
     {TOOL_FV_STREAM_FUZZ_SEEDS, "{dir}", "{dir}/empty", FV_MODELS "face_net.generated.weights"}, kBadInput,
     "{dir}/empty: an empty file", {"{dir}/face_net.mem"}, {}, files({{"empty", ""}})},
    {"SeedsMissingArgument", {TOOL_FV_STREAM_FUZZ_SEEDS, "{dir}"}, kBadInput, "takes three arguments"},
    // fv_outside_caller
    {"OutsideCallerWithoutLibraryPath", {TOOL_FV_OUTSIDE_CALLER, "{dir}"}, kRunFailed,
     "put the folder that holds libface_verify_jni.so on LD_LIBRARY_PATH", {}, {{"LD_LIBRARY_PATH", ""}}},
    {"OutsideCallerMissingFolder", {TOOL_FV_OUTSIDE_CALLER, "{dir}/none"}, kBadInput,
     "{dir}/none: cannot open the folder", {}, kWithLibrary},
    {"OutsideCallerEmptyFolder", {TOOL_FV_OUTSIDE_CALLER, "{dir}/frames"}, kBadInput,
     "{dir}/frames: 0 frames", {}, kWithLibrary, empty_folder},
    {"OutsideCallerTruncatedFrame", {TOOL_FV_OUTSIDE_CALLER, "{dir}/frames"}, kBadInput,
     "{dir}/frames/1000000_0.nv21: 100 bytes, where a 64x64 NV21 frame has 6144", {}, kWithLibrary, short_frames},
    {"OutsideCallerTwoFolders", {TOOL_FV_OUTSIDE_CALLER, "{dir}", "{dir}"}, kBadInput, "takes one argument"},
    // retrain.sh (its checks come before it looks for the trainer's packages)
    {"RetrainMissingBuildFolder", {FV_RETRAIN, "{dir}/none"}, kBadInput, "{dir}/none: no such build folder"},
    {"RetrainMinutesNotANumber", {FV_RETRAIN, "{dir}", "--minutes", "ten"}, kBadInput,
     "--minutes: \"ten\" is not a whole number"},
    {"RetrainMissingCheckpoint", {FV_RETRAIN, "{dir}", "--from", "{dir}/none.ckpt"}, kBadInput,
     "--from: {dir}/none.ckpt: no such checkpoint"},
    {"RetrainOptionWithoutValue", {FV_RETRAIN, "{dir}", "--threads"}, kBadInput, "--threads needs a value"},
};

INSTANTIATE_TEST_SUITE_P(FaceVerify, ToolInputTest, ::testing::ValuesIn(kFaceVerifyRows), row_name);

}  // namespace
}  // namespace tool_testing
