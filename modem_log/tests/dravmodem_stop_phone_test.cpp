// dravmodem stopped by SIGTERM or SIGINT on a simulated phone: every byte it
// read from a device is in its files, in order, whether the device was idle
// (the last bytes wait in a partly filled buffer) or in the middle of a
// burst (buffers, the writer's queue and a batch in flight); what it had not
// read stays in the device for the next start.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "modem_log/tests/phone_fixture.h"

namespace {

using testing_support::read_file;
using testing_support::wait_until;

// Bytes waiting in a FIFO open on fd, or -1.
int queued_in(int fd) {
  int n = -1;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// Pushes data from an offset into a FIFO on a thread of its own, as fast
// as the reader takes it, until the end or until it is told to stop; counts
// what the FIFO accepted.
class BurstWriter {
 public:
  BurstWriter(const std::string& fifo, const std::string& data, size_t from)
      : done_(from), thread_([this, fifo, &data] { run(fifo, data); }) {}
  ~BurstWriter() { stop(); }
  // Ends the writing; the bytes accepted, from the start of data.
  size_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return done_;
  }
  size_t accepted() const { return done_; }
  bool failed() const { return failed_; }

 private:
  void run(const std::string& fifo, const std::string& data) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      failed_ = true;
      return;
    }
    while (!stop_ && done_ < data.size()) {
      const ssize_t n = write(fd, data.data() + done_, std::min<size_t>(data.size() - done_, 65536));
      if (n > 0) {
        done_ += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN) {
        failed_ = true;
        break;
      }
      // Short, so that a stop is seen soon: the reader may be gone.
      pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, 20);
    }
    close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<size_t> done_;
  std::thread thread_;
};

// Log file names in the order they were made: PREFIX_DATE-TIME.log, and a
// second one of the same second PREFIX_DATE-TIME-N.log, which a plain sort
// would put first.
std::vector<std::string> in_order(std::vector<std::string> names) {
  auto key = [](const std::string& name) {
    const std::string base = name.substr(0, name.rfind('.'));
    const size_t dash = base.rfind('-');
    // The date's own dash is followed by the six digits of the time.
    if (dash == std::string::npos || base.size() - dash - 1 == 6) return std::make_pair(base, 0L);
    return std::make_pair(base.substr(0, dash), atol(base.c_str() + dash + 1));
  };
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  return names;
}

struct StopRow {
  const char* name;
  const char* fifo;    // the device, a phone path
  const char* dir;     // the pipe's log folder
  const char* prefix;  // of its dated log files
  bool headed;         // each file begins with the modem's time and version record
  bool mid_burst;      // the signal comes while the device is written
  size_t bytes;        // what is pushed into the device
  int sig;
};

void PrintTo(const StopRow& row, std::ostream* os) { *os << row.name; }

class StopBySignal : public PhoneTest, public ::testing::WithParamInterface<StopRow> {
 public:
  // The stream the log files hold, in the order of their dated names, each
  // file's leading record left out; expected tells where the stream goes on
  // in a headed file. Empty with why set when a file does not go on with it.
  std::string stored(const std::string& expected, std::string* why) {
    std::string out;
    for (const std::string& name : in_order(files(GetParam().dir, GetParam().prefix))) {
      const std::string f = read_file(path(GetParam().dir) + "/" + name);
      size_t head = 0;
      if (GetParam().headed) {
        // The record is far shorter than 8 KiB; 64 bytes of random data
        // occur nowhere else in it.
        const std::string next = expected.substr(out.size(), 64);
        head = f.substr(0, 8192).find(next);
        if (next.empty() || head == std::string::npos) {
          *why = name + ": the stream does not go on within its first 8 KiB";
          return "";
        }
      }
      out += f.substr(head);
    }
    return out;
  }

  // Waits until the files hold exactly data: a flush may still be on its way.
  ::testing::AssertionResult files_hold(const std::string& data) {
    std::string have, why;
    if (wait_until([&] { return (have = stored(data, &why)).size() >= data.size() || !why.empty(); })) {
      if (!why.empty()) return ::testing::AssertionFailure() << why;
      if (have == data) return ::testing::AssertionSuccess();
    }
    size_t same = 0;
    while (same < std::min(have.size(), data.size()) && have[same] == data[same]) ++same;
    return ::testing::AssertionFailure() << "the files hold " << have.size() << " bytes, " << data.size()
                                         << " expected; they agree on the first " << same;
  }

  // Signals the daemon and waits for its end: status 0, every file closed.
  void signal_daemon() {
    ASSERT_EQ(kill(daemon().pid(), GetParam().sig), 0);
    const int status = daemon().wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "wait status " << status << "\n" << read_file(root_ / "stderr");
  }
};

TEST_P(StopBySignal, WhatTheDaemonReadIsInItsFiles) {
  const StopRow& row = GetParam();
  const std::string data = random_bytes(row.bytes, 41);
  const std::string fifo = path(row.fifo);
  // The test's own end of the device: what the daemon leaves in it stays
  // there to be counted, and the writer never finds it without a reader.
  const int device = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(device, 0);

  if (!row.mid_burst) {
    write_fifo(row.fifo, data);
    // Read, not flushed: the last bytes are in a buffer short of its
    // hand-over.
    ASSERT_TRUE(wait_until([&] { return queued_in(device) == 0; }));
    signal_daemon();
    EXPECT_TRUE(files_hold(data));
    close(device);
    return;
  }

  size_t accepted = 0;
  int left = -1;
  {
    BurstWriter writer(fifo, data, 0);
    // Well into the burst, several batches on, and far from its end.
    ASSERT_TRUE(wait_until([&] { return writer.accepted() >= data.size() / 8 || writer.failed(); }));
    ASSERT_FALSE(writer.failed());
    signal_daemon();
    accepted = writer.stop();
    left = queued_in(device);
  }
  ASSERT_GE(left, 0);
  ASSERT_LT(accepted, data.size()) << "the burst ended before the signal";
  EXPECT_TRUE(files_hold(data.substr(0, accepted - static_cast<size_t>(left))))
      << accepted << " bytes accepted, " << left << " left in the device";

  // The next start reads on from where the first one stopped.
  start_daemon();
  {
    BurstWriter writer(fifo, data, accepted);
    ASSERT_TRUE(wait_until([&] { return writer.accepted() == data.size() || writer.failed(); }));
    ASSERT_FALSE(writer.failed());
  }
  ASSERT_TRUE(wait_until([&] { return queued_in(device) == 0; }));
  EXPECT_EQ(request("FLUSH").out, "OK\n");
  EXPECT_TRUE(files_hold(data));
  close(device);
}

constexpr const char kModemDir[] = "/data/vendor/murl/modem";

INSTANTIATE_TEST_SUITE_P(
    Devices, StopBySignal,
    ::testing::Values(
        // 100,000 bytes leave 1,696 in the GNSS pipe's buffer.
        StopRow{"GnssIdleSigterm", "/dev/gnss_log", kGnssDir, "gps_", false, false, 100000, SIGTERM},
        StopRow{"ModemIdleSigint", "/dev/md_log", kModemDir, "md_", true, false, 300000, SIGINT},
        StopRow{"GnssMidBurstSigterm", "/dev/gnss_log", kGnssDir, "gps_", false, true, 8u << 20, SIGTERM},
        StopRow{"ModemMidBurstSigterm", "/dev/md_log", kModemDir, "md_", true, true, 8u << 20, SIGTERM},
        StopRow{"WcnMidBurstSigint", "/dev/wcn_log", kWcnDir, "wcn_", false, true, 8u << 20, SIGINT}),
    [](const ::testing::TestParamInfo<StopRow>& info) { return std::string(info.param.name); });

}  // namespace
