// The sensor context as the camera HAL drives it: open, modes and streams on
// the control thread, and close, on the main fixture's simulated board. Each
// test runs in a process of its own (one scan each).
#include <cutils/properties.h>
#include <cutils/trace.h>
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
#include "platform/trace_capture.h"

namespace {

using camera_test::copy_fixture;

// Drives a sensor context through open, mode changes, streaming and close against a simulated
// board, then compares the device transcript, plug-in counters and captured log with what is
// expected. A test first calls scan, which installs the board, triggers the sensor scan and clears
// the traces, and then usually opens sensor 0. Mode changes run on a control thread, so flush
// comes before the transcript is read after one. Process-wide state such as the scan result is the
// reason for a fresh process per test. The assertions here pin the layout of the exported block.
static_assert(sizeof(sensor_export_info) == 1168 && offsetof(sensor_export_info, mode_info) == 32 &&
                  sizeof(sensor_mode_info) == 44 && offsetof(sensor_export_info, sns_ops) == 432 &&
                  offsetof(sensor_export_info, tuning_data) == 440 &&
                  offsetof(sensor_export_info, exported_word) == 448 &&
                  offsetof(sensor_export_info, module_words) == 452 &&
                  offsetof(sensor_export_info, module_word40) == 472 &&
                  offsetof(sensor_export_info, module_half44) == 476 &&
                  offsetof(sensor_export_info, mipi_words) == 484 && offsetof(sensor_export_info, name) == 528 &&
                  offsetof(sensor_export_info, video_info) == 536 &&
                  offsetof(sensor_export_info, module_word96) == 1148 &&
                  offsetof(sensor_export_info, format8) == 1152 &&
                  offsetof(sensor_export_info, module_half100) == 1156 &&
                  offsetof(sensor_export_info, version) == 1160,
              "exported block");
static_assert(sizeof(sensor_trim_info) == 28 && sizeof(sensor_module_info) == 104 &&
                  offsetof(sensor_module_info, sensor_interface_type) == 56 &&
                  offsetof(sensor_module_info, phy_type) == 88 && offsetof(sensor_module_info, half100) == 100 &&
                  sizeof(sensor_trim_summary) == 148 && offsetof(sensor_tuning_data, trim_summary) == 136 &&
                  offsetof(sensor_tuning_data, isp_ioctl_ops) == 144 && sizeof(sensor_exif_info) == 2032,
              "plug-in data");

// "NR" or "NR:key=value" per transcript line, to compare with an expected road.
std::string describe(const sensor_sim::Command& c, const char* key) {
  // An empty key, or one the command lacks, leaves the bare number; this lets one key serve a
  // whole road of mixed commands.
  std::string text = std::to_string(c.nr);
  auto it = c.fields.find(key);
  if (key[0] != '\0' && it != c.fields.end()) text += ":" + std::string(key) + "=" + it->second;
  return text;
}

std::vector<std::string> road(const char* key = "") {
  std::vector<std::string> out;
  for (const auto& c : sensor_sim::transcript()) out.push_back(describe(c, key));
  return out;
}

// The MIPI record (nr 18 and 24) as eight decimal words.
std::vector<uint32_t> record_words(const sensor_sim::Command& c) {
  // Throws if the command carries no record, so call it only on those that do.
  std::string hex = c.fields.at("record");
  std::vector<uint32_t> words;
  // Eight hex digits are four bytes, one word; an incomplete tail is ignored.
  for (size_t i = 0; i + 8 <= hex.size(); i += 8) {
    uint32_t w = 0;
    // Bytes are stored lowest first, so they are gathered from the last to the first: "23010000"
    // becomes 0x00000123.
    for (int b = 3; b >= 0; --b) w = (w << 8) | std::stoul(hex.substr(i + 2 * b, 2), nullptr, 16);
    words.push_back(w);
  }
  return words;
}

// Holds the board directory, log capture and context for one test. Members are destroyed in
// reverse order, so the context goes before the log capture, the environment setting and the
// directory it works with.
class Context : public testing::Test {
 protected:
  void SetUp() override {
    sensor_sim::skip_pauses(true);
    // A sanitizer may start a helper thread at the first thread start.
    std::thread([] {}).join();
    // Baseline for the leak checks, taken after the helper thread has had its chance to appear;
    // otherwise it would be counted as left behind by the context.
    threads_at_start_ = camera_test::threads_now();
  }
  void TearDown() override { sensor_sim::skip_pauses(false); }

  // Scans the main fixture; then optional board lines (faults) are added.
  void scan(const std::string& extra_board = "") {
    ASSERT_TRUE(copy_fixture("main", root_.path()));
    // This call makes the scan happen, so the fixture must already be in place.
    ASSERT_EQ(5u, sensorGetPhysicalSnsNum());
    // Faults are added only after the scan, which therefore sees a healthy board. The existing
    // board text is read back and extended rather than replaced.
    if (!extra_board.empty()) {
      ASSERT_TRUE(sensor_sim::write_board(testing_support::read_file(root_ / "dev/tulk_sensor") + extra_board));
    }
    raw_ = camera_test::sensor_counts("libsensor_testraw.so");
    ASSERT_NE(nullptr, raw_);
    // Scan traffic and log lines are dropped so that a test sees only what it causes itself.
    sensor_sim::reset();
    log_.clear();
  }
  // Clears the transcript but not the log, so later log checks also cover messages from the open.
  void open_raw() {
    ASSERT_EQ(0, sensor_open_common(ctx(), 0, 0));
    sensor_sim::reset();
  }
  // Waits for the control thread to finish what was queued before.
  void flush() { ASSERT_EQ(0, sensor_set_mode_done_common(ctx())); }
  sensor_drv_context* ctx() { return ctx_.get(); }

  testing_support::TempDir root_;
  testing_support::ScopedEnv env_{"DEVICE_ROOT", root_.path()};
  platform::LogCapture log_;
  std::unique_ptr<sensor_drv_context> ctx_{new sensor_drv_context()};
  test_plugin_counts* raw_ = nullptr;
  std::set<pid_t> threads_at_start_;
};

TEST_F(Context, OpenOfTheRawSensor) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  scan();
  test_otp_counts* otp = camera_test::otp_counts();
  // Taken as a baseline because the scan may already have read the OTP.
  int otp_reads = otp->read.load();
  ASSERT_EQ(0, sensor_open_common(ctx(), 0, 0));
  // SET_ID, I2C init, address, I2C clock, the plug-in's power-up, its two id
  // reads; on the control thread mode 0's clock and table, then the OTP read;
  // then the plug-in's stream-off write.
  std::vector<std::string> expected = {"8:id=0", "8:id=0",    "10:addr=32", "16",   "0:level=1", "3",
                                       "1",      "2",         "4",          "0:level=0", "9:level=1",
                                       "11",     "11",        "4:value=20", "14",   "20:addr=80", "12:value=0"};
  std::vector<std::string> got;
  for (const auto& c : sensor_sim::transcript()) {
    // Command 4 is sent twice, for the power-up clock and for the mode's clock. Its value is shown
    // only when it is 20, so the power-up one appears as a bare "4".
    const char* key = c.nr == 8 ? "id" : c.nr == 10 || c.nr == 20 ? "addr" : c.nr == 0 || c.nr == 9 ? "level"
                    : c.nr == 4 && c.num("value") == 20 ? "value" : c.nr == 12 ? "value" : "";
    got.push_back(describe(c, key));
  }
  EXPECT_EQ(expected, got);
  EXPECT_EQ(1, sensor_is_init_common(ctx()));
  EXPECT_EQ(0u, ctx()->stream_on);
  EXPECT_EQ(otp_reads + 1, otp->read.load());
  EXPECT_EQ(7u, raw_->vendor_id.load());
  EXPECT_EQ(1, raw_->raw_info.load());
  EXPECT_EQ(1, raw_->otp_data.load());
  EXPECT_NE(nullptr, raw_->otp_raw.load());
  // A start value that is no mode, so the 0 below must have been written by the call.
  uint32_t mode = 99;
  EXPECT_EQ(0, sensor_get_mode_common(ctx(), &mode));
  EXPECT_EQ(0u, mode);
  EXPECT_TRUE(log_.contains("open success"));
  EXPECT_EQ(0, sensor_close_common(ctx()));
}

TEST_F(Context, ExportedBlockAndTrimSummary) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  scan();
  open_raw();
  const sensor_export_info& ex = ctx()->export_info;
  EXPECT_EQ(4u, ex.image_format);
  EXPECT_EQ(3u, ex.image_pattern);
  EXPECT_EQ(4000, ex.source_width);
  EXPECT_STREQ("testraw", ex.name);
  EXPECT_STREQ("testraw-1", ex.version);
  EXPECT_EQ(4u, ex.mipi_words[SENSOR_EXPORT_LANE_NUM]);
  EXPECT_EQ(7u, ex.mipi_words[SENSOR_EXPORT_PHY_ID]);
  const sensor_mode_info& m3 = ex.mode_info[3];
  EXPECT_EQ(3u, m3.mode);
  EXPECT_EQ(4000, m3.trim_width);
  EXPECT_EQ(3000, m3.trim_height);
  EXPECT_EQ(630u, m3.bps_per_lane);
  EXPECT_EQ(10003u, m3.line_time);
  EXPECT_EQ(0u, m3.scaler_trim[0]);
  // Width sits in the low half and height in the high half: 4000 is 0x0FA0 and 3000 is 0x0BB8,
  // giving 0x0BB80FA0. The word before it, checked as 0, precedes the size.
  EXPECT_EQ(4000u | (3000u << 16), m3.scaler_trim[1]);
  EXPECT_EQ(2000, ex.mode_info[0].width);
  EXPECT_EQ(8u, ex.format8);  // mode 6's register format
  ASSERT_NE(nullptr, ex.tuning_data);
  // The summary is reached through the context's tuning data, so it is read before close. It is
  // indexed by mode in the same way as mode_info.
  const sensor_trim_summary* summary = static_cast<sensor_tuning_data*>(ex.tuning_data)->trim_summary;
  EXPECT_EQ(3u, summary->image_pattern);
  EXPECT_EQ(4000, summary->mode[3].trim_width);
  EXPECT_EQ(3103u, summary->mode[3].frame_line);
  EXPECT_EQ(0, sensor_close_common(ctx()));
}

TEST_F(Context, SetModeWritesOnceAndRefusesUnknownModes) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  scan();
  open_raw();
  ASSERT_EQ(0, sensor_set_mode_common(ctx(), 3));
  // The mode change is only queued when the call returns; without this wait the transcript could
  // still be empty.
  flush();
  std::vector<sensor_sim::Command> sent = sensor_sim::transcript();
  EXPECT_EQ((std::vector<std::string>{"4:value=23", "14"}), road("value"));
  ASSERT_EQ(2u, sent.size());
  // The table goes out as 16-bit values, low byte first: 0x3803 gives "0338" and 3 gives "0300".
  EXPECT_EQ("03380300", sent[1].fields["first"]);  // {0x3803, 3}
  sensor_sim::reset();
  ASSERT_EQ(0, sensor_set_mode_common(ctx(), 3));
  // Also returns 0, so the refusal shows only in the log and in the missing writes. Between
  // offsets 32 and 432 the exported block has room for at most nine 44-byte modes, so index 9
  // would lie beyond them.
  ASSERT_EQ(0, sensor_set_mode_common(ctx(), 9));
  flush();
  EXPECT_TRUE(road().empty());
  EXPECT_TRUE(log_.contains("The sensor mode as before"));
  EXPECT_TRUE(log_.contains("No this resolution information !!!"));
  uint32_t mode = 0;
  EXPECT_EQ(0, sensor_get_mode_common(ctx(), &mode));
  // The unknown mode must not replace the current one.
  EXPECT_EQ(3u, mode);
  EXPECT_EQ(0, sensor_close_common(ctx()));
}

TEST_F(Context, OpenRefusesIdsOutsideTheTable) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  scan();
  struct {
    uint32_t id;
    const char* line;
  } cases[] = {{6, "hal_err invalid id=6"}, {3, "hal_err slotId is 255"}, {5, "hal_err slotId is 255"}};
  for (const auto& c : cases) {
    EXPECT_EQ(1, sensor_open_common(ctx(), c.id, 0)) << c.id;
    // A refused open must not leave a control thread running.
    EXPECT_EQ(camera_test::threads_left_since(threads_at_start_), std::vector<pid_t>{}) << c.id;
    EXPECT_TRUE(log_.contains(c.line)) << c.id;
  }
  // Each refusal comes before any device command.
  EXPECT_TRUE(road().empty());
}

TEST_F(Context, StreamControl) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  scan();
  open_raw();
  // The test compares increments, so calls made during the open do not matter.
  int plugin_on = raw_->stream_on.load();
  ASSERT_EQ(0, sensor_stream_ctrl_common(ctx(), 1));
  std::vector<sensor_sim::Command> sent = sensor_sim::transcript();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(18u, sent[0].nr);
  // The receiver is set up before the sensor starts sending: this record comes first, the
  // streaming register second.
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 0, 4, 600, 0, 0x123, 0}), record_words(sent[0]));
  EXPECT_EQ(12u, sent[1].nr);
  EXPECT_EQ(1u, sent[1].num("value"));
  EXPECT_EQ(1u, ctx()->stream_on);
  EXPECT_EQ(plugin_on + 1, raw_->stream_on.load());

  // Already streaming: 255, and the plug-in is not called.
  EXPECT_EQ(255, sensor_stream_on(ctx()));
  EXPECT_EQ(plugin_on + 1, raw_->stream_on.load());

  sensor_sim::reset();
  // Value 2 sends one MIPI command with an all-zero record and leaves the sensor's streaming
  // register alone. The stream still counts as on, since the stop that follows reaches the
  // plug-in.
  ASSERT_EQ(0, sensor_stream_ctrl_common(ctx(), 2));
  sent = sensor_sim::transcript();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(24u, sent[0].nr);
  EXPECT_EQ(0x40205218u, sent[0].value);
  EXPECT_EQ(std::vector<uint32_t>(8, 0), record_words(sent[0]));

  sensor_sim::reset();
  ASSERT_EQ(0, sensor_stream_ctrl_common(ctx(), 0));
  sent = sensor_sim::transcript();
  ASSERT_EQ(2u, sent.size());
  // Stopping runs the other way round: the sensor falls silent first, then MIPI is closed with a
  // record whose first word is 1 instead of 0.
  EXPECT_EQ(12u, sent[0].nr);
  EXPECT_EQ(0u, sent[0].num("value"));
  EXPECT_EQ((std::vector<uint32_t>{1, 1, 0, 0, 0, 0, 0, 0}), record_words(sent[1]));
  EXPECT_EQ(0u, ctx()->stream_on);

  // Stopped already: the plug-in is not called (255), so MIPI stays as it is.
  int plugin_off = raw_->stream_off.load();
  // Cleared so that the empty road below proves that a second stop sends nothing at all.
  sensor_sim::reset();
  ASSERT_EQ(0, sensor_stream_ctrl_common(ctx(), 0));
  EXPECT_TRUE(road().empty());
  EXPECT_EQ(plugin_off, raw_->stream_off.load());
  EXPECT_TRUE(log_.contains("X 255"));
  EXPECT_EQ(0u, ctx()->stream_on);
  EXPECT_EQ(0, sensor_close_common(ctx()));
}

TEST_F(Context, FailedMipiSetUpStillStreams) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  scan("fail 18\n");
  open_raw();
  ASSERT_EQ(0, sensor_stream_ctrl_common(ctx(), 1));
  // The failed command is still in the transcript, and the sensor's streaming write follows it
  // regardless.
  EXPECT_EQ((std::vector<std::string>{"18", "12:value=1"}), road("value"));
  EXPECT_TRUE(log_.contains("hal_err mipi initial failed"));
  EXPECT_EQ(1u, ctx()->stream_on);
  EXPECT_EQ(0, sensor_close_common(ctx()));
}

TEST_F(Context, TriggerPropertyDescribesTheStream) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  scan();
  // The word "trigger" is the request; starting the stream replaces it with the description read
  // back below.
  ASSERT_EQ(0, property_set("persist.vendor.cam.sensor.info", "trigger"));
  open_raw();
  ASSERT_EQ(0, sensor_set_mode_common(ctx(), 3));
  ASSERT_EQ(0, sensor_stream_ctrl_common(ctx(), 1));
  char value[PROPERTY_VALUE_MAX] = {};
  property_get("persist.vendor.cam.sensor.info", value, "");
  // Built from the mode in force: mode 3 has 4000x3000 and 630 per lane, the same figures as in
  // the exported block.
  EXPECT_STREQ("testraw mode: 3 4lanes size: 4000x3000 bps per lane: 630Mbps", value);
  EXPECT_EQ(0, sensor_close_common(ctx()));
}

TEST_F(Context, TraceSectionsFollowTheTagBits) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  scan();
  platform::TraceCapture trace;
  // 0x400 is the camera tag of cutils and 0x800 the HAL tag; either one is enough to turn the
  // sections on. 0 and 0x1000 check that they stay off otherwise.
  for (const char* flags : {"0", "0x400", "0x800", "0x1000"}) {
    SCOPED_TRACE(flags);
    ASSERT_EQ(0, property_set("debug.atrace.tags.enableflags", flags));
    // cutils caches the enabled tags, so the new property value counts only after this call.
    atrace_update_tags();
    trace.clear();
    ASSERT_EQ(0, sensor_open_common(ctx(), 0, 0));
    ASSERT_EQ(0, sensor_stream_ctrl_common(ctx(), 1));
    ASSERT_EQ(0, sensor_close_common(ctx()));
    std::string markers;
    // The newline closes each name, so the search for "|name" plus newline matches whole section
    // names and not longer ones that begin alike.
    for (const auto& m : trace.markers()) markers += m + "\n";
    bool on = std::strcmp(flags, "0x400") == 0 || std::strcmp(flags, "0x800") == 0;
    for (const char* step : {"sensor_drv_open", "sensor_set_mode", "sensor_stream_ctrl", "sensor_stream_on",
                             "sensor_stream_off", "sensor_power_on", "sensor_otp_process", "sensor_otp_module_init"})
      EXPECT_EQ(on, markers.find(std::string("|") + step + "\n") != std::string::npos) << step;
  }
}

TEST_F(Context, YuvSensorOpensWithoutRawSteps) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  scan();
  test_plugin_counts* yuv = camera_test::sensor_counts("libsensor_testyuv.so");
  ASSERT_NE(nullptr, yuv);
  // The raw sensor gets a stream-off write at the end of its open; this baseline shows that the
  // YUV sensor does not.
  int stream_off = yuv->stream_off.load();
  ASSERT_EQ(0, sensor_open_common(ctx(), 1, 0));
  // The checks below are about calls that must not happen, so work still queued has to finish
  // first.
  flush();
  EXPECT_EQ(0, yuv->raw_info.load());
  EXPECT_EQ(0, yuv->otp_data.load());
  EXPECT_EQ(stream_off, yuv->stream_off.load());
  // The exported block is not filled for this sensor, so its fields keep their initial null and
  // zero.
  EXPECT_EQ(nullptr, ctx()->export_info.name);
  EXPECT_EQ(0u, ctx()->export_info.image_format);
  EXPECT_FALSE(log_.contains("open success"));
  EXPECT_EQ(0, sensor_close_common(ctx()));
}

TEST_F(Context, AutotestReportsModeDone) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  scan();
  // The last argument selects the autotest open, which adds the mode-done report.
  ASSERT_EQ(0, sensor_open_common(ctx(), 0, 1));
  std::vector<platform::LogEntry> entries = log_.entries();
  // The entry count stands for "not found", since no index can reach it.
  size_t mode0 = entries.size(), done = entries.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    // Keeps the first match for the mode line, while the next check keeps the last match for the
    // report.
    if (entries[i].msg.find("mode = 0.") != std::string::npos && mode0 == entries.size()) mode0 = i;
    if (entries[i].msg.find("SENSOR_CTRL_EVT_SETMODONE OK") != std::string::npos) done = i;
  }
  ASSERT_LT(done, entries.size());
  // As done is a real index, this also fails if the mode line was never logged.
  EXPECT_LT(mode0, done);
  EXPECT_EQ(0, sensor_close_common(ctx()));
}

TEST_F(Context, FirstOpenFailureIsRetried) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  scan("fail 11 1\n");  // the first id read of the open fails once
  ASSERT_EQ(0, sensor_open_common(ctx(), 0, 0));
  EXPECT_TRUE(log_.contains("hal_err first open sensor failed, restart identify and open"));
  EXPECT_EQ(1, sensor_is_init_common(ctx()));
  EXPECT_EQ(0, sensor_close_common(ctx()));
  // Covers the failed attempt as well: its thread and descriptors must be gone too, not just those
  // of the open that worked.
  EXPECT_EQ(camera_test::threads_left_since(threads_at_start_), std::vector<pid_t>{});
  EXPECT_EQ(0, sensor_sim::open_descriptors());
}

TEST_F(Context, FailedOpenLeavesNothing) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  // With no count given, the id read fails in the retry too, so the open as a whole fails.
  scan("fail 11\n");
  test_otp_counts* otp = camera_test::otp_counts();
  test_vcm_counts* vcm = camera_test::vcm_counts();
  EXPECT_EQ(-1, sensor_open_common(ctx(), 0, 0));  // the plug-in's identify result
  EXPECT_EQ(camera_test::threads_left_since(threads_at_start_), std::vector<pid_t>{});
  EXPECT_TRUE(log_.contains("hal_err first open sensor failed"));
  EXPECT_EQ(0, sensor_is_init_common(ctx()));
  EXPECT_EQ(nullptr, ctx()->hw_handle);
  EXPECT_EQ(0, sensor_sim::open_descriptors());
  // Creates are compared with destroys, not with a fixed number, so the check holds however many
  // attempts were made.
  EXPECT_EQ(otp->create.load(), otp->destroy.load());
  EXPECT_EQ(vcm->create.load(), vcm->destroy.load());
  // Each attempt makes its own plug-in instance, and each has to be deleted again.
  EXPECT_EQ(raw_->create.load(), raw_->destroy.load());
}

TEST_F(Context, CloseReleasesInOrder) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  scan();
  ASSERT_EQ(0, sensor_open_common(ctx(), 0, 0));
  EXPECT_FALSE(camera_test::threads_left_since(threads_at_start_).empty());
  ASSERT_EQ(0, sensor_stream_ctrl_common(ctx(), 1));
  test_otp_counts* otp = camera_test::otp_counts();
  test_vcm_counts* vcm = camera_test::vcm_counts();
  // Baselines, because earlier work in this process may have released drivers already.
  int otp_destroy = otp->destroy.load(), vcm_destroy = vcm->destroy.load();
  // Used below as an offset into event_text, so that only the events caused by close are compared.
  unsigned events = raw_->event_count.load();
  sensor_sim::reset();
  log_.clear();
  ASSERT_EQ(0, sensor_close_common(ctx()));
  EXPECT_EQ(camera_test::threads_left_since(threads_at_start_), std::vector<pid_t>{});
  EXPECT_EQ(otp_destroy + 1, otp->destroy.load());
  EXPECT_EQ(vcm_destroy + 1, vcm->destroy.load());
  // Log order: OTP released, focus motor released, thread gone, then the sensor.
  std::vector<platform::LogEntry> entries = log_.entries();
  // Gives the index of the first entry containing the text, or entries.size() if there is none; a
  // missing left-hand text therefore fails the comparison.
  auto first = [&](const char* text) {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].msg.find(text) != std::string::npos) return i;
    return entries.size();
  };
  EXPECT_LT(first("sensor_otp_module_deinit: out"), first("sensor_af_deinit: X:"));
  EXPECT_LT(first("sensor_af_deinit: X:"), first("EXIT DONE!"));
  EXPECT_LT(first("EXIT DONE!"), first("i2c deinit ok"));
  // Device: stream off, MIPI closed, power off.
  std::vector<std::string> got = road("value");
  // Commands 9 and 0 carry "level" rather than "value", so they show as bare numbers. The supplies
  // are switched off after the clock, in the reverse of the order in which they came up.
  std::vector<std::string> expected = {"12:value=0", "18", "9", "0", "4:value=0", "2:value=0", "1:value=0", "3:value=0"};
  EXPECT_EQ(expected, got);
  // One character per event, so the order of the plug-in calls during close is fixed as well as
  // their number.
  EXPECT_EQ("spD", raw_->event_text().substr(events));
  EXPECT_EQ(0, sensor_sim::open_descriptors());
  EXPECT_EQ(0, sensor_is_init_common(ctx()));
}

TEST(ReadTxtFile, WordsOfThreeCharactersAtMost) {
  // The HAL names the file by its phone path, which resolves under the root.
  testing_support::TempDir root;
  testing_support::ScopedEnv env("DEVICE_ROOT", root.path());
  struct {
    const char* text;
    uint32_t bytes;
    const char* line;
  } cases[] = {{"1 22 333", 12, "dualotp read_bytes=12"},
               {"1\n22\n", 8, "dualotp read_bytes=8"},
               {"1 4444 2", 0, "hal_err dualotp word too long"},
               {nullptr, 0, "hal_err dualotp read failed!"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string path = root / "data/vendor/words.txt";
    // Removes the previous case's file; the last case, with null text, depends on there being
    // none.
    std::remove(path.c_str());
    if (c.text) {
      ASSERT_TRUE(testing_support::write_file(path, c.text));
    }
    // Room for four words. The function is given no size, so the texts here must not hold more.
    char dest[16];
    // The filler is neither a terminator nor a digit, so a missing terminator or a write past the
    // last word shows up.
    std::memset(dest, 0x7f, sizeof dest);
    // A fresh capture for each case, so a line logged by an earlier one cannot satisfy this check.
    platform::LogCapture log;
    EXPECT_EQ(c.bytes, read_txt_file("/data/vendor/words.txt", dest));
    EXPECT_TRUE(log.contains(c.line));
    if (c.bytes == 12) {
      EXPECT_STREQ("1", dest);
      EXPECT_STREQ("22", dest + 4);
      EXPECT_STREQ("333", dest + 8);
      // The first byte after the third word must keep its filler.
      EXPECT_EQ(0x7f, dest[12]);
    }
  }
}

}  // namespace
