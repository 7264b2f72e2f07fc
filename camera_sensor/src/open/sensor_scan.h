// The hardware scan: every configured module tried once per process, filling
// the physical and logical tables.
#pragma once

namespace camera_sensor {

// Once per process; serialised. A missing or unloadable configuration leaves
// the tables as they were and lets a later call scan again.
void sensor_drv_scan_hw();

}  // namespace camera_sensor
