// Shows synthetic faces as pictures, with their labels, and writes batches
// of crops for the trainers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "face_common/image_io/face_image_io.h"
#include "face_common/renderer/synthetic_face.h"
#include "face_common/renderer/synthetic_face_paint.h"
#include "platform/cache_folder.h"
#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "platform/run_files.h"
#include "platform/temporary_file.h"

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

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

const std::vector<std::string> kPictureFormats = {"pgm", "ppm", "png", "nv21", "nv12", "i420"};

// A seed: any whole number of 64 bits.
platform::CommandLine::Take seed(uint64_t* out, bool* given = nullptr) {
  return [out, given](const std::string& v) {
    std::string why;
    if (!platform::parse_number<uint64_t>("", v, 0, UINT64_MAX, out, &why)) return std::string("is not a whole number of 0 or more");
    if (given) *given = true;
    return std::string();
  };
}

// "A..B", two seeds with A at most B.
platform::CommandLine::Take seed_range(uint64_t* a, uint64_t* b, bool* given) {
  return [a, b, given](const std::string& v) {
    const size_t dots = v.find("..");
    std::string why;
    if (dots == std::string::npos || !platform::parse_number<uint64_t>("", v.substr(0, dots), 0, UINT64_MAX, a, &why) ||
        !platform::parse_number<uint64_t>("", v.substr(dots + 2), 0, UINT64_MAX, b, &why) || *a > *b) {
      return std::string("is not A..B, whole numbers of 0 or more with A at most B");
    }
    *given = true;
    return std::string();
  };
}

// "WxH", each even and 24 to 8192.
platform::CommandLine::Take frame_size(int* w, int* h) {
  return [w, h](const std::string& v) {
    const size_t x = v.find('x');
    std::string why;
    int pw = 0, ph = 0;
    if (x == std::string::npos || !platform::parse_number("", v.substr(0, x), 24, 8192, &pw, &why) ||
        !platform::parse_number("", v.substr(x + 1), 24, 8192, &ph, &why) || pw % 2 || ph % 2) {
      return std::string("is not WxH, even numbers of 24 to 8192");
    }
    *w = pw;
    *h = ph;
    return std::string();
  };
}

// A crop side: an even number of 24 to 1024.
platform::CommandLine::Take crop_side(int* side, bool* given = nullptr) {
  return [side, given](const std::string& v) {
    std::string why;
    if (!platform::parse_number("", v, 24, 1024, side, &why)) return std::string("is not 24 to 1024");
    if (*side % 2) return std::string("is not even");
    if (given) *given = true;
    return std::string();
  };
}

// The options every command takes: the variation and the pose, camera,
// expression, glasses and occluder values that replace the render seed's.
struct CommonValues {
  std::string variation = "full", glasses, occluder;
  double yaw = 0, pitch = 0, roll = 0, fov = 0, smile = 0, eyes_closed = 0, mouth_open = 0;
};

const std::vector<std::string> kGlasses = {"none", "clear", "dark"};
const std::vector<std::string> kOccluders = {"none", "hand", "mask", "hat", "fringe"};

void add_common(platform::CommandLine* cl, CommonValues* c) {
  cl->choice("--variation", {"full", "mild"}, &c->variation)
      .number("--yaw", -90.0, 90.0, &c->yaw)
      .number("--pitch", -30.0, 30.0, &c->pitch)
      .number("--roll", -30.0, 30.0, &c->roll)
      .number("--fov", 1.0, 120.0, &c->fov)
      .number("--smile", 0.0, 1.0, &c->smile)
      .number("--eyes-closed", 0.0, 1.0, &c->eyes_closed)
      .number("--mouth-open", 0.0, 1.0, &c->mouth_open)
      .choice("--glasses", kGlasses, &c->glasses)
      .choice("--occluder", kOccluders, &c->occluder);
}

int index_of(const std::vector<std::string>& words, const std::string& word) {
  return static_cast<int>(std::find(words.begin(), words.end(), word) - words.begin());
}

void apply_common(const platform::CommandLine& cl, const CommonValues& c, RenderRequest* rq) {
  rq->variation = c.variation == "mild" ? Variation::kMild : Variation::kFull;
  const std::pair<const char*, std::pair<std::optional<double>*, double>> values[] = {
      {"--yaw", {&rq->yaw, c.yaw}},         {"--pitch", {&rq->pitch, c.pitch}},
      {"--roll", {&rq->roll, c.roll}},      {"--fov", {&rq->fov, c.fov}},
      {"--smile", {&rq->smile, c.smile}},   {"--eyes-closed", {&rq->eyes_closed, c.eyes_closed}},
      {"--mouth-open", {&rq->mouth_open, c.mouth_open}}};
  for (const auto& [name, slot] : values) {
    if (cl.given(name)) *slot.first = slot.second;
  }
  if (cl.given("--glasses")) rq->glasses = static_cast<Glasses>(index_of(kGlasses, c.glasses));
  if (cl.given("--occluder")) rq->occluder = static_cast<Occluder>(index_of(kOccluders, c.occluder));
}

// Parses args with cl; a command takes no argument that is not an option.
int parse_options(platform::CommandLine* cl, const std::vector<std::string>& args) {
  if (int rc = cl->parse(args)) return rc;
  return cl->refuse_more_than(0);
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The picture is taken, not copied: a large frame is most of the run's memory.
std::string encode(RgbImage image, const std::string& format) {
  faceio::Picture rgb;
  rgb.width = image.width;
  rgb.height = image.height;
  rgb.channels = 3;
  rgb.pixels = std::move(image.pixels);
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
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (seen || dx != 0 || dy != 0) put(x + dx, y + dy, seen ? 255 : 0, seen ? 0 : 160, seen ? 0 : 255);
      const std::string number = std::to_string(k);
      for (size_t d = 0; d < number.size(); ++d)
        for (int row = 0; row < 5; ++row)
          for (int col = 0; col < 3; ++col)
            if (kDigits[number[d] - '0'] >> (14 - 3 * row - col) & 1)
              put(x + 3 + static_cast<int>(d) * 4 + col, y - 2 + row, 255, 255, 255);
    }
  }
}

// The labels of a render as TSV, its picture named as out is.
std::string labels_of(const Rendered& r, const std::string& out) {
  std::string tsv = labels_header();
  for (size_t i = 0; i < r.faces.size(); ++i) tsv += labels_row(base_name(out), static_cast<int>(i), r.faces[i]);
  return tsv;
}

struct RenderValues {
  uint64_t identity = 0, render = 0;
  bool mean = false, has_identity = false, has_render = false, has_size = false;
  std::string out, labels, mask, format = "pgm", background, turn = "0";
  int size = 128, width = 0, height = 0, faces = -1, backs = 0, jpeg = 0, face_size = 0;
  bool paint_landmarks = false, with_overlay = false;
};

void add_render_options(platform::CommandLine* cl, RenderValues* v) {
  cl->custom("--identity",
             [v, take = seed(&v->identity, &v->has_identity)](const std::string& text) {
               v->mean = text == "mean";
               if (v->mean) v->has_identity = true;
               return v->mean ? std::string() : take(text);
             })
      .custom("--render", seed(&v->render, &v->has_render))
      .text("--out", &v->out)
      .text("--labels", &v->labels)
      .text("--mask", &v->mask)
      .choice("--format", kPictureFormats, &v->format)
      .custom("--size", crop_side(&v->size, &v->has_size))
      .custom("--frame", frame_size(&v->width, &v->height))
      .number("--faces", 0, 64, &v->faces)
      .number("--backs", 0, 64, &v->backs)
      .choice("--background", {"clutter", "photo", "flat"}, &v->background)
      .number("--jpeg", 30, 95, &v->jpeg)
      .flag("--paint-landmarks", &v->paint_landmarks)
      .flag("--overlay", &v->with_overlay)
      .choice("--turn", {"0", "90", "180", "270"}, &v->turn)
      .number("--face-size", 8, 4096, &v->face_size);
}

// What render was asked, checked as a whole.
int check_render(const platform::CommandLine& cl, const RenderValues& v) {
  if (!v.has_identity) return tool_failure(kExitBadInput, "--identity is a number or mean");
  if (!v.has_render) return tool_failure(kExitBadInput, "--render is a number");
  if (v.out.empty()) return tool_failure(kExitBadInput, "--out is needed");
  if (v.width > 0 && v.has_size) return tool_failure(kExitBadInput, "--size and --frame exclude each other");
  const bool frame_only = cl.given("--faces") || cl.given("--backs") || cl.given("--face-size");
  if (v.width == 0 && frame_only) return tool_failure(kExitBadInput, "--faces, --backs and --face-size need --frame");
  return 0;
}

RenderRequest render_request(const platform::CommandLine& cl, const CommonValues& c, const RenderValues& v) {
  RenderRequest rq;
  apply_common(cl, c, &rq);
  if (v.background == "clutter") rq.draw.background = BackgroundKind::kClutter;
  if (v.background == "photo") rq.draw.background = BackgroundKind::kPhoto;
  if (v.background == "flat") rq.draw.background = BackgroundKind::kFlat;
  if (cl.given("--jpeg")) rq.draw.jpeg_quality = v.jpeg;
  rq.draw.mask = !v.mask.empty();
  rq.draw.paint_landmarks = v.paint_landmarks;
  return rq;
}

int render(const std::vector<std::string>& args) {
  RenderValues v;
  CommonValues c;
  platform::CommandLine cl;
  add_render_options(&cl, &v);
  add_common(&cl, &c);
  if (int rc = parse_options(&cl, args)) return rc;
  if (int rc = check_render(cl, v)) return rc;
  // The picture, its mask and its labels are written all or none.
  platform::RunFiles run;
  const size_t picture = run.output(v.out, "picture");
  const size_t mask = v.mask.empty() ? 0 : run.output(v.mask, "part mask");
  const size_t labels = v.labels.empty() ? 0 : run.output(v.labels, "labels");
  if (int rc = run.start()) return rc;
  const RenderRequest rq = render_request(cl, c, v);
  const Identity id = v.mean ? mean_identity() : make_identity(v.identity);
  Rendered r;
  try {
    r = v.width > 0 ? render_frame(id, v.render, v.width, v.height, v.faces, v.face_size, rq, v.backs)
                    : render_crop(id, v.render, v.size, rq);
  } catch (const MissingPhotos& e) {
    return tool_failure(kExitFailed, e.what());
  }
  turn_rendered(&r, std::stoi(v.turn));
  if (v.with_overlay) overlay(r.faces, &r.image);
  if (int rc = run.write(picture, encode(std::move(r.image), v.format))) return rc;
  if (!v.mask.empty()) {
    const faceio::Picture m{r.mask.width, r.mask.height, 1, r.mask.pixels};
    if (int rc = run.write(mask, faceio::encode_pnm(m))) return rc;
  }
  if (!v.labels.empty()) {
    if (int rc = run.write(labels, labels_of(r, v.out))) return rc;
  }
  return run.finish();
}

// The crops a command draws: identities A..B, renders C..D, N x N each.
struct CropSet {
  uint64_t id0 = 0, id1 = 0, r0 = 0, r1 = 0;
  bool has_ids = false, has_renders = false;
  int size = 0;
  std::string out;
};

void add_crop_set(platform::CommandLine* cl, CropSet* set) {
  cl->custom("--identities", seed_range(&set->id0, &set->id1, &set->has_ids))
      .custom("--renders", seed_range(&set->r0, &set->r1, &set->has_renders))
      .custom("--size", crop_side(&set->size))
      .text("--out", &set->out);
}

// No more than limit crops in all (so neither count can wrap around).
bool at_most(const CropSet& set, uint64_t limit) {
  const uint64_t ids = set.id1 - set.id0, renders = set.r1 - set.r0;
  return ids < limit && renders < limit && (ids + 1) * (renders + 1) <= limit;
}

// One row per identity, one column per render, for looking at variety.
int sheet(const std::vector<std::string>& args) {
  CropSet set;
  bool with_overlay = false;
  CommonValues c;
  platform::CommandLine cl;
  add_crop_set(&cl, &set);
  cl.flag("--overlay", &with_overlay);
  add_common(&cl, &c);
  if (int rc = parse_options(&cl, args)) return rc;
  if (!set.has_ids || !set.has_renders || set.size == 0 || set.out.empty()) {
    return tool_failure(kExitBadInput, "--identities, --renders, --size and --out are needed");
  }
  const uint64_t side = static_cast<uint64_t>(set.size);
  if (!at_most(set, 100000000ull / (side * side))) return tool_failure(kExitBadInput, "the sheet is too large");
  platform::RunFiles run;
  const size_t sheet_out = run.output(set.out, "sheet");
  if (int rc = run.start()) return rc;
  RenderRequest rq;
  apply_common(cl, c, &rq);
  const uint64_t rows = set.id1 - set.id0 + 1, cols = set.r1 - set.r0 + 1;
  const int size = set.size;
  faceio::Picture pic{static_cast<int>(cols) * size, static_cast<int>(rows) * size, 3, {}};
  pic.pixels.resize(static_cast<size_t>(pic.width) * pic.height * 3);
  for (uint64_t i = 0; i < rows; ++i)
    for (uint64_t j = 0; j < cols; ++j) {
      Rendered r = render_crop(make_identity(set.id0 + i), set.r0 + j, size, rq);
      if (with_overlay) overlay(r.faces, &r.image);
      for (int y = 0; y < size; ++y)
        std::memcpy(&pic.pixels[3 * ((i * size + static_cast<uint64_t>(y)) * static_cast<uint64_t>(pic.width) + j * size)],
                    &r.image.pixels[3 * static_cast<size_t>(y) * size], 3 * static_cast<size_t>(size));
    }
  if (int rc = run.write(sheet_out, faceio::encode_png(pic))) return rc;
  return run.finish();
}

// A scene's frames are all held until they are written.
constexpr uint64_t kMostSequencePixels = 200000000;
// Each frame goes to a temporary file until every frame and the labels are
// written and renamed together: a run that fails leaves the folder as it was.
constexpr int kMostSequenceFrames = 100000;

// The name of frame n of a sequence in format.
std::string frame_name(int n, const std::string& format) {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%04d.", n);
  return name + format;
}

int sequence(const std::vector<std::string>& args) {
  uint64_t scene = 0;
  bool has_scene = false;
  int frames = 0, width = 0, height = 0;
  std::string out, format = "pgm";
  CommonValues c;
  platform::CommandLine cl;
  cl.custom("--scene", seed(&scene, &has_scene))
      .number("--frames", 1, kMostSequenceFrames, &frames)
      .custom("--frame", frame_size(&width, &height))
      .text("--out", &out)
      .choice("--format", kPictureFormats, &format);
  add_common(&cl, &c);
  if (int rc = parse_options(&cl, args)) return rc;
  if (!has_scene || frames == 0 || width == 0 || !cl.given("--out")) {
    return tool_failure(kExitBadInput, "--scene, --frames, --frame and --out are needed");
  }
  if (int rc = platform::refuse_empty_folder("--out", out, kExitBadInput)) return rc;
  if (static_cast<uint64_t>(frames) * static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMostSequencePixels) {
    return tool_failure(kExitBadInput, "the sequence is too long: at most 200000000 pixels in all its frames");
  }
  // The folder holds one sequence: the frames of a longer one, or of one in
  // another format, go once this one is in place, as far as the earlier
  // run's record names them.
  platform::RunFiles run;
  if (int rc = run.folder(out, "face_synth sequence", true)) return rc;
  std::vector<std::string> names;
  for (int f = 0; f < frames; ++f) {
    names.push_back(frame_name(f, format));
    run.member(out + "/" + names.back(), "frame");
  }
  const std::string labels_path = out + "/labels.tsv";
  const size_t labels = run.member(labels_path, "labels");
  if (int rc = run.start()) return rc;
  RenderRequest rq;
  apply_common(cl, c, &rq);
  // A frame goes to its file as it is drawn and its labels to theirs, so
  // that the longest sequence holds one frame at a time.
  FILE* tsv = run.stream(labels);
  if (!tsv) return kExitFailed;
  std::fputs(labels_header().c_str(), tsv);
  int rc = 0;
  render_sequence(scene, frames, width, height, rq, [&](int f, Rendered&& frame) {
    rc = run.write(static_cast<size_t>(f), encode(frame.image, format));
    for (size_t i = 0; i < frame.faces.size() && rc == 0; ++i)
      std::fputs(labels_row(names[f], static_cast<int>(i), frame.faces[i]).c_str(), tsv);
    return rc == 0;
  });
  if (rc) return rc;
  return run.finish();
}

#ifndef FACE_SYNTH_SOURCES_KEY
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

uint64_t fnv1a(const std::string& data) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : data) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

constexpr char kCacheSetting[] = "FACE_SYNTH_CACHE";

std::string cache_dir() {
  if (const char* env = std::getenv(kCacheSetting)) return env;
  return FACE_SYNTH_DEFAULT_CACHE;
}

void put_u64(std::string* out, uint64_t v) { out->append(reinterpret_cast<const char*>(&v), sizeof v); }

bool get_u64(const std::string& in, size_t* at, uint64_t* v) {
  if (in.size() - *at < sizeof *v) return false;
  std::memcpy(v, in.data() + *at, sizeof *v);
  *at += sizeof *v;
  return true;
}

bool get_block(const std::string& in, size_t* at, std::string* out) {
  uint64_t n = 0;
  if (!get_u64(in, at, &n) || in.size() - *at < n) return false;
  *out = in.substr(*at, n);
  *at += n;
  return true;
}

// A label row is well under this; the bound only keeps a damaged or
// foreign entry from being read past what the request's can hold.
constexpr uint64_t kMostLabelRowBytes = 4096;

bool read_cache(const std::string& dir, const std::string& path, const std::string& key, uint64_t crops,
                uint64_t crop_bytes, std::string* bytes, std::string* labels) {
  const platform::InputFormat entry{"batch cache entry",
                                    sizeof kCacheMagic + 4 * 8 + key.size() + crops * (crop_bytes + kMostLabelRowBytes)};
  std::string in;
  if (!platform::read_cache_entry(kCacheSetting, dir, path, entry, &in)) return false;
  if (in.size() < sizeof kCacheMagic + 8 || in.compare(0, sizeof kCacheMagic, kCacheMagic, sizeof kCacheMagic) != 0)
    return false;
  uint64_t sum = 0;
  size_t end = in.size() - 8, at = end;
  if (!get_u64(in, &at, &sum) || sum != fnv1a(in.substr(0, end))) return false;
  at = sizeof kCacheMagic;
  std::string stored_key;
  const std::string body = in.substr(0, end);
  return get_block(body, &at, &stored_key) && stored_key == key && get_block(body, &at, bytes) &&
         get_block(body, &at, labels) && at == end;
}

// A cache entry goes through a temporary beside it, made before the render
// so that an interrupt removes it with the outputs' own. A cache that
// cannot be written only costs time: the run goes on without it, and says
// so.
void start_cache_entry(const std::string& dir, const std::string& path, platform::TemporaryFile* entry) {
  if (!platform::cache_writable(kCacheSetting, dir, path)) return;
  if (entry->create(path, 0644) != 0) {
    platform::cache_write_failed(kCacheSetting, dir, path);
  }
}

void write_cache(const std::string& dir, const std::string& path, platform::TemporaryFile* entry,
                 const std::string& key, const std::string& bytes, const std::string& labels) {
  if (!entry->made()) return;
  std::string out(kCacheMagic, sizeof kCacheMagic);
  for (const std::string* block : {&key, &bytes, &labels}) {
    put_u64(&out, block->size());
    out += *block;
  }
  put_u64(&out, fnv1a(out));
  if (entry->write_whole(out.data(), out.size()) != 0 || entry->close_and_rename() != 0) {
    platform::cache_write_failed(kCacheSetting, dir, path);
  }
  entry->remove();
}

// The key: the renderer's sources, the photographs it may read, and every
// option that changes the bytes, in one order whatever the command line's.
// The thread count and the output names change nothing, so a batch made for
// one file serves another: the cached label rows leave the image column
// empty for name_rows to fill.
std::string batch_key(uint64_t id0, uint64_t id1, uint64_t r0, uint64_t r1, int size, const std::string& format,
                      const std::vector<std::string>& args) {
  std::string key = std::string(FACE_SYNTH_SOURCES_KEY) + "\nphotos:";
  for (int i = 0; i < background_photo_count(); ++i) key += std::to_string(i) + ",";
  key += "\nbatch " + std::to_string(id0) + ".." + std::to_string(id1) + " " + std::to_string(r0) + ".." +
         std::to_string(r1) + " size " + std::to_string(size) + " " + format;
  static const std::vector<std::string> kNoKey = {"--threads", "--out",  "--labels",     "--identities",
                                                  "--renders", "--size", "--format"};
  std::map<std::string, std::string> request;
  for (size_t i = 0; i + 1 < args.size(); i += 2)
    if (std::find(kNoKey.begin(), kNoKey.end(), args[i]) == kNoKey.end()) request[args[i]] = args[i + 1];
  for (const auto& [option, value] : request) key += " " + option + "=" + value;
  return key;
}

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
    const size_t next = end == std::string::npos ? rows.size() : end + 1;
    named += image + rows.substr(at, next - at);
    at = next;
  }
  return named;
}

// A batch is held whole in memory, twice while it is written.
constexpr uint64_t kMostBatchBytes = 2000000000;

int batch(const std::vector<std::string>& args) {
  CropSet set;
  int threads = 1;
  std::string labels, format = "grey";
  CommonValues c;
  platform::CommandLine cl;
  add_crop_set(&cl, &set);
  cl.text("--labels", &labels).choice("--format", {"grey", "rgb"}, &format).number("--threads", 1, 256, &threads);
  add_common(&cl, &c);
  if (int rc = parse_options(&cl, args)) return rc;
  if (!set.has_ids || !set.has_renders || set.size == 0 || set.out.empty() || labels.empty())
    return tool_failure(kExitBadInput, "--identities, --renders, --size, --out and --labels are needed");
  if (!at_most(set, 10000000)) return tool_failure(kExitBadInput, "at most ten million crops a batch");
  const uint64_t crop = static_cast<uint64_t>(set.size) * static_cast<uint64_t>(set.size) * (format == "rgb" ? 3 : 1);
  const uint64_t crops = (set.id1 - set.id0 + 1) * (set.r1 - set.r0 + 1);
  if (crops * crop > kMostBatchBytes) return tool_failure(kExitBadInput, "at most 2000000000 bytes of crops a batch");
  // The crops and their labels are written both or neither; their
  // temporaries are made, and the crops' room claimed, before the render.
  platform::RunFiles run;
  const size_t crops_out = run.output(set.out, "batch of crops", crops * crop);
  const size_t labels_out = run.output(labels, "labels");
  if (int rc = run.start()) return rc;
  RenderRequest rq;
  apply_common(cl, c, &rq);
  const std::string key = batch_key(set.id0, set.id1, set.r0, set.r1, set.size, format, args);
  const std::string dir = cache_dir(), name = cache_name(key);
  std::string bytes, rows;
  if (dir.empty() || !read_cache(dir, dir + name, key, crops, crop, &bytes, &rows)) {
    platform::TemporaryFile entry;
    if (!dir.empty()) start_cache_entry(dir, dir + name, &entry);
    std::vector<FaceRecord> records;
    const std::vector<uint8_t> rendered =
        render_batch(set.id0, set.id1, set.r0, set.r1, set.size, format == "rgb" ? BatchFormat::kRgb : BatchFormat::kGrey,
                     rq, threads, &records);
    bytes.assign(rendered.begin(), rendered.end());
    for (const FaceRecord& rec : records) rows += labels_row("", 0, rec);
    write_cache(dir, dir + name, &entry, key, bytes, rows);
  }
  if (int rc = run.write(crops_out, bytes)) return rc;
  if (int rc = run.write(labels_out, labels_header() + name_rows(rows, base_name(set.out)))) return rc;
  return run.finish();
}

int run(int argc, char** argv) {
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  const std::string cmd = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    if (cmd == "render") return render(args);
    if (cmd == "batch") return batch(args);
    if (cmd == "sequence") return sequence(args);
    if (cmd == "sheet") return sheet(args);
  } catch (const std::bad_alloc&) {
    return tool_failure(kExitFailed, "out of memory");
  }
  return tool_failure(kExitBadInput, "unknown command " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("face_synth");
  return run(argc, argv);
}
