/*
 * Prepares a device root for the modem log daemon, runs the daemon as a child process and talks to
 * it over its control socket. The root has to be laid out first, since the process is pointed at
 * it through environment variables. Startup counts as done once a request on the control socket is
 * answered, so start() relies on request(). Each request opens its own connection, and the object
 * keeps only the child process, the caller's environment and a reference to the root, which must
 * outlive it.
 */
#include "eng_link/tests/modem_log_daemon.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "platform/sim/phone_sim.h"

namespace tolvd_test {

using testing_support::read_file;
using testing_support::wait_until;

const char kModemLogOffConfig[] =
    "storage internal\n"
    "minidump disable external 50 50\n"
    "stream cp_5mode off 512 1024 50 0 on\n"
    "stream cp_wcn off 300 500 20 0 on\n"
    "stream cp_gnss off 100 0 10 0 on\n"
    "stream pm_sh off 50 100 5 0 on\n"
    "stream agdsp off 100 100 10 0 on\n";

// A failed setup throws, so that a test does not go on with a root that is only partly laid out.
void lay_out_modem_log(DeviceRoot& root, const std::string& config) {
  if (phone_sim::setup(root.path(), root.host("/properties"), "") != 0) {
    throw std::runtime_error("phone_sim setup failed on " + root.path());
  }
  root.put("/vendor/etc/drav_modem.conf", config);
}

// Rewrites the whole file: the first line of that name gets the new value, further lines of the
// same name are dropped, and a name not found is added at the end.
void set_property(const DeviceRoot& root, const std::string& name, const std::string& value) {
  std::istringstream in(read_file(root.host("/properties")));
  std::string out, line;
  bool set = false;
  while (std::getline(in, line)) {
    // The "=" belongs to the comparison, so setting "a.b" leaves a line "a.bc=1" alone.
    if (line.compare(0, name.size() + 1, name + "=") == 0) {
      if (set) continue;
      line = name + "=" + value;
      set = true;
    }
    out += line + "\n";
  }
  if (!set) out += name + "=" + value + "\n";
  root.put("/properties", out);
}

Dravmodem::Dravmodem(const DeviceRoot& root, const std::map<std::string, std::string>& env)
    : root_(root), env_(env) {}

Dravmodem::~Dravmodem() { stop(); }

bool Dravmodem::start(std::chrono::milliseconds timeout) {
  std::map<std::string, std::string> env = env_;
  // Assigned, so the caller's environment cannot move the daemon to another root. The two emplace
  // calls below only fill in a default and leave a value given by the caller in place.
  env["DEVICE_ROOT"] = root_.path();
  env["DEVICE_LOG"] = root_.host("/dravmodem.log");
  env.emplace("DEVICE_SOCKET_PREFIX", root_.socket_prefix());
  // Its own uevent path: tolvd has another on the same root.
  env.emplace("DEVICE_UEVENT_SOCKET", root_.host("/dravmodem_uevent.sock"));
  if (!proc_.start({DRAVMODEM_PATH}, env, "", root_.host("/dravmodem.stderr"))) return false;
  // Waiting ends when the daemon answers or when it has exited, so a crash does not use up the
  // whole timeout. The last running() check tells these two cases apart.
  return wait_until(
      [&] { return !proc_.running() || request("GET_LOG_STATE 5MODE", std::chrono::milliseconds(500)) != ""; },
      timeout) &&
         proc_.running();
}

int Dravmodem::stop() { return proc_.stop(); }

std::string Dravmodem::log() const { return read_file(root_.host("/dravmodem.log")); }

bool Dravmodem::wait_log(const std::string& text, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return log().find(text) != std::string::npos; }, timeout);
}

std::string Dravmodem::request(const std::string& line, std::chrono::milliseconds timeout) const {
  int fd = abstract_client(root_.socket_prefix() + "dravmodem");
  if (fd < 0) return "";
  std::string reply;
  if (write_all(fd, line + "\n")) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (reply.find('\n') == std::string::npos) {
      // The time left is worked out again on each round, so a reply arriving in small pieces
      // cannot stretch the total wait beyond the timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p = {fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  // Keeps the first line only. A reply cut short by the timeout or a closed connection has no line
  // feed and counts as none.
  size_t nl = reply.find('\n');
  return nl == std::string::npos ? "" : reply.substr(0, nl + 1);
}

}  // namespace tolvd_test
