// Register access, modes, identification, shared buffers and frame
// statistics of the chip layer, on the simulated sensor.
#include <gtest/gtest.h>
#include <tee/heap.h>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/tests/sim_fixture.h"

namespace {

using fpsim::Model;
using fpsim::SpiEvent;

class SensorAccessTest : public SimTest {};

// ------------------------------------------------------------------ modes

TEST_F(SensorAccessTest, NeverReadyCaptureModeGivesUpAfterTenCycles) {
  fpsim::Faults f;
  f.never_ready = true;
  sim_.set_faults(f);
  // Mode 2 sends 0x88 and polls register 0 up to three times, and repeats that for ten cycles.
  // This makes the 10 commands and 30 reads below, with 600 ms of sleep, or 60 ms a cycle.
  EXPECT_EQ(sensor_set_mode(2), FP_ERR_NOT_READY);
  EXPECT_EQ(count(SpiEvent::command, 0x88), 10u);
  // The total equals the count of 0x88, so no other command, such as a reset, is sent between the
  // tries.
  EXPECT_EQ(count(SpiEvent::command), 10u);
  EXPECT_EQ(reads_of(0), 30u);
  EXPECT_EQ(virtual_ms(), 600u);
  // The log line is matched in two pieces, because the text between the brackets after the
  // function name is not part of the check.
  EXPECT_EQ(log_count("[GLENVARROW][sensor_set_mode]["), 1u);
  EXPECT_EQ(log_count("]read product code failed\n"), 1u);
}

TEST_F(SensorAccessTest, IdleAndDetectModesSendOneCommandAndReadNothing) {
  const std::pair<int, uint8_t> cases[] = {{0, 0x80}, {1, 0x84}};
  for (const auto& [mode, command] : cases) {
    SCOPED_TRACE(mode);
    // The trace is emptied for each mode, so the single event found belongs to this call.
    sim_.clear_trace();
    EXPECT_EQ(sensor_set_mode(mode), 0);
    auto t = trace();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].kind, SpiEvent::command);
    EXPECT_EQ(t[0].code, command);
  }
  // The virtual clock has not moved, which shows that these modes neither sleep nor poll.
  EXPECT_EQ(virtual_ms(), 0u);
}

TEST_F(SensorAccessTest, ModeOutOfRangeSendsNothing) {
  // The valid modes are 0 to 3. The values tried are the first one past the end, a negative one
  // and a larger one.
  for (int mode : {4, -1, 7}) {
    EXPECT_EQ(sensor_set_mode(mode), FP_ERR_MODE) << mode;
  }
  // The range check comes before any transfer, so a bad mode leaves the chip in the state it was
  // in.
  EXPECT_TRUE(trace().empty());
}

TEST_F(SensorAccessTest, ModeWaitsForEitherReadyStatus) {
  // Brine reports 0x45 while capturing and 0x41 after a reset; the Sorrel
  // types the other way round. Both count as ready.
  struct Case {
    Model model;
    int mode;
    // Number of status polls that still find the chip busy before one finds it ready.
    int ready_after;
    size_t sends;
    size_t polls;
    uint8_t status;
  };
  // A command is sent again after every three failed polls, so sends are ready_after / 3 + 1 and
  // polls are ready_after + 1. Ready after 3 takes 2 sends and 4 polls. Ready after 29 succeeds on
  // the 30th poll of the 10th send, the last chance before the call gives up.
  const Case cases[] = {
      {Model::brine, 2, 0, 1, 1, 0x45}, {Model::brine, 3, 0, 1, 1, 0x41}, {Model::sorrel, 2, 0, 1, 1, 0x41},
      {Model::tansy, 3, 0, 1, 1, 0x45}, {Model::brine, 2, 2, 1, 3, 0x45}, {Model::brine, 3, 3, 2, 4, 0x41},
      {Model::wisp, 2, 29, 10, 30, 0x45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(fpsim::model_name(c.model)) + " mode " + std::to_string(c.mode) + " ready after " +
                 std::to_string(c.ready_after));
    sim_.set_model(c.model);
    sim_.set_ready_after(c.ready_after);
    sim_.clear_trace();
    EXPECT_EQ(sensor_set_mode(c.mode), 0);
    EXPECT_EQ(count(SpiEvent::command), c.sends);
    EXPECT_EQ(reads_of(0), c.polls);
    auto ops = fpsim::register_ops(trace());
    ASSERT_FALSE(ops.empty());
    // The last register access is the poll that ended the wait, so its value is the status that
    // was accepted.
    EXPECT_EQ(ops.back().value, c.status);
  }
}

// ------------------------------------------------------- register access

TEST_F(SensorAccessTest, RegisterReadWritesTheValueBack) {
  EXPECT_EQ(sensor_set_register(0x20, 0x33), 0);
  uint8_t v = 0;
  EXPECT_EQ(sensor_get_register(0x20, &v), 0);
  EXPECT_EQ(v, 0x33);
  EXPECT_EQ(sim_.register_value(0x20), 0x33);
  auto t = trace();
  // One event comes from the write. The other two come from the read, which first fetches the
  // value and then sends it back to the chip, so that a transfer error can be noticed.
  ASSERT_EQ(t.size(), 3u);
  // The first transfer of a read sends 0x00 in the value position, and the second sends the value
  // just received.
  EXPECT_EQ(t[1].value, 0x00);
  EXPECT_EQ(t[2].value, 0x33);
  EXPECT_TRUE(t[2].readback);
}

TEST_F(SensorAccessTest, ReadBackMismatchLeavesTheByte) {
  fpsim::Faults f;
  // The fault hits the read-back of register 0x20 only.
  f.readback_register = 0x20;
  sim_.set_faults(f);
  sensor_set_register(0x20, 0x33);
  // The starting value differs from the 0x33 written, so it shows whether the call touched the
  // byte. A caller must look at the result before using the byte, since on failure it still holds
  // whatever was there.
  uint8_t v = 0x5A;
  EXPECT_EQ(sensor_get_register(0x20, &v), FP_ERR_READBACK);
  EXPECT_EQ(v, 0x5A);
  EXPECT_EQ(log_count("[GLENVARROW][sensor_get_register]["), 1u);
  EXPECT_EQ(log_count("]: ******set register failed******\n"), 1u);
}

TEST_F(SensorAccessTest, TwoByteCommandAndBlocks) {
  sim_.set_model(Model::quill);
  ASSERT_EQ(init_sensor_buffer(), 0);
  EXPECT_EQ(sensor_send_command(0x98, 3), 0);
  uint8_t cali[88];
  for (int i = 0; i < 88; ++i) cali[i] = static_cast<uint8_t>(i);
  // The 88 bytes go out as a transfer of 90, which has room for the command byte in front and one
  // more byte besides.
  sensor_write_block(0x78, cali, 88);
  uint8_t line[140];
  // The buffer is filled with 0xAA beforehand, so samples that never arrived would leave the whole
  // range unchanged and fail the last check.
  memset(line, 0xAA, sizeof(line));
  sensor_read_block(line, 140);
  auto t = trace();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].kind, SpiEvent::two_byte);
  EXPECT_EQ(t[0].code, 0x98);
  EXPECT_EQ(t[0].value, 3);
  EXPECT_EQ(t[1].kind, SpiEvent::block_write);
  EXPECT_EQ(t[1].length, 90u);
  EXPECT_EQ(t[2].kind, SpiEvent::block_read);
  EXPECT_EQ(t[2].code, 0x70);
  EXPECT_EQ(t[2].length, 140u);
  // The raw line's samples arrive from byte 8.
  EXPECT_NE(std::vector<uint8_t>(line + 8, line + 140), std::vector<uint8_t>(132, 0xAA));
}

// --------------------------------------------------------- identification

TEST_F(SensorAccessTest, ProductIdOfEveryModel) {
  const std::pair<Model, int> cases[] = {{Model::brine, 0x52},
                                         {Model::wisp, 0x41},
                                         {Model::quill, 0x73},
                                         {Model::sorrel, 0x24},
                                         {Model::tansy, 0x34}};
  for (const auto& [model, id] : cases) {
    SCOPED_TRACE(fpsim::model_name(model));
    sim_.set_model(model);
    sim_.clear_trace();
    EXPECT_EQ(sensor_read_product_id(), id);
    auto t = trace();
    // Only a lower bound is checked, as the number of status polls between the reset and the id
    // read is not the point here. The two ends of the trace are what matter.
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[0].kind, SpiEvent::command);
    EXPECT_EQ(t[0].code, 0x8C);
    // The id is read from register 4 with the checked register read, so the trace ends with the
    // fetch and its read-back.
    EXPECT_EQ(t[t.size() - 2].code, 4);
    EXPECT_EQ(t.back().code, 4);
    EXPECT_TRUE(t.back().readback);
  }
  // The Sorrel ids differ only in bit 4, clear in the Sorrel type's.
  EXPECT_EQ(FP_PRODUCT_ID_SORREL ^ FP_PRODUCT_ID_TANSY, 0x10);
  EXPECT_EQ(FP_PRODUCT_ID_SORREL & 0x10, 0);
}

TEST_F(SensorAccessTest, FailedProductIdReadGivesZero) {
  fpsim::Faults f;
  f.readback_register = 4;
  sim_.set_faults(f);
  // A failed read-back of register 4 is reported as id 0 and not as a negative error code, so
  // callers have to treat 0 as no chip found.
  EXPECT_EQ(sensor_read_product_id(), 0);
}

TEST_F(SensorAccessTest, VariantByte) {
  // 0x44 is the only one of these values that passes. 0x43 is its neighbour, and 0x00 and 0xFF are
  // what a line stuck low or high would give.
  const std::pair<uint8_t, int> cases[] = {{0x44, 0}, {0x43, FP_ERR_VARIANT}, {0x00, FP_ERR_VARIANT}, {0xFF, FP_ERR_VARIANT}};
  for (const auto& [byte, expected] : cases) {
    sim_.set_variant(byte);
    EXPECT_EQ(sensor_check_variant(), expected) << int(byte);
  }
}

TEST_F(SensorAccessTest, SecondaryIdOnAGoodChipTakesOneCommandAndOneProbe) {
  EXPECT_EQ(sensor_sid_check(), 0);
  auto t = trace();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].kind, SpiEvent::command);
  EXPECT_EQ(t[0].code, 0x9C);
  EXPECT_EQ(t[1].kind, SpiEvent::probe_a);
  // The whole check costs 10 ms when the first probe is confirmed.
  EXPECT_EQ(virtual_ms(), 10u);
}

TEST_F(SensorAccessTest, SecondaryIdOnASilentChip) {
  fpsim::Faults f;
  f.silent_sid = true;
  sim_.set_faults(f);
  EXPECT_EQ(sensor_sid_check(), FP_ERR_NOT_READY);
  // The retry scheme is that of the mode change: ten commands with three probes after each, so 30
  // probes before the call gives up.
  EXPECT_EQ(count(SpiEvent::command, 0x9C), 10u);
  EXPECT_EQ(count(SpiEvent::probe_a), 30u);
  EXPECT_EQ(log_count("]read sid product code failed.\n"), 1u);
  // The two failure messages differ only in one word, so the other one is ruled out explicitly.
  // The count of the tag then shows that nothing else was logged.
  EXPECT_EQ(log_count("read sensor product code failed"), 0u);
  EXPECT_EQ(log_count("[GLENVARROW]"), 1u);
}

TEST_F(SensorAccessTest, SecondaryIdModes) {
  struct Case {
    // The main mode, sent first. Here 4 is valid and means that no mode command is sent, while
    // sensor_set_mode rejects it.
    int mode;
    // The secondary-id mode: 0, 1 and 2 send 0x90, 0x94 and 0x98 after the main command, and 4
    // sends nothing.
    int sid_mode;
    int result;
    std::vector<uint8_t> commands;
    size_t probes;
    uint64_t sleep_ms;
  };
  // Both modes are checked before anything is sent: the pair 0 and 5 fails without the 0x80 that
  // its valid first mode would have caused. Only secondary mode 2 probes and sleeps, for 10 ms
  // after main mode 3 and 5 ms after main mode 2.
  const Case cases[] = {
      {0, 0, 0, {0x80, 0x90}, 0, 0},
      {1, 1, 0, {0x84, 0x94}, 0, 0},
      {3, 2, 0, {0x8C, 0x98}, 1, 10},  // status read, then probe B
      {2, 2, 0, {0x88, 0x98}, 1, 5},
      {0, 4, 0, {0x80}, 0, 0},         // no secondary-id check at all
      {4, 4, 0, {}, 0, 0},
      {5, 0, FP_ERR_MODE, {}, 0, 0},
      {0, 5, FP_ERR_MODE, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.sid_mode));
    sim_.clear_trace();
    // The clock goes back to 0 for each case, so the sleep time is not added up over the table.
    teeos::use_virtual_clock(0);
    EXPECT_EQ(sensor_sid_set_mode(c.mode, c.sid_mode), c.result);
    std::vector<uint8_t> commands;
    for (const auto& e : trace()) {
      if (e.kind == SpiEvent::command) commands.push_back(e.code);
    }
    EXPECT_EQ(commands, c.commands);
    // The probes of both kinds are added together, because the table only says how many there are.
    EXPECT_EQ(count(SpiEvent::probe_a) + count(SpiEvent::probe_b), c.probes);
    EXPECT_EQ(virtual_ms(), c.sleep_ms);
  }
}

TEST_F(SensorAccessTest, SecondaryIdWaitsForReadinessOnlyUntilAProbeWasTried) {
  // Probe B is never confirmed: the first cycle polls until ready and
  // probes; from then on every try probes without waiting.
  fpsim::Faults f;
  f.silent_sid = true;
  sim_.set_faults(f);
  sim_.set_ready_after(2);
  EXPECT_EQ(sensor_sid_set_mode(3, 2), FP_ERR_NOT_READY);
  // There are 10 cycles of 3 tries, which makes 30. The first two find the chip not ready and do
  // not probe, so 28 probes remain.
  EXPECT_EQ(count(SpiEvent::probe_b), 28u);
  // The chip did become ready, so the failure must be reported as one of the secondary id and not
  // of the sensor.
  EXPECT_EQ(log_count("read sensor product code failed"), 0u);
  EXPECT_EQ(log_count("read sid product code failed."), 1u);
}

// -------------------------------------------------------------- raw reads

TEST_F(SensorAccessTest, RawRegisterReadReturnsTheFourBytes) {
  const int* r = sensor_read_raw_register(4);
  // The record holds the four bytes of the transfer as ints, and the register value appears in
  // both of the last two.
  EXPECT_EQ(r[2], 0x52);
  EXPECT_EQ(r[3], 0x52);
  auto t = trace();
  // Unlike the checked read, the raw one is a single transfer without a read-back, and it sends
  // 0xFF in the value position.
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].value, 0xFF);
  // The second call returns the same address, so a caller that still needs the earlier bytes must
  // copy them before reading another register.
  EXPECT_EQ(sensor_read_raw_register(0x20), r);  // one static record
}

TEST_F(SensorAccessTest, RawDataRead) {
  std::vector<uint8_t> out(100, 0xAA);
  uint8_t status[8];
  memset(status, 0x55, sizeof(status));
  EXPECT_EQ(sensor_read_raw_data(100, out.data(), status), 0);
  auto t = trace();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].kind, SpiEvent::raw_data);
  EXPECT_EQ(t[0].length, 100u);
  // The frame is rendered after the read and still matches, so a raw read does not move the
  // simulator to the next slot.
  std::vector<uint8_t> frame = sim_.render_frame(sim_.next_slot());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), frame.begin()));
  // The status bytes were preset to 0x55, so zeros here show that the call wrote all eight.
  for (uint8_t b : status) EXPECT_EQ(b, 0);

  sim_.clear_trace();
  // A length of 0 is refused with a plain -1 and not with one of the named error codes.
  EXPECT_EQ(sensor_read_raw_data(0, out.data(), status), -1);
  // The second allocation of the call is made to fail. The empty trace shows that all the memory
  // is obtained before the first transfer, so running out of it never leaves a read half done.
  teeos::heap_fail_nth(2);
  EXPECT_EQ(sensor_read_raw_data(10, out.data(), status), FP_ERR_NOMEM);
  EXPECT_TRUE(trace().empty());
}

// --------------------------------------------------------- shared buffers

TEST_F(SensorAccessTest, BuffersAreAllocatedOnceAndFreed) {
  teeos::HeapStats before = teeos::heap_stats();
  ASSERT_EQ(init_sensor_buffer(), 0);
  ASSERT_EQ(init_sensor_buffer(), 0);
  // Two calls make five allocations and not ten: the second finds the buffers in place and
  // succeeds without replacing them, so pointers already handed out stay valid.
  EXPECT_EQ(teeos::heap_stats().allocations - before.allocations, 5u);
  for (uint8_t* p : {sensor_get_inbuf(), sensor_get_outbuf(), sensor_get_imgbuf(), sensor_get_readimagebuf(),
                     sensor_get_tmpimagebuf()}) {
    EXPECT_NE(p, nullptr);
  }
  // Writing the last byte of the two image buffers exercises their full declared size.
  sensor_get_readimagebuf()[SENSOR_READIMAGEBUF_SIZE - 1] = 1;
  sensor_get_tmpimagebuf()[SENSOR_BUFFER_SIZE - 1] = 1;
  EXPECT_EQ(free_sensor_buffer(), 0);
  EXPECT_EQ(teeos::heap_stats().frees - before.frees, 5u);
  for (uint8_t* p : {sensor_get_inbuf(), sensor_get_outbuf(), sensor_get_imgbuf(), sensor_get_readimagebuf(),
                     sensor_get_tmpimagebuf()}) {
    // The getters return null after the buffers are freed, so no caller can pick up a stale
    // pointer from them. A later init sets them up again.
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(init_sensor_buffer(), 0);
  EXPECT_NE(sensor_get_imgbuf(), nullptr);
}

TEST_F(SensorAccessTest, FailedAllocationLeavesNoBuffers) {
  // The messages are in the order of the allocations, so the nth failure belongs to entry nth - 1.
  const char* const messages[] = {"malloc inbuf fail", "malloc outbuf fail", "malloc imgbuf fail",
                                  "malloc readimagebuf fail", "malloc tmpimagebuf fail"};
  for (size_t nth = 1; nth <= 5; ++nth) {
    SCOPED_TRACE(nth);
    // The console is cleared for each round, as the counts below expect exactly one message.
    console_->clear();
    teeos::HeapStats before = teeos::heap_stats();
    teeos::heap_fail_nth(nth);
    EXPECT_EQ(init_sensor_buffer(), FP_ERR_NOMEM);
    EXPECT_EQ(log_count(messages[nth - 1]), 1u);
    EXPECT_EQ(log_count("[GLENVARROW][init_sensor_buffer]["), 1u);
    teeos::HeapStats after = teeos::heap_stats();
    // All five allocations are tried even when an early one fails, and the failed one is counted
    // too. The four that succeeded are then freed, so nothing leaks.
    EXPECT_EQ(after.allocations - before.allocations, 5u);
    EXPECT_EQ(after.frees - before.frees, 4u);
    EXPECT_EQ(sensor_get_inbuf(), nullptr);
    EXPECT_EQ(sensor_get_tmpimagebuf(), nullptr);
  }
  // The forced failure applies once, so the next call succeeds without any cleanup by the caller.
  EXPECT_EQ(init_sensor_buffer(), 0);
}

// ------------------------------------------------------- frame statistics

std::vector<uint8_t> frame_of(int rows, int stride, uint8_t pixel, uint8_t dummy) {
  std::vector<uint8_t> f(static_cast<size_t>(rows) * stride, pixel);
  // The first byte of each row is the dummy column. It gets a value of its own, so a test can show
  // that the statistics skip it.
  for (int r = 0; r < rows; ++r) f[static_cast<size_t>(r) * stride] = dummy;
  return f;
}

TEST(FrameStatistics, Saturation) {
  struct Case {
    int saturated;       // pixels at 255 in the first 4 rows
    bool dummy_255;      // and 255 in every dummy byte
    int beyond;          // pixels at 255 in row 4
    int expected;
  };
  // Up to 8 pixels at 255 are tolerated and the 9th makes the frame saturated. The dummy bytes and
  // the 30 pixels in row 4 lie outside the area counted, so they change nothing.
  const Case cases[] = {{8, false, 0, 0}, {9, false, 0, 1}, {8, true, 0, 0}, {8, false, 30, 0}, {0, false, 0, 0}};
  for (const Case& c : cases) {
    auto f = frame_of(64, 65, 100, c.dummy_255 ? 255 : 100);
    // The pixels are spread over the four rows. Column 1 + k is never 0, so the dummy column stays
    // out of it, and no position is used twice.
    for (int k = 0; k < c.saturated; ++k) f[(k % 4) * 65 + 1 + k] = 255;
    for (int k = 0; k < c.beyond; ++k) f[4 * 65 + 1 + k] = 255;
    EXPECT_EQ(sensor_check_saturation(f.data(), 4, 65), c.expected) << c.saturated;
  }
}

TEST(FrameStatistics, Level) {
  struct Case {
    std::vector<std::pair<int, uint8_t>> pixels;     // frame byte positions and values
    std::vector<int> reference_255;                  // positions where the reference is 255
    int expected;
  };
  // The level is the base minus half of the largest eligible pixel: 128 - 200 / 2 = 28, 128 - 100
  // / 2 = 78 and 128 - 254 / 2 = 1. Without an eligible pixel the base comes back unchanged.
  // Position 70 is row 1, column 5, as a row has 65 bytes.
  const Case cases[] = {
      {{}, {}, 128},                       // every byte 0: none eligible
      {{{1, 200}, {70, 100}}, {}, 28},     // largest eligible 200
      {{{1, 200}, {70, 100}}, {1}, 78},    // 200 sits where the reference is 255
      {{{1, 255}, {2, 254}}, {}, 1},       // 255 is not eligible, 254 is
      {{{0, 200}}, {}, 128},               // the dummy column is not
      {{{4 * 65 + 1, 200}}, {}, 128},      // nor row 4
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> frame(4160, 0), reference(4160, 0);
    for (auto [i, v] : c.pixels) frame[i] = v;
    for (int i : c.reference_255) reference[i] = 255;
    EXPECT_EQ(sensor_calc_level(frame.data(), reference.data(), 4, 65, 128), c.expected);
  }
  std::vector<uint8_t> frame(4160, 0), reference(4160, 0);
  frame[1] = 2;
  // The smallest step: a pixel of 2 lowers the base of 239 by 1.
  EXPECT_EQ(sensor_calc_level(frame.data(), reference.data(), 4, 65, 239), 238);
}

TEST(FrameStatistics, Darkness) {
  tee_testing::ConsoleCapture console;
  struct Case {
    int dark;
    bool dark_dummies;
    int expected;
  };
  // The limit of 64 dark pixels is still accepted and 65 is not. Dummy bytes at 0 are not counted,
  // or the cases with 64 and 0 dark pixels would fail.
  const Case cases[] = {{64, false, 0}, {65, false, FP_ERR_DARK}, {64, true, 0}, {0, true, 0}};
  for (const Case& c : cases) {
    auto f = frame_of(64, 65, 40, c.dark_dummies ? 0 : 40);
    // Dark pixels fill column 1 row by row, and the 65th goes to column 2 of row 0. Their value of
    // 39 is just below the threshold of 40, while the other pixels sit on it and do not count as
    // dark.
    for (int k = 0; k < c.dark; ++k) f[(k % 64) * 65 + 1 + k / 64] = 39;
    EXPECT_EQ(sensor_bkg_check_by_temperate(f.data(), 64, 65, 40, 64), c.expected) << c.dark;
  }
  EXPECT_TRUE(console.contains("[GLENVARROW][sensor_bkg_check_by_temperate]["));
  EXPECT_TRUE(console.contains("]end. ret=-3195 cnt=65 cmp_cnt=64 th=40\n"));
}

TEST(FrameStatistics, ByteRuns) {
  // The data holds both sides of each border: 31 counts as dark and 32 does not, and 254 counts
  // for the level while 255 does not.
  const uint8_t data[] = {0, 31, 32, 255, 254, 1, 200, 255};
  const int n = sizeof(data);
  EXPECT_EQ(sensor_byte_sum(data, n), 0 + 31 + 32 + 255 + 254 + 1 + 200 + 255);
  EXPECT_EQ(sensor_count_dark(data, n), 3);  // 0, 31 and 1
  // The limit is inclusive: three dark bytes pass a limit of 3 and fail a limit of 2.
  EXPECT_EQ(sensor_check_dark(data, n, 3), 0);
  EXPECT_EQ(sensor_check_dark(data, n, 2), FP_ERR_DARK);
  EXPECT_EQ(sensor_level_from_buffer(data, n, 128), 1);           // 128 - 254/2
  // The result is cut to one byte, so a base smaller than half the maximum wraps round: 100 - 127
  // = -27 becomes 229.
  EXPECT_EQ(sensor_level_from_buffer(data, n, 100), (100 - 127) & 0xFF);
  const uint8_t none[] = {0, 255};
  // Neither 0 nor 255 is eligible, so the base is returned, again cut to one byte: 300 becomes 44.
  EXPECT_EQ(sensor_level_from_buffer(none, 2, 300), 300 & 0xFF);
  EXPECT_EQ(sensor_check_saturation_count(data, n, 0, 1), 1);
  EXPECT_EQ(sensor_check_saturation_count(data, n, 1, 1), 0);
  EXPECT_EQ(sensor_check_saturation_count(data, n, -5, 2), 0);
  // The arguments after the data are start, stride and count, so this adds bytes 1, 3, 5 and 7,
  // which is 542.
  EXPECT_EQ(sensor_strided_sum(data, 1, 2, 4), 31 + 255 + 1 + 255);
  EXPECT_EQ(sensor_strided_sum(data, 0, 1, 0), 0);
  std::vector<uint8_t> big(113, 1);
  EXPECT_EQ(sensor_strided_sum(big.data(), 0, 1, 112), 112);
  // More than 112 elements are refused with -1. The buffer does hold 113 bytes, so the count
  // itself is what is refused.
  EXPECT_EQ(sensor_strided_sum(big.data(), 0, 1, 113), -1);
}

}  // namespace
