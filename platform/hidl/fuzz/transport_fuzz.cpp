// Fuzz target: the byte stream one connection of an endpoint receives, as
// records of a 16-bit length and that many bytes, one datagram each. Each is
// handled as the endpoint handles a message, until one would close the
// connection. Envelope object ids 0 and 1 stand for the two test objects the
// endpoint holds (their real ids are random), so calls reach the stubs.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <hidl/HidlTransportSupport.h>
#include <hidl/SocketEndpoint.h>
#include "platform/hidl/testing/test_service.h"

using android::sp;
using android::hardware::IBinder;
using android::hardware::ObjectRef;
using platform::hidl::test::V1_0::TestService;

namespace {

struct Objects {
  std::vector<sp<IBinder>> stubs;  // exported objects live while held
  std::vector<uint64_t> ids;
  Objects() {
    for (int i = 0; i < 2; ++i) {
      sp<TestService> impl = new TestService();
      sp<IBinder> stub = android::hardware::getOrCreateCachedBinder(impl.get());
      ObjectRef ref;
      if (android::hardware::endpoint::exportObject(stub, &ref) == android::OK) {
        stubs.push_back(stub);
        ids.push_back(ref.id);
      }
    }
  }
};

const Objects& objects() {
  static Objects* o = new Objects();
  return *o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Objects& table = objects();
  size_t at = 0;
  while (at + 2 <= size) {
    size_t len = data[at] | static_cast<size_t>(data[at + 1]) << 8;
    at += 2;
    if (len > size - at) len = size - at;
    std::vector<uint8_t> message(data + at, data + at + len);
    at += len;
    if (message.size() >= 16) {
      uint64_t id;
      memcpy(&id, message.data() + 8, sizeof id);
      if (id < table.ids.size()) memcpy(message.data() + 8, &table.ids[id], sizeof id);
    }
    std::string reply;
    if (!android::hardware::endpoint::handleMessage(message.data(), message.size(), &reply)) break;
  }
  return 0;
}
