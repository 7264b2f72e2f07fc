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

#include <hidl/ServiceManagement.h>
#include <vendor/tulk/hardware/wifi/hostapd/1.1/unmodelled.h>

#include "hal_interfaces/sim/halsim.h"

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
  // Hides Sim::log by name, not by virtual call: it takes effect only where Quiet itself is the
  // policy type. Sim's format and unmodelled stay in use.
  static void log(const char*, const char*, const std::vector<std::string>&) {}
};

std::string hex(const uint8_t* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // High half first, so the byte 0x1f gives "1f".
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// Exactly 2n hexadecimal digits into n bytes.
bool parseHex(const std::string& text, uint8_t* out, size_t n) {
  // All characters are tested first because strtoul alone would also take a sign or a space: "+f"
  // would pass as 15. On false, out is left untouched.
  if (text.size() != 2 * n || !std::all_of(text.begin(), text.end(), [](char c) { return isxdigit(c); })) {
    return false;
  }
  // With n = 2, "0aff" gives the bytes 0x0a and 0xff.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(strtoul(text.substr(2 * i, 2).c_str(), nullptr, 16));
  return true;
}

// Gives the methods below a behaviour of their own and leaves the others to the base class under
// the Sim policy. Each method logs before it acts, so a call is on record before a callback is
// run.
class Hostapd : public unmodelled::UnmodelledHostapd<Sim> {
 public:
  Return<void> addAccessPointEx_1_1(const H11::IHostapd::IfaceParams& iface,
                                    const hostapd_v::IHostapd::NetworkParamsEx& network,
                                    addAccessPointEx_1_1_cb cb) override {
    // The extension bytes are the record's last 8, whatever its members.
    const uint8_t* ext = reinterpret_cast<const uint8_t*>(&network) + sizeof(network) - 8;
    // Built from pointer and size, since an SSID may hold zero bytes. quote makes them printable
    // in the log.
    std::string ssid(reinterpret_cast<const char*>(network.V1_0.ssid.data()), network.V1_0.ssid.size());
    Sim::log("IHostapd", "addAccessPointEx_1_1",
             {Sim::format(iface.V1_0.ifaceName), "ssid=" + halsim::quote(ssid), "ext=" + hex(ext, 8)});
    cb(HostapdStatus{0, ""});
    return Void();
  }

  Return<void> registerCallbackEx(const sp<hostapd_v::IHostapdCallbackEx>& callback,
                                  registerCallbackEx_cb cb) override {
    Sim::log("IHostapd", "registerCallbackEx", {Sim::format(callback)});
    // A null callback is logged and answered with success like any other but not stored, so send
    // can call each entry without a test.
    if (callback != nullptr) {
      std::lock_guard<std::mutex> l(mLock);
      mCallbacks.push_back(callback);
    }
    cb(HostapdStatus{0, ""});
    return Void();
  }

  Return<bool> doHostapdBooleanCommand(const H11::IHostapd::IfaceParams& iface, const hidl_string& cmd) override {
    Sim::log("IHostapd", "doHostapdBooleanCommand", {Sim::format(iface.V1_0.ifaceName), Sim::format(cmd)});
    // Only the exact text "true" gives true; "TRUE" and "1" give false.
    bool value = cmd == "true";
    send(iface, cmd);
    return value;
  }

  Return<uint32_t> doHostapdIntCommand(const H11::IHostapd::IfaceParams& iface, const hidl_string& cmd) override {
    Sim::log("IHostapd", "doHostapdIntCommand", {Sim::format(iface.V1_0.ifaceName), Sim::format(cmd)});
    uint32_t value = 0;  // when the command is no number
    // The result can be ignored because value is left alone on failure: "17" gives 17, while
    // "12x", "-1" and "4294967296" (one above the range) give 0.
    halsim::decimalValue(std::string(cmd), &value);
    send(iface, cmd);
    return value;
  }

  Return<void> doHostapdStringCommand(const H11::IHostapd::IfaceParams& iface, const hidl_string& cmd,
                                      doHostapdStringCommand_cb cb) override {
    Sim::log("IHostapd", "doHostapdStringCommand", {Sim::format(iface.V1_0.ifaceName), Sim::format(cmd)});
    // Unlike in the two calls above, the answer is handed over before the events are sent. For
    // "wlan0" and "PING" it is "wlan0:PING", while the event is "wlan0 PING".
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
      // The calls go out from a copy, without the lock. A slow callback then does not block
      // registerCallbackEx, and one that registers another callback does not deadlock.
      all = mCallbacks;
    }
    for (const auto& callback : all) {
      Return<void> ret = callback->HostApEvents(event);
      // Other failures, such as a time-out, keep the callback registered for the next event.
      if (!ret.isOk() && ret.getStatus().transactionError() == android::DEAD_OBJECT) {
        std::lock_guard<std::mutex> l(mLock);
        // Erases from the member while the loop walks the copy, so its iterators stay valid. If
        // another thread removed the entry first, nothing happens.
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
    // Runs on a serving thread while the main thread is in awaitEvents; halsim::Events does the
    // locking between them.
    events.received(event);
    return Void();
  }
  halsim::Events events;
};

H11::IHostapd::IfaceParams ifaceParams(const std::string& name) {
  // Value-initialised, so the members not set here go out empty or zero.
  H11::IHostapd::IfaceParams params{};
  params.V1_0.ifaceName = name;
  return params;
}

// Looks only at whether the call got through. A status with a non-zero code is printed by the
// callback and still ends in kDone.
int finish(const Return<void>& ret) { return ret.isOk() ? halsim::kDone : halsim::callFailed(ret); }

void printStatus(const HostapdStatus& s) { halsim::printStatus(s.code, s.debugMessage); }

int listen(const sp<hostapd_v::IHostapd>& service, const halsim::Listen& how) {
  // Held until awaitEvents returns, which works on a pointer to the events inside this object.
  sp<Events> callback = new Events();
  Return<void> ret = service->registerCallbackEx(callback, printStatus);
  // Only a failed call stops here; a non-zero status is printed and the listening goes on.
  if (!ret.isOk()) return halsim::callFailed(ret);
  return halsim::awaitEvents("hostapd listen", &callback->events, how);
}

int addAccessPoint(const sp<hostapd_v::IHostapd>& service, const std::vector<std::string>& args,
                   const uint8_t (&ext)[8]) {
  hostapd_v::IHostapd::NetworkParamsEx network{};
  network.V1_0.ssid = hidl_vec<uint8_t>(std::vector<uint8_t>(args[1].begin(), args[1].end()));
  // Must write the same place Hostapd::addAccessPointEx_1_1 reads, the last 8 bytes of the record.
  // It comes after the other members are set, and the array type of ext fixes the length at
  // compile time.
  memcpy(reinterpret_cast<uint8_t*>(&network) + sizeof(network) - 8, ext, 8);
  return finish(service->addAccessPointEx_1_1(ifaceParams(args[0]), network, printStatus));
}

// The three command calls: "bool", "int" or "string" IFACE CMD.
int commandCall(const sp<hostapd_v::IHostapd>& service, const std::string& command,
                const std::vector<std::string>& args) {
  if (command == "bool") {
    Return<bool> ret = service->doHostapdBooleanCommand(ifaceParams(args[0]), args[1]);
    // A failed call carries no value, so this test must come before the conversion below.
    if (!ret.isOk()) return halsim::callFailed(ret);
    printf("value %s\n", static_cast<bool>(ret) ? "true" : "false");
    return halsim::kDone;
  }
  if (command == "int") {
    Return<uint32_t> ret = service->doHostapdIntCommand(ifaceParams(args[0]), args[1]);
    if (!ret.isOk()) return halsim::callFailed(ret);
    printf("value %u\n", static_cast<uint32_t>(ret));
    return halsim::kDone;
  }
  // The lambda runs only when an answer comes. The text is quoted because it may hold line breaks,
  // unlike the values of the other two calls.
  return finish(service->doHostapdStringCommand(ifaceParams(args[0]), args[1], [](const hidl_string& value) {
    printf("value %s\n", halsim::quote(std::string(value.c_str(), value.size())).c_str());
  }));
}

int hostapd(const std::string& command, const std::vector<std::string>& args) {
  uint8_t ext[8] = {};
  // Arguments are checked before the service is looked up, so a wrong command line ends with
  // kUsage without waiting for a manager. The 8 bytes of ext need 16 digits.
  if (command == "add-ap-ex" && !parseHex(args[2], ext, sizeof(ext))) {
    return platform::tool_failure(
        halsim::kUsage, "hostapd add-ap-ex: HEX16: " + platform::quoted(args[2]) + " is not 16 hexadecimal digits");
  }
  halsim::Listen how;
  if (command == "listen" && halsim::parseListen("hostapd listen", args, &how) != halsim::kDone) {
    return halsim::kUsage;
  }
  sp<hostapd_v::IHostapd> service = halsim::service<hostapd_v::IHostapd>();
  if (service == nullptr) return halsim::kFailed;
  if (command == "listen") return listen(service, how);
  if (command == "add-ap-ex") return addAccessPoint(service, args, ext);
  // Takes whatever command is left. Unknown names do not get here, as runCommand accepts only
  // those that commands() lists.
  return commandCall(service, command, args);
}

class HostapdSide : public halsim::Side {
 public:
  bool serve() override {
    mHostapd = new Hostapd();
    return halsim::registered(mHostapd->registerAsService(), hostapd_v::IHostapd::descriptor);
  }

  std::vector<std::string> objects() const override { return {"hostapd"}; }

  std::vector<halsim::Command> commands(const std::string&) const override {
    // The counts guard the indexing above: args[2] is read for "add-ap-ex", args[1] for the three
    // calls. A command added here also needs a branch in hostapd(), or it would run as "string".
    return {{"add-ap-ex", "IFACE SSID HEX16", 3, 3},
            {"bool", "IFACE CMD", 2, 2},
            {"int", "IFACE CMD", 2, 2},
            {"string", "IFACE CMD", 2, 2},
            halsim::kListen};
  }

  int run(const std::string&, const std::string& command, const std::vector<std::string>& args) override {
    return hostapd(command, args);
  }

 private:
  // Keeps the server alive as long as the side; stays null when a client command runs.
  sp<Hostapd> mHostapd;
};

// Its constructor runs before main and hands the side to the registry. No other code refers to
// this object.
const halsim::Registration kHostapd(std::make_unique<HostapdSide>());

}  // namespace
