// The hardware scan over fixture device roots: plug-ins loaded by name or
// refused, identification on the major and minor addresses, the physical and
// logical tables. Each test runs in a process of its own (one scan each).
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"
#include "camera_sensor/tests/support/sensor_fixture.h"
#include "platform/log_capture.h"
#include "platform/testing/scoped_env.h"

namespace {

using camera_test::copy_fixture;

// The first sensorGet query of a test runs the scan, so fixture files, board changes and
// properties must all be in place before it. Later queries answer from the tables already built.
class Scan : public testing::Test {
 protected:
  void SetUp() override { sensor_sim::skip_pauses(true); }
  void TearDown() override { sensor_sim::skip_pauses(false); }
  testing_support::TempDir root_;
  testing_support::ScopedEnv env_{"DEVICE_ROOT", root_.path()};
  platform::LogCapture log_;
};

TEST_F(Scan, MainFixtureFillsThePhysicalTable) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("main", root_.path()));
  EXPECT_EQ(5u, sensorGetPhysicalSnsNum());  // slots 0 to 4; slot 7 has no place
  EXPECT_TRUE(log_.contains("hal_err slot_id 7 has no place"));
  // One row per identified slot. The module ids, 0x210 and 0x300 among them, are also the keys
  // used for the role lookup in LogicalTableAndQueries.
  struct Row {
    int slot;
    const char* name;
    unsigned facing, orientation, format, width, height, module_id, focus, pdaf, sensor_type;
  } rows[] = {
      {0, "testraw", 0, 90, 4, 4000, 3000, 0x210, 1, 1, 0},
      {1, "testyuv", 1, 270, 0, 640, 480, 0x100, 0, 0, 2},
      {2, "testraw2", 0, 90, 4, 4000, 3000, 0x300, 1, 1, 1},  // ultra-wide: back, 90 whatever the XML says
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const phy_sensor_info* phy = sensorGetPhysicalSnsInfo(r.slot);
    ASSERT_NE(nullptr, phy);
    // For an identified sensor the physical id and the slot id both equal the table index.
    EXPECT_EQ(r.slot, phy->phy_id);
    EXPECT_EQ(r.slot, phy->slot_id);
    EXPECT_STREQ(r.name, phy->sensor_name);
    EXPECT_EQ(r.facing, phy->facing);
    EXPECT_EQ(r.orientation, phy->orientation);
    EXPECT_EQ(r.format, phy->image_format);
    EXPECT_EQ(r.width, phy->source_width);
    EXPECT_EQ(r.height, phy->source_height);
    EXPECT_EQ(r.module_id, phy->module_id);
    EXPECT_EQ(r.focus, phy->focus_supported);
    EXPECT_EQ(r.pdaf, phy->pdaf_supported);
    EXPECT_EQ(r.sensor_type, phy->sensor_type);
  }
  EXPECT_EQ(100u, sensorGetPhysicalSnsInfo(0)->resource_cost);
  // 255 marks an entry without a sensor. Slots 3 and 4 are counted but unidentified; 5 lies beyond
  // the count of five yet can still be read, and only 6 is out of range and gives null.
  for (int slot : {3, 4, 5}) {
    EXPECT_EQ(255, sensorGetPhysicalSnsInfo(slot)->slot_id) << slot;
    EXPECT_EQ(255, sensorGetPhysicalSnsInfo(slot)->phy_id) << slot;
  }
  EXPECT_EQ(nullptr, sensorGetPhysicalSnsInfo(6));
  EXPECT_EQ(nullptr, sensorGetLogicalSnsInfo(10));
  // Five entries mirror the physical table, unidentified slots included, and the three groups
  // follow: 5 + 3 = 8.
  EXPECT_EQ(8u, sensorGetLogicalSnsNum());  // and the three shipped groups on the front sensor
  for (int i = 0; i < 5; ++i) {
    const logical_sensor_info* logical = sensorGetLogicalSnsInfo(i);
    // An entry for an unidentified slot keeps its place and its member count of 1 and shows the
    // gap only through the id 255, so callers have to test the id and not the count.
    EXPECT_EQ(i <= 2 ? i : 255, logical->logical_id);
    EXPECT_EQ(255, logical->multi_camera_id);
    EXPECT_EQ(1u, logical->member_num);
  }
  // A second query does not scan again.
  log_.clear();
  EXPECT_EQ(5u, sensorGetPhysicalSnsNum());
  // The counts are repeated from the finished tables, and this line, logged after the clear, shows
  // that the second query took the short way.
  EXPECT_TRUE(log_.contains("driver has scaned physical number 5 logical_number 8"));
}

// Every way a sensor library can fail leaves its slot unidentified, the
// library unloaded, and the scan going on.
TEST_F(Scan, LoadFailuresAreLoggedAndUnloaded) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("main", root_.path()));
  ASSERT_EQ(5u, sensorGetPhysicalSnsNum());
  // Exact counts are compared, so a repeated attempt would fail the test too. The first four lines
  // are one cause each, and together they make up the 4 of the general load message. The last row
  // checks that no focus motor library failed to load.
  struct {
    const char* line;
    size_t count;
  } lines[] = {
      {"hal_err sensor lib handle failed", 1},             // absent (slot 0's first candidate)
      {"hal_err sensor ic open lib function failed", 1},   // noentry
      {"hal_err load sensor_info_ptr failed", 1},          // nullentry
      {"hal_err sensor plug-in name \"../x/nullentry\" refused", 1},
      {"hal_err sensor drv load library failed", 4},
      {"hal_err vcm lib handle failed", 0},
  };
  for (const auto& l : lines) EXPECT_EQ(l.count, log_.count(l.line)) << l.line;
  // Both libraries exist and were opened before being refused, one for a lack of the entry
  // function and one for a null result. They must therefore be unmapped again, while the plug-ins
  // in use below stay loaded.
  for (const char* file : {"libsensor_noentry.so", "libsensor_nullentry.so"})
    EXPECT_FALSE(camera_test::mapped(file)) << file;
  for (const char* file : {"libsensor_testraw.so", "libvcm_testvcm.so", "libotp_testotp.so", "libparam_testparam.so"})
    EXPECT_TRUE(camera_test::mapped(file)) << file;
  // The focus motor without a create operation is still the module's.
  EXPECT_TRUE(camera_test::mapped("libvcm_nocreate.so"));
}

TEST_F(Scan, IdentificationOnTheDevice) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("main", root_.path()));
  ASSERT_EQ(5u, sensorGetPhysicalSnsNum());

  // The YUV sensor has no identify operation: no I2C command on its slot.
  for (const auto& c : camera_test::slot_commands(1))
    EXPECT_TRUE(c.nr != 10 && c.nr != 11 && c.nr != 19 && c.nr != 20) << "nr " << c.nr;

  // The second raw sensor answers on its minor address only: power off,
  // address minor, power on, identify.
  std::vector<sensor_sim::Command> slot2 = camera_test::slot_commands(2);
  std::string seen;
  for (const auto& c : slot2) {
    if (c.nr == 10) seen += "A" + c.fields.at("addr") + " ";
    if (c.nr == 9) seen += c.num("level") ? "R1 " : "R0 ";
    if (c.nr == 11) seen += "I ";
  }
  // Finding the text at position 0 fixes how the sequence starts and leaves open what follows.
  // There is one transfer at 33, which does not identify the chip, then a power cycle and two
  // transfers at 55.
  EXPECT_EQ(0u, seen.find("A33 R1 I R0 A55 R1 I I ")) << seen;
  test_plugin_counts* counts = camera_test::sensor_counts("libsensor_testraw2.so");
  ASSERT_NE(nullptr, counts);
  EXPECT_EQ(0u, counts->event_text().find("CPIpPI")) << counts->event_text();

  // The identified raw sensor's OTP was read, parsed and calibrated once.
  test_otp_counts* otp = camera_test::otp_counts();
  ASSERT_NE(nullptr, otp);
  EXPECT_EQ(1, otp->read.load());
  EXPECT_EQ(1, otp->calibration.load());
  // How often the OTP plug-in is created is left open, but each creation must be matched by a
  // destroy. The motor below is held to exactly one of each.
  EXPECT_EQ(otp->create.load(), otp->destroy.load());
  EXPECT_EQ(7u, otp->vendor_id.load());
  test_vcm_counts* vcm = camera_test::vcm_counts();
  ASSERT_NE(nullptr, vcm);
  EXPECT_EQ(1, vcm->create.load());
  EXPECT_EQ(1, vcm->destroy.load());
  // Nothing stays open after the scan.
  EXPECT_EQ(0, sensor_sim::open_descriptors());
}

// A scan that finds no usable configuration is not remembered. In one process the file is first
// absent, then has the wrong root element, then is restored, and only the last query fills the
// tables.
TEST_F(Scan, MissingConfigurationScansAgainLater) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("gap", root_.path()));
  std::string xml = root_ / "vendor/etc/sensor_config.xml";
  // The text is kept in memory before the file is removed, so the same configuration can be
  // written back at the end.
  std::string text = testing_support::read_file(xml);
  ASSERT_EQ(0, std::remove(xml.c_str()));
  EXPECT_EQ(0u, sensorGetPhysicalSnsNum());
  EXPECT_TRUE(log_.contains("hal_err sensor_config.xml is not found"));
  ASSERT_TRUE(testing_support::write_file(xml, "<other/>"));
  // The logical query is used here to show that either kind of query starts a scan.
  EXPECT_EQ(0u, sensorGetLogicalSnsNum());
  EXPECT_TRUE(log_.contains("hal_err load sensor_config.xml file failed"));
  ASSERT_TRUE(testing_support::write_file(xml, text));
  EXPECT_EQ(3u, sensorGetPhysicalSnsNum());
}

// Slots 0 and 2 alone: slot 2 stays reachable, slot 1 is an unidentified entry.
TEST_F(Scan, GapInTheSlotsCountsUpToTheHighest) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("gap", root_.path()));
  EXPECT_EQ(3u, sensorGetPhysicalSnsNum());
  EXPECT_EQ(0, sensorGetPhysicalSnsInfo(0)->slot_id);
  EXPECT_EQ(255, sensorGetPhysicalSnsInfo(1)->slot_id);
  EXPECT_EQ(2, sensorGetPhysicalSnsInfo(2)->slot_id);
  // The empty slot 1 has a logical entry as well, so there are three entries for the slots and
  // three for the groups.
  EXPECT_EQ(6u, sensorGetLogicalSnsNum());
  // Logical entry 2 still points to physical sensor 2: the tables keep the slot numbers and do not
  // close up over the gap.
  EXPECT_EQ(2, sensorGetLogicalSnsInfo(2)->member_phy_id[0]);
}

// Two threads ask at the same time, each through a different query. Whichever comes second must
// wait for complete tables and must not start a scan of its own.
TEST_F(Scan, TwoFirstQueriesScanOnce) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("gap", root_.path()));
  // Each thread writes its own element and the results are read only after both joins, so the test
  // itself has no data race.
  uint32_t counts[2] = {};
  std::thread a([&] { counts[0] = sensorGetPhysicalSnsNum(); });
  std::thread b([&] { counts[1] = sensorGetLogicalSnsNum(); });
  a.join();
  b.join();
  EXPECT_EQ(3u, counts[0]);
  EXPECT_EQ(6u, counts[1]);
  // The scan logs this line once, so a count of 1 means a single scan. The 2 is the number of
  // configured modules, while the physical count is 3 because of the gap.
  EXPECT_EQ(1u, log_.count("module_cfg_num 2"));
}

}  // namespace

namespace {

using camera_test::copy_fixture;

// Adds nothing to Scan; it only gives these tests a suite name of their own.
class Published : public Scan {};

// The name list of the three-sensor board, in the name file and the property.
TEST_F(Published, NamesOfTheIdentifiedSensors) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("three", root_.path()));
  EXPECT_EQ(3u, sensorGetPhysicalSnsNum());
  // Each entry is the name, a space, the size, another space and a line break. The trailing space
  // and the last line break are part of the text in the file and in the property alike.
  const std::string list = "testraw 12M \ntestyuv 0.3M \ntestwide 2M \n";
  EXPECT_EQ(list, testing_support::read_file(root_ / "sys/devices/virtual/misc/tulk_sensor/camera_sensor_name"));
  char value[PROPERTY_VALUE_MAX] = {};
  // The default is empty, so a property that was never set fails the comparison below.
  property_get("vendor.cam.sensor.info", value, "");
  EXPECT_EQ(list, value);
}

TEST_F(Published, OneCharacterVersionAddsNothing) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("three", root_.path()));
  std::string xml = root_ / "vendor/etc/sensor_config.xml";
  std::string text = testing_support::read_file(xml);
  // Only the first occurrence is replaced, which moves slot 1 from testyuv to testone. find must
  // succeed, since replace throws on a position past the end.
  text.replace(text.find("testyuv"), 7, "testone");
  ASSERT_TRUE(testing_support::write_file(xml, text));
  // The board gains a chip for slot 1, so that testone is identified. The test then shows a sensor
  // that is present in the table and missing only from the name list.
  ASSERT_TRUE(testing_support::write_file(root_ / "dev/tulk_sensor",
                                          testing_support::read_file(root_ / "dev/tulk_sensor") + "chip 1 0x3d\n"));
  EXPECT_EQ(3u, sensorGetPhysicalSnsNum());
  EXPECT_STREQ("testone", sensorGetPhysicalSnsInfo(1)->sensor_name);
  EXPECT_EQ("testraw 12M \ntestwide 2M \n",
            testing_support::read_file(root_ / "sys/devices/virtual/misc/tulk_sensor/camera_sensor_name"));
}

// Six sensors with 35-character names: four texts fit the 191 characters,
// the other two are left out whole.
TEST_F(Published, LongListLeavesNamesOutWhole) {
  testing_support::TempDir links;
  std::string plugins = std::getenv("LD_LIBRARY_PATH") ? std::getenv("LD_LIBRARY_PATH") : "";
  std::string names[6];
  for (int i = 0; i < 6; ++i) {
    // 34 equal letters and one digit make 35 characters. With the 6 characters of \" 12M \" and
    // its line break, an entry takes 41.
    names[i] = std::string(34, static_cast<char>('a' + i)) + std::to_string(i);
    // All six names are links to the one testraw library, found in the first directory of the
    // search path. substr takes the whole string when there is no colon.
    ASSERT_EQ(0, symlink((plugins.substr(0, plugins.find(':')) + "/libsensor_testraw.so").c_str(),
                         (links / ("libsensor_" + names[i] + ".so")).c_str()));
  }
  // The dynamic linker reads LD_LIBRARY_PATH when a process starts, so the directory of links has
  // to be handed to the new process; setting the variable later would have no effect on the loads.
  CAMERA_TEST_IN_FRESH_PROCESS({{"LD_LIBRARY_PATH", links.path() + ":" + plugins}});
  std::string xml = "<root>", board;
  for (int i = 0; i < 6; ++i) {
    xml += "<CameraModuleCfg><SlotId>" + std::to_string(i) + "</SlotId><SensorName>" + names[i] +
           "</SensorName></CameraModuleCfg>";
    board += "chip " + std::to_string(i) + " 0x20 0x300A=0x56 0x300B=0x40\n";
  }
  ASSERT_TRUE(testing_support::write_file(root_ / "vendor/etc/sensor_config.xml", xml + "</root>"));
  ASSERT_TRUE(testing_support::write_file(root_ / "dev/tulk_sensor", board));
  std::string name_file = root_ / "sys/devices/virtual/misc/tulk_sensor/camera_sensor_name";
  // The file must exist beforehand, as the HAL does not create it. Its old text also shows that
  // the list replaces the content and is not appended.
  ASSERT_TRUE(testing_support::write_file(name_file, "old text"));
  EXPECT_EQ(6u, sensorGetPhysicalSnsNum());
  std::string expected;
  // Four entries take 4 x 41 = 164 characters and a fifth would make 205, more than the 191
  // available. Slots 4 and 5 are therefore dropped, each with its own log line.
  for (int i = 0; i < 4; ++i) expected += names[i] + " 12M \n";
  EXPECT_EQ(expected, testing_support::read_file(name_file));
  EXPECT_EQ(2u, log_.count("hal_err sensor name list full"));
  EXPECT_TRUE(log_.contains(names[5] + " of slot 5 left out"));
  // 164 characters: too long for a property, which says so.
  EXPECT_TRUE(log_.contains("hal_err set vendor.cam.sensor.info failed"));
}

TEST_F(Published, MissingNameFileIsLoggedAndTheScanCounts) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("main", root_.path()));
  // The name file is only an output: failing to open it is logged, the file is not created, and
  // the physical count is the same as with it.
  EXPECT_EQ(5u, sensorGetPhysicalSnsNum());
  EXPECT_TRUE(log_.contains("hal_err Failed to open: sensorInterface"));
  EXPECT_FALSE(testing_support::file_exists(root_ / "sys/devices/virtual/misc/tulk_sensor/camera_sensor_name"));
}

TEST_F(Published, LogicalTableAndQueries) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("main", root_.path()));
  ASSERT_EQ(5u, sensorGetPhysicalSnsNum());
  ASSERT_EQ(8u, sensorGetLogicalSnsNum());
  // Each pair is the multi-camera id and the group number, in the order in which the groups follow
  // the five entries that mirror the physical table.
  const int ids[3][2] = {{27, 8}, {30, 14}, {31, 15}};
  for (int g = 0; g < 3; ++g) {
    const logical_sensor_info* e = sensorGetLogicalSnsInfo(5 + g);
    EXPECT_EQ(5 + g, e->logical_id);
    EXPECT_EQ(ids[g][0], e->multi_camera_id);
    EXPECT_EQ(static_cast<uint32_t>(ids[g][1]), e->group);
    EXPECT_EQ(1u, e->member_num);
    EXPECT_EQ(1, e->member_phy_id[0]);  // the front sensor
  }
  // The lookup by multi-camera id returns the address of the table entry itself, so it can be
  // compared with the entry found by index. An unknown id gives null.
  EXPECT_EQ(sensorGetLogicalSnsInfo(6), sensorGetLogicaInfo4MulitCameraId(30));
  EXPECT_EQ(nullptr, sensorGetLogicaInfo4MulitCameraId(99));
  // The argument is a module id. In this fixture 0x300 belongs to slot 2 and 0x210 to slot 0, and
  // an id that no sensor has gives -1 and a log line.
  EXPECT_EQ(2, sensorGetRole(0x300));
  EXPECT_EQ(0, sensorGetRole(0x210));
  EXPECT_EQ(-1, sensorGetRole(0x999));
  EXPECT_TRUE(log_.contains("can't find sensor role 0x999"));

  // The row with no property must come first, because the property stays set once a later row has
  // written it. The last row expects the filler 77 and 1 to 8 back: with \"1\" the call returns 0
  // and leaves the caller's record untouched.
  struct {
    const char* sections;
    sensor_zoom_param expected;
  } zoom[] = {{nullptr, {3, {10.0f, 0.6f, 1.0f, 2.0f, 10.0f, 0, 0, 5.0f}}},
              {"2", {2, {8.0f, 0.6f, 1.0f, 8.0f, 0, 0, 0, 8.0f}}},
              {"1", {77, {1, 2, 3, 4, 5, 6, 7, 8}}}};
  // One 4-byte count and eight 4-byte floats make 36 bytes without padding, which is what allows
  // the records to be compared with memcmp.
  static_assert(sizeof(sensor_zoom_param) == 36, "zoom record");
  for (const auto& z : zoom) {
    SCOPED_TRACE(z.sections ? z.sections : "unset");
    if (z.sections) {
      ASSERT_EQ(0, property_set("persist.vendor.cam.multi.section", z.sections));
    }
    sensor_zoom_param got{77, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(0, sensorGetZoomParam(&got));
    EXPECT_EQ(0, std::memcmp(&z.expected, &got, sizeof got));
  }
}

TEST_F(Published, WithoutAFrontSensorNoGroupEntry) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("gap", root_.path()));
  std::string xml = root_ / "vendor/etc/sensor_config.xml";
  std::string text = testing_support::read_file(xml);
  // The shipped groups attach to the front sensor. With it turned into a back sensor they have no
  // member, and the six logical entries of this fixture shrink to the three for the slots.
  text.replace(text.find("FRONT"), 5, "BACK");
  ASSERT_TRUE(testing_support::write_file(xml, text));
  EXPECT_EQ(3u, sensorGetPhysicalSnsNum());
  EXPECT_EQ(3u, sensorGetLogicalSnsNum());
}

// Groups set before the scan: two members named by slot; one whose names do
// not all match adds nothing.
TEST_F(Published, GroupOfTwoMembers) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("three", root_.path()));
  uint32_t count = 0;
  // The call returns the live group table, which is edited in place. This has to happen before the
  // first query, because the scan builds the logical entries from it.
  struct multi_camera_sensor_group* groups = sensor_get_multi_cam_cfg_group(&count);
  groups[0].member_num = 2;
  // The second index of sensor_name is the slot, so a group of slots 0 and 2 fills positions 0 and
  // 2 and not 0 and 1.
  std::strcpy(groups[0].sensor_name[0], "testraw");
  std::strcpy(groups[0].sensor_name[2], "testwide");
  groups[0].facing = 1;
  groups[0].orientation = 180;
  groups[1].member_num = 2;
  std::strcpy(groups[1].sensor_name[0], "testraw");
  std::strcpy(groups[1].sensor_name[2], "other");
  ASSERT_EQ(3u, sensorGetPhysicalSnsNum());
  // The two-member group, then group 2 on the front sensor.
  ASSERT_EQ(5u, sensorGetLogicalSnsNum());
  // Entries 0 to 2 stand for the slots, so the first group is at 3. Its members are stored close
  // together even though their slots are not adjacent.
  const logical_sensor_info* e = sensorGetLogicalSnsInfo(3);
  EXPECT_EQ(27, e->multi_camera_id);
  EXPECT_EQ(2u, e->member_num);
  EXPECT_EQ(0, e->member_phy_id[0]);
  EXPECT_EQ(2, e->member_phy_id[1]);
  // The facing and orientation of the group replace those of both member sensors in the physical
  // table.
  for (int phy : {0, 2}) {
    EXPECT_EQ(1u, sensorGetPhysicalSnsInfo(phy)->facing);
    EXPECT_EQ(180u, sensorGetPhysicalSnsInfo(phy)->orientation);
  }
  // Group 1 names a sensor that is not there and is skipped without leaving a hole, so group 2
  // moves up to index 4 and a lookup of id 30 finds nothing.
  EXPECT_EQ(31, sensorGetLogicalSnsInfo(4)->multi_camera_id);
  EXPECT_EQ(nullptr, sensorGetLogicaInfo4MulitCameraId(30));
}

TEST_F(Published, FourInOneAndFieldOfView) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  ASSERT_TRUE(copy_fixture("main", root_.path()));
  std::string board = root_ / "dev/tulk_sensor";
  std::string text = testing_support::read_file(board);
  // The raw sensor's chip: both following words, no support word.
  text.replace(text.find("0x300B=0x40"), 11, "0x300B=0x40 0x3F01=1 0x3F02=2");
  ASSERT_TRUE(testing_support::write_file(board, text));
  ASSERT_EQ(5u, sensorGetPhysicalSnsNum());
  // With the two extra registers the type of sensor 0 becomes 3, where the unchanged fixture gives
  // 0. The other two sensors keep their types.
  EXPECT_EQ(3u, sensorGetPhysicalSnsInfo(0)->sensor_type);
  EXPECT_EQ(2u, sensorGetPhysicalSnsInfo(1)->sensor_type);
  EXPECT_EQ(1u, sensorGetPhysicalSnsInfo(2)->sensor_type);
  const float fov0[4] = {4.8f, 3.6f, 4.2f, 0}, fov2[4] = {5.0f, 0, 0, 0};
  // memcmp asks for identical bits, so the expected values must be written as float literals; the
  // unused places have to be zero.
  EXPECT_EQ(0, std::memcmp(fov0, sensorGetPhysicalSnsInfo(0)->fov_info, sizeof fov0));
  EXPECT_EQ(0, std::memcmp(fov2, sensorGetPhysicalSnsInfo(2)->fov_info, sizeof fov2));
}

// One run of the pattern test. The points written are twice the pattern count, up to 64: 3 gives
// 6, while 40 would give 80 and is cut to 64.
struct PdafCase {
  const char* property;
  int count;       // the chip's pattern count
  int points;      // written; -1: no file
  bool cut_line;
};

class Pdaf : public Scan, public testing::WithParamInterface<PdafCase> {};

TEST_P(Pdaf, PatternFile) {
  CAMERA_TEST_IN_FRESH_PROCESS();
  const PdafCase& c = GetParam();
  ASSERT_TRUE(copy_fixture("three", root_.path()));
  // Both the property and the board's pattern count are set before the first query, because the
  // file is written during the scan.
  ASSERT_EQ(0, property_set("persist.vendor.cam.sensor.store.pdaf.file", c.property));
  std::string board = root_ / "dev/tulk_sensor";
  std::string text = testing_support::read_file(board);
  text.replace(text.find("0x300B=0x40"), 11, "0x300B=0x40 0x3F10=" + std::to_string(c.count));
  ASSERT_TRUE(testing_support::write_file(board, text));
  ASSERT_EQ(3u, sensorGetPhysicalSnsNum());
  std::string file = testing_support::read_file(root_ / "data/vendor/cameraserver/pd_testraw.bin");
  if (c.points < 0) {
    // With the property at \"0\" nothing is stored and the scan still identifies all three
    // sensors, so there is no content left to check.
    EXPECT_TRUE(file.empty());
    EXPECT_TRUE(log_.contains("hal_err cannot save file"));
    return;
  }
  // The size does not depend on the count: 12 bytes of header and 64 places of 3 bytes make 204.
  ASSERT_EQ(204u, file.size());
  // The step through uint8_t matters where char is signed, as 0xde would otherwise widen to
  // 0xffffffde. The unsigned result also lets a byte be shifted by 24 without overflowing int.
  auto u8 = [&](size_t i) { return static_cast<unsigned>(static_cast<uint8_t>(file[i])); };
  // The header fields are put together from single bytes, lowest first, so the check does not
  // depend on the byte order of the host.
  EXPECT_EQ(static_cast<unsigned>(c.points), u8(0) | u8(1) << 8);
  EXPECT_EQ(0x1234u, u8(2) | u8(3) << 8);
  EXPECT_EQ(0x5678u, u8(4) | u8(5) << 8);
  EXPECT_EQ(0xdeadbeefu, u8(6) | u8(7) << 8 | u8(8) << 16 | u8(9) << 24);
  EXPECT_EQ(0xffu, u8(10));
  EXPECT_EQ(0x10u, u8(11));
  for (int k = 0; k < 64; ++k) {
    // Places after the last point must be zero. For point 5 the bytes 27, 28 and 29 hold 15, 10
    // and 5, that is 3k, 2k and k.
    bool written = k < c.points;
    // The third array, the second, the first.
    EXPECT_EQ(written ? (3u * k) & 0xff : 0u, u8(12 + 3 * k)) << k;
    EXPECT_EQ(written ? (2u * k) & 0xff : 0u, u8(13 + 3 * k)) << k;
    EXPECT_EQ(written ? k & 0xffu : 0u, u8(14 + 3 * k)) << k;
  }
  EXPECT_EQ(c.cut_line, log_.contains("the file holds 64, the rest are left out"));
}

// The third case repeats the pattern count of the first, so the property alone accounts for the
// absent file.
INSTANTIATE_TEST_SUITE_P(Counts, Pdaf,
                         testing::Values(PdafCase{"1", 3, 6, false}, PdafCase{"1", 40, 64, true},
                                         PdafCase{"0", 3, -1, false}));

}  // namespace
