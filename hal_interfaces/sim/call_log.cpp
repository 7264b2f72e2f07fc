// The serve log: one line per call received, in one write each so that the
// lines of the serving threads stay whole. The log is a record for whoever
// reads it, never a reason to stop serving: a line it cannot take is
// dropped, and the first loss is said on standard error, as the host
// layer's DEVICE_LOG says its own (platform/README.md). A FIFO whose reader
// left is opened again, without waiting, at each later line, so that the
// next reader gets the lines from then on; a full disk is written again at
// each line, so that the lines come back with its space.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "hal_interfaces/sim/halsim.h"
#include "platform/command_line.h"

namespace halsim {
namespace {

std::mutex gLogLock;
int gLog = STDERR_FILENO;  // guarded by gLogLock; -1 while the reader of the log is away
std::string gLogPath;      // guarded by gLogLock
bool gToldLoss = false;    // guarded by gLogLock

// Once per run, whatever the next losses are: a log that fails at every line
// (a full device) would otherwise fill standard error in its place.
void tellLoss(const std::string& why) {
  if (gToldLoss) return;
  gToldLoss = true;
  platform::tool_failure(kFailed, gLogPath + ": " + why + "; log lines are dropped");
}

// A reader that came back to the log's FIFO; never waits for one.
void reopenForNextReader() {
  const int fd = ::open(gLogPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return;
  }
  gLog = fd;
}

// Called with gLogLock held.
void writeLogLine(const std::string& line) {
  if (gLog < 0) reopenForNextReader();
  if (gLog < 0) return;
  ssize_t n;
  do {
    n = ::write(gLog, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // Standard error as the log leaves nowhere to say that it was lost.
  if (n >= 0 || gLog == STDERR_FILENO) return;
  if (errno == EPIPE) {
    ::close(gLog);
    gLog = -1;
    tellLoss("its reader left");
    return;
  }
  tellLoss(std::string("cannot write the log: ") + strerror(errno));
}

}  // namespace

bool openLog(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::lock_guard<std::mutex> l(gLogLock);
  if (gLog > STDERR_FILENO) ::close(gLog);
  gLog = fd;
  gLogPath = path;
  return true;
}

void logCall(const char* iface, const char* method, const std::vector<std::string>& args) {
  std::string line = std::string(iface) + "." + method;
  for (const std::string& a : args) line += " " + a;
  line += "\n";
  std::lock_guard<std::mutex> l(gLogLock);
  writeLogLine(line);
}

}  // namespace halsim
