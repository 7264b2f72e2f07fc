#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "face_common/tests/support/synthetic_face.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::TempDir;

std::string tool() { return testing_support::self_dir() + "/support/face_synth"; }

int synth(const std::vector<std::string>& args) {
  std::vector<std::string> argv{tool()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::run(argv);
}

uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

TEST(FaceSynthTool, RendersAGreyCropWithItsLabels) {
  TempDir dir;
  ASSERT_EQ(synth({"render", "--identity", "7", "--render", "3", "--size", "128", "--out", dir / "a.pgm",
                   "--labels", dir / "a.tsv"}),
            0);
  const std::string a = testing_support::read_file(dir / "a.pgm");
  const std::string header = "P5\n128 128\n255\n";
  ASSERT_EQ(a.size(), header.size() + 16384);
  EXPECT_EQ(a.substr(0, header.size()), header);

  const std::string tsv = testing_support::read_file(dir / "a.tsv");
  std::string want = "image\tface\tidentity\tis_face\tbox_x\tbox_y\tbox_side\tyaw\tpitch\troll";
  for (int i = 0; i < 28; ++i) {
    const std::string p = "\tp" + std::to_string(i);
    want += p + "_x" + p + "_y" + p + "_vis";
  }
  want += "\tsmile\teyes_closed\tmouth_open\tage\tgender\tglasses\toccluder\toccluded\tfocal\tcx\tcy\ttx\tty\ttz\n";
  ASSERT_EQ(tsv.substr(0, want.size()), want);
  const std::string row = "a.pgm\t0\t7\t1\t31.500\t31.500\t64.000\t";
  EXPECT_EQ(tsv.substr(want.size(), row.size()), row);

  struct Case {
    const char* identity;
    const char* render;
    bool same;
  } cases[] = {{"7", "3", true}, {"8", "3", false}, {"7", "4", false}};
  for (const Case& c : cases) {
    ASSERT_EQ(synth({"render", "--identity", c.identity, "--render", c.render, "--out", dir / "b.pgm"}), 0);
    EXPECT_EQ(testing_support::read_file(dir / "b.pgm") == a, c.same) << c.identity << " " << c.render;
  }
}

TEST(FaceSynthTool, BadArgumentsExitTwoAndWriteNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"--size", "127"}, {"--size", "22"}, {"--yaw", "91"}, {"--pitch", "-31"}, {"--frobnicate", "1"},
      {"--identity", "x"}, {"--variation", "wild"}, {"--format", "tiff"}};
  for (const auto& extra : cases) {
    TempDir dir;
    std::vector<std::string> args{"render", "--identity", "1", "--render", "1", "--out", dir / "a.pgm",
                                  "--labels", dir / "a.tsv"};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_EQ(synth(args), 2) << extra[0] << " " << extra[1];
    EXPECT_TRUE(testing_support::list_dir(dir.path()).empty()) << extra[0];
  }
  TempDir dir;
  EXPECT_EQ(synth({"render", "--identity", "1", "--render", "1", "--labels", dir / "a.tsv"}), 2);
  EXPECT_TRUE(testing_support::list_dir(dir.path()).empty());
  EXPECT_EQ(synth({"render", "--identity", "1", "--render", "1", "--out", dir / "no/such/dir/a.pgm"}), 1);
}

// Recorded once. A change means the same seeds no longer draw the same
// picture: every trainer's data would change under it.
TEST(FaceSynthDrawing, GreyCropMatchesItsRecordedHash) {
  using namespace facesynth;
  const Identity id = make_identity(7);
  const HeadMesh head = build_head(id);
  const RenderParams r = make_render(3, Variation::kFull);
  const GreyImage img = draw_grey(id, head, r, place_in_crop(head, r, 128));
  ASSERT_EQ(img.pixels.size(), 128u * 128u);
  EXPECT_EQ(fnv1a(img.pixels), 0xa332304a0687d9e3ull) << std::hex << fnv1a(img.pixels);
}

TEST(FaceSynthDrawing, FaceStandsOutWhereItsLandmarksSay) {
  using namespace facesynth;
  const Identity id = mean_identity();
  const HeadMesh head = build_head(id);
  RenderParams r;
  r.seed = 1;
  const FaceLabels l = place_in_crop(head, r, 256);
  const GreyImage img = draw_grey(id, head, r, l);
  auto at = [&](double x, double y) {
    return static_cast<int>(img.pixels[static_cast<size_t>(y + 0.5) * 256 + static_cast<size_t>(x + 0.5)]);
  };
  // The pupils, half way between each eye's corners, are the darkest part of
  // the eye; the corners of the crop are background, not head.
  for (int e = 0; e < 2; ++e) {
    const int a = e == 0 ? 0 : 3, b = e == 0 ? 1 : 2;
    const double cx = (l.points[2 * a] + l.points[2 * b]) / 2, cy = (l.points[2 * a + 1] + l.points[2 * b + 1]) / 2;
    EXPECT_LT(at(cx, cy) + 20, at(l.points[2 * a] + (cx - l.points[2 * a]) * 0.3, cy)) << "eye " << e;
  }
  EXPECT_NE(at(l.points[8], l.points[9] - 20), at(2, 2)) << "the nose is drawn, not background";
}

}  // namespace
