// Test support: an access-point service and an event listener of the vendor
// hostapd package that record what they get, for tests in one process and
// for the test server of the cross-process tests.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <vendor/tulk/hardware/wifi/hostapd/1.1/IHostapd.h>
#include <vendor/tulk/hardware/wifi/hostapd/1.1/IHostapdCallbackEx.h>

namespace hostapd_testing {

namespace HV = ::vendor::tulk::hardware::wifi::hostapd::V1_1;
namespace H10 = ::android::hardware::wifi::hostapd::V1_0;
namespace H11 = ::android::hardware::wifi::hostapd::V1_1;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;

inline const uint8_t kExt[8] = {1, 2, 3, 4, 5, 6, 7, 8};

inline H10::HostapdStatus okStatus() { return {0, ""}; }

inline std::string hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

inline const char* kindOf(const sp<::android::hidl::base::V1_0::IBase>& ref) {
  if (ref == nullptr) return "null";
  return ref->isRemote() ? "remote" : "local";
}

// Keeps every event with the thread it came on; while closed, an event
// waits before it is recorded.
class Events : public HV::IHostapdCallbackEx {
 public:
  Return<void> HostApEvents(const hidl_string& event) override {
    std::unique_lock<std::mutex> l(lock);
    opened.wait(l, [&] { return open; });
    seen.push_back(event);
    threads.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
    return Void();
  }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> l(lock);
    return seen;
  }
  void setOpen(bool value) {
    std::lock_guard<std::mutex> l(lock);
    open = value;
    opened.notify_all();
  }

  std::mutex lock;
  std::condition_variable opened;
  bool open = true;               // guarded by lock
  std::vector<std::string> seen;  // guarded by lock
  std::vector<pid_t> threads;     // guarded by lock
};

// A service that answers as the tests need and counts every call. An
// interface named "silent" gets no answer, a string command "twice" two.
// Each command call is followed by the event "IFACE CMD" to every
// registered callback. onLog, when set before the service is used, gets a
// line for each call of the package's own methods.
class Hostapd : public HV::IHostapd {
 public:
  Return<void> addAccessPoint(const H10::IHostapd::IfaceParams&, const H10::IHostapd::NetworkParams&,
                              addAccessPoint_cb cb) override {
    ++calls;
    cb(okStatus());
    return Void();
  }
  Return<void> removeAccessPoint(const hidl_string&, removeAccessPoint_cb cb) override {
    ++calls;
    cb(okStatus());
    return Void();
  }
  Return<void> terminate() override {
    ++calls;
    ++terminated;
    return Void();
  }
  Return<void> addAccessPoint_1_1(const H11::IHostapd::IfaceParams&, const H10::IHostapd::NetworkParams&,
                                  addAccessPoint_1_1_cb cb) override {
    ++calls;
    cb(okStatus());
    return Void();
  }
  Return<void> registerCallback(const sp<H11::IHostapdCallback>&, registerCallback_cb cb) override {
    ++calls;
    cb(okStatus());
    return Void();
  }
  Return<void> addAccessPointEx_1_1(const H11::IHostapd::IfaceParams& iface,
                                    const HV::IHostapd::NetworkParamsEx& network,
                                    addAccessPointEx_1_1_cb cb) override {
    ++calls;
    std::string name;
    {
      std::lock_guard<std::mutex> l(lock);
      lastIface = iface.V1_0.ifaceName;
      lastSsid.assign(reinterpret_cast<const char*>(network.V1_0.ssid.data()), network.V1_0.ssid.size());
      lastPsk = network.V1_0.pskPassphrase;
      memcpy(lastExt, reinterpret_cast<const uint8_t*>(&network) + 40, 8);
      name = lastIface;
      log("addAccessPointEx_1_1 " + lastIface + " ssid=" + lastSsid + " ext=" + hex(lastExt, 8));
    }
    if (name != "silent") cb({0, "up " + name});
    return Void();
  }
  Return<void> registerCallbackEx(const sp<HV::IHostapdCallbackEx>& callback,
                                  registerCallbackEx_cb cb) override {
    ++calls;
    {
      std::lock_guard<std::mutex> l(lock);
      callbacks.push_back(callback);
      log(std::string("registerCallbackEx ") + kindOf(callback));
    }
    if (!silentRegistration) cb(okStatus());
    return Void();
  }
  Return<bool> doHostapdBooleanCommand(const H11::IHostapd::IfaceParams& iface, const hidl_string& cmd) override {
    ++calls;
    broadcast(std::string(iface.V1_0.ifaceName) + " " + std::string(cmd));
    return cmd == "true";
  }
  Return<uint32_t> doHostapdIntCommand(const H11::IHostapd::IfaceParams& iface, const hidl_string& cmd) override {
    ++calls;
    broadcast(std::string(iface.V1_0.ifaceName) + " " + std::string(cmd));
    char* end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(cmd.c_str(), &end, 10);
    bool number = cmd.size() > 0 && cmd.c_str()[0] != '-' && *end == '\0' && errno == 0 && value <= 0xffffffffull;
    return number ? static_cast<uint32_t>(value) : 0;
  }
  Return<void> doHostapdStringCommand(const H11::IHostapd::IfaceParams& iface, const hidl_string& cmd,
                                      doHostapdStringCommand_cb cb) override {
    ++calls;
    std::string answer = std::string(iface.V1_0.ifaceName) + ":" + std::string(cmd);
    cb(answer);
    if (cmd == "twice") cb(answer);
    broadcast(std::string(iface.V1_0.ifaceName) + " " + std::string(cmd));
    return Void();
  }

  // What a daemon does on an event: tells every registered callback.
  void broadcast(const std::string& event) {
    std::vector<sp<HV::IHostapdCallbackEx>> all;
    {
      std::lock_guard<std::mutex> l(lock);
      all = callbacks;
    }
    for (const auto& c : all) {
      if (c != nullptr) c->HostApEvents(event);
    }
  }

  std::function<void(const std::string&)> onLog;
  std::atomic<int> calls{0};
  std::atomic<int> terminated{0};
  std::atomic<bool> silentRegistration{false};
  std::mutex lock;
  std::string lastIface, lastSsid, lastPsk;           // guarded by lock
  uint8_t lastExt[8] = {};                            // guarded by lock
  std::vector<sp<HV::IHostapdCallbackEx>> callbacks;  // guarded by lock

 private:
  void log(const std::string& line) {
    if (onLog) onLog(line);
  }
};

inline H11::IHostapd::IfaceParams ifaceParams(const std::string& name) {
  H11::IHostapd::IfaceParams p{};
  p.V1_0.ifaceName = name;
  p.V1_0.channelParams.channel = 6;
  H11::IHostapd::AcsChannelRange range{};
  range.start = 1;
  range.end = 11;
  p.channelParams.acsChannelRanges = hidl_vec<H11::IHostapd::AcsChannelRange>{range};
  return p;
}

inline HV::IHostapd::NetworkParamsEx networkParams(const std::string& ssid, const uint8_t (&ext)[8]) {
  HV::IHostapd::NetworkParamsEx n{};
  n.V1_0.ssid = hidl_vec<uint8_t>(std::vector<uint8_t>(ssid.begin(), ssid.end()));
  n.V1_0.pskPassphrase = "secret";
  memcpy(reinterpret_cast<uint8_t*>(&n) + 40, ext, 8);
  return n;
}

}  // namespace hostapd_testing
