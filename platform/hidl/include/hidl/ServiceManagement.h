// The service manager as a process sees it: the proxy on it and the
// registration of a local object. The lookup, getRawServiceInternal, is in
// HidlTransportSupport.h.
#pragma once

#include <chrono>
#include <string>

#include <android/hidl/base/1.0/IBase.h>
#include <android/hidl/manager/1.0/IServiceManager.h>

namespace android {
namespace hardware {

// A proxy on the manager of DEVICE_SOCKET_PREFIX; null when no manager can
// be reached (none runs, or it refused this process), or when it did not
// answer by the caller's CallDeadline (hidl/SocketEndpoint.h).
sp<::android::hidl::manager::V1_0::IServiceManager> defaultServiceManager();

// Host: defaultServiceManager, asked again every 20 ms until it answers or
// the time-out has passed (then null); a manager that did not answer by the
// caller's CallDeadline ends the wait at once. For programs that a shell
// starts together with the manager, which may come up after them.
sp<::android::hidl::manager::V1_0::IServiceManager> waitForServiceManager(
    std::chrono::milliseconds timeout);

// Host: what a status of registerAsService means, for a program's message
// ("no service manager answers on demo.hidl_servicemanager", ...).
std::string registrationError(status_t status);

namespace details {

// Registers the object's stub under every descriptor of its chain and the
// instance name: OK, BAD_VALUE for a null object, NO_INIT without a manager,
// UNKNOWN_ERROR when the manager did not take it.
status_t registerAsServiceInternal(const sp<::android::hidl::base::V1_0::IBase>& service,
                                   const std::string& name);

}  // namespace details
}  // namespace hardware
}  // namespace android
