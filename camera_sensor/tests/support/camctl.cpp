// camctl: a shell tool over the camera sensor manager on the host settings.
//   camctl calib write KIND FILE       stores FILE's bytes as the kind's calibration
//   camctl calib read KIND [--out FILE] prints "size N" and writes the data
// Exit 0 on success, 1 when the call fails, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: camctl calib write KIND FILE\n       camctl calib read KIND [--out FILE]\n");
  return 2;
}

bool parse_kind(const char* text, uint32_t* kind) {
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 0);
  if (end == text || *end || v > 0xffffffffUL) return false;
  *kind = static_cast<uint32_t>(v);
  return true;
}

int calib_write(uint32_t kind, const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "camctl: cannot read %s\n", path);
    return 1;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const uint8_t kNothing = 0;
  return sensor_write_calibration_otp(data.empty() ? &kNothing : data.data(), kind,
                                      static_cast<uint32_t>(data.size())) == 0 ? 0 : 1;
}

int calib_read(uint32_t kind, const char* out_path) {
  sensor_calibration_result result{};
  if (sensor_read_calibration_otp(kind, &result) != 0) return 1;
  std::printf("size %u\n", result.size);
  if (!out_path) return 0;
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(result.data), result.size);
  return out.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  uint32_t kind = 0;
  if (args.size() < 3 || args[0] != "calib" || !parse_kind(args[2].c_str(), &kind)) return usage();
  if (args[1] == "write" && args.size() == 4) return calib_write(kind, args[3].c_str());
  if (args[1] == "read" && args.size() == 3) return calib_read(kind, nullptr);
  if (args[1] == "read" && args.size() == 5 && args[3] == "--out") return calib_read(kind, args[4].c_str());
  return usage();
}
