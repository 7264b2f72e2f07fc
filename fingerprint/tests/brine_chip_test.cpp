// The Brine chip library on the simulated sensor: modes, frames,
// calibration, interrupt parameter, factory tests and properties file.
#include <gtest/gtest.h>

#include <functional>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/tests/sim_fixture.h"

namespace {

using fpsim::SpiEvent;

// Drives the Brine chip library against a simulated sensor and checks both what the library
// reports and what went over the bus. A test typically calls create, changes mode or takes a
// measurement, and then inspects the recorded commands, register writes and frame reads;
// clear_trace marks where the part under test begins. The calibration values, the interrupt pair
// and the background sit in one record that the chip functions share, which is why many table
// tests restart before each case.
class BrineTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // Frame and grey reads go through this buffer and are refused without it.
    ASSERT_EQ(init_sensor_buffer(), 0);
  }

  // What the driver's create does first: a fresh record (no background),
  // then the chip.
  void create() {
    fpbrine_load_properties();
    ASSERT_EQ(fpbrine_create(2), 0);
  }

  // The getter fills both values; m is read only to satisfy it.
  int param_n() const {
    int n = -1, m = -1;
    fpbrine_get_interrupt_parameters(&n, &m);
    return n;
  }
};

// ------------------------------------------------------------------ create

TEST_F(BrineTest, InterruptSleepFollowsCkPeriod) {
  // The measurement sleeps once for the interrupt wait; every other sleep is
  // a 20 ms status poll.
  const std::pair<int, uint64_t> cases[] = {{0, 16},  {1, 64},    {3, 256},   {2, 128}, {-4, 2},
                                            {-5, 1},  {-30, 1},   {8, 8192},  {9, 8192}, {27, 8192}, {40, 8192}};
  // In this table the wait is 32 * 2^ck ms: 1 gives 64, 3 gives 256, -4 gives 2. Zero is the
  // exception with 16. The result is held between 1 and 8192 ms, so -30 gives 1 and 40 gives 8192.
  for (const auto& [ck, ms] : cases) {
    SCOPED_TRACE(ck);
    restart();
    set_config_int(FP_CONFIG_CK_PERIOD_OFFSET, ck);
    create();
    // The virtual clock starts after create, so the sleeps examined below belong to the
    // measurement.
    teeos::use_virtual_clock(0);
    fpbrine_calc_interrupt_parameters();
    std::vector<uint64_t> waits;
    for (uint64_t ns : teeos::virtual_sleeps()) {
      // None of the expected waits is 20 ms, so dropping the polls cannot hide the one being
      // looked for.
      if (ns != 20000000u) waits.push_back(ns / 1000000);
    }
    EXPECT_EQ(waits, std::vector<uint64_t>{ms});
  }
}

TEST_F(BrineTest, CreateAcceptsCoverTypeTwoOnly) {
  for (int cover : {0, 1, 3, 4}) {
    EXPECT_EQ(fpbrine_create(cover), FP_ERR_COVER) << cover;
  }
  EXPECT_EQ(log_count("[GLENVARROW][fpbrine_create]["), 4u);
  EXPECT_EQ(log_count("]cover error\n\n"), 4u);
  int cover_value = -1;
  fpbrine_get_cover_value(&cover_value);
  // A refused create leaves the cover value at 0. The accepted type 2 is stored as 15, so the
  // stored value is not the argument itself.
  EXPECT_EQ(cover_value, 0);
  EXPECT_EQ(fpbrine_create(2), 0);
  fpbrine_get_cover_value(&cover_value);
  EXPECT_EQ(cover_value, 15);
  // Creating the chip sends nothing over the bus; the first traffic comes with a mode change or a
  // measurement.
  EXPECT_TRUE(trace().empty());
}

// ------------------------------------------------------------------- modes

TEST_F(BrineTest, CaptureModeWritesTheCalibrationAfterAReset) {
  create();
  // Three different values make it visible which register each one reaches: refctrl 184 goes to
  // 28, refdmy 100 to 32 and context_[0] to 36.
  fpbrine_set_refctrl(184);
  fpbrine_set_refdmy(100);
  context_[0] = 120;
  ASSERT_EQ(fpbrine_capture_mode(), 0);
  EXPECT_EQ(commands(), std::vector<uint8_t>{0x8C});
  const Writes expected = {{16, 240}, {48, 1}, {52, 65}, {24, 15}, {32, 100}, {28, 184}, {36, 120}};
  EXPECT_EQ(writes(), expected);

  // Still capturing (0x45): only the status is read.
  sim_.clear_trace();
  ASSERT_EQ(fpbrine_capture_mode(), 0);
  auto t = trace();
  // A single status read leaves two entries in the trace, the second being the readback.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].code, 0);
  EXPECT_EQ(t[0].before, 0x45);
  EXPECT_TRUE(t[1].readback);

  // Reset behind the library's back, the status reads 0x41: it resets and
  // sets everything again, in the same order.
  sensor_set_mode(3);
  sim_.clear_trace();
  ASSERT_EQ(fpbrine_capture_mode(), 0);
  EXPECT_EQ(fpsim::register_ops(trace()).front(), (fpsim::RegisterOp{false, 0, 0x41}));
  EXPECT_EQ(commands(), std::vector<uint8_t>{0x8C});
  EXPECT_EQ(writes_after_reset(), expected);
}

TEST_F(BrineTest, CaptureModeFromDetectModeCaptures) {
  create();
  ASSERT_EQ(fpbrine_detect_mode(), 0);
  sim_.clear_trace();
  ASSERT_EQ(fpbrine_capture_mode(), 0);
  // Coming from detect mode, one 0x88 is enough and the reset 0x8C is not sent.
  EXPECT_EQ(commands(), std::vector<uint8_t>{0x88});

  ASSERT_EQ(fpbrine_detect_mode(), 0);
  fpsim::Faults f;
  f.never_ready = true;
  sim_.set_faults(f);
  sim_.clear_trace();
  EXPECT_EQ(fpbrine_capture_mode(), FP_ERR_NOT_READY);
  // When the chip never gets ready, 0x88 is tried ten times, then the reset 0x8C ten times, before
  // the call gives up. No register is written, because the calibration follows only a successful
  // change.
  EXPECT_EQ(count(SpiEvent::command, 0x88), 10u);
  EXPECT_EQ(count(SpiEvent::command, 0x8C), 10u);
  EXPECT_TRUE(writes().empty());
}

TEST_F(BrineTest, DetectModeWritesTheStoredInterruptParameters) {
  set_config_int(FP_CONFIG_CK_PERIOD_OFFSET, 1);
  create();
  fpbrine_set_interrupt_parameters(50, 127);
  ASSERT_EQ(fpbrine_capture_mode(), 0);
  for (bool alt : {false, true}) {
    SCOPED_TRACE(alt);
    sim_.clear_trace();
    ASSERT_EQ(alt ? fpbrine_detect_mode_alt() : fpbrine_detect_mode(), 0);
    // The stored n = 50 goes to register 64 and m = 127 to register 68. The two variants differ
    // only in the last write, 240 or 248 to register 16.
    const Writes expected = {{48, 32}, {80, 32}, {52, 32}, {56, 9},  {20, 16},
                             {96, 160}, {64, 50}, {68, 127}, {16, uint8_t(alt ? 248 : 240)}};
    // Going through capture mode first adds its seven calibration writes at the front, which is
    // what gets cut off for the second call.
    Writes w = writes();
    // The first call finds the chip capturing; the second comes from detect
    // mode and captures first.
    if (alt) w.erase(w.begin(), w.begin() + 7);
    EXPECT_EQ(w, expected);
    EXPECT_EQ(commands().back(), 0x84);
  }
}

TEST_F(BrineTest, DetectModeThatNeverReachesCaptureWritesNothing) {
  create();
  fpsim::Faults f;
  f.never_ready = true;
  sim_.set_faults(f);
  // The result is 0 although detect mode was not reached, so the trace has to show what happened.
  // Each attempt sends 0x8C ten times: three attempts make 30 here, and the other variant makes a
  // single attempt.
  EXPECT_EQ(fpbrine_detect_mode(), 0);
  EXPECT_EQ(count(SpiEvent::command, 0x8C), 30u);  // three attempts
  EXPECT_EQ(count(SpiEvent::command, 0x84), 0u);
  EXPECT_TRUE(writes().empty());

  sim_.clear_trace();
  EXPECT_EQ(fpbrine_detect_mode_alt(), 0);
  EXPECT_EQ(count(SpiEvent::command, 0x8C), 10u);  // one attempt
  EXPECT_TRUE(writes().empty());
}

TEST_F(BrineTest, IdleModeOnlyLeavesAnotherMode) {
  create();
  // After create the library already takes the chip to be idle and sends nothing. From reset mode
  // it sends a single 0x80, without reading the status first.
  EXPECT_EQ(fpbrine_idle_mode(), 0);
  EXPECT_TRUE(trace().empty());
  ASSERT_EQ(fpbrine_reset_mode(), 0);
  sim_.clear_trace();
  EXPECT_EQ(fpbrine_idle_mode(), 0);
  EXPECT_EQ(commands(), std::vector<uint8_t>{0x80});
  EXPECT_EQ(trace().size(), 1u);
}

// ------------------------------------------------------------------ frames

TEST_F(BrineTest, FrameReadFillsTheRowsOfTheSimulatorsFrame) {
  create();
  ASSERT_EQ(fpbrine_capture_mode(), 0);
  sim_.clear_trace();
  // Taken before the read, so that the simulator can render the very same frame again for the
  // comparison.
  uint32_t slot = sim_.next_slot();
  std::vector<uint8_t> frame(FPBRINE_FRAME_SIZE, 0xAA);
  ASSERT_EQ(fpbrine_read_image(frame.data(), FPBRINE_FRAME_SIZE, 1), 0);
  EXPECT_EQ(writes(), (Writes{{80, 1}, {56, 9}}));
  ASSERT_EQ(count(SpiEvent::frame_read), 1u);
  EXPECT_EQ(trace().back().code, 0x78);
  EXPECT_EQ(trace().back().length, 6144u);
  EXPECT_EQ(frame, sim_.render_frame(slot));
  EXPECT_EQ(frame, sim_.last_rows());
  // Row 0 begins 94 bytes into the block. A row is 65 bytes long, one dummy byte followed by 64
  // pixels.
  EXPECT_EQ(memcmp(sensor_get_imgbuf() + 94, frame.data(), 65), 0);  // the whole block is kept
}

TEST_F(BrineTest, FrameReadSizes) {
  create();
  struct Case {
    int size;
    int result;
    uint32_t length;  // 0: no transfer
  };
  // Transfers are whole multiples of 1024 bytes: 0 and 65 bytes both cost one, a full frame of
  // 4160 costs six, and 387 rows cost 30. One row more no longer fits. INT32_MAX checks that the
  // size calculation does not wrap round to a small length.
  const Case cases[] = {
      {4160, 0, 6144},       {65, 0, 1024},   {0, 0, 1024}, {65 * 387, 0, 30720},
      {65 * 388, -1, 0},     {INT32_MAX, -1, 0}, {-65, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    sim_.clear_trace();
    std::vector<uint8_t> out(c.result == 0 && c.size > 0 ? c.size : 1);  // a refused read touches nothing
    EXPECT_EQ(fpbrine_read_image(out.data(), c.size, 1), c.result);
    if (c.length) {
      ASSERT_EQ(count(SpiEvent::frame_read), 1u);
      EXPECT_EQ(trace().back().length, c.length);
    } else {
      EXPECT_TRUE(trace().empty());
    }
  }
  // Three of the sizes are refused, but this message comes only twice, so one refusal passes
  // without it.
  EXPECT_EQ(log_count("]buffer is not enough.\n"), 2u);
}

TEST_F(BrineTest, FrameReadOfPartRowsFillsWholeRowsOnly) {
  create();
  std::vector<uint8_t> frame(FPBRINE_FRAME_SIZE, 0xAA);
  // 4100 bytes hold 63 whole rows, 63 * 65 = 4095. The five bytes left over keep their marker, and
  // the call still succeeds, only logging both sizes.
  ASSERT_EQ(fpbrine_read_image(frame.data(), 4100, 1), 0);
  std::vector<uint8_t> rows = sim_.last_rows();
  EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 4095, rows.begin()));
  EXPECT_TRUE(std::all_of(frame.begin() + 4095, frame.end(), [](uint8_t b) { return b == 0xAA; }));
  EXPECT_EQ(log_count("[GLENVARROW][fpbrine_read_image]["), 1u);
  EXPECT_EQ(log_count("]in and out buf size is different. in=4100 out=4095\n\n"), 1u);
}

TEST_F(BrineTest, FrameReadWithoutBuffersIsRefused) {
  // SetUp has allocated the buffers, so they are released here to reach the refusal, which must
  // come before any transfer.
  free_sensor_buffer();
  uint8_t frame[FPBRINE_FRAME_SIZE];
  EXPECT_EQ(fpbrine_read_image(frame, FPBRINE_FRAME_SIZE, 1), -1);
  int grey = -1;
  EXPECT_EQ(fpbrine_get_grey_avg(10, &grey, nullptr), -1);
  EXPECT_TRUE(trace().empty());
}

TEST_F(BrineTest, GreyAverageAndTemperature) {
  create();
  ASSERT_EQ(fpbrine_capture_mode(), 0);  // level 128
  sim_.clear_trace();
  int grey = -1, temperature = -1;
  // The first argument goes to register 32, the same one that capture mode loads with refdmy, so
  // this call measures the grey for a trial value.
  ASSERT_EQ(fpbrine_get_grey_avg(100, &grey, &temperature), 0);
  EXPECT_EQ(grey, 60);
  EXPECT_EQ(temperature, 100);
  EXPECT_EQ(writes(), (Writes{{32, 100}, {56, 9}, {80, 31}, {48, 31}, {52, 33}}));
  ASSERT_EQ(count(SpiEvent::partial_read), 1u);
  EXPECT_EQ(trace().back().length, 6144u);

  sim_.set_temperature(150);
  ASSERT_EQ(fpbrine_get_grey_avg(0, &grey, &temperature), 0);
  EXPECT_EQ(temperature, 150);
  EXPECT_NE(grey, 0);
  ASSERT_EQ(fpbrine_get_grey_avg(255, &grey, &temperature), 0);
  EXPECT_NE(grey, 255);

  sim_.clear_trace();
  // Trial values run from 0 to 255, and both ends were accepted above; 256 is the first one
  // refused, before anything is sent.
  EXPECT_EQ(fpbrine_get_grey_avg(256, &grey, &temperature), -1);
  EXPECT_TRUE(trace().empty());
  EXPECT_EQ(log_count("[GLENVARROW][get_grey_avg]["), 1u);
  EXPECT_EQ(log_count("]parameter is wrong.\n\n"), 1u);

  // A zero among the first bytes of row 0 is logged, and the grey still comes.
  console_->clear();
  fpsim::Faults f;
  f.dead_dummy_rows = {0};
  sim_.set_faults(f);
  ASSERT_EQ(fpbrine_get_grey_avg(100, &grey, &temperature), 0);
  EXPECT_EQ(log_count("[GLENVARROW][fpbrine_read_part_image]["), 1u);
  EXPECT_EQ(log_count("]invalid temperature line data\n\n"), 1u);
}

TEST_F(BrineTest, ReadColumnsGivesTheDummyColumns) {
  create();
  std::vector<uint8_t> background(FPBRINE_FRAME_SIZE);
  // Multiplying by 7 makes neighbouring bytes differ, so a read from the wrong column or row would
  // be noticed.
  for (int i = 0; i < FPBRINE_FRAME_SIZE; ++i) background[i] = static_cast<uint8_t>(i * 7);
  fpbrine_set_bkg_image(background.data());
  uint8_t bkg_column[64], frame_column[64];
  ASSERT_EQ(fpbrine_read_columns(bkg_column, frame_column), 0);
  std::vector<uint8_t> rows = sim_.last_rows();
  for (int i = 0; i < 64; ++i) {
    // The dummy byte is the first of each 65-byte row, hence the step of 65. One column comes from
    // the stored background, the other from a frame read during the call.
    EXPECT_EQ(bkg_column[i], background[65 * i]);
    EXPECT_EQ(frame_column[i], rows[65 * i]);
  }
  EXPECT_EQ(count(SpiEvent::frame_read), 1u);
}

// ------------------------------------------------------------- calibration

TEST_F(BrineTest, CalibrationOnTheDefaultScene) {
  create();
  ASSERT_EQ(fpbrine_calc_init_parameters(), 0);
  int refctrl = -1, refdmy = -1;
  fpbrine_get_refctrl(&refctrl);
  fpbrine_get_refdmy(&refdmy);
  EXPECT_EQ(refctrl, fpsim::kDocumentedRefctrl);
  EXPECT_EQ(refdmy, fpsim::kDocumentedRefdmy);
  EXPECT_EQ(log_count("out of [0x50, 0x80]"), 0u);
  EXPECT_EQ(log_count("invalid temperature line data"), 0u);

  ASSERT_EQ(fpbrine_calc_interrupt_parameters(), 0);
  int n = -1, m = -1;
  fpbrine_get_interrupt_parameters(&n, &m);
  // Only the range is fixed, as n follows from the simulated reading. The ends 0 and 255 are
  // excluded because a candidate with either value is refused.
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 254);
  EXPECT_EQ(m, 127);
  EXPECT_EQ(commands().back(), 0x84);  // left in detect mode
}

TEST_F(BrineTest, CalibrationCases) {
  // The setup runs on a created chip and changes either the sensor or the record. The expected
  // numbers are what the getters give after the calibration under test, and a null message means
  // that the log is not checked.
  struct Case {
    const char* name;
    std::function<void(fpsim::SensorSim&)> setup;  // after create and a first calibration when `again`
    bool again;
    int result;
    int refctrl;
    int refdmy;
    int bkg_stored;
    int bkg_value;
    const char* message;
  };
  constexpr int kNone = FPBRINE_NO_BACKGROUND;
  // refctrl is found before refdmy, so the record shows how far a failed run came: a dark image or
  // a chip that is not ready leaves both at 0, while a refdmy failure keeps the refctrl of 184.
  // With a knee of 255 the search ends at 254.
  const Case cases[] = {
      {"passes everywhere", [](fpsim::SensorSim& sim) { set_knee(sim, 255); }, false, 0, 254, 100, 1, kNone, nullptr},
      {"lower refctrl",
       [](fpsim::SensorSim& sim) {
         // A repeated calibration replaces refctrl only with a lower value. The knee at 90 is
         // below the stored 100, so 90 is taken, refdmy is measured anew from 7 to 100, and the
         // old background is dropped.
         fpbrine_set_refctrl(100);
         fpbrine_set_refdmy(7);
         fpbrine_set_bkg_value(5000);
         set_knee(sim, 90);
       },
       true, 0, 90, 100, 0, kNone, nullptr},
      {"higher refctrl",
       [](fpsim::SensorSim& sim) {
         // The knee at 110 is above the stored 100, so nothing is replaced: refctrl 100, refdmy 7
         // and the background value 5000 all stay.
         fpbrine_set_refctrl(100);
         fpbrine_set_refdmy(7);
         fpbrine_set_bkg_value(5000);
         set_knee(sim, 110);
       },
       true, 0, 100, 7, 1, 5000, nullptr},
      {"temperature 25",
       [](fpsim::SensorSim& sim) {
         fpsim::Faults f;
         f.temperature_byte = 25;
         sim.set_faults(f);
       },
       false, FP_ERR_REFDMY, 184, 0, 1, kNone, "[GLENVARROW][calc_refdmy]"},
      {"grey 0 at value 0",
       [](fpsim::SensorSim& sim) {
         fpsim::Faults f;
         f.dead_dummy_rows = {0, 1, 2};
         sim.set_faults(f);
       },
       false, FP_ERR_REFDMY, 184, 0, 1, kNone, "]light_grey_avg get failed.\n\n"},
      {"dark at 0", [](fpsim::SensorSim& sim) { set_knee(sim, -3); }, false, FP_ERR_DARK, 0, 0, 1, kNone,
       "[GLENVARROW][calc_refctrl]"},
      {"not ready",
       [](fpsim::SensorSim& sim) {
         fpsim::Faults f;
         f.never_ready = true;
         sim.set_faults(f);
       },
       false, FP_ERR_NOT_READY, 0, 0, 1, kNone, "]error in calcrefctrl with set mode\n\n"},
      {"pressed against the background",
       [](fpsim::SensorSim&) {
         // Dark pixels; the dummy bytes no lower than the frame's.
         std::vector<uint8_t> dark(FPBRINE_FRAME_SIZE, 0);
         // Against zero background pixels the whole frame of 64 * 64 = 4096 counts as pressed,
         // above the 1024 named in the message. refdmy is then refused, but the background and its
         // value 300 are kept.
         for (int r = 0; r < 64; ++r) dark[65 * r] = 255;
         fpbrine_set_bkg_image(dark.data());
         fpbrine_set_bkg_value(300);
       },
       false, FP_ERR_REFDMY, 184, 0, 1, 300,
       "]calc_para_press when cal dummy. real count=4096 expect count=1024\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // Starts at 1 so that a calibration which drops the background is seen to change it to 0.
    bkg_stored_ = 1;
    create();
    if (c.again) {
      ASSERT_EQ(fpbrine_calc_init_parameters(), 0);
    }
    c.setup(sim_);
    // Cuts off whatever create and the first calibration logged, so the count of 1 below refers to
    // the run under test.
    console_->clear();
    EXPECT_EQ(fpbrine_calc_init_parameters(), c.result);
    int refctrl = -1, refdmy = -1, bkg_value = -1;
    fpbrine_get_refctrl(&refctrl);
    fpbrine_get_refdmy(&refdmy);
    fpbrine_get_bkg_value(&bkg_value);
    EXPECT_EQ(refctrl, c.refctrl);
    EXPECT_EQ(refdmy, c.refdmy);
    EXPECT_EQ(bkg_stored_, c.bkg_stored);
    EXPECT_EQ(bkg_value, c.bkg_value);
    if (c.message) {
      EXPECT_EQ(log_count(c.message), 1u) << console_->text();
    }
  }
}

TEST_F(BrineTest, TemperatureOutOfRangeIsNamed) {
  create();
  fpsim::Faults f;
  f.temperature_byte = 25;
  sim_.set_faults(f);
  EXPECT_EQ(fpbrine_calc_init_parameters(), FP_ERR_REFDMY);
  EXPECT_EQ(log_count("[GLENVARROW][calc_refdmy]["), 1u);
  // The injected temperature byte 25 is printed in hex, 0x19.
  EXPECT_EQ(log_count("]wrong tempture = 0x19.\n\n"), 1u);
}

TEST_F(BrineTest, DummyOutsideItsRangeIsOnlyLogged) {
  // A dummy grey of 100 - v meets the mean of 60 at v = 40.
  create();
  fpsim::AnalogParams a = sim_.analog();
  a.dummy_grey_at_0 = 100;
  sim_.set_analog(a);
  EXPECT_EQ(fpbrine_calc_init_parameters(), 0);
  int refdmy = -1;
  fpbrine_get_refdmy(&refdmy);
  // 40 is 0x28 and lies below the lower limit 0x50, which is 80. It is stored all the same and the
  // calibration succeeds; only the log mentions it.
  EXPECT_EQ(refdmy, 40);
  EXPECT_EQ(log_count("]The value of tansy dummy[0x28] is out of [0x50, 0x80].\n\n"), 1u);
}

TEST_F(BrineTest, InterruptParameterChoice) {
  struct Case {
    const char* name;
    int n, m;          // stored before the measurement
    int previous;      // >= 0: stored and cleared first, so n = 0 and prev = this
    // With INT32_MAX, adding a reading of 20 does not fit in an int. That row expects a refusal
    // and not a wrapped sum that happens to look valid.
    int threshold;
    int reading;       // register 72; the candidate is reading + threshold
    int result;
    int expect_n, expect_m;
    const char* message;
  };
  // The lower of candidate and stored n wins: 20 + 20 = 40 replaces 50, but 40 + 20 = 60 does not.
  // After a clear, n is 0 and the previous value decides: from 30, a jump of 10 to 40 is taken,
  // while a jump of 11 to 41 is rejected and 30 comes back.
  const Case cases[] = {
      {"lower candidate", 50, 127, -1, 20, 20, 0, 40, 127, nullptr},
      {"higher candidate", 50, 127, -1, 20, 40, 0, 50, 127, nullptr},
      {"first measurement", 0, 0, -1, 20, 20, 0, 40, 127, nullptr},
      {"small jump after a clear", 0, 0, 30, 20, 20, 0, 40, 127, nullptr},
      {"large jump after a clear", 0, 0, 30, 20, 21, 0, 30, 127, nullptr},
      {"candidate 255", 0, 5, -1, 20, 235, FP_ERR_PARAN, 0, 5, "]wrong n. paraN=0xff\n\n"},
      {"candidate 0", 0, 5, -1, 0, 0, FP_ERR_PARAN, 0, 5, "]wrong n. paraN=0x0\n\n"},
      {"threshold beyond any paraN", 0, 5, -1, INT32_MAX, 20, FP_ERR_PARAN, 0, 5, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    set_config_int(FP_CONFIG_INTERRUPT_THRESHOLD_OFFSET, c.threshold);
    create();
    if (c.previous >= 0) {
      // Storing a value and then clearing it is how a case gets n = 0 together with a previous
      // value.
      fpbrine_set_interrupt_parameters(c.previous, 127);
      fpbrine_clear_interrupt_parameters();
    } else {
      fpbrine_set_interrupt_parameters(c.n, c.m);
    }
    sim_.set_detect_count(c.reading);
    sim_.clear_trace();
    EXPECT_EQ(fpbrine_calc_interrupt_parameters(), c.result);
    int n = -1, m = -1;
    fpbrine_get_interrupt_parameters(&n, &m);
    EXPECT_EQ(n, c.expect_n);
    // Success stores m = 127 whatever was there before. A refused candidate leaves the old pair
    // alone, here n = 0 and m = 5.
    EXPECT_EQ(m, c.expect_m);
    if (c.message) {
      EXPECT_EQ(log_count("[GLENVARROW][fpbrine_calc_interrupt_parameters]["), 1u);
      EXPECT_EQ(log_count(c.message), 1u);
    }
    // Measured in detect mode with paraN 0, read from register 72, and left
    // in detect mode either way.
    Writes w = writes();
    EXPECT_NE(std::find(w.begin(), w.end(), std::make_pair<uint8_t, uint8_t>(96, 224)), w.end());
    EXPECT_NE(std::find(w.begin(), w.end(), std::make_pair<uint8_t, uint8_t>(64, 0)), w.end());
    EXPECT_EQ(reads_of(72), 1u);
    EXPECT_EQ(commands().back(), 0x84);
  }
}

TEST_F(BrineTest, RepeatedJumpIsTakenTheTenthTime) {
  create();
  fpbrine_set_interrupt_parameters(30, 127);
  sim_.set_detect_count(21);  // candidate 41, prev 30, threshold 20
  // In rounds 1 to 9 the jump of 11 is rejected and n falls back to 30. The tenth equal jump is
  // accepted, and in round 11 the previous value is already 41, so no jump is left.
  for (int k = 1; k <= 11; ++k) {
    SCOPED_TRACE(k);
    // Without the clear, n would still be 30, and the candidate 41 would lose simply for being
    // higher, so the jump rule would not be reached.
    fpbrine_clear_interrupt_parameters();
    ASSERT_EQ(fpbrine_calc_interrupt_parameters(), 0);
    EXPECT_EQ(param_n(), k < 10 ? 30 : 41);
  }
}

// ------------------------------------------------------------ factory tests

TEST_F(BrineTest, DeadPixelTest) {
  struct Case {
    int dead_pixels;
    std::set<int> dead_rows;
    int result;
    const char* message;
  };
  // Multiples of 3 give rows 0 to 27 for ten and 0 to 30 for eleven. Neither set contains row 31,
  // which fails by itself, so only the count decides.
  std::set<int> ten, eleven;
  for (int r = 0; r < 10; ++r) ten.insert(r * 3);       // 0..27: not row 31
  for (int r = 0; r < 11; ++r) eleven.insert(r * 3);
  // Both limits are inclusive: 64 dead pixels and 10 dead dummy rows still pass, 65 and 11 fail.
  // Row 31 is special, as a single fault there is enough.
  const Case cases[] = {
      {0, {}, 0, nullptr},
      {64, {}, 0, nullptr},
      {65, {}, FP_ERR_DEADPIX, "]image deadpix error, ret = -3095, count = 65.\n"},
      {0, ten, 0, nullptr},
      {0, eleven, FP_ERR_DEADPIX, "]temperature deadpix error, ret = -3095, count = 11\n"},
      {0, {31}, FP_ERR_DEADPIX, "]special temperature deadpix error.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dead_pixels) + " dead pixels, " + std::to_string(c.dead_rows.size()) + " rows");
    restart();
    create();
    // Calibration comes before the faults are set, because it reads the dummy rows itself and
    // could fail on dead ones.
    ASSERT_EQ(fpbrine_calc_init_parameters(), 0);
    console_->clear();
    fpsim::Faults f;
    f.dead_pixels = c.dead_pixels;
    f.dead_dummy_rows = c.dead_rows;
    sim_.set_faults(f);
    sim_.clear_trace();
    EXPECT_EQ(fpbrine_deadpix_factory_test(), c.result);
    if (c.message) {
      EXPECT_EQ(log_count(c.message), 1u);
      EXPECT_EQ(log_count("[GLENVARROW][fpbrine_deadpix_factory_test]["), 1u);
    } else {
      EXPECT_EQ(log_count("[GLENVARROW]"), 0u);
    }
    Writes w = writes();
    // Register 20 must get 0 first and 8 later. The second search starts at the first hit, so the
    // order is checked while other writes may lie in between.
    auto at = std::find(w.begin(), w.end(), std::make_pair<uint8_t, uint8_t>(20, 0));
    ASSERT_NE(at, w.end());
    EXPECT_NE(std::find(at, w.end(), std::make_pair<uint8_t, uint8_t>(20, 8)), w.end());
    // Left idle without a command: idle mode has nothing to do.
    sim_.clear_trace();
    fpbrine_idle_mode();
    EXPECT_TRUE(trace().empty());
  }
}

TEST_F(BrineTest, InterruptFactoryTest) {
  create();
  ASSERT_EQ(fpbrine_interrupt_factory_test_pre(), 0);
  EXPECT_EQ(commands(), std::vector<uint8_t>{0x8C});
  // The preparation resets the chip and writes this one register; it does not send the calibration
  // that capture mode would.
  EXPECT_EQ(writes(), (Writes{{96, 224}}));

  sim_.clear_trace();
  teeos::use_virtual_clock(0);
  EXPECT_EQ(fpbrine_interrupt_factory_test(), 0);
  // The last sleep is 10,000,000 ns, which is a wait of 10 ms.
  EXPECT_EQ(teeos::virtual_sleeps().back(), 10000000u);

  fpsim::Faults f;
  f.never_ready = true;
  sim_.set_faults(f);
  sim_.clear_trace();
  EXPECT_EQ(fpbrine_interrupt_factory_test_pre(), FP_ERR_NOT_READY);
  EXPECT_EQ(log_count("[GLENVARROW][fpbrine_interrupt_factory_test_pre]["), 1u);
  EXPECT_EQ(log_count("]failed\n"), 1u);
  EXPECT_TRUE(writes().empty());
}

// ----------------------------------------------------------- image checks

TEST(BrineImage, ColumnCorrelation) {
  // The ramp matched with itself and with its reverse both give about 16384, so the direction of
  // the relation does not count. The result -16384 marks a column that is too flat to compare,
  // whichever argument it is: constant does not vary at all, and the squared deviations of low add
  // up to just 3.75.
  uint8_t ramp[64], constant[64], low[64], reversed[64], unrelated[64];
  for (int i = 0; i < 64; ++i) {
    ramp[i] = static_cast<uint8_t>(50 + 2 * i);
    reversed[i] = static_cast<uint8_t>(176 - 2 * i);
    constant[i] = 90;
    low[i] = i < 4 ? 91 : 90;             // variance 3
    unrelated[i] = (i % 2) ? 100 : 60;    // uncorrelated with the ramp's halves
  }
  int self = fpbrine_column_correlation(ramp, ramp);
  EXPECT_NEAR(self, 16384, 200);
  EXPECT_NEAR(fpbrine_column_correlation(ramp, reversed), 16384, 200);
  EXPECT_EQ(fpbrine_column_correlation(ramp, constant), -16384);
  EXPECT_EQ(fpbrine_column_correlation(constant, ramp), -16384);
  EXPECT_EQ(fpbrine_column_correlation(low, ramp), -16384);
  EXPECT_LT(fpbrine_column_correlation(ramp, unrelated), 4532);
}

TEST(BrineImage, PressDetection) {
  // This test does not use the BrineTest fixture, so it captures the log itself.
  tee_testing::ConsoleCapture console;
  std::vector<uint8_t> background(FPBRINE_FRAME_SIZE, 60);
  std::vector<uint8_t> raised = background;
  for (int r = 0; r < 64; ++r) {
    // Starting at column 1 leaves the dummy byte at 60 while the pixels rise by 33 to 93.
    for (int c = 1; c < 65; ++c) raised[r * 65 + c] = 93;
  }
  std::vector<uint8_t> drifted = raised;  // dummy column raised by as much
  for (int r = 0; r < 64; ++r) drifted[r * 65] = 93;
  struct Case {
    const std::vector<uint8_t>* frame;
    int size;
    int expected;
  };
  // Only pixels are counted, so a full press gives 64 * 64 = 4096 and not 4160. If the dummy
  // column rises by as much as the pixels, the change cancels out and nothing counts. A size one
  // byte off in either direction gives -1.
  const Case cases[] = {{&background, 4160, 0}, {&raised, 4160, 4096}, {&drifted, 4160, 0},
                        {&raised, 4159, -1},     {&raised, 4161, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(fpbrine_press_detect(c.frame->data(), c.size, background.data(), 128), c.expected) << c.size;
  }
  EXPECT_TRUE(console.contains("[GLENVARROW][fpbrine_press_detect]["));
  EXPECT_TRUE(console.contains("]image size is wrong.\n\n"));
}

// ---------------------------------------------------------------- the file

TEST_F(BrineTest, PropertiesSaveAndLoad) {
  fpbrine_set_refctrl(184);
  fpbrine_set_cover_value(15);
  fpbrine_set_refdmy(100);
  fpbrine_set_interrupt_parameters(50, 127);
  fpbrine_set_bkg_saved(1);
  fpbrine_set_cali_saved(1);
  fpbrine_set_bkg_value(4321);
  std::vector<uint8_t> background(FPBRINE_FRAME_SIZE);
  for (int i = 0; i < FPBRINE_FRAME_SIZE; ++i) background[i] = static_cast<uint8_t>(i * 13);
  fpbrine_set_bkg_image(background.data());
  ASSERT_EQ(fpbrine_save_properties(), 0);

  std::string file = testing_support::read_file(root_ / "/data/vendor/tee_storage/td/datasystemqofingerprintsensorproperties");
  ASSERT_EQ(file.size(), 4192u);
  // The file starts with eight 32-bit integers: refctrl, cover value, refdmy, m, n, the two saved
  // flags and the background value. Note that m stands before n. These 32 bytes and the 4160 of
  // the background make 4192.
  const int32_t head[8] = {184, 15, 100, 127, 50, 1, 1, 4321};
  EXPECT_EQ(memcmp(file.data(), head, sizeof(head)), 0);
  EXPECT_EQ(memcmp(file.data() + 32, background.data(), background.size()), 0);

  // Drops the record in memory, so the values read below must come from the file.
  restart();
  EXPECT_EQ(fpbrine_load_properties(), 0);
  int v = -1, m = -1;
  fpbrine_get_refctrl(&v);
  EXPECT_EQ(v, 184);
  fpbrine_get_refdmy(&v);
  EXPECT_EQ(v, 100);
  fpbrine_get_interrupt_parameters(&v, &m);
  EXPECT_EQ(v, 50);
  EXPECT_EQ(m, 127);
  fpbrine_get_bkg_value(&v);
  EXPECT_EQ(v, 4321);
  fpbrine_get_cali_saved(&v);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(memcmp(fpbrine_get_bkg_image(), background.data(), background.size()), 0);
  // Saving the loaded record must reproduce the file exactly, which also covers the cover value
  // and the background flag, not read back above.
  ASSERT_EQ(fpbrine_save_properties(), 0);
  EXPECT_EQ(testing_support::read_file(root_ / "/data/vendor/tee_storage/td/datasystemqofingerprintsensorproperties"),
            file);
}

TEST_F(BrineTest, LoadRule) {
  struct Case {
    int32_t saved;
    int32_t value;
    int32_t expect_saved;
    int32_t expect_value;
    int32_t expect_n;
    int32_t expect_m;
  };
  // The background value and the interrupt pair are taken over only when the flag is exactly 1 and
  // the value is not negative. A negative value also resets the flag to 0, whereas a flag of 2
  // stays as it is although its value and pair are dropped. refctrl is loaded in all four cases.
  const Case cases[] = {
      {0, 1234, 0, FPBRINE_NO_BACKGROUND, 0, 0},
      {1, -5, 0, FPBRINE_NO_BACKGROUND, 0, 0},
      {1, 77, 1, 77, 50, 127},
      {2, 77, 2, FPBRINE_NO_BACKGROUND, 0, 0},
  };
  const std::string path = root_ / "/data/vendor/tee_storage/td/datasystemqofingerprintsensorproperties";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.saved) + "/" + std::to_string(c.value));
    fpbrine_properties record{};
    record.refctrl = 184;
    record.interrupt_param_n = 50;
    record.interrupt_param_m = 127;
    record.bkg_saved = c.saved;
    record.bkg_value = c.value;
    // The struct is written as raw bytes, so the file layout is the memory layout of
    // fpbrine_properties; a changed field order or size would make existing files unreadable.
    ASSERT_TRUE(testing_support::write_file(path, std::string(reinterpret_cast<char*>(&record), sizeof(record))));
    // The file is written first and has to survive the restart, which clears only what the library
    // holds in memory.
    restart();
    EXPECT_EQ(fpbrine_load_properties(), 0);
    int saved = -1, value = -1, n = -1, m = -1, refctrl = -1;
    fpbrine_get_bkg_saved(&saved);
    fpbrine_get_bkg_value(&value);
    fpbrine_get_interrupt_parameters(&n, &m);
    fpbrine_get_refctrl(&refctrl);
    EXPECT_EQ(saved, c.expect_saved);
    EXPECT_EQ(value, c.expect_value);
    EXPECT_EQ(n, c.expect_n);
    EXPECT_EQ(m, c.expect_m);
    EXPECT_EQ(refctrl, 184);
  }
}

TEST_F(BrineTest, LoadWithoutAFileKeepsTheRecord) {
  fpbrine_set_refctrl(90);
  // Without a file the load reports failure and leaves the record alone, so the refctrl of 90 set
  // just before is still there.
  EXPECT_NE(fpbrine_load_properties(), 0);
  int v = -1;
  fpbrine_get_refctrl(&v);
  EXPECT_EQ(v, 90);
  fpbrine_get_bkg_value(&v);
  EXPECT_EQ(v, FPBRINE_NO_BACKGROUND);
}

}  // namespace
