// The Quill outputs of its own with every part a program: fpsim plays the
// Quill sensor, and the factory build of fingerprint_ta hands out the raw,
// background, factory and storage-test images and runs the dead-pixel test.
// The road itself runs with the other models in e2e_program_test.cpp.
#include "fingerprint/tests/e2e_fixture.h"

namespace {

using testing_support::read_file;
using testing_support::wait_until;

class QuillE2eTest : public e2e_test::E2eProgramFixture {
 protected:
  QuillE2eTest() : E2eProgramFixture("quill") {}

  // Initialises the service and saves its first calibration.
  void init_and_save() {
    std::string out;
    ASSERT_EQ(run(FPCTL_PROGRAM, {"init"}, &out), 0);
    ASSERT_NE(out.find("word83=0\n"), std::string::npos) << out;
    ASSERT_EQ(run(FPCTL_PROGRAM, {"send", "221"}, &out), 0) << out;
  }
  // A chunked output: its bytes and word 0 of the first chunk.
  std::string fetch(const std::string& code, int* word0) {
    std::string out;
    const std::string file = root_ / (code + ".bin");
    EXPECT_EQ(run(FPCTL_PROGRAM, {"fetch", code, "--out", file}, &out), 0) << out;
    *word0 = static_cast<int>(number_after(out, "word0="));
    return read_file(file);
  }
  // Word 0 of a request's reply.
  int request(uint32_t code) {
    int fd = fp_client::connect_port();
    EXPECT_GE(fd, 0);
    std::vector<uint8_t> reply;
    EXPECT_EQ(fp_client::exchange(fd, fp_client::make_request(code), &reply, 60000), 1024);
    close(fd);
    return reply.size() == 1024 ? static_cast<int32_t>(fp_client::word(reply, 0)) : -99999;
  }
  static int32_t i32(const std::string& b, size_t at) {
    int32_t v;
    memcpy(&v, b.data() + at, sizeof(v));
    return v;
  }
};

TEST_F(QuillE2eTest, FactoryImages) {
  start_ta(FP_TA_FACTORY_PROGRAM);
  init_and_save();
  ASSERT_TRUE(fpsim::control("finger 3 0"));
  int word0 = 0;

  // 236: four 88 x 88 bitmaps 9216 bytes apart, then the raw frame.
  const std::string images = fetch("236", &word0);
  ASSERT_EQ(images.size(), 68192u);
  EXPECT_GT(word0, 1600);  // the press measure of a finger
  for (size_t at : {0u, 9216u, 18432u, 27648u}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(images.substr(at, 2), "BM");
    EXPECT_EQ(i32(images, at + 2), 8822);
    EXPECT_EQ(i32(images, at + 18), 88);
    EXPECT_EQ(i32(images, at + 22), 88);
  }
  EXPECT_EQ(images.substr(10294, 7744), images.substr(19510, 7744));  // the processed image twice
  // The first bitmap is the raw frame's image rows in grey.
  for (int i = 0; i < 7744; i += 97) {
    const int sample = i32(images, 36864 + 4 * (88 + i));
    ASSERT_EQ(static_cast<uint8_t>(images[1078 + i]), static_cast<uint8_t>(sample * 255 / 767)) << i;
  }

  // 237: a raw frame of 7832 samples, the dummy row first.
  const std::string raw = fetch("237", &word0);
  ASSERT_EQ(raw.size(), 31328u);
  EXPECT_EQ(word0, 0);
  for (int i = 0; i < 7832; ++i) ASSERT_LE(i32(raw, 4 * i), 767) << i;

  // 240: rows 0 to 87 of the stored background, as saved.
  const std::string background = fetch("240", &word0);
  ASSERT_EQ(background.size(), 30976u);
  const std::string properties = read_file(root_ / "/data/vendor/tee_storage/td/datasystemqofingerprintsensorproperties");
  ASSERT_EQ(properties.size(), 35560u);
  EXPECT_EQ(background, properties.substr(108, 30976));
}

TEST_F(QuillE2eTest, StorageTest) {
  start_ta(FP_TA_FACTORY_PROGRAM);
  init_and_save();
  ASSERT_TRUE(fpsim::control("trace clear"));
  int word0 = -9;
  std::string out = fetch("244", &word0);
  ASSERT_EQ(out.size(), 40192u);
  EXPECT_EQ(word0, 0);
  EXPECT_EQ(out.substr(0, 2), "BM");
  EXPECT_EQ(i32(out, 9216 + 4 * 5), 685);  // the pattern, 680 + column
  EXPECT_EQ(static_cast<uint8_t>(out[1078 + 5]), 685 * 255 / 767);
  // Register 16 held capture_ctrl with the test-pattern bit.
  EXPECT_EQ(lines_with(trace(), "exchange reg=16 sent=0xf4"), 1u);

  // Two bad samples in one row: one line for that row.
  ASSERT_TRUE(fpsim::control("fault pattern-errors 443,500"));
  out = fetch("244", &word0);
  EXPECT_EQ(word0, -1);
  EXPECT_TRUE(wait_until([&] {
    return read_file(root_ / "ta.stderr").find("expect=683, errordata[443]=682") != std::string::npos;
  }));
  const std::string log = read_file(root_ / "ta.stderr");
  size_t lines = 0;
  for (size_t at = log.find("errordata["); at != std::string::npos; at = log.find("errordata[", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

TEST_F(QuillE2eTest, DeadPixelTest) {
  start_ta(FP_TA_FACTORY_PROGRAM);
  init_and_save();
  struct Case {
    const char* fault;  // stuck samples: VALUE FIRST COUNT
    int result;
  };
  // Row 1, columns 1..86 and row 2, columns 1..2: 88 bad pixels; one more in
  // row 88 makes 89.
  const Case cases[] = {
      {"fault clear", 0},
      {"fault samples 0 89 86", 0},
      {"fault samples 0 177 2", 0},
      {"fault samples 0 7745 1", -3095},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(fpsim::control(c.fault));
    EXPECT_EQ(request(229), c.result);
  }
}

}  // namespace
