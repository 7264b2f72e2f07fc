// The camera sensor manager's interface for sensor, focus-motor and OTP
// plug-ins: the sensor device handle and its commands.
//
// Results, unless a function says otherwise: 0 success, 1 a failed command or
// a null handle ("Handle is invalid hw_handle").
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SENSOR_API __attribute__((visibility("default")))

typedef void* cmr_handle;

struct sensor_hw_handle {
  int32_t fd;  // -1 when closed
  uint32_t sensor_id;
  uint8_t i2c_cfg;  // bits 5-7 bus speed index; the whole byte is the "bits" word of register commands
  void* caller;
};

// Input of hw_sensor_drv_create.
struct hw_drv_init_para {
  uint32_t sensor_id;
  void* caller;
};

// Register table information of one sensor mode (tables of {u16 address, u16 value}).
struct sensor_reg_tab_info {
  const void* sensor_reg_tab_ptr;
  uint32_t reg_count;
  const void* sensor_reg_expend_tab_ptr;
  uint32_t reg_expend_count;
  uint16_t width;
  uint16_t height;
  uint32_t xclk_to_sensor;
  uint32_t image_format;
};

// Creates the handle (*out, also when the device does not open) and opens the
// device. Returns the descriptor, -1 when the device did not open, 1 for a
// null input or out, or a failed allocation.
SENSOR_API int32_t hw_sensor_drv_create(struct hw_drv_init_para* input, cmr_handle* out);
// Closes and frees. Returns close's result as an unsigned byte (0 or 255), 0 when not open.
SENSOR_API int32_t hw_sensor_drv_delete(cmr_handle handle);
SENSOR_API int32_t hw_sensor_drv_cfg(cmr_handle handle, const uint8_t* i2c_cfg);
SENSOR_API int32_t hw_sensor_drv_ioctl(cmr_handle handle, int32_t command, void* argument);
// Nr 2, 1, 3 in that order; the first failure's result (1 DVDD, -1 AVDD or IOVDD).
SENSOR_API int32_t hw_sensor_set_voltage(cmr_handle handle, uint32_t dvdd, uint32_t avdd, uint32_t iovdd);
SENSOR_API int32_t hw_sensor_set_avdd_val(cmr_handle handle, uint32_t value);   // -1 on failure
SENSOR_API int32_t hw_sensor_set_dvdd_val(cmr_handle handle, uint32_t value);
SENSOR_API int32_t hw_sensor_set_iovdd_val(cmr_handle handle, uint32_t value);  // -1 on failure
SENSOR_API int32_t hw_sensor_set_monitor_val(cmr_handle handle, uint32_t value);
SENSOR_API int32_t hw_sensor_power_config(cmr_handle handle, void* record92);
SENSOR_API int32_t hw_sensor_power_down(cmr_handle handle, uint8_t level);
// Pulse width clamped to 10..200 ms.
SENSOR_API int32_t hw_sensor_reset(cmr_handle handle, uint32_t level, uint32_t width_ms);
SENSOR_API int32_t hw_sensor_set_reset_level(cmr_handle handle, uint32_t level);  // -1 on failure
// 0 only when every byte was written.
SENSOR_API int32_t hw_sensor_write_data(cmr_handle handle, const uint8_t* data, uint32_t length);
SENSOR_API int32_t hw_sensor_set_mclk(cmr_handle handle, uint32_t mclk);
SENSOR_API int32_t hw_sensor_mipi_init(cmr_handle handle, uint64_t lane_num, uint32_t phy_id, uint32_t phy_id2,
                                       uint32_t bps_per_lane, uint32_t is_cphy);  // -1 on failure
SENSOR_API int32_t hw_sensor_mipi_switch(cmr_handle handle, uint64_t lane_num, uint32_t phy_id, uint32_t phy_id2,
                                         uint32_t bps_per_lane, uint32_t is_cphy);  // -1 on failure
SENSOR_API int32_t hw_sensor_mipi_deinit(cmr_handle handle);  // -1 on failure
SENSOR_API int32_t hw_sensor_set_mipi_level(cmr_handle handle, uint32_t level);
SENSOR_API int32_t hw_sensor_i2c_init(cmr_handle handle, uint32_t sensor_id);
SENSOR_API int32_t hw_sensor_i2c_deinit(cmr_handle handle);
SENSOR_API int32_t hw_sensor_i2c_set_clk(cmr_handle handle);
SENSOR_API int32_t hw_sensor_i2c_set_addr(cmr_handle handle, uint16_t address);
// The register's value; 0xffff on failure.
SENSOR_API uint16_t hw_sensor_read_reg(cmr_handle handle, uint16_t reg);
// 0 with the byte stored; 0xffff on failure with *value untouched.
SENSOR_API uint16_t hw_sensor_read_reg_8bits(cmr_handle handle, uint16_t reg, uint8_t* value);
SENSOR_API int32_t hw_sensor_write_reg(cmr_handle handle, uint16_t reg, uint16_t value);
SENSOR_API int32_t hw_sensor_write_reg_8bits(cmr_handle handle, uint16_t reg, uint8_t value);
// count: low half bytes sent first; high half bytes read (the low half when 0).
SENSOR_API int32_t hw_sensor_read_i2c(cmr_handle handle, uint16_t slave_addr, uint8_t* buffer, uint32_t count);
SENSOR_API int32_t hw_sensor_write_i2c(cmr_handle handle, uint16_t slave_addr, uint8_t* buffer, uint16_t count);
// Width types 0-3 (address bytes 1,1,2,2; value bytes 1,2,1,2). The read
// returns the value, 1 for a failed command or a bad type; the write 0, or
// 0xffff for a failed command or a bad type.
SENSOR_API uint16_t hw_sensor_grc_read_i2c(cmr_handle handle, uint16_t slave_addr, uint16_t reg, uint32_t type);
SENSOR_API uint16_t hw_sensor_grc_write_i2c(cmr_handle handle, uint16_t slave_addr, uint16_t reg, uint16_t value,
                                            uint32_t type);
SENSOR_API int32_t hw_sensor_muti_i2c_write(cmr_handle handle, void* record56);
SENSOR_API int32_t hw_sensor_get_flash_level(cmr_handle handle, void* record8);
// One or two register-table commands; the last one's result.
SENSOR_API int32_t hw_Sensor_SendRegTabToSensor(cmr_handle handle, const struct sensor_reg_tab_info* info);

#ifdef __cplusplus
}
#endif
