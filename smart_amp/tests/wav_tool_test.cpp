// smart_amp_wav from a shell, as the HAL's road runs on the host: sox makes
// the signal, smart_amp_paramgen the parameter files under a device root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <math.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"

namespace {

using testing_support::file_exists;
using testing_support::list_dir;
using testing_support::Process;
using testing_support::read_file;
using testing_support::run;
using testing_support::write_file;

// v in n little-endian bytes.
std::string le(uint32_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

// The header of a 16-bit stereo 48 kHz WAV file whose RIFF and data chunks
// say they hold riff_bytes and data_bytes.
std::string wav_header(uint32_t riff_bytes, uint32_t data_bytes) {
  return "RIFF" + le(riff_bytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(48000, 4) +
         le(48000 * 4, 4) + le(4, 2) + le(16, 2) + "data" + le(data_bytes, 4);
}

// The header of a 16-bit stereo 48 kHz WAV file of data_bytes of samples.
std::string wav_header(uint32_t data_bytes) { return wav_header(36 + data_bytes, data_bytes); }

// What a run of a tool left: its exit status, standard error and peak memory.
struct Ran {
  int status = -1;
  std::string err;
  long peak_kib = 0;
};

class SmartAmpWavToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"/vendor", "/vendor/etc", "/data", "/data/vendor", "/data/vendor/local",
                          "/data/vendor/local/media", "/dev", "/dev/snd"})
      mkdir((root_ / d).c_str(), 0755);
    for (const char* p : {"limiter", "pilot", "full"})
      ASSERT_EQ(sh({SMART_AMP_PARAMGEN_PATH, "--channels", "1", "--mode", std::string("Handsfree=") + p, "-o",
                    std::string("/vendor/etc/") + p + ".bin"}),
                0);
  }
  int sh(const std::vector<std::string>& argv, std::string* out = nullptr) {
    std::string text;
    // Small random chunks under the sanitizers take tens of seconds on a loaded
    // two-core machine: the limit is for a hung tool, not for a slow one.
    int rc = run(argv, {{"DEVICE_ROOT", root_.path()}, {"DEVICE_LOG", root_ / "log"}}, &text,
                 std::chrono::milliseconds(240000));
    if (out) *out = text;
    return rc;
  }
  int wav(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), SMART_AMP_WAV_PATH);
    return sh(args, out);
  }
  std::string file(const char* name) { return root_ / name; }
  // argv run as a process, its standard output into out_path when given; a
  // run that does not end in time is stopped.
  Ran process(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(240),
              const std::string& out_path = "") {
    Process p;
    Ran ran;
    if (!p.start(argv, {{"DEVICE_ROOT", root_.path()}, {"DEVICE_LOG", root_ / "log"}}, out_path, root_ / "err"))
      return ran;
    const int status = p.wait(limit);
    if (status == -1) p.stop(SIGKILL);
    ran.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.err = read_file(root_ / "err");
    ran.peak_kib = p.peak_kib();
    ::unlink((root_ / "err").c_str());
    return ran;
  }
  // What is in the dump files' folder.
  std::vector<std::string> media() { return list_dir(root_ / "/data/vendor/local/media"); }

  testing_support::TempDir root_;
};

TEST_F(SmartAmpWavToolTest, LimiterKeepsALoudSineAtAQuarterOfFullScale) {
  ASSERT_EQ(sh({"/usr/bin/sox", "-n", "-r", "48000", "-c", "2", "-b", "16", file("t.wav"), "synth", "2", "sine", "1000", "vol",
                "0.9"}),
            0);
  ASSERT_EQ(wav({"--param", "/vendor/etc/limiter.bin", "--mode", "1", file("t.wav"), file("o.wav")}), 0);
  std::string stat;
  ASSERT_EQ(sh({"/bin/sh", "-c", "sox " + file("o.wav") + " -n stat 2>&1"}, &stat), 0);
  size_t at = stat.find("Maximum amplitude:");
  ASSERT_NE(at, std::string::npos) << stat;
  double peak = atof(stat.c_str() + at + 18);
  EXPECT_GT(peak, 0.24);
  EXPECT_LE(peak, 0.2501);
}

TEST_F(SmartAmpWavToolTest, ReportFindsThePilotOnSilence) {
  ASSERT_EQ(sh({"/usr/bin/sox", "-D", "-n", "-r", "48000", "-c", "2", "-b", "16", file("s.wav"), "trim", "0", "1"}), 0);
  std::string out;
  ASSERT_EQ(wav({"--param", "/vendor/etc/pilot.bin", "--mode", "1", "--chunk", "random:3", "--report", file("s.wav"),
                 file("o.wav")},
                &out),
            0)
      << out;
  double hz = 0, amplitude = 0, other = 0;
  size_t at = out.find("pilot ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(sscanf(out.c_str() + at, "pilot %lf Hz amplitude %lf LSB; largest other bin %lf", &hz, &amplitude, &other),
            3)
      << out;
  EXPECT_DOUBLE_EQ(hz, 46.875);
  EXPECT_NEAR(amplitude, 100, 1);
  EXPECT_LT(other, 1);
  EXPECT_NE(out.find("delay 0 samples"), std::string::npos) << out;
}

TEST_F(SmartAmpWavToolTest, BoostLeavesTheCardFileSetAndFailuresGiveTheirStatus) {
  ASSERT_EQ(sh({"/usr/bin/sox", "-D", "-n", "-r", "48000", "-c", "2", "-b", "16", file("s.wav"), "trim", "0", "0.1"}), 0);
  ASSERT_TRUE(write_file(root_ / "/dev/snd/controlC0", "SmartAmp Boost=0 0..1\n"));
  EXPECT_EQ(wav({"--param", "/vendor/etc/limiter.bin", "--card", "0", "--boost", "1", file("s.wav"), file("o.wav")}), 0);
  EXPECT_EQ(read_file(root_ / "/dev/snd/controlC0"), "SmartAmp Boost=1 0..1\n");
  std::string out;
  std::string command = std::string(SMART_AMP_WAV_PATH) + " --param /vendor/etc/limiter.bin --mode 2 " + file("s.wav") +
                        " " + file("o.wav") + " 2>&1";
  EXPECT_EQ(sh({"/bin/sh", "-c", command}, &out), 1);
  EXPECT_NE(out.find("select_smart_amp_config failed: -1"), std::string::npos) << out;
  ASSERT_EQ(sh({"/usr/bin/sox", "-n", "-r", "8000", "-c", "1", "-b", "16", file("m.wav"), "trim", "0", "0.1"}), 0);
  EXPECT_EQ(wav({"--param", "/vendor/etc/limiter.bin", file("m.wav"), file("o.wav")}), 2);
  EXPECT_EQ(wav({"--param", "/vendor/etc/limiter.bin", "--mode", "3", file("s.wav"), file("o.wav")}), 2);
  EXPECT_EQ(wav({"--param", "/vendor/etc/limiter.bin", "--card", "5", file("s.wav"), file("o.wav")}), 2);
}

// The loop on a simulated speaker (sense full scale 4, so that the pilot
// fills the sensed samples), under the pilot alone and under noise at
// -18 dBFS: R is |Z| at the pilot, 4.007 ohm for this speaker, whatever else
// plays, T stays at ambient and f0 at the nominal 800 Hz, within a bin of
// the speaker's 804 Hz.
TEST_F(SmartAmpWavToolTest, SpeakerLoopReportsEstimatesBesideTheTruth) {
  ASSERT_TRUE(write_file(file("speaker.txt"), "# 4 ohm, 800 Hz\nre=4\nf0=800\nq=3\nrm=8\nsense_full_scale=4\n"));
  const struct {
    const char* name;
    std::vector<std::string> synth;
  } inputs[] = {
      {"silence", {"trim", "0", "1"}},
      {"noise", {"synth", "1", "whitenoise", "vol", "0.125"}},
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.name);
    std::vector<std::string> sox = {"/usr/bin/sox", "-D", "-n", "-r", "48000", "-c", "2", "-b", "16", file("s.wav")};
    sox.insert(sox.end(), input.synth.begin(), input.synth.end());
    ASSERT_EQ(sh(sox), 0);
    std::string out;
    ASSERT_EQ(wav({"--speaker", file("speaker.txt"), "--param", "/vendor/etc/full.bin", "--report", file("s.wav"),
                   file("o.wav")},
                  &out),
              0)
        << out;
    size_t at = out.find("end: ");
    ASSERT_NE(at, std::string::npos) << out;
    double r, gain, re, t_true, f0_true;
    int t, f0, damage;
    ASSERT_EQ(sscanf(out.c_str() + at,
                     "end: R %lf ohm, T %d C, f0 %d Hz, thermal gain %lf, damage %d | speaker Re %lf ohm, T %lf C, "
                     "f0 %lf Hz",
                     &r, &t, &f0, &gain, &damage, &re, &t_true, &f0_true),
              8)
        << out;
    EXPECT_NEAR(r, 4.007, 4.007 * 0.01);
    EXPECT_EQ(re, 4.0);
    EXPECT_NEAR(t, t_true, 1);
    EXPECT_NEAR(f0, f0_true, 48000.0 / 512);
    EXPECT_EQ(gain, 1.0);
    EXPECT_EQ(damage, 0);
    EXPECT_EQ(out.find("pilot "), std::string::npos) << out;  // the other report is not mixed in
  }

  ASSERT_TRUE(write_file(file("bad.txt"), "re=4\ncolour=red\n"));
  for (const std::string& speaker : {file("bad.txt"), file("missing.txt")})
    EXPECT_EQ(wav({"--speaker", speaker, "--param", "/vendor/etc/full.bin", file("s.wav"), file("o.wav")}), 2) << speaker;
}

}  // namespace

namespace {

// The audio streams through a buffer at a time: a long input costs no more
// memory than a short one, and far less than the input itself (the whole of
// a 466 MB one once did not fit 400 MB). The samples are silence, a file
// with a hole in it, so the disk holds little of it.
TEST_F(SmartAmpWavToolTest, MemoryStaysSmallWhateverTheInputsLength) {
  // A run's peak memory (KiB) on bytes of samples, whole blocks of 80 bytes.
  auto peak_on = [&](uint32_t bytes) -> long {
    const std::string in = file("long.wav");
    EXPECT_TRUE(write_file(in, wav_header(bytes)));
    EXPECT_EQ(0, ::truncate(in.c_str(), 44 + bytes));
    const Ran ran = process({SMART_AMP_WAV_PATH, "--param", "/vendor/etc/limiter.bin", in, file("o.wav")});
    EXPECT_EQ(0, ran.status) << ran.err;
    struct stat st;
    EXPECT_EQ(0, ::stat(file("o.wav").c_str(), &st));
    EXPECT_EQ(44 + bytes, st.st_size);
    return ran.peak_kib;
  };
  constexpr uint32_t kShort = 480000, kLong = 48000000;  // 2.5 s and 250 s
  const long short_peak = peak_on(kShort), long_peak = peak_on(kLong);
  EXPECT_LT(long_peak, short_peak + 4096) << "KiB held at once for " << kLong << " bytes, against " << kShort;
  EXPECT_LT(long_peak, long(kLong >> 10)) << "KiB held at once, for an input of " << (kLong >> 10) << " KiB";
}

// The library writes the dump files itself and says nothing when it cannot:
// a disk without room for them, or a folder it cannot write into, fails the
// run with one line, before the work, and the output stays as it was.
class SmartAmpWavDumpTest : public SmartAmpWavToolTest {
 protected:
  void SetUp() override {
    SmartAmpWavToolTest::SetUp();
    ASSERT_TRUE(write_file(file("in.wav"), wav_header(19200) + std::string(19200, '\0')));
  }
  // The run that dumps what the library takes in and gives out.
  std::vector<std::string> dumping() {
    return {SMART_AMP_WAV_PATH, "--param", "/vendor/etc/limiter.bin", "--dump", file("in.wav"), file("o.wav")};
  }
  // argv, a dumping run that cannot write its dump, fails so.
  void expect_fails_before_the_work(const std::vector<std::string>& argv) {
    ASSERT_TRUE(write_file(file("o.wav"), "old"));
    const Ran ran = process(argv);
    EXPECT_EQ(1, ran.status);
    EXPECT_EQ(0u, ran.err.find("smart_amp_wav: --dump: cannot write " + media_dir_ + "/dump_smart_amp_process_"))
        << ran.err;
    EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << ran.err;
    EXPECT_EQ("old", read_file(file("o.wav")));
    for (const std::string& name : media()) EXPECT_EQ(name.find("dump"), std::string::npos) << name;
  }

  const std::string media_dir_ = root_ / "/data/vendor/local/media";
};

TEST_F(SmartAmpWavDumpTest, ADiskWithoutRoomForTheDumpFailsTheRun) {
  expect_fails_before_the_work(testing_support::with_file_size_limit(dumping(), 16384));
  // With room, both files hold every block.
  const Ran ran = process(dumping());
  ASSERT_EQ(0, ran.status) << ran.err;
  EXPECT_EQ(19200u, read_file(media_dir_ + "/dump_smart_amp_process_before.pcm").size());
  EXPECT_EQ(19200u, read_file(media_dir_ + "/dump_smart_amp_process_after.pcm").size());
}

TEST_F(SmartAmpWavDumpTest, AFolderThatTakesNoDumpFailsTheRun) {
  const std::vector<std::string> argv = testing_support::with_read_only_folder(dumping(), media_dir_);
  if (argv.empty()) GTEST_SKIP() << "this host gives no mount namespace, so no folder that takes no file";
  expect_fails_before_the_work(argv);
}

// A reader that stops reading the speaker loop's lines: the run fails with
// one line instead of dying of the closed pipe, and the output stays as it
// was, no temporary beside it.
TEST_F(SmartAmpWavToolTest, AReaderThatStopsFailsTheRunAndLeavesTheOutput) {
  constexpr uint32_t kBytes = 30 * 48000 * 4;  // 30 s of silence, a hole in the file
  ASSERT_TRUE(write_file(file("long.wav"), wav_header(kBytes)));
  ASSERT_EQ(0, ::truncate(file("long.wav").c_str(), 44 + kBytes));
  ASSERT_TRUE(write_file(file("speaker.txt"), "re=4\n"));
  ASSERT_TRUE(write_file(file("o.wav"), "old"));
  const Ran ran = process({"/bin/bash", "-c",
                           std::string(SMART_AMP_WAV_PATH) + " --speaker " + file("speaker.txt") +
                               " --param /vendor/etc/full.bin --report " + file("long.wav") + " " + file("o.wav") +
                               " | head -c 0; exit ${PIPESTATUS[0]}"});
  EXPECT_EQ(1, ran.status);
  EXPECT_EQ("smart_amp_wav: cannot write the standard output: the reader closed the pipe\n", ran.err);
  EXPECT_EQ("old", read_file(file("o.wav")));
  for (const std::string& name : list_dir(root_.path())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// A FIFO is read once: as the audio it streams through; where the library
// opens the file again by its name (the parameter file, the card, the
// battery file) it is refused at once instead of hanging the run.
TEST_F(SmartAmpWavToolTest, FifosDoNotHang) {
  ASSERT_TRUE(write_file(file("s.wav"), wav_header(19200) + std::string(19200, '\x10')));
  ASSERT_TRUE(write_file(root_ / "/dev/snd/controlC0", "SmartAmp Boost=0 0..1\n"));
  ASSERT_TRUE(write_file(root_ / "/battery", "4000000\n"));
  const std::string limiter = "/vendor/etc/limiter.bin";
  ASSERT_EQ(0, wav({"--param", limiter, file("s.wav"), file("regular.wav")}));
  const struct {
    const char* name;
    std::string fifo, fed_with;  // host paths
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {"the audio", file("in.fifo"), file("s.wav"), {"--param", limiter, file("in.fifo"), file("o.wav")}, 0, ""},
      {"the parameter file", root_ / "/p.fifo", root_ / limiter, {"--param", "/p.fifo", file("s.wav"), file("o.wav")},
       2, "--param /p.fifo: " + root_ / "/p.fifo: not a regular file"},
      {"the card", root_ / "/dev/snd/controlC1", root_ / "/dev/snd/controlC0",
       {"--param", limiter, "--card", "1", file("s.wav"), file("o.wav")}, 2,
       "--card 1: " + root_ / "/dev/snd/controlC1: not a regular file"},
      {"the battery file", root_ / "/battery.fifo", root_ / "/battery",
       {"--param", limiter, "--battery-file", "/battery.fifo", file("s.wav"), file("o.wav")}, 2,
       "--battery-file /battery.fifo: " + root_ / "/battery.fifo: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(file("o.wav").c_str());
    ASSERT_EQ(0, ::mkfifo(c.fifo.c_str(), 0600));
    Process writer;
    ASSERT_TRUE(writer.start({"/bin/sh", "-c", "exec cat \"$0\" >\"$1\"", c.fed_with, c.fifo}));
    std::vector<std::string> argv = {SMART_AMP_WAV_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Ran ran = process(argv);
    writer.stop(SIGKILL);
    ::unlink(c.fifo.c_str());
    EXPECT_EQ(c.status, ran.status) << ran.err;
    if (c.status == 0) {
      EXPECT_EQ(read_file(file("regular.wav")), read_file(file("o.wav")));
    } else {
      EXPECT_EQ("smart_amp_wav: " + c.says + " (the library opens it again by its name)\n", ran.err);
      EXPECT_FALSE(file_exists(file("o.wav")));
    }
  }
}

}  // namespace

namespace {

constexpr uint32_t kUnknownSize = 0xFFFFFFFF;  // a stream writer's sizes
// What other stream writers put in the data chunk's head (the RIFF chunk's
// 36 more), whatever the length.
constexpr uint32_t kPlaceholderSize = 0x7FFFF000;

// frames of 16-bit stereo samples: loud tones, a different one on each
// channel, so that the limiter acts and the mono mix shows.
std::string tones(uint32_t frames) {
  std::string pcm;
  for (uint32_t i = 0; i < frames; ++i) {
    pcm += le(static_cast<uint16_t>(int16_t(lround(29000 * sin(2 * M_PI * 1000 * i / 48000.0)))), 2);
    pcm += le(static_cast<uint16_t>(int16_t(lround(20000 * sin(2 * M_PI * 1500 * i / 48000.0)))), 2);
  }
  return pcm;
}

// The samples of a WAV file written by the tool (its 44-byte header gone).
std::string samples_of(const std::string& wav) { return wav.size() < 44 ? "" : wav.substr(44); }

// A WAV file's samples after the library and the speaker's loop have run:
// with the last block, or feedback frame, filled with silence for them and
// cut back to the input's frames, the output is the part of the run on the
// silence-filled input that the input's frames hold.
TEST_F(SmartAmpWavToolTest, EveryFrameComesOutOnEveryRoad) {
  ASSERT_TRUE(write_file(file("speaker.txt"), "re=4\nf0=800\nq=3\nrm=8\nsense_full_scale=4\n"));
  const std::string limiter = "/vendor/etc/limiter.bin", full = "/vendor/etc/full.bin";
  const struct {
    const char* name;
    uint32_t frames;
    uint32_t unit;  // the frames the road processes at once
    std::vector<std::string> options;
  } cases[] = {
      {"48,013 frames in buffers of 960 bytes, with the report", 48013, 20,
       {"--param", limiter, "--chunk", "960", "--report"}},
      {"19 frames in buffers of random sizes", 19, 20, {"--param", limiter, "--chunk", "random:5"}},
      {"48,013 frames with the dump files", 48013, 20, {"--param", limiter, "--dump"}},
      {"48,013 frames through the speaker's loop", 48013, 240,
       {"--param", full, "--speaker", file("speaker.txt"), "--report"}},
      {"19 frames through the speaker's loop", 19, 240, {"--param", full, "--speaker", file("speaker.txt")}},
  };
  const std::string media_dir = root_ / "/data/vendor/local/media";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t filled = (c.frames + c.unit - 1) / c.unit * c.unit;
    const std::string pcm = tones(c.frames);
    ASSERT_TRUE(write_file(file("in.wav"), wav_header(c.frames * 4) + pcm));
    const std::string silence((filled - c.frames) * 4, '\0');
    ASSERT_TRUE(write_file(file("filled.wav"), wav_header(filled * 4) + pcm + silence));
    // run(WAV, OUT): the tool's status on the input, its dump files kept.
    std::string dumps[2];
    auto run_on = [&](const std::string& in, const std::string& out, std::string* dumped) {
      std::vector<std::string> argv = {SMART_AMP_WAV_PATH};
      argv.insert(argv.end(), c.options.begin(), c.options.end());
      argv.insert(argv.end(), {in, out});
      const Ran ran = process(argv, std::chrono::seconds(240), file("report.txt"));
      *dumped = read_file(media_dir + "/dump_smart_amp_process_before.pcm") + "|" +
                read_file(media_dir + "/dump_smart_amp_process_after.pcm");
      return ran;
    };
    const Ran filled_run = run_on(file("filled.wav"), file("filled_out.wav"), &dumps[0]);
    ASSERT_EQ(0, filled_run.status) << filled_run.err;
    const Ran ran = run_on(file("in.wav"), file("out.wav"), &dumps[1]);
    ASSERT_EQ(0, ran.status) << ran.err;
    const std::string out = read_file(file("out.wav"));
    EXPECT_EQ(wav_header(c.frames * 4), out.substr(0, 44));
    EXPECT_EQ(c.frames * 4, samples_of(out).size());
    EXPECT_TRUE(samples_of(out) == samples_of(read_file(file("filled_out.wav"))).substr(0, c.frames * 4));
    // The library dumps the blocks it processed: the silence-filled last one too.
    EXPECT_TRUE(dumps[0] == dumps[1]);
  }
}

// A WAV file streamed by a writer that cannot know its length (a pipe:
// sizes of 0xFFFFFFFF, 0, or a placeholder larger than the stream) is read to its end, whichever way it comes,
// and gives the bytes the file run gives. Written to a pipe, the output
// cannot be rewritten at its start: its sizes stay unknown too.
TEST_F(SmartAmpWavToolTest, AStreamOfUnknownLengthGivesTheFileRunsOutput) {
  ASSERT_TRUE(write_file(file("speaker.txt"), "re=4\n"));
  constexpr uint32_t kFrames = 9613;  // neither whole blocks nor whole feedback frames
  const std::string pcm = tones(kFrames);
  ASSERT_TRUE(write_file(file("in.wav"), wav_header(kFrames * 4) + pcm));
  const std::vector<std::string> limiter = {"--param", "/vendor/etc/limiter.bin"};
  const std::vector<std::string> speaker = {"--param", "/vendor/etc/full.bin", "--speaker", file("speaker.txt")};
  enum class Feed { kFile, kPipe, kFifo };
  enum class Out { kFile, kStdoutFile, kStdoutPipe };
  const struct {
    const char* name;
    uint32_t riff, data;  // the chunks' sizes
    Feed feed;
    Out out;
    std::vector<std::string> options;
  } cases[] = {
      {"sizes of 0xFFFFFFFF through a pipe", kUnknownSize, kUnknownSize, Feed::kPipe, Out::kFile, limiter},
      {"sizes of 0 from a FIFO", 0, 0, Feed::kFifo, Out::kFile, limiter},
      {"sizes of 0xFFFFFFFF in a regular file", kUnknownSize, kUnknownSize, Feed::kFile, Out::kFile, limiter},
      {"the placeholder size through a pipe", kPlaceholderSize + 36, kPlaceholderSize, Feed::kPipe, Out::kFile,
       limiter},
      {"the placeholder size in a regular file", kPlaceholderSize + 36, kPlaceholderSize, Feed::kFile, Out::kFile,
       limiter},
      {"the speaker's loop on sizes of 0xFFFFFFFF through a pipe", kUnknownSize, kUnknownSize, Feed::kPipe,
       Out::kFile, speaker},
      {"standard output sent to a file", kUnknownSize, kUnknownSize, Feed::kPipe, Out::kStdoutFile, limiter},
      {"standard output sent to a pipe", kUnknownSize, kUnknownSize, Feed::kPipe, Out::kStdoutPipe, limiter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tool = SMART_AMP_WAV_PATH;
    for (const std::string& option : c.options) tool += " '" + option + "'";
    std::vector<std::string> file_run = c.options;
    file_run.insert(file_run.end(), {file("in.wav"), file("regular.wav")});
    ASSERT_EQ(0, wav(file_run));
    ASSERT_TRUE(write_file(file("stream.wav"), wav_header(c.riff, c.data) + pcm));
    ::unlink(file("out.wav").c_str());
    const std::string in = c.feed == Feed::kPipe   ? "/dev/stdin"
                           : c.feed == Feed::kFifo ? file("in.fifo")
                                                   : file("stream.wav");
    std::string command = c.feed == Feed::kPipe ? "cat " + file("stream.wav") + " | " : "";
    command += tool + " " + in;
    command += c.out == Out::kFile         ? " " + file("out.wav")
               : c.out == Out::kStdoutFile ? " /dev/stdout >" + file("out.wav")
                                           : " /dev/stdout | cat >" + file("out.wav");
    Process writer;
    if (c.feed == Feed::kFifo) {
      ASSERT_EQ(0, ::mkfifo(in.c_str(), 0600));
      ASSERT_TRUE(writer.start({"/bin/sh", "-c", "exec cat \"$0\" >\"$1\"", file("stream.wav"), in}));
    }
    const Ran ran = process({"/bin/bash", "-o", "pipefail", "-c", command}, std::chrono::seconds(240));
    if (c.feed == Feed::kFifo) {
      writer.stop(SIGKILL);
      ::unlink(in.c_str());
    }
    ASSERT_EQ(0, ran.status) << ran.err;
    const std::string regular = read_file(file("regular.wav")), out = read_file(file("out.wav"));
    EXPECT_TRUE(samples_of(regular) == samples_of(out));
    EXPECT_EQ(c.out == Out::kStdoutPipe ? wav_header(kUnknownSize, kUnknownSize) : regular.substr(0, 44),
              out.substr(0, 44));
  }
}

// Where a stream of unknown length ends, and a data chunk of size 0 whose
// RIFF chunk counts what follows it: that one is empty.
TEST_F(SmartAmpWavToolTest, HowAStreamEnds) {
  const std::string pcm = tones(100);
  const struct {
    const char* name;
    std::string wav;
    int status;
    std::string says;  // standard error, after "smart_amp_wav: IN: "
    uint32_t frames;   // out
  } cases[] = {
      {"inside a frame", wav_header(kUnknownSize, kUnknownSize) + pcm + "ab", 2,
       "the data chunk ends inside a frame: 2 bytes after its last whole one\n", 0},
      {"without samples", wav_header(kUnknownSize, kUnknownSize), 0, "", 0},
      {"after whole frames, under a RIFF size of 0", wav_header(0, 0) + pcm, 0, "", 100},
      {"an empty data chunk before another chunk", wav_header(36 + 12, 0) + "LIST" + le(4, 4) + "abcd", 0, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(file("in.wav"), c.wav));
    ::unlink(file("out.wav").c_str());
    const std::string command = std::string(SMART_AMP_WAV_PATH) + " --param /vendor/etc/limiter.bin /dev/stdin " +
                                file("out.wav") + " <" + file("in.wav");
    const Ran ran = process({"/bin/sh", "-c", "exec " + command});
    EXPECT_EQ(c.status, ran.status) << ran.err;
    if (c.status != 0) {
      EXPECT_EQ("smart_amp_wav: /dev/stdin: " + c.says, ran.err);
      EXPECT_FALSE(file_exists(file("out.wav")));
    } else {
      EXPECT_EQ(wav_header(c.frames * 4), read_file(file("out.wav")).substr(0, 44));
      EXPECT_EQ(44 + c.frames * 4, read_file(file("out.wav")).size());
    }
  }
}

// Without --mode, mode 1 (the file's "Handsfree") runs, as with --mode 1:
// here the limiter, which mode 2 ("Headfree") does not have.
TEST_F(SmartAmpWavToolTest, WithoutModeModeOneRuns) {
  ASSERT_EQ(0, sh({SMART_AMP_PARAMGEN_PATH, "--channels", "1", "--mode", "Handsfree=limiter", "--mode",
                   "Headfree=transparent", "-o", "/vendor/etc/two.bin"}));
  ASSERT_TRUE(write_file(file("in.wav"), wav_header(9600 * 4) + tones(9600)));
  std::string out[3];
  const std::vector<std::string> modes[] = {{}, {"--mode", "1"}, {"--mode", "2"}};
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> args = {"--param", "/vendor/etc/two.bin"};
    args.insert(args.end(), modes[i].begin(), modes[i].end());
    args.insert(args.end(), {file("in.wav"), file("out.wav")});
    ASSERT_EQ(0, wav(args)) << i;
    out[i] = read_file(file("out.wav"));
  }
  EXPECT_TRUE(out[0] == out[1]);
  EXPECT_FALSE(out[1] == out[2]);
}

}  // namespace
