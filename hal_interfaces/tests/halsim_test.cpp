// halsim between real processes: a service manager, "halsim serve" playing
// the supplicant, and halsim's client commands playing the framework, as a
// shell runs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hidl/SocketEndpoint.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/ISupplicantStaIface.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/ISupplicantStaNetwork.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/unmodelled.h>

#include "platform/hidl/testing/hidl_processes.h"
#include "platform/testing/test_support.h"

using android::sp;
using android::hardware::hidl_string;
using android::hardware::Return;
using android::hardware::wifi::supplicant::V1_0::SupplicantStatus;
namespace vendor_v = vendor::tulk::hardware::wifi::supplicant::V1_2;
namespace unmodelled = halsim::vendor::tulk::hardware::wifi::supplicant::V1_2;
using namespace std::chrono_literals;

namespace {

class Halsim : public hidl_testing::HidlProcesses {
 protected:
  void SetUp() override {
    HidlProcesses::SetUp();
    startServe({"--log", log()}, dir_ / "serve.stderr");
  }

  // Starts "halsim serve OPTIONS" with its standard error at err and waits
  // for its services.
  void startServe(const std::vector<std::string>& options, const std::string& err) {
    std::vector<std::string> argv = {HALSIM, "serve"};
    argv.insert(argv.end(), options.begin(), options.end());
    ASSERT_TRUE(server_.start(argv, {}, "", err));
    ASSERT_TRUE(testing_support::wait_until(
        [] { return vendor_v::ISupplicantStaNetwork::tryGetService() != nullptr; }));
  }

  std::string log() const { return dir_ / "serve.log"; }

  // halsim's exit status; its standard output in *out.
  int halsim(const std::vector<std::string>& args, std::string* out,
             const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = {HALSIM};
    argv.insert(argv.end(), args.begin(), args.end());
    out->clear();
    return testing_support::run(argv, env, out);
  }

  // Starts a listener and waits until its callback is registered.
  void startListener(testing_support::Process* listener, const std::string& object,
                     const std::string& out, int count = 1) {
    ASSERT_TRUE(listener->start({HALSIM, object, "listen", std::to_string(count), "--timeout", "60"}, {},
                                out));
    ASSERT_TRUE(testing_support::wait_until(
        [&] { return testing_support::read_file(out) == "status 0 \"\"\n"; }));
  }

  testing_support::Process server_;
};

TEST_F(Halsim, CommandsAnswerFromTheSharedStore) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"network", "set-param", "k", "v"}, "status 0 \"\"\n"},
      {{"network", "get-param", "k"}, "status 0 \"\"\nvalue \"v\"\n"},
      {{"network", "get-param", "missing"}, "status 1 \"unknown key\"\nvalue \"\"\n"},
      {{"p2p", "set-param", "n", "4294967295"}, "status 0 \"\"\n"},
      {{"p2p", "get-param", "n"}, "status 0 \"\"\nvalue 4294967295\n"},
      // The store is one: a key the network set, read as a number.
      {{"network", "set-param", "big", "4294967296"}, "status 0 \"\"\n"},
      {{"p2p", "get-param", "big"}, "status 0 \"\"\nvalue 0\n"},
      {{"p2p", "get-param", "k"}, "status 0 \"\"\nvalue 0\n"},
      {{"sta", "set-param", "", "quote\" and \\"}, "status 0 \"\"\n"},
      {{"network", "get-param", ""}, "status 0 \"\"\nvalue \"quote\\\" and \\\\\"\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(halsim(c.args, &out), 0) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(out, c.out) << c.args[0] << " " << c.args[1];
  }
  std::string out;
  EXPECT_EQ(halsim({"p2p", "listen", "1"}, &out), 2) << "no P2P events";
  EXPECT_EQ(halsim({"sta", "get-param", "k"}, &out), 2);
  EXPECT_EQ(halsim({"network", "listen", "-1"}, &out), 2);
  EXPECT_EQ(testing_support::read_file(log()).find("ISupplicantStaNetwork.setNetworkParam \"k\" \"v\"\n"),
            0u) << "logged as it came";
}

TEST_F(Halsim, EventOfASetParamReachesTheListenerInAnotherProcess) {
  struct Case {
    const char* object;
    const char* registered;  // the server's log line
  };
  for (const Case& c : {Case{"sta", "ISupplicantStaIface.registerCallback_tulk_1_2 remote\n"},
                        Case{"network", "ISupplicantStaNetwork.registerCallback_tulk_1_2 remote\n"}}) {
    testing_support::Process listener;
    std::string heard = dir_ / (std::string(c.object) + ".out");
    startListener(&listener, c.object, heard, 2);
    std::string out;
    EXPECT_EQ(halsim({c.object, "set-param", "country", "FR"}, &out), 0);
    EXPECT_EQ(out, "status 0 \"\"\n");
    EXPECT_EQ(halsim({c.object, "set-param", "x", ""}, &out), 0);
    int status = listener.wait();
    ASSERT_TRUE(WIFEXITED(status)) << c.object;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testing_support::read_file(heard), "status 0 \"\"\nevent \"country=FR\"\nevent \"x=\"\n");
    EXPECT_NE(testing_support::read_file(log()).find(c.registered), std::string::npos);
  }
}

TEST_F(Halsim, ListenerThatDiedIsDroppedAndTheOthersStillHear) {
  testing_support::Process gone, kept;
  startListener(&gone, "sta", dir_ / "gone.out", 5);
  startListener(&kept, "sta", dir_ / "kept.out", 2);
  kill(gone.pid(), SIGKILL);
  gone.wait();
  std::string out;
  for (const char* value : {"1", "2"}) {
    EXPECT_EQ(halsim({"sta", "set-param", "k", value}, &out), 0);
    EXPECT_EQ(out, "status 0 \"\"\n");
  }
  int status = kept.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing_support::read_file(dir_ / "kept.out"), "status 0 \"\"\nevent \"k=1\"\nevent \"k=2\"\n");
}

// A listener that reads nothing (here a stopped one) holds up no call: what
// its socket cannot take waits in a bounded backlog, the events past it fail
// unsent, and once it has read nothing for the runtime's silence limit the
// listener is dropped as if it had died, never sooner, however far the
// events outran it. Each call is answered meanwhile, and a listener that
// reads hears the events that follow.
TEST_F(Halsim, StoppedListenerHoldsUpNoCallAndIsDropped) {
  testing_support::Process stopped;
  startListener(&stopped, "sta", dir_ / "stopped.out", 1000000);
  sp<vendor_v::ISupplicantStaIface> sta = vendor_v::ISupplicantStaIface::getService();
  ASSERT_NE(sta, nullptr);
  const std::string dropping = "dropping endpoint hidl." + std::to_string(stopped.pid()) + ".";
  auto dropped = [&] { return testing_support::read_file(dir_ / "serve.stderr").find(dropping) != std::string::npos; };

  const auto stoppedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(stopped.pid(), SIGSTOP), 0);
  // When the drop is seen, read as it comes, not after the calls: an early
  // drop must not pass because the calls took as long as the limit. The
  // wait's own cap is the check that the drop comes at all.
  std::future<long long> droppedAfterMs = std::async(std::launch::async, [&] {
    if (!testing_support::wait_until(dropped)) return -1LL;
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stoppedAt).count());
  });
  // Events of 8 KiB: 600 fill the socket and the backlog, and more. The
  // calls run on a thread of their own, so that one that does not return
  // fails the test instead of hanging it.
  const std::string value(8192, 'v');
  std::packaged_task<int()> calls([&] {
    int failed = 0;
    for (int call = 0; call < 600; ++call) {
      SupplicantStatus got{1, ""};
      auto ret = sta->setParamToSupplicant("k" + std::to_string(call), value,
                                           [&](const SupplicantStatus& s) { got = s; });
      failed += !ret.isOk() || got.code != 0;
    }
    return failed;
  });
  std::future<int> failed = calls.get_future();
  std::thread caller(std::move(calls));
  if (failed.wait_for(testing_support::kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "a call to the server did not return";
    server_.stop(SIGKILL);
  }
  caller.join();
  EXPECT_EQ(failed.get(), 0);
  const long long droppedMs = droppedAfterMs.get();
  ASSERT_NE(droppedMs, -1) << "never dropped";
  EXPECT_GE(droppedMs, std::chrono::milliseconds(android::hardware::kOnewaySilenceLimit).count())
      << "dropped before it was silent for the limit";

  testing_support::Process heard;
  startListener(&heard, "sta", dir_ / "heard.out");
  std::string out;
  EXPECT_EQ(halsim({"sta", "set-param", "after", "drop"}, &out), 0);
  int status = heard.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing_support::read_file(dir_ / "heard.out"), "status 0 \"\"\nevent \"after=drop\"\n");
}

// The service manager keeps nothing of a client that has ended: the
// connections it made to tell the client of a registration go with it. Its
// limit is low, so that what it kept would soon refuse clients as well.
TEST_F(Halsim, ManagerKeepsNoDescriptorOfTheClientsThatEnded) {
  const pid_t manager = manager_.pid();
  const int base = hidl_testing::openDescriptors(manager);
  ASSERT_GT(base, 0);
  ASSERT_TRUE(hidl_testing::limitDescriptors(manager, base + 16));
  for (int i = 0; i < 12; ++i) {
    std::string out;
    ASSERT_EQ(halsim({"network", "get-param", "k"}, &out), 0) << "client " << i;
  }
  EXPECT_TRUE(testing_support::wait_until([&] { return hidl_testing::openDescriptors(manager) <= base; }))
      << hidl_testing::openDescriptors(manager) << " open, " << base << " before the clients";
}

TEST_F(Halsim, ListenRunsItsCommandOnceRegisteredAndPrintsTheEventsAfterItsOutput) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"the event of the command",
       {"sta", "listen", "1", "--", HALSIM, "sta", "set-param", "country", "FR"},
       0,
       "status 0 \"\"\nstatus 0 \"\"\nevent \"country=FR\"\n"},
      {"fewer events than asked within the time-out",
       {"network", "listen", "2", "--timeout", "5", "--", HALSIM, "network", "set-param", "k", "v"},
       1,
       "status 0 \"\"\nstatus 0 \"\"\nevent \"k=v\"\n"},
      {"a command that fails", {"sta", "listen", "1", "--", HALSIM, "p2p", "listen", "1"}, 1, "status 0 \"\"\n"},
      {"a command that cannot run", {"sta", "listen", "1", "--", "/nonexistent/cmd"}, 2, "status 0 \"\"\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(halsim(c.args, &out), c.status) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
  }
}

TEST_F(Halsim, ExitStatusSaysWhatWentWrong) {
  std::string out;
  EXPECT_EQ(halsim({"sta", "listen", "1", "--timeout", "0.2"}, &out), 1);
  EXPECT_EQ(out, "status 0 \"\"\n");
  EXPECT_EQ(halsim({"sta", "set-param", "a", "b"}, &out, {{"DEVICE_SOCKET_PREFIX", "halsim.nobody."}}), 1);
  EXPECT_EQ(out, "");
  // A request just under the transport's message cap is one datagram, above
  // the socket's default send buffer; one over the cap is refused before it
  // is sent, and the server lives on.
  std::string big(125000, 'x');
  EXPECT_EQ(halsim({"network", "set-param", big, big}, &out), 0);
  EXPECT_EQ(out, "status 0 \"\"\n");
  std::string over(131000, 'x');  // each argument within the exec limit
  EXPECT_EQ(halsim({"network", "set-param", over, over}, &out), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(halsim({"network", "get-param", "k"}, &out), 0);
}

// Policy of a test's own generated server: it logs nothing and answers
// defaults.
struct Silent {
  static void log(const char*, const char*, const std::vector<std::string>&) {}
  template <typename T>
  static std::string format(const T&) {
    return "";
  }
  template <typename T>
  static T unmodelled() {
    return T{};
  }
};

// A station whose set-param holds the call until released: a service that
// has stopped answering while its process lives on.
class HeldStation : public unmodelled::UnmodelledSupplicantStaIface<Silent> {
 public:
  Return<void> setParamToSupplicant(const hidl_string&, const hidl_string&, setParamToSupplicant_cb cb) override {
    std::unique_lock<std::mutex> l(mLock);
    mReleasedCond.wait(l, [this] { return mReleased; });
    cb(SupplicantStatus{0, ""});
    return android::hardware::Void();
  }
  // Holds the calls while it lives.
  struct Holding {
    explicit Holding(sp<HeldStation> station) : station(std::move(station)) {}
    ~Holding() {
      std::lock_guard<std::mutex> l(station->mLock);
      station->mReleased = true;
      station->mReleasedCond.notify_all();
    }
    const sp<HeldStation> station;
  };

 private:
  std::mutex mLock;
  std::condition_variable mReleasedCond;
  bool mReleased = false;  // guarded by mLock
};

// A client command whose peer does not answer ends after its wait with a
// line that names the peer: a station that holds the call, the server
// stopped (the manager then waits on it to hand over the station), or the
// manager stopped. It ends at the wait, well before a wait of 30 s (one
// longer than the line says); a second wait of 5 s after the first would end
// near 10 s, which a loaded machine under the sanitizers reaches as well, so
// this bound does not tell it.
TEST_F(Halsim, ClientCallOfASilentPeerEndsWithItsLine) {
  const std::string sta = vendor_v::ISupplicantStaIface::descriptor;
  struct Case {
    const char* peer;
    std::function<std::shared_ptr<void>()> silence;  // what it returns keeps the peer silent
    std::string line;
  };
  // The station last: registered by this process, it replaces the server's.
  const Case cases[] = {
      {"the manager stopped", [&] { return std::make_shared<hidl_testing::Stopped>(manager_.pid()); },
       "halsim: no service manager answers on " + std::string(getenv("DEVICE_SOCKET_PREFIX")) +
           "hidl_servicemanager within 5 s\n"},
      {"the server stopped", [&] { return std::make_shared<hidl_testing::Stopped>(server_.pid()); },
       "halsim: the service manager did not answer within 5 s when asked for " + sta + "/default\n"},
      {"a station that holds the call",
       [] {
         sp<HeldStation> held = new HeldStation();
         EXPECT_EQ(held->registerAsService(), android::OK);
         return std::make_shared<HeldStation::Holding>(held);
       },
       "halsim: the service did not answer within 5 s\n"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<void> silent = c.silence();
    TimedRun run = timedRun({HALSIM, "sta", "set-param", "k", "v"});
    EXPECT_EQ(run.status, 1) << c.peer;
    EXPECT_EQ(run.err, c.line) << c.peer;
    EXPECT_GE(run.tookMs, 5000) << c.peer;
    EXPECT_LT(run.tookMs, 20000) << c.peer;
  }
}

// A second "halsim serve" would take over every name of the first and leave
// them unreachable when it ended: it is refused, and the first serves on.
TEST_F(Halsim, SecondServeIsRefusedAndTheFirstKeepsServing) {
  testing_support::Process second;
  ASSERT_TRUE(second.start({HALSIM, "serve", "--log", dir_ / "second.log"}, {}, "", dir_ / "second.err"));
  const int status = second.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(testing_support::read_file(dir_ / "second.err"),
            "halsim: another halsim serve already serves " + std::string(getenv("DEVICE_SOCKET_PREFIX")) +
                "halsim\n");
  std::string out;
  EXPECT_EQ(halsim({"network", "set-param", "after", "second"}, &out), 0);
  EXPECT_EQ(out, "status 0 \"\"\n");
  EXPECT_NE(testing_support::read_file(log()).find("ISupplicantStaNetwork.setNetworkParam \"after\" \"second\"\n"),
            std::string::npos);
  EXPECT_EQ(testing_support::read_file(dir_ / "second.log"), "");
  EXPECT_TRUE(server_.running());
}

TEST_F(Halsim, LostOutputIsAFailure) {
  // A client whose standard output is full.
  testing_support::Process client;
  ASSERT_TRUE(client.start({HALSIM, "p2p", "get-param", "k"}, {}, "/dev/full", dir_ / "client.err"));
  int status = client.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(testing_support::read_file(dir_ / "client.err").find("cannot write the standard output"),
            std::string::npos);
}

// A client whose standard output cannot take its lines says why in one line
// and fails, instead of ending by SIGPIPE or losing them in silence.
TEST_F(Halsim, ClientWhoseOutputIsLostSaysWhyAndFails) {
  struct Case {
    std::vector<std::string> args;
    Output output;
    std::string line;
  };
  const Case cases[] = {
      {{"network", "get-param", "k"}, Output::kReaderLeft,
       "halsim: cannot write the standard output: the reader closed the pipe\n"},
      {{"power", "scene-id", "3"}, Output::kClosed, "halsim: cannot write the standard output: it is closed\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {HALSIM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    TimedRun run = runWithOutput(argv, c.output);
    EXPECT_EQ(run.status, 1) << c.args[0];
    EXPECT_EQ(run.err, c.line) << c.args[0];
  }
}

// What serve's log cannot take is dropped, each loss said once on its
// standard error, and the server answers on: a FIFO whose reader left (its
// next reader gets the lines from then on), one that no reader has open
// yet (not waited for: it serves at once, and its first reader gets the
// lines from then on), a full device, a standard output named as the log
// that serve was started without, and standard error, the log when none is
// named, a FIFO whose reader left. Each server runs on a manager of its
// own, so that the fixture's keeps its names.
TEST_F(Halsim, ServeAnswersOnWhenItsLogIsLost) {
  const std::string fifo = dir_ / "log.fifo";
  struct Case {
    const char* log;
    std::vector<std::string> options;  // of serve
    bool readerFirst;                  // the FIFO has a reader before serve starts
    bool fifoIsStandardError;
    bool standardOutputClosed;
    std::string said;  // on serve's standard error, when that is a file
  };
  const Case cases[] = {
      {"a FIFO whose reader left", {"--log", fifo}, true, false, false,
       "halsim: " + fifo + ": its reader left; log lines are dropped\n"},
      {"a FIFO no reader has open", {"--log", fifo}, false, false, false,
       "halsim: " + fifo + ": no reader has it open; log lines are dropped until one does\n"},
      {"a full device", {"--log", "/dev/full"}, true, false, false,
       "halsim: /dev/full: cannot write the log: No space left on device; log lines are dropped\n"},
      {"a closed standard output", {"--log", "/dev/stdout"}, true, false, true,
       "halsim: /dev/stdout: cannot write the log: it is closed; log lines are dropped\n"},
      {"standard error, a FIFO whose reader left", {}, true, true, false, ""},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    const std::map<std::string, std::string> env = {
        {"DEVICE_SOCKET_PREFIX", std::string(getenv("DEVICE_SOCKET_PREFIX")) + "lost" + std::to_string(++run) + "."}};
    const bool logIsFifo = c.options.size() == 2 && c.options[1] == fifo;
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = c.readerFirst ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    ASSERT_EQ(reader >= 0, c.readerFirst);
    std::string heard;
    auto hears = [&](const std::string& line) {
      return testing_support::hear(reader, &heard, line, 5000ms * hidl_testing::kSlowdown);
    };
    const std::string err = c.fifoIsStandardError ? fifo : dir_ / ("lost" + std::to_string(run) + ".err");
    std::vector<std::string> argv = {HALSIM, "serve"};
    if (c.standardOutputClosed) argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" >&-", "sh"});
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    testing_support::Process manager, server;
    ASSERT_TRUE(manager.start({hidl_testing::program("hidl_servicemanager")}, env, "", dir_ / "lost.manager"));
    ASSERT_TRUE(server.start(argv, env, "", err));

    std::string out;
    ASSERT_EQ(halsim({"network", "set-param", "k", "v"}, &out, env), 0);
    if ((logIsFifo || c.fifoIsStandardError) && c.readerFirst) {
      EXPECT_TRUE(hears("setNetworkParam \"k\" \"v\"\n")) << heard;
    }
    if (reader >= 0) close(reader);
    for (int call = 0; call < 2; ++call) {
      EXPECT_EQ(halsim({"network", "get-param", "k"}, &out, env), 0);
      EXPECT_EQ(out, "status 0 \"\"\nvalue \"v\"\n");
    }
    EXPECT_TRUE(server.running());
    if (!c.fifoIsStandardError) {
      EXPECT_EQ(testing_support::read_file(err), c.said);
    }
    if (!logIsFifo) continue;
    reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(halsim({"network", "set-param", "next", "reader"}, &out, env), 0);
    EXPECT_TRUE(hears("setNetworkParam \"next\" \"reader\"\n")) << heard;
    close(reader);
  }
}

// halsim serve whose log is a FIFO that a reader opened and never reads (a
// paused pager, `sleep 900 < FIFO`): the log it names, or its standard
// error.
class HalsimUnreadLog : public Halsim, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    HidlProcesses::SetUp();
    ASSERT_EQ(mkfifo(fifo().c_str(), 0600), 0);
    reader_ = open(fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader_, 0);
    if (logIsStandardError()) {
      startServe({}, fifo());
    } else {
      startServe({"--log", fifo()}, dir_ / "serve.stderr");
    }
  }
  void TearDown() override {
    if (reader_ >= 0) close(reader_);
    Halsim::TearDown();
  }

  bool logIsStandardError() const { return GetParam(); }
  std::string fifo() const { return dir_ / "log.fifo"; }

  int reader_ = -1;
};

// Every call is answered while the log's pipe is full: 10,000 of them,
// where a pipe holds about 1,300 of their lines, and a client after them.
// The lines the pipe took are whole and in order, and the loss is said once
// where there is somewhere to say it.
TEST_P(HalsimUnreadLog, AnswersEveryCallAfterTenThousandLinesItCouldNotAllWrite) {
  constexpr int kCalls = 10000;
  sp<vendor_v::ISupplicantStaNetwork> network = vendor_v::ISupplicantStaNetwork::getService();
  ASSERT_NE(network, nullptr);
  // On a thread of their own, so that a call that does not return fails the
  // test instead of hanging it; the calls in all take what the machine needs.
  std::atomic<int> answered{0};
  std::atomic<bool> failed{false};
  std::thread caller([&] {
    for (int i = 0; i < kCalls; ++i) {
      SupplicantStatus got{1, ""};
      auto ret = network->setNetworkParam("k" + std::to_string(i), "v", [&](const SupplicantStatus& s) { got = s; });
      if (!ret.isOk() || got.code != 0) {
        failed = true;
        return;
      }
      ++answered;
    }
  });
  bool stalled = false;
  while (answered < kCalls && !failed && !stalled) {
    const int before = answered;
    stalled = !testing_support::wait_until([&] { return answered != before || failed; });
  }
  if (stalled) {
    ADD_FAILURE() << "call " << answered.load() << " to the server did not return";
    server_.stop(SIGKILL);
  }
  caller.join();
  EXPECT_FALSE(failed) << "after " << answered.load() << " calls";
  EXPECT_EQ(answered.load(), kCalls);
  std::string out;
  EXPECT_EQ(halsim({"network", "get-param", "k0"}, &out), 0);
  EXPECT_EQ(out, "status 0 \"\"\nvalue \"v\"\n");

  std::string held;
  char buf[4096];
  for (ssize_t n; (n = read(reader_, buf, sizeof buf)) > 0;) held.append(buf, static_cast<size_t>(n));
  // Standard error carries the runtime's lines as well: the calls' lines
  // are checked among them.
  const std::string call = "ISupplicantStaNetwork.setNetworkParam ";
  int next = 0;
  for (size_t at = 0, end; (end = held.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = held.substr(at, end - at);
    if (line.compare(0, call.size(), call) != 0) continue;
    ASSERT_EQ(line, call + "\"k" + std::to_string(next) + "\" \"v\"");
    ++next;
  }
  EXPECT_GT(next, 0);
  EXPECT_LT(next, kCalls);
  if (!logIsStandardError()) {
    EXPECT_EQ(testing_support::read_file(dir_ / "serve.stderr"),
              "halsim: " + fifo() + ": its reader does not keep up; log lines it cannot take are dropped\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Logs, HalsimUnreadLog, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "StandardError" : "NamedLog";
                         });

// A service that ends before it answers (the scripted supplicant ends at the
// fatal check of a result callback it never calls) is named in words, not by
// the runtime's numbers.
TEST_F(Halsim, ClientOfAServiceThatEndedBeforeItAnsweredSaysSo) {
  testing_support::Process scripted;
  ASSERT_TRUE(scripted.start({SUPPLICANT_TEST_SERVER}, {}, "", dir_ / "scripted.err"));
  std::string out;
  // It replaces the P2P interface of halsim serve once it has registered.
  ASSERT_TRUE(testing_support::wait_until([&] {
    return halsim({"p2p", "get-param", "k"}, &out) == 0 && out == "status 0 \"\"\nvalue 3735928559\n";
  }, 10000ms * hidl_testing::kSlowdown)) << out;
  TimedRun run = timedRun({HALSIM, "p2p", "get-param", "never"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "halsim: the service ended before it answered\n");
}

TEST_F(Halsim, UnmodelledInheritedMethodAnswersUnsupportedOnce) {
  sp<vendor_v::ISupplicantStaIface> sta = vendor_v::ISupplicantStaIface::getService();
  ASSERT_NE(sta, nullptr);
  int calls = 0;
  SupplicantStatus got{};
  std::string name = "unset";
  auto ret = sta->getName([&](const SupplicantStatus& s, const hidl_string& n) {
    ++calls;
    got = s;
    name = n;
  });
  ASSERT_TRUE(ret.isOk()) << ret.description();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got.code, 1u);
  EXPECT_EQ(std::string(got.debugMessage), "unsupported");
  EXPECT_EQ(name, "");
  EXPECT_TRUE(sta->setWpsDeviceName("dev", [&](const SupplicantStatus& s) { got = s; }).isOk());
  EXPECT_EQ(got.code, 1u);
  std::string logged = testing_support::read_file(log());
  EXPECT_NE(logged.find("ISupplicantStaIface.getName\n"), std::string::npos);
  EXPECT_NE(logged.find("ISupplicantStaIface.setWpsDeviceName \"dev\"\n"), std::string::npos);
}

TEST_F(Halsim, HidlctlSeesTheStationsChainAndDebugInfo) {
  const std::string sta = "vendor.tulk.hardware.wifi.supplicant@1.2::ISupplicantStaIface";
  std::string out;
  ASSERT_EQ(hidlctl({"chain", sta}, &out), 0);
  EXPECT_EQ(out, sta + "\n"
                 "android.hardware.wifi.supplicant@1.2::ISupplicantStaIface\n"
                 "android.hardware.wifi.supplicant@1.1::ISupplicantStaIface\n"
                 "android.hardware.wifi.supplicant@1.0::ISupplicantStaIface\n"
                 "android.hardware.wifi.supplicant@1.0::ISupplicantIface\n"
                 "android.hidl.base@1.0::IBase\n");
  ASSERT_EQ(hidlctl({"debug-info", sta}, &out), 0);
  ASSERT_GE(out.size(), 8u);
  EXPECT_EQ(out.substr(out.size() - 8), " arch 1\n") << out;
}

}  // namespace
