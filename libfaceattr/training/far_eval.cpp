// far_eval: measures the compiled attribute models on held-out renders.
//   far_eval --faces N --seed S [--threads T] [--check FILE]
// renders N faces of held-out identities, runs each through FarRecognize
// with its exact landmarks and with the seven that FaFaceAlign places from
// the true face box and yaw, and prints one table: per measure the faces it
// counts and the share right (the age error in years), exact landmarks
// first, aligned beside them. The same arguments
// print the same bytes for any thread count. With --check, every figure is
// also compared with the table in FILE (a run of the same arguments): a
// share lower, or an error higher, by more than 10 % of the file's figure
// fails (the exact-landmark figures are the ones checked). Exits 0 when every figure holds, 1 when one does not or on a
// failure, 2 for bad usage or a FILE that holds no table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libfacealign/include/face_align.h"
#include "libfaceattr/include/face_attr.h"
#include "libfaceattr/models/model_file.h"
#include "libfaceattr/models/sha256.h"
#include "libfaceattr/src/boost.h"
#include "libfaceattr/src/recognizer.h"
#include "libfaceattr/training/boost_trainer.h"
#include "libfaceattr/training/crops.h"
#include "libfaceattr/training/parallel.h"
#include "libfaceattr/training/samples.h"
#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/output_file.h"

extern "C" const unsigned char far_compiled_model_data[];

namespace {

const char kUsage[] = "usage: far_eval --faces N --seed S [--threads T] [--check FILE]\n";

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

// What one held-out face gave.
struct Outcome {
  far_train::AttributeLabels labels;
  FAR_ATTRIBUTE attribute{};
  bool frontal = false, flipped = false, right_side = false;
  int occlusion = 0;  // the occlusion score the gate compares
  int age_band = -1;  // the band whose classifier scores highest
  double age = 0;     // the regressor of that band, years
};

int limited(int sum, int limit, int divisor) { return std::clamp(sum, -limit, limit) / divisor; }

// The landmarks FaFaceAlign places in the crop's face box (the middle half
// of the crop), given the render's yaw as a detector would give its view's.
far_train::Points alignedPoints(const far_train::AttributeRender& r, FA_HANDLE aligner) {
  const int32_t quarter = far_train::kRenderSide / 4, half = far_train::kRenderSide / 2;
  FA_IMAGE image{const_cast<unsigned char*>(r.grey.pixels.data()), r.grey.width, r.grey.height, r.grey.width};
  const FA_FACEINFO box{quarter, quarter, half, half, static_cast<int32_t>(std::lround(r.labels.yaw)), 0};
  FA_SHAPE shape{};
  if (FaFaceAlign(aligner, &image, &box, &shape) != 0) throw std::runtime_error("FaFaceAlign failed");
  far_train::Points points{};
  for (size_t i = 0; i < 14; ++i) points[i] = shape.points[i];
  return points;
}

Outcome measureWith(const far_train::AttributeRender& r, const far_train::Points& points,
                    const far_train::MeanShapes& shapes, uint64_t n) {
  Outcome out;
  out.labels = r.labels;
  FAR_FACEINFO face;
  for (size_t i = 0; i < 7; ++i) {
    face.landmarks[i].x = static_cast<int32_t>(std::lround(points[2 * i]));
    face.landmarks[i].y = static_cast<int32_t>(std::lround(points[2 * i + 1]));
  }
  FAR_RECOGNIZER handle = nullptr;
  if (FarCreateRecognizerHandle(&handle) != 0) throw std::runtime_error("no recogniser handle");
  FAR_IMAGE image{const_cast<unsigned char*>(r.grey.pixels.data()), r.grey.width, r.grey.height, r.grey.width};
  const FAR_OPTION all{1, 1, 1, 1};
  const int rc = FarRecognize(handle, &image, &face, &all, &out.attribute);
  FarDeleteRecognizerHandle(&handle);
  if (rc != 0) throw std::runtime_error("FarRecognize failed on held-out face " + std::to_string(n));

  // The same crop the run made, for the figures the interface does not
  // report: the pose class, the gate and the age models.
  const far_train::TrainingCrop crop =
      far_train::crop_face(r.grey.pixels.data(), r.grey.width, r.grey.height, points, shapes, 0, 0);
  out.frontal = crop.frontal;
  out.flipped = crop.flipped;
  const double eyeCentre = (points[0] + points[2] + points[4] + points[6]) / 4;
  out.right_side = points[8] > eyeCentre;
  const far_train::Planes planes = far_train::make_planes(crop.pixels.data());
  const far_train::PlanesView view(planes);
  int sum = 0;
  _FAR_runClassification(getOcclusionFrontalModel(), view.features(), &sum);
  out.occlusion = limited(sum, 500, 5);
  int best = 0;
  for (int k = 0; k < 6; ++k) {
    _FAR_runClassification(getAgeClassifyModels()[k], view.features(), &sum);
    const int score = limited(sum, 500, 5);
    if (k == 0 || score > best) best = score, out.age_band = k;
  }
  const int32_t* v = getAgeTypeValues();
  const double lower = v[3 * out.age_band], upper = v[3 * out.age_band + 1];
  _FAR_runClassification(getAgeRegressModels()[out.age_band], view.features(), &sum);
  out.age = (lower + (std::clamp(sum, -500, 500) + 500) * (upper - lower) / 1000) / 64;
  return out;
}

struct Outcomes {
  Outcome exact, aligned;
};

Outcomes measure(uint64_t n, uint64_t seed, const far_train::MeanShapes& shapes) {
  const far_train::AttributeRender r = far_train::render_attribute_face(facesynth::kFirstHeldOutIdentity, n, seed);
  FA_HANDLE aligner = nullptr;
  if (FaCreateAlignHandle(&aligner) != 0) {
    FaDeleteAlignHandle(&aligner);
    throw std::runtime_error("no alignment handle");
  }
  far_train::Points aligned{};
  try {
    aligned = alignedPoints(r, aligner);
  } catch (...) {
    FaDeleteAlignHandle(&aligner);
    throw;
  }
  FaDeleteAlignHandle(&aligner);
  return {measureWith(r, r.points, shapes, n), measureWith(r, aligned, shapes, n)};
}

struct Figure {
  std::string key;
  int count = 0;
  double value = 0;  // a share in percent, or an error in years
  bool lower_better = false;
};

std::vector<Figure> figures(const std::vector<Outcome>& outcomes) {
  struct Share {
    int count = 0, right = 0;
    void add(bool ok) { ++count, right += ok; }
  };
  Share smileF, smileH, eyes, infant, gender, gated, open, band, poseF, poseH;
  int ages = 0;
  double ageError = 0;
  for (const Outcome& o : outcomes) {
    const far_train::AttributeLabels& l = o.labels;
    const bool frontal = std::abs(l.yaw) <= 15, half = std::abs(l.yaw) >= 30;
    if (frontal && !l.occluded && l.smile >= 0) smileF.add((o.attribute.smile > 0) == (l.smile == 1));
    if (half && !l.occluded && l.smile >= 0) smileH.add((o.attribute.smile > 0) == (l.smile == 1));
    if (frontal && l.eyes_closed >= 0) eyes.add((o.attribute.eyeClose > 0) == (l.eyes_closed == 1));
    if (frontal) infant.add((o.attribute.infant > 0) == l.infant);
    if (frontal) gender.add((o.attribute.gender > 0) == l.gender);
    if (frontal && l.occluded) gated.add(o.occlusion > -11);
    if (frontal && !l.occluded) open.add(o.occlusion <= -11);
    if (frontal) {
      const int32_t* v = getAgeTypeValues();
      band.add(l.age * 64 >= v[3 * o.age_band] && l.age * 64 <= v[3 * o.age_band + 1]);
      ++ages;
      ageError += std::abs(o.age - l.age);
    }
    if (frontal) poseF.add(o.frontal);
    if (std::abs(l.yaw) >= 35) poseH.add(!o.frontal && o.flipped == o.right_side);
  }
  auto pct = [](const Share& s) { return s.count > 0 ? 100.0 * s.right / s.count : 0.0; };
  return {{"smile_frontal_sign", smileF.count, pct(smileF)},
          {"smile_half_profile_sign", smileH.count, pct(smileH)},
          {"eyes_closed_sign", eyes.count, pct(eyes)},
          {"infant_sign", infant.count, pct(infant)},
          {"gender_sign", gender.count, pct(gender)},
          {"occluded_gated", gated.count, pct(gated)},
          {"clear_not_gated", open.count, pct(open)},
          {"age_band", band.count, pct(band)},
          {"age_error_years", ages, ages > 0 ? ageError / ages : 0.0, true},
          {"pose_frontal", poseF.count, pct(poseF)},
          {"pose_half_profile", poseH.count, pct(poseH)}};
}

// A table far_eval printed is about a kilobyte: three heading lines and one
// of under 80 bytes per figure (with a checked run's lines when its whole
// output was kept). A file of 64 times that is no table.
constexpr uint64_t kMaxTableBytes = 64 * 1024;

// The figures of a table far_eval printed, by key; false, with why, when
// the file cannot be read or holds none.
bool readTable(const std::string& path, std::map<std::string, double>* out, std::string* why) {
  std::vector<std::string> lines;
  const platform::InputFormat format{"far_eval table", kMaxTableBytes, platform::EmptyInput::kAllowed};
  if (!platform::read_input_lines(path, format, &lines, why)) return false;
  for (const std::string& line : lines) {
    std::istringstream row(line);
    std::string key;
    int count = 0;
    double value = 0;
    if (row >> key >> count >> value) (*out)[key] = value;
  }
  if (out->empty()) *why = path + ": not a table of far_eval's figures";
  return !out->empty();
}

struct Options {
  int faces = 0, threads = 2;
  uint64_t seed = 0;
  std::string check;
};

// The options into o and the table to check against, before the renders'
// minutes; 0, or the status of a wrong command line.
int parse(int argc, char** argv, Options* o, std::map<std::string, double>* ref) {
  platform::CommandLine options;
  options.number("--faces", 1, far_train::kMaxFaces, &o->faces)
      .number<uint64_t>("--seed", 0, far_train::kMaxSeed, &o->seed)
      .number("--threads", 1, far_train::kMaxThreads, &o->threads)
      .text("--check", &o->check);
  if (const int bad = options.parse(argc, argv)) return bad;
  if (const int bad = options.refuse_more_than(0)) return bad;
  if (!options.given("--faces")) return tool_failure(kExitBadInput, "--faces is needed");
  if (!options.given("--seed")) return tool_failure(kExitBadInput, "--seed is needed");
  std::string why;
  if (!o->check.empty() && !readTable(o->check, ref, &why)) return tool_failure(kExitBadInput, why);
  return 0;
}

int run(int argc, char** argv) {
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  Options o;
  std::map<std::string, double> ref;
  if (const int bad = parse(argc, argv, &o, &ref)) return bad;
  const int faces = o.faces, threads = o.threads;
  const uint64_t seed = o.seed;
  const std::string& check = o.check;
  // The score lines of every face would bury the table; DEVICE_LOG, when
  // set, still collects them.
  setenv("DEVICE_LOG", "/dev/null", 0);
  try {
    far_train::MeanShapes shapes;
    std::copy(MeanShapeFrontal, MeanShapeFrontal + 14, shapes.frontal.begin());
    std::copy(MeanShapeLeftHalfprofile, MeanShapeLeftHalfprofile + 14, shapes.left.begin());
    std::copy(MeanShapeRightHalfprofile, MeanShapeRightHalfprofile + 14, shapes.right.begin());
    std::vector<Outcomes> outcomes(static_cast<size_t>(faces));
    far_train::parallel_for(threads, outcomes.size(),
                            [&](size_t n) { outcomes[n] = measure(n, seed, shapes); });
    std::vector<Outcome> exact, aligned;
    for (const Outcomes& o : outcomes) {
      exact.push_back(o.exact);
      aligned.push_back(o.aligned);
    }
    const std::vector<Figure> table = figures(exact), alignedTable = figures(aligned);
    std::printf("far_eval --faces %d --seed %llu: held-out renders, exact landmarks, then FaFaceAlign's from the "
                "true box and yaw\n",
                faces, static_cast<unsigned long long>(seed));
    std::printf("models sha256 %s\n", far_model::sha256_hex(far_compiled_model_data, far_model::kFileSize).c_str());
    std::printf("%-24s %6s %8s    %6s %8s\n", "measure", "faces", "exact", "faces", "aligned");
    for (size_t k = 0; k < table.size(); ++k) {
      const Figure& f = table[k];
      const Figure& a = alignedTable[k];
      std::printf("%-24s %6d %8.2f%s  %6d %8.2f%s\n", f.key.c_str(), f.count, f.value, f.lower_better ? "  " : " %",
                  a.count, a.value, f.lower_better ? "" : " %");
    }
    if (check.empty()) return 0;
    int worse = 0;
    for (const Figure& f : table) {
      const auto it = ref.find(f.key);
      if (it == ref.end()) {
        std::printf("check: %s is not in %s\n", f.key.c_str(), check.c_str());
        ++worse;
        continue;
      }
      const double margin = 0.10 * it->second;
      const bool bad = f.lower_better ? f.value > it->second + margin : f.value < it->second - margin;
      if (bad) {
        std::printf("check: %s is %.2f, worse than %.2f by more than 10 %%\n", f.key.c_str(), f.value, it->second);
        ++worse;
      }
    }
    std::printf("check: %s\n", worse == 0 ? "every figure holds" : "figures got worse");
    if (worse == 0) return 0;
    std::fflush(stdout);
    return tool_failure(kExitFailed, check + ": " + std::to_string(worse) + " figures do not hold");
  } catch (const std::exception& e) {
    return tool_failure(kExitFailed, e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("far_eval");
  return platform::finish_stdout("far_eval", run(argc, argv));
}
