// halsim: plays the vendor HAL services and their clients on the host. Each
// package is a side (a file of its own) that registers itself here: its
// servers for "halsim serve", and the client commands of its objects.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <hidl/HidlSupport.h>
#include <hidl/SocketEndpoint.h>
#include <hidl/Status.h>

#include "platform/command_line.h"

namespace halsim {

// Exit statuses, as every tool of the project answers (tools/README.md):
// kFailed when a call failed, no service answered or the events did not
// come, kUsage when the command line is wrong.
enum Exit { kDone = platform::kExitDone, kFailed = platform::kExitFailed, kUsage = platform::kExitBadInput };

// A client command of an object: its name, its arguments as the usage shows
// them, and how many it takes.
struct Command {
  const char* name;
  const char* synopsis;
  size_t minArgs;
  size_t maxArgs;
};
inline constexpr size_t kAnyCount = SIZE_MAX;
// The command every side with events has.
inline constexpr Command kListen = {"listen", "N [--timeout S] [-- COMMAND [ARG...]]", 1, kAnyCount};

// One package's servers and client commands.
class Side {
 public:
  virtual ~Side() = default;
  // Creates the side's servers and registers them with the service
  // manager; false (with a message on standard error) on failure.
  virtual bool serve() = 0;
  // The object names the side answers on the command line ("sta", ...).
  virtual std::vector<std::string> objects() const = 0;
  // The commands of an object, in the order the usage lists them.
  virtual std::vector<Command> commands(const std::string& object) const = 0;
  // Runs "halsim OBJECT COMMAND ARGS..." once the count of ARGS is one the
  // command takes; an exit status (a bad value says why, through
  // platform::tool_failure).
  virtual int run(const std::string& object, const std::string& command,
                  const std::vector<std::string>& args) = 0;
};

// Sides register themselves at start-up, from a static object of their file.
struct Registration {
  explicit Registration(std::unique_ptr<Side> side);
};
const std::vector<std::unique_ptr<Side>>& sides();

// --- the serving side's log -------------------------------------------------

// One line per call received, written at once: "IFACE.METHOD ARG ARG ...".
// No line waits for the log: one it cannot take now (its reader does not
// read or left, its disk is full) is dropped, each kind of loss said once
// on standard error, and the server serves on (call_log.cpp).
void logCall(const char* iface, const char* method, const std::vector<std::string>& args);
// Where the lines go; standard error until a file is opened. A FIFO that
// no reader has open is not waited for. False, errno set, when the file
// cannot be opened for appending.
bool openLog(const std::string& path);

// Arguments as the log shows them: strings quoted (with C escapes for
// quotes, backslashes and unprintable bytes), numbers in decimal, references
// as null, local or remote, vectors and arrays as [a, b], records as {...}.
std::string quote(const std::string& text);
inline std::string format(const android::hardware::hidl_string& s) {
  return quote(std::string(s.c_str(), s.size()));
}
template <typename T>
std::string format(const android::sp<T>& ref);
template <typename T>
std::string format(const android::hardware::hidl_vec<T>& v);
template <typename T, size_t N>
std::string format(const android::hardware::hidl_array<T, N>& a);
template <typename T>
std::string format(const T& v);

template <typename T>
std::string format(const android::sp<T>& ref) {
  if (ref == nullptr) return "null";
  return ref->isRemote() ? "remote" : "local";
}
template <typename It>
std::string formatRange(It begin, It end) {
  std::string out = "[";
  for (It i = begin; i != end; ++i) out += (i == begin ? "" : ", ") + format(*i);
  return out + "]";
}
template <typename T>
std::string format(const android::hardware::hidl_vec<T>& v) {
  return formatRange(v.begin(), v.end());
}
template <typename T, size_t N>
std::string format(const android::hardware::hidl_array<T, N>& a) {
  return formatRange(a.data(), a.data() + N);
}
template <typename T>
std::string format(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "1" : "0";
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return std::is_signed_v<T> ? std::to_string(static_cast<long long>(v))
                               : std::to_string(static_cast<unsigned long long>(v));
  } else {
    return "{...}";
  }
}

// The policy of the generated unmodelled servers of a package whose
// two-way results begin with Status ({code, debugMessage}): calls are
// logged, and an unmodelled method answers {1, "unsupported"} and default
// values. A package without such a status uses Sim<void>: defaults only.
template <typename Status>
struct Sim {
  static void log(const char* iface, const char* method, const std::vector<std::string>& args) {
    logCall(iface, method, args);
  }
  template <typename T>
  static std::string format(const T& v) {
    return halsim::format(v);
  }
  template <typename T>
  static T unmodelled() {
    T value{};
    if constexpr (std::is_same_v<T, Status>) {
      value.code = 1;
      value.debugMessage = "unsupported";
    }
    return value;
  }
};

// --- client commands --------------------------------------------------------

// How long each call of a client command (and of the wait for the manager)
// waits for its answer before the command ends.
inline constexpr std::chrono::milliseconds kCallWait{5000};

// "status CODE "MSG"".
void printStatus(uint32_t code, const std::string& message);
// Why the call failed, in words: its answer did not come within kCallWait
// (a oneway call: the service took it not within kCallWait), the service
// ended before it answered, or its transport status.
std::string failure(const android::hardware::return_status& ret);
// Says failure(ret) on standard error; kFailed.
int callFailed(const android::hardware::return_status& ret);
// Says why the lookup found nothing ("no service DESCRIPTOR/default", or
// the manager did not answer within kCallWait); kFailed.
int noService(const char* descriptor, bool unanswered);
// Whether a side's server was registered; says why not on standard error.
bool registered(android::status_t rc, const char* descriptor);

// A text a client sent, read as a decimal number of T; false, *out as it
// was, when it is not one (or does not fit).
template <typename T>
bool decimalValue(const std::string& text, T* out) {
  T value{};
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, value);
  if (text.empty() || r.ec != std::errc() || r.ptr != end) return false;
  *out = value;
  return true;
}

// True when the service manager answers, waited for up to 5 s (a shell may
// have started it just before); otherwise says so on standard error.
bool managerAnswers();

// The interface's "default" service as a framework client finds it: once
// the manager answers, getService waits up to 5 s for its registration.
// Null, with the reason on standard error, when there is none.
template <typename I>
android::sp<I> service() {
  if (!managerAnswers()) return nullptr;
  android::hardware::CallDeadline lookup(kCallWait);
  android::sp<I> found = I::getService();
  if (found == nullptr) noService(I::descriptor, lookup.passed());
  return found;
}

// Events received by a listening client, printed as they arrive, or held
// while a command runs so that its output comes first.
class Events {
 public:
  // Prints "event "TEXT"" (or holds it) and counts it.
  void received(const std::string& text);
  void hold();
  // Prints the held events; the next ones are printed as they come.
  void release();
  // The count of events received once n came or the time-out passed.
  size_t wait(size_t n, std::chrono::milliseconds timeout);

 private:
  std::mutex mLock;
  std::condition_variable mCond;
  size_t mCount = 0;                // guarded by mLock
  bool mHeld = false;               // guarded by mLock
  std::vector<std::string> mLines;  // guarded by mLock: held while mHeld
};

// "listen N [--timeout S] [-- COMMAND [ARG...]]".
struct Listen {
  size_t count = 0;
  std::chrono::milliseconds timeout{10000};
  std::string timeoutText = "10";  // as given: the messages quote it
  std::vector<std::string> command;
};
// Reads the arguments of "OBJECT listen" (where names it in messages);
// kDone or kUsage, having said why.
int parseListen(const std::string& where, const std::vector<std::string>& args, Listen* out);
// Once the listener's callback is registered: runs the command, if any
// (its output before the events), then waits for the events; the exit
// status.
int awaitEvents(const std::string& where, Events* events, const Listen& listen);

}  // namespace halsim
