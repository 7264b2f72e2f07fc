// halsim's supplicant side: serves the vendor station, P2P and station
// network interfaces over one parameter store, and the framework's client
// commands "sta", "p2p" and "network".
#include <stdio.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <hidl/ServiceManagement.h>
#include <vendor/tulk/hardware/wifi/supplicant/1.2/unmodelled.h>

#include "hal_interfaces/sim/halsim.h"

using android::sp;
using android::hardware::hidl_string;
using android::hardware::Return;
using android::hardware::Void;
using android::hardware::wifi::supplicant::V1_0::SupplicantStatus;
namespace vendor_v = vendor::tulk::hardware::wifi::supplicant::V1_2;
namespace unmodelled = halsim::vendor::tulk::hardware::wifi::supplicant::V1_2;

namespace {

using Sim = halsim::Sim<SupplicantStatus>;
// A client's callbacks print their events and log nothing.
struct Quiet : Sim {
  // Hides the log that Quiet inherits, for the classes built on it alone; the rest of Sim is used
  // unchanged.
  static void log(const char*, const char*, const std::vector<std::string>&) {}
};

SupplicantStatus ok() { return SupplicantStatus{0, ""}; }

// The parameters the three objects share.
class Store {
 public:
  // Replaces an earlier value of the same key. There is one key space for the three objects:
  // "a"="5" set through the station interface is read back as 5 by P2P and as "5" by the network.
  void set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> l(mLock);
    mValues[key] = value;
  }
  // Copies the value out under the lock, so no reference into the map escapes. On an unknown key
  // it returns false and leaves *value untouched.
  bool get(const std::string& key, std::string* value) {
    std::lock_guard<std::mutex> l(mLock);
    auto it = mValues.find(key);
    if (it == mValues.end()) return false;
    *value = it->second;
    return true;
  }

 private:
  std::mutex mLock;
  std::map<std::string, std::string> mValues;  // guarded by mLock
};

// Registered event callbacks; one that answers DEAD_OBJECT is dropped.
template <typename Callback>
class Listeners {
 public:
  // Takes no notice of duplicates: a callback added twice is sent each event twice. Callers filter
  // out null first, since send calls through every entry.
  void add(const sp<Callback>& callback) {
    std::lock_guard<std::mutex> l(mLock);
    mCallbacks.push_back(callback);
  }
  // Calls send once per registered callback, in order of registration, on the calling thread.
  template <typename Send>
  void send(Send send) {
    // The calls are made on a copy and without the lock, so a callback that registers another one
    // from inside its event does not deadlock on mLock. The copied strong references also keep
    // each callback alive if another thread erases it meanwhile.
    std::vector<sp<Callback>> all;
    {
      std::lock_guard<std::mutex> l(mLock);
      all = mCallbacks;
    }
    for (const sp<Callback>& callback : all) {
      Return<void> ret = send(callback);
      // Any other error leaves the callback registered, to be tried again at the next event.
      if (!ret.isOk() && ret.getStatus().transactionError() == android::DEAD_OBJECT) {
        std::lock_guard<std::mutex> l(mLock);
        // Erases from the member, not from the copy being walked, so the loop's iterators stay
        // valid. Every entry equal to the dead callback goes, duplicates included.
        mCallbacks.erase(std::remove(mCallbacks.begin(), mCallbacks.end(), callback),
                         mCallbacks.end());
      }
    }
  }

 private:
  std::mutex mLock;
  std::vector<sp<Callback>> mCallbacks;  // guarded by mLock
};

class StaIface : public unmodelled::UnmodelledSupplicantStaIface<Sim> {
 public:
  explicit StaIface(Store* store) : mStore(store) {}

  Return<void> setParamToSupplicant(const hidl_string& first, const hidl_string& second,
                                    setParamToSupplicant_cb cb) override {
    Sim::log("ISupplicantStaIface", "setParamToSupplicant", {Sim::format(first), Sim::format(second)});
    // Stored before the result and the event go out, so a listener that reads the key when it
    // hears of it does not find the old value.
    mStore->set(first, second);
    cb(ok());
    std::string event = std::string(first) + "=" + std::string(second);
    // The lambda may hold event by reference because send has finished with it when it returns.
    // For "a" and "5" each listener gets "a=5".
    mListeners.send([&](const sp<vendor_v::ISupplicantStaIfaceCallbackEx>& c) { return c->onEventEx(event); });
    return Void();
  }

  Return<void> registerCallback_tulk_1_2(const sp<vendor_v::ISupplicantStaIfaceCallbackEx>& callback,
                                         registerCallback_tulk_1_2_cb cb) override {
    Sim::log("ISupplicantStaIface", "registerCallback_tulk_1_2", {Sim::format(callback)});
    // A null callback is answered with success too, but never stored.
    if (callback != nullptr) mListeners.add(callback);
    cb(ok());
    return Void();
  }

 private:
  // Borrowed from SupplicantSide, which owns the one Store; the same holds for the other two
  // objects.
  Store* const mStore;
  Listeners<vendor_v::ISupplicantStaIfaceCallbackEx> mListeners;
};

class P2pIface : public unmodelled::UnmodelledSupplicantP2pIface<Sim> {
 public:
  // Has no listeners: a parameter set through P2P changes the shared store but raises no event for
  // station or network clients.
  explicit P2pIface(Store* store) : mStore(store) {}

  Return<void> setParamToP2pSupplicant(const hidl_string& first, const hidl_string& second,
                                       setParamToP2pSupplicant_cb cb) override {
    Sim::log("ISupplicantP2pIface", "setParamToP2pSupplicant", {Sim::format(first), Sim::format(second)});
    mStore->set(first, second);
    cb(ok());
    return Void();
  }

  Return<void> getParamToP2pSupplicant(const hidl_string& name,
                                       getParamToP2pSupplicant_cb cb) override {
    Sim::log("ISupplicantP2pIface", "getParamToP2pSupplicant", {Sim::format(name)});
    std::string text;
    uint32_t value = 0;
    // The store holds text, but this call answers a number. "12" gives 12; an unknown key or text
    // such as "x" gives 0, still with a success status, so the caller can't tell these from a
    // stored "0".
    if (!mStore->get(name, &text) || !halsim::decimalValue(text, &value)) value = 0;
    cb(ok(), value);
    return Void();
  }

 private:
  Store* const mStore;
};

class StaNetwork : public unmodelled::UnmodelledSupplicantStaNetwork<Sim> {
 public:
  explicit StaNetwork(Store* store) : mStore(store) {}

  Return<void> setNetworkParam(const hidl_string& first, const hidl_string& second,
                               setNetworkParam_cb cb) override {
    Sim::log("ISupplicantStaNetwork", "setNetworkParam", {Sim::format(first), Sim::format(second)});
    mStore->set(first, second);
    cb(ok());
    std::string event = std::string(first) + "=" + std::string(second);
    mListeners.send(
        [&](const sp<vendor_v::ISupplicantStaNetworkCallbackEx>& c) { return c->onNetworkEventEx(event); });
    return Void();
  }

  Return<void> getNetworkParam(const hidl_string& name, getNetworkParam_cb cb) override {
    Sim::log("ISupplicantStaNetwork", "getNetworkParam", {Sim::format(name)});
    std::string value;
    if (mStore->get(name, &value)) {
      cb(ok(), value);
    } else {
      // Unlike the P2P getter, an unknown key is an error here; a key stored with an empty value
      // answers success and "".
      cb(SupplicantStatus{1, "unknown key"}, "");
    }
    return Void();
  }

  Return<void> registerCallback_tulk_1_2(const sp<vendor_v::ISupplicantStaNetworkCallbackEx>& callback,
                                         registerCallback_tulk_1_2_cb cb) override {
    Sim::log("ISupplicantStaNetwork", "registerCallback_tulk_1_2", {Sim::format(callback)});
    if (callback != nullptr) mListeners.add(callback);
    cb(ok());
    return Void();
  }

 private:
  Store* const mStore;
  // Separate from the station's list: network listeners hear only what setNetworkParam sets,
  // though the values land in the same store.
  Listeners<vendor_v::ISupplicantStaNetworkCallbackEx> mListeners;
};

// --- the framework's side ---------------------------------------------------

class StaEvents : public unmodelled::UnmodelledSupplicantStaIfaceCallbackEx<Quiet> {
 public:
  Return<void> onEventEx(const hidl_string& event) override {
    events.received(event);
    return Void();
  }
  // Public because listen hands its address to awaitEvents.
  halsim::Events events;
};

class NetworkEvents : public unmodelled::UnmodelledSupplicantStaNetworkCallbackEx<Quiet> {
 public:
  Return<void> onNetworkEventEx(const hidl_string& event) override {
    events.received(event);
    return Void();
  }
  halsim::Events events;
};

// Prints the status of a call whose results came back; the exit status.
int finish(const Return<void>& ret) { return ret.isOk() ? halsim::kDone : halsim::callFailed(ret); }

// Passed as the result callback, so it runs only when the service answers. A status such as code 1
// is printed but does not change the exit status, as finish looks only at whether the call itself
// went through.
void printStatus(const SupplicantStatus& s) { halsim::printStatus(s.code, s.debugMessage); }

// Events must implement the callback type that Iface registers and have a member named events. The
// local strong reference keeps that member alive for as long as awaitEvents uses it.
template <typename Events, typename Iface>
int listen(const std::string& object, const sp<Iface>& iface, const halsim::Listen& how) {
  sp<Events> callback = new Events();
  Return<void> ret = iface->registerCallback_tulk_1_2(callback, printStatus);
  if (!ret.isOk()) return halsim::callFailed(ret);
  return halsim::awaitEvents(object + " listen", &callback->events, how);
}

int sta(const std::string& command, const std::vector<std::string>& args) {
  halsim::Listen how;
  // Options are parsed before the service is looked up, so a usage mistake is reported even when
  // no service is running.
  if (command == "listen" && halsim::parseListen("sta listen", args, &how) != halsim::kDone) return halsim::kUsage;
  sp<vendor_v::ISupplicantStaIface> iface = halsim::service<vendor_v::ISupplicantStaIface>();
  if (iface == nullptr) return halsim::kFailed;
  if (command == "listen") return listen<StaEvents>("sta", iface, how);
  // Reached for any command but "listen"; indexing args relies on the two arguments that kSetParam
  // demands.
  return finish(iface->setParamToSupplicant(args[0], args[1], printStatus));
}

int p2p(const std::string& command, const std::vector<std::string>& args) {
  sp<vendor_v::ISupplicantP2pIface> iface = halsim::service<vendor_v::ISupplicantP2pIface>();
  if (iface == nullptr) return halsim::kFailed;
  if (command == "set-param") return finish(iface->setParamToP2pSupplicant(args[0], args[1], printStatus));
  return finish(iface->getParamToP2pSupplicant(args[0], [](const SupplicantStatus& s, uint32_t value) {
    printStatus(s);
    printf("value %u\n", value);
  }));
}

int network(const std::string& command, const std::vector<std::string>& args) {
  halsim::Listen how;
  if (command == "listen" && halsim::parseListen("network listen", args, &how) != halsim::kDone) {
    return halsim::kUsage;
  }
  sp<vendor_v::ISupplicantStaNetwork> iface = halsim::service<vendor_v::ISupplicantStaNetwork>();
  if (iface == nullptr) return halsim::kFailed;
  if (command == "listen") return listen<NetworkEvents>("network", iface, how);
  if (command == "set-param") return finish(iface->setNetworkParam(args[0], args[1], printStatus));
  return finish(iface->getNetworkParam(args[0], [](const SupplicantStatus& s, const hidl_string& value) {
    printStatus(s);
    // Built from pointer and size, so a value with a zero byte inside is quoted whole. After an
    // error status this prints the empty string that came with it.
    printf("value %s\n", halsim::quote(std::string(value.c_str(), value.size())).c_str());
  }));
}

// The two numbers are the fewest and the most arguments; the command functions index args on the
// strength of them.
constexpr halsim::Command kSetParam = {"set-param", "KEY VALUE", 2, 2};
constexpr halsim::Command kGetParam = {"get-param", "KEY", 1, 1};

class SupplicantSide : public halsim::Side {
 public:
  bool serve() override {
    mSta = new StaIface(&mStore);
    mP2p = new P2pIface(&mStore);
    mNetwork = new StaNetwork(&mStore);
    // All three objects exist before the first is registered. The && stops at the first
    // registration that fails, leaving the later ones unregistered.
    return halsim::registered(mSta->registerAsService(), vendor_v::ISupplicantStaIface::descriptor) &&
           halsim::registered(mP2p->registerAsService(), vendor_v::ISupplicantP2pIface::descriptor) &&
           halsim::registered(mNetwork->registerAsService(), vendor_v::ISupplicantStaNetwork::descriptor);
  }

  std::vector<std::string> objects() const override { return {"sta", "p2p", "network"}; }

  // Must agree with run: sta, p2p and network treat a command they do not compare by name as their
  // last case, so a command added here needs its own branch there.
  std::vector<halsim::Command> commands(const std::string& object) const override {
    if (object == "sta") return {kSetParam, halsim::kListen};
    if (object == "p2p") return {kSetParam, kGetParam};
    return {kSetParam, kGetParam, halsim::kListen};
  }

  int run(const std::string& object, const std::string& command, const std::vector<std::string>& args) override {
    if (object == "sta") return sta(command, args);
    if (object == "p2p") return p2p(command, args);
    return network(command, args);
  }

 private:
  // Declared before the objects that point to it, so it is destroyed after this class has let go
  // of them.
  Store mStore;
  sp<StaIface> mSta;
  sp<P2pIface> mP2p;
  sp<StaNetwork> mNetwork;
};

// Built during static initialisation, which is how the side gets registered without any other code
// naming it.
const halsim::Registration kSupplicant(std::make_unique<SupplicantSide>());

}  // namespace
