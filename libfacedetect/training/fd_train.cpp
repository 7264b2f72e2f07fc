// fd_train: trains view models of the face detector on synthetic renders and
// writes a complete model file; the views it does not train keep the records
// of a base file. The model and the log are written whole or not at all, so
// a failed run leaves the old files as they were. Exit 0, 1 when the training
// or a write fails, 2 for a wrong command line or input file.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfacedetect/models/model_file.h"
#include "libfacedetect/src/model_format.h"
#include "libfacedetect/training/cascade_trainer.h"
#include "libfacedetect/training/real_lists.h"
#include "platform/command_line.h"
#include "platform/run_files.h"

namespace {

const char kUsage[] =
    "usage: fd_train --views A..B|A,B,.. --seed S --threads T --out FILE [--base FILE] [--log FILE]\n"
    "         [--stage1 N] [--stage2 N] [--positives N] [--negatives N] [--candidates N]\n"
    "         [--pictures N] [--pictures-with-faces N] [--no-photos] [--real-photos LIST] [--real-photo-share PERCENT]\n"
    "         [--held-out-positives N]\n"
    "         [--held-out-negatives N] [--held-out-levels N] [--mine-levels N] [--calibration-every N]\n"
    "         [--negative-iou PERCENT] [--oversized-negative PERCENT] [--round-face-share PERCENT]\n"
    "         [--round-face-from PERCENT]\n"
    "         [--shrink PERCENT] [--scale N] [--trim PERMILLE] [--budget P,P,P] [--per-level N]\n"
    "         [--mine-hardest] [--measure-only]\n";

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_exit;

// The most second-stage learners any view has: --stage2 above it trains no
// more than the view's full count.
int mostStage2() {
  int most = 0;
  for (const fd::ViewLayout& v : fd::kViewLayouts) most = std::max(most, static_cast<int>(v.stage2Count));
  return most;
}

// "A..B" or "A,B,..": views 1 to 8; an empty text, or why not.
std::string parseViews(const std::string& text, std::set<int>* views) {
  const std::string why = "is not a view 1 to 8, A..B or A,B,..";
  std::vector<std::string> parts;
  const size_t dots = text.find("..");
  if (dots != std::string::npos) {
    parts = {text.substr(0, dots), text.substr(dots + 2)};
  } else {
    for (size_t start = 0;;) {
      const size_t comma = text.find(',', start);
      parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  std::vector<int> numbers;
  for (const std::string& part : parts) {
    int v = 0;
    std::string ignored;
    if (!platform::parse_number("", part, 1, fd::kViewCount, &v, &ignored)) return why;
    numbers.push_back(v);
  }
  views->clear();
  if (dots != std::string::npos) {
    for (int v = numbers[0]; v <= numbers[1]; ++v) views->insert(v);
  } else {
    views->insert(numbers.begin(), numbers.end());
  }
  return views->empty() ? why : "";
}

// "FIRST,RUNNING,LAST": permilles of the positives the bounds may lose.
std::string parseBudget(const std::string& text, double budget[3]) {
  const std::string why = "is not three permilles FIRST,RUNNING,LAST of at most 20 in all";
  int b[3] = {};
  size_t start = 0;
  for (int j = 0; j < 3; ++j) {
    const size_t comma = j < 2 ? text.find(',', start) : std::string::npos;
    if (j < 2 && comma == std::string::npos) return why;
    const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::string ignored;
    if (!platform::parse_number("", part, 0, 20, &b[j], &ignored)) return why;
    start = comma + 1;
  }
  if (b[0] + b[1] + b[2] > 20) return why;
  for (int j = 0; j < 3; ++j) budget[j] = b[j] / 1000.0;
  return "";
}

// What the command line sets beyond the trainer's own options, and the
// trainer's shares as the user types them (percent, permille).
struct Settings {
  std::set<int> views;
  std::string out, base, logPath;
  // Negatives come from thousands of pictures: from a few hundred the models
  // learned those pictures' hard windows and accepted several times more of
  // new ones; half show faces, whose bodies, hair and near misses are the
  // background the scan meets most often.
  int pictures = 1600, withFaces = 1600;
  bool photos = true;
  // Real scenes are what the detector meets, so the training part of the
  // face-free photographs is mined for negatives too; their held-out part is
  // kept for the evaluation.
  std::string realPhotos = FD_TRAIN_REAL_PHOTOS;
  // The share of the pictures' draws for mined levels that falls on them
  // (0: each counts as one picture, a small share of thousands of renders).
  int realShare = 0;
  int scale = 24, trim = 0, shrink = 100, negativeIou = 30, oversized = 0, roundShare = 0, roundFrom = 0;
};

void declareOptions(platform::CommandLine* cl, Settings* s, fdtrain::TrainOptions* o) {
  cl->custom("--views", [s](const std::string& v) { return parseViews(v, &s->views); })
      .number("--seed", uint64_t{0}, uint64_t{0x7FFFFFFF}, &o->seed)
      .number("--threads", 1, 64, &o->threads)
      .text("--out", &s->out)
      .text("--base", &s->base)
      .text("--real-photos", &s->realPhotos)
      // 100 would leave the renders no draw.
      .number("--real-photo-share", 0, 90, &s->realShare)
      .text("--log", &s->logPath)
      .number("--stage1", 0, 40, &o->stage1)
      .number("--stage2", 0, mostStage2(), &o->stage2)
      .number("--positives", 1, 1000000, &o->positives)
      .number("--negatives", 1, 1000000, &o->negatives)
      .number("--per-level", 1, 100000, &o->perChunk)
      .number("--scale", 1, 1000, &s->scale)
      // A share of the boosting weight below the whole: the comparisons are
      // chosen on the samples that carry the rest, at least one of them.
      .number("--trim", 0, 999, &s->trim)
      .custom("--budget", [o](const std::string& v) { return parseBudget(v, o->budget); })
      .number("--shrink", 1, 100, &s->shrink)
      .number("--candidates", 1, 100000, &o->candidates)
      .number("--pictures", 0, 100000, &s->pictures)
      .number("--pictures-with-faces", 0, 100000, &s->withFaces)
      .number("--held-out-positives", 0, 1000000, &o->heldOutPositives)
      .number("--held-out-negatives", 0, 10000000, &o->heldOutNegatives)
      .number("--held-out-levels", 0L, 100000000L, &o->heldOutLevels)
      .number("--mine-levels", 1L, 100000000L, &o->mineChunks)
      .number("--negative-iou", 1, 100, &s->negativeIou)
      .number("--oversized-negative", 0, 1000, &s->oversized)
      .number("--round-face-share", 0, 100, &s->roundShare)
      .number("--round-face-from", 0, 200, &s->roundFrom)
      .number("--calibration-every", 0, 1000, &o->calibrationEvery)
      .flag("--no-photos", [s] { s->photos = false; })
      .flag("--measure-only", &o->measureOnly)
      .flag("--mine-hardest", &o->mineHardest);
}

// The shares typed as percents and permilles, into the trainer's options.
void applyShares(const platform::CommandLine& cl, const Settings& s, fdtrain::TrainOptions* o) {
  const std::pair<const char*, std::pair<double*, double>> shares[] = {
      {"--scale", {&o->scale, s.scale}},
      {"--trim", {&o->trim, s.trim / 1000.0}},
      {"--shrink", {&o->shrink, s.shrink / 100.0}},
      {"--negative-iou", {&o->negativeIou, s.negativeIou / 100.0}},
      {"--oversized-negative", {&o->oversizedNegative, s.oversized / 100.0}},
      {"--round-face-share", {&o->roundFaceShare, s.roundShare / 100.0}},
      {"--round-face-from", {&o->roundFaceFrom, s.roundFrom / 100.0}}};
  for (const auto& [name, share] : shares) {
    if (cl.given(name)) *share.first = share.second;
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fd_train");
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  fdtrain::TrainOptions o;
  o.heldOutLevels = 4000;
  o.mineChunks = 40000;
  Settings settings;
  platform::CommandLine cl;
  declareOptions(&cl, &settings, &o);
  if (int rc = cl.parse(argc, argv)) return rc;
  if (int rc = cl.refuse_more_than(0)) return rc;
  applyShares(cl, settings, &o);
  std::string command = "fd_train";
  for (int i = 1; i < argc; ++i) command += std::string(" ") + argv[i];
  const std::set<int>& views = settings.views;
  const std::string &out = settings.out, &base = settings.base, &logPath = settings.logPath;
  const std::string& realPhotos = settings.realPhotos;
  const int pictures = settings.pictures, withFaces = settings.withFaces, realShare = settings.realShare;
  const bool photos = settings.photos;
  if (views.empty() || out.empty()) return platform::tool_failure(kExitBadInput, "--views and --out are needed");

  // Every file of the run, named before it: a base model may be trained
  // into itself, but neither it nor the model may become the log.
  platform::RunFiles run;
  if (!base.empty()) run.input(base, fd_model::kModelFile.name);
  if (photos) run.input(realPhotos, fd_eval::kRealPhotosList.name);
  const size_t modelOut = run.output(out, fd_model::kModelFile.name, fd_model::kModelFile.max_bytes);
  const size_t logOut = logPath.empty() ? 0 : run.output(logPath, "training log");
  if (int rc = run.check()) return rc;

  std::vector<uint8_t> file = fd_model::placeholder();
  if (!base.empty()) {
    const std::string why = fd_model::readFile(base, &file);
    if (!why.empty()) return platform::tool_failure(kExitBadInput, why);
  }
  // The list first: a bad row fails before the renders.
  std::vector<std::string> realFiles;
  if (photos) {
    std::vector<fd_eval::RealPhoto> rows;
    std::string error;
    if (!fd_eval::readRealPhotosFile(realPhotos, &rows, &error)) return platform::tool_failure(kExitBadInput, error);
    for (const fd_eval::RealPhoto& row : rows) {
      if (!row.heldOut) realFiles.push_back(row.file);
    }
  }
  // The outputs' temporaries now, the model's size claimed: a folder that
  // cannot be written or a full disk ends the run here, not after hours of
  // training.
  if (int rc = run.start()) return rc;

  // The log's lines go to standard error as they are made; the log file is
  // written with the model at the end, both or neither.
  std::string log = "command: " + command + "\n";
  log += std::string("renderer key: ") + FACE_SYNTH_SOURCES_KEY + "\n";
  try {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<fdtrain::Picture> real;
    if (photos) {
      try {
        real = fdtrain::readPhotoPictures(facesynth::images_dir(), realFiles);
      } catch (const std::exception& e) {
        tool_exit(kExitBadInput, e.what());
      }
    }
    std::vector<fdtrain::Picture> negatives =
        fdtrain::makeNegativePictures(o.seed, false, pictures, withFaces, photos, o.threads);
    if (realShare > 0 && !real.empty()) {
      // w real photographs of weight k against r pictures of weight 1:
      // k w / (k w + r) = share.
      const double others = static_cast<double>(negatives.size());
      const int weight = std::max(1, static_cast<int>(std::lround(realShare * others / (100.0 - realShare) /
                                                                  static_cast<double>(real.size()))));
      for (fdtrain::Picture& p : real) p.weight = weight;
    }
    for (fdtrain::Picture& p : real) negatives.push_back(std::move(p));
    // Mining draws its levels from these pictures.
    if (negatives.empty()) {
      tool_exit(kExitBadInput, "no picture to mine negatives from: --pictures and --pictures-with-faces are 0 "
                               "and no photograph is read");
    }
    const std::vector<fdtrain::Picture> heldOut =
        fdtrain::makeNegativePictures(o.seed, true, pictures / 4 + 1, withFaces / 4 + 1, false, o.threads);
    log += "negative pictures: " + std::to_string(negatives.size()) + " for training (" + std::to_string(pictures) +
           " face-free renders, " + std::to_string(withFaces) + " renders with faces" +
           (photos ? ", the face-free photographs, " + std::to_string(realFiles.size()) +
                         " real photographs of the training part" +
                         (realShare > 0 ? " (" + std::to_string(realShare) + " percent of the pictures' draws)" : "")
                   : "") + "), " + std::to_string(heldOut.size()) +
           " held-out renders\n";
    std::fprintf(stderr, "%s", log.c_str());
    const double pictureSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string times = "time: pictures " + std::to_string(static_cast<int>(pictureSeconds)) + " s\n";
    std::fputs(times.c_str(), stderr);
    for (int view : views) {
      const auto start = std::chrono::steady_clock::now();
      o.view = view;
      std::string viewLog;
      fdtrain::trainView(o, negatives, heldOut, &file, &viewLog, nullptr);
      log += viewLog;
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const std::string line = "time: view " + std::to_string(view) + " " + std::to_string(static_cast<int>(seconds)) + " s\n";
      times += line;
      std::fprintf(stderr, "%s%s", viewLog.substr(viewLog.rfind("view ", viewLog.rfind("held out"))).c_str(),
                   line.c_str());
    }
    log += times;
  } catch (const std::exception& e) {
    tool_exit(kExitFailed, e.what());
  }
  const std::string after = fd_model::check(file.data(), file.size());
  if (!after.empty()) tool_exit(kExitFailed, "the trained file fails its check: " + after);
  if (int rc = run.write(modelOut, file.data(), file.size())) return rc;
  if (!logPath.empty()) {
    if (int rc = run.write(logOut, log)) return rc;
  }
  return run.finish();
}
