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
// 0 after a successful call, 1 when a call fails (the library's reports stay
// on standard error or in the Android log) or the overlay cannot be written,
// and 2 for bad usage or an image that cannot be read. IMAGE is a PGM or a
// PNG; colour is taken as its luma Y.
#include <png.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libfacealign/include/face_align.h"
#include "libfaceattr/include/face_attr.h"
#include "libfacedetect/include/face_detect.h"
#include "platform/output_file.h"

namespace {

const char kUsage[] =
    "usage: face_cli detect IMAGE [--set FIELD=VALUE]... [--ext MINSIZE DIRECTIONS] [--overlay OUT.png]\n"
    "       face_cli track FRAME... [--set FIELD=VALUE]...\n"
    "       face_cli attr IMAGE X0 Y0 X1 Y1 X2 Y2 X3 Y3 X4 Y4 X5 Y5 X6 Y6\n"
    "       face_cli align IMAGE X Y WIDTH YAW ROLL [--points 7]\n"
    "       face_cli pose X0 Y0 X1 Y1 X2 Y2 X3 Y3 X4 Y4 X5 Y5 X6 Y6\n";

// A wrong command line: one line saying what is wrong.
int usage(const std::string& why) {
  std::fprintf(stderr, "face_cli: %s\n", why.c_str());
  return 2;
}

// An image that cannot be read is a wrong input, like a wrong argument.
int unreadable(const std::string& path, const std::string& why) {
  std::fprintf(stderr, "face_cli: %s: %s\n", path.c_str(), why.c_str());
  return 2;
}

struct Grey {
  int width = 0, height = 0;
  std::vector<uint8_t> px;
};

bool parseInt(const std::string& s, int* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// Binary PGM of 8 bits: "P5", width, height, maxval 255, comments allowed.
bool readPgm(const std::string& bytes, Grey* g, std::string* why) {
  size_t at = 2;
  int fields[3];
  for (int& f : fields) {
    for (;;) {
      while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
      if (at < bytes.size() && bytes[at] == '#') {
        while (at < bytes.size() && bytes[at] != '\n') ++at;
        continue;
      }
      break;
    }
    const size_t start = at;
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && at - start < 9) ++at;
    if (at == start || !parseInt(bytes.substr(start, at - start), &f)) {
      *why = "bad PGM header";
      return false;
    }
  }
  if (at >= bytes.size() || !std::isspace(static_cast<unsigned char>(bytes[at])) || fields[2] != 255 ||
      fields[0] <= 0 || fields[1] <= 0 || fields[0] > 65536 || fields[1] > 65536) {
    *why = "only 8-bit binary PGM (maxval 255) of at most 65536 pixels a side is read";
    return false;
  }
  ++at;
  const size_t n = static_cast<size_t>(fields[0]) * static_cast<size_t>(fields[1]);
  if (bytes.size() - at < n) {
    *why = "PGM shorter than its header says";
    return false;
  }
  g->width = fields[0];
  g->height = fields[1];
  g->px.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
  return true;
}

// Any PNG, as 8-bit grey: colour becomes Y = (77 R + 150 G + 29 B + 128) >> 8.
bool readPng(const std::string& path, Grey* g, std::string* why) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    *why = image.message;
    return false;
  }
  // Beyond what any library takes, and too large to hold.
  if (image.width > 65536 || image.height > 65536) {
    *why = "larger than 65536 pixels in a dimension";
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) == 0) {
    *why = image.message;
    png_image_free(&image);
    return false;
  }
  g->width = static_cast<int>(image.width);
  g->height = static_cast<int>(image.height);
  g->px.resize(static_cast<size_t>(g->width) * static_cast<size_t>(g->height));
  for (size_t i = 0; i < g->px.size(); ++i) {
    g->px[i] = static_cast<uint8_t>((77 * rgb[3 * i] + 150 * rgb[3 * i + 1] + 29 * rgb[3 * i + 2] + 128) >> 8);
  }
  return true;
}

bool readImage(const std::string& path, Grey* g, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = std::strerror(errno);
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) {
    *why = "the file is empty";
    return false;
  }
  if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == '5') return readPgm(bytes, g, why);
  if (bytes.size() >= 8 && static_cast<unsigned char>(bytes[0]) == 0x89 && bytes.compare(1, 3, "PNG") == 0) {
    return readPng(path, g, why);
  }
  *why = "neither PGM (P5) nor PNG";
  return false;
}

// The picture with each face's box drawn white, as a grey PNG.
bool writeOverlay(const std::string& path, Grey g, const std::vector<FD_FACEINFO>& faces) {
  auto put = [&g](int x, int y) {
    if (x >= 0 && y >= 0 && x < g.width && y < g.height) g.px[static_cast<size_t>(y) * static_cast<size_t>(g.width) + static_cast<size_t>(x)] = 255;
  };
  for (const FD_FACEINFO& f : faces) {
    for (int i = 0; i < f.width; ++i) put(f.x + i, f.y), put(f.x + i, f.y + f.height - 1);
    for (int i = 0; i < f.height; ++i) put(f.x, f.y + i), put(f.x + f.width - 1, f.y + i);
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(g.width);
  image.height = static_cast<png_uint_32>(g.height);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  errno = EIO;
  if (png_image_write_get_memory_size(image, size, 0, g.px.data(), 0, nullptr) == 0) return false;
  std::vector<uint8_t> file(size);
  if (png_image_write_to_memory(&image, file.data(), &size, 0, g.px.data(), 0, nullptr) == 0) return false;
  return platform::write_output_file(path, file.data(), size) == 0;
}

const char* const kOptionFields[19] = {
    "workMode",         "threadNum",        "maxFaceNum",    "minFaceSize",    "maxFaceSize",
    "directions",       "angleFrontal",     "angleHalfProfile", "angleFullProfile", "detectDensity",
    "scoreThreshold",   "detectInterval",   "trackDensity",  "lostRetryCount", "lostHoldCount",
    "holdPositionRate", "holdSizeRate",     "swapFaceRate",  "guessFaceDirection"};

// "FIELD=VALUE" into the option record; an empty text, or why not.
std::string setOption(const std::string& kv, FD_OPTION* option) {
  const size_t eq = kv.find('=');
  int field = -1;
  for (int k = 0; k < 19 && eq != std::string::npos; ++k) {
    if (kv.compare(0, eq, kOptionFields[k]) == 0 && std::strlen(kOptionFields[k]) == eq) field = k;
  }
  int value = 0;
  if (field < 0) return "--set takes FIELD=VALUE with an FD_OPTION field: " + kv;
  if (!parseInt(kv.substr(eq + 1), &value)) return "not a whole number: " + kv;
  (&option->workMode)[field] = value;
  return "";
}

int detect(const std::vector<std::string>& args) {
  if (args.empty()) return usage("detect needs an IMAGE");
  const std::string imagePath = args[0];
  FD_OPTION option;
  FdInitOption(&option);
  bool ext = false;
  int extMin = 0, extDirections = 0;
  std::string overlay;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--set" && i + 1 < args.size()) {
      const std::string why = setOption(args[++i], &option);
      if (!why.empty()) return usage(why);
    } else if (a == "--ext" && i + 2 < args.size()) {
      if (!parseInt(args[i + 1], &extMin) || !parseInt(args[i + 2], &extDirections)) {
        return usage("--ext takes MINSIZE DIRECTIONS as whole numbers");
      }
      ext = true;
      i += 2;
    } else if (a == "--overlay" && i + 1 < args.size()) {
      overlay = args[++i];
    } else {
      return usage("unknown or incomplete option " + a);
    }
  }
  Grey g;
  std::string why;
  if (!readImage(imagePath, &g, &why)) return unreadable(imagePath, why);
  FD_DETECTOR h = nullptr;
  if (FdCreateDetector(&h, &option) != 0) return 1;
  FD_IMAGE im{g.px.data(), g.width, g.height, g.width};
  const int rc = ext ? FdDetectFaceExt(h, &im, extMin, extDirections) : FdDetectFace(h, &im);
  std::vector<FD_FACEINFO> faces;
  for (int i = 0; rc == 0 && i < FdGetFaceCount(h); ++i) {
    FD_FACEINFO f;
    if (FdGetFaceInfo(h, i, &f) != 0) break;
    faces.push_back(f);
    std::printf("%d %d %d %d %d %d %d %d\n", f.x, f.y, f.width, f.height, f.yawAngle, f.rollAngle, f.score, f.id);
  }
  FdDeleteDetector(&h);
  if (rc != 0) return 1;
  if (!overlay.empty() && !writeOverlay(overlay, g, faces)) {
    std::fprintf(stderr, "face_cli: cannot write %s: %s\n", overlay.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}

// Movie mode over the frames in order, one line per face and frame.
int track(const std::vector<std::string>& args) {
  FD_OPTION option;
  FdInitOption(&option);
  option.workMode = FD_WORKMODE_MOVIE;
  std::vector<std::string> frames;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--set" && i + 1 < args.size()) {
      const std::string why = setOption(args[++i], &option);
      if (!why.empty()) return usage(why);
    } else if (args[i].rfind("--", 0) == 0) {
      return usage("unknown or incomplete option " + args[i]);
    } else {
      frames.push_back(args[i]);
    }
  }
  if (frames.empty()) return usage("track needs at least one FRAME");
  std::vector<Grey> images(frames.size());
  for (size_t n = 0; n < frames.size(); ++n) {
    std::string why;
    if (!readImage(frames[n], &images[n], &why)) return unreadable(frames[n], why);
  }
  FD_DETECTOR h = nullptr;
  if (FdCreateDetector(&h, &option) != 0) return 1;
  int rc = 0;
  for (size_t n = 0; rc == 0 && n < images.size(); ++n) {
    FD_IMAGE im{images[n].px.data(), images[n].width, images[n].height, images[n].width};
    rc = FdDetectFace(h, &im);
    FD_FACEINFO f;
    for (int i = 0; rc == 0 && i < FdGetFaceCount(h) && FdGetFaceInfo(h, i, &f) == 0; ++i) {
      std::printf("frame %zu: %d %d %d %d %d %d %d %d\n", n, f.x, f.y, f.width, f.height, f.yawAngle,
                  f.rollAngle, f.score, f.id);
    }
  }
  FdDeleteDetector(&h);
  return rc == 0 ? 0 : 1;
}

// The seven landmarks "X0 Y0 ... X6 Y6" of args from index first on.
bool parseLandmarks(const std::vector<std::string>& args, size_t first, int32_t out[14], std::string* why) {
  for (int i = 0; i < 7; ++i) {
    if (!parseInt(args[first + 2 * i], &out[2 * i]) || !parseInt(args[first + 2 * i + 1], &out[2 * i + 1])) {
      *why = "landmark " + std::to_string(i) + " is not two whole numbers";
      return false;
    }
  }
  return true;
}

int pose(const std::vector<std::string>& args) {
  if (args.size() != 14) return usage("pose needs the seven landmarks as X Y pairs");
  FA_SHAPE shape{};
  std::string why;
  if (!parseLandmarks(args, 0, shape.points, &why)) return usage(why);
  FA_HANDLE h = nullptr;
  if (FaCreateAlignHandle(&h) != 0) {
    FaDeleteAlignHandle(&h);
    return 1;
  }
  FA_POSE p{};
  const int rc = FaSolvePose(h, &shape, &p);
  FaDeleteAlignHandle(&h);
  if (rc != 0) return 1;
  std::printf("pitch %d yaw %d roll %d\n", p.pitch, p.yaw, p.roll);
  return 0;
}

int attr(const std::vector<std::string>& args) {
  if (args.size() != 15) return usage("attr needs an IMAGE and the seven landmarks as X Y pairs");
  FAR_FACEINFO face;
  int32_t points[14];
  std::string why;
  if (!parseLandmarks(args, 1, points, &why)) return usage(why);
  for (int i = 0; i < 7; ++i) face.landmarks[i] = FAR_POINT{points[2 * i], points[2 * i + 1]};
  Grey g;
  if (!readImage(args[0], &g, &why)) return unreadable(args[0], why);
  FAR_RECOGNIZER h = nullptr;
  if (FarCreateRecognizerHandle(&h) != 0) return 1;
  const FAR_IMAGE im{g.px.data(), g.width, g.height, g.width};
  const FAR_OPTION option{1, 1, 1, 1};
  FAR_ATTRIBUTE a{};
  const int rc = FarRecognize(h, &im, &face, &option, &a);
  FarDeleteRecognizerHandle(&h);
  if (rc != 0) return 1;
  std::printf("smile %d eyeClose %d infant %d gender %d\n", a.smile, a.eyeClose, a.infant, a.gender);
  return 0;
}

int align(const std::vector<std::string>& args) {
  const bool seven = args.size() == 8 && args[6] == "--points" && args[7] == "7";
  if (args.size() != 6 && !seven) return usage("align needs an IMAGE, X Y WIDTH YAW ROLL and at most --points 7");
  int v[5];
  for (int i = 0; i < 5; ++i) {
    if (!parseInt(args[static_cast<size_t>(1 + i)], &v[i])) return usage("not a whole number: " + args[1 + i]);
  }
  Grey g;
  std::string why;
  if (!readImage(args[0], &g, &why)) return unreadable(args[0], why);
  const FA_IMAGE im{g.px.data(), g.width, g.height, g.width};
  const FA_FACEINFO face{v[0], v[1], v[2], v[2], v[3], v[4]};
  FA_HANDLE h = nullptr;
  std::vector<int32_t> points;
  int score = 0, rc = 0;
  if (seven) {
    FA_SHAPE7 out{};
    rc = FA_FaCreateAlignHandle(&h);
    if (rc == 0) rc = FA_FaFaceAlign(h, &im, &face, &out);
    FA_FaDeleteAlignHandle(&h);
    points.assign(out.points, out.points + 14);
    score = out.score;
  } else {
    FA_SHAPE out{};
    rc = FaCreateAlignHandle(&h);
    if (rc == 0) rc = FaFaceAlign(h, &im, &face, &out);
    FaDeleteAlignHandle(&h);
    points.assign(out.points, out.points + 56);
    score = out.score;
  }
  if (rc != 0) {
    std::fprintf(stderr, "face_cli: alignment failed with %d\n", rc);
    return 1;
  }
  for (size_t i = 0; i < points.size(); i += 2) std::printf("%d %d\n", points[i], points[i + 1]);
  std::printf("score %d\n", score);
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const std::string cmd = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "detect") return detect(args);
  if (cmd == "track") return track(args);
  if (cmd == "attr") return attr(args);
  if (cmd == "align") return align(args);
  if (cmd == "pose") return pose(args);
  return usage("unknown command " + cmd);
}

}  // namespace

int main(int argc, char** argv) { return platform::finish_stdout("face_cli", run(argc, argv)); }
