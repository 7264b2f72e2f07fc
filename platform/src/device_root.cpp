#include "platform/device_root.h"

#include <stdlib.h>

namespace platform {

std::string device_root() {
  const char* root = getenv("DEVICE_ROOT");
  if (!root || !*root) return std::string();
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r == "/" ? std::string() : r;
}

DevicePath device_path(const char* phone_path) {
  if (!phone_path) return DevicePath(std::string());
  if (phone_path[0] != '/') return DevicePath(phone_path);
  return DevicePath(device_root() + phone_path);
}

DevicePath device_path(const std::string& phone_path) { return device_path(phone_path.c_str()); }

}  // namespace platform
