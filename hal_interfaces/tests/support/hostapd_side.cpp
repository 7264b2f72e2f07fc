// halsim's access-point side: serves the vendor IHostapd (set-up with
// extension bytes, the three command calls, events to registered callbacks)
// and the client commands of "hostapd".
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <vendor/tulk/hardware/wifi/hostapd/1.1/unmodelled.h>

#include "hal_interfaces/tests/support/halsim.h"

using android::sp;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Return;
using android::hardware::Void;
using android::hardware::wifi::hostapd::V1_0::HostapdStatus;
namespace hostapd_v = vendor::tulk::hardware::wifi::hostapd::V1_1;
namespace H11 = android::hardware::wifi::hostapd::V1_1;
namespace unmodelled = halsim::vendor::tulk::hardware::wifi::hostapd::V1_1;

namespace {

using Sim = halsim::Sim<HostapdStatus>;
// A client's callback prints its events and logs nothing.
struct Quiet : Sim {
  // Hides Sim::log by name, while format and unmodelled are still inherited. Nothing here is
  // virtual, so it takes effect only where Quiet itself is the template argument.
  static void log(const char*, const char*, const std::vector<std::string>&) {}
};

std::string hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Exactly 2n hexadecimal digits into n bytes.
bool parseHex(const std::string& text, uint8_t* out, size_t n) {
  // Length and digits are checked before anything is written, so out keeps its old bytes on
  // failure.
  if (text.size() != 2 * n || !std::all_of(text.begin(), text.end(), [](char c) { return isxdigit(c); })) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(strtoul(text.substr(2 * i, 2).c_str(), nullptr, 16));
  return true;
}

// A decimal 32-bit value; 0 when the text is not one.
uint32_t decimalOrZero(const std::string& text) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit conversion below. Longer
  // text gives 0 even when it is just padded with zeros, and so does text with a sign or a space.
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  unsigned long long v = strtoull(text.c_str(), nullptr, 10);
  // 4294967297 gives 0 here; the bare cast would wrap it to 1.
  return v > 0xffffffffull ? 0 : static_cast<uint32_t>(v);
}

class Hostapd : public unmodelled::UnmodelledHostapd<Sim> {
 public:
  Return<void> addAccessPointEx_1_1(const H11::IHostapd::IfaceParams& iface,
                                    const hostapd_v::IHostapd::NetworkParamsEx& network,
                                    addAccessPointEx_1_1_cb cb) override {
    // The extension bytes are the record's last 8, whatever its members.
    const uint8_t* ext = reinterpret_cast<const uint8_t*>(&network) + sizeof(network) - 8;
    // The SSID is bytes with a length, not a C string, so a zero byte inside it is kept for the
    // log.
    std::string ssid(reinterpret_cast<const char*>(network.V1_0.ssid.data()), network.V1_0.ssid.size());
    Sim::log("IHostapd", "addAccessPointEx_1_1",
             {Sim::format(iface.V1_0.ifaceName), "ssid=" + halsim::quote(ssid), "ext=" + hex(ext, 8)});
    cb(HostapdStatus{0, ""});
    return Void();
  }

  Return<void> registerCallbackEx(const sp<hostapd_v::IHostapdCallbackEx>& callback,
                                  registerCallbackEx_cb cb) override {
    Sim::log("IHostapd", "registerCallbackEx", {Sim::format(callback)});
    // A null callback is logged and answered with code 0 but not stored, so send() has no null
    // entry to call. Duplicates are not looked for: a callback stored twice gets its events twice.
    if (callback != nullptr) {
      std::lock_guard<std::mutex> l(mLock);
      mCallbacks.push_back(callback);
    }
    cb(HostapdStatus{0, ""});
    return Void();
  }

  Return<bool> doHostapdBooleanCommand(const H11::IHostapd::IfaceParams& iface, const hidl_string& cmd) override {
    Sim::log("IHostapd", "doHostapdBooleanCommand", {Sim::format(iface.V1_0.ifaceName), Sim::format(cmd)});
    // True for exactly "true"; other text, such as "True" or "1", gives false.
    bool value = cmd == "true";
    send(iface, cmd);
    return value;
  }

  Return<uint32_t> doHostapdIntCommand(const H11::IHostapd::IfaceParams& iface, const hidl_string& cmd) override {
    Sim::log("IHostapd", "doHostapdIntCommand", {Sim::format(iface.V1_0.ifaceName), Sim::format(cmd)});
    uint32_t value = decimalOrZero(cmd);
    send(iface, cmd);
    return value;
  }

  Return<void> doHostapdStringCommand(const H11::IHostapd::IfaceParams& iface, const hidl_string& cmd,
                                      doHostapdStringCommand_cb cb) override {
    Sim::log("IHostapd", "doHostapdStringCommand", {Sim::format(iface.V1_0.ifaceName), Sim::format(cmd)});
    // Here the reply is handed over before the events go out; the boolean and integer commands
    // send first and return their value afterwards. For "wlan1" and "pong" the reply is
    // "wlan1:pong", while the event reads "wlan1 pong".
    cb(std::string(iface.V1_0.ifaceName) + ":" + std::string(cmd));
    send(iface, cmd);
    return Void();
  }

 private:
  // "IFACE CMD" to every registered callback; one whose process is gone is
  // dropped.
  void send(const H11::IHostapd::IfaceParams& iface, const hidl_string& cmd) {
    std::string event = std::string(iface.V1_0.ifaceName) + " " + std::string(cmd);
    std::vector<sp<hostapd_v::IHostapdCallbackEx>> all;
    {
      std::lock_guard<std::mutex> l(mLock);
      // The callbacks are called from a copy, with mLock released. A slow client then does not
      // hold up registerCallbackEx, and the erase below can take the lock, which a std::mutex does
      // not allow while the same thread still holds it.
      all = mCallbacks;
    }
    for (const auto& callback : all) {
      Return<void> ret = callback->HostApEvents(event);
      // A dead process alone costs a callback its place; after other transport failures it stays
      // for the next event.
      if (!ret.isOk() && ret.getStatus().transactionError() == android::DEAD_OBJECT) {
        std::lock_guard<std::mutex> l(mLock);
        // Removes every entry equal to the callback, which is a reference into the copy and so
        // stays valid while the list shifts. If another thread has removed it already, nothing is
        // erased.
        mCallbacks.erase(std::remove(mCallbacks.begin(), mCallbacks.end(), callback), mCallbacks.end());
      }
    }
  }

  std::mutex mLock;
  std::vector<sp<hostapd_v::IHostapdCallbackEx>> mCallbacks;  // guarded by mLock
};

// --- the client's side ------------------------------------------------------

class Events : public unmodelled::UnmodelledHostapdCallbackEx<Quiet> {
 public:
  Return<void> HostApEvents(const hidl_string& event) override {
    events.received(event);
    return Void();
  }
  halsim::Events events;
};

H11::IHostapd::IfaceParams ifaceParams(const std::string& name) {
  H11::IHostapd::IfaceParams params{};
  params.V1_0.ifaceName = name;
  return params;
}

// Judges the transport alone: a reply with a non-zero HostapdStatus is printed by printStatus and
// still exits with kDone.
int finish(const Return<void>& ret) { return ret.isOk() ? halsim::kDone : halsim::callFailed(ret); }

void printStatus(const HostapdStatus& s) { halsim::printStatus(s.code, s.debugMessage); }

// The command line is checked in full before the service is looked up, so a malformed one gives
// kUsage even when no server runs. The command word counts in the sizes: "add-ap-ex wlan1 demo
// 0102030405060708" has four.
int hostapd(const std::vector<std::string>& args) {
  const std::string command = args.empty() ? "" : args[0];
  bool addAp = command == "add-ap-ex" && args.size() == 4;
  bool call = (command == "bool" || command == "int" || command == "string") && args.size() == 3;
  bool listening = command == "listen";
  uint8_t ext[8] = {};
  if (addAp && !parseHex(args[3], ext, sizeof(ext))) return halsim::kUsage;
  size_t count = 0;
  std::chrono::milliseconds timeout(10000);
  if (listening && !halsim::parseListen(args, &count, &timeout)) return halsim::kUsage;
  if (!addAp && !call && !listening) return halsim::kUsage;

  sp<hostapd_v::IHostapd> service = hostapd_v::IHostapd::getService();
  if (service == nullptr) return halsim::noService(hostapd_v::IHostapd::descriptor);
  if (listening) {
    // The sp keeps the callback alive until the wait below ends. The answered status is printed
    // but does not stop the wait.
    sp<Events> callback = new Events();
    Return<void> ret = service->registerCallbackEx(callback, printStatus);
    if (!ret.isOk()) return halsim::callFailed(ret);
    return callback->events.wait(count, timeout) ? halsim::kDone : halsim::kTimeout;
  }
  if (addAp) {
    hostapd_v::IHostapd::NetworkParamsEx network{};
    network.V1_0.ssid = hidl_vec<uint8_t>(std::vector<uint8_t>(args[2].begin(), args[2].end()));
    // Writes the same last 8 bytes that addAccessPointEx_1_1 above reads back, so the two places
    // must change together.
    memcpy(reinterpret_cast<uint8_t*>(&network) + sizeof(network) - 8, ext, 8);
    return finish(service->addAccessPointEx_1_1(ifaceParams(args[1]), network, printStatus));
  }
  if (command == "bool") {
    Return<bool> ret = service->doHostapdBooleanCommand(ifaceParams(args[1]), args[2]);
    // The value may be read only from a successful Return, so the transport is checked first.
    if (!ret.isOk()) return halsim::callFailed(ret);
    printf("value %s\n", static_cast<bool>(ret) ? "true" : "false");
    return halsim::kDone;
  }
  if (command == "int") {
    Return<uint32_t> ret = service->doHostapdIntCommand(ifaceParams(args[1]), args[2]);
    if (!ret.isOk()) return halsim::callFailed(ret);
    printf("value %u\n", static_cast<uint32_t>(ret));
    return halsim::kDone;
  }
  return finish(service->doHostapdStringCommand(ifaceParams(args[1]), args[2], [](const hidl_string& value) {
    printf("value %s\n", halsim::quote(std::string(value.c_str(), value.size())).c_str());
  }));
}

class HostapdSide : public halsim::Side {
 public:
  bool serve() override {
    // Held in a member so that the object outlives serve(), which returns once it is registered.
    mHostapd = new Hostapd();
    android::status_t rc = mHostapd->registerAsService();
    if (rc != android::OK) {
      fprintf(stderr, "halsim: cannot register %s/default: %d\n", hostapd_v::IHostapd::descriptor, rc);
    }
    return rc == android::OK;
  }

  std::vector<std::string> objects() const override { return {"hostapd"}; }

  std::string usage() const override {
    return "       halsim hostapd add-ap-ex IFACE SSID HEX16\n"
           "       halsim hostapd bool|int|string IFACE CMD\n"
           "       halsim hostapd listen N [--timeout S]\n";
  }

  int run(const std::string&, const std::vector<std::string>& args) override { return hostapd(args); }

 private:
  sp<Hostapd> mHostapd;
};

// Nothing else refers to this constant; its construction at start-up is what hands the side over.
const halsim::Registration kHostapd(std::make_unique<HostapdSide>());

}  // namespace
