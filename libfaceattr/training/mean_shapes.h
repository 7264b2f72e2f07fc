// The three mean shapes the recogniser's pose class measures a face against,
// learnt from the exact landmarks of rendered training faces.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace far_train {

// Seven points of one face: x0, y0, ..., x6, y6.
using Points = std::array<double, 14>;

struct MeanShapes {
  std::array<int32_t, 14> frontal{}, left{}, right{};  // Q10, centred
};

// The face seen from the other side: x negated, the eyes' and the mouth's
// corners changing sides.
Points mirror(const Points& p);

// The centred mean, after alignment by similarity, of the shapes, in the
// orientation and scale of `reference` (centred itself); with no reference,
// the eye line is level with the image's left eye first, and the eye centres
// `eye_distance` apart.
Points aligned_mean(const std::vector<Points>& shapes, const Points* reference, double eye_distance);

// The seven landmarks of identities first_identity .. first_identity +
// count - 1 (training ones lie below facesynth::kFirstHeldOutIdentity) under
// renders drawn from `seed`: `count` faces with |yaw| <= 15 and `count` with
// |yaw| from 30 to 60, half each side.
struct TrainingShapes {
  std::vector<Points> frontal, half_profile;
};
TrainingShapes render_shapes(uint64_t first_identity, int count, uint64_t seed);

// Frontal from the frontal faces, eye centres 64 pixels apart; left half
// profile from the half profiles whose nose tip lies left of the eye centre,
// the others entering mirrored, aligned to the frontal mean; right the
// mirror of the left.
MeanShapes train_mean_shapes(const TrainingShapes& shapes);

}  // namespace far_train
