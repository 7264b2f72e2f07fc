// Monitor records written through the handle's monitor files.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/params/param_block.h"
#include "smart_amp/params/presets.h"
#include "platform/testing/stderr_capture.h"
#include "platform/testing/test_support.h"

namespace {

using smart_amp_test::ParamBlock;

// memcpy reads the word without alignment or aliasing trouble, in the machine's own byte order.
// The caller must make sure that four bytes exist at the offset.
int32_t word_at(const std::string& bytes, size_t offset) {
  int32_t v;
  memcpy(&v, bytes.data() + offset, 4);
  return v;
}

class SmartAmpMonitorTest : public ::testing::Test {
 protected:
  // A handle of `channels` channels configured with the block; both
  // channels' monitor paths are `monitor` (none when empty).
  void open(const ParamBlock& block, int channels, const std::string& monitor) {
    // A failed ASSERT in this helper leaves only the helper; the calling test goes on, so the
    // first failure reported is the one to read.
    smart_amp_test::ParamFile f;
    f.channels = channels;
    f.modes.push_back({"Handsfree", std::vector<ParamBlock>(channels, block)});
    const std::string path = dir_ / "param.bin";
    ASSERT_TRUE(testing_support::write_file(path, f.bytes()));
    const char* paths[2] = {monitor.c_str(), monitor.c_str()};
    // Passing null for the whole list, not a list of empty names, is how a handle without monitor
    // files is made.
    ASSERT_EQ(init_ISC(&h_, path.c_str(), monitor.empty() ? nullptr : paths), 0);
    ASSERT_EQ(config_para_ISC(h_, "Handsfree"), 0);
  }
  void TearDown() override { close_ISC(h_); }
  static ParamBlock monitored(int mode, int interval) {
    return smart_amp_test::preset("full").set("monitor_mode", mode).set("monitor_interval", interval);
  }

  testing_support::TempDir dir_;
  ISC_HANDLE* h_ = nullptr;
};

TEST_F(SmartAmpMonitorTest, EveryFourthBlockWritesOneWholeRecord) {
  const std::string file = dir_ / "monitor.bin";
  ParamBlock block = monitored(3, 4);
  open(block, 1, file);
  ISC_CHANNEL* ch = h_->channels[0];
  for (int step = 0; step < 20; ++step) {
    // The test advances the counter itself in place of the signal path. With interval 4, records
    // fall due at 4, 8, 12, 16 and 20, which gives five; the other calls must still return 0.
    ++ch->state->sig.block_counter;
    ASSERT_EQ(algopara_monitor_enable_ISC(ch), 0);
  }
  // The file is read while the handle is still open, so each record has to be flushed when it is
  // written.
  const std::string bytes = testing_support::read_file(file);
  ASSERT_EQ(bytes.size(), 5u * 1368);
  // The 520 bytes are 65 bins with a real and an imaginary 32-bit word each.
  const std::string response(reinterpret_cast<const char*>(block.raw().spk_response), 520);
  for (int r = 0; r < 5; ++r) {
    const std::string rec = bytes.substr(r * 1368, 1368);
    EXPECT_EQ(static_cast<uint32_t>(word_at(rec, 0)), 0x12345678u);
    // Counts and most of the plain quantities are stored shifted left by 8, so the first record
    // holds 4 << 8 = 1024.
    EXPECT_EQ(word_at(rec, 20), (4 * (r + 1)) << 8);
    // The explicit length keeps the two zero bytes, which a plain string literal would lose at the
    // first one.
    EXPECT_EQ(rec.substr(320, 8), std::string("180702\0\0", 8));
    EXPECT_EQ(rec.substr(328, 520), response);
    EXPECT_EQ(word_at(rec, 4), 4096 << 8);    // r_nominal
    EXPECT_EQ(word_at(rec, 8), 25 << 8);      // t_ambient
    EXPECT_EQ(word_at(rec, 156), 800 << 8);   // f0_nominal
    EXPECT_EQ(word_at(rec, 172), 0x400000);   // thermal factor 1.0
    // This field is stored without the shift by 8 that its neighbours have.
    EXPECT_EQ(word_at(rec, 176), 2);          // antires_q
    EXPECT_EQ(word_at(rec, 204), 1000 << 8);  // nominal battery voltage
    // The spectrum fills bytes 848 to 1367 and ends the record. The loop never changes the state's
    // spectrum, so the current one can be compared with all five records.
    EXPECT_EQ(rec.substr(848, 520),
              std::string(reinterpret_cast<const char*>(ch->state->model.spectrum), 520));
    EXPECT_EQ(rec.substr(220, 100), std::string(100, '\0'));
  }
}

TEST_F(SmartAmpMonitorTest, FeedbackModeCountsFramesAndBothChannelsShareOneFile) {
  const std::string file = dir_ / "shared.bin";
  open(monitored(1, 1), 2, file);
  for (int step = 1; step <= 3; ++step) {
    // Channel 0 writes before channel 1 at each step, so the shared file alternates between them.
    for (ISC_CHANNEL* ch : h_->channels) {
      ch->state->fb.frame_counter = step;
      ch->state->sig.block_counter = 100 + step;  // not the count in this mode
      ASSERT_EQ(algopara_monitor_enable_ISC(ch), 0);
    }
  }
  const std::string bytes = testing_support::read_file(file);
  ASSERT_EQ(bytes.size(), 6u * 1368);
  // Records 0 and 1 belong to step 1 and records 4 and 5 to step 3, hence r / 2 + 1. Finding 1 to
  // 3 here, not 101 to 103, shows that mode 1 counts feedback frames.
  for (int r = 0; r < 6; ++r) EXPECT_EQ(word_at(bytes.substr(r * 1368, 1368), 144), (r / 2 + 1) << 8) << r;
}

TEST_F(SmartAmpMonitorTest, WithoutAFileEveryCallReportsAndWritesNothing) {
  open(monitored(3, 1), 1, "");
  // Despite its name the capture is given standard output, which is where these messages go.
  testing_support::StderrCapture out(STDOUT_FILENO);
  for (int i = 0; i < 3; ++i) {
    // With interval 1 every step makes a record due, so each of the three calls has to fail and
    // print.
    ++h_->channels[0]->state->sig.block_counter;
    EXPECT_EQ(algopara_monitor_enable_ISC(h_->channels[0]), -1);
  }
  std::string text = out.text();
  size_t count = 0;
  // The step of one moves past the start of the last match, so the search finds the next message
  // and not the same one again.
  for (size_t pos = 0; (pos = text.find("Error (ISC): No monitor file input.", pos)) != std::string::npos; ++pos)
    ++count;
  EXPECT_EQ(count, 3u);
}

TEST_F(SmartAmpMonitorTest, AFileThatTakesNothingReportsEveryRecord) {
  const std::string link = dir_ / "full.bin";
  // On Linux /dev/full can be opened, but writes to it fail for lack of space. Opening the handle
  // therefore succeeds, and the failure appears only when a record is written out.
  ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
  open(monitored(3, 1), 1, link);
  testing_support::StderrCapture out(STDOUT_FILENO);
  ++h_->channels[0]->state->sig.block_counter;
  EXPECT_EQ(algopara_monitor_enable_ISC(h_->channels[0]), -1);
  // A second due record must fail too; the first error may not silence the later ones.
  ++h_->channels[0]->state->sig.block_counter;
  EXPECT_EQ(algopara_monitor_enable_ISC(h_->channels[0]), -1);
  EXPECT_TRUE(out.contains("Error (ISC): Can not open monitor file"));
}

}  // namespace

namespace {

// A feedback frame's record carries the resonance the frame's update found:
// an impedance whose phase turns at bin 20 (1,828 Hz, above res_high).
TEST_F(SmartAmpMonitorTest, FeedbackFrameRecordsTheResonance) {
  const std::string file = dir_ / "resonance.bin";
  // With adf_mu at 0 the impedance set below has to survive the update, and adapt_interval 1 lets
  // the very first frame run it.
  open(monitored(1, 1).set("adf_mu", 0).set("adapt_interval", 1), 1, file);
  ISC_CHANNEL* ch = h_->channels[0];
  int32_t* z = ch->state->est.impedance;
  for (int k = 0; k < ISC_SPK_BINS; ++k) {
    // The impedance is 4.0 in the real part and +-1.0 in the imaginary part, with 22 fractional
    // bits. The sign, and so the phase, changes between bins 19 and 20.
    z[2 * k] = 4 << 22;
    z[2 * k + 1] = k < 20 ? 1 << 22 : -(1 << 22);
  }
  std::vector<int32_t> current(240), voltage(240);
  for (int i = 0; i < 240; ++i) {
    // The unsigned product wraps modulo 2^32, and the shift leaves 24 bits, so this is a
    // repeatable noise-like signal from -2^23 to 2^23 - 1.
    current[i] = static_cast<int32_t>((i * 2654435761u) >> 8) - (1 << 23);
    // Four times the current agrees with the real part of the impedance set above and stays within
    // +-2^25.
    voltage[i] = 4 * current[i];
  }
  ASSERT_EQ(feedbackpath_proc_mono_ISC(h_, current.data(), voltage.data()), 0);
  const std::string rec = testing_support::read_file(file);
  ASSERT_EQ(rec.size(), 1368u);
  EXPECT_EQ(word_at(rec, 144), 1 << 8);     // frame counter
  // With bins 93.75 Hz wide this is 19.5 bins, or 1828.125 Hz, midway between the two bins where
  // the sign changes, with the fraction dropped.
  EXPECT_EQ(word_at(rec, 156), 1828 << 8);  // f0
  EXPECT_EQ(word_at(rec, 160), 1828 << 8);  // raw estimate
  EXPECT_EQ(word_at(rec, 164), 1 << 8);     // changed
  EXPECT_EQ(word_at(rec, 208), 1 << 8);     // above res_high
  EXPECT_EQ(word_at(rec, 212), 0);
}

}  // namespace
