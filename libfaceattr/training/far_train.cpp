// far_train: the project's trainer of the attribute models, run by a
// developer, never by CI.
//   far_train shapes [--faces N] [--seed S]
// learns the frontal, left and right half-profile mean shapes from N frontal
// and N half-profile training renders and prints each as its name and 14
// integers (Q10).
//   far_train gender [--faces N] [--seed S]
// an experiment: learns those shapes, then the gender model from N frontal
// training renders (crops by the library, with landmarks moved by up to 2
// pixels) and prints the share of training and of N held-out renders whose
// score sign matches the label.
//   far_train models --out FILE [--faces N] [--seed S] [--threads T]
// writes the models file: the mean shapes from 400 frontal and 400
// half-profile renders, then every model from N training renders (default
// 12000), and prints each model's training figures. The same seed writes the
// same bytes for any thread count (default 2). The file is claimed at its
// fixed size before the training, so a folder that cannot be written or a
// full disk ends the run at once; it is written whole or not at all: a
// failed or interrupted run leaves the old file as it was, as does a line
// it prints that does not reach its reader, which ends the run there.
// Exits 1 on failure (FILE's folder is not there, FILE cannot be written, a
// model has no render to learn from), 2 for bad usage.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "face_common/renderer/synthetic_face.h"
#include "libfaceattr/models/model_file.h"
#include "libfaceattr/training/boost_trainer.h"
#include "libfaceattr/training/crops.h"
#include "libfaceattr/training/mean_shapes.h"
#include "libfaceattr/training/parallel.h"
#include "libfaceattr/training/samples.h"
#include "platform/command_line.h"
#include "platform/output_file.h"
#include "platform/run_files.h"

namespace {

const char kUsage[] =
    "usage: far_train shapes|gender [--faces N] [--seed S]\n"
    "       far_train models --out FILE [--faces N] [--seed S] [--threads T]\n";

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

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

struct TrainSample {
  far_train::Planes planes;
  far_train::AttributeLabels labels;
  bool frontal = false;
};

// Band k's (lower, upper) age in Q6, from the library's age values.
std::pair<double, double> band(int k) {
  const int32_t* v = getAgeTypeValues();
  return {v[3 * k], v[3 * k + 1]};
}

bool inBand(double age, int k) {
  const auto b = band(k);
  return age * 64 >= b.first && age * 64 <= b.second;
}

// A few renders may hold no face a model learns from (no half profile, no
// face in an age band): the run fails naming the model.
void needCrops(const char* model, size_t crops) {
  if (crops > 0) return;
  throw std::runtime_error(std::string(model) + ": no training face among the renders; more --faces are needed");
}

// One model: boosting over the samples `use` accepts, labelled by `label`;
// its figures as a line to lines.
template <class Use, class Label>
std::vector<FarLearner> classifier(FILE* lines, const char* name, int k, const std::vector<TrainSample>& all,
                                   const Use& use, const Label& label, const far_train::BoostOptions& base, int bias) {
  std::vector<far_train::Planes> planes;
  std::vector<bool> labels;
  for (const TrainSample& s : all) {
    if (!use(s)) continue;
    planes.push_back(s.planes);
    labels.push_back(label(s));
  }
  needCrops(name, planes.size());
  far_train::BoostOptions options = base;
  options.learners = far_model::kCounts[k];
  options.seed = base.seed * 31 + static_cast<uint64_t>(k);
  std::vector<FarLearner> learners = far_train::train_boost(planes, labels, options);
  far_train::add_bias(&learners, bias);
  int right = 0, present = 0;
  for (size_t i = 0; i < planes.size(); ++i) {
    right += (far_train::score_sum(learners, planes[i]) > bias) == labels[i];
    present += labels[i];
  }
  std::fprintf(lines, "%-17s %5zu crops (%zu present), training sign %.1f %%\n", name, planes.size(),
               static_cast<size_t>(present), 100.0 * right / static_cast<double>(planes.size()));
  platform::end_if_lines_lost(lines);
  return learners;
}

std::vector<FarLearner> regressor(FILE* lines, int k, int band_index, const std::vector<TrainSample>& all,
                                  const far_train::BoostOptions& base) {
  const auto b = band(band_index);
  std::vector<far_train::Planes> planes;
  std::vector<double> targets;
  for (const TrainSample& s : all) {
    if (!s.frontal || !inBand(s.labels.age, band_index)) continue;
    planes.push_back(s.planes);
    targets.push_back((s.labels.age * 64 - b.first) * 1000 / (b.second - b.first) - 500);
  }
  needCrops(far_model::kNames[k], planes.size());
  far_train::BoostOptions options = base;
  options.learners = far_model::kCounts[k];
  options.seed = base.seed * 31 + static_cast<uint64_t>(k);
  const std::vector<FarLearner> learners = far_train::train_regress(planes, targets, options);
  double error = 0;
  for (size_t i = 0; i < planes.size(); ++i) {
    const double sum = std::clamp(far_train::score_sum(learners, planes[i]), -500, 500);
    error += std::abs(sum - targets[i]) * (b.second - b.first) / 1000 / 64;
  }
  std::fprintf(lines, "%-17s %5zu crops, training mean absolute error %.2f years\n", far_model::kNames[k],
               planes.size(), planes.empty() ? 0.0 : error / static_cast<double>(planes.size()));
  platform::end_if_lines_lost(lines);
  return learners;
}

int models(const std::string& out, int faces, uint64_t seed, int threads) {
  // The file, of its fixed size, before the training's minutes.
  platform::RunFiles run;
  run.output(out, far_model::kKind, far_model::kFileSize);
  if (const int failed = run.start()) return failed;
  FILE* lines = run.lines();
  const far_train::MeanShapes shapes = far_train::train_mean_shapes(far_train::render_shapes(1, 400, seed));
  // Every other render is cropped on its exact landmarks, the rest on
  // landmarks moved by up to 2 pixels, as an alignment would miss them.
  std::vector<TrainSample> samples(static_cast<size_t>(faces));
  far_train::parallel_for(threads, samples.size(), [&](size_t n) {
    const far_train::AttributeRender r = far_train::render_attribute_face(1, n, seed);
    const far_train::TrainingCrop crop = far_train::crop_face(r.grey.pixels.data(), r.grey.width, r.grey.height,
                                                              r.points, shapes, n % 2 == 0 ? 0 : 2, seed * 7919 + n);
    samples[n].planes = far_train::make_planes(crop.pixels.data());
    samples[n].labels = r.labels;
    samples[n].frontal = crop.frontal;
  });
  far_train::BoostOptions base;
  base.seed = seed;
  base.threads = threads;
  std::vector<std::vector<FarLearner>> learners(far_model::kModels);
  const auto frontalClear = [](const TrainSample& s) { return s.frontal && !s.labels.occluded; };
  // The gate lets the smile model run at an occlusion score of -11 or below,
  // a sum of -55 or below: clear faces are moved there. The run asks it
  // before either smile model, so it learns from half profiles too; trained
  // on frontal crops alone it shut most clear half profiles out.
  learners[0] = classifier(lines, "occlusion", 0, samples, [](const TrainSample&) { return true; },
                           [](const TrainSample& s) { return s.labels.occluded != 0; }, base, -55);
  learners[1] = classifier(lines, "smile frontal", 1, samples,
                           [&](const TrainSample& s) { return frontalClear(s) && s.labels.smile >= 0; },
                           [](const TrainSample& s) { return s.labels.smile == 1; }, base, 0);
  learners[2] = classifier(lines, "smile profile", 2, samples,
                           [](const TrainSample& s) { return !s.frontal && !s.labels.occluded && s.labels.smile >= 0; },
                           [](const TrainSample& s) { return s.labels.smile == 1; }, base, 0);
  learners[3] = classifier(lines, "eyes", 3, samples,
                           [](const TrainSample& s) { return s.frontal && s.labels.eyes_closed >= 0; },
                           [](const TrainSample& s) { return s.labels.eyes_closed == 1; }, base, 0);
  learners[4] = classifier(lines, "infant", 4, samples, [](const TrainSample& s) { return s.frontal; },
                           [](const TrainSample& s) { return s.labels.infant; }, base, 0);
  learners[5] = classifier(lines, "gender", 5, samples, [](const TrainSample& s) { return s.frontal; },
                           [](const TrainSample& s) { return s.labels.gender; }, base, 0);
  for (int b = 1; b < 6; ++b) {
    learners[static_cast<size_t>(5 + b)] =
        classifier(lines, far_model::kNames[5 + b], 5 + b, samples, [](const TrainSample& s) { return s.frontal; },
                   [b](const TrainSample& s) { return inBand(s.labels.age, b); }, base, 0);
  }
  for (int b = 0; b < 6; ++b) learners[static_cast<size_t>(11 + b)] = regressor(lines, 11 + b, b, samples, base);

  std::vector<uint8_t> file;
  auto put32 = [&file](int32_t v) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
  };
  for (const std::vector<FarLearner>& m : learners) {
    put32(static_cast<int32_t>(m.size()));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(m.data());
    file.insert(file.end(), bytes, bytes + m.size() * sizeof(FarLearner));
  }
  for (const auto* shape : {&shapes.frontal, &shapes.left, &shapes.right}) {
    for (int32_t v : *shape) put32(v);
  }
  const std::string problem = far_model::check(file.data(), file.size());
  if (!problem.empty()) throw std::runtime_error("the trained file is refused: " + problem);
  if (const int failed = run.write(0, file.data(), file.size())) return failed;
  if (const int failed = run.finish()) return failed;
  std::fprintf(lines, "wrote %s: %zu bytes\n", out.c_str(), file.size());
  return 0;
}

// The options of command cmd, which argv[1] names.
struct Options {
  std::string cmd, out;
  int faces = 400, threads = 2;
  uint64_t seed = 1;
};

int parse(int argc, char** argv, Options* o) {
  o->cmd = argv[1];
  if (o->cmd != "shapes" && o->cmd != "gender" && o->cmd != "models") {
    if (o->cmd[0] == '-') return tool_failure(kExitBadInput, "a command comes first: shapes, gender or models");
    return tool_failure(kExitBadInput, "unknown command " + o->cmd);
  }
  const bool models = o->cmd == "models";
  if (models) o->faces = 12000;
  platform::CommandLine options;
  options.number("--faces", 1, far_train::kMaxFaces, &o->faces)
      .number<uint64_t>("--seed", 0, far_train::kMaxSeed, &o->seed);
  if (models) options.number("--threads", 1, far_train::kMaxThreads, &o->threads).text("--out", &o->out);
  if (const int bad = options.parse(argc, argv, 2)) return bad;
  if (const int bad = options.refuse_more_than(0)) return bad;
  if (models && o->out.empty()) return tool_failure(kExitBadInput, "models needs --out FILE");
  return 0;
}

int shapes(int faces, uint64_t seed) {
  const far_train::MeanShapes m = far_train::train_mean_shapes(far_train::render_shapes(1, faces, seed));
  print("frontal", m.frontal);
  print("left", m.left);
  print("right", m.right);
  return 0;
}

int run(int argc, char** argv) {
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  Options o;
  if (const int bad = parse(argc, argv, &o)) return bad;
  try {
    if (o.cmd == "gender") return gender(o.faces, o.seed);
    if (o.cmd == "models") return models(o.out, o.faces, o.seed, o.threads);
    return shapes(o.faces, o.seed);
  } catch (const std::exception& e) {
    return tool_failure(kExitFailed, e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("far_train");
  return platform::finish_stdout("far_train", run(argc, argv));
}
