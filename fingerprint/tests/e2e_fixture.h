// The fingerprint road with every part a program: fpsim plays a sensor
// model, fingerprint_ta (or its factory build) serves the port, and fp_e2e
// and fpctl are the clients. The tests give the programs' paths.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fingerprint/client/fp_client.h"
#include "fingerprint/sim/fpsim_control.h"
#include "platform/tee/testing/tee_testing.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

namespace e2e_test {

using testing_support::Process;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::wait_until;

// The enrolment token's user id that fp_e2e signs.
constexpr char kUserId[] = "user_id=1592590337\n";

// Runs the sensor simulator and the service as child processes and offers helpers to run clients
// against them and pick values out of their text. SetUp starts only the simulator; a test calls
// start_ta itself, so it can choose the program and restart the service on the same device root.
class E2eProgramFixture : public ::testing::Test {
 protected:
  explicit E2eProgramFixture(const char* model = "brine") : model_(model) {}

  void SetUp() override {
    ASSERT_TRUE(testing_support::write_file(root_ / "key", "a fresh key of the test's own"));
    // The children get these through env_; every program must carry the same prefix and root to
    // meet the others.
    env_ = {{"DEVICE_ROOT", root_.path()},
            {"DEVICE_SOCKET_PREFIX", prefix_},
            {"DEVICE_KEYMASTER_KEY", root_ / "key"},
            {"DEVICE_BOOTTIME_S", "1000"}};
    start_fpsim();
  }
  // fpsim with its log in root_/fpsim.log, once it answers.
  virtual void start_fpsim() {
    ASSERT_TRUE(fpsim_.start({FPSIM_PROGRAM, "--model", model_, "--log", root_ / "fpsim.log"}, env_));
    // Started does not mean listening, so poll until a control command is answered.
    ASSERT_TRUE(wait_until([] { return fpsim::control("help"); }));
  }
  void TearDown() override {
    // A test may have stopped the service already or never started it. It goes before the
    // simulator it talks to.
    if (ta_.running()) ta_.stop();
    if (fpsim_.running()) fpsim_.stop();
  }

  void start_ta(const char* program = FP_TA_PROGRAM) {
    ASSERT_TRUE(ta_.start({program}, env_, "", root_ / "ta.stderr"));
    // Returns once the port serves, so the next client cannot come too early.
    ASSERT_TRUE(wait_until(fp_client::port_serving));
  }
  void stop_ta() { ta_.stop(); }

  int run(const char* program, const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // Tests reuse one string over several runs; old output would satisfy later searches.
    out->clear();
    return testing_support::run(argv, env_, out);
  }
  std::vector<std::string> trace() {
    std::vector<std::string> lines;
    EXPECT_TRUE(fpsim::control("trace", &lines));
    return lines;
  }
  static size_t lines_with(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  // The first number after `key` in text, or -1.
  static long long number_after(const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    // Base 0 takes 0x as hexadecimal and a leading 0 as octal. Text without digits gives 0, not
    // -1.
    return strtoll(text.c_str() + at + key.size(), nullptr, 0);
  }
  static std::string text_after(const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    if (at == std::string::npos) return "";
    // Without a delimiter end is npos, and substr cuts the huge count to the rest of the text.
    // "202 group 5\n" with key "202 group " gives "5".
    size_t end = text.find_first_of(" :\n", at + key.size());
    return text.substr(at + key.size(), end - at - key.size());
  }

  std::string model_;
  TempDir root_;
  std::string prefix_ = tee_testing::unique_socket_prefix("fpe2e");
  // Sets the prefix for the test process itself, which calls fpsim::control and fp_client
  // directly. Must stay below prefix_, since members initialise in declaration order.
  testing_support::ScopedEnv prefix_env_{"DEVICE_SOCKET_PREFIX", prefix_};
  std::map<std::string, std::string> env_;
  Process fpsim_;
  Process ta_;
};

}  // namespace e2e_test
