// mp4enc: encodes a YUV file the way the OMX component drives the encoder,
// from a shell. Exit 0 when every frame was coded; 1 when one was not (its
// bits did not fit the encoder's output buffer) or an output cannot be
// written; 2 for a bad argument or input. One line on standard error says
// which and why. The outputs are written whole at the end, and only when
// every frame was coded: a failed run leaves them as they were.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <iterator>
#include <string>
#include <vector>

#include "mpeg4_encoder/include/mp4enc_api.h"
#include "mpeg4_encoder/src/records.h"
#include "mpeg4_encoder/src/setup.h"
#include "mpeg4_encoder/tests/support/yuv_io.h"
#include "platform/command_line.h"
#include "platform/output_file.h"

namespace {

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::quoted;
using platform::tool_failure;

constexpr uint32_t kInternalBytes = 16384;
constexpr long kMaxFrames = 1000000;
// MP4EncStrmEncode's result for a frame whose bits did not fit the output
// buffer: nothing of it was handed over.
constexpr int32_t kOutputFull = -3;

const char kUsage[] =
    "usage: mp4enc --codec mpeg4|h263 --size WxH [--pixfmt i420|nv12|nv21] [--frames N] [--res R] [--qi Q] "
    "[--qp Q] [--pbetweeni N] [--pli N] [--rate BPS] [--fps F] [--force-intra K,...] [--recon FILE] "
    "[--mb-stats FILE] [--time] IN OUT\n"
    "  --size WxH           MPEG-4: width and height of 1 to 1920; H.263: 128x96, 176x144 or 352x288\n"
    "  --pixfmt             the frames of IN as ffmpeg writes them (default i420)\n"
    "  --frames N           the first N frames of IN, 1 to 1000000 (default all)\n"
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

// A frame of IN in the encoder's input layout.
struct Planes {
  std::vector<uint8_t> y, uv;
};

// Reads the frames of IN (the first --frames of them); "" or why it cannot.
std::string read_input(const Options& o, std::vector<Planes>* out) {
  size_t count = 0;
  const enc_support::PixelFormat format = o.pixfmt == "nv12"   ? enc_support::PixelFormat::kNv12
                                          : o.pixfmt == "nv21" ? enc_support::PixelFormat::kNv21
                                                               : enc_support::PixelFormat::kI420;
  const auto take = [&](const uint8_t* frame) {
    out->emplace_back();
    enc_support::to_component_layout(frame, o.size, format, &out->back().y, &out->back().uv);
  };
  const std::string why = enc_support::read_frames(o.in, o.size, static_cast<size_t>(o.frames), take, &count);
  if (!why.empty()) return why;
  if (static_cast<size_t>(o.frames) > count) {
    return "--frames " + std::to_string(o.frames) + ": " + o.in + " holds " + std::to_string(count) +
           (count == 1 ? " frame" : " frames") + " of " + o.size.text();
  }
  return "";
}

void put(std::string* out, const void* data, size_t n) { out->append(static_cast<const char*>(data), n); }

const Mp4EncVopMode* vop_of(MP4Handle* handle) { return static_cast<Mp4EncContext*>(handle->context)->vop_mode_ptr; }

// The reconstruction of the last coded frame as I420 at the true size.
void append_recon(std::string* out, MP4Handle* handle, const enc_support::FrameSize& size) {
  const Mp4EncVopMode* vop = vop_of(handle);
  const Mp4EncFrame* rec = vop->rec_frm_ptr;
  const int pw = vop->padded_width;
  for (int r = 0; r < size.height; ++r) {
    put(out, rec->imgYUV[0] + vop->luma_origin + static_cast<size_t>(r) * pw, size.width);
  }
  for (int p = 1; p < 3; ++p) {
    for (int r = 0; r < size.chroma_height(); ++r) {
      put(out, rec->imgYUV[p] + vop->chroma_origin + static_cast<size_t>(r) * (pw / 2), size.chroma_width());
    }
  }
}

// One line per MB of a P-VOP: frame, MB row and column, motion estimation's
// decision, 1 when the H.263 inside-picture limit set a position aside, the
// MB's bits and its vector in half pels.
void append_mb_stats(std::string* out, MP4Handle* handle, size_t frame) {
  static const char* const kNames[] = {"inter", "inter-diamond", "intra-neighbour", "intra-range-edge",
                                       "intra-poor-match"};
  const Mp4EncVopMode* vop = vop_of(handle);
  for (int i = 0; i < vop->mb_count; ++i) {
    const Mp4EncMbMode& mb = vop->pMbMode[i];
    const int kind = mb.decision & MP4ENC_MB_DECISION_MASK;
    char line[128];
    const int n = snprintf(line, sizeof line, "%zu %d %d %s %d %u %d %d\n", frame, mb.mb_y, mb.mb_x,
                           kind < 5 ? kNames[kind] : "?", (mb.decision & MP4ENC_MB_LIMITED) != 0, mb.bits, mb.mv.x,
                           mb.mv.y);
    put(out, line, static_cast<size_t>(n));
  }
}

// Writes an output whole; false, after saying so, when it cannot.
bool write_output(const std::string& path, const std::string& bytes) {
  return platform::write_tool_output(path, bytes) == 0;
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

struct Outputs {
  std::string stream, recon, stats;
};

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

// Codes every frame, printing its line.
Lost encode(const Options& o, std::vector<Planes>& frames, MP4Handle* handle, Outputs* out, Timing* timing) {
  Lost lost;
  for (size_t k = 0; k < frames.size(); ++k) {
    Mp4EncFrameIn in = {};
    in.p_src_y = frames[k].y.data();
    in.p_src_uv = frames[k].uv.data();
    in.time_stamp = static_cast<int32_t>(static_cast<int64_t>(k) * o.res / o.fps);
    for (long f : o.force_intra) in.force_intra |= static_cast<size_t>(f) == k;
    Mp4EncStreamOut vop = {};
    // The process's CPU clock counts the MPEG-4 workers too.
    const double t0 = seconds_now(CLOCK_MONOTONIC), c0 = seconds_now(CLOCK_PROCESS_CPUTIME_ID);
    const int32_t result = MP4EncStrmEncode(handle, &in, &vop);
    timing->cpu_seconds += seconds_now(CLOCK_PROCESS_CPUTIME_ID) - c0;
    timing->seconds += seconds_now(CLOCK_MONOTONIC) - t0;
    printf("frame %zu type %s bytes %u result %d\n", k, vop.vop_type ? "P" : "I", result == 0 ? vop.strm_size : 0,
           result);
    if (result != 0) {
      if (lost.count++ == 0) lost.first = k, lost.first_result = result;
      lost.all_full = lost.all_full && result == kOutputFull;
      continue;
    }
    put(&out->stream, vop.p_out_buf, vop.strm_size);
    if (!o.recon.empty()) append_recon(&out->recon, handle, o.size);
    if (!o.mb_stats.empty() && vop.vop_type == 1) append_mb_stats(&out->stats, handle, k);
  }
  return lost;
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

void print_summary(const Options& o, size_t frames, const Outputs& out, const Timing& timing) {
  if (o.rate_control) {
    printf("achieved bit rate %.0f bit/s, target %d bit/s\n",
           static_cast<double>(out.stream.size()) * 8 * o.fps / static_cast<double>(frames), o.rate);
  }
  if (o.time) {
    printf("encode fps %.1f\n", timing.seconds > 0 ? frames / timing.seconds : 0.0);
    printf("encode cpu seconds %.4f\n", timing.cpu_seconds);
  }
}

// The stream last: a script that finds it finds the others whole too.
bool write_outputs(const Options& o, const Outputs& out) {
  return (o.recon.empty() || write_output(o.recon, out.recon)) &&
         (o.mb_stats.empty() || write_output(o.mb_stats, out.stats)) && write_output(o.out, out.stream);
}

int run_tool(int argc, char** argv) {
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  Options o;
  if (int rc = parse(argc, argv, &o)) return rc;
  std::vector<Planes> frames;
  const std::string why = read_input(o, &frames);
  if (!why.empty()) return tool_failure(kExitBadInput, why);
  // The outputs' places before the coding, which a long clip makes minutes.
  for (const std::string* path : {&o.recon, &o.mb_stats, &o.out}) {
    std::string unwritable;
    if (!path->empty() && !platform::output_folder_exists(*path, &unwritable)) {
      return tool_failure(kExitFailed, unwritable);
    }
  }
  MP4Handle handle = {};
  std::vector<uint8_t> internal, extra;
  if (int rc = set_up(o, &handle, &internal, &extra)) return rc;
  Outputs out;
  Mp4EncStreamOut header = {};
  MP4EncGenHeader(&handle, &header);
  put(&out.stream, header.p_out_buf, header.strm_size);
  if (!o.mb_stats.empty()) out.stats = "frame row col decision limited bits mvx mvy\n";
  Timing timing;
  const Lost lost = encode(o, frames, &handle, &out, &timing);
  print_summary(o, frames.size(), out, timing);
  const uint32_t buffer_bytes = vop_of(&handle)->one_frm_bitstrm_size;
  MP4EncRelease(&handle);
  if (lost.count > 0) {
    fflush(stdout);  // the frames' lines first, where standard error joins them
    return tool_failure(kExitFailed, lost_text(o, lost, buffer_bytes));
  }
  return write_outputs(o, out) ? 0 : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("mp4enc");
  return platform::finish_stdout("mp4enc", run_tool(argc, argv));
}
