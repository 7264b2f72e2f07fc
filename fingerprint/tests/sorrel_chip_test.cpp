// The Sorrel chip library on the simulated sensor, for both of its types:
// creation, frames, modes, calibration, the dummy searches, the interrupt
// measurement and test, the properties file and the type check.
#include <gtest/gtest.h>

#include <functional>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/tests/sim_fixture.h"

namespace {

using fpsim::SpiEvent;

// One chip type under test: the id goes into the fpsorrel calls, the model into the simulator, and
// the name labels failure messages. The id and the model must belong together.
struct Type {
  const char* name;
  int id;
  fpsim::Model model;
};
// The order matters: the tests below index this table directly, with 0 for Sorrel and 1 for Tansy.
const Type kTypes[] = {{"sorrel", FP_PRODUCT_ID_SORREL, fpsim::Model::sorrel},
                       {"tansy", FP_PRODUCT_ID_TANSY, fpsim::Model::tansy}};

class SorrelTest : public SimTest {
 protected:
  // Brings the library up from nothing for one type. restart() runs SetUp() again, so settings,
  // faults and references made before this call are replaced and must be set after it. Files under
  // the device root stay, which is how a test can write a properties file first and have it loaded
  // here. A failed ASSERT leaves only this helper, not the calling test.
  void start(const Type& type, int cover = 2) {
    restart();
    sim_.set_model(type.model);
    set_config_int(FP_CONFIG_COVER_TYPE_OFFSET, cover);
    // SetUp() has just put 128 here, so the Sorrel value has to be written after restart().
    context_[0] = type.id == FP_PRODUCT_ID_SORREL ? 255 : 128;
    ASSERT_EQ(init_sensor_buffer(), 0);
    fpsorrel_load_properties();
    ASSERT_EQ(fpsorrel_create(type.id, cover), 0);
  }
};

// Creates the library from each combination and checks the cover value, then measures the
// interrupt sleep through the virtual clock. start() does not fit here, because it asserts that
// creation succeeds and some of these cases must fail.
TEST_F(SorrelTest, CreateByTypeAndCover) {
  struct Case {
    const char* name;
    int type;
    int ck_period;
    int cover;
    int result;
    int cover_value;
    uint64_t sleep_ms;
  };
  // The sleep follows the ck period: for Sorrel, going from 0 to 2 adds 32 ms (66 to 98), or 16 ms
  // a step. Five steps down from 66 would give -14, and the expected sleep is 1 ms. Tansy goes
  // from 16 to 128, or 56 ms a step. The wrong type must stay last, since the log check after the
  // loop sees only the last console.
  const Case cases[] = {
      {"sorrel, ck 2", FP_PRODUCT_ID_SORREL, 2, 2, 0, 220, 98},
      {"tansy, ck 2", FP_PRODUCT_ID_TANSY, 2, 2, 0, 15, 128},
      {"sorrel, ck 0", FP_PRODUCT_ID_SORREL, 0, 2, 0, 220, 66},
      {"tansy, ck 0", FP_PRODUCT_ID_TANSY, 0, 2, 0, 15, 16},
      {"sorrel, ck -5", FP_PRODUCT_ID_SORREL, -5, 2, 0, 220, 1},
      {"cover 1", FP_PRODUCT_ID_SORREL, 0, 1, 0, 252, 66},
      {"cover 3", FP_PRODUCT_ID_TANSY, 0, 3, 0, 252, 16},
      {"cover 4", FP_PRODUCT_ID_SORREL, 0, 4, 0, 252, 66},
      {"cover 5", FP_PRODUCT_ID_SORREL, 0, 5, FP_ERR_COVER, 0, 0},
      {"cover 0", FP_PRODUCT_ID_TANSY, 0, 0, FP_ERR_COVER, 0, 0},
      {"type 0x52", FP_PRODUCT_ID_BRINE, 0, 2, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    console_.reset();
    teeos::reset_all();
    SimTest::SetUp();
    set_config_int(FP_CONFIG_CK_PERIOD_OFFSET, c.ck_period);
    EXPECT_EQ(fpsorrel_create(c.type, c.cover), c.result);
    // Starting from -1 shows that the getter stores a value even after a refused creation, where 0
    // is expected.
    int cover_value = -1;
    fpsorrel_get_cover_value(&cover_value);
    EXPECT_EQ(cover_value, c.cover_value);
    if (c.result == 0) {
      // The interrupt test waits the interrupt sleep, then 3 ms.
      ASSERT_EQ(init_sensor_buffer(), 0);
      // The clock starts again here so that the sleeps compared below are those of the interrupt
      // test alone.
      teeos::use_virtual_clock(0);
      fpsorrel_interrupt_factory_test(c.type);
      std::vector<uint64_t> sleeps;
      for (uint64_t ns : teeos::virtual_sleeps()) {
        // Sleeps of exactly 20 ms are left out of the comparison. Any other extra sleep stays in
        // the list and fails it; one shorter than 1 ms would appear as 0.
        if (ns != 20000000u) sleeps.push_back(ns / 1000000);
      }
      EXPECT_EQ(sleeps, (std::vector<uint64_t>{c.sleep_ms, 3}));
    }
  }
  // Each case makes a new console, so this counts only the output of the last one, whose type 0x52
  // is 82 in decimal.
  EXPECT_EQ(log_count("]Wrong sensor type is 82\n\n"), 1u);
}

// Checks a frame read from both ends: the registers written and the transfer length on the bus,
// then the rows copied out of the shared image buffer into the caller's.
TEST_F(SorrelTest, FrameReads) {
  struct Case {
    int type;
    int step;
    Writes writes;
    uint32_t length;
    int rows;
    int first_row;
    int line;
  };
  // Register 56 takes the step itself on Sorrel, and 8 * step + 1 on Tansy: 1 gives 9, 2 gives 17,
  // 16 gives 129. Step 16 returns 112 / 16 = 7 rows, while step 2 still returns all 112. The rows
  // fit in the transfer: for Sorrel at step 1, 100 + 112 * 98 = 11076 of 11264 bytes.
  const Case cases[] = {
      {FP_PRODUCT_ID_SORREL, 1, {{80, 1}, {56, 1}, {60, 1}}, 11264, 112, 100, 98},
      {FP_PRODUCT_ID_TANSY, 1, {{80, 1}, {56, 9}}, 13312, 112, 126, 111},
      {FP_PRODUCT_ID_SORREL, 16, {{80, 1}, {56, 16}, {60, 1}}, 1024, 7, 100, 98},
      {FP_PRODUCT_ID_TANSY, 16, {{80, 1}, {56, 129}}, 1024, 7, 126, 111},
      {FP_PRODUCT_ID_SORREL, 2, {{80, 1}, {56, 2}, {60, 1}}, 11264, 112, 100, 98},
      {FP_PRODUCT_ID_TANSY, 2, {{80, 1}, {56, 17}}, 13312, 112, 126, 111},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " step " + std::to_string(c.step));
    start(c.type == FP_PRODUCT_ID_SORREL ? kTypes[0] : kTypes[1]);
    ASSERT_EQ(fpsorrel_capture_mode(c.type), 0);
    sim_.clear_trace();
    // The 0xAA fill makes untouched bytes recognisable, so the last check of the loop can show
    // that nothing is written past the rows. At step 16 that covers everything from byte 7 * 97 =
    // 679 on.
    std::vector<uint8_t> out(FPSORREL_FRAME_SIZE, 0xAA);
    ASSERT_EQ(fpsorrel_read_image(c.type, out.data(), FPSORREL_FRAME_SIZE, c.step), 0);
    EXPECT_EQ(writes(), c.writes);
    ASSERT_EQ(count(SpiEvent::frame_read), 1u);
    EXPECT_EQ(trace().back().length, c.length);
    const std::vector<uint8_t> rows = sim_.last_rows();
    // Must stop the test when it fails, because the comparison below reads this many bytes from
    // the simulator's rows.
    ASSERT_GE(rows.size(), static_cast<size_t>(c.rows) * 97);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 97 * c.rows, rows.begin()));
    // Row 0 at the type's first byte, the next one line further.
    EXPECT_EQ(memcmp(sensor_get_imgbuf() + c.first_row, out.data(), 97), 0);
    EXPECT_EQ(memcmp(sensor_get_imgbuf() + c.first_row + c.line, out.data() + 97, 97), 0);
    EXPECT_TRUE(std::all_of(out.begin() + 97 * c.rows, out.end(), [](uint8_t b) { return b == 0xAA; }));
  }

  // The rows are written whatever the size: a size below them, and a wrong
  // type, are refused without SPI traffic.
  start(kTypes[0]);
  sim_.clear_trace();
  // Exactly seven rows: too small for step 1, which needs 112, and just enough for step 16. The
  // one frame read counted below belongs to that accepted call.
  std::vector<uint8_t> small(97 * 7, 0xAA);
  EXPECT_EQ(fpsorrel_read_image(FP_PRODUCT_ID_SORREL, small.data(), static_cast<int>(small.size()), 1), -1);
  EXPECT_EQ(fpsorrel_read_image(FP_PRODUCT_ID_SORREL, small.data(), static_cast<int>(small.size()), 16), 0);
  EXPECT_EQ(fpsorrel_read_image(FP_PRODUCT_ID_BRINE, small.data(), static_cast<int>(small.size()), 16), -1);
  EXPECT_EQ(count(SpiEvent::frame_read), 1u);
}

// Follows the register writes into capture mode and on into both detect modes, including the
// shortcut taken when the sensor is already capturing and the outcome when it never becomes ready.
TEST_F(SorrelTest, CaptureModeAndDetectModes) {
  set_config_int(FP_CONFIG_CK_PERIOD_OFFSET, 3);
  struct Case {
    const Type* type;
    Writes capture_tail;  // after 16, 48, 52, 24, 32 and 28
    Writes detect_timing;
  };
  const Case cases[] = {
      {&kTypes[0], {{44, 72}, {40, 255}}, {{84, 32}, {56, 1}, {60, 1}, {72, 3}}},
      {&kTypes[1], {{36, 128}}, {{56, 9}, {20, 48}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->name);
    start(*c.type);
    // Has to come after start(), whose SetUp() writes 0 to this setting.
    set_config_int(FP_CONFIG_CK_PERIOD_OFFSET, 3);
    // The four values differ so that each can be recognised in the writes: 184 in register 28, 40
    // in 32, 50 in 64 and 127 in 68.
    fpsorrel_set_refctrl(184);
    fpsorrel_set_refdmy(40);
    fpsorrel_set_interrupt_parameters(50, 127);
    sim_.clear_trace();
    ASSERT_EQ(fpsorrel_capture_mode(c.type->id), 0);
    // Register 24 receives the cover value of cover type 2, 220 for Sorrel and 15 for Tansy, the
    // same numbers as in the creation test.
    Writes expected = {{16, 240}, {48, 1}, {52, 113}, {24, uint8_t(c.type->id == FP_PRODUCT_ID_SORREL ? 220 : 15)},
                       {32, 40},  {28, 184}};
    expected.insert(expected.end(), c.capture_tail.begin(), c.capture_tail.end());
    EXPECT_EQ(writes(), expected);

    // Capturing, the Sorrel types' status reads 0x41: only the status is read.
    sim_.clear_trace();
    ASSERT_EQ(fpsorrel_capture_mode(c.type->id), 0);
    ASSERT_EQ(trace().size(), 2u);
    EXPECT_EQ(trace()[0].before, 0x41);
    // Reset behind its back, the status reads 0x45: everything again.
    sensor_set_mode(3);
    sim_.clear_trace();
    ASSERT_EQ(fpsorrel_capture_mode(c.type->id), 0);
    EXPECT_EQ(fpsim::register_ops(trace()).front(), (fpsim::RegisterOp{false, 0, 0x45}));
    EXPECT_EQ(writes(), expected);

    // The two detect modes differ only in the last write, register 16, with 224 or 232. Capture
    // mode is entered before the trace is cleared, so the detect call finds the sensor capturing
    // and the trace holds no 0x8C reset and no capture writes.
    for (bool alt : {false, true}) {
      SCOPED_TRACE(alt);
      ASSERT_EQ(fpsorrel_capture_mode(c.type->id), 0);
      sim_.clear_trace();
      ASSERT_EQ(alt ? fpsorrel_detect_mode_alt(c.type->id) : fpsorrel_detect_mode(c.type->id), 0);
      Writes detect = {{48, 56}, {80, 56}, {52, 56}};
      detect.insert(detect.end(), c.detect_timing.begin(), c.detect_timing.end());
      const Writes rest = {{96, 160}, {64, 50}, {68, 127}, {16, uint8_t(alt ? 232 : 224)}};
      detect.insert(detect.end(), rest.begin(), rest.end());
      EXPECT_EQ(writes(), detect);
      EXPECT_EQ(commands(), std::vector<uint8_t>{0x84});
    }

    // Explicit values, with the flag: 44 = 8 on the Sorrel type only.
    ASSERT_EQ(fpsorrel_capture_mode(c.type->id), 0);
    sim_.clear_trace();
    // The arguments after the flag go to registers 64, 68, 96 and 16 in that order, so 9, 8, 7, 6
    // appear as {64, 9}, {68, 8}, {96, 7} and {16, 6}, with register 96 written first.
    ASSERT_EQ(fpsorrel_detect_parameters(c.type->id, 1, 9, 8, 7, 6), 0);
    Writes w = writes();
    const Writes tail = {{96, 7}, {64, 9}, {68, 8}};
    ASSERT_GE(w.size(), 4u);
    const bool flag = c.type->id == FP_PRODUCT_ID_SORREL;
    // Counted from the end, because the timing writes before it differ by type. On Sorrel the flag
    // puts {44, 8} between these three and the final write to register 16, which moves them one
    // place forward.
    EXPECT_EQ(Writes(w.end() - (flag ? 5 : 4), w.end() - (flag ? 2 : 1)), tail);
    if (flag) {
      EXPECT_EQ(w[w.size() - 2], (std::pair<uint8_t, uint8_t>{44, 8}));
    }
    EXPECT_EQ(w.back(), (std::pair<uint8_t, uint8_t>{16, 6}));
  }

  // A detect mode that cannot capture makes one attempt and writes nothing.
  start(kTypes[0]);
  fpsim::Faults f;
  f.never_ready = true;
  sim_.set_faults(f);
  sim_.clear_trace();
  EXPECT_EQ(fpsorrel_detect_mode(FP_PRODUCT_ID_SORREL), 0);
  // The single capture attempt sends the 0x8C command ten times before it gives up. This is
  // checked before the next call, which tries to capture again.
  EXPECT_EQ(count(SpiEvent::command, 0x8C), 10u);
  EXPECT_TRUE(writes().empty());
  // The failure is visible only through this call; fpsorrel_detect_mode returned 0 for the same
  // condition.
  EXPECT_EQ(fpsorrel_detect_parameters(FP_PRODUCT_ID_SORREL, 0, 1, 2, 3, 4), FP_ERR_NOT_READY);
}

// Runs both calibrations in the order they are needed, references first and then the interrupt
// parameters, and expects the searches to end without a range warning.
TEST_F(SorrelTest, CalibrationOnTheDefaultScene) {
  struct Case {
    const Type* type;
    int refdmy;
    int counter;
  };
  const Case cases[] = {{&kTypes[0], 40, 76}, {&kTypes[1], fpsim::kDocumentedRefdmy, 72}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->name);
    start(*c.type);
    ASSERT_EQ(fpsorrel_calc_init_parameters(c.type->id), 0);
    int refctrl = -1, refdmy = -1;
    fpsorrel_get_refctrl(&refctrl);
    fpsorrel_get_refdmy(&refdmy);
    EXPECT_EQ(refctrl, fpsim::kDocumentedRefctrl);
    EXPECT_EQ(refdmy, c.refdmy);
    EXPECT_EQ(log_count(" is out of "), 0u) << console_->text();
    EXPECT_EQ(log_count("invalid temperature line data"), 0u);

    // The expected n of 50 equals this count of 30 plus the interrupt threshold of 20 that SetUp()
    // stores.
    sim_.set_detect_count(30);
    sim_.clear_trace();
    ASSERT_EQ(fpsorrel_calc_interrupt_parameters(c.type->id), 0);
    int n = -1, m = -1;
    fpsorrel_get_interrupt_parameters(&n, &m);
    EXPECT_EQ(n, 50);
    EXPECT_EQ(m, 127);
    EXPECT_EQ(reads_of(static_cast<uint8_t>(c.counter)), 1u);
    EXPECT_EQ(commands().back(), 0x84);
  }
}

// With cover type 4 the dummy search ends outside its permitted range of 16 to 48. The call still
// returns 0, logs the value once and leaves the earlier reference in place.
TEST_F(SorrelTest, SorrelDummySearchWithTheVariantCover) {
  start(kTypes[0], 4);
  fpsorrel_set_refctrl(184);
  // Differs from the 40 that calibration finds on the default scene, so the final check can tell a
  // kept value from a newly found one.
  fpsorrel_set_refdmy(33);
  ASSERT_EQ(fpsorrel_capture_mode(FP_PRODUCT_ID_SORREL), 0);
  sim_.clear_trace();
  ASSERT_EQ(fpsorrel_calc_refdmy(FP_PRODUCT_ID_SORREL, 50), 0);
  // The search tries its candidates through register 32, so the values written there, in order,
  // are its probes: first 0, then 240.
  std::vector<uint8_t> probes;
  for (const auto& [reg, value] : writes()) {
    if (reg == 32) probes.push_back(value);
  }
  ASSERT_GE(probes.size(), 3u);
  EXPECT_EQ(probes[0], 0);
  EXPECT_EQ(probes[1], 240);
  EXPECT_EQ(log_count("[GLENVARROW][calc_refdmy]["), 1u);
  EXPECT_EQ(log_count("]The value of sorrel dummy[0x"), 1u);
  EXPECT_EQ(log_count("] is out of [0x10, 0x30].\n\n"), 1u);
  int refdmy = -1;
  fpsorrel_get_refdmy(&refdmy);
  EXPECT_EQ(refdmy, 33);
}

// The simulator either raises the interrupt or stays silent, and the result must follow. In both
// cases the sequence has to finish with the register restored, so a failed test does not leave its
// changed value behind.
TEST_F(SorrelTest, InterruptFactoryTest) {
  for (const Type& type : kTypes) {
    for (auto interrupt : {fpsim::Interrupt::normal, fpsim::Interrupt::silent}) {
      const bool up = interrupt == fpsim::Interrupt::normal;
      SCOPED_TRACE(std::string(type.name) + (up ? " normal" : " silent"));
      start(type);
      fpsim::Faults f;
      f.interrupt = interrupt;
      sim_.set_faults(f);
      sim_.clear_trace();
      EXPECT_EQ(fpsorrel_interrupt_factory_test(type.id), up ? 0 : FP_ERR_PARAN);
      // Detect mode with paraN 0, the capture command without a wait, the
      // flag, then the type's register back.
      Writes w = writes();
      EXPECT_NE(std::find(w.begin(), w.end(), std::make_pair<uint8_t, uint8_t>(64, 0)), w.end());
      const auto t = trace();
      ASSERT_GE(t.size(), 3u);
      // Read from the end of the trace: the capture command, the look at the interrupt flag, then
      // the restoring write. The restored values are those that capture mode sets, 72 in register
      // 44 for Sorrel and 240 in register 16 for Tansy.
      EXPECT_EQ(t[t.size() - 3].kind, SpiEvent::command);
      EXPECT_EQ(t[t.size() - 3].code, 0x88);
      EXPECT_EQ(t[t.size() - 2].kind, SpiEvent::irq_flag);
      const std::pair<uint8_t, uint8_t> restored =
          type.id == FP_PRODUCT_ID_SORREL ? std::make_pair<uint8_t, uint8_t>(44, 72) : std::make_pair<uint8_t, uint8_t>(16, 240);
      EXPECT_EQ(w.back(), restored);
    }
  }
}

TEST_F(SorrelTest, DeadPixelTest) {
  // The Sorrel type's 14 warm pixels saturate and take no charge: they count
  // as dead besides the faults.
  struct Case {
    const Type* type;
    int dead;
    int result;
  };
  // Both types pass with 96 dead pixels and fail with 97. Sorrel's own 14 count towards this, so
  // its faults stop at 82 (82 + 14 = 96) and 83 fails.
  const Case cases[] = {{&kTypes[1], 96, 0}, {&kTypes[1], 97, FP_ERR_DEADPIX}, {&kTypes[0], 82, 0},
                        {&kTypes[0], 83, FP_ERR_DEADPIX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type->name) + " " + std::to_string(c.dead));
    start(*c.type);
    // Calibration runs before the faults are set, so the references come from an undamaged sensor.
    ASSERT_EQ(fpsorrel_calc_init_parameters(c.type->id), 0);
    // Drops the calibration's output, so that the count below covers the dead pixel test alone.
    console_->clear();
    fpsim::Faults f;
    f.dead_pixels = c.dead;
    sim_.set_faults(f);
    EXPECT_EQ(fpsorrel_deadpix_factory_test(c.type->id), c.result);
    EXPECT_EQ(log_count("[GLENVARROW][fpsorrel_deadpix_factory_test]["), c.result ? 1u : 0u);
  }
  // Row 55's dummy byte is the one checked alone.
  start(kTypes[1]);
  ASSERT_EQ(fpsorrel_calc_init_parameters(FP_PRODUCT_ID_TANSY), 0);
  fpsim::Faults f;
  // A fresh Faults record with only the dummy byte broken, so the failure cannot come from the
  // pixel count.
  f.dead_dummy_rows = {55};
  sim_.set_faults(f);
  EXPECT_EQ(fpsorrel_deadpix_factory_test(FP_PRODUCT_ID_TANSY), FP_ERR_DEADPIX);
  EXPECT_EQ(log_count("]special temperature deadpix error.\n"), 1u);
}

// Checks the grey average taken from a three-row read. The first argument after the type reaches
// register 32 multiplied by 4 on Sorrel and unchanged on Tansy, so the same input gives different
// register values.
TEST_F(SorrelTest, PartialRead) {
  start(kTypes[0]);
  ASSERT_EQ(fpsorrel_capture_mode(FP_PRODUCT_ID_SORREL), 0);
  sim_.clear_trace();
  int grey = -1, temperature = -1;
  ASSERT_EQ(fpsorrel_get_grey_avg(FP_PRODUCT_ID_SORREL, 10, &grey, &temperature), 0);
  // Register 32 holds 10 * 4 = 40. Registers 48 and 52 bound the read to rows 55 to 57, yet the
  // transfer is as long as for a full frame.
  EXPECT_EQ(writes(), (Writes{{32, 40}, {56, 1}, {60, 1}, {80, 55}, {48, 55}, {52, 57}}));
  EXPECT_EQ(trace().back().kind, SpiEvent::partial_read);
  EXPECT_EQ(trace().back().length, 11264u);
  EXPECT_EQ(temperature, 100);
  ASSERT_EQ(fpsorrel_get_grey_avg(FP_PRODUCT_ID_SORREL, 100, &grey, &temperature), 0);
  EXPECT_EQ(sim_.register_value(32), 144);  // 400, low 8 bits

  // A zero dummy byte of any of the three rows is logged.
  fpsim::Faults f;
  f.dead_dummy_rows = {2};
  sim_.set_faults(f);
  ASSERT_EQ(fpsorrel_get_grey_avg(FP_PRODUCT_ID_SORREL, 10, &grey, &temperature), 0);
  // The count covers everything since start(), so it also shows that the two reads before the
  // fault logged nothing.
  EXPECT_EQ(log_count("[GLENVARROW][fpsorrel_read_part_image]["), 1u);

  start(kTypes[1]);
  ASSERT_EQ(fpsorrel_capture_mode(FP_PRODUCT_ID_TANSY), 0);
  sim_.clear_trace();
  ASSERT_EQ(fpsorrel_get_grey_avg(FP_PRODUCT_ID_TANSY, 100, &grey, &temperature), 0);
  EXPECT_EQ(writes(), (Writes{{32, 100}, {56, 9}, {80, 55}, {48, 55}, {52, 57}}));
  EXPECT_EQ(trace().back().length, 13312u);
  EXPECT_EQ(grey, 60);

  sim_.clear_trace();
  // Unlike the calls in the next test, this one reaches the sensor before the type is refused:
  // register 32 is written, unscaled. Both outputs are set to 0, replacing the results of the read
  // before.
  EXPECT_EQ(fpsorrel_get_grey_avg(0x52, 100, &grey, &temperature), FPSORREL_ERR_TYPE_PARTIAL);
  EXPECT_EQ(grey, 0);
  EXPECT_EQ(temperature, 0);
  EXPECT_EQ(writes(), (Writes{{32, 100}}));
  EXPECT_EQ(log_count("]read image line failed.\n\n"), 1u);
  // 256 is the first value that no longer fits the 8-bit register, and it is refused rather than
  // cut down.
  EXPECT_EQ(fpsorrel_get_grey_avg(FP_PRODUCT_ID_TANSY, 256, &grey, &temperature), -1);
}

// Each entry point must refuse a foreign type with exactly one message and without SPI traffic.
// The trace is never cleared in the loop, so the check at the end covers all the calls.
TEST_F(SorrelTest, WrongTypeIsRefused) {
  start(kTypes[0]);
  sim_.clear_trace();
  uint8_t frame[FPSORREL_FRAME_SIZE];
  // The two detect modes report under the tag of fpsorrel_detect_parameters and return 0, so for
  // them the log is the only sign of the refusal.
  const struct {
    const char* tag;
    std::function<int()> call;
    int result;
  } cases[] = {
      {"fpsorrel_capture_mode", [] { return fpsorrel_capture_mode(0x52); }, -1},
      {"fpsorrel_read_image", [&] { return fpsorrel_read_image(0x52, frame, FPSORREL_FRAME_SIZE, 1); }, -1},
      {"fpsorrel_calc_init_parameters", [] { return fpsorrel_calc_init_parameters(0x52); }, -1},
      {"fpsorrel_calc_interrupt_parameters", [] { return fpsorrel_calc_interrupt_parameters(0x52); }, -1},
      {"fpsorrel_deadpix_factory_test", [] { return fpsorrel_deadpix_factory_test(0x52); }, -1},
      {"fpsorrel_interrupt_factory_test", [] { return fpsorrel_interrupt_factory_test(0x52); }, -1},
      {"fpsorrel_detect_parameters", [] { return fpsorrel_detect_parameters(0x52, 0, 0, 0, 0, 0); }, -1},
      {"fpsorrel_detect_parameters", [] { return fpsorrel_detect_mode(0x52); }, 0},
      {"fpsorrel_detect_parameters", [] { return fpsorrel_detect_mode_alt(0x14); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    console_->clear();
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(log_count(std::string("[GLENVARROW][") + c.tag + "]["), 1u) << console_->text();
    EXPECT_EQ(log_count("]Wrong sensor type is "), 1u);
  }
  EXPECT_TRUE(trace().empty());
}

// Writes a record, has start() load it, saves it again and compares the two files byte by byte, so
// a field lost or altered on the way shows up, the reserved word included.
TEST_F(SorrelTest, PropertiesFileCarriesTheReservedWord) {
  start(kTypes[0]);
  const std::string path = root_ / kPropertiesPath;
  fpsorrel_properties record{};
  record.refctrl = 184;
  record.reserved = 0x5A5A1234;
  // Must equal the cover value that creation sets for Sorrel with cover type 2, or the saved file
  // would differ from the written one.
  record.cover_value = 220;
  record.refdmy = 40;
  record.interrupt_param_m = 127;
  record.interrupt_param_n = 50;
  record.bkg_saved = 1;
  record.cali_saved = 1;
  record.bkg_value = 777;
  // Gives neighbouring bytes different values, wrapping at 256 (byte 24 is 264 - 256 = 8), so a
  // shifted or shortened image is noticed.
  for (int i = 0; i < FPSORREL_FRAME_SIZE; ++i) record.bkg_image[i] = static_cast<uint8_t>(i * 11);
  const std::string written(reinterpret_cast<const char*>(&record), sizeof(record));
  ASSERT_TRUE(testing_support::write_file(path, written));
  start(kTypes[0]);
  int v = -1, m = -1;
  fpsorrel_get_refdmy(&v);
  EXPECT_EQ(v, 40);
  fpsorrel_get_interrupt_parameters(&v, &m);
  EXPECT_EQ(v, 50);
  fpsorrel_get_bkg_value(&v);
  EXPECT_EQ(v, 777);
  ASSERT_EQ(fpsorrel_save_properties(), 0);
  const std::string saved = testing_support::read_file(path);
  // The image takes 97 * 112 = 10864 bytes, and the nine fields of 4 bytes the other 36.
  ASSERT_EQ(saved.size(), 10900u);
  EXPECT_EQ(saved, written);

  // The load rule is Brine's.
  record.bkg_saved = 0;
  ASSERT_TRUE(testing_support::write_file(path, std::string(reinterpret_cast<const char*>(&record), sizeof(record))));
  start(kTypes[1]);
  fpsorrel_get_bkg_value(&v);
  EXPECT_EQ(v, 0x7FFFFFFF);
  fpsorrel_get_interrupt_parameters(&v, &m);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(m, 0);
}

// The three images differ only in the first byte of each row, so the result depends on that column
// alone. The background's column rises steadily from 40; one that alternates between 60 and 120
// counts as changed, and so does a flat one.
TEST(SorrelImage, ColumnChanged) {
  std::vector<uint8_t> background(FPSORREL_FRAME_SIZE, 90), unrelated, constant;
  for (int r = 0; r < FPSORREL_ROWS; ++r) background[97 * r] = static_cast<uint8_t>(40 + r);
  unrelated = constant = background;
  for (int r = 0; r < FPSORREL_ROWS; ++r) {
    unrelated[97 * r] = (r % 2) ? 120 : 60;
    constant[97 * r] = 77;
  }
  EXPECT_EQ(fpsorrel_column_changed(background.data(), background.data()), 0);
  EXPECT_EQ(fpsorrel_column_changed(unrelated.data(), background.data()), 1);
  EXPECT_EQ(fpsorrel_column_changed(constant.data(), background.data()), 1);
}

}  // namespace
