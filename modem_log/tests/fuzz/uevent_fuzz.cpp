// Kernel uevent messages (NUL-separated strings) through the monitor's parser.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "modem_log/src/storage/uevent_monitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UeventMonitor::kMessageSize) size = UeventMonitor::kMessageSize;
  // Exactly the bytes received: the last string may lack its NUL.
  std::vector<char> msg(data, data + size);
  UeventMonitor::Event event;
  UeventMonitor::SubSystemType type;
  UeventMonitor::ActionInfo info{};
  if (UeventMonitor::parse(msg.data(), msg.size(), event, type, info)) {
    if (type == UeventMonitor::SST_ANDROID_USB && (event != UeventMonitor::EVT_CHANGE || info.major != 3)) abort();
    if (type == UeventMonitor::SST_BLOCK && event == UeventMonitor::EVT_CHANGE) abort();
  }
  return 0;
}
