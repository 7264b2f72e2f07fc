#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "face_common/image_io/face_image_io.h"
#include "platform/testing/test_support.h"

namespace {

using faceio::Picture;
using faceio::YuvLayout;
using testing_support::TempDir;

// A 4 x 2 picture: a 2 x 2 block of red, green, blue and white, then a block
// of one grey.
Picture fixture() {
  Picture p{4, 2, 3, {}};
  p.pixels = {255, 0, 0, 0, 255, 0, 100, 100, 100, 100, 100, 100,  //
              0, 0, 255, 255, 255, 255, 100, 100, 100, 100, 100, 100};
  return p;
}

TEST(FaceImageYuv, FullRangeConversionWithRoundedBlockMeans) {
  const std::vector<uint8_t> nv21 = faceio::to_yuv420(fixture(), YuvLayout::kNv21);
  // Y: 0.299 x 255 = 76.2, 0.587 x 255 = 149.7, 0.114 x 255 = 29.1, 255.
  const std::vector<uint8_t> y = {76, 150, 100, 100, 29, 255, 100, 100};
  ASSERT_EQ(nv21.size(), 12u);
  EXPECT_EQ(std::vector<uint8_t>(nv21.begin(), nv21.begin() + 8), y);
  // Per pixel U = 128 + 0.564 (B - Y): red 85.0, green 43.6, blue 255.3 -> 255, white 128;
  // the mean 127.9 rounds to 128. V = 128 + 0.713 (R - Y): red 255.5 -> 255,
  // green 21.3, blue 107.3, white 128; the mean 127.9 rounds to 128.
  EXPECT_EQ(nv21[8], 128) << "V first in NV21";
  EXPECT_EQ(nv21[9], 128);
  EXPECT_EQ(nv21[10], 128) << "grey has no colour";
  EXPECT_EQ(nv21[11], 128);
  Picture tinted = fixture();
  for (size_t i = 0; i < tinted.pixels.size(); i += 3) tinted.pixels[i] = 200;  // more red everywhere
  const std::vector<uint8_t> a = faceio::to_yuv420(tinted, YuvLayout::kNv21);
  const std::vector<uint8_t> b = faceio::to_yuv420(tinted, YuvLayout::kNv12);
  const std::vector<uint8_t> c = faceio::to_yuv420(tinted, YuvLayout::kI420);
  EXPECT_GT(a[10], 128) << "V rises with red";
  EXPECT_LT(a[11], 128) << "U falls as red lifts Y";
  EXPECT_EQ(b[10], a[11]);
  EXPECT_EQ(b[11], a[10]);
  EXPECT_EQ(c[8], b[8]) << "I420: the U plane";
  EXPECT_EQ(c[9], b[10]);
  EXPECT_EQ(c[10], b[9]) << "then the V plane";
  EXPECT_EQ(c[11], b[11]);
  EXPECT_EQ(faceio::to_grey(fixture()).pixels, y);
  Picture odd{3, 2, 3, std::vector<uint8_t>(18)};
  EXPECT_TRUE(faceio::to_yuv420(odd, YuvLayout::kNv21).empty());
}

TEST(FaceImageFiles, PngAndPnmRoundTrip) {
  TempDir dir;
  Picture grey{5, 3, 1, {0, 1, 2, 3, 4, 50, 60, 70, 80, 90, 251, 252, 253, 254, 255}};
  Picture rgba{2, 2, 4, {1, 2, 3, 255, 4, 5, 6, 128, 7, 8, 9, 0, 10, 11, 12, 1}};
  std::string error;
  for (const Picture& p : {grey, fixture(), rgba}) {
    const std::string path = dir / ("p" + std::to_string(p.channels) + ".png");
    ASSERT_TRUE(faceio::write_file_atomically(path, faceio::encode_png(p), &error)) << error;
    Picture back;
    ASSERT_TRUE(faceio::read_png(path, &back, &error)) << error;
    EXPECT_EQ(back.width, p.width);
    EXPECT_EQ(back.height, p.height);
    EXPECT_EQ(back.channels, p.channels);
    EXPECT_EQ(back.pixels, p.pixels);
  }
  for (const Picture& p : {grey, fixture()}) {
    const std::string path = dir / "p.pnm";
    ASSERT_TRUE(faceio::write_file_atomically(path, faceio::encode_pnm(p), &error)) << error;
    Picture back;
    ASSERT_TRUE(faceio::read_pnm(path, &back, &error)) << error;
    EXPECT_EQ(back.channels, p.channels);
    EXPECT_EQ(back.pixels, p.pixels);
  }
  EXPECT_EQ(faceio::encode_pnm(rgba), "") << "PNM holds no alpha";
}

TEST(FaceImageFiles, DamagedFilesAreRefusedWithAMessage) {
  TempDir dir;
  const std::string png = faceio::encode_png(fixture());
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not png", "GIF89a......."},
      {"truncated", png.substr(0, png.size() / 2)},
      {"bad crc", png.substr(0, 20) + char(png[20] ^ 0x40) + png.substr(21)},
  };
  for (const Case& c : cases) {
    testing_support::write_file(dir / "x.png", c.bytes);
    Picture p;
    std::string error;
    EXPECT_FALSE(faceio::read_png(dir / "x.png", &p, &error)) << c.name;
    EXPECT_NE(error.find("x.png"), std::string::npos) << c.name << ": " << error;
  }
  for (const std::string& bytes : {std::string("P5\n4 4\n255\nabc"), std::string("P2\n1 1\n255\n0"),
                                   std::string("P5\n4 4\n65535\n"), std::string("P5\n4 4\n255"),
                                   std::string("P5\n99999999 4\n255\n"), std::string("P5")}) {
    testing_support::write_file(dir / "x.pgm", bytes);
    Picture p;
    std::string error;
    EXPECT_FALSE(faceio::read_pnm(dir / "x.pgm", &p, &error)) << bytes;
  }
  std::string error;
  EXPECT_FALSE(faceio::write_file_atomically(dir / "no/such/folder/x.png", png, &error));
  EXPECT_NE(error.find("no/such/folder/x.png"), std::string::npos);
  EXPECT_TRUE(testing_support::list_dir(dir.path()).size() == 2) << "only x.png and x.pgm, no temporary file";
}

// A PGM or PPM of any maximum value from 1 to 65535 is read, each sample
// scaled to 8 bits (v x 255 / maximum, rounded to the nearest); above 255 a
// sample takes two bytes, the most significant first.
TEST(FaceImageFiles, AnyMaximumValueIsScaledTo8Bits) {
  const struct {
    const char* name;
    std::string bytes;
    int channels;
    std::vector<uint8_t> pixels;
  } cases[] = {
      {"maximum value 200: 100 is 127.5", std::string("P5\n4 1\n200\n") + '\0' + '\x64' + '\xC7' + '\xC8', 1,
       {0, 128, 254, 255}},
      {"maximum value 1", std::string("P5\n2 1\n1\n") + '\0' + '\x01', 1, {0, 255}},
      {"maximum value 65535, the most significant byte first",
       std::string("P5\n6 1\n65535\n") + std::string("\0\0\0\x80\0\x81\x7F\xFF\x80\0\xFF\xFF", 12), 1,
       {0, 0, 1, 127, 128, 255}},
      {"a PPM of maximum value 256: two bytes a sample",
       std::string("P6\n1 1\n256\n") + std::string("\0\0\0\x80\x01\0", 6), 3, {0, 128, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Picture p;
    std::string error;
    ASSERT_TRUE(faceio::decode_pnm(c.bytes, &p, &error)) << error;
    EXPECT_EQ(p.channels, c.channels);
    EXPECT_EQ(p.width * p.height * p.channels, static_cast<int>(c.pixels.size()));
    EXPECT_EQ(p.pixels, c.pixels);
  }
}

// A PGM or PPM that is refused is refused for its real cause.
TEST(FaceImageFiles, APnmRefusalNamesItsCause) {
  const struct {
    std::string bytes;
    std::string says;
  } cases[] = {
      {"P5\n4 4\n0\n" + std::string(16, '\0'), "PGM's maximum value 0 is not 1 to 65535"},
      {"P5\n1 1\n65536\n" + std::string(2, '\0'), "PGM's maximum value 65536 is not 1 to 65535"},
      {"P6\n1 1\n1234567890\n", "PPM's maximum value has more than 9 digits"},
      {"P5\n2 1\n200\nd\xC9", "PGM sample 201 above its maximum value 200"},
      {"P5\n2 1\n1000\nabc", "PGM shorter than its header says"},
      {"P5\n0 4\n255\n", "PGM of 0 x 4 pixels: no picture"},
      {"P5\n4 4", "PGM cut short in its header"},
      {"P5\n4 x\n255\n", "PGM's height is not a number"},
      {"P5\n1 1\n255x", "PGM header without white space before its pixels"},
      {"P2\n1 1\n255\n0", "not a binary PGM (P5) or PPM (P6) file"},
  };
  for (const auto& c : cases) {
    Picture p;
    std::string error;
    EXPECT_FALSE(faceio::decode_pnm(c.bytes, &p, &error)) << c.says;
    EXPECT_EQ(error, c.says);
  }
}

// What a file's header says bounds what is read of it: a comment in a PNM
// header is taken, a picture larger than 8192 a side is refused from its
// header, a PNG whose chunks go on past what its picture can take is
// refused at that bound, and so is a PNM header longer than any.
TEST(FaceImageFiles, HeaderSetsWhatIsRead) {
  TempDir dir;
  Picture p;
  std::string error;
  ASSERT_TRUE(faceio::decode_pnm("P5\n# by hand\n2 # wide\n1\n255\nab", &p, &error)) << error;
  EXPECT_EQ(p.width, 2);
  EXPECT_EQ(p.pixels, (std::vector<uint8_t>{'a', 'b'}));

  const std::string big = "P6\n60000 60000\n255\n" + std::string(64, '\0');
  EXPECT_FALSE(faceio::decode_pnm(big, &p, &error));
  EXPECT_EQ(error, "60000 x 60000 pixels, larger than 8192 a side");
  std::string png = faceio::encode_png(Picture{1, 1, 1, {7}});
  for (int at : {16, 20}) png[at] = '\x00', png[at + 1] = '\x00', png[at + 2] = '\xEA', png[at + 3] = '\x60';
  EXPECT_FALSE(faceio::decode_png(png, &p, &error));
  EXPECT_EQ(error, "60000 x 60000 pixels, larger than 8192 a side");

  // A private chunk of 17 MiB after the header of a 1 x 1 picture.
  const std::string one = faceio::encode_png(Picture{1, 1, 1, {7}});
  const uint32_t n = 17u << 20;
  const std::string length{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
  ASSERT_TRUE(testing_support::write_file(dir / "long.png",
                                          one.substr(0, 33) + length + "prVt" + std::string(n + 4, '\0') + one.substr(33)));
  EXPECT_FALSE(faceio::read_png(dir / "long.png", &p, &error));
  EXPECT_NE(error.find("long.png: more than "), std::string::npos) << error;
  EXPECT_NE(error.find(" bytes, larger than any PNG of 1 x 1 pixels can be"), std::string::npos) << error;

  // A PNM header whose comment goes on past 64 KiB: from a FIFO or a device
  // it would never end.
  ASSERT_TRUE(testing_support::write_file(dir / "long.pgm", "P5 #" + std::string(70000, 'x') + "\n2 1\n255\nab"));
  EXPECT_FALSE(faceio::read_pnm(dir / "long.pgm", &p, &error));
  EXPECT_EQ(error, (dir / "long.pgm") + ": more than 65536 bytes, larger than any PGM or PPM header can be");
}

}  // namespace
