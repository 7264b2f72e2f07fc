// fpsim run as a program: the chip layer of this process reaches it over
// the fingerprint device socket, the test drives it over its control socket.
#include <cutils/sockets.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tee/reset.h>
#include <unistd.h>

#include <optional>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/service/fp_porting.h"
#include "fingerprint/sim/fpsim_control.h"
#include "fingerprint/synthetic/synthetic_finger.h"
#include "fingerprint/tests/tee_console_fixture.h"
#include "platform/tee/testing/tee_testing.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::read_file;

class FpsimProgramTest : public TeeConsoleTest {
 protected:
  void TearDown() override {
    TeeConsoleTest::TearDown();
    if (fpsim_.running()) fpsim_.stop();
  }

  void start(const std::string& model) {
    ASSERT_TRUE(fpsim_.start({FPSIM_PROGRAM, "--model", model, "--log", log_path()},
                             {{"DEVICE_SOCKET_PREFIX", prefix_}}));
    ASSERT_TRUE(testing_support::wait_until([] { return fpsim::control("help"); }));
  }

  std::string log_path() const { return dir_ / "fpsim.log"; }
  std::string log() const { return read_file(log_path()); }
  bool log_has(const std::string& text) const {
    return testing_support::wait_until([&] { return log().find(text) != std::string::npos; });
  }
  size_t log_count(const std::string& text) const {
    std::string all = log();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  testing_support::TempDir dir_;
  std::string prefix_ = tee_testing::unique_socket_prefix("fpsim");
  testing_support::ScopedEnv prefix_env_{"DEVICE_SOCKET_PREFIX", prefix_};
  testing_support::Process fpsim_;
};

TEST_F(FpsimProgramTest, ProductIdOverTheDeviceSocket) {
  start("brine");
  EXPECT_EQ(sensor_read_product_id(), FP_PRODUCT_ID_BRINE);
  ASSERT_TRUE(log_has("spi command 0x8c\n"));
  EXPECT_EQ(log_count("spi command 0x8c\n"), 1u);
  EXPECT_EQ(log_count("spi exchange reg=4 "), 2u);
  EXPECT_EQ(log_count("spi exchange reg=4 sent=0x52 was=0x52 now=0x52 read-back\n"), 1u);

  ASSERT_TRUE(fpsim::control("model wisp"));
  EXPECT_EQ(sensor_read_product_id(), FP_PRODUCT_ID_WISP);
}

TEST_F(FpsimProgramTest, ControlCommands) {
  start("tansy");
  EXPECT_EQ(sensor_read_product_id(), FP_PRODUCT_ID_TANSY);
  std::vector<std::string> lines;
  ASSERT_TRUE(fpsim::control("trace", &lines));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "0 command 0x8c");

  // Reports of the device requests.
  match_result_record match{};
  match.template_id = 0x01020304;
  EXPECT_EQ(tee_report_match(&match), 0);
  lines.clear();
  ASSERT_TRUE(testing_support::wait_until([&] {
    lines.clear();
    return fpsim::control("report 5", &lines);
  }));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 8), "04030201");
  EXPECT_EQ(lines[0].size(), 2 * sizeof(match));

  // Settings and faults reach the sensor.
  ASSERT_TRUE(fpsim::control("variant 0x44"));
  EXPECT_EQ(sensor_check_variant(), 0);
  ASSERT_TRUE(fpsim::control("fault readback 4"));
  EXPECT_EQ(sensor_read_product_id(), 0);
  ASSERT_TRUE(fpsim::control("fault clear"));
  EXPECT_EQ(sensor_read_product_id(), FP_PRODUCT_ID_TANSY);

  std::string error;
  EXPECT_FALSE(fpsim::control("fault melt", nullptr, &error));
  EXPECT_EQ(error, "unknown fault: melt");
  EXPECT_TRUE(log_has("control fault melt\n"));
}

// A name with a blank, in double quotes on the control socket: the image is
// read whole and fits the sensor (its OK); unquoted, the line splits there.
TEST_F(FpsimProgramTest, PlacesAQuotedNameWithABlank) {
  start("brine");
  const std::string image = dir_ / "my finger.pgm";
  ASSERT_TRUE(testing_support::write_file(image, "P5\n64 64\n255\n" + std::string(64 * 64, '\x80')));
  std::string error;
  EXPECT_FALSE(fpsim::control("place " + image, nullptr, &error));
  EXPECT_NE(error.find(dir_ / "my: "), std::string::npos) << error;
  ASSERT_TRUE(fpsim::control("place \"" + image + "\"", nullptr, &error)) << error;
  EXPECT_TRUE(log_has("control place \"" + image + "\"\n"));
}

TEST_F(FpsimProgramTest, BadClientsDoNotStopIt) {
  start("brine");
  // An endless line.
  int fd = socket_local_client(fpsim::kControlSocket, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  ASSERT_GE(fd, 0);
  std::string junk(10000, 'x');
  ASSERT_EQ(send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
  char reply[64] = {};
  ssize_t n = recv(fd, reply, sizeof(reply) - 1, 0);
  EXPECT_GT(n, 0);
  EXPECT_STREQ(reply, "ERROR line too long\n");
  close(fd);

  // A client that sends commands and never reads the replies: dropped, the
  // next one served.
  fd = socket_local_client(fpsim::kControlSocket, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  ASSERT_GE(fd, 0);
  std::string helps;
  for (int i = 0; i < 100; ++i) helps += "help\n";
  for (int i = 0; i < 2000; ++i) {
    if (send(fd, helps.data(), helps.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
  }
  EXPECT_TRUE(fpsim::control("help"));
  close(fd);

  // A datagram that is no device request, and one that breaks off.
  int dev = socket_local_client(teeos::FP_DEVICE_SOCKET, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
  ASSERT_GE(dev, 0);
  const uint8_t garbage[] = {0, 0, 0, 0, 1, 2};
  ASSERT_EQ(send(dev, garbage, sizeof(garbage), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(garbage)));
  close(dev);

  EXPECT_EQ(sensor_read_product_id(), FP_PRODUCT_ID_BRINE);
  EXPECT_TRUE(fpsim_.running());
  int status = fpsim_.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(log().find("fpsim: stopped"), std::string::npos);
}

// A FIFO at a master's name in the cache holds no master: fpsim neither
// waits on it nor stops serving. That touch is made without the cache,
// which is said once however often the finger comes; the cache still keeps
// the other fingers' masters, and SIGTERM still ends the simulator.
TEST_F(FpsimProgramTest, AFifoAtACacheEntryIsPassedOver) {
  const std::string cache = dir_ / "cache";
  ASSERT_TRUE(testing_support::make_dirs(cache));
  auto master = [&](int finger) {
    return cache + "/master-" + std::to_string(finger) + "-" +
           fpsynth::class_name(fpsynth::class_of_finger(static_cast<uint64_t>(finger))) + ".bin";
  };
  const std::string entry = master(3);
  ASSERT_EQ(mkfifo(entry.c_str(), 0644), 0);
  ASSERT_TRUE(fpsim_.start({FPSIM_PROGRAM, "--model", "brine", "--log", log_path()},
                           {{"DEVICE_SOCKET_PREFIX", prefix_}, {"FP_SYNTH_CACHE", cache}}, "", dir_ / "err"));
  ASSERT_TRUE(testing_support::wait_until([] { return fpsim::control("help"); }));
  std::string error;
  for (const char* touch : {"finger 3 0", "finger 5 0", "finger 3 1"}) {
    SCOPED_TRACE(touch);
    EXPECT_TRUE(fpsim::control(touch, nullptr, &error)) << error;
    EXPECT_TRUE(fpsim::control("lift", nullptr, &error)) << error;
  }
  // A touch is answered once it is made, its master cached by then.
  struct stat st;
  ASSERT_EQ(lstat(master(5).c_str(), &st), 0) << "the other finger's master is not cached";
  EXPECT_TRUE(S_ISREG(st.st_mode));
  const int status = fpsim_.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(dir_ / "err"),
            "fpsim: FP_SYNTH_CACHE " + cache + ": " + entry + ": not a regular file; going on without that entry\n");
  ASSERT_EQ(lstat(entry.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// fpsim's log never holds it: with a FIFO that no reader has open as its
// log it serves at once (the lines dropped until a reader comes), and a
// reader that left or a full disk cost lines, not answers. Each loss is
// said once on its standard error, and a FIFO's next reader gets the lines
// from its open on.
TEST_F(FpsimProgramTest, ServesAtOnceWhateverItsLogCannotTake) {
  struct Case {
    const char* what;
    const char* log;   // the FIFO when null
    bool reader_first;  // the FIFO has a reader before fpsim starts, which leaves after its first line
    std::string why;
  };
  const Case cases[] = {
      {"a FIFO no reader has open", nullptr, false, "no reader has it open; log lines are dropped until one does"},
      {"a FIFO whose reader left", nullptr, true, "its reader left; log lines are dropped"},
      {"a full device", "/dev/full", false, "cannot write the log: No space left on device; log lines are dropped"},
  };
  const std::string fifo = dir_ / "log.fifo";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = c.log ? c.log : fifo;
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = c.reader_first ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    ASSERT_EQ(reader >= 0, c.reader_first);
    std::string heard;
    auto hears = [&](const std::string& line) { return testing_support::hear(reader, &heard, line); };
    const std::string err = dir_ / "fpsim.err";
    unlink(err.c_str());
    ASSERT_TRUE(fpsim_.start({FPSIM_PROGRAM, "--model", "brine", "--log", log}, {{"DEVICE_SOCKET_PREFIX", prefix_}},
                             "", err));
    ASSERT_TRUE(testing_support::wait_until([] { return fpsim::control("help"); }));
    if (reader >= 0) {
      EXPECT_TRUE(hears("fpsim: model brine\n")) << heard;
      close(reader);
    }
    EXPECT_TRUE(fpsim::control("help"));
    EXPECT_TRUE(fpsim::control("help"));
    EXPECT_EQ(read_file(err), "fpsim: " + log + ": " + c.why + "\n");
    if (!c.log) {
      reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
      EXPECT_TRUE(fpsim::control("model wisp"));
      EXPECT_TRUE(hears("control model wisp\n")) << heard;
      close(reader);
    }
    fpsim_.stop();
  }
}

TEST(FpsimProgram, RefusesUnknownOptions) {
  EXPECT_EQ(testing_support::run({FPSIM_PROGRAM, "--model", "granite"}), 2);
  EXPECT_EQ(testing_support::run({FPSIM_PROGRAM, "--frobnicate"}), 2);
  std::string out;
  EXPECT_EQ(testing_support::run({FPSIM_PROGRAM, "--help"}, {}, &out), 0);
  EXPECT_NE(out.find("usage: fpsim"), std::string::npos);
}

}  // namespace
