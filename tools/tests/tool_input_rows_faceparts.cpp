// Bad inputs of the alignment's and the attributes' tools: the model tools,
// the trainers, the evaluations and the benches.
#include "tools/tests/tool_input_test.h"

namespace tool_testing {
namespace {

using testing_support::write_file;

// {dir}/empty, a file of no bytes.
bool empty_part_file(Scratch& s) { return write_file(s.expand("{dir}/empty"), ""); }

const BadInput kFacePartRows[] = {
    {"FaModelCheckMissingFile", {TOOL_FA_MODEL, "check", "{dir}/none.fam"}, kBadInput, "{dir}/none.fam"},
    {"FaModelChecempty_part_file", {TOOL_FA_MODEL, "check", "{dir}/empty"}, kRunFailed, "{dir}/empty: ", {}, {},
     empty_part_file},
    {"FaModelBadPoints", {TOOL_FA_MODEL, "check", "{dir}/a.fam", "--points", "5"}, kBadInput, "--points is 7 or 28"},
    {"FaModelPlaceholderInMissingFolder", {TOOL_FA_MODEL, "placeholder", "--out", "{dir}/no/p.fam"}, kRunFailed,
     "cannot write {dir}/no/p.fam", {"{dir}/no/p.fam"}},
    {"FarModelCheckMissingFile", {TOOL_FAR_MODEL, "check", "{dir}/none.farm"}, kBadInput, "{dir}/none.farm"},
    {"FarModelChecempty_part_file", {TOOL_FAR_MODEL, "check", "{dir}/empty"}, kRunFailed, "{dir}/empty: ", {}, {},
     empty_part_file},
    {"FarModelPlaceholderBadSeed", {TOOL_FAR_MODEL, "placeholder", "--out", "{dir}/p.farm", "--seed", "x"}, kBadInput,
     "--seed takes 0 to 4294967295: x", {"{dir}/p.farm"}},
    {"FarModelPlaceholderInMissingFolder", {TOOL_FAR_MODEL, "placeholder", "--out", "{dir}/no/p.farm"}, kRunFailed,
     "cannot write {dir}/no/p.farm", {"{dir}/no/p.farm"}},
    {"FaEvalNoFaces", {TOOL_FA_EVAL, "--faces", "0", "--seed", "1"}, kBadInput, "--faces takes 1 to 1000000"},
    {"FaEvalWithoutSeed", {TOOL_FA_EVAL, "--faces", "10"}, kBadInput, "--seed is needed"},
    {"FaEvalPoseReportInMissingFolder", {TOOL_FA_EVAL, "--pose", "--report", "{dir}/no/p.txt"}, kRunFailed,
     "cannot write {dir}/no/p.txt", {"{dir}/no/p.txt"}},
    {"FaTrainBadFaces", {TOOL_FA_TRAIN, "--out", "{dir}/m", "--faces", "x"}, kBadInput,
     "--faces takes 2 to 1000000: x", {"{dir}/m"}},
    {"FaTrainOutIsAFile", {TOOL_FA_TRAIN, "--out", "{dir}/empty"}, kRunFailed, "cannot make the folder {dir}/empty",
     {"{dir}/empty"}, {}, empty_part_file},
    {"FarTrainModelsWithoutOut", {TOOL_FAR_TRAIN, "models", "--faces", "10"}, kBadInput,
     "models needs --out FILE"},
    {"FarTrainNoFaces", {TOOL_FAR_TRAIN, "models", "--faces", "0", "--out", "{dir}/m.farm"}, kBadInput,
     "--faces takes 1 to 100000", {"{dir}/m.farm"}},
    {"FarTrainOutInMissingFolder", {TOOL_FAR_TRAIN, "models", "--out", "{dir}/no/m.farm"}, kRunFailed,
     "cannot write {dir}/no/m.farm", {"{dir}/no/m.farm"}},
    {"FarEvalMissingCheck", {TOOL_FAR_EVAL, "--faces", "2", "--seed", "1", "--check", "{dir}/none.txt"}, kBadInput,
     "{dir}/none.txt"},
    {"FarEvalEmptyCheck", {TOOL_FAR_EVAL, "--faces", "2", "--seed", "1", "--check", "{dir}/empty"}, kBadInput,
     "{dir}/empty: not a table of far_eval's figures", {}, {}, empty_part_file},
    {"FarEvalBadThreads", {TOOL_FAR_EVAL, "--faces", "2", "--seed", "1", "--threads", "0"}, kBadInput,
     "--threads takes 1 to 64"},
    {"FarBenchUnknownOption", {TOOL_FAR_BENCH, "--bogus"}, kBadInput, "unknown option --bogus"},
    {"FaBenchUnknownOption", {TOOL_FA_BENCH, "--bogus"}, kBadInput, "unknown option --bogus"},
};

INSTANTIATE_TEST_SUITE_P(FaceParts, ToolInputTest, ::testing::ValuesIn(kFacePartRows), row_name);

}  // namespace
}  // namespace tool_testing
