// The library's state per slot (0 to 5) for the life of the process: the
// identified module's record, the configuration holder and the slot-index
// byte, which the scan, identification, the contexts and the ISP share.
#pragma once

#include <cstdint>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"

// A slot's identified module: its plug-ins and the E2prom values.
struct sensor_module_cfg {
  uint16_t module_id;
  char sensor_name[38];  // at most 35 characters
  struct sensor_info* sensor_info_ptr;
  struct vcm_drv_entry* af_dev;
  uint32_t vcm_mode;
  struct otp_drv_entry* otp_drv;
  uint8_t otp_i2c_addr;
  uint32_t e2prom_num;
  uint32_t e2prom_size;
};

namespace camera_sensor {

// Null for slots past 5.
sensor_module_cfg* module_record(uint32_t slot);
sensor_drv_xml* xml_holder(uint32_t slot);
uint8_t* slot_index_byte(uint32_t slot);

}  // namespace camera_sensor
