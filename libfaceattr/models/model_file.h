// The attribute models file: little-endian; the occlusion, smile frontal,
// smile profile, eyes, infant and gender models, age classifiers 2 to 6 and
// age regressors 1 to 6, each an int32 learner count and count x 40 learner
// bytes; then the frontal, left and right half-profile mean shapes, 14 int32
// each. The counts are fixed, so every part sits at a fixed offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace far_model {

constexpr int kModels = 17;
constexpr int32_t kCounts[kModels] = {400, 400, 400, 175, 210, 400, 317, 400, 400,
                                      400, 400, 336, 400, 400, 400, 400, 400};
constexpr const char* kNames[kModels] = {
    "occlusion",       "smile frontal",   "smile profile",   "eyes",
    "infant",          "gender",          "age classifier 2", "age classifier 3",
    "age classifier 4", "age classifier 5", "age classifier 6", "age regressor 1",
    "age regressor 2", "age regressor 3", "age regressor 4", "age regressor 5",
    "age regressor 6"};
constexpr int kLearnerBytes = 40;
constexpr int kShapeInts = 14;

// Offset of model k's count; its learners follow it.
constexpr size_t model_offset(int k) {
  size_t at = 0;
  for (int i = 0; i < k; ++i) at += 4 + static_cast<size_t>(kCounts[i]) * kLearnerBytes;
  return at;
}
constexpr size_t kShapesOffset = model_offset(kModels);
constexpr size_t kFileSize = kShapesOffset + 3 * kShapeInts * 4;
// The format's name as the tools' lines give it.
constexpr const char kKind[] = "attribute models file";
// Mean shapes: frontal, left half-profile, right half-profile.
constexpr size_t shape_offset(int s) { return kShapesOffset + static_cast<size_t>(s) * kShapeInts * 4; }

// "" for a good file, else what is wrong, naming the first bad field.
std::string check(const uint8_t* data, size_t size);

// Where each landmark goes in the mirror image: the eyes' corners and the
// mouth's corners change sides.
constexpr int kMirror[7] = {3, 2, 1, 0, 4, 6, 5};

// A file of the right layout whose learners are drawn from `seed`, with
// hand-placed mean shapes: it scores nothing meaningful and stands in until
// trained models are committed.
std::vector<uint8_t> placeholder(uint32_t seed);

}  // namespace far_model
