// Capture of standard error inside a test process, at the descriptor level,
// so that fprintf(stderr, ...) and writes to descriptor 2 are both caught.
// Given descriptor 1 it captures standard output the same way.
#pragma once

#include <string>

namespace testing_support {

// Sends descriptor 2 to a file in memory for as long as it lives. One at a
// time; not for use while other threads write to standard error.
class StderrCapture {
 public:
  explicit StderrCapture(int fd = 2);
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written since the capture began (or since clear()).
  std::string text() const;
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
  void clear();

 private:
  int fd_;
  int saved_fd_ = -1;
  int file_fd_ = -1;
};

}  // namespace testing_support
