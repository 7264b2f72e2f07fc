// Every tool whose output cannot be written says so on standard error and
// exits non-zero, with its standard output or its named output on a full
// device; a named output that is a device stays one.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"
#include "tools/tests/support/tool_scratch.h"

namespace {

using testing_support::Process;
using testing_support::read_file;
using testing_support::TempDir;
using tool_testing::concat_network;
using tool_testing::grey_frame;
using tool_testing::keymaster_key;
using tool_testing::nothing;
using tool_testing::Prepare;
using tool_testing::run_quietly;
using tool_testing::Scratch;

// Where the rows' arguments and settings name the scratch folder and the
// full device.
constexpr char kDir[] = "{dir}";
// Expands to full_, which is empty when no node could be made. Only rows marked Output::kNamed may
// use it, since those are the rows the test skips in that case.
constexpr char kFull[] = "{full}";

// Which output meets the full device: kStdout redirects the tool's standard output there, while
// kNamed leaves standard output on an ordinary file and lets the row's arguments name the device
// through {full}.
enum class Output { kStdout, kNamed };

struct Row {
  const char* name;
  std::vector<std::string> argv;
  Output output;
  // The exact exit status expected, not merely a non-zero one: HidlctlList wants 5, the other rows
  // 1.
  int status;
  // Values may hold {dir} and {prefix}; the test expands them before prepare runs, so the
  // preparation sees the same settings as the tool.
  std::map<std::string, std::string> env;
  // Makes the tool's inputs in the scratch folder before the run; returning false fails the test
  // before the tool is started.
  Prepare prepare;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Prepare passes nothing but the scratch, so these wrappers supply the tool paths that the shared
// helpers take as further arguments.
bool wav_and_parameters(Scratch& s) { return tool_testing::wav_and_parameters(s, TOOL_SMART_AMP_PARAMGEN); }
bool calibration(Scratch& s) { return tool_testing::calibration(s, TOOL_CAMCTL); }
bool service_manager(Scratch& s) {
  return tool_testing::service_manager(s, TOOL_HIDL_SERVICEMANAGER, TOOL_HIDL_TEST_SERVER, TOOL_HIDLCTL);
}

// These maps must stay above kRows: objects of one source file are initialised in order of
// definition, and kRows copies them while it is being built.
const std::map<std::string, std::string> kCamera = {{"DEVICE_ROOT", "{dir}"}, {"DEVICE_LOG", "{dir}/log"}};
const std::map<std::string, std::string> kKey = {{"DEVICE_KEYMASTER_KEY", "{dir}/key"}};
// The prefix carries the process id, so test processes running side by side do not share socket
// names: process 4321 gets "tooloutput.4321.".
const std::map<std::string, std::string> kSockets = {{"DEVICE_SOCKET_PREFIX", "{prefix}"}};

// A row that spells {full} has to be kNamed, and a kStdout row must not use it.
// FaceSynthRenderToStdout is kStdout although it names a path, because /dev/stdout leads back to
// the redirected standard output.
const Row kRows[] = {
    {"BusmonReport", {TOOL_BUSMON_REPORT, TOOLS_TEST_DATA "/two_records.bin"}, Output::kStdout, 1, {}, nothing},
    {"Fps", {TOOL_FPS, "-t", "1", "-d", "0"}, Output::kStdout, 1, {}, nothing},
    {"FaceSynthRender", {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3", "--size", "64", "--out", kFull},
     Output::kNamed, 1, {}, nothing},
    {"FaceSynthRenderToStdout",
     {TOOL_FACE_SYNTH, "render", "--identity", "7", "--render", "3", "--size", "64", "--out", "/dev/stdout"},
     Output::kStdout, 1, {}, nothing},
    {"FdModelPlaceholder", {TOOL_FD_MODEL, "placeholder", "--out", kFull}, Output::kNamed, 1, {}, nothing},
    {"FdModelDump", {TOOL_FD_MODEL, "dump", "{dir}/fd.bin"}, Output::kStdout, 1, {},
     [](Scratch& s) { return run_quietly(s, {TOOL_FD_MODEL, "placeholder", "--out", "{dir}/fd.bin"}); }},
    {"FaModelPlaceholder", {TOOL_FA_MODEL, "placeholder", "--out", kFull}, Output::kNamed, 1, {}, nothing},
    {"FarModelPlaceholder", {TOOL_FAR_MODEL, "placeholder", "--out", kFull}, Output::kNamed, 1, {}, nothing},
    {"FarModelCheck", {TOOL_FAR_MODEL, "check", "{dir}/far.bin"}, Output::kStdout, 1, {},
     [](Scratch& s) { return run_quietly(s, {TOOL_FAR_MODEL, "placeholder", "--out", "{dir}/far.bin"}); }},
    {"CamctlCalibrationOut", {TOOL_CAMCTL, "calib", "read", "1", "--out", kFull}, Output::kNamed, 1, kCamera,
     calibration},
    {"CamctlCalibrationSize", {TOOL_CAMCTL, "calib", "read", "1"}, Output::kStdout, 1, kCamera, calibration},
    {"SmartAmpParamgen", {TOOL_SMART_AMP_PARAMGEN, "--channels", "1", "--mode", "music=transparent", "-o", kFull},
     Output::kNamed, 1, {}, nothing},
    {"SmartAmpParamgenDump", {TOOL_SMART_AMP_PARAMGEN, "--dump", "{dir}/p.bin"}, Output::kStdout, 1, {},
     wav_and_parameters},
    {"SmartAmpWav", {TOOL_SMART_AMP_WAV, "--param", "{dir}/p.bin", "{dir}/in.wav", kFull}, Output::kNamed, 1, {},
     wav_and_parameters},
    {"SmartAmpWavReport", {TOOL_SMART_AMP_WAV, "--param", "{dir}/p.bin", "--report", "{dir}/in.wav", "{dir}/o.wav"},
     Output::kStdout, 1, {}, wav_and_parameters},
    {"HidlctlList", {TOOL_HIDLCTL, "list"}, Output::kStdout, 5, kSockets, service_manager},
    {"FpctlTokenOut", {TOOL_FPCTL, "token", "--challenge", "1", "--user-id", "2", "--out", kFull}, Output::kNamed, 1,
     kKey, keymaster_key},
    {"FpctlToken", {TOOL_FPCTL, "token", "--challenge", "1", "--user-id", "2"}, Output::kStdout, 1, kKey,
     keymaster_key},
    {"FpSynth", {TOOL_FP_SYNTH, "--finger", "1", "--impression", "0", "--model", "brine", "--out", kFull},
     Output::kNamed, 1, {{"FP_SYNTH_CACHE", "{dir}/cache"}}, nothing},
    {"Mp4encStream", {TOOL_MP4ENC, "--codec", "mpeg4", "--size", "176x144", "{dir}/f.yuv", kFull}, Output::kNamed, 1,
     {}, grey_frame},
    {"Mp4encReconstruction",
     {TOOL_MP4ENC, "--codec", "mpeg4", "--size", "176x144", "--recon", kFull, "{dir}/f.yuv", "{dir}/o.m4v"},
     Output::kNamed, 1, {}, grey_frame},
    {"Mp4encFrameLines", {TOOL_MP4ENC, "--codec", "mpeg4", "--size", "176x144", "{dir}/f.yuv", "{dir}/o.m4v"},
     Output::kStdout, 1, {}, grey_frame},
    {"YuvPsnrLines", {TOOL_YUV_PSNR, "{dir}/f.yuv", "{dir}/f.yuv", "--size", "176x144"}, Output::kStdout, 1, {},
     grey_frame},
    {"FvnetOut", {TOOL_FVNET, "--bin", "{dir}/cat.bin", "--in", "{dir}/a.t", "--in", "{dir}/b.t", "--out", kFull},
     Output::kNamed, 1, {}, concat_network},
    {"FvnetRunLine", {TOOL_FVNET, "--bin", "{dir}/cat.bin", "--in", "{dir}/a.t", "--in", "{dir}/b.t"},
     Output::kStdout, 1, {}, concat_network},
    {"FvctlFeature",
     {TOOL_FVCTL, "extract", "--i420", "{dir}/f.yuv", "--size", "176x144", "--points",
      "60,60,70,60,100,60,110,60,85,80,75,100,95,100", "--out", kFull},
     Output::kNamed, 1, {}, grey_frame},
    {"FvctlVersionLine", {TOOL_FVCTL, "version"}, Output::kStdout, 1, {}, nothing},
    {"FvModelGenParams", {TOOL_FV_MODEL_GEN, "params", kFull}, Output::kNamed, 1, {}, nothing},
    {"FvExportOnnx", {TOOL_FV_EXPORT_ONNX, kFull}, Output::kNamed, 1, {}, nothing},
    {"FvDataset", {TOOL_FV_DATASET, "--identities", "0..0", "--renders", "0..0", "--seed", "1", "--out", kFull},
     Output::kNamed, 1, {}, nothing},
    {"FvDatasetToStdout", {TOOL_FV_DATASET, "--identities", "0..0", "--renders", "0..0", "--seed", "1", "--out", "-"},
     Output::kStdout, 1, {}, nothing},
};

class ToolOutputTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    // A node of the full device's numbers in the test's own folder: were a
    // tool to replace its output by a rename, the system's node would be
    // safe. Where nodes cannot be made or opened, standard output still
    // goes to the system's full device, which is only ever written.
    full_ = dir_ / "full";
    // Making a node normally needs privilege, and one that was made may still refuse to open, as
    // on a file system mounted nodev. Hence the trial write as well as the check of mknod's
    // result.
    if (::mknod(full_.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0 || !gives_enospc(full_)) {
      ::unlink(full_.c_str());
      // An empty full_ is the mark the test reads later: named rows are skipped, standard output
      // falls back to /dev/full, and the check on the node is left out.
      full_.clear();
    }
  }

  static bool gives_enospc(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // errno is read before close, which could overwrite it. A write that succeeds, or fails for
    // another reason, does not count as a full device.
    const bool full = ::write(fd, "x", 1) < 0 && errno == ENOSPC;
    ::close(fd);
    return full;
  }

  std::string expand(const std::string& text) const {
    return tool_testing::expand_names(
        text, {{kDir, dir_.path()}, {kFull, full_}, {"{prefix}", "tooloutput." + std::to_string(::getpid()) + "."}});
  }

  TempDir dir_;
  std::string full_;
};

TEST_P(ToolOutputTest, AFullOutputIsAnErrorWithAMessage) {
  const Row& row = GetParam();
  // This comes before the arguments are expanded, since {full} would otherwise become an empty
  // output name.
  if (full_.empty() && row.output == Output::kNamed) GTEST_SKIP() << "no device node can be made here";
  Scratch scratch;
  // Set before prepare is called, as the preparation steps spell their paths with {dir} too.
  scratch.expand = [this](const std::string& text) { return expand(text); };
  for (const auto& [name, value] : row.env) scratch.env[name] = expand(value);
  ASSERT_TRUE(row.prepare(scratch)) << "the tool's inputs could not be made";

  std::vector<std::string> argv;
  for (const std::string& a : row.argv) argv.push_back(expand(a));
  // For a named row standard output goes to {dir}/out, which can be written, so the failure can be
  // put down to the named output alone.
  const std::string out = row.output == Output::kStdout ? (full_.empty() ? "/dev/full" : full_) : dir_ / "out";
  Process tool;
  ASSERT_TRUE(tool.start(argv, scratch.env, out, dir_ / "err"));
  const int status = tool.wait(std::chrono::seconds(60));
  // Stopped ahead of the checks on the result, because a failing ASSERT returns from the test at
  // once.
  for (auto& peer : scratch.peers) peer->stop();

  // A tool killed by a signal fails here; WEXITSTATUS means something only after a normal exit.
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), row.status);
  const std::string err = read_file(dir_ / "err");
  // Either wording will do, but one must appear: the right status with no word of a failed write
  // is still a failure.
  EXPECT_TRUE(err.find("cannot write") != std::string::npos || err.find("write failed") != std::string::npos)
      << "standard error: " << err;
  if (!full_.empty()) {
    struct stat st;
    // lstat does not follow links, so a symbolic link put in the node's place is noticed, as is a
    // regular file renamed over it.
    ASSERT_EQ(::lstat(full_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced";
  }
  // A tool that writes to a temporary name first must remove it when the write fails; ".tmp"
  // anywhere in a name counts.
  for (const std::string& name : testing_support::list_dir(dir_.path())) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name << " was left behind";
  }
}

// The row's name becomes the end of the test's name, as in AFullOutputIsAnErrorWithAMessage/Fps,
// so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tools, ToolOutputTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
