// dravmodem as a process on a simulated phone: replies, logs written from
// the devices, settings kept across restarts, switching, peers, copying in,
// reset, a hung-up device, and flushes while the device bursts.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "modem_log/tests/phone_fixture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::file_exists;
using testing_support::list_dir;
using testing_support::read_file;
using testing_support::wait_until;
using testing_support::write_file;

// Waits until the newest file of a folder with that prefix holds exactly
// the data.
::testing::AssertionResult newest_holds(PhoneTest& t, const std::string& dir, const std::string& prefix,
                                        const std::string& data,
                                        std::chrono::milliseconds timeout = testing_support::kPatience) {
  std::string path;
  if (wait_until(
          [&] {
            path = t.newest(dir, prefix);
            return !path.empty() && read_file(path) == data;
          },
          timeout)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "newest " << prefix << " file in " << dir << " (" << path << ") holds "
                                       << read_file(path).size() << " bytes, not the " << data.size() << " sent";
}

// Waits until the daemon has read everything written into a FIFO (nothing
// else reads it).
::testing::AssertionResult fifo_drained_at(const std::string& host_path) {
  int queued = -1;
  int fd = open(host_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ::testing::AssertionFailure() << "cannot open " << host_path;
  bool ok = wait_until([&] { return ioctl(fd, FIONREAD, &queued) == 0 && queued == 0; });
  close(fd);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << queued << " bytes left in " << host_path;
}

// CPU time (user + system, clock ticks) a process has used.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

TEST_F(PhoneTest, RepliesOneRequestPerConnection) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"GET_LOG_STATE GNSS", "OK ON\n"},
      {"GET_LOG_STATE 5MODE", "OK ON\n"},
      {"GET_LOG_STATE AG-DSP", "ERROR 9\n"},
      {"GET_LOG_STATE", "ERROR 2\n"},
      {"ENABLE_LOG AG-DSP", "ERROR 2\n"},
      {"ENABLE_LOG GNSS GNSS", "ERROR 2\n"},
      {"ENABLE_LOG TD", "OK\n"},
      {"FLUSH now", "ERROR 1\n"},
      {"flush", "ERROR 1\n"},
      {"FLUSHX", "ERROR 1\n"},
      {"dravctl foo", "ERROR 1\n"},
      {"MINI_DUMP", "ERROR 3\n"},
      {"ENABLE_MD\r", "ERROR 2\n"},
      {"GET_MD_STOR_POS\r", "OK EXTERNAL\n"},
      {"GET_LOG_FILE_SIZE GNSS", "OK 10\n"},
      {"SET_LOG_FILE_SIZE GNSS 0", "ERROR 2\n"},
      // The modem fitted is 5MODE: TD has no pipe.
      {"SET_LOG_FILE_SIZE TD 5", "ERROR 11\n"},
      {"ENABLE_LOG_OVERWRITE TD", "ERROR 11\n"},
      {"SUBSCRIBE TD DUMP", "ERROR 11\n"},
      {"SET_MD_STOR_POS INTERNAL", "OK\n"},
      {"SUBSCRIBE GNSS DUMP x", "ERROR 2\n"},
      {"GET_STORAGE_CHOICE x", "ERROR 2\n"},
      {"ENABLE_IQ WCN WCDMA", "ERROR 3\n"},
      {"GET_STORAGE_CHOICE", "OK INTERNAL\n"},
  };
  for (const Case& c : cases) {
    Reply r = request(c.request);
    EXPECT_EQ(r.status, 0) << c.request;
    EXPECT_EQ(r.out, c.reply) << c.request;
  }
}

TEST_F(PhoneTest, GnssWcnAndSensorHubLogsReachTheirFiles) {
  const std::string gnss = random_bytes(8192, 1);
  write_fifo("/dev/gnss_log", gnss);
  EXPECT_TRUE(newest_holds(*this, kGnssDir, "gps_", gnss));
  EXPECT_EQ(files(kGnssDir, "gps_").size(), 1u);

  const std::string wcn = random_bytes(200000, 2);
  write_fifo("/dev/wcn_log", wcn);
  // Below the hand-over of 144 KiB, the rest waits in the pipe's buffer
  // until the flush.
  ASSERT_TRUE(fifo_drained_at(path("/dev/wcn_log")));
  EXPECT_EQ(request("FLUSH").out, "OK\n");
  EXPECT_TRUE(newest_holds(*this, kWcnDir, "wcn_", wcn));

  const std::string sp = random_bytes(1536, 3);
  write_file(path("/sim/sp.bin"), sp);
  ASSERT_EQ(ctl("sendfile sp_log " + path("/sim/sp.bin")), 0);
  EXPECT_TRUE(newest_holds(*this, kSensorhubDir, "sp_", sp));
  EXPECT_EQ(read_file(path("/dev/sctl_pm")), "log on");

  EXPECT_EQ(request("DISABLE_LOG PM_SH").out, "OK\n");
  EXPECT_EQ(read_file(path("/dev/sctl_pm")), "log onlog off");
  EXPECT_EQ(request("GET_LOG_STATE PM_SH").out, "OK OFF\n");
}

TEST_F(PhoneTest, QuotaIsKeptAcrossRestartsAndZeroMeansTheMedium) {
  EXPECT_EQ(request("SET_CP_LOG_SIZE GNSS internal 300").out, "OK\n");
  EXPECT_NE(read_file(path(kUserConf)).find("\nstream\tcp_gnss\ton\t300\t0\t10\t0\ton\n"), std::string::npos)
      << read_file(path(kUserConf));
  restart_daemon();
  EXPECT_EQ(request("GET_CP_LOG_SIZE GNSS internal").out, "OK 300\n");
  // Quota 0 on a card never used.
  EXPECT_EQ(request("GET_CP_LOG_SIZE GNSS external").out, "OK 0\n");

  write_file(path("/statvfs"), "/data/vendor/murl 8589934592 4294967296\n");
  write_fifo("/dev/gnss_log", random_bytes(4096, 4));
  ASSERT_TRUE(wait_until([&] { return !files(kGnssDir, "gps_").empty(); }));
  EXPECT_EQ(request("SET_CP_LOG_SIZE GNSS internal 0").out, "OK\n");
  EXPECT_EQ(request("GET_CP_LOG_SIZE GNSS internal").out, "OK 8192\n");
}

TEST_F(PhoneTest, SwitchingOrderingAndClearing) {
  EXPECT_EQ(request("DISABLE_LOG WCN").out, "OK\n");
  EXPECT_EQ(request("GET_LOG_STATE WCN").out, "OK OFF\n");
  EXPECT_NE(read_file(path(kUserConf)).find("stream\tcp_wcn\toff\t300\t500\t20\t0\ton\n"), std::string::npos);
  EXPECT_EQ(request("ENABLE_LOG WCN").out, "OK\n");

  // Two lines in one write: the second is answered after the first, which
  // takes a second.
  auto start = std::chrono::steady_clock::now();
  Reply r = dravcli({"-t", reply_wait_ms(), "-n", "2", "SAVE_LAST_LOG WCN\nGET_LOG_STATE WCN"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OK\nOK ON\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);

  write_fifo("/dev/gnss_log", random_bytes(4096, 5));
  write_file(path("/sim/sp.bin"), random_bytes(1536, 6));
  ASSERT_EQ(ctl("sendfile sp_log " + path("/sim/sp.bin")), 0);
  ASSERT_TRUE(wait_until(
      [&] { return !files(kGnssDir, "gps_").empty() && !files(kSensorhubDir, "sp_").empty(); }));
  EXPECT_EQ(request("dravctl clear").out, "OK\n");
  EXPECT_EQ(list_dir(path(kMurl)), std::vector<std::string>{"rate_statistic.txt"});
}

TEST_F(PhoneTest, FiveClientsAtATimeAndOnlyAllowedOnes) {
  std::vector<std::unique_ptr<testing_support::Process>> holders;
  for (int i = 0; i < 5; ++i) {
    holders.emplace_back(new testing_support::Process);
    // Held far longer than the test needs them: a slow start of the sixth
    // client must not find a slot freed by a holder that gave up.
    ASSERT_TRUE(holders.back()->start({DRAVCLI_PATH, "--hold", "60"}, env()));
  }
  ASSERT_TRUE(wait_for_log("new client accepted,client size =5"));
  EXPECT_EQ(dravcli({"-t", "1000", "GET_STORAGE_CHOICE"}).status, 2);
  for (auto& h : holders) h->stop();
  EXPECT_EQ(request("GET_STORAGE_CHOICE").out, "OK INTERNAL\n");

  const std::string props = read_file(path("/properties"));
  write_file(path("/properties"), props + "ro.vendor.dravmodem.allowed_uids=4242\n");
  EXPECT_EQ(request("GET_STORAGE_CHOICE").status, 3);
  EXPECT_TRUE(logged("connection of uid " + std::to_string(getuid()) + " "));
  write_file(path("/properties"), props);
  EXPECT_EQ(request("GET_STORAGE_CHOICE").out, "OK INTERNAL\n");

  EXPECT_EQ(request(std::string(300, 'G')).status, 3);
  EXPECT_EQ(request("GET_STORAGE_CHOICE").out, "OK INTERNAL\n");
}

// A reply that never reached its reader, or came only in part, is said on a
// line each, with a status of dravcli's own: neither a success nor "cannot
// connect" to a script. The part says how far it came.
TEST_F(PhoneTest, ALostOrPartReplyIsSaid) {
  const std::string wait = reply_wait_ms();
  // The daemon answers the first line, then takes a line longer than any
  // request for no client of its own and closes the connection.
  const std::string then_closed = "GET_STORAGE_CHOICE\n" + std::string(300, 'G');
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* redirect;
    int status;
    std::string out, err;
  } cases[] = {
      {"a reply to a closed standard output", {"-t", wait, "GET_STORAGE_CHOICE"}, ">&-", 4, "",
       "dravcli: cannot write the standard output: it is closed\n"},
      {"one of three lines", {"-n", "3", "-t", "3000", "GET_STORAGE_CHOICE"}, "", 2, "OK INTERNAL\n",
       "dravcli: 1 of 3 lines within 3000 ms\n"},
      {"one of three lines, to a closed standard output", {"-n", "3", "-t", "3000", "GET_STORAGE_CHOICE"}, ">&-", 2,
       "", "dravcli: 1 of 3 lines within 3000 ms\ndravcli: cannot write the standard output: it is closed\n"},
      {"one of three lines, then the connection closed", {"-n", "3", "-t", wait, then_closed}, "", 3,
       "OK INTERNAL\n", "dravcli: the daemon closed the connection after 1 of 3 lines\n"},
  };
  const std::string err = path("/sim/dravcli.err");
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"/bin/sh", "-c", std::string("f=$1; shift; exec \"$0\" \"$@\" 2>\"$f\" ") + c.redirect,
                                     DRAVCLI_PATH, err};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(testing_support::run(argv, env(), &out), c.status) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
    EXPECT_EQ(read_file(err), c.err) << c.what;
  }
  EXPECT_EQ(request("GET_STORAGE_CHOICE").out, "OK INTERNAL\n");
}

TEST_F(PhoneTest, CopiesOnlyAbsolutePathsOfRegularFiles) {
  write_file(path("/data/local/tmp/radio.log"), "abc");
  ASSERT_EQ(symlink(path("/data/local/tmp/radio.log").c_str(), path("/data/local/tmp/link.log").c_str()), 0);
  EXPECT_EQ(request("COPY_FILE GNSS DUMP /data/local/tmp/radio.log").out, "OK\n");
  std::vector<std::string> copies = files(kGnssDir, "radio_");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(path(kGnssDir) + "/" + copies[0]), "abc");

  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"COPY_FILE GNSS DUMP radio.log", "ERROR 2\n"},
      {"COPY_FILE GNSS DUMP data/local/tmp/radio.log", "ERROR 2\n"},
      {"COPY_FILE GNSS DUMP /dev/gnss_log", "ERROR 3\n"},
      {"COPY_FILE GNSS DUMP /data/local/tmp/link.log", "ERROR 3\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(request(c.request).out, c.reply) << c.request;
  EXPECT_EQ(list_dir(path(kGnssDir)), copies);
}

TEST_F(PhoneTest, ResetSavesWhatWasReadThenEndsTheDaemon) {
  EXPECT_EQ(request("SET_LOG_FILE_SIZE GNSS 2").out, "OK\n");
  ASSERT_TRUE(file_exists(path(kUserConf)));
  // Below the 3072-byte hand-over: they wait in the pipe's buffer.
  const std::string data = random_bytes(2000, 7);
  write_fifo("/dev/gnss_log", data);
  ASSERT_TRUE(fifo_drained_at(path("/dev/gnss_log")));
  // Hung up without a reply (3), however long the save takes.
  EXPECT_EQ(dravcli({"-t", reply_wait_ms(), "RESET_SETTING"}).status, 3);
  int st = daemon().wait();
  ASSERT_NE(st, -1);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
  EXPECT_FALSE(file_exists(path(kUserConf)));
  std::string gps = newest(kGnssDir, "gps_");
  ASSERT_FALSE(gps.empty());
  std::string content = read_file(gps);
  ASSERT_GE(content.size(), data.size());
  EXPECT_EQ(content.substr(content.size() - data.size()), data);

  // The next start has the defaults.
  start_daemon();
  EXPECT_EQ(request("GET_LOG_FILE_SIZE GNSS").out, "OK 10\n");
}

// Bursts into the GNSS device while clients flush: a flush waits for the
// writer's batch and so takes the answer of its I/O thread, and a pipe that
// had found every buffer in the writer then read nothing more. With the
// file-system table a FIFO whose writer says nothing, the first look at the
// medium waits while the device fills, so the pipe then runs the pool dry.
// These rows catch that fault only by chance (a flush must come while the
// pool is dry); Writer.EmptyPoolCallsBackWhoeverGivesABufferBack catches it every time.
struct BurstRow {
  const char* name;
  bool silent_statvfs;    // DEVICE_STATVFS a FIFO held open and never written
  bool flushes_meanwhile;  // another client flushes while a round is pushed
  int rounds;
  size_t round_bytes;
};

class FlushDuringBursts : public PhoneTest, public ::testing::WithParamInterface<BurstRow> {
 public:
  void SetUp() override {
    setup_root();
    if (GetParam().silent_statvfs) {
      const std::string table = root_ / "statvfs";
      ASSERT_EQ(unlink(table.c_str()), 0);
      ASSERT_EQ(mkfifo(table.c_str(), 0600), 0);
      // Open for reading and writing: a writer that is there and says nothing.
      silent_ = open(table.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(silent_, 0);
    }
    start_sim();
    start_daemon();
  }
  void TearDown() override {
    PhoneTest::TearDown();
    if (silent_ >= 0) close(silent_);
  }

 private:
  int silent_ = -1;
};

// Writes data into a FIFO that the daemon reads; false when the reader
// stops taking bytes for the whole patience.
bool push(const std::string& fifo, const char* data, size_t size) {
  int fd = -1;
  if (!wait_until([&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; })) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    pollfd p = {fd, POLLOUT, 0};
    if (n < 0 && errno != EAGAIN) break;
    if (poll(&p, 1, static_cast<int>(testing_support::kPatience.count())) != 1) break;
  }
  close(fd);
  return done == size;
}

// A client of the control socket that sends FLUSH after FLUSH on one
// connection, each once the last is answered, until it is told to stop.
class Flusher {
 public:
  explicit Flusher(const std::string& socket_name) : thread_([this, socket_name] { run(socket_name); }) {}
  ~Flusher() { stop(); }
  // The number of FLUSHes answered "OK".
  size_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return answered_;
  }

 private:
  void run(const std::string& name) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, name.data(), std::min(name.size(), sizeof addr.sun_path - 1));
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      if (fd >= 0) close(fd);
      return;
    }
    std::string reply;
    while (!stop_ && write(fd, "FLUSH\n", 6) == 6) {
      reply.clear();
      while (reply.find('\n') == std::string::npos) {
        pollfd p = {fd, POLLIN, 0};
        char buf[64];
        const ssize_t n = poll(&p, 1, static_cast<int>(testing_support::kPatience.count())) == 1
                              ? read(fd, buf, sizeof buf)
                              : -1;
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
      }
      if (reply != "OK\n") break;
      ++answered_;
    }
    close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<size_t> answered_{0};
  std::thread thread_;
};

TEST_P(FlushDuringBursts, EveryByteReachesTheFilesInOrder) {
  const BurstRow& row = GetParam();
  const std::string data = random_bytes(row.round_bytes * static_cast<size_t>(row.rounds), 9);
  std::unique_ptr<Flusher> flusher;
  if (row.flushes_meanwhile) flusher.reset(new Flusher(env()["DEVICE_SOCKET_PREFIX"] + "dravmodem"));
  for (int r = 0; r < row.rounds; ++r) {
    ASSERT_TRUE(push(path("/dev/gnss_log"), data.data() + row.round_bytes * static_cast<size_t>(r), row.round_bytes))
        << "round " << r << ": the daemon stopped reading the device";
    EXPECT_EQ(request("FLUSH").out, "OK\n");
  }
  if (flusher) {
    EXPECT_GT(flusher->stop(), 0u);
  }
  ASSERT_TRUE(fifo_drained_at(path("/dev/gnss_log")));
  EXPECT_EQ(request("FLUSH").out, "OK\n");
  std::string stored;
  ASSERT_TRUE(wait_until([&] {
    stored.clear();
    for (const std::string& name : files(kGnssDir, "gps_")) stored += read_file(path(kGnssDir) + "/" + name);
    return stored.size() >= data.size();
  })) << stored.size() << " of " << data.size() << " bytes stored";
  EXPECT_TRUE(stored == data) << "the stored bytes differ from those pushed";
}

INSTANTIATE_TEST_SUITE_P(
    Gnss, FlushDuringBursts,
    ::testing::Values(BurstRow{"EightMiBInFourBurstsWhileAnotherClientFlushes", false, true, 4, 2u << 20},
                      BurstRow{"RoundsOf64KiBEachFlushedWithTheTableAFifoThatSaysNothing", true, false, 4, 64u << 10}),
    [](const ::testing::TestParamInfo<BurstRow>& info) { return std::string(info.param.name); });

// The mount table a FIFO whose writer says nothing: the daemon, which looks
// at it after its writes while no card is known, waits for it once, within
// the bounded reader's second, and goes on taking in logs and answering.
TEST_F(PhoneTest, AMountTableThatIsASilentFifoDoesNotStopTheDaemon) {
  const std::string mounts = path("/proc/mounts");
  ASSERT_EQ(unlink(mounts.c_str()), 0);
  ASSERT_EQ(mkfifo(mounts.c_str(), 0600), 0);
  const int silent = open(mounts.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // there, and saying nothing
  ASSERT_GE(silent, 0);
  std::string sent;
  for (unsigned seed : {10u, 11u}) {
    const std::string gnss = random_bytes(8192, seed);
    write_fifo("/dev/gnss_log", gnss);
    sent += gnss;
    ASSERT_TRUE(fifo_drained_at(path("/dev/gnss_log")));
    EXPECT_EQ(request("FLUSH").out, "OK\n");
    EXPECT_TRUE(newest_holds(*this, kGnssDir, "gps_", sent));
  }
  close(silent);
  EXPECT_TRUE(logged("/proc/mounts " + mounts + ": a FIFO whose writer did not write it whole and close it"));
}

TEST_F(PhoneTest, HungUpDeviceDoesNotSpinTheDaemon) {
  ASSERT_EQ(ctl("hangup sp_log"), 0);
  ASSERT_TRUE(wait_for_log("read /dev/sp_log returns 0"));
  long before = cpu_ticks(daemon().pid());
  // Observed over two seconds: a spinning loop would use all of them.
  wait_until([] { return false; }, 2s);
  long used_ms = (cpu_ticks(daemon().pid()) - before) * 1000 / sysconf(_SC_CLK_TCK);
  EXPECT_LT(used_ms, 200);
  EXPECT_EQ(request("GET_LOG_STATE PM_SH").out, "OK ON\n");

  ASSERT_EQ(ctl("relink sp_log"), 0);
  const std::string sp = random_bytes(1536, 8);
  write_file(path("/sim/sp.bin"), sp);
  ASSERT_EQ(ctl("sendfile sp_log " + path("/sim/sp.bin")), 0);
  // Reopened by the 300 ms retry, whose period the in-process pipe tests
  // check on a clock they move; here the wait's own cap is the hang check.
  EXPECT_TRUE(newest_holds(*this, kSensorhubDir, "sp_", sp));
}

}  // namespace
