// Test support: a power service of the vendor power package that logs and
// keeps what it gets, and statistics records to answer, for tests in one
// process and for the test server of the cross-process tests.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <vendor/tulk/hardware/power/4.0/IPower.h>

#include "platform/testing/test_support.h"

namespace power_testing {

namespace PV = ::vendor::tulk::hardware::power::V4_0;
namespace P10 = ::android::hardware::power::V1_0;
namespace P11 = ::android::hardware::power::V1_1;
namespace P12 = ::android::hardware::power::V1_2;
namespace P13 = ::android::hardware::power::V1_3;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::IBase;
using namespace std::chrono_literals;

// Records the calls made on a power service and supplies fixed statistics, so that a test can
// compare what a client sent with what arrived. Calls other than the two statistics getters become
// text lines in one list, and the references passed along go into a second list, both under one
// mutex. controlPowerHint also waits at a gate, which a test moves with setOpen and watches with
// waitEntered. The state builders fill records with known values, and the describe overloads turn
// such lists into text, so a field changed on the way shows as a string difference.
inline const char* kindOf(const sp<IBase>& ref) {
  if (ref == nullptr) return "null";
  return ref->isRemote() ? "remote" : "local";
}

// A service that logs every call as one line (handed to onLog too, when
// set before the service is used), keeps the references it got, and answers
// the statistics it was given. getSceneIdByName answers 42 for "game", else
// the name read as a decimal number, else -1. controlPowerHint can be held
// at a gate to let a queue fill.
class Power : public PV::IPower {
 public:
  // The bool is promoted to int, so the line ends in 1 or 0, not in true or false.
  Return<void> setInteractive(bool interactive) override { return log("setInteractive " + std::to_string(interactive)); }
  Return<void> powerHint(P10::PowerHint hint, int32_t data) override {
    return log("powerHint " + std::to_string(hint) + " " + std::to_string(data));
  }
  Return<void> setFeature(P10::Feature feature, bool activate) override {
    return log("setFeature " + std::to_string(feature) + " " + std::to_string(activate));
  }
  Return<void> getPlatformLowPowerStats(getPlatformLowPowerStats_cb cb) override {
    // Neither statistics getter logs or takes the lock. The second argument differs, 0 here and 1
    // for the subsystems, so the two answers can be told apart.
    cb(platform, 0);
    return Void();
  }
  Return<void> getSubsystemLowPowerStats(getSubsystemLowPowerStats_cb cb) override {
    cb(subsystems, 1);
    return Void();
  }
  Return<void> powerHintAsync(P10::PowerHint hint, int32_t data) override {
    return log("powerHintAsync " + std::to_string(hint) + " " + std::to_string(data));
  }
  Return<void> powerHintAsync_1_2(P12::PowerHint hint, int32_t data) override {
    return log("powerHintAsync_1_2 " + std::to_string(hint) + " " + std::to_string(data));
  }
  Return<void> powerHintAsync_1_3(P13::PowerHint hint, int32_t data) override {
    return log("powerHintAsync_1_3 " + std::to_string(hint) + " " + std::to_string(data));
  }
  Return<void> acquirePowerHintBySceneId(const sp<IBase>& ref, const hidl_string& name, int32_t id) override {
    // Stored before the line is logged, so whoever sees the line finds the reference already in
    // refs. The two steps lock separately: with concurrent calls, refs and calls may be in
    // different orders.
    keep(ref);
    return log("acquireId " + std::string(kindOf(ref)) + " " + std::string(name) + " " + std::to_string(id));
  }
  Return<void> releasePowerHintBySceneId(const sp<IBase>& ref, int32_t id) override {
    // A release adds an entry as well and removes none: one acquire and one release of the same
    // object leave two entries in refs.
    keep(ref);
    return log("releaseId " + std::string(kindOf(ref)) + " " + std::to_string(id));
  }
  Return<void> acquirePowerHintBySceneName(const sp<IBase>& ref, const hidl_string& name,
                                           const hidl_string& value) override {
    keep(ref);
    return log("acquireName " + std::string(kindOf(ref)) + " " + std::string(name) + " " + std::string(value));
  }
  Return<void> releasePowerHintBySceneName(const sp<IBase>& ref, const hidl_string& name) override {
    keep(ref);
    return log("releaseName " + std::string(kindOf(ref)) + " " + std::string(name));
  }
  Return<int32_t> getSceneIdByName(const hidl_string& name) override {
    log("getSceneIdByName " + std::string(name));
    if (name == "game") return 42;
    char* end = nullptr;
    // strtoll reports overflow through errno and does not clear it on success, so an old ERANGE
    // would make a good number look bad.
    errno = 0;
    long long value = strtoll(name.c_str(), &end, 10);
    // The size test is needed because strtoll stops at once on an empty name, where *end is
    // already '\0'. "12" gives 12, while "12x" and "2147483648" (one above INT32_MAX) give -1.
    bool number = name.size() > 0 && *end == '\0' && errno == 0 && value >= INT32_MIN && value <= INT32_MAX;
    return number ? static_cast<int32_t>(value) : -1;
  }
  Return<void> controlPowerHint(int32_t hint) override {
    std::unique_lock<std::mutex> l(lock);
    // Set before the wait, so waitEntered sees a call that is still held. It is not reset, so it
    // tells of the first call only.
    entered = true;
    changed.notify_all();
    // Waiting gives up the mutex, so other calls can log and setOpen can get in. A held call is
    // not in calls until the gate opens.
    changed.wait(l, [&] { return open; });
    // Pushed directly instead of through log(), which would lock the mutex this thread already
    // holds.
    calls.push_back("controlPowerHint " + std::to_string(hint));
    if (onLog) onLog(calls.back());
    return Void();
  }

  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> l(lock);
    // Returns a copy made under the lock, which later calls do not change.
    return calls;
  }
  void setOpen(bool value) {
    std::lock_guard<std::mutex> l(lock);
    // Opening frees all the waiting calls, since open stays true; closing holds only calls that
    // reach the gate later.
    open = value;
    changed.notify_all();
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> l(lock);
    return changed.wait_for(l, testing_support::kPatience, [&] { return entered; });
  }

  std::mutex lock;
  std::condition_variable changed;
  bool open = true;                 // guarded by lock
  bool entered = false;             // guarded by lock
  std::vector<std::string> calls;   // guarded by lock
  // Strong references: the objects stay alive at least as long as this list holds them. Null
  // references are kept too.
  std::vector<sp<IBase>> refs;      // guarded by lock
  // Read by the getters without the lock, so both lists must be filled before calls can arrive.
  hidl_vec<P10::PowerStatePlatformSleepState> platform;
  hidl_vec<P11::PowerStateSubsystem> subsystems;
  std::function<void(const std::string&)> onLog;

 private:
  Return<void> log(const std::string& line) {
    std::lock_guard<std::mutex> l(lock);
    calls.push_back(line);
    // Runs with the lock held, so the hook gets lines in the order of calls. It must not call
    // logged() or setOpen(), which would lock again.
    if (onLog) onLog(line);
    return Void();
  }
  void keep(const sp<IBase>& ref) {
    std::lock_guard<std::mutex> l(lock);
    refs.push_back(ref);
  }
};

inline hidl_vec<P10::PowerStatePlatformSleepState> platformStates() {
  hidl_vec<P10::PowerStatePlatformSleepState> states(2);
  for (uint64_t i = 0; i < 2; ++i) {
    states[i].name = "state" + std::to_string(i);
    // Above the 32-bit range, so a cut to 32 bits would change the text.
    states[i].residencyInMsecSinceBoot = 1000000000000ull + i;
    states[i].totalTransitions = 7 + i;
    states[i].supportedOnlyInSuspend = i == 1;
    states[i].voters.resize(2);
    for (uint64_t v = 0; v < 2; ++v) {
      states[i].voters[v].name = "voter" + std::to_string(i) + std::to_string(v);
      // State 0 gets 0 and 1, state 1 gets 100 and 101, so swapped voters or states show.
      states[i].voters[v].totalTimeInMsecVoted = 100 * i + v;
      states[i].voters[v].totalNumberOfTimesVotedSinceBoot = 0xffffffff00000000ull + v;
    }
  }
  return states;
}

inline hidl_vec<P11::PowerStateSubsystem> subsystemStates() {
  hidl_vec<P11::PowerStateSubsystem> subsystems(2);
  for (uint64_t i = 0; i < 2; ++i) {
    subsystems[i].name = i == 0 ? "modem" : "";
    subsystems[i].states.resize(2);
    for (uint64_t s = 0; s < 2; ++s) {
      auto& st = subsystems[i].states[s];
      st.name = "sleep" + std::to_string(s);
      st.residencyInMsecSinceBoot = 10 * i + s;
      st.totalTransitions = 20 * i + s;
      // The top bit is set, so a trip through a signed 64-bit type would print a negative number.
      st.lastEntryTimestampMs = 0x8000000000000000ull + s;
      st.supportedOnlyInSuspend = s == 0;
    }
  }
  return subsystems;
}

// Every field as text, so two lists compare whole.
inline std::string describe(const hidl_vec<P10::PowerStatePlatformSleepState>& states) {
  // The first of platformStates() begins
  // "state0,1000000000000,7,0[voter00,0,18446744069414584320;".
  std::ostringstream o;
  for (const auto& s : states) {
    o << std::string(s.name) << "," << s.residencyInMsecSinceBoot << "," << s.totalTransitions << ","
      << s.supportedOnlyInSuspend << "[";
    for (const auto& v : s.voters) {
      o << std::string(v.name) << "," << v.totalTimeInMsecVoted << "," << v.totalNumberOfTimesVotedSinceBoot << ";";
    }
    o << "]";
  }
  return o.str();
}

// The separators follow the nesting, so a state that moved to another subsystem changes the text
// even if its fields did not.
inline std::string describe(const hidl_vec<P11::PowerStateSubsystem>& subsystems) {
  std::ostringstream o;
  for (const auto& s : subsystems) {
    o << std::string(s.name) << "[";
    for (const auto& st : s.states) {
      o << std::string(st.name) << "," << st.residencyInMsecSinceBoot << "," << st.totalTransitions << ","
        << st.lastEntryTimestampMs << "," << st.supportedOnlyInSuspend << ";";
    }
    o << "]";
  }
  return o.str();
}

}  // namespace power_testing
