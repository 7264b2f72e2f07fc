// The simulated phone for the tests of the cellular modem: the simulator is
// up before each test, which starts the daemon itself, and helpers to drive
// the modem's peers and devices and to read what the daemon wrote.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "modem_log/tests/phone_fixture.h"

namespace modem_phone {

using namespace std::chrono_literals;

constexpr const char kModemDir[] = "/data/vendor/murl/modem";

using testing_support::hex;

// The simulator is up before each test; the daemon is started by the test,
// which may prepare the phone first.
class ModemPhone : public PhoneTest {
 public:
  void SetUp() override {
    setup_root();
    start_sim();
  }

  // A command to a peer of the simulator, once the daemon is its client.
  void peer(const std::string& command) {
    ASSERT_TRUE(testing_support::wait_until([&] { return ctl(command) == 0; })) << command;
  }
  std::string rx(const std::string& name) { return testing_support::read_file(path("/sim/rx/" + name)); }
  // The modem is alive again, and the daemon has heard it: a notification
  // read together with the next would be taken for that one.
  void modem_alive() {
    const size_t before = log_count("bytes: Modem Alive");
    peer("modemd Modem Alive");
    ASSERT_TRUE(testing_support::wait_until([&] { return log_count("bytes: Modem Alive") > before; }));
  }
  size_t log_count(const std::string& text) const {
    const std::string log = testing_support::read_file(root_ / "log");
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Modem log data through /dev/md_log, flushed into the file.
  void modem_log(const std::string& data) {
    write_fifo("/dev/md_log", data);
    ASSERT_TRUE(testing_support::wait_until([&] { return fifo_empty("/dev/md_log"); }));
    ASSERT_EQ(request("FLUSH").out, "OK\n");
  }
  bool fifo_empty(const std::string& phone_path) {
    int fd = open(path(phone_path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int queued = -1;
    if (fd >= 0) {
      ioctl(fd, FIONREAD, &queued);
      close(fd);
    }
    return queued == 0;
  }
  // The one file of a folder with that prefix and suffix, once it has size
  // bytes; "" when it does not come.
  std::string file_of_size(const std::string& dir, const std::string& prefix, size_t size) {
    std::string name;
    testing_support::wait_until(
        [&] {
          std::vector<std::string> f = files(dir, prefix);
          if (f.size() != 1) return false;
          name = f[0];
          return testing_support::read_file(path(dir) + "/" + name).size() == size;
        });
    return name;
  }
  std::string content(const std::string& dir, const std::string& name) {
    return testing_support::read_file(path(dir) + "/" + name);
  }
};

}  // namespace modem_phone
