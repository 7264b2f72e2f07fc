// Bad inputs of the face detector's and the renderer's tools: the shell tool,
// the renderer and the demo, the model tool, the trainer, the evaluations and
// the benches.
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/tests/tool_input_test.h"

namespace tool_testing {
namespace {

using testing_support::write_file;

// {dir}/NAME holding bytes.
Prepare faces_file(const std::string& name, const std::string& bytes) {
  // The lambda holds copies of both strings, because it is stored in global tables and called long
  // after faces_file has returned; references would dangle. The path is expanded at the call, when
  // the scratch folder is known. Only the path goes through expand, so braces in the bytes reach
  // the file unchanged.
  return [name, bytes](Scratch& s) { return write_file(s.expand("{dir}/" + name), bytes); };
}

// A PNG of a few dozen bytes whose header claims a picture of 60000 x 60000,
// which decoded would take gigabytes.
std::string hugePngHeader() {
  // The checksum PNG puts after each chunk, worked out bit by bit without a table, which is enough
  // for chunks of a few bytes. It has to be right, or a reader could refuse the picture for a
  // damaged chunk and the test would never reach the size check.
  auto crc32 = [](const std::string& bytes) {
    // Starting from all ones makes leading zero bytes count; from 0 they would leave the sum
    // unchanged.
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
      // The loop reads the byte as unsigned char for this line's sake. Where char is signed, the
      // 0xEA in the size 60000 would widen to 0xFFFFFFEA and flip the upper 24 bits of c as well.
      c ^= b;
      // 0u - (c & 1u) is all ones when the low bit is set and 0 otherwise, so the constant is
      // applied only when a 1 is shifted out. For example, c = 2 becomes 1, and c = 1 becomes
      // 0xEDB88320. The arithmetic must stay unsigned for the subtraction to wrap as intended.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  // PNG stores its numbers with the highest byte first. Shifting gives that order on any machine:
  // 60000 is 0x0000EA60 and becomes the bytes 00 00 EA 60.
  auto be32 = [](uint32_t v) {
    // The braces pick the constructor that takes a list of characters, so the result has four
    // bytes even when some are zero. The casts are required, since a braced list does not allow
    // narrowing from uint32_t.
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    // The length counts the data alone, while the checksum covers the type and the data. A chunk
    // is therefore 12 bytes longer than its data: IHDR with 13 bytes takes 25, and the empty IEND
    // takes 12.
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32(type + data));
  };
  // The length 5 must be given, because the literal holds zero bytes: without it the string would
  // end after \x08, and the header would have 9 bytes in place of 13. The five bytes say 8 bits a
  // sample, grey, the standard compression and filter, and no interlacing. At one byte a pixel,
  // 60000 x 60000 is 3.6 billion bytes.
  const std::string ihdr = be32(60000) + be32(60000) + std::string("\x08\x00\x00\x00\x00", 5);
  // One stored deflate block of a row's filter byte: far too little for the picture.
  const std::string idat("\x78\x01\x01\x01\x00\xFE\xFF\x00\x00\x01\x00\x01", 12);
  // IHDR has to be the first chunk and IEND the last. The whole file is 8 + 25 + 24 + 12 = 69
  // bytes.
  return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// {dir}/flat.pgm, a grey 160 x 120 frame in which the detector finds nothing.
const Prepare kFacesFlatFrame = faces_file("flat.pgm", "P5\n160 120\n255\n" + std::string(160 * 120, '\x50'));
// A file that exists and holds nothing, as opposed to the none.* names, which are never made. The
// rows expect different answers to it: face_cli calls it a bad input, while fd_model check reports
// a failed run.
const Prepare kFacesEmptyFile = faces_file("empty", "");
// {dir}/a.fdm, a model file that passes its check.
bool faces_model(Scratch& s) { return run_quietly(s, {TOOL_FD_MODEL, "placeholder", "--out", "{dir}/a.fdm"}); }

// Fourteen arguments, X before Y for each of seven points: (10,10), (20,10), (30,10), (40,10),
// (25,20), (15,30) and (35,30). They are valid numbers, so a row that uses them fails for its
// image and not for its landmarks.
const std::vector<std::string> kFacesSevenPoints = {"10", "10", "20", "10", "30", "10", "40", "10",
                                               "25", "20", "15", "30", "35", "30"};

// Joins two pieces of a command line, in order. Placeholders such as {value} and {folder} pass
// through as plain text and are filled in later.
std::vector<std::string> faces_with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  // head is the function's own copy, so a list passed in by name is not changed. faceSynthRanges
  // depends on this when it extends the same render list again and again.
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The seven landmarks with the first X spelled {value}.
std::vector<std::string> facesPointsWithValue() {
  std::vector<std::string> points = kFacesSevenPoints;
  // Index 0 is the X of the first landmark, which the tools' messages call X0. The other thirteen
  // numbers stay valid, so the refusal can only concern this one.
  points[0] = "{value}";
  return points;
}

// The expected text may be just a part of the message. Rows that test an option after the image
// prepare flat.pgm, so that a missing image is not what fails. The attr row with two numbers and
// the align row with a bad WIDTH prepare none: there the arguments are judged before the image is
// opened. The range 0..18446744073709551615 has 2 to the 64th members, a count that wraps to 0 in
// 64 bits, so a plain product of the counts would look small. cut.pgm promises 64 x 64 = 4096
// bytes and holds 3.
const std::vector<BadInput> kFaceShellRows = {
    {"FaceCliUnknownCommand", {TOOL_FACE_CLI, "find", "x.pgm"}, kBadInput, "unknown command find"},
    {"FaceCliDetectUnknownOption", {TOOL_FACE_CLI, "detect", "{dir}/flat.pgm", "--bogus"}, kBadInput,
     "unknown option --bogus", {}, {}, kFacesFlatFrame},
    {"FaceCliDetectMissingImage", {TOOL_FACE_CLI, "detect", "{dir}/none.pgm"}, kBadInput,
     "{dir}/none.pgm: No such file or directory"},
    {"FaceCliDetectEmptyImage", {TOOL_FACE_CLI, "detect", "{dir}/empty"}, kBadInput, "{dir}/empty: empty", {}, {},
     kFacesEmptyFile},
    {"FaceCliDetectCutShortImage", {TOOL_FACE_CLI, "detect", "{dir}/cut.pgm"}, kBadInput,
     "{dir}/cut.pgm: PGM shorter than its header says", {}, {}, faces_file("cut.pgm", "P5\n64 64\n255\nxyz")},
    {"FaceCliDetectNotAnImage", {TOOL_FACE_CLI, "detect", "{dir}/a.txt"}, kBadInput,
     "{dir}/a.txt: neither PGM (P5), PPM (P6) nor PNG", {}, {}, faces_file("a.txt", "a face\n")},
    {"FaceCliDetectBadOptionValue", {TOOL_FACE_CLI, "detect", "{dir}/flat.pgm", "--set", "minFaceSize=abc"},
     kBadInput, "--set minFaceSize: \"abc\" is not 20 to 8192", {}, {}, kFacesFlatFrame},
    {"FaceCliDetectSmallestFaceAboveLargest",
     {TOOL_FACE_CLI, "detect", "{dir}/flat.pgm", "--set", "minFaceSize=300", "--set", "maxFaceSize=200"}, kBadInput,
     "--set minFaceSize 300 is larger than maxFaceSize 200", {}, {}, kFacesFlatFrame},
    {"FaceCliTrackHeldLongerThanRemembered", {TOOL_FACE_CLI, "track", "{dir}/flat.pgm", "--set", "lostHoldCount=4"},
     kBadInput, "--set lostHoldCount 4 is larger than lostRetryCount 3", {}, {}, kFacesFlatFrame},
    {"FaceCliDetectExtWithoutDirections", {TOOL_FACE_CLI, "detect", "{dir}/flat.pgm", "--ext", "20"}, kBadInput,
     "--ext needs MINSIZE and DIRECTIONS", {}, {}, kFacesFlatFrame},
    {"FaceCliDetectOverlayInMissingFolder",
     {TOOL_FACE_CLI, "detect", "{dir}/flat.pgm", "--overlay", "{dir}/no/boxes.png"}, kRunFailed,
     "cannot write {dir}/no/boxes.png", {"{dir}/no/boxes.png"}, {}, kFacesFlatFrame},
    // A picture the detector's image check would refuse.
    {"FaceCliDetectImageTooSmall", {TOOL_FACE_CLI, "detect", "{dir}/small.pgm"}, kBadInput,
     "{dir}/small.pgm: 40 x 64 pixels; the detector takes 64 to 8192 a side", {}, {},
     faces_file("small.pgm", "P5\n40 64\n255\n" + std::string(40 * 64, 'x'))},
    {"FaceCliTrackMissingFrame", {TOOL_FACE_CLI, "track", "{dir}/flat.pgm", "{dir}/none.pgm"}, kBadInput,
     "{dir}/none.pgm", {}, {}, kFacesFlatFrame},
    {"FaceCliAttrTooFewLandmarks", {TOOL_FACE_CLI, "attr", "{dir}/flat.pgm", "1", "2"}, kBadInput,
     "attr needs an IMAGE and the seven landmarks"},
    {"FaceCliAttrMissingImage", faces_with({TOOL_FACE_CLI, "attr", "{dir}/none.pgm"}, kFacesSevenPoints), kBadInput,
     "{dir}/none.pgm"},
    {"FaceCliAlignBadNumber", {TOOL_FACE_CLI, "align", "{dir}/flat.pgm", "1", "2", "x", "0", "0"}, kBadInput,
     "WIDTH: \"x\" is not 1 to 16383"},
    {"FaceCliPoseBadLandmark",
     {TOOL_FACE_CLI, "pose", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "y"}, kBadInput,
     "landmark 6 is not two whole numbers"},
    // Seven points in one place give the solver nothing to solve.
    {"FaceCliPoseDegenerateLandmarks",
     {TOOL_FACE_CLI, "pose", "5", "5", "5", "5", "5", "5", "5", "5", "5", "5", "5", "5", "5", "5"}, kRunFailed,
     "FaSolvePose failed with"},
    {"FaceSynthRenderWithoutOut", {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3"}, kBadInput,
     "--out is needed"},
    {"FaceSynthRenderOddSize", {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3", "--size", "127", "--out",
                                "{dir}/a.pgm"},
     kBadInput, "--size: \"127\" is not even", {"{dir}/a.pgm"}},
    {"FaceSynthRenderMissingValue", {TOOL_FACE_SYNTH, "render", "--identity"}, kBadInput, "--identity needs a value"},
    {"FaceSynthRenderUnknownOption", {TOOL_FACE_SYNTH, "render", "--frobnicate", "1"}, kBadInput,
     "unknown option --frobnicate"},
    {"FaceSynthRenderInMissingFolder",
     {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3", "--size", "32", "--out", "{dir}/no/a.pgm"},
     kRunFailed, "cannot write {dir}/no/a.pgm", {"{dir}/no/a.pgm"}},
    // A run that cannot write one of its outputs writes none of them.
    {"FaceSynthRenderLabelsInMissingFolder",
     {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3", "--size", "32", "--out", "{dir}/x.png", "--format",
      "png", "--labels", "{dir}/no/l.tsv"},
     kRunFailed, "cannot write {dir}/no/l.tsv", {"{dir}/x.png", "{dir}/no/l.tsv"}},
    {"FaceSynthRenderMaskInMissingFolder",
     {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3", "--size", "32", "--out", "{dir}/x.pgm", "--mask",
      "{dir}/no/m.pgm"},
     kRunFailed, "cannot write {dir}/no/m.pgm", {"{dir}/x.pgm"}},
    {"FaceSynthBatchLabelsInMissingFolder",
     {TOOL_FACE_SYNTH, "batch", "--identities", "1..2", "--renders", "0..0", "--size", "32", "--out", "{dir}/b.raw",
      "--labels", "{dir}/no/b.tsv"},
     kRunFailed, "cannot write {dir}/no/b.tsv", {"{dir}/b.raw"}},
    {"FaceSynthBatchWithoutLabels",
     {TOOL_FACE_SYNTH, "batch", "--identities", "1..2", "--renders", "0..0", "--size", "32", "--out", "{dir}/b.raw"},
     kBadInput, "--labels are needed", {"{dir}/b.raw"}},
    {"FaceSynthBatchBackwardRange",
     {TOOL_FACE_SYNTH, "batch", "--identities", "5..2", "--renders", "0..0", "--size", "32", "--out", "{dir}/b.raw",
      "--labels", "{dir}/b.tsv"},
     kBadInput, "--identities: \"5..2\" is not", {"{dir}/b.raw", "{dir}/b.tsv"}},
    {"FaceSynthBatchTooLarge",
     {TOOL_FACE_SYNTH, "batch", "--identities", "0..18446744073709551615", "--renders", "0..0", "--size", "32", "--out",
      "{dir}/b.raw", "--labels", "{dir}/b.tsv"},
     kBadInput, "at most ten million crops a batch", {"{dir}/b.raw", "{dir}/b.tsv"}},
    {"FaceSynthSheetWithoutSize",
     {TOOL_FACE_SYNTH, "sheet", "--identities", "1..2", "--renders", "0..1", "--out", "{dir}/s.png"}, kBadInput,
     "--identities, --renders, --size and --out are needed", {"{dir}/s.png"}},
    {"FaceSynthSheetTooLarge",
     {TOOL_FACE_SYNTH, "sheet", "--identities", "0..18446744073709551615", "--renders", "0..1", "--size", "32", "--out",
      "{dir}/s.png"},
     kBadInput, "the sheet is too large", {"{dir}/s.png"}},
    {"FaceSynthSequenceTooLong",
     {TOOL_FACE_SYNTH, "sequence", "--scene", "4", "--frames", "200", "--frame", "8192x8192", "--out", "{dir}/seq"},
     kBadInput, "the sequence is too long", {"{dir}/seq"}},
    // The folder of the frames is made; the folders above it are not.
    {"FaceSynthSequenceInMissingFolder",
     {TOOL_FACE_SYNTH, "sequence", "--scene", "4", "--frames", "1", "--frame", "96x64", "--out", "{dir}/no/seq"},
     kRunFailed, "cannot make the folder {dir}/no/seq", {"{dir}/no"}},
    {"FaceTrackDemoUnknownOption", {TOOL_FACE_TRACK_DEMO, "--scenes", "3"}, kBadInput, "unknown option --scenes"},
};

// In each command {folder} stands where a file is expected, and the other arguments are valid, so
// that the folder is what the tool stumbles on. The track row needs a real first frame for the run
// to get as far as its second. folder_for_file takes the guarded paths third and the preparation
// last.
const std::vector<BadInput> kFaceShellFolders = {
    folder_for_file("FaceCliDetectFolder", {TOOL_FACE_CLI, "detect", "{folder}"}),
    folder_for_file("FaceCliTrackFolder", {TOOL_FACE_CLI, "track", "{dir}/flat.pgm", "{folder}"}, {}, kFacesFlatFrame),
    folder_for_file("FaceCliAlignFolder", {TOOL_FACE_CLI, "align", "{folder}", "1", "2", "30", "0", "0"}),
    folder_for_file("FaceCliAttrFolder", faces_with({TOOL_FACE_CLI, "attr", "{folder}"}, kFacesSevenPoints)),
};

// Every field --set checks, just beyond the detector's bounds at either end.
std::vector<Range> faceCliSetRanges() {
  // below and above are the nearest values on either side of the accepted range, not its ends. For
  // minFaceSize, 19 and 8193 mean that 20 to 8192 is accepted, the same range the "abc" row above
  // expects in its message. When a bound of the detector moves, both the pair here and any such
  // message have to follow.
  const struct {
    const char* name;
    const char *below, *above;
  } fields[] = {
      {"workMode", "-1", "2"},         {"threadNum", "0", "5"},        {"maxFaceNum", "0", "1025"},
      {"minFaceSize", "19", "8193"},   {"maxFaceSize", "19", "8193"},  {"directions", "0", "16"},
      {"angleFrontal", "-1", "3"},     {"angleHalfProfile", "-1", "3"}, {"angleFullProfile", "-1", "3"},
      {"detectDensity", "2", "10"},    {"scoreThreshold", "-1", "1001"}, {"detectInterval", "-1", "51"},
      {"trackDensity", "2", "11"},     {"lostRetryCount", "-1", "11"}, {"lostHoldCount", "-1", "11"},
      {"holdPositionRate", "-1", "21"}, {"holdSizeRate", "-1", "31"},  {"swapFaceRate", "-1", "301"},
      {"guessFaceDirection", "-1", "2"},
  };
  std::vector<Range> ranges;
  for (const auto& f : fields) {
    // A copy, since the next line changes a letter and the field's name is a string literal.
    // f.name itself keeps its spelling for the command line.
    std::string name = f.name;
    // Raises the first letter so that the test's name reads well: workMode gives
    // FaceCliSetWorkMode. The sum holds for a lower-case ASCII letter only ('w' 119 - 97 + 65 =
    // 87, 'W'), so a new field must start with one.
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    // {value} is here only part of an argument: with -1 the tool gets workMode=-1. The third
    // field, "--set workMode", is the name under which the message reports the value. The flat
    // frame is prepared so that the image is in order and the setting alone is at fault.
    ranges.push_back({"FaceCliSet" + name,
                      {TOOL_FACE_CLI, "detect", "{dir}/flat.pgm", "--set", std::string(f.name) + "={value}"},
                      std::string("--set ") + f.name, f.below, f.above, {}, {}, kFacesFlatFrame});
  }
  // Nineteen fields give nineteen ranges, each with two bad values. A field added to the table
  // above needs no other change here.
  return ranges;
}

// The third field is the name the message uses: an option, or the capitals of an operand such as
// WIDTH. X and Y are tried one step outside a signed 32-bit number. ROLL is not symmetric: -180 is
// refused and 181 is the first value above, so half a turn is written only as 180. The scene's
// upper value, 1099511627777, is 2 to the 40th plus 1. The align rows prepare no image, because
// their numbers are checked before it is read.
const std::vector<Range> kFaceShellRanges = {
    {"FaceCliExtMinSize", {TOOL_FACE_CLI, "detect", "{dir}/flat.pgm", "--ext", "{value}", "15"}, "--ext MINSIZE", "19",
     "8193", {}, {}, kFacesFlatFrame},
    {"FaceCliExtDirections", {TOOL_FACE_CLI, "detect", "{dir}/flat.pgm", "--ext", "20", "{value}"},
     "--ext DIRECTIONS", "0", "16", {}, {}, kFacesFlatFrame},
    {"FaceCliAlignX", {TOOL_FACE_CLI, "align", "{dir}/flat.pgm", "{value}", "2", "30", "0", "0"}, "X", "-2147483649",
     "2147483648"},
    {"FaceCliAlignY", {TOOL_FACE_CLI, "align", "{dir}/flat.pgm", "1", "{value}", "30", "0", "0"}, "Y", "-2147483649",
     "2147483648"},
    {"FaceCliAlignWidth", {TOOL_FACE_CLI, "align", "{dir}/flat.pgm", "1", "2", "{value}", "0", "0"}, "WIDTH", "0",
     "16384"},
    {"FaceCliAlignYaw", {TOOL_FACE_CLI, "align", "{dir}/flat.pgm", "1", "2", "30", "{value}", "0"}, "YAW", "-91", "91"},
    {"FaceCliAlignRoll", {TOOL_FACE_CLI, "align", "{dir}/flat.pgm", "1", "2", "30", "0", "{value}"}, "ROLL", "-180",
     "181"},
    {"FaceCliAttrLandmark", faces_with({TOOL_FACE_CLI, "attr", "{dir}/flat.pgm"}, facesPointsWithValue()), "X0", "-16385",
     "16384", {}, {}, kFacesFlatFrame},
    {"FaceCliPoseLandmark", faces_with({TOOL_FACE_CLI, "pose"}, facesPointsWithValue()), "X0", "-16385", "16384"},
    {"FaceTrackDemoScene", {TOOL_FACE_TRACK_DEMO, "--scene", "{value}"}, "--scene", "-1", "1099511627777"},
    {"FaceTrackDemoFrames", {TOOL_FACE_TRACK_DEMO, "--frames", "{value}"}, "--frames", "0", "1001"},
};

// face_synth's numbers: each option once, in the command that takes it.
std::vector<Range> faceSynthRanges() {
  // A complete, valid command to which a row adds the one option it tests. Identity and Render
  // spell out their own command instead, since the option they test is already in this one.
  const std::vector<std::string> render = {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3",
                                           "--out", "{dir}/a.pgm"};
  // The base for --faces, --backs and --face-size, which are tried together with a frame. 96x64
  // lies inside the limits that the Frame row tests, so the frame itself gives no cause for
  // refusal.
  const std::vector<std::string> frame = faces_with(render, {"--frame", "96x64"});
  // Every row guards this one path, so every command below has to name {dir}/a.pgm as its --out,
  // even where the output is a sheet, a batch or a sequence's folder. With another name the check
  // would watch a file the tool never meant to write.
  const std::vector<std::string> out = {"{dir}/a.pgm"};
  // Sizes step by two, since an odd number is refused for being odd: 22 and 1026 enclose 24 to
  // 1024. A frame is tried by its width alone, with the height 64 kept valid. In SheetIdentities
  // one bad value spoils the start of the range and the other its end. The shares, such as
  // --smile, are tried a tenth outside 0 to 1.
  const struct {
    const char* name;
    std::vector<std::string> argv;
    const char *what, *below, *above;
  } rows[] = {
      {"Identity", {TOOL_FACE_SYNTH, "render", "--identity", "{value}", "--render", "3", "--out", "{dir}/a.pgm"},
       "--identity", "-1", "18446744073709551616"},
      {"Render", {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "{value}", "--out", "{dir}/a.pgm"},
       "--render", "-1", "18446744073709551616"},
      {"Size", faces_with(render, {"--size", "{value}"}), "--size", "22", "1026"},
      {"Frame", faces_with(render, {"--frame", "{value}"}), "--frame", "22x64", "8194x64"},
      {"Faces", faces_with(frame, {"--faces", "{value}"}), "--faces", "-1", "65"},
      {"Backs", faces_with(frame, {"--backs", "{value}"}), "--backs", "-1", "65"},
      {"FaceSize", faces_with(frame, {"--face-size", "{value}"}), "--face-size", "7", "4097"},
      {"Jpeg", faces_with(render, {"--jpeg", "{value}"}), "--jpeg", "29", "96"},
      {"Turn", faces_with(render, {"--turn", "{value}"}), "--turn", "-90", "360"},
      {"Yaw", faces_with(render, {"--yaw", "{value}"}), "--yaw", "-91", "91"},
      {"Pitch", faces_with(render, {"--pitch", "{value}"}), "--pitch", "-31", "31"},
      {"Roll", faces_with(render, {"--roll", "{value}"}), "--roll", "-31", "31"},
      {"Fov", faces_with(render, {"--fov", "{value}"}), "--fov", "0", "121"},
      {"Smile", faces_with(render, {"--smile", "{value}"}), "--smile", "-0.1", "1.1"},
      {"EyesClosed", faces_with(render, {"--eyes-closed", "{value}"}), "--eyes-closed", "-0.1", "1.1"},
      {"MouthOpen", faces_with(render, {"--mouth-open", "{value}"}), "--mouth-open", "-0.1", "1.1"},
      {"SheetIdentities",
       {TOOL_FACE_SYNTH, "sheet", "--identities", "{value}", "--renders", "0..1", "--size", "32", "--out", "{dir}/a.pgm"},
       "--identities", "-1..2", "1..18446744073709551616"},
      {"SequenceScene",
       {TOOL_FACE_SYNTH, "sequence", "--scene", "{value}", "--frames", "1", "--frame", "96x64", "--out", "{dir}/a.pgm"},
       "--scene", "-1", "18446744073709551616"},
      {"SequenceFrames",
       {TOOL_FACE_SYNTH, "sequence", "--scene", "4", "--frames", "{value}", "--frame", "96x64", "--out", "{dir}/a.pgm"},
       "--frames", "0", "100001"},
      {"BatchThreads",
       {TOOL_FACE_SYNTH, "batch", "--identities", "1..2", "--renders", "0..0", "--size", "32", "--out", "{dir}/a.pgm",
        "--labels", "{dir}/b.tsv", "--threads", "{value}"},
       "--threads", "0", "257"},
  };
  std::vector<Range> ranges;
  // Puts the tool's name before the row's, so Size becomes FaceSynthSize. The result must not
  // repeat a name used elsewhere in kFaceShellTable, where these ranges are joined with the plain
  // rows.
  for (const auto& r : rows) ranges.push_back({std::string("FaceSynth") + r.name, r.argv, r.what, r.below, r.above, out});
  return ranges;
}

// Where the expected text is only the path and a colon, the tool must name the file but its reason
// is left open. The file of 1000 zero bytes is far shorter than the 147068 bytes of a face
// detection model. --view comes last with a 2 alone, so its FILE is missing; the base is a real
// model there, so that the missing FILE is the only thing wrong.
const std::vector<BadInput> kFaceModelRows = {
    {"FdModelCheckMissingFile", {TOOL_FD_MODEL, "check", "{dir}/none.fdm"}, kBadInput, "{dir}/none.fdm"},
    // check judges the file: an empty one is a wrong model, not a wrong input.
    {"FdModelCheckEmptyFile", {TOOL_FD_MODEL, "check", "{dir}/empty"}, kRunFailed, "{dir}/empty: ", {}, {},
     kFacesEmptyFile},
    {"FdModelDumpCutShortFile", {TOOL_FD_MODEL, "dump", "{dir}/cut.fdm"}, kBadInput, "{dir}/cut.fdm: ", {}, {},
     faces_file("cut.fdm", std::string(1000, '\0'))},
    {"FdModelPlaceholderInMissingFolder", {TOOL_FD_MODEL, "placeholder", "--out", "{dir}/no/p.fdm"}, kRunFailed,
     "cannot write {dir}/no/p.fdm", {"{dir}/no/p.fdm"}},
    {"FdModelPlaceholderUnknownOption", {TOOL_FD_MODEL, "placeholder", "--bogus", "x"}, kBadInput,
     "unknown option --bogus"},
    {"FdModelCombineMissingBase", {TOOL_FD_MODEL, "combine", "--base", "{dir}/none.fdm", "--out", "{dir}/c.fdm"},
     kBadInput, "{dir}/none.fdm", {"{dir}/c.fdm"}},
    {"FdModelCombineViewWithoutFile",
     {TOOL_FD_MODEL, "combine", "--base", "{dir}/a.fdm", "--out", "{dir}/c.fdm", "--view", "2"}, kBadInput,
     "--view needs N and FILE", {"{dir}/c.fdm"}, {}, faces_model},
};

// Each input of the model tool gets its turn as a folder. The view row first makes a.fdm, because
// without a readable base the command could fail before it looks at the view. The commands that
// write guard c.fdm, which must not appear.
const std::vector<BadInput> kFaceModelFolders = {
    folder_for_file("FdModelCheckFolder", {TOOL_FD_MODEL, "check", "{folder}"}),
    folder_for_file("FdModelDumpFolder", {TOOL_FD_MODEL, "dump", "{folder}"}),
    folder_for_file("FdModelCutFolder", {TOOL_FD_MODEL, "cut", "--share", "50", "{folder}", "--out", "{dir}/c.fdm"},
                    {"{dir}/c.fdm"}),
    folder_for_file("FdModelCombineBaseFolder",
                    {TOOL_FD_MODEL, "combine", "--base", "{folder}", "--out", "{dir}/c.fdm"}, {"{dir}/c.fdm"}),
    folder_for_file("FdModelCombineViewFolder",
                    {TOOL_FD_MODEL, "combine", "--base", "{dir}/a.fdm", "--view", "2", "{folder}", "--out",
                     "{dir}/c.fdm"},
                    {"{dir}/c.fdm"}, faces_model),
};

const std::vector<Range> kFaceModelRanges = {
    {"FdModelCutShare", {TOOL_FD_MODEL, "cut", "--share", "{value}", "{dir}/a.fdm", "--out", "{dir}/c.fdm"}, "--share",
     "0", "101", {"{dir}/c.fdm"}, {}, faces_model},
    {"FdModelCombineView",
     {TOOL_FD_MODEL, "combine", "--base", "{dir}/a.fdm", "--view", "{value}", "{dir}/a.fdm", "--out", "{dir}/c.fdm"},
     "--view", "0", "9", {"{dir}/c.fdm"}, {}, faces_model},
};

// The trainers check their command line, their inputs and where they will
// write before they train; the evaluations before they render.
const std::vector<BadInput> kFaceTrainingRows = {
    {"FdTrainUnknownOption", {TOOL_FD_TRAIN, "--views", "1", "--bogus", "--out", "{dir}/m.fdm"}, kBadInput,
     "unknown option --bogus", {"{dir}/m.fdm"}},
    {"FdTrainMissingValue", {TOOL_FD_TRAIN, "--out", "{dir}/m.fdm", "--views"}, kBadInput, "--views needs a value",
     {"{dir}/m.fdm"}},
    {"FdTrainMissingBase", {TOOL_FD_TRAIN, "--views", "1", "--base", "{dir}/none.fdm", "--out", "{dir}/m.fdm"},
     kBadInput, "{dir}/none.fdm", {"{dir}/m.fdm"}},
    {"FdTrainCutShortBase", {TOOL_FD_TRAIN, "--views", "1", "--base", "{dir}/cut.fdm", "--out", "{dir}/m.fdm"},
     kBadInput, "{dir}/cut.fdm: ", {"{dir}/m.fdm"}, {}, faces_file("cut.fdm", std::string(1000, '\0'))},
    {"FdTrainOutInMissingFolder", {TOOL_FD_TRAIN, "--views", "1", "--out", "{dir}/no/m.fdm"}, kRunFailed,
     "cannot write {dir}/no/m.fdm", {"{dir}/no/m.fdm"}},
    {"FdTrainWithoutOut", {TOOL_FD_TRAIN, "--views", "1"}, kBadInput, "--views and --out are needed"},
    {"FdTrainNoPictureToMine",
     {TOOL_FD_TRAIN, "--views", "1", "--out", "{dir}/m.fdm", "--pictures", "0", "--pictures-with-faces", "0",
      "--no-photos"},
     kBadInput, "no picture to mine negatives from", {"{dir}/m.fdm"}},
    {"FdEvalMissingFloors", {TOOL_FD_EVAL, "--floors", "{dir}/none.txt"}, kBadInput, "{dir}/none.txt"},
    {"FdEvalEmptyFloors", {TOOL_FD_EVAL, "--floors", "{dir}/empty"}, kBadInput,
     "{dir}/empty: needs recall_at_least and false_positives_per_frame_at_most", {}, {}, kFacesEmptyFile},
    {"FdEvalReportInMissingFolder", {TOOL_FD_EVAL, "--no-real", "--report", "{dir}/no/r.txt"}, kRunFailed,
     "cannot write {dir}/no/r.txt", {"{dir}/no/r.txt"}},
    {"FdEvalMissingRealFaces", {TOOL_FD_EVAL, "--real-faces", "{dir}/none.tsv"}, kBadInput, "{dir}/none.tsv"},
    {"FdEvalUnknownOption", {TOOL_FD_EVAL, "--bogus"}, kBadInput, "unknown option --bogus"},
    {"FdBoxesMissingModel", {TOOL_FD_BOXES, "--model", "{dir}/none.fdm"}, kBadInput, "{dir}/none.fdm"},
    {"FdBoxesEmptyModel", {TOOL_FD_BOXES, "--model", "{dir}/empty"}, kBadInput, "{dir}/empty: empty", {}, {},
     kFacesEmptyFile},
    {"FdBoxesCutShortModel", {TOOL_FD_BOXES, "--model", "{dir}/cut.fdm"}, kBadInput,
     "{dir}/cut.fdm: size 1000 bytes, not 147068", {}, {}, faces_file("cut.fdm", std::string(1000, '\0'))},
    {"FdBoxesUnknownOption", {TOOL_FD_BOXES, "--bogus"}, kBadInput, "unknown option --bogus"},
    {"FdTrackEvalReportInMissingFolder", {TOOL_FD_TRACK_EVAL, "--report", "{dir}/no/r.txt"}, kRunFailed,
     "cannot write {dir}/no/r.txt", {"{dir}/no/r.txt"}},
    {"FdTrackEvalHeldLongerThanRemembered", {TOOL_FD_TRACK_EVAL, "--hold", "5"}, kBadInput,
     "--hold 5 is larger than --retry 3"},
    {"FaceDetectBenchUnknownOption", {TOOL_FACE_DETECT_BENCH, "--bogus"}, kBadInput, "unknown option --bogus"},
    {"FaceSynthBenchUnknownOption", {TOOL_FACE_SYNTH_BENCH, "--bogus"}, kBadInput, "unknown option --bogus"},
};

// The training rows guard m.fdm, as training would write it; the evaluations here are given no
// output, so they have no path to guard. Each row hands over a single folder and leaves the other
// inputs at their defaults.
const std::vector<BadInput> kFaceTrainingFolders = {
    folder_for_file("FdTrainBaseFolder", {TOOL_FD_TRAIN, "--views", "1", "--base", "{folder}", "--out", "{dir}/m.fdm"},
                    {"{dir}/m.fdm"}),
    folder_for_file("FdTrainRealPhotosFolder",
                    {TOOL_FD_TRAIN, "--views", "1", "--real-photos", "{folder}", "--out", "{dir}/m.fdm"},
                    {"{dir}/m.fdm"}),
    folder_for_file("FdEvalFloorsFolder", {TOOL_FD_EVAL, "--floors", "{folder}"}),
    folder_for_file("FdEvalRealFacesFolder", {TOOL_FD_EVAL, "--real-faces", "{folder}"}),
    folder_for_file("FdEvalRealPhotosFolder", {TOOL_FD_EVAL, "--real-photos", "{folder}"}),
    folder_for_file("FdBoxesModelFolder", {TOOL_FD_BOXES, "--model", "{folder}"}),
    folder_for_file("FdBoxesRealFacesFolder", {TOOL_FD_BOXES, "--real-faces", "{folder}"}),
};

// fd_train's numbers, each after the two options it needs.
std::vector<Range> fdTrainRanges() {
  // The pairs are the nearest refused values, so -1 below means that 0 is allowed, and 0 below
  // means that at least 1 is needed. The seed's 2147483648 is one above the largest signed 32-bit
  // number. --budget takes three numbers in one argument, so its bad values are whole triples.
  const struct {
    const char *option, *below, *above;
  } options[] = {
      {"--views", "0", "9"},
      {"--seed", "-1", "2147483648"},
      {"--threads", "0", "65"},
      {"--real-photo-share", "-1", "91"},
      {"--stage1", "-1", "41"},
      {"--stage2", "-1", "458"},
      {"--positives", "0", "1000001"},
      {"--negatives", "0", "1000001"},
      {"--per-level", "0", "100001"},
      {"--scale", "0", "1001"},
      {"--trim", "-1", "1000"},
      {"--budget", "-1,0,0", "10,10,1"},
      {"--shrink", "0", "101"},
      {"--candidates", "0", "100001"},
      {"--pictures", "-1", "100001"},
      {"--pictures-with-faces", "-1", "100001"},
      {"--held-out-positives", "-1", "1000001"},
      {"--held-out-negatives", "-1", "10000001"},
      {"--held-out-levels", "-1", "100000001"},
      {"--mine-levels", "0", "100000001"},
      {"--negative-iou", "0", "101"},
      {"--oversized-negative", "-1", "1001"},
      {"--round-face-share", "-1", "101"},
      {"--round-face-from", "-1", "201"},
      {"--calibration-every", "-1", "1001"},
  };
  std::vector<Range> ranges;
  for (const auto& o : options) {
    // The test's name is made from the option, since GoogleTest takes no hyphens in it:
    // --real-photo-share becomes FdTrainRealPhotoShare and --stage1 becomes FdTrainStage1.
    std::string name = "FdTrain";
    // Starts behind the two leading dashes, which every option in the table must have: with a
    // shorter text the pointer would start beyond its end. The loop stops at the terminating zero.
    for (const char* c = o.option + 2; *c; ++c) {
      // Drops each hyphen and raises the letter behind it. For the first letter c[-1] is the
      // second leading dash, so it is raised without a case of its own. What follows a hyphen must
      // be a lower-case letter, as the sum is wrong for a digit; the digit in stage1 follows a
      // letter and is copied as it is.
      if (*c != '-') name += (c[-1] == '-') ? static_cast<char>(*c - 'a' + 'A') : *c;
    }
    // --views 1 and --out are what the trainer asks for, so only the tested option can be refused.
    // In the row for --views itself the option stands twice, first with 1 and then with the bad
    // value, so the row needs the later one to be judged.
    ranges.push_back({name, {TOOL_FD_TRAIN, "--views", "1", "--out", "{dir}/m.fdm", o.option, "{value}"}, o.option,
                      o.below, o.above, {"{dir}/m.fdm"}});
  }
  // Twenty-five options, each tried at both ends, and m.fdm guarded in every run.
  return ranges;
}

// These commands name no output and need no prepared file: the number has to be refused before
// anything is read or rendered. --oversize takes fractions, so its values lie a hundredth outside
// 1 to 10. --interval, --hold and --retry have the same bounds as detectInterval, lostHoldCount
// and lostRetryCount in faceCliSetRanges.
const std::vector<Range> kFaceTrainingRanges = {
    {"FdEvalFrames", {TOOL_FD_EVAL, "--frames", "{value}"}, "--frames", "0", "100001"},
    {"FdEvalEmpty", {TOOL_FD_EVAL, "--empty", "{value}"}, "--empty", "-1", "100001"},
    {"FdEvalTurned", {TOOL_FD_EVAL, "--turned", "{value}"}, "--turned", "-1", "100001"},
    {"FdEvalThreads", {TOOL_FD_EVAL, "--threads", "{value}"}, "--threads", "0", "65"},
    {"FdBoxesFrames", {TOOL_FD_BOXES, "--frames", "{value}"}, "--frames", "0", "100001"},
    {"FdBoxesThreads", {TOOL_FD_BOXES, "--threads", "{value}"}, "--threads", "0", "65"},
    {"FdBoxesEmpty", {TOOL_FD_BOXES, "--empty", "{value}"}, "--empty", "-1", "100001"},
    {"FdBoxesDump", {TOOL_FD_BOXES, "--dump", "{value}"}, "--dump", "-1", "100001"},
    {"FdBoxesWithout", {TOOL_FD_BOXES, "--without", "{value}"}, "--without", "-1", "4"},
    {"FdBoxesOversize", {TOOL_FD_BOXES, "--oversize", "{value}"}, "--oversize", "0.99", "10.01"},
    {"FdTrackEvalSequences", {TOOL_FD_TRACK_EVAL, "--sequences", "{value}"}, "--sequences", "0", "10001"},
    {"FdTrackEvalFrames", {TOOL_FD_TRACK_EVAL, "--frames", "{value}"}, "--frames", "0", "2001"},
    {"FdTrackEvalSeed", {TOOL_FD_TRACK_EVAL, "--seed", "{value}"}, "--seed", "-1", "1000001"},
    {"FdTrackEvalInterval", {TOOL_FD_TRACK_EVAL, "--interval", "{value}"}, "--interval", "-1", "51"},
    {"FdTrackEvalHold", {TOOL_FD_TRACK_EVAL, "--hold", "{value}"}, "--hold", "-1", "11"},
    {"FdTrackEvalRetry", {TOOL_FD_TRACK_EVAL, "--retry", "{value}"}, "--retry", "-1", "11"},
};

// Every file the programs read, endless: each read stops at its format's
// bound, or at a header the input cannot be.
const std::string kModelBound = "more than 147068 bytes, larger than any face detection model can be";
// Ends in a space on purpose: a row adds "faces can be" or "photographs can be", depending on the
// list it reads. Like the model's text above, it must be defined before kFaceEndlessRows, which is
// built from it.
const std::string kListBound = "more than 10240000 bytes, larger than any list of real ";
// {dir}/NAME listing the picture z.png, which links to /dev/zero; the
// programs read their pictures from FACE_IMAGES_DIR={dir}.
Prepare faces_list_of_endless_picture(const std::string& name, const std::string& header, const std::string& row) {
  // The picture's name occurs twice, as the link made here and inside the row the caller passes,
  // which must therefore begin with z.png. The list itself is short and well formed, so the
  // program gets through it and goes on to open the picture.
  return with_link(faces_file(name, header + row), "z.png", "/dev/zero");
}
// {dir} is a placeholder in the value too. Each test has its own scratch folder, so a fixed path
// could not be written here.
const std::map<std::string, std::string> kFacesImagesHere = {{"FACE_IMAGES_DIR", "{dir}"}};
// Every background photograph the renderer may draw, each a link to /dev/zero.
Prepare facesEndlessBackgrounds() {
  // Starts from the preparation that does nothing and wraps it once for each name, so that the
  // finished one makes all the links.
  Prepare all = nothing;
  // Which photograph a render draws is not fixed by the row, so every candidate has to be endless.
  // For the same reason the row expects only ".png: not a PNG file", without a name. A photograph
  // the renderer may draw but that is missing from this list would not be found in {dir}, and the
  // row would fail with another message.
  for (const char* name : {"brick.png", "grass.png", "gravel.png", "coffee.png", "motorcycle_left.png", "page.png",
                           "text.png", "moon.png", "coins.png", "color.png", "ihc.png", "cell.png", "clock_motion.png",
                           "logo.png"}) {
    // The preparation made so far goes in and the longer one replaces it; passing nothing here
    // would keep only the last link, logo.png.
    all = with_link(all, name, "/dev/zero");
  }
  return all;
}

// endless_input takes the preparation before the environment, the reverse of the order in a plain
// row. Models, lists and the floors file are refused by their size bound; pictures are refused
// sooner, because a stream of zeros begins with no known signature. The rows that reach a picture
// through a list or as a background need kFacesImagesHere, or the program would look in its
// default folder. The link rows show that the bound also holds when the name is an ordinary one in
// {dir}.
const std::vector<BadInput> kFaceEndlessRows = {
    endless_input("FdModelCheckEndless", {TOOL_FD_MODEL, "check", "{zero}"}, kBadInput, "/dev/zero: " + kModelBound),
    endless_input("FdModelCheckLinkToEndless", {TOOL_FD_MODEL, "check", "{dir}/z.fdm"}, kBadInput,
                  "{dir}/z.fdm: " + kModelBound, {}, with_link(nothing, "z.fdm", "/dev/zero")),
    endless_input("FdModelDumpEndless", {TOOL_FD_MODEL, "dump", "{zero}"}, kBadInput, kModelBound),
    endless_input("FdModelCutEndless", {TOOL_FD_MODEL, "cut", "--share", "50", "{zero}", "--out", "{dir}/c.fdm"},
                  kBadInput, kModelBound, {"{dir}/c.fdm"}),
    endless_input("FdModelCombineBaseEndless", {TOOL_FD_MODEL, "combine", "--base", "{zero}", "--out", "{dir}/c.fdm"},
                  kBadInput, kModelBound, {"{dir}/c.fdm"}),
    endless_input("FdModelCombineViewEndless",
                  {TOOL_FD_MODEL, "combine", "--base", "{dir}/a.fdm", "--view", "2", "{zero}", "--out", "{dir}/c.fdm"},
                  kBadInput, kModelBound, {"{dir}/c.fdm"}, faces_model),
    endless_input("FaceCliDetectEndless", {TOOL_FACE_CLI, "detect", "{zero}"}, kBadInput,
                  "/dev/zero: neither PGM (P5), PPM (P6) nor PNG"),
    endless_input("FaceCliTrackEndless", {TOOL_FACE_CLI, "track", "{dir}/flat.pgm", "{zero}"}, kBadInput,
                  "/dev/zero: neither", {}, kFacesFlatFrame),
    endless_input("FaceCliAlignEndless", {TOOL_FACE_CLI, "align", "{zero}", "1", "2", "30", "0", "0"}, kBadInput,
                  "/dev/zero: neither"),
    endless_input("FaceCliAttrEndless", faces_with({TOOL_FACE_CLI, "attr", "{zero}"}, kFacesSevenPoints), kBadInput,
                  "/dev/zero: neither"),
    endless_input("FdBoxesModelEndless", {TOOL_FD_BOXES, "--model", "{zero}"}, kBadInput, kModelBound),
    endless_input("FdBoxesRealFacesEndless", {TOOL_FD_BOXES, "--real-faces", "{zero}"}, kBadInput,
                  kListBound + "faces can be"),
    endless_input("FdBoxesRealPictureEndless", {TOOL_FD_BOXES, "--real-faces", "{dir}/faces.tsv"}, kBadInput,
                  "{dir}/z.png: not a PNG file", {},
                  faces_list_of_endless_picture("faces.tsv", "image\tbox_x\tbox_y\tbox_side\tnote\n", "z.png\t1\t2\t50\n"),
                  kFacesImagesHere),
    endless_input("FdEvalRealFacesEndless", {TOOL_FD_EVAL, "--real-faces", "{zero}"}, kBadInput,
                  kListBound + "faces can be"),
    endless_input("FdEvalRealPhotosEndless", {TOOL_FD_EVAL, "--real-photos", "{zero}"}, kBadInput,
                  kListBound + "photographs can be"),
    endless_input("FdEvalFloorsEndless", {TOOL_FD_EVAL, "--floors", "{zero}"}, kBadInput,
                  "/dev/zero: more than 65536 bytes, larger than any guard floors file can be"),
    endless_input("FdTrainBaseEndless", {TOOL_FD_TRAIN, "--views", "1", "--base", "{zero}", "--out", "{dir}/m.fdm"},
                  kBadInput, kModelBound, {"{dir}/m.fdm"}),
    endless_input("FdTrainRealPhotosEndless",
                  {TOOL_FD_TRAIN, "--views", "1", "--real-photos", "{zero}", "--out", "{dir}/m.fdm"}, kBadInput,
                  kListBound + "photographs can be", {"{dir}/m.fdm"}),
    endless_input("FdTrainRealPictureEndless",
                  {TOOL_FD_TRAIN, "--views", "1", "--real-photos", "{dir}/photos.tsv", "--out", "{dir}/m.fdm"},
                  kBadInput, "{dir}/z.png: not a PNG file", {"{dir}/m.fdm"},
                  faces_list_of_endless_picture("photos.tsv", "file\tpart\n", "z.png\ttraining\n"), kFacesImagesHere),
    endless_input("FaceSynthPhotoBackgroundEndless",
                  {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3", "--size", "32", "--background",
                   "photo", "--out", "{dir}/a.pgm"},
                  kRunFailed, ".png: not a PNG file", {"{dir}/a.pgm"}, facesEndlessBackgrounds(), kFacesImagesHere),
};

// A picture whose header claims 60000 x 60000 pixels is refused from that
// header: at once, and without the gigabytes its pixels would take (held to
// what an endless input may cost, far below them).
BadInput faces_small_and_fast(BadInput row) {
  // row is a copy, so the limit applies to this row alone. It is the same figure the endless
  // inputs are held to; the 3.6 billion pixels claimed would need several thousand MiB even at one
  // byte each.
  row.memory_mib = kEndlessInputMiB;
  return row;
}
// The PGM carries 64 bytes of pixels, so it is also shorter than its header says. The expected
// message is the one about the size, which fixes the order of the checks: the sides are compared
// with 8192 before the length is. The last row needs two files, the picture and a list naming it,
// and reaches the picture through FACE_IMAGES_DIR.
const std::vector<BadInput> kFaceHugeHeaderRows = {
    faces_small_and_fast({"FaceCliDetectPngClaimingAHugePicture", {TOOL_FACE_CLI, "detect", "{dir}/big.png"},
                          kBadInput, "{dir}/big.png: 60000 x 60000 pixels, larger than 8192 a side", {}, {},
                          faces_file("big.png", hugePngHeader())}),
    faces_small_and_fast({"FaceCliAlignPgmClaimingAHugePicture",
                          {TOOL_FACE_CLI, "align", "{dir}/big.pgm", "1", "2", "30", "0", "0"}, kBadInput,
                          "{dir}/big.pgm: 60000 x 60000 pixels, larger than 8192 a side", {}, {},
                          faces_file("big.pgm", "P5\n60000 60000\n255\n" + std::string(64, '\0'))}),
    faces_small_and_fast({"FdBoxesRealPictureClaimingAHugePicture", {TOOL_FD_BOXES, "--real-faces", "{dir}/faces.tsv"},
                          kBadInput, "{dir}/big.png: 60000 x 60000 pixels, larger than 8192 a side", {},
                          kFacesImagesHere,
                          with_file(faces_file("big.png", hugePngHeader()), "faces.tsv",
                                    "image\tbox_x\tbox_y\tbox_side\tnote\nbig.png\t1\t2\t50\n")}),
};

// Outputs that are one file, by name or through a link, and outputs over
// inputs of another kind: refused before any work, nothing written, and
// every file named as it was.
const Prepare kFacesOldPicture = faces_file("a.pgm", "old picture");
// Not a model at all, only bytes that are easy to tell from a new output. A run that opened the
// file for writing before its checks would empty it, and the guard on m.fdm would notice.
const Prepare kFacesOldModel = faces_file("m.fdm", "old model");
const std::vector<BadInput> kFaceSameFileRows = {
    {"FdTrainOutAlsoLog", {TOOL_FD_TRAIN, "--views", "1", "--out", "{dir}/m.fdm", "--log", "{dir}/m.fdm"}, kBadInput,
     "{dir}/m.fdm: one file cannot be both the face detection model and the training log", {"{dir}/m.fdm"}, {},
     kFacesOldModel},
    {"FdTrainLogLinkToOut", {TOOL_FD_TRAIN, "--views", "1", "--out", "{dir}/m.fdm", "--log", "{dir}/l.log"},
     kBadInput, "{dir}/l.log: the same file as {dir}/m.fdm", {"{dir}/m.fdm"}, {},
     with_link(kFacesOldModel, "l.log", "m.fdm")},
    {"FdTrainLogOverBase",
     {TOOL_FD_TRAIN, "--views", "1", "--base", "{dir}/a.fdm", "--out", "{dir}/m.fdm", "--log", "{dir}/a.fdm"},
     kBadInput, "{dir}/a.fdm: the face detection model read cannot also be the training log written",
     {"{dir}/a.fdm", "{dir}/m.fdm"}, {}, with_file(faces_model, "m.fdm", "old model")},
    {"FdTrainOutOverRealPhotos",
     {TOOL_FD_TRAIN, "--views", "1", "--real-photos", "{dir}/photos.tsv", "--out", "{dir}/photos.tsv"}, kBadInput,
     "the list of real photographs read cannot also be the face detection model written", {"{dir}/photos.tsv"}, {},
     faces_file("photos.tsv", "file\tpart\n")},
    {"FdEvalReportOverFloors", {TOOL_FD_EVAL, "--floors", "{dir}/g.txt", "--report", "{dir}/g.txt"}, kBadInput,
     "{dir}/g.txt: the guard floors file read cannot also be the evaluation report written", {"{dir}/g.txt"}, {},
     faces_file("g.txt", "recall_at_least 0.5\nfalse_positives_per_frame_at_most 1\n")},
    {"FdEvalReportLinkToRealFaces", {TOOL_FD_EVAL, "--real-faces", "{dir}/f.tsv", "--report", "{dir}/r.txt"},
     kBadInput, "{dir}/r.txt: the same file as {dir}/f.tsv: the list of real faces read cannot also be",
     {"{dir}/f.tsv"}, {}, with_link(faces_file("f.tsv", "image\tbox_x\tbox_y\tbox_side\tnote\n"), "r.txt", "f.tsv")},
    {"FaceCliOverlayOverImage", {TOOL_FACE_CLI, "detect", "{dir}/flat.pgm", "--overlay", "{dir}/flat.pgm"},
     kBadInput, "{dir}/flat.pgm: the image read cannot also be the overlay written", {"{dir}/flat.pgm"}, {},
     kFacesFlatFrame},
    {"FaceCliOverlayLinkToImage", {TOOL_FACE_CLI, "detect", "{dir}/flat.pgm", "--overlay", "{dir}/o.png"},
     kBadInput, "{dir}/o.png: the same file as {dir}/flat.pgm", {"{dir}/flat.pgm"}, {},
     with_link(kFacesFlatFrame, "o.png", "flat.pgm")},
    {"FaceSynthRenderLabelsAlsoOut",
     {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3", "--size", "32", "--out", "{dir}/a.pgm",
      "--labels", "{dir}/a.pgm"},
     kBadInput, "{dir}/a.pgm: one file cannot be both the picture and the labels", {"{dir}/a.pgm"}, {},
     kFacesOldPicture},
    {"FaceSynthRenderMaskAlsoOut",
     {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3", "--size", "32", "--out", "{dir}/a.pgm",
      "--mask", "{dir}/a.pgm"},
     kBadInput, "{dir}/a.pgm: one file cannot be both the picture and the part mask", {"{dir}/a.pgm"}, {},
     kFacesOldPicture},
    {"FaceSynthBatchLabelsLinkToOut",
     {TOOL_FACE_SYNTH, "batch", "--identities", "1..2", "--renders", "0..0", "--size", "32", "--out", "{dir}/b.raw",
      "--labels", "{dir}/b.tsv"},
     kBadInput, "{dir}/b.tsv: the same file as {dir}/b.raw: one file cannot be both the batch of crops and the labels",
     {"{dir}/b.raw"}, {}, with_link(faces_file("b.raw", "old crops"), "b.tsv", "b.raw")},
};

// An output that cannot be written (the full device) fails the run, and
// the picture, written first, is not left behind.
const std::vector<BadInput> kFaceUnwritableRows = {
    {"FaceSynthRenderLabelsOnFullDevice",
     {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3", "--size", "32", "--out", "{dir}/a.pgm",
      "--labels", "/dev/full"},
     kRunFailed, "cannot write /dev/full", {"{dir}/a.pgm"}, {}, kFacesOldPicture},
    {"FaceSynthRenderMaskOnFullDevice",
     {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3", "--size", "32", "--out", "{dir}/a.pgm",
      "--labels", "{dir}/a.tsv", "--mask", "/dev/full"},
     kRunFailed, "cannot write /dev/full", {"{dir}/a.pgm", "{dir}/a.tsv"}, {}, kFacesOldPicture},
};

// Numbers in the forms no option takes, and an empty FACE_IMAGES_DIR, which
// is the default folder, never the root.
const std::vector<BadInput> kFaceNumberAndFolderRows = {
    {"FaceSynthFaceSizeExponent",
     {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3", "--frame", "96x64", "--face-size", "1e3", "--out",
      "{dir}/a.pgm"},
     kBadInput, "--face-size: \"1e3\" is not 8 to 4096", {"{dir}/a.pgm"}},
    {"FaceSynthSizePlusSign",
     {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3", "--size", "+64", "--out", "{dir}/a.pgm"},
     kBadInput, "--size: \"+64\" is not", {"{dir}/a.pgm"}},
    {"FdBoxesOversizePlusSign", {TOOL_FD_BOXES, "--oversize", "+5"}, kBadInput, "--oversize: \"+5\" is not 1 to 10"},
    {"FdBoxesEmptyImagesFolderIsTheDefault", {TOOL_FD_BOXES, "--real-faces", "{dir}/faces.tsv"}, kBadInput,
     "/usr/local/share/face_images/none.png", {}, {{"FACE_IMAGES_DIR", ""}},
     faces_file("faces.tsv", "image\tbox_x\tbox_y\tbox_side\tnote\nnone.png\t1\t2\t50\n")},
};

// beyond_range turns each range into ordinary rows, so the table ends up with one type of entry.
// The range functions run here, while the program's globals are being built. This has to stay
// below every list it joins, because a list defined further down would still be empty at this
// point.
const std::vector<BadInput> kFaceShellTable =
    all_rows({kFaceShellRows, kFaceShellFolders, beyond_range(faceCliSetRanges()), beyond_range(kFaceShellRanges),
              beyond_range(faceSynthRanges())});
const std::vector<BadInput> kFaceModelTable = all_rows({kFaceModelRows, kFaceModelFolders, beyond_range(kFaceModelRanges)});
// Gathers the rows about files as such, across all the face tools: endless ones, huge claims, one
// file in two roles, outputs that cannot be written, and odd numbers or folders. A new row of this
// kind belongs in one of these five lists, or its list must be added here, since a list that is
// not joined is never run.
const std::vector<BadInput> kFaceFilesTable =
    all_rows({kFaceEndlessRows, kFaceHugeHeaderRows, kFaceSameFileRows, kFaceUnwritableRows, kFaceNumberAndFolderRows});
// Two of the range sources are joined here, the computed one for fd_train and the written one for
// the evaluations. Their names stay apart through the tool's name in front, as in FdTrainSeed and
// FdTrackEvalSeed.
const std::vector<BadInput> kFaceTrainingTable =
    all_rows({kFaceTrainingRows, kFaceTrainingFolders, beyond_range(fdTrainRanges()), beyond_range(kFaceTrainingRanges)});

INSTANTIATE_TEST_SUITE_P(FaceShell, ToolInputTest, ::testing::ValuesIn(kFaceShellTable), row_name);
INSTANTIATE_TEST_SUITE_P(FaceModels, ToolInputTest, ::testing::ValuesIn(kFaceModelTable), row_name);
INSTANTIATE_TEST_SUITE_P(FaceTraining, ToolInputTest, ::testing::ValuesIn(kFaceTrainingTable), row_name);
// The tables are only read from here on. A fifth table would need its own line with a prefix not
// yet used, or its rows would compile but never run.
INSTANTIATE_TEST_SUITE_P(FaceFiles, ToolInputTest, ::testing::ValuesIn(kFaceFilesTable), row_name);

}  // namespace
}  // namespace tool_testing
