// Serves the test interface from its own process for the cross-process
// tests: it exports the object on its endpoint, writes the reference to a
// file ("PID SUFFIX ID", hexadecimal suffix and id) and serves until killed.
//
// Its answers are scripted for the tests: echo("notified") answers the
// values of the oneway notify calls received so far, comma-separated; and
// callPeer(peer) first sends the peer 1000 oneway notify calls (0..999),
// then calls its add(20, 22) back and answers the sum.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "hidl/HidlTransportSupport.h"
#include "hidl/SocketEndpoint.h"
#include "hwbinder/ProcessState.h"
#include "platform/hidl/testing/test_service.h"

using android::sp;
using android::hardware::hidl_string;
using android::hardware::Return;
using platform::hidl::test::V1_0::ITestService;
using platform::hidl::test::V1_0::TestService;

namespace {

class ScriptedService : public TestService {
 public:
  Return<void> echo(const hidl_string& text, echo_cb cb) override {
    if (std::string(text.c_str()) != "notified") return TestService::echo(text, cb);
    std::string out;
    for (uint32_t v : notified()) out += (out.empty() ? "" : ",") + std::to_string(v);
    cb(out, static_cast<uint32_t>(out.size()));
    return Return<void>();
  }
  Return<uint32_t> callPeer(const sp<ITestService>& peer) override {
    if (peer == nullptr) return 0u;
    for (uint32_t i = 0; i < 1000; ++i) {
      if (!peer->notify(i).isOk()) return 0u;
    }
    return TestService::callPeer(peer);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* refFile = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--reference-file") && i + 1 < argc) {
      refFile = argv[++i];
    } else {
      fprintf(stderr, "usage: %s --reference-file PATH\n", argv[0]);
      return 2;
    }
  }
  if (!refFile) {
    fprintf(stderr, "usage: %s --reference-file PATH\n", argv[0]);
    return 2;
  }
  sp<ITestService> service = new ScriptedService();
  sp<android::hardware::IBinder> stub = android::hardware::getOrCreateCachedBinder(service.get());
  android::hardware::ObjectRef ref;
  if (stub == nullptr || android::hardware::endpoint::exportObject(stub, &ref) != android::OK) {
    fprintf(stderr, "cannot export the test service\n");
    return 1;
  }
  std::string tmp = std::string(refFile) + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return 1;
  fprintf(f, "%u %llx %llx\n", ref.pid, static_cast<unsigned long long>(ref.suffix),
          static_cast<unsigned long long>(ref.id));
  fclose(f);
  if (rename(tmp.c_str(), refFile) != 0) return 1;
  android::hardware::ProcessState::self()->startThreadPool();
  android::hardware::ProcessState::self()->joinThreadPool();
  return 0;
}
