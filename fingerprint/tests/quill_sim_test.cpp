// The simulated sensor as the Quill chip: which rows a read delivers, the
// documented transfer functions of its analog side, and its faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>

#include "fingerprint/tests/sim_spi.h"
#include "fingerprint/sim/fpsim_control.h"
#include "fingerprint/sim/sensor_sim.h"

namespace {

using fpsim::Model;
using fpsim::SensorSim;
using fpsim::SpiEvent;
using sim_spi::frame_transfer;
using sim_spi::quill_frame_at;
using sim_spi::transfer;
using sim_spi::unpack12;
using sim_spi::write_reg;

// Register writes go out one at a time in list order, each pair being register then value, so a
// test can list the setup registers first and the ones it varies last.
void write_regs(SensorSim& sim, const std::vector<std::pair<uint8_t, uint8_t>>& regs) {
  for (const auto& [r, v] : regs) write_reg(sim, r, v);
}

// One 0x74 read of `length` bytes: the rows of the reply, unpacked.
std::vector<std::vector<int>> read_rows(SensorSim& sim, size_t length, int rows) {
  const std::vector<uint8_t> rx = frame_transfer(sim, 0x74, length);
  std::vector<std::vector<int>> out;
  // 88 samples of 12 bits take 132 bytes. Rows start 141 bytes apart, so 9 bytes between them are
  // skipped. Row 0 starts at byte 149, and row 88, the last of a whole frame, ends at 149 + 141 x
  // 88 + 132 = 12689, inside the 13312 bytes read.
  for (int r = 0; r < rows; ++r) out.push_back(unpack12(rx.data() + 149 + 141 * r, 88));
  return out;
}

// A frame is stored row by row with 88 samples each, so row 88 covers samples 7744 to 7831. The
// row must be from 0 to 88, as nothing checks it.
std::vector<int> row_of(const std::vector<int>& frame, int row) {
  return std::vector<int>(frame.begin() + 88 * row, frame.begin() + 88 * (row + 1));
}

// The 140 bytes are 8 leading bytes, which are skipped, and 132 bytes that hold 88 samples of 12
// bits.
std::vector<int> raw_line(SensorSim& sim) {
  const std::vector<uint8_t> rx = frame_transfer(sim, 0x70, 140);
  return unpack12(rx.data() + 8, 88);
}

// The count is split over two registers, 88 for the low byte and 92 for the high one. Each reply
// carries its value in byte 2. A count of 1234 arrives as 210 and 4, since 210 + 256 x 4 = 1234.
int counter(SensorSim& sim) {
  const int low = transfer(sim, {88, 0x00, 0xFF, 0xFF})[2];
  const int high = transfer(sim, {92, 0x00, 0xFF, 0xFF})[2];
  return low + 256 * high;
}

TEST(QuillSimRows, ByRegisters) {
  struct Case {
    const char* name;
    uint8_t reg56, reg80, reg48;
    size_t length;
    std::vector<int> rows;  // sensor row of each delivered row
    int second_slot_from;   // rows from here come from the next time slot; -1: none
  };
  // The dummy row 0 followed by the 88 pixel rows.
  std::vector<int> in_order(89);
  std::iota(in_order.begin(), in_order.end(), 0);
  // Row 0 and then the even rows 2 to 88, 45 rows in all.
  std::vector<int> start{0};
  for (int r = 2; r <= 88; r += 2) start.push_back(r);
  // The 44 even rows twice over, without row 0. The second pass starts at delivered row 44, which
  // is where the later time slot begins.
  std::vector<int> halves;
  for (int k = 0; k < 2; ++k) {
    for (int h = 0; h < 44; ++h) halves.push_back(2 * h + 2);
  }
  const Case cases[] = {
      {"whole frame", 1, 0, 0, 13312, in_order, -1},
      {"calibration read", 1, 1, 0, 13312, in_order, -1},
      {"navigation start", 2, 0, 0, 7168, start, -1},
      {"navigation halves", 2, 2, 2, 13312, halves, 44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SensorSim sim(Model::quill);
    write_regs(sim, {{40, 47}, {20, 34}, {56, c.reg56}, {80, c.reg80}, {48, c.reg48}});
    // The slot is noted before the read, because the read moves the simulator on to the next one.
    const uint32_t slot = sim.next_slot();
    const auto rows = read_rows(sim, c.length, static_cast<int>(c.rows.size()));
    EXPECT_EQ(sim.trace().back().rows, static_cast<int>(c.rows.size()));
    // Rendering a frame for comparison leaves the slot counter alone, which the last check of the
    // loop depends on.
    const std::vector<int> first = quill_frame_at(sim, slot);
    const std::vector<int> second = quill_frame_at(sim, slot + 1);
    for (size_t i = 0; i < c.rows.size(); ++i) {
      // The test for -1 comes first, so a case without a second slot compares every row with the
      // first frame.
      const bool later = c.second_slot_from >= 0 && static_cast<int>(i) >= c.second_slot_from;
      ASSERT_EQ(rows[i], row_of(later ? second : first, c.rows[i])) << i;
    }
    EXPECT_EQ(sim.next_slot(), slot + (c.second_slot_from >= 0 ? 2u : 1u));
  }
}

TEST(QuillSimAnalog, DriveSelectAndCeiling) {
  struct Case {
    const char* name;
    uint8_t select, reg80, reg40;
    double pixel_mean;
    bool saturated;  // some sample reads K = (reg40 + 1) x 16
  };
  // At the same select, the calibration read has twice the mean of the capture read, 748 against
  // 374. The ceiling is 48 x 16 = 768 for register 40 at 47, and 23 x 16 = 368 for 22.
  const Case cases[] = {
      {"calibration read at select 0", 0, 1, 47, 204, false},
      {"calibration read at the documented select", fpsim::kQuillRefDrvSel, 1, 47, 748, false},
      {"calibration read one above", fpsim::kQuillRefDrvSel + 1, 1, 47, 764, true},
      {"capture read at the documented select", fpsim::kQuillRefDrvSel, 0, 47, 374, false},
      {"a lower ceiling", fpsim::kQuillRefDrvSel, 0, 22, 368, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SensorSim sim(Model::quill);
    write_regs(sim, {{40, c.reg40}, {20, c.select}, {80, c.reg80}});
    const std::vector<int> f = quill_frame_at(sim, 3);
    const int k = (c.reg40 + 1) * 16;
    double sum = 0;
    // The sum starts at sample 88 to leave out the dummy row, so it is divided by 88 x 88 and not
    // by 89 x 88.
    for (int i = 88; i < 89 * 88; ++i) sum += f[i];
    // The mean is compared only where no sample is clipped. In the saturated cases the table's
    // mean takes no part in any check.
    if (!c.saturated) {
      EXPECT_NEAR(sum / (88 * 88), c.pixel_mean, 0.5);
    }
    EXPECT_EQ(std::count(f.begin(), f.end(), k) > 0, c.saturated);
    EXPECT_LE(*std::max_element(f.begin(), f.end()), k);
    // At select 0 the calibration read has no sample below 100.
    if (c.select == 0) {
      EXPECT_EQ(std::count_if(f.begin(), f.begin() + 7744, [](int v) { return v < 100; }), 0);
    }
  }
}

TEST(QuillSimAnalog, RawLines) {
  SensorSim sim(Model::quill);
  // The drive-reference line falls as register 24 rises.
  for (int v : {0, 100, 255}) {
    write_reg(sim, 24, static_cast<uint8_t>(v));
    const std::vector<int> line = raw_line(sim);
    // Each of the 88 samples averages 1023 - 2v. For v = 100 that is 823, which makes a sum of
    // 72424.
    EXPECT_EQ(std::accumulate(line.begin(), line.end(), 0), 88 * (1023 - 2 * v)) << v;
  }
  // The calibration line: sample 87 - j on once byte j reaches its
  // threshold.
  write_reg(sim, 80, 44);
  // The block is the command 0x78, 88 calibration bytes and one closing 0xFF.
  std::vector<uint8_t> block(90, 0xFF);
  block[0] = 0x78;
  const fpsim::AnalogParams a = sim.analog();
  // Even bytes sit exactly on their threshold and odd ones a single step below, so the check finds
  // a threshold that is off by one in either direction.
  for (int j = 0; j < 88; ++j) block[1 + j] = static_cast<uint8_t>(fpsim::quill_cali_threshold(a, j) - (j % 2));
  transfer(sim, block);
  const std::vector<int> line = raw_line(sim);
  // Bytes and samples run in opposite directions: byte 0 turns sample 87 on to 500, and byte 1,
  // one too low, leaves sample 86 at 0.
  for (int j = 0; j < 88; ++j) EXPECT_EQ(line[87 - j], j % 2 ? 0 : 500) << j;
}

TEST(QuillSimAnalog, TestPatternAndTestCharge) {
  SensorSim sim(Model::quill);
  // 244 is 240 with the bit of value 4 added, and that bit turns the test pattern on. Writing 240
  // further down turns it off again.
  write_regs(sim, {{40, 47}, {16, 244}});
  std::vector<int> f = quill_frame_at(sim, 0);
  // The first, a middle and the last row show that the pattern depends on the column alone. It
  // runs from 680 to 767, one below the ceiling of 768.
  for (int r : {0, 44, 88}) {
    for (int c = 0; c < 88; ++c) ASSERT_EQ(f[88 * r + c], 680 + c);
  }
  write_reg(sim, 16, 240);
  const std::vector<int> a = quill_frame_at(sim, 5);
  write_reg(sim, 28, 116);
  // At 116 the test charge has no effect yet, so the frame must match the one taken before
  // register 28 was written.
  EXPECT_EQ(quill_frame_at(sim, 5), a);
  write_reg(sim, 28, 127);
  const std::vector<int> b = quill_frame_at(sim, 5);
  // At 127 each sample moves a quarter of its distance to the ceiling of 768: a sample of 368
  // would rise by 100. Slot 5 is rendered every time, so register 28 is the only thing that
  // changed.
  for (int i : {0, 100, 4000, 7831}) EXPECT_EQ(b[i] - a[i], (768 - a[i]) / 4) << i;
  // The reset command clears the test charge.
  transfer(sim, {0x8C, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(sim.register_value(28), 0);
}

TEST(QuillSimAnalog, DummyRowFollowsTheTemperature) {
  SensorSim sim(Model::quill);
  write_regs(sim, {{40, 47}, {20, 34}});
  // This row is taken before any temperature is set, so it stands for the simulator's starting
  // temperature.
  const std::vector<int> at_100 = row_of(quill_frame_at(sim, 1), 0);
  sim.set_temperature(110);
  const std::vector<int> at_110 = row_of(quill_frame_at(sim, 1), 0);
  // Tilted: the right end rises, the left end falls.
  EXPECT_GT(at_110[87] - at_100[87], 20);
  EXPECT_LT(at_110[0] - at_100[0], -20);
}

TEST(QuillSimAnalog, DetectCounter) {
  SensorSim sim(Model::quill);
  struct Case {
    uint8_t select;
    bool finger;
    int count;
  };
  // A finger adds 180 to the 214 counted at select 34, and at select 200 the count is down to 0.
  const Case cases[] = {{80, false, 30}, {34, false, 214}, {37, false, 202}, {34, true, 214 + 180}, {200, false, 0}};
  const std::vector<uint8_t> full(88 * 88, 255);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.select) + (c.finger ? " with a finger" : ""));
    write_reg(sim, 20, c.select);
    if (c.finger) {
      ASSERT_TRUE(sim.place_finger(full, full));
    } else {
      // The simulator is shared by all cases, so the finger from the case before has to be lifted
      // explicitly.
      sim.lift_finger();
    }
    EXPECT_EQ(counter(sim), c.count);
  }
  // The interrupt: a finger lifts the counter over the 12-bit paraN.
  sim.lift_finger();
  // Select 37 counts 202 without a finger, which is below 256, so the interrupt bit 0x08 must stay
  // clear until the finger is placed.
  write_regs(sim, {{20, 37}, {64, 0x00}, {72, 0x10}});  // paraN 0x100 = 256
  transfer(sim, {0x84, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(transfer(sim, {0x60, 0x00, 0xFF, 0xFF})[3] & 0x08, 0);
  ASSERT_TRUE(sim.place_finger(full, full));
  EXPECT_EQ(transfer(sim, {0x60, 0x00, 0xFF, 0xFF})[3] & 0x08, 0x08);
}

TEST(QuillSimFaults, Table) {
  struct Case {
    const char* command;
    std::function<void(SensorSim&)> check;
  };
  const Case cases[] = {
      {"fault samples 4095 100 3",
       [](SensorSim& sim) {
         const std::vector<int> f = quill_frame_at(sim, 0);
         // Three samples starting at index 100 are forced, so 102 is the last one and 103 keeps
         // its own value. The 4095 asked for still ends at the ceiling of 768.
         EXPECT_EQ(f[100], 768);
         EXPECT_EQ(f[102], 768);
         EXPECT_NE(f[103], 768);
       }},
      {"fault samples 0 5 1",
       [](SensorSim& sim) {
         write_reg(sim, 28, 127);  // no charge either
         EXPECT_EQ(quill_frame_at(sim, 0)[5], 0);
       }},
      {"fault pattern-errors 3,700",
       [](SensorSim& sim) {
         write_reg(sim, 16, 4);
         const std::vector<int> f = quill_frame_at(sim, 0);
         // Each listed sample reads one below the pattern. Index 700 is column 700 - 7 x 88 = 84,
         // so it gives 763 instead of 764.
         EXPECT_EQ(f[3], 680 + 3 - 1);
         EXPECT_EQ(f[700], 680 + 700 % 88 - 1);
         EXPECT_EQ(f[701], 680 + 701 % 88);
       }},
      {"fault stuck-count 1234",
       [](SensorSim& sim) {
         write_reg(sim, 20, 0);
         EXPECT_EQ(counter(sim), 1234);
         write_reg(sim, 20, 99);
         EXPECT_EQ(counter(sim), 1234);
       }},
      {"fault reset-limit 1",
       [](SensorSim& sim) {
         // Sends a command and returns what register 0 then reads, taken from byte 2 of the reply.
         auto status_after = [&](uint8_t command) {
           transfer(sim, {command, 0xFF, 0xFF, 0xFF});
           return transfer(sim, {0, 0x00, 0xFF, 0xFF})[2];
         };
         // With a limit of 1, the first reset is still answered. From the second on the status
         // stays 0, for the command 0x88 as well.
         EXPECT_NE(status_after(0x8C), 0x00);
         EXPECT_EQ(status_after(0x8C), 0x00);
         EXPECT_EQ(status_after(0x88), 0x00);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Every case gets a new simulator, so one fault cannot leak into the next.
    SensorSim sim(Model::quill);
    write_regs(sim, {{40, 47}, {20, 34}});
    std::string error;
    ASSERT_TRUE(fpsim::run_command(sim, c.command, nullptr, &error)) << error;
    c.check(sim);
  }
  // The first three break a range: 7832 is one past the last sample, 4096 does not fit in 12 bits,
  // and 7800 + 40 runs past the end of the frame. The others lack an argument or have one that is
  // negative or not a number.
  for (const char* bad : {"fault samples 1 7832 1", "fault samples 4096 0 1", "fault samples 1 7800 40",
                          "fault pattern-errors", "fault stuck-count -1", "fault reset-limit x"}) {
    SensorSim sim(Model::quill);
    std::string error;
    EXPECT_FALSE(fpsim::run_command(sim, bad, nullptr, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
