/*
 * Opens the master side of a pseudo-terminal and records the path of its other side for a program
 * to write to. The master is read only by drain(), which hear() calls again and again while it
 * waits.
 */
#include "platform/testing/unread_terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace testing_support {
namespace {

std::string without_carriage_returns(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

UnreadTerminal::UnreadTerminal() {
  // Non-blocking, so that drain() ends at an empty terminal instead of waiting there.
  const int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m < 0) return;
  const char* name = grantpt(m) == 0 && unlockpt(m) == 0 ? ptsname(m) : nullptr;
  if (name == nullptr) {
    close(m);
    return;
  }
  master_ = m;
  path_ = name;
}

UnreadTerminal::~UnreadTerminal() {
  if (master_ >= 0) close(master_);
}

std::string UnreadTerminal::drain() {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(master_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  // Converted after the last read, so a "\r\n" split between two buffers is still found.
  return without_carriage_returns(text);
}

bool UnreadTerminal::hear(const std::string& text, std::string* heard, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        *heard += drain();
        return heard->find(text) != std::string::npos;
      },
      timeout);
}

}  // namespace testing_support
