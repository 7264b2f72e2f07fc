// fingerprint_ta as a program, reached over its port with fpctl and with
// the client library.
#include <gtest/gtest.h>
#include <cutils/sockets.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fingerprint/client/fp_client.h"
#include "platform/socket_name.h"
#include "platform/tee/testing/tee_testing.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

using testing_support::Process;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::wait_until;

namespace {

// Kept without the newline because it is searched for as a substring of the program's whole
// stderr, which can hold other lines around it.
const char kHangUpLine[] = "glenvarrow: 118: warning warning warning warning warning warning warning ";

// Each test gets its own server process, socket prefix and temporary directory. The server and
// fpctl run as children with env_, while the client library runs inside the test process, so both
// sides have to agree on the prefix.
class TaProgramTest : public ::testing::Test {
 protected:
  // SetUp calls this after construction, so a derived fixture can name another binary and have it
  // started by the same code.
  virtual const char* program() const { return FP_TA_PROGRAM; }

  void SetUp() override {
    // insert adds to the map and leaves existing entries alone, so a variable that a derived
    // fixture put there before calling this SetUp survives.
    env_.insert({{"DEVICE_ROOT", root_.path()}, {"DEVICE_SOCKET_PREFIX", prefix_}});
    ASSERT_TRUE(ta_.start({program()}, env_, "", stderr_path_));
    // Serving once a client can connect.
    ASSERT_TRUE(wait_until(fp_client::port_serving));
  }

  void TearDown() override { ta_.stop(); }

  // Runs fpctl with the arguments; its exit status, its output in *out.
  int fpctl(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {FPCTL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string ignored;
    // Clearing first lets a test reuse one string over several runs without finding earlier output
    // in it.
    if (out) out->clear();
    return testing_support::run(argv, env_, out ? out : &ignored);
  }

  std::string ta_stderr() const { return read_file(stderr_path_); }

  // The order of these members matters: stderr_path_ is built from root_, and prefix_env_ from
  // prefix_. Destruction runs backwards, so ta_ goes before the directory that holds its stderr.
  TempDir root_;
  std::string prefix_ = tee_testing::unique_socket_prefix("fpta");
  // Sets the prefix in the test process itself, where fp_client resolves the port; env_ carries
  // the same value to the children.
  testing_support::ScopedEnv prefix_env_{"DEVICE_SOCKET_PREFIX", prefix_};
  std::string stderr_path_ = root_ / "ta.stderr";
  std::map<std::string, std::string> env_;
  Process ta_;
};

TEST_F(TaProgramTest, ShortRequestIsAnsweredWithoutEarlierBytes) {
  // Leaves 0xAA bytes in the server for the short request that follows from a second client to
  // expose, should any of them be sent back.
  EXPECT_EQ(fpctl({"send", "199", "--fill", "0xAA"}), 0);
  std::string out;
  std::string reply_path = root_ / "reply.bin";
  EXPECT_EQ(fpctl({"send", "199", "--len", "8", "--fill", "0x55", "--out", reply_path}, &out), 0);
  // The explicit lengths are needed because the text contains NUL bytes; 8 and 1016 make up the
  // 1024 bytes of a reply.
  std::string expected = std::string("\xC7\0\0\0\x55\x55\x55\x55", 8) + std::string(1016, '\0');
  EXPECT_EQ(read_file(reply_path), expected);
  // 54 characters are one dump line: six for the offset, 47 for sixteen bytes with spaces between
  // them, and the newline. 64 such lines cover 1024 bytes.
  EXPECT_EQ(out.substr(0, 54), "0000: c7 00 00 00 55 55 55 55 00 00 00 00 00 00 00 00\n");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 64);
  EXPECT_TRUE(ta_.running());
}

TEST_F(TaProgramTest, ClientsComeAndGo) {
  ASSERT_EQ(fpctl({"send", "200"}), 0);
  // The server notices the hang-up in its own time, possibly after fpctl has exited, so the log is
  // polled instead of read once.
  ASSERT_TRUE(wait_until([&] { return ta_stderr().find(kHangUpLine) != std::string::npos; }));
  EXPECT_EQ(fpctl({"send", "200", "--word", "3=-1"}), 0);

  // Two clients at once; one leaves, the other is still served.
  int a = fp_client::connect_port();
  int b = fp_client::connect_port();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::vector<uint8_t> reply;
  std::vector<uint8_t> request = fp_client::make_request(203, 1024, 0x11);  // answered unchanged
  ASSERT_EQ(fp_client::exchange(b, request, &reply), 1024);
  EXPECT_EQ(reply, request);
  ASSERT_EQ(fp_client::exchange(a, fp_client::make_request(211), &reply), 1024);
  // Client a leaves between two requests of b, so b's next exchange runs after its neighbour's
  // connection has gone.
  close(a);
  ASSERT_EQ(fp_client::exchange(b, fp_client::make_request(212), &reply), 1024);
  // word() yields an unsigned value, so the cast is needed to compare it with a negative status.
  EXPECT_EQ(int32_t(fp_client::word(reply, 0)), -3198);  // no sensor here
  close(b);
  EXPECT_TRUE(ta_.running());
}

TEST_F(TaProgramTest, OversizeRequestClosesOnlyItsChannel) {
  // 1025 bytes is one over the limit. The client sees its connection end without a reply, which
  // fpctl reports as 1.
  EXPECT_EQ(fpctl({"send", "7", "--len", "1025"}), 1);
  std::string err = ta_stderr();
  // Only the text up to the error code is compared, and the channel number is left open below,
  // since neither is fixed when a real process serves the port.
  EXPECT_NE(err.find("glenvarrow: 71: failed ("), std::string::npos) << err;
  EXPECT_NE(err.find(") to handle event on channel "), std::string::npos) << err;
  // A new connection is served afterwards, so the oversize message cost only the channel it came
  // on.
  EXPECT_EQ(fpctl({"send", "7"}), 0);
}

// A client of user 65534: exit 0 when its request was answered, 1 when the
// connection ended without a reply, 2 when it could not connect. System
// calls only (it runs in a forked child).
int request_as_nobody() {
  sockaddr_un addr;
  // The address is built before the fork, which leaves the child with nothing but system calls to
  // make.
  int len = platform::make_local_sockaddr(fp_client::kPort, ANDROID_SOCKET_NAMESPACE_ABSTRACT, &addr);
  pid_t pid = testing_support::spawn_as_nobody([&] {
    // SOCK_SEQPACKET keeps message boundaries, so one send is one request and one recv returns one
    // whole reply.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(len)) != 0) return 2;
    uint8_t buf[1024] = {203};  // answered unchanged
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
    // would kill the child, and the refusal could not be reported as exit status 1.
    if (send(fd, buf, sizeof(buf), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(buf))) return 1;
    pollfd p{fd, POLLIN, 0};
    // Exit status 3 means that neither a reply nor the end of the connection arrived within ten
    // seconds, which keeps a silent server apart from a refusal.
    if (poll(&p, 1, 10000) != 1) return 3;
    // When the server has closed the connection, recv returns 0 or an error, not 1024, and the
    // child exits with 1.
    return recv(fd, buf, sizeof(buf), 0) == static_cast<ssize_t>(sizeof(buf)) ? 0 : 1;
  });
  return testing_support::wait_child(pid);
}

TEST_F(TaProgramTest, OnlyTheAllowedUsersAreServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // Each row pairs a property value with who gets served. Unset admits root alone, while a list
  // admits exactly the users in it, so "4242" shuts out root as well.
  struct Case {
    const char* allowed;  // nullptr: the property unset
    bool nobody;
    bool root;
  } cases[] = {
      {nullptr, false, true},
      {"0,65534", true, true},
      {"4242", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed ? c.allowed : "unset");
    std::string props = c.allowed ? std::string("ro.vendor.fingerprint_ta.allowed_uids=") + c.allowed + "\n" : "";
    // The server is not restarted between rows, so each new value has to take effect on
    // connections made after the file was rewritten.
    ASSERT_TRUE(testing_support::write_file(root_ / "properties", props));
    // Remembers where the log ends now, so that refusals logged for earlier rows are not found
    // again in this one.
    size_t logged = ta_stderr().size();
    EXPECT_EQ(request_as_nobody(), c.nobody ? 0 : 1);
    EXPECT_EQ(fpctl({"send", "203"}) == 0, c.root);
    // The refusal is logged before the connection is closed.
    std::string err = ta_stderr().substr(logged);
    // The refusal line must be absent exactly when the user was served: both sides of the
    // comparison are true for a served user and false for a refused one.
    for (auto [uid, served] : {std::pair<int, bool>{65534, c.nobody}, {0, c.root}}) {
      std::string line = "ipc: connection of uid " + std::to_string(uid) + " (pid ";
      EXPECT_EQ(err.find(line) == std::string::npos, served) << uid << "\n" << err;
    }
  }
  EXPECT_TRUE(ta_.running());
}

TEST_F(TaProgramTest, SecondInstanceCannotTakeThePort) {
  std::string second_err = root_ / "second.stderr";
  Process second;
  // It gets the same env_ and therefore the same prefix and port name as the running server, which
  // is what makes the two collide.
  ASSERT_TRUE(second.start({FP_TA_PROGRAM}, env_, "", second_err));
  int status = second.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string err = read_file(second_err);
  // rfind with position 0 can match only at the very start, so the failure to create the port has
  // to be the first thing the second instance logs.
  EXPECT_EQ(err.rfind("glenvarrow: 163: Failed (", 0), 0u) << err;
  EXPECT_NE(err.find(") to create port com.android.trusty.qofp\n"), std::string::npos) << err;
  EXPECT_EQ(fpctl({"send", "200"}), 0);  // the first one still serves
}

TEST_F(TaProgramTest, WithoutASensorInitFailsAndTheRestAnswers) {
  std::string out;
  EXPECT_EQ(fpctl({"init"}, &out), 1);
  // The status comes first, and the configuration is still printed after it although init failed.
  EXPECT_EQ(out.rfind("word83=-3198\n", 0), 0u) << out;
  EXPECT_NE(out.find("template_dir=/data/vendor_de/0/fpdata\n"), std::string::npos) << out;
  std::string err = ta_stderr();
  EXPECT_NE(err.find("chipid read errer, init sensor fail, chipid= 0"), std::string::npos) << err;
  EXPECT_NE(err.find("[GLENVARROW][protocol_service_init]["), std::string::npos) << err;
  EXPECT_NE(err.find("]sensor not found\n"), std::string::npos) << err;

  int fd = fp_client::connect_port();
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> reply;
  // The 0x77 fill makes the next two checks meaningful: the request's payload words are nonzero,
  // so zeros in the reply were put there by the service.
  ASSERT_EQ(fp_client::exchange(fd, fp_client::make_request(253, 1024, 0x77), &reply), 1024);
  EXPECT_EQ(fp_client::word(reply, 0), 0u);
  EXPECT_EQ(fp_client::word(reply, 1), 0u);
  // No driver: its commands answer -3198 in words 0 to 2.
  ASSERT_EQ(fp_client::exchange(fd, fp_client::make_request(207), &reply), 1024);
  for (size_t w = 0; w < 3; ++w) EXPECT_EQ(int32_t(fp_client::word(reply, w)), -3198) << w;
  close(fd);

  EXPECT_EQ(fpctl({"challenge"}, &out), 0);
  EXPECT_NE(out.find("word1=0\n"), std::string::npos) << out;
  // The raw images are not served by this build.
  EXPECT_EQ(fpctl({"fetch", "236", "--out", root_ / "image.bin"}, &out), 1);
  EXPECT_NE(out.find("word0=-1\nword1=-1\n"), std::string::npos) << out;
  EXPECT_TRUE(ta_.running());
}

// The service over a recording stand-in driver, reached with fpctl.
class FpctlWithDriverTest : public TaProgramTest {
 protected:
  const char* program() const override { return FP_RECORDING_TA; }
  void SetUp() override {
    ASSERT_TRUE(testing_support::write_file(root_ / "key", "the token key"));
    // The key has to be in env_ before the base SetUp, because that is where the server is started
    // with it.
    env_["DEVICE_KEYMASTER_KEY"] = root_ / "key";
    TaProgramTest::SetUp();
  }
};

bool has_line(const std::string& out, const std::string& line) {
  // The newline put in front lets the first line match too, and matching whole lines keeps
  // "group_id=7" from being found in "group_id=70". The last line counts only if it ends in a
  // newline.
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

TEST_F(FpctlWithDriverTest, ConfigurationCommandsSendNamedFieldsAndPrintTheEcho) {
  std::string out;
  ASSERT_EQ(fpctl({"init", "--template-dir", "/data/fp", "--group", "7", "--crop-enable", "1", "--crop-width", "40",
                   "--crop-height", "40", "--crop-x", "-1", "--crop-y", "-1", "--detect-level", "200",
                   "--texture-threshold", "-3"},
                  &out),
            0);
  EXPECT_TRUE(has_line(out, "word83=0")) << out;
  size_t at = out.find("build_id=");
  ASSERT_NE(at, std::string::npos) << out;
  // "build_id=" is nine characters long; the first character that is not a hex digit must come
  // after exactly 40 of them.
  EXPECT_EQ(out.substr(at + 9).find_first_not_of("0123456789abcdef"), 40u) << out;
  // cover_type and ck_period were not on the command line, so these two lines check values that
  // init reports without being given them.
  for (const char* line : {"template_dir=/data/fp", "group_id=7", "cover_type=2", "crop_enable=1", "crop_width=40",
                           "crop_x=-1", "detect_level=200", "texture_threshold=-3", "ck_period=0"}) {
    EXPECT_TRUE(has_line(out, line)) << line << "\n" << out;
  }
  // A second init only echoes what is stored.
  ASSERT_EQ(fpctl({"init", "--group", "9"}, &out), 0);
  EXPECT_TRUE(has_line(out, "group_id=7")) << out;

  ASSERT_EQ(fpctl({"group", "--template-dir", "/data/fp", "--group", "8"}, &out), 0);
  EXPECT_TRUE(has_line(out, "word83=0")) << out;
  EXPECT_TRUE(has_line(out, "group_id=8")) << out;
  // A period of 9 is refused through word83 while word82 stays 0, and fpctl turns that into exit
  // status 1. The next call differs only in the period, 3, and is accepted.
  ASSERT_EQ(fpctl({"config", "--template-dir", "/data/fp", "--group", "8", "--ck-period", "9"}, &out), 1);
  EXPECT_TRUE(has_line(out, "word83=-1")) << out;
  EXPECT_TRUE(has_line(out, "word82=0")) << out;
  ASSERT_EQ(fpctl({"config", "--template-dir", "/data/fp", "--group", "8", "--ck-period", "3"}, &out), 0);
  EXPECT_TRUE(has_line(out, "word83=0")) << out;
  // An init without options echoes the stored values, which shows that the accepted config call
  // changed them and was not merely acknowledged.
  ASSERT_EQ(fpctl({"init"}, &out), 0);
  EXPECT_TRUE(has_line(out, "ck_period=3")) << out;
}

TEST_F(FpctlWithDriverTest, EnrolmentStartsWithAPasswordTokenForTheChallenge) {
  std::string out;
  ASSERT_EQ(fpctl({"init"}, &out), 0);
  ASSERT_EQ(fpctl({"challenge"}, &out), 0);
  ASSERT_EQ(out.rfind("challenge=", 0), 0u) << out;
  // Skips the ten characters of "challenge=" and takes the rest of that line, so the number is
  // passed on in the form fpctl printed it.
  std::string challenge = out.substr(10, out.find('\n') - 10);

  ASSERT_EQ(fpctl({"enroll-start", "--challenge", challenge, "--user-id", "5"}, &out), 0);
  EXPECT_TRUE(has_line(out, "word0=4242")) << out;
  EXPECT_TRUE(has_line(out, "word2=0")) << out;
  std::string token = root_ / "token.bin";
  // The same token by the other route: written to a file first, then handed over with --token.
  // Both routes have to be accepted for the one challenge.
  ASSERT_EQ(fpctl({"token", "--challenge", challenge, "--user-id", "5", "--out", token}, &out), 0);
  ASSERT_EQ(fpctl({"enroll-start", "--token", token}, &out), 0);
  EXPECT_TRUE(has_line(out, "word2=0")) << out;
  // One more than the issued challenge. The token is made with the same key as before, so the
  // refusal is down to the challenge alone.
  std::string other = std::to_string(std::stoull(challenge) + 1);
  ASSERT_EQ(fpctl({"enroll-start", "--challenge", other, "--user-id", "5"}, &out), 1);
  EXPECT_TRUE(has_line(out, "word2=-1")) << out;
  EXPECT_NE(ta_stderr().find("enroll token check fail"), std::string::npos);
}

TEST_F(FpctlWithDriverTest, FetchCollectsAChunkedOutput) {
  std::string out;
  ASSERT_EQ(fpctl({"init"}, &out), 0);
  std::string path = root_ / "image.bin";
  ASSERT_EQ(fpctl({"fetch", "236", "--out", path}, &out), 0) << out;
  EXPECT_EQ(out, "word0=1234\nword1=0\nlength=23606\n");
  std::string image = read_file(path);
  ASSERT_EQ(image.size(), 23606u);
  for (size_t i = 0; i < image.size(); ++i) {
    // The pattern is cut to a byte: index 251 holds 1757 + 1 = 1758, which is 222. The i / 251
    // term stops it from repeating every 256 bytes (index 0 holds 0, index 256 holds 1), so chunks
    // that are swapped or repeated stand out.
    ASSERT_EQ(static_cast<uint8_t>(image[i]), static_cast<uint8_t>(i * 7 + i / 251)) << i;
  }
  // An output the driver states no length for is empty.
  ASSERT_EQ(fpctl({"fetch", "237", "--out", path}, &out), 0) << out;
  EXPECT_TRUE(has_line(out, "length=0")) << out;
  // The path still holds the 23606 bytes of the previous fetch, so an empty result must truncate
  // the file and not leave it alone.
  EXPECT_EQ(read_file(path), "");
  // A command without chunks.
  EXPECT_EQ(fpctl({"fetch", "253", "--out", path}, &out), 1);
}

TEST(FpctlTool, TokenSignsAndChecks) {
  TempDir dir;
  ASSERT_TRUE(testing_support::write_file(dir / "key", "a password service key"));
  std::map<std::string, std::string> env = {{"DEVICE_KEYMASTER_KEY", dir / "key"}};
  std::string token_path = dir / "token.bin";
  std::string out;
  ASSERT_EQ(testing_support::run({FPCTL_PROGRAM, "token", "--challenge", "0x1234", "--user-id", "99", "--out",
                                  token_path},
                                 env, &out),
            0)
      << out;
  std::string token = read_file(token_path);
  ASSERT_EQ(token.size(), 69u);
  // The output begins with the token in hex, two digits for each of the 69 bytes, hence 138
  // characters.
  EXPECT_EQ(out.substr(0, 138), [&] {
    std::string hex;
    char b[3];
    for (unsigned char c : token) {
      snprintf(b, sizeof(b), "%02x", c);
      hex += b;
    }
    return hex;
  }());
  EXPECT_EQ(token[0], 0);
  // Challenge and user id are stored lowest byte first: 0x1234 as 34 12, and 99 as 63. The four
  // bytes at offset 25 are the other way round, with the 1 last.
  EXPECT_EQ(token.substr(1, 8), std::string("\x34\x12\0\0\0\0\0\0", 8));
  EXPECT_EQ(token.substr(9, 8), std::string("\x63\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(token.substr(25, 4), std::string("\0\0\0\x01", 4));

  EXPECT_EQ(testing_support::run({FPCTL_PROGRAM, "check-token", token_path}, env, &out), 0) << out;
  EXPECT_NE(out.find("challenge=4660\nuser_id=99\n"), std::string::npos) << out;
  EXPECT_NE(out.find("mac=ok\n"), std::string::npos) << out;
  // The MAC is the last 32 bytes, 37 to 68. The offsets take the first and last byte in front of
  // it and its own first and last byte, so one changed bit is caught at either end of both parts.
  for (size_t at : {size_t(0), size_t(36), size_t(37), size_t(68)}) {
    std::string bad = token;
    bad[at] = static_cast<char>(bad[at] ^ 0x10);
    ASSERT_TRUE(testing_support::write_file(dir / "bad.bin", bad));
    EXPECT_EQ(testing_support::run({FPCTL_PROGRAM, "check-token", dir / "bad.bin"}, env, &out), 1) << at;
  }
  // Another key, no key, or a file of another size: no.
  ASSERT_TRUE(testing_support::write_file(dir / "other", "another key"));
  EXPECT_EQ(testing_support::run({FPCTL_PROGRAM, "check-token", token_path}, {{"DEVICE_KEYMASTER_KEY", dir / "other"}},
                                 &out),
            1);
  // The key is removed from the test process as well as left out of the map, so neither place can
  // supply one to the two runs below.
  testing_support::ScopedEnv no_key("DEVICE_KEYMASTER_KEY", nullptr);
  EXPECT_EQ(testing_support::run({FPCTL_PROGRAM, "check-token", token_path}, {}, &out), 1);
  EXPECT_EQ(testing_support::run({FPCTL_PROGRAM, "token", "--challenge", "1", "--user-id", "2"}, {}, &out), 1);
  ASSERT_TRUE(testing_support::write_file(dir / "short.bin", token.substr(0, 68)));
  // A file of the wrong size is answered with the usage status 64, unlike the 1 of a token that
  // was checked and failed.
  EXPECT_EQ(testing_support::run({FPCTL_PROGRAM, "check-token", dir / "short.bin"}, env, &out), 64);
}

TEST(FpctlTool, ExitStatusAndUsage) {
  // A fresh prefix that no server uses, so any attempt to connect fails with status 2. It must be
  // set before the next line, which copies it into the children's environment.
  testing_support::ScopedEnv prefix("DEVICE_SOCKET_PREFIX", tee_testing::unique_socket_prefix("fpctl_none"));
  std::map<std::string, std::string> env = {{"DEVICE_SOCKET_PREFIX", getenv("DEVICE_SOCKET_PREFIX")}};
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // With no server there, 64 also shows that fpctl rejects bad arguments before it tries to
  // connect; a later check would give 2 instead.
  const Case cases[] = {
      {{"send", "200"}, 2},  // nothing serves the port
      {{}, 64},
      {{"bogus"}, 64},
      {{"send"}, 64},
      {{"send", "x"}, 64},
      {{"send", "200", "--len"}, 64},
      {{"send", "200", "--fill", "256"}, 64},
      {{"send", "200", "--len", "8", "--word", "1=5"}, 64},  // word 1 is bytes 8 to 11
      {{"send", "200", "--word", "3"}, 64},
      {{"send", "200", "--colour", "red"}, 64},
      {{"init"}, 2},  // nothing serves the port
      {{"init", "--group"}, 64},
      {{"init", "--group", "x"}, 64},
      {{"group", "--colour", "red"}, 64},
      {{"config", "--ck-period", "1", "--ck-period", "2"}, 64},
      {{"config", "--detect-level", "256"}, 64},
      {{"challenge", "--now", "1"}, 64},
      {{"token"}, 64},
      {{"token", "--challenge", "1"}, 64},
      {{"token", "--challenge", "x", "--user-id", "1"}, 64},
      {{"enroll-start"}, 64},
      {{"enroll-start", "--token", "t", "--challenge", "1"}, 64},
      {{"check-token"}, 64},
      {{"check-token", "a", "b"}, 64},
      {{"fetch"}, 64},
      {{"fetch", "236"}, 64},
      {{"fetch", "236", "--out", "/dev/null"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {FPCTL_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    // back() on an empty vector is undefined, and one row has no arguments, hence the test before
    // it.
    EXPECT_EQ(testing_support::run(argv, env, &out), c.status) << (c.args.empty() ? "" : c.args.back());
  }
}

}  // namespace
