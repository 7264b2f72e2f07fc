// A pseudo-terminal that a test holds and does not read: the standard error
// of a program it starts (Process::start's stderr_path) or of a child, which
// fills as a terminal whose reader stopped does (a paused `script`), until
// the test reads it.
#pragma once

#include <chrono>
#include <string>

#include "platform/testing/test_support.h"

namespace testing_support {

class UnreadTerminal {
 public:
  UnreadTerminal();  // ok() says whether this host gave one
  ~UnreadTerminal();
  UnreadTerminal(const UnreadTerminal&) = delete;
  UnreadTerminal& operator=(const UnreadTerminal&) = delete;

  bool ok() const { return master_ >= 0; }
  // The program's side, to open as its standard error.
  const std::string& path() const { return path_; }
  // What the terminal holds now, read out of it, its line ends as the
  // program wrote them ("\r\n" made "\n" again).
  std::string drain();
  // Reads it until what was read since the last drain holds text, or the
  // time is up; *heard gets it all.
  bool hear(const std::string& text, std::string* heard, std::chrono::milliseconds timeout = kPatience);

 private:
  int master_ = -1;
  std::string path_;
};

}  // namespace testing_support
