// The real modem log daemon next to tolvd on one device root: the root laid
// out for both daemons, and dravmodem run as a process with its own log and
// uevent socket, sharing the root's socket prefix.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

#include "eng_link/tests/port_harness.h"
#include "platform/testing/test_support.h"

namespace tolvd_test {

// The modem log daemon's configuration with only the cellular modem's log,
// off at start (internal storage, no mini dumps).
extern const char kModemLogOffConfig[];

// Lays out the modem log daemon's part of the root (`phone_sim setup`: its
// properties, configuration folders, kernel files and FIFOs) with `config`
// as its default configuration. Call before Fixture::build, which then
// writes tolvd's own files (its /proc/cmdline included).
void lay_out_modem_log(DeviceRoot& root, const std::string& config);
// Sets one line of the root's property file.
void set_property(const DeviceRoot& root, const std::string& name, const std::string& value);

class Dravmodem {
 public:
  Dravmodem(const DeviceRoot& root, const std::map<std::string, std::string>& env = {});
  ~Dravmodem();
  Dravmodem(const Dravmodem&) = delete;
  Dravmodem& operator=(const Dravmodem&) = delete;

  // Starts it and waits until it serves its control socket.
  bool start(std::chrono::milliseconds timeout = testing_support::kPatience);
  int stop();
  pid_t pid() const { return proc_.pid(); }

  // Its log: <root>/dravmodem.log.
  std::string log() const;
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = testing_support::kPatience) const;
  // One line on its control socket (a line feed is added); the reply line
  // with its line feed, or "" when none came in time.
  std::string request(const std::string& line, std::chrono::milliseconds timeout = testing_support::kPatience) const;

 private:
  const DeviceRoot& root_;
  std::map<std::string, std::string> env_;
  testing_support::Process proc_;
};

}  // namespace tolvd_test
