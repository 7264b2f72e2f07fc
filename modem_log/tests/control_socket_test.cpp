// The control socket in-process: framing of request lines, request syntax
// and replies, pending transactions, subscriptions and dropped clients.
#include <cutils/sockets.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "modem_log/src/control/client_handler.h"
#include "modem_log/src/control/client_manager.h"
#include "modem_log/src/control/control_protocol.h"
#include "modem_log/tests/controller_test_util.h"
#include "modem_log/src/pipes/log_pipe_handler.h"
#include "platform/log_capture.h"

namespace {

using namespace std::chrono_literals;
using controller_test::DaemonPhone;

// Each test runs its own daemon in this process. Nothing on the server side moves unless the test
// calls a handler's process() or pumps the loop, which lets a test fix the exact order of events.
class ControlSocket : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(d_.start()); }
  void TearDown() override {
    for (int fd : fds_) close(fd);
  }

  ClientManager& mgr() { return *d_.ctrl().client_manager(); }

  // A client, accepted by the server; its handler is driven by hand.
  int connect_client(ClientHandler** handler = nullptr) {
    int fd = socket_local_client("dravmodem", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    size_t before = mgr().clients().size();
    // The kernel has completed the connection already; this call accepts it, and the new handler
    // stands last in clients().
    mgr().process(POLLIN);
    EXPECT_EQ(mgr().clients().size(), before + 1);
    if (handler) *handler = mgr().clients().back();
    return fd;
  }

  // ASSERT_EQ returns from the function it stands in, so the helper must be void, and a failure
  // does not end the calling test.
  static void send_all(int fd, const std::string& data) {
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }

  // Whatever the client has received so far.
  static std::string received(int fd) {
    std::string out;
    char buf[512];
    for (;;) {
      // MSG_DONTWAIT keeps an idle socket from blocking the only thread that could produce a
      // reply.
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Runs the loop until the client has received `lines` line feeds.
  std::string wait_lines(int fd, size_t lines, std::chrono::milliseconds timeout = testing_support::kPatience) {
    std::string got;
    d_.pump(
        [&] {
          // received() drains the socket, so the pieces are gathered in got across rounds; on a
          // timeout the caller gets whatever has arrived.
          got += received(fd);
          return static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) >= lines;
        },
        timeout);
    return got;
  }

  // One request on its own connection, carried out through the loop.
  std::string ask(const std::string& line) {
    ClientHandler* h = nullptr;
    int fd = connect_client(&h);
    send_all(fd, line + "\n");
    std::string reply = wait_lines(fd, 1);
    // Disconnecting by hand frees the client's slot at once, so a long table of requests does not
    // run into the limit on clients.
    mgr().process_client_disconn(h);
    close_client(fd);
    return reply;
  }

  // Also forgets the descriptor; otherwise TearDown() would close it again, perhaps after its
  // number had been reused.
  void close_client(int fd) {
    close(fd);
    fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
  }

  DaemonPhone d_;
  std::vector<int> fds_;
};

// Each read is followed by exactly one process() call, and the replies must be there straight
// after it. In the last case "GET_MD" is kept from the first read and completed by "_STOR_POS" in
// the second. The NUL case passes a length of 35 (18 + 1 + 16) because a plain C string would end
// at the NUL.
TEST_F(ControlSocket, SplitsRequestLinesWhateverTheReads) {
  struct Case {
    const char* what;
    std::vector<std::string> reads;  // one handler read each
    std::vector<std::string> replies;  // after each read
  } cases[] = {
      {"split over two reads", {"GET_STORAGE_", "CHOICE\n"}, {"", "OK INTERNAL\n"}},
      {"two lines in one read", {"GET_STORAGE_CHOICE\nGET_MD_STOR_POS\n"}, {"OK INTERNAL\nOK EXTERNAL\n"}},
      {"NUL ends a line", {std::string("GET_STORAGE_CHOICE\0GET_MD_STOR_POS\n", 35)}, {"OK INTERNAL\nOK EXTERNAL\n"}},
      {"blank lines get no reply", {"\n \t\r\n", "GET_STORAGE_CHOICE\n"}, {"", "OK INTERNAL\n"}},
      {"a line's end in a later read", {"GET_STORAGE_CHOICE\nGET_MD", "_STOR_POS\n"}, {"OK INTERNAL\n", "OK EXTERNAL\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClientHandler* h = nullptr;
    // The connections stay open until TearDown(), so the five cases occupy all five client slots;
    // a sixth case would first have to close one.
    int fd = connect_client(&h);
    for (size_t i = 0; i < c.reads.size(); ++i) {
      send_all(fd, c.reads[i]);
      h->process(POLLIN);
      // Only what is new since the previous read is compared, so an incomplete line must yield an
      // empty string.
      EXPECT_EQ(received(fd), c.replies[i]) << "after read " << i;
    }
  }
}

// All rows run against one daemon, so their order matters: the size 12 set for GNSS is read back
// by the next row, and SET_STORAGE_CHOICE EXTERNAL changes what GET_STORAGE_CHOICE answers.
// Commands also differ in how they treat the same word: TD gives ERROR 11 for GET_LOG_FILE_SIZE
// but ERROR 2 for SAVE_SLEEP_LOG. Some accept surplus words, as GET_LOG_STATE does, while others
// refuse them.
TEST_F(ControlSocket, RepliesToEveryRequest) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"GET_LOG_STATE GNSS extra", "OK ON\n"},
      {"GET_LOG_STATE gnss", "ERROR 9\n"},
      {"get_log_state GNSS", "ERROR 1\n"},
      {"FLUSH", "OK\n"},
      {"FLUSH\r", "OK\n"},
      {"dravctl", "ERROR 1\n"},
      {"COPY_FILE GNSS LOG /x", "ERROR 2\n"},
      {"COPY_FILE GNSS DUMP", "ERROR 2\n"},
      {"COPY_FILE AG-DSP DUMP /x", "ERROR 2\n"},
      {"COPY_FILE TD DUMP /x", "ERROR 11\n"},
      {"COPY_FILE 5MODE DUMP /x", "ERROR 3\n"},
      {"ENABLE_IQ GNSS", "ERROR 2\n"},
      {"ENABLE_IQ GNSS GSM", "ERROR 2\n"},
      {"DISABLE_IQ GNSS", "ERROR 3\n"},
      {"DISABLE_IQ GNSS GSM", "ERROR 2\n"},
      {"DISABLE_IQ TD WCDMA", "ERROR 11\n"},
      {"ENABLE_MD", "OK\n"},
      {"DISABLE_MD \t ", "OK\n"},
      {"MINI_DUMP x", "ERROR 2\n"},
      {"SUBSCRIBE GNSS", "ERROR 2\n"},
      {"SUBSCRIBE GNSS DUMPS", "ERROR 2\n"},
      {"SUBSCRIBE GNSS DUMP", "OK\n"},
      {"UNSUBSCRIBE GNSS DUMP", "OK\n"},
      {"UNSUBSCRIBE TD DUMP", "OK\n"},
      {"UNSUBSCRIBE TD DUMP x", "ERROR 2\n"},
      {"ENABLE_LOG", "ERROR 2\n"},
      {"ENABLE_LOG GNSS", "OK\n"},
      {"ENABLE_LOG WCDMA TD TDD-LTE FDD-LTE 5MODE WCN GNSS PM_SH", "OK\n"},
      {"ENABLE_LOG WCDMA TD TDD-LTE FDD-LTE 5MODE WCN GNSS PM_SH TD", "ERROR 2\n"},
      {"DISABLE_LOG GNSS AG-DSP", "ERROR 2\n"},
      {"ENABLE_EVT_LOG GNSS", "ERROR 2\n"},
      {"ENABLE_EVT_LOG 5MODE x", "ERROR 2\n"},
      {"ENABLE_EVT_LOG 5MODE", "ERROR 3\n"},
      {"SAVE_SLEEP_LOG", "ERROR 2\n"},
      {"SAVE_SLEEP_LOG GNSS", "ERROR 2\n"},
      {"SAVE_SLEEP_LOG TD", "ERROR 2\n"},
      // The modem's sleep log is not asked for yet.
      {"SAVE_SLEEP_LOG 5MODE", "ERROR 3\n"},
      {"SAVE_LAST_LOG", "ERROR 2\n"},
      {"SAVE_LAST_LOG MODEM", "OK\n"},
      {"SAVE_LAST_LOG GNSS", "ERROR 2\n"},
      {"SAVE_LAST_LOG WCN x", "ERROR 2\n"},
      {"GET_CP_LOG_SIZE GNSS", "ERROR 2\n"},
      {"GET_CP_LOG_SIZE GNSS sdcard", "ERROR 2\n"},
      {"GET_CP_LOG_SIZE TD internal", "ERROR 11\n"},
      {"SET_CP_LOG_SIZE GNSS internal", "ERROR 2\n"},
      {"SET_CP_LOG_SIZE GNSS internal 12x", "ERROR 2\n"},
      {"SET_CP_LOG_SIZE GNSS internal 99999999999", "ERROR 2\n"},
      {"SET_CP_LOG_SIZE GNSS internal 12 1", "ERROR 2\n"},
      {"SET_CP_LOG_SIZE GNSS internal 12", "OK\n"},
      {"GET_CP_LOG_SIZE GNSS internal", "OK 12\n"},
      {"SET_LOG_FILE_SIZE GNSS 4 4", "ERROR 2\n"},
      {"SET_LOG_FILE_SIZE GNSS 4", "OK\n"},
      {"GET_LOG_FILE_SIZE GNSS", "OK 4\n"},
      {"GET_LOG_FILE_SIZE TD", "ERROR 11\n"},
      {"GET_LOG_OVERWRITE GNSS", "OK ENABLE\n"},
      {"DISABLE_LOG_OVERWRITE GNSS", "OK\n"},
      {"GET_LOG_OVERWRITE GNSS", "OK DISABLE\n"},
      {"GET_LOG_OVERWRITE GNSS x", "ERROR 2\n"},
      {"ENABLE_LOG_OVERWRITE GNSS x", "ERROR 2\n"},
      {"GET_LOG_OVERWRITE TD", "ERROR 11\n"},
      {"SET_STORAGE_CHOICE internal", "ERROR 2\n"},
      {"SET_STORAGE_CHOICE INTERNAL x", "ERROR 2\n"},
      {"SET_STORAGE_CHOICE EXTERNAL", "OK\n"},
      {"GET_STORAGE_CHOICE", "OK EXTERNAL\n"},
      {"GET_MD_STOR_POS x", "ERROR 2\n"},
      {"SET_MD_STOR_POS", "ERROR 2\n"},
      {"SET_MD_STOR_POS EXTERNAL x", "OK\n"},
      {"SET_MD_STOR_POS SDCARD", "ERROR 2\n"},
      {"COLLECT_LOG GNSS GNSS", "ERROR 2\n"},
      // Nothing of that CP on another medium: the convey fails.
      {"COLLECT_LOG GNSS", "ERROR 3\n"},
      {"COLLECT_LOG TD", "ERROR 3\n"},
  };
  // EXPECT rather than ASSERT: a failing row is named and the remaining ones still run.
  for (const Case& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
}

// The three lines arrive together while the first request takes a second or more. "OK OFF" at the
// end shows that the state was read after the disable had run, not while the first was pending.
TEST_F(ControlSocket, LinesBehindAPendingRequestAreAnsweredAfterIt) {
  int fd = connect_client();
  // Taken before sending, so that the lower bound below covers the whole wait.
  auto start = std::chrono::steady_clock::now();
  send_all(fd, "SAVE_LAST_LOG WCN\nDISABLE_LOG WCN\nGET_LOG_STATE WCN\n");
  EXPECT_EQ(wait_lines(fd, 3), "OK\nOK\nOK OFF\n");
  // An immediate answer to SAVE_LAST_LOG would pass the reply check without ever testing a pending
  // request; this bound rules that out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(ControlSocket, ClientGoneWhilePendingIsNoticedAfterItsReply) {
  platform::LogCapture log;
  ClientHandler* h = nullptr;
  int fd = connect_client(&h);
  send_all(fd, "SAVE_LAST_LOG WCN\n");
  // Driven by hand so that the request is known to be pending before the client closes.
  h->process(POLLIN);
  ASSERT_TRUE(h->pending());
  close_client(fd);
  // Not polled while pending: the client stays until its reply is written.
  d_.pump([] { return false; }, 300ms);
  // 300 ms is well within the second that the request takes, so the client must still be listed
  // although its peer has gone.
  EXPECT_EQ(mgr().clients().size(), 1u);
  ASSERT_TRUE(d_.pump([&] { return mgr().clients().empty(); }));
  // The starting values make a missing entry fail the final check: without a logged reply
  // failed_reply is past the last index, and without a logged disconnect gone stays 0.
  size_t failed_reply = log.entries().size(), gone = 0;
  auto entries = log.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].msg.find("send_response: resp=OK") != std::string::npos) failed_reply = i;
    if (entries[i].msg.find("client disconnected, remaining 0 clients") != std::string::npos) gone = i;
  }
  EXPECT_LT(failed_reply, gone);
}

// The first request keeps the controller busy, so the second client's DISABLE_LOG is still queued
// when that client is dropped.
TEST_F(ControlSocket, DisconnectCancelsAQueuedTransaction) {
  int first = connect_client();
  ClientHandler* h = nullptr;
  int second = connect_client(&h);
  send_all(first, "SAVE_LAST_LOG WCN\n");
  send_all(second, "DISABLE_LOG WCN\n");
  // The second waits in the controller's queue behind the first.
  ASSERT_TRUE(d_.pump([&] { return h->pending(); }));
  // The server side is disconnected directly, without closing the socket, so the cancellation
  // happens here and not at some later poll.
  mgr().process_client_disconn(h);
  EXPECT_EQ(wait_lines(first, 1), "OK\n");
  // Still normal: the cancelled disable never ran, even though the queue moved on when the first
  // request ended.
  EXPECT_EQ(d_.ctrl().get_log_state(CT_WCN), LogConfig::LM_NORMAL);
  EXPECT_TRUE(d_.ctrl().trans_empty());
}

TEST_F(ControlSocket, LineFillingTheBufferClosesTheConnection) {
  platform::LogCapture log;
  ClientHandler* h = nullptr;
  int fd = connect_client(&h);
  // The line feed is byte 301, beyond the 256 bytes named in the log message, so no end of line is
  // found in a full buffer.
  send_all(fd, std::string(300, 'A') + "\n");
  h->process(POLLIN);
  // The handler has left the list during its own process() call; h must not be used from here on.
  EXPECT_TRUE(mgr().clients().empty());
  EXPECT_TRUE(log.contains("256 bytes without message end"));
  // Only that connection is lost; a new client is served as before.
  EXPECT_EQ(ask("GET_STORAGE_CHOICE"), "OK INTERNAL\n");
}

// GNSS is subscribed twice on purpose: both requests are answered OK, yet each GNSS event arrives
// once, and a single UNSUBSCRIBE ends it.
TEST_F(ControlSocket, SubscribersHearOfDumpsOfTheirCp) {
  int fd = connect_client();
  send_all(fd, "SUBSCRIBE GNSS DUMP\nSUBSCRIBE GNSS DUMP\nSUBSCRIBE PM_SH DUMP\n");
  ASSERT_EQ(wait_lines(fd, 3), "OK\nOK\nOK\n");
  LogPipeHandler* gnss = d_.ctrl().get_cp(CT_GNSS);
  gnss->notify_dump_start();
  gnss->notify_dump_end();
  d_.ctrl().get_cp(CT_PM_SH)->notify_dump_end();
  // Read without pumping the loop, so the notifications must have been written during the notify
  // calls, in their order.
  EXPECT_EQ(received(fd), "CP_DUMP_START GNSS\nCP_DUMP_END GNSS\nCP_DUMP_END PM_SH\n");

  send_all(fd, "UNSUBSCRIBE GNSS DUMP\n");
  ASSERT_EQ(wait_lines(fd, 1), "OK\n");
  gnss->notify_dump_end();
  EXPECT_EQ(received(fd), "");

  // A client that goes away takes its subscriptions along.
  ClientHandler* h = mgr().clients().front();
  // PM_SH is still subscribed at this point, so the notification that follows would reach the
  // removed handler if its subscription outlived it.
  mgr().process_client_disconn(h);
  d_.ctrl().get_cp(CT_PM_SH)->notify_dump_end();
  EXPECT_EQ(received(fd), "");
}

// Stops the daemon while one client holds a subscription on the WCN pipe and another has a pending
// request on it, the two ties that must be undone in the right order at teardown.
TEST_F(ControlSocket, ControllerGoesWithClientsSubscribedAndWaiting) {
  int subscriber = connect_client();
  send_all(subscriber, "SUBSCRIBE WCN DUMP\n");
  ASSERT_EQ(wait_lines(subscriber, 1), "OK\n");
  ClientHandler* h = nullptr;
  int waiting = connect_client(&h);
  send_all(waiting, "SAVE_LAST_LOG WCN\n");
  h->process(POLLIN);
  ASSERT_TRUE(h->pending());
  // Under the address sanitizer, any use of a pipe already gone fails here.
  d_.stop();
  // The pending request is dropped without a reply.
  EXPECT_EQ(received(waiting), "");
}

// The sixth connection succeeds in the kernel's backlog, and its request stays in the socket
// buffer until the server accepts it.
TEST_F(ControlSocket, SixthClientWaitsForAFreeSlot) {
  std::vector<int> held;
  for (int i = 0; i < 5; ++i) held.push_back(connect_client());
  int sixth = socket_local_client("dravmodem", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  ASSERT_GE(sixth, 0);
  fds_.push_back(sixth);
  send_all(sixth, "GET_STORAGE_CHOICE\n");
  d_.pump([] { return false; }, 200ms);
  EXPECT_EQ(received(sixth), "");
  // The count proves that the silence comes from the connection not being accepted, not from a
  // slow reply.
  EXPECT_EQ(mgr().clients().size(), 5u);
  close_client(held[0]);
  // Pumping lets the server notice the closed client, accept the waiting one and answer the
  // request sent long before.
  EXPECT_EQ(wait_lines(sixth, 1), "OK INTERNAL\n");
}

// The properties are rewritten while the daemon runs, so the list must be read when a client
// connects. An unset property admits this process, and a list admits it only when its uid is among
// the entries. The refusing cases assume that the test does not itself run as uid 4242 or 77.
TEST_F(ControlSocket, PeerOutsideTheAllowedUidsIsRefused) {
  struct Case {
    std::string prop;  // empty: unset
    bool allowed;
  } cases[] = {
      {"", true},
      {"4242," + std::to_string(getuid()), true},
      {"4242", false},
      {"4242, 77", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prop);
    std::string props = controller_test::kProperties;
    if (!c.prop.empty()) props += std::string(ClientManager::kAllowedUidsProp) + "=" + c.prop + "\n";
    testing_support::write_file(d_.host("/properties"), props);
    platform::LogCapture log;
    // Connecting succeeds even for a refused peer; the refusal shows only once process() has
    // accepted the connection and looked at its uid.
    int fd = socket_local_client("dravmodem", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    mgr().process(POLLIN);
    EXPECT_EQ(mgr().clients().size(), c.allowed ? 1u : 0u);
    // The trailing space ends the number, so uid 10 is not found in a message about uid 1000.
    EXPECT_EQ(log.contains("connection of uid " + std::to_string(getuid()) + " "), !c.allowed);
    // Empties the list again, since each case expects a count of exactly one or zero.
    if (!mgr().clients().empty()) mgr().process_client_disconn(mgr().clients().front());
  }
}

}  // namespace
