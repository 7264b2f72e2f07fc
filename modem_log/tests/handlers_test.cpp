// The socket and device readers that the daemon's handlers derive from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "modem_log/src/pipes/data_process_handler.h"
#include "modem_log/src/pipes/device_file_handler.h"
#include "modem_log/tests/fake_clock.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "platform/log_capture.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

namespace {

using modemlog_test::FakeClock;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Notes what the socket reader hands over. Consumes complete lines, as the
// control socket does, and keeps the rest at the front of the buffer.
class LineReader : public DataProcessHandler {
 public:
  LineReader(int fd, unsigned size, Multiplexer* m) : DataProcessHandler(fd, size, nullptr, m) {}
  std::vector<std::string> lines;
  std::vector<std::string> events;

 protected:
  // Scans the unread bytes from data_start and cuts a line at each line feed. With "ab\ncd" it
  // notes "ab" and leaves "cd" with data_len 2; the next read appends "e\n" and completes "cde".
  void process_data() override {
    uint8_t* p = buf_.buffer + buf_.data_start;
    uint32_t n = buf_.data_len;
    uint32_t start = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (p[i] == '\n') {
        lines.emplace_back(reinterpret_cast<char*>(p + start), i - start);
        start = i + 1;
      }
    }
    // Source and destination can overlap, hence memmove. Moving the rest to the front gives the
    // next read all the free space behind it.
    memmove(buf_.buffer, p + start, n - start);
    buf_.data_start = 0;
    buf_.data_len = n - start;
  }
  void process_conn_closed() override { events.push_back("closed"); }
  void process_conn_error(int err) override { events.push_back("error " + std::to_string(err)); }
};

TEST(DataProcessHandler, ReadsCloseAndErrors) {
  Multiplexer m;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  LineReader r(sv[0], 16, &m);

  ASSERT_EQ(write(sv[1], "ab\ncd", 5), 5);
  r.process(POLLIN);
  ASSERT_EQ(write(sv[1], "e\n", 2), 2);
  r.process(POLLIN);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"ab", "cde"}));

  // Without O_NONBLOCK the read of the empty socket would block the test for good.
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  r.process(POLLIN);  // nothing there: ignored
  EXPECT_TRUE(r.events.empty());

  close(sv[1]);
  // The peer is gone and nothing is left to read, so the hangup must be reported once as a close
  // and not as an error.
  r.process(POLLIN | POLLHUP);
  EXPECT_EQ(r.events, std::vector<std::string>{"closed"});

  // A descriptor that cannot be read reports its errno.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  LineReader w(p[1], 16, &m);
  // The write end of a pipe cannot be read: read() fails with EBADF, which must reach
  // process_conn_error unchanged.
  w.process(POLLIN);
  EXPECT_EQ(w.events, std::vector<std::string>{"error " + std::to_string(EBADF)});
  close(p[0]);
}

// A full buffer without a line end leaves no room for another read, so the message could never be
// completed. Here 5 kept bytes and 3 new ones fill all 8.
TEST(DataProcessHandler, MessageFillingTheBufferEndsTheConnection) {
  Multiplexer m;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  LineReader r(sv[0], 8, &m);
  platform::LogCapture log;

  ASSERT_EQ(write(sv[1], "ok\n12345", 8), 8);
  r.process(POLLIN);  // 5 bytes kept, 3 free
  EXPECT_TRUE(r.events.empty());
  ASSERT_EQ(write(sv[1], "678", 3), 3);
  r.process(POLLIN);
  EXPECT_EQ(r.lines, std::vector<std::string>{"ok"});
  EXPECT_EQ(r.events, std::vector<std::string>{"closed"});
  EXPECT_TRUE(log.contains("process: 8 bytes without message end, closing connection"));
  close(sv[1]);
}

// Notes the chunks that the device reader hands over.
class ChunkReader : public DeviceFileHandler {
 public:
  using DeviceFileHandler::DeviceFileHandler;
  std::vector<std::string> chunks;
  unsigned stop_after = 0;  // stop reading after this many chunks (0: never)
  bool keep = false;        // leave the data in the buffer

 protected:
  // Setting data_len to 0 marks the chunk as consumed. Returning true asks the reader to stop;
  // with stop_after at 0 the result is always false.
  bool process_data(DataBuffer& buf) override {
    chunks.emplace_back(reinterpret_cast<char*>(buf.buffer + buf.data_start), buf.data_len);
    if (!keep) buf.data_len = 0;
    return stop_after && chunks.size() == stop_after;
  }
};

// Redirects phone paths into a temporary directory. root_ has to stay declared before env_, which
// takes its path during construction.
class DeviceFileHandlerTest : public ::testing::Test {
 protected:
  TempDir root_;
  ScopedEnv env_{"DEVICE_ROOT", root_.path()};
  Multiplexer m_;

  // A FIFO at a phone path, written through the returned descriptor.
  int make_fifo(const std::string& phone_path) {
    testing_support::make_dirs(root_ / "dev");
    EXPECT_EQ(mkfifo((root_ / phone_path).c_str(), 0600), 0);
    // O_RDWR opens a FIFO without waiting for a reader on Linux. It also holds a write end, so the
    // handler under test sees an empty FIFO and not its end while this descriptor is open.
    return ::open((root_ / phone_path).c_str(), O_RDWR | O_NONBLOCK);
  }
};

// Ten bytes through a 4-byte buffer arrive as 4, 4 and 2 within a single process() call; a
// consumer that returns true after the second chunk never sees "89".
TEST_F(DeviceFileHandlerTest, DrainsTheDeviceInBufferSizedChunks) {
  struct Case {
    unsigned buf_size;
    unsigned stop_after;
    std::vector<std::string> chunks;
  } cases[] = {
      {4, 0, {"0123", "4567", "89"}},
      {4, 2, {"0123", "4567"}},  // the consumer stops reading
      {64, 0, {"0123456789"}},
  };
  for (const Case& c : cases) {
    int w = make_fifo("/dev/log_fifo");
    ChunkReader r("/dev/log_fifo", c.buf_size, nullptr, &m_);
    r.stop_after = c.stop_after;
    ASSERT_GE(r.open_reg(), 0);
    ASSERT_EQ(write(w, "0123456789", 10), 10);
    r.process(POLLIN);
    EXPECT_EQ(r.chunks, c.chunks) << c.buf_size << "/" << c.stop_after;
    EXPECT_GE(r.fd(), 0);
    close(w);
    // The next round makes a FIFO at the same path, and mkfifo fails when the name exists.
    unlink((root_ / "/dev/log_fifo").c_str());
  }
}

// The first read fills all 4 bytes with "0123" and the consumer keeps them. The reader drops those
// 4 to make room and goes on with "456"; a read into zero free bytes would return 0 and look like
// the end.
TEST_F(DeviceFileHandlerTest, ConsumerThatKeepsEverythingLosesTheOldestBytes) {
  int w = make_fifo("/dev/log_fifo");
  ChunkReader r("/dev/log_fifo", 4, nullptr, &m_);
  r.keep = true;
  ASSERT_GE(r.open_reg(), 0);
  platform::LogCapture log;
  ASSERT_EQ(write(w, "0123456", 7), 7);
  r.process(POLLIN);
  EXPECT_EQ(r.chunks, (std::vector<std::string>{"0123", "456"}));
  EXPECT_TRUE(log.contains("process: file /dev/log_fifo buffer full, 4 bytes dropped"));
  EXPECT_GE(r.fd(), 0);  // not taken for the end of the device
  close(w);
}

TEST_F(DeviceFileHandlerTest, UnexpectedEventIsLogged) {
  int w = make_fifo("/dev/log_fifo");
  ChunkReader r("/dev/log_fifo", 16, nullptr, &m_);
  ASSERT_GE(r.open_reg(), 0);
  platform::LogCapture log;
  // POLLOUT is 0x4 on Linux, the value expected in the log line.
  r.process(POLLOUT);
  EXPECT_TRUE(log.contains("process: file /dev/log_fifo unexpected event 0x4"));
  EXPECT_TRUE(r.chunks.empty());
  EXPECT_GE(r.fd(), 0);
  close(w);
}

TEST_F(DeviceFileHandlerTest, HungUpTerminalIsClosedAndRetried) {
  FakeClock clock;
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  testing_support::make_dirs(root_ / "dev");
  ASSERT_EQ(symlink(ptsname(master), (root_ / "/dev/ttyAT").c_str()), 0);

  ChunkReader r("/dev/ttyAT", 64, nullptr, &m_);
  ASSERT_GE(r.open_reg(), 0);
  // Closing the master side hangs up the slave that the reader holds open, which is what raises
  // POLLHUP below.
  close(master);

  pollfd p{r.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  ASSERT_TRUE(p.revents & POLLHUP);
  platform::LogCapture log;
  r.process(p.revents);
  EXPECT_EQ(r.fd(), -1);
  EXPECT_EQ(m_.add_events(&r, POLLIN), -1);  // no longer registered
  EXPECT_TRUE(log.contains("file /dev/ttyAT closed until it can be opened again"));

  // The terminal is gone for good: every attempt arms the next one.
  for (int i = 0; i < 3; ++i) {
    // next_time() must find a timer in each round, which shows that a failed attempt armed
    // another. The delay can be compared exactly because the fake clock moves only when told to.
    int ms = -1;
    ASSERT_EQ(m_.timer_mgr().next_time(ms), 0);
    EXPECT_EQ(ms, static_cast<int>(DeviceFileHandler::kReopenDelayMs));
    clock.advance_ms(DeviceFileHandler::kReopenDelayMs);
    m_.timer_mgr().run();
    EXPECT_EQ(r.fd(), -1);
  }
}

TEST_F(DeviceFileHandlerTest, DeviceAtItsEndIsOpenedAgainLater) {
  FakeClock clock;
  testing_support::write_file(root_ / "/proc/cpw/mem", "abc");
  ChunkReader r("/proc/cpw/mem", 64, nullptr, &m_);
  ASSERT_GE(r.open_reg(), 0);

  r.process(POLLIN);  // "abc", then the end
  EXPECT_EQ(r.fd(), -1);
  // One millisecond short of the delay nothing may happen yet; the single millisecond that follows
  // triggers the reopening.
  clock.advance_ms(DeviceFileHandler::kReopenDelayMs - 1);
  m_.timer_mgr().run();
  EXPECT_EQ(r.fd(), -1);
  clock.advance_ms(1);
  m_.timer_mgr().run();
  ASSERT_GE(r.fd(), 0);
  EXPECT_EQ(m_.add_events(&r, POLLIN), 0);  // registered again

  r.process(POLLIN);
  // The second "abc" comes from a fresh open, which starts again at the beginning of the file.
  EXPECT_EQ(r.chunks, (std::vector<std::string>{"abc", "abc"}));
}

// A reader built from a descriptor instead of a path does not own it. At the end of the pipe it
// only forgets the descriptor and unregisters, and it arms no reopen timer.
TEST_F(DeviceFileHandlerTest, BorrowedDescriptorIsNeverClosed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    ChunkReader r(fds[0], 16, nullptr, &m_);
    m_.register_fd(&r, POLLIN);
    close(fds[1]);
    r.process(POLLIN | POLLHUP);  // end of the pipe
    EXPECT_EQ(r.fd(), -1);
    EXPECT_EQ(m_.add_events(&r, POLLIN), -1);
    EXPECT_TRUE(m_.timer_mgr().empty());  // its owner decides what follows
  }
  // F_GETFD fails on a closed descriptor, so this shows that neither process() nor the destructor
  // closed it.
  EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
  close(fds[0]);
}

}  // namespace
