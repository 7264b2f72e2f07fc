// fv_quantise --float FILE --out FILE [--report FILE] [--calibration N]
// Writes the library's int16 weight stream for the trained float network
// (the built-in parameter stream with FILE). With --report it also runs N
// renders of training identities (default 1000) through the int16 engine
// and a 64-bit shadow of it, and writes one line per convolution: grids,
// largest and saturated weights and biases, saturated outputs, the largest
// output against its bound and the 32-bit sums that wrapped. The stream
// never depends on the calibration. The outputs are written together or not
// at all: their temporaries are made before the work and renamed only once
// both are written, so a run that fails or is interrupted leaves the old
// stream and the old report as they were.
// Exit 0; 1 when an output cannot be written or the engine and its shadow
// part; 2 for a wrong command line, a float network that is missing, a
// folder, empty, not the face network's size or refused, or outputs that are
// one file or the float network.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libfaceverify/engine/network.h"
#include "libfaceverify/engine/tensor.h"
#include "libfaceverify/models/face_net.h"
#include "libfaceverify/src/embedded_streams.h"
#include "libfaceverify/training/face_renders.h"
#include "libfaceverify/training/quantiser.h"
#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "platform/run_files.h"

namespace {

const char kUsage[] = "usage: fv_quantise --float FILE --out FILE [--report FILE] [--calibration N]\n";

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

struct Options {
  std::string float_path, out_path, report_path;
  // Renders of training identities 0..N-1, all below the held-out ones.
  long calibration = 1000;
};

// 0, or the status of the line that says what is wrong.
int parse(int argc, char** argv, Options* o) {
  platform::CommandLine cl;
  cl.text("--float", &o->float_path)
      .text("--out", &o->out_path)
      .text("--report", &o->report_path)
      .number("--calibration", 1L, 100000L, &o->calibration);
  if (const int r = cl.parse(argc, argv)) return r;
  if (!cl.positional().empty()) return tool_failure(kExitBadInput, "unexpected argument " + cl.positional()[0]);
  if (!cl.given("--float")) return tool_failure(kExitBadInput, "--float FILE is needed");
  if (!cl.given("--out")) return tool_failure(kExitBadInput, "--out FILE is needed");
  return 0;
}

// Runs the calibration renders; false when the engine and the shadow part.
bool calibrate(const std::string& params, const std::string& stream, int renders,
               std::vector<fvquant::ConvCounts>* counts, int* mismatches, std::string* error) {
  fvquant::FixedShadow shadow;
  if (!shadow.load(params, stream, error)) return false;
  // The engine reads its streams in place: keep them aligned.
  std::vector<uint32_t> p((params.size() + 3) / 4), w((stream.size() + 3) / 4);
  std::memcpy(p.data(), params.data(), params.size());
  std::memcpy(w.data(), stream.data(), stream.size());
  fv::Network net;
  if (net.load_param_mem(p.data(), params.size()) <= 0 || net.load_model_mem(w.data(), stream.size()) <= 0) {
    *error = "the engine refuses the stream";
    return false;
  }
  *mismatches = 0;
  for (int i = 0; i < renders; ++i) {
    const fvtrain::FaceFrame f = fvtrain::render_face(uint64_t(i), 0, 2024, fvtrain::training_range());
    std::vector<int16_t> crop;
    if (!fvtrain::prepared_crop(f, f.face, &crop)) continue;
    fv::Tensor in(96, 96, 3, fv::ELEM_INT16, 6, 1);
    std::memcpy(in.ptr<int16_t>(), crop.data(), crop.size() * 2);
    fv::Tensor out;
    if (net.set_input(0, in) != 0 || net.run() != 0 || net.get_output(0, out) != 0) {
      *error = "the engine's run failed";
      return false;
    }
    const std::vector<int16_t> mine = shadow.run(crop);
    if (mine.size() != out.total() || std::memcmp(mine.data(), out.ptr<int16_t>(), mine.size() * 2) != 0)
      ++*mismatches;
    net.clear_tensors();
  }
  *counts = shadow.counts();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fv_quantise");
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  Options o;
  if (const int r = parse(argc, argv, &o)) return r;
  platform::RunFiles run;
  run.input(o.float_path, "float weights");
  const size_t weights_out = run.output(o.out_path, "int16 weight stream", fvmodel::kWeightBytes);
  const size_t report_out = o.report_path.empty() ? 0 : run.output(o.report_path, "quantisation report");
  // Before the calibration's minutes, not after them.
  if (const int r = run.start()) return r;
  std::string float_model;
  const platform::InputFormat float_weights{"float weights of the face network", fvmodel::kFloatWeightBytes};
  if (platform::read_tool_input(o.float_path, float_weights, &float_model)) return kExitBadInput;
  const fv::ModelStreams s = fv::embedded_streams();
  const std::string params(reinterpret_cast<const char*>(s.params), s.param_bytes);
  std::vector<fvquant::ConvSummary> summary;
  std::string error;
  const std::string stream = fvquant::quantise(params, float_model, &summary, &error);
  if (stream.empty())
    return tool_failure(kExitBadInput, o.float_path + ": not float weights of the face network: " + error);
  if (const int r = run.write(weights_out, stream)) return r;
  if (o.report_path.empty()) return run.finish();

  std::vector<fvquant::ConvCounts> counts;
  int mismatches = 0;
  const long calibration = o.calibration;
  if (!calibrate(params, stream, int(calibration), &counts, &mismatches, &error))
    return tool_failure(kExitFailed, "calibration: " + error);
  std::string report;
  char line[512];
  std::snprintf(line, sizeof line,
                "int16 weight stream of %zu bytes; calibration: %ld renders of training identities through the "
                "int16 engine and its 64-bit shadow (%d features differ)\n",
                stream.size(), calibration, mismatches);
  report += line;
  std::snprintf(line, sizeof line, "%-22s %5s %5s %9s %6s %5s %6s %9s %9s %8s\n", "convolution", "w q", "mult",
                "largest w", "sat w", "b q", "sat b", "sat out", "peak/bnd", "wrapped");
  report += line;
  for (size_t i = 0; i < summary.size(); ++i) {
    const fvquant::ConvSummary& c = summary[i];
    const fvquant::ConvCounts& n = counts[i];
    const double share = n.outputs ? 100.0 * double(n.saturated) / double(n.outputs) : 0.0;
    std::snprintf(line, sizeof line, "%-22s %5d %5d %9.4f %6lld %5d %6lld %8.4f%% %9.4f %8lld\n", c.name.c_str(),
                  c.weight_q, c.weight_mult, c.largest_weight, static_cast<long long>(c.saturated_weights), c.bias_q,
                  static_cast<long long>(c.saturated_biases), share, n.largest / 32768.0,
                  static_cast<long long>(n.wrapped));
    report += line;
  }
  if (const int r = run.write(report_out, report)) return r;
  FILE* lines = run.lines();
  if (const int r = run.finish()) return r;
  std::fputs(report.c_str(), lines);
  if (mismatches != 0)
    tool_failure(kExitFailed,
                 std::to_string(mismatches) + " calibration features of the engine and its 64-bit shadow differ");
  return platform::finish_stdout("fv_quantise", mismatches == 0 ? 0 : kExitFailed);
}
