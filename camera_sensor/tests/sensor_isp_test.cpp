// What the ISP and the HAL reach on an open sensor: the exported block, the
// callback table written through the tuning data, ioctl dispatch, the
// multi-sensor AE write, EXIF, and the HAL's whole road. Each test runs in a
// process of its own (one scan each).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"
#include "camera_sensor/tests/support/sensor_fixture.h"
#include "platform/log_capture.h"
#include "platform/testing/scoped_env.h"

namespace {

using camera_test::copy_fixture;

// These records are laid out byte for byte, so a member added, removed or resized stops the build
// here instead of shifting later fields at run time. ctx at 8 followed by word2 at 16 fits 8-byte
// pointers.
static_assert(sizeof(sensor_multi_i2c_info) == 112 && sizeof(sensor_multi_ae_entry) == 48 &&
                  offsetof(sensor_multi_ae_entry, ctx) == 8 && offsetof(sensor_multi_ae_entry, word2) == 16 &&
                  offsetof(sensor_multi_ae_entry, a) == 24 && offsetof(sensor_multi_ae_entry, e) == 40 &&
                  sizeof(sensor_aec_request) == 32 && offsetof(sensor_aec_request, aec_info) == 24 &&
                  sizeof(sensor_aec_info) == 40 && offsetof(sensor_aec_info, tables) == 8 &&
                  sizeof(sensor_aec_reg_table) == 16 && sizeof(sensor_pdaf_info) == 64 &&
                  offsetof(sensor_pdaf_info, pattern_count) == 16 && offsetof(sensor_pdaf_info, word28) == 28 &&
                  offsetof(sensor_pdaf_info, pattern_a) == 40 && offsetof(sensor_pdaf_info, pattern_c) == 56 &&
                  sizeof(sensor_ex_info) == 84 && offsetof(sensor_ex_info, fov_info) == 48 &&
                  sizeof(sensor_4in1_info) == 16,
              "ISP records");

// Copies four bytes out in host byte order. memcpy keeps the read legal at an offset of any
// alignment, which a cast of the byte pointer would not. Nothing checks the range: offset + 4 must
// stay within e.bytes.
uint32_t exif32(const sensor_exif_info& e, size_t offset) {
  uint32_t v;
  std::memcpy(&v, e.bytes + offset, sizeof v);
  return v;
}
// The two-byte counterpart is needed because some fields are only two bytes apart: type 13 writes
// at 870 and type 14 at 872, so a 32-bit read at 870 would mix the two. The caller has to know the
// width of the field.
uint16_t exif16(const sensor_exif_info& e, size_t offset) {
  uint16_t v;
  std::memcpy(&v, e.bytes + offset, sizeof v);
  return v;
}

// SetUp does not open a sensor. Most tests call open() with the physical id they need, while two
// do the scan and the open themselves because they need the device or the log from before that
// point.
class Isp : public testing::Test {
 protected:
  void SetUp() override {
    sensor_sim::skip_pauses(true);
    // One thread is started and joined before the list is taken, so anything the runtime keeps
    // from a process's first thread is already in the baseline and does not count as left behind
    // by the HAL.
    std::thread([] {}).join();
    threads_at_start_ = camera_test::threads_now();
  }
  void TearDown() override { sensor_sim::skip_pauses(false); }
  // The order matters: the fixture must be in place before the first query, because that query
  // scans it. The device transcript and the log are cleared last, so a test sees only the commands
  // and messages that follow the open.
  void open(uint32_t phy) {
    ASSERT_TRUE(copy_fixture("three", root_.path()));
    ASSERT_EQ(3u, sensorGetPhysicalSnsNum());
    raw_ = camera_test::sensor_counts("libsensor_testraw.so");
    vcm_ = camera_test::vcm_counts();
    otp_ = camera_test::otp_counts();
    ASSERT_EQ(0, sensor_open_common(ctx(), phy, 0));
    sensor_sim::reset();
    log_.clear();
  }
  sensor_drv_context* ctx() { return ctx_.get(); }
  // The table hangs off the tuning data of the open sensor, so the result is null when the sensor
  // brings none. Slot 0 holds the context and the other slots hold function addresses, all stored
  // as void*.
  void** isp_ops() {
    auto* tuning = static_cast<sensor_tuning_data*>(ctx()->export_info.tuning_data);
    return tuning != nullptr ? static_cast<void**>(tuning->isp_ioctl_ops) : nullptr;
  }

  // Must stay ahead of env_, whose initializer reads root_.path(). Members are built in this order
  // and destroyed in reverse, so the directory outlives the environment setting, the log capture
  // and the context.
  testing_support::TempDir root_;
  testing_support::ScopedEnv env_{"DEVICE_ROOT", root_.path()};
  platform::LogCapture log_;
  std::unique_ptr<sensor_drv_context> ctx_{new sensor_drv_context()};
  // The three counter pointers are null until open() sets them. A test that does not call open()
  // has to fetch those it reads, as MainRoad does for raw_ and vcm_.
  test_plugin_counts* raw_ = nullptr;
  test_vcm_counts* vcm_ = nullptr;
  test_otp_counts* otp_ = nullptr;
  std::set<pid_t> threads_at_start_;
};

TEST_F(Isp, ExportedBlockModes) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  open(0);
  sensor_export_info* info = nullptr;
  ASSERT_EQ(0, sensor_get_info_common(ctx(), &info));
  // The call hands out the address of the context's own block, not a copy. m3, m7 and summary are
  // therefore views into the open context, and they are read before the close.
  ASSERT_EQ(&ctx()->export_info, info);
  const sensor_mode_info& m3 = info->mode_info[3];
  EXPECT_EQ(3u, m3.mode);
  EXPECT_EQ(630u, m3.bps_per_lane);
  // No trim: origin 0, the register size, no timing.
  const sensor_mode_info& m7 = info->mode_info[7];
  EXPECT_EQ(7u, m7.mode);
  EXPECT_EQ(0, m7.trim_start_x);
  EXPECT_EQ(m7.width, m7.trim_width);
  EXPECT_EQ(m7.height, m7.trim_height);
  EXPECT_EQ(0u, m7.line_time);
  EXPECT_EQ(0u, m7.bps_per_lane);
  // Scaler halves of 0: the second word is the trim size; else both words.
  EXPECT_EQ(0u, m3.scaler_trim[0]);
  // Width sits in the low half and height in the high half: 4000 is 0xFA0 and 3000 is 0xBB8, so
  // the word is 0x0BB80FA0.
  EXPECT_EQ(4000u | 3000u << 16, m3.scaler_trim[1]);
  EXPECT_EQ(0x11u, info->mode_info[5].scaler_trim[0]);
  EXPECT_EQ(0x33u << 16 | 0x22u, info->mode_info[5].scaler_trim[1]);
  // Entry 8 carries mode 9, while entries 3 and 7 carry their own index, so the index does not
  // always equal the mode number.
  EXPECT_EQ(9u, info->mode_info[8].mode);
  EXPECT_EQ(8u, info->format8);
  EXPECT_EQ(4u, info->mode_info[6].image_format);
  const sensor_trim_summary* summary = static_cast<sensor_tuning_data*>(info->tuning_data)->trim_summary;
  EXPECT_EQ(3u, summary->image_pattern);
  // The summary reached through the tuning data must agree with the exported block. Mode 7 is the
  // telling case, as its trim width was filled in from the register size.
  EXPECT_EQ(m7.trim_width, summary->mode[7].trim_width);
  EXPECT_EQ(0, sensor_close_common(ctx()));
  // The context object still exists after the close, so the call is legal. It is refused with 1
  // because the sensor is no longer open.
  EXPECT_EQ(1, sensor_get_info_common(ctx(), &info));
  EXPECT_TRUE(log_.contains("hal_err sensor has not init"));
}

TEST_F(Isp, StaticCopyBeforeAndAfterOpen) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  // Sensor_GetInfo takes no context and answers from process-wide state, so before any open it
  // returns null and logs the same message as the call that takes a context.
  EXPECT_EQ(nullptr, Sensor_GetInfo());
  EXPECT_TRUE(log_.contains("hal_err sensor has not init"));
  open(0);
  sensor_export_info* info = Sensor_GetInfo();
  ASSERT_NE(nullptr, info);
  EXPECT_STREQ("testraw", info->name);
  EXPECT_EQ(info, Sensor_GetInfo_withid(0));
  EXPECT_EQ(0, Sensor_set_calibration(5));
  // The value is read back from the static copy that sensor_get_dev_cxt returns, since
  // Sensor_set_calibration is given no context either.
  EXPECT_EQ(5u, sensor_get_dev_cxt()->calibration);
  EXPECT_EQ(0, sensor_close_common(ctx()));
}

TEST_F(Isp, CallbackTableWithAndWithoutFocusMotor) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  open(0);
  void** ops = isp_ops();
  ASSERT_NE(nullptr, ops);
  EXPECT_EQ(ctx(), ops[0]);
  EXPECT_EQ(reinterpret_cast<void*>(&sensor_af_set_pos), ops[1]);
  EXPECT_EQ(reinterpret_cast<void*>(&sensor_ic_read_aec_info), ops[9]);
  // sensor_af_set_pos is entered twice, at 1 and at 11. Slots 11 and 13 are the ones checked for
  // null further down, when the sensor has no focus motor.
  EXPECT_EQ(reinterpret_cast<void*>(&sensor_af_set_pos), ops[11]);
  EXPECT_EQ(reinterpret_cast<void*>(&sensor_af_get_pos), ops[13]);
  for (int w : {5, 12, 14, 15, 16}) EXPECT_EQ(nullptr, ops[w]) << w;
  EXPECT_EQ(reinterpret_cast<void*>(&sensor_drv_ioctl), ops[17]);
  EXPECT_EQ(0, sensor_close_common(ctx()));
  // The ultra-wide has tuning but no focus motor.
  ASSERT_EQ(0, sensor_open_common(ctx(), 2, 0));
  // ops is still the pointer taken during the first open. These checks rely on the table staying
  // at the same address through a close and the open of another sensor, with the motor slots
  // emptied.
  EXPECT_EQ(ctx(), ops[0]);
  EXPECT_EQ(nullptr, ops[11]);
  EXPECT_EQ(nullptr, ops[13]);
  EXPECT_EQ(0, sensor_close_common(ctx()));
}

TEST_F(Isp, DispatchReachesEachPlugin) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  open(0);
  int arg = 0;
  // The command number selects the plug-in: 0x250 goes to the focus motor and 0x05 to the OTP,
  // both with number and argument passed on as they came.
  EXPECT_EQ(0, sensor_drv_ioctl(ctx(), 0x250, &arg));
  EXPECT_EQ(0x250u, vcm_->last_cmd.load());
  EXPECT_EQ(&arg, vcm_->last_arg.load());
  // A failure inside the motor plug-in comes back to the caller as 1 and is not swallowed by the
  // dispatch.
  EXPECT_EQ(1, sensor_drv_ioctl(ctx(), kVcmFailingCmd, &arg));
  EXPECT_EQ(0, sensor_drv_ioctl(ctx(), SENSOR_IOCTL_PARSE_EBD, &arg));
  // The sensor plug-in is given a SENSOR_CTRL number in place of the SENSOR_IOCTL number that the
  // caller used. Its parameter is an integer, so the argument's address is compared as uintptr_t.
  EXPECT_EQ(uint32_t{SENSOR_CTRL_PARSE_EBD}, raw_->last_control.load());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&arg), raw_->last_param.load());
  EXPECT_EQ(0, sensor_drv_ioctl(ctx(), SENSOR_IOCTL_3DNR_THRESHOLD, &arg));
  EXPECT_EQ(uint32_t{SENSOR_CTRL_3DNR_THRESHOLD}, raw_->last_control.load());
  EXPECT_EQ(0, sensor_drv_ioctl(ctx(), 0x05, &arg));
  EXPECT_EQ(5u, otp_->last_cmd.load());
  EXPECT_EQ(&arg, otp_->last_param.load());
  // Summing the three counters catches a call to any of the plug-ins. Command 0x300 must leave the
  // sum as it was and still return 0, so an unknown command is ignored without an error.
  int calls = raw_->control.load() + vcm_->control.load() + otp_->control.load();
  EXPECT_EQ(0, sensor_drv_ioctl(ctx(), 0x300, &arg));
  EXPECT_EQ(calls, raw_->control.load() + vcm_->control.load() + otp_->control.load());
  EXPECT_TRUE(sensor_sim::transcript().empty());

  EXPECT_EQ(0, sensor_af_set_pos(ctx(), 300));
  EXPECT_EQ(300u, vcm_->position.load());
  uint16_t pos = 0;
  EXPECT_EQ(0, sensor_af_get_pos(ctx(), &pos));
  EXPECT_EQ(300, pos);
  EXPECT_EQ(0, sensor_ic_write_gain(ctx(), 7));
  EXPECT_EQ(0, sensor_ic_write_ae_value(ctx(), 8));
  EXPECT_EQ(0, sensor_ic_ex_write_exposure(ctx(), 9));
  EXPECT_EQ(1, raw_->write_gain.load());
  EXPECT_EQ(1, raw_->write_ae.load());
  EXPECT_EQ(1, raw_->write_exposure.load());
  // The three writes pass 7, 8 and 9, and each counter above moved once, so the last parameter
  // seen must be the 9 of the exposure write.
  EXPECT_EQ(9u, raw_->last_param.load());
  EXPECT_EQ(0, sensor_close_common(ctx()));

  // Without a focus motor.
  ASSERT_EQ(0, sensor_open_common(ctx(), 2, 0));
  log_.clear();
  // Both motor paths refuse with 1 but log different texts, which shows whether the refusal came
  // from the ioctl dispatch or from sensor_af_set_pos.
  EXPECT_EQ(1, sensor_drv_ioctl(ctx(), 0x250, &arg));
  EXPECT_TRUE(log_.contains("hal_err af driver,return directly"));
  EXPECT_EQ(1, sensor_af_set_pos(ctx(), 300));
  EXPECT_TRUE(log_.contains("hal_err af driver not exist,return directly"));
  EXPECT_EQ(1, sensor_drv_ioctl(ctx(), 0x05, &arg));
  EXPECT_TRUE(log_.contains("hal_err otp driver,return directly"));
  EXPECT_EQ(0, sensor_close_common(ctx()));
}

// An open whose identification fails on both attempts must not unload the
// plug-in that an open context, its ISP table and the static copy still
// reach. The test holds no reference of its own to the library.
TEST_F(Isp, IdentificationFailingTwiceKeepsWhatOthersReach) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("three", root_.path()));
  ASSERT_EQ(3u, sensorGetPhysicalSnsNum());
  ASSERT_EQ(0, sensor_open_common(ctx(), 0, 0));
  void** ops = isp_ops();
  ASSERT_NE(nullptr, ops);
  // The board keeps its old text, so the chips still exist, and gains a line that makes command 11
  // fail. It is added only after the first open has succeeded.
  ASSERT_TRUE(sensor_sim::write_board(testing_support::read_file(root_ / "dev/tulk_sensor") + "fail 11\n"));
  std::unique_ptr<sensor_drv_context> other(new sensor_drv_context());
  EXPECT_EQ(-1, sensor_open_common(other.get(), 0, 0));
  EXPECT_TRUE(log_.contains("hal_err first open sensor failed, restart identify and open"));
  EXPECT_TRUE(log_.contains("sensor identify id 0 failed"));
  EXPECT_TRUE(camera_test::mapped("libsensor_testraw.so"));

  const sensor_drv_context* copy = sensor_get_dev_cxt();
  // A null pointer is acceptable here and below. If there is one, reading the name through it is
  // the real check, because a pointer into an unloaded library could not be followed.
  if (copy->sensor_info_ptr != nullptr) {
    EXPECT_STREQ("testraw", copy->sensor_info_ptr->name);
  }
  if (sensor_export_info* info = Sensor_GetInfo()) {
    EXPECT_STREQ("testraw", info->name);
  }

  // The ISP calls the open context through its table.
  using PosFn = int32_t (*)(cmr_handle, uint32_t);
  using ArgFn = int32_t (*)(cmr_handle, void*);
  using ParamFn = int32_t (*)(cmr_handle, uintptr_t);
  using IoctlFn = int32_t (*)(cmr_handle, uint32_t, void*);
  // The handle is taken from slot 0, and each slot is cast to its own signature before the call.
  // The slots do not share one signature, so a cast that does not match the function would be
  // undefined behaviour.
  cmr_handle handle = ops[0];
  int arg = 0;
  EXPECT_EQ(0, reinterpret_cast<PosFn>(ops[1])(handle, 300));
  EXPECT_EQ(0, reinterpret_cast<ArgFn>(ops[2])(handle, &arg));
  for (int w : {3, 4, 8}) EXPECT_EQ(0, reinterpret_cast<ParamFn>(ops[w])(handle, 7)) << w;
  sensor_aec_request aec{};
  EXPECT_EQ(0, reinterpret_cast<ArgFn>(ops[9])(handle, &aec));
  EXPECT_EQ(0, reinterpret_cast<IoctlFn>(ops[17])(handle, SENSOR_IOCTL_PARSE_EBD, &arg));
  EXPECT_EQ(0, reinterpret_cast<IoctlFn>(ops[17])(handle, 0x250, &arg));
  EXPECT_EQ(0, sensor_close_common(ctx()));

  // The context whose open failed: its callbacks refuse, nothing is reached.
  EXPECT_EQ(2, sensor_ic_write_gain(other.get(), 7));
  EXPECT_EQ(1, sensor_af_set_pos(other.get(), 300));
  EXPECT_EQ(1, sensor_drv_ioctl(other.get(), 0x05, &arg));
}

TEST_F(Isp, MultiSensorAeWrite) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  open(0);
  sensor_multi_ae_entry request[4] = {};
  const uint32_t phys[4] = {0, 1, 2, 0};
  for (int k = 0; k < 4; ++k) {
    request[k].phy_id = phys[k];
    // All four entries carry the one open context, although their sensor ids differ. That is why
    // the four exposure reads below all land in the same plug-in's counter.
    request[k].ctx = ctx();
    request[k].a = 1;
    request[k].b = 10 + k;
    request[k].c = 20 + k;
    request[k].d = 30 + k;
  }
  // The number of entries is given in the first entry's word2 only; the other entries leave it 0.
  request[0].word2 = 4;
  int reads = raw_->read_aec.load();
  ASSERT_EQ(0, sensor_drv_ioctl(ctx(), SENSOR_IOCTL_MULTI_AE, request));
  EXPECT_EQ(reads + 4, raw_->read_aec.load());
  std::vector<sensor_sim::Command> sent = sensor_sim::transcript();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(23u, sent[0].nr);
  // All four entries are read, yet the single command names slots 0, 1 and 2 once each. b, c and d
  // arrive as w0, w1 and w2 of the first three entries; the 13, 23 and 33 of the fourth, which
  // repeats sensor 0, are not sent.
  EXPECT_EQ("0,1,2", sent[0].fields["slots"]);
  EXPECT_EQ("10,11,12", sent[0].fields["w0"]);
  EXPECT_EQ("20,21,22", sent[0].fields["w1"]);
  EXPECT_EQ("30,31,32", sent[0].fields["w2"]);
  for (const char* list : {"list0", "list1", "list2"})  // the fourth table, then the first three
    EXPECT_EQ("64,4,16,1,32,2,48,3", sent[0].fields[list]) << list;

  // 65 pairs for one sensor: refused, nothing sent.
  sensor_sim::reset();
  // Only this entry changes, and the other three would still pass. One list that is too long is
  // enough to refuse the whole write.
  request[1].a = kAecLongListA;
  EXPECT_EQ(1, sensor_drv_ioctl(ctx(), SENSOR_IOCTL_MULTI_AE, request));
  EXPECT_TRUE(log_.contains("more than 64"));
  // More sensors than slots: refused before any read.
  reads = raw_->read_aec.load();
  // The array has 4 entries and the count now says 7. The refusal has to come before the entries
  // are walked, or the walk would run past the end of the array.
  request[0].word2 = 7;
  EXPECT_EQ(1, sensor_drv_ioctl(ctx(), SENSOR_IOCTL_MULTI_AE, request));
  EXPECT_EQ(reads, raw_->read_aec.load());
  // The last reset was before the 65-pair request, so an empty transcript covers both refusals.
  EXPECT_TRUE(sensor_sim::transcript().empty());
  EXPECT_EQ(0, sensor_close_common(ctx()));
}

TEST_F(Isp, ExifFields) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  open(0);
  sensor_exif_info* exif = nullptr;
  ASSERT_EQ(0, sensor_get_exif_common(ctx(), &exif));
  ASSERT_EQ(&ctx()->exif_info, exif);
  // e refers to the block inside the context, so every later read through it shows the latest
  // setter call without fetching the pointer again.
  const sensor_exif_info& e = *exif;
  // Only the flags in the mask are required, and others may be set as well. Bits 0 and 4, which
  // the setter switches further down, are not in the mask.
  EXPECT_EQ(0x6200c486u, exif32(e, 0) & 0x6200c486u);
  EXPECT_EQ(289u, exif32(e, 876));
  EXPECT_EQ(100u, exif32(e, 880));

  // Type 40 takes nanoseconds. Up to a second the numerator is 1: 1,500,000 ns is 1/666.7 s,
  // rounded to 1/667. Longer times use 1000: 1.5 s gives 1000/667 and 2.5 s gives 1000/400. The
  // 999 ns row must stay last, since it expects the fraction of the row before it.
  struct {
    uint32_t ns, numerator, denominator;
  } exposures[] = {{10000000, 1, 100},
                   {33333333, 1, 30},
                   {1500000, 1, 667},
                   {1500000000, 1000, 667},
                   {2500000000u, 1000, 400},
                   {999, 1000, 400}};  // below a microsecond: the fraction stays
  for (const auto& x : exposures) {
    SCOPED_TRACE(x.ns);
    EXPECT_EQ(0, sensor_set_exif_common(ctx(), 40, x.ns));
    EXPECT_EQ(x.numerator, exif32(e, 8));
    EXPECT_EQ(x.denominator, exif32(e, 12));
    // Bit 0 of the first word says whether the fraction is valid for this call: it is cleared for
    // 999 ns although the old numbers remain in the record.
    EXPECT_EQ(x.ns >= 1000 ? 1u : 0u, exif32(e, 0) & 1);
  }

  // Type 0 counts lines: in mode 0 it takes mode 1's line time (10,001 ns),
  // 1,000,100,000 ns here; mode 0's own (10,000 ns) would give 1/1.
  EXPECT_EQ(0, sensor_set_exif_common(ctx(), 0, 100000));
  EXPECT_EQ(10000u, exif32(e, 8));
  EXPECT_EQ(10000u, exif32(e, 12));

  // Each row sets one type and reads one field back. The setter translates many values: type 13
  // turns 1 into 3 and 2 into 15. Values without a translation become 255, such as 9 for type 13,
  // 7 for type 8 and 2 for type 33. Type 8 fills two fields, hence its two rows per value.
  struct {
    uint32_t type, value;
    size_t offset;
    uint32_t expected;
  } fields[] = {{13, 0, 870, 0},  {13, 1, 870, 3},  {13, 2, 870, 15}, {13, 3, 870, 14},  {13, 4, 870, 2},
                {13, 5, 870, 1},  {13, 6, 870, 10}, {13, 9, 870, 255}, {8, 3, 836, 0},   {8, 3, 840, 0},
                {8, 7, 836, 255}, {8, 7, 840, 255}, {33, 1, 1750, 3},  {33, 0, 1750, 0}, {33, 2, 1750, 255},
                {30, 5, 1736, 1}, {30, 0, 1736, 0}, {14, 7, 872, 7},   {4, 2, 288, 2},   {35, 5, 1754, 2},
                {37, 0, 1758, 1}};
  for (const auto& f : fields) {
    SCOPED_TRACE(testing::Message() << "type " << f.type << " value " << f.value);
    EXPECT_EQ(0, sensor_set_exif_common(ctx(), f.type, f.value));
    // Type 8 writes 32-bit fields; every other type in the table is read as 16 bits.
    uint32_t got = f.type == 8 ? exif32(e, f.offset) : exif16(e, f.offset);
    EXPECT_EQ(f.expected, got);
  }
  EXPECT_EQ(2u, exif32(e, 4) & 2);  // type 33's flag in the second word
  EXPECT_EQ(1u << 30, exif32(e, 0) & 1u << 30);
  // Type 4 drives bit 4 of the first word in both directions: 1 sets it and 6 clears it again, so
  // the flag follows the latest value.
  EXPECT_EQ(0, sensor_set_exif_common(ctx(), 4, 1));
  EXPECT_EQ(16u, exif32(e, 0) & 16);
  EXPECT_EQ(0, sensor_set_exif_common(ctx(), 4, 6));
  EXPECT_EQ(0u, exif32(e, 0) & 16);
  EXPECT_EQ(3u, exif32(e, 284));
  EXPECT_EQ(2, sensor_set_exif_common(nullptr, 40, 1));
  EXPECT_EQ(0, sensor_close_common(ctx()));
}

// Every EXIF byte the setter writes, over every type 0 to 45 and values at
// the edges of each rule, from the context's defaults; the digest was
// recorded from the setter that wrote raw offsets in a switch.
TEST(ExifRecord, EveryTypeWritesTheRecordedBytes) {
  testing_support::TempDir root;
  testing_support::ScopedEnv env("DEVICE_ROOT", root.path());
  // No sensor is scanned or opened here. The context comes from sensor_context_init alone, and a
  // board file without any chip is enough for that.
  ASSERT_TRUE(testing_support::write_file(root / "dev/tulk_sensor", ""));
  platform::LogCapture log;  // each call says the plug-in has no data
  std::unique_ptr<sensor_drv_context> ctx(new sensor_drv_context());
  ASSERT_EQ(0, sensor_context_init(ctx.get(), 0, 0, 1));
  uint64_t digest = 0xcbf29ce484222325ull;  // FNV-1a over every record in turn
  // Each byte is xored in before the multiplication, so the digest depends on order as well as
  // content. Reordering the modes, types or values below, or adding one, changes the result even
  // if the setter is untouched.
  auto add = [&digest](const sensor_exif_info& e) {
    for (uint8_t b : e.bytes) digest = (digest ^ b) * 0x100000001b3ull;
  };
  add(ctx->exif_info);
  const sensor_exif_info defaults = ctx->exif_info;
  sensor_info info{};  // no operations: the setter writes the context's block
  ctx->sensor_info_ptr = &info;
  // Every mode gets its own line time, 1000 for mode 0, 1037 for mode 1 and 1111 for mode 3, so a
  // setter that picks the wrong mode for type 0 alters the digest.
  for (uint32_t m = 0; m < SENSOR_MODE_NUM; ++m) ctx->export_info.mode_info[m].line_time = 1000u + 37u * m;
  const uint32_t values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 99, 999, 1000, 1001, 33333, 10000000, 16666666,
                             1000000000u, 1000000999u, 1000001000u, 1500000000u, 2500000000u, 4294967295u};
  for (uint32_t mode : {0u, 3u, 9u}) {
    ctx->sensor_mode = mode;
    for (uint32_t type = 0; type <= 45; ++type) {
      for (uint32_t v : values) {
        // Going back to the defaults makes each record show the effect of one call alone. With 3
        // modes, 46 types and 23 values that is 3174 records, plus the defaults before and the
        // accumulated record after.
        ctx->exif_info = defaults;
        sensor_set_exif_common(ctx.get(), type, v);
        add(ctx->exif_info);
      }
    }
  }
  // The last pass restores the defaults once and then lets all 46 calls build on each other, with
  // values from 1 for type 0 to 316 for type 45, to catch a type that disturbs another one's
  // field.
  ctx->exif_info = defaults;
  for (uint32_t type = 0; type <= 45; ++type) sensor_set_exif_common(ctx.get(), type, type * 7 + 1);
  add(ctx->exif_info);
  EXPECT_EQ(0xdb7f39ac47f6d1ddull, digest);
  // info is a local without operations, so it is detached before the context is taken down.
  ctx->sensor_info_ptr = nullptr;
  EXPECT_EQ(0, sensor_context_deinit(ctx.get(), 1));
}

// The HAL's main road, with the plug-ins' counters and the device's order.
TEST_F(Isp, MainRoad) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("three", root_.path()));
  ASSERT_EQ(3u, sensorGetPhysicalSnsNum());
  // open() is not used, because it clears the transcript after opening and this test needs the
  // commands of the open itself. The counters are read first and compared by difference, as the
  // scan may already have moved them.
  raw_ = camera_test::sensor_counts("libsensor_testraw.so");
  vcm_ = camera_test::vcm_counts();
  int stream_on = raw_->stream_on.load(), set_pos = vcm_->set_pos.load(), control = vcm_->control.load();
  sensor_sim::reset();
  ASSERT_EQ(0, sensor_open_common(ctx(), 0, 0));
  ASSERT_EQ(0, sensor_set_mode_common(ctx(), 2));
  ASSERT_EQ(0, sensor_stream_ctrl_common(ctx(), 1));
  sensor_export_info* info = nullptr;
  ASSERT_EQ(0, sensor_get_info_common(ctx(), &info));
  int arg = 0;
  EXPECT_EQ(0, sensor_drv_ioctl(ctx(), 0x250, &arg));
  EXPECT_EQ(0, sensor_af_set_pos(ctx(), 300));
  EXPECT_EQ(0, sensor_set_exif_common(ctx(), 40, 10000000));
  ASSERT_EQ(0, sensor_stream_ctrl_common(ctx(), 0));
  ASSERT_EQ(0, sensor_close_common(ctx()));
  // An empty list means that no thread started since SetUp outlives the close.
  EXPECT_EQ(camera_test::threads_left_since(threads_at_start_), std::vector<pid_t>{});
  EXPECT_EQ(stream_on + 1, raw_->stream_on.load());
  EXPECT_EQ(set_pos + 1, vcm_->set_pos.load());
  EXPECT_EQ(control + 1, vcm_->control.load());
  // 10,000,000 ns is 1/100 s. The record belongs to the context object, so it can still be read
  // after the close.
  EXPECT_EQ(100u, exif32(ctx()->exif_info, 12));
  // Device order: mode 0, OTP, stream off of the open; mode 2; MIPI and stream
  // on; stream off and MIPI close; the close's own MIPI close.
  std::vector<std::string> road;
  for (const auto& c : sensor_sim::transcript()) {
    // Mode 0 shows up as value 20 and mode 2 as 22. Other values of command 4 are skipped, and so
    // are commands not named here, so the list below fixes the order of the steps and not the full
    // traffic.
    if (c.nr == 4 && (c.num("value") == 20 || c.num("value") == 22)) road.push_back("mode clock " + c.fields.at("value"));
    if (c.nr == 20) road.push_back("otp");
    if (c.nr == 12) road.push_back("stream " + c.fields.at("value"));
    if (c.nr == 18) road.push_back("mipi " + std::string(c.fields.at("record").substr(0, 2)));
  }
  EXPECT_EQ((std::vector<std::string>{"mode clock 20", "otp", "stream 0", "mode clock 22", "mipi 00", "stream 1",
                                      "stream 0", "mipi 01", "mipi 01"}),
            road);
  EXPECT_EQ(0, sensor_sim::open_descriptors());
}

}  // namespace
