// far_train: the project's trainer of the attribute models, run by a
// developer, never by CI.
//   far_train shapes [--faces N] [--seed S]
// learns the frontal, left and right half-profile mean shapes from N frontal
// and N half-profile training renders and prints each as its name and 14
// integers (Q10).
//   far_train gender [--faces N] [--seed S]
// an experiment on the way to the models file: learns those shapes, then the
// gender model from N frontal training renders (crops by the library, with
// landmarks moved by up to 2 pixels) and prints the share of training and of
// N held-out renders whose score sign matches the label. Exits 2 for bad
// usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "face_common/tests/support/synthetic_face.h"
#include "libfaceattr/models/model_file.h"
#include "libfaceattr/training/boost_trainer.h"
#include "libfaceattr/training/crops.h"
#include "libfaceattr/training/mean_shapes.h"

namespace {

int usage(const std::string& why) {
  std::fprintf(stderr, "far_train: %s\nusage: far_train shapes|gender [--faces N] [--seed S]\n", why.c_str());
  return 2;
}

bool parseCount(const char* s, unsigned long long max, unsigned long long* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || s[0] == '-' || v > max) return false;
  *out = v;
  return true;
}

void print(const char* name, const std::array<int32_t, 14>& shape) {
  std::printf("%s", name);
  for (int32_t v : shape) std::printf(" %d", v);
  std::printf("\n");
}

// Frontal renders of identities first .. first + count - 1, their planes and
// whether the renderer's gender-like value is positive.
void genderSet(uint64_t first, int count, uint64_t seed, const far_train::MeanShapes& shapes,
               std::vector<far_train::Planes>* planes, std::vector<bool>* labels) {
  for (int n = 0; n < count; ++n) {
    const facesynth::Identity id = facesynth::make_identity(first + static_cast<uint64_t>(n));
    facesynth::RenderRequest request;
    request.variation = facesynth::Variation::kMild;
    request.yaw = static_cast<double>((seed + static_cast<uint64_t>(n) * 7) % 31) - 15;
    const uint64_t render = seed * 1000003 + static_cast<uint64_t>(n);
    const facesynth::Rendered r = facesynth::render_crop(id, render, 256, request);
    const facesynth::GreyImage grey = facesynth::luma(r.image);
    far_train::Points p;
    for (size_t i = 0; i < 14; ++i) p[i] = r.faces.at(0).labels.points[i];
    const far_train::TrainingCrop crop =
        far_train::crop_face(grey.pixels.data(), grey.width, grey.height, p, shapes, 2, render);
    planes->push_back(far_train::make_planes(crop.pixels.data()));
    labels->push_back(id.gender > 0);
  }
}

int signShare(const std::vector<FarLearner>& learners, const std::vector<far_train::Planes>& planes,
              const std::vector<bool>& labels) {
  const BoostModel model{static_cast<int32_t>(learners.size()), learners.data()};
  int right = 0;
  for (size_t i = 0; i < planes.size(); ++i) {
    const far_train::PlanesView view(planes[i]);
    int sum = 0;
    _FAR_runClassification(&model, view.features(), &sum);
    right += (sum > 0) == labels[i];
  }
  return right;
}

int gender(int faces, uint64_t seed) {
  const far_train::MeanShapes shapes = far_train::train_mean_shapes(far_train::render_shapes(1, faces, seed));
  std::vector<far_train::Planes> train, heldOut;
  std::vector<bool> trainLabels, heldOutLabels;
  genderSet(1, faces, seed, shapes, &train, &trainLabels);
  genderSet(facesynth::kFirstHeldOutIdentity, faces, seed + 1, shapes, &heldOut, &heldOutLabels);
  far_train::BoostOptions options;
  options.learners = far_model::kCounts[5];
  options.seed = seed;
  const std::vector<FarLearner> learners = far_train::train_boost(train, trainLabels, options);
  std::printf("gender frontal: training %d/%d, held-out %d/%d\n", signShare(learners, train, trainLabels), faces,
              signShare(learners, heldOut, heldOutLabels), faces);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc >= 2 ? argv[1] : "";
  if (cmd != "shapes" && cmd != "gender") return usage("a command is needed");
  unsigned long long faces = 400, seed = 1;
  for (int i = 2; i < argc; i += 2) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage("missing value of " + a);
    if (a == "--faces") {
      if (!parseCount(argv[i + 1], 100000, &faces) || faces == 0) return usage("--faces takes 1 to 100000");
    } else if (a == "--seed") {
      if (!parseCount(argv[i + 1], 0xFFFFFFFFull, &seed)) return usage("--seed takes 0 to 4294967295");
    } else {
      return usage("unknown option " + a);
    }
  }
  try {
    if (cmd == "gender") return gender(static_cast<int>(faces), seed);
    const far_train::MeanShapes m =
        far_train::train_mean_shapes(far_train::render_shapes(1, static_cast<int>(faces), seed));
    print("frontal", m.frontal);
    print("left", m.left);
    print("right", m.right);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "far_train: %s\n", e.what());
    return 1;
  }
  return 0;
}
