// halsim's access-point and power sides between real processes: a service
// manager, "halsim serve", and halsim's client commands as a shell runs them.
#include <gtest/gtest.h>
#include <ctype.h>
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <vendor/tulk/hardware/power/4.0/IPower.h>
#include <vendor/tulk/hardware/wifi/hostapd/1.1/IHostapd.h>

#include "platform/hidl/testing/hidl_processes.h"
#include "platform/testing/test_support.h"

using namespace std::chrono_literals;

namespace {

class HalsimSides : public hidl_testing::HidlProcesses {
 protected:
  void SetUp() override {
    HidlProcesses::SetUp();
    ASSERT_TRUE(server_.start({HALSIM, "serve", "--log", log()}, {}, "", dir_ / "serve.stderr"));
    ASSERT_TRUE(testing_support::wait_until([] {
      return vendor::tulk::hardware::wifi::hostapd::V1_1::IHostapd::tryGetService() != nullptr &&
             vendor::tulk::hardware::power::V4_0::IPower::tryGetService() != nullptr;
    }));
  }

  std::string log() const { return dir_ / "serve.log"; }

  // The log's lines that begin with the prefix, once there are n of them.
  std::vector<std::string> logged(const std::string& prefix, size_t n) {
    std::vector<std::string> out;
    testing_support::wait_until([&] {
      out.clear();
      std::string text = testing_support::read_file(log());
      for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        if (text.compare(at, prefix.size(), prefix) == 0) out.push_back(text.substr(at, end - at));
      }
      return out.size() >= n;
    });
    return out;
  }

  int halsim(const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv = {HALSIM};
    argv.insert(argv.end(), args.begin(), args.end());
    out->clear();
    return testing_support::run(argv, {}, out);
  }

  testing_support::Process server_;
};

TEST_F(HalsimSides, HostapdCommandsAnswerAndTheirEventsReachAListener) {
  testing_support::Process listener;
  std::string heard = dir_ / "listener.out";
  ASSERT_TRUE(listener.start({HALSIM, "hostapd", "listen", "3", "--timeout", "60"}, {}, heard));
  ASSERT_TRUE(testing_support::wait_until([&] { return testing_support::read_file(heard) == "status 0 \"\"\n"; }));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"hostapd", "add-ap-ex", "wlan1", "demo", "0102030405060708"}, "status 0 \"\"\n"},
      {{"hostapd", "bool", "wlan0", "true"}, "value true\n"},
      {{"hostapd", "int", "wlan0", "4294967295"}, "value 4294967295\n"},
      {{"hostapd", "string", "wlan1", "ping"}, "value \"wlan1:ping\"\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(halsim(c.args, &out), 0) << c.args[1];
    EXPECT_EQ(out, c.out) << c.args[1];
  }
  int status = listener.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing_support::read_file(heard),
            "status 0 \"\"\nevent \"wlan0 true\"\nevent \"wlan0 4294967295\"\nevent \"wlan1 ping\"\n");
  EXPECT_EQ(logged("IHostapd.", 5),
            (std::vector<std::string>{"IHostapd.registerCallbackEx remote",
                                      "IHostapd.addAccessPointEx_1_1 \"wlan1\" ssid=\"demo\" ext=0102030405060708",
                                      "IHostapd.doHostapdBooleanCommand \"wlan0\" \"true\"",
                                      "IHostapd.doHostapdIntCommand \"wlan0\" \"4294967295\"",
                                      "IHostapd.doHostapdStringCommand \"wlan1\" \"ping\""}));
}

TEST_F(HalsimSides, PowerHintsAreLoggedInOrderWithTheirReferences) {
  std::string out;
  EXPECT_EQ(halsim({"power", "scene-id", "-7"}, &out), 0);
  EXPECT_EQ(out, "value -7\n");
  EXPECT_EQ(halsim({"power", "scene-id", "game"}, &out), 0);
  EXPECT_EQ(out, "value -1\n");
  const std::vector<std::vector<std::string>> hints = {
      {"power", "control", "1", "2", "3"},
      {"power", "acquire-id", "--null", "s", "3"},
      {"power", "acquire-name", "game", "high"},
      {"power", "release-name", "--null", "game"},
      {"power", "release-id", "3"},
      // A name is the service's text, one that begins with '-' as well.
      {"power", "acquire-name", "-game", "-high"},
  };
  for (const auto& args : hints) {
    EXPECT_EQ(halsim(args, &out), 0) << args[1];
    EXPECT_EQ(out, "") << args[1];
  }
  EXPECT_EQ(logged("IPower.", 10),
            (std::vector<std::string>{"IPower.getSceneIdByName \"-7\"", "IPower.getSceneIdByName \"game\"",
                                      "IPower.controlPowerHint 1", "IPower.controlPowerHint 2",
                                      "IPower.controlPowerHint 3", "IPower.acquirePowerHintBySceneId null \"s\" 3",
                                      "IPower.acquirePowerHintBySceneName remote \"game\" \"high\"",
                                      "IPower.releasePowerHintBySceneName null \"game\"",
                                      "IPower.releasePowerHintBySceneId remote 3",
                                      "IPower.acquirePowerHintBySceneName remote \"-game\" \"-high\""}));
}

// A service that stops reading while a client sends it 2000 hints (here
// stopped, for less than a call's 5 s and for more): either the client's
// connection took them all and it ended 0, and the service ran them all in
// order, or it ended 1 saying how many the connection took, and the service
// ran exactly those, in order. Past the 5 s of a call it must be the second:
// the connection holds some hundreds of hints, so a service stopped before
// it read most of them leaves a hint waiting, whose call ends at its
// deadline (a client that waited out the pause would end 0).
TEST_F(HalsimSides, HintsToAPausedServiceAllArriveOrTheClientSaysHowManyWent) {
  struct Case {
    const char* pause;
    std::chrono::milliseconds length;
  };
  const Case cases[] = {{"shorter than a call's wait", 3000ms}, {"longer than a call's wait", 8000ms}};
  constexpr int kHints = 2000;
  const std::string hint = "IPower.controlPowerHint ";
  int first = 1;  // each case sends numbers of its own
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pause);
    std::vector<std::string> argv = {HALSIM, "power", "control"};
    for (int i = 0; i < kHints; ++i) argv.push_back(std::to_string(first + i));
    // The numbers of the case's hints the service ran, in the order it ran them.
    auto ran = [&] {
      std::vector<int> out;
      for (const std::string& line : logged(hint, 0)) {
        const int n = std::stoi(line.substr(hint.size()));
        if (n >= first && n < first + kHints) out.push_back(n);
      }
      return out;
    };
    testing_support::Process client;
    const std::string err = dir_ / ("client." + std::to_string(first) + ".err");
    ASSERT_TRUE(client.start(argv, {}, "", err));
    // Stopped as soon as its first hint has run, the rest on their way. The
    // wait's own cap is the check that it comes at all.
    const auto patience = std::chrono::steady_clock::now() + testing_support::kPatience;
    while (ran().empty() && std::chrono::steady_clock::now() < patience) std::this_thread::sleep_for(1ms);
    size_t before = 0;
    {
      hidl_testing::Stopped stopped(server_.pid());
      before = ran().size();
      std::this_thread::sleep_for(c.length);  // the pause under test
    }
    if (before == kHints) GTEST_SKIP() << "the client sent all its hints before the service could be stopped";
    const int status = client.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    const std::string said = testing_support::read_file(err);
    // The service ran so few before it stopped that the rest cannot all
    // have fit in its connection: it read at most 256 more than it ran.
    const bool mustWait = c.length > 5000ms && before <= kHints / 4;
    int sent = kHints;
    if (WEXITSTATUS(status) != 0) {
      EXPECT_EQ(WEXITSTATUS(status), 1);
      const std::string head = "halsim: power control: ";
      const size_t at = said.find(head);
      sent = at == std::string::npos ? -1 : std::atoi(said.c_str() + at + head.size());
      EXPECT_EQ(said, head + std::to_string(sent) +
                          " of 2000 hints taken by the service's connection; the service did not answer within 5 s\n");
    } else {
      EXPECT_FALSE(mustWait) << "the client waited out a pause longer than its deadline";
      EXPECT_EQ(said, "");
    }
    // What a later call finds logged: what the client's hints left is long run.
    std::string out;
    ASSERT_EQ(halsim({"power", "scene-id", std::to_string(first)}, &out), 0);
    logged("IPower.getSceneIdByName \"" + std::to_string(first) + "\"", 1);
    std::vector<int> want;
    for (int i = 0; i < sent; ++i) want.push_back(first + i);
    EXPECT_EQ(ran(), want) << "stopped after " << before << " hints";
    first += kHints;
    if (c.length > 5000ms && !mustWait) {
      GTEST_SKIP() << "the service ran " << before << " hints before it stopped: the rest may all have fit in "
                   << "its connection, and the client need not have waited past its deadline";
    }
  }
}

// Whether the process waits in poll: a client whose service's connection is
// full waits so for the service to read.
bool waitsInPoll(pid_t pid) {
  const std::string call = testing_support::read_file("/proc/" + std::to_string(pid) + "/syscall");
  const int number = call.empty() || !isdigit(static_cast<unsigned char>(call[0])) ? -1 : std::atoi(call.c_str());
  return number == SYS_poll || number == SYS_ppoll;
}

// The threads of the process, its first aside, that do not block SIGTERM
// and SIGINT ("TID: SigBlk ..."), any of which may take a signal sent to it.
std::vector<std::string> threadsTakingStopSignals(pid_t pid) {
  std::vector<std::string> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return {"cannot list " + tasks};
  const uint64_t stops = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == pid) continue;
    const std::string status = testing_support::read_file(tasks + "/" + e->d_name + "/status");
    if (status.empty()) continue;  // it ended meanwhile
    const size_t at = status.find("SigBlk:");
    const std::string line = at == std::string::npos ? "no mask" : status.substr(at, status.find('\n', at) - at);
    const uint64_t blocked = at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 7, nullptr, 16);
    if ((blocked & stops) != stops) out.push_back(std::string(e->d_name) + ": " + line);
  }
  closedir(dir);
  return out;
}

// SIGTERM to serve while a client's burst of hints fills its connection
// and its queue (serve held stopped meanwhile, so neither is read or run):
// serve runs every hint the client's connection took, in order, before it
// ends 0, and the manager also ends 0 on SIGTERM. A serve ended outright
// leaves hints the client counted as taken unrun. Sent to a stopped
// process, the signal goes to whichever of its threads looks first once it
// runs again: a serving thread that took it would run the stop only when
// its recv returned under ThreadSanitizer (when its peer writes or ends),
// so only the thread that watches may take it. A stop that skipped the
// wait for the queued hints is caught only by chance, and nothing catches
// it every time: the exit's own work (ThreadSanitizer's pause at exit,
// the leak check) mostly gives the queue's thread time to run them.
TEST_F(HalsimSides, ASignalEndsServeOnceItHasRunTheHintsItsConnectionTook) {
  constexpr int kHints = 20000;
  std::vector<std::string> argv = {HALSIM, "power", "control"};
  for (int i = 1; i <= kHints; ++i) argv.push_back(std::to_string(i));
  testing_support::Process client;
  const std::string err = dir_ / "client.err";
  ASSERT_TRUE(client.start(argv, {}, "", err));
  const std::string hint = "IPower.controlPowerHint ";
  ASSERT_FALSE(logged(hint, 1).empty());
  {
    hidl_testing::Stopped stopped(server_.pid());
    // The wait's own cap is the check that the connection fills.
    ASSERT_TRUE(testing_support::wait_until([&] { return waitsInPoll(client.pid()) || !client.running(); }));
    if (!client.running()) GTEST_SKIP() << "the client sent all its hints before serve could be stopped";
    // Its listener, connections, watches and pool are all there by now.
    EXPECT_EQ(threadsTakingStopSignals(server_.pid()), std::vector<std::string>{});
    ASSERT_EQ(kill(server_.pid(), SIGTERM), 0);
  }
  const int served = server_.wait();
  EXPECT_TRUE(WIFEXITED(served) && WEXITSTATUS(served) == 0) << "wait status " << served;
  const int status = client.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string said = testing_support::read_file(err);
  const std::string head = "halsim: power control: ";
  const size_t at = said.find(head);
  const int taken = at == std::string::npos ? -1 : std::atoi(said.c_str() + at + head.size());
  EXPECT_EQ(said, head + std::to_string(taken) + " of 20000 hints taken by the service's connection; the service "
                                                 "ended, and may not have run the last of them\n");
  std::vector<std::string> want;
  for (int i = 1; i <= taken; ++i) want.push_back(hint + std::to_string(i));
  const std::vector<std::string> ran = logged(hint, 0);
  EXPECT_TRUE(ran == want) << "serve ran " << ran.size() << " hints, the connection took " << taken;
  const int managed = manager_.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(managed) && WEXITSTATUS(managed) == 0) << "wait status " << managed;
}

// The service manager stopped and started again under a running serve:
// serve registers its services again with the new one, saying so in its
// log, within seconds of the new one's first answer, and a client's hints
// reach the service again.
TEST_F(HalsimSides, ServicesAreRegisteredAgainWithAManagerThatCameBack) {
  ASSERT_NE(manager_.stop(SIGTERM), -1);
  testing_support::Process again;
  ASSERT_TRUE(again.start({hidl_testing::program("hidl_servicemanager")}, {}, "", dir_ / "manager.again.log"));
  ASSERT_TRUE(testing_support::wait_until([] { return android::hardware::defaultServiceManager() != nullptr; }));
  const auto answered = std::chrono::steady_clock::now();
  // The wait's own cap is the check that they come back at all.
  ASSERT_TRUE(
      testing_support::wait_until([] { return vendor::tulk::hardware::power::V4_0::IPower::tryGetService() != nullptr; }));
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - answered).count();
  EXPECT_LT(tookMs, 10000) << "the services came back, but late";
  std::string out;
  EXPECT_EQ(halsim({"power", "control", "1", "2", "3"}, &out), 0);
  EXPECT_EQ(logged("IPower.controlPowerHint 3", 1).size(), 1u);
  const std::string said = testing_support::read_file(dir_ / "serve.stderr");
  EXPECT_NE(said.find("the service manager has ended: "), std::string::npos) << said;
  EXPECT_NE(said.find("services are registered again with the service manager"), std::string::npos) << said;
  EXPECT_TRUE(server_.running());
  again.stop(SIGTERM);
}

TEST_F(HalsimSides, MalformedCommandsAreRefused) {
  const std::vector<std::vector<std::string>> bad = {
      {"hostapd", "add-ap-ex", "wlan1", "demo", "01020304050607"},
      {"hostapd", "add-ap-ex", "wlan1", "demo", "01020304050607zz"},
      {"hostapd", "int", "wlan0"},
      {"hostapd", "listen", "x"},
      {"power", "control"},
      {"power", "control", "1", "two"},
      {"power", "scene-id"},
      {"power", "acquire-id", "s", "3.5"},
      {"power", "release-id", "--null"},
  };
  for (const auto& args : bad) {
    std::string out;
    EXPECT_EQ(halsim(args, &out), 2) << args[1] << " " << (args.size() > 2 ? args[2] : "");
  }
}

TEST_F(HalsimSides, TheChainOfThePowerServiceFromAShell) {
  std::string out;
  ASSERT_EQ(hidlctl({"chain", "vendor.tulk.hardware.power@4.0::IPower"}, &out), 0);
  EXPECT_EQ(out,
            "vendor.tulk.hardware.power@4.0::IPower\n"
            "android.hardware.power@1.3::IPower\n"
            "android.hardware.power@1.2::IPower\n"
            "android.hardware.power@1.1::IPower\n"
            "android.hardware.power@1.0::IPower\n"
            "android.hidl.base@1.0::IBase\n");
}

}  // namespace
