// Bytes as "sensor_config.xml": the reader and every section parser walk
// whatever tree comes out, and no text overruns its field.
#include <libxml/parser.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"
#include "platform/testing/test_support.h"

namespace {

std::string g_path;

void quiet(void*, const char*, ...) {}

void set_up() {
  g_path = testing_support::process_dir("vsw-fuzz-camera_sensor_xml") / "sensor_config.xml";
  setenv("DEVICE_LOG", "/dev/null", 1);
  // Parser complaints about malformed input are not of interest here.
  xmlSetGenericErrorFunc(nullptr, quiet);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_path.empty()) set_up();
  FILE* file = std::fopen(g_path.c_str(), "wb");
  if (!file) abort();
  if (size) std::fwrite(data, 1, size, file);
  std::fclose(file);

  _xmlDoc* doc = nullptr;
  _xmlNode* root = nullptr;
  if (sensor_drv_xml_load_file(g_path.c_str(), &doc, &root, "root") != 0) return 0;
  int32_t num = sensor_drv_xml_get_node_num(root, "CameraModuleCfg");
  for (int32_t i = 0; i < num && i < 8; ++i) {
    sensor_module_xml_cfg cfg;
    sensor_drv_xml xml{doc, sensor_drv_xml_get_node(root, "CameraModuleCfg", i), &cfg};
    if (xml.node == nullptr) abort();
    sensor_drv_xml_parse_camera_module_info(&xml);
    sensor_drv_xml_parse_vcm_info(&xml);
    sensor_drv_xml_parse_otp_info(&xml);
    sensor_drv_xml_parse_tuning_param_info(&xml);
  }
  // Typed values and attributes through a caller's table.
  int64_t wide = 0;
  float f = 0;
  uint32_t word = 0;
  char text[8];
  xml_tag tags[4] = {{"A", &wide, 2, 5, 0}, {"B", &f, 1, 8, 0}, {"C", &word, 1, 6, 0}, {"D", text, 2, 0, sizeof text}};
  sensor_drv_xml_parse_node_data(root, "X", tags, 4, 0);
  sensor_drv_xml_unload_file(doc);
  return 0;
}
