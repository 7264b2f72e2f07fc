// The hostapd and power vendor libraries as files: their names, what they
// export, the libraries they need, and their factories registered at load
// and removed at unload. This program links neither.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <hidl/Static.h>

#include "hal_interfaces/tests/vendor_checks.h"
#include "platform/testing/test_support.h"

namespace {

// What is expected of one library. The tests loop over these rows, so a further package is covered
// by adding a row.
struct Library {
  const char* path;
  const char* file;
  const char* ns;  // every exported name is in it
  std::vector<std::string> descriptors;
  // Looked for as substrings of the demangled names, so an entry may stop at "(" or "::" and leave
  // the rest open.
  std::vector<std::string> exported;  // some names that must be there
  std::vector<std::string> needed;
};

// Built on the first call and shared by the tests after that.
const std::vector<Library>& libraries() {
  static const std::vector<Library> all = {
      {HOSTAPD_LIBRARY,
       "vendor.tulk.hardware.wifi.hostapd@1.1.so",
       "vendor::tulk::hardware::wifi::hostapd::V1_1::",
       {"vendor.tulk.hardware.wifi.hostapd@1.1::IHostapd", "vendor.tulk.hardware.wifi.hostapd@1.1::IHostapdCallbackEx"},
       {"vendor::tulk::hardware::wifi::hostapd::V1_1::IHostapd::descriptor",
        "vendor::tulk::hardware::wifi::hostapd::V1_1::writeEmbeddedToParcel(vendor::tulk::hardware::wifi::hostapd::"
        "V1_1::IHostapd::NetworkParamsEx const&",
        "vendor::tulk::hardware::wifi::hostapd::V1_1::readEmbeddedFromParcel(vendor::tulk::hardware::wifi::hostapd::"
        "V1_1::IHostapd::NetworkParamsEx const&",
        "vendor::tulk::hardware::wifi::hostapd::V1_1::BpHwHostapd::_hidl_doHostapdIntCommand(",
        "vendor::tulk::hardware::wifi::hostapd::V1_1::BnHwHostapdCallbackEx::onTransact(",
        "vendor::tulk::hardware::wifi::hostapd::V1_1::BsHostapd::"},
       {"android.hardware.wifi.hostapd@1.0.so", "android.hardware.wifi.hostapd@1.1.so",
        "android.hardware.wifi.supplicant@1.0.so", "libplatform_hidl.so"}},
      {POWER_LIBRARY,
       "vendor.tulk.hardware.power@4.0.so",
       "vendor::tulk::hardware::power::V4_0::",
       {"vendor.tulk.hardware.power@4.0::IPower"},
       {"vendor::tulk::hardware::power::V4_0::IPower::descriptor",
        "vendor::tulk::hardware::power::V4_0::BpHwPower::_hidl_getSceneIdByName(",
        "vendor::tulk::hardware::power::V4_0::BnHwPower::onTransact(",
        "vendor::tulk::hardware::power::V4_0::BsPower::"},
       {"android.hardware.power@1.0.so", "android.hardware.power@1.1.so", "android.hardware.power@1.2.so",
        "android.hardware.power@1.3.so", "libplatform_hidl.so"}},
  };
  return all;
}

TEST(VendorLibraries, ExportOnlyTheirPackagesNames) {
  for (const Library& l : libraries()) {
    std::string path = l.path;
    // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path would be
    // compared.
    EXPECT_EQ(path.substr(path.rfind('/') + 1), l.file);
    // When nm fails this returns the single name "(nm failed)", which lacks the namespace and so
    // fails the loop below.
    std::vector<std::string> names = vendor_checks::strongExports(l.path);
    std::string all;
    for (const auto& n : names) {
      // The namespace may stand anywhere in the name, since nm -C puts words such as "vtable for"
      // before it.
      EXPECT_NE(n.find(l.ns), std::string::npos) << l.file << " exports " << n;
      // The newline keeps a wanted entry from matching across the end of one name and the start of
      // the next.
      all += n + "\n";
    }
    for (const auto& wanted : l.exported) EXPECT_NE(all.find(wanted), std::string::npos) << l.file << ": " << wanted;
  }
}

TEST(VendorLibraries, NeedTheirPublishedPackages) {
  for (const Library& l : libraries()) {
    std::string dynamic;
    ASSERT_EQ(testing_support::run({"/usr/bin/readelf", "-d", l.path}, {}, &dynamic), 0);
    for (const auto& needed : l.needed) {
      // The brackets make the whole file name match, not just a part of a longer one.
      EXPECT_NE(dynamic.find("Shared library: [" + needed + "]"), std::string::npos) << l.file << " " << needed;
    }
  }
  // The supplicant library is needed, yet nothing of it is called.
  std::string undefined;
  // The exit status has to be asserted: empty output from a failed nm would pass the search below.
  ASSERT_EQ(testing_support::run({"/usr/bin/nm", "-D", "--undefined-only", "-C", HOSTAPD_LIBRARY}, {}, &undefined), 0);
  EXPECT_EQ(undefined.find("wifi::supplicant"), std::string::npos);
}

TEST(VendorLibraries, FactoriesComeWithTheLibrariesAndGoWithThem) {
  auto& stubs = android::hardware::details::getBnConstructorMap();
  auto& wrappers = android::hardware::details::getBsConstructorMap();
  std::vector<void*> handles;
  for (const Library& l : libraries()) {
    // Checked just before the library's own load, so a factory that is already there, from this
    // program or from the library loaded earlier, is noticed.
    for (const auto& d : l.descriptors) ASSERT_FALSE(stubs.get(d)) << d;
    // RTLD_NOW resolves the symbols at once, so a missing function fails here and not at its first
    // call.
    handles.push_back(dlopen(l.path, RTLD_NOW | RTLD_LOCAL));
    ASSERT_NE(handles.back(), nullptr) << dlerror();
  }
  for (const Library& l : libraries()) {
    for (const auto& d : l.descriptors) {
      EXPECT_TRUE(stubs.get(d)) << d;
      EXPECT_TRUE(wrappers.get(d)) << d;
    }
  }
  // The lookups below pass only if closing really unloads: a library still held elsewhere would
  // stay in memory with its factories registered.
  for (void* h : handles) ASSERT_EQ(dlclose(h), 0);
  for (const Library& l : libraries()) {
    for (const auto& d : l.descriptors) {
      EXPECT_FALSE(stubs.get(d)) << d;
      EXPECT_FALSE(wrappers.get(d)) << d;
    }
  }
}

}  // namespace
