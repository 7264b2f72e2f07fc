#include "hwbinder/IBinder.h"

namespace android {
namespace hardware {

IBinder::~IBinder() {
  for (auto& [id, a] : mObjects) {
    if (a.func) a.func(id, a.object, a.cookie);
  }
}

bool IBinder::checkSubclass(const void*) const { return false; }

void IBinder::attachObject(const void* objectID, void* object, void* cleanupCookie,
                           object_cleanup_func func) {
  std::lock_guard<std::mutex> lock(mObjectsLock);
  mObjects[objectID] = {object, cleanupCookie, func};
}

void* IBinder::findObject(const void* objectID) const {
  std::lock_guard<std::mutex> lock(mObjectsLock);
  auto it = mObjects.find(objectID);
  return it == mObjects.end() ? nullptr : it->second.object;
}

void IBinder::detachObject(const void* objectID) {
  std::lock_guard<std::mutex> lock(mObjectsLock);
  mObjects.erase(objectID);
}

BHwBinder* IBinder::localBinder() { return nullptr; }
BpHwBinder* IBinder::remoteBinder() { return nullptr; }

}  // namespace hardware
}  // namespace android
