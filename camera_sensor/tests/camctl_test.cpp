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

TEST_F(Camctl, ExitCodes) {
  ASSERT_TRUE(testing_support::write_file(root_ / "big.bin", std::string(229, 'x')));
  EXPECT_EQ(1, camctl({"calib", "read", "2"}));                    // nothing written
  EXPECT_EQ(1, camctl({"calib", "write", "2", root_ / "big.bin"}));  // too long
  EXPECT_EQ(2, camctl({"calib", "read"}));
  EXPECT_EQ(2, camctl({"calib", "read", "x"}));
  EXPECT_EQ(2, camctl({"calib", "erase", "1"}));
}

}  // namespace
