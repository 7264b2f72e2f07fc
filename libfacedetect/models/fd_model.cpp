// fd_model: writes, checks and shows view model files.
//   fd_model placeholder --out FILE
//   fd_model marker --out FILE
//   fd_model check FILE
//   fd_model dump FILE
//   fd_model combine --base FILE [--view N FILE]... --out FILE
//   fd_model cut --share PERCENT FILE --out FILE
// Exit 0; 1 when check finds the file wrong or an output cannot be written;
// 2 for a wrong command line or an input file that cannot be read or is not
// a model file (dump, combine, cut).
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "libfacedetect/models/model_file.h"
#include "libfacedetect/src/model_format.h"
#include "platform/output_file.h"

namespace {

const char kUsage[] =
    "usage: fd_model placeholder --out FILE | marker --out FILE | check FILE | dump FILE\n"
    "       fd_model combine --base FILE [--view N FILE]... --out FILE\n"
    "       fd_model cut --share PERCENT FILE --out FILE\n";

// A wrong command line: one line saying what is wrong.
int usage(const std::string& why) {
  std::fprintf(stderr, "fd_model: %s\n", why.c_str());
  return 2;
}

bool readFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// A failed write leaves no half model, and a device or a link named as the
// output stays what it is.
bool writeFile(const std::string& path, const std::vector<uint8_t>& data) {
  return platform::write_output_file(path, data.data(), data.size()) == 0;
}

// Reads a model file and checks it; false (after saying why) otherwise.
bool readModel(const std::string& path, std::vector<uint8_t>* out) {
  if (!readFile(path, out)) {
    std::fprintf(stderr, "fd_model: %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  const std::string problem = fd_model::check(out->data(), out->size());
  if (!problem.empty()) {
    std::fprintf(stderr, "fd_model: %s: %s\n", path.c_str(), problem.c_str());
    return false;
  }
  return true;
}

// A view's training reads and writes only that view's records, so views
// trained by separate jobs are put together by taking each job's view.
int combine(int argc, char** argv) {
  std::string base, out;
  std::vector<std::pair<int, std::string>> views;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--base" || a == "--out") && i + 1 < argc) {
      (a == "--base" ? base : out) = argv[++i];
    } else if (a == "--view" && i + 2 < argc) {
      const std::string n = argv[++i];
      if (n.size() != 1 || n[0] < '1' || n[0] > '0' + fd::kViewCount) return usage("--view takes a view 1 to 8");
      for (const auto& v : views) {
        if (v.first == n[0] - '0') return usage("view " + n + " is named twice");
      }
      views.emplace_back(n[0] - '0', argv[++i]);
    } else {
      return usage("combine: unknown or incomplete option " + a);
    }
  }
  if (base.empty() || out.empty()) return usage("combine needs --base and --out");
  std::vector<uint8_t> data;
  if (!readModel(base, &data)) return 2;
  for (const auto& v : views) {
    std::vector<uint8_t> from;
    if (!readModel(v.second, &from)) return 2;
    size_t at = 0;
    for (int k = 0; k + 1 < v.first; ++k) at += fd::viewDataSize(fd::kViewLayouts[k]);
    const size_t size = fd::viewDataSize(fd::kViewLayouts[v.first - 1]);
    std::copy(from.begin() + static_cast<std::ptrdiff_t>(at), from.begin() + static_cast<std::ptrdiff_t>(at + size),
              data.begin() + static_cast<std::ptrdiff_t>(at));
  }
  if (!writeFile(out, data)) {
    std::fprintf(stderr, "fd_model: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}

// What fewer second-stage learners give, without training them: each view
// keeps the first PERCENT of its second-stage learners, and the rest pass
// every window with the last kept learner's bound, as a short training run
// leaves them. Measuring such cuts shows how false faces fall with the
// learners a view has.
int cut(int argc, char** argv) {
  std::string in, out;
  long share = -1;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--share" && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      share = std::strtol(argv[++i], &end, 10);
      if (errno != 0 || *end != '\0' || end == argv[i] || share < 1 || share > 100) {
        return usage("--share takes a percentage 1 to 100");
      }
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (in.empty() && !a.empty() && a[0] != '-') {
      in = a;
    } else {
      return usage("cut: unknown or incomplete option " + a);
    }
  }
  if (in.empty() || out.empty() || share < 0) return usage("cut needs --share, a model file and --out");
  std::vector<uint8_t> data;
  if (!readModel(in, &data)) return 2;
  size_t at = 0;
  for (const fd::ViewLayout& v : fd::kViewLayouts) {
    uint8_t* stage2 = data.data() + at + static_cast<size_t>(v.stage1Count) * fd::kStage1RecordSize;
    const int keep = std::max(1, static_cast<int>((v.stage2Count * share + 50) / 100));
    const int16_t bound = fd::readThreshold(stage2 + static_cast<size_t>(keep - 1) * fd::kStage2RecordSize +
                                            fd::kStage2Threshold);
    for (int k = keep; k < v.stage2Count; ++k) {
      uint8_t* r = stage2 + static_cast<size_t>(k) * fd::kStage2RecordSize;
      std::fill(r, r + fd::kStage2RecordSize, 0);
      fd::writeThreshold(r + fd::kStage2Threshold, bound);
    }
    at += fd::viewDataSize(v);
  }
  if (!writeFile(out, data)) {
    std::fprintf(stderr, "fd_model: cannot write %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace

static int run_tool(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const std::string cmd = argv[1];
  if (cmd == "placeholder" || cmd == "marker") {
    if (argc != 4 || std::string(argv[2]) != "--out") return usage(cmd + " takes --out FILE");
    const std::vector<uint8_t> data = cmd == "marker" ? fd_model::marker() : fd_model::placeholder();
    if (!writeFile(argv[3], data)) {
      std::fprintf(stderr, "fd_model: cannot write %s: %s\n", argv[3], std::strerror(errno));
      return 1;
    }
    return 0;
  }
  if (cmd == "check" || cmd == "dump") {
    if (argc != 3) return usage(cmd + " takes one FILE");
    std::vector<uint8_t> data;
    if (!readFile(argv[2], &data)) {
      std::fprintf(stderr, "fd_model: %s: %s\n", argv[2], std::strerror(errno));
      return 2;
    }
    const std::string problem = fd_model::check(data.data(), data.size());
    if (!problem.empty()) {
      std::fprintf(stderr, "fd_model: %s: %s\n", argv[2], problem.c_str());
      return cmd == "check" ? 1 : 2;
    }
    if (cmd == "dump") std::fputs(fd_model::dump(data.data()).c_str(), stdout);
    return 0;
  }
  if (cmd == "combine") return combine(argc, argv);
  if (cmd == "cut") return cut(argc, argv);
  return usage("unknown command " + cmd);
}

int main(int argc, char** argv) { return platform::finish_stdout("fd_model", run_tool(argc, argv)); }
