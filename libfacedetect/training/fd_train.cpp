// fd_train: trains view models of the face detector on synthetic renders and
// writes a complete model file; the views it does not train keep the records
// of a base file. The model and the log are written whole or not at all, so
// a failed run leaves the old files as they were. Exit 0, 1 when the training
// or a write fails, 2 for a wrong command line or input file.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "face_common/tests/support/face_image_io.h"
#include "libfacedetect/models/model_file.h"
#include "libfacedetect/src/model_format.h"
#include "libfacedetect/training/cascade_trainer.h"
#include "libfacedetect/training/real_lists.h"
#include "platform/output_file.h"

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

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "fd_train: %s\n", message.c_str());
  std::exit(1);
}

// A wrong command line or input file.
[[noreturn]] void refuse(const std::string& message) {
  std::fprintf(stderr, "fd_train: %s\n", message.c_str());
  std::exit(2);
}

long number(const std::string& flag, const char* text, long lo, long hi) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) {
    refuse(flag + " takes a number from " + std::to_string(lo) + " to " + std::to_string(hi));
  }
  return v;
}

std::set<int> parseViews(const std::string& text) {
  std::set<int> views;
  const size_t dots = text.find("..");
  if (dots != std::string::npos) {
    const int a = static_cast<int>(number("--views", text.substr(0, dots).c_str(), 1, 8));
    const int b = static_cast<int>(number("--views", text.substr(dots + 2).c_str(), 1, 8));
    for (int v = a; v <= b; ++v) views.insert(v);
  } else {
    size_t start = 0;
    while (start <= text.size()) {
      const size_t comma = text.find(',', start);
      const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      views.insert(static_cast<int>(number("--views", part.c_str(), 1, 8)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (views.empty()) refuse("--views names no view");
  return views;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) refuse(path + ": " + std::strerror(errno));
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string imagesDir() {
  const char* d = std::getenv("FACE_IMAGES_DIR");
  return d ? d : "/usr/local/share/face_images";
}

void writeFile(const std::string& path, const void* data, size_t size) {
  if (platform::write_output_file(path, data, size) != 0) fail("cannot write " + path + ": " + std::strerror(errno));
}

// The folder an output goes into, checked before the training's hours
// rather than after them.
void checkFolderOf(const std::string& path) {
  std::string why;
  if (!faceio::output_folder_exists(path, &why)) fail(why);
}

}  // namespace

int main(int argc, char** argv) {
  std::set<int> views;
  fdtrain::TrainOptions o;
  o.heldOutLevels = 4000;
  o.mineChunks = 40000;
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
  std::string command = "fd_train";
  for (int i = 1; i < argc; ++i) command += std::string(" ") + argv[i];
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-photos") {
      photos = false;
      continue;
    }
    if (a == "--measure-only") {
      o.measureOnly = true;
      continue;
    }
    if (a == "--mine-hardest") {
      o.mineHardest = true;
      continue;
    }
    if (i + 1 >= argc) refuse(a + ": a value is needed");
    const char* v = argv[++i];
    if (a == "--views") views = parseViews(v);
    else if (a == "--seed") o.seed = static_cast<uint64_t>(number(a, v, 0, 0x7FFFFFFF));
    else if (a == "--threads") o.threads = static_cast<int>(number(a, v, 1, 64));
    else if (a == "--out") out = v;
    else if (a == "--base") base = v;
    else if (a == "--real-photos") realPhotos = v;
    else if (a == "--real-photo-share") realShare = static_cast<int>(number(a, v, 0, 90));
    else if (a == "--log") logPath = v;
    else if (a == "--stage1") o.stage1 = static_cast<int>(number(a, v, 0, 40));
    else if (a == "--stage2") o.stage2 = static_cast<int>(number(a, v, 0, 1000));
    else if (a == "--positives") o.positives = static_cast<int>(number(a, v, 1, 1000000));
    else if (a == "--negatives") o.negatives = static_cast<int>(number(a, v, 1, 1000000));
    else if (a == "--per-level") o.perChunk = static_cast<int>(number(a, v, 1, 100000));
    else if (a == "--scale") o.scale = static_cast<double>(number(a, v, 1, 1000));
    else if (a == "--trim") o.trim = number(a, v, 0, 500) / 1000.0;
    else if (a == "--budget") {
      int b[3];
      if (std::sscanf(v, "%d,%d,%d", &b[0], &b[1], &b[2]) != 3 || b[0] < 0 || b[1] < 0 || b[2] < 0 ||
          b[0] + b[1] + b[2] > 20) {
        refuse("--budget takes three permilles FIRST,RUNNING,LAST of at most 20 in all");
      }
      for (int j = 0; j < 3; ++j) o.budget[j] = b[j] / 1000.0;
    } else if (a == "--shrink") o.shrink = number(a, v, 1, 100) / 100.0;
    else if (a == "--candidates") o.candidates = static_cast<int>(number(a, v, 1, 100000));
    else if (a == "--pictures") pictures = static_cast<int>(number(a, v, 0, 100000));
    else if (a == "--pictures-with-faces") withFaces = static_cast<int>(number(a, v, 0, 100000));
    else if (a == "--held-out-positives") o.heldOutPositives = static_cast<int>(number(a, v, 0, 1000000));
    else if (a == "--held-out-negatives") o.heldOutNegatives = static_cast<int>(number(a, v, 0, 10000000));
    else if (a == "--held-out-levels") o.heldOutLevels = number(a, v, 0, 100000000);
    else if (a == "--mine-levels") o.mineChunks = number(a, v, 1, 100000000);
    else if (a == "--negative-iou") o.negativeIou = number(a, v, 1, 100) / 100.0;
    else if (a == "--oversized-negative") o.oversizedNegative = number(a, v, 0, 1000) / 100.0;
    else if (a == "--round-face-share") o.roundFaceShare = number(a, v, 0, 100) / 100.0;
    else if (a == "--round-face-from") o.roundFaceFrom = number(a, v, 0, 200) / 100.0;
    else if (a == "--calibration-every") o.calibrationEvery = static_cast<int>(number(a, v, 0, 1000));
    else refuse("unknown option " + a);
  }
  if (views.empty() || out.empty()) refuse("--views and --out are needed");
  checkFolderOf(out);
  if (!logPath.empty()) checkFolderOf(logPath);

  std::vector<uint8_t> file = base.empty() ? fd_model::placeholder() : readFile(base);
  const std::string problem = fd_model::check(file.data(), file.size());
  if (!problem.empty()) refuse(base + ": " + problem);

  std::string log = "command: " + command + "\n";
  log += std::string("renderer key: ") + FACE_SYNTH_SOURCES_KEY + "\n";
  try {
    const auto t0 = std::chrono::steady_clock::now();
    // The list and its photographs first: a bad row fails before the renders.
    std::vector<std::string> realFiles;
    std::vector<fdtrain::Picture> real;
    if (photos) {
      std::ifstream list(realPhotos);
      if (!list) refuse(realPhotos + ": " + std::strerror(errno));
      std::vector<fd_eval::RealPhoto> rows;
      std::string error;
      if (!fd_eval::readRealPhotos(list, realPhotos, &rows, &error)) refuse(error);
      for (const fd_eval::RealPhoto& row : rows) {
        if (!row.heldOut) realFiles.push_back(row.file);
      }
      real = fdtrain::readPhotoPictures(imagesDir(), realFiles);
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
    fail(e.what());
  }
  const std::string after = fd_model::check(file.data(), file.size());
  if (!after.empty()) fail("the trained file fails its check: " + after);
  writeFile(out, file.data(), file.size());
  if (!logPath.empty()) writeFile(logPath, log.data(), log.size());
  return 0;
}
