/*
 * Runs the simulator and the daemon as child processes on a private device root and drives them
 * from outside. setup_root() fills the environment that every child receives, so it has to come
 * before either start, and the simulator must be ready before the daemon is launched. Tests then
 * act through dravcli, simulator commands and device FIFOs, and observe the results in the log and
 * the files under the root.
 */
#include "modem_log/tests/phone_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <random>

using namespace std::chrono_literals;
using testing_support::read_file;

namespace {

// Abstract socket names don't live in the device root, so separate roots don't keep them apart.
// The process id separates concurrent test programs and this counter separates fixtures within
// one, as in "t4242_0_" and "t4242_1_".
std::atomic<unsigned> g_runs{0};

// Whether someone listens on the abstract socket of that (prefixed) name.
bool serving(const std::string& name) {
  // The kernel lists an abstract name with a leading @. Matching the space before it and the
  // newline after it keeps a longer name from passing for this one.
  return read_file("/proc/net/unix").find(" @" + name + "\n") != std::string::npos;
}

}  // namespace

void PhoneTest::SetUp() {
  setup_root();
  start_sim();
  start_daemon();
}

void PhoneTest::TearDown() {
  daemon_.stop(SIGTERM);
  sim_.stop(SIGTERM);
  // A failure on a loaded machine is rarely reproducible: keep what the
  // daemon said last with the test's report.
  if (HasFailure()) {
    // Read after the daemon has stopped, so its shutdown messages are included.
    const std::string log = read_file(root_ / "log");
    size_t from = log.size();
    for (int lines = 0; lines < 80 && from > 0; ++lines) {
      const size_t nl = log.rfind('\n', from - 1);
      // Each step moves back to the previous newline, and a log with too few of them is printed
      // from its start. For "a\nb\n", from goes 4, 3, 1, 0.
      from = nl == std::string::npos ? 0 : nl;
    }
    std::cerr << "--- the daemon's last log lines ---\n" << log.substr(from) << '\n';
  }
}

void PhoneTest::setup_root(const std::string& conf_file) {
  const std::string prefix = "t" + std::to_string(getpid()) + "_" + std::to_string(g_runs++) + "_";
  // This replaces the whole map, so a test's own variables must be added after setup_root() and
  // before the process that needs them starts.
  env_ = {
      {"DEVICE_ROOT", root_.path()},
      {"DEVICE_PROPERTIES", root_ / "properties"},
      {"DEVICE_SOCKET_PREFIX", prefix},
      {"DEVICE_LOG", root_ / "log"},
      {"DEVICE_STATVFS", root_ / "statvfs"},
      {"DEVICE_UEVENT_SOCKET", root_ / "uevent"},
      {"DEVICE_BOOTTIME_S", "1000"},
      {"TZ", "UTC"},
  };
  std::vector<std::string> argv = {PHONE_SIM_PATH, "setup"};
  if (!conf_file.empty()) {
    argv.push_back("--conf");
    argv.push_back(conf_file);
  }
  ASSERT_EQ(testing_support::run(argv, env_), 0);
  // The phone's storage has room whatever the host's disk has left: a card
  // with less free space than its reserve is full, and blocks its writers.
  if (!testing_support::file_exists(root_ / "statvfs")) {
    ASSERT_TRUE(testing_support::write_file(root_ / "statvfs", "/ 68719476736 34359738368\n"));
  }
}

void PhoneTest::start_sim() {
  ASSERT_TRUE(sim_.start({PHONE_SIM_PATH, "run"}, env_, "", root_ / "sim/stderr"));
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return read_file(root_ / "sim/log").find(" ready\n") != std::string::npos; }))
      << read_file(root_ / "sim/stderr");
}

void PhoneTest::start_daemon() {
  ASSERT_TRUE(daemon_.start({DRAVMODEM_PATH}, env_, "", root_ / "stderr"));
  const std::string name = env_["DEVICE_SOCKET_PREFIX"] + "dravmodem";
  // Also ends when the daemon exits, so a failed start is reported at once with its output instead
  // of after the full timeout.
  ASSERT_TRUE(testing_support::wait_until([&] { return serving(name) || !daemon_.running(); }));
  ASSERT_TRUE(daemon_.running()) << read_file(root_ / "log") << read_file(root_ / "stderr");
  ASSERT_TRUE(serving(name));
}

int PhoneTest::stop_daemon() { return daemon_.stop(SIGTERM); }

// The root, the environment and the running simulator are kept, so the new daemon finds the files
// its predecessor left.
void PhoneTest::restart_daemon() {
  stop_daemon();
  start_daemon();
}

PhoneTest::Reply PhoneTest::dravcli(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {DRAVCLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  Reply r;
  r.status = testing_support::run(argv, env_, &r.out);
  return r;
}

int PhoneTest::ctl(const std::string& command) {
  return testing_support::run({PHONE_SIM_PATH, "ctl", command}, env_);
}

// Searches the log from its beginning, so a line written before the call counts too, and
// wait_for_log() then returns immediately.
bool PhoneTest::logged(const std::string& text) const {
  return read_file(root_ / "log").find(text) != std::string::npos;
}

bool PhoneTest::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
  return testing_support::wait_until([&] { return logged(text); }, timeout);
}

std::vector<std::string> PhoneTest::files(const std::string& dir, const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& name : testing_support::list_dir(path(dir))) {
    if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(name);
  }
  return out;
}

std::string PhoneTest::newest(const std::string& dir, const std::string& prefix) const {
  std::vector<std::string> f = files(dir, prefix);
  // Takes the last name in sorted order, which is the newest only for names that carry their date.
  return f.empty() ? "" : path(dir) + "/" + f.back();
}

void PhoneTest::write_fifo(const std::string& phone_path, const std::string& data) const {
  // Opened without blocking, so that a device nobody reads fails the test
  // rather than hanging it.
  int fd = -1;
  testing_support::wait_until(
      [&] { return (fd = open(path(phone_path).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
  ASSERT_GE(fd, 0) << phone_path << " has no reader";
  // Blocking again, so that data larger than the FIFO's free space waits for the reader instead of
  // failing with EAGAIN.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    ASSERT_GT(n, 0);
    // A write may accept only part of the data; the next one continues after it.
    done += static_cast<size_t>(n);
  }
  close(fd);
}

std::string PhoneTest::random_bytes(size_t n, unsigned seed) {
  // The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
  // run.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}
