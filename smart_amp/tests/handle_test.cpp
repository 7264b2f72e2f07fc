// The algorithm handle: loading parameter files, refusing bad ones whole,
// modes, allocation failures and phone paths.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/testing/scoped_env.h"
#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/src/algorithm/memory.h"
#include "smart_amp/src/algorithm/param_check.h"
#include "smart_amp/params/param_block.h"
#include "smart_amp/params/presets.h"
#include "platform/testing/test_support.h"

namespace {

using smart_amp_test::ParamBlock;
using smart_amp_test::ParamFile;
using smart_amp_test::preset;

// Holds one handle per test. handle_ must be null or a live handle whenever load() or TearDown()
// runs, because both pass it to close_ISC, which therefore has to accept null.
class SmartAmpHandleTest : public ::testing::Test {
 protected:
  // EXPECT is used because the ASSERT macros need a function that returns void. The name may
  // contain directories, but they must already exist.
  std::string write(const std::string& bytes, const std::string& name = "param.bin") {
    std::string path = dir_ / name;
    EXPECT_TRUE(testing_support::write_file(path, bytes));
    return path;
  }
  // Loads the bytes: the result, with the handle kept for the test.
  // A sentinel in the handle shows that a failure overwrites it with null.
  int load(const std::string& bytes) {
    close_ISC(handle_);
    handle_ = sentinel();
    // The temporary path string lives until the end of this full expression, so its c_str() stays
    // valid for the whole init call.
    return init_ISC(&handle_, write(bytes).c_str(), nullptr);
  }
  // Only a non-null address that is recognisably not a handle. It must be overwritten before the
  // fixture closes handle_.
  static ISC_HANDLE* sentinel() { return reinterpret_cast<ISC_HANDLE*>(&sentinel_storage_); }
  void TearDown() override { close_ISC(handle_); }

  static ParamFile file_of(int channels, std::vector<std::pair<std::string, ParamBlock>> modes) {
    ParamFile f;
    f.channels = channels;
    // Each channel of a mode gets its own copy of the same block, so a two-channel, two-mode file
    // carries four blocks.
    for (auto& m : modes) f.modes.push_back({m.first, std::vector<ParamBlock>(channels, m.second)});
    return f;
  }
  // Takes the raw bytes of the state, padding included, so two snapshots are equal only if
  // configuration leaves each byte the same.
  static std::string state_bytes(const ISC_CHANNEL* ch) {
    return std::string(reinterpret_cast<const char*>(ch->state), sizeof(isc_channel_state));
  }

  testing_support::TempDir dir_;
  static ISC_HANDLE sentinel_storage_;
  ISC_HANDLE* handle_ = nullptr;
};

ISC_HANDLE SmartAmpHandleTest::sentinel_storage_;

TEST_F(SmartAmpHandleTest, RefusesMalformedFilesWithTheHandleNull) {
  const std::string good = file_of(2, {{"Handsfree", preset("full")}, {"Headfree", preset("limiter")}}).bytes();
  struct Case {
    const char* what;
    std::function<std::string(std::string)> edit;
  };
  // The edits show the layout: byte 10 holds the channel count, byte 11 the mode count, and bytes
  // 12 and 13 the block size with the low byte first. The header is 48 bytes long and the names
  // follow it. The size 1852 is one 32-bit word short of the accepted 1856.
  const Case cases[] = {
      {"mode count 4", [](std::string b) { b[11] = 4; return b; }},
      {"channel count 3", [](std::string b) { b[10] = 3; return b; }},
      {"block size 1852", [](std::string b) { b[12] = static_cast<char>(1852 & 0xff); b[13] = 1852 >> 8; return b; }},
      {"ends inside the last block", [](std::string b) { return b.substr(0, b.size() - 1); }},
      {"ends inside the header", [](std::string b) { return b.substr(0, 47); }},
      {"ends inside a name", [](std::string b) { return b.substr(0, 48 + 10); }},
      {"empty", [](std::string) { return std::string(); }},
  };
  // Each edit receives its own copy of the good file, so a case differs from a loadable file by
  // that one change.
  for (const Case& c : cases) {
    EXPECT_EQ(load(c.edit(good)), -1) << c.what;
    EXPECT_EQ(handle_, nullptr) << c.what;
  }
  // The missing file can't go through load(), which writes one first, so the sentinel is set by
  // hand. The earlier cases left the handle null, so nothing is lost by overwriting it.
  handle_ = sentinel();
  EXPECT_EQ(init_ISC(&handle_, (dir_ / "missing.bin").c_str(), nullptr), -1);
  EXPECT_EQ(handle_, nullptr);
}

TEST_F(SmartAmpHandleTest, RefusesATruncationInsideEveryField) {
  const std::string good = file_of(1, {{"Handsfree", preset("full")}}).bytes();
  // The 48-byte header and a single 16-byte mode name come before the only block, so it starts at
  // byte 64.
  const size_t block_start = 48 + 16;
  for (const smart_amp_test::Field& f : smart_amp_test::param_fields()) {
    // Keeps just the first byte of the field; for a field at offset 0 the file is cut to 65 bytes.
    // Reading must notice the short block wherever it ends, not only at its edges.
    EXPECT_EQ(load(good.substr(0, block_start + f.offset + 1)), -1) << f.name;
    EXPECT_EQ(handle_, nullptr) << f.name;
  }
}

TEST_F(SmartAmpHandleTest, RefusesEveryOutOfRangeValue) {
  struct Case {
    const char* what;
    const char* refusal_names;  // what the refusal's text must name
    std::function<void(ParamBlock&)> edit;
  };
  // Captures by copy, because the returned edit outlives this call. The name is kept as a pointer,
  // which is fine for string literals.
  auto set = [](const char* name, int64_t v) { return [=](ParamBlock& b) { b.set(name, v); }; };
  // Several values sit right at a boundary. With bins 93.75 Hz wide, 93 Hz still falls in bin 0
  // and 2907 Hz is just past 31 * 93.75 = 2906.25. For the product, 11185 * 192000 = 2147520000 is
  // the first to reach 2^31 = 2147483648, since 11184 gives 2147328000.
  const Case cases[] = {
      {"fs below", "fs is", set("fs", 7999)},
      {"fs above", "fs is", set("fs", 192001)},
      {"lookahead negative", "lookahead_blocks", set("lookahead_blocks", -1)},
      {"lookahead 26", "lookahead_blocks", set("lookahead_blocks", 26)},
      {"eq sections 11", "eq_sections", set("eq_sections", 11)},
      {"eq sections negative", "eq_sections", set("eq_sections", -1)},
      {"decim taps 0", "decim_taps", set("decim_taps", 0)},
      {"decim taps 65", "decim_taps", set("decim_taps", 65)},
      {"post filter sections 5", "postfilter_sections", set("postfilter_sections", 5)},
      {"post filter sections negative", "postfilter_sections", set("postfilter_sections", -1)},
      {"tone segments 0", "tone_segments", set("tone_segments", 0)},
      {"tone segments 9", "tone_segments", set("tone_segments", 9)},
      {"tone segment length 0", "tone_seg_len", set("tone_seg_len", 0)},
      {"tone history 97", "product", [](ParamBlock& b) { b.set("tone_segments", 1).set("tone_seg_len", 97); }},
      {"resonance bin 0", "f0_nominal", set("f0_nominal", 93)},
      {"resonance bin 31", "f0_nominal", set("f0_nominal", 2907)},
      {"res_low negative", "res_low", set("res_low", -1)},
      {"res_high negative", "res_high", set("res_high", -1)},
      {"phase search past bin 63", "res_high reaches", set("res_high", 3000)},
      {"monitor interval 0 in mode 3", "monitor_interval",
       [](ParamBlock& b) { b.set("monitor_mode", 3).set("monitor_interval", 0); }},
      {"monitor interval 0 in mode 1", "monitor_interval",
       [](ParamBlock& b) { b.set("monitor_mode", 1).set("monitor_interval", 0); }},
      {"antires gain 4096", "antires_gain", set("antires_gain", 4096)},
      {"antires gain negative", "antires_gain", set("antires_gain", -1)},
      {"antires q 0", "antires_q", [](ParamBlock& b) { b.set("antires_enable", 1).set("antires_q", 0); }},
      {"antires q * fs at 2^31", "antires_q x fs",
       [](ParamBlock& b) { b.set("fs", 192000).set("f0_nominal", 3000).set("antires_enable", 1).set("antires_q", 11185); }},
      {"volt scale 0", "volt_scale", set("volt_scale", 0)},
      {"excursion scale negative", "excursion_scale", set("excursion_scale", -5)},
      {"re scale 0", "re_scale", set("re_scale", 0)},
      {"model gain 0", "model_gain", set("model_gain", 0)},
      {"temp divisor 0", "temp_divisor", set("temp_divisor", 0)},
      {"temperature coefficient 0", "temp_coef", set("temp_coef", 0)},
      {"r_ref at the offset", "r_ref - temp_offset_ref",
       [](ParamBlock& b) { b.set("temp_offset_ref", b.get("r_ref")); }},
  };
  for (const Case& c : cases) {
    // Starts again from the valid preset, so one case's bad value can't cause the refusal of the
    // next.
    ParamBlock bad = preset("full");
    c.edit(bad);
    EXPECT_EQ(load(file_of(1, {{"Handsfree", bad}}).bytes()), -1) << c.what;
    EXPECT_EQ(handle_, nullptr) << c.what;
    // The loader only returns -1, so the check is also asked directly for its text. This shows
    // that the block was refused for the intended reason and not by another rule.
    const char* refusal = smart_amp::block_refusal(bad.raw());
    // This has to stop the test, since building a std::string from a null pointer is undefined.
    ASSERT_NE(refusal, nullptr) << c.what;
    EXPECT_NE(std::string(refusal).find(c.refusal_names), std::string::npos) << c.what << ": " << refusal;
  }
  // The same values pass where their feature is off.
  ParamBlock off = preset("full");
  // Each pair turns a feature off and then zeroes a value that was refused above while the feature
  // was on. A range check on these fields must therefore depend on the switch.
  off.set("feedback_mode", 2).set("temp_divisor", 0).set("sigpath_enable", 0).set("volt_scale", 0);
  off.set("monitor_mode", 0).set("monitor_interval", 0).set("antires_enable", 0).set("antires_q", 0);
  EXPECT_EQ(load(file_of(1, {{"Handsfree", off}}).bytes()), 0);
  EXPECT_EQ(smart_amp::block_refusal(off.raw()), nullptr);
}

TEST_F(SmartAmpHandleTest, OneChannelTwoModesFillsBlocksZeroAndTwo) {
  ParamFile f = file_of(1, {{"Handsfree", preset("full")}, {"Headfree", preset("limiter")}});
  // A negative value shows that the header field is read back with its sign.
  f.header_value = -2;
  ASSERT_EQ(load(f.bytes()), 0);
  EXPECT_EQ(handle_->header_value, -2);
  EXPECT_EQ(handle_->channel_count, 1);
  EXPECT_EQ(handle_->mode_count, 2);
  EXPECT_EQ(handle_->block_size, 1856);
  EXPECT_STREQ(handle_->mode_names[0], "Handsfree");
  EXPECT_STREQ(handle_->mode_names[1], "Headfree");
  const std::string zero(sizeof(ISC_PARA_BLOCK), '\0');
  // Blocks are indexed by mode * 2 + channel, whatever the channel count, so the second mode of a
  // mono file goes into block 2 and blocks 1 and 3 stay zero. Six slots allow three modes of two
  // channels.
  for (int b = 0; b < 6; ++b) {
    std::string bytes(reinterpret_cast<const char*>(handle_->blocks[b]), sizeof(ISC_PARA_BLOCK));
    if (b == 0) EXPECT_EQ(bytes, preset("full").bytes());
    else if (b == 2) EXPECT_EQ(bytes, preset("limiter").bytes());
    else EXPECT_EQ(bytes, zero) << "block " << b;
  }
  // Selecting the second mode must read block 2. Taking the block after the first would give zeros
  // instead of the limiter preset.
  ASSERT_EQ(config_para_ISC(handle_, "Headfree"), 0);
  EXPECT_EQ(handle_->channels[0]->state->para.lookahead_blocks, 2);
  // The second channel and its state exist even for a mono file, but configuring a mode must leave
  // them zero.
  EXPECT_EQ(state_bytes(handle_->channels[1]), std::string(sizeof(isc_channel_state), '\0'));
}

TEST_F(SmartAmpHandleTest, NoModesLoadsAndNoNameMatches) {
  ASSERT_EQ(load(file_of(2, {}).bytes()), 0);
  // The empty name is tried as well, so that a name slot without a mode can't count as a match.
  for (const char* name : {"Handsfree", "Headfree", ""}) EXPECT_EQ(config_para_ISC(handle_, name), -1);
}

TEST_F(SmartAmpHandleTest, UnknownModeChangesNothingAndAModeConfiguresTheSameTwice) {
  ASSERT_EQ(load(file_of(2, {{"Handsfree", preset("full")}}).bytes()), 0);
  ASSERT_EQ(config_para_ISC(handle_, "Handsfree"), 0);
  // Snapshots of the freshly configured state; both the refused mode and the later reconfiguration
  // are compared with them.
  const std::string first0 = state_bytes(handle_->channels[0]), first1 = state_bytes(handle_->channels[1]);
  EXPECT_EQ(config_para_ISC(handle_, "Headfree"), -1);
  EXPECT_EQ(state_bytes(handle_->channels[0]), first0);
  EXPECT_EQ(state_bytes(handle_->channels[1]), first1);
  // Dirties a counter and a gain, as processing would, so that the next configuration has
  // something to reset.
  handle_->channels[0]->state->sig.block_counter = 77;
  handle_->channels[0]->state->gain.volt.gain = 5;
  ASSERT_EQ(config_para_ISC(handle_, "Handsfree"), 0);
  // Equality of the whole state means that configuring starts over completely and keeps no history
  // from the earlier run.
  EXPECT_EQ(state_bytes(handle_->channels[0]), first0);
  const isc_channel_state& s = *handle_->channels[0]->state;
  EXPECT_EQ(s.sig.block_counter, 0);
  EXPECT_EQ(s.gain.volt.gain, preset("full").get("initial_gain"));
  EXPECT_EQ(s.gain.excursion.gain, preset("full").get("initial_gain"));
  // This is 1.0 with 22 fractional bits, so the final gain starts at unity whatever the preset's
  // initial gain is.
  EXPECT_EQ(s.gain.final_gain, 0x400000);
  EXPECT_EQ(s.gain.ramp_counter, 2000);
}

TEST_F(SmartAmpHandleTest, EveryFailedAllocationFailsWholeAndLeaksNothing) {
  const std::string path = write(file_of(2, {{"Handsfree", preset("full")}}).bytes());
  namespace seam = smart_amp::memory_seam;
  seam::reset();
  ISC_HANDLE* h = nullptr;
  // A successful run first counts how many allocations a load makes. The count is read after
  // closing, so it covers allocations made, not blocks still held.
  ASSERT_EQ(init_ISC(&h, path.c_str(), nullptr), 0);
  close_ISC(h);
  const int needed = seam::allocations();
  // Guards the loop below: if the seam counted little or nothing, the test would pass without
  // trying any real failure.
  ASSERT_GT(needed, 8);
  // Fails each allocation in turn, so every partly built handle has to be taken down again. The
  // handle must come back null and the number of live blocks must return to the value noted before
  // the call.
  for (int n = 1; n <= needed; ++n) {
    seam::reset();
    const int live = seam::live_blocks();
    seam::fail_allocation(n);
    h = sentinel();
    EXPECT_EQ(init_ISC(&h, path.c_str(), nullptr), -1) << "allocation " << n;
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(seam::live_blocks(), live) << "allocation " << n;
  }
  // Clears the armed failure so that it can't reach allocations made by later tests.
  seam::reset();
}

TEST_F(SmartAmpHandleTest, PhonePathsResolveUnderTheDeviceRoot) {
  // With the root set to the temporary directory, a path under /data is looked up inside it, so
  // the test needs no real phone directories.
  testing_support::ScopedEnv root("DEVICE_ROOT", dir_.path());
  const std::string media = "/data/vendor/local/media/";
  ASSERT_TRUE(testing_support::make_dirs(dir_ / media));
  // The name is an absolute phone path, so the directory's / operator has to append it beneath the
  // root, unlike std::filesystem, where an absolute right side replaces the left.
  write(file_of(2, {{"Handsfree", preset("full")}}).bytes(), media + "smart_amp.bin");
  const std::string monitor = media + "smart_amp_monitor_1.bin";
  // Both channels name the same file. The handle must open it once and share the stream, so it may
  // also close it only once.
  const char* paths[2] = {monitor.c_str(), monitor.c_str()};
  ASSERT_EQ(init_ISC(&handle_, (media + "smart_amp.bin").c_str(), paths), 0);
  EXPECT_TRUE(testing_support::file_exists(dir_ / monitor));
  ASSERT_NE(handle_->channels[0]->monitor_file, nullptr);
  EXPECT_EQ(handle_->channels[1]->monitor_file, handle_->channels[0]->monitor_file);
}

TEST(SmartAmpParameterBlockTest, ExtractCopiesEveryByteOfAWholeBlock) {
  std::string bytes(ISC_PARA_BLOCK_SIZE, '\0');
  // Since 7 is odd, the pattern takes all 256 byte values before it repeats, and neighbouring
  // bytes differ. A copy that is shifted or cut short is therefore noticed.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
  ISC_PARA_BLOCK block;
  const uint8_t* src = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(extract_input_para_from_buffer_ISC(&block, src, 1852), -1);
  ASSERT_EQ(extract_input_para_from_buffer_ISC(&block, src, 1856), 0);
  EXPECT_EQ(memcmp(&block, bytes.data(), sizeof(block)), 0);
}

TEST(SmartAmpFftConfigTest, FillsOnlyFor128) {
  ISC_FFT_CFG cfg = {};
  // The initialisers take the address of a pointer and fill the structure it points to, so the
  // storage here stays the caller's.
  ISC_FFT_CFG* place = &cfg;
  EXPECT_EQ(init_fft_isc(&place, 64), -1);
  // The refused size must leave the configuration untouched, so n is still the zero it started
  // with.
  EXPECT_EQ(cfg.n, 0);
  ASSERT_EQ(init_fft(&place), 0);
  // Compares addresses: the configuration refers to the shared twiddle tables and holds no copy of
  // them.
  EXPECT_EQ(cfg.cfft_twiddles, twi_tab_cfft);
  EXPECT_EQ(cfg.rfft_twiddles, twi_tab_rfft);
  EXPECT_EQ(cfg.n, 128);
  EXPECT_EQ(cfg.stages, 7);
  EXPECT_EQ(cfg.half_stages, 6);
  EXPECT_EQ(cfg.neg_half_stages, -6);
}

}  // namespace
