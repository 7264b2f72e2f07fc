/*
 * Holds fixed per-slot tables and hands out pointers into them, with null for a slot out of range;
 * there is no locking, so users of a slot must order their own access.
 */
#include "camera_sensor/src/core/sensor_slots.h"

namespace camera_sensor {
namespace {

sensor_module_cfg g_modules[SENSOR_PHY_NUM];
sensor_module_xml_cfg g_xml_cfg[SENSOR_PHY_NUM];
// Each holder is tied to the configuration of the same slot. The rows are written by hand, so a
// larger SENSOR_PHY_NUM needs more of them here and in g_slot_index.
sensor_drv_xml g_holders[SENSOR_PHY_NUM] = {
    {nullptr, nullptr, &g_xml_cfg[0]}, {nullptr, nullptr, &g_xml_cfg[1]}, {nullptr, nullptr, &g_xml_cfg[2]},
    {nullptr, nullptr, &g_xml_cfg[3]}, {nullptr, nullptr, &g_xml_cfg[4]}, {nullptr, nullptr, &g_xml_cfg[5]}};
uint8_t g_slot_index[SENSOR_PHY_NUM] = {255, 255, 255, 255, 255, 255};

}  // namespace

sensor_module_cfg* module_record(uint32_t slot) { return slot < SENSOR_PHY_NUM ? &g_modules[slot] : nullptr; }
sensor_drv_xml* xml_holder(uint32_t slot) { return slot < SENSOR_PHY_NUM ? &g_holders[slot] : nullptr; }
uint8_t* slot_index_byte(uint32_t slot) { return slot < SENSOR_PHY_NUM ? &g_slot_index[slot] : nullptr; }

}  // namespace camera_sensor
