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
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "face_common/tools/tool_args.h"
#include "libfacedetect/models/model_file.h"
#include "libfacedetect/src/model_format.h"
#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/output_file.h"

namespace {

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

const char kUsage[] =
    "usage: fd_model placeholder --out FILE | marker --out FILE | check FILE | dump FILE\n"
    "       fd_model combine --base FILE [--view N FILE]... --out FILE\n"
    "       fd_model cut --share PERCENT FILE --out FILE\n";

// A failed write leaves no half model, and a device or a link named as the
// output stays what it is.
int writeFile(const std::string& path, const std::vector<uint8_t>& data) {
  return platform::write_tool_output(path, data.data(), data.size());
}

// Reads a model file and checks it; false (after saying why) otherwise.
bool readModel(const std::string& path, std::vector<uint8_t>* out) {
  const std::string why = fd_model::readFile(path, out);
  if (why.empty()) return true;
  tool_failure(kExitBadInput, why);
  return false;
}

// The command's options after its name; any argument left over is refused.
int parseCommand(platform::CommandLine* cl, const std::vector<std::string>& args, size_t positional) {
  if (int rc = cl->parse(args)) return rc;
  return cl->refuse_more_than(positional);
}

// The views of --view N FILE: each a view of the file, named once.
int parseViews(std::vector<std::string>* args, std::vector<std::pair<int, std::string>>* views) {
  std::vector<facetool::Pair> pairs;
  if (int rc = facetool::take_pairs(args, "--view", "N and FILE", &pairs)) return rc;
  for (const facetool::Pair& p : pairs) {
    int n = 0;
    std::string why;
    if (!platform::parse_number("--view", p.first, 1, fd::kViewCount, &n, &why)) return tool_failure(kExitBadInput, why);
    for (const auto& v : *views) {
      if (v.first == n) return tool_failure(kExitBadInput, "view " + std::to_string(n) + " is named twice");
    }
    views->emplace_back(n, p.second);
  }
  return 0;
}

// A view's training reads and writes only that view's records, so views
// trained by separate jobs are put together by taking each job's view.
int combine(std::vector<std::string> args) {
  std::vector<std::pair<int, std::string>> views;
  if (int rc = parseViews(&args, &views)) return rc;
  std::string base, out;
  platform::CommandLine cl;
  cl.text("--base", &base).text("--out", &out);
  if (int rc = parseCommand(&cl, args, 0)) return rc;
  if (base.empty() || out.empty()) return tool_failure(kExitBadInput, "combine needs --base and --out");
  std::vector<uint8_t> data;
  if (!readModel(base, &data)) return kExitBadInput;
  for (const auto& v : views) {
    std::vector<uint8_t> from;
    if (!readModel(v.second, &from)) return kExitBadInput;
    size_t at = 0;
    for (int k = 0; k + 1 < v.first; ++k) at += fd::viewDataSize(fd::kViewLayouts[k]);
    const size_t size = fd::viewDataSize(fd::kViewLayouts[v.first - 1]);
    std::copy(from.begin() + static_cast<std::ptrdiff_t>(at), from.begin() + static_cast<std::ptrdiff_t>(at + size),
              data.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return writeFile(out, data);
}

// What fewer second-stage learners give, without training them: each view
// keeps the first PERCENT of its second-stage learners, and the rest pass
// every window with the last kept learner's bound, as a short training run
// leaves them. Measuring such cuts shows how false faces fall with the
// learners a view has.
int cut(const std::vector<std::string>& args) {
  std::string out;
  long share = -1;
  platform::CommandLine cl;
  cl.number("--share", 1L, 100L, &share).text("--out", &out);
  if (int rc = parseCommand(&cl, args, 1)) return rc;
  if (cl.positional().empty() || out.empty() || share < 0) {
    return tool_failure(kExitBadInput, "cut needs --share, a model file and --out");
  }
  std::vector<uint8_t> data;
  if (!readModel(cl.positional()[0], &data)) return kExitBadInput;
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
  return writeFile(out, data);
}

// placeholder and marker: a file written from nothing.
int make(const std::string& cmd, const std::vector<std::string>& args) {
  std::string out;
  platform::CommandLine cl;
  cl.text("--out", &out);
  if (int rc = parseCommand(&cl, args, 0)) return rc;
  if (out.empty()) return tool_failure(kExitBadInput, cmd + " takes --out FILE");
  return writeFile(out, cmd == "marker" ? fd_model::marker() : fd_model::placeholder());
}

// check judges the file (exit 1 when it is wrong, an empty one too); dump
// shows a file that must be right.
int checkOrDump(const std::string& cmd, const std::vector<std::string>& args) {
  platform::CommandLine cl;
  if (int rc = parseCommand(&cl, args, 1)) return rc;
  if (cl.positional().empty()) return tool_failure(kExitBadInput, cmd + " takes one FILE");
  const std::string& path = cl.positional()[0];
  std::vector<uint8_t> data;
  std::string why;
  const auto empty = cmd == "check" ? platform::EmptyInput::kAllowed : platform::EmptyInput::kRefused;
  const platform::InputFormat format{fd_model::kModelFile.name, fd_model::kModelFile.max_bytes, empty};
  if (!platform::read_input_file(path, format, &data, &why)) return tool_failure(kExitBadInput, why);
  const std::string problem = fd_model::check(data.data(), data.size());
  if (!problem.empty()) return tool_failure(cmd == "check" ? kExitFailed : kExitBadInput, path + ": " + problem);
  if (cmd == "dump") std::fputs(fd_model::dump(data.data()).c_str(), stdout);
  return 0;
}

int run(int argc, char** argv) {
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  const std::string cmd = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "placeholder" || cmd == "marker") return make(cmd, args);
  if (cmd == "check" || cmd == "dump") return checkOrDump(cmd, args);
  if (cmd == "combine") return combine(args);
  if (cmd == "cut") return cut(args);
  return tool_failure(kExitBadInput, "unknown command " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fd_model");
  return platform::finish_stdout("fd_model", run(argc, argv));
}
