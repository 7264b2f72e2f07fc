// Log pipes in-process: reading devices into the writer, back-pressure,
// reopening, lending the diagnostic device, data-rate lines, copying files
// in, and the sensor hub's output switch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "modem_log/tests/controller_test_util.h"
#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/src/runtime/data_buffer.h"
#include "modem_log/src/pipes/ext_gnss_log_handler.h"
#include "modem_log/tests/fake_clock.h"
#include "modem_log/src/storage/log_file.h"
#include "modem_log/src/pipes/log_pipe_handler.h"
#include "platform/log_capture.h"
#include "modem_log/src/pipes/pm_sensorhub_log_handler.h"
#include "platform/testing/test_support.h"
#include "modem_log/src/pipes/trans_diag_device.h"

namespace {

using namespace std::chrono_literals;
using controller_test::DaemonPhone;
using testing_support::read_file;
using testing_support::write_file;

// A pipe of any CP type that just logs.
class TestPipe : public LogPipeHandler {
 public:
  TestPipe(LogController& c, const LogConfig::ConfigEntry& e, CpClass cls)
      : LogPipeHandler(&c, c.multiplexer(), e, c.stor_mgr(), cls) {}
  int start(LogConfig::LogMode) override { return start_logging(); }
  int stop() override { return stop_logging(); }
  void process_assert(const tm&) override {}
};

LogConfig::ConfigEntry entry(const char* name, CpType type) {
  return LogConfig::ConfigEntry{name, type, LogConfig::LM_NORMAL, 0, 0, 10, 0, true};
}

// A controller without pipes of its own, so that tests make theirs.
constexpr const char kNoStreams[] = "storage internal\n";
// A device that cannot be read is tried again 300 ms later: a few tries a
// second. Written out here, so that the daemon's own constant gone astray
// (a busy loop, a device given up for seconds) fails the retry tests.
constexpr unsigned kRetryMs = 300;

std::string bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Writes data into a FIFO while the loop reads it.
void feed(DaemonPhone& d, const std::string& fifo, const std::string& data) {
  int fd = open(d.host(fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << fifo;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n > 0) off += static_cast<size_t>(n);
    ASSERT_TRUE(d.pump([&] {
      int queued = 0;
      ioctl(fd, FIONREAD, &queued);
      return queued == 0;
    }));
  }
  close(fd);
}

TEST(LogPipe, HandsABufferOverAtItsTypesThreshold) {
  struct Case {
    const char* name;
    CpType type;
    CpClass cls;
    unsigned threshold;
  } cases[] = {
      {"cp_5mode", CT_5MODE, CLASS_MODEM, 0x38000},
      {"cp_wcn", CT_WCN, CLASS_CONNECTIVITY, 0x24000},
      {"cp_gnss", CT_GNSS, CLASS_CONNECTIVITY, 0xC00},
      {"pm_sh", CT_PM_SH, CLASS_SENSORHUB, 0x600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonPhone d;
    ASSERT_TRUE(d.start(kNoStreams));
    TestPipe pipe(d.ctrl(), entry(c.name, c.type), c.cls);
    pipe.set_log_diag_dev_path("/dev/gnss_log");
    pipe.start(LogConfig::LM_NORMAL);
    ASSERT_EQ(pipe.hand_over_threshold(), c.threshold);
    feed(d, "/dev/gnss_log", std::string(c.threshold - 1, 'a'));
    ASSERT_TRUE(pipe.current_buffer());
    EXPECT_EQ(pipe.current_buffer()->data_len, c.threshold - 1);
    feed(d, "/dev/gnss_log", "b");
    EXPECT_FALSE(pipe.current_buffer());
  }
}

// Holds the I/O thread inside its write until the gate opens.
std::atomic<bool> g_gate{true};
ssize_t gated_writev(int fd, const struct iovec* iov, int count) {
  while (!g_gate) std::this_thread::sleep_for(1ms);
  return writev(fd, iov, count);
}

TEST(LogPipe, EmptyPoolStopsReadingUntilABufferComesBack) {
  DaemonPhone d;
  ASSERT_TRUE(d.start(kNoStreams));
  platform::LogCapture log;
  g_gate = false;
  LogFile::set_writev_hook(gated_writev);
  struct Restore {
    ~Restore() {
      g_gate = true;
      LogFile::set_writev_hook(nullptr);
    }
  } restore;

  ExtGnssLogHandler pipe(&d.ctrl(), &d.mux(), entry("cp_gnss", CT_GNSS), d.ctrl().stor_mgr());
  pipe.set_log_diag_dev_path("/dev/gnss_log");
  pipe.start(LogConfig::LM_NORMAL);
  // Four buffers of 4 KiB: one is being written, three wait; the fifth read
  // finds no buffer.
  const std::string data = bytes(5 * 4096);
  int fd = open(d.host("/dev/gnss_log").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_TRUE(d.pump([&] { return log.contains("no buffer for cp_gnss"); }));
  // Not polled meanwhile: a loop still polling it would say so again and
  // again.
  d.pump([] { return false; }, 300ms);
  EXPECT_EQ(log.count("no buffer for cp_gnss"), 1u);
  int queued = 0;
  ioctl(fd, FIONREAD, &queued);
  EXPECT_EQ(queued, 4096);

  g_gate = true;
  ASSERT_TRUE(d.pump([&] {
    ioctl(fd, FIONREAD, &queued);
    return queued == 0;
  }));
  close(fd);
  pipe.flush();
  const std::string dir = d.host("/data/vendor/murl/connectivity/gnss");
  auto names = testing_support::list_dir(dir);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(read_file(dir + "/" + names[0]), data);
}

// Records how many buffers each write of the I/O thread carries.
std::mutex g_writes_mutex;
std::vector<int> g_write_counts;
ssize_t counting_writev(int fd, const struct iovec* iov, int count) {
  {
    std::lock_guard<std::mutex> lock(g_writes_mutex);
    g_write_counts.push_back(count);
  }
  return writev(fd, iov, count);
}

TEST(LogPipe, OneReadFillsSeveralBuffersThatGoOutInOneWrite) {
  DaemonPhone d;
  ASSERT_TRUE(d.start(kNoStreams));
  g_write_counts.clear();
  LogFile::set_writev_hook(counting_writev);
  struct Restore {
    ~Restore() { LogFile::set_writev_hook(nullptr); }
  } restore;
  ExtGnssLogHandler pipe(&d.ctrl(), &d.mux(), entry("cp_gnss", CT_GNSS), d.ctrl().stor_mgr());
  pipe.set_log_diag_dev_path("/dev/gnss_log");
  pipe.start(LogConfig::LM_NORMAL);
  // Two 4 KiB buffers and 100 bytes, in the device before it is read.
  const std::string data = bytes(2 * 4096 + 100);
  feed(d, "/dev/gnss_log", data);
  ASSERT_TRUE(pipe.current_buffer());
  EXPECT_EQ(pipe.current_buffer()->data_len, 100u);
  ASSERT_TRUE(d.pump([&] { return pipe.storage()->scheduler().in_flight_count() == 0; }));
  {
    std::lock_guard<std::mutex> lock(g_writes_mutex);
    EXPECT_EQ(g_write_counts, std::vector<int>{2});
  }
  EXPECT_EQ(pipe.storage()->free_buffers() + 1, 4u);
  pipe.flush();
  const std::string dir = d.host("/data/vendor/murl/connectivity/gnss");
  auto names = testing_support::list_dir(dir);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(read_file(dir + "/" + names[0]), data);
}

TEST(LogPipe, RefusedHandOversOfOneReadDropTheirDataAndKeepEveryBuffer) {
  DaemonPhone d;
  // No log tree: no medium takes the data.
  rmdir(d.host("/data/vendor/murl").c_str());
  ASSERT_TRUE(d.start(kNoStreams));
  platform::LogCapture log;
  ExtGnssLogHandler pipe(&d.ctrl(), &d.mux(), entry("cp_gnss", CT_GNSS), d.ctrl().stor_mgr());
  pipe.set_log_diag_dev_path("/dev/gnss_log");
  pipe.start(LogConfig::LM_NORMAL);
  feed(d, "/dev/gnss_log", bytes(3 * 4096 + 10));
  EXPECT_EQ(log.count("enqueue CP cp_gnss log error, 4096 bytes discarded"), 3u);
  ASSERT_TRUE(pipe.current_buffer());
  EXPECT_EQ(pipe.current_buffer()->data_len, 10u);
  EXPECT_EQ(pipe.storage()->free_buffers() + 1, 4u);
}

// The I/O thread's writes, slowed and cut short: each waits a millisecond
// and writes at most 5000 bytes.
ssize_t slow_short_writev(int fd, const struct iovec* iov, int count) {
  std::this_thread::sleep_for(1ms);
  struct iovec cut[16];
  size_t left = 5000;
  int n = 0;
  for (; n < count && n < 16 && left; ++n) {
    cut[n] = iov[n];
    cut[n].iov_len = std::min(cut[n].iov_len, left);
    left -= cut[n].iov_len;
  }
  return writev(fd, cut, n);
}

// Dated names in the order of their time, then of their "-N" suffix.
std::vector<std::string> by_file_time(std::vector<std::string> names) {
  auto time_of = [](const std::string& name) {
    LogFile::FileTime t;
    LogFile::include_valid_time(name.c_str(), name.size(), t);
    return t;
  };
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    LogFile::FileTime ta = time_of(a), tb = time_of(b);
    return ta <= tb && !(tb <= ta);
  });
  return names;
}

TEST(LogPipe, SlowWriterLosesNothingAndTheDataHeldStaysInThePool) {
  DaemonPhone d;
  ASSERT_TRUE(d.start(kNoStreams));
  platform::LogCapture log;
  LogFile::set_writev_hook(slow_short_writev);
  struct Restore {
    ~Restore() { LogFile::set_writev_hook(nullptr); }
  } restore;
  // 1 MiB files, so that the stream crosses two rotations.
  LogConfig::ConfigEntry e = entry("cp_gnss", CT_GNSS);
  e.file_size = 1;
  ExtGnssLogHandler pipe(&d.ctrl(), &d.mux(), e, d.ctrl().stor_mgr());
  pipe.set_log_diag_dev_path("/dev/gnss_log");
  pipe.start(LogConfig::LM_NORMAL);
  const IoScheduler& sched = pipe.storage()->scheduler();

  std::string data(2621440, '\0');
  std::mt19937 rng(5);
  for (char& c : data) c = static_cast<char>(rng());
  int fd = open(d.host("/dev/gnss_log").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::atomic<bool> fed{false};
  std::thread device([&] {
    for (size_t off = 0; off < data.size();) {
      ssize_t n = write(fd, data.data() + off, data.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    fed = true;
  });
  // Every buffer the pipe holds is one of the pool's four, wherever it is.
  size_t samples = 0, bad = 0;
  bool drained = d.pump([&] {
    ++samples;
    size_t held = sched.free_count() + sched.queued_count() + sched.in_flight_count() + (pipe.current_buffer() ? 1 : 0);
    if (held != 4) ++bad;
    int queued = -1;
    return fed && ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
  }, 60s);
  device.join();
  close(fd);
  ASSERT_TRUE(drained);
  EXPECT_EQ(bad, 0u) << "of " << samples << " samples";
  EXPECT_TRUE(log.contains("no buffer for cp_gnss"));
  // A flush writes one batch, which the cut writes may leave unfinished.
  pipe.flush();
  for (int i = 0; i < 100 && sched.queued_count(); ++i) pipe.flush();

  const std::string dir = d.host("/data/vendor/murl/connectivity/gnss");
  std::vector<std::string> names = by_file_time(testing_support::list_dir(dir));
  EXPECT_EQ(names.size(), 3u);
  std::string stored;
  for (const std::string& n : names) stored += read_file(dir + "/" + n);
  EXPECT_EQ(stored.size(), data.size());
  EXPECT_TRUE(stored == data) << "the stored bytes differ from those written";
}

// The time stands still but where the test moves it, so the retry's period
// is what is checked, whatever the machine's load.
TEST(LogPipe, MissingDeviceIsOpenedByTheRetryAndAliveCancelsOnlyItsOwnRetry) {
  modemlog_test::FakeClock clock;
  DaemonPhone d;
  ASSERT_TRUE(d.start(kNoStreams));
  TestPipe a(d.ctrl(), entry("cp_a", CT_GNSS), CLASS_CONNECTIVITY);
  TestPipe b(d.ctrl(), entry("cp_b", CT_WCN), CLASS_CONNECTIVITY);
  a.set_log_diag_dev_path("/dev/late_a");
  b.set_log_diag_dev_path("/dev/late_b");
  a.start(LogConfig::LM_NORMAL);
  b.start(LogConfig::LM_NORMAL);
  EXPECT_LT(a.fd(), 0);
  EXPECT_LT(b.fd(), 0);
  // Still missing at the retry: the retries go on.
  clock.advance_ms(kRetryMs);
  d.mux().timer_mgr().run();
  EXPECT_LT(a.fd(), 0);

  ASSERT_EQ(mkfifo(d.host("/dev/late_a").c_str(), 0666), 0);
  ASSERT_EQ(mkfifo(d.host("/dev/late_b").c_str(), 0666), 0);
  a.process_alive();
  EXPECT_GE(a.fd(), 0);
  // b's retry was not cancelled with a's: it opens b at its time.
  clock.advance_ms(kRetryMs - 1);
  d.mux().timer_mgr().run();
  EXPECT_LT(b.fd(), 0);
  clock.advance_ms(1);
  d.mux().timer_mgr().run();
  EXPECT_GE(b.fd(), 0);
}

TEST(LogPipe, HungUpDeviceIsClosedAndReopenedByTheRetry) {
  modemlog_test::FakeClock clock;
  DaemonPhone d;
  ASSERT_TRUE(d.start(kNoStreams));
  platform::LogCapture log;
  TestPipe pipe(d.ctrl(), entry("cp_gnss", CT_GNSS), CLASS_CONNECTIVITY);
  // A regular file stands for a device at its end: every read gives 0.
  write_file(d.host("/dev/ended"), "");
  pipe.set_log_diag_dev_path("/dev/ended");
  pipe.start(LogConfig::LM_NORMAL);
  ASSERT_GE(pipe.fd(), 0);
  // Each read closes it, and the retry opens it again 300 ms later: a few
  // reads a second, neither a spinning loop nor a device given up.
  for (size_t reads = 1; reads <= 3; ++reads) {
    pipe.process(POLLIN);
    EXPECT_LT(pipe.fd(), 0);
    EXPECT_EQ(log.count("read /dev/ended returns 0"), reads);
    clock.advance_ms(kRetryMs - 1);
    d.mux().timer_mgr().run();
    EXPECT_LT(pipe.fd(), 0) << "reopened before the retry's time";
    clock.advance_ms(1);
    d.mux().timer_mgr().run();
    ASSERT_GE(pipe.fd(), 0) << "not reopened at the retry's time";
  }
}

// A diagnostic transaction that keeps what it is given.
class CollectingTrans : public TransDiagDevice {
 public:
  explicit CollectingTrans(TransactionManager* m) : TransDiagDevice(m, SAVE_SLEEP_LOG) {}
  int execute() override { return 1; }
  int cancel() override { return 0; }
  bool process(DataBuffer& buf) override {
    got.append(reinterpret_cast<char*>(buf.buffer + buf.data_start), buf.data_len);
    buf.data_start = 0;
    buf.data_len = 0;
    return false;
  }
  std::string got;
};

TEST(LogPipe, SharedDeviceGoesWholeToTheDiagnosticTransaction) {
  DaemonPhone d;
  ASSERT_TRUE(d.start(kNoStreams));
  TestPipe pipe(d.ctrl(), entry("cp_gnss", CT_GNSS), CLASS_CONNECTIVITY);
  pipe.set_log_diag_dev_path("/dev/gnss_log");
  pipe.start(LogConfig::LM_NORMAL);
  CollectingTrans first(&pipe), second(&pipe);
  ASSERT_EQ(pipe.start_diag_trans(first, LogPipeHandler::CWS_SLEEP_LOG), 0);
  EXPECT_EQ(pipe.start_diag_trans(second, LogPipeHandler::CWS_DUMP), -1);
  EXPECT_EQ(pipe.work_state(), LogPipeHandler::CWS_SLEEP_LOG);

  const std::string data = bytes(3000);
  feed(d, "/dev/gnss_log", data);
  EXPECT_EQ(first.got, data);
  EXPECT_TRUE(second.got.empty());
  EXPECT_TRUE(!pipe.current_buffer() || pipe.current_buffer()->data_len == 0);

  pipe.stop_diag_trans();
  EXPECT_EQ(pipe.work_state(), LogPipeHandler::CWS_WORKING);
  feed(d, "/dev/gnss_log", "after");
  ASSERT_TRUE(pipe.current_buffer());
  EXPECT_EQ(pipe.current_buffer()->data_len, 5u);
  EXPECT_EQ(first.got, data);
}

TEST(LogPipe, ResetPropertyIsOneInAnyBase) {
  struct Case {
    const char* value;  // null: not set
    bool reset;
  } cases[] = {{"1", true}, {"0x1", true}, {"01", true}, {"2", false}, {"", false}, {nullptr, false}};
  DaemonPhone d;
  ASSERT_TRUE(d.start(kNoStreams));
  TestPipe wcn(d.ctrl(), entry("cp_wcn", CT_WCN), CLASS_CONNECTIVITY);
  TestPipe gnss(d.ctrl(), entry("cp_gnss", CT_GNSS), CLASS_CONNECTIVITY);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    std::string props = controller_test::kProperties;
    if (c.value) props += std::string("persist.vendor.sys.wcnreset=") + c.value + "\n";
    write_file(d.host("/properties"), props);
    EXPECT_EQ(wcn.will_be_reset(), c.reset);
    // A pipe without a reset property is never reset.
    EXPECT_FALSE(gnss.will_be_reset());
  }
}

TEST(LogPipe, CopiedFilesGetTheDateInTheirName) {
  DaemonPhone d;
  ASSERT_TRUE(d.start());
  write_file(d.host("/x/y/radio.log"), "radio");
  write_file(d.host("/x/y/trace"), "trace");
  LogPipeHandler* gnss = d.ctrl().get_cp(CT_GNSS);
  ASSERT_TRUE(gnss);
  modemlog_test::FakeClock clock(1709618828);  // 2024-03-05 06:07:08 UTC
  ASSERT_EQ(gnss->copy_files(LogFile::LT_DUMP, {"/x/y/radio.log", "/x/y/trace"}), 0);
  const std::string dir = d.host("/data/vendor/murl/connectivity/gnss/");
  EXPECT_EQ(read_file(dir + "radio_20240305-060708.log"), "radio");
  EXPECT_EQ(read_file(dir + "trace_20240305-060708"), "trace");
}

TEST(LogPipe, CopyRefusesWhatIsNotAnAbsoluteRegularFile) {
  DaemonPhone d;
  ASSERT_TRUE(d.start());
  write_file(d.host("/x/radio.log"), "radio");
  ASSERT_EQ(symlink(d.host("/x/radio.log").c_str(), d.host("/x/link.log").c_str()), 0);
  LogPipeHandler* gnss = d.ctrl().get_cp(CT_GNSS);
  ASSERT_TRUE(gnss);
  struct Case {
    std::vector<std::string> paths;
    int result;
  } cases[] = {
      {{"radio.log"}, -8},
      {{"x/radio.log"}, -8},
      {{"/x/link.log"}, -1},    // a link is not followed
      {{"/dev/gnss_log"}, -1},  // nor a device read
      {{"/x"}, -1},
      {{"/x/missing"}, -1},
      // The first failure ends the request: nothing after it is copied.
      {{"/x/y", "/x/radio.log"}, -1},
      {{}, -1},
  };
  const std::string dir = d.host("/data/vendor/murl/connectivity/gnss");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.empty() ? "(none)" : c.paths[0]);
    EXPECT_EQ(gnss->copy_files(LogFile::LT_DUMP, c.paths), c.result);
    for (const std::string& name : testing_support::list_dir(dir)) {
      EXPECT_EQ(name.compare(0, 4, "gps_"), 0) << name;
    }
  }
}

TEST(LogPipe, RateLinesOnlyForModemAndWcn) {
  struct Case {
    const char* name;
    CpType type;
    bool line;
  } cases[] = {
      {"cp_5mode", CT_5MODE, true},
      {"cp_wcn", CT_WCN, true},
      {"cp_gnss", CT_GNSS, false},
      {"pm_sh", CT_PM_SH, false},
      // However long, the line is written whole.
      {"cp_with_a_name_long_enough_to_overflow_a_short_line", CT_WCN, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonPhone d;
    modemlog_test::FakeClock clock(1709618828);
    ASSERT_TRUE(d.start(kNoStreams));
    TestPipe pipe(d.ctrl(), entry(c.name, c.type), CLASS_CONNECTIVITY);
    pipe.set_log_diag_dev_path("/dev/wcn_log");
    pipe.start(LogConfig::LM_NORMAL);
    int fd = open(d.host("/dev/wcn_log").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_EQ(write(fd, std::string(600, 'r').data(), 600), 600);
    close(fd);
    pipe.process(POLLIN);
    clock.advance_ms(60000);
    d.mux().timer_mgr().run();
    std::string expected =
        c.line ? std::string("20240305-060808---") + c.name + " rate 10.000000\n" : std::string();
    EXPECT_EQ(read_file(d.host(LogController::kRateFile)), expected);
    // The next period has begun.
    clock.advance_ms(60000);
    d.mux().timer_mgr().run();
    if (c.line) expected += std::string("20240305-060908---") + c.name + " rate 0.000000\n";
    EXPECT_EQ(read_file(d.host(LogController::kRateFile)), expected);
  }
}

TEST(LogPipe, NoRateLinesWithoutTheRateFile) {
  DaemonPhone d;
  modemlog_test::FakeClock clock(1709618828);
  // Without the tree's root at start there is no rate file.
  rmdir(d.host("/data/vendor/murl").c_str());
  platform::LogCapture log;
  // The connectivity daemon is there, so that its listener waits on no timer.
  controller_test::PeerSocket wcnd("wcnd");
  ASSERT_TRUE(d.start(kNoStreams));
  EXPECT_LT(d.ctrl().rate_fd(), 0);
  TestPipe pipe(d.ctrl(), entry("cp_wcn", CT_WCN), CLASS_CONNECTIVITY);
  pipe.set_log_diag_dev_path("/dev/wcn_log");
  pipe.start(LogConfig::LM_NORMAL);
  clock.advance_ms(60000);
  d.mux().timer_mgr().run();
  EXPECT_FALSE(log.contains("cp_wcn rate"));
  EXPECT_FALSE(testing_support::file_exists(d.host(LogController::kRateFile)));
  // Nor is the statistic armed again.
  EXPECT_TRUE(d.mux().timer_mgr().empty());
}

TEST(SensorHub, SwitchesItsOutputOnOnceTheControlFileAppears) {
  DaemonPhone d;
  modemlog_test::FakeClock clock(1000);
  unlink(d.host("/dev/sctl_pm").c_str());
  ASSERT_TRUE(d.start());
  auto* hub = static_cast<PmSensorhubLogHandler*>(d.ctrl().get_cp(CT_PM_SH));
  ASSERT_TRUE(hub);
  EXPECT_TRUE(hub->output_retry_pending());
  clock.advance_ms(500);
  d.mux().timer_mgr().run();
  EXPECT_TRUE(hub->output_retry_pending());

  write_file(d.host("/dev/sctl_pm"), "");
  clock.advance_ms(499);
  d.mux().timer_mgr().run();
  EXPECT_EQ(read_file(d.host("/dev/sctl_pm")), "");
  clock.advance_ms(1);
  d.mux().timer_mgr().run();
  EXPECT_EQ(read_file(d.host("/dev/sctl_pm")), "log on");
  EXPECT_FALSE(hub->output_retry_pending());
  hub->stop();
  EXPECT_EQ(read_file(d.host("/dev/sctl_pm")), "log onlog off");
}

TEST(SensorHub, StopDuringTheRetryWritesNothing) {
  DaemonPhone d;
  modemlog_test::FakeClock clock(1000);
  unlink(d.host("/dev/sctl_pm").c_str());
  ASSERT_TRUE(d.start());
  auto* hub = static_cast<PmSensorhubLogHandler*>(d.ctrl().get_cp(CT_PM_SH));
  ASSERT_TRUE(hub);
  hub->stop();
  EXPECT_FALSE(hub->output_retry_pending());
  write_file(d.host("/dev/sctl_pm"), "");
  clock.advance_ms(1000);
  d.mux().timer_mgr().run();
  EXPECT_EQ(read_file(d.host("/dev/sctl_pm")), "");
}

}  // namespace
