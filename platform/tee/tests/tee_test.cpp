/*
 * Exercises the host TEE layer through its public calls: socket ports, storage, the keymaster key,
 * random, clock, heap, the fingerprint device and the console. Apart from the wire decoding test,
 * the cases use a fixture that points the device root at a temporary folder, gives sockets their
 * own prefix and resets the layer's global state before and after each case. Where a counterpart
 * is needed the case plays it, as a socket client for ports or an EchoDevice for the fingerprint
 * device.
 */
#include <cutils/sockets.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tee/console.h>
#include <tee/err.h>
#include <tee/fingerprint_device.h>
#include <tee/heap.h>
#include <tee/ipc.h>
#include <tee/keymaster.h>
#include <tee/random.h>
#include <tee/reset.h>
#include <tee/storage.h>
#include <tee/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/tee/testing/tee_testing.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// The members exist before SetUp and outlive TearDown, so both resets run with the test's
// environment in place. root_ must stay declared first, because root_env_ takes its path during
// construction.
class TeeTest : public ::testing::Test {
 protected:
  void SetUp() override { teeos::reset_all(); }
  void TearDown() override { teeos::reset_all(); }

  TempDir root_;
  ScopedEnv root_env_{"DEVICE_ROOT", root_.path()};
  ScopedEnv prefix_env_{"DEVICE_SOCKET_PREFIX", tee_testing::unique_socket_prefix("tee")};
};

// ---------------------------------------------------------------- IPC

int connect_client(const char* port) {
  // A seqpacket socket keeps message boundaries, so one send by the client is one message at the
  // port.
  return socket_local_client(port, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
}

teeos::uevent wait_event(uint32_t timeout_ms = 5000) {
  // Starts as an invalid handle without event bits, so that after a failed wait the caller's
  // comparison with a real handle fails as well.
  teeos::uevent ev{teeos::INVALID_HANDLE, 0, nullptr};
  EXPECT_EQ(teeos::wait_any(&ev, timeout_ms), 0);
  return ev;
}

TEST_F(TeeTest, SocketPortServesOneMessageAtATime) {
  // Follows one connection through its life: connect, accept, two messages, a reply, hang-up and
  // close. The port has a single receive buffer of 16 bytes, and the checks on waiting messages
  // depend on that single buffer.
  teeos::handle_t port = teeos::port_create("test.port", 1, 16, teeos::IPC_PORT_ALLOW_NS_CONNECT);
  ASSERT_GT(port, 0);
  EXPECT_EQ(teeos::port_create("test.port", 1, 16, teeos::IPC_PORT_ALLOW_NS_CONNECT), teeos::ERR_ALREADY_EXISTS);

  teeos::uevent ev{};
  // A timeout of 0 only polls; no client has connected yet, so nothing is ready.
  EXPECT_EQ(teeos::wait_any(&ev, 0), teeos::ERR_TIMED_OUT);

  int client = connect_client("test.port");
  ASSERT_GE(client, 0);
  ev = wait_event();
  EXPECT_EQ(ev.handle, port);
  EXPECT_EQ(ev.event, teeos::IPC_EVENT_READY);
  teeos::uuid peer;
  // Filled with 0xFF first, so that a zero byte afterwards shows that accept wrote to it.
  memset(&peer, 0xFF, sizeof(peer));
  teeos::handle_t ch = teeos::accept(port, &peer);
  ASSERT_GT(ch, 0);
  EXPECT_EQ(peer.bytes[0], 0);

  teeos::ipc_msg_info info{};
  EXPECT_EQ(teeos::get_msg(ch, &info), teeos::ERR_NO_MSG);

  ASSERT_EQ(send(client, "hello", 5, 0), 5);
  // Both messages are sent before the first is fetched, so the ERR_NO_MSG below comes from the
  // buffer being in use and not from an empty socket.
  ASSERT_EQ(send(client, "second", 6, 0), 6);
  ev = wait_event();
  EXPECT_EQ(ev.handle, ch);
  EXPECT_EQ(ev.event, teeos::IPC_EVENT_MSG);
  ASSERT_EQ(teeos::get_msg(ch, &info), 0);
  EXPECT_EQ(info.len, 5u);
  // One receive buffer: the second message waits for the first to retire.
  teeos::ipc_msg_info next{};
  EXPECT_EQ(teeos::get_msg(ch, &next), teeos::ERR_NO_MSG);

  char buf[16] = {};
  teeos::iovec_t iov{buf, sizeof(buf)};
  teeos::ipc_msg msg{1, &iov, 0, nullptr};
  EXPECT_EQ(teeos::read_msg(ch, info.id, 0, &msg), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(teeos::read_msg(ch, info.id, 3, &msg), 2);  // reads may repeat, from any offset
  EXPECT_EQ(std::string(buf, 2), "lo");
  // An id other than that of the message in hand is refused.
  EXPECT_EQ(teeos::read_msg(ch, info.id + 1, 0, &msg), teeos::ERR_INVALID_ARGS);

  char reply[] = "reply";
  teeos::iovec_t out{reply, 5};
  teeos::ipc_msg rmsg{1, &out, 0, nullptr};
  EXPECT_EQ(teeos::send_msg(ch, &rmsg), 5);
  char got[16];
  EXPECT_EQ(recv(client, got, sizeof(got), 0), 5);
  // Retiring the first message frees the buffer, so the next get_msg finds the 6 bytes of the
  // second. That one is then retired without being read, which is allowed.
  EXPECT_EQ(teeos::put_msg(ch, info.id), 0);

  ASSERT_EQ(teeos::get_msg(ch, &info), 0);
  EXPECT_EQ(info.len, 6u);
  EXPECT_EQ(teeos::put_msg(ch, info.id), 0);
  EXPECT_EQ(teeos::get_msg(ch, &info), teeos::ERR_NO_MSG);

  ::close(client);
  ev = wait_event();
  EXPECT_EQ(ev.handle, ch);
  EXPECT_EQ(ev.event, teeos::IPC_EVENT_HUP);  // end of file is no message
  EXPECT_EQ(teeos::close(ch), 0);
  EXPECT_EQ(teeos::close(ch), teeos::ERR_BAD_HANDLE);
}

TEST_F(TeeTest, SocketPortRefusesMessagesLongerThanItsBuffer) {
  teeos::handle_t port = teeos::port_create("test.big", 1, 8, teeos::IPC_PORT_ALLOW_NS_CONNECT);
  ASSERT_GT(port, 0);
  int client = connect_client("test.big");
  ASSERT_GE(client, 0);
  wait_event();
  teeos::handle_t ch = teeos::accept(port, nullptr);
  ASSERT_GT(ch, 0);
  ASSERT_EQ(send(client, "123456789", 9, 0), 9);
  EXPECT_EQ(wait_event().event, teeos::IPC_EVENT_MSG);
  teeos::ipc_msg_info info{};
  // get_msg still succeeds and reports the true length of 9 for a buffer of 8; the refusal comes
  // only from read_msg.
  ASSERT_EQ(teeos::get_msg(ch, &info), 0);
  EXPECT_EQ(info.len, 9u);
  char buf[8];
  teeos::iovec_t iov{buf, sizeof(buf)};
  teeos::ipc_msg msg{1, &iov, 0, nullptr};
  EXPECT_EQ(teeos::read_msg(ch, info.id, 0, &msg), teeos::ERR_TOO_BIG);
  ::close(client);
}

TEST_F(TeeTest, SocketMessageThenHangUpIsReportedAsBoth) {
  teeos::handle_t port = teeos::port_create("test.hup", 1, 8, teeos::IPC_PORT_ALLOW_NS_CONNECT);
  ASSERT_GT(port, 0);
  int client = connect_client("test.hup");
  ASSERT_GE(client, 0);
  wait_event();
  teeos::handle_t ch = teeos::accept(port, nullptr);
  ASSERT_EQ(send(client, "x", 1, 0), 1);
  ::close(client);
  teeos::uevent ev = wait_event();
  EXPECT_EQ(ev.handle, ch);
  EXPECT_EQ(ev.event, teeos::IPC_EVENT_MSG | teeos::IPC_EVENT_HUP);
  teeos::ipc_msg_info info{};
  ASSERT_EQ(teeos::get_msg(ch, &info), 0);
  ASSERT_EQ(teeos::put_msg(ch, info.id), 0);
  EXPECT_EQ(wait_event().event, teeos::IPC_EVENT_HUP);
}

TEST_F(TeeTest, ClientsBeyondTheHandleLimitAreRefusedNotQueued) {
  teeos::handle_t port = teeos::port_create("test.many", 1, 8, teeos::IPC_PORT_ALLOW_NS_CONNECT);
  ASSERT_GT(port, 0);
  std::vector<int> clients;
  int accepted = 0, refused = 0;
  // Each client is accepted or refused before the next one connects, so each event here belongs to
  // the port. With 63 channels to give, 70 clients leave 7 refusals.
  for (int i = 0; i < 70; ++i) {
    int c = connect_client("test.many");
    ASSERT_GE(c, 0);
    clients.push_back(c);
    teeos::uevent ev = wait_event();
    ASSERT_EQ(ev.handle, port);
    teeos::handle_t ch = teeos::accept(port, nullptr);
    if (ch > 0) {
      ++accepted;
    } else {
      EXPECT_EQ(ch, teeos::ERR_NO_RESOURCES);
      ++refused;
    }
  }
  EXPECT_EQ(accepted, 63);  // the port holds the 64th handle
  EXPECT_EQ(refused, 7);
  teeos::uevent ev{};
  EXPECT_EQ(teeos::wait_any(&ev, 0), teeos::ERR_TIMED_OUT);  // nothing left pending on the port
  char c;
  EXPECT_EQ(recv(clients.back(), &c, 1, 0), 0);  // a refused client sees the end at once
  for (int fd : clients) ::close(fd);
}

TEST_F(TeeTest, ResetClosesSocketHandles) {
  ASSERT_GT(teeos::port_create("test.reset", 1, 8, 2), 0);
  teeos::reset_all();
  // The name is free again only because of the reset; with the first port still there the answer
  // would be ERR_ALREADY_EXISTS.
  EXPECT_GT(teeos::port_create("test.reset", 1, 8, 2), 0);
  teeos::uevent ev{};
  teeos::reset_all();
  // With no handle left there is nothing to wait on, which is a different answer from the timeout
  // of an idle port.
  EXPECT_EQ(teeos::wait_any(&ev, 0), teeos::ERR_NOT_FOUND);
}

// ---------------------------------------------------------------- storage

std::string td_folder(const TempDir& root) { return root / "/data/vendor/tee_storage/td"; }

TEST_F(TeeTest, StorageWritesBelongToTheTransactionUntilCommitted) {
  teeos::storage_session_t s;
  ASSERT_EQ(teeos::storage_open_session(&s, teeos::STORAGE_PORT_TD), 0);
  teeos::file_handle_t f;
  // The create flag makes the empty file on disk at once, ahead of any commit.
  ASSERT_EQ(teeos::storage_open_file(s, &f, "name", teeos::STORAGE_FILE_OPEN_CREATE, 0), 0);
  std::string path = td_folder(root_) + "/name";
  EXPECT_TRUE(testing_support::file_exists(path));

  // Four bytes at offset 4 of an empty file give 8 bytes, with the gap filled by zeros.
  EXPECT_EQ(teeos::storage_write(f, 4, "abcd", 4, 0), 4);
  EXPECT_EQ(testing_support::read_file(path), "");  // not yet committed
  char buf[16] = {};
  EXPECT_EQ(teeos::storage_read(f, 0, buf, sizeof(buf)), 8);  // the session sees its own writes
  // The length is passed because the text starts with null bytes, where a plain C string would
  // end.
  EXPECT_EQ(std::string(buf, 8), std::string("\0\0\0\0abcd", 8));
  EXPECT_EQ(teeos::storage_end_transaction(s, true), 0);
  EXPECT_EQ(testing_support::read_file(path), std::string("\0\0\0\0abcd", 8));

  EXPECT_EQ(teeos::storage_write(f, 0, "zz", 2, 0), 2);
  EXPECT_EQ(teeos::storage_end_transaction(s, false), 0);  // dropped
  // Starts again from the committed 8 bytes, as zz was dropped, and the complete flag commits
  // within the call. Two bytes change and six stay.
  EXPECT_EQ(teeos::storage_write(f, 0, "XY", 2, teeos::STORAGE_OP_COMPLETE), 2);
  EXPECT_EQ(testing_support::read_file(path), std::string("XY\0\0abcd", 8));  // never shortened
  EXPECT_EQ(teeos::storage_read(f, 100, buf, sizeof(buf)), 0);
  teeos::storage_close_file(f);
  teeos::storage_close_session(s);
  // Commits go through temporary files in this same folder, so a listing with just the one name
  // shows that they were renamed away.
  EXPECT_EQ(testing_support::list_dir(td_folder(root_)), std::vector<std::string>{"name"});  // no leftovers
}

TEST_F(TeeTest, StorageRefusesBadNamesPortsAndPlaces) {
  teeos::storage_session_t s;
  EXPECT_EQ(teeos::storage_open_session(&s, "com.android.trusty.storage.client.tp"), teeos::ERR_NOT_FOUND);
  ASSERT_EQ(teeos::storage_open_session(&s, teeos::STORAGE_PORT_TD), 0);
  teeos::file_handle_t f;
  for (const char* name : {"", ".", "..", "a/b", "/abs"}) {
    // The create flag is set, so a refusal is due to the name and not to a missing file.
    EXPECT_LT(teeos::storage_open_file(s, &f, name, teeos::STORAGE_FILE_OPEN_CREATE, 0), 0) << name;
  }
  EXPECT_EQ(teeos::storage_open_file(s, &f, "missing", 0, 0), teeos::ERR_NOT_FOUND);
  ASSERT_TRUE(testing_support::make_dirs(td_folder(root_) + "/dir"));
  EXPECT_LT(teeos::storage_open_file(s, &f, "dir", teeos::STORAGE_FILE_OPEN_CREATE, 0), 0);
  // The link itself is refused whether or not its target exists, because the open does not follow
  // it.
  ASSERT_EQ(symlink("/etc/hostname", (td_folder(root_) + "/link").c_str()), 0);
  EXPECT_LT(teeos::storage_open_file(s, &f, "link", teeos::STORAGE_FILE_OPEN_CREATE, 0), 0);
  teeos::storage_close_session(s);
}

TEST_F(TeeTest, StorageSessionFailsWhenTheFolderCannotBeMade) {
  // A plain file sits where a parent folder is needed, so mkdir below it fails and the closing
  // stat finds no directory.
  ASSERT_TRUE(testing_support::write_file(root_ / "/data/vendor/tee_storage", "a file"));
  teeos::storage_session_t s;
  EXPECT_LT(teeos::storage_open_session(&s, teeos::STORAGE_PORT_TD), 0);
}

// ---------------------------------------------------------------- keymaster

TEST_F(TeeTest, KeymasterKeyComesFromTheSettingEachTime) {
  // An unset or empty setting already fails at open. A setting that names a file opens even if the
  // file is absent or empty, and the failure comes only when the key is asked for.
  std::string key_file = root_ / "km_key";
  struct Case {
    const char* setting;
    const char* content;  // null: no file
    int open_rc_sign;     // -1: open fails
    int get_rc_sign;
  };
  const Case cases[] = {
      {nullptr, nullptr, -1, -1},
      {"", nullptr, -1, -1},
      {"file", nullptr, 0, -1},
      {"file", "", 0, -1},
      {"file", "secret", 0, 0},
  };
  for (const Case& c : cases) {
    // Removes the file of the case before, so that null content really means no file.
    unlink(key_file.c_str());
    if (c.content) testing_support::write_file(key_file, c.content);
    // The word "file" in the table is a marker for the real path, which is known only at run time.
    std::string setting = c.setting && !strcmp(c.setting, "file") ? key_file : (c.setting ? c.setting : "");
    ScopedEnv env("DEVICE_KEYMASTER_KEY", c.setting ? setting.c_str() : nullptr);
    teeos::keymaster_session_t km = teeos::keymaster_open();
    EXPECT_EQ(km < 0 ? -1 : 0, c.open_rc_sign) << (c.setting ? c.setting : "unset");
    if (km < 0) continue;
    uint8_t* key = nullptr;
    uint32_t len = 0;
    int rc = teeos::keymaster_get_auth_token_key(km, &key, &len);
    EXPECT_EQ(rc < 0 ? -1 : 0, c.get_rc_sign) << (c.content ? c.content : "no file");
    if (rc == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(key), len), c.content);
      // The key comes in a buffer that the caller owns and gives back with heap_free.
      teeos::heap_free(key);
    }
    teeos::keymaster_close(km);
  }
}

// ---------------------------------------------------------------- random, clock, heap

TEST_F(TeeTest, QueuedRandomAnswersOneDrawEach) {
  const uint8_t a[] = {1, 2, 3};
  const uint8_t b[] = {9};
  // One queued entry serves one draw, whatever the sizes: 3 bytes for a draw of 5 leave two zeros,
  // and the next draw starts on the second entry instead of filling up from it.
  teeos::queue_random(a, sizeof(a));
  teeos::queue_random(b, sizeof(b));
  uint8_t out[5];
  ASSERT_EQ(teeos::random_bytes(out, sizeof(out)), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{1, 2, 3, 0, 0}));
  ASSERT_EQ(teeos::random_bytes(out, 2), 0);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(out[1], 0);
  // Then the real source: 32 bytes that are not all zero.
  uint8_t real[32] = {};
  ASSERT_EQ(teeos::random_bytes(real, sizeof(real)), 0);
  EXPECT_NE(std::vector<uint8_t>(real, real + 32), std::vector<uint8_t>(32, 0));
}

TEST_F(TeeTest, VirtualClockMovesOnlyBySleeping) {
  // The start of 5 s plus sleeps of 3 s and 20 ns gives the 8000000020 checked below, without real
  // waiting.
  teeos::use_virtual_clock(5000000000LL);
  int64_t ns = 0;
  ASSERT_EQ(teeos::gettime(teeos::CLOCK_BOOT, 0, &ns), 0);
  EXPECT_EQ(ns, 5000000000LL);
  EXPECT_EQ(teeos::nanosleep(teeos::CLOCK_BOOT, 0, 3000000000ULL), 0);  // returns at once
  EXPECT_EQ(teeos::nanosleep(teeos::CLOCK_BOOT, 0, 20), 0);
  ASSERT_EQ(teeos::gettime(teeos::CLOCK_BOOT, 0, &ns), 0);
  EXPECT_EQ(ns, 8000000020LL);
  EXPECT_EQ(teeos::virtual_sleeps(), (std::vector<uint64_t>{3000000000ULL, 20}));
  EXPECT_EQ(teeos::gettime(1, 0, &ns), teeos::ERR_INVALID_ARGS);

  teeos::reset_all();  // back to the boot clock
  // 1000 s are 1000000000000 ns; the check is a lower bound, to leave room for time that passes.
  ScopedEnv boot("DEVICE_BOOTTIME_S", "1000");
  ASSERT_EQ(teeos::gettime(teeos::CLOCK_BOOT, 0, &ns), 0);
  EXPECT_GE(ns, 1000000000000LL);
}

TEST_F(TeeTest, HeapSeamFailsTheNthAllocation) {
  // The count runs over heap_alloc and heap_calloc together, so the second request, heap_calloc(2,
  // 8), is the one that fails. With the overflow further down that makes 4 requests and 2
  // failures; there are 2 frees, as freeing null is not counted.
  teeos::heap_fail_nth(2);
  void* a = teeos::heap_alloc(10);
  void* b = teeos::heap_calloc(2, 8);
  // A request for 0 bytes still gives a pointer that is not null and has to be freed.
  void* c = teeos::heap_alloc(0);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(teeos::heap_calloc(SIZE_MAX / 2, 4), nullptr);  // overflow, not a short block
  teeos::heap_free(a);
  teeos::heap_free(c);
  teeos::heap_free(nullptr);
  teeos::HeapStats st = teeos::heap_stats();
  EXPECT_EQ(st.allocations, 4u);
  EXPECT_EQ(st.failed, 2u);
  EXPECT_EQ(st.frees, 2u);
  teeos::reset_all();
  EXPECT_EQ(teeos::heap_stats().allocations, 0u);
}

// ---------------------------------------------------------------- fingerprint device

// Echoes tx + 1 into rx and keeps what it saw.
class EchoDevice : public teeos::FingerprintDevice {
 public:
  int spi_transfer(const teeos::fp_spi_transfer& r) override {
    // The socket peer calls in from its own thread while the test body reads the records and sets
    // the flag, hence the mutex.
    std::lock_guard<std::mutex> lock(mutex);
    transfers.push_back(r);
    // The buffers belong to the caller, so the stored copy drops its pointers to them and keeps
    // only the plain values.
    transfers.back().rx = nullptr;
    transfers.back().tx = nullptr;
    for (uint32_t i = 0; i < r.length; ++i) r.rx[i] = static_cast<uint8_t>(r.tx[i] + 1);
    // rx is filled even when the call is to fail, so the zeros a test then sees cannot have come
    // from this device.
    return fail_transfers ? -1 : 0;
  }
  int report(uint32_t request, const uint8_t* record, size_t size) override {
    std::lock_guard<std::mutex> lock(mutex);
    reports.emplace_back(request, std::vector<uint8_t>(record, record + size));
    return 0;
  }
  std::mutex mutex;
  bool fail_transfers = false;
  std::vector<teeos::fp_spi_transfer> transfers;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> reports;
};

teeos::fp_spi_transfer make_transfer(const uint8_t* tx, uint8_t* rx, uint32_t len) {
  return teeos::fp_spi_transfer{4000000, 0, 0, 8, 1, rx, tx, len, 0};
}

TEST_F(TeeTest, DeviceTransfersThroughTheSocketPeer) {
  EchoDevice dev;
  // Declared after dev, so it is destroyed first: its thread uses dev by reference and must have
  // ended before dev goes.
  tee_testing::DevicePeer peer(dev);
  ASSERT_TRUE(peer.listening());
  uint8_t tx[3] = {1, 2, 3};
  // 0xEE is neither the expected echo nor zero, so leftover bytes would show.
  uint8_t rx[3] = {0xEE, 0xEE, 0xEE};
  teeos::fp_spi_transfer rec = make_transfer(tx, rx, 3);
  ASSERT_EQ(teeos::ioctl(teeos::FP_DEVICE_HANDLE, teeos::FP_REQ_SPI_TRANSFER, &rec), 0);
  EXPECT_EQ(std::vector<uint8_t>(rx, rx + 3), (std::vector<uint8_t>{2, 3, 4}));

  teeos::fp_template_ids ids{2, {7, 8, 0, 0, 0}};
  EXPECT_EQ(teeos::ioctl(teeos::FP_DEVICE_HANDLE, teeos::FP_REQ_TEMPLATE_IDS, &ids), 0);
  // A failing device answers with an empty datagram: negative, zeros.
  {
    std::lock_guard<std::mutex> lock(dev.mutex);
    dev.fail_transfers = true;
  }
  EXPECT_LT(teeos::ioctl(teeos::FP_DEVICE_HANDLE, teeos::FP_REQ_SPI_TRANSFER, &rec), 0);
  EXPECT_EQ(std::vector<uint8_t>(rx, rx + 3), std::vector<uint8_t>(3, 0));

  // The peer's thread is still running, so the records are read under the lock. As the last local
  // declared, the lock is released before the peer's destructor joins that thread.
  std::lock_guard<std::mutex> lock(dev.mutex);
  ASSERT_EQ(dev.transfers.size(), 2u);
  EXPECT_EQ(dev.transfers[0].length, 3u);
  ASSERT_EQ(dev.reports.size(), 1u);
  EXPECT_EQ(dev.reports[0].first, teeos::FP_REQ_TEMPLATE_IDS);
  // A four-byte count and five four-byte ids make 24 bytes; byte 4 is the low byte of the first
  // id, 7.
  EXPECT_EQ(dev.reports[0].second.size(), 24u);
  EXPECT_EQ(dev.reports[0].second[4], 7);
}

TEST_F(TeeTest, DeviceRefusesBadCalls) {
  EchoDevice dev;
  // The device is installed directly here, with no socket peer in between.
  teeos::set_fingerprint_device(&dev);
  uint8_t tx[4] = {};
  uint8_t rx[4] = {9, 9, 9, 9};
  // A null tx is refused, yet rx is still cleared from 9 to 0, so a caller that ignores the result
  // does not read old bytes.
  teeos::fp_spi_transfer rec = make_transfer(nullptr, rx, 4);
  EXPECT_EQ(teeos::ioctl(teeos::FP_DEVICE_HANDLE, teeos::FP_REQ_SPI_TRANSFER, &rec), teeos::ERR_INVALID_ARGS);
  EXPECT_EQ(std::vector<uint8_t>(rx, rx + 4), std::vector<uint8_t>(4, 0));
  // One byte above the limit, so the check fails at its nearest refused value.
  rec = make_transfer(tx, rx, teeos::FP_MAX_TRANSFER + 1);
  EXPECT_EQ(teeos::ioctl(teeos::FP_DEVICE_HANDLE, teeos::FP_REQ_SPI_TRANSFER, &rec), teeos::ERR_INVALID_ARGS);
  rec = make_transfer(tx, rx, 4);
  EXPECT_EQ(teeos::ioctl(6, teeos::FP_REQ_SPI_TRANSFER, &rec), teeos::ERR_BAD_HANDLE);
  EXPECT_EQ(teeos::ioctl(teeos::FP_DEVICE_HANDLE, 2, &rec), teeos::ERR_INVALID_ARGS);
  // None of the refused calls got as far as the device.
  EXPECT_TRUE(dev.transfers.empty());
}

TEST(FpDeviceWire, DecodesOnlyWellFormedDatagrams) {
  // Builds a transfer datagram: four zero bytes for the request, the speed 4000000 as the
  // little-endian bytes 00 09 3D 00, the small fields, the stated length, one more byte and then
  // the body. len and body are separate arguments so that they can disagree.
  auto spi = [](uint32_t len, size_t body) {
    std::vector<uint8_t> d = {0, 0, 0, 0, 0x00, 0x09, 0x3D, 0x00, 0, 0, 8, 1};
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(len >> (8 * i)));
    d.push_back(0);
    d.resize(d.size() + body, 0xAB);
    return d;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
  };
  // A transfer must carry exactly the stated number of bytes: for a length of 2, bodies of 1 and 3
  // are refused. Request 7 is accepted with two bytes after it and refused with one; request 2 is
  // refused with the same two bytes.
  const Case cases[] = {
      {spi(2, 2), true},
      {spi(0, 0), true},
      {spi(2, 1), false},
      {spi(2, 3), false},
      {{0, 0, 0}, false},
      {{7, 0, 0, 0, 8, 0}, true},
      {{7, 0, 0, 0, 8}, false},
      {{2, 0, 0, 0, 8, 0}, false},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    teeos::FpDeviceRequest r;
    EXPECT_EQ(teeos::decode_fp_device_request(cases[i].bytes.data(), cases[i].bytes.size(), &r), cases[i].ok) << i;
  }
  teeos::FpDeviceRequest r;
  std::vector<uint8_t> d = spi(2, 2);
  ASSERT_TRUE(teeos::decode_fp_device_request(d.data(), d.size(), &r));
  // The decoded fields are checked against the bytes that the lambda wrote, including the body
  // filled with 0xAB.
  EXPECT_EQ(r.spi.speed_hz, 4000000u);
  EXPECT_EQ(r.spi.bits_per_word, 8);
  EXPECT_EQ(r.spi.fixed7, 1);
  EXPECT_EQ(r.data, (std::vector<uint8_t>{0xAB, 0xAB}));
}

// ---------------------------------------------------------------- console

TEST_F(TeeTest, ConsoleSinkTakesEachWriteWhole) {
  tee_testing::ConsoleCapture cap;
  teeos::console_printf("%s: %d: x\n", "tag", 5);
  teeos::console_write("raw", 3);
  // Compares the list and not the joined text: the formatted line must reach the sink as one
  // write, although it is put together from several parts.
  EXPECT_EQ(cap.writes(), (std::vector<std::string>{"tag: 5: x\n", "raw"}));
}

}  // namespace
