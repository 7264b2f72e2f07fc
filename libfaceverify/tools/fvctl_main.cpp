// fvctl: the face verification library from a shell.
//   fvctl version
//   fvctl extract --nv21|--nv12|--i420 FILE --size WxH --points x0,y0,...,x6,y6
//         [--threads N] [--out FEATURE]
//   fvctl similarity A B
// A feature file is 512 little-endian int16; a frame file holds exactly one
// frame of the size given. Sizes, points and threads are taken only within
// what the library accepts. Exit 0; 1 when a library call fails (its reports
// are on standard error) or FEATURE cannot be written; 2 for a wrong command
// line, a frame or feature file that is missing, a folder or of the wrong
// size, or FEATURE naming the frame. A file is read no further than its
// size can be.
#include <cstdio>
#include <string>
#include <vector>

#include "libfaceverify/include/face_verify.h"
#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "platform/run_files.h"

namespace {

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

const char kUsage[] =
    "usage: fvctl version\n"
    "       fvctl extract --nv21|--nv12|--i420 FILE --size WxH --points x0,y0,...,x6,y6 "
    "[--threads N] [--out FEATURE]\n"
    "       fvctl similarity A B\n";

// What the library's exports accept (face_verify.h).
constexpr int kSideMin = 32, kSideMax = 8192;
constexpr int kPointMin = -16384, kPointMax = 16383;
constexpr int kThreadsMax = 4;

// A feature file holds exactly this many bytes.
constexpr size_t kFeatureBytes = 2 * FV_FEATURE_LENGTH;

// Frames and features are read whole, but no further than one byte past the
// size they must have (what, as the refusal names it); a shorter one, an
// empty one among them, is told by its size.
bool read_bytes(const std::string& path, const std::string& what, size_t size, std::vector<unsigned char>* out) {
  const platform::InputFormat format{what.c_str(), size, platform::EmptyInput::kAllowed};
  return platform::read_tool_input(path, format, out) == 0;
}

bool parse_points(const std::string& text, FV_FACEINFO* face) {
  int* p = &face->x0;
  size_t start = 0;
  std::string ignored;
  for (int k = 0; k < 14; ++k) {
    const size_t comma = text.find(',', start);
    if ((k < 13) != (comma != std::string::npos)) return false;
    const std::string value = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!platform::parse_number("", value, kPointMin, kPointMax, &p[k], &ignored)) return false;
    start = comma + 1;
  }
  return true;
}

bool parse_size(const std::string& text, int* width, int* height) {
  const size_t x = text.find('x');
  std::string ignored;
  return x != std::string::npos && platform::parse_number("", text.substr(0, x), kSideMin, kSideMax, width, &ignored) &&
         platform::parse_number("", text.substr(x + 1), kSideMin, kSideMax, height, &ignored);
}

bool read_feature(const std::string& path, std::vector<short>* f) {
  std::vector<unsigned char> bytes;
  if (!read_bytes(path, "feature file", kFeatureBytes, &bytes)) return false;
  if (bytes.size() != kFeatureBytes) {
    tool_failure(kExitBadInput, path + ": " + std::to_string(bytes.size()) + " bytes, where a feature file has " +
                                    std::to_string(kFeatureBytes));
    return false;
  }
  f->resize(FV_FEATURE_LENGTH);
  for (int i = 0; i < FV_FEATURE_LENGTH; ++i)
    (*f)[i] = static_cast<short>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return true;
}

struct Extraction {
  std::string layout, file, out_path;
  int width = 0, height = 0, threads = 1;
  FV_FACEINFO face{};
};

// The refusals of a size and of points, with the ranges the library takes.
const std::string kNotASize = "is not WxH of " + std::to_string(kSideMin) + " to " + std::to_string(kSideMax) + " each";
const std::string kNotPoints =
    "is not seven x,y pairs of " + std::to_string(kPointMin) + " to " + std::to_string(kPointMax);

platform::CommandLine extract_options(Extraction* e) {
  platform::CommandLine cl;
  for (const char* layout : {"nv21", "nv12", "i420"}) {
    cl.custom(std::string("--") + layout, [e, layout](const std::string& v) {
      e->layout = layout, e->file = v;
      return std::string();
    });
  }
  cl.custom("--size", [e](const std::string& v) { return parse_size(v, &e->width, &e->height) ? "" : kNotASize; });
  cl.custom("--points", [e](const std::string& v) { return parse_points(v, &e->face) ? "" : kNotPoints; });
  cl.number("--threads", 1, kThreadsMax, &e->threads).text("--out", &e->out_path);
  return cl;
}

int parse_extract(int argc, char** argv, Extraction* e) {
  platform::CommandLine cl = extract_options(e);
  if (const int r = cl.parse(argc, argv, 2)) return r;
  if (!cl.positional().empty())
    return tool_failure(kExitBadInput, "extract: unexpected argument " + cl.positional()[0]);
  if (e->layout.empty()) return tool_failure(kExitBadInput, "extract needs --nv21, --nv12 or --i420 FILE");
  if (!cl.given("--size")) return tool_failure(kExitBadInput, "extract needs --size WxH");
  if (!cl.given("--points")) return tool_failure(kExitBadInput, "extract needs --points x0,y0,...,x6,y6");
  return 0;
}

int call_library(const Extraction& e, std::vector<unsigned char>& frame, std::vector<short>* feature) {
  const size_t luma = size_t(e.width) * e.height, cw = (e.width + 1) / 2, ch = (e.height + 1) / 2;
  FV_HANDLE h = nullptr;
  if (FvCreateFvHandle(&h, e.threads) != FACE_OK) return tool_failure(kExitFailed, "FvCreateFvHandle failed");
  int code;
  if (e.layout == "i420") {
    FV_IMAGE_YUV420 image{frame.data(), frame.data() + luma, frame.data() + luma + cw * ch, e.width, e.height,
                          e.width, static_cast<int>(cw), 1};
    code = FvExtractFeature_YUV420(h, &image, &e.face, feature->data());
  } else {
    FV_IMAGE_YUV420SP image{frame.data(), frame.data() + luma, e.width, e.height,
                            static_cast<unsigned char>(e.layout == "nv21" ? 1 : 0)};
    code = FvExtractFeature_YUV420SP(h, &image, &e.face, feature->data());
  }
  FvDeleteFvHandle(&h);
  return code == FACE_OK
             ? 0
             : tool_failure(kExitFailed, e.file + ": the extraction failed (code " + std::to_string(code) + ")");
}

std::string feature_bytes(const std::vector<short>& feature) {
  std::string bytes;
  for (short v : feature) bytes += {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
  return bytes;
}

int extract(int argc, char** argv) {
  Extraction e;
  if (const int r = parse_extract(argc, argv, &e)) return r;
  // The frame and the feature named together: a feature written over the
  // frame would lose it.
  platform::RunFiles run;
  run.input(e.file, "frame");
  const size_t out = e.out_path.empty() ? 0 : run.output(e.out_path, "feature file", kFeatureBytes);
  if (const int r = run.check()) return r;
  const size_t luma = size_t(e.width) * e.height, cw = (e.width + 1) / 2, ch = (e.height + 1) / 2;
  const size_t need = e.layout == "i420" ? luma + 2 * cw * ch : luma + size_t(e.height / 2) * e.width;
  const std::string what = std::to_string(e.width) + "x" + std::to_string(e.height) + " " + e.layout + " frame";
  std::vector<unsigned char> frame;
  if (!read_bytes(e.file, what, need, &frame)) return kExitBadInput;
  if (frame.size() != need) {
    return tool_failure(kExitBadInput,
                        e.file + ": " + std::to_string(frame.size()) + " bytes, where a " + what + " has " +
                            std::to_string(need));
  }
  std::vector<short> feature(FV_FEATURE_LENGTH);
  if (const int r = call_library(e, frame, &feature)) return r;
  if (!e.out_path.empty()) {
    if (const int r = run.write(out, feature_bytes(feature))) return r;
    if (const int r = run.finish()) return r;
  }
  FILE* lines = run.lines();
  std::fprintf(lines, "feature:");
  for (int i = 0; i < 8; ++i) std::fprintf(lines, " %d", feature[i]);
  std::fprintf(lines, "\n");
  return 0;
}

int similarity(int argc, char** argv) {
  platform::CommandLine cl;
  if (const int r = cl.parse(argc, argv, 2)) return r;
  if (cl.positional().size() != 2) return tool_failure(kExitBadInput, "similarity takes two feature files, A and B");
  std::vector<short> a, b;
  if (!read_feature(cl.positional()[0], &a) || !read_feature(cl.positional()[1], &b)) return kExitBadInput;
  std::printf("%.6f\n", static_cast<double>(FvComputeSimilarity(a.data(), b.data())));
  return 0;
}

int version(int argc, char** argv) {
  platform::CommandLine cl;
  if (const int r = cl.parse(argc, argv, 2)) return r;
  if (!cl.positional().empty()) return tool_failure(kExitBadInput, "version takes no argument");
  std::printf("%s\n", FvGetVersion());
  return 0;
}

int run_tool(int argc, char** argv) {
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  const std::string command = argv[1];
  if (command == "version") return version(argc, argv);
  if (command == "extract") return extract(argc, argv);
  if (command == "similarity") return similarity(argc, argv);
  return tool_failure(kExitBadInput, "unknown command " + command + " (version, extract or similarity)");
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fvctl");
  return platform::finish_stdout("fvctl", run_tool(argc, argv));
}
