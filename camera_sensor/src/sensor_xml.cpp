// The sensor configuration reader: element search by name and index over a
// libxml2 tree, and typed values driven by tag tables.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"
#include "camera_sensor/src/sensor_log.h"
#include "platform/device_root.h"

// Loads an XML configuration through libxml2, finds elements by name and position, and converts
// their text into the fields of a configuration record. The section parsers each describe their
// fields in a small array of xml_tag and pass it to sensor_drv_xml_parse_node_data, which does the
// lookup and the storing. sensor_drv_xml_parse_camera_module_info clears the whole record, so it
// has to run before the parsers for the other sections. Nodes belong to the loaded document, so it
// must stay loaded while they are in use.
#define SENSOR_LOG_TAG "sns_drv_xml"
#define SENSOR_LOG_LEVEL g_sensor_log_level

namespace {

bool name_is(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Parses the whole text as an integer (base 0) within [lo, hi].
bool parse_integer(const char* text, long long lo, long long hi, long long* out) {
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old ERANGE would make a good value
  // look out of range.
  errno = 0;
  long long v = std::strtoll(text, &end, 0);
  // end == text catches a text without digits and *end catches trailing characters, so "12 " is
  // refused. Base 0 reads "0x10" as 16 and "010" as 8.
  if (end == text || *end != '\0' || errno == ERANGE || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Stores a text under its tag's type; false when it does not fit.
bool store_value(const xml_tag& tag, const char* text) {
  long long v = 0;
  switch (tag.data_type) {
    case 0: {
      size_t len = std::strlen(text);
      // A text that is too long is refused rather than cut, and the destination keeps what it had.
      // With a capacity of 36, 35 characters fit.
      if (len + 1 > tag.capacity) return false;
      std::memcpy(tag.dest, text, len + 1);
      return true;
    }
    case 1:
    case 2: {
      // The range spans signed and unsigned bytes, because the tag does not say which the field
      // is: "-1" and "255" both store 0xFF. The 16-bit and 32-bit cases work the same way.
      if (!parse_integer(text, INT8_MIN, UINT8_MAX, &v)) return false;
      uint8_t b = static_cast<uint8_t>(v);
      // Copied bytewise because dest is an untyped pointer, so nothing is assumed about its
      // alignment.
      std::memcpy(tag.dest, &b, sizeof b);
      return true;
    }
    case 3:
    case 4: {
      if (!parse_integer(text, INT16_MIN, UINT16_MAX, &v)) return false;
      uint16_t h = static_cast<uint16_t>(v);
      std::memcpy(tag.dest, &h, sizeof h);
      return true;
    }
    case 5: {
      // The bounds are those of the type itself, so only the ERANGE test can refuse a number here.
      if (!parse_integer(text, INT64_MIN, INT64_MAX, &v)) return false;
      int64_t q = v;
      std::memcpy(tag.dest, &q, sizeof q);
      return true;
    }
    case 6:
    case 7: {
      if (!parse_integer(text, INT32_MIN, UINT32_MAX, &v)) return false;
      uint32_t w = static_cast<uint32_t>(v);
      std::memcpy(tag.dest, &w, sizeof w);
      return true;
    }
    // Stands for type 8 alone as long as the caller turns away larger types, as
    // sensor_drv_xml_parse_node_data does.
    default: {  // 8
      char* end = nullptr;
      float f = std::strtof(text, &end);
      if (end == text || *end != '\0') return false;
      std::memcpy(tag.dest, &f, sizeof f);
      return true;
    }
  }
}

// Describes a child element (kind 1). The memset together with the size - 1 limit keeps the name
// terminated. Capacity is read for texts (type 0) only, so numeric tags pass 0.
void set_tag(xml_tag* tag, const char* name, void* dest, uint32_t data_type, uint32_t capacity) {
  std::memset(tag, 0, sizeof *tag);
  std::strncpy(tag->name, name, sizeof tag->name - 1);
  tag->dest = dest;
  tag->kind = 1;
  tag->data_type = data_type;
  tag->capacity = capacity;
}

bool holder_ok(const sensor_drv_xml* xml) {
  if (xml == nullptr || xml->doc == nullptr) {
    SENSOR_LOGE("sensor_drv_xml failed NULL pointer  docPtr");
    return false;
  }
  if (xml->node == nullptr) {
    SENSOR_LOGE("sensor_drv_xml failed NULL pointer  nodePtr");
    return false;
  }
  if (xml->cfg == nullptr) {
    SENSOR_LOGE("sensor_drv_xml failed NULL pointer  cfgPtr");
    return false;
  }
  return true;
}

// Names become plug-in file names: their capacities leave room for the
// terminator within the fields the loaders format from.
constexpr uint32_t kSensorNameCapacity = 36;
// Capacities count the terminator, so the longest tuning name has 38 characters.
constexpr uint32_t kTuningNameCapacity = 39;
constexpr uint32_t kOtpNameCapacity = 36;
constexpr uint32_t kAfNameCapacity = 36;
constexpr uint32_t kFacingCapacity = 16;

}  // namespace

// Returns 0 with both outputs set, or -1. Once the arguments are accepted the outputs are null
// until the root name has matched, so a failed load leaves no dangling pointer. The caller owns
// the document and releases it with sensor_drv_xml_unload_file; the root is part of it and goes
// with it.
extern "C" int32_t sensor_drv_xml_load_file(const char* path, xmlDoc** doc, xmlNode** root, const char* root_name) {
  if (path == nullptr) {
    SENSOR_LOGE("camera xml config file is null");
    return -1;
  }
  if (doc == nullptr || root == nullptr || root_name == nullptr) return -1;
  *doc = nullptr;
  *root = nullptr;
  xmlDoc* d = xmlParseFile(platform::device_path(path));
  if (d == nullptr) {
    SENSOR_LOGE("xmlParseFile failed");
    return -1;
  }
  xmlNode* r = xmlDocGetRootElement(d);
  if (r == nullptr) {
    SENSOR_LOGE("xmlDocGetRootElement failed");
    xmlFreeDoc(d);
    return -1;
  }
  if (xmlStrcmp(r->name, reinterpret_cast<const xmlChar*>(root_name)) != 0) {
    // Logged before the document is freed, because r->name lies inside it.
    SENSOR_LOGE("node %s not found invalid node %s", root_name, reinterpret_cast<const char*>(r->name));
    xmlFreeDoc(d);
    return -1;
  }
  *doc = d;
  *root = r;
  return 0;
}

extern "C" int32_t sensor_drv_xml_unload_file(xmlDoc* doc) {
  if (doc != nullptr) xmlFreeDoc(doc);
  return 0;
}

// Counts the node itself and its whole subtree. Neither argument is checked here;
// sensor_drv_xml_get_node_num does that.
extern "C" int32_t sensor_drv_xml_get_node_num_recursive(xmlNode* node, const char* name) {
  int32_t num = name_is(node, name) ? 1 : 0;
  for (xmlNode* child = xmlFirstElementChild(node); child != nullptr; child = xmlNextElementSibling(child))
    num += sensor_drv_xml_get_node_num_recursive(child, name);
  return num;
}

// Finds the index-th match in document order, the node itself counting first. If the first child
// holds two matches and the second holds one, index 2 skips the first child, becomes 0 and is
// found in the second.
extern "C" xmlNode* sensor_drv_xml_get_node_recursive(xmlNode* node, const char* name, int32_t index) {
  if (name_is(node, name)) {
    if (index == 0) return node;
    --index;
  }
  for (xmlNode* child = xmlFirstElementChild(node); child != nullptr; child = xmlNextElementSibling(child)) {
    int32_t num = sensor_drv_xml_get_node_num_recursive(child, name);
    // The count proves the match lies in this subtree, so the search can commit to it. A negative
    // index would pass this test for a subtree without matches, which is why
    // sensor_drv_xml_get_node refuses one.
    if (index < num) return sensor_drv_xml_get_node_recursive(child, name, index);
    index -= num;
  }
  return nullptr;
}

extern "C" xmlNode* sensor_drv_xml_get_node(xmlNode* node, const char* name, int32_t index) {
  if (node == nullptr || name == nullptr || index < 0) return nullptr;
  return sensor_drv_xml_get_node_recursive(node, name, index);
}

// A null argument gives 0, the same answer as a name that does not occur.
extern "C" int32_t sensor_drv_xml_get_node_num(xmlNode* node, const char* name) {
  if (node == nullptr) {
    SENSOR_LOGE("pNodePtr not found");
    return 0;
  }
  if (name == nullptr) {
    SENSOR_LOGE("nodeName is null");
    return 0;
  }
  int32_t num = sensor_drv_xml_get_node_num_recursive(node, name);
  SENSOR_LOGD("the num is %d of %s", num, name);
  return num;
}

// Returns -1 when the section is missing or a tag is malformed; tags handled before the malformed
// one stay stored. An absent tag or a refused value still ends in 0 and leaves its field alone, so
// callers must preset their defaults.
extern "C" int32_t sensor_drv_xml_parse_node_data(xmlNode* node, const char* name, xml_tag* tags, uint32_t tag_num,
                                                  int32_t index) {
  if (node == nullptr) {
    SENSOR_LOGE("pNodePtr not found");
    return -1;
  }
  if (name == nullptr) {
    SENSOR_LOGE("nodeName is null");
    return -1;
  }
  xmlNode* found = sensor_drv_xml_get_node(node, name, index);
  if (found == nullptr) {
    SENSOR_LOGE("node %s get null", name);
    return -1;
  }
  if (tags == nullptr && tag_num > 0) return -1;
  for (uint32_t i = 0; i < tag_num; ++i) {
    xml_tag& tag = tags[i];
    if (tag.dest == nullptr) return -1;
    // The name may fill its field without a terminator when the tag was not made by set_tag, hence
    // the extra byte.
    char tag_name[sizeof tag.name + 1];
    std::memcpy(tag_name, tag.name, sizeof tag.name);
    tag_name[sizeof tag.name] = '\0';
    xmlChar* text = nullptr;
    if (tag.kind == 1) {
      SENSOR_LOGD("element node data name %s", tag_name);
      // The section is searched at any depth, but its tags only among its direct children.
      xmlNode* child = xmlFirstElementChild(found);
      while (child != nullptr && !name_is(child, tag_name)) child = xmlNextElementSibling(child);
      if (child == nullptr) {
        SENSOR_LOGW("Node Tag %s not present in XML file", tag_name);
        continue;
      }
      text = xmlNodeGetContent(child);
    } else if (tag.kind == 2) {
      SENSOR_LOGD("attribute node data name %s", tag_name);
      text = xmlGetProp(found, reinterpret_cast<const xmlChar*>(tag_name));
    } else {
      SENSOR_LOGE("data_type %d is invaild", static_cast<int>(tag.data_type));
      return -1;
    }
    if (text == nullptr) {
      SENSOR_LOGW("node %s not found in XML file", tag_name);
      continue;
    }
    const char* value = reinterpret_cast<const char*>(text);
    SENSOR_LOG_DEBUG3("index i = %d xm_str = %s", static_cast<int>(i), value);
    if (tag.data_type > 8) {
      SENSOR_LOGE("data_type is invalid = %d", static_cast<int>(tag.data_type));
      // libxml2 allocated the text, so this early return has to free it as well.
      xmlFree(text);
      return -1;
    }
    if (!store_value(tag, value))
      SENSOR_LOGE("tag %s refused: value \"%.64s\" does not fit (%d bytes)", tag_name, value, xmlStrlen(text));
    xmlFree(text);
  }
  return 0;
}

// Index 0 takes the first CameraModuleCfg at or below xml->node, so the caller chooses the module
// by the node it puts in the holder.
extern "C" int32_t sensor_drv_xml_parse_camera_module_info(sensor_drv_xml* xml) {
  if (!holder_ok(xml)) return -1;
  sensor_module_xml_cfg* cfg = xml->cfg;
  std::memset(cfg, 0, sizeof *cfg);
  // After the memset a missing SlotId would pass for slot 0.
  cfg->slot_id = SENSOR_ID_NONE;
  // The record keeps facing as a number, so the text lands here first. If it is missing or too
  // long the buffer stays empty and facing remains 0.
  char facing[kFacingCapacity] = {};
  xml_tag tags[5];
  set_tag(&tags[0], "SlotId", &cfg->slot_id, 2, 0);
  set_tag(&tags[1], "SensorName", cfg->sensor_name, 0, kSensorNameCapacity);
  set_tag(&tags[2], "Facing", facing, 0, sizeof facing);
  set_tag(&tags[3], "Orientation", &cfg->orientation, 4, 0);
  set_tag(&tags[4], "Resource_cost", &cfg->resource_cost, 2, 0);
  int32_t rc = sensor_drv_xml_parse_node_data(xml->node, "CameraModuleCfg", tags, 5, 0);
  // Case matters: any other text means back.
  if (std::strcmp(facing, "BACK") == 0)
    cfg->facing = 0;
  else if (std::strcmp(facing, "FRONT") == 0)
    cfg->facing = 1;
  return rc;
}

extern "C" int32_t sensor_drv_xml_parse_vcm_info(sensor_drv_xml* xml) {
  if (!holder_ok(xml)) return -1;
  xml_tag tags[2];
  set_tag(&tags[0], "AfName", xml->cfg->af_name, 0, kAfNameCapacity);
  set_tag(&tags[1], "Mode", &xml->cfg->vcm_mode, 2, 0);
  return sensor_drv_xml_parse_node_data(xml->node, "VCM", tags, 2, 0);
}

// Type 4 limits the address and the size to 16 bits: "0xA0" stores 160, while a size of "65536" is
// refused and the field keeps its value.
extern "C" int32_t sensor_drv_xml_parse_otp_info(sensor_drv_xml* xml) {
  if (!holder_ok(xml)) return -1;
  xml_tag tags[4];
  set_tag(&tags[0], "OtpName", xml->cfg->otp_name, 0, kOtpNameCapacity);
  set_tag(&tags[1], "I2cAddr", &xml->cfg->i2c_addr, 4, 0);
  set_tag(&tags[2], "E2promNum", &xml->cfg->e2prom_num, 2, 0);
  set_tag(&tags[3], "E2promSize", &xml->cfg->e2prom_size, 4, 0);
  return sensor_drv_xml_parse_node_data(xml->node, "E2prom", tags, 4, 0);
}

extern "C" int32_t sensor_drv_xml_parse_tuning_param_info(sensor_drv_xml* xml) {
  if (!holder_ok(xml)) return -1;
  xml_tag tags[1];
  set_tag(&tags[0], "TuningName", xml->cfg->tuning_name, 0, kTuningNameCapacity);
  return sensor_drv_xml_parse_node_data(xml->node, "TuningParameter", tags, 1, 0);
}
