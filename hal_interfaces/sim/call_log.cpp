// The serve log: one line per call received, in one write each so that the
// lines of the serving threads stay whole. The log is a record for whoever
// reads it, never a reason to stop serving: it is written as the host
// layer writes DEVICE_LOG (platform/log_output.h), without waiting, a line
// it cannot take dropped and each kind of loss said once on standard error.
#include <string>
#include <vector>

#include "hal_interfaces/sim/halsim.h"
#include "platform/log_output.h"

namespace halsim {
namespace {

// Standard error until a file is opened; never destroyed, as a serving
// thread may still log a call while the process exits.
platform::LogOutput& log() {
  static platform::LogOutput* const out = new platform::LogOutput;
  return *out;
}

}  // namespace

bool openLog(const std::string& path) { return log().open(path, path) == 0; }

void logCall(const char* iface, const char* method, const std::vector<std::string>& args) {
  std::string line = std::string(iface) + "." + method;
  for (const std::string& a : args) line += " " + a;
  line += "\n";
  log().write(line);
}

}  // namespace halsim
