// fingerprint_ta as a program, reached over its port with fpctl and with
// the client library.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fp_client.h"
#include "tee/tee_testing.h"
#include "scoped_env.h"
#include "test_support.h"

using testing_support::Process;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::wait_until;

namespace {

const char kHangUpLine[] = "glenvarrow: 118: warning warning warning warning warning warning warning ";

class TaProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = {{"DEVICE_ROOT", root_.path()}, {"DEVICE_SOCKET_PREFIX", prefix_}};
    ASSERT_TRUE(ta_.start({FP_TA_PROGRAM}, env_, "", stderr_path_));
    // Serving once a client can connect.
    ASSERT_TRUE(wait_until(
        [] {
          int fd = fp_client::connect_port();
          if (fd >= 0) close(fd);
          return fd >= 0;
        },
        std::chrono::seconds(20)));
  }

  void TearDown() override { ta_.stop(); }

  // Runs fpctl with the arguments; its exit status, its output in *out.
  int fpctl(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {FPCTL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string ignored;
    return testing_support::run(argv, env_, out ? out : &ignored);
  }

  std::string ta_stderr() const { return read_file(stderr_path_); }

  TempDir root_;
  std::string prefix_ = tee_testing::unique_socket_prefix("fpta");
  testing_support::ScopedEnv prefix_env_{"DEVICE_SOCKET_PREFIX", prefix_};
  std::string stderr_path_ = root_ / "ta.stderr";
  std::map<std::string, std::string> env_;
  Process ta_;
};

TEST_F(TaProgramTest, ShortRequestIsAnsweredWithoutEarlierBytes) {
  EXPECT_EQ(fpctl({"send", "199", "--fill", "0xAA"}), 0);
  std::string out;
  std::string reply_path = root_ / "reply.bin";
  EXPECT_EQ(fpctl({"send", "199", "--len", "8", "--fill", "0x55", "--out", reply_path}, &out), 0);
  std::string expected = std::string("\xC7\0\0\0\x55\x55\x55\x55", 8) + std::string(1016, '\0');
  EXPECT_EQ(read_file(reply_path), expected);
  EXPECT_EQ(out.substr(0, 54), "0000: c7 00 00 00 55 55 55 55 00 00 00 00 00 00 00 00\n");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 64);
  EXPECT_TRUE(ta_.running());
}

TEST_F(TaProgramTest, ClientsComeAndGo) {
  ASSERT_EQ(fpctl({"send", "200"}), 0);
  ASSERT_TRUE(wait_until([&] { return ta_stderr().find(kHangUpLine) != std::string::npos; }));
  EXPECT_EQ(fpctl({"send", "200", "--word", "3=-1"}), 0);

  // Two clients at once; one leaves, the other is still served.
  int a = fp_client::connect_port();
  int b = fp_client::connect_port();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::vector<uint8_t> reply;
  std::vector<uint8_t> request = fp_client::make_request(210, 1024, 0x11);
  ASSERT_EQ(fp_client::exchange(b, request, &reply), 1024);
  EXPECT_EQ(reply, request);
  ASSERT_EQ(fp_client::exchange(a, fp_client::make_request(211), &reply), 1024);
  close(a);
  ASSERT_EQ(fp_client::exchange(b, fp_client::make_request(212), &reply), 1024);
  EXPECT_EQ(fp_client::word(reply, 0), 0u);
  close(b);
  EXPECT_TRUE(ta_.running());
}

TEST_F(TaProgramTest, OversizeRequestClosesOnlyItsChannel) {
  EXPECT_EQ(fpctl({"send", "7", "--len", "1025"}), 1);
  std::string err = ta_stderr();
  EXPECT_NE(err.find("glenvarrow: 71: failed ("), std::string::npos) << err;
  EXPECT_NE(err.find(") to handle event on channel "), std::string::npos) << err;
  EXPECT_EQ(fpctl({"send", "7"}), 0);
}

TEST_F(TaProgramTest, SecondInstanceCannotTakeThePort) {
  std::string second_err = root_ / "second.stderr";
  Process second;
  ASSERT_TRUE(second.start({FP_TA_PROGRAM}, env_, "", second_err));
  int status = second.wait(std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string err = read_file(second_err);
  EXPECT_EQ(err.rfind("glenvarrow: 163: Failed (", 0), 0u) << err;
  EXPECT_NE(err.find(") to create port com.android.trusty.qofp\n"), std::string::npos) << err;
  EXPECT_EQ(fpctl({"send", "200"}), 0);  // the first one still serves
}

TEST(FpctlTool, ExitStatusAndUsage) {
  testing_support::ScopedEnv prefix("DEVICE_SOCKET_PREFIX", tee_testing::unique_socket_prefix("fpctl_none"));
  std::map<std::string, std::string> env = {{"DEVICE_SOCKET_PREFIX", getenv("DEVICE_SOCKET_PREFIX")}};
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"send", "200"}, 2},  // nothing serves the port
      {{}, 64},
      {{"bogus"}, 64},
      {{"send"}, 64},
      {{"send", "x"}, 64},
      {{"send", "200", "--len"}, 64},
      {{"send", "200", "--fill", "256"}, 64},
      {{"send", "200", "--len", "8", "--word", "1=5"}, 64},  // word 1 is bytes 8 to 11
      {{"send", "200", "--word", "3"}, 64},
      {{"send", "200", "--colour", "red"}, 64},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {FPCTL_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(testing_support::run(argv, env, &out), c.status) << (c.args.empty() ? "" : c.args.back());
  }
}

}  // namespace
