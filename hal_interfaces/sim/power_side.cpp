// halsim's power side: serves the vendor IPower, which logs every call and
// answers the scene lookup, and the client commands of "power".
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <hidl/ServiceManagement.h>
#include <vendor/tulk/hardware/power/4.0/unmodelled.h>

#include "hal_interfaces/sim/halsim.h"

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
    return T{};
  }
};

class Power : public unmodelled::UnmodelledPower<Sim> {
 public:
  Return<int32_t> getSceneIdByName(const hidl_string& name) override {
    Sim::log("IPower", "getSceneIdByName", {Sim::format(name)});
    int32_t id = -1;
    if (!halsim::decimalValue(std::string(name), &id)) id = -1;
    return id;
  }
};

// --- the client's side ------------------------------------------------------

int sent(const Return<void>& ret) { return ret.isOk() ? halsim::kDone : halsim::callFailed(ret); }

const std::vector<halsim::Command> kCommands = {
    {"scene-id", "NAME", 1, 1},
    {"control", "N...", 1, halsim::kAnyCount},
    {"acquire-id", "[--null] NAME ID", 2, 3},
    {"release-id", "[--null] ID", 1, 2},
    {"acquire-name", "[--null] NAME VALUE", 2, 3},
    {"release-name", "[--null] NAME", 1, 2},
};

// What a command takes, as the usage shows it.
std::string synopsis(const std::string& command) {
  for (const halsim::Command& c : kCommands) {
    if (command == c.name) return c.synopsis;
  }
  return "";
}

// An int32 argument (any: what a number means is the service's to say);
// kUsage, having said why, when it is not one.
int number(const std::string& command, const char* what, const std::string& text, int32_t* out) {
  std::string why;
  if (platform::parse_number<int32_t>(what, text, INT32_MIN, INT32_MAX, out, &why)) return halsim::kDone;
  return platform::tool_failure(halsim::kUsage, "power " + command + ": " + why);
}

// "control N...": the hints in order, each taken by the service's
// connection once its call returned; the first that fails ends the command,
// saying how many the connection took. That is all a oneway call knows: a
// service that ended may not have run the last of them.
int control(const sp<power_v::IPower>& service, const std::vector<int32_t>& numbers) {
  for (size_t i = 0; i < numbers.size(); ++i) {
    Return<void> ret = service->controlPowerHint(numbers[i]);
    if (ret.isOk()) continue;
    const std::string why = ret.isDeadObject() ? "the service ended, and may not have run the last of them"
                                               : halsim::failure(ret);
    return platform::tool_failure(halsim::kFailed, "power control: " + std::to_string(i) + " of " +
                                                       std::to_string(numbers.size()) +
                                                       " hints taken by the service's connection; " + why);
  }
  return halsim::kDone;
}

// "scene-id NAME" and "control N...".
int sceneCommand(const sp<power_v::IPower>& service, const std::string& command,
                 const std::vector<int32_t>& numbers, const std::string& name) {
  if (command == "control") return control(service, numbers);
  Return<int32_t> ret = service->getSceneIdByName(name);
  if (!ret.isOk()) return halsim::callFailed(ret);
  printf("value %d\n", static_cast<int32_t>(ret));
  return halsim::kDone;
}

// The scene hints: a fresh local object as the reference, or null.
int hint(const sp<power_v::IPower>& service, const std::string& command, const std::vector<std::string>& args,
         bool null, int32_t id) {
  sp<IBase> ref = null ? nullptr : new IBase();
  if (command == "acquire-id") return sent(service->acquirePowerHintBySceneId(ref, args[0], id));
  if (command == "release-id") return sent(service->releasePowerHintBySceneId(ref, id));
  if (command == "acquire-name") return sent(service->acquirePowerHintBySceneName(ref, args[0], args[1]));
  return sent(service->releasePowerHintBySceneName(ref, args[0]));
}

// How many arguments a hint takes after its --null.
size_t hintArgs(const std::string& command) { return command == "release-id" || command == "release-name" ? 1 : 2; }

bool isHint(const std::string& command) { return command != "scene-id" && command != "control"; }

// Reads the arguments of a command: a hint's leading --null, then its own,
// taken as they are: a NAME or VALUE is the service's text, "-x" as well.
// Only the first word may be an option, and "--" marks one there, so that a
// mistyped --null is named rather than sent. kDone, or kUsage having said why.
int readArgs(const std::string& command, const std::vector<std::string>& given, bool* null,
             std::vector<std::string>* args) {
  *null = isHint(command) && !given.empty() && given[0] == "--null";
  if (!*null && !given.empty() && given[0].size() > 2 && given[0].compare(0, 2, "--") == 0) {
    return platform::tool_failure(halsim::kUsage, "unknown option " + given[0]);
  }
  args->assign(given.begin() + (*null ? 1 : 0), given.end());
  const bool counted = isHint(command) ? args->size() == hintArgs(command) : !args->empty();
  if (counted) return halsim::kDone;
  return platform::tool_failure(halsim::kUsage, "power " + command + " takes " + synopsis(command));
}

int power(const std::string& command, const std::vector<std::string>& given) {
  bool null = false;
  std::vector<std::string> args;
  if (readArgs(command, given, &null, &args) != halsim::kDone) return halsim::kUsage;
  std::vector<int32_t> numbers(command == "control" ? args.size() : 0);
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (number(command, "N", args[i], &numbers[i]) != halsim::kDone) return halsim::kUsage;
  }
  int32_t id = 0;
  if (command == "acquire-id" || command == "release-id") {
    if (number(command, "ID", args.back(), &id) != halsim::kDone) return halsim::kUsage;
  }
  sp<power_v::IPower> service = halsim::service<power_v::IPower>();
  if (service == nullptr) return halsim::kFailed;
  if (!isHint(command)) return sceneCommand(service, command, numbers, args[0]);
  return hint(service, command, args, null, id);
}

class PowerSide : public halsim::Side {
 public:
  bool serve() override {
    mPower = new Power();
    return halsim::registered(mPower->registerAsService(), power_v::IPower::descriptor);
  }

  std::vector<std::string> objects() const override { return {"power"}; }

  std::vector<halsim::Command> commands(const std::string&) const override { return kCommands; }

  int run(const std::string&, const std::string& command, const std::vector<std::string>& args) override {
    return power(command, args);
  }

 private:
  sp<Power> mPower;
};

const halsim::Registration kPower(std::make_unique<PowerSide>());

}  // namespace
