/*
 * Sets an environment variable, or removes it for a null value, and puts the former state back on
 * destruction. A separate function builds socket name prefixes from a tag, the process id and a
 * counter.
 */
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "tee/tee_testing.h"

namespace tee_testing {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = getenv(name);
  // Unset and set to an empty string are restored differently, hence a flag beside the text.
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string unique_socket_prefix(const char* tag) {
  static std::atomic<int> counter{0};
  return std::string(tag) + "_" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1)) + "_";
}

}  // namespace tee_testing
