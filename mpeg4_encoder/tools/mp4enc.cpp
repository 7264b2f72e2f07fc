// mp4enc: encodes a YUV file the way the OMX component drives the encoder,
// from a shell. Exit 0 when every frame was coded; 1 when one was not (its
// bits did not fit the encoder's output buffer) or an output cannot be
// written; 2 for a bad argument or input. One line on standard error says
// which and why. The input is read and coded a frame at a time, and the
// outputs written as they come into temporaries that replace them only when
// every frame was coded: a failed or interrupted run leaves them as they
// were.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "mpeg4_encoder/include/mp4enc_api.h"
#include "mpeg4_encoder/src/records.h"
#include "mpeg4_encoder/src/setup.h"
#include "mpeg4_encoder/tools/yuv_io.h"
#include "platform/command_line.h"
#include "platform/output_file.h"
#include "platform/run_files.h"

namespace {

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::quoted;
using platform::tool_failure;

constexpr uint32_t kInternalBytes = 16384;
constexpr long kMaxFrames = static_cast<long>(enc_support::kMaxClipFrames);
// The encoder's time stamps: ticks of --res in 32 bits.
constexpr int64_t kMaxTimeStamp = INT32_MAX;
// MP4EncStrmEncode's result for a frame whose bits did not fit the output
// buffer: nothing of it was handed over.
constexpr int32_t kOutputFull = -3;

const char kUsage[] =
    "usage: mp4enc --codec mpeg4|h263 --size WxH [--pixfmt i420|nv12|nv21] [--frames N] [--res R] [--qi Q] "
    "[--qp Q] [--pbetweeni N] [--pli N] [--rate BPS] [--fps F] [--force-intra K,...] [--recon FILE] "
    "[--mb-stats FILE] [--time] IN OUT\n"
    "  --size WxH           MPEG-4: width and height of 1 to 1920; H.263: 128x96, 176x144 or 352x288\n"
    "  --pixfmt             the frames of IN as ffmpeg writes them (default i420)\n"
    "  --frames N           the first N frames of IN, 1 to 100000 (default all, at most 100000)\n"
    "  --res R              ticks per second of the timestamps, 1 to 65535 (default 30)\n"
    "  --qi Q, --qp Q       the I- and P-picture quantisers, 1 to 31 (default 8)\n"
    "  --pbetweeni N        P-pictures after each I-picture, 0 to 255 (default 7)\n"
    "  --pli N              profile_and_level_indication, 0 to 255 (default 8)\n"
    "  --rate BPS           rate control at BPS bits per second, 8 or more\n"
    "  --fps F              frames per second of IN, 1 to 1000 (default 30)\n"
    "  --force-intra K,...  frames (from 0) coded as I-pictures\n"
    "  --recon FILE         the reconstruction, as I420\n"
    "  --mb-stats FILE      one line per MB of every P-picture\n"
    "  --time               the encoding's frame rate and CPU seconds\n";

struct Options {
  bool h263 = false;
  enc_support::FrameSize size;
  std::string size_text;  // as typed
  std::string pixfmt = "i420";
  long frames = 0;  // 0: all
  int32_t res = 30;
  int32_t qi = 8;
  int32_t qp = 8;
  int32_t pbetweeni = 7;
  int32_t pli = 8;
  bool rate_control = false;
  int32_t rate = 0;  // bits per second with rate control
  int32_t fps = 30;
  std::vector<long> force_intra;  // frame indexes
  std::string recon;
  std::string mb_stats;
  bool time = false;
  std::string in, out;
};

std::string h263_sizes_text() {
  std::string text;
  for (size_t i = 0; i < std::size(kMp4EncH263Sizes); ++i) {
    if (i > 0) text += i + 1 == std::size(kMp4EncH263Sizes) ? " or " : ", ";
    text += enc_support::FrameSize{kMp4EncH263Sizes[i].width, kMp4EncH263Sizes[i].height}.text();
  }
  return text;
}

// --force-intra's "K,...": "" or the reason.
std::string parse_frame_list(const std::string& list, std::vector<long>* frames) {
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    long v = 0;
    std::string why;
    if (!platform::parse_number("--force-intra", list.substr(at, end - at), 0L, kMaxFrames - 1, &v, &why)) {
      return "is not a list of frame numbers of 0 to " + std::to_string(kMaxFrames - 1);
    }
    frames->push_back(v);
    at = end + 1;
  }
  return "";
}

platform::CommandLine options_of(Options* o, std::string* codec) {
  platform::CommandLine cl;
  cl.choice("--codec", {"mpeg4", "h263"}, codec)
      .custom("--size",
              [o](const std::string& v) {
                o->size_text = v;
                return enc_support::parse_size(v, kMp4EncMaxSide, &o->size);
              })
      .choice("--pixfmt", {"i420", "nv12", "nv21"}, &o->pixfmt)
      .number<long>("--frames", 1, kMaxFrames, &o->frames)
      .number<int32_t>("--res", 1, kMp4EncMaxTimeResolution, &o->res)
      .number<int32_t>("--qi", kMp4EncMinQuantiser, kMp4EncMaxQuantiser, &o->qi)
      .number<int32_t>("--qp", kMp4EncMinQuantiser, kMp4EncMaxQuantiser, &o->qp)
      .number<int32_t>("--pbetweeni", 0, 255, &o->pbetweeni)
      .number<int32_t>("--pli", 0, 255, &o->pli)
      // The rate control counts whole bytes per second.
      .number<int32_t>("--rate", 8, INT32_MAX, &o->rate)
      .number<int32_t>("--fps", 1, 1000, &o->fps)
      .custom("--force-intra", [o](const std::string& v) { return parse_frame_list(v, &o->force_intra); })
      .text("--recon", &o->recon)
      .text("--mb-stats", &o->mb_stats)
      .flag("--time", &o->time);
  return cl;
}

// 0, or the exit status after the failure line.
int parse(int argc, char** argv, Options* o) {
  std::string codec;
  platform::CommandLine cl = options_of(o, &codec);
  if (int rc = cl.parse(argc, argv)) return rc;
  if (!cl.given("--codec")) return tool_failure(kExitBadInput, "--codec mpeg4|h263 is needed");
  if (!cl.given("--size")) return tool_failure(kExitBadInput, "--size WxH is needed");
  if (cl.positional().size() != 2) return tool_failure(kExitBadInput, "IN and OUT are needed");
  o->h263 = codec == "h263";
  if (o->h263 && !Mp4Enc_IsH263Size(o->size.width, o->size.height)) {
    return tool_failure(kExitBadInput,
                        "--size: " + quoted(o->size_text) + " is not a size H.263 takes (" + h263_sizes_text() + ")");
  }
  o->rate_control = cl.given("--rate");
  o->in = cl.positional()[0];
  o->out = cl.positional()[1];
  return 0;
}

// The most frames a run codes: kMaxFrames, and in MPEG-4 as many as the
// encoder's 32-bit time stamps count at --res and --fps (frame K is stamped
// K x res / fps ticks; H.263 counts its pictures in 8 bits that wrap).
size_t frames_most(const Options& o) {
  const int64_t stamped = o.h263 ? kMaxFrames : ((kMaxTimeStamp + 1) * o.fps - 1) / o.res + 1;
  return static_cast<size_t>(std::min<int64_t>(kMaxFrames, stamped));
}

// Why frame frames_most(o) cannot be coded when the time stamps bound the
// run: "frame K's time stamp, ...".
std::string time_stamp_text(const Options& o) {
  const std::string most = std::to_string(frames_most(o));
  return "frame " + most + "'s time stamp, " + most + " x " + std::to_string(o.res) + " / " + std::to_string(o.fps) +
         " ticks, passes the encoder's largest, " + std::to_string(kMaxTimeStamp);
}

// Why the frames of IN cannot be coded when it holds whole frames and then
// tail bytes: "" or the failure line's text. --frames N takes the first N;
// without it, all are taken.
std::string shortfall(const Options& o, size_t whole, size_t tail) {
  const size_t want = static_cast<size_t>(o.frames);
  if (want > 0 && whole >= want) return "";
  if (want == 0 && whole > frames_most(o)) {
    if (frames_most(o) == static_cast<size_t>(kMaxFrames))
      return enc_support::too_many_frames(o.in, o.size, kMaxFrames);
    return o.in + ": more than " + enc_support::frame_count_text(frames_most(o)) + " of " + o.size.text() + ": " +
           time_stamp_text(o);
  }
  const std::string why = enc_support::frames_ending(o.in, o.size, whole, tail);
  if (!why.empty() || want == 0) return why;
  return "--frames " + std::to_string(o.frames) + ": " + o.in + " holds " + enc_support::frame_count_text(whole) +
         " of " + o.size.text();
}

// What can be known of IN before the coding: its frames when it tells its
// size, and --frames within the time stamps (its range is kMaxFrames). ""
// or the failure line's text.
std::string check_input(const Options& o, const enc_support::FrameReader& in) {
  if (o.frames > 0 && static_cast<size_t>(o.frames) > frames_most(o)) {
    return "--frames " + std::to_string(o.frames) + ": " + time_stamp_text(o);
  }
  return in.sized() ? shortfall(o, in.frames(), in.tail()) : "";
}

// One output written a piece at a time; the first failed write is kept for
// the run's failure line.
struct Sink {
  std::string path;
  FILE* file = nullptr;
  int error = 0;  // errno of the first failed write
  uint64_t bytes = 0;

  void put(const void* data, size_t n) {
    if (!file || error != 0) return;
    errno = 0;
    if (fwrite(data, 1, n, file) != n) error = errno != 0 ? errno : EIO;
    bytes += n;
  }
};

struct Outputs {
  Sink stream, recon, stats;
};

const Mp4EncVopMode* vop_of(MP4Handle* handle) { return static_cast<Mp4EncContext*>(handle->context)->vop_mode_ptr; }

// The reconstruction of the last coded frame as I420 at the true size.
void put_recon(Sink* out, MP4Handle* handle, const enc_support::FrameSize& size) {
  const Mp4EncVopMode* vop = vop_of(handle);
  const Mp4EncFrame* rec = vop->rec_frm_ptr;
  const int pw = vop->padded_width;
  for (int r = 0; r < size.height; ++r) {
    out->put(rec->imgYUV[0] + vop->luma_origin + static_cast<size_t>(r) * pw, size.width);
  }
  for (int p = 1; p < 3; ++p) {
    for (int r = 0; r < size.chroma_height(); ++r) {
      out->put(rec->imgYUV[p] + vop->chroma_origin + static_cast<size_t>(r) * (pw / 2), size.chroma_width());
    }
  }
}

// One line per MB of a P-VOP: frame, MB row and column, motion estimation's
// decision, 1 when the H.263 inside-picture limit set a position aside, the
// MB's bits and its vector in half pels.
void put_mb_stats(Sink* out, MP4Handle* handle, size_t frame) {
  static const char* const kNames[] = {"inter", "inter-diamond", "intra-neighbour", "intra-range-edge",
                                       "intra-poor-match"};
  const Mp4EncVopMode* vop = vop_of(handle);
  for (int i = 0; i < vop->mb_count; ++i) {
    const Mp4EncMbMode& mb = vop->pMbMode[i];
    const int kind = mb.decision & MP4ENC_MB_DECISION_MASK;
    char line[128];
    const int n =
        snprintf(line, sizeof line, "%zu %d %d %s %d %u %d %d\n", frame, mb.mb_y, mb.mb_x,
                 kind < 5 ? kNames[kind] : "?", (mb.decision & MP4ENC_MB_LIMITED) != 0, mb.bits, mb.mv.x, mb.mv.y);
    out->put(line, static_cast<size_t>(n));
  }
}

double seconds_now(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// The encoder set up as the component sets it up; 0, or the exit status
// after the failure line. The command line gave only values it takes.
int set_up(const Options& o, MP4Handle* handle, std::vector<uint8_t>* internal, std::vector<uint8_t>* extra) {
  internal->assign(kInternalBytes, 0);
  Mp4EncBuffer internal_buf = {internal->data(), 0, kInternalBytes};
  const auto failed = [](const char* call, int32_t result) {
    return tool_failure(kExitFailed, std::string(call) + " gave result " + std::to_string(result));
  };
  if (int32_t rc = MP4EncPreInit(handle, &internal_buf)) return failed("MP4EncPreInit", rc);
  const int32_t extra_size = MP4Enc_ExtraMemSize(handle, o.size.width, o.size.height);
  if (extra_size <= 0) return failed("MP4Enc_ExtraMemSize", extra_size);
  extra->assign(static_cast<size_t>(extra_size), 0);
  Mp4EncBuffer extra_buf = {extra->data(), 0, static_cast<uint32_t>(extra_size)};
  Mp4EncVideoFormat format = {o.h263, o.size.width, o.size.height, o.res, o.pixfmt == "nv21" ? 3 : 0};
  if (int32_t rc = MP4EncInit(handle, &extra_buf, nullptr, &format)) return failed("MP4EncInit", rc);
  Mp4EncConfig conf = {o.rate_control, o.rate, o.fps, o.pbetweeni, 0, o.qi, o.qp, o.h263, o.pli};
  if (int32_t rc = MP4EncSetConf(handle, &conf)) return failed("MP4EncSetConf", rc);
  return 0;
}

struct Timing {
  double seconds = 0, cpu_seconds = 0;
};

// The frames the encoder did not code.
struct Lost {
  size_t count = 0;
  size_t first = 0;
  int32_t first_result = 0;
  bool all_full = true;  // every one for want of room in the output buffer
};

// One run's coding: the encoder, where its lines go, and what it did.
struct Run {
  const Options& o;
  MP4Handle* handle;
  Outputs* out;
  FILE* report;  // the frames' lines
  Lost lost;
  Timing timing;
  size_t frames = 0;
};

// Codes one frame of IN as frame k, prints its line and writes its outputs.
void code_frame(Run* run, const uint8_t* frame, size_t k, std::vector<uint8_t>* y, std::vector<uint8_t>* uv) {
  const Options& o = run->o;
  const enc_support::PixelFormat format = o.pixfmt == "nv12"   ? enc_support::PixelFormat::kNv12
                                          : o.pixfmt == "nv21" ? enc_support::PixelFormat::kNv21
                                                               : enc_support::PixelFormat::kI420;
  enc_support::to_component_layout(frame, o.size, format, y, uv);
  Mp4EncFrameIn in = {};
  in.p_src_y = y->data();
  in.p_src_uv = uv->data();
  in.time_stamp = static_cast<int32_t>(static_cast<int64_t>(k) * o.res / o.fps);
  for (long f : o.force_intra) in.force_intra |= static_cast<size_t>(f) == k;
  Mp4EncStreamOut vop = {};
  // The process's CPU clock counts the MPEG-4 workers too.
  const double t0 = seconds_now(CLOCK_MONOTONIC), c0 = seconds_now(CLOCK_PROCESS_CPUTIME_ID);
  const int32_t result = MP4EncStrmEncode(run->handle, &in, &vop);
  run->timing.cpu_seconds += seconds_now(CLOCK_PROCESS_CPUTIME_ID) - c0;
  run->timing.seconds += seconds_now(CLOCK_MONOTONIC) - t0;
  fprintf(run->report, "frame %zu type %s bytes %u result %d\n", k, vop.vop_type ? "P" : "I",
          result == 0 ? vop.strm_size : 0, result);
  ++run->frames;
  if (result != 0) {
    Lost& lost = run->lost;
    if (lost.count++ == 0) lost.first = k, lost.first_result = result;
    lost.all_full = lost.all_full && result == kOutputFull;
    return;
  }
  Outputs* out = run->out;
  out->stream.put(vop.p_out_buf, vop.strm_size);
  if (out->recon.file) put_recon(&out->recon, run->handle, o.size);
  if (out->stats.file && vop.vop_type == 1) put_mb_stats(&out->stats, run->handle, k);
}

// The first output whose write failed: 0, or kExitFailed after its line.
int write_failure(const Outputs& out) {
  for (const Sink* s : {&out.stream, &out.recon, &out.stats}) {
    if (s->error == 0) continue;
    errno = s->error;
    return tool_failure(kExitFailed, platform::write_error(s->path));
  }
  return 0;
}

// An input found wrong as it is read: the frames' lines, then its line.
int input_failure(const Run& run, const std::string& why) {
  fflush(run.report);
  return tool_failure(kExitBadInput, why);
}

// Codes the frames of IN as they are read. 0, or the exit status after the
// failure line (the frames' lines before it).
int encode(Run* run, enc_support::FrameReader& in) {
  const Options& o = run->o;
  std::vector<uint8_t> y, uv;
  int status = 0;
  for (size_t k = 0; status == 0 && (o.frames == 0 || k < static_cast<size_t>(o.frames)); ++k) {
    const uint8_t* frame = in.next();
    if (!frame) {
      const std::string why = in.failed() ? in.ending() : shortfall(o, in.read(), in.cut());
      if (!why.empty()) status = input_failure(*run, why);
      break;
    }
    if (k == frames_most(o)) {
      status = input_failure(*run, shortfall(o, k + 1, 0));
      break;
    }
    code_frame(run, frame, k, &y, &uv);
    // A frame's line that its reader did not get ends the run at once.
    if (platform::lines_lost(run->report)) return kExitFailed;
    status = write_failure(*run->out);
  }
  return status;
}

// Why the outputs were not written: the frames lost and what gives fewer
// bytes.
std::string lost_text(const Options& o, const Lost& lost, uint32_t buffer_bytes) {
  const std::string first = "frame " + std::to_string(lost.first);
  if (!lost.all_full) return o.out + ": not written: " + first + " gave result " + std::to_string(lost.first_result);
  const std::string frames = lost.count == 1 ? first : std::to_string(lost.count) + " frames (from " + first + ")";
  return o.out + ": not written: " + frames + " did not fit the encoder's output buffer of " +
         std::to_string(buffer_bytes) + " bytes (result -3); " +
         (o.rate_control ? "a lower --rate" : "a higher --qi and --qp") + " give fewer bytes";
}

void print_summary(const Run& run) {
  const Options& o = run.o;
  if (o.rate_control) {
    fprintf(run.report, "achieved bit rate %.0f bit/s, target %d bit/s\n",
            static_cast<double>(run.out->stream.bytes) * 8 * o.fps / static_cast<double>(run.frames), o.rate);
  }
  if (o.time) {
    fprintf(run.report, "encode fps %.1f\n", run.timing.seconds > 0 ? run.frames / run.timing.seconds : 0.0);
    fprintf(run.report, "encode cpu seconds %.4f\n", run.timing.cpu_seconds);
  }
}

// Every file of the run named together, before any work: the stream, then
// the reconstruction and the MB statistics when asked for. 0, or the status
// after the line.
int declare_files(const Options& o, platform::RunFiles* files, Outputs* out) {
  files->input(o.in, "raw video");
  out->stream.path = o.out;
  files->output(o.out, o.h263 ? "H.263 stream" : "MPEG-4 stream");
  // The reconstruction is as long as the frames taken, when that is known:
  // claimed now, so that a disk without room for it fails the run at once.
  uint64_t recon_bytes = 0;
  struct stat st;
  if (o.frames > 0) {
    recon_bytes = static_cast<uint64_t>(o.frames) * o.size.i420_bytes();
  } else if (stat(o.in.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    recon_bytes = static_cast<uint64_t>(st.st_size) / o.size.i420_bytes() * o.size.i420_bytes();
  }
  if (!o.recon.empty()) {
    out->recon.path = o.recon;
    files->output(o.recon, "reconstruction", recon_bytes);
  }
  if (!o.mb_stats.empty()) {
    out->stats.path = o.mb_stats;
    files->output(o.mb_stats, "MB statistics");
  }
  return files->check();
}

// The outputs' streams, after their temporaries are made. 0, or the status
// after the line.
int open_outputs(platform::RunFiles* files, Outputs* out) {
  if (int status = files->start()) return status;
  size_t n = 0;
  for (Sink* s : {&out->stream, &out->recon, &out->stats}) {
    if (s->path.empty()) continue;
    s->file = files->stream(n++);
    if (!s->file) return kExitFailed;
  }
  static const char kStatsHeader[] = "frame row col decision limited bits mvx mvy\n";
  out->stats.put(kStatsHeader, sizeof kStatsHeader - 1);
  return 0;
}

int run_tool(int argc, char** argv) {
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  Options o;
  if (int rc = parse(argc, argv, &o)) return rc;
  platform::RunFiles files;
  Outputs out;
  if (int rc = declare_files(o, &files, &out)) return rc;
  enc_support::FrameReader in;
  std::string why = in.open(o.in, o.size);
  if (why.empty()) why = check_input(o, in);
  if (!why.empty()) return tool_failure(kExitBadInput, why);
  if (int rc = open_outputs(&files, &out)) return rc;
  MP4Handle handle = {};
  std::vector<uint8_t> internal, extra;
  if (int rc = set_up(o, &handle, &internal, &extra)) return rc;
  Mp4EncStreamOut header = {};
  MP4EncGenHeader(&handle, &header);
  out.stream.put(header.p_out_buf, header.strm_size);
  Run run{o, &handle, &out, files.lines(), {}, {}, 0};
  status = encode(&run, in);
  const uint32_t buffer_bytes = vop_of(&handle)->one_frm_bitstrm_size;
  MP4EncRelease(&handle);
  if (status != 0) return status;
  print_summary(run);
  // Lines that could not be written on standard output fail the run, its
  // outputs untouched.
  if (platform::lines_lost(run.report)) return kExitFailed;
  if (run.lost.count > 0) return tool_failure(kExitFailed, lost_text(o, run.lost, buffer_bytes));
  if (int rc = write_failure(out)) return rc;
  return files.finish();
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("mp4enc");
  return platform::finish_stdout("mp4enc", run_tool(argc, argv));
}
