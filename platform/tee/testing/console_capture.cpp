/*
 * Records console output by installing itself as the console sink on construction and clearing the
 * sink on destruction. The static sink function gets its object back from ctx and appends each
 * write under the mutex that the readers also take.
 */
#include <tee/console.h>
#include "platform/tee/testing/tee_testing.h"

namespace tee_testing {

ConsoleCapture::ConsoleCapture() { teeos::set_console_sink(&ConsoleCapture::sink, this); }

ConsoleCapture::~ConsoleCapture() { teeos::set_console_sink(nullptr, nullptr); }

void ConsoleCapture::sink(const char* data, size_t len, void* ctx) {
  auto* self = static_cast<ConsoleCapture*>(ctx);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->writes_.emplace_back(data, len);
}

std::string ConsoleCapture::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  for (const auto& w : writes_) all += w;
  return all;
}

std::vector<std::string> ConsoleCapture::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

// Takes no lock here, because text() locks the same non-recursive mutex.
bool ConsoleCapture::contains(const std::string& s) const { return text().find(s) != std::string::npos; }

void ConsoleCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  writes_.clear();
}

}  // namespace tee_testing
