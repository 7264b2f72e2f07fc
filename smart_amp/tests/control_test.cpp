// The control interface as the audio HAL calls it: block framing over any
// buffer size, the 16-bit conversions, modes, boost over the simulated card,
// the battery voltage forms, status lines, log lines, dump and monitor files.
#include <android/log.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tinyalsa/asoundlib.h>
#include <unistd.h>

#include <string.h>

#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/log_capture.h"
#include "platform/testing/scoped_env.h"
#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/src/algorithm/memory.h"
#include "smart_amp/params/param_block.h"
#include "smart_amp/params/presets.h"
#include "platform/testing/test_support.h"
#include "platform/tinyalsa/testing/tinyalsa_testing.h"

namespace {

using smart_amp_test::ParamBlock;
using smart_amp_test::ParamFile;
using smart_amp_test::preset;
using testing_support::read_file;
using testing_support::write_file;
using Pcm = std::vector<int16_t>;

// Device paths; the fixture's DEVICE_ROOT places them under a temporary directory, so tests read
// and write them as root_ / path.
const char* const kParam = "/vendor/etc/smart_amp.bin";
const char* const kMedia = "/data/vendor/local/media/";

// The upper half of each 32-bit draw gives full-range samples, and the fixed seed makes every run
// see the same stream. The size is in frames, so the vector holds twice as many samples.
Pcm stereo_noise(size_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  Pcm p(2 * frames);
  for (auto& v : p) v = static_cast<int16_t>(rng() >> 16);
  return p;
}

// The reference for the algorithm's copy mode. The sum is taken in int and cannot overflow, and
// the shift rounds down: 1000 and 1001 give 1000, while -1 and 0 give -1.
Pcm mono_mix(const Pcm& in) {
  Pcm out(in.size());
  for (size_t i = 0; i + 1 < in.size(); i += 2)
    out[i] = out[i + 1] = static_cast<int16_t>((in[i] + in[i + 1]) >> 1);
  return out;
}

// Each test gets its own device tree and at most one open control and mixer. A test that closes
// either one itself must set the pointer back to null, or TearDown closes it a second time.
class SmartAmpControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents come before children because mkdir creates one level at a time.
    for (const char* d : {"/vendor", "/vendor/etc", "/data", "/data/vendor", "/data/vendor/local",
                          "/data/vendor/local/media", "/dev", "/dev/snd"})
      mkdir((root_ / d).c_str(), 0755);
  }
  void TearDown() override {
    // The control was given the mixer at init, so it is closed first.
    if (ctl_) deinit_smart_amp(ctl_);
    if (mixer_) mixer_close(mixer_);
    // The log level and the input battery voltage are global to the process and would carry over
    // into the next test.
    amp_log_level = 3;
    input_battery_voltage_ISC(0);
  }

  // Handsfree is selected as mode 1 and Headfree as mode 2. Without the second block the file has
  // no Headfree entry and selecting mode 2 fails.
  void write_params(const ParamBlock& handsfree, const ParamBlock* headfree = nullptr) {
    ParamFile f;
    f.modes.push_back({"Handsfree", {handsfree}});
    if (headfree) f.modes.push_back({"Headfree", {*headfree}});
    ASSERT_TRUE(write_file(root_ / kParam, f.bytes()));
  }
  // Passes on whatever mixer_ holds at this moment, so use_card has to run before it. A failed
  // init leaves ctl_ null, which TearDown accepts.
  SMART_AMP_CTL* open(uint32_t dump = 0) {
    SMART_AMP_CFG cfg{3, 1, dump, mixer_};
    ctl_ = init_smart_amp(kParam, &cfg);
    return ctl_;
  }
  // The text file stands in for the sound card's control node, one control per line with its value
  // and range; changes made through the mixer can be read back from it.
  void use_card(const std::string& text) {
    ASSERT_TRUE(write_file(root_ / "/dev/snd/controlC0", text));
    mixer_ = mixer_open(0);
    ASSERT_NE(mixer_, nullptr);
  }

  // Feeds the stream in the given chunk sizes and collects the output.
  Pcm feed(const Pcm& in, const std::vector<int>& chunks) {
    Pcm out;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(in.data());
    size_t at = 0;
    for (int n : chunks) {
      void* o = nullptr;
      // Starts at a value no successful call returns, so a length that was never written cannot
      // pass for an empty result.
      int len = -1;
      EXPECT_EQ(smart_amp_process(p + at, n, &o, &len, ctl_), 0);
      at += n;
      const int16_t* s = static_cast<const int16_t*>(o);
      // The length is in bytes and a sample takes two. A call that completes no block must return
      // a null pointer along with its zero length.
      if (len > 0) out.insert(out.end(), s, s + len / 2);
      else EXPECT_EQ(o, nullptr);
    }
    return out;
  }

  // root_ must stay ahead of env_, whose initialiser uses its path; in reverse order of
  // destruction the variable is restored before the directory goes.
  testing_support::TempDir root_;
  testing_support::ScopedEnv env_{"DEVICE_ROOT", root_.path()};
  SMART_AMP_CTL* ctl_ = nullptr;
  mixer* mixer_ = nullptr;
};

// Before any mode is selected the algorithm copies, so the output is the mono
// mix of the input, block for block, whatever the chunking.
TEST_F(SmartAmpControlTest, FramingCarriesPartialBlocksOver) {
  // A block is 80 bytes, 20 stereo frames of 16 bits. For chunks of 100 and 60, the first call
  // returns one block and keeps 20 bytes, and the second fills those up to 80 and returns another.
  struct Case {
    std::vector<int> chunks;
    std::vector<int> out_bytes;
    int staged;
  } cases[] = {
      {{79, 1}, {0, 80}, 0},
      {{160}, {160}, 0},
      {{100, 60}, {80, 80}, 0},
      {{100}, {80}, 20},
      {{19280}, {19280}, 0},
      {{0, 79, 0, 19201}, {0, 0, 0, 19280}, 0},
      {{0, 79, 0, 19241}, {0, 0, 0, 19280}, 40},
      {{40, 19240, 1}, {0, 19280, 0}, 1},
  };
  write_params(preset("full"));
  for (const Case& c : cases) {
    ASSERT_NE(open(), nullptr);
    Pcm in = stereo_noise(10000, 7);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(in.data());
    Pcm out;
    size_t at = 0;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      // A non-null start value shows that a call without output really clears the pointer.
      void* o = reinterpret_cast<void*>(1);
      int len = -1;
      ASSERT_EQ(smart_amp_process(p + at, c.chunks[i], &o, &len, ctl_), 0);
      at += c.chunks[i];
      EXPECT_EQ(len, c.out_bytes[i]) << "call " << i;
      if (len == 0) EXPECT_EQ(o, nullptr);
      else out.insert(out.end(), static_cast<int16_t*>(o), static_cast<int16_t*>(o) + len / 2);
    }
    // What is left after the last whole block: 79 + 19241 = 19320 bytes are 241 blocks, or 19280
    // bytes, and 40 staged.
    EXPECT_EQ(ctl_->useSize, c.staged);
    // Taking the length from the output is sound only because each call's byte count was checked
    // above.
    Pcm expected = mono_mix(Pcm(in.begin(), in.begin() + out.size()));
    EXPECT_EQ(out, expected) << c.chunks.size();
    // Reopening gives the next case an empty staging buffer.
    deinit_smart_amp(ctl_);
    ctl_ = nullptr;
  }
}

TEST_F(SmartAmpControlTest, RefusedCallsChangeNothing) {
  write_params(preset("full"));
  ASSERT_NE(open(), nullptr);
  Pcm in = stereo_noise(20000, 8);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(in.data());
  void* o = nullptr;
  int len = 0;
  // Half a block is staged first, so that any refused call that disturbed it would spoil the block
  // completed at the end.
  ASSERT_EQ(smart_amp_process(p, 40, &o, &len, ctl_), 0);
  platform::LogCapture log;
  // With the 40 staged bytes this makes 19321, one more than the largest total in the framing
  // cases. Lack of room gives -2 and keeps what was staged; bad arguments give -1.
  EXPECT_EQ(smart_amp_process(p + 40, 19281, &o, &len, ctl_), -2);
  EXPECT_TRUE(log.contains("smart_amp_process error: memory hasn't enough useSize = 40 size = 19281!"));
  EXPECT_TRUE(log.contains("smart_amp_process error: is fail rc = -2!"));
  EXPECT_EQ(smart_amp_process(p + 40, -1, &o, &len, ctl_), -1);
  EXPECT_EQ(smart_amp_process(nullptr, 40, &o, &len, ctl_), -1);
  EXPECT_EQ(smart_amp_process(p + 40, 40, nullptr, &len, ctl_), -1);
  EXPECT_EQ(smart_amp_process(p + 40, 40, &o, nullptr, ctl_), -1);
  EXPECT_EQ(smart_amp_process(p + 40, 40, &o, &len, nullptr), -1);
  EXPECT_TRUE(log.contains("smart_amp_process error: argin is NULL"));
  EXPECT_EQ(ctl_->useSize, 40);
  // Continues at byte 40 as if the refused calls had never happened; the block must join both
  // halves without loss or repetition.
  ASSERT_EQ(smart_amp_process(p + 40, 40, &o, &len, ctl_), 0);
  ASSERT_EQ(len, 80);
  EXPECT_EQ(Pcm(static_cast<int16_t*>(o), static_cast<int16_t*>(o) + 40), mono_mix(Pcm(in.begin(), in.begin() + 40)));
}

TEST_F(SmartAmpControlTest, RandomChunksGiveTheSameStreamAsWholeBuffers) {
  write_params(preset("full"));
  Pcm in = stereo_noise(96000, 9);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(in[i] / 4);
  std::vector<int> whole, random;
  // 19280 bytes are exactly 241 blocks, so none of these calls leaves a remainder.
  for (int left = int(in.size() * 2); left > 0; left -= 19280) whole.push_back(std::min(left, 19280));
  std::mt19937 rng(11);
  for (int left = int(in.size() * 2); left > 0;) {
    // The range includes 0, so empty calls are mixed in. The upper end of 19000 leaves room for
    // the 79 bytes that can be staged at most.
    int n = std::min<int>(left, static_cast<int>(rng() % 19001));
    random.push_back(n);
    left -= n;
  }
  Pcm outs[2];
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_NE(open(), nullptr);
    // With a mode selected the channel's state runs on from block to block, so the outputs agree
    // only if it never depends on the chunk borders.
    ASSERT_EQ(select_smart_amp_config(ctl_, 1), 0);
    outs[pass] = feed(in, pass ? random : whole);
    deinit_smart_amp(ctl_);
    ctl_ = nullptr;
  }
  // 384000 bytes are 4800 whole blocks, so nothing stays staged and the output is as long as the
  // input.
  EXPECT_EQ(outs[0].size(), in.size());
  EXPECT_TRUE(outs[0] == outs[1]);
}

TEST_F(SmartAmpControlTest, ConversionsMixToMonoAndSaturate) {
  ParamBlock pass = preset("transparent");
  // With no lookahead, the single block fed in a case comes back from the same call.
  pass.set("lookahead_blocks", 0);
  ParamBlock loud = preset("limiter");
  // A gain limit of 2.0 in Q22 and a very high voltage threshold let the level grow until the
  // 16-bit conversion has to clip.
  loud.set("max_gain", 0x800000).set("volt_threshold", 1 << 30);
  write_params(pass, &loud);
  ASSERT_NE(open(), nullptr);
  ASSERT_EQ(select_smart_amp_config(ctl_, 1), 0);
  struct Case {
    // Holds the mix as a 16-bit value despite its name; the check multiplies it by 2048 to reach
    // Q26. The extremes -32768 and 32767 sum to -1, which the shift keeps at -1.
    int16_t l, r, q26_mono;
  } cases[] = {{1000, 1001, 1000}, {-1, 0, -1}, {-32768, 32767, -1}};
  for (const Case& c : cases) {
    Pcm in(40);
    for (int k = 0; k < 20; ++k) in[2 * k] = c.l, in[2 * k + 1] = c.r;
    Pcm out = feed(in, {80});
    EXPECT_EQ(ctl_->mspk_ptr->channels[0]->state->sig.signal_history[0], c.q26_mono * 2048) << c.l;
    EXPECT_EQ(out, Pcm(40, c.q26_mono)) << c.l;
  }
  ASSERT_EQ(select_smart_amp_config(ctl_, 2), 0);
  for (int16_t level : {30000, -30000}) {
    // A hundred blocks give the gain time to rise, so only the last sample is checked. It must
    // clip at the limit of its own sign and not wrap round.
    Pcm out = feed(Pcm(2 * 2000, level), {8000});
    EXPECT_EQ(out.back(), level > 0 ? 32767 : -32768);
  }
}

TEST_F(SmartAmpControlTest, ModeSelection) {
  ParamBlock lim = preset("limiter");
  lim.set("monitor_mode", 3).set("monitor_interval", 4);
  write_params(lim);  // no "Headfree"
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(select_smart_amp_config(ctl_, 1), 0);
  feed(Pcm(400), {800});
  // The reference is kept across the second selection of mode 1. The counter going from 10 to 20
  // shows that selecting the current mode again does not restart the channel.
  const isc_channel_state& s = *ctl_->mspk_ptr->channels[0]->state;
  EXPECT_EQ(s.sig.block_counter, 10);
  EXPECT_EQ(select_smart_amp_config(ctl_, 1), 0);
  feed(Pcm(400), {800});
  EXPECT_EQ(s.sig.block_counter, 20);
  // Five records so far (every fourth block), counters 4 to 20.
  std::string records = read_file(root_ / (std::string(kMedia) + "smart_amp_monitor_1.bin"));
  ASSERT_EQ(records.size(), 5u * ISC_MONITOR_RECORD_SIZE);
  for (int i = 0; i < 5; ++i) {
    int32_t counter;
    // The block counter sits at byte 20 of a record, shifted left by 8, so the first record,
    // written at block 4, holds 1024.
    memcpy(&counter, records.data() + i * ISC_MONITOR_RECORD_SIZE + 20, 4);
    EXPECT_EQ(counter, (4 * (i + 1)) << 8);
  }
  // A mode number out of range gives -2 and a mode absent from the file gives -1; after both, mode
  // 1 stays in force.
  EXPECT_EQ(select_smart_amp_config(ctl_, 3), -2);
  EXPECT_EQ(select_smart_amp_config(ctl_, 2), -1);
  EXPECT_EQ(ctl_->CfgMode, 1);
  EXPECT_EQ(select_smart_amp_config(nullptr, 1), -1);
}

TEST_F(SmartAmpControlTest, StoredVoltageIsPushedAtSelection) {
  ParamBlock lim = preset("limiter");
  write_params(lim, &lim);
  ASSERT_NE(open(), nullptr);
  // Microvolts are stored as millivolts in the control, before any mode has been selected.
  ASSERT_EQ(smart_amp_set_battery_voltage_uv(ctl_, 3700000), 0);
  EXPECT_EQ(ctl_->setVoltageMv, 3700);
  // Puts a different voltage in the global input, so only a push of the stored value during
  // selection can bring back 3700.
  input_battery_voltage_ISC(5000);
  ASSERT_EQ(select_smart_amp_config(ctl_, 2), 0);
  // One block is run because the applied voltage is read from the channel's state after
  // processing.
  feed(Pcm(40), {80});
  EXPECT_EQ(ctl_->mspk_ptr->channels[0]->state->battery.applied_mv, 3700);
}

TEST_F(SmartAmpControlTest, BoostThroughTheMixer) {
  write_params(preset("limiter"));
  // The lookup count tells the paths apart: an invalid mode and a switch to the state already set
  // never reach the mixer, while a missing control and a value outside its range both fail with -3
  // after one lookup.
  struct Case {
    const char* card;  // null: no mixer
    unsigned mode;
    int rc, boost, lookups;
    const char* card_after;
  } cases[] = {
      {"SmartAmp Boost=0 0..1\n", 2, -1, 0, 0, "SmartAmp Boost=0 0..1\n"},
      {"SmartAmp Boost=0 0..1\n", 0, 0, 0, 0, "SmartAmp Boost=0 0..1\n"},
      {"SmartAmp Boost=0 0..1\n", 1, 0, 1, 1, "SmartAmp Boost=1 0..1\n"},
      {"Other=0\n", 1, -3, 0, 1, "Other=0\n"},
      {"SmartAmp Boost=0 0..0\n", 1, -3, 0, 1, "SmartAmp Boost=0 0..0\n"},
      {nullptr, 1, -3, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    if (c.card) use_card(c.card);
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(smart_amp_set_boost(ctl_, c.mode), c.rc) << c.mode << " " << (c.card ? c.card : "no mixer");
    // A failed switch leaves the recorded mode at 0, so it still agrees with the card.
    EXPECT_EQ(ctl_->boostMode, c.boost);
    if (mixer_) {
      EXPECT_EQ(tinyalsa_testing_lookups(mixer_), c.lookups);
    }
    if (c.card) {
      EXPECT_EQ(read_file(root_ / "/dev/snd/controlC0"), c.card_after);
    }
    if (c.card && !strstr(c.card, "SmartAmp")) {  // the next call looks the control up again
      EXPECT_EQ(smart_amp_set_boost(ctl_, c.mode), -3);
      EXPECT_EQ(tinyalsa_testing_lookups(mixer_), c.lookups + 1);
    }
    deinit_smart_amp(ctl_);
    ctl_ = nullptr;
    if (mixer_) mixer_close(mixer_);
    mixer_ = nullptr;
  }
  EXPECT_EQ(smart_amp_set_boost(nullptr, 1), -1);
}

TEST_F(SmartAmpControlTest, BatteryFileAndStrings) {
  // The result starts at 7 and must keep that value on each failure. A missing file gives -1;
  // empty text, text without a number and a number too large for an int give -2.
  struct Case {
    const char* text;  // null: no file
    int rc, value;
  } cases[] = {{"4012345\n", 0, 4012345}, {"  3800", 0, 3800}, {"", -2, 7}, {"abc", -2, 7},
               {"99999999999", -2, 7},    {nullptr, -1, 7}};
  for (const Case& c : cases) {
    std::string phone = "/sys/battery_voltage";
    // Removes the previous case's file, without which the missing-file case would read old text.
    unlink((root_ / phone).c_str());
    mkdir((root_ / "/sys").c_str(), 0755);
    if (c.text) {
      ASSERT_TRUE(write_file(root_ / phone, c.text));
    }
    int value = 7;
    EXPECT_EQ(smart_amp_get_battery_voltage(&value, phone.c_str()), c.rc) << (c.text ? c.text : "missing");
    EXPECT_EQ(value, c.value);
  }
  EXPECT_EQ(smart_amp_set_battery_voltage("battery_voltage=3800"), 0);
  EXPECT_LT(smart_amp_set_battery_voltage("volume=3"), 0);
  EXPECT_EQ(smart_amp_set_battery_voltage(nullptr), -1);
  int delta = 0;
  EXPECT_EQ(smart_amp_get_battery_delta(&delta), 0);
  EXPECT_EQ(delta, 50);
  EXPECT_EQ(smart_amp_get_battery_delta(nullptr), -1);
  write_params(preset("limiter"));
  ASSERT_NE(open(), nullptr);
  // The conversion to millivolts truncates: 3999999 becomes 3999, not 4000.
  EXPECT_EQ(smart_amp_set_battery_voltage_uv(ctl_, 3999999), 0);
  EXPECT_EQ(ctl_->setVoltageMv, 3999);
  EXPECT_EQ(smart_amp_set_battery_voltage_uv(nullptr, 3999999), -1);
}

TEST_F(SmartAmpControlTest, StatusLinesToADescriptorOrTheLog) {
  ParamBlock lim = preset("limiter");
  write_params(lim, &lim);
  use_card("SmartAmp Boost=0 0..1\n");
  ASSERT_NE(open(), nullptr);
  ASSERT_EQ(select_smart_amp_config(ctl_, 2), 0);
  ASSERT_EQ(smart_amp_set_boost(ctl_, 1), 0);
  ASSERT_EQ(smart_amp_set_battery_voltage_uv(ctl_, 3999999), 0);
  // Twenty bytes are a quarter of a block, which accounts for the input size of 20 and the output
  // size of 0 in the status text.
  feed(Pcm(10), {20});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  smart_amp_dump(fds[1], ctl_);
  // The read loop below ends only when no write end is open. Writing everything before reading
  // works because two lines fit easily in a pipe.
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) text.append(buf, n);
  close(fds[0]);
  std::regex lines(
      "SmartAmp outBuffer:0x[0-9a-f]+ size:0 inBuffer:0x[0-9a-f]+ size:20 inBuffer:0x[0-9a-f]+ size:0\n"
      "SmartAmp boostMode:1 Voltage:3999 boost_ctl:0x[0-9a-f]+ mspk_ptr:0x[0-9a-f]+ CfgMode:0x2\n");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
  char handle[32];
  // The pattern accepts any address, so the handle's own value is looked up separately.
  snprintf(handle, sizeof(handle), "mspk_ptr:0x%lx ", reinterpret_cast<unsigned long>(ctl_->mspk_ptr));
  EXPECT_NE(text.find(handle), std::string::npos);
  platform::LogCapture log;
  // Level 0 silences the error lines, yet the status lines must still reach the log when the
  // descriptor is 0.
  amp_log_level = 0;
  smart_amp_dump(0, ctl_);
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.prio, ANDROID_LOG_INFO);
    EXPECT_EQ(e.tag, "audio_hw_smart_amp");
    // The trailing newline is trimmed so that a log entry matches its line in the text whether or
    // not the logger keeps it.
    EXPECT_NE(text.find(e.msg.substr(0, e.msg.find_last_not_of('\n') + 1)), std::string::npos) << e.msg;
  }
}

TEST_F(SmartAmpControlTest, InitRefusalsAndTheirLogLines) {
  write_params(preset("limiter"));
  platform::LogCapture log;
  // An unsupported channel setup is refused without a log line, whereas a null configuration is
  // refused with one.
  SMART_AMP_CFG mono{1, 1, 0, nullptr};
  EXPECT_EQ(init_smart_amp(kParam, &mono), nullptr);
  EXPECT_TRUE(log.entries().empty());
  EXPECT_EQ(init_smart_amp(kParam, nullptr), nullptr);
  EXPECT_TRUE(log.contains("init_smart_amp create SMART_AMP_CTL is fail!"));
  log.clear();
  amp_log_level = 0;
  EXPECT_EQ(init_smart_amp(kParam, nullptr), nullptr);
  EXPECT_TRUE(log.entries().empty());
  amp_log_level = 3;
  SMART_AMP_CFG cfg{3, 1, 0, nullptr};
  EXPECT_EQ(init_smart_amp("/vendor/etc/missing.bin", &cfg), nullptr);
  EXPECT_TRUE(log.contains("init_smart_amp rc = -1 call init_ISC is fail! "));
  EXPECT_EQ(deinit_smart_amp(nullptr), -1);
  EXPECT_TRUE(log.contains("deinit_smart_amp error: ctl is NULL !"));
}

TEST_F(SmartAmpControlTest, EveryFailedAllocationInInitLeaksNothing) {
  write_params(preset("full"));
  namespace seam = smart_amp::memory_seam;
  int baseline = seam::live_blocks();
  // Fails the first allocation, then the second, and so on until init succeeds because n has
  // passed the last one. Each failed init must return to the starting number of live blocks.
  for (int n = 1;; ++n) {
    seam::reset();
    seam::fail_allocation(n);
    SMART_AMP_CTL* ctl = open();
    seam::fail_allocation(0);
    if (ctl) {
      deinit_smart_amp(ctl);
      ctl_ = nullptr;
      // Success at a low n would mean that a failed allocation went unnoticed or that too little
      // was covered.
      EXPECT_GT(n, 4);
      break;
    }
    EXPECT_EQ(seam::live_blocks(), baseline) << "allocation " << n;
  }
  EXPECT_EQ(seam::live_blocks(), baseline);
}

TEST_F(SmartAmpControlTest, ProcessingAllocatesNothing) {
  write_params(preset("full"));
  ASSERT_NE(open(), nullptr);
  ASSERT_EQ(select_smart_amp_config(ctl_, 1), 0);
  Pcm in = stereo_noise(9700, 12);
  std::mt19937 rng(13);
  // The count restarts after init and mode selection, which may allocate; from here on the
  // processing path may not.
  smart_amp::memory_seam::reset();
  for (int i = 0; i < 10000; ++i) {
    int n = static_cast<int>(rng() % 2000);
    void* o;
    int len;
    ASSERT_EQ(smart_amp_process(in.data(), n, &o, &len, ctl_), 0);
  }
  EXPECT_EQ(smart_amp::memory_seam::allocations(), 0);
}

TEST_F(SmartAmpControlTest, DumpFilesHoldTheBlocksBeforeAndAfter) {
  write_params(preset("full"));
  ASSERT_NE(open(1), nullptr);
  ASSERT_EQ(select_smart_amp_config(ctl_, 1), 0);
  Pcm in = stereo_noise(1010, 14);
  // The first chunk gives 12 blocks and stages 40 bytes, the second makes that 3040 bytes or 38
  // blocks, and the last stays staged.
  Pcm out = feed(in, {1000, 3000, 40});  // 4040 bytes: 50 blocks, 40 staged
  // The control is closed before the files are read, so nothing still buffered for them is missed.
  deinit_smart_amp(ctl_);
  ctl_ = nullptr;
  std::string before = read_file(root_ / (std::string(kMedia) + "dump_smart_amp_process_before.pcm"));
  std::string after = read_file(root_ / (std::string(kMedia) + "dump_smart_amp_process_after.pcm"));
  // The first file holds the stereo input as it came, before the mono mix, and leaves out the 40
  // staged bytes that never formed a block.
  EXPECT_EQ(before, std::string(reinterpret_cast<const char*>(in.data()), 4000));
  EXPECT_EQ(after, std::string(reinterpret_cast<const char*>(out.data()), out.size() * 2));
  EXPECT_EQ(out.size() * 2, 4000u);
}

}  // namespace
