/*
 * Points a descriptor at a memory file and later back at a saved duplicate, flushing stdio before
 * each switch, read or truncation so that buffered text lands on the right side of it.
 */
#include "platform/testing/stderr_capture.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

namespace testing_support {

StderrCapture::StderrCapture(int fd) : fd_(fd) {
  fflush(nullptr);
  // A file in memory: no folder is needed, and nothing is left in one.
  file_fd_ = memfd_create("stderr_capture", MFD_CLOEXEC);
  if (file_fd_ < 0) abort();
  saved_fd_ = dup(fd_);
  if (saved_fd_ < 0 || dup2(file_fd_, fd_) < 0) abort();
}

StderrCapture::~StderrCapture() {
  fflush(nullptr);
  dup2(saved_fd_, fd_);
  close(saved_fd_);
  close(file_fd_);
}

std::string StderrCapture::text() const {
  fflush(nullptr);
  std::string out;
  char buf[4096];
  for (off_t off = 0;;) {
    // pread leaves alone the file offset that the writers share.
    ssize_t n = pread(file_fd_, buf, sizeof(buf), off);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

void StderrCapture::clear() {
  fflush(nullptr);
  if (ftruncate(file_fd_, 0) != 0) abort();
  // The redirected descriptor shares this offset; left as it was, the next write would leave zero
  // bytes before it.
  lseek(file_fd_, 0, SEEK_SET);
}

}  // namespace testing_support
