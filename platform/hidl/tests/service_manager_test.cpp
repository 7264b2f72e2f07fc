// The service manager between real processes: start-up, what hidlctl shows,
// lookup and its waits, hidlctl's output lost and its --timeout's forms,
// hidlctl's deadline on a manager that does not answer, notifications,
// replacement, a server's second start, refused peers, garbage from peers, a
// spell without descriptors and a log whose reader left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cutils/sockets.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <hidl/SocketEndpoint.h>

#include "platform/hidl/testing/test_service.h"
#include "platform/hidl/testing/hidl_processes.h"
#include "platform/testing/test_support.h"

using android::sp;
using android::hardware::hidl_string;
using android::hardware::Return;
using android::hidl::base::V1_0::DebugInfo;
using android::hidl::manager::V1_0::IServiceNotification;
using hidl_testing::program;
using platform::hidl::test::V1_0::ITestService;
using platform::hidl::test::V1_0::TestService;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

class Notifications : public IServiceNotification {
 public:
  Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name,
                              bool preexisting) override {
    std::lock_guard<std::mutex> l(mLock);
    mSeen.emplace_back(fqName, name, preexisting);
    return android::hardware::Void();
  }
  std::vector<std::tuple<std::string, std::string, bool>> seen() {
    std::lock_guard<std::mutex> l(mLock);
    return mSeen;
  }

 private:
  std::mutex mLock;
  std::vector<std::tuple<std::string, std::string, bool>> mSeen;  // guarded by mLock
};

int32_t pidOf(const sp<ITestService>& service) {
  int32_t pid = -1;
  service->getDebugInfo([&](const DebugInfo& info) { pid = info.pid; });
  return pid;
}

class ServiceManagerTest : public hidl_testing::HidlProcesses {
 protected:
  TimedRun timedHidlctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program("hidlctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return timedRun(argv);
  }

  // hidlctl run with its standard output so.
  TimedRun timedOutput(const std::vector<std::string>& args, Output output) {
    std::vector<std::string> argv = {program("hidlctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runWithOutput(argv, output);
  }

  // The line of a command whose manager did not answer by its deadline.
  static std::string noAnswerLine(const char* seconds) {
    return "hidlctl: no service manager answers on " + std::string(getenv("DEVICE_SOCKET_PREFIX")) +
           "hidl_servicemanager within " + seconds + " s\n";
  }
};

TEST(ServiceManagerStartTest, WithoutAManagerTheShellAndTheLookupGiveUpAtOnce) {
  ASSERT_TRUE(hidl_testing::kPrefixSet);
  std::string out;
  EXPECT_EQ(testing_support::run({program("hidlctl"), "list"}, {}, &out), 2);
  EXPECT_EQ(android::hardware::defaultServiceManager(), nullptr);
  auto start = Clock::now();
  EXPECT_EQ(ITestService::getService("default"), nullptr);
  // Sooner than the five seconds a lookup waits for a late registration.
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(ServiceManagerTest, SecondManagerOnThePrefixExitsWithOne) {
  std::string out;
  EXPECT_EQ(testing_support::run({program("hidl_servicemanager")}, {}, &out), 1);
  EXPECT_TRUE(manager_.running());
}

TEST_F(ServiceManagerTest, ShellListsAndProbesTheServer) {
  testing_support::Process server;
  ASSERT_NE(startServer(&server), nullptr);
  std::string out;
  ASSERT_EQ(hidlctl({"list"}, &out), 0);
  EXPECT_EQ(out, "android.hidl.base@1.0::IBase/default\n" + std::string(ITestService::descriptor) +
                     "/default\n");

  ASSERT_EQ(hidlctl({"chain", ITestService::descriptor}, &out), 0);
  EXPECT_EQ(out, std::string(ITestService::descriptor) + "\nandroid.hidl.base@1.0::IBase\n");
  ASSERT_EQ(hidlctl({"hash", ITestService::descriptor, "default"}, &out), 0);
  EXPECT_TRUE(std::regex_match(out, std::regex("([0-9a-f]{64}\n){2}"))) << out;

  EXPECT_EQ(hidlctl({"ping", ITestService::descriptor}, &out), 0);
  EXPECT_EQ(out, "");
  ASSERT_EQ(hidlctl({"debug-info", ITestService::descriptor}, &out), 0);
  EXPECT_EQ(out, "pid " + std::to_string(server.pid()) + " ptr 0x0 arch 1\n");

  EXPECT_EQ(hidlctl({"ping", ITestService::descriptor, "absent"}), 1);
  EXPECT_EQ(hidlctl({"wait", ITestService::descriptor, "--timeout", "0"}), 0) << "asks once";
  // The time-out bounds the lookup too: long enough for a loaded machine's,
  // where a sanitized lookup has been seen to take more than a second.
  EXPECT_EQ(hidlctl({"wait-death", ITestService::descriptor, "--timeout", "5"}), 3);
}

// hidlctl whose standard output cannot take its lines: one line that says
// why, and the status of an output lost, instead of an end by SIGPIPE or a
// listing sent into a socket of its own that took descriptor 1. A command
// that prints nothing has lost nothing.
TEST_F(ServiceManagerTest, HidlctlWhoseOutputIsLostSaysWhyWithItsStatus) {
  testing_support::Process server;
  ASSERT_NE(startServer(&server), nullptr);
  struct Case {
    std::vector<std::string> args;
    Output output;
    int status;
    std::string line;
  };
  const std::string readerLeft = "hidlctl: cannot write the standard output: the reader closed the pipe\n";
  const std::string closed = "hidlctl: cannot write the standard output: it is closed\n";
  const Case cases[] = {
      {{"list"}, Output::kReaderLeft, 5, readerLeft},
      {{"list"}, Output::kClosed, 5, closed},
      {{"chain", ITestService::descriptor}, Output::kReaderLeft, 5, readerLeft},
      {{"--help"}, Output::kClosed, 5, closed},
      {{"ping", ITestService::descriptor}, Output::kClosed, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.output == Output::kClosed ? " >&-" : " | head -0"));
    TimedRun run = timedOutput(c.args, c.output);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.line);
  }
}

// --timeout in each form a number is written, said back as it was given,
// and waited as its value: no shorter (a form read only up to its first
// unknown letter) and well short of the 10 s default (a form not taken); a
// text in none of them is refused. The times leave the manager room to
// answer on a busy machine: the wait that runs out is the registration's.
TEST_F(ServiceManagerTest, HidlctlTimeoutTakesEveryNumberFormAndIsSaidAsGiven) {
  const std::string absent = std::string(ITestService::descriptor) + "/absent";
  struct Case {
    const char* timeout;
    int status;
    std::string line;
    long atLeastMs;
  };
  const Case cases[] = {
      {"0x2", 3, "hidlctl: no service " + absent + " within 0x2 s\n", 2000},
      {"1e-9", 3, "hidlctl: no service " + absent + " within 1e-9 s\n", 0},
      {"2.50", 3, "hidlctl: no service " + absent + " within 2.50 s\n", 2500},
      {"0x15181", 64, "hidlctl: --timeout: \"0x15181\" is not 0 to 86400\n", 0},
      {"0x", 64, "hidlctl: --timeout: \"0x\" is not 0 to 86400\n", 0},
  };
  for (const Case& c : cases) {
    TimedRun run = timedHidlctl({"wait", ITestService::descriptor, "absent", "--timeout", c.timeout});
    EXPECT_EQ(run.status, c.status) << c.timeout;
    EXPECT_EQ(run.err, c.line) << c.timeout;
    EXPECT_GE(run.tookMs, c.atLeastMs) << c.timeout;
    EXPECT_LT(run.tookMs, 10000) << c.timeout << ": the default's wait";
  }
}

// A manager that has stopped answering (stopped, or one that accepts and
// never replies) holds hidlctl no longer than its deadline: --timeout,
// else the command's default. Each ends before the nearest wrong deadline,
// the one a slip would give it (the default in place of --timeout, wait's
// in place of the other commands', wait's twice over), with room for a
// slow start.
TEST_F(ServiceManagerTest, HidlctlEndsByItsDeadlineWhenTheManagerDoesNotAnswer) {
  struct Case {
    std::vector<std::string> args;
    const char* seconds;
    std::chrono::milliseconds deadline;
    std::chrono::milliseconds wrong;  // the nearest wrong deadline
  };
  const std::string name = ITestService::descriptor;
  const Case cases[] = {
      {{"wait", name, "--timeout", "2"}, "2", 2000ms, 10000ms},
      {{"wait", name}, "10", 10000ms, 20000ms},
      {{"list"}, "5", 5000ms, 10000ms},
  };
  auto expectEndsByDeadline = [&](const Case& c, const char* peer) {
    TimedRun run = timedHidlctl(c.args);
    SCOPED_TRACE(std::string(peer) + ": " + c.args[0] + (c.args.size() > 2 ? " --timeout" : ""));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, noAnswerLine(c.seconds));
    EXPECT_GE(run.tookMs, c.deadline.count());
    EXPECT_LT(run.tookMs, c.wrong.count());
  };
  {
    hidl_testing::Stopped stopped(manager_.pid());
    for (const Case& c : cases) expectEndsByDeadline(c, "stopped");
  }
  EXPECT_EQ(hidlctl({"list"}), 0) << "answers again once it goes on";
  manager_.stop();
  hidl_testing::SilentListener silent;
  ASSERT_TRUE(silent.start("hidl_servicemanager"));
  expectEndsByDeadline(cases[0], "silent");
}

// More clients than the stopped manager's backlog holds: those that cannot
// connect end by their deadline too. One that waited for the connection
// without end would not end at all: the run's own cap (status -1) is the
// check; how long eight sanitized programs starting at once take tells
// nothing more.
TEST_F(ServiceManagerTest, HidlctlBeyondAFullBacklogEndsByItsDeadline) {
  hidl_testing::Stopped stopped(manager_.pid());
  std::vector<std::thread> clients;
  std::vector<TimedRun> runs(8);
  for (size_t i = 0; i < runs.size(); ++i) {
    clients.emplace_back([&, i] { runs[i] = timedHidlctl({"list"}); });
  }
  for (std::thread& t : clients) t.join();
  for (const TimedRun& run : runs) {
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, noAnswerLine("5"));
  }
}

TEST_F(ServiceManagerTest, TryGetServiceOfAnAbsentInstanceIsNullAtOnce) {
  // The quickest of a few, so a loaded machine does not pass for a wait.
  auto quickest = Clock::duration::max();
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    EXPECT_EQ(ITestService::tryGetService("absent"), nullptr);
    quickest = std::min(quickest, Clock::now() - start);
  }
  // Sooner than the five seconds getService waits for a late registration.
  EXPECT_LT(quickest, 5s);
}

TEST_F(ServiceManagerTest, GetServiceWaitsForALateRegistration) {
  // Registered by this process, so the second is not spent starting one.
  sp<ITestService> mine = new TestService();
  auto start = Clock::now();
  std::thread late([&] {
    std::this_thread::sleep_for(1s);  // the cause comes late, on purpose
    EXPECT_EQ(mine->registerAsService("late"), android::OK);
  });
  sp<ITestService> service = ITestService::getService("late");
  late.join();
  EXPECT_EQ(service, mine);
  EXPECT_GE(Clock::now() - start, 1s);
  // Woken by the registration, not by the lookup's give-up five seconds on.
  EXPECT_LT(Clock::now() - start, 5s);
}

// Five seconds, and well before ten: a lookup that waited once more after
// its give-up (or twice as long) is not one that merely ran on a busy
// machine.
TEST_F(ServiceManagerTest, GetServiceOfANameNeverRegisteredGivesUpAfterFiveSeconds) {
  auto start = Clock::now();
  EXPECT_EQ(ITestService::getService("never"), nullptr);
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_GE(tookMs, 5000);
  EXPECT_LT(tookMs, 10000);
}

TEST_F(ServiceManagerTest, NotificationsComeForLaterAndForExistingRegistrations) {
  sp<Notifications> before = new Notifications();
  ASSERT_TRUE(ITestService::registerForNotifications("default", before));
  EXPECT_TRUE(before->seen().empty());
  testing_support::Process server;
  ASSERT_NE(startServer(&server), nullptr);
  ASSERT_TRUE(testing_support::wait_until([&] { return !before->seen().empty(); }));
  EXPECT_EQ(before->seen()[0], std::make_tuple(std::string(ITestService::descriptor),
                                               std::string("default"), false));

  sp<Notifications> after = new Notifications();
  ASSERT_TRUE(ITestService::registerForNotifications("default", after));
  ASSERT_TRUE(testing_support::wait_until([&] { return !after->seen().empty(); }));
  EXPECT_EQ(after->seen()[0], std::make_tuple(std::string(ITestService::descriptor),
                                              std::string("default"), true));
}

TEST_F(ServiceManagerTest, LaterRegistrationOfANameReplacesTheFirst) {
  testing_support::Process first;
  ASSERT_NE(startServer(&first), nullptr);
  ASSERT_EQ(pidOf(ITestService::tryGetService()), first.pid());
  // The later registration from another process than a second test server,
  // which would be refused before it registers.
  sp<ITestService> later = new TestService();
  ASSERT_EQ(later->registerAsService(), android::OK);
  const std::string expected = "pid " + std::to_string(getpid()) + " ptr 0x0 arch 1\n";
  // Under the parent's descriptor as well.
  for (const char* descriptor : {ITestService::descriptor, "android.hidl.base@1.0::IBase"}) {
    std::string out;
    ASSERT_EQ(hidlctl({"debug-info", descriptor}, &out), 0) << descriptor;
    EXPECT_EQ(out, expected) << descriptor;
  }
}

// The first server keeps its name while a second start of it is refused,
// and after that second one has ended.
TEST_F(ServiceManagerTest, SecondServerOfAnInstanceIsRefusedAndTheFirstKeepsServing) {
  testing_support::Process first, second;
  ASSERT_NE(startServer(&first), nullptr);
  ASSERT_TRUE(second.start({program("hidl_test_server")}, {}, "", dir_ / "second.err"));
  const int status = second.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(testing_support::read_file(dir_ / "second.err"),
            "hidl_test_server: another hidl_test_server already serves " +
                std::string(getenv("DEVICE_SOCKET_PREFIX")) + "hidl_test_server.default\n");
  std::string out;
  ASSERT_EQ(hidlctl({"debug-info", ITestService::descriptor}, &out), 0);
  EXPECT_EQ(out, "pid " + std::to_string(first.pid()) + " ptr 0x0 arch 1\n");
  EXPECT_TRUE(first.running());
}

TEST_F(ServiceManagerTest, AnotherUserIsRefusedAndNamedInTheLog) {
  std::string out;
  EXPECT_EQ(hidlctl({"list"}, &out, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}),
            2);
  EXPECT_TRUE(testing_support::wait_until([&] {
    return testing_support::read_file(managerLog()).find("uid 65534") != std::string::npos;
  }));
  EXPECT_EQ(hidlctl({"list"}, &out), 0);
}

// Garbage to the manager and to a server: each datagram on a connection of
// its own, so every kind of refusal (an answer or a closed connection) is
// met; both keep answering afterwards.
TEST_F(ServiceManagerTest, GarbageIsRefusedAndBothKeepServing) {
  testing_support::Process server;
  sp<ITestService> service = startServer(&server);
  ASSERT_NE(service, nullptr);
  android::hardware::ObjectRef ref;
  ASSERT_TRUE(android::hardware::endpoint::referenceOf(
      android::hardware::getOrCreateCachedBinder(service.get()), &ref));

  std::string envelope(40, '\0');
  envelope[0] = 1;  // a transaction
  std::string unknownId = envelope;
  unknownId[8] ^= 0x5a;
  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"truncated envelope", envelope.substr(0, 20)},
      {"unknown kind", std::string(40, '\x07')},
      {"reference count past the end", [&] { std::string s = envelope; s[28] = 9; return s; }()},
      {"oversize", std::string(android::hardware::kMaxMessageSize + 1, '\x01')},
      {"unknown object id", unknownId},
      {"release without a holder", [&] { std::string s = envelope; s[0] = 4; return s; }()},
  };
  srand(46);
  for (int i = 0; i < 1000; ++i) {
    std::string s(rand() % 200, '\0');
    for (char& c : s) c = static_cast<char>(rand());
    cases.push_back({"random", s});
  }
  for (const std::string& name :
       {std::string("hidl_servicemanager"), android::hardware::endpoint::endpointName(ref.pid, ref.suffix)}) {
    for (const Case& c : cases) {
      int fd = socket_local_client(name.c_str(), ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
      ASSERT_GE(fd, 0) << name << ": " << c.what;
      send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
      close(fd);
    }
  }
  EXPECT_EQ(hidlctl({"list"}), 0);
  EXPECT_EQ(hidlctl({"ping", ITestService::descriptor}), 0);
  EXPECT_TRUE(manager_.running());
  EXPECT_TRUE(server.running());
  for (const std::string& log : {managerLog(), dir_ / "server.default.log"}) {
    EXPECT_EQ(testing_support::read_file(log).find("Sanitizer"), std::string::npos) << log;
  }
}

// The manager's DEVICE_LOG a FIFO whose reader read its first line, then
// left: the next registration's line meets a closed pipe, which the manager
// says once on standard error, and it keeps serving, its lines dropped.
TEST_F(ServiceManagerTest, OutlivesTheReaderOfItsLogFifo) {
  const std::string fifo = dir_ / "log.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  manager_.stop();
  ASSERT_TRUE(manager_.start({program("hidl_servicemanager")}, {{"DEVICE_LOG", fifo}}, "", managerLog()));

  std::vector<std::unique_ptr<testing_support::Process>> servers;
  auto registers = [&](const std::string& name) {
    servers.push_back(std::make_unique<testing_support::Process>());
    std::string out;
    return servers.back()->start({program("hidl_test_server"), "--name", name}, {}, "", dir_ / name) &&
           testing_support::wait_until(
               [&] { return hidlctl({"list"}, &out) == 0 && out.find("/" + name + "\n") != std::string::npos; });
  };
  ASSERT_TRUE(registers("first"));
  std::string read_lines;
  EXPECT_TRUE(testing_support::wait_until([&] {
    char buf[256];
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) read_lines.append(buf, static_cast<size_t>(n));
    return read_lines.find("registered") != std::string::npos;
  })) << read_lines;
  close(reader);
  EXPECT_TRUE(registers("second"));
  EXPECT_TRUE(registers("third"));
  EXPECT_TRUE(manager_.running());
  EXPECT_EQ(testing_support::read_file(managerLog()),
            "hidl_servicemanager: DEVICE_LOG " + fifo + ": its reader left; log lines are dropped\n");
}

// A manager that ran out of descriptors (its peers hold every one it may
// have) serves again as soon as they let go: accepting stops for no longer
// than the shortage. hidlctl's own deadline of 5 s is the time check: a
// manager that accepted no more, or too late, leaves it with status 2.
TEST_F(ServiceManagerTest, AcceptsAgainOnceItsPeersFreeTheDescriptorsTheyHeld) {
  // The undefined-behaviour checker tests whether memory is readable through
  // a pipe; without a descriptor for one it takes a sound object for a bad
  // one and ends the program. This manager runs without that check.
  const std::string suppressions = dir_ / "ubsan.supp";
  ASSERT_TRUE(testing_support::write_file(suppressions, "vptr:*\n"));
  const char* options = getenv("UBSAN_OPTIONS");
  manager_.stop();
  ASSERT_TRUE(manager_.start({program("hidl_servicemanager")},
                             {{"UBSAN_OPTIONS", std::string(options ? options : "") + ":suppressions=" + suppressions}},
                             "", managerLog()));
  ASSERT_TRUE(testing_support::wait_until([] { return android::hardware::defaultServiceManager() != nullptr; }));

  const int base = hidl_testing::openDescriptors(manager_.pid());
  ASSERT_GT(base, 0);
  const int spare = 12;
  ASSERT_TRUE(hidl_testing::limitDescriptors(manager_.pid(), base + spare));
  // One more than it can take, and one that waits in the backlog.
  std::vector<int> held;
  for (int i = 0; i < spare + 2; ++i) {
    int fd = socket_local_client("hidl_servicemanager", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_SEQPACKET);
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
  }
  EXPECT_TRUE(testing_support::wait_until([&] {
    return testing_support::read_file(managerLog()).find("accept failed: Too many open files") != std::string::npos;
  }));
  for (int fd : held) close(fd);
  EXPECT_EQ(hidlctl({"list"}), 0) << testing_support::read_file(managerLog());
  EXPECT_TRUE(manager_.running());
}

}  // namespace
