// The library's own sensor tables: the physical and logical tables the scan
// fills and the HAL reads, and the scan counters.
#pragma once

#include <cstdint>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"

namespace camera_sensor {

struct sensor_drv_scan_state {
  uint8_t scanned;
  uint32_t phy_num;
  uint32_t logical_num;
};

// Ids hold 255 from load, so nothing looks identified before a scan.
phy_sensor_info* phy_sensor_table();        // SENSOR_PHY_NUM entries, index = slot
logical_sensor_info* logical_sensor_table();  // SENSOR_LOGICAL_NUM entries
sensor_drv_scan_state* scan_state();

}  // namespace camera_sensor
