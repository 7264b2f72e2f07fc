// hidlctl: the service manager's client for shells and the demo.
//   hidlctl list
//   hidlctl chain|hash|ping|debug-info DESCRIPTOR [INSTANCE]
//   hidlctl wait|wait-death DESCRIPTOR [INSTANCE] [--timeout S]
// The whole command ends by its deadline: S seconds for wait and wait-death
// (10 by default; 0 asks once), 5 s for the others; a call that the manager
// or the service has not answered by then ends it with status 2.
// Exit status: 0 done; 1 no such service; 2 no service manager, the manager
// refused this process, or the manager or the service did not answer by the
// deadline; 3 time-out of the wait; 4 the call failed (its status on
// standard error); 5 the standard output could not be written; 64 the
// command line is wrong.
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <hidl/SocketEndpoint.h>

#include "platform/command_line.h"
#include "platform/output_file.h"

using android::sp;
using android::wp;
using android::hardware::hidl_array;
using android::hardware::hidl_death_recipient;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Return;
using android::hidl::base::V1_0::DebugInfo;
using android::hidl::base::V1_0::IBase;
using android::hidl::manager::V1_0::IServiceManager;

namespace {

using Clock = std::chrono::steady_clock;

enum Exit { kDone = 0, kNoService = 1, kNoManager = 2, kTimeout = 3, kCallFailed = 4, kOutputLost = 5, kUsage = 64 };

// The deadline of the commands that do not wait: ample for a manager or a
// service that answers at all.
constexpr std::chrono::milliseconds kCallTimeout(5000);
// The default time-out of wait and wait-death.
constexpr std::chrono::milliseconds kWaitTimeout(10000);

constexpr char kUsageText[] =
    "usage: hidlctl list\n"
    "       hidlctl chain|hash|ping|debug-info DESCRIPTOR [INSTANCE]\n"
    "       hidlctl wait|wait-death DESCRIPTOR [INSTANCE] [--timeout S]\n";

int badUsage(const std::string& why) { return platform::tool_failure(kUsage, why); }

int noService(const std::string& name) { return platform::tool_failure(kNoService, "no service " + name); }

// Seconds of a time of the program's own ("5", "10").
std::string seconds(std::chrono::milliseconds t) {
  char text[32];
  snprintf(text, sizeof text, "%g", t.count() / 1000.0);
  return text;
}

// The wait a command line asked for, and its text as given, which the
// messages quote: "1e-9" is no wait in milliseconds, but it is what the user
// wrote.
struct Wait {
  std::chrono::milliseconds time;
  std::string text;
};

// The command's time: how long it waits (0 for a command that does not),
// and the deadline its calls hold, the end of the wait; a command that does
// not wait asks once, its calls held to kCallTimeout.
struct Deadline {
  Deadline(Clock::time_point start, const Wait& asked)
      : wait(asked.time),
        waitText(asked.text),
        waitEnd(start + wait),
        forCalls(wait.count() > 0 ? wait : kCallTimeout),
        forCallsText(wait.count() > 0 ? waitText : seconds(kCallTimeout)),
        callsEnd(start + forCalls),
        calls(callsEnd) {}
  // Whether the calls' deadline has come, or cut a call short.
  bool passed() const { return calls.passed() || Clock::now() >= callsEnd; }
  std::chrono::milliseconds waitLeft() const {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(waitEnd - Clock::now()));
  }

  const std::chrono::milliseconds wait;
  const std::string waitText;
  const Clock::time_point waitEnd;
  const std::chrono::milliseconds forCalls;
  const std::string forCallsText;
  const Clock::time_point callsEnd;
  const android::hardware::CallDeadline calls;
};

int noAnswer(const std::string& who, const Deadline& deadline) {
  return platform::tool_failure(kNoManager, who + " did not answer within " + deadline.forCallsText + " s");
}

// A call of who that did not go through: its answer did not come by the
// deadline, or it failed.
int failed(const android::hardware::return_status& ret, const std::string& who, const Deadline& deadline) {
  if (ret.getStatus().transactionError() == android::TIMED_OUT) return noAnswer(who, deadline);
  return platform::tool_failure(kCallFailed, "the call failed: " + ret.description());
}

constexpr char kManager[] = "the service manager";

class DeathWait : public hidl_death_recipient {
 public:
  void serviceDied(uint64_t, const wp<IBase>&) override {
    std::lock_guard<std::mutex> l(mLock);
    mDied = true;
    mCond.notify_all();
  }
  bool wait(Clock::time_point until) {
    std::unique_lock<std::mutex> l(mLock);
    return mCond.wait_until(l, until, [this] { return mDied; });
  }

 private:
  std::mutex mLock;
  std::condition_variable mCond;
  bool mDied = false;  // guarded by mLock
};

// Asks the manager for the service until it is registered or the wait's
// end has passed (at once when it is now); kDone with *service set, or the
// exit status. A question that the wait's end cuts short, once the manager
// has answered one, ends the wait: the manager answers, the service is not
// there.
int lookUp(const sp<IServiceManager>& manager, const std::string& descriptor, const std::string& instance,
           Clock::time_point waitEnd, const Deadline& deadline, sp<IBase>* service) {
  for (bool answered = false;; answered = true) {
    Return<sp<IBase>> got = manager->get(descriptor, instance);
    bool late = got.getStatus().transactionError() == android::TIMED_OUT;
    if (late && answered && Clock::now() >= waitEnd) return kNoService;
    if (!got.isOk()) return failed(got, kManager, deadline);
    *service = got;
    if (*service != nullptr) return kDone;
    if (Clock::now() >= waitEnd) return kNoService;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int serviceCommand(const sp<IServiceManager>& manager, const std::string& command,
                   const std::vector<std::string>& args, const Deadline& deadline) {
  std::string instance = args.size() > 1 ? args[1] : "default";
  std::string name = args[0] + "/" + instance;
  sp<IBase> service;
  int rc = lookUp(manager, args[0], instance, command == "wait" ? deadline.waitEnd : Clock::now(), deadline, &service);
  if (rc == kNoService && command == "wait") {
    return platform::tool_failure(kTimeout, "no service " + name + " within " + deadline.waitText + " s");
  }
  if (rc == kNoService) return noService(name);
  if (rc != kDone || command == "wait") return rc;
  auto done = [&](const android::hardware::return_status& ret) {
    return ret.isOk() ? kDone : failed(ret, name, deadline);
  };
  if (command == "chain") {
    return done(service->interfaceChain([](const hidl_vec<hidl_string>& chain) {
      for (const hidl_string& d : chain) printf("%s\n", d.c_str());
    }));
  }
  if (command == "hash") {
    return done(service->getHashChain([](const hidl_vec<hidl_array<uint8_t, 32>>& chain) {
      for (const auto& digest : chain) {
        for (size_t i = 0; i < 32; ++i) printf("%02x", digest[i]);
        printf("\n");
      }
    }));
  }
  if (command == "ping") return done(service->ping());
  if (command == "debug-info") {
    return done(service->getDebugInfo([](const DebugInfo& info) {
      printf("pid %d ptr 0x%llx arch %d\n", info.pid, static_cast<unsigned long long>(info.ptr),
             static_cast<int>(info.arch));
    }));
  }
  sp<DeathWait> recipient = new DeathWait();
  Return<bool> linked = service->linkToDeath(recipient, 0);
  if (!linked.isOk()) return done(linked);
  if (!static_cast<bool>(linked)) {
    // The service could not be reached to watch it: it is gone already,
    // unless it only did not let us in by the deadline.
    if (deadline.calls.passed()) return noAnswer(name, deadline);
    printf("died\n");
    return kDone;
  }
  fprintf(stderr, "hidlctl: waiting for the end of %s\n", name.c_str());
  if (!recipient->wait(deadline.waitEnd)) {
    return platform::tool_failure(kTimeout, name + " did not end within " + deadline.waitText + " s");
  }
  printf("died\n");
  return kDone;
}

bool isServiceCommand(const std::string& command) {
  return command == "chain" || command == "hash" || command == "ping" || command == "debug-info" ||
         command == "wait" || command == "wait-death";
}

// The longest wait a command line may ask for, in seconds: a day.
constexpr double kMaxTimeout = 86400;

// Reads the command line into *args and *timeout; kDone or the usage status.
int parseArgs(int argc, char** argv, std::vector<std::string>* args, Wait* timeout) {
  const std::string command = argv[1];
  if (command.size() > 1 && command[0] == '-') return badUsage("unknown option " + command);
  if (command != "list" && !isServiceCommand(command)) return badUsage("unknown command \"" + command + "\"");
  double seconds = timeout->time.count() / 1000.0;
  platform::CommandLine line;
  if (command == "wait" || command == "wait-death") {
    line.number("--timeout", 0.0, kMaxTimeout, &seconds, &timeout->text);
  }
  if (line.parse(argc, argv, 2) != 0) return kUsage;
  *args = line.positional();
  timeout->time = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  if (command == "list") return args->empty() ? kDone : badUsage("list takes no argument");
  if (args->empty() || args->size() > 2) return badUsage(command + " takes DESCRIPTOR [INSTANCE]");
  return kDone;
}

int run_tool(int argc, char** argv) {
  const Clock::time_point start = Clock::now();
  int status = kDone;
  if (platform::usage_asked(argc, argv, kUsageText, &status)) return status == kDone ? kDone : kUsage;
  std::vector<std::string> args;
  Wait timeout = {kWaitTimeout, seconds(kWaitTimeout)};
  int rc = parseArgs(argc, argv, &args, &timeout);
  if (rc != kDone) return rc;
  const std::string command = argv[1];
  const bool waits = command == "wait" || command == "wait-death";
  const Deadline deadline(start, waits ? timeout : Wait{std::chrono::milliseconds(0), "0"});
  sp<IServiceManager> manager = command == "wait" ? android::hardware::waitForServiceManager(deadline.waitLeft())
                                                  : android::hardware::defaultServiceManager();
  if (manager == nullptr) {
    std::string why = android::hardware::registrationError(android::NO_INIT);
    if (deadline.passed()) why += " within " + deadline.forCallsText + " s";
    return platform::tool_failure(kNoManager, why);
  }
  if (command == "list") {
    Return<void> ret = manager->list([](const hidl_vec<hidl_string>& names) {
      for (const hidl_string& n : names) printf("%s\n", n.c_str());
    });
    return ret.isOk() ? kDone : failed(ret, kManager, deadline);
  }
  rc = serviceCommand(manager, command, args, deadline);
  fflush(stdout);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("hidlctl");
  return platform::finish_stdout("hidlctl", run_tool(argc, argv), kOutputLost);
}
