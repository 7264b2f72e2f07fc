// The WCDMA I/Q manager in-process, against a driver played by the test: the
// I/Q device socket of the host layer and the driver's memory file.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/storage/cp_set_directory.h"
#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/src/storage/media_stor_check.h"
#include "modem_log/src/storage/media_storage.h"
#include "platform/log_capture.h"
#include "modem_log/tests/wan_rig.h"
#include "modem_log/src/pipes/wcdma_iq_manager.h"

namespace {

using modem_test::kModemDir;
using modem_test::WanRig;
using testing_support::read_file;
using testing_support::write_file;

constexpr size_t kMiB = 1048576;
// Large enough for the biggest buffer used here: 25 MiB at offset 4096 ends below 32 MiB.
constexpr size_t kMemSize = 32 * kMiB;

// The driver: listens on the device socket; the test announces buffers and
// reads the requests.
class FakeIqDriver {
 public:
  // Lays out what the manager needs before it starts: the size file, the memory file and the
  // listening socket. A constructor cannot fail an ASSERT usefully, so each early return leaves
  // listen_ at -1 for listening() to report.
  explicit FakeIqDriver(WanRig& r) : r_(r) {
    write_file(r.d.host(WcdmaIqManager::kSizeFile), std::to_string(kMemSize) + "\n");
    const std::string buf = r.d.host(std::string(WcdmaIqManager::kDevice) + ".buf");
    write_file(buf, "");
    // Extends the empty file to its full size with zeros, without writing 32 MiB.
    if (truncate(buf.c_str(), kMemSize) != 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = r.d.host(WcdmaIqManager::kDevice);
    // Leaves room for the terminating NUL that the copy below includes.
    if (path.size() >= sizeof addr.sun_path) return;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 2) != 0) {
      ::close(listen_);
      listen_ = -1;
    }
  }
  ~FakeIqDriver() {
    if (client_ >= 0) ::close(client_);
    if (listen_ >= 0) ::close(listen_);
  }
  bool listening() const { return listen_ >= 0; }
  int listen_fd() const { return listen_; }
  // After the manager has opened the device.
  bool accept_client() {
    // Non-blocking, so that requests() can read until nothing is left and return instead of
    // waiting.
    client_ = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return client_ >= 0;
  }
  void fill(size_t offset, size_t length, char c) {
    const std::string buf = r_.d.host(std::string(WcdmaIqManager::kDevice) + ".buf");
    int fd = open(buf.c_str(), O_WRONLY | O_CLOEXEC);
    std::string block(length, c);
    ASSERT_EQ(pwrite(fd, block.data(), block.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    ::close(fd);
  }
  // Announces a buffer as one text line: offset 4096 with 25 MiB is sent as "B 4096 26214400\n".
  bool announce(size_t offset, size_t length) {
    const std::string msg = "B " + std::to_string(offset) + " " + std::to_string(length) + "\n";
    return ::send(client_, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size());
  }
  // Every request received so far, one per line.
  const std::string& requests() {
    char buf[256];
    ssize_t n;
    while ((n = ::read(client_, buf, sizeof buf)) > 0) got_.append(buf, static_cast<size_t>(n));
    return got_;
  }
  // Runs the loop until the manager has released n buffers in all.
  bool released(size_t n) {
    return r_.d.pump([&] {
      size_t count = 0;
      const std::string& req = requests();
      // Counts over everything received since the start, so n is a running total: after "T
      // 1\nR\nR\n" both released(1) and released(2) hold. A second buffer in a test therefore
      // waits for 2.
      for (size_t at = req.find("R\n"); at != std::string::npos; at = req.find("R\n", at + 2)) ++count;
      return count >= n;
    });
  }

 private:
  WanRig& r_;
  int listen_ = -1;
  int client_ = -1;
  std::string got_;
};

// The sizes of the storage thread's writes; the first can be held until the
// main thread has sent a command.
struct Writes {
  // The members are static because the hook is a plain function without an object. The mutex is
  // needed since the storage thread runs the hook while the test thread reads the sizes.
  static std::mutex mutex;
  static std::vector<size_t> sizes;
  static int hold_on;  // the thread socket, -1: no hold
  static ssize_t hook(int fd, const void* data, size_t len) {
    int hold;
    {
      std::lock_guard<std::mutex> lock(mutex);
      sizes.push_back(len);
      hold = hold_on;
      // Clearing the hold here makes it apply to one write only; later chunks pass straight
      // through.
      hold_on = -1;
    }
    if (hold >= 0) {
      pollfd p = {hold, POLLIN, 0};
      // Polls without reading, so the command stays in the socket for the storage thread to find
      // after this chunk. The lock is already released, which lets the test call taken()
      // meanwhile, and the timeout ends the wait after 10 seconds if no command comes.
      poll(&p, 1, 10000);
    }
    size_t done = 0;
    // Repeats after short writes, so that one recorded size stands for one whole chunk on disk.
    while (done < len) {
      ssize_t n = ::write(fd, static_cast<const char*>(data) + done, len - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }
  // Resets what an earlier test left in the statics before the hook can run.
  Writes() {
    std::lock_guard<std::mutex> lock(mutex);
    sizes.clear();
    hold_on = -1;
    LogFile::set_write_hook(hook);
  }
  ~Writes() { LogFile::set_write_hook(nullptr); }
  std::vector<size_t> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return sizes;
  }
  void hold_first(int sock) {
    std::lock_guard<std::mutex> lock(mutex);
    hold_on = sock;
  }
};
std::mutex Writes::mutex;
std::vector<size_t> Writes::sizes;
int Writes::hold_on = -1;

// Members are built in the order rig, driver, manager, because the driver writes its files under
// the rig's host paths in its constructor.
class IqManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(r.start());
    ASSERT_TRUE(driver.listening());
    mgr.reset(new WcdmaIqManager(r.wan));
    ASSERT_EQ(mgr->start(r.wan->storage()), 0);
    // The manager connects during start(), so the connection is already queued here. Waiting for
    // "T 1\n" afterwards gives every test the same first request to count from.
    ASSERT_TRUE(driver.accept_client());
    ASSERT_TRUE(r.d.pump([&] { return driver.requests() == "T 1\n"; }));
  }
  // The manager goes first, while the driver's socket and the rig it uses still exist.
  void TearDown() override { mgr.reset(); }
  std::vector<std::string> segments() {
    std::vector<std::string> out;
    for (const std::string& n : r.files()) {
      if (n.find("_wiq_") != std::string::npos) out.push_back(n);
    }
    return out;
  }
  std::string segment(const std::string& name) { return read_file(r.d.host(kModemDir) + "/" + name); }
  // The size the log tree counts for a file of the modem's directory.
  uint64_t listed_size(const std::string& name) {
    MediaStorage* ms = r.d.ctrl().stor_mgr().get_media_stor();
    CpSetDirectory* set = ms ? ms->prepare_cp_set(CLASS_MODEM) : nullptr;
    CpDirectory* dir = set ? set->get_cp_dir(CT_5MODE) : nullptr;
    if (dir) {
      for (const LogFilePtr& f : dir->files()) {
        if (f->name() == name) return f->size();
      }
    }
    // Stands for a file that is not listed; no size expected in these tests can equal it.
    return UINT64_MAX;
  }
  bool saving() {
    return r.d.pump([&] { return mgr->state() == WcdmaIqManager::IQ_SAVING; });
  }

  WanRig r;
  FakeIqDriver driver{r};
  std::unique_ptr<WcdmaIqManager> mgr;
};

// 25 MiB must be written as 10, 10 and 5. The offset of 4096 shows that the announced start is
// honoured, and a different letter per chunk shows up any chunk that is swapped or repeated.
TEST_F(IqManager, BufferIsCopiedInChunksOfTenMiB) {
  Writes writes;
  driver.fill(4096, 10 * kMiB, 'a');
  driver.fill(4096 + 10 * kMiB, 10 * kMiB, 'b');
  driver.fill(4096 + 20 * kMiB, 5 * kMiB, 'c');
  ASSERT_TRUE(driver.announce(4096, 25 * kMiB));
  ASSERT_TRUE(driver.released(1));
  EXPECT_EQ(writes.taken(), (std::vector<size_t>{10 * kMiB, 10 * kMiB, 5 * kMiB}));
  std::vector<std::string> seg = segments();
  ASSERT_EQ(seg.size(), 1u);
  EXPECT_EQ(seg[0].compare(0, 13, "cp_5mode_wiq_"), 0) << seg[0];
  const std::string f = segment(seg[0]);
  // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both 25 MiB strings on a
  // mismatch.
  EXPECT_TRUE(f == std::string(10 * kMiB, 'a') + std::string(10 * kMiB, 'b') + std::string(5 * kMiB, 'c'));
  EXPECT_EQ(listed_size(seg[0]), 25 * kMiB);
  EXPECT_EQ(mgr->state(), WcdmaIqManager::IQ_WAITING);
}

TEST_F(IqManager, PauseStopsTheCopyAfterTheCurrentChunk) {
  Writes writes;
  driver.fill(0, 25 * kMiB, 'p');
  // Holds the first 10 MiB write until the pause command is in the thread socket. Without the
  // hold, the copy could finish all 25 MiB before pause() is called.
  writes.hold_first(mgr->thread_socket());
  ASSERT_TRUE(driver.announce(0, 25 * kMiB));
  ASSERT_TRUE(saving());
  EXPECT_EQ(mgr->pause(), 0);
  EXPECT_EQ(mgr->state(), WcdmaIqManager::IQ_PAUSED);
  EXPECT_EQ(writes.taken(), std::vector<size_t>{10 * kMiB});
  std::vector<std::string> seg = segments();
  ASSERT_EQ(seg.size(), 1u);
  EXPECT_EQ(segment(seg[0]).size(), 10 * kMiB);
  EXPECT_EQ(listed_size(seg[0]), 10 * kMiB);
  // The driver keeps its buffer until the pause ends.
  EXPECT_EQ(driver.requests(), "T 1\n");

  EXPECT_EQ(mgr->resume(), 0);
  // Resuming gives the interrupted buffer back to the driver without copying its remaining 15 MiB,
  // as the unchanged size at the end confirms.
  ASSERT_TRUE(driver.released(1));
  driver.fill(0, 1000, 'n');
  ASSERT_TRUE(driver.announce(0, 1000));
  ASSERT_TRUE(driver.released(2));
  // The next buffer has a file of its own.
  const std::string paused = seg[0];
  seg = segments();
  ASSERT_EQ(seg.size(), 2u);
  // Picks the new file by name instead of relying on the order in which files are listed.
  const std::string next = seg[0] == paused ? seg[1] : seg[0];
  EXPECT_TRUE(segment(next) == std::string(1000, 'n'));
  EXPECT_EQ(segment(paused).size(), 10 * kMiB);
}

TEST_F(IqManager, InactiveMediumForgetsTheSegmentsAndDeletesNone) {
  driver.fill(0, 1000, 'o');
  ASSERT_TRUE(driver.announce(0, 1000));
  ASSERT_TRUE(driver.released(1));
  EXPECT_EQ(mgr->segment_count(), 1u);

  Writes writes;
  driver.fill(0, 25 * kMiB, 'i');
  // Keeps the second copy in progress while the medium's notices are sent; the first segment, of
  // 1000 bytes, is already complete.
  writes.hold_first(mgr->thread_socket());
  ASSERT_TRUE(driver.announce(0, 25 * kMiB));
  ASSERT_TRUE(saving());
  EXPECT_EQ(mgr->segment_count(), 2u);
  const unsigned id = r.d.ctrl().stor_mgr().current()->storage_id();
  // Another medium: nothing changes.
  WcdmaIqManager::notify_stor_inactive(mgr.get(), id + 256);
  EXPECT_EQ(mgr->state(), WcdmaIqManager::IQ_SAVING);
  WcdmaIqManager::notify_stor_inactive(mgr.get(), id);
  EXPECT_EQ(mgr->state(), WcdmaIqManager::IQ_WAITING);
  EXPECT_EQ(mgr->segment_count(), 0u);
  std::multiset<size_t> sizes;
  for (const std::string& n : segments()) sizes.insert(segment(n).size());
  // Forgetting the segments must leave both files on the medium: the finished one and the first
  // chunk of the interrupted one.
  EXPECT_EQ(sizes, (std::multiset<size_t>{1000, 10 * kMiB}));
  ASSERT_TRUE(driver.released(2));
}

// Zero, text, nothing and a number too big for 32 bits are refused while parsing. 67108864 is a
// valid number, but at 64 MiB it is twice the driver's memory, so that attempt fails only at the
// mapping.
TEST(IqManagerStart, SizeFileMustNameTheMemory) {
  struct Case {
    const char* size;
    const char* message;
  } cases[] = {
      {"0\n", "csize strtoul failed"},
      {"abc", "csize strtoul failed"},
      {"", "csize strtoul failed"},
      {"99999999999", "csize strtoul failed"},
      // More than the driver has.
      {"67108864", "mmap error"},
  };
  WanRig r;
  ASSERT_TRUE(r.start());
  FakeIqDriver driver(r);
  ASSERT_TRUE(driver.listening());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    write_file(r.d.host(WcdmaIqManager::kSizeFile), c.size);
    platform::LogCapture log;
    WcdmaIqManager mgr(r.wan);
    EXPECT_EQ(mgr.start(r.wan->storage()), -1);
    EXPECT_TRUE(log.contains(c.message));
    EXPECT_EQ(mgr.state(), WcdmaIqManager::IQ_STOPPED);
    // Each attempt opened the device once.
    int c_fd = accept4(driver.listen_fd(), nullptr, nullptr, SOCK_CLOEXEC);
    // Taking the connection in each round also keeps the queue, set to 2 by listen(), from filling
    // up over the five attempts.
    EXPECT_GE(c_fd, 0);
    if (c_fd >= 0) ::close(c_fd);
  }
}

}  // namespace
