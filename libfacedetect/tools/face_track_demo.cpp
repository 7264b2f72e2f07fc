// face_track_demo: one rendered sequence through the three face libraries,
// as a camera preview would run them: movie mode finds and keeps the faces,
// the landmark alignment places each face's landmarks, the head pose is
// read from them and the attributes are scored.
//   face_track_demo [--scene S] [--frames N]
// Per frame, one line per reported face: its id and box, FaSolvePose's
// pitch, yaw and roll beside the render's, and the smile, eyes-closed and
// infant scores (-100..100) beside the render's smile, eyes and age, in
// brackets. A face's truth is the rendered face its box overlaps most (IoU
// >= 0.3); a box on no rendered face has no brackets. Exit 0, 1 when a
// library call or the output fails, 2 for bad usage.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfacealign/include/face_align.h"
#include "libfaceattr/include/face_attr.h"
#include "libfacedetect/include/face_detect.h"
#include "platform/command_line.h"
#include "platform/output_file.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;

using platform::kExitFailed;
using platform::tool_failure;

double iou(const FD_FACEINFO& f, const facesynth::FaceLabels& l) {
  const double x0 = std::max<double>(f.x, l.box_x), y0 = std::max<double>(f.y, l.box_y);
  const double x1 = std::min<double>(f.x + f.width, l.box_x + l.box_side);
  const double y1 = std::min<double>(f.y + f.height, l.box_y + l.box_side);
  if (x1 <= x0 || y1 <= y0) return 0;
  const double inter = (x1 - x0) * (y1 - y0);
  return inter / (double(f.width) * f.height + l.box_side * l.box_side - inter);
}

// The rendered face a reported box lies on, or null.
const facesynth::FaceRecord* truthOf(const FD_FACEINFO& f, const facesynth::Rendered& frame) {
  const facesynth::FaceRecord* best = nullptr;
  double bestIou = 0.3;
  for (const auto& rec : frame.faces) {
    const double v = iou(f, rec.labels);
    if (rec.is_face && v >= bestIou) {
      bestIou = v;
      best = &rec;
    }
  }
  return best;
}

struct Libraries {
  FD_DETECTOR detector = nullptr;
  FA_HANDLE aligner = nullptr;
  FAR_RECOGNIZER attributes = nullptr;
  ~Libraries() {
    FdDeleteDetector(&detector);
    FaDeleteAlignHandle(&aligner);
    FarDeleteRecognizerHandle(&attributes);
  }
};

// Pose and attributes of one tracked face; false when a call fails.
bool describe(Libraries& libs, facesynth::GreyImage& grey, const FD_FACEINFO& f, const facesynth::FaceRecord* truth,
              std::string* out) {
  const FA_IMAGE image{grey.pixels.data(), grey.width, grey.height, grey.width};
  const FA_FACEINFO box{f.x, f.y, f.width, f.height, f.yawAngle, f.rollAngle};
  FA_SHAPE shape{};
  FA_POSE pose{};
  if (FaFaceAlign(libs.aligner, &image, &box, &shape) != 0 || FaSolvePose(libs.aligner, &shape, &pose) != 0) return false;
  FAR_FACEINFO seven{};
  for (int i = 0; i < 7; ++i) seven.landmarks[i] = FAR_POINT{shape.points[2 * i], shape.points[2 * i + 1]};
  const FAR_IMAGE attrImage{grey.pixels.data(), grey.width, grey.height, grey.width};
  const FAR_OPTION all{1, 1, 1, 0};
  FAR_ATTRIBUTE a{};
  if (FarRecognize(libs.attributes, &attrImage, &seven, &all, &a) != 0) return false;
  char text[256];
  std::snprintf(text, sizeof text, "  id %d  box %d %d %d  pose %d %d %d", f.id, f.x, f.y, f.width, pose.pitch,
                pose.yaw, pose.roll);
  *out = text;
  if (truth != nullptr) {
    const facesynth::Pose& p = truth->labels.pose;
    std::snprintf(text, sizeof text, " (%.0f %.0f %.0f)", p.pitch + 0.0, p.yaw + 0.0, p.roll + 0.0);
    *out += text;
  }
  std::snprintf(text, sizeof text, "  smile %d eyes %d infant %d", a.smile, a.eyeClose, a.infant);
  *out += text;
  if (truth != nullptr) {
    const facesynth::Expression& e = truth->labels.expression;
    std::snprintf(text, sizeof text, " (smile %.1f, eyes %s, age %.0f)", e.smile,
                  e.eyes_closed >= 0.5 ? "closed" : "open", truth->identity.age);
    *out += text;
  }
  *out += "\n";
  return true;
}

int run(int argc, char** argv) {
  long long scene = 1000011, frames = 16;
  bool help = false;
  platform::CommandLine cl;
  cl.number("--scene", 0LL, 1LL << 40, &scene).number("--frames", 1LL, 1000LL, &frames).flag("--help", &help);
  if (int rc = cl.parse(argc, argv)) return rc;
  if (help) {
    std::fputs("usage: face_track_demo [--scene S] [--frames N]\n", stdout);
    return 0;
  }
  if (int rc = cl.refuse_more_than(0)) return rc;
  Libraries libs;
  FD_OPTION option;
  FdInitOption(&option);
  option.workMode = FD_WORKMODE_MOVIE;
  if (FdCreateDetector(&libs.detector, &option) != 0 || FaCreateAlignHandle(&libs.aligner) != 0 ||
      FarCreateRecognizerHandle(&libs.attributes) != 0) {
    return tool_failure(kExitFailed, "a library handle could not be made");
  }
  facesynth::RenderRequest request;
  request.variation = facesynth::Variation::kMild;
  // Each frame is looked at as it is drawn: a long scene holds one frame.
  int rc = 0;
  facesynth::render_sequence(
      static_cast<uint64_t>(scene), static_cast<int>(frames), kWidth, kHeight, request,
      [&](int n, facesynth::Rendered&& frame) {
        if (n == 0) {
          std::printf("scene %lld: %zu faces, %lld frames of %d x %d, movie mode with the default options\n"
                      "per face: id, box x y side, pose pitch yaw roll (the render's), attribute scores (the "
                      "render's)\n",
                      scene, frame.faces.size(), frames, kWidth, kHeight);
        }
        facesynth::GreyImage grey = facesynth::luma(frame.image);
        FD_IMAGE im{grey.pixels.data(), grey.width, grey.height, grey.width};
        if (FdDetectFace(libs.detector, &im) != 0) {
          rc = tool_failure(kExitFailed, "movie mode failed on frame " + std::to_string(n));
          return false;
        }
        std::printf("frame %d: %d face%s\n", n, FdGetFaceCount(libs.detector),
                    FdGetFaceCount(libs.detector) == 1 ? "" : "s");
        for (int i = 0; i < FdGetFaceCount(libs.detector); ++i) {
          FD_FACEINFO f;
          std::string line;
          if (FdGetFaceInfo(libs.detector, i, &f) != 0 || !describe(libs, grey, f, truthOf(f, frame), &line)) {
            rc = tool_failure(kExitFailed, "a call failed on frame " + std::to_string(n));
            return false;
          }
          std::fputs(line.c_str(), stdout);
        }
        return true;
      });
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("face_track_demo");
  return platform::finish_stdout("face_track_demo", run(argc, argv));
}
