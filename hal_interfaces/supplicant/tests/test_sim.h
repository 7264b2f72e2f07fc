// The policy of the generated unmodelled servers in the tests: nothing is
// logged and every result is its type's default.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace supplicant_test {

struct TestSim {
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

// The same policy counting every call an implementation receives, for the
// tests that show a refused transaction reaches no implementation.
inline std::atomic<int> gCalls{0};
struct CountingSim : TestSim {
  static void log(const char*, const char*, const std::vector<std::string>&) { ++gCalls; }
};

}  // namespace supplicant_test
