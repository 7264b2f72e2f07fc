// Bytes as the working copy of a calibration file, with no backup: the reader
// must refuse what does not hold together and never read past its buffer.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"
#include "platform/testing/test_support.h"

namespace {

std::string g_working;

void set_up() {
  const testing_support::TempDir& root = testing_support::process_dir("vsw-fuzz-camera_calibration");
  setenv("DEVICE_ROOT", root.path().c_str(), 1);
  const std::string folder = root / "/data/vendor/local/otpdata";
  if (!testing_support::make_dirs(folder)) abort();
  g_working = folder + "/otp_cali_bokeh.bin";
  setenv("DEVICE_LOG", "/dev/null", 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_working.empty()) set_up();
  FILE* file = std::fopen(g_working.c_str(), "wb");
  if (!file) abort();
  if (size) std::fwrite(data, 1, size, file);
  std::fclose(file);
  sensor_calibration_result result{};
  if (sensor_read_calibration_otp(1, &result) == 0) {
    if (result.size == 0 || result.size > SENSOR_CALIBRATION_MAX_SIZE || result.data != result.data_again) abort();
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < result.size; ++i) sink = static_cast<uint8_t>(sink ^ result.data[i]);
    (void)sink;
  }
  return 0;
}
