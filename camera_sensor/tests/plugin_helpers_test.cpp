// Helpers for plug-ins: instance records, table matching, EXIF defaults, OTP
// buffers, cache and dump files, gain unpacking and Bayer reordering.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "camera_sensor/include/camera_sensor/sensor_plugin.h"
#include "platform/log_capture.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

namespace {

// The build stops if a field moves or changes size. The numbers assume 8-byte pointers.
static_assert(sizeof(sensor_ic_drv_init_para) == 64 && offsetof(sensor_ic_drv_init_para, module_id) == 18 &&
                  offsetof(sensor_ic_drv_init_para, ops_cb) == 24,
              "sensor init record");
static_assert(sizeof(af_drv_init_para) == 16, "focus-motor create record");
static_assert(sizeof(otp_drv_init_para) == 40 && offsetof(otp_drv_init_para, e2prom_num) == 24 &&
                  offsetof(otp_drv_init_para, src_height) == 34,
              "OTP init record");
static_assert(sizeof(sensor_exif_info) == 2032, "EXIF record");
// Checks a distance and not absolute offsets: 134 bytes from the pointer to the source width,
// whatever precedes them.
static_assert(offsetof(otp_drv_cxt, src_width) - offsetof(otp_drv_cxt, compat_convert_data) == 206 - 72,
              "OTP instance keeps the gap before the source size");

// Copies the bytes because the record need not be aligned or typed as uint32_t at that offset. The
// result is in the machine's byte order.
uint32_t word_at(const void* record, size_t offset) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, 4);
  return v;
}

// Owns one sensor instance for a scope. The constructor uses EXPECT because gtest's fatal
// assertions return from the function and cannot be used in constructors.
struct Instance {
  explicit Instance(uint16_t module_id, uint8_t slot = 0) {
    sensor_ic_drv_init_para init{};
    init.sensor_id = slot;
    init.module_id = module_id;
    EXPECT_EQ(0, sensor_ic_drv_create(&init, &handle));
  }
  // Deleting also frees an EXIF record stored in exif_ptr.
  ~Instance() { EXPECT_EQ(0, sensor_ic_drv_delete(handle)); }
  sensor_ic_drv_cxt* cxt() { return static_cast<sensor_ic_drv_cxt*>(handle); }
  cmr_handle handle = nullptr;
};

// Three entries of `size` bytes with module ids 0x0A0, 0x0A1, 0x0A2.
std::vector<uint8_t> table(size_t size) {
  // Everything apart from the ids is zero. Entry i starts at i * size and its id fills the first
  // two bytes.
  std::vector<uint8_t> t(3 * size);
  for (uint16_t i = 0; i < 3; ++i) {
    uint16_t id = static_cast<uint16_t>(0x0A0 + i);
    std::memcpy(t.data() + i * size, &id, 2);
  }
  return t;
}

// Describes one matching function: the stride of its table, where the data starts after the id,
// and the instance member that receives the pointer.
struct MatchCase {
  const char* name;
  int32_t (*match)(cmr_handle, uint32_t, const void*);
  size_t entry_size;
  size_t data_offset;
  void* sensor_ic_drv_cxt::*field;
};

class Matching : public ::testing::TestWithParam<MatchCase> {};

// The wanted id is in the second entry, so a wrong stride would miss it. For the static table the
// stored pointer is 60 + 4 = 64 bytes into the table. It points into the caller's table and is no
// copy, so the table has to outlive its use.
TEST_P(Matching, StoresThePointerBehindTheIdOfTheMatchingEntry) {
  const MatchCase& c = GetParam();
  std::vector<uint8_t> t = table(c.entry_size);
  Instance found(0x0A1);
  ASSERT_EQ(0, c.match(found.handle, 3, t.data()));
  EXPECT_EQ(t.data() + c.entry_size + c.data_offset, found.cxt()->*c.field);

  // No match: 1, and the pointer stays as it was.
  Instance missing(0x0B0);
  void* before = &t;
  // Any recognisable non-null address will do. It shows that a failed match does not clear the
  // member.
  missing.cxt()->*c.field = before;
  EXPECT_EQ(1, c.match(missing.handle, 3, t.data()));
  EXPECT_EQ(before, missing.cxt()->*c.field);
  EXPECT_EQ(1, c.match(found.handle, 3, nullptr));
  EXPECT_EQ(1, c.match(nullptr, 3, t.data()));
}

INSTANTIATE_TEST_SUITE_P(
    Tables, Matching,
    ::testing::Values(
        MatchCase{"Static", sensor_ic_set_match_static_info, 60, 4, &sensor_ic_drv_cxt::static_info},
        MatchCase{"Fps", sensor_ic_set_match_fps_info, 188, 4, &sensor_ic_drv_cxt::fps_info},
        MatchCase{"Resolution", sensor_ic_set_match_resolution_info, sizeof(sensor_res_tab_entry), 8,
                  &sensor_ic_drv_cxt::res_tab_info},
        MatchCase{"Trim", sensor_ic_set_match_trim_info, 256, 4, &sensor_ic_drv_cxt::trim_tab_info},
        MatchCase{"Module", sensor_ic_set_match_module_info, 112, 8, &sensor_ic_drv_cxt::module_info}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return std::string(info.param.name); });

TEST(SensorInstance, PrivateDataGivesTheMatchedRecords) {
  std::vector<uint8_t> t = table(60);
  Instance inst(0x0A1);
  ASSERT_EQ(0, sensor_ic_set_match_static_info(inst.handle, 3, t.data()));
  void* data = nullptr;
  ASSERT_EQ(0, sensor_ic_get_private_data(inst.handle, SENSOR_CMD_GET_STATIC_INFO, &data));
  EXPECT_EQ(t.data() + 60 + 4, data);
  // The EXIF record is written only when the instance has one.
  void* exif = &t;
  ASSERT_EQ(0, sensor_ic_get_private_data(inst.handle, SENSOR_CMD_GET_EXIF, &exif));
  EXPECT_EQ(&t, exif);
}

TEST(SensorInstance, PrivateDataRefusesBadArguments) {
  Instance inst(1);
  void* out = nullptr;
  platform::LogCapture log;
  EXPECT_EQ(1, sensor_ic_get_private_data(inst.handle, 5, &out));
  EXPECT_TRUE(log.contains("hal_err invalid cmd, cmd:5"));
  EXPECT_EQ(1, sensor_ic_get_private_data(inst.handle, 0, nullptr));
  EXPECT_EQ(1, sensor_ic_get_private_data(nullptr, 0, &out));
  EXPECT_EQ(1, sensor_ic_drv_create(nullptr, &out));
  EXPECT_EQ(1, sensor_ic_drv_delete(nullptr));
}

TEST(SensorInstance, ExifDefaultsPerSlotAndFreedWithTheInstance) {
  sensor_exif_info* exif = nullptr;
  {
    Instance inst(1, 0);
    ASSERT_EQ(0, sensor_ic_get_init_exif_info(inst.handle, &exif));
    ASSERT_NE(nullptr, exif);
    // The offsets below are bytes from the start of the record, whose total size is asserted at
    // the top.
    EXPECT_EQ(0x8482u, word_at(exif, 0));
    EXPECT_EQ(0u, word_at(exif, 4));
    for (size_t offset : {16u, 828u, 852u}) {
      EXPECT_EQ(14u, word_at(exif, offset)) << offset;
      EXPECT_EQ(5u, word_at(exif, offset + 4)) << offset;
    }
    EXPECT_EQ(289u, word_at(exif, 876));
    EXPECT_EQ(100u, word_at(exif, 880));
    // Storing the pointer hands the record to the instance, whose delete frees it. The local
    // pointer must not be used after the block.
    inst.cxt()->exif_ptr = exif;  // as the plug-in does
    sensor_exif_info* again = nullptr;
    ASSERT_EQ(0, sensor_ic_get_init_exif_info(inst.handle, &again));
    EXPECT_EQ(exif, again);
  }  // the delete frees the record (AddressSanitizer's leak check)
  platform::LogCapture log;
  // Slots count from 0, so slot 4 is the fifth and the first one refused.
  Instance fifth(1, 4);
  EXPECT_EQ(1, sensor_ic_get_init_exif_info(fifth.handle, &exif));
  EXPECT_TRUE(log.contains("hal_err sensor id is invalid,support sensor count:4"));
}

TEST(FocusMotor, CreateKeepsHandleAndMode) {
  // The handle value is only stored and compared, never followed, so an arbitrary number is
  // enough.
  af_drv_init_para init{reinterpret_cast<cmr_handle>(0x1234), 3};
  cmr_handle h = nullptr;
  ASSERT_EQ(0, af_drv_create(&init, &h));
  EXPECT_EQ(init.hw_handle, static_cast<af_drv_cxt*>(h)->hw_handle);
  EXPECT_EQ(3, static_cast<af_drv_cxt*>(h)->vcm_mode);
  EXPECT_EQ(0, af_drv_delete(h));
  EXPECT_EQ(1, af_drv_create(nullptr, &h));
  // Deleting a null focus motor counts as success, unlike sensor_ic_drv_delete, which returns 1
  // for null.
  EXPECT_EQ(0, af_drv_delete(nullptr));
}

TEST(OtpInstance, CreateCopiesTheInitRecord) {
  // Longer than the name field: 40 characters go in, 31 come out and the terminator is kept.
  const std::string long_name(40, 'n');
  otp_drv_init_para init{nullptr, long_name.c_str(), 2, 0x20, 0x50, {}, 1, 8192, 4208, 3120};
  cmr_handle h = nullptr;
  ASSERT_EQ(0, sensor_otp_drv_create(&init, &h));
  auto* cxt = static_cast<otp_drv_cxt*>(h);
  EXPECT_EQ(std::string(31, 'n'), cxt->dev_name);
  EXPECT_EQ(0x50, cxt->otp_i2c_addr);
  EXPECT_EQ(8192u, cxt->e2prom_size);
  EXPECT_EQ(3120, cxt->src_height);
  // The init record supplies no such buffer, so the create call has provided it.
  ASSERT_NE(nullptr, cxt->compat_convert_data);
  EXPECT_EQ(0, sensor_otp_drv_delete(h));
  EXPECT_EQ(1, sensor_otp_drv_create(nullptr, &h));
  EXPECT_EQ(1, sensor_otp_drv_create(&init, nullptr));
}

// Packed input as 16-bit words, the call's width and mask, and the values that must come out. An
// empty expectation means the call returns 0.
struct GainCase {
  const char* name;
  std::vector<uint16_t> words;
  size_t bytes;  // bytes of the words passed
  uint32_t width, mask;
  std::vector<uint16_t> expected;
};

class GainUnpacking : public ::testing::TestWithParam<GainCase> {};

TEST_P(GainUnpacking, EmitsTheValuesHeldInTheWords) {
  const GainCase& c = GetParam();
  std::vector<uint8_t> bytes;
  // Low byte first: 0x3210 becomes 0x10, 0x32.
  for (uint16_t w : c.words) {
    bytes.push_back(static_cast<uint8_t>(w));
    bytes.push_back(static_cast<uint8_t>(w >> 8));
  }
  bytes.push_back(0xEE);  // a byte beyond the given length is never read
  std::vector<uint16_t> out(8, 0xFFFF);
  uint32_t n = sensor_otp_decompress_gain(bytes.data(), static_cast<uint32_t>(c.bytes), 0, out.data(), c.width, c.mask);
  // Comes before the resize, so a wrong count is reported as such and does not turn into a
  // comparison of padded or cut vectors.
  ASSERT_EQ(c.expected.size(), n);
  out.resize(n);
  EXPECT_EQ(c.expected, out);
}

// Values are taken from the lowest bit upwards. At width 12 the first is 0x210 and the second
// 0x543, and each comes out times four: 0x0840 and 0x150C. At width 14 they come out unscaled.
// Bits too few for another value are dropped, so one word gives one 12-bit value and leaves 4
// bits. Width 13, an odd byte count and zero bytes yield nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, GainUnpacking,
    ::testing::Values(
        GainCase{"Width12", {0x3210, 0x7654, 0xBA98}, 6, 12, 0xFFF, {0x0840, 0x150C, 0x21D8, 0x2EA4}},
        GainCase{"Width12OneWord", {0xABCD}, 2, 12, 0xFFF, {0x2F34}},
        GainCase{"Width14", {0x3210, 0x7654, 0xBA98}, 6, 14, 0x3FFF, {0x3210, 0x1950, 0x2987}},
        GainCase{"Width13", {0x3210, 0x7654}, 4, 13, 0x1FFF, {}},
        GainCase{"OddLength", {0x3210, 0x7654}, 3, 12, 0xFFF, {}},
        GainCase{"Empty", {0x3210}, 0, 12, 0xFFF, {}}),
    [](const ::testing::TestParamInfo<GainCase>& info) { return std::string(info.param.name); });

// These are the bytes of the Width12 case, which gives four values when the third argument is 0.
// With that argument equal to the width, the count is 3.
TEST(GainUnpacking, CompareEqualToTheWidthCountsOneLess) {
  const uint8_t bytes[6] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA};
  uint16_t out[8];
  EXPECT_EQ(3u, sensor_otp_decompress_gain(bytes, 6, 12, out, 12, 0xFFF));
}

TEST(BayerPattern, ChannelKTakesSourceKXorPattern) {
  const uint16_t c0[2] = {0x10, 0x11}, c1[2] = {0x20, 0x21}, c2[2] = {0x30, 0x31}, c3[2] = {0x40, 0x41};
  // With pattern 1, channel 0 takes source 0 ^ 1 = 1, so 0x20 comes first. Pattern 7 lies outside
  // 0 to 3 and gives the order of pattern 0. It is not reduced to its low two bits, which would
  // give that of 3.
  struct { uint32_t pattern; std::vector<uint16_t> first; } cases[] = {
      {0, {0x10, 0x20, 0x30, 0x40}}, {1, {0x20, 0x10, 0x40, 0x30}}, {2, {0x30, 0x40, 0x10, 0x20}},
      {3, {0x40, 0x30, 0x20, 0x10}}, {7, {0x10, 0x20, 0x30, 0x40}}};
  for (const auto& c : cases) {
    std::vector<uint16_t> out(8);
    ASSERT_EQ(0, sensor_otp_change_pattern(c.pattern, out.data(), c0, c1, c2, c3, 2));
    EXPECT_EQ(c.first, std::vector<uint16_t>(out.begin(), out.begin() + 4)) << c.pattern;
    EXPECT_EQ(c.first[0] + 1, out[4]) << c.pattern;  // each source advanced by one value
  }
}

// The arguments are the length and the buffer index. Asking again with the same length returns the
// same memory with its contents and state, so the buffers remain the library's and are not freed
// here.
TEST(OtpBuffers, SurviveUntilTheLengthChanges) {
  auto* data = static_cast<uint8_t*>(sensor_otp_get_raw_buffer(64, 1));
  ASSERT_NE(nullptr, data);
  std::memset(data, 0x5A, 64);
  sensor_otp_set_buffer_state(1, 1);
  EXPECT_EQ(data, sensor_otp_get_raw_buffer(64, 1));
  EXPECT_EQ(0x5A, data[63]);
  EXPECT_EQ(1u, sensor_otp_get_buffer_state(1));

  // Copies only from a source holding enough.
  auto* copy = static_cast<uint8_t*>(sensor_otp_copy_raw_buffer(32, 1, 2));
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(0x5A, copy[31]);
  EXPECT_EQ(1u, sensor_otp_get_buffer_state(2));
  copy = static_cast<uint8_t*>(sensor_otp_copy_raw_buffer(128, 1, 3));
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(0, copy[0]);
  EXPECT_EQ(0u, sensor_otp_get_buffer_state(3));

  // One byte more is a different length, so the contents and the state are lost. The earlier data
  // pointer must not be used from here on.
  auto* other = static_cast<uint8_t*>(sensor_otp_get_raw_buffer(65, 1));
  ASSERT_NE(nullptr, other);
  EXPECT_EQ(0, other[0]);
  EXPECT_EQ(0u, sensor_otp_get_buffer_state(1));

  // Index 6 is out of range: the getters give null and the state reads as 0.
  EXPECT_EQ(nullptr, sensor_otp_get_raw_buffer(64, 6));
  EXPECT_EQ(nullptr, sensor_otp_get_formatted_buffer(64, 6));
  EXPECT_EQ(0u, sensor_otp_get_buffer_state(6));
  auto* formatted = static_cast<uint8_t*>(sensor_otp_get_formatted_buffer(16, 0));
  ASSERT_NE(nullptr, formatted);
  formatted[0] = 9;
  EXPECT_EQ(formatted, sensor_otp_get_formatted_buffer(16, 0));
  EXPECT_EQ(9, formatted[0]);
}

// Redirects the device root to a temporary directory and creates the folder the OTP files go to.
// root_ must stay ahead of env_, which takes its path.
class OtpFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing_support::make_dirs(root_ / "data/vendor/cameraserver")); }
  std::string folder() { return root_ / "data/vendor/cameraserver/"; }
  testing_support::TempDir root_;
  testing_support::ScopedEnv env_{"DEVICE_ROOT", root_.path()};
};

TEST_F(OtpFiles, CacheFileRoundTrips) {
  std::string text = "otp bytes of a module";
  void* data = text.data();
  uint32_t length = static_cast<uint32_t>(text.size());
  // The first argument selects the direction: 2 writes the caller's bytes, 1 reads the file, and
  // other values such as 3 are refused.
  ASSERT_EQ(0, sensor_otp_rw_data_from_file(2, "module.bin", &data, &length));
  void* read = nullptr;
  uint32_t read_length = 0;
  ASSERT_EQ(0, sensor_otp_rw_data_from_file(1, "module.bin", &read, &read_length));
  EXPECT_EQ(text, std::string(static_cast<char*>(read), read_length));
  // A read allocates the buffer it returns, and the caller has to release it with free().
  std::free(read);
  EXPECT_EQ(1, sensor_otp_rw_data_from_file(1, "missing.bin", &read, &read_length));
  EXPECT_EQ(1, sensor_otp_rw_data_from_file(3, "module.bin", &read, &read_length));
  // A name of 300 characters is refused even for a write.
  EXPECT_EQ(1, sensor_otp_rw_data_from_file(2, std::string(300, 'x').c_str(), &data, &length));
}

TEST_F(OtpFiles, DumpsWriteBinaryAndSixteenValuesPerLine) {
  // 34 bytes make 17 values, one more than a line holds, so the text has a full line and a second
  // one with a single value.
  uint8_t bytes[34];
  for (int i = 0; i < 34; ++i) bytes[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(0, sensor_otp_dump_raw_data(bytes, 34, "cam0"));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 34), testing_support::read_file(folder() + "cam0_otp_dump.bin"));
  EXPECT_EQ(0, sensor_otp_dump_data2txt(bytes, 34, "cam0"));
  std::string expected;
  for (int i = 0; i < 17; ++i) {
    char v[8];
    // Two bytes form a value with the low one first: 0 and 1 give 0x0100. The seven characters and
    // the terminator exactly fill v.
    std::snprintf(v, sizeof v, "0x%04x,", bytes[2 * i] | bytes[2 * i + 1] << 8);
    expected += v;
    // The break follows the sixteenth value. The shorter last line ends without one.
    if (i == 15) expected += "\n";
  }
  EXPECT_EQ(expected, testing_support::read_file(folder() + "cam0_otp_dump.txt"));
  // The slashes in the name lead to a folder that does not exist, so the file cannot be created.
  // The binary dump reports this as -1, the text dump as 1.
  EXPECT_EQ(-1, sensor_otp_dump_raw_data(bytes, 34, "no/such/folder"));
  EXPECT_EQ(1, sensor_otp_dump_data2txt(bytes, 34, "no/such/folder"));
}

}  // namespace
