// Shows synthetic faces as pictures, with their labels, and writes batches
// of crops for the trainers.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "face_common/tests/support/face_image_io.h"
#include "face_common/tests/support/synthetic_face.h"
#include "face_common/tests/support/synthetic_face_paint.h"
#include "platform/output_file.h"

namespace {

using namespace facesynth;

const char kUsage[] =
    "usage: face_synth render --identity I|mean --render R --out FILE [--labels FILE]\n"
    "         [--format pgm|ppm|png|nv21|nv12|i420] [--size N | --frame WxH [--faces K] [--backs K] [--face-size PX]]\n"
    "         [--variation full|mild] [--yaw D] [--pitch D] [--roll D] [--turn 0|90|180|270] [--fov DEG]\n"
    "         [--mask FILE]\n"
    "         [--smile V] [--eyes-closed V] [--mouth-open V] [--glasses none|clear|dark]\n"
    "         [--occluder none|hand|mask|hat|fringe] [--background clutter|photo|flat] [--jpeg Q]\n"
    "         [--paint-landmarks] [--overlay]\n"
    "       face_synth sheet --identities A..B --renders C..D --size N --out FILE.png [--overlay] [--variation full|mild]\n"
    "       face_synth sequence --scene S --frames N --frame WxH --out DIR [--format pgm|ppm|png|nv21|nv12|i420]\n"
    "       face_synth batch --identities A..B --renders C..D --size N --out FILE --labels FILE\n"
    "         [--format grey|rgb] [--threads T] [--variation full|mild] [--yaw D] [--pitch D] [--roll D] [--fov DEG]\n";

// A wrong command line: one line saying what is wrong.
int usage(const std::string& why) {
  std::fprintf(stderr, "face_synth: %s\n", why.c_str());
  // Status 2 stands for a wrong command line, while fail returns 1 for work that could not be
  // done.
  return 2;
}

// The whole text must be a finite number. The empty string is refused first because strtod would
// stop at its end and pass it as 0; isfinite is needed because strtod also accepts "inf" and
// "nan".
bool parse_number(const std::string& s, double* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// The first character must be a digit, since strtoull would skip spaces and take a sign: "-1"
// would quietly become 18446744073709551615.
bool parse_seed(const std::string& s, uint64_t* out) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

// Goes through parse_number, so "1e2" counts as 100 while "12.5" is refused. The bounds are
// inclusive and are tested before the cast, which is therefore exact.
bool parse_int(const std::string& s, int lo, int hi, int* out) {
  double v;
  if (!parse_number(s, &v) || v != std::floor(v) || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// Both ends belong to the range: "3..7" is five seeds and "5..5" one. A reversed range is refused,
// so callers can subtract *a from *b without wrapping. On failure *a or *b may already have been
// written.
bool parse_range(const std::string& s, uint64_t* a, uint64_t* b) {
  const size_t dots = s.find("..");
  return dots != std::string::npos && parse_seed(s.substr(0, dots), a) && parse_seed(s.substr(dots + 2), b) && *a <= *b;
}

// Takes "640x480", with sides from 24 to 8192. Both must be even because the 4:2:0 formats store
// one chroma pair per 2 x 2 pixels and to_yuv420 returns nothing for odd sides.
bool parse_frame(const std::string& s, int* w, int* h) {
  const size_t x = s.find('x');
  return x != std::string::npos && parse_int(s.substr(0, x), 24, 8192, w) && parse_int(s.substr(x + 1), 24, 8192, h) &&
         *w % 2 == 0 && *h % 2 == 0;
}

// Options shared by the commands: the variation and the pose and camera
// values that replace the render seed's.
struct Common {
  RenderRequest request;
};

// Parses "--name value" pairs through a table of handlers; false with the
// reason on anything unknown or malformed.
using Table = std::map<std::string, std::function<bool(const std::string&)>>;

// Options that take no value.
const char* const kFlags[] = {"--paint-landmarks", "--overlay"};

bool parse_options(const std::vector<std::string>& args, const Table& table, std::string* why) {
  size_t i = 0;
  while (i < args.size()) {
    // The table is asked before the flag list, so a flag is accepted just by commands that have a
    // handler for it. A repeated option runs its handler again.
    auto it = table.find(args[i]);
    if (it == table.end()) {
      *why = "unknown option " + args[i];
      return false;
    }
    // A flag moves on by one argument and other options by two: "--size 64 --overlay" is read at
    // positions 0 and 2.
    if (std::find(std::begin(kFlags), std::end(kFlags), args[i]) != std::end(kFlags)) {
      it->second("");
      ++i;
      continue;
    }
    if (i + 1 >= args.size()) {
      *why = "missing value of " + args[i];
      return false;
    }
    if (!it->second(args[i + 1])) {
      *why = "bad value of " + args[i] + ": " + args[i + 1];
      return false;
    }
    i += 2;
  }
  return true;
}

// Adds the options that the four commands share. The handlers keep pointers into *rq, so the
// request must live as long as the table. A value outside its limits makes the handler return
// false before the slot is touched, and parse_options then reports it.
void add_common(Table* table, RenderRequest* rq) {
  auto angle = [](std::optional<double>* slot, double limit) {
    return [slot, limit](const std::string& v) {
      double d;
      if (!parse_number(v, &d) || std::fabs(d) > limit) return false;
      *slot = d;
      return true;
    };
  };
  (*table)["--yaw"] = angle(&rq->yaw, 90);
  (*table)["--pitch"] = angle(&rq->pitch, 30);
  (*table)["--roll"] = angle(&rq->roll, 30);
  (*table)["--fov"] = [rq](const std::string& v) {
    double d;
    if (!parse_number(v, &d) || d < 1 || d > 120) return false;
    rq->fov = d;
    return true;
  };
  auto share = [](std::optional<double>* slot) {
    return [slot](const std::string& v) {
      double d;
      if (!parse_number(v, &d) || d < 0 || d > 1) return false;
      *slot = d;
      return true;
    };
  };
  (*table)["--smile"] = share(&rq->smile);
  (*table)["--eyes-closed"] = share(&rq->eyes_closed);
  (*table)["--mouth-open"] = share(&rq->mouth_open);
  (*table)["--glasses"] = [rq](const std::string& v) {
    // The position in this list is cast to the enumerator, so the names must stay in the order of
    // the Glasses values.
    const char* names[] = {"none", "clear", "dark"};
    for (int i = 0; i < 3; ++i)
      if (v == names[i]) rq->glasses = static_cast<Glasses>(i);
    return rq->glasses.has_value();
  };
  (*table)["--occluder"] = [rq](const std::string& v) {
    // As with the glasses, the order here must follow the Occluder values.
    const char* names[] = {"none", "hand", "mask", "hat", "fringe"};
    for (int i = 0; i < 5; ++i)
      if (v == names[i]) rq->occluder = static_cast<Occluder>(i);
    return rq->occluder.has_value();
  };
  (*table)["--variation"] = [rq](const std::string& v) {
    if (v != "full" && v != "mild") return false;
    rq->variation = v == "mild" ? Variation::kMild : Variation::kFull;
    return true;
  };
}

// Label rows name a picture without its folder: "out/a.pgm" becomes "a.pgm", and a path without a
// slash stays whole.
std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "face_synth: %s\n", message.c_str());
  return 1;
}

// The format must have been checked by the option handler, because any name not compared here ends
// up as I420. The three YUV formats are written as bare planes without a header, so whoever reads
// them has to know the frame size.
std::string encode(const RgbImage& image, const std::string& format) {
  faceio::Picture rgb;
  rgb.width = image.width;
  rgb.height = image.height;
  rgb.channels = 3;
  rgb.pixels = image.pixels;
  if (format == "pgm") return faceio::encode_pnm(faceio::to_grey(rgb));
  if (format == "ppm") return faceio::encode_pnm(rgb);
  if (format == "png") return faceio::encode_png(rgb);
  const faceio::YuvLayout layout = format == "nv21"   ? faceio::YuvLayout::kNv21
                                   : format == "nv12" ? faceio::YuvLayout::kNv12
                                                      : faceio::YuvLayout::kI420;
  const std::vector<uint8_t> yuv = faceio::to_yuv420(rgb, layout);
  return std::string(yuv.begin(), yuv.end());
}

// The box and the 28 landmarks drawn onto a picture for people to check:
// visible landmarks filled, hidden ones open, each with its number.
void overlay(const std::vector<FaceRecord>& faces, RgbImage* img) {
  // 3 x 5 digits, a row of three bits per line, top line first.
  static const uint16_t kDigits[10] = {0x7B6F, 0x2C97, 0x73E7, 0x73CF, 0x5BC9, 0x79CF, 0x79EF, 0x7249, 0x7BEF, 0x7BCF};
  // Clips to the picture, because a box, a landmark or its number may lie partly outside it.
  auto put = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    if (x < 0 || y < 0 || x >= img->width || y >= img->height) return;
    uint8_t* p = &img->pixels[3 * (static_cast<size_t>(y) * img->width + x)];
    p[0] = r;
    p[1] = g;
    p[2] = b;
  };
  for (const FaceRecord& f : faces) {
    const FaceLabels& l = f.labels;
    const int x0 = static_cast<int>(std::lround(l.box_x)), y0 = static_cast<int>(std::lround(l.box_y));
    const int side = static_cast<int>(std::lround(l.box_side));
    // Runs to side inclusive, so that the four lines meet in the far corner at x0 + side, y0 +
    // side.
    for (int i = 0; i <= side; ++i) {
      put(x0 + i, y0, 255, 255, 0);
      put(x0 + i, y0 + side, 255, 255, 0);
      put(x0, y0 + i, 255, 255, 0);
      put(x0 + side, y0 + i, 255, 255, 0);
    }
    for (int k = 0; k < kLandmarks; ++k) {
      const int x = static_cast<int>(std::lround(l.points[static_cast<size_t>(2 * k)]));
      const int y = static_cast<int>(std::lround(l.points[static_cast<size_t>(2 * k + 1)]));
      const bool seen = l.visibility[static_cast<size_t>(k)] == kVisible;
      // Paints a 3 x 3 spot: red and full for a visible landmark, blue with its centre left open
      // for the rest, so the picture below still shows there.
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (seen || dx != 0 || dy != 0) put(x + dx, y + dy, seen ? 255 : 0, seen ? 0 : 160, seen ? 0 : 255);
      // Digits start 3 pixels right of the landmark and are 4 apart, 3 wide with a gap of one: for
      // landmark 12 the 1 covers columns x + 3 to x + 5 and the 2 columns x + 7 to x + 9. Bit 14
      // of a digit is its top left pixel and bit 0 its bottom right.
      const std::string number = std::to_string(k);
      for (size_t d = 0; d < number.size(); ++d)
        for (int row = 0; row < 5; ++row)
          for (int col = 0; col < 3; ++col)
            if (kDigits[number[d] - '0'] >> (14 - 3 * row - col) & 1)
              put(x + 3 + static_cast<int>(d) * 4 + col, y - 2 + row, 255, 255, 255);
    }
  }
}

int render(const std::vector<std::string>& args) {
  std::string identity_arg, render_arg, out, labels, mask, format = "pgm";
  // These start values mean "not given": --faces accepts 0 to 64, so -1 stays distinct from a
  // request for no faces, and a width of 0 means no --frame, whose sides are at least 24.
  // face_size works alike, as the option needs at least 8.
  int size = 128, width = 0, height = 0, faces = -1, backs = 0;
  double face_size = 0;
  bool has_size = false, has_faces = false, has_face_size = false, with_overlay = false;
  int turn = 0;
  RenderRequest rq;
  Table table = {
      {"--identity", [&](const std::string& v) { identity_arg = v; return true; }},
      {"--render", [&](const std::string& v) { render_arg = v; return true; }},
      {"--out", [&](const std::string& v) { out = v; return !v.empty(); }},
      {"--labels", [&](const std::string& v) { labels = v; return !v.empty(); }},
      {"--format", [&](const std::string& v) {
         format = v;
         return v == "pgm" || v == "ppm" || v == "png" || v == "nv21" || v == "nv12" || v == "i420";
       }},
      {"--size", [&](const std::string& v) { has_size = true; return parse_int(v, 24, 1024, &size) && size % 2 == 0; }},
      {"--frame", [&](const std::string& v) { return parse_frame(v, &width, &height); }},
      {"--faces", [&](const std::string& v) { has_faces = true; return parse_int(v, 0, 64, &faces); }},
      {"--backs", [&](const std::string& v) { has_faces = true; return parse_int(v, 0, 64, &backs); }},
      {"--background", [&](const std::string& v) {
         if (v == "clutter") rq.draw.background = BackgroundKind::kClutter;
         else if (v == "photo") rq.draw.background = BackgroundKind::kPhoto;
         else if (v == "flat") rq.draw.background = BackgroundKind::kFlat;
         else return false;
         return true;
       }},
      {"--jpeg", [&](const std::string& v) { return parse_int(v, 30, 95, &rq.draw.jpeg_quality); }},
      {"--mask", [&](const std::string& v) { mask = v; rq.draw.mask = true; return !v.empty(); }},
      {"--paint-landmarks", [&](const std::string&) { rq.draw.paint_landmarks = true; return true; }},
      {"--overlay", [&](const std::string&) { with_overlay = true; return true; }},
      {"--turn", [&](const std::string& v) {
         return parse_int(v, 0, 270, &turn) && turn % 90 == 0;
       }},
      {"--face-size", [&](const std::string& v) {
         has_face_size = true;
         return parse_number(v, &face_size) && face_size >= 8 && face_size <= 4096;
       }},
  };
  add_common(&table, &rq);
  std::string why;
  if (!parse_options(args, table, &why)) return usage(why);
  uint64_t identity_seed = 0, render_seed = 0;
  // A missing --identity or --render is caught here as well, since parse_seed refuses the empty
  // string.
  if (identity_arg != "mean" && !parse_seed(identity_arg, &identity_seed)) return usage("--identity is a number or mean");
  if (!parse_seed(render_arg, &render_seed)) return usage("--render is a number");
  if (out.empty()) return usage("--out is needed");
  if (width > 0 && has_size) return usage("--size and --frame exclude each other");
  // has_faces is also set by --backs, so one test covers both counts. render_crop takes none of
  // these values, and without this check they would be dropped silently.
  if (width == 0 && (has_faces || has_face_size)) return usage("--faces, --backs and --face-size need --frame");

  // The word mean picks mean_identity; identity_seed then stays 0 and goes unused.
  const Identity id = identity_arg == "mean" ? mean_identity() : make_identity(identity_seed);
  Rendered r;
  try {
    // With --frame the faces are placed in a picture of that size; without it a single square crop
    // is made.
    r = width > 0 ? render_frame(id, render_seed, width, height, faces, face_size, rq, backs)
                  : render_crop(id, render_seed, size, rq);
  } catch (const MissingPhotos& e) {
    // Missing photographs end in one line and status 1 instead of an uncaught exception.
    return fail(e.what());
  }
  // The turn comes before the overlay, so the landmark numbers stay upright in the finished
  // picture.
  turn_rendered(&r, turn);
  if (with_overlay) overlay(r.faces, &r.image);
  std::string error;
  // Picture, mask and labels are written in this order, and the first failure ends the command,
  // leaving the files already written in place.
  if (!faceio::write_file_atomically(out, encode(r.image, format), &error)) return fail(error);
  if (!mask.empty()) {
    // The mask is a PGM whatever --format says. Its handler also set rq.draw.mask, which asks the
    // renderer for it.
    const faceio::Picture m{r.mask.width, r.mask.height, 1, r.mask.pixels};
    if (!faceio::write_file_atomically(mask, faceio::encode_pnm(m), &error)) return fail(error);
  }
  if (!labels.empty()) {
    std::string tsv = labels_header();
    for (size_t i = 0; i < r.faces.size(); ++i) tsv += labels_row(base_name(out), static_cast<int>(i), r.faces[i]);
    if (!faceio::write_file_atomically(labels, tsv, &error)) return fail(error);
  }
  return 0;
}

// One row per identity, one column per render, for looking at variety.
int sheet(const std::vector<std::string>& args) {
  uint64_t id0 = 0, id1 = 0, r0 = 0, r1 = 0;
  bool has_ids = false, has_renders = false, with_overlay = false;
  int size = 0;
  std::string out;
  RenderRequest rq;
  Table table = {
      {"--identities", [&](const std::string& v) { return has_ids = parse_range(v, &id0, &id1); }},
      {"--renders", [&](const std::string& v) { return has_renders = parse_range(v, &r0, &r1); }},
      {"--size", [&](const std::string& v) { return parse_int(v, 24, 1024, &size) && size % 2 == 0; }},
      {"--out", [&](const std::string& v) { out = v; return !v.empty(); }},
      {"--overlay", [&](const std::string&) { with_overlay = true; return true; }},
  };
  add_common(&table, &rq);
  std::string why;
  if (!parse_options(args, table, &why)) return usage(why);
  if (!has_ids || !has_renders || size == 0 || out.empty()) return usage("--identities, --renders, --size and --out are needed");
  // Both ranges are inclusive, hence the + 1: identities 0..4 give five rows.
  const uint64_t rows = id1 - id0 + 1, cols = r1 - r0 + 1;
  // The limit is 100 million pixels. Crops of 64 pixels for 100 identities and 200 renders make
  // 81,920,000 and pass; with 250 renders they make 102,400,000 and are refused.
  if (rows * cols * static_cast<uint64_t>(size) * static_cast<uint64_t>(size) > 100000000ull) return usage("the sheet is too large");
  faceio::Picture pic{static_cast<int>(cols) * size, static_cast<int>(rows) * size, 3, {}};
  pic.pixels.resize(static_cast<size_t>(pic.width) * pic.height * 3);
  for (uint64_t i = 0; i < rows; ++i)
    for (uint64_t j = 0; j < cols; ++j) {
      Rendered r = render_crop(make_identity(id0 + i), r0 + j, size, rq);
      if (with_overlay) overlay(r.faces, &r.image);
      // Copies one crop row at a time, as the sheet's rows are longer than the crop's. With size
      // 64 and 3 columns, row 5 of crop i = 1, j = 2 starts at pixel (64 + 5) * 192 + 128 = 13376,
      // which is byte 40128.
      for (int y = 0; y < size; ++y)
        std::memcpy(&pic.pixels[3 * ((i * size + static_cast<uint64_t>(y)) * static_cast<uint64_t>(pic.width) + j * size)],
                    &r.image.pixels[3 * static_cast<size_t>(y) * size], 3 * static_cast<size_t>(size));
    }
  std::string error;
  if (!faceio::write_file_atomically(out, faceio::encode_png(pic), &error)) return fail(error);
  return 0;
}

int sequence(const std::vector<std::string>& args) {
  uint64_t scene = 0;
  bool has_scene = false;
  int frames = 0, width = 0, height = 0;
  std::string out, format = "pgm";
  RenderRequest rq;
  Table table = {
      {"--scene", [&](const std::string& v) { return has_scene = parse_seed(v, &scene); }},
      {"--frames", [&](const std::string& v) { return parse_int(v, 1, 100000, &frames); }},
      {"--frame", [&](const std::string& v) { return parse_frame(v, &width, &height); }},
      {"--out", [&](const std::string& v) { out = v; return !v.empty(); }},
      {"--format", [&](const std::string& v) {
         format = v;
         return v == "pgm" || v == "ppm" || v == "png" || v == "nv21" || v == "nv12" || v == "i420";
       }},
  };
  add_common(&table, &rq);
  std::string why;
  if (!parse_options(args, table, &why)) return usage(why);
  if (!has_scene || frames == 0 || width == 0 || out.empty()) return usage("--scene, --frames, --frame and --out are needed");
  // Made before the rendering, so a folder that cannot be made is reported without waiting for the
  // frames.
  if (platform::make_output_dir(out) != 0) return fail("cannot make the folder " + out + ": " + std::strerror(errno));
  // The whole sequence is held in memory before the first file is written, so memory use grows
  // with --frames and the frame size.
  const std::vector<Rendered> seq = render_sequence(scene, frames, width, height, rq);
  std::string tsv = labels_header(), error;
  for (size_t f = 0; f < seq.size(); ++f) {
    // Wide enough: --frames stops at 100000, so the longest name is like "frame_99999.nv21", 16
    // characters and the closing zero. The number has four digits at least and grows to five from
    // frame 10000 on.
    char name[32];
    std::snprintf(name, sizeof name, "frame_%04zu.%s", f, format.c_str());
    if (!faceio::write_file_atomically(out + "/" + name, encode(seq[f].image, format), &error)) return fail(error);
    for (size_t i = 0; i < seq[f].faces.size(); ++i) tsv += labels_row(name, static_cast<int>(i), seq[f].faces[i]);
  }
  // Written last, so the new labels appear after all the frames they name.
  if (!faceio::write_file_atomically(out + "/labels.tsv", tsv, &error)) return fail(error);
  return 0;
}

#ifndef FACE_SYNTH_SOURCES_KEY
// Goes first into batch_key. The value supplied by the build has to change whenever the renderer's
// output does, or batches cached from the older renderer would still match.
#define FACE_SYNTH_SOURCES_KEY "unkeyed"
#endif
#ifndef FACE_SYNTH_DEFAULT_CACHE
#define FACE_SYNTH_DEFAULT_CACHE ""
#endif

// The batch cache: one file per request, holding the whole key (so that two
// requests whose names collide never mix), the crops and the labels, with a
// checksum over all of it. A damaged or foreign file is ignored and made
// again.
constexpr char kCacheMagic[8] = {'F', 'S', 'Y', 'N', 'B', 'A', 'T', '1'};

// The 64-bit FNV-1a hash, used for both the file checksum and the cache file name. The
// multiplication is meant to wrap, and the bytes are taken as unsigned so that values above 127 do
// not spread their sign into the upper bits. Changing it makes existing cache files unreadable.
uint64_t fnv1a(const std::string& data) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : data) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

std::string cache_dir() {
  // The environment wins even when it is set to nothing; batch then works without a cache, as it
  // does for any empty folder name.
  if (const char* env = std::getenv("FACE_SYNTH_CACHE")) return env;
  return FACE_SYNTH_DEFAULT_CACHE;
}

// Written in the machine's own byte order, which get_u64 expects back.
void put_u64(std::string* out, uint64_t v) { out->append(reinterpret_cast<const char*>(&v), sizeof v); }

// *at must not lie past the end, or the subtraction would wrap. It moves just when a number was
// read.
bool get_u64(const std::string& in, size_t* at, uint64_t* v) {
  if (in.size() - *at < sizeof *v) return false;
  std::memcpy(v, in.data() + *at, sizeof *v);
  *at += sizeof *v;
  return true;
}

bool get_block(const std::string& in, size_t* at, std::string* out) {
  uint64_t n = 0;
  // The length is compared with what remains rather than added to *at, so a huge damaged length
  // cannot overflow and pass.
  if (!get_u64(in, at, &n) || in.size() - *at < n) return false;
  *out = in.substr(*at, n);
  *at += n;
  return true;
}

bool read_cache(const std::string& path, const std::string& key, std::string* bytes, std::string* labels) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // A missing file is the ordinary miss: false makes batch render the crops.
  if (!f) return false;
  std::string in;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) in.append(buf, n);
  std::fclose(f);
  // The least size, 8 bytes of magic and 8 of checksum, keeps the subtraction of 8 below from
  // wrapping.
  if (in.size() < sizeof kCacheMagic + 8 || in.compare(0, sizeof kCacheMagic, kCacheMagic, sizeof kCacheMagic) != 0)
    return false;
  uint64_t sum = 0;
  size_t end = in.size() - 8, at = end;
  // The checksum is tested before any block length is used. get_u64 moves at past the sum, so it
  // is set back to the first block afterwards.
  if (!get_u64(in, &at, &sum) || sum != fnv1a(in.substr(0, end))) return false;
  at = sizeof kCacheMagic;
  std::string stored_key;
  const std::string body = in.substr(0, end);
  // The stored key is compared in full, because two keys may share a file name. Blocks are read
  // from body, which ends before the checksum, and at == end refuses anything left over.
  return get_block(body, &at, &stored_key) && stored_key == key && get_block(body, &at, bytes) &&
         get_block(body, &at, labels) && at == end;
}

// The layout is the magic, then key, crops and labels, each behind its 8-byte length, then the
// checksum. A key of 3 bytes, 4 bytes of crops and no labels take 8 + 11 + 12 + 8 + 8 = 47 bytes.
// read_cache must follow any change here.
void write_cache(const std::string& path, const std::string& key, const std::string& bytes, const std::string& labels) {
  std::string out(kCacheMagic, sizeof kCacheMagic);
  for (const std::string* block : {&key, &bytes, &labels}) {
    put_u64(&out, block->size());
    out += *block;
  }
  // The hash is computed before put_u64 appends, so it covers all bytes up to its own position.
  put_u64(&out, fnv1a(out));
  std::string error;
  // A cache that cannot be written only costs time.
  ::mkdir(cache_dir().c_str(), 0755);
  faceio::write_file_atomically(path, out, &error);
}

// The key: the renderer's sources, the photographs it may read, and every
// option that changes the bytes, in one order whatever the command line's.
// The thread count and the output names change nothing, so a batch made for
// one file serves another: the cached label rows leave the image column
// empty for name_rows to fill.
std::string batch_key(uint64_t id0, uint64_t id1, uint64_t r0, uint64_t r1, int size, const std::string& format,
                      const std::vector<std::string>& args) {
  std::string key = std::string(FACE_SYNTH_SOURCES_KEY) + "\nphotos:";
  // Three photographs add "0,1,2,", so a change in their number makes a new key.
  for (int i = 0; i < background_photo_count(); ++i) key += std::to_string(i) + ",";
  key += "\nbatch " + std::to_string(id0) + ".." + std::to_string(id1) + " " + std::to_string(r0) + ".." +
         std::to_string(r1) + " size " + std::to_string(size) + " " + format;
  // The thread count and output names are left out because they do not alter the crops. The other
  // four are already in the key in parsed form, so "--size 064" and "--size 64" share an entry.
  static const std::vector<std::string> kNoKey = {"--threads", "--out",  "--labels",     "--identities",
                                                  "--renders", "--size", "--format"};
  std::map<std::string, std::string> request;
  // Stepping by two relies on batch having no flags in its table and on parse_options having
  // accepted the arguments. The map sorts by option and keeps the last value of a repeated one.
  // Values are compared as text: "--yaw 10" and "--yaw 10.0" make two entries.
  for (size_t i = 0; i + 1 < args.size(); i += 2)
    if (std::find(kNoKey.begin(), kNoKey.end(), args[i]) == kNoKey.end()) request[args[i]] = args[i + 1];
  for (const auto& [option, value] : request) key += " " + option + "=" + value;
  return key;
}

// The leading slash lets batch join it straight to the folder. The name has 7 + 16 characters,
// well within the buffer.
std::string cache_name(const std::string& key) {
  char name[40];
  std::snprintf(name, sizeof name, "/batch_%016llx", static_cast<unsigned long long>(fnv1a(key)));
  return name;
}

// Label rows whose image column is empty, with image put in it.
std::string name_rows(const std::string& rows, const std::string& image) {
  std::string named;
  size_t at = 0;
  while (at < rows.size()) {
    const size_t end = rows.find('\n', at);
    // A last row without a newline is still taken whole. With image "a.bin", the rows "\t1\n\t2\n"
    // become "a.bin\t1\na.bin\t2\n".
    const size_t next = end == std::string::npos ? rows.size() : end + 1;
    named += image + rows.substr(at, next - at);
    at = next;
  }
  return named;
}

// Makes every crop of the identity and render ranges and writes them as one headerless file plus a
// table of labels. Crops and label rows come from the cache when the same request was stored
// before; otherwise they are rendered and then stored.
int batch(const std::vector<std::string>& args) {
  uint64_t id0 = 0, id1 = 0, r0 = 0, r1 = 0;
  bool has_ids = false, has_renders = false;
  int size = 0, threads = 1;
  std::string out, labels, format = "grey";
  RenderRequest rq;
  Table table = {
      {"--identities", [&](const std::string& v) { return has_ids = parse_range(v, &id0, &id1); }},
      {"--renders", [&](const std::string& v) { return has_renders = parse_range(v, &r0, &r1); }},
      {"--size", [&](const std::string& v) { return parse_int(v, 24, 1024, &size) && size % 2 == 0; }},
      {"--out", [&](const std::string& v) { out = v; return !v.empty(); }},
      {"--labels", [&](const std::string& v) { labels = v; return !v.empty(); }},
      {"--format", [&](const std::string& v) { format = v; return v == "grey" || v == "rgb"; }},
      {"--threads", [&](const std::string& v) { return parse_int(v, 1, 256, &threads); }},
  };
  add_common(&table, &rq);
  std::string why;
  if (!parse_options(args, table, &why)) return usage(why);
  if (!has_ids || !has_renders || size == 0 || out.empty() || labels.empty())
    return usage("--identities, --renders, --size, --out and --labels are needed");
  if ((id1 - id0 + 1) * (r1 - r0 + 1) > 10000000) return usage("at most ten million crops a batch");

  const std::string key = batch_key(id0, id1, r0, r1, size, format, args);
  const std::string dir = cache_dir(), name = cache_name(key);
  std::string bytes, rows;
  // An empty folder name skips both the lookup here and the store below.
  if (dir.empty() || !read_cache(dir + name, key, &bytes, &rows)) {
    std::vector<FaceRecord> records;
    const std::vector<uint8_t> crops =
        render_batch(id0, id1, r0, r1, size, format == "rgb" ? BatchFormat::kRgb : BatchFormat::kGrey, rq, threads, &records);
    bytes.assign(crops.begin(), crops.end());
    // Rows are made without an image name so that the stored entry does not depend on --out;
    // name_rows adds the name on both paths, after a hit and after a fresh render.
    for (const FaceRecord& rec : records) rows += labels_row("", 0, rec);
    if (!dir.empty()) write_cache(dir + name, key, bytes, rows);
  }
  const std::string tsv = labels_header() + name_rows(rows, base_name(out));
  std::string error;
  // The crops go first, so a failure here leaves the labels file untouched.
  if (!faceio::write_file_atomically(out, bytes, &error)) return fail(error);
  if (!faceio::write_file_atomically(labels, tsv, &error)) return fail(error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    // Without arguments the usage text is an error, on stderr with status 2; when asked for it
    // goes to stdout with status 0.
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const std::string cmd = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "render") return render(args);
  if (cmd == "batch") return batch(args);
  if (cmd == "sequence") return sequence(args);
  if (cmd == "sheet") return sheet(args);
  return usage("unknown command " + cmd);
}
