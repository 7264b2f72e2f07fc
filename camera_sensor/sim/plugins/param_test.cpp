// A test tuning set: its data point at a trim summary and an ISP callback
// table that the library fills and the tests read back.
#include "camera_sensor/include/camera_sensor/sensor_plugin.h"

namespace {

sensor_trim_summary g_summary;
void* g_isp_ops[18];
sensor_tuning_data g_data = [] {
  sensor_tuning_data d{};
  d.trim_summary = &g_summary;
  d.isp_ioctl_ops = g_isp_ops;
  return d;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) void* tuning_param_get_ptr(void) { return &g_data; }
