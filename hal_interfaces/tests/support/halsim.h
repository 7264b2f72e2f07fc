// halsim: plays the vendor HAL services and their clients on the host. Each
// package is a side (a file of its own) that registers itself here: its
// servers for "halsim serve", and the client commands of its objects.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>

namespace halsim {

// Exit statuses of the client commands.
enum Exit { kDone = 0, kCallFailed = 1, kNoService = 2, kTimeout = 3, kUsage = 64 };

// One package's servers and client commands.
class Side {
 public:
  virtual ~Side() = default;
  // Creates the side's servers and registers them with the service
  // manager; false (with a message on standard error) on failure.
  virtual bool serve() = 0;
  // The object names the side answers on the command line ("sta", ...).
  virtual std::vector<std::string> objects() const = 0;
  // Usage lines of its client commands.
  virtual std::string usage() const = 0;
  // Runs "halsim OBJECT ARGS..."; an exit status, kUsage when the command
  // is not one of the side's.
  virtual int run(const std::string& object, const std::vector<std::string>& args) = 0;
};

// Sides register themselves at start-up, from a static object of their file.
struct Registration {
  explicit Registration(std::unique_ptr<Side> side);
};
const std::vector<std::unique_ptr<Side>>& sides();

// --- the serving side's log -------------------------------------------------

// One line per call received, written at once: "IFACE.METHOD ARG ARG ...".
void logCall(const char* iface, const char* method, const std::vector<std::string>& args);
// Where the lines go; standard error until a file is opened. False when the
// file cannot be opened for appending.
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

// "status CODE "MSG"".
void printStatus(uint32_t code, const std::string& message);
// Prints the failed transport status; kCallFailed.
int callFailed(const android::hardware::return_status& ret);
// "no such service" on standard error; kNoService.
int noService(const char* descriptor);
// Reads a time-out in seconds; false when it is not a number >= 0.
bool parseSeconds(const std::string& text, std::chrono::milliseconds* out);

// Events received by a listening client, printed as they arrive.
class Events {
 public:
  // Prints "event "TEXT"" and counts it.
  void received(const std::string& text);
  // True when n events arrived within the time-out.
  bool wait(size_t n, std::chrono::milliseconds timeout);

 private:
  std::mutex mLock;
  std::condition_variable mCond;
  size_t mCount = 0;  // guarded by mLock
};

// Parses "listen N [--timeout S]"; false on a malformed command line.
bool parseListen(const std::vector<std::string>& args, size_t* count,
                 std::chrono::milliseconds* timeout);

}  // namespace halsim
