// hidl_servicemanager: the host's service manager. It serves the abstract
// name ${DEVICE_SOCKET_PREFIX}hidl_servicemanager until stopped; a second
// one on the same prefix exits with status 1, an argument with status 2.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <hidl/HidlTransportSupport.h>
#include <hidl/SocketEndpoint.h>
#include <hwbinder/ProcessState.h>

#include "platform/hidl/servicemanager/service_manager.h"

int main(int argc, char** argv) {
  if (argc > 1 && !strcmp(argv[1], "--help")) {
    printf("usage: hidl_servicemanager\n");
    return 0;
  }
  if (argc > 1) {
    fprintf(stderr, "hidl_servicemanager: unknown argument \"%s\" (it takes none)\n", argv[1]);
    return 2;
  }
  android::sp<platform::hidl::ServiceManager> manager = new platform::hidl::ServiceManager();
  android::sp<android::hardware::IBinder> stub =
      android::hardware::getOrCreateCachedBinder(manager.get());
  android::status_t rc = android::hardware::endpoint::startAsServiceManager(stub);
  if (rc != android::OK) {
    const char* prefix = getenv("DEVICE_SOCKET_PREFIX");
    fprintf(stderr, "hidl_servicemanager: %s%s\n",
            rc == android::ALREADY_EXISTS ? "a service manager already serves " : "cannot serve ",
            (std::string(prefix ? prefix : "") + "hidl_servicemanager").c_str());
    return 1;
  }
  android::hardware::ProcessState::self()->startThreadPool();
  android::hardware::ProcessState::self()->joinThreadPool();
}
