// camctl from a shell: calibration blocks written and read back through the
// library, the scan and the HAL's sequence on the simulated board, what it
// says when a call did nothing, and its exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"

namespace {

using testing_support::run;

class Camctl : public ::testing::Test {
 protected:
  int camctl(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv{CAMCTL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {{"DEVICE_ROOT", root_.path()}, {"DEVICE_LOG", root_ / "log"}}, out);
  }
  testing_support::TempDir root_;
};

TEST_F(Camctl, CalibrationWrittenIsReadBackByteForByte) {
  std::string data;
  for (int i = 0; i < 200; ++i) data += static_cast<char>(i * 7);
  ASSERT_TRUE(testing_support::write_file(root_ / "data.bin", data));
  EXPECT_EQ(0, camctl({"calib", "write", "1", root_ / "data.bin"}));
  std::string out;
  EXPECT_EQ(0, camctl({"calib", "read", "1", "--out", root_ / "out.bin"}, &out));
  EXPECT_EQ("size 200\n", out);
  EXPECT_EQ(0, run({"/usr/bin/cmp", root_ / "data.bin", root_ / "out.bin"}));
}

// --out writes the raw block: over one of the library's own copies it
// would leave a file without its header. Each is refused by whatever name
// reaches it, a link or a hard link, or the name of a copy not there yet,
// and the calibration still reads back.
TEST_F(Camctl, OutputNamingAStoredCopyIsRefused) {
  const std::string working = root_ / "data/vendor/local/otpdata/otp_cali_bokeh.bin";
  const std::string backup = root_ / "mnt/vendor/productinfo/otpdata/otpbk_cali_bokeh.bin";
  const std::string other_kind = root_ / "data/vendor/local/otpdata/otp_cali_oz2.bin";
  ASSERT_TRUE(testing_support::write_file(root_ / "data.bin", "calibration of a camera pair"));
  ASSERT_EQ(0, camctl({"calib", "write", "1", root_ / "data.bin"}));
  ASSERT_EQ(0, ::symlink(backup.c_str(), (root_ / "to_backup").c_str()));
  ASSERT_EQ(0, ::link(working.c_str(), (root_ / "hard_working").c_str()));
  ASSERT_EQ(0, ::symlink(other_kind.c_str(), (root_ / "to_nothing_yet").c_str()));
  const std::string stored_working = testing_support::read_file(working);
  const std::string stored_backup = testing_support::read_file(backup);
  for (const std::string& out : {working, backup, root_ / "to_backup", root_ / "hard_working", other_kind,
                                 root_ / "to_nothing_yet",
                                 root_ / "mnt/vendor/productinfo/otpdata/../otpdata/otpbk_cali_bokeh.bin"}) {
    SCOPED_TRACE(out);
    std::string said;
    EXPECT_EQ(2, run({"/bin/sh", "-c", std::string(CAMCTL_PROGRAM) + " calib read 1 --out '" + out + "' 2>&1"},
                     {{"DEVICE_ROOT", root_.path()}, {"DEVICE_LOG", root_ / "log"}}, &said));
    EXPECT_EQ(0u, said.find("camctl: --out " + out + ": the library's own ")) << said;
    EXPECT_EQ(stored_working, testing_support::read_file(working));
    EXPECT_EQ(stored_backup, testing_support::read_file(backup));
    EXPECT_FALSE(testing_support::file_exists(other_kind));
  }
  std::string out;
  EXPECT_EQ(0, camctl({"calib", "read", "1", "--out", root_ / "back.bin"}, &out));
  EXPECT_EQ("size 28\n", out);
  EXPECT_EQ("calibration of a camera pair", testing_support::read_file(root_ / "back.bin"));
}

// A link planted at a copy's temporary name, to the very file being stored:
// the write goes on and the file stays as it was.
TEST_F(Camctl, ALinkAtTheTemporaryNameIsNotFollowed) {
  const std::string data = "calibration of a camera pair";
  ASSERT_TRUE(testing_support::write_file(root_ / "data.bin", data));
  ASSERT_EQ(0, camctl({"calib", "write", "1", root_ / "data.bin"}));
  for (const char* temp : {"data/vendor/local/otpdata/otp_cali_bokeh.bin.tmp",
                           "mnt/vendor/productinfo/otpdata/otpbk_cali_bokeh.bin.tmp"})
    ASSERT_EQ(0, ::symlink((root_ / "data.bin").c_str(), (root_ / temp).c_str()));
  EXPECT_EQ(0, camctl({"calib", "write", "1", root_ / "data.bin"}));
  EXPECT_EQ(data, testing_support::read_file(root_ / "data.bin"));
  EXPECT_EQ(0, camctl({"calib", "read", "1", "--out", root_ / "back.bin"}));
  EXPECT_EQ(data, testing_support::read_file(root_ / "back.bin"));
}

// A disk that fills while a copy is written: the stored block still reads
// back whole, and no temporary is left.
TEST_F(Camctl, AFullDiskKeepsTheStoredBlock) {
  ASSERT_TRUE(testing_support::write_file(root_ / "first.bin", "calibration of a camera pair"));
  ASSERT_TRUE(testing_support::write_file(root_ / "second.bin", std::string(200, 's')));
  ASSERT_EQ(0, camctl({"calib", "write", "1", root_ / "first.bin"}));
  const std::vector<std::string> write = testing_support::with_file_size_limit(
      {CAMCTL_PROGRAM, "calib", "write", "1", root_ / "second.bin"}, 100);
  EXPECT_EQ(1, run(write, {{"DEVICE_ROOT", root_.path()}, {"DEVICE_LOG", root_ / "log"}}));
  EXPECT_EQ(0, camctl({"calib", "read", "1", "--out", root_ / "back.bin"}));
  EXPECT_EQ("calibration of a camera pair", testing_support::read_file(root_ / "back.bin"));
  for (const char* folder : {"data/vendor/local/otpdata", "mnt/vendor/productinfo/otpdata"}) {
    for (const std::string& name : testing_support::list_dir(root_ / folder))
      EXPECT_EQ(std::string::npos, name.find(".tmp")) << folder << "/" << name;
  }
}

// The scan and the HAL's sequence from a shell, on a copy of the main fixture.
TEST_F(Camctl, ScanAndOpenOnTheSimulatedBoard) {
  ASSERT_EQ(0, run({"/bin/cp", "-r", std::string(CAMERA_FIXTURES_DIR) + "/main/.", root_.path()}));
  std::map<std::string, std::string> env{{"DEVICE_ROOT", root_.path()}, {"DEVICE_LOG", root_ / "log"},
                                         {"LD_LIBRARY_PATH", CAMERA_TEST_PLUGIN_DIR}};
  std::string camctl = CAMCTL_PROGRAM;
  std::string out;
  EXPECT_EQ(0, run({camctl, "scan"}, env, &out));
  EXPECT_EQ(
      "physical 5\n"
      "slot 0 name testraw facing 0 orientation 90 format 4 size 4000x3000\n"
      "slot 1 name testyuv facing 1 orientation 270 format 0 size 640x480\n"
      "slot 2 name testraw2 facing 0 orientation 90 format 4 size 4000x3000\n"
      "slot 255 name - facing 0 orientation 0 format 0 size 0x0\n"
      "slot 255 name - facing 0 orientation 0 format 0 size 0x0\n"
      "logical 8\n"
      "logical 0 multi 255 group 0 members 0\n"
      "logical 1 multi 255 group 0 members 1\n"
      "logical 2 multi 255 group 0 members 2\n"
      "logical 255 multi 255 group 0 members 255\n"
      "logical 255 multi 255 group 0 members 255\n"
      "logical 5 multi 27 group 8 members 1\n"
      "logical 6 multi 30 group 14 members 1\n"
      "logical 7 multi 31 group 15 members 1\n"
      "name file \"-\"\n"
      "property \"\"\n",
      out);
  ASSERT_TRUE(testing_support::write_file(root_ / "sim/tulk_sensor.log", ""));
  out.clear();
  EXPECT_EQ(0, run({camctl, "open", "0", "--mode", "3", "--stream", "--af", "300", "--ioctl", "0x250", "--exif",
                    "40=10000000"},
                   env, &out));
  EXPECT_EQ(
      "open 0: 0\nmode 3: 0\nstream 1: 0\naf 300: 0\nioctl 0x250: 0\n"
      "exif 40=10000000: 0 flags 0x6200c487 0x00000000 exposure 1/100\n"
      "stream 0: 0\ncurrent mode 3\nclose 0: 0\n",
      out);
  std::string transcript = testing_support::read_file(root_ / "sim/tulk_sensor.log");
  EXPECT_NE(std::string::npos, transcript.find(" 12 0x4008520c 0 addr=256 value=1")) << transcript;
  out.clear();
  EXPECT_EQ(1, run({camctl, "open", "3"}, env, &out));
  EXPECT_EQ("open 3: 1\n", out);
  EXPECT_EQ(2, run({camctl, "open", "0", "--mode"}, env, &out));
  EXPECT_EQ(2, run({camctl, "open", "0", "--exif", "40"}, env, &out));
}

// What camctl printed on each stream, and its exit status.
struct Said {
  int status = -1;
  std::string out, err;
};

// camctl on a copy of the main fixture, with the test plug-ins.
class CamctlOnMainBoard : public Camctl {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, run({"/bin/cp", "-r", std::string(CAMERA_FIXTURES_DIR) + "/main/.", root_.path()}));
  }
  Said camctl_said(const std::vector<std::string>& args) {
    std::vector<std::string> argv{CAMCTL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    testing_support::Process p;
    Said said;
    ::unlink((root_ / "out").c_str());
    ::unlink((root_ / "err").c_str());
    if (!p.start(argv, {{"DEVICE_ROOT", root_.path()}, {"DEVICE_LOG", root_ / "log"},
                        {"LD_LIBRARY_PATH", CAMERA_TEST_PLUGIN_DIR}},
                 root_ / "out", root_ / "err"))
      return said;
    const int status = p.wait();
    said.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    said.out = testing_support::read_file(root_ / "out");
    said.err = testing_support::read_file(root_ / "err");
    return said;
  }
};

struct ModeCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* out;
  const char* err;
};

// A mode takes effect on the control thread, after the call that queued it
// returned; camctl waits for it and says when the mode asked is not the one
// that holds (mode 8 of the raw sensor has no register table).
const ModeCase kModes[] = {
    {"AModeHoldsWithoutAStream", {"open", "0", "--mode", "2"}, 0,
     "open 0: 0\nmode 2: 0\ncurrent mode 2\nclose 0: 0\n", ""},
    {"AModeWithoutRegistersDoesNotHold", {"open", "0", "--mode", "8"}, 1,
     "open 0: 0\nmode 8: 0\ncurrent mode 0\nclose 0: 0\n", "camctl: open 0: mode 8 was asked, mode 0 holds\n"},
    {"EachModeIsCheckedInTurn", {"open", "0", "--mode", "8", "--mode", "3"}, 1,
     "open 0: 0\nmode 8: 0\nmode 3: 0\ncurrent mode 3\nclose 0: 0\n",
     "camctl: open 0: mode 8 was asked, mode 0 holds\n"},
};

TEST_F(CamctlOnMainBoard, SaysWhichModeHolds) {
  for (const ModeCase& c : kModes) {
    SCOPED_TRACE(c.name);
    Said said = camctl_said(c.args);
    EXPECT_EQ(c.status, said.status);
    EXPECT_EQ(c.out, said.out);
    EXPECT_EQ(c.err, said.err);
  }
}

// A misspelt board line leaves the only configured sensor out: the scan
// fails, and the log names the line.
TEST_F(CamctlOnMainBoard, ScanThatIdentifiesNoSensorFails) {
  ASSERT_TRUE(testing_support::write_file(root_ / "vendor/etc/sensor_config.xml",
                                          "<root><CameraModuleCfg><SlotId>0</SlotId><SensorName>testraw</SensorName>"
                                          "</CameraModuleCfg></root>\n"));
  ASSERT_TRUE(testing_support::write_file(root_ / "dev/tulk_sensor", "chp 0 0x20 0x300A=0x56 0x300B=0x40\n"));
  Said said = camctl_said({"scan"});
  EXPECT_EQ(1, said.status);
  EXPECT_EQ("camctl: scan: none of the 1 configured sensors was identified (the device log says why)\n", said.err);
  EXPECT_NE(std::string::npos, said.out.find("physical 1\nslot 255 name -")) << said.out;
  EXPECT_NE(std::string::npos, testing_support::read_file(root_ / "log").find(
                                   "W sensor_sim " + root_ / "dev/tulk_sensor" +
                                   " line 1: \"chp 0 0x20 0x300A=0x56 0x300B=0x40\" is none of chip, otp and fail"));
}

// The library would only log that it cannot open a folder, once per module:
// camctl names it on its one line before the scan.
TEST_F(CamctlOnMainBoard, AFolderForTheSensorDeviceIsNamedBeforeTheScan) {
  ASSERT_EQ(0, ::unlink((root_ / "dev/tulk_sensor").c_str()));
  ASSERT_EQ(0, ::mkdir((root_ / "dev/tulk_sensor").c_str(), 0755));
  Said said = camctl_said({"scan"});
  EXPECT_EQ(1, said.status);
  EXPECT_EQ("camctl: scan: the sensor device " + root_ / "dev/tulk_sensor" + " is a folder\n", said.err);
}

// The library parses the configuration by its name after camctl read it: a
// FIFO would give it nothing the second time and hang the scan. It is
// refused at once, the writer left waiting.
TEST_F(CamctlOnMainBoard, AFifoForTheConfigurationIsRefused) {
  const std::string config = root_ / "vendor/etc/sensor_config.xml";
  ASSERT_EQ(0, ::rename(config.c_str(), (root_ / "config.xml").c_str()));
  ASSERT_EQ(0, ::mkfifo(config.c_str(), 0600));
  testing_support::Process writer;
  ASSERT_TRUE(writer.start({"/bin/sh", "-c", "exec cat \"$0\" >\"$1\"", root_ / "config.xml", config}));
  Said said = camctl_said({"scan"});
  writer.stop(SIGKILL);
  EXPECT_EQ(2, said.status);
  EXPECT_EQ("camctl: scan: no sensor configuration: " + config +
                ": not a regular file (the library opens it again by its name)\n",
            said.err);
}

TEST_F(Camctl, ExitCodes) {
  ASSERT_TRUE(testing_support::write_file(root_ / "big.bin", std::string(229, 'x')));
  EXPECT_EQ(1, camctl({"calib", "read", "2"}));                    // nothing written
  EXPECT_EQ(2, camctl({"calib", "write", "2", root_ / "big.bin"}));  // too long for a block
  EXPECT_EQ(2, camctl({"calib", "read"}));
  EXPECT_EQ(2, camctl({"calib", "read", "x"}));
  EXPECT_EQ(2, camctl({"calib", "erase", "1"}));
}

}  // namespace
