// The readers of the real pictures' lists: a wrong row must stop the
// evaluation with its line rather than shift a face box or let a held-out
// photograph count as trained on.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "libfacedetect/training/real_lists.h"

namespace {

// The rows differ on purpose: the header and first row end in CR LF, an empty line follows, and
// the last row stops right after its part. Neither the extra columns nor their absence may change
// the file name or the part read.
TEST(RealLists, PhotosKeepTheirPartWhateverTheFurtherColumns) {
  std::istringstream in(
      "file\tpart\tpackage\tsha256\r\n"
      "photos/a.png\ttraining\tpkg\t00\r\n"
      "\n"
      "photos/b.png\theld-out\n");
  std::vector<fd_eval::RealPhoto> photos;
  std::string error;
  ASSERT_TRUE(fd_eval::readRealPhotos(in, "p.tsv", &photos, &error)) << error;
  // Two entries from four lines: the header and the empty line must not become photographs. The
  // assertion also guards the indexing below.
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_EQ(photos[0].file, "photos/a.png");
  EXPECT_FALSE(photos[0].heldOut);
  EXPECT_EQ(photos[1].file, "photos/b.png");
  EXPECT_TRUE(photos[1].heldOut);
}

// Several faces of one picture stay together, pictures in the order they
// first appear, even when the rows of a picture are not adjacent.
TEST(RealLists, FacesAreGroupedByPictureWithTheirDontCareMarks) {
  // The mark counts only where the note begins with it: the last row has the words further in and
  // stays an ordinary face. The face of side 18 is expected as don't-care although its note
  // carries no mark.
  std::istringstream in(
      "image\tbox_x\tbox_y\tbox_side\tnote\n"
      "people/group.png\t10\t20\t64\tleft, frontal\n"
      "astronaut.png\t182\t84\t88\n"
      "people/group.png\t-5\t30.5\t50\tdont-care: half behind a shoulder\n"
      "people/group.png\t300\t40\t18\tfar in the back\n"
      "people/group.png\t200\t20\t60\tnot dont-care though the words appear\n");
  std::vector<fd_eval::RealFace> faces;
  std::string error;
  ASSERT_TRUE(fd_eval::readRealFaces(in, "f.tsv", &faces, &error)) << error;
  const std::vector<fd_eval::RealPicture> pictures = fd_eval::groupByPicture(faces);
  ASSERT_EQ(pictures.size(), 2u);
  EXPECT_EQ(pictures[0].image, "people/group.png");
  EXPECT_EQ(pictures[1].image, "astronaut.png");
  ASSERT_EQ(pictures[0].faces.size(), 4u);
  // In list order without the astronaut row, so entry 1 is the list's third row. The negative x
  // shows that a box may start outside the picture.
  const struct {
    double x, y, side;
    bool dontCare;
  } want[] = {{10, 20, 64, false}, {-5, 30.5, 50, true}, {300, 40, 18, true}, {200, 20, 60, false}};
  for (size_t k = 0; k < 4; ++k) {
    const fd_eval::RealFace& f = pictures[0].faces[k];
    // Exact comparison of doubles is sound here, since 30.5 and the whole numbers have exact
    // binary forms.
    EXPECT_EQ(f.box.x, want[k].x) << k;
    EXPECT_EQ(f.box.y, want[k].y) << k;
    EXPECT_EQ(f.box.side, want[k].side) << k;
    EXPECT_EQ(f.dontCare, want[k].dontCare) << k;
  }
  // A row that ends after the side is accepted and gives an empty note.
  EXPECT_EQ(pictures[1].faces[0].note, "");
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits or
// underscores.
struct Refused {
  const char* name;
  bool faces;  // which reader
  const char* text;
  const char* error;  // a part of the message
};

const Refused kRefused[] = {
    {"EmptyFile", false, "", "l.tsv:1: empty"},
    {"PhotosHeaderWithoutPartSecond", false, "file\tnote\tpart\na.png\ttraining\n", "l.tsv:1: column 2"},
    {"PhotoWithoutPart", false, "file\tpart\na.png\n", "l.tsv:2: expected a file and its part"},
    {"PhotoOfAnUnknownPart", false, "file\tpart\na.png\ttraining\nb.png\ttest\n", "l.tsv:3: part 'test'"},
    {"PhotoInBothParts", false, "file\tpart\na.png\ttraining\nb.png\theld-out\na.png\theld-out\n",
     "l.tsv:4: a.png is listed twice"},
    {"FacesHeaderOfAnotherList", true, "file\tpart\na.png\ttraining\n", "l.tsv:1: column 1"},
    {"FaceWithoutItsSide", true, "image\tbox_x\tbox_y\tbox_side\tnote\na.png\t1\t2\n", "l.tsv:2: expected"},
    {"FaceBoxWithUnits", true, "image\tbox_x\tbox_y\tbox_side\tnote\na.png\t1\t2\t64px\tx\n", "l.tsv:2: the box"},
    {"FaceOfZeroSide", true, "image\tbox_x\tbox_y\tbox_side\tnote\na.png\t1\t2\t0\tx\n", "l.tsv:2: the box side"},
    {"FaceNoteWithATab", true, "image\tbox_x\tbox_y\tbox_side\tnote\na.png\t1\t2\t64\tleft\tsmiling\n",
     "l.tsv:2: more than five columns"},
    {"FaceWithoutAnImage", true, "image\tbox_x\tbox_y\tbox_side\tnote\n\t1\t2\t64\tx\n", "l.tsv:2: empty image"},
};

class RealListsRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(RealListsRefused, NamesTheLine) {
  std::istringstream in(GetParam().text);
  std::string error;
  bool ok;
  if (GetParam().faces) {
    std::vector<fd_eval::RealFace> out;
    ok = fd_eval::readRealFaces(in, "l.tsv", &out, &error);
  } else {
    std::vector<fd_eval::RealPhoto> out;
    ok = fd_eval::readRealPhotos(in, "l.tsv", &out, &error);
  }
  EXPECT_FALSE(ok);
  // A substring search, so the rest of the message's wording may change freely.
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, RealListsRefused, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

}  // namespace
