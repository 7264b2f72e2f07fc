// Sensor device access over the simulated sensor device: the command each
// call issues, its record and result, opening, and the system's road.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <camera_common/camera_common.h>
#include "platform/camera/include/camera_common/sensor_sim.h"
#include "camera_sensor/include/camera_sensor/sensor_plugin.h"
#include "platform/log_capture.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/stderr_capture.h"
#include "platform/testing/test_support.h"

namespace {

using Fields = std::map<std::string, std::string>;

// Fixture that gives each test its own device root, a log capture and at most one open handle. A
// test chooses its board through open_on(), optionally starts the chip with power_up(), and then
// reads what the driver sent from the simulator's transcript.
class SensorDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::make_dirs(root_ / "dev"));
    // The simulator is reached through free functions and so is shared by the tests of this
    // process. The transcript has to start empty here.
    sensor_sim::reset();
    // Pauses are still counted while they are skipped, and the retry tests rely on that count.
    sensor_sim::skip_pauses(true);
  }
  // The handle goes first, because its descriptor would otherwise still count as open in the check
  // below. A test that deletes the handle itself must set handle_ back to null, or it would be
  // deleted a second time here.
  void TearDown() override {
    if (handle_) hw_sensor_drv_delete(handle_);
    EXPECT_EQ(0, sensor_sim::open_descriptors());
    sensor_sim::skip_pauses(false);
  }
  // Opens slot `slot` on a board; the transcript then starts empty.
  void open_on(const std::string& board, uint32_t slot = 0) {
    // A failing ASSERT leaves only this helper, not the test that called it, so the test body goes
    // on with whatever handle_ holds.
    ASSERT_TRUE(sensor_sim::write_board(board));
    hw_drv_init_para para{slot, nullptr};
    // Success is any descriptor number from 0 up, not just 0, hence the GE.
    ASSERT_GE(hw_sensor_drv_create(&para, &handle_), 0);
    // Drops the commands that opening issued, such as the one selecting the slot. The board and
    // the open descriptor stay in force.
    sensor_sim::reset();
  }
  // Powers the slot in the right order and selects the chip's address.
  void power_up(uint16_t address) {
    // Supplies first, then clock, then the power-down line to 0, and the reset line to 1 last. A
    // chip whose reset is released before its supplies does not answer, as
    // AChipPoweredInTheWrongOrderDoesNotAnswer shows.
    ASSERT_EQ(0, hw_sensor_set_voltage(handle_, 1200, 2800, 1800));
    ASSERT_EQ(0, hw_sensor_set_mclk(handle_, 24));
    ASSERT_EQ(0, hw_sensor_power_down(handle_, 0));
    ASSERT_EQ(0, hw_sensor_set_reset_level(handle_, 1));
    ASSERT_EQ(0, hw_sensor_i2c_set_addr(handle_, address));
    // Clears only the record of the commands above. The chip stays powered and addressed, so the
    // next command a test sends is entry 0.
    sensor_sim::reset();
  }

  // Must be declared before env_, whose initializer calls root_.path(). Members are destroyed in
  // reverse, so the variable is restored before the directory object goes.
  testing_support::TempDir root_;
  testing_support::ScopedEnv env_{"DEVICE_ROOT", root_.path()};
  platform::LogCapture log_;
  // Null means there is nothing for TearDown to delete. It can be set even after a create that
  // returned -1.
  cmr_handle handle_ = nullptr;
};

// One row of the command table: a call on an open handle, what it must return and the single
// command it must leave in the transcript.
struct CommandCase {
  const char* name;
  std::function<long(cmr_handle)> call;
  // The call's own return value. For register reads this is the value read, such as 0x56, and for
  // most other rows it is 0.
  long result;
  unsigned nr;
  // The complete request word. Its low byte repeats nr, so 0x40045204 belongs to nr 4.
  unsigned long value;
  // Decoded parts of the record, as text. Only the keys listed are compared, so an empty map
  // checks nothing beyond nr and value.
  Fields fields;
};

class DeviceCommands : public SensorDevice, public ::testing::WithParamInterface<CommandCase> {};

// Serves as both input and output of the two ReadI2c rows: the register address goes in and the
// data comes back over it. Each row therefore stores 0x30, 0x0A again before its call.
uint8_t g_buffer[8];

TEST_P(DeviceCommands, IssueOneCommandWithItsRecord) {
  const CommandCase& c = GetParam();
  // Two neighbouring registers with different values show the width and byte order of a read: 8
  // bits at 0x300A give 0x56, 16 bits give 0x5678.
  open_on("chip 0 0x36 0x300A=0x56 0x300B=0x78\n");
  power_up(0x36);
  EXPECT_EQ(c.result, c.call(handle_));
  std::vector<sensor_sim::Command> sent = sensor_sim::transcript();
  // Exactly one, so a helper command slipped in before or after the expected one fails the row
  // too.
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(c.nr, sent[0].nr);
  EXPECT_EQ(c.value, sent[0].value);
  // Indexing a missing key creates an empty string, so a field the simulator did not record shows
  // up as a mismatch and not as a crash.
  for (const auto& [key, value] : c.fields) EXPECT_EQ(value, sent[0].fields[key]) << key;
}

// Two hex digits per byte, so 64 digits stand for a record of 32 bytes.
const std::string kZero32(64, '0');

// Request words follow the Linux ioctl layout: direction in the top two bits, then record size,
// type and number. 0xc008520b is read and write, 8 bytes, number 11. Reset widths are held between
// 10 and 200, so 5 becomes 10 and 500 becomes 200. The last argument of hw_sensor_read_i2c packs
// two lengths: 0x00040002 writes 2 bytes and reads 4, while a plain 2 means 2 of each. In the Grc
// width types, bit 0 makes the value 16 bits wide and bit 1 the register address, so type 1 sends
// 0x12, 0xABCD as 12abcd.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceCommands,
    ::testing::Values(
        CommandCase{"PowerDown", [](cmr_handle h) { return hw_sensor_power_down(h, 1); }, 0, 0, 0x40015200, {{"level", "1"}}},
        CommandCase{"Avdd", [](cmr_handle h) { return hw_sensor_set_avdd_val(h, 2800); }, 0, 1, 0x40045201, {{"value", "2800"}}},
        CommandCase{"Dvdd", [](cmr_handle h) { return hw_sensor_set_dvdd_val(h, 1200); }, 0, 2, 0x40045202, {{"value", "1200"}}},
        CommandCase{"Iovdd", [](cmr_handle h) { return hw_sensor_set_iovdd_val(h, 1800); }, 0, 3, 0x40045203, {{"value", "1800"}}},
        CommandCase{"Mclk", [](cmr_handle h) { return hw_sensor_set_mclk(h, 24); }, 0, 4, 0x40045204, {{"value", "24"}}},
        CommandCase{"ResetShort", [](cmr_handle h) { return hw_sensor_reset(h, 1, 5); }, 0, 5, 0x40045205, {{"level", "1"}, {"width", "10"}}},
        CommandCase{"ResetLong", [](cmr_handle h) { return hw_sensor_reset(h, 0, 500); }, 0, 5, 0x40045205, {{"level", "0"}, {"width", "200"}}},
        CommandCase{"I2cInit", [](cmr_handle h) { return hw_sensor_i2c_init(h, 0); }, 0, 8, 0x40045208, {{"id", "0"}}},
        CommandCase{"ResetLevel", [](cmr_handle h) { return hw_sensor_set_reset_level(h, 1); }, 0, 9, 0x40045209, {{"level", "1"}}},
        CommandCase{"I2cAddr", [](cmr_handle h) { return hw_sensor_i2c_set_addr(h, 0x36); }, 0, 10, 0x4002520a, {{"addr", "54"}}},
        CommandCase{"ReadReg", [](cmr_handle h) { return hw_sensor_read_reg(h, 0x300A); }, 0x56, 11, 0xc008520b, {{"addr", "12298"}, {"bits", "0"}}},
        CommandCase{"WriteReg8", [](cmr_handle h) { return hw_sensor_write_reg_8bits(h, 0x0100, 1); }, 0, 12, 0x4008520c, {{"addr", "256"}, {"value", "1"}, {"bits", "0"}}},
        CommandCase{"Monitor", [](cmr_handle h) { return hw_sensor_set_monitor_val(h, 900); }, 0, 15, 0x4004520f, {{"value", "900"}}},
        CommandCase{"I2cClock", [](cmr_handle h) { return hw_sensor_i2c_set_clk(h); }, 0, 16, 0x40045210, {{"value", "100000"}}},
        CommandCase{"MipiInit", [](cmr_handle h) { return hw_sensor_mipi_init(h, 4, 5, 6, 1200, 1); }, 0, 18, 0x40205212,
                    {{"record", "00000000010000000000000004000000b0040000010000000500000006000000"}}},
        CommandCase{"MipiClose", [](cmr_handle h) { return hw_sensor_mipi_deinit(h); }, 0, 18, 0x40205212,
                    {{"record", "0100000001000000" + std::string(48, '0')}}},
        CommandCase{"MipiSwitch", [](cmr_handle h) { return hw_sensor_mipi_switch(h, 4, 5, 6, 1200, 1); }, 0, 24, 0x40205218, {{"record", kZero32}}},
        CommandCase{"MipiLevel", [](cmr_handle h) { return hw_sensor_set_mipi_level(h, 1); }, 0, 22, 0x40045216, {{"value", "1"}}},
        CommandCase{"ReadI2cPacked", [](cmr_handle h) { g_buffer[0] = 0x30; g_buffer[1] = 0x0A; return hw_sensor_read_i2c(h, 0x36, g_buffer, 0x00040002); },
                    0, 20, 0xc00c5214, {{"wlen", "2"}, {"rlen", "4"}, {"tx", "300a"}, {"rx", "56780000"}}},
        CommandCase{"ReadI2cSame", [](cmr_handle h) { g_buffer[0] = 0x30; g_buffer[1] = 0x0A; return hw_sensor_read_i2c(h, 0x36, g_buffer, 2); },
                    0, 20, 0xc00c5214, {{"wlen", "2"}, {"rlen", "2"}, {"rx", "5678"}}},
        CommandCase{"WriteI2c", [](cmr_handle h) { uint8_t b[3] = {0x01, 0x00, 0x01}; return hw_sensor_write_i2c(h, 0x36, b, 3); },
                    0, 19, 0x400c5213, {{"addr", "54"}, {"wlen", "3"}, {"rlen", "0"}, {"tx", "010001"}}},
        CommandCase{"GrcRead16At16", [](cmr_handle h) { return hw_sensor_grc_read_i2c(h, 0x36, 0x300A, 3); }, 0x5678, 20, 0xc00c5214,
                    {{"tx", "300a"}, {"rlen", "2"}}},
        CommandCase{"GrcRead8At8", [](cmr_handle h) { return hw_sensor_grc_read_i2c(h, 0x36, 0x300A, 0); }, 0, 20, 0xc00c5214,
                    {{"tx", "0a"}, {"wlen", "1"}, {"rlen", "1"}}},
        CommandCase{"GrcWrite16At8", [](cmr_handle h) { return hw_sensor_grc_write_i2c(h, 0x36, 0x12, 0xABCD, 1); }, 0, 19, 0x400c5213,
                    {{"tx", "12abcd"}}},
        CommandCase{"GrcWrite16At16", [](cmr_handle h) { return hw_sensor_grc_write_i2c(h, 0x36, 0x3012, 0xABCD, 3); }, 0, 19, 0x400c5213,
                    {{"tx", "3012abcd"}}},
        CommandCase{"FlashLevel", [](cmr_handle h) { uint8_t r[8] = {}; return hw_sensor_get_flash_level(h, r); }, 0, 17, 0xc0085211, {}},
        CommandCase{"PowerConfig", [](cmr_handle h) { uint8_t r[92] = {7}; return hw_sensor_power_config(h, r); }, 0, 21, 0xc05c5215,
                    {{"record", "07" + std::string(182, '0')}}},
        CommandCase{"MultiI2c", [](cmr_handle h) { uint8_t r[112] = {}; return hw_sensor_muti_i2c_write(h, r); }, 0, 23, 0x40385217, {}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

// The arguments come in the order they are sent: 1200 goes out as command 2, 2800 as command 1 and
// 1800 as command 3.
TEST_F(SensorDevice, VoltagesGoDvddAvddIovddAndStopAtTheFirstFailure) {
  open_on("");
  ASSERT_EQ(0, hw_sensor_i2c_init(handle_, 0));
  sensor_sim::reset();
  EXPECT_EQ(0, hw_sensor_set_voltage(handle_, 1200, 2800, 1800));
  std::vector<sensor_sim::Command> sent = sensor_sim::transcript();
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ(0x40045202u, sent[0].value);
  EXPECT_EQ(1200u, sent[0].num("value"));
  EXPECT_EQ(0x40045201u, sent[1].value);
  EXPECT_EQ(2800u, sent[1].num("value"));
  EXPECT_EQ(0x40045203u, sent[2].value);
  EXPECT_EQ(1800u, sent[2].num("value"));

  // "fail N" makes command number N fail. The command count shows where the sequence stopped:
  // failing number 2 leaves one command, number 1 two and number 3 all three. A failure of the
  // first supply returns 1, the later ones return -1.
  struct { const char* fail; int result; size_t commands; } cases[] = {{"fail 2\n", 1, 1}, {"fail 1\n", -1, 2}, {"fail 3\n", -1, 3}};
  for (const auto& c : cases) {
    // The board is replaced while the device stays open, and the next command already follows the
    // new one.
    ASSERT_TRUE(sensor_sim::write_board(c.fail));
    sensor_sim::reset();
    EXPECT_EQ(c.result, hw_sensor_set_voltage(handle_, 1200, 2800, 1800)) << c.fail;
    EXPECT_EQ(c.commands, sensor_sim::transcript().size()) << c.fail;
  }
  // Comes from the "fail 1" round, since 2800 is the value sent with command 1. The log is not
  // cleared between rounds.
  EXPECT_TRUE(log_.contains("hal_err failed,  vdd_value = 2800, ret=-1 "));
}

TEST_F(SensorDevice, BusClockFollowsTheConfigurationByte) {
  open_on("");
  // The bytes differ only in their top three bits. For example 0x60 has 3 there and gives 200000,
  // and 0x80 has 4 and gives 400000. 0xA0 and 0xE0 select no clock of their own and fall back to
  // 100000 with a log line, which tells them apart from the valid 0x00.
  struct { uint8_t cfg; unsigned long clock; bool invalid; } cases[] = {
      {0x00, 100000, false}, {0x20, 20000, false}, {0x40, 50000, false}, {0x60, 200000, false},
      {0x80, 400000, false}, {0xA0, 100000, true}, {0xE0, 100000, true}};
  for (const auto& c : cases) {
    sensor_sim::reset();
    log_.clear();
    ASSERT_EQ(0, hw_sensor_drv_cfg(handle_, &c.cfg));
    hw_sensor_i2c_set_clk(handle_);
    std::vector<sensor_sim::Command> sent = sensor_sim::transcript();
    // Storing the configuration byte sends nothing by itself. The one command seen here belongs to
    // the clock call, which picks up the stored byte.
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(0x40045210u, sent[0].value);
    EXPECT_EQ(c.clock, sent[0].num("value")) << int(c.cfg);
    EXPECT_EQ(c.invalid, log_.contains("no valid freq, set clock to 100k ")) << int(c.cfg);
  }
}

TEST_F(SensorDevice, RegisterTableSendsTheExtensionOnlyAfterTheMainTable) {
  open_on("chip 0 0x10\n");
  power_up(0x10);
  // Register and value alternate, and the counts passed below are pairs: four array elements make
  // a count of 2.
  const uint16_t main_tab[] = {0x0100, 0x00, 0x0202, 0x12};
  const uint16_t ext_tab[] = {0x0300, 0x05};
  uint8_t cfg = 0;
  hw_sensor_drv_cfg(handle_, &cfg);
  sensor_reg_tab_info info{main_tab, 2, ext_tab, 1, 1920, 1080, 24, 0};
  EXPECT_EQ(0, hw_Sensor_SendRegTabToSensor(handle_, &info));
  std::vector<sensor_sim::Command> sent = sensor_sim::transcript();
  ASSERT_EQ(2u, sent.size());
  // Number 14 (0x0e) with a 16-byte record. The record carries the pair count, checked below as 2
  // for the main table and 1 for the extension.
  EXPECT_EQ(0x4010520eu, sent[0].value);
  EXPECT_EQ(2u, sent[0].num("count"));
  EXPECT_EQ(1u, sent[1].num("count"));
  // Reading back through the chip shows that the pairs themselves arrived, not only the right
  // counts. The second pair of the main table and the only pair of the extension are sampled.
  EXPECT_EQ(0x12, hw_sensor_read_reg(handle_, 0x0202));
  EXPECT_EQ(0x05, hw_sensor_read_reg(handle_, 0x0300));

  // The extension pointer is still set here, so it is the zero count alone that suppresses the
  // second command.
  info.reg_expend_count = 0;
  sensor_sim::reset();
  EXPECT_EQ(0, hw_Sensor_SendRegTabToSensor(handle_, &info));
  EXPECT_EQ(1u, sensor_sim::transcript().size());

  // The second command's result is the call's.
  info.reg_expend_count = 1;
  ASSERT_TRUE(sensor_sim::write_board("chip 0 0x10\nfail 14\n"));
  EXPECT_EQ(1, hw_Sensor_SendRegTabToSensor(handle_, &info));
  // A null table is refused with 1 and a log line of its own.
  EXPECT_EQ(1, hw_Sensor_SendRegTabToSensor(handle_, nullptr));
  EXPECT_TRUE(log_.contains("ERROR: NULL pointer detected sensor_reg_tab_info_ptr"));
}

// Width types run from 0 to 3. The values 5 and 4 lie outside and are rejected before anything
// reaches the bus. The two calls report it differently: the read returns 1, the write 0xffff.
TEST_F(SensorDevice, BadWidthTypesFailWithoutACommand) {
  open_on("");
  EXPECT_EQ(1, hw_sensor_grc_read_i2c(handle_, 0x36, 0x300A, 5));
  EXPECT_EQ(0xffff, hw_sensor_grc_write_i2c(handle_, 0x36, 0x300A, 1, 4));
  EXPECT_EQ(2u, log_.count("hal_err failed to set bits"));
  EXPECT_TRUE(sensor_sim::transcript().empty());
}

// The device is open, so the empty transcript shows that the calls stopped at the handle check.
// Each of the four calls logs its own line, which makes the count 4.
TEST_F(SensorDevice, NullHandleIssuesNothing) {
  open_on("");
  uint8_t b[4] = {};
  EXPECT_EQ(1, hw_sensor_set_mclk(nullptr, 24));
  EXPECT_EQ(1, hw_sensor_read_reg(nullptr, 0));
  EXPECT_EQ(1, hw_sensor_write_i2c(nullptr, 0x36, b, 2));
  EXPECT_EQ(1, hw_sensor_drv_delete(nullptr));
  EXPECT_TRUE(sensor_sim::transcript().empty());
  EXPECT_EQ(4u, log_.count("Handle is invalid hw_handle"));
}

// Raw data travels by write() and not by a numbered command, which is why the board line is "fail
// write" and the transcript entry holds a data field.
TEST_F(SensorDevice, WriteDataSucceedsOnlyWhenEveryByteWent) {
  open_on("");
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(0, hw_sensor_write_data(handle_, data, 6));
  ASSERT_EQ(1u, sensor_sim::transcript().size());
  EXPECT_EQ("010203040506", sensor_sim::transcript()[0].fields["data"]);
  // The trailing 1 limits the failure to a single write.
  ASSERT_TRUE(sensor_sim::write_board("fail write 1\n"));
  EXPECT_EQ(1, hw_sensor_write_data(handle_, data, 6));
  // The message names only the first byte and the size, not the whole buffer.
  EXPECT_TRUE(log_.contains("hal_err failed,  buff[0] = 1, size=6, ret=-1 "));
  EXPECT_EQ(1, hw_sensor_write_data(handle_, nullptr, 6));
  EXPECT_TRUE(log_.contains("ERROR: NULL pointer detected regPtr"));
}

// The status is returned and the value goes through the pointer, whereas hw_sensor_read_reg
// returns the value itself. On failure the status is 0xffff and the caller's variable keeps what
// it held, here 0x11.
TEST_F(SensorDevice, EightBitReadReportsItsOwnResult) {
  open_on("chip 2 0x36 0x0016=0x5A\n", 2);
  uint8_t value = 0x11;
  EXPECT_EQ(0xffff, hw_sensor_read_reg_8bits(handle_, 0x0016, &value));  // unpowered
  EXPECT_EQ(0x11, value);
  power_up(0x36);
  EXPECT_EQ(0, hw_sensor_read_reg_8bits(handle_, 0x0016, &value));
  EXPECT_EQ(0x5A, value);
}

TEST_F(SensorDevice, AChipPoweredInTheWrongOrderDoesNotAnswer) {
  open_on("chip 0 0x36 0x0016=0x5A\n");
  ASSERT_EQ(0, hw_sensor_i2c_set_addr(handle_, 0x36));
  ASSERT_EQ(0, hw_sensor_set_reset_level(handle_, 1));  // released before the supplies
  ASSERT_EQ(0, hw_sensor_set_voltage(handle_, 1200, 2800, 1800));
  ASSERT_EQ(0, hw_sensor_set_mclk(handle_, 24));
  ASSERT_EQ(0, hw_sensor_power_down(handle_, 0));
  // 0xffff is the result of a register read that got no answer. All supplies are on by now, but
  // the reset line has not risen since they came up.
  EXPECT_EQ(0xffff, hw_sensor_read_reg(handle_, 0x0016));
  // A reset pulse (low, then high) after the supplies starts it.
  ASSERT_EQ(0, hw_sensor_reset(handle_, 0, 10));
  EXPECT_EQ(0x5A, hw_sensor_read_reg(handle_, 0x0016));
}

// No board is written, so there is no device file and each open fails with errno 2.
TEST_F(SensorDevice, OpenNeverSucceedingGivesMinusOneAfter51Attempts) {
  testing_support::StderrCapture err;
  hw_drv_init_para para{0, nullptr};
  EXPECT_EQ(-1, hw_sensor_drv_create(&para, &handle_));
  EXPECT_EQ(51, sensor_sim::open_attempts());
  // One fewer than the attempts: the driver pauses between two attempts but not after the last.
  EXPECT_EQ(50, sensor_sim::pauses());
  EXPECT_NE(std::string::npos, err.text().find("Cannot open '/dev/tulk_sensor': 2, No such file or directory"));
  EXPECT_TRUE(log_.contains("hal_err Failed to open sensor device.errno : 2"));
  // The handle is handed out even though the create failed, so the caller still has to delete it.
  ASSERT_NE(nullptr, handle_);
  EXPECT_EQ(0, hw_sensor_drv_delete(handle_));
  handle_ = nullptr;
}

// A count after "fail open" refuses that many opens and then lets them through: three refusals, a
// pause after each, and success on the fourth attempt.
TEST_F(SensorDevice, FailedOpensAreRetried) {
  ASSERT_TRUE(sensor_sim::write_board("fail open 3\n"));
  hw_drv_init_para para{1, nullptr};
  EXPECT_GE(hw_sensor_drv_create(&para, &handle_), 0);
  EXPECT_EQ(4, sensor_sim::open_attempts());
  EXPECT_EQ(3, sensor_sim::pauses());
}

TEST_F(SensorDevice, FailedSetIdIsLoggedAndTheDescriptorReturned) {
  // Command 8 selects the slot and is issued while opening. It fails once here, yet the create
  // still returns a usable descriptor, so only the log tells the caller.
  ASSERT_TRUE(sensor_sim::write_board("fail 8 1\n"));
  hw_drv_init_para para{3, nullptr};
  int fd = hw_sensor_drv_create(&para, &handle_);
  EXPECT_GE(fd, 0);
  // The return value and the fd in the handle are the same descriptor. The caller gets no second
  // one to close.
  EXPECT_EQ(fd, static_cast<sensor_hw_handle*>(handle_)->fd);
  EXPECT_TRUE(log_.contains("hal_err SENSOR_IO_SET_ID 3 failed"));
  EXPECT_EQ(0, hw_sensor_drv_delete(handle_));
  handle_ = nullptr;
}

// The warnings the simulated device logged about its board's lines.
std::vector<std::string> board_warnings(const platform::LogCapture& log) {
  // Filtering by tag keeps the driver's own lines, logged as hw_sensor, out of the comparison.
  std::vector<std::string> lines;
  for (const auto& e : log.entries())
    if (e.tag == "sensor_sim") lines.push_back(e.msg);
  return lines;
}

// A board line of no documented form is named in the log with its file and
// number; the well-formed words around it still count.
TEST_F(SensorDevice, BoardLinesOfNoDocumentedFormAreNamed) {
  // Must exist before the board names it, because an OTP file that cannot be read is itself a
  // warning. Paths in board lines are taken below the device root.
  ASSERT_TRUE(testing_support::write_file(root_ / "otp/module.bin", "otp"));
  ASSERT_TRUE(sensor_sim::write_board(
      "# every documented form\nchip 0 0x36 0x300A=0x56 0xffff=0xff  # a comment\n\notp 1 0x50 /otp/module.bin\n"
      "fail 14 2\nfail 0xff\nfail write\nfail write 1\nfail open 0\n"));
  // No device has been opened yet, so the warnings checked in this test come from writing the
  // board.
  EXPECT_EQ(board_warnings(log_), std::vector<std::string>{});
  // The refused lines mark the limits: slot 6, address 0x80, register 0x10000, value 0x100 and
  // command number 0x100 are each too large, while 0xffff, 0xff and command 0xff passed above. A
  // directory counts as an unreadable OTP file.
  const struct {
    const char* line;
    const char* says;
  } cases[] = {
      {"chp 0 0x36", "is none of chip, otp and fail"},
      {"chip 6 0x36", "is not chip SLOT ADDR [REG=VALUE]..."},
      {"chip 0 0x80", "is not chip SLOT ADDR [REG=VALUE]..."},
      {"chip -1 0x36", "is not chip SLOT ADDR [REG=VALUE]..."},
      {"chip 0 0x36 0x300A", "is not chip SLOT ADDR [REG=VALUE]..."},
      {"chip 0 0x36 0x300A=0x100", "is not chip SLOT ADDR [REG=VALUE]..."},
      {"chip 0 0x36 0x10000=1", "is not chip SLOT ADDR [REG=VALUE]..."},
      {"otp 1 0x50", "is not otp SLOT ADDR FILE"},
      {"otp 1 0x50 /otp/module.bin extra", "is not otp SLOT ADDR FILE"},
      {"otp 1 0x50 /otp/none.bin", "names an OTP file that cannot be read: "},
      {"otp 1 0x50 /otp", "names an OTP file that cannot be read: "},
      {"fail", "is not fail NR|write|open [COUNT]"},
      {"fail 14 twice", "is not fail NR|write|open [COUNT]"},
      {"fail 0x100", "is not fail NR|write|open [COUNT]"},
      {"fail 14 2 3", "is not fail NR|write|open [COUNT]"},
  };
  for (const auto& c : cases) {
    log_.clear();
    // The tested line is the third, after a good line and a comment, so the number in the message
    // shows that comment lines are counted.
    ASSERT_TRUE(sensor_sim::write_board("chip 1 0x10\n# the line below\n" + std::string(c.line) + "\n"));
    const std::string start = sensor_sim::board_path() + " line 3: \"" + c.line + "\" " + c.says;
    std::vector<std::string> warnings = board_warnings(log_);
    ASSERT_EQ(warnings.size(), 1u) << c.line;
    // Only the beginning is compared, since the message for an unreadable file continues after its
    // colon.
    EXPECT_EQ(warnings[0].substr(0, start.size()), start);
  }
  // The register words of a line that also holds a wrong one still set the chip.
  open_on("chip 0 0x36 0x0016=0x5A 0x0017=0x5A5A\n");
  power_up(0x36);
  EXPECT_EQ(0x5A, hw_sensor_read_reg(handle_, 0x0016));
}

TEST_F(SensorDevice, AnyOtherFileIsDrivenByTheSystemCalls) {
  // A link to /dev/null takes the place of the board file. The null device refuses ioctl but
  // accepts any write, so the clock call fails and the data write succeeds, and the simulator
  // records neither.
  ASSERT_EQ(0, symlink("/dev/null", sensor_sim::board_path().c_str()));
  hw_drv_init_para para{0, nullptr};
  ASSERT_GE(hw_sensor_drv_create(&para, &handle_), 0);
  EXPECT_EQ(1, hw_sensor_set_mclk(handle_, 24));
  EXPECT_TRUE(log_.contains("hal_err failed,  mclk = 24, ret = -1  "));
  const uint8_t data[2] = {1, 2};
  EXPECT_EQ(0, hw_sensor_write_data(handle_, data, 2));
  EXPECT_TRUE(sensor_sim::transcript().empty());
}

}  // namespace

namespace {

// Errors always; information above level 2; debug above 4.
TEST_F(SensorDevice, LevelGatesFollowTheSharedLevel) {
  // With no count the failure repeats on each call, so every round below logs an error line and
  // the clock's information line.
  open_on("fail 4\n");
  // The levels sit on both sides of each gate: 2 and 3 for information, 4 and 5 for debug. The
  // error line is expected at every level, 0 included.
  struct { int32_t level; bool info, debug; } cases[] = {{0, false, false}, {2, false, false}, {3, true, false},
                                                         {4, true, false}, {5, true, true}};
  for (const auto& c : cases) {
    g_sensor_log_level = c.level;
    log_.clear();
    hw_sensor_set_mclk(handle_, 24);
    hw_sensor_power_down(handle_, 0);
    EXPECT_TRUE(log_.contains("hal_err failed,  mclk = 24, ret = -1  ")) << c.level;
    EXPECT_EQ(c.info, log_.contains("mclk 24, ret -1 ")) << c.level;
    EXPECT_EQ(c.debug, log_.contains("power_level 0")) << c.level;
  }
  // The level is a global that outlives the test, so it is put to 4 and not left at the 5 of the
  // last round.
  g_sensor_log_level = 4;
  // Lines carry the source line and the function's name first.
  bool prefixed = false;
  for (const auto& e : log_.entries())
    prefixed |= e.tag == "hw_sensor" && e.msg.find(", hw_sensor_set_mclk: hal_err failed") != std::string::npos;
  EXPECT_TRUE(prefixed);
}

}  // namespace

namespace {

TEST_F(SensorDevice, OtpMemoryAnswersRawReadsFromTheLastAddress) {
  std::string bytes;
  // Byte i holds 0x80 + i, so a value read back names its own address: 0x90 can only come from
  // 0x0010.
  for (int i = 0; i < 64; ++i) bytes += static_cast<char>(0x80 + i);
  ASSERT_TRUE(testing_support::write_file(root_ / "otp/module.bin", bytes));
  open_on("otp 1 0x50 /otp/module.bin  # the module's EEPROM\n", 1);
  power_up(0x50);
  // The first two bytes are the memory address, high byte first. The four bytes read then
  // overwrite them in the same buffer.
  uint8_t buf[4] = {0x00, 0x10};
  ASSERT_EQ(0, hw_sensor_read_i2c(handle_, 0x50, buf, 0x00040002));
  EXPECT_EQ(0x90, buf[0]);
  EXPECT_EQ(0x93, buf[3]);
  // The next read without an address goes on from there.
  ASSERT_EQ(0, hw_sensor_read_i2c(handle_, 0x50, buf, 0x00020000));
  EXPECT_EQ(0x94, buf[0]);
  // A write sends the address and then the data.
  uint8_t write[3] = {0x00, 0x05, 0x42};
  ASSERT_EQ(0, hw_sensor_write_i2c(handle_, 0x50, write, 3));
  // Type 2 is a 16-bit address with an 8-bit value. A 16-bit value would also have brought in the
  // byte at 0x0006.
  EXPECT_EQ(0x42, hw_sensor_grc_read_i2c(handle_, 0x50, 0x0005, 2));
  EXPECT_EQ(1, hw_sensor_grc_read_i2c(handle_, 0x51, 0x0005, 2));  // nothing at 0x51
}

}  // namespace
