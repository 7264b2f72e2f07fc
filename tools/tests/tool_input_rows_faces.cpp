// Bad inputs of the face detector's and the renderer's tools: the shell tool,
// the renderer and the demo, the model tool, the trainer, the evaluations and
// the benches.
#include "tools/tests/tool_input_test.h"

namespace tool_testing {
namespace {

using testing_support::write_file;

// {dir}/NAME holding bytes.
Prepare file(const std::string& name, const std::string& bytes) {
  return [name, bytes](Scratch& s) { return write_file(s.expand("{dir}/" + name), bytes); };
}

// {dir}/flat.pgm, a grey 160 x 120 frame in which the detector finds nothing.
const Prepare kFlatFrame = file("flat.pgm", "P5\n160 120\n255\n" + std::string(160 * 120, '\x50'));
const Prepare kEmptyFile = file("empty", "");
const std::vector<std::string> kSevenPoints = {"10", "10", "20", "10", "30", "10", "40", "10",
                                               "25", "20", "15", "30", "35", "30"};

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

const BadInput kShellRows[] = {
    {"FaceCliUnknownCommand", {TOOL_FACE_CLI, "find", "x.pgm"}, kBadInput, "unknown command find"},
    {"FaceCliDetectMissingImage", {TOOL_FACE_CLI, "detect", "{dir}/none.pgm"}, kBadInput,
     "{dir}/none.pgm: No such file or directory"},
    {"FaceCliDetectEmptyImage", {TOOL_FACE_CLI, "detect", "{dir}/empty"}, kBadInput, "{dir}/empty: the file is empty",
     {}, {}, kEmptyFile},
    {"FaceCliDetectCutShortImage", {TOOL_FACE_CLI, "detect", "{dir}/cut.pgm"}, kBadInput,
     "{dir}/cut.pgm: PGM shorter than its header says", {}, {}, file("cut.pgm", "P5\n64 64\n255\nxyz")},
    {"FaceCliDetectNotAnImage", {TOOL_FACE_CLI, "detect", "{dir}/a.txt"}, kBadInput,
     "{dir}/a.txt: neither PGM (P5) nor PNG", {}, {}, file("a.txt", "a face\n")},
    {"FaceCliDetectBadOptionValue", {TOOL_FACE_CLI, "detect", "{dir}/flat.pgm", "--set", "minFaceSize=abc"},
     kBadInput, "not a whole number: minFaceSize=abc", {}, {}, kFlatFrame},
    {"FaceCliDetectOverlayInMissingFolder",
     {TOOL_FACE_CLI, "detect", "{dir}/flat.pgm", "--overlay", "{dir}/no/boxes.png"}, kRunFailed,
     "cannot write {dir}/no/boxes.png", {"{dir}/no/boxes.png"}, {}, kFlatFrame},
    {"FaceCliTrackMissingFrame", {TOOL_FACE_CLI, "track", "{dir}/flat.pgm", "{dir}/none.pgm"}, kBadInput,
     "{dir}/none.pgm", {}, {}, kFlatFrame},
    {"FaceCliAttrTooFewLandmarks", {TOOL_FACE_CLI, "attr", "{dir}/flat.pgm", "1", "2"}, kBadInput,
     "attr needs an IMAGE and the seven landmarks"},
    {"FaceCliAttrMissingImage", with({TOOL_FACE_CLI, "attr", "{dir}/none.pgm"}, kSevenPoints), kBadInput,
     "{dir}/none.pgm"},
    {"FaceCliAlignBadNumber", {TOOL_FACE_CLI, "align", "{dir}/flat.pgm", "1", "2", "x", "0", "0"}, kBadInput,
     "not a whole number: x"},
    {"FaceCliPoseBadLandmark",
     {TOOL_FACE_CLI, "pose", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "y"}, kBadInput,
     "landmark 6 is not two whole numbers"},
    {"FaceSynthRenderWithoutOut", {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3"}, kBadInput,
     "--out is needed"},
    {"FaceSynthRenderBadSize", {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3", "--size", "7", "--out",
                                "{dir}/a.pgm"},
     kBadInput, "bad value of --size: 7", {"{dir}/a.pgm"}},
    {"FaceSynthRenderMissingValue", {TOOL_FACE_SYNTH, "render", "--identity"}, kBadInput, "missing value of --identity"},
    {"FaceSynthRenderInMissingFolder",
     {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3", "--size", "32", "--out", "{dir}/no/a.pgm"},
     kRunFailed, "cannot write {dir}/no/a.pgm", {"{dir}/no/a.pgm"}},
    {"FaceSynthBatchWithoutLabels",
     {TOOL_FACE_SYNTH, "batch", "--identities", "1..2", "--renders", "0..0", "--size", "32", "--out", "{dir}/b.raw"},
     kBadInput, "--labels are needed", {"{dir}/b.raw"}},
    {"FaceSynthBatchBackwardRange",
     {TOOL_FACE_SYNTH, "batch", "--identities", "5..2", "--renders", "0..0", "--size", "32", "--out", "{dir}/b.raw",
      "--labels", "{dir}/b.tsv"},
     kBadInput, "bad value of --identities: 5..2", {"{dir}/b.raw", "{dir}/b.tsv"}},
    {"FaceSynthSequenceNoFrames",
     {TOOL_FACE_SYNTH, "sequence", "--scene", "4", "--frames", "0", "--frame", "96x64", "--out", "{dir}/seq"},
     kBadInput, "bad value of --frames: 0", {"{dir}/seq"}},
    {"FaceSynthSheetWithoutSize",
     {TOOL_FACE_SYNTH, "sheet", "--identities", "1..2", "--renders", "0..1", "--out", "{dir}/s.png"}, kBadInput,
     "--identities, --renders, --size and --out are needed", {"{dir}/s.png"}},
    {"FaceTrackDemoNoFrames", {TOOL_FACE_TRACK_DEMO, "--frames", "0"}, kBadInput, "--frames takes 1 to 1000"},
    {"FaceTrackDemoUnknownOption", {TOOL_FACE_TRACK_DEMO, "--scenes", "3"}, kBadInput,
     "unknown or incomplete option --scenes"},
};

const BadInput kModelRows[] = {
    {"FdModelCheckMissingFile", {TOOL_FD_MODEL, "check", "{dir}/none.fdm"}, kBadInput, "{dir}/none.fdm"},
    {"FdModelCheckEmptyFile", {TOOL_FD_MODEL, "check", "{dir}/empty"}, kRunFailed, "{dir}/empty: ", {}, {},
     kEmptyFile},
    {"FdModelDumpCutShortFile", {TOOL_FD_MODEL, "dump", "{dir}/cut.fdm"}, kBadInput, "{dir}/cut.fdm: ", {}, {},
     file("cut.fdm", std::string(1000, '\0'))},
    {"FdModelPlaceholderInMissingFolder", {TOOL_FD_MODEL, "placeholder", "--out", "{dir}/no/p.fdm"}, kRunFailed,
     "cannot write {dir}/no/p.fdm", {"{dir}/no/p.fdm"}},
    {"FdModelCombineMissingBase", {TOOL_FD_MODEL, "combine", "--base", "{dir}/none.fdm", "--out", "{dir}/c.fdm"},
     kBadInput, "{dir}/none.fdm", {"{dir}/c.fdm"}},
    {"FdModelCutBadShare", {TOOL_FD_MODEL, "cut", "--share", "0", "{dir}/a.fdm", "--out", "{dir}/c.fdm"}, kBadInput,
     "--share takes a percentage 1 to 100", {"{dir}/c.fdm"}},
};

// The trainers check their command line, their inputs and where they will
// write before they train; the evaluations before they render.
const BadInput kTrainingRows[] = {
    {"FdTrainBadView", {TOOL_FD_TRAIN, "--views", "9", "--out", "{dir}/m.fdm"}, kBadInput,
     "--views takes a number from 1 to 8", {"{dir}/m.fdm"}},
    {"FdTrainMissingBase", {TOOL_FD_TRAIN, "--views", "1", "--base", "{dir}/none.fdm", "--out", "{dir}/m.fdm"},
     kBadInput, "{dir}/none.fdm", {"{dir}/m.fdm"}},
    {"FdTrainCutShortBase", {TOOL_FD_TRAIN, "--views", "1", "--base", "{dir}/cut.fdm", "--out", "{dir}/m.fdm"},
     kBadInput, "{dir}/cut.fdm: ", {"{dir}/m.fdm"}, {}, file("cut.fdm", std::string(1000, '\0'))},
    {"FdTrainOutInMissingFolder", {TOOL_FD_TRAIN, "--views", "1", "--out", "{dir}/no/m.fdm"}, kRunFailed,
     "cannot write {dir}/no/m.fdm", {"{dir}/no/m.fdm"}},
    {"FdTrainWithoutOut", {TOOL_FD_TRAIN, "--views", "1"}, kBadInput, "--views and --out are needed"},
    {"FdEvalBadFrames", {TOOL_FD_EVAL, "--frames", "x"}, kBadInput, "--frames takes 1 to 100000: x"},
    {"FdEvalMissingFloors", {TOOL_FD_EVAL, "--floors", "{dir}/none.txt"}, kBadInput, "{dir}/none.txt"},
    {"FdEvalEmptyFloors", {TOOL_FD_EVAL, "--floors", "{dir}/empty"}, kBadInput,
     "{dir}/empty: needs recall_at_least and false_positives_per_frame_at_most", {}, {}, kEmptyFile},
    {"FdEvalReportInMissingFolder", {TOOL_FD_EVAL, "--no-real", "--report", "{dir}/no/r.txt"}, kRunFailed,
     "cannot write {dir}/no/r.txt", {"{dir}/no/r.txt"}},
    {"FdEvalMissingRealFaces", {TOOL_FD_EVAL, "--real-faces", "{dir}/none.tsv"}, kBadInput, "{dir}/none.tsv"},
    {"FdBoxesBadThreads", {TOOL_FD_BOXES, "--threads", "0"}, kBadInput, "--threads takes a whole number from 1 to 64"},
    {"FdBoxesMissingModel", {TOOL_FD_BOXES, "--model", "{dir}/none.fdm"}, kBadInput, "{dir}/none.fdm"},
    {"FdBoxesEmptyModel", {TOOL_FD_BOXES, "--model", "{dir}/empty"}, kBadInput,
     "{dir}/empty: not a model file of the compiled size", {}, {}, kEmptyFile},
    {"FdTrackEvalBadSequences", {TOOL_FD_TRACK_EVAL, "--sequences", "0"}, kBadInput, "--sequences takes 1 to 10000"},
    {"FdTrackEvalReportInMissingFolder", {TOOL_FD_TRACK_EVAL, "--report", "{dir}/no/r.txt"}, kRunFailed,
     "cannot write {dir}/no/r.txt", {"{dir}/no/r.txt"}},
    {"FaceDetectBenchUnknownOption", {TOOL_FACE_DETECT_BENCH, "--bogus"}, kBadInput, "unknown option --bogus"},
    {"FaceSynthBenchUnknownOption", {TOOL_FACE_SYNTH_BENCH, "--bogus"}, kBadInput, "unknown option --bogus"},
};

INSTANTIATE_TEST_SUITE_P(FaceShell, ToolInputTest, ::testing::ValuesIn(kShellRows), row_name);
INSTANTIATE_TEST_SUITE_P(FaceModels, ToolInputTest, ::testing::ValuesIn(kModelRows), row_name);
INSTANTIATE_TEST_SUITE_P(FaceTraining, ToolInputTest, ::testing::ValuesIn(kTrainingRows), row_name);

}  // namespace
}  // namespace tool_testing
