// camctl: a shell tool over the camera sensor manager on the host settings.
//   camctl calib write KIND FILE       stores FILE's bytes as the kind's calibration
//   camctl calib read KIND [--out FILE] prints "size N" and writes the data
//   camctl scan                        prints the physical count and one line per physical entry
//   camctl open PHY [--mode M]... [--stream] [--autotest]
//                                      runs the HAL's sequence on a context: open, the
//                                      modes, stream on and off, close; prints each result
// Exit 0 on success, 1 when a call fails, 2 on a usage error. Plug-ins are
// found through LD_LIBRARY_PATH; the device transcript is sim/tulk_sensor.log
// under DEVICE_ROOT.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: camctl calib write KIND FILE\n"
               "       camctl calib read KIND [--out FILE]\n"
               "       camctl scan\n"
               "       camctl open PHY [--mode M]... [--stream] [--autotest]\n");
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

int scan() {
  uint32_t count = sensorGetPhysicalSnsNum();
  std::printf("physical %u\n", count);
  for (uint32_t i = 0; i < count; ++i) {
    const phy_sensor_info* phy = sensorGetPhysicalSnsInfo(static_cast<int32_t>(i));
    char name[sizeof phy->sensor_name + 1] = {};
    std::memcpy(name, phy->sensor_name, sizeof phy->sensor_name);
    std::printf("slot %d name %s facing %u orientation %u format %u size %ux%u\n", phy->slot_id,
                name[0] ? name : "-", phy->facing, phy->orientation, phy->image_format, phy->source_width,
                phy->source_height);
  }
  return 0;
}

struct OpenArgs {
  uint32_t phy = 0;
  std::vector<uint32_t> modes;
  bool stream = false;
  uint32_t autotest = 0;
};

int open_sequence(const OpenArgs& a) {
  sensorGetPhysicalSnsNum();
  auto ctx = std::make_unique<sensor_drv_context>();
  int failures = 0;
  auto report = [&failures](const char* what, long value, long result) {
    std::printf("%s %ld: %ld\n", what, value, result);
    if (result != 0) ++failures;
  };
  int32_t ret = sensor_open_common(ctx.get(), a.phy, a.autotest);
  report("open", a.phy, ret);
  if (ret != 0) return 1;
  for (uint32_t mode : a.modes) report("mode", mode, sensor_set_mode_common(ctx.get(), mode));
  if (a.stream) {
    report("stream", 1, sensor_stream_ctrl_common(ctx.get(), 1));
    report("stream", 0, sensor_stream_ctrl_common(ctx.get(), 0));
  }
  uint32_t mode = 0;
  if (sensor_get_mode_common(ctx.get(), &mode) == 0) std::printf("current mode %u\n", mode);
  report("close", a.phy, sensor_close_common(ctx.get()));
  return failures == 0 ? 0 : 1;
}

bool parse_open(const std::vector<std::string>& args, OpenArgs* out) {
  if (args.size() < 2 || !parse_kind(args[1].c_str(), &out->phy)) return false;
  for (size_t i = 2; i < args.size(); ++i) {
    uint32_t mode = 0;
    if (args[i] == "--mode" && i + 1 < args.size() && parse_kind(args[i + 1].c_str(), &mode)) {
      out->modes.push_back(mode);
      ++i;
    } else if (args[i] == "--stream") {
      out->stream = true;
    } else if (args[i] == "--autotest") {
      out->autotest = 1;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "scan") return scan();
  if (!args.empty() && args[0] == "open") {
    OpenArgs open_args;
    return parse_open(args, &open_args) ? open_sequence(open_args) : usage();
  }
  uint32_t kind = 0;
  if (args.size() < 3 || args[0] != "calib" || !parse_kind(args[2].c_str(), &kind)) return usage();
  if (args[1] == "write" && args.size() == 4) return calib_write(kind, args[3].c_str());
  if (args[1] == "read" && args.size() == 3) return calib_read(kind, nullptr);
  if (args[1] == "read" && args.size() == 5 && args[3] == "--out") return calib_read(kind, args[4].c_str());
  return usage();
}
