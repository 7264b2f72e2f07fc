// The encoder's tools as programs: mp4enc and yuv_psnr read their inputs a
// frame at a time, so an endless one costs a few frames of memory and a
// FIFO is judged as it comes; mp4enc writes its outputs all or none, however
// the run ends; and its frames' lines keep out of a stream on standard
// output.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mpeg4_encoder/tools/yuv_io.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::file_exists;
using testing_support::Process;
using testing_support::read_file;
using testing_support::write_file;

constexpr size_t kQcifFrame = 176 * 144 * 3 / 2;
// Only the encoder's errors in its log: its lines for every frame would be
// most of a long run's time.
const std::map<std::string, std::string> kErrorsOnly = {{"TULK_DEBUG", "1"}};

// frames QCIF frames of noise, which no quantiser codes small.
std::string noise(int frames) {
  std::string bytes(kQcifFrame * frames, '\0');
  uint32_t seed = 7;
  for (char& c : bytes) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return bytes;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

size_t frame_lines(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : lines_of(text)) n += line.rfind("frame ", 0) == 0;
  return n;
}

class EncTools : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ / name; }

  // Runs argv to its end, its standard output and error into the files
  // "out" and "err" (made anew); the wait status.
  int run(const std::vector<std::string>& argv, Process* p, std::chrono::seconds limit = std::chrono::seconds(60)) {
    ::unlink(path("out").c_str());
    ::unlink(path("err").c_str());
    if (!p->start(argv, kErrorsOnly, path("out"), path("err"))) return -1;
    const int status = p->wait(limit);
    if (status == -1) p->stop(SIGKILL);
    return status;
  }
  int run(const std::vector<std::string>& argv) {
    Process p;
    return run(argv, &p);
  }

  // The old outputs of an earlier run, each holding its own name.
  void write_old_outputs(const std::vector<std::string>& names) {
    for (const std::string& n : names) ASSERT_TRUE(write_file(path(n), "the old " + n));
  }
  void expect_old_outputs(const std::vector<std::string>& names) {
    for (const std::string& n : names) EXPECT_EQ(read_file(path(n)), "the old " + n) << n;
  }
  // Nothing in the folder but what is listed.
  void expect_only(std::vector<std::string> names) {
    names.push_back("err");
    names.push_back("out");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(testing_support::list_dir(dir_.path()), names);
  }

  testing_support::TempDir dir_;
};

// 200 frames of 1920 x 1080 are 622 MB: coded from /dev/zero holding a few.
TEST_F(EncTools, Mp4encCodesAnEndlessInputAFrameAtATime) {
  constexpr int kFrames = 200;
  const enc_support::FrameSize size{1920, 1080};
  Process enc;
  const int status = run({MP4ENC, "--codec", "mpeg4", "--size", "1920x1080", "--frames", std::to_string(kFrames),
                          "/dev/zero", path("out.m4v")},
                         &enc, std::chrono::seconds(300));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << read_file(path("err"));
  const std::string out = read_file(path("out"));
  EXPECT_EQ(frame_lines(out), static_cast<size_t>(kFrames));
  EXPECT_NE(out.find("frame 199 type P bytes"), std::string::npos);
  // A quarter of the frames leaves room for the encoder's own frames and
  // the sanitizers' shadow memory.
  EXPECT_LT(enc.peak_kib(), static_cast<long>(kFrames * size.i420_bytes() / 4 / 1024)) << "KiB held at once";
}

struct Shorter {
  const char* name;
  std::string a, b;  // /dev/zero, or a file of the scratch folder
  size_t a_frames, b_frames;
  size_t compared;
  const char* says;  // the line before the means ({a}, {b} the files), or "" for none
};

class YuvPsnrShorter : public EncTools, public ::testing::WithParamInterface<Shorter> {};

TEST_P(YuvPsnrShorter, ComparesTheFramesBothHold) {
  const Shorter& c = GetParam();
  const auto file = [&](const std::string& name, size_t frames) {
    if (name == "/dev/zero") return name;
    EXPECT_TRUE(write_file(path(name), std::string(frames * kQcifFrame, '\x40')));
    return path(name);
  };
  const std::string a = file(c.a, c.a_frames), b = file(c.b, c.b_frames);
  ASSERT_EQ(run({YUV_PSNR, a, b, "--size", "176x144"}), 0) << read_file(path("err"));
  const std::vector<std::string> lines = lines_of(read_file(path("out")));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(frame_lines(read_file(path("out"))), c.compared);
  EXPECT_EQ(lines.back().rfind("mean Y ", 0), 0u) << lines.back();
  std::string says = c.says;
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{a}", a}, {"{b}", b}}) {
    for (size_t at; (at = says.find(key)) != std::string::npos;) says.replace(at, key.size(), value);
  }
  const std::string before_means = lines.size() >= 2 ? lines[lines.size() - 2] : "";
  if (says.empty()) {
    EXPECT_EQ(before_means.rfind("frame " + std::to_string(c.compared - 1) + " ", 0), 0u) << before_means;
  } else {
    EXPECT_EQ(before_means, says);
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, YuvPsnrShorter,
                         ::testing::Values(Shorter{"EndlessAgainstThreeFrames", "/dev/zero", "three.yuv", 0, 3, 3,
                                                   "compared 3 frames: {b} ends there, {a} holds more"},
                                           Shorter{"TwoFramesAgainstOne", "two.yuv", "one.yuv", 2, 1, 1,
                                                   "compared 1 frame: {b} ends there, {a} holds more"},
                                           Shorter{"EqualCounts", "a.yuv", "b.yuv", 2, 2, 2, ""}),
                         [](const ::testing::TestParamInfo<Shorter>& info) { return std::string(info.param.name); });

struct CutShort {
  const char* name;
  size_t bytes;  // of grey frames, through a pipe
  std::vector<std::string> options;
  const char* says;  // after "mp4enc: "
};

class Mp4encPipe : public EncTools, public ::testing::WithParamInterface<CutShort> {};

// An input without a size is judged as it ends: the frames' lines, then the
// line that says what was wrong, and no output.
TEST_P(Mp4encPipe, EndingShortLeavesNoOutput) {
  const CutShort& c = GetParam();
  ASSERT_TRUE(write_file(path("in.yuv"), std::string(c.bytes, '\x80')));
  std::string command = "cat \"$1\" | exec \"$2\" --codec mpeg4 --size 176x144";
  for (const std::string& o : c.options) command += " " + o;
  command += " /dev/stdin \"$3\"";
  const int status = run({"/bin/sh", "-c", command, "sh", path("in.yuv"), MP4ENC, path("out.m4v")});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(read_file(path("err")), std::string("mp4enc: ") + c.says + "\n");
  expect_only({"in.yuv"});
}

INSTANTIATE_TEST_SUITE_P(Inputs, Mp4encPipe,
                         ::testing::Values(CutShort{"InsideAFrame",
                                                    kQcifFrame * 3 / 2,
                                                    {},
                                                    "/dev/stdin: 1.5 frames of 176x144: the input ends inside frame 1"},
                                           CutShort{"BeforeTheFramesAskedFor",
                                                    kQcifFrame * 3,
                                                    {"--frames", "5"},
                                                    "--frames 5: /dev/stdin holds 3 frames of 176x144"},
                                           CutShort{"Empty", 0, {}, "/dev/stdin: empty: no frame of 176x144"}),
                         [](const ::testing::TestParamInfo<CutShort>& info) { return std::string(info.param.name); });

struct WriteFailure {
  const char* name;
  std::vector<std::string> args;  // before IN and OUT, {dir} the scratch folder
  int noise_frames;               // of IN, or 0 for /dev/zero
  // The run as the case limits it (a file size, a read-only folder); empty
  // when the host cannot.
  std::function<std::vector<std::string>(const std::vector<std::string>&, const std::string& dir)> limited;
  const char* says;     // after "mp4enc: cannot write {dir}/"
  bool before_a_frame;  // the failure comes before the first frame is coded
};

class Mp4encWriteFailure : public EncTools, public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(Mp4encWriteFailure, LeavesEveryOutputAsItWas) {
  const WriteFailure& c = GetParam();
  const std::vector<std::string> old = {"out.m4v", "r.yuv", "s.txt"};
  write_old_outputs(old);
  std::string in = "/dev/zero";
  if (c.noise_frames > 0) {
    in = path("in.yuv");
    ASSERT_TRUE(write_file(in, noise(c.noise_frames)));
  }
  std::vector<std::string> argv = {MP4ENC, "--codec", "mpeg4", "--size", "176x144"};
  for (const std::string& a : c.args) argv.push_back(a.rfind("{dir}/", 0) == 0 ? path(a.substr(6)) : a);
  argv.push_back(in);
  argv.push_back(path("out.m4v"));
  argv = c.limited(argv, dir_.path());
  if (argv.empty()) GTEST_SKIP() << "the host gives no way to limit the run";
  const int status = run(argv);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_file(path("err")).rfind("mp4enc: cannot write " + path(c.says), 0), 0u) << read_file(path("err"));
  EXPECT_EQ(frame_lines(read_file(path("out"))) == 0, c.before_a_frame) << read_file(path("out"));
  expect_old_outputs(old);
  std::vector<std::string> left = old;
  if (c.noise_frames > 0) left.push_back("in.yuv");
  expect_only(left);
}

std::vector<std::string> file_size_limit_20k(const std::vector<std::string>& argv, const std::string&) {
  return testing_support::with_file_size_limit(argv, 20000);
}
std::vector<std::string> file_size_limit_100k(const std::vector<std::string>& argv, const std::string&) {
  return testing_support::with_file_size_limit(argv, 100000);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, Mp4encWriteFailure,
    ::testing::Values(
        // The stream passes the limit first: noise codes to thousands of
        // bytes a frame, where the statistics take one line per MB.
        WriteFailure{
            "StreamOnADiskThatFills", {"--mb-stats", "{dir}/s.txt"}, 10, file_size_limit_20k, "out.m4v", false},
        // The reconstruction of a file's frames is claimed before the first.
        WriteFailure{"ReconstructionWithoutRoom",
                     {"--recon", "{dir}/r.yuv", "--mb-stats", "{dir}/s.txt"},
                     3,
                     file_size_limit_100k,
                     "r.yuv",
                     true},
        // /dev/zero would take seconds to code: the folder fails at once.
        WriteFailure{"ReadOnlyFolder",
                     {"--recon", "{dir}/r.yuv", "--mb-stats", "{dir}/s.txt"},
                     0,
                     testing_support::with_read_only_folder,
                     "out.m4v",
                     true}),
    [](const ::testing::TestParamInfo<WriteFailure>& info) { return std::string(info.param.name); });

// A reader that stops at the first line: yuv_psnr ends at once with its
// line and status 1, neither killed by the closed pipe nor comparing on.
TEST_F(EncTools, YuvPsnrEndsWhenItsReaderStops) {
  const int status = run({"/bin/bash", "-c",
                          std::string(YUV_PSNR) +
                              " /dev/zero /dev/zero --size 16x16 | head -n 1 >/dev/null; exit ${PIPESTATUS[0]}"});
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_file(path("err")), "yuv_psnr: cannot write the standard output: the reader closed the pipe\n");
}

// SIGINT in the middle of a run: every temporary goes, the old outputs stay.
TEST_F(EncTools, Mp4encInterruptedLeavesEveryOutputAsItWas) {
  const std::vector<std::string> old = {"out.m4v", "r.yuv", "s.txt"};
  write_old_outputs(old);
  Process enc;
  ASSERT_TRUE(enc.start({MP4ENC, "--codec", "mpeg4", "--size", "176x144", "--recon", path("r.yuv"), "--mb-stats",
                         path("s.txt"), "/dev/zero", path("out.m4v")},
                        kErrorsOnly, path("out"), path("err")));
  ASSERT_TRUE(
      testing_support::wait_until([&] { return read_file(path("out")).find("frame 0 ") != std::string::npos; }));
  const int status = enc.stop(SIGINT);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before its interrupt: " << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  expect_old_outputs(old);
  expect_only(old);
}

// The stream on standard output is the stream alone: the frames' lines go to
// standard error.
TEST_F(EncTools, Mp4encStreamOnStandardOutputSendsTheLinesToStandardError) {
  ASSERT_TRUE(write_file(path("in.yuv"), noise(2)));
  ASSERT_EQ(run({MP4ENC, "--codec", "mpeg4", "--size", "176x144", path("in.yuv"), path("file.m4v")}), 0);
  const std::string lines = read_file(path("out"));
  ASSERT_EQ(frame_lines(lines), 2u);
  ASSERT_EQ(run({MP4ENC, "--codec", "mpeg4", "--size", "176x144", path("in.yuv"), "/dev/stdout"}), 0);
  EXPECT_EQ(read_file(path("out")), read_file(path("file.m4v")));
  EXPECT_EQ(read_file(path("err")), lines);
}

}  // namespace
