// camctl from a shell: calibration blocks written and read back through the
// library, and its exit codes.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/testing/test_support.h"

namespace {

using testing_support::run;

class Camctl : public ::testing::Test {
 protected:
  int camctl(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv{testing_support::self_dir() + "/camctl"};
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

// The scan and the HAL's sequence from a shell, on a copy of the main fixture.
TEST_F(Camctl, ScanAndOpenOnTheSimulatedBoard) {
  ASSERT_EQ(0, run({"/bin/cp", "-r", std::string(CAMERA_FIXTURES_DIR) + "/main/.", root_.path()}));
  std::map<std::string, std::string> env{{"DEVICE_ROOT", root_.path()}, {"DEVICE_LOG", root_ / "log"},
                                         {"LD_LIBRARY_PATH", CAMERA_TEST_PLUGIN_DIR}};
  std::string camctl = testing_support::self_dir() + "/camctl";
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

TEST_F(Camctl, ExitCodes) {
  ASSERT_TRUE(testing_support::write_file(root_ / "big.bin", std::string(229, 'x')));
  EXPECT_EQ(1, camctl({"calib", "read", "2"}));                    // nothing written
  EXPECT_EQ(2, camctl({"calib", "write", "2", root_ / "big.bin"}));  // too long for a block
  EXPECT_EQ(2, camctl({"calib", "read"}));
  EXPECT_EQ(2, camctl({"calib", "read", "x"}));
  EXPECT_EQ(2, camctl({"calib", "erase", "1"}));
}

}  // namespace
