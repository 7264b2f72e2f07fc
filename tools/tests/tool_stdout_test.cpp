// Every tool that writes a file, run once with that output a file and once
// with it named /dev/stdout while its standard output is a pipe: the pipe
// carries the file's bytes and nothing else, and the lines the tool prints
// beside its output reach standard error instead. Those lines are then
// diagnostics, whose loss changes nothing: a third run without standard
// error (`2>&-`) writes the same bytes and ends as well. Tools whose only output is
// a folder of files are not here; nor are the runs of minutes (far_train
// models, fv_model_gen weights), whose lines go through the same layer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"
#include "tools/tests/support/tool_scratch.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;
using tool_testing::concat_network;
using tool_testing::grey_frame;
using tool_testing::keymaster_key;
using tool_testing::nothing;
using tool_testing::Prepare;
using tool_testing::run_quietly;
using tool_testing::Scratch;

// Where the rows' arguments name the output under test.
constexpr char kOut[] = "{out}";

// What of a row's output must match in both runs, where the bytes differ
// from one run to the next (a time stamp, a speed).
using Comparable = std::function<std::string(const std::string&)>;

struct Row {
  const char* name;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env = {};
  Prepare prepare = nothing;
  Comparable comparable = nullptr;  // none: every byte
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

bool wav_and_parameters(Scratch& s) { return tool_testing::wav_and_parameters(s, TOOL_SMART_AMP_PARAMGEN); }

// Besides the WAV, the parameters of the speaker's road and a speaker.
bool speaker_road(Scratch& s) {
  return wav_and_parameters(s) &&
         run_quietly(s, {TOOL_SMART_AMP_PARAMGEN, "--channels", "1", "--mode", "Handsfree=full", "-o", "{dir}/h.bin"}) &&
         testing_support::write_file(s.expand("{dir}/speaker.txt"), "re=4\n");
}

bool calibration(Scratch& s) { return tool_testing::calibration(s, TOOL_CAMCTL); }

// {dir}/face.pgm: a rendered face, which the detector finds.
bool face_picture(Scratch& s) {
  return run_quietly(s, {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3", "--size", "160", "--out",
                         "{dir}/face.pgm"});
}

// A program the tool talks to, with the row's settings.
bool start_peer(Scratch& s, const std::vector<std::string>& argv) {
  s.peers.push_back(std::make_unique<testing_support::Process>());
  return s.peers.back()->start(argv, s.env, s.expand("{dir}/peers.log"), s.expand("{dir}/peers.log"));
}

// The fingerprint service, answering once fpctl reaches it.
bool service(Scratch& s, const char* program) {
  std::string out;
  return start_peer(s, {program}) && testing_support::wait_until([&] {
           return testing_support::run({TOOL_FPCTL, "send", "200"}, s.env, &out) == 0;
         });
}
bool fingerprint_ta(Scratch& s) { return service(s, TOOL_FINGERPRINT_TA); }
// The service over the recording stand-in driver, initialised: its outputs
// are of known content.
bool recording_ta(Scratch& s) {
  return keymaster_key(s) && service(s, TOOL_FP_RECORDING_TA) && run_quietly(s, {TOOL_FPCTL, "init"});
}

// A password token without its time stamp and the MAC over it.
std::string token_fields(const std::string& token) { return token.substr(0, 29); }

// A benchmark's results without their figures, which differ run by run.
std::string without_figures(const std::string& json) {
  return std::regex_replace(json, std::regex(R"([0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?)"), "N");
}

// A report without its line of measured speed.
std::string without_speed(const std::string& report) {
  const size_t at = report.find("\nspeed: ");
  return at == std::string::npos ? report : report.substr(0, at + 1) + report.substr(report.find('\n', at + 1) + 1);
}

const std::map<std::string, std::string> kCamera = {{"DEVICE_ROOT", "{dir}"}};
const std::map<std::string, std::string> kFingerprint = {{"DEVICE_ROOT", "{dir}/root"},
                                                         {"DEVICE_SOCKET_PREFIX", "{prefix}"}};
const std::map<std::string, std::string> kFingerprintWithKey = {
    {"DEVICE_ROOT", "{dir}/root"}, {"DEVICE_SOCKET_PREFIX", "{prefix}"}, {"DEVICE_KEYMASTER_KEY", "{dir}/key"}};
const std::string kFloatWeights = PROJECT_SOURCE "/libfaceverify/models/fv_float_weights.bin";

const Row kRows[] = {
    // The smart amplifier's, the camera's and the encoder's.
    {"SmartAmpParamgen", {TOOL_SMART_AMP_PARAMGEN, "--channels", "1", "--mode", "music=transparent", "-o", kOut}},
    {"SmartAmpWavReport", {TOOL_SMART_AMP_WAV, "--param", "{dir}/p.bin", "--report", "{dir}/in.wav", kOut}, {},
     wav_and_parameters},
    {"SmartAmpWavSpeaker",
     {TOOL_SMART_AMP_WAV, "--speaker", "{dir}/speaker.txt", "--param", "{dir}/h.bin", "--report", "{dir}/in.wav",
      kOut},
     {},
     speaker_road},
    {"CamctlCalibration", {TOOL_CAMCTL, "calib", "read", "1", "--out", kOut}, kCamera, calibration},
    {"Mp4encStream", {TOOL_MP4ENC, "--codec", "mpeg4", "--size", "176x144", "{dir}/f.yuv", kOut}, {}, grey_frame},
    {"Mp4encReconstruction",
     {TOOL_MP4ENC, "--codec", "mpeg4", "--size", "176x144", "--recon", kOut, "{dir}/f.yuv", "{dir}/o.m4v"},
     {},
     grey_frame},
    {"Mp4encMbStatistics",
     {TOOL_MP4ENC, "--codec", "h263", "--size", "176x144", "--mb-stats", kOut, "{dir}/f.yuv", "{dir}/o.263"},
     {},
     grey_frame},

    // The face libraries'.
    {"FaceSynthRender", {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3", "--size", "64", "--out", kOut}},
    {"FaceSynthLabels",
     {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3", "--size", "64", "--out", "{dir}/r.pgm",
      "--labels", kOut}},
    {"FaceSynthSheet",
     {TOOL_FACE_SYNTH, "sheet", "--identities", "1..2", "--renders", "0..0", "--size", "32", "--out", kOut}},
    {"FaceSynthBatch",
     {TOOL_FACE_SYNTH, "batch", "--identities", "1..2", "--renders", "0..0", "--size", "32", "--out", kOut,
      "--labels", "{dir}/labels.tsv"},
     {{"FACE_SYNTH_CACHE", "{dir}/cache"}}},
    {"FaceCliOverlay", {TOOL_FACE_CLI, "detect", "{dir}/face.pgm", "--overlay", kOut}, {}, face_picture},
    {"FdModelPlaceholder", {TOOL_FD_MODEL, "placeholder", "--out", kOut}},
    {"FaModelPlaceholder", {TOOL_FA_MODEL, "placeholder", "--out", kOut}},
    {"FarModelPlaceholder", {TOOL_FAR_MODEL, "placeholder", "--out", kOut}},
    {"FdEvalReport",
     {TOOL_FD_EVAL, "--frames", "1", "--empty", "0", "--turned", "0", "--threads", "1", "--no-peer", "--no-real",
      "--report", kOut},
     {},
     nothing,
     without_speed},
    {"FdTrackEvalReport", {TOOL_FD_TRACK_EVAL, "--sequences", "1", "--frames", "2", "--report", kOut}},
    {"FaEvalPoseReport", {TOOL_FA_EVAL, "--pose", "--faces", "1", "--report", kOut}},
    // The benchmarks' results file: the shared main's, and fv_bench's own.
    {"FaceSynthBenchResults",
     {TOOL_FACE_SYNTH_BENCH, "--benchmark_filter=BM_Labels", "--benchmark_min_time=0.01",
      std::string("--benchmark_out=") + kOut},
     {},
     nothing,
     without_figures},
    {"FvBenchResults",
     {TOOL_FV_BENCH, "--benchmark_filter=BM_Extract/640/480", "--benchmark_min_time=0.01",
      std::string("--benchmark_out=") + kOut},
     {},
     nothing,
     without_figures},

    // The face verification road's.
    {"FvnetOut", {TOOL_FVNET, "--bin", "{dir}/cat.bin", "--in", "{dir}/a.t", "--in", "{dir}/b.t", "--out", kOut}, {},
     concat_network},
    {"FvnetDump", {TOOL_FVNET, "--bin", "{dir}/cat.bin", "--in", "{dir}/a.t", "--in", "{dir}/b.t", "--dump", kOut},
     {},
     concat_network},
    {"FvctlFeature",
     {TOOL_FVCTL, "extract", "--i420", "{dir}/f.yuv", "--size", "176x144", "--points",
      "60,60,70,60,100,60,110,60,85,80,75,100,95,100", "--out", kOut},
     {},
     grey_frame},
    {"FvModelGenParams", {TOOL_FV_MODEL_GEN, "params", kOut}},
    {"FvExportOnnx", {TOOL_FV_EXPORT_ONNX, kOut}},
    {"FvDataset", {TOOL_FV_DATASET, "--identities", "0..0", "--renders", "0..0", "--seed", "1", "--out", kOut}},
    {"FvQuantise", {TOOL_FV_QUANTISE, "--float", kFloatWeights, "--out", kOut}},

    // The fingerprint application's.
    {"FpSynth", {TOOL_FP_SYNTH, "--finger", "1", "--impression", "0", "--model", "brine", "--out", kOut},
     {{"FP_SYNTH_CACHE", "{dir}/cache"}}},
    {"FpctlSend", {TOOL_FPCTL, "send", "200", "--out", kOut}, kFingerprint, fingerprint_ta},
    {"FpctlInit", {TOOL_FPCTL, "init", "--out", kOut}, kFingerprintWithKey, recording_ta},
    {"FpctlFetch", {TOOL_FPCTL, "fetch", "236", "--out", kOut}, kFingerprintWithKey, recording_ta},
    {"FpctlToken", {TOOL_FPCTL, "token", "--challenge", "1", "--user-id", "2", "--out", kOut}, kFingerprintWithKey,
     keymaster_key, token_fields},
};

class ToolStdoutTest : public ::testing::TestWithParam<Row> {
 protected:
  // Runs the row's tool with its output named out, its standard output a
  // pipe (into *piped) and its standard error the file err, or closed when
  // err is empty; its exit status.
  int run(const std::string& out, const std::string& err, std::string* piped) {
    std::vector<std::string> argv = {"/bin/sh", "-c", err.empty() ? "exec \"$@\" 2>&-" : "exec \"$@\" 2>\"$0\"", err};
    for (const std::string& a : GetParam().argv) argv.push_back(tool_testing::expand_names(expand(a), {{kOut, out}}));
    return testing_support::run(argv, scratch_.env, piped, std::chrono::seconds(60));
  }

  std::string expand(const std::string& text) const {
    return tool_testing::expand_names(
        text, {{"{dir}", dir_.path()}, {"{prefix}", "toolstdout." + std::to_string(::getpid()) + "."}});
  }

  void TearDown() override {
    for (auto& peer : scratch_.peers) peer->stop();
  }

  TempDir dir_;
  Scratch scratch_;
};

// Where two outputs first differ, for a failure to show instead of the bytes.
std::string first_difference(const std::string& a, const std::string& b) {
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  return "they differ from byte " + std::to_string(at) + " on, of " + std::to_string(a.size()) + " and " +
         std::to_string(b.size()) + " bytes";
}

TEST_P(ToolStdoutTest, AnOutputNamedStandardOutputHoldsTheFileRunsBytesAloneWithStandardErrorOrWithout) {
  const Row& row = GetParam();
  scratch_.expand = [this](const std::string& text) { return expand(text); };
  scratch_.env["DEVICE_LOG"] = dir_ / "device.log";
  for (const auto& [name, value] : row.env) scratch_.env[name] = expand(value);
  ASSERT_TRUE(row.prepare(scratch_)) << "the tool's inputs could not be made";

  std::string lines;
  ASSERT_EQ(run(dir_ / "out", dir_ / "file.err", &lines), 0) << read_file(dir_ / "file.err");
  const std::string file = read_file(dir_ / "out");
  ASSERT_FALSE(file.empty());
  std::string piped;
  ASSERT_EQ(run("/dev/stdout", dir_ / "pipe.err", &piped), 0) << read_file(dir_ / "pipe.err");

  std::string without_stderr;
  EXPECT_EQ(run("/dev/stdout", "", &without_stderr), 0) << "with standard error closed";

  const std::string want = row.comparable ? row.comparable(file) : file;
  const std::string got = row.comparable ? row.comparable(piped) : piped;
  EXPECT_TRUE(got == want) << first_difference(got, want);
  const std::string got_closed = row.comparable ? row.comparable(without_stderr) : without_stderr;
  EXPECT_TRUE(got_closed == want) << "with standard error closed: " << first_difference(got_closed, want);
  // Each line printed beside the output was said, on standard error (where
  // the lines are the same in both runs).
  if (row.comparable) return;
  const std::string said = read_file(dir_ / "pipe.err");
  for (size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = lines.substr(at, end + 1 - at);
    EXPECT_NE(("\n" + said).find("\n" + line), std::string::npos) << line << "is not in\n" << said;
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolStdoutTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
