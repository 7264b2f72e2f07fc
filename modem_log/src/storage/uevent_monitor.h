// Kernel uevents on the poll loop: block devices coming and going (the
// external card) and the USB gadget state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "modem_log/src/runtime/fd_handler.h"

class UeventMonitor : public FdHandler {
 public:
  enum Event { EVT_ADD = 1, EVT_REMOVE = 2, EVT_CHANGE = 3 };
  enum SubSystemType { SST_BLOCK = 1, SST_ANDROID_USB = 2 };
  // Block devices: major and minor number. USB: the state in the first word
  // (1 disconnected, 2 connected, 3 configured).
  struct ActionInfo {
    uint32_t major;
    uint32_t minor;
  };
  using Callback = void (*)(void* client, Event event, const ActionInfo& info);

  static constexpr size_t kMessageSize = 2047;

  explicit UeventMonitor(Multiplexer* multiplexer);
  ~UeventMonitor() override;

  int init();
  void subscribe_event_notifier(void* client, SubSystemType type, Callback cb);
  void unsubscribe_event_notifier(void* client);
  void process(int events) override;

  // Reads one message of len bytes (NUL-separated strings; the last one may
  // lack its NUL). True when it announces something subscribers are told:
  // a block device added or removed with both numbers, or the USB gadget
  // configured.
  static bool parse(const char* msg, size_t len, Event& event, SubSystemType& type, ActionInfo& info);

 private:
  struct Subscriber {
    void* client;
    SubSystemType type;
    Callback cb;
  };
  std::vector<Subscriber> subscribers_;
};
