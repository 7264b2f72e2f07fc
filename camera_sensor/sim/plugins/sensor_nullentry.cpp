// A sensor library whose entry gives nothing.
#include "camera_sensor/include/camera_sensor/sensor_plugin.h"

extern "C" __attribute__((visibility("default"))) sensor_info* sensor_ic_open_lib(void) { return nullptr; }
