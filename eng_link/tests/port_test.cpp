// Ports and devices: opening by type, counted users, split USB writes,
// stopping and moving a waiting reader, re-opening, switches and lookups.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "eng_link/dev.h"
#include "eng_link/port.h"
#include "eng_link/protol.h"
#include "eng_link/tests/fake_port_sys.h"
#include "eng_link/tests/port_harness.h"
#include "platform/log_capture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::wait_until;
using tolvd_test::B;
using tolvd_test::FakePortSys;
using tolvd_test::fast_timing;
using tolvd_test::hex;
using tolvd_test::read_exact;
using tolvd_test::write_all;

// Shared ground for the port tests. Ports keep a pointer to the fake sys, so it is a member: ports
// held in a test body are gone before it is destroyed. The log capture is new for each test, which
// is why a test can count lines or check that one is absent without clearing first.
class PortTest : public ::testing::Test {
 protected:
  platform::LogCapture log;
  FakePortSys sys;

  // The device path is fixed at /dev/x, so a test that wants this port to open must queue a
  // descriptor under that same path on sys.
  std::unique_ptr<CPort> make(const char* type, const char* data = "DATA_DIAG", const char* name = "COM_X",
                              PortTiming timing = fast_timing()) {
    return std::make_unique<CPort>("dev", name, type, "/dev/x", data, "", "", timing, &sys);
  }
  // Reads on another thread; the future gets the count and the bytes.
  std::future<std::pair<int, std::string>> read_async(CPort& port, int len = 65536) {
    // The async policy forces a real second thread; a deferred call would run only inside get()
    // and could not wait while the test stops or notifies the port. The port is captured by
    // reference and must outlive the future.
    return std::async(std::launch::async, [&port, len] {
      std::string buf(static_cast<size_t>(len), '\0');
      int n = port.read(&buf[0], len);
      // For a stopped or failed read the string is empty, and the count still tells 0 from -1.
      return std::make_pair(n, buf.substr(0, n > 0 ? static_cast<size_t>(n) : 0));
    });
  }
  // Call this after read_async and before a stop, notice or write that has to meet a read in
  // progress; without it the event could come before the read began and test a different path.
  bool waiting(CPort& port) {
    return wait_until([&] { return port.isReading(); });
  }
};

TEST_F(PortTest, UsbSerialWritesNeverEndOnA64ByteBoundary) {
  struct Row {
    const char* type;
    int len;
    std::vector<size_t> calls;
  };
  // On GSER, VSER and COM a length that is a multiple of 64 has its last 32 bytes held back for a
  // second call: 128 goes out as 96 + 32, 192 as 160 + 32, 64 as 32 + 32. No part is then a
  // multiple of 64 itself. 100 is none to begin with and goes out whole, and CHR is not split at
  // all.
  const Row rows[] = {
      {"GSER", 128, {96, 32}}, {"GSER", 100, {100}}, {"GSER", 64, {32, 32}},
      {"VSER", 192, {160, 32}}, {"COM", 64, {32, 32}}, {"CHR", 128, {128}},
  };
  for (const Row& r : rows) {
    // A fake of its own for each row, so that write_sizes() holds the calls of that row alone.
    FakePortSys rowSys;
    CPort port("dev", "COM_X", r.type, "/dev/x", "DATA_DIAG", "", "", fast_timing(), &rowSys);
    int peer = rowSys.queue_open("/dev/x");
    ASSERT_EQ(port.open(), 0);
    std::string data(static_cast<size_t>(r.len), 'w');
    EXPECT_EQ(port.write(data.data(), r.len), r.len);
    EXPECT_EQ(rowSys.write_sizes(), r.calls) << r.type << " " << r.len;
    EXPECT_EQ(read_exact(peer, data.size()), data);
  }
}

TEST_F(PortTest, ShortWritesAndBusyPortsStillDeliverEverything) {
  auto port = make("CHR");
  int peer = sys.queue_open("/dev/x");
  ASSERT_EQ(port->open(), 0);
  // With 7 bytes taken per call, 50 bytes need at least eight calls (7 x 7 = 49, then 1), so
  // write() has to go on from where the last call ended. The bytes count up from 0, which makes a
  // repeated or lost piece show in the comparison.
  sys.limit_writes(7);
  sys.fail_next_writes({EBUSY});
  std::string data;
  for (int i = 0; i < 50; ++i) data += static_cast<char>(i);
  EXPECT_EQ(port->write(data.data(), 50), 50);
  EXPECT_EQ(read_exact(peer, 50), data);
  // EBUSY costs one pause of 1 ms and a new try on the same descriptor; the open count of 1 shows
  // that it does not re-open the port, as EIO does.
  EXPECT_EQ(sys.sleeps(), std::vector<unsigned>{1});
  EXPECT_EQ(sys.open_calls(), 1);
}

TEST_F(PortTest, FailedWaitsAreLoggedAndWaitedAgain) {
  // A time-out and an interrupted wait wait again at once; any other failure
  // pauses for the select error time first.
  for (bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "read" : "write");
    log.clear();
    FakePortSys own;
    auto port = std::make_unique<CPort>("dev", "COM_X", "CHR", "/dev/x", "DATA_DIAG", "", "", fast_timing(), &own);
    int peer = own.queue_open("/dev/x");
    ASSERT_EQ(port->open(), 0);
    port->attach(nullptr);
    // Three waits fail in turn: 0 is a time-out, -EINTR an interruption, -EBADF a real error. The
    // fourth finds the port ready. The counts below follow from that: one time-out line, one error
    // line (EINTR logs neither) and a single pause, for EBADF.
    own.fail_next_polls({0, -EINTR, -EBADF});
    if (reading) {
      ASSERT_TRUE(write_all(peer, "abc"));
      char buf[16];
      EXPECT_EQ(port->read(buf, sizeof(buf)), 3);
      EXPECT_EQ(std::string(buf, 3), "abc");
    } else {
      EXPECT_EQ(port->write("abc", 3), 3);
      EXPECT_EQ(read_exact(peer, 3), "abc");
    }
    EXPECT_EQ(log.count("select time out"), 1u);
    EXPECT_EQ(log.count("select error"), 1u);
    EXPECT_EQ(own.sleeps(), std::vector<unsigned>{fast_timing().select_error_pause_ms});
  }
}

TEST_F(PortTest, ExactNameWinsOverPrefix) {
  CDev dev("cp");
  dev.addPort("normal", new CPort("cp", "COM_AT", "COM", "/dev/at", "DATA_AT", "", "", fast_timing(), &sys));
  // COM_AT was added first and also begins the name COM_AT_2, so a lookup that took the first
  // prefix match would return the wrong port.
  dev.addPort("normal", new CPort("cp", "COM_AT_2", "COM", "/dev/at2", "DATA_AT", "", "", fast_timing(), &sys));
  ASSERT_EQ(dev.activeMode("NORMAL"), 0);
  EXPECT_STREQ(dev.find("COM_AT_2")->name(), "COM_AT_2");
  EXPECT_STREQ(dev.find("com_at")->name(), "COM_AT");
  // This has to stand before the COM_AT_3 lookup, which writes that very line.
  EXPECT_FALSE(log.contains("no port of that name"));
  // Without a port of that name, the first whose name begins it is taken, with a warning.
  EXPECT_STREQ(dev.find("COM_AT_3")->name(), "COM_AT");
  EXPECT_TRUE(log.contains("find COM_AT_3: no port of that name, taking COM_AT"));
  // A port matches by prefix when its own name begins the name asked for, not the other way round.
  // Neither COM_AT nor COM_AT_2 begins COM_X, so the result is null.
  EXPECT_EQ(dev.find("COM_X"), nullptr);
}

TEST_F(PortTest, OpenCountsUsers) {
  auto port = make("GSER");
  sys.queue_open("/dev/x");
  ASSERT_EQ(port->open(), 0);
  int fd = port->fd();
  // The second open finds a descriptor and only raises the count, so the system sees one open.
  // Each close takes one user off, 2 to 1 to 0, and the descriptor goes with the last; every
  // successful open therefore needs its own close.
  ASSERT_EQ(port->open(), 0);
  EXPECT_EQ(port->fd(), fd);
  EXPECT_EQ(port->clients(), 2);
  EXPECT_EQ(sys.open_calls(), 1);
  port->close();
  EXPECT_EQ(port->fd(), fd);
  EXPECT_EQ(sys.close_calls(), 0);
  port->close();
  EXPECT_EQ(port->fd(), -1);
  EXPECT_EQ(sys.close_calls(), 1);
}

TEST_F(PortTest, OpenRetriesThenGivesUp) {
  auto port = make("COM");
  // Nothing is queued for /dev/x, so each attempt fails with ENOENT. The retry line appears three
  // times for three attempts, the last one included, before the final failure is logged.
  EXPECT_EQ(port->open(), -1);
  EXPECT_EQ(sys.open_calls(), 3);
  EXPECT_EQ(log.count("open fail! error = No such file or directory, sleep 1s, then retry!"), 3u);
  EXPECT_TRUE(log.contains("open /dev/x fail,  error = No such file or directory"));
}

TEST_F(PortTest, StopEndsOpenAndReopenRetriesAtOnce) {
  // Pauses far longer than the test's patience, which a stop must cut.
  PortTiming slow = fast_timing();
  const auto pause = static_cast<unsigned>((10 * testing_support::kPatience).count());
  slow.open_attempts = 301;
  slow.open_pause_ms = pause;
  slow.reopen_tries = 300;
  slow.reopen_pause_ms = pause;
  auto port = make("COM", "DATA_DIAG", "COM_X", slow);
  auto start = std::chrono::steady_clock::now();
  auto opening = std::async(std::launch::async, [&] { return port->open(); });
  // Waits for the first attempt to reach the fake, so that the stop falls into an open that is
  // under way.
  ASSERT_TRUE(wait_until([&] { return sys.open_calls() >= 1; }));
  port->stop();
  EXPECT_EQ(opening.get(), -1);

  port->attach(nullptr);  // clears the stop
  sys.queue_open("/dev/x");
  ASSERT_EQ(port->open(), 0);
  auto reopening = std::async(std::launch::async, [&] { return port->reopen(300); });
  // The stopped open made the first call and the open that worked the second, so a third is the
  // first try of reopen() itself. It fails because only one descriptor was queued, and the stop
  // then has to cut the pause behind it.
  ASSERT_TRUE(wait_until([&] { return sys.open_calls() >= 3; }));
  port->stop();
  EXPECT_EQ(reopening.get(), -1);
  // One bound for both halves: had either the open or the re-open slept through a single pause,
  // the time would already be over it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPatience);
}

TEST_F(PortTest, StopEndsAWaitingRead) {
  auto port = make("COM");
  sys.queue_open("/dev/x");
  ASSERT_EQ(port->open(), 0);
  port->attach(nullptr);
  auto reading = read_async(*port);
  ASSERT_TRUE(waiting(*port));
  EXPECT_EQ(port->stop(), 0);
  ASSERT_EQ(reading.wait_for(testing_support::kPatience), std::future_status::ready);
  // A stopped read returns 0, which sets it apart from the -1 of a port without a descriptor.
  EXPECT_EQ(reading.get().first, 0);
  EXPECT_FALSE(port->isReading());
}

TEST_F(PortTest, StopJustBeforeTheReadIsNotLost) {
  auto port = make("COM");
  sys.queue_open("/dev/x");
  ASSERT_EQ(port->open(), 0);
  port->attach(nullptr);
  // No reader is waiting yet, so waking one is not enough: the port has to remember the request
  // for the read that comes later.
  port->stop();
  char buf[64];
  EXPECT_EQ(port->read(buf, sizeof(buf)), 0);
  // The request stays until a transfer attaches to read again.
  EXPECT_EQ(port->read(buf, sizeof(buf)), 0);
  port->attach(nullptr);
  EXPECT_FALSE(port->stopRequested());
}

// An update notice means go on waiting, a stop means end. When the reader finds both at once the
// stop has to win, or the read would go back to waiting with nothing left to wake it.
TEST_F(PortTest, StopTogetherWithUpdateNoticeEndsTheRead) {
  auto port = make("COM");
  sys.queue_open("/dev/x");
  ASSERT_EQ(port->open(), 0);
  port->attach(nullptr);
  auto reading = read_async(*port);
  ASSERT_TRUE(waiting(*port));
  // Both notices in the pipe before the reader looks at it.
  port->notify("MSG_UPDATE_FD", 13);
  port->stop();
  ASSERT_EQ(reading.wait_for(testing_support::kPatience), std::future_status::ready);
  EXPECT_EQ(reading.get().first, 0);
}

TEST_F(PortTest, AnUpdateNoticeAloneKeepsTheReaderWaiting) {
  auto port = make("COM");
  int peer = sys.queue_open("/dev/x");
  ASSERT_EQ(port->open(), 0);
  port->attach(nullptr);
  auto reading = read_async(*port);
  ASSERT_TRUE(waiting(*port));
  // 13 is the length of the text without its terminating zero.
  port->notify("MSG_UPDATE_FD", 13);
  ASSERT_TRUE(wait_until([&] { return log.contains("msg = MSG_UPDATE_FD"); }));
  // Shows that the notice did not end the read. It proves something only because the log line
  // above says that the reader has already handled the notice.
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(write_all(peer, "hello"));
  ASSERT_EQ(reading.wait_for(testing_support::kPatience), std::future_status::ready);
  EXPECT_EQ(reading.get(), std::make_pair(5, std::string("hello")));
}

TEST_F(PortTest, WaitingReaderMovesToTheReopenedDescriptor) {
  auto port = make("COM");
  int oldPeer = sys.queue_open("/dev/x");
  // Taken by the re-open. The second open() below uses up no descriptor, since the port is open by
  // then.
  int newPeer = sys.queue_open("/dev/x");
  ASSERT_EQ(port->open(), 0);
  ASSERT_EQ(port->open(), 0);  // a reader and a writer share the port
  port->attach(nullptr);
  auto reading = read_async(*port);
  ASSERT_TRUE(waiting(*port));

  sys.fail_next_writes({EIO});
  EXPECT_EQ(port->write("ab", 2), 2);  // re-opens, then writes on the new descriptor
  EXPECT_EQ(read_exact(newPeer, 2), "ab");
  // Re-opening changes the descriptor but not the number of users, so both still owe their close.
  EXPECT_EQ(port->clients(), 2);
  ASSERT_TRUE(write_all(newPeer, "new"));
  ASSERT_EQ(reading.wait_for(testing_support::kPatience), std::future_status::ready);
  EXPECT_EQ(reading.get().second, "new");
  (void)oldPeer;
}

TEST_F(PortTest, ReadErrorsRetryOrReopen) {
  auto port = make("COM");
  int oldPeer = sys.queue_open("/dev/x");
  int newPeer = sys.queue_open("/dev/x");
  ASSERT_EQ(port->open(), 0);
  port->attach(nullptr);
  sys.fail_next_reads({EBUSY, EIO});
  auto reading = read_async(*port);
  ASSERT_TRUE(waiting(*port));
  // The old descriptor wakes: EBUSY waits and tries again, EIO re-opens the port.
  ASSERT_TRUE(write_all(oldPeer, "x"));
  ASSERT_TRUE(wait_until([&] { return log.contains("reopen succ"); }));
  ASSERT_TRUE(write_all(newPeer, "new"));
  ASSERT_EQ(reading.wait_for(testing_support::kPatience), std::future_status::ready);
  // The "x" is not delivered: both reads on the old descriptor failed, and the re-open left it
  // behind there.
  EXPECT_EQ(reading.get(), std::make_pair(3, std::string("new")));
  // The one pause belongs to EBUSY; the re-open works at its first try and adds none.
  EXPECT_EQ(sys.sleeps(), std::vector<unsigned>{1});
  EXPECT_EQ(port->clients(), 1);
}

TEST_F(PortTest, PortsWithoutDescriptorFailReadsAndWrites) {
  struct Row {
    const char* type;
    int open;
    const char* line;
  };
  // The first three types open with success though they have no descriptor, and only the unknown
  // type fails. A result of 0 from open() thus does not mean that the port can move data.
  const Row rows[] = {{"SOCK", 0, nullptr},
                      {"INTERFACE", 0, " portType is PORT_INTERFACE"},
                      {"LOOP", 0, " portType is PORT_LOOP"},
                      {"SERIAL", -1, " portType is PORT_UNKNOWN"}};
  for (const Row& r : rows) {
    log.clear();
    auto port = make(r.type);
    EXPECT_EQ(port->open(), r.open) << r.type;
    if (r.line) {
      EXPECT_TRUE(log.contains(r.line)) << r.type;
    }
    char buf[8];
    EXPECT_EQ(port->read(buf, sizeof(buf)), -1) << r.type;
    EXPECT_EQ(port->write("x", 1), -1) << r.type;
    // One line from the read and one from the write; the log is cleared for each row, or the
    // counts would add up.
    EXPECT_EQ(log.count("invalid  fd! please open first."), 2u) << r.type;
  }
  EXPECT_EQ(sys.open_calls(), 0);
}

TEST_F(PortTest, SwitchedOffPortNeitherOpensNorMovesData) {
  auto port = make("COM");
  int peer = sys.queue_open("/dev/x");
  ASSERT_EQ(port->open(), 0);
  port->enable(false, false);
  char buf[8];
  // Switched off, read and write return 0 and not -1, so callers do not take it for an error.
  // open() does fail, even though the port already has a descriptor.
  EXPECT_EQ(port->read(buf, sizeof(buf)), 0);
  EXPECT_EQ(port->write("x", 1), 0);
  EXPECT_EQ(port->open(), -1);
  EXPECT_TRUE(log.contains("enable is false."));
  EXPECT_TRUE(sys.write_sizes().empty());
  (void)peer;
}

TEST_F(PortTest, ReadCompletesAFrameOverSeveralChunks) {
  auto port = make("COM");
  int peer = sys.queue_open("/dev/x");
  ASSERT_EQ(port->open(), 0);
  CProtolDiag checker;
  // Ties the frame check to the port: read() now asks it after each chunk whether the frame is
  // complete. The last argument, 1, turns processing on.
  checker.init("t", port.get(), nullptr, DATA_DIAG, 1);
  std::string frame = B({0x7E}) + std::string(28, 'f') + B({0x7E});
  auto reading = read_async(*port);
  ASSERT_TRUE(write_all(peer, frame.substr(0, 10)));
  // Without this wait both pieces could arrive in one read, and the half frame of 10 out of 30
  // bytes would not be seen.
  ASSERT_TRUE(wait_until([&] { return log.contains("this frame is half, continue read ..."); }));
  ASSERT_TRUE(write_all(peer, frame.substr(10)));
  ASSERT_EQ(reading.wait_for(testing_support::kPatience), std::future_status::ready);
  EXPECT_EQ(reading.get(), std::make_pair(30, frame));

  // Without processing the first chunk is the whole request.
  CProtolDiag plain;
  // A second init on the same port puts this codec in the place of the first, now with processing
  // off.
  plain.init("t", port.get(), nullptr, DATA_DIAG, 0);
  auto second = read_async(*port);
  ASSERT_TRUE(write_all(peer, frame.substr(0, 10)));
  ASSERT_EQ(second.wait_for(testing_support::kPatience), std::future_status::ready);
  EXPECT_EQ(second.get().first, 10);
}

TEST_F(PortTest, FullBufferEndsAHalfFrame) {
  auto port = make("COM");
  int peer = sys.queue_open("/dev/x");
  ASSERT_EQ(port->open(), 0);
  CProtolDiag checker;
  checker.init("t", port.get(), nullptr, DATA_DIAG, 1);
  ASSERT_TRUE(write_all(peer, B({0x7E}) + std::string(40, 'h')));
  char buf[16];
  // 41 bytes wait and no closing flag is among them. Once the 16 bytes of the buffer are used the
  // read has to return the unfinished frame, as it has no room to read on.
  EXPECT_EQ(port->read(buf, sizeof(buf)), 16);
  EXPECT_TRUE(log.contains("buff is full"));
}

TEST_F(PortTest, UsbNotificationSwitchesOnlyPcWriting) {
  CDevMgr devs(fast_timing(), &sys);
  auto pc = std::make_unique<CDev>("pc");
  pc->addPort("normal", new CPort("pc", "COM_A", "GSER", "/dev/a", "DATA_DIAG", "", "", fast_timing(), &sys));
  pc->addPort("normal", new CPort("pc", "COM_B", "GSER", "/dev/b", "DATA_LOG", "", "", fast_timing(), &sys));
  auto cp = std::make_unique<CDev>("cp");
  cp->addPort("normal", new CPort("cp", "COM_A", "COM", "/dev/c", "DATA_DIAG", "", "", fast_timing(), &sys));
  CDev* pcDev = pc.get();
  CDev* cpDev = cp.get();
  ASSERT_EQ(devs.addDev(std::move(pc)), 0);
  ASSERT_EQ(devs.addDev(std::move(cp)), 0);
  // Device names are compared without regard to case, so "PC" counts as a duplicate of "pc" and is
  // refused.
  EXPECT_EQ(devs.addDev(std::make_unique<CDev>("PC")), -1);
  devs.activeMode("autotest");  // only "normal" ports: "normal" becomes active
  EXPECT_STREQ(pcDev->activeModeName(), "normal");
  ASSERT_EQ(pcDev->activePorts().size(), 2u);

  // Reading is switched off by hand beforehand, to show that neither USB event touches the read
  // switch: it is still off after the connect below.
  pcDev->find("COM_B")->enable(false, true);
  EXPECT_EQ(CDevMgr::notify(UEVENT_USB_DISCONNECTED, &devs), 0);
  struct Row {
    CPort* port;
    bool rd, wr;
  };
  for (const Row& r : {Row{pcDev->find("COM_A"), true, false}, Row{pcDev->find("COM_B"), false, false},
                       Row{cpDev->find("COM_A"), true, true}}) {
    EXPECT_EQ(r.port->readEnabled(), r.rd) << r.port->TAG();
    EXPECT_EQ(r.port->writeEnabled(), r.wr) << r.port->TAG();
  }
  CDevMgr::notify(UEVENT_USB_CONNECTED, &devs);
  EXPECT_TRUE(pcDev->find("COM_A")->writeEnabled());
  EXPECT_FALSE(pcDev->find("COM_B")->readEnabled());
  CDevMgr::notify(7, &devs);
  // Event 7 leaves the switches alone, so COM_A keeps the writing that the connect gave back.
  EXPECT_TRUE(pcDev->find("COM_A")->writeEnabled());
  EXPECT_EQ(CDevMgr::notify(0, nullptr), -1);
  EXPECT_TRUE(log.contains("dev mgr is NULL."));
}

TEST_F(PortTest, LogDataPortsLeaveOutProgressLines) {
  auto port = make("COM", "DATA_LOG", "COM_LOG");
  int peer = sys.queue_open("/dev/x");
  ASSERT_EQ(port->open(), 0);
  ASSERT_TRUE(write_all(peer, "abc"));
  char buf[16];
  // The data moves as on a diagnostic port; DATA_LOG only leaves out the lines checked below.
  EXPECT_EQ(port->read(buf, sizeof(buf)), 3);
  EXPECT_EQ(port->write("xyz", 3), 3);
  EXPECT_FALSE(log.contains("read select"));
  EXPECT_FALSE(log.contains("print data"));
  EXPECT_FALSE(log.contains("send size"));
}

}  // namespace
