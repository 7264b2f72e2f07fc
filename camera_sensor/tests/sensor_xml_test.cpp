// The configuration XML reader and the static tables.
#include <gtest/gtest.h>
#include <libxml/tree.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"
#include "platform/log_capture.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

namespace {

// Checks the XML configuration reader and the static sensor tables, starting with compile-time
// checks of the record layouts they share. An XML test hands its text to Loaded, which writes and
// loads the file and unloads it at scope end. The test then passes the document, a node and a
// destination record to a parse function and compares the fields and the captured log lines. The
// table tests need no document and call the getters directly.
static_assert(sizeof(xml_tag) == 48 && offsetof(xml_tag, dest) == 24 && offsetof(xml_tag, capacity) == 40, "tag");
static_assert(sizeof(sensor_drv_xml) == 24, "holder");
// Neighbouring offsets also pin the field sizes: af_name at 172 and vcm_mode at 208 leave 36 bytes
// for a name, which is 35 characters and the terminator. Changing one field's size moves the
// fields after it and stops the build here.
static_assert(sizeof(sensor_module_xml_cfg) == 248 && offsetof(sensor_module_xml_cfg, sensor_name) == 1 &&
                  offsetof(sensor_module_xml_cfg, facing) == 40 && offsetof(sensor_module_xml_cfg, resource_cost) == 48 &&
                  offsetof(sensor_module_xml_cfg, otp_name) == 88 && offsetof(sensor_module_xml_cfg, i2c_addr) == 124 &&
                  offsetof(sensor_module_xml_cfg, e2prom_size) == 132 && offsetof(sensor_module_xml_cfg, af_name) == 172 &&
                  offsetof(sensor_module_xml_cfg, vcm_mode) == 208 && offsetof(sensor_module_xml_cfg, tuning_name) == 209,
              "module record");
static_assert(sizeof(phy_sensor_info) == 104 && offsetof(phy_sensor_info, facing) == 16 &&
                  offsetof(phy_sensor_info, image_format) == 28 && offsetof(phy_sensor_info, focus_supported) == 36 &&
                  offsetof(phy_sensor_info, fov_info) == 40 && offsetof(phy_sensor_info, source_width) == 56 &&
                  offsetof(phy_sensor_info, sensor_type) == 60 && offsetof(phy_sensor_info, pdaf_supported) == 64 &&
                  offsetof(phy_sensor_info, sensor_name) == 66,
              "physical entry");
static_assert(sizeof(logical_sensor_info) == 40 && sizeof(struct multi_camera_sensor_group) == 236 &&
                  sizeof(sensor_match_tab) == 68,
              "tables");

// The file is named by its phone path, under a device root of its own.
struct Loaded {
  // The members are initialised before this body runs, so DEVICE_ROOT already names the temporary
  // directory when the file is loaded by its phone path. The load result goes into rc for the test
  // to judge, because some tests expect a refusal.
  explicit Loaded(const std::string& xml, const char* root_name = "root") {
    EXPECT_TRUE(testing_support::write_file(dir / "vendor/etc/sensor_config.xml", xml));
    rc = sensor_drv_xml_load_file("/vendor/etc/sensor_config.xml", &doc, &root, root_name);
  }
  // Runs after a refused load as well, when doc is null.
  ~Loaded() { sensor_drv_xml_unload_file(doc); }
  // Must stay declared before env, whose initialiser reads dir.path(). Destruction runs in
  // reverse, so the variable's guard ends before the directory does.
  testing_support::TempDir dir;
  testing_support::ScopedEnv env{"DEVICE_ROOT", dir.path()};
  _xmlDoc* doc = nullptr;
  _xmlNode* root = nullptr;
  int32_t rc = -1;
};

std::string module(const std::string& body) { return "<root><CameraModuleCfg>" + body + "</CameraModuleCfg></root>"; }

struct ModuleCase {
  const char* body;
  // 255 is the expected slot both when the tag is absent and when its value is refused.
  int slot;
  unsigned facing;
  const char* name;
  bool refused;  // an error line names the refused tag
};

class ModuleSection : public testing::TestWithParam<ModuleCase> {};

TEST_P(ModuleSection, ParsesOrRefusesEachTag) {
  const ModuleCase& c = GetParam();
  Loaded xml(module(c.body));
  ASSERT_EQ(0, xml.rc);
  sensor_module_xml_cfg cfg;
  // The parser has to write its own defaults: a field it left alone would keep 0x5a bytes, and
  // slot_id would read 90, which no case expects.
  std::memset(&cfg, 0x5a, sizeof cfg);
  // The node here is the section itself, while SectionsFillTheirFields passes the root. The parser
  // has to accept both.
  sensor_drv_xml holder{xml.doc, sensor_drv_xml_get_node(xml.root, "CameraModuleCfg", 0), &cfg};
  platform::LogCapture log;
  // The result is 0 even for a refused tag; only the field's default and the log line show the
  // refusal.
  EXPECT_EQ(0, sensor_drv_xml_parse_camera_module_info(&holder));
  EXPECT_EQ(c.slot, cfg.slot_id);
  EXPECT_EQ(c.facing, cfg.facing);
  EXPECT_STREQ(c.name, cfg.sensor_name);
  // Compared in both directions, so a good or an absent tag must not log a tag error either.
  EXPECT_EQ(c.refused, log.contains("hal_err tag")) << c.body;
}

// The cases keep only the c_str() pointers, so these strings and the two built from them must live
// at namespace scope. With its terminator the first needs 36 bytes and just fits; the second needs
// 37 and is refused whole, leaving an empty name rather than a cut one.
const std::string k35(35, 'n');
const std::string k36(36, 'n');
const std::string kName35 = "<SensorName>" + k35 + "</SensorName>";
const std::string kName36 = "<SensorName>" + k36 + "</SensorName>";

// Numbers follow the C prefixes: 0x2 is 2 and 010 is octal, so 8. 258 does not fit the slot's byte
// and gives 255, not the wrapped value 2. Facing is case sensitive: FRONT gives 1, while front
// gives 0, as BACK does.
INSTANTIATE_TEST_SUITE_P(
    Values, ModuleSection,
    testing::Values(ModuleCase{"<SlotId>0x2</SlotId><Facing>BACK</Facing>", 2, 0, "", false},
                    ModuleCase{"<SlotId>010</SlotId><Facing>FRONT</Facing><SensorName>s1</SensorName>", 8, 1, "s1",
                               false},
                    ModuleCase{"<SlotId>258</SlotId><Facing>front</Facing>", 255, 0, "", true},
                    ModuleCase{"<SlotId>abc</SlotId>", 255, 0, "", true}, ModuleCase{"", 255, 0, "", false},
                    ModuleCase{"<SlotId>1</SlotId><Facing>FRONTFRONTFRONTX</Facing>", 1, 0, "", true},
                    ModuleCase{kName35.c_str(), 255, 0, k35.c_str(), false},
                    ModuleCase{kName36.c_str(), 255, 0, "", true}));

TEST(SensorXml, SectionsFillTheirFields) {
  Loaded xml(module(
      "<SlotId>3</SlotId><Orientation>270</Orientation><Resource_cost>0x64</Resource_cost>"
      "<VCM><AfName>vcm_a</AfName><Mode>2</Mode></VCM>"
      "<E2prom><OtpName>otp_a</OtpName><I2cAddr>0xa0</I2cAddr><E2promNum>1</E2promNum>"
      "<E2promSize>8192</E2promSize></E2prom><TuningParameter><TuningName>tun_a</TuningName></TuningParameter>"));
  ASSERT_EQ(0, xml.rc);
  sensor_module_xml_cfg cfg{};
  // All four parsers start from the root and find their own sections below it, even VCM and
  // E2prom, which sit inside CameraModuleCfg. They share one record, so the checks after the last
  // call also show that no parser wipes what an earlier one stored.
  sensor_drv_xml holder{xml.doc, xml.root, &cfg};
  EXPECT_EQ(0, sensor_drv_xml_parse_camera_module_info(&holder));
  EXPECT_EQ(0, sensor_drv_xml_parse_vcm_info(&holder));
  EXPECT_EQ(0, sensor_drv_xml_parse_otp_info(&holder));
  EXPECT_EQ(0, sensor_drv_xml_parse_tuning_param_info(&holder));
  EXPECT_EQ(3, cfg.slot_id);
  EXPECT_EQ(270u, cfg.orientation);
  EXPECT_EQ(100u, cfg.resource_cost);
  EXPECT_STREQ("vcm_a", cfg.af_name);
  EXPECT_EQ(2, cfg.vcm_mode);
  EXPECT_STREQ("otp_a", cfg.otp_name);
  EXPECT_EQ(0xa0u, cfg.i2c_addr);
  EXPECT_EQ(1u, cfg.e2prom_num);
  EXPECT_EQ(8192u, cfg.e2prom_size);
  EXPECT_STREQ("tun_a", cfg.tuning_name);
}

TEST(SensorXml, LoadRefusesWhatIsNotAConfiguration) {
  platform::LogCapture log;
  {
    // Well-formed XML, refused only for its root name; the caller must get a null document back.
    Loaded xml("<other><CameraModuleCfg/></other>");
    EXPECT_EQ(-1, xml.rc);
    EXPECT_EQ(nullptr, xml.doc);
    EXPECT_TRUE(log.contains("hal_err node root not found invalid node other"));
  }
  {
    // Fails in the XML parser itself, before a root name can be compared.
    Loaded xml("<root><unclosed>");
    EXPECT_EQ(-1, xml.rc);
    EXPECT_TRUE(log.contains("hal_err xmlParseFile failed"));
  }
  _xmlDoc* doc = nullptr;
  _xmlNode* root = nullptr;
  EXPECT_EQ(-1, sensor_drv_xml_load_file(nullptr, &doc, &root, "root"));
  EXPECT_TRUE(log.contains("hal_err camera xml config file is null"));
}

TEST(SensorXml, SearchWalksDocumentOrderIntoNestedElements) {
  Loaded xml(
      "<root><CameraModuleCfg id='a'><x><CameraModuleCfg id='b'/></x></CameraModuleCfg>"
      "<CameraModuleCfg id='c'/></root>");
  ASSERT_EQ(0, xml.rc);
  // The nested b comes before its parent's sibling c. A search of direct children only would give
  // a, c.
  const char* expected[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    _xmlNode* node = sensor_drv_xml_get_node(xml.root, "CameraModuleCfg", i);
    ASSERT_NE(nullptr, node) << i;
    xmlChar* id = xmlGetProp(node, reinterpret_cast<const xmlChar*>("id"));
    EXPECT_STREQ(expected[i], reinterpret_cast<const char*>(id));
    // xmlGetProp returns an allocated copy that the caller frees. The check above is non-fatal, so
    // this line is reached even on a mismatch.
    xmlFree(id);
  }
  EXPECT_EQ(nullptr, sensor_drv_xml_get_node(xml.root, "CameraModuleCfg", 3));
  EXPECT_EQ(3, sensor_drv_xml_get_node_num(xml.root, "CameraModuleCfg"));
  // The start node counts itself when its name matches.
  EXPECT_EQ(1, sensor_drv_xml_get_node_num(xml.root, "root"));
  platform::LogCapture log;
  // A null node or name counts as 0 with an error line, so the count alone does not tell a bad
  // call from an absent element.
  EXPECT_EQ(0, sensor_drv_xml_get_node_num(nullptr, "root"));
  EXPECT_TRUE(log.contains("hal_err pNodePtr not found"));
  EXPECT_EQ(0, sensor_drv_xml_get_node_num(xml.root, nullptr));
  EXPECT_TRUE(log.contains("hal_err nodeName is null"));
}

TEST(SensorXml, TagTableTypesAndErrors) {
  Loaded xml("<root><X A='-1' F='2.5'><W>0x7fffffffffff</W><H>70000</H><B>255</B><U>0xffffffff</U></X></root>");
  ASSERT_EQ(0, xml.rc);
  int64_t wide = 0;
  float f = 0;
  uint8_t byte = 0;
  // sixteen starts at 7 so that a refused value can be told from one written as 0.
  uint32_t word = 0, sixteen = 7, attr = 0;
  // The third column is 1 for the values held in child elements and 2 for A and F, which are
  // attributes of X. The fourth selects how the text is converted and how wide the destination is,
  // so it must match the variable pointed to.
  xml_tag tags[] = {{"W", &wide, 1, 5, 0},  {"F", &f, 2, 8, 0},     {"B", &byte, 1, 2, 0},
                    {"U", &word, 1, 6, 0},  {"H", &sixteen, 1, 4, 0}, {"A", &attr, 2, 7, 0},
                    {"Missing", &word, 1, 6, 0}};
  platform::LogCapture log;
  // Neither the refused H nor the absent Missing fails the call, and A, listed after H, is still
  // filled. Missing shares word with U, so the later check of word also shows that an absent tag
  // writes nothing.
  EXPECT_EQ(0, sensor_drv_xml_parse_node_data(xml.root, "X", tags, 7, 0));
  // The value needs 47 bits, so a conversion through 32 bits would show.
  EXPECT_EQ(0x7fffffffffffLL, wide);
  EXPECT_FLOAT_EQ(2.5f, f);
  EXPECT_EQ(255, byte);
  EXPECT_EQ(0xffffffffu, word);
  EXPECT_EQ(7u, sixteen);  // 70000 does not fit 16 bits: refused, unchanged
  // The text -1 stored in 32 bits reads back unsigned as 0xffffffff.
  EXPECT_EQ(0xffffffffu, attr);

  // A bad table entry, unlike a bad value in the file, makes the whole call return -1.
  xml_tag bad_type[] = {{"B", &byte, 1, 9, 0}};
  EXPECT_EQ(-1, sensor_drv_xml_parse_node_data(xml.root, "X", bad_type, 1, 0));
  EXPECT_TRUE(log.contains("hal_err data_type is invalid = 9"));
  xml_tag bad_kind[] = {{"B", &byte, 3, 2, 0}};
  EXPECT_EQ(-1, sensor_drv_xml_parse_node_data(xml.root, "X", bad_kind, 1, 0));
  EXPECT_TRUE(log.contains("hal_err data_type 2 is invaild"));
  xml_tag no_dest[] = {{"B", nullptr, 1, 2, 0}};
  EXPECT_EQ(-1, sensor_drv_xml_parse_node_data(xml.root, "X", no_dest, 1, 0));
  EXPECT_EQ(-1, sensor_drv_xml_parse_node_data(xml.root, "Y", tags, 1, 0));
  EXPECT_TRUE(log.contains("hal_err node Y get null"));

  sensor_module_xml_cfg cfg{};
  // Each holder lacks exactly one pointer, in the order of the expected lines below.
  sensor_drv_xml holders[] = {{nullptr, xml.root, &cfg}, {xml.doc, nullptr, &cfg}, {xml.doc, xml.root, nullptr}};
  const char* lines[] = {"NULL pointer  docPtr", "NULL pointer  nodePtr", "NULL pointer  cfgPtr"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(-1, sensor_drv_xml_parse_vcm_info(&holders[i]));
    EXPECT_TRUE(log.contains(std::string("hal_err sensor_drv_xml failed ") + lines[i]));
  }
}

TEST(SensorTables, ShippedValuesAndGetters) {
  // Both lookups answer null outside their tables: slot 0 has no entry 1, and slot 5 is the last
  // slot, so 6 is refused.
  EXPECT_EQ(nullptr, sensor_get_entry_by_idx(0, 1));
  EXPECT_EQ(nullptr, sensor_get_regist_table(6));
  EXPECT_EQ(front_sensor3_infor_tab, sensor_get_entry_by_idx(5, 0));
  EXPECT_STREQ("0", sensor_get_regist_table(0)->sn_name);
  EXPECT_EQ(0u, sensor_get_regist_tab_size());
  EXPECT_EQ(nullptr, sensor_get_name_list(6));
  EXPECT_EQ(1, sensor_check_name(0, back_sensor_infor_tab));
  EXPECT_EQ(1, sensor_check_name(0, "\0\0"));

  uint32_t count = 0;
  struct multi_camera_sensor_group* groups = sensor_get_multi_cam_cfg_group(&count);
  ASSERT_EQ(3u, count);
  const uint32_t ids[3][2] = {{27, 8}, {30, 14}, {31, 15}};
  for (int g = 0; g < 3; ++g) {
    EXPECT_EQ(ids[g][0], groups[g].multi_camera_id);
    EXPECT_EQ(ids[g][1], groups[g].group);
    EXPECT_EQ(0u, groups[g].member_num);
    for (auto& name : groups[g].sensor_name) EXPECT_STREQ("any", name);
    EXPECT_EQ(1u, groups[g].facing);
    EXPECT_EQ(270u, groups[g].orientation);
  }
  // The leading space belongs to the stored text.
  EXPECT_STREQ(" Sunwin", camera_module_name_str[12]);
  EXPECT_STREQ("Sunrise", camera_module_name_str[25]);
}

TEST(SensorTables, CustomisationTurnsUltraWideAndOneNamedModule) {
  struct {
    uint16_t module_id;
    const char* name;
    uint32_t slot;
    uint32_t facing, orientation;
  } cases[] = {{0x300, "x", 1, 0, 90}, {0, "ov8856_shine", 3, 0, 90}, {0, "ov8856_shine", 2, 1, 270},
               {0x210, "x", 3, 1, 270}};
  for (const auto& c : cases) {
    phy_sensor_info phy{};
    phy.module_id = c.module_id;
    std::strcpy(phy.sensor_name, c.name);
    phy.facing = 1;
    phy.orientation = 270;
    sensor_customize_cam_attribute(&phy, c.slot);
    EXPECT_EQ(c.facing, phy.facing) << c.name << " slot " << c.slot;
    EXPECT_EQ(c.orientation, phy.orientation) << c.name << " slot " << c.slot;
  }
}

}  // namespace
