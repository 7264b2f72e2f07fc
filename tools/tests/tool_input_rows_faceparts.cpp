// Bad inputs of the alignment's and the attributes' tools: the model tools,
// the trainers, the evaluations and the benches.
#include "tools/tests/tool_input_test.h"

#include <unistd.h>

namespace tool_testing {
namespace {

using testing_support::write_file;

// {dir}/empty, a file of no bytes.
bool empty_part_file(Scratch& s) { return write_file(s.expand("{dir}/empty"), ""); }

// {dir}/zero, a link to the endless /dev/zero.
bool link_to_zero(Scratch& s) { return ::symlink("/dev/zero", s.expand("{dir}/zero").c_str()) == 0; }

// fa_train's pair in {dir} as one file under both names: the 28-landmark
// name a symbolic link to the 7-landmark file, or a link to a 7-landmark
// file not there yet. The models are the trainer's own files, so a link at
// either name is refused as a link. (Hard links of one another are each
// renamed over: tools/tests/tool_set_folder_test.cpp.)
bool pair_by_link(Scratch& s) {
  // The file has to be written before the link is made: && stops at the first failure, so false
  // means the scene is incomplete. The link's target is a bare name, which the system resolves
  // from the folder holding the link, so both names end at {dir}/face_align7.fam and its bytes
  // "old pair". symlink fails if face_align28.fam already exists, so this needs a fresh scratch
  // folder.
  return write_file(s.expand("{dir}/face_align7.fam"), "old pair") &&
         ::symlink("face_align7.fam", s.expand("{dir}/face_align28.fam").c_str()) == 0;
}
bool pair_by_dangling_link(Scratch& s) {
  // symlink never looks at its target, so this succeeds although face_align7.fam is missing.
  // Writing that file first would turn this scene into the one of pair_by_link.
  return ::symlink("face_align7.fam", s.expand("{dir}/face_align28.fam").c_str()) == 0;
}

// Both names are listed for either scene, since a write through the link would show at the
// 7-landmark name and a replacement of the link at the 28-landmark one. In pair_by_link the second
// path starts with old bytes, in pair_by_dangling_link it starts absent. This list and the strings
// below must stay above kFacePartRows: globals of one source file are built from top to bottom,
// and the table copies them while it is being built.
const std::vector<std::string> kFaTrainPair = {"{dir}/face_align28.fam", "{dir}/face_align7.fam"};
// One text serves both link rows, because the refusal depends on the link at face_align28.fam and
// not on whether its target exists. The adjacent literals join into a single string, so the space
// that ends the first of them is part of the expected message. {dir} stands for the scratch
// folder, which is not known until a test runs.
const std::string kFaTrainModelIsALink =
    "cannot write {dir}/face_align28.fam: a symbolic link is there, where the tool writes a file of its own; left as "
    "it is";

// 2 to the 32nd, one more than the largest 32-bit unsigned value, 4294967295. A parser that cut
// the number to 32 bits would read 0, which is inside the range of the seeds tested with it (their
// value below the range is -1), and the bad input would pass unnoticed.
const std::string kFacePartAboveUint32 = "4294967296";
// 2 to the 64th, one more than 18446744073709551615. No 64-bit integer can hold it, so the bounds
// are kept as text and go onto the command line digit for digit. Reading it with wrap-around would
// again give the acceptable seed 0.
const std::string kFacePartAboveUint64 = "18446744073709551616";

// The fields of a plain row are the test's name, the command line, the expected exit, text
// expected in the message, the paths the run must leave as they were, the environment and the
// preparation. A range row gives the nearest values outside the range: --points 6 and 29 enclose 7
// to 28. In the held-out row, 899101 to 1000102 are 101002 identities, the sum of the options'
// 100000, 2 and 1000. FaTrainOutInMissingFolder lists {dir}/no, not the model, so that a parent
// folder made on the way would show too.
const std::vector<BadInput> kFacePartRows = all_rows({
    {
        {"FaModelCheckMissingFile", {TOOL_FA_MODEL, "check", "{dir}/none.fam"}, kBadInput, "{dir}/none.fam"},
        // The checker judges an empty file as it judges a short one.
        {"FaModelCheckEmptyFile", {TOOL_FA_MODEL, "check", "{dir}/empty"}, kRunFailed,
         "{dir}/empty: frontal shape model mean: truncated", {}, {}, empty_part_file},
        {"FaModelUnknownOption", {TOOL_FA_MODEL, "check", "{dir}/a.fam", "--bogus"}, kBadInput,
         "unknown option --bogus"},
        {"FaModelPlaceholderInMissingFolder", {TOOL_FA_MODEL, "placeholder", "--out", "{dir}/no/p.fam"}, kRunFailed,
         "cannot write {dir}/no/p.fam", {"{dir}/no/p.fam"}},
        {"FarModelCheckMissingFile", {TOOL_FAR_MODEL, "check", "{dir}/none.farm"}, kBadInput, "{dir}/none.farm"},
        {"FarModelCheckEmptyFile", {TOOL_FAR_MODEL, "check", "{dir}/empty"}, kRunFailed,
         "{dir}/empty: occlusion: count cut short", {}, {}, empty_part_file},
        {"FarModelUnknownOption", {TOOL_FAR_MODEL, "--bogus", "check", "{dir}/a.farm"}, kBadInput,
         "unknown option --bogus"},
        {"FarModelPlaceholderBadSeed", {TOOL_FAR_MODEL, "placeholder", "--out", "{dir}/p.farm", "--seed", "x"},
         kBadInput, "--seed: \"x\" is not", {"{dir}/p.farm"}},
        {"FarModelPlaceholderInMissingFolder", {TOOL_FAR_MODEL, "placeholder", "--out", "{dir}/no/p.farm"},
         kRunFailed, "cannot write {dir}/no/p.farm", {"{dir}/no/p.farm"}},

        {"FaEvalWithoutSeed", {TOOL_FA_EVAL, "--faces", "10"}, kBadInput, "--seed is needed"},
        {"FaEvalUnknownOption", {TOOL_FA_EVAL, "--faces", "10", "--bogus"}, kBadInput, "unknown option --bogus"},
        {"FaEvalStrayArgument", {TOOL_FA_EVAL, "--faces", "10", "--seed", "1", "40"}, kBadInput,
         "unexpected argument 40"},
        {"FaEvalPoseUnknownOption", {TOOL_FA_EVAL, "--pose", "--bogus"}, kBadInput, "unknown option --bogus"},
        {"FaEvalPoseReportInMissingFolder", {TOOL_FA_EVAL, "--pose", "--report", "{dir}/no/p.txt"}, kRunFailed,
         "cannot write {dir}/no/p.txt", {"{dir}/no/p.txt"}},
        // A folder in the report's place is found before the run, not after it.
        {"FaEvalPoseReportAFolder", {TOOL_FA_EVAL, "--pose", "--report", "{dir}"}, kRunFailed,
         "cannot write {dir}: Is a directory"},
        {"FaTrainUnknownOption", {TOOL_FA_TRAIN, "--out", "{dir}", "--bogus"}, kBadInput, "unknown option --bogus"},
        {"FaTrainBadFaces", {TOOL_FA_TRAIN, "--out", "{dir}/m", "--faces", "x"}, kBadInput,
         "--faces: \"x\" is not 2 to 100000", {"{dir}/m"}},
        {"FaTrainOutIsAFile", {TOOL_FA_TRAIN, "--out", "{dir}/empty"}, kRunFailed,
         "cannot write {dir}/empty/.written-by-fa_train.lock: Not a directory", {"{dir}/empty"}, {}, empty_part_file},
        // The folder is not made with its parents: a mistyped path fails
        // before the training, not after it.
        {"FaTrainOutInMissingFolder", {TOOL_FA_TRAIN, "--out", "{dir}/no/m"}, kRunFailed,
         "cannot write {dir}/no/m/face_align28.fam", {"{dir}/no"}},
        {"FaTrainRendersReachingTheHeldOutIdentities",
         {TOOL_FA_TRAIN, "--out", "{dir}", "--seed", "999", "--faces", "100000", "--half", "2", "--free", "1000"},
         kBadInput, "would run from identity 899101 to 1000102, into the held-out ones"},
        {"FarTrainUnknownCommand", {TOOL_FAR_TRAIN, "mdoels", "--out", "{dir}/m.farm"}, kBadInput,
         "unknown command mdoels", {"{dir}/m.farm"}},
        {"FarTrainOptionBeforeTheCommand", {TOOL_FAR_TRAIN, "--faces", "10", "models"}, kBadInput,
         "a command comes first"},
        {"FarTrainUnknownOption", {TOOL_FAR_TRAIN, "models", "--out", "{dir}/m.farm", "--bogus"}, kBadInput,
         "unknown option --bogus", {"{dir}/m.farm"}},
        {"FarTrainThreadsAreForModelsOnly", {TOOL_FAR_TRAIN, "shapes", "--threads", "2"}, kBadInput,
         "unknown option --threads"},
        {"FarTrainModelsWithoutOut", {TOOL_FAR_TRAIN, "models", "--faces", "10"}, kBadInput,
         "models needs --out FILE"},
        {"FarTrainOutInMissingFolder", {TOOL_FAR_TRAIN, "models", "--out", "{dir}/no/m.farm"}, kRunFailed,
         "cannot write {dir}/no/m.farm", {"{dir}/no/m.farm"}},
        {"FarEvalMissingCheck", {TOOL_FAR_EVAL, "--faces", "2", "--seed", "1", "--check", "{dir}/none.txt"},
         kBadInput, "{dir}/none.txt"},
        {"FarEvalEmptyCheck", {TOOL_FAR_EVAL, "--faces", "2", "--seed", "1", "--check", "{dir}/empty"}, kBadInput,
         "{dir}/empty: not a table of far_eval's figures", {}, {}, empty_part_file},
        {"FarEvalStrayArgument", {TOOL_FAR_EVAL, "--faces", "2", "--seed", "1", "guard.txt"}, kBadInput,
         "unexpected argument guard.txt"},
        {"FarEvalUnknownOption", {TOOL_FAR_EVAL, "--faces", "2", "--seed", "1", "--bogus"}, kBadInput,
         "unknown option --bogus"},
        {"FarBenchUnknownOption", {TOOL_FAR_BENCH, "--bogus"}, kBadInput, "unknown option --bogus"},
        {"FaBenchUnknownOption", {TOOL_FA_BENCH, "--bogus"}, kBadInput, "unknown option --bogus"},
        // The two models are written together or not at all: one file
        // under both names would end the run with one of them lost.
        {"FaTrainPairOneFileByLink", {TOOL_FA_TRAIN, "--out", "{dir}"}, kRunFailed, kFaTrainModelIsALink,
         kFaTrainPair, {}, pair_by_link},
        {"FaTrainPairOneNewFileByLink", {TOOL_FA_TRAIN, "--out", "{dir}"}, kRunFailed, kFaTrainModelIsALink,
         kFaTrainPair, {}, pair_by_dangling_link},
    },
    // Each file read is read no further than its format's largest size.
    {
        endless_input("FaModelCheckEndless", {TOOL_FA_MODEL, "check", "{zero}"}, kBadInput,
                      "/dev/zero: more than 782637 bytes, larger than any 28-landmark alignment model can be"),
        endless_input("FaModelCheckEndlessSeven", {TOOL_FA_MODEL, "check", "{zero}", "--points", "7"}, kBadInput,
                      "/dev/zero: more than 197821 bytes, larger than any 7-landmark alignment model can be"),
        endless_input("FaModelCheckLinkToEndless", {TOOL_FA_MODEL, "check", "{dir}/zero"}, kBadInput,
                      "{dir}/zero: more than 782637 bytes", {}, link_to_zero),
        endless_input("FarModelCheckEndless", {TOOL_FAR_MODEL, "check", "{zero}"}, kBadInput,
                      "/dev/zero: more than 249756 bytes, larger than any attribute models file can be"),
        endless_input("FarEvalCheckEndless", {TOOL_FAR_EVAL, "--faces", "1", "--seed", "1", "--check", "{zero}"},
                      kBadInput, "/dev/zero: more than 65536 bytes, larger than any far_eval table can be"),
        endless_input("FarEvalCheckLinkToEndless",
                      {TOOL_FAR_EVAL, "--faces", "1", "--seed", "1", "--check", "{dir}/zero"}, kBadInput,
                      "{dir}/zero: more than 65536 bytes", {}, link_to_zero),
    },
    beyond_range({
        {"FaModelPoints", {TOOL_FA_MODEL, "check", "{dir}/a.fam", "--points", "{value}"}, "--points", "6", "29"},
        {"FarModelSeed", {TOOL_FAR_MODEL, "placeholder", "--out", "{dir}/p.farm", "--seed", "{value}"}, "--seed",
         "-1", kFacePartAboveUint32, {"{dir}/p.farm"}},
        {"FaEvalFaces", {TOOL_FA_EVAL, "--faces", "{value}", "--seed", "1"}, "--faces", "0", "80001"},
        {"FaEvalSeed", {TOOL_FA_EVAL, "--faces", "1", "--seed", "{value}"}, "--seed", "-1", kFacePartAboveUint64},
        {"FaEvalThreads", {TOOL_FA_EVAL, "--faces", "1", "--seed", "1", "--threads", "{value}"}, "--threads", "0",
         "65"},
        {"FaEvalPoseFaces", {TOOL_FA_EVAL, "--pose", "--faces", "{value}"}, "--faces", "0", "1000001"},
        {"FaEvalPoseSeed", {TOOL_FA_EVAL, "--pose", "--seed", "{value}"}, "--seed", "-1", kFacePartAboveUint64},
        {"FaTrainFaces", {TOOL_FA_TRAIN, "--out", "{dir}/m", "--faces", "{value}"}, "--faces", "1",
         "100001", {"{dir}/m"}},
        {"FaTrainHalf", {TOOL_FA_TRAIN, "--out", "{dir}/m", "--half", "{value}"}, "--half", "1", "100001",
         {"{dir}/m"}},
        {"FaTrainFree", {TOOL_FA_TRAIN, "--out", "{dir}/m", "--free", "{value}"}, "--free", "-1",
         "100001", {"{dir}/m"}},
        {"FaTrainThreads", {TOOL_FA_TRAIN, "--out", "{dir}/m", "--threads", "{value}"}, "--threads", "0",
         "65", {"{dir}/m"}},
        {"FaTrainStages", {TOOL_FA_TRAIN, "--out", "{dir}/m", "--stages", "{value}"}, "--stages", "0", "7",
         {"{dir}/m"}},
        {"FaTrainSize", {TOOL_FA_TRAIN, "--out", "{dir}/m", "--size", "{value}"}, "--size", "63", "1025",
         {"{dir}/m"}},
        {"FaTrainSeed", {TOOL_FA_TRAIN, "--out", "{dir}/m", "--seed", "{value}"}, "--seed", "-1",
         kFacePartAboveUint64, {"{dir}/m"}},
        {"FarTrainFaces", {TOOL_FAR_TRAIN, "models", "--out", "{dir}/m.farm", "--faces", "{value}"}, "--faces", "0",
         "100001", {"{dir}/m.farm"}},
        {"FarTrainSeed", {TOOL_FAR_TRAIN, "shapes", "--seed", "{value}"}, "--seed", "-1", kFacePartAboveUint32},
        {"FarTrainThreads", {TOOL_FAR_TRAIN, "models", "--out", "{dir}/m.farm", "--threads", "{value}"}, "--threads",
         "0", "65", {"{dir}/m.farm"}},
        {"FarEvalFaces", {TOOL_FAR_EVAL, "--faces", "{value}", "--seed", "1"}, "--faces", "0", "100001"},
        {"FarEvalSeed", {TOOL_FAR_EVAL, "--faces", "1", "--seed", "{value}"}, "--seed", "-1", kFacePartAboveUint32},
        {"FarEvalThreads", {TOOL_FAR_EVAL, "--faces", "1", "--seed", "1", "--threads", "{value}"}, "--threads", "0",
         "65"},
    }),
    {
        folder_for_file("FaModelCheckFolder", {TOOL_FA_MODEL, "check", "{folder}"}),
        folder_for_file("FarModelCheckFolder", {TOOL_FAR_MODEL, "check", "{folder}"}),
        folder_for_file("FarEvalCheckFolder", {TOOL_FAR_EVAL, "--faces", "1", "--seed", "1", "--check", "{folder}"}),
    },
});

// The first argument becomes the front of each test's full name, as in FaceParts/ToolInputTest,
// and must differ from the other prefixes used with this fixture in one program. row_name supplies
// the end of the name. GoogleTest accepts only letters, digits and underscores there, and no name
// twice, so a new row needs a name of its own across all four groups of the table.
INSTANTIATE_TEST_SUITE_P(FaceParts, ToolInputTest, ::testing::ValuesIn(kFacePartRows), row_name);

}  // namespace
}  // namespace tool_testing
