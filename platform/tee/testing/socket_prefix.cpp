/*
 * Builds socket name prefixes from a tag, the process id and a counter, such as tee_42_0_ and then
 * tee_42_1_.
 */
#include <unistd.h>

#include <atomic>

#include "platform/tee/testing/tee_testing.h"

namespace tee_testing {

std::string unique_socket_prefix(const char* tag) {
  static std::atomic<int> counter{0};
  return std::string(tag) + "_" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1)) + "_";
}

}  // namespace tee_testing
