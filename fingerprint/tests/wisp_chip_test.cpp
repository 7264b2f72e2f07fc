// The Wisp chip library on the simulated sensor: frames, modes, the plain
// reference-control search, the column check, factory tests, press count and
// the properties file.
#include <gtest/gtest.h>

#include <functional>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/tests/sim_fixture.h"

namespace {

using fpsim::SpiEvent;

// These tests drive the Wisp chip functions on a simulated sensor and compare the register writes,
// transfers, results and log lines with exact expectations. The fixture selects the Wisp model and
// prepares the shared sensor buffer; create() then loads the properties and brings the chip up.
// Reference controls, interrupt parameters and the background stay in the library between calls,
// so calibration comes before the factory and interrupt tests, and cases that need a clean start
// call restart() and create() again. The WispImage tests work on plain buffers and need no sensor.
class WispTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    sim_.set_model(fpsim::Model::wisp);
    ASSERT_EQ(init_sensor_buffer(), 0);
  }

  // This is kept out of SetUp so that a test can set configuration or properties first. It is
  // needed again after each restart().
  void create() {
    fpwisp_load_properties();
    ASSERT_EQ(fpwisp_create(2), 0);
  }
};

TEST_F(WispTest, FrameReads) {
  create();
  ASSERT_EQ(fpwisp_capture_mode(), 0);
  struct Case {
    int size;
    int n;
    uint8_t register56;
    uint32_t length;
    int rows;
  };
  // Register 56 takes 8 * n + 1, so 1, 2 and 16 give 9, 17 and 129. With 49 bytes a row, 2352
  // bytes are 48 rows and 1176 are 24. The last of 48 rows ends at 78 + 63 * 47 + 49 = 3088,
  // within the 4096 bytes transferred; for 24 rows it is 1576 of 2048.
  const Case cases[] = {{2352, 1, 9, 4096, 48}, {1176, 2, 17, 2048, 24}, {2352, 16, 129, 4096, 48}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    sim_.clear_trace();
    // The 0xAA filling shows that a half frame leaves the other 1176 bytes of the output alone.
    std::vector<uint8_t> out(FPWISP_FRAME_SIZE, 0xAA);
    ASSERT_EQ(fpwisp_read_image(out.data(), c.size, c.n), 0);
    EXPECT_EQ(writes(), (Writes{{80, 1}, {56, c.register56}}));
    ASSERT_EQ(count(SpiEvent::frame_read), 1u);
    EXPECT_EQ(trace().back().length, c.length);
    // The rows lie 63 bytes apart from byte 78 of the transfer.
    std::vector<uint8_t> rows = sim_.last_rows();
    ASSERT_EQ(rows.size(), static_cast<size_t>(c.rows) * 49);
    EXPECT_TRUE(std::equal(rows.begin(), rows.end(), out.begin()));
    for (int i = 0; i < c.rows; ++i) {
      ASSERT_EQ(memcmp(sensor_get_imgbuf() + 78 + 63 * i, out.data() + 49 * i, 49), 0) << i;
    }
    EXPECT_TRUE(std::all_of(out.begin() + 49 * c.rows, out.end(), [](uint8_t b) { return b == 0xAA; }));
  }

  // A transfer beyond the shared buffers is refused without SPI traffic.
  sim_.clear_trace();
  // 500 rows laid 63 bytes apart would need a transfer of more than 31000 bytes.
  std::vector<uint8_t> big(49 * 500);
  EXPECT_EQ(fpwisp_read_image(big.data(), static_cast<int>(big.size()), 1), -1);
  EXPECT_TRUE(trace().empty());
  EXPECT_EQ(log_count("[GLENVARROW][fpwisp_read_image]["), 1u);
}

TEST_F(WispTest, ModesWriteTheWispRegisters) {
  set_config_int(FP_CONFIG_CK_PERIOD_OFFSET, 1);
  create();
  fpwisp_set_refctrl(184);
  fpwisp_set_refdmy(100);
  fpwisp_set_interrupt_parameters(50, 127);
  context_[0] = 120;
  ASSERT_EQ(fpwisp_capture_mode(), 0);
  // The values set above come out in register 28 (dummy reference), 32 (reference control) and 36,
  // which takes context_[0].
  EXPECT_EQ(writes(), (Writes{{16, 240}, {48, 1}, {52, 49}, {24, 15}, {28, 100}, {32, 184}, {36, 120}}));

  sim_.clear_trace();
  ASSERT_EQ(fpwisp_detect_mode(), 0);
  // The interrupt parameters 50 and 127 go to registers 64 and 68 only in this mode; capture mode
  // does not write them.
  EXPECT_EQ(writes(), (Writes{{48, 24}, {80, 24}, {52, 24}, {56, 9}, {20, 16}, {96, 160}, {64, 50}, {68, 127},
                              {16, 240}}));
  EXPECT_EQ(commands(), std::vector<uint8_t>{0x84});

  // The partial read moves register 28.
  ASSERT_EQ(fpwisp_capture_mode(), 0);
  sim_.clear_trace();
  int grey = -1, temperature = -1;
  ASSERT_EQ(fpwisp_get_grey_avg(100, &grey, &temperature), 0);
  EXPECT_EQ(writes(), (Writes{{28, 100}, {56, 9}, {80, 23}, {48, 23}, {52, 25}}));
  EXPECT_EQ(trace().back().kind, SpiEvent::partial_read);
  EXPECT_EQ(trace().back().length, 4096u);
  // That is two grey steps for each step of the level: 60 - 2 * 8 = 44.
  EXPECT_EQ(grey, 44);  // the dummy grey of 100 is 60 at level 128, 44 at 120
  EXPECT_EQ(temperature, 100);

  // The same call with 2 succeeds in create(); 1 is refused and logged once.
  EXPECT_EQ(fpwisp_create(1), FP_ERR_COVER);
  EXPECT_EQ(log_count("[GLENVARROW][fpwisp_create]["), 1u);
}

TEST_F(WispTest, ReferenceControlSearch) {
  struct Case {
    const char* name;
    int knee;  // the darkness test fails from the second setting past it
    int result;
    int refctrl;
  };
  // The search stops at 254 when every setting passes, since 255 is not a candidate. When even 0
  // fails there is no result, and the 77 set beforehand must survive.
  const Case cases[] = {
      {"documented", fpsim::kDocumentedRefctrl, 0, fpsim::kDocumentedRefctrl},
      {"every setting passes", 255, 0, 254},
      {"1 fails", 0, 0, 0},
      {"0 fails", -1, FP_ERR_DARK, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A restart for each case keeps the trace and the log counts to that case alone.
    restart();
    create();
    fpwisp_set_refctrl(77);
    set_knee(sim_, c.knee);
    EXPECT_EQ(fpwisp_calc_init_parameters(), c.result);
    int refctrl = -1;
    fpwisp_get_refctrl(&refctrl);
    EXPECT_EQ(refctrl, c.refctrl);
    // The candidates go to register 32; 255 is never tried.
    Writes w = writes();
    // The pair is a register and its value, so this counts writes of 255 to register 32.
    EXPECT_EQ(std::count(w.begin(), w.end(), std::make_pair<uint8_t, uint8_t>(32, 255)), 0);
    if (c.result == 0) {
      EXPECT_EQ(log_count("[GLENVARROW][calc_"), 0u) << console_->text();
    } else {
      EXPECT_EQ(log_count("[GLENVARROW][calc_refctrl]["), 1u);
      EXPECT_EQ(log_count("]error in calcrefctrl with 0x0\n\n"), 1u);
    }
  }
}

TEST_F(WispTest, DummySearchOnTheDefaultScene) {
  create();
  // This one call finds both the reference control and the dummy reference; the 184 expected in
  // register 32 below comes from it.
  ASSERT_EQ(fpwisp_calc_init_parameters(), 0);
  int refdmy = -1;
  fpwisp_get_refdmy(&refdmy);
  EXPECT_EQ(refdmy, fpsim::kDocumentedRefdmy);

  // Only 16, 24, 32 and 36 set the search up: no 44 and no 20.
  fpwisp_set_bkg_value(FPBRINE_NO_BACKGROUND);
  sim_.clear_trace();
  ASSERT_EQ(fpwisp_calc_refdmy(60), 0);
  Writes w = writes();
  ASSERT_GE(w.size(), 4u);
  EXPECT_EQ(Writes(w.begin(), w.begin() + 4), (Writes{{16, 240}, {24, 15}, {32, 184}, {36, 128}}));
  EXPECT_EQ(std::count_if(w.begin(), w.end(), [](const auto& p) { return p.first == 44 || p.first == 20; }), 0);

  // Against a stored background every pixel pressed is more than 576.
  std::vector<uint8_t> dark(FPWISP_FRAME_SIZE, 0);
  for (int r = 0; r < FPWISP_ROWS; ++r) dark[49 * r] = 255;
  fpwisp_set_bkg_image(dark.data());
  // Setting a value makes the stored background count. All 48 * 48 = 2304 pixels then read as
  // pressed, against a limit of 576, a quarter of them.
  fpwisp_set_bkg_value(300);
  EXPECT_EQ(fpwisp_calc_refdmy(60), FP_ERR_REFDMY);
  EXPECT_EQ(log_count("]calc_para_press when cal dummy. real count=2304 expect count=576\n\n"), 1u);
}

TEST_F(WispTest, ColumnChanged) {
  std::vector<uint8_t> background(FPWISP_FRAME_SIZE, 90);
  // The first byte of each row climbs from 60 to 154 in steps of 2, which gives the column a shape
  // to compare.
  for (int r = 0; r < FPWISP_ROWS; ++r) background[49 * r] = static_cast<uint8_t>(60 + 2 * r);
  std::vector<uint8_t> same = background;
  for (int i = 0; i < FPWISP_FRAME_SIZE; ++i) {
    // Every byte outside column 0 is replaced, so an answer of 0 shows that only the column is
    // looked at.
    if (i % 49) same[i] = static_cast<uint8_t>(i);  // pixels do not count
  }
  std::vector<uint8_t> unrelated = background;
  std::vector<uint8_t> constant = background;
  for (int r = 0; r < FPWISP_ROWS; ++r) {
    unrelated[49 * r] = (r % 2) ? 100 : 60;
    constant[49 * r] = 90;
  }
  struct Case {
    const char* name;
    const std::vector<uint8_t>* frame;
    const std::vector<uint8_t>* background;
    int expected;
  };
  // A column without variation counts as changed, whether it is in the frame or in the background.
  const Case cases[] = {
      {"equal", &same, &background, 0},
      {"unrelated", &unrelated, &background, 1},
      {"constant frame column", &constant, &background, 1},
      {"constant background column", &background, &constant, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fpwisp_column_changed(c.frame->data(), c.background->data()), c.expected) << c.name;
  }
}

TEST_F(WispTest, DeadPixelTest) {
  // 48 dead pixels are still accepted and 49 are not, so the two cases sit on either side of the
  // limit.
  const std::pair<int, int> cases[] = {{48, 0}, {49, FP_ERR_DEADPIX}};
  for (const auto& [dead, result] : cases) {
    SCOPED_TRACE(dead);
    restart();
    create();
    ASSERT_EQ(fpwisp_calc_init_parameters(), 0);
    // Calibration runs on a sensor without faults, and the console is cleared after it so that the
    // counts below cover the factory test only.
    console_->clear();
    fpsim::Faults f;
    f.dead_pixels = dead;
    sim_.set_faults(f);
    EXPECT_EQ(fpwisp_deadpix_factory_test(), result);
    if (result) {
      EXPECT_EQ(log_count("[GLENVARROW][fpwisp_deadpix_factory_test]["), 1u);
      EXPECT_EQ(log_count("]image deadpix error, ret = -3095, count = 49.\n"), 1u);
    }
  }
  // Row 23's dummy byte is the one checked alone.
  restart();
  create();
  ASSERT_EQ(fpwisp_calc_init_parameters(), 0);
  fpsim::Faults f;
  // No dead pixels are set here, so the failure can only come from the dummy byte of row 23, which
  // has its own log line.
  f.dead_dummy_rows = {23};
  sim_.set_faults(f);
  EXPECT_EQ(fpwisp_deadpix_factory_test(), FP_ERR_DEADPIX);
  EXPECT_EQ(log_count("]special temperature deadpix error.\n"), 1u);
}

TEST_F(WispTest, InterruptParameterFromRegister72) {
  create();
  ASSERT_EQ(fpwisp_calc_init_parameters(), 0);
  sim_.set_detect_count(25);
  sim_.clear_trace();
  ASSERT_EQ(fpwisp_calc_interrupt_parameters(), 0);
  int n = -1, m = -1;
  fpwisp_get_interrupt_parameters(&n, &m);
  // The count of 25 read from register 72 comes out as 45, that is 20 higher.
  EXPECT_EQ(n, 45);
  EXPECT_EQ(m, 127);
  EXPECT_EQ(reads_of(72), 1u);
  Writes w = writes();
  // Register 96 gets 224 while measuring, where detect mode writes 160.
  EXPECT_NE(std::find(w.begin(), w.end(), std::make_pair<uint8_t, uint8_t>(96, 224)), w.end());
  EXPECT_EQ(commands().back(), 0x84);

  sim_.set_detect_count(250);
  // The parameters found for 25 are cleared before the next count is tried.
  fpwisp_clear_interrupt_parameters();
  set_config_int(FP_CONFIG_INTERRUPT_THRESHOLD_OFFSET, 0);
  EXPECT_EQ(fpwisp_calc_interrupt_parameters(), 0);  // 250: a jump, refused
  sim_.set_detect_count(0);
  // A count of 0 is an error, while the refused 250 above still returned 0. The single log line
  // below covers all three calls.
  EXPECT_EQ(fpwisp_calc_interrupt_parameters(), FP_ERR_PARAN);
  EXPECT_EQ(log_count("[GLENVARROW][fpwisp_calc_interrupt_parameters]["), 1u);
}

TEST(WispImage, PressAndBackgroundSizes) {
  tee_testing::ConsoleCapture console;
  std::vector<uint8_t> background(FPWISP_FRAME_SIZE, 60);
  std::vector<uint8_t> raised = background;
  for (int r = 0; r < FPWISP_ROWS; ++r) {
    // The loop starts at column 1, so the dummy bytes stay equal and only the 48 pixels of each
    // row rise, by 33.
    for (int c = 1; c < FPWISP_STRIDE; ++c) raised[r * 49 + c] = 93;
  }
  struct Case {
    const std::vector<uint8_t>* frame;
    int size;
    int pressed;
  };
  // The size must be exactly 2352: one byte less or more is refused with -1, as is 4160.
  const Case cases[] = {{&background, 2352, 0}, {&raised, 2352, 2304}, {&raised, 2351, -1}, {&raised, 2353, -1},
                        {&raised, 4160, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(fpwisp_press_detect(c.frame->data(), c.size, background.data(), 128), c.pressed);
    int is_background = -1, score = 0;
    const int told = fpwisp_tell_bkg(c.frame->data(), c.size, 1, &is_background, &score);
    if (c.pressed < 0) {
      EXPECT_EQ(told, -1);
      // Even for a wrong size the flag is written, as 0, and does not keep its earlier -1.
      EXPECT_EQ(is_background, 0);
    } else {
      EXPECT_EQ(told, score);
    }
  }
  EXPECT_TRUE(console.contains("[GLENVARROW][fpwisp_press_detect]["));
  EXPECT_TRUE(console.contains("]wrong image size=2351\n"));
}

TEST(WispImage, BackgroundTestAndScore) {
  // There is no fixture here, so the test resets the library itself to start from a background of
  // zeros.
  teeos::reset_all();
  std::vector<uint8_t> frame(FPWISP_FRAME_SIZE);
  for (int i = 0; i < FPWISP_FRAME_SIZE; ++i) frame[i] = static_cast<uint8_t>(40 + (i * 37 + (i / 49) * 11) % 90);
  int is_background = -1, score = 0;
  fpwisp_tell_bkg(frame.data(), FPWISP_FRAME_SIZE, 1, &is_background, &score);
  EXPECT_EQ(is_background, 0);  // against the zeros of the start
  // The same frame is now recognised, so the first call must have kept it as the background,
  // although it answered 0.
  fpwisp_tell_bkg(frame.data(), FPWISP_FRAME_SIZE, 1, &is_background, &score);
  EXPECT_EQ(is_background, 1);
  EXPECT_GT(score, 0);
  // The last 48 bytes of the frame are not compared.
  std::vector<uint8_t> tail = frame;
  // These are the 48 pixels of the last row, without its dummy byte. Each moves by 100 modulo 256,
  // and the frame is still taken for the background.
  for (int i = FPWISP_FRAME_SIZE - 48; i < FPWISP_FRAME_SIZE; ++i) tail[i] = static_cast<uint8_t>(tail[i] + 100);
  fpwisp_tell_bkg(tail.data(), FPWISP_FRAME_SIZE, 1, &is_background, &score);
  EXPECT_EQ(is_background, 1);
  std::vector<uint8_t> flat(FPWISP_FRAME_SIZE, 80);
  // A frame of one grey has no texture, and gives -1 in place of a score.
  EXPECT_EQ(fpwisp_bkg_score(flat.data()), -1);
}

TEST(WispImage, ProcessedImageOfTheBackgroundIsBlank) {
  std::vector<uint8_t> background(FPWISP_FRAME_SIZE);
  for (int i = 0; i < FPWISP_FRAME_SIZE; ++i) background[i] = static_cast<uint8_t>(50 + i % 20);
  // The buffer starts at 0xAA, so the zeros checked below must have been written by the call.
  std::vector<uint8_t> out(FPWISP_IMAGE_SIZE, 0xAA);
  fpwisp_process_image(background.data(), background.data(), out.data(), nullptr, 112);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0; }));

  // A finger over every block stretches its texture.
  std::vector<uint8_t> frame = background;
  for (int r = 0; r < FPWISP_ROWS; ++r) {
    // Stripes three pixels wide rise by 60 or by 100. The highest pixel is 69 + 100 = 169, so
    // nothing wraps.
    for (int c = 1; c < FPWISP_STRIDE; ++c) frame[r * 49 + c] = static_cast<uint8_t>(background[r * 49 + c] + 60 + 40 * ((c / 3) % 2));
  }
  fpwisp_process_image(frame.data(), background.data(), out.data(), nullptr, 128);
  // The raw pixels span at most 110 to 169, so a spread above 100 can only come from the
  // stretching.
  EXPECT_GT(*std::max_element(out.begin(), out.end()) - *std::min_element(out.begin(), out.end()), 100);
}

TEST(WispImage, ImageDifferenceOverTheInnerPixels) {
  std::vector<uint8_t> zeros(FPWISP_IMAGE_SIZE, 0), full(FPWISP_IMAGE_SIZE, 255), border = zeros;
  for (int r = 0; r < 48; ++r) {
    for (int c = 0; c < 48; ++c) {
      // This sets a border of 4 pixels on each side and leaves rows and columns 4 to 43, the inner
      // 40 by 40, at zero.
      if (r < 4 || r > 43 || c < 4 || c > 43) border[r * 48 + c] = 255;
    }
  }
  // A difference of 255 at every pixel gives 255, so the result stays on the scale of one pixel
  // and is not a sum.
  EXPECT_EQ(fpwisp_image_difference(zeros.data(), full.data()), 255);
  EXPECT_EQ(fpwisp_image_difference(zeros.data(), border.data()), 0);
}

TEST_F(WispTest, PropertiesFile) {
  fpwisp_set_refctrl(184);
  fpwisp_set_cover_value(15);
  fpwisp_set_refdmy(100);
  fpwisp_set_interrupt_parameters(50, 127);
  fpwisp_set_bkg_saved(1);
  fpwisp_set_cali_saved(1);
  fpwisp_set_bkg_value(4321);
  std::vector<uint8_t> background(FPWISP_FRAME_SIZE);
  for (int i = 0; i < FPWISP_FRAME_SIZE; ++i) background[i] = static_cast<uint8_t>(i * 13);
  fpwisp_set_bkg_image(background.data());
  ASSERT_EQ(fpwisp_save_properties(), 0);
  const std::string path = root_ / kPropertiesPath;
  const std::string file = testing_support::read_file(path);
  // Eight 32-bit numbers take 32 bytes, and the background of 2352 follows them.
  ASSERT_EQ(file.size(), 2384u);
  // In the file the second interrupt parameter, 127, comes before the first, 50, the reverse of
  // the order the setter takes.
  const int32_t head[8] = {184, 15, 100, 127, 50, 1, 1, 4321};
  EXPECT_EQ(memcmp(file.data(), head, sizeof(head)), 0);
  EXPECT_EQ(memcmp(file.data() + 32, background.data(), background.size()), 0);

  // The restart drops the values set above, so those read back below come from the file.
  restart();
  ASSERT_EQ(fpwisp_load_properties(), 0);
  int v = -1, m = -1;
  fpwisp_get_interrupt_parameters(&v, &m);
  EXPECT_EQ(v, 50);
  fpwisp_get_bkg_value(&v);
  EXPECT_EQ(v, 4321);
  EXPECT_EQ(memcmp(fpwisp_get_bkg_image(), background.data(), background.size()), 0);

  // Brine's load rule: a background not marked saved, or a negative score,
  // is no background and takes the interrupt parameters with it.
  const std::pair<int32_t, int32_t> invalid[] = {{0, 1234}, {1, -5}};
  for (const auto& [saved, value] : invalid) {
    SCOPED_TRACE(saved);
    fpwisp_properties record{};
    record.interrupt_param_n = 50;
    record.interrupt_param_m = 127;
    record.bkg_saved = saved;
    record.bkg_value = value;
    ASSERT_TRUE(testing_support::write_file(path, std::string(reinterpret_cast<char*>(&record), sizeof(record))));
    restart();
    ASSERT_EQ(fpwisp_load_properties(), 0);
    int s = -1;
    fpwisp_get_bkg_saved(&s);
    fpwisp_get_bkg_value(&v);
    // This overwrites v, so the check for 0 below is on the first interrupt parameter. The
    // background value is read again after it.
    fpwisp_get_interrupt_parameters(&v, &m);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(m, 0);
    fpwisp_get_bkg_value(&v);
    // A background that was refused reads as the largest 32-bit int, not as 0 and not as the
    // number in the file.
    EXPECT_EQ(v, 0x7FFFFFFF);
  }
}

}  // namespace
