// Bad inputs of the face verification road's tools: the library's and the
// engine's shell clients, the accuracy harness, the data set writer, the
// quantiser, the model writers, the seed writer of the stream fuzzer, the
// outside caller, the library loader, the benches, the trainer and the
// retraining script. Each file they read is also given as a folder and as
// an endless file, each number beyond its range at both ends, and outputs
// that are one file, or one of the inputs, are refused before anything is
// written.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tools/tests/tool_input_test.h"

namespace tool_testing {
namespace {

using testing_support::make_dirs;
using testing_support::read_file;
using testing_support::write_file;

// PROJECT_SOURCE has to be a string literal, since these macros work by joining adjacent literals.
// FV_MODELS "face_net.param.bin" becomes one literal before the code is parsed, and in model_cut
// the same joined literal is then added to a std::string. The slash at the end matters: file names
// follow it directly, with no separator of their own.
#define FV_MODELS PROJECT_SOURCE "/libfaceverify/models/"
// The rows put this path first in their argument list, so the script is started as a program in
// its own right. FV_TRAIN below is different: it always follows PYTHON3.
#define FV_RETRAIN PROJECT_SOURCE "/libfaceverify/training/retrain.sh"
#define FV_TRAIN PROJECT_SOURCE "/libfaceverify/training/fv_train.py"

// Fourteen numbers make the seven x,y pairs that --points asks for, and every pair lies inside a
// 640 × 480 frame. Rows about another option use them so that the points themselves are no cause
// for refusal. The larger 1280x960 size in FvctlExtractTruncatedFrame holds them too.
const char kPoints[] = "248,172,264,172,328,172,344,172,296,210,280,252,312,252";

// Copies the numbers out as raw four-byte words in the byte order of the machine that runs the
// test. The length is passed explicitly because many of the words contain zero bytes, which would
// otherwise end the string early. The 10 numbers of cut.bin therefore give a file of exactly 40
// bytes.
std::string words(const std::vector<int32_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

// Writes each file (its name under {dir}, its bytes).
Prepare files(std::vector<std::pair<std::string, std::string>> list) {
  // The list is captured by value because the returned function runs later, when its row's test
  // prepares its folder, long after the argument is gone. A reference here would dangle. Names are
  // joined to {dir} only at that point too, since the scratch folder is not known while the tables
  // are being built.
  return [list](Scratch& s) {
    for (const auto& [name, bytes] : list) {
      // The first failed write ends the set-up with false, so that a row is not judged on a
      // half-made folder. Callers that write into a subfolder make it first, as short_frames does
      // with frames; an empty list simply succeeds.
      if (!write_file(s.expand("{dir}/" + name), bytes)) return false;
    }
    return true;
  };
}

// {dir}/name: the first n bytes of a committed model file.
Prepare model_cut(const std::string& name, const std::string& model, size_t n) {
  // substr clamps its count, so std::string::npos, or any n past the end, copies the whole file,
  // which is how float_weights gets a complete set. A small n gives a file that begins correctly
  // and then stops: 5000 bytes of the float weights are refused as not being float weights at all,
  // rather than as an empty file. The captures are copies because the function outlives this call.
  return [=](Scratch& s) { return write_file(s.expand("{dir}/" + name), read_file(FV_MODELS + model).substr(0, n)); };
}

// Two features, a grey 640 × 480 NV21 frame and one twice its size.
bool faces(Scratch& s) {
  // a.feat has exactly the 1024 bytes of a feature file, so it is the good half of each pair,
  // while short.feat (1000) and empty (0) are the bad ones. An NV21 frame takes width × height × 3
  // / 2 bytes: 460800 for grey.nv21. The 921600 bytes of double.nv21 serve two rows, being too
  // many for 640x480 and too few for 1280x960, which needs 1843200.
  return files({{"a.feat", std::string(1024, '\1')}, {"short.feat", std::string(1000, '\1')}, {"empty", ""},
                {"grey.nv21", std::string(640 * 480 * 3 / 2, '\x80')},
                {"double.nv21", std::string(640 * 480 * 3, '\x80')}})(s);
}

// A network of one convolution (weights needed), and one cut short.
bool networks(Scratch& s) {
  // The rows that use this set-up also name cat.bin, a.t and b.t, which are not among the three
  // files written here, so concat_network has to succeed first. conv.bin is a whole stream that
  // gets as far as the question of weights. cut.bin ends after 10 words, so the engine itself
  // refuses it. empty is caught before any parsing.
  return concat_network(s) &&
         files({{"conv.bin", words({2, 2, 16, 0, 1, 0, 1, 1, 1, 6, 1, 1, 0, 1, 1, 1, 1, 1, 0, 0, 6})},
                {"cut.bin", words({3, 3, 16, 0, 1, 0, 4, 1, 1, 16})},
                {"empty", ""}})(s);
}

// A folder of frames as fv_accuracy --save-frames writes them, with one
// frame cut short.
bool short_frames(Scratch& s) {
  // Sixteen numbers: the frame's width and height, then seven x,y pairs inside it. The points file
  // is complete on purpose, so that the program gets past it and the refusal is about the pixels.
  // A 64 × 64 NV21 frame needs 64 × 64 × 3 / 2 = 6144 bytes, and the pixel file below has 100.
  const std::string line = "64 64 20 20 28 20 36 20 44 20 32 30 26 40 38 40\n";
  // The folder must exist before the two files are written into it. Both share the stem 1000000_0,
  // which is how a frame's points and pixels belong together; the expected text names the .nv21
  // one.
  return make_dirs(s.expand("{dir}/frames")) &&
         files({{"frames/1000000_0.txt", line}, {"frames/1000000_0.nv21", std::string(100, '\x80')}})(s);
}

// The folder exists but holds nothing, so the outside caller opens it and then refuses it for
// having 0 frames. Without it the row would meet the other refusal, that the folder cannot be
// opened, which OutsideCallerMissingFolder already covers.
bool empty_folder(Scratch& s) { return make_dirs(s.expand("{dir}/frames")); }

// A folder of frames whose one frame's points (.txt) or pixels (.nv21) are
// a link to an endless file.
Prepare endless_frame_part(const std::string& part) {
  // part is the suffix without its dot, either txt or nv21, and decides which of the pair never
  // ends. It is captured by value, as the function runs after this call has returned.
  return [part](Scratch& s) {
    // The same 64 × 64 frame line as in short_frames. Its size sets the limit the pixel row
    // expects: 6144 bytes, after which reading must stop. The points row has a fixed limit of 256
    // bytes instead, far above the 48 bytes of this line.
    const std::string line = "64 64 20 20 28 20 36 20 44 20 32 30 26 40 38 40\n";
    // With txt no points file is written, because the link takes that very name and symlink fails
    // when a name already exists. With nv21 the good points file goes in first, so that the
    // program reaches the endless pixels. symlink returns 0 on success, so a link that could not
    // be made fails the set-up.
    return make_dirs(s.expand("{dir}/frames")) &&
           (part == "txt" || files({{"frames/1000000_0.txt", line}})(s)) &&
           ::symlink("/dev/zero", s.expand("{dir}/frames/1000000_0." + part).c_str()) == 0;
  };
}

// The trainer's data set: one record of fv_dataset.
bool one_record(Scratch& s) { return files({{"d.bin", std::string(8 + 96 * 96 * 3, '\0')}})(s); }

// The committed float weights under {dir}, for a row that writes over them.
bool float_weights(Scratch& s) { return model_cut("f.bin", "fv_float_weights.bin", std::string::npos)(s); }

// A folder of frames where one frame's points (.txt) or pixels (.nv21) are
// a folder.
Prepare fv_frame_part_folder(const std::string& part) {
  // Works like endless_frame_part, with a folder in the place of the link. The suffix again picks
  // which half of the pair is bad, and the other rows of the folder table cannot do this, since
  // here the command names only the frames folder and the program finds the bad entry inside it.
  return [part](Scratch& s) {
    // Needed only for the pixel case, where the points must read well before the program turns to
    // the .nv21 name.
    const std::string line = "64 64 20 20 28 20 36 20 44 20 32 30 26 40 38 40\n";
    // One call makes both frames and the folder named like a file inside it, so it has to come
    // before files writes the points next to it. For txt nothing more is written: the name is
    // already taken by the folder, and the refusal comes at the points, before any pixels are
    // needed.
    return make_dirs(s.expand("{dir}/frames/1000000_0." + part)) &&
           (part == "txt" || files({{"frames/1000000_0.txt", line}})(s));
  };
}

// fvctl extract of a 640 × 480 frame with the row's options after it.
std::vector<std::string> fv_extract(std::vector<std::string> rest) {
  // The paths keep their {dir}, to be filled in when the test runs. A row that uses this helper
  // without a set-up of its own therefore names a frame that does not exist, which is fine only if
  // the refusal comes before the frame is opened, as with an unknown option.
  std::vector<std::string> argv = {TOOL_FVCTL, "extract", "--nv21", "{dir}/grey.nv21", "--size", "640x480"};
  // The usual points are added only when the row gives none, so a row that tests --points has its
  // own value as the only one. For the same reason FvctlExtractWithoutPoints cannot use this
  // helper and spells out its command. The pair goes in at the front, which keeps the row's own
  // options and their values together.
  if (std::find(rest.begin(), rest.end(), "--points") == rest.end()) rest.insert(rest.begin(), {"--points", kPoints});
  // A row repeats an option rather than replacing it: {"--size", "31x480"} gives a command with
  // 640x480 first and 31x480 after it. The rows expect the later one to count, and likewise expect
  // --nv12 or --i420 to take over from the --nv21 already given. Putting the row's options first
  // would break them.
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

// The trainer, with every file it needs present, and the row's options.
std::vector<std::string> fv_train(std::vector<std::string> rest) {
  // --data names the parameter stream again. It is a file that exists, but not a data set, so this
  // command suits only rows that are refused before the data is measured; later refusals need
  // fv_train_on_record. No --checkpoint is given here, and the rows that want one add it
  // themselves.
  std::vector<std::string> argv = {PYTHON3, FV_TRAIN, "--params", FV_MODELS "face_net.param.bin", "--data",
                                   FV_MODELS "face_net.param.bin", "--validation-from", "1", "--out", "{dir}/o"};
  // Appended last, so that a repeated option follows the default. The row TrainValidationFrom, for
  // example, runs with --validation-from 1 and then --validation-from 0, and expects the 0 to be
  // refused.
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

// The trainer on a data set of one record ({dir}/d.bin, one_record), for
// the rows whose refusal comes after the data sets are measured.
std::vector<std::string> fv_train_on_record(std::vector<std::string> rest) {
  // Nothing here writes d.bin. Each row built on this command must have one_record as its set-up,
  // either alone or inside with_link or with_file; otherwise the trainer would complain of a
  // missing data set and not of the thing under test. The record takes 8 + 96 × 96 × 3 = 27656
  // bytes.
  std::vector<std::string> argv = {PYTHON3, FV_TRAIN, "--params", FV_MODELS "face_net.param.bin", "--data",
                                   "{dir}/d.bin", "--validation-from", "1", "--out", "{dir}/o"};
  // As in fv_train, the row's options come last and may repeat a default: TrainOutInAMissingFolder
  // gives a second --out, and expects the failure to name that one.
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

// One row per program that meets an option it does not have.
std::vector<BadInput> fv_unknown_options(const std::vector<std::pair<std::string, std::vector<std::string>>>& list) {
  // The rows made here carry no set-up, no environment and no list of files to watch. The paths in
  // their commands therefore name files that are not there, and a program passes only if it
  // reports the option before it opens an input or loads a library.
  std::vector<BadInput> rows;
  // The expected text is the same for every program, C++ tool, Python trainer and shell script
  // alike, so a change of wording in one of them fails its row here. Each command in the list must
  // contain --bogus.
  for (const auto& [name, argv] : list) rows.push_back({name, argv, kBadInput, "unknown option --bogus"});
  return rows;
}

// The outside caller finds the library through the loader's search path, so every row meant to get
// past loading needs this. Rows refused on their arguments alone, such as OutsideCallerTwoFolders,
// go without it. It has to stay above the tables: objects at this level are built in the order
// they are written, and the tables copy it while they are being built.
const std::map<std::string, std::string> kWithLibrary = {{"LD_LIBRARY_PATH", FV_LIBRARY_DIR}};

// A row gives its name, the command, the exit status, a piece of the expected message, the files
// the run must leave alone, the environment and the set-up. kBadInput is for refused input or
// options; kRunFailed is for an output that cannot be written or a library that cannot be found. A
// message may stop midway, as the one that ends in an open bracket does. Some limits are joint:
// 101 identities and 100 renders each pass alone, but make 10100 renders, above 10000.
const std::vector<BadInput> kFaceVerifyRows = {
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
     kBadInput, "{dir}/double.nv21: more than 460800 bytes, larger than any 640x480 nv21 frame can be", {"{dir}/f"},
     {}, faces},
    {"FvctlExtractTruncatedFrame",
     {TOOL_FVCTL, "extract", "--i420", "{dir}/double.nv21", "--size", "1280x960", "--points", kPoints}, kBadInput,
     "{dir}/double.nv21: 921600 bytes, where a 1280x960 i420 frame has 1843200", {}, {}, faces},
    {"FvctlExtractBadSize",
     {TOOL_FVCTL, "extract", "--nv21", "{dir}/grey.nv21", "--size", "640", "--points", kPoints}, kBadInput,
     "--size: \"640\" is not WxH", {}, {}, faces},
    {"FvctlExtractBadPoints", fv_extract({"--points", "1,2,3"}), kBadInput,
     "--points: \"1,2,3\" is not seven x,y pairs", {}, {}, faces},
    {"FvctlExtractWithoutPoints", {TOOL_FVCTL, "extract", "--nv21", "{dir}/grey.nv21", "--size", "640x480"},
     kBadInput, "extract needs --points", {}, {}, faces},
    {"FvctlExtractUnwritableFeature", fv_extract({"--out", "{dir}/none/f"}), kRunFailed, "cannot write {dir}/none/f",
     {"{dir}/none/f"}, {}, faces},
    {"FvctlUnknownCommand", {TOOL_FVCTL, "compare"}, kBadInput, "unknown command compare"},
    // fvnet
    {"FvnetWithoutParameterStream", {TOOL_FVNET, "--in", "{dir}/a.t"}, kBadInput, "a parameter stream is needed",
     {}, {}, networks},
    {"FvnetMissingStream", {TOOL_FVNET, "--bin", "{dir}/none.bin"}, kBadInput,
     "{dir}/none.bin: cannot read: No such file"},
    {"FvnetEmptyStream", {TOOL_FVNET, "--mem", "{dir}/empty"}, kBadInput, "{dir}/empty: empty", {}, {},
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
     kRunFailed, "cannot write {dir}/none/d", {"{dir}/none/d"}, {}, networks},
    {"FvnetUnknownOption", {TOOL_FVNET, "--bin", "{dir}/cat.bin", "--frobnicate", "1"}, kBadInput,
     "unknown option --frobnicate", {}, {}, networks},
    // fv_accuracy
    {"AccuracyMoreRendersThanFitInMemory", {TOOL_FV_ACCURACY, "--identities", "101", "--renders", "100"}, kBadInput,
     "--identities 101 --renders 100: more than 10000 renders"},
    {"AccuracyTrainingIdentity", {TOOL_FV_ACCURACY, "--first", "1000"}, kBadInput,
     "--first: \"1000\" is not a held-out identity"},
    {"AccuracyMissingFloatWeights", {TOOL_FV_ACCURACY, "--float-weights", "{dir}/none.bin"}, kBadInput,
     "{dir}/none.bin: cannot read: No such file"},
    {"AccuracyTruncatedFloatWeights", {TOOL_FV_ACCURACY, "--float-weights", "{dir}/cut.bin"}, kBadInput,
     "{dir}/cut.bin: not float weights of the face network", {}, {},
     model_cut("cut.bin", "fv_float_weights.bin", 5000)},
    {"AccuracyFramesFolderUnderAFile",
     {TOOL_FV_ACCURACY, "--no-float", "--save-frames", "{dir}/file/frames"}, kRunFailed,
     "--save-frames {dir}/file/frames: Not a directory", {}, {}, files({{"file", "in the way"}})},
    {"AccuracyOptionWithoutValue", {TOOL_FV_ACCURACY, "--renders"}, kBadInput, "--renders needs a value"},
    // fv_quantise
    {"QuantiseMissingFloat", {TOOL_FV_QUANTISE, "--float", "{dir}/none.bin", "--out", "{dir}/old.bin"}, kBadInput,
     "{dir}/none.bin: cannot read: No such file", {"{dir}/old.bin"}, {}, files({{"old.bin", "old weights"}})},
    {"QuantiseTruncatedFloat", {TOOL_FV_QUANTISE, "--float", "{dir}/cut.bin", "--out", "{dir}/q.bin"}, kBadInput,
     "{dir}/cut.bin: not float weights of the face network", {"{dir}/q.bin"}, {},
     model_cut("cut.bin", "fv_float_weights.bin", 5000)},
    {"QuantiseEmptyFloat", {TOOL_FV_QUANTISE, "--float", "{dir}/cut.bin", "--out", "{dir}/q.bin"}, kBadInput,
     "{dir}/cut.bin: empty", {"{dir}/q.bin"}, {}, files({{"cut.bin", ""}})},
    {"QuantiseUnwritableOutput", {TOOL_FV_QUANTISE, "--float", FV_MODELS "fv_float_weights.bin", "--out",
                                  "{dir}/none/q.bin"},
     kRunFailed, "cannot write {dir}/none/q.bin", {"{dir}/none/q.bin"}},
    // The report's folder is asked for before the weights are written.
    {"QuantiseReportInMissingFolder", {TOOL_FV_QUANTISE, "--float", FV_MODELS "fv_float_weights.bin", "--out",
                                       "{dir}/q.bin", "--report", "{dir}/none/r.txt"},
     kRunFailed, "cannot write {dir}/none/r.txt", {"{dir}/q.bin", "{dir}/none/r.txt"}},
    {"QuantiseWithoutOutput", {TOOL_FV_QUANTISE, "--float", FV_MODELS "fv_float_weights.bin"}, kBadInput,
     "--out FILE is needed"},
    // fv_dataset
    {"DatasetNotARange", {TOOL_FV_DATASET, "--identities", "5", "--renders", "0..1", "--seed", "1", "--out", "-"},
     kBadInput, "--identities: \"5\" is not a range A..B"},
    {"DatasetSiblingsOfTheirRecordsHeldOut",
     {TOOL_FV_DATASET, "--identities", "499999..500000", "--renders", "0..1", "--seed", "1", "--out", "-",
      "--siblings"},
     kBadInput, "--siblings takes identities below 500000"},
    {"DatasetHeldOutIdentities",
     {TOOL_FV_DATASET, "--identities", "999999..1000000", "--renders", "0..1", "--seed", "1", "--out", "{dir}/d"},
     kBadInput, "identities from 1000000 on are held out", {"{dir}/d"}},
    {"DatasetWithoutOutput", {TOOL_FV_DATASET, "--identities", "5..6", "--renders", "0..1", "--seed", "1"},
     kBadInput, "--out FILE|- is needed"},
    {"DatasetUnwritableOutput",
     {TOOL_FV_DATASET, "--identities", "5..6", "--renders", "0..1", "--seed", "1", "--out", "{dir}/none/d"},
     kRunFailed, "cannot write {dir}/none/d", {"{dir}/none/d"}},
    // fv_model_gen and fv_export_onnx
    {"ModelGenBadSeed", {TOOL_FV_MODEL_GEN, "weights", "--seed", "x", "{dir}/w"}, kBadInput,
     "--seed: \"x\" is not 0 to 18446744073709551615", {"{dir}/w"}},
    {"ModelGenUnwritableParams", {TOOL_FV_MODEL_GEN, "params", "{dir}/none/p"}, kRunFailed,
     "cannot write {dir}/none/p", {"{dir}/none/p"}},
    {"ModelGenUnknownCommand", {TOOL_FV_MODEL_GEN, "bias", "{dir}/b"}, kBadInput, "unknown command bias"},
    {"ExportOnnxUnwritable", {TOOL_FV_EXPORT_ONNX, "{dir}/none/n.onnx"}, kRunFailed, "cannot write {dir}/none/n.onnx",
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
     "{dir}/empty: empty", {"{dir}/face_net.mem"}, {}, files({{"empty", ""}})},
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
     "--minutes: \"ten\" is not 0 to 10080"},
    {"RetrainMissingCheckpoint", {FV_RETRAIN, "{dir}", "--from", "{dir}/none.ckpt"}, kBadInput,
     "--from: {dir}/none.ckpt: no such checkpoint"},
    {"RetrainOptionWithoutValue", {FV_RETRAIN, "{dir}", "--threads"}, kBadInput, "--threads needs a value"},
};

// Each entry gives a command with {value} in it, the option, and one value below and one above its
// range. RetrainMinutes shows the choice: 0 to 10080 is accepted, so -1 and 10081 are tried. Seeds
// use 18446744073709551616, which is 2 to the 64th, so a parser that wraps round to 0 is caught.
// Widths 62 and 8194 are both even, which leaves range as the reason for refusal. Both --points
// values still have fourteen numbers, with only one out of range. QuantiseCalibration names a
// float file "x", so the number must be refused before that file is opened.
const std::vector<BadInput> kFaceVerifyRanges = beyond_range({
    {"FvctlSize", fv_extract({"--size", "{value}"}), "--size", "31x480", "640x8193", {}, {}, faces},
    {"FvctlPoints", fv_extract({"--points", "{value}"}), "--points", "-16385,0,1,0,2,0,3,0,4,4,0,8,2,8",
     "0,0,1,0,2,0,3,0,4,4,0,8,2,16384", {}, {}, faces},
    {"FvctlThreads", fv_extract({"--threads", "{value}"}), "--threads", "0", "5", {}, {}, faces},
    {"AccuracyIdentities", {TOOL_FV_ACCURACY, "--identities", "{value}"}, "--identities", "1", "100001"},
    {"AccuracyRenders", {TOOL_FV_ACCURACY, "--renders", "{value}"}, "--renders", "1", "10001"},
    {"AccuracyFirst", {TOOL_FV_ACCURACY, "--first", "{value}"}, "--first", "999999", "4611686018427387905"},
    {"AccuracySeed", {TOOL_FV_ACCURACY, "--seed", "{value}"}, "--seed", "-1", "18446744073709551616"},
    {"AccuracyWidth", {TOOL_FV_ACCURACY, "--width", "{value}"}, "--width", "62", "8194"},
    {"AccuracyHeight", {TOOL_FV_ACCURACY, "--height", "{value}"}, "--height", "62", "8194"},
    {"AccuracyJitter", {TOOL_FV_ACCURACY, "--jitter", "{value}"}, "--jitter", "-1", "17"},
    {"AccuracyThreads", {TOOL_FV_ACCURACY, "--threads", "{value}"}, "--threads", "0", "65"},
    {"QuantiseCalibration", {TOOL_FV_QUANTISE, "--float", "x", "--out", "{dir}/q", "--calibration", "{value}"},
     "--calibration", "0", "100001", {"{dir}/q"}},
    {"DatasetIdentities",
     {TOOL_FV_DATASET, "--identities", "{value}", "--renders", "0..1", "--seed", "1", "--out", "-"}, "--identities",
     "-1..3", "0..1000000"},
    {"DatasetRenders", {TOOL_FV_DATASET, "--identities", "5..6", "--renders", "{value}", "--seed", "1", "--out", "-"},
     "--renders", "-1..0", "0..2147483648"},
    {"DatasetSeed", {TOOL_FV_DATASET, "--identities", "5..6", "--renders", "0..1", "--seed", "{value}", "--out", "-"},
     "--seed", "-1", "18446744073709551616"},
    {"DatasetThreads",
     {TOOL_FV_DATASET, "--identities", "5..6", "--renders", "0..1", "--seed", "1", "--out", "-", "--threads",
      "{value}"},
     "--threads", "0", "65"},
    {"ModelGenSeed", {TOOL_FV_MODEL_GEN, "weights", "--seed", "{value}", "{dir}/w"}, "--seed", "-1",
     "18446744073709551616", {"{dir}/w"}},
    {"RetrainMinutes", {FV_RETRAIN, "{dir}", "--minutes", "{value}"}, "--minutes", "-1", "10081"},
    {"RetrainThreads", {FV_RETRAIN, "{dir}", "--threads", "{value}"}, "--threads", "0", "65"},
    {"RetrainBudget", {FV_RETRAIN, "{dir}", "--budget", "{value}"}, "--budget", "0", "10081"},
    {"RetrainMoreBudget", {FV_RETRAIN, "{dir}", "--more-budget", "{value}"}, "--more-budget", "0", "10081"},
    {"TrainValidationFrom", fv_train({"--validation-from", "{value}"}), "--validation-from", "0", "1000000"},
    {"TrainSeed", fv_train({"--seed", "{value}"}), "--seed", "-1", "18446744073709551616"},
    {"TrainThreads", fv_train({"--threads", "{value}"}), "--threads", "0", "65"},
    {"TrainFeatureFill", fv_train({"--feature-fill", "{value}"}), "--feature-fill", "0", "1.5"},
    {"TrainExcessFrom", fv_train({"--excess-from", "{value}"}), "--excess-from", "-0.5", "1.5"},
    {"TrainAugmentShare", fv_train({"--augment-share", "{value}"}), "--augment-share", "-0.5", "1.5"},
});

// A row's name for an option: "--log-every" gives "TrainLogEvery".
std::string fv_train_row(const std::string& option) { return "Train" + camel_case(option); }

// The trainer's numbers of no upper end: a real one is refused when negative
// or not finite, a whole one when below its least.
std::vector<BadInput> fv_train_numbers() {
  // Two kinds of number need two ways of testing. The real ones go through beyond_range with a bad
  // value at each end, while the whole ones have no upper value to try and get a single row each,
  // added by hand.
  std::vector<Range> ranges;
  // All of these take a fraction and refuse anything negative, so the same pair of bad values fits
  // each. An option that accepts a negative number, or has a true upper limit, belongs in
  // kFaceVerifyRanges with values of its own.
  for (const char* real : {"--minutes", "--lr", "--margin", "--scale", "--checkpoint-minutes", "--excess-penalty",
                           "--hard-weight", "--hard-margin", "--budget-minutes"}) {
    // 1e999 is too large for a double, whose greatest value is about 1.8e308, and Python reads it
    // as infinity without an error. The trainer has to test for that itself, and this value shows
    // that it does. The option is passed twice: once inside the command and once as the name the
    // message must start with.
    ranges.push_back({fv_train_row(real), fv_train({real, "{value}"}), real, "-1", "1e999"});
  }
  // Turns the pairs into finished rows first, so that the whole-number rows can be added to the
  // same list.
  std::vector<BadInput> rows = beyond_range(ranges);
  // Each option is paired with the value one below its least. A 0 means that the option must be at
  // least 1, as for --batch; a -1 means that 0 is allowed, as for --warmup; and --validate-renders
  // needs at least 2, so it is tried with 1. When a least value in the trainer changes, its
  // partner here has to follow.
  const std::pair<const char*, const char*> wholes[] = {
      {"--steps", "0"},         {"--quant-steps", "-1"},   {"--batch", "0"},          {"--log-every", "0"},
      {"--calibration", "0"},   {"--per-identity", "-1"},  {"--nearest-every", "0"},  {"--validate-every", "-1"},
      {"--validate-renders", "1"}, {"--warmup", "-1"},     {"--centres-first", "-1"},
  };
  for (const auto& [option, below] : wholes) {
    // For --log-every this gives the row TrainLogEveryBelow, expecting --log-every: "0" is not a
    // whole number of. The text stops there because the rest depends on each option's least value.
    // std::string(option) is needed since option is a plain pointer, to which a literal cannot be
    // added.
    rows.push_back({fv_train_row(option) + "Below", fv_train({option, below}), kBadInput,
                    std::string(option) + ": \"" + below + "\" is not a whole number of"});
  }
  return rows;
}

// {folder} in a command becomes the path of a folder where the program expects a file. This is
// worth a row for every input, because Linux lets a folder be opened for reading and fails only at
// the read, so an unchecked program could take it for an empty file. Outputs are tried too:
// TrainOutFolder gives the folder to --out. The last two rows are written in full, as the folder
// there sits inside frames under a frame's own name and the program must find it by itself.
const std::vector<BadInput> kFaceVerifyFolders = {
    folder_for_file("FvctlNv21FrameFolder", fv_extract({"--nv21", "{folder}"}), {}, faces),
    folder_for_file("FvctlNv12FrameFolder", fv_extract({"--nv12", "{folder}"}), {}, faces),
    folder_for_file("FvctlI420FrameFolder", fv_extract({"--i420", "{folder}"}), {}, faces),
    folder_for_file("FvctlFirstFeatureFolder", {TOOL_FVCTL, "similarity", "{folder}", "{dir}/a.feat"}, {}, faces),
    folder_for_file("FvctlSecondFeatureFolder", {TOOL_FVCTL, "similarity", "{dir}/a.feat", "{folder}"}, {}, faces),
    folder_for_file("FvnetTextFolder", {TOOL_FVNET, "--text", "{folder}"}),
    folder_for_file("FvnetBinFolder", {TOOL_FVNET, "--bin", "{folder}"}),
    folder_for_file("FvnetMemFolder", {TOOL_FVNET, "--mem", "{folder}"}),
    folder_for_file("FvnetModelFolder", {TOOL_FVNET, "--bin", "{dir}/cat.bin", "--model", "{folder}"}, {}, networks),
    folder_for_file("FvnetModelMemFolder", {TOOL_FVNET, "--bin", "{dir}/cat.bin", "--model-mem", "{folder}"}, {},
                    networks),
    folder_for_file("FvnetInputFolder",
                    {TOOL_FVNET, "--bin", "{dir}/cat.bin", "--in", "{dir}/a.t", "--in", "{folder}", "--out", "{dir}/o"},
                    {"{dir}/o"}, networks),
    folder_for_file("AccuracyFloatWeightsFolder", {TOOL_FV_ACCURACY, "--float-weights", "{folder}"}),
    folder_for_file("QuantiseFloatFolder", {TOOL_FV_QUANTISE, "--float", "{folder}", "--out", "{dir}/q"}, {"{dir}/q"}),
    folder_for_file("SeedsParameterStreamFolder",
                    {TOOL_FV_STREAM_FUZZ_SEEDS, "{dir}", "{folder}", FV_MODELS "face_net.generated.weights"},
                    {"{dir}/face_net.mem"}),
    folder_for_file("SeedsWeightsFolder",
                    {TOOL_FV_STREAM_FUZZ_SEEDS, "{dir}", FV_MODELS "face_net.param.bin", "{folder}"},
                    {"{dir}/face_net.mem"}),
    folder_for_file("LoadLibraryFolder", {TOOL_FV_LOAD_LIBRARY, "{folder}"}),
    folder_for_file("TrainParamsFolder", {PYTHON3, FV_TRAIN, "--params", "{folder}", "--data", FV_MODELS
                                          "face_net.param.bin", "--validation-from", "1", "--out", "{dir}/o"},
                    {"{dir}/o"}),
    folder_for_file("TrainDataFolder", fv_train({"--data", "{folder}", "--checkpoint", "{dir}/c"}), {"{dir}/o"}),
    folder_for_file("TrainRescaleFolder", fv_train({"--rescale", "{folder}"}), {"{dir}/o"}),
    folder_for_file("TrainMeasureFolder", fv_train({"--measure", "{folder}"})),
    folder_for_file("TrainInitFromFolder", fv_train({"--checkpoint", "{dir}/c", "--init-from", "{folder}"}),
                    {"{dir}/o", "{dir}/c"}),
    folder_for_file("TrainCheckpointFolder", fv_train({"--checkpoint", "{folder}", "--resume"}), {"{dir}/o"}),
    folder_for_file("TrainOutFolder", fv_train({"--checkpoint", "{dir}/c", "--out", "{folder}"}), {"{dir}/c"}),
    folder_for_file("RetrainFromFolder", {FV_RETRAIN, "{dir}", "--from", "{folder}"}),
    {"OutsideCallerPointsFolder", {TOOL_FV_OUTSIDE_CALLER, "{dir}/frames"}, kBadInput,
     "{dir}/frames/1000000_0.txt: is a folder, not a file", {}, kWithLibrary, fv_frame_part_folder("txt")},
    {"OutsideCallerPixelsFolder", {TOOL_FV_OUTSIDE_CALLER, "{dir}/frames"}, kBadInput,
     "{dir}/frames/1000000_0.nv21: is a folder, not a file", {}, kWithLibrary, fv_frame_part_folder("nv21")},
};

// Some commands are incomplete on purpose of the test: DatasetUnknownOption lacks --renders,
// --seed and --out, so the unknown option must be reported before the missing ones. The two
// benches have their only rows here. fvnet is not in this list, as its row FvnetUnknownOption
// stands in kFaceVerifyRows with an option of another name.
const std::vector<BadInput> kFaceVerifyUnknownOptions = fv_unknown_options({
    {"FvctlExtractUnknownOption", fv_extract({"--bogus", "1"})},
    {"FvctlSimilarityUnknownOption", {TOOL_FVCTL, "similarity", "--bogus", "{dir}/a", "{dir}/b"}},
    {"AccuracyUnknownOption", {TOOL_FV_ACCURACY, "--bogus"}},
    {"QuantiseUnknownOption", {TOOL_FV_QUANTISE, "--float", "x", "--out", "{dir}/q", "--bogus", "1"}},
    {"DatasetUnknownOption", {TOOL_FV_DATASET, "--identities", "5..6", "--bogus"}},
    {"ModelGenUnknownOption", {TOOL_FV_MODEL_GEN, "weights", "--bogus", "1", "{dir}/w"}},
    {"ExportOnnxUnknownOption", {TOOL_FV_EXPORT_ONNX, "--bogus", "{dir}/n.onnx"}},
    {"SeedsUnknownOption", {TOOL_FV_STREAM_FUZZ_SEEDS, "--bogus", "{dir}", "{dir}/p", "{dir}/w"}},
    {"OutsideCallerUnknownOption", {TOOL_FV_OUTSIDE_CALLER, "--bogus", "{dir}"}},
    {"LoadLibraryUnknownOption", {TOOL_FV_LOAD_LIBRARY, "--bogus", "{dir}/l.so"}},
    {"BenchUnknownOption", {TOOL_FV_BENCH, "--bogus"}},
    {"LayersBenchUnknownOption", {TOOL_FV_LAYERS_BENCH, "--bogus"}},
    {"TrainUnknownOption", fv_train({"--checkpoint", "{dir}/c", "--bogus", "1"})},
    {"RetrainUnknownOption", {FV_RETRAIN, "{dir}", "--bogus"}},
});

// Every file the programs read, endless: refused at its format's largest
// size, by its header, or (read by its name again) as no regular file.
const std::string kFeatureTooLarge = "/dev/zero: more than 1024 bytes, larger than any feature file can be";
// 16777216 bytes is 16 MiB. The text is shared by three fvnet rows and by the trainer's --params,
// so the C++ tool and the Python script must agree on both the limit and the words. The seed
// writer has a tighter limit, 2380 bytes, and its row spells that out.
const std::string kParamTooLarge = "/dev/zero: more than 16777216 bytes, larger than any parameter stream can be";
// Shared by the accuracy harness and the quantiser. The number 2902360 also stands in the texts of
// QuantiseFloatLinkEndless, TrainRescaleEndless and TrainMeasureLinkEndless, which are written out
// because they name a link or use other words, so a new limit has to be changed there as well.
const std::string kFloatTooLarge =
    "/dev/zero: more than 2902360 bytes, larger than any float weights of the face network can be";
// Expected for --data, --init-from and a resumed --checkpoint. A limit on size cannot help with
// these: the trainer goes by the file's reported size, and a device such as /dev/zero reports none
// that means anything. So the kind of file is what gets refused. --params, --rescale and --measure
// are read up to a limit and have the other texts.
const std::string kTrainerByName = "/dev/zero: not a regular file, which the trainer reads by its size";

// {zero} becomes /dev/zero, which never reaches an end, so a program that reads until the end of
// the file would hang or fill memory instead of failing its row neatly. The limits follow the
// format asked for: 640 × 480 × 3 / 2 = 460800 bytes for a frame, 134217728 (128 MiB) for a model
// stream. Where a link leads to the device, the message must give the link's name, {dir}/z. Mind
// the order of the last two arguments: endless_input takes the set-up before the environment, the
// reverse of a plain row.
const std::vector<BadInput> kFaceVerifyEndless = {
    endless_input("FvctlFirstFeatureEndless", {TOOL_FVCTL, "similarity", "{zero}", "{dir}/a.feat"}, kBadInput,
                  kFeatureTooLarge, {}, faces),
    endless_input("FvctlSecondFeatureEndless", {TOOL_FVCTL, "similarity", "{dir}/a.feat", "{zero}"}, kBadInput,
                  kFeatureTooLarge, {}, faces),
    endless_input("FvctlFeatureLinkEndless", {TOOL_FVCTL, "similarity", "{dir}/a.feat", "{dir}/z"}, kBadInput,
                  "{dir}/z: more than 1024 bytes", {}, with_link(faces, "z", "/dev/zero")),
    endless_input("FvctlNv21FrameEndless", fv_extract({"--nv21", "{zero}", "--out", "{dir}/f"}), kBadInput,
                  "/dev/zero: more than 460800 bytes, larger than any 640x480 nv21 frame can be", {"{dir}/f"}, faces),
    endless_input("FvctlNv12FrameEndless", fv_extract({"--nv12", "{zero}"}), kBadInput,
                  "/dev/zero: more than 460800 bytes, larger than any 640x480 nv12 frame can be", {}, faces),
    endless_input("FvctlI420FrameLinkEndless", fv_extract({"--i420", "{dir}/z"}), kBadInput,
                  "{dir}/z: more than 460800 bytes, larger than any 640x480 i420 frame can be", {},
                  with_link(faces, "z", "/dev/zero")),
    endless_input("FvnetTextEndless", {TOOL_FVNET, "--text", "{zero}"}, kBadInput, kParamTooLarge),
    endless_input("FvnetBinEndless", {TOOL_FVNET, "--bin", "{zero}"}, kBadInput, kParamTooLarge),
    endless_input("FvnetMemEndless", {TOOL_FVNET, "--mem", "{zero}"}, kBadInput, kParamTooLarge),
    endless_input("FvnetModelEndless", {TOOL_FVNET, "--bin", "{dir}/cat.bin", "--model", "{zero}"}, kBadInput,
                  "/dev/zero: more than 134217728 bytes, larger than any model stream can be", {}, networks),
    endless_input("FvnetModelMemLinkEndless", {TOOL_FVNET, "--bin", "{dir}/cat.bin", "--model-mem", "{dir}/z"},
                  kBadInput, "{dir}/z: more than 134217728 bytes", {}, with_link(networks, "z", "/dev/zero")),
    // A tensor's header says how long it is: an empty one, then more.
    endless_input("FvnetInputEndless",
                  {TOOL_FVNET, "--bin", "{dir}/cat.bin", "--in", "{dir}/a.t", "--in", "{zero}", "--out", "{dir}/o"},
                  kBadInput, "/dev/zero: not a tensor file", {"{dir}/o"}, networks),
    endless_input("AccuracyFloatWeightsEndless", {TOOL_FV_ACCURACY, "--float-weights", "{zero}"}, kBadInput,
                  kFloatTooLarge),
    endless_input("QuantiseFloatEndless", {TOOL_FV_QUANTISE, "--float", "{zero}", "--out", "{dir}/q"}, kBadInput,
                  kFloatTooLarge, {"{dir}/q"}),
    endless_input("QuantiseFloatLinkEndless", {TOOL_FV_QUANTISE, "--float", "{dir}/z", "--out", "{dir}/q"},
                  kBadInput, "{dir}/z: more than 2902360 bytes", {"{dir}/q"}, with_link(nothing, "z", "/dev/zero")),
    endless_input("SeedsParameterStreamEndless",
                  {TOOL_FV_STREAM_FUZZ_SEEDS, "{dir}", "{zero}", FV_MODELS "face_net.generated.weights"}, kBadInput,
                  "/dev/zero: more than 2380 bytes, larger than any parameter stream of the face network can be",
                  {"{dir}/face_net.mem"}),
    endless_input("SeedsWeightsEndless", {TOOL_FV_STREAM_FUZZ_SEEDS, "{dir}", FV_MODELS "face_net.param.bin", "{zero}"},
                  kBadInput, "/dev/zero: more than 1457768 bytes, larger than any weight stream of the face network",
                  {"{dir}/face_net.mem"}),
    endless_input("OutsideCallerPointsEndless", {TOOL_FV_OUTSIDE_CALLER, "{dir}/frames"}, kBadInput,
                  "{dir}/frames/1000000_0.txt: more than 256 bytes, larger than any frame's points file can be", {},
                  endless_frame_part("txt"), kWithLibrary),
    endless_input("OutsideCallerPixelsEndless", {TOOL_FV_OUTSIDE_CALLER, "{dir}/frames"}, kBadInput,
                  "{dir}/frames/1000000_0.nv21: more than 6144 bytes, larger than any 64x64 NV21 frame can be", {},
                  endless_frame_part("nv21"), kWithLibrary),
    // The loader opens the name itself.
    endless_input("LoadLibraryEndless", {TOOL_FV_LOAD_LIBRARY, "{zero}"}, kBadInput,
                  "/dev/zero: not a regular file"),
    endless_input("TrainParamsEndless", {PYTHON3, FV_TRAIN, "--params", "{zero}", "--data", "{dir}/d.bin",
                                         "--validation-from", "1", "--out", "{dir}/o", "--checkpoint", "{dir}/c"},
                  kBadInput, kParamTooLarge, {"{dir}/o", "{dir}/c"}, one_record),
    endless_input("TrainDataEndless", fv_train({"--data", "{zero}", "--checkpoint", "{dir}/c"}), kBadInput,
                  kTrainerByName, {"{dir}/o", "{dir}/c"}),
    endless_input("TrainRescaleEndless", fv_train_on_record({"--rescale", "{zero}"}), kBadInput,
                  "/dev/zero: more than 2902360 bytes, larger than any float weights of face_net.param.bin can be",
                  {"{dir}/o"}, one_record),
    endless_input("TrainMeasureLinkEndless", fv_train_on_record({"--measure", "{dir}/z"}), kBadInput,
                  "{dir}/z: more than 2902360 bytes", {}, with_link(one_record, "z", "/dev/zero")),
    endless_input("TrainInitFromEndless",
                  fv_train_on_record({"--checkpoint", "{dir}/c", "--init-from", "{zero}"}), kBadInput,
                  kTrainerByName, {"{dir}/o", "{dir}/c"}, one_record),
    endless_input("TrainResumedCheckpointEndless",
                  fv_train_on_record({"--checkpoint", "{zero}", "--resume"}), kBadInput,
                  kTrainerByName, {"{dir}/o"}, one_record),
};

// Outputs named alike, or naming an input of another kind, by name or by a
// link: refused before anything is written, every file left as it was.
const std::vector<BadInput> kFaceVerifyOneFile = {
    {"FvctlFeatureOverTheFrame", fv_extract({"--out", "{dir}/grey.nv21"}), kBadInput,
     "{dir}/grey.nv21: the frame read cannot also be the feature file written", {"{dir}/grey.nv21"}, {}, faces},
    {"FvctlFeatureLinkedToTheFrame", fv_extract({"--out", "{dir}/link"}), kBadInput,
     "{dir}/link: the same file as {dir}/grey.nv21: the frame read cannot also be the feature file written",
     {"{dir}/grey.nv21", "{dir}/link"}, {}, with_link(faces, "link", "{dir}/grey.nv21")},
    {"FvnetOutAndDumpOneFile",
     {TOOL_FVNET, "--bin", "{dir}/cat.bin", "--in", "{dir}/a.t", "--in", "{dir}/b.t", "--out", "{dir}/x", "--dump",
      "{dir}/x"},
     kBadInput, "{dir}/x: one file cannot be both the output tensors and the layer dump", {"{dir}/x"}, {},
     with_file(networks, "x", "old")},
    {"FvnetOutOverAnInput",
     {TOOL_FVNET, "--bin", "{dir}/cat.bin", "--in", "{dir}/a.t", "--in", "{dir}/b.t", "--out", "{dir}/a.t"},
     kBadInput, "{dir}/a.t: the input tensor read cannot also be the output tensors written", {"{dir}/a.t"}, {},
     networks},
    {"FvnetDumpLinkedToTheStream",
     {TOOL_FVNET, "--bin", "{dir}/cat.bin", "--in", "{dir}/a.t", "--in", "{dir}/b.t", "--dump", "{dir}/link"},
     kBadInput, "the parameter stream read cannot also be the layer dump written", {"{dir}/cat.bin", "{dir}/link"},
     {}, with_link(networks, "link", "{dir}/cat.bin")},
    {"QuantiseOutAndReportOneFile",
     {TOOL_FV_QUANTISE, "--float", FV_MODELS "fv_float_weights.bin", "--out", "{dir}/x", "--report", "{dir}/x"},
     kBadInput, "{dir}/x: one file cannot be both the int16 weight stream and the quantisation report", {"{dir}/x"},
     {}, files({{"x", "old"}})},
    {"QuantiseReportLinkedToTheOut",
     {TOOL_FV_QUANTISE, "--float", FV_MODELS "fv_float_weights.bin", "--out", "{dir}/q", "--report", "{dir}/link"},
     kBadInput, "{dir}/link: the same file as {dir}/q: one file cannot be both", {"{dir}/q"}, {},
     with_link(nothing, "link", "{dir}/q")},
    {"QuantiseReportOverTheFloat",
     {TOOL_FV_QUANTISE, "--float", "{dir}/f.bin", "--out", "{dir}/q", "--report", "{dir}/f.bin"}, kBadInput,
     "{dir}/f.bin: the float weights read cannot also be the quantisation report written", {"{dir}/f.bin", "{dir}/q"},
     {}, float_weights},
    {"QuantiseOutOverTheFloat", {TOOL_FV_QUANTISE, "--float", "{dir}/f.bin", "--out", "{dir}/f.bin"}, kBadInput,
     "{dir}/f.bin: the float weights read cannot also be the int16 weight stream written", {"{dir}/f.bin"}, {},
     float_weights},
    {"SeedOverTheParameterStream",
     {TOOL_FV_STREAM_FUZZ_SEEDS, "{dir}", "{dir}/face_net.mem", FV_MODELS "face_net.generated.weights"}, kBadInput,
     "{dir}/face_net.mem: the parameter stream read cannot also be the fuzz seed written", {"{dir}/face_net.mem"},
     {}, model_cut("face_net.mem", "face_net.param.bin", std::string::npos)},
    {"AccuracyFrameOverTheFloatWeights",
     {TOOL_FV_ACCURACY, "--identities", "2", "--renders", "2", "--save-frames", "{dir}", "--float-weights",
      "{dir}/1000001_1.nv21"},
     kBadInput, "{dir}/1000001_1.nv21: the float weights read cannot also be the frame {dir}/1000001_1.nv21 written",
     {"{dir}/1000001_1.nv21"}, {}, model_cut("1000001_1.nv21", "fv_float_weights.bin", std::string::npos)},
    {"AccuracyFrameLinkedToTheFloatWeights",
     {TOOL_FV_ACCURACY, "--identities", "2", "--renders", "2", "--save-frames", "{dir}", "--float-weights",
      "{dir}/w.bin"},
     kBadInput, "{dir}/w.bin: the float weights read cannot also be the frame {dir}/1000001_1.nv21 written",
     {"{dir}/w.bin"}, {},
     with_link(model_cut("w.bin", "fv_float_weights.bin", std::string::npos), "1000001_1.nv21", "{dir}/w.bin")},
    {"TrainOutAndCheckpointOneFile", fv_train_on_record({"--checkpoint", "{dir}/o"}), kBadInput,
     "{dir}/o: one file cannot be both the float weights and the checkpoint", {"{dir}/o", "{dir}/d.bin"}, {},
     with_file(one_record, "o", "old")},
    {"TrainReportOverTheData",
     fv_train_on_record({"--checkpoint", "{dir}/c", "--report", "{dir}/d.bin"}), kBadInput,
     "{dir}/d.bin: the data set read cannot also be the training report written", {"{dir}/d.bin", "{dir}/c"}, {},
     one_record},
    {"TrainCheckpointLinkedToTheParams",
     {PYTHON3, FV_TRAIN, "--params", "{dir}/p.bin", "--data", "{dir}/d.bin", "--validation-from", "1", "--out",
      "{dir}/o", "--checkpoint", "{dir}/link"},
     kBadInput, "{dir}/link: the same file as {dir}/p.bin: the parameter stream read cannot also be the checkpoint",
     {"{dir}/p.bin", "{dir}/o"}, {},
     with_link([](Scratch& s) { return one_record(s) && model_cut("p.bin", "face_net.param.bin", 2380)(s); }, "link",
               "{dir}/p.bin")},
    {"TrainOutInAMissingFolder", fv_train_on_record({"--checkpoint", "{dir}/c", "--out",
                                           "{dir}/none/o"}),
     kRunFailed, "cannot write {dir}/none/o", {"{dir}/c"}, {}, one_record},
};

// The trainer's inputs named as the standard input it was started without:
// said closed, in the C++ tools' words.
const std::vector<BadInput> kFaceVerifyClosedInput = {
    {"TrainParamsFromAClosedStandardInput",
     {PYTHON3, FV_TRAIN, "--params", "/dev/stdin", "--data", FV_MODELS "face_net.param.bin", "--validation-from", "1",
      "--out", "{dir}/o"},
     kBadInput, "fv_train: argument --params: /dev/stdin: cannot read: it is closed", {"{dir}/o"}, {}, nothing, 0,
     true},
    {"TrainDataFromAClosedStandardInput", fv_train({"--data", "/dev/fd/0", "--checkpoint", "{dir}/c"}), kBadInput,
     "fv_train: argument --data: /dev/fd/0: cannot read: it is closed", {"{dir}/o", "{dir}/c"}, {}, nothing, 0, true},
};

// Joins every table into one list, and each row becomes a test named by row_name. A table left out
// here still compiles, but none of its rows run. GoogleTest refuses a suite with two parameters of
// the same name, so row names must differ across all the tables and not just within one; hence the
// endings such as Folder, Endless and UnknownOption. Names may hold only letters, digits and
// underscores, which is why option names pass through camel_case first.
INSTANTIATE_TEST_SUITE_P(FaceVerify, ToolInputTest,
                         ::testing::ValuesIn(all_rows({kFaceVerifyRows, kFaceVerifyRanges, fv_train_numbers(),
                                                       kFaceVerifyFolders, kFaceVerifyUnknownOptions,
                                                       kFaceVerifyEndless, kFaceVerifyOneFile,
                                                       kFaceVerifyClosedInput})),
                         row_name);

}  // namespace
}  // namespace tool_testing
