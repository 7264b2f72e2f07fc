// The simulated sensor itself: the one decoder of every model's transfers,
// the frame layouts, the documented transfer functions, the faults and the
// line commands of fpsim.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numeric>

#include "fingerprint/tests/sim_spi.h"
#include "fingerprint/sim/fpsim_control.h"
#include "fingerprint/sim/sensor_sim.h"
#include "platform/testing/test_support.h"

namespace {

using fpsim::Model;
using fpsim::SensorSim;
using fpsim::SpiEvent;
using sim_spi::frame_transfer;
using sim_spi::transfer;
using sim_spi::unpack12;
using sim_spi::write_reg;

// Register 56 for a read step on this model.
uint8_t step_register(Model m, int step) {
  // The register holds either the bare step or the step shifted past its low bits: step 1 gives 9,
  // step 2 gives 17 and step 16 gives 129. Tests below that write 17 or 129 directly rely on this
  // second form.
  return fpsim::model_info(m).step_is_raw ? static_cast<uint8_t>(step) : static_cast<uint8_t>(step * 8 + 1);
}

// The stride counts the dummy byte at the front of the row as well as its pixels, so a Brine row
// is 65 bytes. The row has to lie inside the frame, because the iterators are not checked.
std::vector<uint8_t> row_of(const std::vector<uint8_t>& frame, int stride, int row) {
  return std::vector<uint8_t>(frame.begin() + stride * row, frame.begin() + stride * (row + 1));
}

// Cuts row i out of a raw reply so that it can be compared byte for byte with row_of on a rendered
// frame. On the wire the rows are further apart than they are long: Brine's row 1 starts at 94 +
// 79 = 173 but holds 65 bytes, and the 14 bytes up to the next row are left out.
std::vector<uint8_t> row_in(const std::vector<uint8_t>& rx, const fpsim::ModelInfo& info, int i) {
  auto at = rx.begin() + info.first_row + info.line * i;
  return std::vector<uint8_t>(at, at + info.stride());
}

// Averages the picture without column 0, whose dummy bytes follow other registers than the pixels
// do and would shift the mean. The frame needs at least one pixel outside that column, or the
// division is 0 / 0.
double pixel_mean(const std::vector<uint8_t>& frame, int stride) {
  double sum = 0;
  int n = 0;
  for (size_t i = 0; i < frame.size(); ++i) {
    if (i % stride == 0) continue;
    sum += frame[i];
    ++n;
  }
  return sum / n;
}

// ------------------------------------------------------------------ frames

TEST(SensorSimFrames, RowsOfEveryEightBitModel) {
  struct Case {
    Model model;
    size_t length;
    int first;
    int line;
    int rows;
  };
  // Each length is long enough for the last row to arrive whole. For Brine that row ends at 94 +
  // 79 x 63 + 65 = 5136, inside the 6144 bytes read.
  const Case cases[] = {{Model::brine, 6144, 94, 79, 64},
                        {Model::wisp, 4096, 78, 63, 48},
                        {Model::sorrel, 11264, 100, 98, 112},
                        {Model::tansy, 13312, 126, 111, 112}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fpsim::model_name(c.model));
    SensorSim sim(c.model);
    const auto& info = fpsim::model_info(c.model);
    EXPECT_EQ(info.first_row, c.first);
    EXPECT_EQ(info.line, c.line);
    write_reg(sim, 80, 1);
    write_reg(sim, 56, step_register(c.model, 1));
    // The slot is taken before the transfer because the frame read moves it on. Rendering that
    // same slot afterwards gives the same noise, so the comparison can be exact.
    uint32_t slot = sim.next_slot();
    auto rx = frame_transfer(sim, 0x78, c.length);
    auto frame = sim.render_frame(slot);
    ASSERT_EQ(frame.size(), static_cast<size_t>(c.rows * info.stride()));
    for (int i = 0; i < c.rows; ++i) ASSERT_EQ(row_in(rx, info, i), row_of(frame, info.stride(), i)) << i;
    // The simulator's own record of the rows it served must agree with what was cut from the wire.
    EXPECT_EQ(sim.last_rows(), frame);
    EXPECT_EQ(sim.trace().back().kind, SpiEvent::frame_read);
    EXPECT_EQ(sim.trace().back().rows, c.rows);
    // A whole frame at step 1 uses up one time slot, unlike the navigation read below, which can
    // use two.
    EXPECT_EQ(sim.next_slot(), slot + 1);
  }
}

// At step 2 a slot yields half the rows, and a transfer long enough for more goes on into the next
// slot. Brine's 64 rows are therefore two half frames taken one after the other, while Wisp's
// shorter read ends after one.
TEST(SensorSimFrames, NavigationStepGivesEvenRowsOfSuccessiveSlots) {
  struct Case {
    Model model;
    size_t length;
    int rows_per_slot;
    int slots;
  };
  const Case cases[] = {{Model::brine, 6144, 32, 2}, {Model::wisp, 2048, 24, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fpsim::model_name(c.model));
    SensorSim sim(c.model);
    const auto& info = fpsim::model_info(c.model);
    write_reg(sim, 80, 1);
    write_reg(sim, 56, 17);
    // The second read starts from the slot the first one left, which shows that the count carries
    // over between reads.
    for (int read = 0; read < 2; ++read) {
      uint32_t slot = sim.next_slot();
      auto rx = frame_transfer(sim, 0x78, c.length);
      for (int i = 0; i < c.rows_per_slot * c.slots; ++i) {
        // The integer division picks the slot and the remainder picks the row. For Brine, i = 33
        // is in slot + 1 and is compared with frame row 2 x (33 % 32) = 2.
        auto frame = sim.render_frame(slot + i / c.rows_per_slot);
        ASSERT_EQ(row_in(rx, info, i), row_of(frame, info.stride(), 2 * (i % c.rows_per_slot))) << i;
      }
      EXPECT_EQ(sim.next_slot(), slot + c.slots);
    }
  }
}

// When the stride of 16 runs off the bottom of the frame, the order starts again one row lower.
// Brine has 64 rows, so four fit and the fifth row sent is row 1; the short reads of the other two
// models are checked within their first pass.
TEST(SensorSimFrames, TestFrameStepPutsEverySixteenthRowFirst) {
  struct Case {
    Model model;
    size_t length;
    std::vector<int> first_rows;
  };
  const Case cases[] = {{Model::brine, 6144, {0, 16, 32, 48, 1, 17}},
                        {Model::sorrel, 1024, {0, 16, 32, 48, 64, 80, 96}},
                        {Model::tansy, 1024, {0, 16, 32, 48, 64, 80}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fpsim::model_name(c.model));
    SensorSim sim(c.model);
    const auto& info = fpsim::model_info(c.model);
    write_reg(sim, 80, 1);
    // Goes through step_register because the models differ in how they encode 16: a model with raw
    // steps gets 16, the others get 129.
    write_reg(sim, 56, step_register(c.model, 16));
    uint32_t slot = sim.next_slot();
    auto rx = frame_transfer(sim, 0x78, c.length);
    auto frame = sim.render_frame(slot);
    for (size_t i = 0; i < c.first_rows.size(); ++i) {
      EXPECT_EQ(row_in(rx, info, static_cast<int>(i)), row_of(frame, info.stride(), c.first_rows[i])) << i;
    }
  }
}

// A Quill row is 88 samples of 12 bits, that is 132 bytes, and rows start 141 bytes apart from
// offset 149. There is no dummy column here, so the index arithmetic uses 88 and not 89.
TEST(SensorSimFrames, QuillPacksTwelveBitSamples) {
  SensorSim sim(Model::quill);
  uint32_t slot = sim.next_slot();
  auto rx = frame_transfer(sim, 0x74, 13312);
  auto frame = sim.render_frame(slot);  // samples, 2 bytes each
  ASSERT_EQ(frame.size(), 89u * 88 * 2);
  for (int r = 0; r < 89; ++r) {
    auto samples = unpack12(rx.data() + 149 + 141 * r, 88);
    for (int c = 0; c < 88; ++c) {
      // The rendered frame has two bytes per sample, low byte first, so row 1 starts at byte 176.
      // The wire packing is undone by unpack12 before the two are compared.
      size_t i = (static_cast<size_t>(r) * 88 + c) * 2;
      ASSERT_EQ(samples[c], frame[i] | frame[i + 1] << 8) << r << "," << c;
    }
  }
  EXPECT_EQ(sim.trace().back().rows, 89);

  // For the 8-bit models 0x74 is nothing; for Quill 0x78 is the block write.
  std::vector<uint8_t> block(90, 0xFF);
  // The opcode is followed by the 88 values 1 to 88, and the last of the 90 bytes stays 0xFF.
  block[0] = 0x78;
  for (int i = 1; i <= 88; ++i) block[i] = static_cast<uint8_t>(i);
  transfer(sim, block);
  EXPECT_EQ(sim.trace().back().kind, SpiEvent::block_write);
  SensorSim brine(Model::brine);
  // The same opcode that reads a Quill frame must not be taken for a frame read on an 8-bit model.
  frame_transfer(brine, 0x74, 1024);
  EXPECT_EQ(brine.trace().back().kind, SpiEvent::unknown);
}

// ------------------------------------------------------- decoding in one place

TEST(SensorSimDecoder, RegisterExchange) {
  SensorSim sim(Model::brine);
  // An exchange answers with the register's old value in byte 2 and the value now written in byte
  // 3. The register starts at 0, hence 0x00 and then 0x33.
  auto rx = transfer(sim, {0x20, 0x33, 0xFF, 0xFF});
  EXPECT_EQ(rx[2], 0x00);
  EXPECT_EQ(rx[3], 0x33);
  rx = transfer(sim, {0x20, 0x00, 0xFF, 0xFF});  // a read takes the register's value ...
  EXPECT_EQ(rx[2], 0x33);
  // Reading is destructive, since it is an exchange that writes 0. A driver therefore has to send
  // the value back, and the decoder marks that second transfer as a read-back.
  EXPECT_EQ(sim.register_value(0x20), 0x00);
  rx = transfer(sim, {0x20, 0x33, 0xFF, 0xFF});  // ... and its read-back puts it back
  EXPECT_EQ(rx[3], 0x33);
  EXPECT_TRUE(sim.trace().back().readback);

  // Read-only registers keep their value.
  for (uint8_t reg : {uint8_t(4), uint8_t(0x90), uint8_t(72)}) {
    // Byte 1 would overwrite an ordinary register with 0x12. The check is on the stored value and
    // not on the reply, so it shows that the write was dropped.
    transfer(sim, {reg, 0x12, 0xFF, 0xFF});
    EXPECT_NE(sim.register_value(reg), 0x12) << int(reg);
  }
  EXPECT_EQ(sim.register_value(4), 0x52);
}

// The first byte does not settle what a transfer means: the second byte, the length and the
// transfer before it count too. The test covers the case that depends on history first, then the
// ones that depend on the bytes alone.
TEST(SensorSimDecoder, CommandsAndReadsOfTheSameByte) {
  SensorSim sim(Model::brine);
  sim.set_variant(0xFF);
  // Reading register 0x90 whose value is 0xFF: the read-back {0x90, 0xFF}
  // is no secondary-id command.
  transfer(sim, {0x90, 0x00, 0xFF, 0xFF});
  transfer(sim, {0x90, 0xFF, 0xFF, 0xFF});
  auto t = sim.trace();
  // Stops here if the count is wrong, because t[1] below would be out of range.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].kind, SpiEvent::exchange);
  EXPECT_TRUE(t[1].readback);
  // Without the read before it, it is the command.
  transfer(sim, {0x90, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(sim.trace().back().kind, SpiEvent::command);

  struct Case {
    std::vector<uint8_t> tx;
    SpiEvent::Kind kind;
  };
  // Pairs worth noting are 0x8C, a command with 0xFF but a register exchange with 0x00, and 0x04,
  // which is raw data at five bytes although the four-byte form exchanges register 4.
  const Case cases[] = {
      {{0x8C, 0xFF, 0xFF, 0xFF}, SpiEvent::command}, {{0x8C, 0x00, 0xFF, 0xFF}, SpiEvent::exchange},
      {{0x9C, 0xFF, 0xFF, 0xFF}, SpiEvent::command}, {{0xB8, 0xFF, 0xFF, 0xFF}, SpiEvent::probe_a},
      {{0xE0, 0x01, 0xFF, 0xFF}, SpiEvent::probe_b}, {{0x60, 0x00, 0xFF, 0xFF}, SpiEvent::irq_flag},
      {{0x98, 0x03}, SpiEvent::two_byte},             {{0x04, 0xFF, 0xFF, 0xFF, 0xFF}, SpiEvent::raw_data},
      {{0x70, 0xFF, 0xFF, 0xFF, 0xFF}, SpiEvent::block_read}, {{0x55, 0xFF, 0xFF, 0xFF, 0xFF}, SpiEvent::unknown},
  };
  // The cases share one simulator, so each is decoded with the state the earlier ones left. The
  // register read {0x8C, 0x00} is followed by a different first byte, so that next transfer cannot
  // pass for its read-back.
  for (const Case& c : cases) {
    transfer(sim, c.tx);
    EXPECT_EQ(sim.trace().back().kind, c.kind) << int(c.tx[0]);
    EXPECT_EQ(sim.trace().back().length, c.tx.size());
  }
}

// A probe gives its id only after the matching mode command. 0xB8 answers 0x77 after 0x9C but 0x00
// after 0x98, and 0xE0 answers 0x01 after 0x98 but 0x00 after 0x94.
TEST(SensorSimDecoder, ProbesAnswerTheirSecondaryIdMode) {
  struct Case {
    uint8_t mode_command;
    std::vector<uint8_t> probe;
    uint8_t answer;
  };
  const Case cases[] = {{0x9C, {0xB8, 0xFF, 0xFF, 0xFF}, 0x77},
                        {0x98, {0xB8, 0xFF, 0xFF, 0xFF}, 0x00},
                        {0x98, {0xE0, 0x01, 0xFF, 0xFF}, 0x01},
                        {0x94, {0xE0, 0x01, 0xFF, 0xFF}, 0x00}};
  for (const Case& c : cases) {
    // A new simulator for each case keeps the mode chosen by one case from leaking into the next.
    SensorSim sim(Model::wisp);
    transfer(sim, {c.mode_command, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(transfer(sim, c.probe)[3], c.answer) << int(c.mode_command);
  }
}

// The flag is the detect counter compared with register 64, unless a fault overrides it. A count
// of 30 raises it against 20 but not against 40; silent holds it down even against 0, and stuck
// raises it even against 200.
TEST(SensorSimDecoder, InterruptFlag) {
  struct Case {
    fpsim::Interrupt fault;
    int count;  // detect counter
    int param_n;
    bool flag;
  };
  const Case cases[] = {{fpsim::Interrupt::normal, 30, 20, true},  {fpsim::Interrupt::normal, 30, 40, false},
                        {fpsim::Interrupt::normal, 30, 0, true},   {fpsim::Interrupt::silent, 30, 0, false},
                        {fpsim::Interrupt::stuck, 30, 200, true}};
  for (const Case& c : cases) {
    SensorSim sim(Model::sorrel);
    fpsim::Faults f;
    f.interrupt = c.fault;
    // The fault, the counter and the threshold are in place before the detect command, because
    // entering detect mode is what latches the result.
    sim.set_faults(f);
    sim.set_detect_count(c.count);
    write_reg(sim, 64, static_cast<uint8_t>(c.param_n));
    transfer(sim, {0x84, 0xFF, 0xFF, 0xFF});  // detect mode latches the interrupt
    transfer(sim, {0x88, 0xFF, 0xFF, 0xFF});  // and it stays latched while capturing
    // The flag is bit 3 of the reply's last byte, so the other bits are masked off before the
    // comparison.
    auto rx = transfer(sim, {0x60, 0x00, 0xFF, 0xFF});
    EXPECT_EQ((rx[3] & 0x08) != 0, c.flag) << c.param_n;
  }
  // A finger raises the counter over paraN while the sensor waits in detect mode.
  SensorSim sim(Model::sorrel);
  write_reg(sim, 64, 60);
  transfer(sim, {0x84, 0xFF, 0xFF, 0xFF});
  // Checked before the finger is placed, to show that the bare counter stays under 60. Without
  // this the check after placing could pass on a flag that was set from the start.
  EXPECT_EQ(transfer(sim, {0x60, 0x00, 0xFF, 0xFF})[3] & 0x08, 0);
  std::vector<uint8_t> full(112 * 96, 255);
  // No second detect command is sent between placing the finger and reading the flag; the touch
  // alone has to raise it.
  ASSERT_TRUE(sim.place_finger(full, full));
  EXPECT_EQ(transfer(sim, {0x60, 0x00, 0xFF, 0xFF})[3] & 0x08, 0x08);
}

TEST(SensorSimDecoder, DetectCounters) {
  const std::pair<Model, std::vector<uint8_t>> cases[] = {{Model::brine, {72}},  {Model::wisp, {72}},
                                                          {Model::tansy, {72}},  {Model::sorrel, {76}},
                                                          {Model::quill, {88, 92}}};
  for (const auto& [model, regs] : cases) {
    SensorSim sim(model);
    // Models with one counter register get a count that fits a byte, 0x23. Quill gets 0x123, which
    // must come back split as 0x23 in register 88 and 0x01 in register 92.
    sim.set_detect_count(0x123 & (regs.size() > 1 ? 0xFFF : 0xFF));
    // Quill's counter reads the set count at its documented drive select.
    if (model == Model::quill) write_reg(sim, 20, static_cast<uint8_t>(sim.analog().quill_count_select));
    EXPECT_EQ(transfer(sim, {regs[0], 0x00, 0xFF, 0xFF})[2], 0x23) << fpsim::model_name(model);
    if (regs.size() > 1) {
      EXPECT_EQ(transfer(sim, {regs[1], 0x00, 0xFF, 0xFF})[2], 0x01);
    }
  }
}

// A report is kept under its number and also written to the log as lower-case hex, two digits per
// byte. Asking for a number that was not reported gives an empty vector and not an error.
TEST(SensorSimDecoder, ReportsAreKept) {
  SensorSim sim;
  std::vector<std::string> log;
  sim.set_log([&](const std::string& l) { log.push_back(l); });
  const uint8_t record[] = {1, 2, 0xAB};
  EXPECT_EQ(sim.report(5, record, sizeof(record)), 0);
  EXPECT_EQ(sim.last_report(5), std::vector<uint8_t>(record, record + 3));
  EXPECT_TRUE(sim.last_report(3).empty());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "report 5: 01 02 ab");
}

// ------------------------------------------------- transfer functions

TEST(SensorSimAnalog, DocumentedFrames) {
  // Mean of the pixels of a Brine frame for register settings, at
  // temperature 100 unless set.
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, uint8_t>> regs;
    int temperature;
    double mean;
    double tolerance;
  };
  // The rows can be read against each other. Level 128 to 100 lowers the mean from 152 to 96, two
  // greys per level; raising register 28 from 0 to 184 lowers it from 152 to 60; 40 degrees more
  // adds 5, one grey per 8. The test charge gives 60 + 113 = 173, with a wider tolerance.
  const Case cases[] = {
      {"knee at level 128", {{36, 128}, {28, 184}}, 100, 60, 0.01},
      {"below the knee", {{36, 128}, {28, 0}}, 100, 152, 0.01},
      {"level 100", {{36, 100}, {28, 0}}, 100, 96, 0.01},
      {"warmer", {{36, 128}, {28, 184}}, 140, 65, 0.01},
      {"test charge", {{36, 128}, {28, 184}, {20, 8}}, 100, 60 + (512 - 60) / 4.0, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registers start from their defaults in each case, so a setting such as register 20 in the
    // last row does not carry over.
    SensorSim sim;
    sim.set_temperature(c.temperature);
    for (auto [reg, value] : c.regs) write_reg(sim, reg, value);
    auto frame = sim.render_frame(7);
    EXPECT_NEAR(pixel_mean(frame, 65), c.mean, c.tolerance);
  }
  // One step past the knee the darkness test fails.
  SensorSim sim;
  write_reg(sim, 36, 128);
  write_reg(sim, 28, fpsim::kDocumentedRefctrl + 1);
  auto frame = sim.render_frame(0);
  int dark = 0;
  // Counts the pixels darker than 40, leaving out the dummy column; the comparison is added up as
  // 0 or 1. More than 64 of them is what this test takes as too dark.
  for (size_t i = 0; i < frame.size(); ++i) dark += i % 65 != 0 && frame[i] < 40;
  EXPECT_GT(dark, 64);
}

// The Sorrel type's shaped front end (sensor_sim_analog.cpp): what its
// frames read at level 255, 0 and its working level, bare and under a full
// finger.
TEST(SensorSimAnalog, SorrelTypeFrontEnd) {
  const fpsim::AnalogParams a;
  // The working level is taken from the model's own parameters, so the limits below follow it if
  // it is retuned.
  const int work = a.sorrel_work_level;
  auto stats = [](const std::vector<uint8_t>& frame, int stride, int* low, int* high, int* saturated) {
    *low = 255;
    *high = 0;
    *saturated = 0;
    for (size_t i = 0; i < frame.size(); ++i) {
      if (i % stride == 0) continue;
      *low = std::min<int>(*low, frame[i]);
      *high = std::max<int>(*high, frame[i]);
      *saturated += frame[i] == 255;
    }
  };
  struct Case {
    const char* name;
    int level;
    bool finger;
    double mean_low, mean_high;  // pixel mean
    int max_high;                // largest pixel at most
    int saturated_min;           // pixels at 255, at least
  };
  // The limits at level 0 are derived from the working level w: no bare pixel may exceed 2 x (239
  // - w) + 1, and under a finger 2 more are allowed. At level 255 the bare frame must have at
  // least 14 saturated pixels, while at w it must have none, which the limit of 254 enforces.
  const Case cases[] = {
      {"bare at 255", 255, false, 50, 51, 255, 14},
      {"bare at 0", 0, false, 0, 0.2, 2 * (239 - work) + 1, 0},
      {"finger at 0", 0, true, 5, 25, 2 * (239 - work) + 3, 0},
      {"bare at work", work, false, 4.5, 5.5, 254, 0},
      {"finger at work", work, true, 232, 252, 255, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SensorSim sim(Model::sorrel);
    write_reg(sim, 40, static_cast<uint8_t>(c.level));
    write_reg(sim, 28, fpsim::kDocumentedRefctrl);
    if (c.finger) {
      // The finger is a flat mid-grey image in full contact, so the mean depends on the front end
      // and not on a ridge pattern. Image and contact mask both have to be the 112 x 96 of this
      // model.
      ASSERT_TRUE(sim.place_finger(std::vector<uint8_t>(112 * 96, 128), std::vector<uint8_t>(112 * 96, 255)));
    }
    auto frame = sim.render_frame(3);
    int low = 0, high = 0, saturated = 0;
    stats(frame, 97, &low, &high, &saturated);
    const double mean = pixel_mean(frame, 97);
    EXPECT_GE(mean, c.mean_low);
    EXPECT_LE(mean, c.mean_high);
    EXPECT_LE(high, c.max_high);
    EXPECT_GE(saturated, c.saturated_min);
  }
  // Past the knee of the reference control the frame at 255 is black.
  SensorSim sim(Model::sorrel);
  write_reg(sim, 40, 255);
  write_reg(sim, 28, fpsim::kDocumentedRefctrl + 1);
  // Exact equality is meant here: the pixels are unsigned, so a mean of 0 proves that each one is
  // 0.
  EXPECT_EQ(pixel_mean(sim.render_frame(0), 97), 0);
  // The dummy grey follows register 32 / 4, whatever the level: 48 at 10.
  write_reg(sim, 32, 40);
  write_reg(sim, 80, 55);
  // Both ends of the level range are tried, as either would show a dummy grey that moved with the
  // pixels.
  for (int level : {0, 255}) {
    write_reg(sim, 40, static_cast<uint8_t>(level));
    auto rx = frame_transfer(sim, 0x78, 11264);
    // Offsets 100, 198 and 296 are the first bytes of the first three rows, 98 apart, which is
    // where the dummy column lies.
    EXPECT_EQ((rx[100] + rx[198] + rx[296]) / 3, 48) << level;
  }
}

// Noise depends on the slot and not on the instance or on how often a frame is rendered. Many
// tests in this group rely on this, since they render a slot again and expect identical bytes.
TEST(SensorSimAnalog, NoiseRepeatsBySlot) {
  SensorSim a, b;
  write_reg(a, 36, 128);
  write_reg(b, 36, 128);
  EXPECT_EQ(a.render_frame(3), b.render_frame(3));
  EXPECT_NE(a.render_frame(3), a.render_frame(4));
  auto f3 = a.render_frame(3), f4 = a.render_frame(4);
  // The bytes are promoted to int before the subtraction, so a negative difference is handled by
  // abs and does not wrap around.
  for (size_t i = 0; i < f3.size(); ++i) ASSERT_LE(std::abs(f3[i] - f4[i]), 4);
}

// The three dummy bytes together carry two values: their mean is the grey and the middle one is
// the temperature. For grey 60 at temperature 100 the outer two must add up to between 80 and 82,
// so that the integer mean comes out as 60.
TEST(SensorSimAnalog, PartialReadCarriesGreyAndTemperature) {
  struct Case {
    int value;
    int temperature;
    int grey;
  };
  // The grey falls by one for each step of register 32, from 160 at 0 to 60 at 100, and is held at
  // 40 by the time the register is 255. The last case is 56 degrees colder, which at one grey per
  // 8 takes 7 off 60.
  const Case cases[] = {{0, 100, 160}, {100, 100, 60}, {255, 100, 40}, {100, 44, 53}};  // 7 colder
  for (const Case& c : cases) {
    SensorSim sim;
    sim.set_temperature(c.temperature);
    write_reg(sim, 36, 128);
    write_reg(sim, 32, static_cast<uint8_t>(c.value));
    write_reg(sim, 80, 31);
    auto rx = frame_transfer(sim, 0x78, 6144);
    // These are the first bytes of rows 0, 1 and 2, at 94, 173 and 252.
    int d0 = rx[94], d1 = rx[94 + 79], d2 = rx[94 + 158];
    EXPECT_EQ((d0 + d1 + d2) / 3, c.grey) << c.value;
    EXPECT_EQ(d1, c.temperature);
    EXPECT_NE(rx[94], 0);
    EXPECT_EQ(sim.trace().back().kind, SpiEvent::partial_read);
  }
}

// With full contact the rise goes from 40 for an image value of 0 to 110 for 255, and 128 lands
// midway at 75. Without contact the image has no effect.
TEST(SensorSimAnalog, FingerLayer) {
  struct Case {
    uint8_t image;
    uint8_t contact;
    double rise;
  };
  const Case cases[] = {{255, 255, 110}, {0, 255, 40}, {255, 0, 0}, {128, 255, 75}};
  for (const Case& c : cases) {
    SensorSim sim;
    write_reg(sim, 36, 128);
    write_reg(sim, 28, 184);
    // The bare and the touched frame are rendered for the same slot, so the noise cancels and the
    // rise can be checked to 0.01.
    double bare = pixel_mean(sim.render_frame(1), 65);
    ASSERT_TRUE(sim.place_finger(std::vector<uint8_t>(4096, c.image), std::vector<uint8_t>(4096, c.contact)));
    EXPECT_NEAR(pixel_mean(sim.render_frame(1), 65) - bare, c.rise, 0.01) << int(c.image) << "/" << int(c.contact);
  }
  SensorSim sim;
  // Images of 48 x 48 do not fit Brine's 64 x 64 pixels. The refusal must leave the sensor without
  // a finger.
  EXPECT_FALSE(sim.place_finger(std::vector<uint8_t>(48 * 48), std::vector<uint8_t>(48 * 48)));
  EXPECT_FALSE(sim.finger_present());
}

// ------------------------------------------------------ synthetic touches

std::shared_ptr<const fpsynth::Master> master_of(uint64_t finger) {
  // The master is fetched through the cache directory and held by a shared pointer, the form in
  // which start_swipe takes it.
  return std::make_shared<fpsynth::Master>(
      fpsynth::cached_master(finger, fpsynth::class_of_finger(finger), fpsynth::default_cache_dir()));
}

TEST(SensorSimFinger, ImpressionIsTheFingerLayer) {
  const auto master = master_of(7);
  struct Case {
    Model model;
    const char* grid;
    bool fits;
  };
  // Tansy has no grid of its own here and takes a Sorrel touch. The last two cases pair a model
  // with a grid of another size and must be refused.
  const Case cases[] = {{Model::brine, "brine", true},   {Model::wisp, "wisp", true},
                        {Model::sorrel, "sorrel", true}, {Model::tansy, "sorrel", true},
                        {Model::quill, "quill", true},   {Model::brine, "wisp", false},
                        {Model::quill, "brine", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(fpsim::model_name(c.model)) + " with a " + c.grid + " touch");
    const fpsynth::Grid& grid = *fpsynth::grid_for_model(c.grid);
    // The touch is drawn from a fixed seed for finger 7, impression 3, so the same picture comes
    // out on each run.
    fpsynth::ImpressionParams touch = fpsynth::draw_impression(fpsynth::impression_seed(7, 3), grid);
    touch.full_contact = true;
    const fpsynth::Impression im = fpsynth::render_impression(*master, touch, grid);
    SensorSim sim(c.model);
    EXPECT_EQ(sim.place_impression(im), c.fits);
    EXPECT_EQ(sim.finger_present(), c.fits);
    if (!c.fits) continue;
    // The same as placing its ridge level and contact as images (without
    // Quill's dummy row).
    SensorSim reference(c.model);
    // The samples ahead of the first image row are skipped, because place_finger takes image rows
    // alone. The skip is rows x columns and is 0 for a grid whose image starts at row 0.
    const size_t skip = static_cast<size_t>(grid.first_image_row) * grid.cols;
    ASSERT_TRUE(reference.place_finger(std::vector<uint8_t>(im.level.begin() + skip, im.level.end()),
                                       std::vector<uint8_t>(im.contact.begin() + skip, im.contact.end())));
    EXPECT_EQ(sim.render_frame(2), reference.render_frame(2));
  }
}

TEST(SensorSimFinger, FullContactTouchLiftsTheFrameWellAbovePress) {
  SensorSim sim;
  write_reg(sim, 36, 128);
  write_reg(sim, 28, 184);
  const double bare = pixel_mean(sim.render_frame(1), 65);
  const fpsynth::Grid& grid = fpsim::synthetic_grid(Model::brine);
  fpsynth::ImpressionParams touch = fpsynth::draw_impression(fpsynth::impression_seed(7, 3), grid);
  touch.full_contact = true;
  ASSERT_TRUE(sim.place_impression(fpsynth::render_impression(*master_of(7), touch, grid)));
  const double rise = pixel_mean(sim.render_frame(1), 65) - bare;
  EXPECT_GT(rise, 32 + 20);  // the press bar is the dummy drift + 32
  // 110 is the rise of a solid ridge in full contact, as in FingerLayer. A real pattern also has
  // valleys, so its mean has to stay below that.
  EXPECT_LT(rise, 110);
}

// A swipe shows, at each frame read, what placing the touch moved by as many
// steps shows at that time slot.
TEST(SensorSimFinger, SwipeMovesByAStepPerFrameRead) {
  const auto master = master_of(7);
  const fpsynth::Grid& grid = fpsim::synthetic_grid(Model::brine);
  const fpsynth::ImpressionParams touch = fpsynth::draw_impression(fpsynth::impression_seed(7, 3), grid);
  const auto& info = fpsim::model_info(Model::brine);
  // The swiping sensor and each reference go through the same register writes, so a difference
  // between frames can come only from the finger's position.
  auto setup = [](SensorSim& s) {
    write_reg(s, 36, 128);
    write_reg(s, 28, 184);
    write_reg(s, 80, 1);
  };
  // Builds the expected frame on a new simulator, from a still touch shifted by 2 and -1 per step,
  // the same values start_swipe gets below. The shift replaces the one in the drawn touch, and
  // half steps are allowed. The caller passes the slot so that the noise matches too.
  auto placed = [&](double steps, uint32_t slot) {
    SensorSim reference;
    setup(reference);
    fpsynth::ImpressionParams p = touch;
    p.shift_x = 2.0 * steps;
    p.shift_y = -1.0 * steps;
    EXPECT_TRUE(reference.place_impression(fpsynth::render_impression(*master, p, grid)));
    return reference.render_frame(slot);
  };

  SensorSim sim;
  setup(sim);
  // The last argument limits the swipe to three frame reads, and the test makes exactly three. The
  // reads have to stay in this order, as each one moves the finger on.
  sim.start_swipe(master, touch, 2.0, -1.0, 3);
  EXPECT_TRUE(sim.finger_present());
  // Read 0, a whole frame: the touch as drawn.
  write_reg(sim, 56, 9);
  uint32_t slot = sim.next_slot();
  frame_transfer(sim, 0x78, 6144);
  EXPECT_EQ(sim.last_rows(), placed(0, slot));
  // Read 1 with n = 2: its two halves at successive times, 1 and 1.5 steps.
  write_reg(sim, 56, 17);
  slot = sim.next_slot();
  auto rx = frame_transfer(sim, 0x78, 6144);
  // The finger also moves within a read: the second half frame is half a step further on than the
  // first and belongs to the next slot.
  const std::vector<uint8_t> first = placed(1.0, slot), second = placed(1.5, slot + 1);
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(row_in(rx, info, i), row_of(first, 65, 2 * i)) << i;
    ASSERT_EQ(row_in(rx, info, 32 + i), row_of(second, 65, 2 * i)) << i;
  }
  // Makes sure the two halves differ at all; if they did not, the row checks above would hold even
  // for a finger that stood still.
  EXPECT_NE(first, second);
  // Read 2, the last one: 2 steps, then the finger lifts.
  write_reg(sim, 56, 9);
  slot = sim.next_slot();
  // The swipe is still running up to its last read, and that read must still show the finger
  // before it is lifted.
  EXPECT_TRUE(sim.swiping());
  frame_transfer(sim, 0x78, 6144);
  EXPECT_EQ(sim.last_rows(), placed(2.0, slot));
  EXPECT_FALSE(sim.swiping());
  EXPECT_FALSE(sim.finger_present());
}

TEST(SensorSimFinger, LiftingOrPlacingEndsASwipe) {
  const auto master = master_of(7);
  const fpsynth::Grid& grid = fpsim::synthetic_grid(Model::brine);
  const fpsynth::ImpressionParams touch = fpsynth::draw_impression(fpsynth::impression_seed(7, 3), grid);
  // Five ways to end a swipe, among them setting the model it already has. New calls that replace
  // or remove the finger belong in this list.
  const std::vector<std::function<void(SensorSim&)>> enders = {
      [](SensorSim& s) { s.lift_finger(); },
      [](SensorSim& s) { s.place_finger(std::vector<uint8_t>(4096, 9), std::vector<uint8_t>(4096, 255)); },
      [&](SensorSim& s) { s.place_impression(fpsynth::render_impression(*master, touch, grid)); },
      [](SensorSim& s) { s.set_model(Model::brine); },
      [](SensorSim& s) { s.restore_defaults(); },
  };
  for (size_t i = 0; i < enders.size(); ++i) {
    SensorSim sim;
    sim.start_swipe(master, touch, 3.0, 0.0);  // no end of its own
    for (int k = 0; k < 3; ++k) frame_transfer(sim, 0x78, 6144);
    // Three reads must not end the swipe, otherwise the check after the ender would prove nothing.
    ASSERT_TRUE(sim.swiping());
    enders[i](sim);
    EXPECT_FALSE(sim.swiping()) << i;
    // The frame is rendered for slot 9 before and after one more read. As the slot is fixed, a
    // difference would mean that the finger had moved.
    const std::vector<uint8_t> before = sim.render_frame(9);
    frame_transfer(sim, 0x78, 6144);
    EXPECT_EQ(sim.render_frame(9), before) << i;  // nothing moves any more
  }
}

TEST(SensorSimAnalog, PixelFaults) {
  SensorSim sim;
  write_reg(sim, 36, 128);
  fpsim::Faults f;
  f.dead_pixels = 10;
  f.dead_dummy_rows = {3, 31};
  f.saturated_test_pixels = 9;
  sim.set_faults(f);
  auto frame = sim.render_frame(0);
  int zeros = 0, saturated = 0;
  for (size_t i = 0; i < frame.size(); ++i) {
    // Column 0 is left out, so the two dead dummy rows do not add to the ten dead pixels. At level
    // 128 a working pixel does not reach 0, which makes 0 a usable mark for a dead one.
    zeros += i % 65 != 0 && frame[i] == 0;
    saturated += frame[i] == 255;
  }
  EXPECT_EQ(zeros, 10);
  EXPECT_EQ(saturated, 0);  // only the step-16 test frame has hot pixels
  // Row r's dummy byte is at r x 65. Row 4 is checked as a neighbour, to show that the fault stays
  // on the rows named.
  EXPECT_EQ(frame[3 * 65], 0);
  EXPECT_EQ(frame[31 * 65], 0);
  EXPECT_NE(frame[4 * 65], 0);

  write_reg(sim, 80, 1);
  // 129 is step 16 in Brine's encoding, 16 x 8 + 1, which selects the test frame.
  write_reg(sim, 56, 129);
  auto rx = frame_transfer(sim, 0x78, 6144);
  int hot = 0;
  // The first four rows of the test frame are frame rows 0, 16, 32 and 48. The search starts one
  // byte in, to pass over the dummy.
  for (int i = 0; i < 4; ++i) {
    auto row = row_in(rx, fpsim::model_info(Model::brine), i);
    hot += static_cast<int>(std::count(row.begin() + 1, row.end(), 255));
  }
  EXPECT_EQ(hot, 9);
  // At level 0 they still read hot_pixel - 256.
  write_reg(sim, 36, 0);
  rx = frame_transfer(sim, 0x78, 6144);
  auto row = row_in(rx, fpsim::model_info(Model::brine), 0);
  // The hot pixel's value is 400 at level 128, which is cut to 255 in the byte. Going down to
  // level 0 takes off 256 and leaves 144, still the brightest in the row.
  EXPECT_EQ(*std::max_element(row.begin() + 1, row.end()), 144);
}

// ---------------------------------------------------------- pictures

// A PGM of any maximum value M, which other programs write, gives its
// pixels scaled to 8 bits (v x 255 / M, rounded to the nearest); a refusal
// names its cause.
TEST(FpsimPictures, AnyMaximumValueIsScaledTo8Bits) {
  testing_support::TempDir dir;
  // 16 x 16 samples v(i) below M, as one or two bytes (the most significant
  // first), and the 8-bit pixels expected of them.
  auto picture = [](long max, std::string* file, std::vector<uint8_t>* pixels) {
    *file = "P5\n# a finger\n16 16\n" + std::to_string(max) + "\n";
    pixels->clear();
    for (long i = 0; i < 256; ++i) {
      // Spreads 256 samples over the allowed range without going above the maximum. For 65535 the
      // factor 257 makes the last one 255 x 257 = 65535; for 200 the ramp starts again at 0 after
      // 200.
      const long v = max == 65535 ? i * 257 : i % (max + 1);
      if (max > 255) *file += static_cast<char>(v >> 8);
      *file += static_cast<char>(v & 0xFF);
      // lround takes halves away from zero: sample 100 of a maximum of 200 is 127.5 and becomes
      // 128. A reader that cuts off the fraction would fail here.
      pixels->push_back(static_cast<uint8_t>(std::lround(v * 255.0 / max)));
    }
  };
  std::string at[5];
  std::vector<uint8_t> pixels[5];
  const long maxima[5] = {255, 200, 51, 1, 65535};
  for (int k = 0; k < 5; ++k) picture(maxima[k], &at[k], &pixels[k]);
  // The last 256 bytes of the first picture are the plain ramp 0 to 255. Put under another header
  // it makes the refused files: with a maximum of 200 the first sample too large is 201, and with
  // 1000 it is half of the 512 bytes needed.
  const std::string ramp255 = at[0].substr(at[0].size() - 256);
  const struct {
    const char* name;
    std::string file;
    std::vector<uint8_t> pixels;  // empty: refused
    std::string error_part;
  } cases[] = {
      {"maximum value 255", at[0], pixels[0], ""},
      {"maximum value 200", at[1], pixels[1], ""},
      {"maximum value 51", at[2], pixels[2], ""},
      {"maximum value 1", at[3], pixels[3], ""},
      {"maximum value 65535", at[4], pixels[4], ""},
      {"maximum value 0", "P5\n16 16\n0\n" + ramp255, {}, "PGM's maximum value 0 is not 1 to 65535"},
      {"maximum value 65536", "P5\n16 16\n65536\n" + ramp255 + ramp255, {},
       "PGM's maximum value 65536 is not 1 to 65535"},
      {"a sample above the maximum value", "P5\n16 16\n200\n" + ramp255, {},
       "PGM sample 201 above its maximum value 200"},
      {"two-byte samples cut short", "P5\n16 16\n1000\n" + ramp255, {}, "image data cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(testing_support::write_file(dir / "in.pgm", c.file));
    int rows = 0, cols = 0;
    std::vector<uint8_t> got;
    std::string error;
    const bool ok = fpsim::read_pgm(dir / "in.pgm", &rows, &cols, &got, &error);
    // An empty pixel list marks a file that must be refused, so an accepted case always needs
    // pixels here.
    if (!c.pixels.empty()) {
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(16, rows);
      EXPECT_EQ(16, cols);
      EXPECT_EQ(c.pixels, got);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(std::string::npos, error.find(c.error_part)) << error;
    }
  }
}

// ---------------------------------------------------------- line commands

TEST(FpsimCommands, Table) {
  testing_support::TempDir dir;
  std::string image(64 * 64, '\xFF');
  ASSERT_TRUE(testing_support::write_file(dir / "finger.pgm", "P5\n# a finger\n64 64\n255\n" + image));
  // Names a line splits unless they are quoted.
  ASSERT_TRUE(testing_support::write_file(dir / "my finger.pgm", "P5\n64 64\n255\n" + image));
  // The name on disk is q"b\s.pgm. Inside a quoted argument the command line has to escape both
  // the quote and the backslash, while an unquoted argument takes them literally.
  ASSERT_TRUE(testing_support::write_file(dir / "q\"b\\s.pgm", "P5\n64 64\n255\n" + image));
  ASSERT_TRUE(testing_support::write_file(dir / "small.pgm", "P5\n48 48\n255\n" + std::string(48 * 48, 'x')));
  // The header promises 64 x 64 = 4096 bytes but 100 follow.
  ASSERT_TRUE(testing_support::write_file(dir / "short.pgm", "P5\n64 64\n255\n" + std::string(100, 'x')));
  ASSERT_TRUE(testing_support::write_file(dir / "text.pgm", "P2\n2 2\n255\n1 2 3 4\n"));
  ASSERT_TRUE(testing_support::write_file(dir / "empty.pgm", ""));
  // Opening a FIFO for reading normally waits for a writer, and there is none here. The place
  // command has to refuse it without hanging the test.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string line;
    bool ok;
    std::string error_part;
  };
  // The lines run in order on one simulator, so their order matters: the model goes back to brine
  // before the 64 x 64 pictures are placed, and fault clear comes after the faults it has to undo.
  // Error parts are matched as substrings, so the wording around them may change.
  const Case cases[] = {
      {"help", true, ""},
      {"model wisp", true, ""},
      {"model brine", true, ""},
      {"model nothing", false, "model needs"},
      {"place " + (dir / "finger.pgm"), true, ""},
      {"place " + (dir / "finger.pgm") + " " + (dir / "finger.pgm"), true, ""},
      {"place " + (dir / "small.pgm"), false, "does not fit"},
      {"place " + (dir / "short.pgm"), false, "cut short"},
      {"place " + (dir / "text.pgm"), false, "not a binary PGM"},
      {"place " + (dir / "missing.pgm"), false, "cannot read"},
      {"place " + dir.path(), false, dir.path() + ": is a folder, not a file"},
      {"place " + (dir / "empty.pgm"), false, "empty"},
      {"place /dev/zero", false, "/dev/zero: more than 33558528 bytes, larger than any PGM image can be"},
      {"place " + (dir / "fifo"), false, "(a FIFO or a socket)"},
      {"place \"" + (dir / "my finger.pgm") + "\"", true, ""},
      {"place \"" + (dir / "my finger.pgm") + "\"\t \"" + (dir / "my finger.pgm") + "\"", true, ""},
      {"place \"" + (dir / "q\\\"b\\\\s.pgm") + "\"", true, ""},
      {"place " + (dir / "q\"b\\s.pgm"), true, ""},  // unquoted: taken as it is
      {"place " + (dir / "my finger.pgm"), false, dir / "my: "},  // unquoted: split at the blank
      {"place \"" + (dir / "my finger.pgm"), false, "a double quote is not closed"},
      {"place \"" + (dir / "my finger.pgm") + "\"s", false, "a quoted name goes on after its closing double quote"},
      // An empty quoted name is said as one, not as a file that cannot be read.
      {"place \"\"", false, "place: \"\" is an empty name, no IMAGE.pgm"},
      {"place " + (dir / "finger.pgm") + " \"\"", false, "place: \"\" is an empty name, no MASK.pgm"},
      {"finger 7 3", true, ""},
      {"finger 7 3 full", true, ""},
      {"finger 7", false, "finger needs"},
      {"finger 7 3 half", false, "finger needs"},
      {"finger -7 3", false, "finger needs"},
      {"finger seven 3", false, "finger needs"},
      {"swipe 7 3 3 0", true, ""},
      {"swipe 7 3 -2.5 1 12", true, ""},
      {"swipe 7 3 3", false, "swipe needs"},
      {"swipe 7 3 x 0", false, "swipe needs"},
      {"swipe 7 3 3 nan", false, "swipe needs"},
      {"swipe 7 3 3 0 -1", false, "swipe needs"},
      {"swipe 7 3 3 0 5 6", false, "swipe needs"},
      {"lift", true, ""},
      {"temperature 25", false, "30..200"},
      {"temperature 120", true, ""},
      {"temperature 12x", false, "30..200"},
      {"noise 0", true, ""},
      {"noise 51", false, "0..50"},
      {"ready-after 3", true, ""},
      {"detect-count 0x20", true, ""},
      {"variant 68", true, ""},
      {"variant 256", false, "0..255"},
      {"fault never-ready", true, ""},
      {"fault readback all", true, ""},
      {"fault readback 300", false, "register"},
      {"fault dead-pixels 65", true, ""},
      {"fault dead-dummy-rows 0,1,31", true, ""},
      {"fault dead-dummy-rows 0,,1", false, "rows like"},
      {"fault temperature-byte 25", true, ""},
      {"fault saturated-test 9", true, ""},
      {"fault interrupt stuck", true, ""},
      {"fault interrupt loud", false, "silent, stuck or normal"},
      {"fault melt", false, "unknown fault"},
      {"fault clear", true, ""},
      {"trace", true, ""},
      {"trace clear", true, ""},
      {"report 5", false, "no report 5"},
      {"report 4", false, "1, 3, 5 or 7"},
      {"", false, "empty command"},
      {"frobnicate", false, "unknown command"},
  };
  SensorSim sim;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> lines;
    std::string error;
    EXPECT_EQ(fpsim::run_command(sim, c.line, &lines, &error), c.ok);
    if (!c.ok) {
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
  }
  // An earlier line set 65 dead pixels, so 0 here shows that fault clear really took effect.
  EXPECT_EQ(sim.faults().dead_pixels, 0);
}

// The table above checks what is accepted and refused; this test checks that an accepted line
// changes the simulator's state. The settings pass a null pointer for the output lines, while
// trace and report need a real one.
TEST(FpsimCommands, SettingsReachTheSimulator) {
  SensorSim sim;
  std::vector<std::string> lines;
  std::string error;
  ASSERT_TRUE(fpsim::run_command(sim, "fault dead-dummy-rows 0,1,31", nullptr, &error));
  EXPECT_EQ(sim.faults().dead_dummy_rows, (std::set<int>{0, 1, 31}));
  ASSERT_TRUE(fpsim::run_command(sim, "fault temperature-byte 25", nullptr, &error));
  EXPECT_EQ(sim.faults().temperature_byte, 25);
  ASSERT_TRUE(fpsim::run_command(sim, "model quill", nullptr, &error));
  EXPECT_EQ(sim.model(), Model::quill);
  EXPECT_EQ(sim.faults().temperature_byte, 25);  // faults outlive a model change

  ASSERT_TRUE(fpsim::run_command(sim, "finger 7 3 full", nullptr, &error));
  EXPECT_TRUE(sim.finger_present());
  EXPECT_FALSE(sim.swiping());
  // The swipe takes the place of the touch set just before, without a lift in between.
  ASSERT_TRUE(fpsim::run_command(sim, "swipe 7 3 0 3 4", nullptr, &error));
  EXPECT_TRUE(sim.swiping());
  ASSERT_TRUE(fpsim::run_command(sim, "lift", nullptr, &error));
  EXPECT_FALSE(sim.finger_present());
  // Empties the trace so that the one transfer below is entry 0, as the expected text requires.
  sim.clear_trace();

  transfer(sim, {0x8C, 0xFF, 0xFF, 0xFF});
  ASSERT_TRUE(fpsim::run_command(sim, "trace", &lines, &error));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "0 command 0x8c");

  const uint8_t record[] = {0x10, 0x00};
  sim.report(7, record, 2);
  // The vector still holds the trace line, which would spoil the comparison with the report.
  lines.clear();
  ASSERT_TRUE(fpsim::run_command(sim, "report 7", &lines, &error));
  // The command prints the record as hex without blanks, unlike the log line in ReportsAreKept,
  // which separates the bytes.
  EXPECT_EQ(lines, std::vector<std::string>{"1000"});
}

}  // namespace
