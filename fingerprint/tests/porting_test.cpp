// The porting layer: storage, keys, clock, random, device and console.
#include <cutils/sockets.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <tee/heap.h>
#include <tee/random.h>
#include <tee/reset.h>
#include <tee/time.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fingerprint/service/fp_aes_ccm.h"
#include "fingerprint/service/fp_porting.h"
#include "fingerprint/tests/tee_console_fixture.h"
#include "platform/clock.h"
#include "platform/tee/testing/tee_testing.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

using testing_support::ScopedEnv;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

// Members are built in the order of declaration and root_env_ reads root_.path(), so root_ has to
// stay first. They are destroyed in reverse, so both settings go before the directory does.
class PortingTest : public TeeConsoleTest {
 protected:
  // Takes the name as stored, with the separators already dropped, and gives the host path where
  // the test looks for that file.
  std::string storage_file(const std::string& name) const { return root_ / "/data/vendor/tee_storage/td/" + name; }

  TempDir root_;
  ScopedEnv root_env_{"DEVICE_ROOT", root_.path()};
  // Abstract socket names are visible across the whole network namespace, hence a prefix made for
  // this test.
  ScopedEnv prefix_env_{"DEVICE_SOCKET_PREFIX", tee_testing::unique_socket_prefix("fpport")};
};

// ---------------------------------------------------------------- storage

TEST_F(PortingTest, StorageNameDropsSlashesDotsAndUnderscores) {
  const std::pair<const char*, std::string> cases[] = {
      {"a/b.c_d", "abcd"},
      {"/data/system/qo_fingerprint/sensor.properties", "datasystemqofingerprintsensorproperties"},
      {"", ""},
      {"/._", ""},
      {nullptr, ""},
  };
  // A null pointer must not be streamed as a C string, so the label replaces it.
  for (const auto& c : cases) EXPECT_EQ(tee_storage_name(c.first), c.second) << (c.first ? c.first : "null");
  // Of 201 characters the slash is dropped and the 200 left are cut to 127.
  std::string long_path = "/" + std::string(200, 'x');
  EXPECT_EQ(std::string(tee_storage_name(long_path.c_str())), std::string(127, 'x'));
}

// A bare file name is taken as one below /data/system/qo_fingerprint/ before it is reduced. The
// read fails, but it creates the file, which is why stat finds it with size 0.
TEST_F(PortingTest, ReadOfAMissingFileFailsAndLeavesItEmpty) {
  uint8_t buf[8];
  memset(buf, 0x5A, sizeof(buf));
  EXPECT_LT(secure_file_read("sensor.properties", buf, sizeof(buf)), 0);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), std::vector<uint8_t>(8, 0x5A));
  std::string path = storage_file("datasystemqofingerprintsensorproperties");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(console_->contains("glenvarrow:  glenvarrow rc = 0\n"));
}

TEST_F(PortingTest, ReadsAndWritesReportWholeTransfersOnly) {
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(secure_file_write("cal", data, sizeof(data)), 0);
  EXPECT_EQ(read_file(storage_file("datasystemqofingerprintcal")), std::string("\1\2\3\4\5\6", 6));
  uint8_t buf[6] = {};
  EXPECT_EQ(secure_file_read("cal", buf, 6), 0);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), std::vector<uint8_t>(data, data + 6));
  // A longer read takes what is there and says that it is short.
  uint8_t longer[10];
  // The filling shows that the four bytes past the stored six stay untouched. The number logged as
  // rc is the count of bytes read: 6 here, 0 for the empty file.
  memset(longer, 0xEE, sizeof(longer));
  EXPECT_LT(secure_file_read("cal", longer, sizeof(longer)), 0);
  EXPECT_EQ(std::vector<uint8_t>(longer, longer + 10), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_TRUE(console_->contains("glenvarrow:  glenvarrow rc = 6\n"));
}

TEST_F(PortingTest, WritingTheHeadOfALargeFileKeepsTheRest) {
  const size_t size = 512280;
  std::string content(size, '\0');
  // The pattern repeats after 256 bytes, so a tail that is zeroed or shifted by a few bytes does
  // not compare equal.
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + 3);
  ASSERT_TRUE(testing_support::write_file(storage_file("datasystemqofingerprinttemplate"), content));
  const uint8_t head[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 2, 3};
  EXPECT_EQ(secure_file_write("template", head, sizeof(head)), 0);
  std::string after = read_file(storage_file("datasystemqofingerprinttemplate"));
  // Stops the test on a shortened file, since compare() below throws when its start lies past the
  // end.
  ASSERT_EQ(after.size(), size);
  EXPECT_EQ(after.substr(0, 8), std::string(reinterpret_cast<const char*>(head), 8));
  // Wrapped in EXPECT_TRUE so that a failure does not print half a megabyte.
  EXPECT_TRUE(after.compare(8, std::string::npos, content, 8, std::string::npos) == 0);
}

TEST_F(PortingTest, StorageFailuresAreReported) {
  const uint8_t data[4] = {1, 2, 3, 4};
  uint8_t buf[4] = {9, 9, 9, 9};
  // A directory where the file should be.
  ASSERT_TRUE(testing_support::make_dirs(storage_file("datasystemqofingerprintblocked")));
  // Opening a directory for writing fails, and the failed read after it has to leave buf as it
  // was.
  EXPECT_LT(secure_file_write("blocked", data, sizeof(data)), 0);
  EXPECT_LT(secure_file_read("blocked", buf, sizeof(buf)), 0);
  EXPECT_EQ(buf[0], 9);
  EXPECT_LT(secure_file_read(nullptr, buf, sizeof(buf)), 0);
  // No storage service: its folder cannot be made.
  TempDir other;
  // Covers the fixture's DEVICE_ROOT until the end of the test. It is declared after other, so it
  // is undone before that directory goes.
  ScopedEnv root("DEVICE_ROOT", other.path());
  // A plain file where a parent folder belongs keeps the folder below it from being made.
  ASSERT_TRUE(testing_support::write_file(other / "/data/vendor/tee_storage", "not a folder"));
  EXPECT_LT(secure_file_write("x", data, sizeof(data)), 0);
  EXPECT_LT(secure_file_read("x", buf, sizeof(buf)), 0);
  EXPECT_TRUE(console_->contains("open storage session failed"));
}

// ---------------------------------------------------------------- keys, random, clock

const uint8_t kJefeData[] = "what do ya want for nothing?";
// The published HMAC-SHA-256 test vector for the key "Jefe". The callers pass sizeof - 1, because
// the terminator of kJefeData is not part of the 28-byte message.
const std::string kJefeMac = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";

std::string hex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

TEST_F(PortingTest, HmacUsesTheKeymasterKeyAndReleasesIt) {
  ASSERT_TRUE(testing_support::write_file(root_ / "km_key", "Jefe"));
  ScopedEnv key("DEVICE_KEYMASTER_KEY", root_ / "km_key");
  uint8_t out[32] = {};
  ASSERT_EQ(tee_hmac_sha256(out, sizeof(out), kJefeData, sizeof(kJefeData) - 1), 0);
  EXPECT_EQ(hex(out, 32), kJefeMac);
  teeos::HeapStats st = teeos::heap_stats();
  EXPECT_EQ(st.allocations, 1u);  // the key buffer, and nothing else
  EXPECT_EQ(st.frees, 1u);
  EXPECT_FALSE(console_->contains("cpy"));  // the key's length is not logged

  // The key is read afresh on every call.
  ASSERT_TRUE(testing_support::write_file(root_ / "km_key", "other key"));
  // out still holds the first MAC, so the inequality below also fails if this call writes nothing.
  ASSERT_EQ(tee_hmac_sha256(out, sizeof(out), kJefeData, sizeof(kJefeData) - 1), 0);
  EXPECT_NE(hex(out, 32), kJefeMac);
}

TEST_F(PortingTest, HmacFailuresLeaveTheOutputAlone) {
  ASSERT_TRUE(testing_support::write_file(root_ / "km_key", "Jefe"));
  ASSERT_TRUE(testing_support::write_file(root_ / "empty_key", ""));
  // Each case spoils one condition of a call that would otherwise succeed. The output buffer is 32
  // bytes long in all of them; just the length passed differs.
  struct Case {
    const char* name;
    const char* setting;  // null: unset
    uint32_t out_length;
    size_t fail_allocation;
  };
  // Named strings, because the cases keep their c_str() pointers and a temporary would be gone by
  // the time of the loop.
  std::string key_path = root_ / "km_key";
  std::string empty_path = root_ / "empty_key";
  std::string missing_path = root_ / "missing";
  const Case cases[] = {
      {"setting unset", nullptr, 32, 0},
      {"key file missing", missing_path.c_str(), 32, 0},
      {"key file empty", empty_path.c_str(), 32, 0},
      {"output too short", key_path.c_str(), 31, 0},
      {"no memory for the key", key_path.c_str(), 32, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv key("DEVICE_KEYMASTER_KEY", c.setting);
    // The 1 of the last case hits the key buffer, the single allocation that a successful call
    // makes.
    teeos::heap_fail_nth(c.fail_allocation);
    uint8_t out[32];
    memset(out, 0xA5, sizeof(out));
    EXPECT_LT(tee_hmac_sha256(out, c.out_length, kJefeData, sizeof(kJefeData) - 1), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 32), std::vector<uint8_t>(32, 0xA5));
  }
}

TEST_F(PortingTest, RandomWordIsTheFirstFourBytesLittleEndian) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04};
  teeos::queue_random(bytes, sizeof(bytes));
  EXPECT_EQ(tee_get_random(), 0x04030201u);
}

// Has the signature of clock_gettime and reports failure without touching the timespec.
int failing_clock(clockid_t, timespec*) { return -1; }

TEST_F(PortingTest, TimeAndSleepRunOnTheBootClock) {
  {
    ScopedEnv boot("DEVICE_BOOTTIME_S", "1000");
    // The clock runs on from the set 1000 s, so the result is at least 1,000,000 ms and cannot be
    // compared for equality.
    EXPECT_GE(tee_get_time_ms(), 1000000u);
  }
  platform::set_clock_source(&failing_clock);
  // A clock that cannot be read gives time 0. The source is process-wide, so it is taken out again
  // right after.
  EXPECT_EQ(tee_get_time_ms(), 0u);
  platform::set_clock_source(nullptr);

  // Starts at 2,000,000,000 ns, that is 2000 ms; the sleep of 5000 ms moves the clock to 7000
  // without a real wait.
  teeos::use_virtual_clock(2000000000LL);
  tee_sleep_ms(5000);
  EXPECT_EQ(teeos::virtual_sleeps(), std::vector<uint64_t>{5000000000ULL});
  EXPECT_EQ(tee_get_time_ms(), 7000u);
}

// ---------------------------------------------------------------- device

// A device peer that keeps every datagram as it arrived and answers a
// transfer with bytes 0x10, 0x11, ...
class RawPeer {
 public:
  // The thread starts in the body, when the mutex and the list that run() uses are already built,
  // although they are declared after thread_. Without a socket no thread is started.
  RawPeer() {
    fd_ = socket_local_server(teeos::FP_DEVICE_SOCKET, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
    if (fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  // The flag goes first, then the join, then the close: run() still polls fd_ until it sees the
  // flag, and a number closed too early could be given to another file.
  ~RawPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // Returns a copy made under the lock, so the test can look at it while run() appends more.
  std::vector<std::vector<uint8_t>> datagrams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
  }

 private:
  // Serves one connection at a time on the peer's thread. The 20 ms poll timeout bounds how long
  // the destructor waits for the loop to see stop_.
  void run() {
    int conn = -1;
    while (!stop_) {
      pollfd p{conn >= 0 ? conn : fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      if (conn < 0) {
        conn = accept(fd_, nullptr, nullptr);
        continue;
      }
      // A sequenced-packet socket delivers one message per recv and drops what does not fit, so
      // the buffer is far larger than the records expected here.
      std::vector<uint8_t> d(200000);
      ssize_t n = recv(conn, d.data(), d.size(), 0);
      if (n <= 0) {
        ::close(conn);
        // After a hang-up or an error the loop polls the listening socket again.
        conn = -1;
        continue;
      }
      d.resize(static_cast<size_t>(n));
      {
        // The record is stored before the answer is sent, so once a transfer has returned, its
        // datagram is in the list. The lock is released before the send.
        std::lock_guard<std::mutex> lock(mutex_);
        datagrams_.push_back(d);
      }
      // Request 0 is a transfer with a 17-byte header and its length, little-endian, in bytes 12
      // to 15. Other requests get no answer.
      if (n >= 17 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0) {
        uint32_t len = uint32_t(d[12]) | uint32_t(d[13]) << 8 | uint32_t(d[14]) << 16 | uint32_t(d[15]) << 24;
        std::vector<uint8_t> answer(len);
        for (uint32_t i = 0; i < len; ++i) answer[i] = static_cast<uint8_t>(0x10 + i);
        // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the test
        // process.
        send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    if (conn >= 0) ::close(conn);
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> datagrams_;
};

TEST_F(PortingTest, TransferRecordAlwaysSaysFourMegahertz) {
  RawPeer peer;
  // The speed asked for has no effect on the record: its bytes 00 09 3D 00 are 0x003D0900, or
  // 4,000,000.
  tee_spi_set_speed(6);
  const uint8_t tx[3] = {0xA1, 0xB2, 0xC3};
  uint8_t rx[3] = {};
  ASSERT_EQ(tee_spi_transfer(tx, sizeof(tx), rx), 0);
  EXPECT_EQ(std::vector<uint8_t>(rx, rx + 3), (std::vector<uint8_t>{0x10, 0x11, 0x12}));
  std::vector<std::vector<uint8_t>> d = peer.datagrams();
  ASSERT_EQ(d.size(), 1u);
  const std::vector<uint8_t> expected = {
      0, 0, 0, 0,              // request 0
      0x00, 0x09, 0x3D, 0x00,  // 4,000,000 Hz
      0, 0, 8, 1,              // fixed bytes, 8-bit words
      3, 0, 0, 0,              // length
      0,                       // fixed byte
      0xA1, 0xB2, 0xC3,        // transmit bytes
  };
  EXPECT_EQ(d[0], expected);
}

TEST_F(PortingTest, TransferWithoutAPeerFailsWithZeros) {
  const uint8_t tx[4] = {1, 2, 3, 4};
  uint8_t rx[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // The receive buffer is zeroed on failure, so the caller does not get its old content back as
  // sensor data.
  EXPECT_LT(tee_spi_transfer(tx, sizeof(tx), rx), 0);
  EXPECT_EQ(std::vector<uint8_t>(rx, rx + 4), std::vector<uint8_t>(4, 0));
}

TEST_F(PortingTest, ReportsGoToTheDeviceAsRecords) {
  RawPeer peer;
  match_result_record match{};
  match.template_id = 0x01020304;
  strcpy(match.version, FP_MATCH_VERSION);
  strcpy(match.firm, FP_FIRM_NAME);
  // A count followed by five ids, of which two are in use: 4 + 5 x 4 = 24 bytes.
  template_id_list ids{2, {11, 12, 0, 0, 0}};
  auth_result_record auth{};
  auth.template_id = 12;
  EXPECT_EQ(tee_report_match(&match), 0);
  EXPECT_EQ(tee_report_template_ids(&ids), 0);
  EXPECT_EQ(tee_report_auth_result(&auth), 0);
  EXPECT_EQ(tee_device_control(), 0);
  // Reports are not answered, so the calls can return before the peer's thread has received
  // anything; the test waits for all four.
  ASSERT_TRUE(testing_support::wait_until([&] { return peer.datagrams().size() == 4; }));
  std::vector<std::vector<uint8_t>> d = peer.datagrams();
  struct Expect {
    uint8_t request;
    size_t size;
  };
  // Each size is the four-byte request word plus the record.
  const Expect expect[] = {{5, 4 + 134}, {3, 4 + 24}, {1, 4 + 64}, {7, 4 + 2}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d[i][0], expect[i].request);
    EXPECT_EQ(d[i].size(), expect[i].size);
  }
  EXPECT_EQ(std::vector<uint8_t>(d[0].begin() + 4, d[0].begin() + 8), (std::vector<uint8_t>{4, 3, 2, 1}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[0][8])), "version1.2");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[0][4 + 69])), "glenvarrow");
  EXPECT_EQ(d[1][4], 2);
  // Offset 12 is the second id: 4 bytes of request, 4 of count and 4 for the id 11.
  EXPECT_EQ(d[1][12], 12);
  EXPECT_EQ(d[2][4], 12);
  EXPECT_EQ(std::vector<uint8_t>(d[3].begin() + 4, d[3].end()), (std::vector<uint8_t>{8, 0}));
}

// Unlike a transfer, a report that finds no device still returns 0.
TEST_F(PortingTest, ReportsAnswerZeroWithoutAPeer) {
  match_result_record match{};
  template_id_list ids{};
  auth_result_record auth{};
  EXPECT_EQ(tee_report_match(&match), 0);
  EXPECT_EQ(tee_report_template_ids(&ids), 0);
  EXPECT_EQ(tee_report_auth_result(&auth), 0);
  EXPECT_EQ(tee_device_control(), 0);
  EXPECT_EQ(tee_noop(5), 0);
  EXPECT_EQ(tee_init_hook(nullptr), 0);
}

// ---------------------------------------------------------------- console

TEST_F(PortingTest, LogLinesAreCutAt1020Characters) {
  // The limit of 1020 applies to the formatted text; the prefix and the newline are added
  // afterwards. A newline already in the text stays, so the second line ends in two.
  std::string text(2000, 'x');
  tee_log(3, "%s", text.c_str());
  tee_log(0, "[GLENVARROW][%s][%d]sensor not found\n", "probe", 42);
  std::vector<std::string> writes = console_->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "glenvarrow: " + std::string(1020, 'x') + "\n");
  EXPECT_EQ(writes[1], "glenvarrow: [GLENVARROW][probe][42]sensor not found\n\n");
}

// ---------------------------------------------------------------- reset

TEST_F(PortingTest, ServiceKeyFollowsTheBuildSetting) {
  // With FP_SERVICE_KEY_ABSENT the schedule stays null even after the init; in either build it is
  // null after a reset.
  service_key_init();
#ifdef FP_SERVICE_KEY_ABSENT
  EXPECT_EQ(service_key_schedule(), nullptr);
#else
  EXPECT_NE(service_key_schedule(), nullptr);
#endif
  teeos::reset_all();
  EXPECT_EQ(service_key_schedule(), nullptr);
}

}  // namespace
