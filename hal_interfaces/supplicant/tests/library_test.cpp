// The vendor library as a file: the names it exports, and its factories
// registered at load and removed at unload. This program does not link it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <hidl/Static.h>

#include "platform/testing/test_support.h"

namespace {

// The package's five interfaces. The list drives the checks before loading, while loaded and after
// unloading, so a new interface has to be added here to be covered.
const char* const kDescriptors[] = {
    "vendor.tulk.hardware.wifi.supplicant@1.2::ISupplicantP2pIface",
    "vendor.tulk.hardware.wifi.supplicant@1.2::ISupplicantStaIface",
    "vendor.tulk.hardware.wifi.supplicant@1.2::ISupplicantStaIfaceCallbackEx",
    "vendor.tulk.hardware.wifi.supplicant@1.2::ISupplicantStaNetwork",
    "vendor.tulk.hardware.wifi.supplicant@1.2::ISupplicantStaNetworkCallbackEx",
};

TEST(VendorLibrary, ExportsOnlyThePackagesNamesBesidesWeakInstantiations) {
  std::string out;
  ASSERT_EQ(testing_support::run({"/usr/bin/nm", "-D", "--defined-only", "-C", VENDOR_LIBRARY}, {}, &out), 0);
  std::istringstream lines(out);
  std::vector<std::string> foreign;
  size_t own = 0;
  for (std::string line; std::getline(lines, line);) {
    // "ADDRESS TYPE NAME"
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type;
    // Reads the rest of the line, since demangled names contain spaces. The name keeps its leading
    // space, hence the two forms tested below.
    std::getline(fields, name);
    // Weak symbols are template instantiations and inline functions, which may come from any
    // header.
    if (type == "W" || type == "V") continue;
    // AddressSanitizer's markers of exported globals, not the library's own.
    if (name.find(" __odr_asan") == 0 || name.find("__odr_asan") == 0) continue;
    // Searched anywhere in the name, so that "vtable for ..." and the like count as the package's
    // own.
    if (name.find("vendor::tulk::hardware::wifi::supplicant::V1_2::") != std::string::npos) {
      ++own;
    } else {
      foreign.push_back(type + name);
    }
  }
  // The message is evaluated only on failure, so front() is not called on an empty vector.
  EXPECT_TRUE(foreign.empty()) << foreign.size() << " others, first: " << foreign.front();
  EXPECT_GT(own, 0u);
  for (const char* wanted : {"vendor::tulk::hardware::wifi::supplicant::V1_2::BpHwSupplicantP2pIface::_hidl_setParamToP2pSupplicant(",
                             "vendor::tulk::hardware::wifi::supplicant::V1_2::BnHwSupplicantStaNetwork::onTransact(",
                             "vendor::tulk::hardware::wifi::supplicant::V1_2::BsSupplicantStaIfaceCallbackEx::"}) {
    EXPECT_NE(out.find(wanted), std::string::npos) << wanted;
  }
}

TEST(VendorLibrary, FactoriesComeWithTheLibraryAndGoWithIt) {
  auto& stubs = android::hardware::details::getBnConstructorMap();
  auto& wrappers = android::hardware::details::getBsConstructorMap();
  // Without this, factories already present in the process would make the checks after dlopen pass
  // for nothing.
  for (const char* d : kDescriptors) ASSERT_FALSE(stubs.get(d)) << d;
  void* handle = dlopen(VENDOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  for (const char* d : kDescriptors) {
    EXPECT_TRUE(stubs.get(d)) << d;
    EXPECT_TRUE(wrappers.get(d)) << d;
  }
  ASSERT_EQ(dlclose(handle), 0);
  // A zero from dlclose does not prove that the library was unloaded; the vanished factories show
  // that its destructors ran.
  for (const char* d : kDescriptors) {
    EXPECT_FALSE(stubs.get(d)) << d;
    EXPECT_FALSE(wrappers.get(d)) << d;
  }
}

}  // namespace
