// halsim's power side: serves the vendor IPower, which logs every call and
// answers the scene lookup, and the client commands of "power".
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <vendor/tulk/hardware/power/4.0/unmodelled.h>

#include "hal_interfaces/tests/support/halsim.h"

using android::sp;
using android::hardware::hidl_string;
using android::hardware::Return;
using android::hidl::base::V1_0::IBase;
namespace power_v = vendor::tulk::hardware::power::V4_0;
namespace unmodelled = halsim::vendor::tulk::hardware::power::V4_0;

namespace {

// The power packages have no status record: an unmodelled call answers
// default values.
struct Sim {
  static void log(const char* iface, const char* method, const std::vector<std::string>& args) {
    halsim::logCall(iface, method, args);
  }
  template <typename T>
  static std::string format(const T& v) {
    return halsim::format(v);
  }
  template <typename T>
  static T unmodelled() {
    // Value-initialised: numbers come out as 0, bool as false, and strings and vectors empty.
    return T{};
  }
};

// A decimal int32; false when the text is not one.
bool parseInt32(const std::string& text, int32_t* out) {
  // Counts the digits without a leading minus, so "-" alone has none and is refused. A plus sign
  // is not taken off and fails the digit check.
  size_t digits = text.size() - (!text.empty() && text[0] == '-' ? 1 : 0);
  if (digits == 0 || digits > 10 ||
      !std::all_of(text.end() - digits, text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // With at most ten digits the value fits a long long, so the range can be checked afterwards:
  // 2147483648 is refused and -2147483648 accepted.
  long long v = strtoll(text.c_str(), nullptr, 10);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

class Power : public unmodelled::UnmodelledPower<Sim> {
 public:
  // The name is its own answer when it reads as an int32: "42" gives 42, "game" gives -1. A caller
  // cannot tell the name "-1" from one that is no number.
  Return<int32_t> getSceneIdByName(const hidl_string& name) override {
    Sim::log("IPower", "getSceneIdByName", {Sim::format(name)});
    int32_t id = -1;
    if (!parseInt32(std::string(name), &id)) id = -1;
    return id;
  }
};

// --- the client's side ------------------------------------------------------

int sent(const Return<void>& ret) { return ret.isOk() ? halsim::kDone : halsim::callFailed(ret); }

// args is taken by value because the --null word is cut out of it below.
int power(std::vector<std::string> args) {
  const std::string command = args.empty() ? "" : args[0];
  if (command == "scene-id" || command == "control") {
    std::vector<int32_t> numbers;
    // control parses its whole list before anything is sent, so "control 1 x" sends no hint and
    // gives kUsage. scene-id skips the loop through its condition.
    for (size_t i = 1; i < args.size() && command == "control"; ++i) {
      int32_t n = 0;
      if (!parseInt32(args[i], &n)) return halsim::kUsage;
      numbers.push_back(n);
    }
    if ((command == "scene-id" && args.size() != 2) || (command == "control" && numbers.empty())) {
      return halsim::kUsage;
    }
    sp<power_v::IPower> service = power_v::IPower::getService();
    if (service == nullptr) return halsim::noService(power_v::IPower::descriptor);
    if (command == "control") {
      for (int32_t n : numbers) {
        // The first failed call ends the run; hints sent before it are not taken back.
        int rc = sent(service->controlPowerHint(n));
        if (rc != halsim::kDone) return rc;
      }
      return halsim::kDone;
    }
    Return<int32_t> ret = service->getSceneIdByName(args[1]);
    if (!ret.isOk()) return halsim::callFailed(ret);
    // An answer of -1 is printed like other values and still exits with kDone.
    printf("value %d\n", static_cast<int32_t>(ret));
    return halsim::kDone;
  }

  // The scene hints: a fresh local object as the reference, or null.
  bool null = args.size() > 1 && args[1] == "--null";
  // With the word gone the two forms count alike: "acquire-id --null cam 3" becomes three words,
  // with the name at 1 and the number at 2.
  if (null) args.erase(args.begin() + 1);
  int32_t id = 0;
  // The size test comes before the parse, so args[2] is known to exist. Both id commands can share
  // id, as the command word lets at most one of them match.
  bool acquireId = command == "acquire-id" && args.size() == 3 && parseInt32(args[2], &id);
  bool releaseId = command == "release-id" && args.size() == 2 && parseInt32(args[1], &id);
  bool acquireName = command == "acquire-name" && args.size() == 3;
  bool releaseName = command == "release-name" && args.size() == 2;
  if (!acquireId && !releaseId && !acquireName && !releaseName) return halsim::kUsage;
  sp<power_v::IPower> service = power_v::IPower::getService();
  if (service == nullptr) return halsim::noService(power_v::IPower::descriptor);
  // A non-null reference is a new object in each run, so release-id does not carry the one an
  // earlier acquire-id sent.
  sp<IBase> ref = null ? nullptr : new IBase();
  if (acquireId) return sent(service->acquirePowerHintBySceneId(ref, args[1], id));
  if (releaseId) return sent(service->releasePowerHintBySceneId(ref, id));
  if (acquireName) return sent(service->acquirePowerHintBySceneName(ref, args[1], args[2]));
  // release-name is what remains: the usage check has ruled out other words, and the three cases
  // above have returned.
  return sent(service->releasePowerHintBySceneName(ref, args[1]));
}

class PowerSide : public halsim::Side {
 public:
  bool serve() override {
    // The member keeps a reference to the server after serve() has returned.
    mPower = new Power();
    android::status_t rc = mPower->registerAsService();
    if (rc != android::OK) {
      fprintf(stderr, "halsim: cannot register %s/default: %d\n", power_v::IPower::descriptor, rc);
    }
    return rc == android::OK;
  }

  std::vector<std::string> objects() const override { return {"power"}; }

  std::string usage() const override {
    return "       halsim power scene-id NAME\n"
           "       halsim power control N...\n"
           "       halsim power acquire-id [--null] NAME ID | release-id [--null] ID\n"
           "       halsim power acquire-name [--null] NAME VALUE | release-name [--null] NAME\n";
  }

  int run(const std::string&, const std::vector<std::string>& args) override { return power(args); }

 private:
  sp<Power> mPower;
};

const halsim::Registration kPower(std::make_unique<PowerSide>());

}  // namespace
