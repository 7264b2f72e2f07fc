// face_cli: runs the face libraries from a shell through their public calls.
//   face_cli detect IMAGE [--set FIELD=VALUE]... [--ext MINSIZE DIRECTIONS] [--overlay OUT.png]
// prints one line per face, "x y width height yaw roll score id";
//   face_cli track FRAME... [--set FIELD=VALUE]...
// runs movie mode over the frames in order, "frame N: x y width height yaw
// roll score id" per face and frame;
//   face_cli attr IMAGE X0 Y0 ... X6 Y6
// scores the face whose seven landmarks are given, all four attributes, as
// "smile S eyeClose E infant I gender G";
//   face_cli align IMAGE X Y WIDTH YAW ROLL [--points 7]
// places the landmarks of the face in that box (28, or the detector
// library's seven) and prints one "x y" line per landmark, then "score S";
//   face_cli pose X0 Y0 ... X6 Y6
// turns seven landmarks into the head pose, "pitch P yaw Y roll R". All exit
// 0 after a successful call; 1 when a call fails (the library's reports stay
// on standard error or in the Android log, and face_cli names the call on a
// line of its own) or the overlay cannot be written; 2 for bad usage, a
// value the library would refuse or an image that cannot be read. IMAGE is
// a PGM, a PPM or a PNG; colour is taken as its luma Y.
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "face_common/image_io/face_image_io.h"
#include "face_common/tools/tool_args.h"
#include "libfacealign/include/face_align.h"
#include "libfaceattr/include/face_attr.h"
#include "libfacedetect/include/face_detect.h"
#include "platform/command_line.h"
#include "platform/output_file.h"
#include "platform/run_files.h"

namespace {

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

const char kUsage[] =
    "usage: face_cli detect IMAGE [--set FIELD=VALUE]... [--ext MINSIZE DIRECTIONS] [--overlay OUT.png]\n"
    "       face_cli track FRAME... [--set FIELD=VALUE]...\n"
    "       face_cli attr IMAGE X0 Y0 X1 Y1 X2 Y2 X3 Y3 X4 Y4 X5 Y5 X6 Y6\n"
    "       face_cli align IMAGE X Y WIDTH YAW ROLL [--points 7]\n"
    "       face_cli pose X0 Y0 X1 Y1 X2 Y2 X3 Y3 X4 Y4 X5 Y5 X6 Y6\n";

// The points and boxes the alignment and attribute libraries take.
constexpr int kCoordinateMin = -16384, kCoordinateMax = 16383;

struct Grey {
  int width = 0, height = 0;
  std::vector<uint8_t> px;
};

// A library call that failed: its own reports are already out; this line
// names the call for a reader of standard error alone.
int callFailed(const char* call, int rc) {
  return tool_failure(kExitFailed, std::string(call) + " failed with " + std::to_string(rc));
}

// Reads an image as 8-bit grey; false after the line naming it and why. A
// picture larger than any library takes is refused from its header. Colour
// becomes Y = (77 R + 150 G + 29 B + 128) >> 8. A missing or unreadable
// image has always been "PATH: REASON" here.
bool readImage(const std::string& path, Grey* g) {
  faceio::Picture picture;
  std::string why;
  if (!faceio::read_picture(path, &picture, &why)) {
    const std::string plain = path + ": cannot read: ";
    if (why.rfind(plain, 0) == 0) why = path + ": " + why.substr(plain.size());
    tool_failure(kExitBadInput, why);
    return false;
  }
  g->width = picture.width;
  g->height = picture.height;
  g->px.resize(static_cast<size_t>(g->width) * static_cast<size_t>(g->height));
  const size_t c = static_cast<size_t>(picture.channels);
  for (size_t i = 0; i < g->px.size(); ++i) {
    const uint8_t* p = &picture.pixels[c * i];
    g->px[i] = c < 3 ? p[0] : static_cast<uint8_t>((77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8);
  }
  return true;
}

// An image for the detector: read, and of a size its image check takes, so
// that a picture it would refuse is named here on one line.
bool readFrame(const std::string& path, Grey* g) {
  if (!readImage(path, g)) return false;
  if (g->width >= 64 && g->height >= 64 && g->width <= 8192 && g->height <= 8192) return true;
  tool_failure(kExitBadInput, path + ": " + std::to_string(g->width) + " x " + std::to_string(g->height) +
                                  " pixels; the detector takes 64 to 8192 a side");
  return false;
}

// The picture with each face's box drawn white, as a grey PNG.
std::string overlayPng(Grey g, const std::vector<FD_FACEINFO>& faces) {
  auto put = [&g](int x, int y) {
    if (x >= 0 && y >= 0 && x < g.width && y < g.height) g.px[static_cast<size_t>(y) * static_cast<size_t>(g.width) + static_cast<size_t>(x)] = 255;
  };
  for (const FD_FACEINFO& f : faces) {
    for (int i = 0; i < f.width; ++i) put(f.x + i, f.y), put(f.x + i, f.y + f.height - 1);
    for (int i = 0; i < f.height; ++i) put(f.x, f.y + i), put(f.x + f.width - 1, f.y + i);
  }
  return faceio::encode_png({g.width, g.height, 1, std::move(g.px)});
}

// The FD_OPTION fields in record order, with the values the detector's
// option check accepts, so that a bad value is named here before the call.
struct OptionField {
  const char* name;
  int lo, hi;
};
const OptionField kOptionFields[19] = {
    {"workMode", 0, 1},         {"threadNum", 1, 4},         {"maxFaceNum", 1, 1024},
    {"minFaceSize", 20, 8192},  {"maxFaceSize", 20, 8192},   {"directions", 1, 15},
    {"angleFrontal", 0, 2},     {"angleHalfProfile", 0, 2},  {"angleFullProfile", 0, 2},
    {"detectDensity", 3, 9},    {"scoreThreshold", 0, 1000}, {"detectInterval", 0, 50},
    {"trackDensity", 3, 10},    {"lostRetryCount", 0, 10},   {"lostHoldCount", 0, 10},
    {"holdPositionRate", 0, 20}, {"holdSizeRate", 0, 30},    {"swapFaceRate", 0, 300},
    {"guessFaceDirection", 0, 1}};

// "FIELD=VALUE" into the option record; an empty text, or why not.
std::string setOption(const std::string& kv, FD_OPTION* option) {
  const size_t eq = kv.find('=');
  for (int k = 0; k < 19 && eq != std::string::npos; ++k) {
    const OptionField& f = kOptionFields[k];
    if (kv.compare(0, eq, f.name) != 0 || std::strlen(f.name) != eq) continue;
    std::string why;
    platform::parse_number<int32_t>(std::string("--set ") + f.name, kv.substr(eq + 1), f.lo, f.hi,
                                    &(&option->workMode)[k], &why);
    return why;
  }
  return "--set takes FIELD=VALUE with an FD_OPTION field: " + kv;
}

// The options after every --set, or why the detector would refuse them: the
// checks between two fields.
std::string setOptions(const std::vector<std::string>& sets, FD_OPTION* option) {
  for (const std::string& kv : sets) {
    const std::string why = setOption(kv, option);
    if (!why.empty()) return why;
  }
  if (option->minFaceSize > option->maxFaceSize) {
    return "--set minFaceSize " + std::to_string(option->minFaceSize) + " is larger than maxFaceSize " +
           std::to_string(option->maxFaceSize);
  }
  if (option->lostHoldCount > option->lostRetryCount) {
    return "--set lostHoldCount " + std::to_string(option->lostHoldCount) + " is larger than lostRetryCount " +
           std::to_string(option->lostRetryCount);
  }
  return "";
}

// --ext MINSIZE DIRECTIONS: the smallest face the option check would take,
// and a set of directions that searches at least one.
struct Ext {
  bool given = false;
  int minSize = 0, directions = 0;
};

int parseExt(std::vector<std::string>* args, Ext* ext) {
  std::vector<facetool::Pair> pairs;
  if (int rc = facetool::take_pairs(args, "--ext", "MINSIZE and DIRECTIONS", &pairs)) return rc;
  if (pairs.empty()) return 0;
  std::string why;
  ext->given = true;
  if (!platform::parse_number("--ext MINSIZE", pairs.back().first, 20, 8192, &ext->minSize, &why) ||
      !platform::parse_number("--ext DIRECTIONS", pairs.back().second, 1, FD_DIRECTION_ALL, &ext->directions, &why)) {
    return tool_failure(kExitBadInput, why);
  }
  return 0;
}

void printFace(FILE* lines, const FD_FACEINFO& f) {
  std::fprintf(lines, "%d %d %d %d %d %d %d %d\n", f.x, f.y, f.width, f.height, f.yawAngle, f.rollAngle, f.score,
               f.id);
}

int detect(std::vector<std::string> args) {
  Ext ext;
  if (int rc = parseExt(&args, &ext)) return rc;
  std::vector<std::string> sets;
  std::string overlay;
  platform::CommandLine cl;
  cl.texts("--set", &sets).text("--overlay", &overlay);
  if (int rc = cl.parse(args)) return rc;
  if (cl.positional().size() != 1) return tool_failure(kExitBadInput, "detect needs one IMAGE");
  FD_OPTION option;
  FdInitOption(&option);
  const std::string why = setOptions(sets, &option);
  if (!why.empty()) return tool_failure(kExitBadInput, why);
  // The overlay is never written over the image it shows.
  platform::RunFiles run;
  run.input(cl.positional()[0], "image");
  const size_t overlayOut = overlay.empty() ? 0 : run.output(overlay, "overlay");
  if (int rc = run.check()) return rc;
  Grey g;
  if (!readFrame(cl.positional()[0], &g)) return kExitBadInput;
  FD_DETECTOR h = nullptr;
  if (int rc = FdCreateDetector(&h, &option)) return callFailed("FdCreateDetector", rc);
  FD_IMAGE im{g.px.data(), g.width, g.height, g.width};
  const int rc = ext.given ? FdDetectFaceExt(h, &im, ext.minSize, ext.directions) : FdDetectFace(h, &im);
  std::vector<FD_FACEINFO> faces;
  for (int i = 0; rc == 0 && i < FdGetFaceCount(h); ++i) {
    FD_FACEINFO f;
    if (FdGetFaceInfo(h, i, &f) != 0) break;
    faces.push_back(f);
    printFace(run.lines(), f);
  }
  FdDeleteDetector(&h);
  if (rc != 0) return callFailed(ext.given ? "FdDetectFaceExt" : "FdDetectFace", rc);
  if (overlay.empty()) return 0;
  if (int status = run.write(overlayOut, overlayPng(std::move(g), faces))) return status;
  return run.finish();
}

// Movie mode over the frames in order, one line per face and frame.
int track(const std::vector<std::string>& args) {
  std::vector<std::string> sets;
  platform::CommandLine cl;
  cl.texts("--set", &sets);
  if (int rc = cl.parse(args)) return rc;
  const std::vector<std::string>& frames = cl.positional();
  if (frames.empty()) return tool_failure(kExitBadInput, "track needs at least one FRAME");
  FD_OPTION option;
  FdInitOption(&option);
  option.workMode = FD_WORKMODE_MOVIE;
  const std::string why = setOptions(sets, &option);
  if (!why.empty()) return tool_failure(kExitBadInput, why);
  std::vector<Grey> images(frames.size());
  for (size_t n = 0; n < frames.size(); ++n) {
    if (!readFrame(frames[n], &images[n])) return kExitBadInput;
  }
  FD_DETECTOR h = nullptr;
  if (int rc = FdCreateDetector(&h, &option)) return callFailed("FdCreateDetector", rc);
  int rc = 0;
  for (size_t n = 0; rc == 0 && n < images.size(); ++n) {
    FD_IMAGE im{images[n].px.data(), images[n].width, images[n].height, images[n].width};
    rc = FdDetectFace(h, &im);
    FD_FACEINFO f;
    for (int i = 0; rc == 0 && i < FdGetFaceCount(h) && FdGetFaceInfo(h, i, &f) == 0; ++i) {
      std::printf("frame %zu: ", n);
      printFace(stdout, f);
    }
  }
  FdDeleteDetector(&h);
  return rc == 0 ? 0 : callFailed("FdDetectFace", rc);
}

// The seven landmarks "X0 Y0 ... X6 Y6" of args from index first on, each
// within what the libraries take.
bool parseLandmarks(const std::vector<std::string>& args, size_t first, int32_t out[14], std::string* why) {
  for (int i = 0; i < 14; ++i) {
    const std::string what = std::string(i % 2 ? "Y" : "X") + std::to_string(i / 2);
    if (!platform::parse_number<int32_t>(what, args[first + static_cast<size_t>(i)], kCoordinateMin, kCoordinateMax,
                                         &out[i], why)) {
      *why = "landmark " + std::to_string(i / 2) + " is not two whole numbers: " + *why;
      return false;
    }
  }
  return true;
}

// A command of positional arguments only: any option is unknown.
int positionalOnly(const std::vector<std::string>& args, std::vector<std::string>* out) {
  platform::CommandLine cl;
  if (int rc = cl.parse(args)) return rc;
  *out = cl.positional();
  return 0;
}

int pose(const std::vector<std::string>& args) {
  std::vector<std::string> values;
  if (int rc = positionalOnly(args, &values)) return rc;
  if (values.size() != 14) return tool_failure(kExitBadInput, "pose needs the seven landmarks as X Y pairs");
  FA_SHAPE shape{};
  std::string why;
  if (!parseLandmarks(values, 0, shape.points, &why)) return tool_failure(kExitBadInput, why);
  FA_HANDLE h = nullptr;
  if (int rc = FaCreateAlignHandle(&h)) {
    FaDeleteAlignHandle(&h);
    return callFailed("FaCreateAlignHandle", rc);
  }
  FA_POSE p{};
  const int rc = FaSolvePose(h, &shape, &p);
  FaDeleteAlignHandle(&h);
  if (rc != 0) return callFailed("FaSolvePose", rc);
  std::printf("pitch %d yaw %d roll %d\n", p.pitch, p.yaw, p.roll);
  return 0;
}

int attr(const std::vector<std::string>& args) {
  std::vector<std::string> values;
  if (int rc = positionalOnly(args, &values)) return rc;
  if (values.size() != 15) return tool_failure(kExitBadInput, "attr needs an IMAGE and the seven landmarks as X Y pairs");
  FAR_FACEINFO face;
  int32_t points[14];
  std::string why;
  if (!parseLandmarks(values, 1, points, &why)) return tool_failure(kExitBadInput, why);
  for (int i = 0; i < 7; ++i) face.landmarks[i] = FAR_POINT{points[2 * i], points[2 * i + 1]};
  Grey g;
  if (!readImage(values[0], &g)) return kExitBadInput;
  FAR_RECOGNIZER h = nullptr;
  if (int rc = FarCreateRecognizerHandle(&h)) return callFailed("FarCreateRecognizerHandle", rc);
  const FAR_IMAGE im{g.px.data(), g.width, g.height, g.width};
  const FAR_OPTION option{1, 1, 1, 1};
  FAR_ATTRIBUTE a{};
  const int rc = FarRecognize(h, &im, &face, &option, &a);
  FarDeleteRecognizerHandle(&h);
  if (rc != 0) return callFailed("FarRecognize", rc);
  std::printf("smile %d eyeClose %d infant %d gender %d\n", a.smile, a.eyeClose, a.infant, a.gender);
  return 0;
}

// The box of align: where it lies is the library's to judge; its width,
// yaw and roll are those of a face the detector reports.
bool parseBox(const std::vector<std::string>& v, FA_FACEINFO* face, std::string* why) {
  int x = 0, y = 0, width = 0, yaw = 0, roll = 0;
  if (!platform::parse_number("X", v[1], INT_MIN, INT_MAX, &x, why) ||
      !platform::parse_number("Y", v[2], INT_MIN, INT_MAX, &y, why) ||
      !platform::parse_number("WIDTH", v[3], 1, kCoordinateMax, &width, why) ||
      !platform::parse_number("YAW", v[4], -90, 90, &yaw, why) ||
      !platform::parse_number("ROLL", v[5], -179, 180, &roll, why)) {
    return false;
  }
  *face = FA_FACEINFO{x, y, width, width, yaw, roll};
  return true;
}

int align(const std::vector<std::string>& args) {
  std::string points = "28";
  platform::CommandLine cl;
  cl.choice("--points", {"7"}, &points);
  if (int rc = cl.parse(args)) return rc;
  const std::vector<std::string>& v = cl.positional();
  if (v.size() != 6) return tool_failure(kExitBadInput, "align needs an IMAGE, X Y WIDTH YAW ROLL and at most --points 7");
  FA_FACEINFO face{};
  std::string why;
  if (!parseBox(v, &face, &why)) return tool_failure(kExitBadInput, why);
  Grey g;
  if (!readImage(v[0], &g)) return kExitBadInput;
  const FA_IMAGE im{g.px.data(), g.width, g.height, g.width};
  FA_HANDLE h = nullptr;
  std::vector<int32_t> out;
  int score = 0, rc = 0;
  if (points == "7") {
    FA_SHAPE7 shape{};
    rc = FA_FaCreateAlignHandle(&h);
    if (rc == 0) rc = FA_FaFaceAlign(h, &im, &face, &shape);
    FA_FaDeleteAlignHandle(&h);
    out.assign(shape.points, shape.points + 14);
    score = shape.score;
  } else {
    FA_SHAPE shape{};
    rc = FaCreateAlignHandle(&h);
    if (rc == 0) rc = FaFaceAlign(h, &im, &face, &shape);
    FaDeleteAlignHandle(&h);
    out.assign(shape.points, shape.points + 56);
    score = shape.score;
  }
  if (rc != 0) return tool_failure(kExitFailed, "alignment failed with " + std::to_string(rc));
  for (size_t i = 0; i < out.size(); i += 2) std::printf("%d %d\n", out[i], out[i + 1]);
  std::printf("score %d\n", score);
  return 0;
}

int run(int argc, char** argv) {
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  const std::string cmd = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "detect") return detect(args);
  if (cmd == "track") return track(args);
  if (cmd == "attr") return attr(args);
  if (cmd == "align") return align(args);
  if (cmd == "pose") return pose(args);
  return tool_failure(kExitBadInput, "unknown command " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("face_cli");
  return platform::finish_stdout("face_cli", run(argc, argv));
}
