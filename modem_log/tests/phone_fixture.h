// A phone for the daemon as a process: a fresh device root laid out by
// `phone_sim setup`, the simulator and dravmodem running on it, and the
// clients and checks that the end-to-end tests use.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"

class PhoneTest : public ::testing::Test {
 public:
  struct Reply {
    int status;       // dravcli's exit status
    std::string out;  // the reply lines it printed
  };

  // Lays out the root, starts the simulator and the daemon, and waits until
  // the daemon serves its socket.
  void SetUp() override;
  void TearDown() override;

  // Device root layout only (a test may change it before start_*()).
  void setup_root(const std::string& conf_file = "");
  void start_sim();
  void start_daemon();
  // Stops the daemon (SIGTERM) and returns its wait status.
  int stop_daemon();
  void restart_daemon();

  // dravcli with these arguments.
  Reply dravcli(const std::vector<std::string>& args);
  Reply request(const std::string& line) { return dravcli({"-t", reply_wait_ms(), line}); }
  // dravcli's -t in the tests: as long as their other waits.
  static std::string reply_wait_ms() { return std::to_string(testing_support::kPatience.count()); }
  // phone_sim ctl COMMAND: its exit status.
  int ctl(const std::string& command);

  // Host path of a phone path.
  std::string path(const std::string& phone_path) const { return root_ / phone_path; }
  std::map<std::string, std::string>& env() { return env_; }
  testing_support::Process& daemon() { return daemon_; }

  bool logged(const std::string& text) const;
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = testing_support::kPatience) const;
  // Files in a phone folder whose names begin with prefix, sorted by name
  // (the dated names sort by time).
  std::vector<std::string> files(const std::string& dir, const std::string& prefix) const;
  // Host path of the newest such file, or "".
  std::string newest(const std::string& dir, const std::string& prefix) const;
  // Writes bytes into a device FIFO (the daemon holds it open).
  void write_fifo(const std::string& phone_path, const std::string& data) const;

  static std::string random_bytes(size_t n, unsigned seed);

  testing_support::TempDir root_;
  std::map<std::string, std::string> env_;
  testing_support::Process sim_;
  testing_support::Process daemon_;
};

// Folders of the log tree (phone paths).
constexpr const char kMurl[] = "/data/vendor/murl";
constexpr const char kGnssDir[] = "/data/vendor/murl/connectivity/gnss";
constexpr const char kWcnDir[] = "/data/vendor/murl/connectivity/wifi_bt_fm";
constexpr const char kSensorhubDir[] = "/data/vendor/murl/sensorhub";
constexpr const char kUserConf[] = "/data/vendor/local/dravmodem/drav_modem.conf";
