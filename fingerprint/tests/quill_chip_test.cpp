// The Quill chip library on the simulated sensor: modes, 12-bit frames, the
// finger-detect registers, the calibration searches, the finger-detect
// threshold, the factory tests and the properties file.
#include <gtest/gtest.h>

#include <numeric>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/chip/quill_state.h"
#include "fingerprint/tests/sim_fixture.h"

namespace {

using fpsim::SpiEvent;

// Puts the simulated sensor in the Quill model for each test but does not create the chip, so that
// a test can set configuration and faults first. Tests with a case table call restart() before
// each case and rely on it to drop the faults, log and trace of the case before.
class QuillTest : public SimTest {
 protected:
  // The base class goes first, since it sets up what the model and buffer calls work on.
  void SetUp() override {
    SimTest::SetUp();
    sim_.set_model(fpsim::Model::quill);
    ASSERT_EQ(init_sensor_buffer(), 0);
  }

  // What the driver's create does first: the record (no file: zeros), then
  // the chip.
  void create() {
    // ASSERT in a helper leaves the helper alone: after a failed create the calling test goes on,
    // with the failure recorded.
    fpquill_load_properties();
    ASSERT_EQ(fpquill_create(), 0);
  }

  // Public: the cases of table-driven tests call them.
 public:
  // Reads the current set, changes it and writes it back, so faults set earlier stay in force.
  void set_faults(const std::function<void(fpsim::Faults&)>& change) {
    fpsim::Faults f = sim_.faults();
    change(f);
    sim_.set_faults(f);
  }

  // The same for the analog model: parameters that the change does not touch keep their values.
  void set_analog(const std::function<void(fpsim::AnalogParams&)>& change) {
    fpsim::AnalogParams a = sim_.analog();
    change(a);
    sim_.set_analog(a);
  }

  // The detect counter at a drive select, by the simulator's documented rule.
 protected:
  // The counter falls as the select rises and is 30 where select equals quill_count_select. The
  // searches below depend on that direction: a counter that is too high needs a higher select.
  int counter_at(int select) const {
    const fpsim::AnalogParams a = sim_.analog();
    return 30 + a.quill_count_slope * (a.quill_count_select - select);
  }

  // Starting at -1 makes a getter that writes nothing show up as a value that no test expects.
  int param_n() const {
    int n = -1, m = -1;
    fpquill_get_interrupt_parameters(&n, &m);
    return n;
  }
  int param_m() const {
    int n = -1, m = -1;
    fpquill_get_interrupt_parameters(&n, &m);
    return m;
  }
};

// ------------------------------------------------------------------ frames

TEST(QuillPacking, ThreeBytesCarryTwoSamples) {
  // The first two bytes are the upper 8 bits of the two samples and the third holds both low
  // nibbles, the first sample's on top: AB CD EF gives ABE and CDF.
  const uint8_t bytes[] = {0xAB, 0xCD, 0xEF, 0x00, 0xFF, 0x0F};
  int samples[4] = {};
  fpquill::unpack12(bytes, 4, samples);
  EXPECT_EQ(samples[0], 0xABE);
  EXPECT_EQ(samples[1], 0xCDF);
  EXPECT_EQ(samples[2], 0x000);
  EXPECT_EQ(samples[3], 0xFFF);
}

// Checks the register writes, the transfer length and the unpacked rows for several sample counts,
// including counts that are no multiple of a row.
TEST_F(QuillTest, FrameReadsByTheirSize) {
  create();
  ASSERT_EQ(fpquill_capture_mode(), 0);
  struct Case {
    int samples;
    int reg56;
    uint32_t length;  // of the 0x74 transfer
    int rows;         // filled
  };
  // Only whole rows of 88 samples are filled: 100 samples give one row, 87 give none. The transfer
  // is a whole number of 1024-byte blocks, 13, 7 or 1, and one block is read even for 0 samples.
  const Case cases[] = {
      {7832, 1, 13312, 89}, {7744, 1, 13312, 88}, {3960, 2, 7168, 45}, {100, 1, 1024, 1}, {87, 1, 1024, 0},
      {0, 1, 1024, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    // -7 cannot come from a 12-bit sample, so it marks what was not written; the 8 extra entries
    // lie past the largest frame.
    std::vector<int> frame(FPQUILL_FRAME_SAMPLES + 8, -7);
    sim_.clear_trace();
    ASSERT_EQ(fpquill_read_image(frame.data(), c.samples, c.reg56, 0, 0), 0);
    EXPECT_EQ(writes(), (Writes{{48, 0}, {56, uint8_t(c.reg56)}, {52, 89}, {80, 0}}));
    ASSERT_EQ(count(SpiEvent::frame_read, 0x74), 1u);
    EXPECT_EQ(trace().back().length, c.length);
    // The filled rows are the simulator's rows, unpacked; nothing past them
    // is written.
    const std::vector<uint8_t> sent = sim_.last_rows();
    for (int r = 0; r < c.rows; ++r) {
      int expected[FPQUILL_COLS];
      // A row is 88 x 12 bits = 132 bytes.
      fpquill::unpack12(sent.data() + 132 * r, FPQUILL_COLS, expected);
      ASSERT_EQ(std::vector<int>(frame.begin() + 88 * r, frame.begin() + 88 * (r + 1)),
                std::vector<int>(expected, expected + 88))
          << r;
    }
    // Also covers the incomplete row: for 100 samples, entry 88 and those after it keep the
    // filling.
    for (size_t i = static_cast<size_t>(c.rows) * 88; i < frame.size(); ++i) ASSERT_EQ(frame[i], -7) << i;
  }
}

TEST_F(QuillTest, FrameTooLargeForTheBuffersIsRefused) {
  create();
  std::vector<int> frame(19096, -7);
  // 217 rows make a 31,744-byte transfer; the shared buffers hold 30,720.
  EXPECT_EQ(fpquill_read_image(frame.data(), 19096, 1, 0, 0), -1);
  // The size is checked before the sensor is touched: no traffic at all, and the frame keeps its
  // filling.
  EXPECT_TRUE(trace().empty());
  EXPECT_EQ(log_count("[GLENVARROW][fpquill_read_image]["), 1u);
  EXPECT_EQ(log_count("]buffer is not enough.\n"), 1u);
  EXPECT_EQ(frame, std::vector<int>(19096, -7));
  // 211 rows still fit (30,720 bytes).
  std::vector<int> fits(211 * 88);
  EXPECT_EQ(fpquill_read_image(fits.data(), 211 * 88, 1, 0, 0), 0);
  EXPECT_EQ(trace().back().length, 30720u);
}

TEST_F(QuillTest, RawLineIsUnpackedFromByteEight) {
  create();
  sensor_set_register(24, 100);
  sensor_set_register(80, 0);
  int line[FPQUILL_COLS];
  EXPECT_EQ(fpquill_read_raw_line(line), 0);
  EXPECT_EQ(trace().back().kind, SpiEvent::block_read);
  // 8 leading bytes and 132 bytes for 88 packed samples.
  EXPECT_EQ(trace().back().length, 140u);
  // The drive-reference line has the documented mean.
  EXPECT_EQ(std::accumulate(line, line + 88, 0) / 88, 1023 - 2 * 100);
}

// ------------------------------------------------------------------- modes

TEST_F(QuillTest, CaptureModeWritesTheCalibrationAfterAReset) {
  // Follows the three paths of capture mode: full setup after a reset, the short check when the
  // mode is already set, and a new setup when the sensor has lost its registers.
  create();
  fpquill_set_ref_drv_sel(34);
  fpquill_set_dref_drv(138);
  uint8_t cali[FPQUILL_COLS];
  // Distinct values, given here in place of a calibration run.
  for (int i = 0; i < FPQUILL_COLS; ++i) cali[i] = static_cast<uint8_t>(100 + i);
  fpquill_set_cali_data(cali);
  ASSERT_EQ(fpquill_capture_mode(), 0);
  EXPECT_EQ(commands(), std::vector<uint8_t>{0x8C});
  EXPECT_EQ(writes(), (Writes{{16, 240}, {20, 34}, {32, 16}, {40, 47}, {24, 138}}));
  // The calibration block goes between registers 20 and 32.
  auto t = trace();
  auto block = std::find_if(t.begin(), t.end(), [](const SpiEvent& e) { return e.kind == SpiEvent::block_write; });
  // Has to hold before the neighbours of block are read. They are checked because writes() lists
  // single registers and would not show where the block went.
  ASSERT_NE(block, t.end());
  EXPECT_EQ(block->length, 90u);
  EXPECT_EQ((block - 1)->code, 20);
  EXPECT_EQ((block + 1)->code, 32);

  // In capture state with register 20 still at ref_drv_sel: one read, no write.
  sim_.clear_trace();
  // Register 20 serves as the sign that the setup is still in place: if it reads back as
  // ref_drv_sel, the other registers are taken as intact.
  ASSERT_EQ(fpquill_capture_mode(), 0);
  EXPECT_EQ(reads_of(20), 1u);
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(commands().empty());

  // Register 20 changed behind the library's back: set up again.
  sensor_set_register(20, 7);
  sim_.clear_trace();
  ASSERT_EQ(fpquill_capture_mode(), 0);
  EXPECT_EQ(log_count("]sensor reset by other.\n"), 1u);
  EXPECT_EQ(commands(), std::vector<uint8_t>{0x8C});
  // The full setup runs again with the stored values 34 and 138, so nothing has to be calibrated
  // anew.
  EXPECT_EQ(writes_after_reset(), (Writes{{16, 240}, {20, 34}, {32, 16}, {40, 47}, {24, 138}}));
}

// The error of the reset is handed on, and the recorded state is reset, not capture, so the next
// call does not take the setup as done.
TEST_F(QuillTest, CaptureModeThatCannotResetStaysInReset) {
  create();
  set_faults([](fpsim::Faults& f) { f.never_ready = true; });
  EXPECT_EQ(fpquill_capture_mode(), FP_ERR_NOT_READY);
  EXPECT_EQ(log_count("[GLENVARROW][fpquill_capture_mode]["), 1u);
  EXPECT_EQ(log_count("]reset mode failed.\n"), 1u);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(fpquill::g_state.mode_state, fpquill::kReset);
}

// Pins the order and the packing of the thirteen detect writes for one set of arguments.
TEST_F(QuillTest, DetectRegisters) {
  set_config_int(FP_CONFIG_CK_PERIOD_OFFSET, 1);
  config_[FP_CONFIG_DETECT_LEVEL_OFFSET] = 0x3C;
  create();
  // The sensor is brought to capture state first and the trace cleared, so the list below holds
  // the detect writes without those of the capture setup.
  ASSERT_EQ(fpquill_capture_mode(), 0);
  sim_.clear_trace();
  EXPECT_EQ(fpquill_detect_mode_parameters(240, 37, 0x5A3, 0x70A, 160), 0);
  // The two 12-bit thresholds are split: the low bytes of 0x5A3 and 0x70A go to 64 and 68, and
  // their top nibbles share 72 as 0x57. Register 36 takes the detect level from the configuration.
  const Writes expected = {{16, 240}, {20, 37},   {48, 0},    {80, 0},    {52, 44},   {56, 44},   {32, 0x10},
                           {96, 160}, {64, 0xA3}, {68, 0x0A}, {72, 0x57}, {84, 0x10}, {36, 0x3C}};
  EXPECT_EQ(writes(), expected);
  // 132 = 255 is the same four bytes as the detect command.
  EXPECT_EQ(trace().back().kind, SpiEvent::command);
  EXPECT_EQ(trace().back().code, 132);
  EXPECT_EQ(fpquill::g_state.mode_state, fpquill::kDetect);
}

TEST_F(QuillTest, DetectModesWriteTheirThresholdsAfterCapture) {
  create();
  fpquill_set_ref_drv_sel(34);
  fpquill_set_detect_ref_drv_sel(37);
  // Split as 0x23, 0x0A and a shared high byte 0x17. The alternative mode ignores these values and
  // writes zeros.
  fpquill_set_interrupt_parameters(0x123, 0x70A);
  struct Case {
    bool alt;
    Writes head;  // 16, 20, 48
    uint8_t n_low, m_low, high;
  };
  const Case cases[] = {{false, {{16, 240}, {20, 37}}, 0x23, 0x0A, 0x17}, {true, {{16, 248}, {20, 34}}, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alt);
    sim_.clear_trace();
    ASSERT_EQ(c.alt ? fpquill_detect_mode_alt() : fpquill_detect_mode(), 0);
    // From detect state, capture mode first.
    Writes w = writes_after_reset();
    // Five writes of the capture setup and thirteen of detect mode. Within the detect part,
    // entries 8, 9 and 10 are registers 64, 68 and 72.
    ASSERT_EQ(w.size(), 5u + 13u);
    EXPECT_EQ(Writes(w.begin() + 5, w.begin() + 7), c.head);
    EXPECT_EQ(w[5 + 8], (std::pair<uint8_t, uint8_t>{64, c.n_low}));
    EXPECT_EQ(w[5 + 9], (std::pair<uint8_t, uint8_t>{68, c.m_low}));
    EXPECT_EQ(w[5 + 10], (std::pair<uint8_t, uint8_t>{72, c.high}));
  }
}

// Both modes return 0 although the sensor never became ready, so the test goes by the trace. An
// attempt is ten reset commands: 30 for the normal mode, 10 for the alternative one.
TEST_F(QuillTest, DetectModeThatNeverReachesCaptureWritesNothing) {
  create();
  set_faults([](fpsim::Faults& f) { f.never_ready = true; });
  EXPECT_EQ(fpquill_detect_mode(), 0);
  EXPECT_EQ(count(SpiEvent::command, 0x8C), 30u);  // three attempts
  EXPECT_EQ(log_count("[GLENVARROW][fpquill_detect_mode_parameters]["), 3u);
  EXPECT_EQ(log_count("]reset mode failed\n"), 3u);
  EXPECT_TRUE(writes().empty());

  sim_.clear_trace();
  EXPECT_EQ(fpquill_detect_mode_alt(), 0);
  EXPECT_EQ(count(SpiEvent::command, 0x8C), 10u);  // one attempt
  EXPECT_TRUE(writes().empty());
}

// Creating the chip only changes the library's own values, such as the register 32 base from 0 to
// 16, and sends nothing.
TEST_F(QuillTest, CreateAndStates) {
  EXPECT_EQ(fpquill_get_range_code(), 47);
  uint8_t reg32 = 0xFF;
  fpquill_get_reg32_base(&reg32);
  EXPECT_EQ(reg32, 0);
  EXPECT_EQ(fpquill_create(), 0);
  fpquill_get_reg32_base(&reg32);
  EXPECT_EQ(reg32, 16);
  EXPECT_TRUE(trace().empty());
  // Idle mode without an earlier mode has nothing to leave and stays silent; after a reset it
  // sends command 0x80.
  EXPECT_EQ(fpquill_idle_mode(), 0);
  EXPECT_TRUE(trace().empty());
  ASSERT_EQ(fpquill_reset_mode(), 0);
  EXPECT_EQ(fpquill::g_state.mode_state, fpquill::kReset);
  sim_.clear_trace();
  EXPECT_EQ(fpquill_idle_mode(), 0);
  EXPECT_EQ(commands(), std::vector<uint8_t>{0x80});
  EXPECT_EQ(fpquill_destroy(), 0);
  EXPECT_EQ(fpquill::g_state.mode_state, fpquill::kIdle);
}

// ------------------------------------------------------------- calibration

TEST_F(QuillTest, PerColumnCalibrationFindsEachColumnsThreshold) {
  // The other columns keep the simulator's default thresholds; the first five are set to the ends
  // and the middle of the byte range.
  std::vector<int> thresholds(FPQUILL_COLS);
  for (int j = 0; j < FPQUILL_COLS; ++j) thresholds[j] = fpsim::quill_cali_threshold(fpsim::AnalogParams{}, j);
  thresholds[0] = 0;    // non-zero at every tried byte
  thresholds[1] = 256;  // zero at every tried byte
  thresholds[2] = 1;
  thresholds[3] = 255;
  thresholds[4] = 128;
  set_analog([&](fpsim::AnalogParams& a) { a.quill_cali_thresholds = thresholds; });
  create();
  ASSERT_EQ(fpquill_calc_cali_data(), 0);
  // The search tries the bytes 1 to 255, so a threshold of 0 comes out as 1 and one of 256 as 255;
  // the others are found exactly.
  std::vector<int> expected(thresholds);
  expected[0] = 1;
  expected[1] = 255;
  const uint8_t* cali = fpquill_get_cali_data();
  EXPECT_EQ(std::vector<int>(cali, cali + FPQUILL_COLS), expected);
  // Eight passes, each a block write, register 80 = 44 and two raw lines.
  EXPECT_EQ(count(SpiEvent::block_write), 8u);
  EXPECT_EQ(count(SpiEvent::block_read), 16u);
  const Writes w = writes();
  EXPECT_EQ(Writes(w.begin(), w.begin() + 4), (Writes{{16, 240}, {32, 20}, {40, 47}, {80, 44}}));
  EXPECT_EQ(commands(), std::vector<uint8_t>{0x8C});
  // The next capture mode sets the sensor up afresh.
  EXPECT_EQ(fpquill::g_state.mode_state, fpquill::kReset);
}

TEST_F(QuillTest, PerColumnCalibrationWithoutResetFails) {
  create();
  ASSERT_EQ(fpquill_capture_mode(), 0);
  uint8_t before[FPQUILL_COLS];
  // Copied, because the getter returns a pointer and the bytes behind it could change with the
  // call under test.
  memcpy(before, fpquill_get_cali_data(), sizeof(before));
  set_faults([](fpsim::Faults& f) { f.never_ready = true; });
  // The failure has the calibration's own code, not the FP_ERR_NOT_READY that capture mode returns
  // for the same fault. The old calibration and the recorded capture state stay.
  EXPECT_EQ(fpquill_calc_cali_data(), FP_ERR_CALI_DATA);
  EXPECT_EQ(log_count("[GLENVARROW][fpquill_calc_cali_data]["), 1u);
  EXPECT_EQ(log_count("]reset mode failed\n"), 1u);
  EXPECT_EQ(memcmp(before, fpquill_get_cali_data(), sizeof(before)), 0);
  EXPECT_EQ(fpquill::g_state.mode_state, fpquill::kCapture);
}

TEST_F(QuillTest, CaptureDriveSelectSearch) {
  // The frame check refuses a single saturated sample, and it refuses more than 88 samples as low
  // as 99. These faults do not depend on the select, so they make every select fail.
  struct Case {
    const char* name;
    std::function<void(QuillTest*)> setup;
    int rc;
    int select;           // when rc is 0
    size_t larger_lines;  // checked when rc is not 0
    size_t failed_lines;
  };
  const Case cases[] = {
      {"documented", [](QuillTest*) {}, 0, fpsim::kQuillRefDrvSel, 0, 0},
      {"every select passes",
       [](QuillTest* t) { t->set_analog([](fpsim::AnalogParams& a) { a.quill_select_gain = 0; }); }, 0, 254, 0, 0},
      {"one saturated sample",
       [](QuillTest* t) { t->set_faults([](fpsim::Faults& f) { f.stuck_samples[88 * 40 + 9] = 4095; }); },
       FP_ERR_DRIVE_SELECT, 0, 1, 1},
      {"89 samples of 99",
       [](QuillTest* t) {
         t->set_faults([](fpsim::Faults& f) {
           // Steps of 7 from row 3 give 89 different samples in rows 3 to 10, clear of the dummy
           // row.
           for (int i = 0; i < 89; ++i) f.stuck_samples[88 * 3 + 7 * i] = 99;
         });
       },
       FP_ERR_DRIVE_SELECT, 0, 0, 1},
      {"88 samples of 99",
       [](QuillTest* t) {
         t->set_faults([](fpsim::Faults& f) {
           // One sample fewer than above: 88 are still accepted, and the search ends at its usual
           // select.
           for (int i = 0; i < 88; ++i) f.stuck_samples[88 * 3 + 7 * i] = 99;
         });
       },
       0, fpsim::kQuillRefDrvSel, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    c.setup(this);
    create();
    // Marker values: a search that fails must leave both outputs unwritten.
    uint8_t select = 0xAB;
    int mean = -1;
    std::vector<int> frame(FPQUILL_FRAME_SAMPLES, -7);
    EXPECT_EQ(fpquill_calc_refdrvsel(&select, &mean, frame.data()), c.rc);
    EXPECT_EQ(log_count("[GLENVARROW][fpquill_calc_refdrvsel]["), c.failed_lines);
    EXPECT_EQ(log_count("]max ref_drv_sel failed.\n\n"), c.failed_lines);
    if (c.rc != 0) {
      EXPECT_EQ(log_count("[GLENVARROW][fpquill_bkg_check]["), c.larger_lines);
      EXPECT_EQ(log_count("]larger than max\n"), c.larger_lines);
      EXPECT_EQ(select, 0xAB);
      EXPECT_EQ(mean, -1);
      continue;
    }
    // When every select passes, the result is 254, the last one tried.
    EXPECT_EQ(select, c.select);
    // The mean and the frame of the last passing select; 88 rows.
    const int64_t sum = std::accumulate(frame.begin(), frame.begin() + 7744, int64_t(0));
    // A truncated mean over 88 rows. The buffer has room for 89, and its last row stays untouched.
    EXPECT_EQ(mean, sum / 7744);
    EXPECT_EQ(frame[7744], -7);
    EXPECT_EQ(sim_.register_value(80), 1);  // calibration reads
  }
}

// First on the frame that the capture search delivers, then from chosen starts with frames made up
// for the purpose.
TEST_F(QuillTest, DetectDriveSelectSearch) {
  create();
  uint8_t select = 0;
  int mean = 0;
  std::vector<int> frame(FPQUILL_FRAME_SAMPLES, 0);
  ASSERT_EQ(fpquill_calc_refdrvsel(&select, &mean, frame.data()), 0);
  fpquill_set_ref_drv_sel(select);
  int row43 = 0;
  // 64 columns divided by 256 make the target a quarter of the mean of this part of row 43.
  for (int c = 12; c < 76; ++c) row43 += frame[43 * 88 + c];
  const int target = row43 / 256;

  // From the capture select the counter is too high: the search goes up
  // and stops at the first select within 15 of the target.
  sim_.clear_trace();
  uint8_t detect = 0xAB;
  ASSERT_EQ(fpquill_calc_detect_refdrvsel(frame.data(), &detect), 0);
  EXPECT_GT(detect, select);
  EXPECT_LE(std::abs(target - counter_at(detect)), 15);
  // One select earlier was still out of range, so the search stopped at the first fit.
  EXPECT_GT(std::abs(target - counter_at(detect - 1)), 15);
  // Register 88 is read once per select tried, the start included.
  EXPECT_EQ(reads_of(88), static_cast<size_t>(detect - select + 1));

  struct Case {
    const char* name;
    int start;
    int target;
    bool stuck;
    int expect;        // -1: unwritten
    size_t measures;
  };
  // A difference of 15 is accepted and 16 is not. From 40 down to 33 takes 8 measurements. The
  // stuck counter asks for ever higher selects, so 250 to 255 are tried, 6 in all, and nothing is
  // written. The return value is 0 even then.
  const Case cases[] = {
      {"a start that fits", 34, counter_at(34) + 15, false, 34, 1},
      {"a start of 0 that needs a lower select", 0, counter_at(0) + 16, false, -1, 1},
      {"a lower select", 40, 230, false, 33, 8},
      {"a stuck counter", 250, 0, true, -1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    if (c.stuck) set_faults([](fpsim::Faults& f) { f.stuck_detect_count = 1000; });
    create();
    fpquill_set_ref_drv_sel(static_cast<uint8_t>(c.start));
    // A frame whose window of row 43 sums to 256 x target.
    std::vector<int> f(FPQUILL_FRAME_SAMPLES, 0);
    // One entry carries the whole sum, since the search looks only at the sum of the window. For a
    // target of 230 that is 58,880, far more than a real sample.
    f[43 * 88 + 12] = c.target * 256;
    uint8_t out = 0xAB;
    ASSERT_EQ(fpquill_calc_detect_refdrvsel(f.data(), &out), 0);
    EXPECT_EQ(out, c.expect < 0 ? 0xAB : c.expect);
    EXPECT_EQ(reads_of(88), c.measures);
  }
}

TEST_F(QuillTest, DriveReferenceMatchesTheLineToTheTarget) {
  // The line mean is 1023 - 2 v: the search ends where it meets the target
  // or at the first value below it.
  // 0 itself is never tried.
  const std::pair<int, int> cases[] = {{749, 137}, {748, 138}, {1023, 1}, {1100, 1}, {500, 255}, {513, 255}};
  // By the rule above, 137 meets 749 exactly, while for 748 the first value below is 747 at 138.
  // At 255 the line is still at 513, so a target of 500 ends there without being met.
  for (const auto& [target, dref] : cases) {
    SCOPED_TRACE(target);
    restart();
    create();
    fpquill_set_ref_drv_sel(34);
    EXPECT_EQ(fpquill_calc_drefdrv(target), 0);
    uint8_t out = 0;
    fpquill_get_dref_drv(&out);
    EXPECT_EQ(out, dref);
    const Writes w = writes();
    EXPECT_EQ(Writes(w.begin(), w.begin() + 4), (Writes{{16, 240}, {20, 34}, {32, 16}, {40, 47}}));
  }
}

// Runs the capture search alone for reference values, then the full calibration on a fresh start,
// and last one that fails near its end.
TEST_F(QuillTest, FullCalibration) {
  // The capture-select search alone, as the full calibration runs it first
  // (the per-column search reads no frame, so the frames are the same).
  create();
  uint8_t select = 0;
  int mean = 0;
  std::vector<int> frame(FPQUILL_FRAME_SAMPLES, 0);
  ASSERT_EQ(fpquill_calc_refdrvsel(&select, &mean, frame.data()), 0);
  int row43 = 0;
  for (int c = 12; c < 76; ++c) row43 += frame[43 * 88 + c];

  restart();
  create();
  ASSERT_EQ(fpquill_calc_init_parameters(), 0);
  uint8_t ref = 0, detect = 0, dref = 0;
  fpquill_get_ref_drv_sel(&ref);
  fpquill_get_detect_ref_drv_sel(&detect);
  fpquill_get_dref_drv(&dref);
  EXPECT_EQ(ref, fpsim::kQuillRefDrvSel);
  // row43 / 256 is the detect target computed from the reference run's frame.
  EXPECT_LE(std::abs(row43 / 256 - counter_at(detect)), 15);
  // The drive reference: the first whose line mean 1023 - 2 v is not above
  // the calibration frame's mean.
  EXPECT_LE(1023 - 2 * dref, mean);
  EXPECT_GT(1023 - 2 * (dref - 1), mean);
  for (int j = 0; j < FPQUILL_COLS; ++j) {
    EXPECT_EQ(fpquill_get_cali_data()[j], fpsim::quill_cali_threshold(sim_.analog(), j)) << j;
  }
  EXPECT_EQ(fpquill::g_capture_ctrl, 240);
  EXPECT_EQ(fpquill::g_previous_param_n, -1);
  EXPECT_EQ(fpquill::g_state.mode_state, fpquill::kReset);
  // The new background is a capture frame of 89 rows (level 748 / 2).
  const int* bkg = fpquill_get_bkg_image();
  // Skips the dummy row, so 88 rows of 88 samples are averaged.
  const int64_t sum = std::accumulate(bkg + 88, bkg + FPQUILL_FRAME_SAMPLES, int64_t(0));
  EXPECT_NEAR(static_cast<double>(sum) / (88 * 88), 374, 1);
  const std::vector<int> all = [&] {
    std::vector<int> v(bkg, bkg + FPQUILL_FRAME_SAMPLES);
    return v;
  }();
  // Here the dummy row is included: no sample of the stored background may be left at 0.
  EXPECT_EQ(std::count(all.begin(), all.end(), 0), 0);
  EXPECT_EQ(log_count("close temperature"), 0u);

  // The resets of that run: the drive reference's is the second to last.
  const size_t resets = count(SpiEvent::command, 0x8C);
  restart();
  // Lets all but the last two resets succeed, so the reset for the drive reference is the first to
  // fail.
  set_faults([&](fpsim::Faults& f) { f.reset_limit = static_cast<int>(resets) - 2; });
  create();
  EXPECT_EQ(fpquill_calc_init_parameters(), FP_ERR_DRIVE_SELECT);
  EXPECT_EQ(log_count("[GLENVARROW][fpquill_calc_drefdrv]["), 1u);
  EXPECT_EQ(log_count("[GLENVARROW][fpquill_calc_init_parameters]["), 1u);
  EXPECT_EQ(log_count("]close temperature\n"), 1u);
  // A failed calibration leaves 224 in place of 240; InterruptMeasurementAndCompanion shows what
  // that changes in the detect registers.
  EXPECT_EQ(fpquill::g_capture_ctrl, 224);
  fpquill_get_ref_drv_sel(&ref);
  EXPECT_EQ(ref, fpsim::kQuillRefDrvSel);  // the completed steps keep their results
  EXPECT_EQ(fpquill::g_state.mode_state, fpquill::kReset);
}

// Checks that the full calibration reports success even though no select above 0 gives a usable
// frame.
TEST_F(QuillTest, FullCalibrationGoesOnWithABlankFrameWhenOnlySelectZeroPasses) {
  // Saturated from select 1 on: the search keeps select 0, mean 0 and a
  // zeroed frame, so the detect target is 0 and the line meets mean 0
  // nowhere.
  set_analog([](fpsim::AnalogParams& a) { a.quill_select_gain = 600; });
  create();
  EXPECT_EQ(fpquill_calc_init_parameters(), 0);
  uint8_t ref = 0xAB, dref = 0;
  fpquill_get_ref_drv_sel(&ref);
  fpquill_get_dref_drv(&dref);
  EXPECT_EQ(ref, 0);
  // The line is still at 1023 - 2 x 255 = 513 at the last value, above the mean of 0, so the
  // search ends there.
  EXPECT_EQ(dref, 255);
}

// ------------------------------------------------------ interrupt parameters

TEST_F(QuillTest, DetectWaitFollowsCkPeriod) {
  // Apart from 0, which waits 16 ms, the wait is 32 ms times two to the power of ck: 1 gives 64,
  // -4 gives 2. Beyond 8 it stays at 8192.
  const std::pair<int, uint64_t> cases[] = {{0, 16}, {1, 64}, {-1, 16}, {-4, 2}, {-5, 1}, {2, 128}, {8, 8192}, {30, 8192}};
  for (const auto& [ck, ms] : cases) {
    SCOPED_TRACE(ck);
    restart();
    set_config_int(FP_CONFIG_CK_PERIOD_OFFSET, ck);
    create();
    // Switched on after create(), so the recorded sleeps belong to the measurement, and the 8192
    // ms cost no real time.
    teeos::use_virtual_clock(0);
    fpquill_calc_interrupt_parameters();
    // Every other sleep is a 20 ms status poll.
    std::vector<uint64_t> waits;
    for (uint64_t ns : teeos::virtual_sleeps()) {
      // None of the expected waits is 20 ms, so leaving out the polls cannot hide one.
      if (ns != 20000000u) waits.push_back(ns / 1000000);
    }
    EXPECT_EQ(waits, std::vector<uint64_t>{ms});
  }
}

// The new paraN is the counter plus the threshold of 40. The test covers the comparison with the
// previous value, the count of refusals and the comparison with a stored value.
TEST_F(QuillTest, InterruptParameterUpdate) {
  set_config_int(FP_CONFIG_INTERRUPT_THRESHOLD_OFFSET, 40);
  struct Case {
    int counter;
    int expect;
  };
  // Stored paraN 0 and previous 500, threshold 40: a rise of up to 20 is
  // taken, a larger one refused, a fall taken.
  const Case cases[] = {{480, 520}, {481, 500}, {60, 100}};
  // 480 gives 520, just 20 above the previous 500, and is taken; 481 gives 521 and is refused,
  // which puts 500 back; 60 gives 100, a fall.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    restart();
    set_config_int(FP_CONFIG_INTERRUPT_THRESHOLD_OFFSET, 40);
    set_faults([&](fpsim::Faults& f) { f.stuck_detect_count = c.counter; });
    create();
    fpquill_set_interrupt_parameters(500, 0);
    // Setting and then clearing is how 500 becomes the previous value while the stored paraN is 0.
    fpquill_clear_interrupt_parameters();
    EXPECT_EQ(fpquill_calc_interrupt_parameters(), 0);
    EXPECT_EQ(param_n(), c.expect);
  }

  // The tenth refusal in a row is taken, over clear-and-measure cycles.
  restart();
  set_config_int(FP_CONFIG_INTERRUPT_THRESHOLD_OFFSET, 40);
  set_faults([](fpsim::Faults& f) { f.stuck_detect_count = 481; });
  create();
  fpquill_set_interrupt_parameters(500, 0);
  for (int i = 1; i <= 10; ++i) {
    // Each refusal leaves paraN at 500, and clearing makes that the previous value again. The
    // count of refusals has to outlast the clearing, or the tenth would never come.
    fpquill_clear_interrupt_parameters();
    fpquill_calc_interrupt_parameters();
    EXPECT_EQ(param_n(), i < 10 ? 500 : 521) << i;
  }

  // A value below the stored paraN replaces it; above, the stored one stays.
  restart();
  set_config_int(FP_CONFIG_INTERRUPT_THRESHOLD_OFFSET, 40);
  set_faults([](fpsim::Faults& f) { f.stuck_detect_count = 300; });
  create();
  // No clearing here, so the stored value counts: the measurement gives 300 + 40 = 340, which
  // replaces 400 but not 339.
  for (const auto& [stored, expect] : {std::pair{400, 340}, std::pair{339, 339}}) {
    fpquill_set_interrupt_parameters(stored, 0);
    fpquill_calc_interrupt_parameters();
    EXPECT_EQ(param_n(), expect);
  }
}

TEST_F(QuillTest, InterruptMeasurementAndCompanion) {
  set_config_int(FP_CONFIG_INTERRUPT_THRESHOLD_OFFSET, 20);
  struct Case {
    int capture_ctrl;
    int companion;
  };
  // The companion is 1802 (0x70A) with the normal control value 240, and 0 with the 224 that a
  // failed calibration leaves.
  for (const Case& c : {Case{240, 1802}, Case{224, 0}}) {
    SCOPED_TRACE(c.capture_ctrl);
    restart();
    set_config_int(FP_CONFIG_INTERRUPT_THRESHOLD_OFFSET, 20);
    create();
    fpquill::g_capture_ctrl = c.capture_ctrl;
    fpquill_set_detect_ref_drv_sel(37);
    EXPECT_EQ(fpquill_calc_interrupt_parameters(), 0);
    EXPECT_EQ(param_m(), c.companion);
    // The threshold of 20 is added to the counter measured at the detect select 37.
    EXPECT_EQ(param_n(), 20 + counter_at(37));
    // The measurement writes (ctrl, 37, 0, companion, 224); detect mode then
    // writes the new pair with 160.
    const Writes w = fpsim::register_writes(trace());
    std::vector<Writes> detects;
    for (size_t i = 0; i < w.size(); ++i) {
      // Register 48 right after 16 and 20 tells a detect sequence from a capture setup, which goes
      // on with 32. The bound keeps the 13-entry slice inside the list.
      if (w[i].first == 16 && i + 12 < w.size() && w[i + 1].first == 20 && w[i + 2].first == 48) {
        detects.emplace_back(w.begin() + i, w.begin() + i + 13);
      }
    }
    // One sequence for the measurement and one for the detect mode that the call leaves the sensor
    // in.
    ASSERT_EQ(detects.size(), 2u);
    const uint8_t ctrl = static_cast<uint8_t>(c.capture_ctrl);
    EXPECT_EQ(detects[0][0].second, ctrl);
    EXPECT_EQ(detects[0][7], (std::pair<uint8_t, uint8_t>{96, 224}));
    EXPECT_EQ(detects[0][8], (std::pair<uint8_t, uint8_t>{64, 0}));
    EXPECT_EQ(detects[0][9], (std::pair<uint8_t, uint8_t>{68, uint8_t(c.companion & 0xFF)}));
    EXPECT_EQ(detects[1][7], (std::pair<uint8_t, uint8_t>{96, 160}));
    EXPECT_EQ(detects[1][8], (std::pair<uint8_t, uint8_t>{64, uint8_t(param_n() & 0xFF)}));
    EXPECT_EQ(fpquill::g_state.mode_state, fpquill::kDetect);
  }
}

// The old paraN moves to g_previous_param_n, which the next measurement is compared with; the
// companion is dropped.
TEST_F(QuillTest, ClearRemembersParaN) {
  create();
  fpquill_set_interrupt_parameters(321, 1802);
  EXPECT_EQ(fpquill_clear_interrupt_parameters(), 0);
  EXPECT_EQ(fpquill::g_previous_param_n, 321);
  EXPECT_EQ(param_n(), 0);
  EXPECT_EQ(param_m(), 0);
}

// ------------------------------------------------------------ factory tests

TEST_F(QuillTest, DeadPixelTest) {
  // dead holds sample indices, row x 88 + column, with row 0 as the dummy row.
  struct Case {
    const char* name;
    std::vector<int> dead;  // samples stuck at 0
    int rc;
  };
  // Lists n samples from row row_from on, in columns 1 to 86 only: k = 86 goes to column 1 of the
  // next row.
  auto inner = [](int n, int row_from) {
    std::vector<int> v;
    for (int k = 0; k < n; ++k) v.push_back((row_from + k / 86) * 88 + 1 + k % 86);
    return v;
  };
  // 88 bad pixels are still accepted, so one more sample shows whether its place is counted: row
  // 88 and the dummy row are, column 0 is not.
  std::vector<int> with_row_88 = inner(88, 1);
  with_row_88.push_back(88 * 88 + 5);
  std::vector<int> with_column_0 = inner(88, 1);
  with_column_0.push_back(88 * 10);
  std::vector<int> with_dummy = inner(88, 1);
  with_dummy.push_back(40);
  const Case cases[] = {
      {"none", {}, 0},
      {"88 bad pixels", inner(88, 1), 0},
      {"89 bad pixels", inner(89, 1), FP_ERR_DEADPIX},
      {"88 and one in row 88", with_row_88, FP_ERR_DEADPIX},
      {"88 and one in column 0", with_column_0, 0},
      {"88 and one in the dummy row", with_dummy, FP_ERR_DEADPIX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    set_faults([&](fpsim::Faults& f) {
      for (int i : c.dead) f.stuck_samples[i] = 0;
    });
    create();
    EXPECT_EQ(fpquill_deadpix_factory_test(), c.rc);
  }
  // Frames A and B at test charge 116 and 127, each after a reset.
  const Writes w = writes();
  EXPECT_EQ(Writes(w.begin(), w.begin() + 4), (Writes{{20, 0}, {24, 0}, {40, 47}, {28, 116}}));
  EXPECT_EQ(count(SpiEvent::command, 0x8C), 2u);
  EXPECT_EQ(count(SpiEvent::frame_read, 0x74), 2u);
}

// The first step only writes register 96; the second waits 10 ms on the virtual clock and resets
// the sensor.
TEST_F(QuillTest, InterruptFactoryTest) {
  create();
  EXPECT_EQ(fpquill_interrupt_factory_test_pre(), 0);
  EXPECT_EQ(writes(), (Writes{{96, 224}}));
  sim_.clear_trace();
  teeos::use_virtual_clock(0);
  EXPECT_EQ(fpquill_interrupt_factory_test(), 0);
  EXPECT_EQ(teeos::virtual_sleeps().back(), 10000000u);
  EXPECT_EQ(count(SpiEvent::command, 0x8C), 1u);

  // A sensor that cannot be reset makes the first step fail before it writes anything.
  set_faults([](fpsim::Faults& f) { f.never_ready = true; });
  sim_.clear_trace();
  EXPECT_EQ(fpquill_interrupt_factory_test_pre(), FP_ERR_NOT_READY);
  EXPECT_EQ(log_count("[GLENVARROW][fpquill_interrupt_factory_test_pre]["), 1u);
  EXPECT_EQ(log_count("]failed\n"), 1u);
  EXPECT_TRUE(writes().empty());
}

// The expected pattern is 680 plus the column, the same in each row: sample 443 is row 5, column
// 3, so 683. A faulty sample reads one less.
TEST_F(QuillTest, StorageTestPattern) {
  struct Case {
    const char* name;
    std::set<int> errors;
    int rc;
    std::vector<std::string> lines;
  };
  // Only the first bad sample of a row is logged, so two in row 5 give one line and errors in two
  // rows give two.
  const Case cases[] = {
      {"clean", {}, 0, {}},
      {"two bad samples in one row", {88 * 5 + 3, 88 * 5 + 60}, -1, {"]expect=683, errordata[443]=682\n"}},
      {"bad samples in two rows",
       {7, 88 * 87 + 87},
       -1,
       {"]expect=687, errordata[7]=686\n", "]expect=767, errordata[7743]=766\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    set_faults([&](fpsim::Faults& f) { f.pattern_errors = c.errors; });
    create();
    std::vector<int> frame(7744, -1);
    EXPECT_EQ(check_storage_test_data(frame.data(), 7744), c.rc);
    EXPECT_EQ(log_count("[GLENVARROW][check_storage_test_data]["), c.lines.size());
    for (const std::string& l : c.lines) EXPECT_EQ(log_count(l), 1u) << l;
    // Register 16 holds capture_ctrl with bit 2 for the test pattern.
    const Writes w = writes();
    EXPECT_NE(std::find(w.begin(), w.end(), std::pair<uint8_t, uint8_t>{16, 244}), w.end());
    // Row 9, column 10: 680 + 10. The frame is handed back to the caller even when samples were
    // wrong.
    EXPECT_EQ(frame[88 * 9 + 10], 690);
  }

  // Capture mode's failure passes through, before any pattern is read.
  restart();
  create();
  set_faults([](fpsim::Faults& f) { f.never_ready = true; });
  std::vector<int> frame(7744, -1);
  EXPECT_EQ(check_storage_test_data(frame.data(), 7744), FP_ERR_NOT_READY);
  EXPECT_EQ(count(SpiEvent::frame_read), 0u);
}

// ---------------------------------------------------------------- the file

TEST_F(QuillTest, PropertiesSaveAndLoad) {
  // Different values in each part of the record, so that a field stored in the wrong place shows.
  fpquill_properties record{};
  record.ref_drv_sel = 34;
  record.detect_ref_drv_sel = 37;
  record.dref_drv = 138;
  record.interrupt_param_m = 1802;
  record.interrupt_param_n = 250;
  record.bkg_saved = 1;
  record.cali_saved = 1;
  for (int j = 0; j < FPQUILL_COLS; ++j) record.cali_data[j] = static_cast<uint8_t>(j + 90);
  for (int i = 0; i < FPQUILL_FRAME_SAMPLES; ++i) record.bkg_image[i] = (i * 7) % 4096;
  for (int i = 0; i < FPQUILL_RESERVED_SIZE; ++i) record.reserved[i] = static_cast<uint8_t>(i * 31 + 5);
  // The file is the memory image of the struct, so any change to its layout changes the file
  // format as well.
  const std::string bytes(reinterpret_cast<const char*>(&record), sizeof(record));
  const std::string path = root_ / kPropertiesPath;
  ASSERT_TRUE(testing_support::write_file(path, bytes));

  EXPECT_EQ(fpquill_load_properties(), 0);
  int n = -1, m = -1, saved = -1;
  fpquill_get_interrupt_parameters(&n, &m);
  EXPECT_EQ(n, 250);
  EXPECT_EQ(m, 1802);
  fpquill_get_cali_saved(&saved);
  EXPECT_EQ(saved, 1);
  // Sample 100 was set to 100 x 7.
  EXPECT_EQ(fpquill_get_bkg_image()[100], 700);
  // Saved again, the file is the same 35,560 bytes, the reserved bytes
  // included.
  ASSERT_EQ(fpquill_save_properties(), 0);
  const std::string file = testing_support::read_file(path);
  EXPECT_EQ(file.size(), 35560u);
  EXPECT_EQ(file, bytes);

  // With bkg_saved 0 only the two thresholds are zeroed.
  record.bkg_saved = 0;
  ASSERT_TRUE(testing_support::write_file(path, std::string(reinterpret_cast<const char*>(&record), sizeof(record))));
  restart();
  EXPECT_EQ(fpquill_load_properties(), 0);
  fpquill_get_interrupt_parameters(&n, &m);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(m, 0);
  uint8_t ref = 0;
  fpquill_get_ref_drv_sel(&ref);
  EXPECT_EQ(ref, 34);
  // Column 5 was set to 5 + 90. Calibration and background are loaded even with bkg_saved at 0.
  EXPECT_EQ(fpquill_get_cali_data()[5], 95);
  EXPECT_EQ(fpquill_get_bkg_image()[100], 700);
  ASSERT_EQ(fpquill_save_properties(), 0);
  const std::string again = testing_support::read_file(path);
  // The whole file cannot match any more, because bkg_saved and the thresholds differ from the
  // first record; the part from this offset on must.
  EXPECT_EQ(again.substr(31436), bytes.substr(31436));
}

// The thresholds are cleared whether or not a record was read, while other settings keep what was
// in memory, here the select 90.
TEST_F(QuillTest, LoadWithoutAFileKeepsTheRecordAndClearsThresholds) {
  fpquill_set_ref_drv_sel(90);
  fpquill_set_interrupt_parameters(5, 6);
  fpquill_load_properties();
  uint8_t ref = 0;
  fpquill_get_ref_drv_sel(&ref);
  EXPECT_EQ(ref, 90);
  int n = -1, m = -1;
  fpquill_get_interrupt_parameters(&n, &m);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(m, 0);
}

// Compares row 0 of the stored background with the same row read afresh, as a sign of a
// temperature change since the calibration.
TEST_F(QuillTest, DummyRowsOfTheStoredBackgroundAndAFreshFrame) {
  create();
  ASSERT_EQ(fpquill_calc_init_parameters(), 0);
  short bkg[FPQUILL_COLS];
  short fresh[FPQUILL_COLS];
  EXPECT_EQ(fpquill_read_columns(bkg, fresh), 0);
  // The stored samples are ints narrowed to short; 12-bit values fit without loss.
  for (int i = 0; i < FPQUILL_COLS; ++i) EXPECT_EQ(bkg[i], fpquill_get_bkg_image()[i]);
  // The same temperature: the rows still fit; another temperature tilts the
  // fresh row away.
  const auto as_unsigned = [](const short* p) { return reinterpret_cast<const unsigned short*>(p); };
  // A signed short may be read through its unsigned type, and these samples are not negative, so
  // the values stay the same.
  EXPECT_GE(fpquill_column_correlation(as_unsigned(bkg), as_unsigned(fresh)), 14770);
  sim_.set_temperature(112);
  // Reads the fresh row again at the new temperature; the correlation has to fall below the same
  // 14770 that it reached before.
  EXPECT_EQ(fpquill_read_columns(bkg, fresh), 0);
  EXPECT_LT(fpquill_column_correlation(as_unsigned(bkg), as_unsigned(fresh)), 14770);
}

}  // namespace
