// fv_accuracy [--identities N] [--renders K] [--first ID] [--seed S]
//             [--width W --height H] [--jitter PX] [--no-float] [--no-siblings]
//             [--save-frames DIR] [--float-weights FILE] [--threads T]
// Identity accuracy of the verification library on held-out synthetic
// identities: each render is a W × H NV21 frame whose seven points come from
// the renderer; the fixed-point features come from the library's exported
// calls only. Every pair of renders is compared: pairs of one identity are
// genuine, the others impostors. A caller sets its threshold for a false
// accept rate, so the false reject rate is given at three of them, with the
// counts behind each. Look-alikes are measured apart: each identity's renders
// against as many renders of its sibling (drawn close to it by the renderer)
// are the sibling impostors. Beside it the double-precision reference runs
// the trained float weights on the same prepared crop.
// The same command prints the same bytes (any thread count). The saved
// frames are written all or none, and the folder then holds this run's
// frames alone: those an earlier run recorded writing there
// (DIR/.written-by-fv_accuracy) and this one does not write go once its own
// are in place, unless they are read as its float weights or parameter
// stream; other files stay. Exit 0; 1 when a render or a call
// fails, the frames' folder is not there, a frame cannot be written (the line
// names the file and why) or the report cannot be written; 2, with nothing
// on standard output, for a wrong command line (more than 10,000 renders
// among them, or an empty --save-frames), float weights that are missing, a folder, empty, not the face
// network's size or refused, or that a frame would be written over, or two
// frames that are one file.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfaceverify/include/face_verify.h"
#include "libfaceverify/models/face_net.h"
#include "libfaceverify/training/face_renders.h"
#include "libfaceverify/training/float_reference.h"
#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "platform/run_files.h"

namespace {

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

struct Options {
  long identities = 200, renders = 10, width = 640, height = 480, jitter = 0, threads = 1;
  unsigned long long first = facesynth::kFirstHeldOutIdentity, seed = 1;
  bool no_float = false, no_siblings = false, saving = false;
  std::string save_dir;
  std::string float_weights = FV_FLOAT_WEIGHTS_DEFAULT;
  std::string params = FV_PARAMS_DEFAULT;
};

const char kUsage[] =
    "usage: fv_accuracy [--identities N] [--renders K] [--first ID] [--seed S] [--width W --height H]\n"
    "                   [--jitter PX] [--no-float] [--no-siblings] [--save-frames DIR] [--float-weights FILE]\n"
    "                   [--threads T]\n"
    "  N, K at least 2, N x K at most 10000; ID at least 1000000 (held-out identities)\n";

// Every pair of renders is kept, twice with the float reference: the pairs of
// 10,000 renders take about 800 MB.
constexpr long kMostRenders = 10000;
constexpr long kMostIdentities = 100000;
// Identities are numbered on from --first in 64 bits.
constexpr unsigned long long kLastFirst = 1ull << 62;

// A frame side: even (the NV21 chroma planes halve it), from 64 to 8192.
platform::CommandLine::Take frame_side(long* side) {
  return [side](const std::string& v) {
    std::string ignored;
    if (platform::parse_number("", v, 64L, 8192L, side, &ignored) && *side % 2 == 0) return std::string();
    return std::string("is not an even number from 64 to 8192");
  };
}

platform::CommandLine::Take held_out(unsigned long long* first) {
  return [first](const std::string& v) {
    std::string ignored;
    if (platform::parse_number<unsigned long long>("", v, facesynth::kFirstHeldOutIdentity, kLastFirst, first,
                                                   &ignored))
      return std::string();
    return "is not a held-out identity (" + std::to_string(facesynth::kFirstHeldOutIdentity) + " to " +
           std::to_string(kLastFirst) + ")";
  };
}

// 0, or the status of the line that says what is wrong with the command line.
int parse(int argc, char** argv, Options* o) {
  platform::CommandLine cl;
  cl.number("--identities", 2L, kMostIdentities, &o->identities)
      .number("--renders", 2L, kMostRenders, &o->renders)
      .custom("--first", held_out(&o->first))
      .number("--seed", 0ull, std::numeric_limits<unsigned long long>::max(), &o->seed)
      .custom("--width", frame_side(&o->width))
      .custom("--height", frame_side(&o->height))
      .number("--jitter", 0L, 16L, &o->jitter)
      .number("--threads", 1L, 64L, &o->threads)
      .flag("--no-float", &o->no_float)
      .flag("--no-siblings", &o->no_siblings)
      .text("--save-frames", &o->save_dir)
      .text("--float-weights", &o->float_weights);
  if (const int r = cl.parse(argc, argv)) return r;
  if (!cl.positional().empty()) return tool_failure(kExitBadInput, "unexpected argument " + cl.positional()[0]);
  o->saving = cl.given("--save-frames");
  if (o->identities * o->renders > kMostRenders) {
    return tool_failure(kExitBadInput, "--identities " + std::to_string(o->identities) + " --renders " +
                                           std::to_string(o->renders) + ": more than " + std::to_string(kMostRenders) +
                                           " renders, whose pairs fit in memory");
  }
  return 0;
}

// The double-precision reference on the float weights; 0, or the status of
// the line that says why not.
int load_reference(const Options& o, fvref::Network* ref) {
  std::string params, weights, why;
  const platform::InputFormat param_stream{"parameter stream of the face network", fvmodel::kParamBytes};
  const platform::InputFormat float_weights{"float weights of the face network", fvmodel::kFloatWeightBytes};
  if (platform::read_tool_input(o.params, param_stream, &params) ||
      platform::read_tool_input(o.float_weights, float_weights, &weights))
    return kExitBadInput;
  if (!ref->load(params.data(), params.size(), weights.data(), weights.size(), &why))
    return tool_failure(kExitBadInput, o.float_weights + ": not float weights of the face network: " + why);
  return 0;
}

struct Render {
  uint64_t identity = 0;
  bool sibling = false;  // a render of `identity`'s sibling
  double yaw = 0;
  std::vector<short> feature = std::vector<short>(FV_FEATURE_LENGTH);
  std::vector<double> reference;
  bool ok = false;
  std::string error;
};

struct Stats {
  size_t n = 0;
  double mean = 0, sd = 0, p1 = 0, p50 = 0, p99 = 0;
};

// Percentiles by nearest rank over the sorted values.
Stats stats_of(std::vector<double>* v) {
  Stats s;
  s.n = v->size();
  if (v->empty()) return s;
  std::sort(v->begin(), v->end());
  double sum = 0;
  for (double x : *v) sum += x;
  s.mean = sum / double(s.n);
  double ss = 0;
  for (double x : *v) ss += (x - s.mean) * (x - s.mean);
  s.sd = std::sqrt(ss / double(s.n));
  auto rank = [&](double p) {
    const size_t k = static_cast<size_t>(std::ceil(p * double(s.n)));
    return (*v)[std::min(s.n - 1, k == 0 ? 0 : k - 1)];
  };
  s.p1 = rank(0.01);
  s.p50 = rank(0.5);
  s.p99 = rank(0.99);
  return s;
}

double d_prime(const Stats& g, const Stats& i) {
  const double pooled = std::sqrt((g.sd * g.sd + i.sd * i.sd) / 2);
  return pooled > 0 ? (g.mean - i.mean) / pooled : 0.0;
}

// Genuine and impostor similarities, each sorted ascending. A pair is
// accepted at threshold t when its similarity is at least t.
struct Rates {
  const std::vector<double>& g;
  const std::vector<double>& i;
  double frr(double t) const {
    return double(std::lower_bound(g.begin(), g.end(), t) - g.begin()) / double(g.size());
  }
  double far(double t) const { return double(i.end() - std::lower_bound(i.begin(), i.end(), t)) / double(i.size()); }

  // Where the two rates cross, over the sorted similarities: the threshold
  // with the smallest gap, and the mean of the two rates there.
  double eer() const {
    double best_gap = 2, eer = 1;
    auto consider = [&](double t) {
      const double a = far(t), r = frr(t), gap = std::fabs(a - r);
      if (gap < best_gap) best_gap = gap, eer = (a + r) / 2;
    };
    for (double t : g) consider(t);
    for (double t : i) consider(t);
    return eer;
  }
  // The lowest threshold whose false accept rate is at most `target`.
  double threshold_at(double target) const {
    // Accepting from impostor k on (sorted): FAR = (n - k) / n.
    const size_t n = i.size();
    const size_t keep = static_cast<size_t>(std::floor(target * double(n)));  // impostors allowed
    if (keep >= n) return i.front();
    double t = i[n - keep - 1];
    return std::nextafter(t, 2.0);  // just above the highest impostor still refused
  }
};

// One operating point: the threshold a caller would set for a false accept
// rate, and what it refuses and accepts there.
void print_operating_points(const char* indent, const Rates& rates) {
  for (double target : {0.01, 0.001, 0.0001}) {
    const double t = rates.threshold_at(target);
    const size_t refused = size_t(std::lower_bound(rates.g.begin(), rates.g.end(), t) - rates.g.begin());
    const size_t accepted = size_t(rates.i.end() - std::lower_bound(rates.i.begin(), rates.i.end(), t));
    const char* name = target == 0.01 ? "1%" : (target == 0.001 ? "0.1%" : "0.01%");
    const std::string label = std::string(indent) + "FRR at FAR " + name;
    std::printf("%-39s%.2f%%   (threshold %.4f: %zu of %zu genuine refused, %zu of %zu impostors accepted)\n",
                label.c_str(), 100 * rates.frr(t), t, refused, rates.g.size(), accepted, rates.i.size());
  }
}

// The name of a render's frame files in the frames' folder, without their
// extension (.nv21, .txt).
std::string frame_name(bool sibling, uint64_t identity, long render) {
  return (sibling ? "sibling_" : "") + std::to_string(identity) + "_" + std::to_string(render);
}

// A render's frame file and its points file as they are saved.
struct SavedFrame {
  std::vector<uint8_t> nv21;
  std::string points;  // "W H x0 y0 ... x6 y6\n"
};

SavedFrame saved_frame(fvtrain::FaceFrame* f, const FV_FACEINFO& p) {
  std::ostringstream t;
  t << f->width << ' ' << f->height;
  const int* v = &p.x0;
  for (int k = 0; k < 14; ++k) t << ' ' << v[k];
  t << '\n';
  return SavedFrame{std::move(f->nv21), t.str()};
}

// The renders on their way from the workers to the one thread that writes
// their frames (RunFiles is used from one thread), taken in render order. A
// worker starts render k only when fewer than `ahead` renders before it are
// still to be taken, so a run holds a few frames at a time however many it
// saves.
class RenderHandoff {
 public:
  RenderHandoff(size_t renders, size_t ahead) : frames_(renders), done_(renders, false), ahead_(ahead) {}

  // Waits until render k may start; false once the writer has stopped.
  bool claim(size_t k) {
    std::unique_lock<std::mutex> lock(mutex_);
    moved_.wait(lock, [&] { return stopped_ || k < next_ + ahead_; });
    return !stopped_;
  }
  // Render k is done, ok or not, with its frame when the frames are saved.
  void put(size_t k, SavedFrame frame) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_[k] = std::move(frame);
      done_[k] = true;
    }
    moved_.notify_all();
  }
  // The writer's: waits for render k, the next in order, and takes its frame.
  SavedFrame take(size_t k) {
    std::unique_lock<std::mutex> lock(mutex_);
    moved_.wait(lock, [&] { return done_[k] != 0; });
    SavedFrame frame = std::move(frames_[k]);
    next_ = k + 1;
    lock.unlock();
    moved_.notify_all();
    return frame;
  }
  // The workers start no further render.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    moved_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable moved_;
  std::vector<SavedFrame> frames_;
  std::vector<char> done_;
  size_t next_ = 0;
  const size_t ahead_;
  bool stopped_ = false;
};

// The worker threads, stopped and joined however the writer leaves.
struct Workers {
  RenderHandoff& handoff;
  std::vector<std::thread> threads;
  ~Workers() {
    handoff.stop();
    for (auto& t : threads) t.join();
  }
};

// Inputs that a frame would be written over (by a frame's name in the frames'
// folder, or a link there to them either way): 0, or the status of the line
// that refuses them, before any render.
int refuse_frames_over_inputs(const Options& o) {
  if (o.save_dir.empty() || o.no_float) return 0;
  for (const auto& [input, kind] : {std::pair{o.float_weights, "float weights"}, {o.params, "parameter stream"}}) {
    struct stat in;
    if (::stat(input.c_str(), &in) != 0 || !S_ISREG(in.st_mode)) continue;
    for (int sibling = 0; sibling < (o.no_siblings ? 1 : 2); ++sibling) {
      for (long i = 0; i < o.identities; ++i) {
        for (long r = 0; r < o.renders; ++r) {
          for (const char* extension : {".nv21", ".txt"}) {
            const std::string frame = o.save_dir + "/" + frame_name(sibling != 0, o.first + uint64_t(i), r) + extension;
            struct stat st;
            if (::stat(frame.c_str(), &st) == 0 && st.st_dev == in.st_dev && st.st_ino == in.st_ino) {
              return tool_failure(kExitBadInput, input + ": the " + kind + " read cannot also be the frame " + frame +
                                                     " written");
            }
          }
        }
      }
    }
  }
  return 0;
}

int run_tool(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return std::fputs(kUsage, stdout), 0;
  Options o;
  if (const int r = parse(argc, argv, &o)) return r;
  const bool with_float = !o.no_float, with_siblings = !o.no_siblings;
  // Looked for before any face is rendered, not found missing at every
  // frame; never made, since a folder that is not there may be a mistyped
  // name.
  std::string why;
  if (o.saving) {
    if (const int r = platform::refuse_empty_folder("--save-frames", o.save_dir, kExitBadInput)) return r;
  }
  if (!o.save_dir.empty() && !platform::output_folder(o.save_dir, &why)) {
    return tool_failure(kExitFailed, "--save-frames " + why);
  }
  if (const int r = refuse_frames_over_inputs(o)) return r;
  fvref::Network ref;
  if (with_float) {
    if (const int r = load_reference(o, &ref)) return r;
  }

  fvtrain::RenderRange range;
  range.width = int(o.width);
  range.height = int(o.height);
  // The identities' renders, then (unless turned off) their siblings' in the
  // same order.
  const size_t count = size_t(o.identities) * size_t(o.renders);
  std::vector<Render> renders(with_siblings ? 2 * count : count);
  const bool save = !o.save_dir.empty();

  // Each render's frame and points, outputs 2k and 2k + 1, in temporaries
  // made before any render; the folder holds this run's frames alone.
  platform::RunFiles run;
  if (save) {
    run.folder(o.save_dir, "fv_accuracy", false);
    // What the run reads stays, even under the name of an earlier frame.
    if (with_float) {
      run.input(o.float_weights, "float weights");
      run.input(o.params, "parameter stream");
    }
    const uint64_t frame_bytes = uint64_t(o.width) * uint64_t(o.height) * 3 / 2;
    for (size_t k = 0; k < renders.size(); ++k) {
      const std::string base = o.save_dir + "/" + frame_name(k >= count, o.first + (k % count) / size_t(o.renders),
                                                             long(k % size_t(o.renders)));
      run.member(base + ".nv21", "frame", frame_bytes);
      run.member(base + ".txt", "frame's points");
    }
    if (const int r = run.start()) return r;
  }

  // Frames that are not saved are not held: the workers need not wait.
  RenderHandoff handoff(renders.size(), save ? 2 * size_t(o.threads) : renders.size());
  auto work = [&](size_t t) {
    FV_HANDLE h = nullptr;
    const bool handle = FvCreateFvHandle(&h, 1) == 0;
    for (size_t k = t; k < renders.size() && handoff.claim(k); k += size_t(o.threads)) {
      Render& r = renders[k];
      r.sibling = k >= count;
      r.identity = o.first + (k % count) / size_t(o.renders);
      if (!handle) {
        handoff.put(k, {});
        continue;
      }
      const long index = long(k % size_t(o.renders));
      fvtrain::FaceFrame f = r.sibling ? fvtrain::render_sibling_face(r.identity, uint64_t(index), o.seed, range)
                                       : fvtrain::render_face(r.identity, uint64_t(index), o.seed, range);
      const uint64_t jitter_key = r.sibling ? fvtrain::sibling_seed(r.identity) : r.identity;
      const FV_FACEINFO points = fvtrain::jitter_points(f.face, int(o.jitter), jitter_key, uint64_t(index), o.seed);
      r.yaw = f.yaw;
      FV_IMAGE_YUV420SP image;
      image.yData = f.nv21.data();
      image.uvData = image.yData + size_t(f.width) * size_t(f.height);
      image.width = f.width;
      image.height = f.height;
      image.uvOrder = 1;
      if (FvExtractFeature_YUV420SP(h, &image, &points, r.feature.data()) != 0) {
        r.error = "the extraction failed";
      } else if (with_float && !r.sibling) {
        std::vector<int16_t> crop;
        if (fvtrain::prepared_crop(f, points, &crop)) {
          r.reference = ref.run(fvref::crop_input(crop.data(), 96, 96, 3));
        } else {
          r.error = "the crop was refused";
        }
      }
      r.ok = r.error.empty();
      handoff.put(k, r.ok && save ? saved_frame(&f, points) : SavedFrame{});
    }
    if (handle) FvDeleteFvHandle(&h);
  };
  {
    Workers workers{handoff, {}};
    for (long t = 0; t < o.threads; ++t) workers.threads.emplace_back(work, size_t(t));
    // The first render that failed, in order, ends the run before its frame
    // and those after it are written.
    for (size_t k = 0; k < renders.size(); ++k) {
      const SavedFrame frame = handoff.take(k);
      if (!renders[k].ok) {
        return tool_failure(kExitFailed, std::string(renders[k].sibling ? "sibling of " : "") + "identity " +
                                             std::to_string(renders[k].identity) + " render " +
                                             std::to_string(k % size_t(o.renders)) + ": " +
                                             (renders[k].error.empty() ? "no handle" : renders[k].error));
      }
      if (!save) continue;
      if (const int r = run.write(2 * k, frame.nv21.data(), frame.nv21.size())) return r;
      if (const int r = run.write(2 * k + 1, frame.points)) return r;
    }
  }
  if (const int r = run.finish()) return r;

  std::vector<double> genuine, impostor, ref_genuine, ref_impostor;
  size_t nans = 0;
  double yaw_sum[3] = {0, 0, 0};
  size_t yaw_n[3] = {0, 0, 0};
  for (size_t a = 0; a < count; ++a) {
    for (size_t b = a + 1; b < count; ++b) {
      const float s = FvComputeSimilarity(renders[a].feature.data(), renders[b].feature.data());
      if (std::isnan(s)) {
        ++nans;
        continue;
      }
      const bool same = renders[a].identity == renders[b].identity;
      (same ? genuine : impostor).push_back(s);
      if (same) {
        const double dy = std::fabs(renders[a].yaw - renders[b].yaw);
        const int bin = dy < 15 ? 0 : (dy < 30 ? 1 : 2);
        yaw_sum[bin] += s;
        ++yaw_n[bin];
      }
      if (with_float) {
        (same ? ref_genuine : ref_impostor).push_back(fvref::cosine(renders[a].reference, renders[b].reference));
      }
    }
  }
  // Each identity's renders against its sibling's: every sibling pair.
  std::vector<double> sibling;
  if (with_siblings) {
    for (size_t a = 0; a < count; ++a) {
      const size_t first = count + a - a % size_t(o.renders);
      for (size_t b = first; b < first + size_t(o.renders); ++b) {
        const float s = FvComputeSimilarity(renders[a].feature.data(), renders[b].feature.data());
        if (std::isnan(s)) {
          ++nans;
          continue;
        }
        sibling.push_back(s);
      }
    }
  }
  const Stats g = stats_of(&genuine), im = stats_of(&impostor), sib = stats_of(&sibling);
  const Rates rates{genuine, impostor};

  std::printf("identities %llu..%llu (%ld), %ld renders each, %ld x %ld NV21 frames, seed %llu\n", o.first,
              o.first + static_cast<unsigned long long>(o.identities) - 1, o.identities, o.renders, o.width,
              o.height, o.seed);
  std::printf("variation: yaw within +-%.0f degrees, pitch and roll within +-%.0f, smile and eyes closed, light, "
              "background clutter and noise, eye distance %.0f to %.0f pixels, points moved by up to %ld px\n",
              range.yaw, range.pitch, range.eye_min, range.eye_max, o.jitter);
  std::printf("similarity (FvComputeSimilarity)       pairs      mean        sd        p1       p50       p99\n");
  std::printf("  genuine                         %10zu %9.4f %9.4f %9.4f %9.4f %9.4f\n", g.n, g.mean, g.sd, g.p1,
              g.p50, g.p99);
  std::printf("  impostor                        %10zu %9.4f %9.4f %9.4f %9.4f %9.4f\n", im.n, im.mean, im.sd, im.p1,
              im.p50, im.p99);
  std::printf("  d'                                    %.2f\n", d_prime(g, im));
  std::printf("  equal error rate                     %.2f%%\n", 100 * rates.eer());
  print_operating_points("  ", rates);
  std::printf("  NaN similarities                         %zu\n", nans);
  if (with_siblings) {
    const Rates sibling_rates{genuine, sibling};
    std::printf("sibling impostors (each identity's renders against its sibling's)\n");
    std::printf("  sibling impostor                %10zu %9.4f %9.4f %9.4f %9.4f %9.4f\n", sib.n, sib.mean, sib.sd,
                sib.p1, sib.p50, sib.p99);
    std::printf("  sibling d'                            %.2f\n", d_prime(g, sib));
    std::printf("  sibling equal error rate             %.2f%%\n", 100 * sibling_rates.eer());
    print_operating_points("  sibling ", sibling_rates);
  }
  std::printf("genuine mean similarity by yaw difference\n");
  static const char* const bins[] = {"0-15", "15-30", "30-60"};
  for (int b = 0; b < 3; ++b) {
    std::printf("  %-5s degrees                 %10zu %9.4f\n", bins[b], yaw_n[b],
                yaw_n[b] ? yaw_sum[b] / double(yaw_n[b]) : 0.0);
  }
  if (with_float) {
    std::vector<double> cos;
    for (const Render& r : renders) {
      if (r.sibling) continue;
      std::vector<double> f(r.feature.begin(), r.feature.end());
      cos.push_back(fvref::cosine(f, r.reference));
    }
    const Stats c = stats_of(&cos);
    const Stats rg = stats_of(&ref_genuine), ri = stats_of(&ref_impostor);
    const Rates rr{ref_genuine, ref_impostor};
    std::printf("fixed point against the float reference (double precision, trained float weights)\n");
    // The minimum to five places: four cannot tell 0.99896 from the 0.999 it is held to.
    std::printf("  cosine over %zu crops                 min %.5f   p1 %.4f   median %.4f\n", c.n, cos.front(), c.p1,
                c.p50);
    std::printf("  float reference d'                    %.2f   equal error rate %.2f%%\n", d_prime(rg, ri),
                100 * rr.eer());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fv_accuracy");
  return platform::finish_stdout("fv_accuracy", run_tool(argc, argv));
}
