/*
 * Collects reset functions during static initialisation and runs them on demand.
 */
#include <tee/reset.h>

#include <mutex>
#include <vector>

namespace teeos {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<ResetFn> fns;
};

Registry& registry() {
  // Built on first use, since registrations may run before this file's own statics are
  // initialised.
  static Registry r;
  return r;
}

}  // namespace

bool register_reset(ResetFn fn) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.fns.push_back(fn);
  return true;
}

void reset_all() {
  std::vector<ResetFn> fns;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Running a copy without the lock lets a reset function register another without deadlock.
    fns = r.fns;
  }
  for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
}

}  // namespace teeos
