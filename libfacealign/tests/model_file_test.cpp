// The model file: what the tool and the build accept and what they refuse,
// naming the field, for both builds; and the exported names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libfacealign/models/model_tools.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::TempDir;

// Damages one field at a time in a valid placeholder model and checks that both the command-line
// tool and the library's own check name that field. The tool writes the good file; the test reads
// it back, finds fields through the offsets in Layout, overwrites bytes and has the result checked
// both ways. Running for two landmark counts covers both sets of model sizes. A last test compares
// the library's exported symbols with a fixed list.
int tool(const std::string& args, std::string* out) {
  return testing_support::run({"/bin/sh", "-c", std::string(FA_MODEL_TOOL) + " " + args + " 2>&1"}, {}, out);
}

// Writes four bytes, lowest first, so 5 is stored as 05 00 00 00. The file must already hold at +
// 4 bytes. The cast makes the shift work on the plain bit pattern for negative values too.
void put32(std::vector<uint8_t>* f, size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i) (*f)[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

struct Layout {
  int points, values, eig, featureBias;
  // Offsets in the placeholder: the first cascade's stage count and its
  // first stage's header, and that stage's first row of deltas.
  size_t cascade() const {
    // A matrix is a 12-byte header (rows, columns, Q) followed by 16-bit values. Each of the two
    // shape models holds two vectors and then the basis, so for 7 points the cascade starts at 2 ×
    // (2 × 40 + 292) = 744.
    const size_t shape = 3 * 4 + values * 2;
    const size_t basis = 3 * 4 + static_cast<size_t>(values) * eig * 2;
    return 2 * (2 * shape + basis);
  }
  size_t stageHeader() const { return cascade() + 4; }
  // A stage keeps its 16-bit values for all rows ahead of the one-byte deltas, so they have to be
  // skipped first.
  size_t firstDeltas(int entries) const { return stageHeader() + 12 + static_cast<size_t>(eig) * entries * 2; }
};

class ModelFile : public ::testing::TestWithParam<Layout> {};

TEST_P(ModelFile, ToolPassesGoodFilesAndNamesTheFirstBadField) {
  const Layout l = GetParam();
  const std::string points = " --points " + std::to_string(l.points);
  TempDir dir;
  const std::string good = dir / "good.fam";
  std::string out;
  ASSERT_EQ(tool("placeholder --out " + good + points, &out), 0) << out;
  ASSERT_EQ(tool("check " + good + points, &out), 0) << out;
  const std::string bytes = testing_support::read_file(good);
  const std::vector<uint8_t> file(bytes.begin(), bytes.end());
  // Entries in one stage row for each build: firstDeltas() uses it to skip the values, and one
  // case writes a count that is one too small.
  const int entries = l.points == 28 ? 716 : 359;
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>*)> damage;
    const char* message;
    // Where the tool's reader refuses the file before the parser sees it.
    int toolStatus = 1;
    std::string toolSays = "";
  };
  // The tool stops reading once a file exceeds the largest possible model, so an extra byte gets
  // this message and status 2, while the direct check below still reports the trailing bytes.
  const std::string longer = "more than " + std::to_string(file.size()) + " bytes, larger than any " +
                             std::to_string(l.points) + "-landmark alignment model can be";
  const Case cases[] = {
      {"truncated", [](std::vector<uint8_t>* f) { f->resize(f->size() - 1); }, "half-profile SVM: truncated"},
      {"empty", [](std::vector<uint8_t>* f) { f->clear(); }, "frontal shape model mean: truncated at rows"},
      {"trailing byte", [](std::vector<uint8_t>* f) { f->push_back(0); }, "bytes after the half-profile SVM", 2,
       longer},
      {"stage count", [&](std::vector<uint8_t>* f) { put32(f, l.cascade(), 5); },
       "frontal detect cascade: stage count 5, expected 6"},
      {"row count", [&](std::vector<uint8_t>* f) { put32(f, l.stageHeader(), l.eig + 1); },
       "frontal detect cascade stage 0: rows"},
      {"entry count", [&](std::vector<uint8_t>* f) { put32(f, l.stageHeader() + 4, entries - 1); },
       "frontal detect cascade stage 0: cols"},
      {"Q", [&](std::vector<uint8_t>* f) { put32(f, l.stageHeader() + 8, 7); },
       "frontal detect cascade stage 0: Q 7, expected 6"},
      {"basis Q", [&](std::vector<uint8_t>* f) { put32(f, 2 * (12 + l.values * 2) + 8, 10); },
       "frontal shape model basis: Q 10, expected 12"},
      {"column beyond the bias", [&](std::vector<uint8_t>* f) {
         // The column is the running sum of the deltas. For a bias column of 896, the target 897
         // is written as 255, 255, 255 and 132, one column too far.
         int left = l.featureBias + 1;
         for (int k = 0; left > 0; ++k, left -= 255) (*f)[l.firstDeltas(entries) + k] = left > 255 ? 255 : left;
       },
       l.points == 28 ? "row 0 reaches column 3585, beyond 3584" : "row 0 reaches column 897, beyond 896"},
  };
  for (const Case& c : cases) {
    // Each case starts from the intact file, so damage from one cannot hide the message of the
    // next.
    std::vector<uint8_t> bad = file;
    c.damage(&bad);
    std::string name = c.name;
    // The path goes unquoted into a shell command, where a space would split it into two
    // arguments.
    for (char& ch : name) ch = ch == ' ' ? '_' : ch;
    const std::string path = dir / (name + ".fam");
    out.clear();
    ASSERT_TRUE(testing_support::write_file(path, std::string(bad.begin(), bad.end())));
    EXPECT_EQ(tool("check " + path + points, &out), c.toolStatus) << c.name;
    EXPECT_NE(out.find(c.toolSays.empty() ? c.message : c.toolSays), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(fa_model::check(bad.data(), bad.size(), l.points).find(c.message), std::string::npos) << c.name;
  }
  // The intact file must still fail when read with the other landmark count, since its sizes do
  // not match.
  EXPECT_NE(fa_model::check(file.data(), file.size(), l.points == 28 ? 7 : 28), "") << "the other build's sizes";
  out.clear();
  // An unsupported landmark count gives status 2, set apart from the 1 of most damaged files.
  EXPECT_EQ(tool("check " + good + " --points 5", &out), 2);
}

// In both rows the values are twice the points, for x and y, and the bias column is 128 × points,
// just after the features: 128 × 7 = 896.
INSTANTIATE_TEST_SUITE_P(Builds, ModelFile,
                         ::testing::Values(Layout{28, 56, 20, 3584}, Layout{7, 14, 10, 896}),
                         [](const auto& info) { return "points" + std::to_string(info.param.points); });

// The sets must be equal, so a helper that becomes visible by accident fails the test just as a
// missing call does.
TEST(AlignExports, OnlyTheFiveCalls) {
  EXPECT_EQ(testing_support::exported_symbols(FA_LIBRARY),
            (std::set<std::string>{"FaGetVersion", "FaCreateAlignHandle", "FaDeleteAlignHandle", "FaFaceAlign",
                                   "FaFaceTrack", "FaSolvePose"}));
}

}  // namespace
