// The two builds of the alignment library come from one set of sources:
// FA_POINTS (28 by default, 7 for the detector's tracker) picks the shape
// size, model sizes and the names. Each build lives in its own namespace so
// that the detector library, which carries the seven-landmark build beside
// its own arena and images, holds no name twice.
#pragma once

#include <cstdint>

#ifndef FA_POINTS
#define FA_POINTS 28
#endif

#if FA_POINTS == 28
#define FA_NS faln
#define FA_EXPORT_NAME(n) Fa##n
#elif FA_POINTS == 7
#define FA_NS faln7
#define FA_EXPORT_NAME(n) FA_Fa##n
#else
#error "FA_POINTS is 28 or 7"
#endif

namespace FA_NS {

constexpr int kPoints = FA_POINTS;
constexpr int kShapeValues = 2 * kPoints;
constexpr int kFeaturesPerPoint = 128;
// The feature vector: the points' local features, then the bias.
constexpr int kBiasColumn = kFeaturesPerPoint * kPoints;
constexpr int kFeatureColumns = kBiasColumn + 1;
constexpr int kEigenvectors = kPoints == 28 ? 20 : 10;
constexpr int kTrackInitEigenvectors = kPoints == 28 ? 10 : 4;
constexpr int kDetectStages = 6;
constexpr int kTrackStages = 3;
constexpr int kCropSize = 160;
constexpr int kShapeQ = 3;
constexpr int kBasisQ = 12;
constexpr int kStageQ = 6;
constexpr int kSvmQ = 10;

// Entries in every row of each stage, and of each SVM row: the model file's
// layout.
struct EntryCounts {
  int detect[2][kDetectStages];  // frontal, half-profile
  int track[2][kTrackStages];
  int svm[2];
};
#if FA_POINTS == 28
constexpr EntryCounts kEntryCounts = {
    {{716, 715, 715, 713, 715, 712}, {717, 715, 714, 715, 715, 716}},
    {{715, 712, 710}, {717, 712, 711}},
    {1198, 829}};
// Mirror pairs of the landmarks; the others map onto themselves.
constexpr int kMirrorPairs[][2] = {{0, 3},   {1, 2},   {5, 6},   {7, 11},  {8, 10},  {12, 16},
                                   {13, 15}, {17, 21}, {18, 20}, {22, 24}, {25, 27}};
#else
constexpr EntryCounts kEntryCounts = {
    {{359, 358, 357, 356, 355, 354}, {359, 358, 357, 356, 355, 354}},
    {{359, 357, 354}, {359, 357, 354}},
    {794, 633}};
constexpr int kMirrorPairs[][2] = {{0, 3}, {1, 2}, {5, 6}};
#endif
constexpr int kMirrorPairCount = sizeof(kMirrorPairs) / sizeof(kMirrorPairs[0]);

}  // namespace FA_NS
