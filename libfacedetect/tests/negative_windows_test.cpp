// Which windows round a face the trainer may take as negatives, and how
// often it draws each picture.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "libfacedetect/training/window_data.h"

namespace {

using fdtrain::Box;

// The cases are laid out round this ratio.
constexpr double kOversized = 1.25;

TEST(NegativeWindows, OversizedWindowsRoundAFaceAreNegativesUpToIoUHalf) {
  const Box face{100, 100, 40};  // centre (120, 120)
  // A square of the given side centred at (cx, cy).
  auto at = [](double cx, double cy, double side) { return Box{cx - side / 2, cy - side / 2, side}; };
  struct Case {
    const char* what;
    Box window;
    bool negative;
  } cases[] = {
      {"the face itself", face, false},
      {"far from the face", at(300, 300, 40), true},
      {"same size, a fifth off (IoU 0.67)", at(128, 120, 40), false},
      {"same size, half off (IoU 0.33)", at(140, 120, 40), false},
      {"inner part of the face (IoU 0.36)", at(120, 120, 24), false},
      {"1.2 times, centred (IoU 0.69)", at(120, 120, 48), false},
      {"1.3 times, centred (IoU 0.59)", at(120, 120, 52), false},
      {"1.5 times, centred (IoU 0.44)", at(120, 120, 60), true},
      {"1.5 times, the face in a corner (IoU 0.44)", Box{100, 100, 60}, true},
      {"1.25 times, off by a quarter of the face (IoU 0.52)", at(130, 120, 50), false},
      {"1.25 times, off by 0.375 of the face (IoU 0.41)", at(135, 120, 50), true},
      {"1.2 times, off by 0.4 of the face (IoU 0.40)", at(136, 120, 48), false},
      {"2 times, the face in a corner (IoU 0.25)", Box{100, 100, 80}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fdtrain::negativeBeside(c.window, {face}, 0.3, kOversized), c.negative) << c.what;
  }
  // With the exception off only the IoU rule counts.
  EXPECT_FALSE(fdtrain::negativeBeside(at(120, 120, 60), {face}, 0.3, 0));
  EXPECT_TRUE(fdtrain::negativeBeside(Box{100, 100, 80}, {face}, 0.3, 0));
}

TEST(NegativeWindows, EveryFaceOfThePictureMustAllowIt) {
  const Box small{100, 100, 40}, large{90, 90, 60};
  // Oversized round the small face, but the large face's own window.
  EXPECT_FALSE(fdtrain::negativeBeside(large, {small, large}, 0.3, kOversized));
  EXPECT_TRUE(fdtrain::negativeBeside(large, {small}, 0.3, kOversized));
  EXPECT_TRUE(fdtrain::negativeBeside(large, {}, 0.3, kOversized));
}

}  // namespace

namespace {

// A textured picture, so that every window passes the contrast test, with
// one face box on it; the unlimited model accepts every window.
fdtrain::Picture texturedPicture() {
  fdtrain::Picture p;
  p.width = 160;
  p.height = 120;
  p.pixels.resize(static_cast<size_t>(p.width) * p.height);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) p.pixels[static_cast<size_t>(y) * p.width + x] = ((x / 3 + y / 3) % 2) ? 200 : 30;
  }
  p.faces.push_back({60, 40, 30});
  return p;
}

TEST(NegativeWindows, LevelsRoundAFaceTakeOnlyItsOversizedSurroundings) {
  const std::vector<fdtrain::Picture> pictures = {texturedPicture()};
  const Box& face = pictures[0].faces[0];
  const fdtrain::Mined round =
      fdtrain::mineNegatives(pictures, 1, 0, 0, 7, 300, 8, 64, 1, 0.3, kOversized, 1.0);
  ASSERT_GT(round.windows.count(), 0);
  ASSERT_EQ(round.boxes.size(), static_cast<size_t>(round.windows.count()));
  for (const Box& b : round.boxes) {
    EXPECT_GE(fdtrain::iou(b, face), 0.1);
    EXPECT_LT(fdtrain::iou(b, face), 0.5);
    EXPECT_GE(b.side, kOversized * face.side);
    EXPECT_LE(b.side, 2 * face.side);
  }
  EXPECT_GT(round.beside, 0);  // some of them within the IoU rule's reach
  // Without the exception no window round the face is taken, and levels
  // chosen at random still find the rest of the picture.
  const fdtrain::Mined plain = fdtrain::mineNegatives(pictures, 1, 0, 0, 7, 300, 8, 64, 1, 0.3, 0, 1.0);
  EXPECT_EQ(plain.beside, 0);
  for (const Box& b : plain.boxes) EXPECT_LT(fdtrain::iou(b, face), 0.3);
  EXPECT_GT(plain.windows.count(), 0);
}

TEST(NegativeWindows, LevelsRoundAFaceFromASmallerSideMeetWindowsInsideIt) {
  // With the IoU rule at 0.5, a window of 0.6 times the face inside it
  // (IoU 0.36) is a negative; levels round the face from 0.5 times its side
  // must offer such windows, which oversized levels never do.
  const std::vector<fdtrain::Picture> pictures = {texturedPicture()};
  const Box& face = pictures[0].faces[0];
  const fdtrain::Mined round =
      fdtrain::mineNegatives(pictures, 1, 0, 0, 7, 2000, 8, 256, 1, 0.5, kOversized, 1.0, false, 0.5);
  ASSERT_GT(round.windows.count(), 0);
  int smaller = 0;
  for (const Box& b : round.boxes) {
    EXPECT_GE(fdtrain::iou(b, face), 0.1);
    EXPECT_LT(fdtrain::iou(b, face), 0.5);
    EXPECT_GE(b.side, 0.5 * face.side);
    EXPECT_LE(b.side, 2 * face.side);
    smaller += b.side < face.side ? 1 : 0;
  }
  EXPECT_GT(smaller, 0);
}

TEST(NegativeWindows, APicturesWeightSetsHowOftenItsLevelsAreDrawn) {
  // A picture smaller than a window gives no level, so the windows mined
  // count the levels drawn from the textured one.
  fdtrain::Picture flat;
  flat.width = flat.height = 20;
  flat.pixels.assign(400, 128);
  auto minedWith = [&](int flatWeight, int texturedWeight) {
    std::vector<fdtrain::Picture> pictures = {flat, texturedPicture()};
    pictures[0].weight = flatWeight;
    pictures[1].weight = texturedWeight;
    return fdtrain::mineNegatives(pictures, 1, 0, 0, 7, 1 << 20, 1, 640, 1).windows.count();
  };
  const int even = minedWith(1, 1), flatHeavy = minedWith(20, 1), texturedHeavy = minedWith(1, 20);
  EXPECT_GT(even, 200);  // one window from about half of 640 levels
  EXPECT_LT(flatHeavy, even / 4);
  EXPECT_GT(texturedHeavy, even * 3 / 2);
}

TEST(NegativeWindows, AMissingPhotographIsAnError) {
  EXPECT_THROW(fdtrain::readPhotoPictures("/nonexistent", {"photos/a.png"}), std::runtime_error);
}

}  // namespace
