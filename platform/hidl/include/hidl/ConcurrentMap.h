// A map under its own lock, each lookup or change taking and releasing it.
#pragma once

#include <map>
#include <mutex>

namespace android {
namespace hardware {
namespace details {

template <typename K, typename V>
class ConcurrentMap {
 public:
  void set(const K& k, const V& v) {
    std::lock_guard<std::mutex> l(mLock);
    mMap[k] = v;
  }
  // The value, or def when there is none.
  V get(const K& k, const V& def = V()) const {
    std::lock_guard<std::mutex> l(mLock);
    auto it = mMap.find(k);
    return it == mMap.end() ? def : it->second;
  }
  bool erase(const K& k) {
    std::lock_guard<std::mutex> l(mLock);
    return mMap.erase(k) > 0;
  }
  // Erases the entry only when its value is v.
  bool eraseIfEqual(const K& k, const V& v) {
    std::lock_guard<std::mutex> l(mLock);
    auto it = mMap.find(k);
    if (it == mMap.end() || !(it->second == v)) return false;
    mMap.erase(it);
    return true;
  }
  // The lock and the map for a lookup and a change that must be one step.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mLock); }
  std::map<K, V>& unlocked() { return mMap; }

 private:
  mutable std::mutex mLock;
  std::map<K, V> mMap;  // guarded by mLock
};

}  // namespace details
}  // namespace hardware
}  // namespace android
