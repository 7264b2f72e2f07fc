/*
 * Runs a call while file descriptor 2 points at a memory file, then restores it and hands back the
 * call's answer, with whatever was written to stderr joined into one line.
 */
#include "libfaceverify/tests/support/engine_messages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace fvtest {
namespace {

// Empty lines are dropped and the others joined: "a\n\nb\n" becomes "a; b".
std::string one_line(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out += (out.empty() ? "" : "; ") + text.substr(start, end - start);
    start = end + 1;
  }
  return out;
}

// Writing moved the offset to the end, so reading starts with a seek.
std::string read_back(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  if (lseek(fd, 0, SEEK_SET) != 0) return text;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

}  // namespace

int with_messages_caught(const std::function<int()>& call, std::string* said) {
  said->clear();
  // Text buffered earlier still goes to the real stderr.
  std::fflush(stderr);
  // A file in memory: nothing is left behind in any folder.
  const int sink = memfd_create("engine-messages", MFD_CLOEXEC);
  const int saved = sink < 0 ? -1 : dup(STDERR_FILENO);
  if (saved < 0 || dup2(sink, STDERR_FILENO) < 0) {
    if (saved >= 0) close(saved);
    if (sink >= 0) close(sink);
    return call();  // the messages then go out as they are
  }
  const int answer = call();
  // Buffered messages must reach the memory file before the descriptor is switched back.
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  *said = one_line(read_back(sink));
  close(sink);
  return answer;
}

}  // namespace fvtest
