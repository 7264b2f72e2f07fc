// Channel sets and forwarding threads on fixture F, in this process.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eng_link/chnl.h"
#include "eng_link/dev.h"
#include "eng_link/module_mgr.h"
#include "eng_link/tests/fake_port_sys.h"
#include "eng_link/tests/port_harness.h"
#include "platform/log_capture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::wait_until;
using tolvd_test::B;
using tolvd_test::count_fds_on;
using tolvd_test::DeviceRoot;
using tolvd_test::Fixture;
using tolvd_test::hex;
using tolvd_test::read_exact;
using testing_support::ScopedEnv;
using tolvd_test::write_all;

// Counts one entry per thread of this process. That takes in threads the test did not start, so
// compare it with an earlier count, not with a fixed number.
int thread_count() { return static_cast<int>(testing_support::list_dir("/proc/self/task").size()); }

// The order of the members matters: env needs root's path, and chnls is given pointers to threads,
// devs and mods, so it is declared last and destroyed first.
class ChnlTest : public ::testing::Test {
 protected:
  DeviceRoot root;
  ScopedEnv env{"DEVICE_ROOT", root.path()};
  platform::LogCapture log;
  CModuleMgr mods{"/vendor/lib/npidevice"};
  CDevMgr devs{tolvd_test::fast_timing()};
  CChnlThreadMgr threads;
  CChnlMgr chnls{&threads, &devs, &mods};

  // Devices are loaded before channels, whose lines name them. A failed ASSERT here leaves start
  // but not the calling test, which then goes on with an unfinished set-up.
  void start(const Fixture& f) {
    f.build(root);
    ASSERT_EQ(devs.load("/vendor/etc/tolvd/dev"), 0);
    ASSERT_EQ(chnls.load("/vendor/etc/tolvd/chnl"), 0);
    devs.activeMode("normal");
    chnls.run("normal");
  }
  // Gives null when no thread has exactly that name. The way back of diag_cp is a thread of its
  // own, diag_cp-R.
  CChnlThread* thread(const char* name) {
    for (CChnlThread* t : threads.threads()) {
      if (std::string(t->getName()) == name) return t;
    }
    return nullptr;
  }
  CPort* port(const char* dev, const char* name) { return devs.find(dev)->find(name); }
  // The forwarding threads start in their own time, so a test waits for the port's reader before
  // it counts on it.
  bool reading(const char* dev, const char* name) {
    return wait_until([&] { return port(dev, name)->isReading(); });
  }
  std::vector<std::string> names() {
    std::vector<std::string> n;
    for (CChnlThread* t : threads.threads()) n.push_back(t->getName());
    return n;
  }
};

TEST_F(ChnlTest, ActEnableAndDataTypeDecideWhatRuns) {
  Fixture f;
  f.channels = {
      "s1 pc COM_CP_DIAG cp COM_DIAG S DATA_DIAG 1 1",
      "e0 cp COM_LOG pc COM_LOG F DATA_LOG 0 0",
      "mix cp COM_AGDSP pc COM_AGDSP S DATA_AGDSP_MIX 1 1",
  };
  start(f);
  // An S channel gives one thread, an F channel a second one for the way back, named with -R. e0
  // has its threads too although its line ends in 0 0; they are just not started.
  EXPECT_EQ(names(), (std::vector<std::string>{"s1", "e0", "e0-R", "mix"}));
  EXPECT_TRUE(thread("s1")->isRunning());
  EXPECT_TRUE(reading("pc", "COM_CP_DIAG"));
  EXPECT_FALSE(thread("e0")->isRunning());
  EXPECT_FALSE(thread("e0-R")->isRunning());
  // mix may still run for a moment after start, so its end is waited for, where e0 can be checked
  // at once.
  EXPECT_TRUE(wait_until([&] { return !thread("mix")->isRunning(); }));
  // A disabled channel stays off when its device comes back.
  chnls.resetWithDevName("cp", true);
  EXPECT_FALSE(thread("e0")->isRunning());
}

TEST_F(ChnlTest, BadLinesAreLeftOutAndTheRestRuns) {
  Fixture f;
  f.channels = {
      "nope pc COM_CP_DIAG cp COM_NOPE F DATA_DIAG 1 1",
      "nodev pc COM_CP_DIAG gps COM_DIAG F DATA_DIAG 1 1",
      "bact cp COM_LOG pc COM_LOG B DATA_LOG 1 0",
      "diag_cp pc COM_CP_DIAG cp COM_DIAG F DATA_DIAG 1 1",
  };
  start(f);
  EXPECT_TRUE(log.contains("normal invalid port: COM_NOPE"));
  EXPECT_TRUE(log.contains("normal thread: nope fail!"));
  EXPECT_TRUE(log.contains("normal invalid dev: gps"));
  EXPECT_TRUE(log.contains("normal invalid act"));
  // The B line is reported by its act alone, without the thread failure line that nope gets.
  EXPECT_FALSE(log.contains("thread: bact fail!"));
  EXPECT_EQ(names(), (std::vector<std::string>{"diag_cp", "diag_cp-R"}));
  EXPECT_TRUE(reading("pc", "COM_CP_DIAG"));
  EXPECT_TRUE(reading("cp", "COM_DIAG"));
}

TEST_F(ChnlTest, UnknownBootModeRunsNothing) {
  Fixture f;
  f.build(root);
  ASSERT_EQ(devs.load("/vendor/etc/tolvd/dev"), 0);
  ASSERT_EQ(chnls.load("/vendor/etc/tolvd/chnl"), 0);
  chnls.run("cali");
  EXPECT_TRUE(log.contains("CChnlMgr can't find bootmode = cali"));
  EXPECT_TRUE(threads.threads().empty());
  // A disabled set starts nothing either.
  chnls.enable("NORMAL", false);
  devs.activeMode("normal");
  chnls.run("normal");
  EXPECT_TRUE(threads.threads().empty());
  // This line shows that the set was found and turned down as disabled: the NORMAL given to enable
  // matched normal regardless of case.
  EXPECT_TRUE(log.contains("normal enable is false."));
}

TEST_F(ChnlTest, SharedSourceGivesOneReaderWithTwoDestinations) {
  start(Fixture().withDiagWcn().onlyChannels({"diag_cp", "diag_wcn"}));
  // There is no diag_wcn thread: both channels read the same PC port, and two readers would take
  // bytes from each other. The second channel's port is added to the first thread's destinations
  // instead.
  EXPECT_EQ(names(), (std::vector<std::string>{"diag_cp", "diag_cp-R", "diag_wcn-R"}));
  std::vector<CPort*> dsts = thread("diag_cp")->dstPorts();
  ASSERT_EQ(dsts.size(), 2u);
  EXPECT_STREQ(dsts[0]->TAG(), "[cp: COM_DIAG]");
  EXPECT_STREQ(dsts[1]->TAG(), "[wcn: COM_WCN_DIAG]");
  EXPECT_EQ(thread("diag_cp")->processing(), 1);
  EXPECT_EQ(thread("diag_wcn-R")->processing(), 0);
  EXPECT_EQ(thread("diag_wcn-R")->dataType(), DATA_WCN_DIAG);
  EXPECT_TRUE(log.contains("normal diag_cp: add dest port"));
}

TEST_F(ChnlTest, EnableChnlReachesOneDirectionByName) {
  start(Fixture());
  ASSERT_TRUE(reading("pc", "COM_CP_DIAG"));
  ASSERT_TRUE(reading("cp", "COM_DIAG"));
  // The name is matched ignoring case but as a whole, so DIAG_CP stops diag_cp and leaves
  // diag_cp-R running.
  threads.enableChnl("DIAG_CP", false);
  EXPECT_TRUE(wait_until([&] { return !thread("diag_cp")->isRunning(); }));
  EXPECT_TRUE(thread("diag_cp-R")->isRunning());
  // The reverse direction still forwards.
  ASSERT_TRUE(write_all(root.master("CP_DIAG"), "ping"));
  EXPECT_EQ(read_exact(root.master("PC_DIAG"), 4), "ping");

  threads.enableChnl("diag_cp", true);
  ASSERT_TRUE(wait_until([&] { return port("pc", "COM_CP_DIAG")->isReading(); }));
  // A whole frame by the rules of find_frame: the length field 08 00 gives 8, and 8 bytes lie
  // between the flags.
  std::string frame = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x7E});
  ASSERT_TRUE(write_all(root.master("PC_DIAG"), frame));
  EXPECT_EQ(hex(read_exact(root.master("CP_DIAG"), frame.size())), hex(frame));
}

TEST_F(ChnlTest, DeviceSwitchedOffLetsGoOfItsPorts) {
  start(Fixture());
  const auto& cpLog = root.pty("CP_LOG");
  ASSERT_TRUE(reading("cp", "COM_LOG"));
  // The test process itself holds the slave side open, so that descriptor is left out and the
  // count is the port's own.
  EXPECT_EQ(count_fds_on(cpLog.slave_name, {cpLog.slave}), 1);

  chnls.resetWithDevName("cp", false);
  EXPECT_TRUE(wait_until([&] { return count_fds_on(cpLog.slave_name, {cpLog.slave}) == 0; }));
  EXPECT_TRUE(wait_until([&] { return !thread("log_cp")->isRunning(); }));
  // Both start false, so the checks below pass only if getEnable has set them. The AT port of cp
  // stays on while its log and diagnostic ports go off.
  bool rd = false, wr = false;
  port("cp", "COM_AT")->getEnable(&rd, &wr);
  EXPECT_TRUE(rd);
  EXPECT_TRUE(wr);
  EXPECT_FALSE(port("cp", "COM_LOG")->readEnabled());
  EXPECT_FALSE(port("cp", "COM_DIAG")->writeEnabled());

  chnls.resetWithDevName("cp", true);
  ASSERT_TRUE(reading("cp", "COM_LOG"));
  EXPECT_TRUE(thread("log_cp")->isRunning());
  EXPECT_TRUE(thread("diag_cp-R")->isRunning());
  EXPECT_TRUE(thread("agdsp")->isRunning());
  ASSERT_TRUE(write_all(root.master("CP_LOG"), "after"));
  EXPECT_EQ(read_exact(root.master("PC_LOG"), 5), "after");
}

TEST_F(ChnlTest, DeviceSwitchedOnWhileItsTransfersEndKeepsItsChannels) {
  start(Fixture());
  ASSERT_TRUE(reading("cp", "COM_LOG"));
  ASSERT_TRUE(reading("cp", "COM_DIAG"));
  // On again before the transfers that the switch-off ends have ended.
  for (int i = 0; i < 5; ++i) {
    chnls.resetWithDevName("cp", false);
    chnls.resetWithDevName("cp", true);
  }
  // A switch-off that took effect late, after the last switch-on, would leave a channel dead, and
  // these bytes would not arrive.
  ASSERT_TRUE(write_all(root.master("CP_LOG"), "after"));
  EXPECT_EQ(read_exact(root.master("PC_LOG"), 5), "after");
  std::string frame = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x7E});
  ASSERT_TRUE(write_all(root.master("CP_DIAG"), frame));
  EXPECT_EQ(hex(read_exact(root.master("PC_DIAG"), frame.size())), hex(frame));
  EXPECT_TRUE(thread("agdsp")->isRunning());
}

TEST_F(ChnlTest, StopAndStartCyclesLeaveNoThreadsBehind) {
  start(Fixture().onlyChannels({"diag_cp"}));
  ASSERT_TRUE(reading("pc", "COM_CP_DIAG"));
  ASSERT_TRUE(reading("cp", "COM_DIAG"));
  // Taken once both readers are up, so the two forwarding threads are part of the count.
  int before = thread_count();
  for (int i = 0; i < 10; ++i) {
    threads.enableChnl("diag_cp", false);
    ASSERT_TRUE(wait_until([&] { return !thread("diag_cp")->isRunning(); }));
    threads.enableChnl("diag_cp", true);
    threads.enableChnl("diag_cp", true);  // a second start while running is no second reader
    ASSERT_TRUE(wait_until([&] { return port("pc", "COM_CP_DIAG")->isReading(); }));
  }
  // A stopped thread may stay listed for a moment after isRunning turns false, so the count is
  // given time. The check after it prints both numbers if they differ.
  EXPECT_TRUE(wait_until([&] { return thread_count() == before; }));
  EXPECT_EQ(thread_count(), before);
  std::string frame = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x7E});
  ASSERT_TRUE(write_all(root.master("PC_DIAG"), frame));
  EXPECT_EQ(hex(read_exact(root.master("CP_DIAG"), frame.size())), hex(frame));
}

}  // namespace
