// Test support for the parcel's wire form: a binder table standing in for a
// transport, a do-nothing binder, and the places of a message's fields, so a
// test can spoil one of them.
#pragma once

#include <string.h>

#include <map>
#include <vector>

#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>

namespace android {
namespace hardware {
namespace testing {

class TestBinder : public IBinder {
 public:
  status_t transact(uint32_t, const Parcel&, Parcel*, uint32_t, TransactCallback) override {
    return INVALID_OPERATION;
  }
  status_t linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) override {
    return INVALID_OPERATION;
  }
  status_t unlinkToDeath(const wp<DeathRecipient>&, void*, uint32_t,
                         wp<DeathRecipient>*) override {
    return INVALID_OPERATION;
  }
};

// Gives each binder a number on the way out and the same binder back.
class ObjectTable {
 public:
  Parcel::BinderFlattener flattener() {
    return [this](const sp<IBinder>& b) {
      uint64_t id = mNext++;
      mById[id] = b;
      return id;
    };
  }
  Parcel::BinderResolver resolver() {
    return [this](uint64_t id, sp<IBinder>* out) {
      auto it = mById.find(id);
      if (it == mById.end()) return NAME_NOT_FOUND;
      *out = it->second;
      return OK;
    };
  }

 private:
  uint64_t mNext = 1;
  std::map<uint64_t, sp<IBinder>> mById;
};

// Offsets of the fields of a message in the wire form.
struct WireMap {
  size_t tokenAt, dataAt, objectsAt;
  std::vector<size_t> bufferHeaderAt;  // each buffer's 24-byte header

  static uint32_t u32(const std::vector<uint8_t>& w, size_t at) {
    uint32_t v;
    memcpy(&v, w.data() + at, 4);
    return v;
  }
  static void set32(std::vector<uint8_t>* w, size_t at, uint32_t v) { memcpy(w->data() + at, &v, 4); }

  explicit WireMap(const std::vector<uint8_t>& w) {
    auto pad8 = [](size_t n) { return (n + 7) & ~size_t(7); };
    tokenAt = 32;
    dataAt = tokenAt + pad8(u32(w, 8));
    objectsAt = dataAt + pad8(u32(w, 12));
    size_t at = objectsAt + pad8(4 * size_t(u32(w, 16)));
    for (uint32_t i = 0; i < u32(w, 20); ++i) {
      bufferHeaderAt.push_back(at);
      at += 24 + pad8(u32(w, at));
    }
  }
};

}  // namespace testing
}  // namespace hardware
}  // namespace android
