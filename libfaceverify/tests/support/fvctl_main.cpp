// fvctl: the face verification library from a shell.
//   fvctl version
//   fvctl extract --nv21|--nv12|--i420 FILE --size WxH --points x0,y0,...,x6,y6
//         [--threads N] [--out FEATURE]
//   fvctl similarity A B
// A feature file is 512 little-endian int16; a frame file holds exactly one
// frame of the size given. Exit 0; 1 when a library call fails (its reports
// are on standard error) or FEATURE cannot be written; 2 for a wrong command
// line or a frame or feature file that is missing or of the wrong size.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libfaceverify/include/face_verify.h"
#include "platform/output_file.h"

namespace {

// A library call or an output that fails gives 1, and bad input gives 2, so a script can tell the
// two apart.
constexpr int kFailed = 1;
constexpr int kWrongly = 2;

const char kUsage[] =
    "usage: fvctl version\n"
    "       fvctl extract --nv21|--nv12|--i420 FILE --size WxH --points x0,y0,...,x6,y6 "
    "[--threads N] [--out FEATURE]\n"
    "       fvctl similarity A B\n";

// The one line of a refusal; answers status.
int say(int status, const std::string& what) {
  std::fprintf(stderr, "fvctl: %s\n", what.c_str());
  return status;
}

// The whole file, or a line naming it and the reason (false).
bool read_bytes(const std::string& path, std::vector<unsigned char>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    say(kWrongly, path + ": cannot read: " + std::strerror(errno));
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Takes a whole decimal number from -1000000 to 1000000 and leaves *v alone when it refuses.
// strtol answers the nearest long for a number too large to hold, which the range test then
// refuses, so errno need not be looked at.
bool parse_int(const std::string& s, int* v) {
  char* end = nullptr;
  const long x = std::strtol(s.c_str(), &end, 10);
  // With an empty string strtol stops at the terminator at once, so the *end test alone would take
  // it for 0. "12x" stops at the x and is refused.
  if (s.empty() || *end != '\0' || x < -1000000 || x > 1000000) return false;
  *v = static_cast<int>(x);
  return true;
}

// Writes the coordinates through one pointer, so it depends on FV_FACEINFO keeping them as
// fourteen consecutive ints from x0, in the order of the command line. A refusal can leave the
// first of them already written.
bool parse_points(const std::string& text, FV_FACEINFO* face) {
  int* p = &face->x0;
  size_t start = 0;
  for (int k = 0; k < 14; ++k) {
    const size_t comma = text.find(',', start);
    // A comma must follow each of the first thirteen numbers and none may follow the last. "1,2"
    // fails at k = 1, where the comma is missing; a fifteenth number fails at k = 13, where there
    // is one too many.
    if ((k < 13) != (comma != std::string::npos)) return false;
    if (!parse_int(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), &p[k]))
      return false;
    // After the last number comma is npos and start wraps to 0, but the loop ends there and start
    // is not used again.
    start = comma + 1;
  }
  return true;
}

bool read_feature(const std::string& path, std::vector<short>* f) {
  std::vector<unsigned char> bytes;
  if (!read_bytes(path, &bytes)) return false;
  // The exact size is settled before decoding, so the loop below can index both bytes of every
  // element.
  if (bytes.size() != 2 * FV_FEATURE_LENGTH) {
    say(kWrongly, path + ": " + std::to_string(bytes.size()) + " bytes, where a feature file has " +
                      std::to_string(2 * FV_FEATURE_LENGTH));
    return false;
  }
  f->resize(FV_FEATURE_LENGTH);
  // The value is put together low byte first, whatever the machine's own order: the bytes FE FF
  // give 65534, which as a short is -2.
  for (int i = 0; i < FV_FEATURE_LENGTH; ++i)
    (*f)[i] = static_cast<short>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return true;
}

// What the extract command line asked for. The defaults also record what was not given: an empty
// layout and a width of 0 mean a missing option. Points need their own flag, since zeros are
// coordinates parse_points accepts.
struct Extraction {
  std::string layout, file, out_path;
  int width = 0, height = 0, threads = 1;
  FV_FACEINFO face{};
  bool have_points = false;
};

// One option and its value; 0, or the status of the line it printed.
int take_option(const std::string& a, const std::string& v, Extraction* e) {
  const std::string quoted = a + ": \"" + v + "\"";
  if (a == "--nv21" || a == "--nv12" || a == "--i420") {
    // The three layouts share one slot, so the last one given wins together with its file.
    // Dropping the two dashes leaves "nv21", "nv12" or "i420", the names compared later.
    e->layout = a.substr(2), e->file = v;
  } else if (a == "--size") {
    // Splits at the first x: "640x480x3" leaves "480x3" for the height, which parse_int refuses.
    // Zero is refused too, so that a width of 0 can go on meaning that no size was given.
    const size_t x = v.find('x');
    if (x == std::string::npos || !parse_int(v.substr(0, x), &e->width) || !parse_int(v.substr(x + 1), &e->height) ||
        e->width <= 0 || e->height <= 0)
      return say(kWrongly, quoted + " is not WxH");
  } else if (a == "--points") {
    if (!parse_points(v, &e->face)) return say(kWrongly, quoted + " is not seven x,y pairs");
    e->have_points = true;
  } else if (a == "--threads") {
    if (!parse_int(v, &e->threads)) return say(kWrongly, quoted + " is not a number");
  } else if (a == "--out") {
    e->out_path = v;
  } else {
    return say(kWrongly, "extract: unknown option " + a);
  }
  return 0;
}

// Options come in pairs after the command word, hence the start at 2 and the step of 2. What is
// required is checked only after the last pair, so the options may stand in any order.
int parse_extract(int argc, char** argv, Extraction* e) {
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return say(kWrongly, std::string(argv[i]) + " needs a value");
    if (const int r = take_option(argv[i], argv[i + 1], e)) return r;
  }
  if (e->layout.empty()) return say(kWrongly, "extract needs --nv21, --nv12 or --i420 FILE");
  if (e->width == 0) return say(kWrongly, "extract needs --size WxH");
  if (!e->have_points) return say(kWrongly, "extract needs --points x0,y0,...,x6,y6");
  return 0;
}

// Points the image structure into frame without copying, so extract must have checked the frame's
// size first, and feature must already hold FV_FEATURE_LENGTH elements. The handle lives only for
// this call.
int call_library(const Extraction& e, std::vector<unsigned char>& frame, std::vector<short>* feature) {
  // The chroma sides round up: 5x3 has cw 3 and ch 2. Widening the width first keeps the product
  // out of int, which 1000000x1000000 would overflow.
  const size_t luma = size_t(e.width) * e.height, cw = (e.width + 1) / 2, ch = (e.height + 1) / 2;
  FV_HANDLE h = nullptr;
  if (FvCreateFvHandle(&h, e.threads) != FACE_OK) return say(kFailed, "FvCreateFvHandle failed");
  int code;
  if (e.layout == "i420") {
    // The three planes lie one after the other: for 4x2 the luma takes bytes 0 to 7, and the
    // chroma planes start at 8 and 10.
    FV_IMAGE_YUV420 image{frame.data(), frame.data() + luma, frame.data() + luma + cw * ch, e.width, e.height,
                          e.width, static_cast<int>(cw), 1};
    code = FvExtractFeature_YUV420(h, &image, &e.face, feature->data());
  } else {
    // NV21 and NV12 have the same planes and differ only in the order of each chroma pair, which
    // the last field tells the library.
    FV_IMAGE_YUV420SP image{frame.data(), frame.data() + luma, e.width, e.height,
                            static_cast<unsigned char>(e.layout == "nv21" ? 1 : 0)};
    code = FvExtractFeature_YUV420SP(h, &image, &e.face, feature->data());
  }
  // The handle goes before the code is judged, so a failed extraction releases it as well.
  FvDeleteFvHandle(&h);
  return code == FACE_OK ? 0 : say(kFailed, e.file + ": the extraction failed (code " + std::to_string(code) + ")");
}

int extract(int argc, char** argv) {
  Extraction e;
  if (const int r = parse_extract(argc, argv, &e)) return r;
  std::vector<unsigned char> frame;
  if (!read_bytes(e.file, &frame)) return kWrongly;
  const size_t luma = size_t(e.width) * e.height, cw = (e.width + 1) / 2, ch = (e.height + 1) / 2;
  // For 4x2 each layout needs 12 bytes. They part on odd sizes: 5x3 needs 15 + 2 * 3 * 2 = 27 as
  // i420 but 15 + 1 * 5 = 20 in the other two, where the chroma rows round down.
  const size_t need = e.layout == "i420" ? luma + 2 * cw * ch : luma + size_t(e.height / 2) * e.width;
  if (frame.size() != need) {
    return say(kWrongly, e.file + ": " + std::to_string(frame.size()) + " bytes, where a " + std::to_string(e.width) +
                             "x" + std::to_string(e.height) + " " + e.layout + " frame has " + std::to_string(need));
  }
  std::vector<short> feature(FV_FEATURE_LENGTH);
  if (const int r = call_library(e, frame, &feature)) return r;
  if (!e.out_path.empty()) {
    std::string bytes;
    // Low byte first, the order read_feature expects: -2 is written as FE FF.
    for (short v : feature) bytes += {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
    if (platform::write_output_file(e.out_path, bytes.data(), bytes.size()) != 0)
      return say(kFailed, e.out_path + ": cannot write: " + std::strerror(errno));
  }
  // Printed after the file is written, so a failed write leaves no feature line. The line shows
  // just the first eight values; the whole feature goes to --out.
  std::printf("feature:");
  for (int i = 0; i < 8; ++i) std::printf(" %d", feature[i]);
  std::printf("\n");
  return 0;
}

int similarity(int argc, char** argv) {
  if (argc != 4) return say(kWrongly, "similarity takes two feature files, A and B");
  std::vector<short> a, b;
  // The second file is not read when the first is refused, so one line at most is printed.
  if (!read_feature(argv[2], &a) || !read_feature(argv[3], &b)) return kWrongly;
  std::printf("%.6f\n", static_cast<double>(FvComputeSimilarity(a.data(), b.data())));
  return 0;
}

int run_tool(int argc, char** argv) {
  if (argc == 1) return std::fputs(kUsage, stderr), kWrongly;
  const std::string command = argv[1];
  if (command == "--help") return std::fputs(kUsage, stdout), 0;
  if (command == "version") {
    if (argc != 2) return say(kWrongly, "version takes no argument");
    std::printf("%s\n", FvGetVersion());
    return 0;
  }
  if (command == "extract") return extract(argc, argv);
  if (command == "similarity") return similarity(argc, argv);
  return say(kWrongly, "unknown command " + command + " (version, extract or similarity)");
}

}  // namespace

int main(int argc, char** argv) { return platform::finish_stdout("fvctl", run_tool(argc, argv)); }
