// mp4enc: encodes a YUV file the way the OMX component drives the encoder,
// from a shell. Exit 0 when every frame gave 0; 1 when one failed or an
// output cannot be written; 2 for a bad argument or input (one line on
// standard error says which and why). The outputs are written whole at the
// end, or not at all.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "mpeg4_encoder/include/mp4enc_api.h"
#include "mpeg4_encoder/src/records.h"
#include "mpeg4_encoder/tests/support/yuv_io.h"
#include "platform/output_file.h"

namespace {

constexpr uint32_t kInternalBytes = 16384;

struct Options {
  bool h263 = false;
  enc_support::FrameSize size;
  std::string pixfmt = "i420";
  long frames = -1;
  int res = 30;
  int qi = 8;
  int qp = 8;
  int pbetweeni = 7;
  int pli = 8;
  long rate = -1;  // bits per second with rate control; -1 without
  int fps = 30;
  std::vector<long> force_intra;  // frame indexes
  std::string recon;
  std::string mb_stats;
  bool time = false;
  std::string in, out;
};

constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;

void usage(FILE* to) {
  fprintf(to,
          "usage: mp4enc --codec mpeg4|h263 --size WxH [--pixfmt i420|nv12|nv21] [--frames N] "
          "[--res R] [--qi Q] [--qp Q] [--pbetweeni N] [--pli N] [--rate BPS] [--fps F] [--force-intra K,...] "
          "[--recon FILE] [--mb-stats FILE] [--time] IN OUT\n");
}

// A bad argument or input: one line, exit status 2.
int bad(const std::string& why) {
  fprintf(stderr, "mp4enc: %s\n", why.c_str());
  return kExitBadInput;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

bool parse_int(const char* text, long lo, long hi, long* v) {
  char* end = nullptr;
  const long x = strtol(text, &end, 10);
  if (!*text || *end || x < lo || x > hi) return false;
  *v = x;
  return true;
}

// Returns 0, or the exit status of a usage error.
int parse(int argc, char** argv, Options* o) {
  std::vector<std::string> files;
  bool have_codec = false, have_size = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    long v = 0;
    if (a == "--time") {
      o->time = true;
    } else if (a.rfind("--", 0) == 0 && !has_value) {
      return bad(a + " needs a value");
    } else if (a == "--codec") {
      const std::string c = argv[++i];
      if (c != "mpeg4" && c != "h263") return bad("--codec: " + quoted(c) + " is not mpeg4 or h263");
      o->h263 = c == "h263";
      have_codec = true;
    } else if (a == "--size") {
      if (!enc_support::parse_size(argv[i + 1], &o->size)) {
        return bad("--size: " + quoted(argv[i + 1]) + " is not WxH (each 1 to 8192)");
      }
      ++i;
      have_size = true;
    } else if (a == "--pixfmt") {
      o->pixfmt = argv[++i];
      if (o->pixfmt != "i420" && o->pixfmt != "nv12" && o->pixfmt != "nv21") {
        return bad("--pixfmt: " + quoted(o->pixfmt) + " is not i420, nv12 or nv21");
      }
    } else if (a == "--force-intra") {
      const std::string list = argv[++i];
      size_t at = 0;
      while (at <= list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        if (!parse_int(list.substr(at, end - at).c_str(), 0, 1000000, &v)) {
          return bad("--force-intra: " + quoted(list) + " is not a list of frame numbers");
        }
        o->force_intra.push_back(v);
        at = end + 1;
      }
    } else if (a == "--rate") {
      if (!parse_int(argv[++i], 0, INT32_MAX, &v)) return bad("--rate: " + quoted(argv[i]) + " is not bits per second");
      o->rate = v;
    } else if (a == "--fps") {
      if (!parse_int(argv[++i], 1, 1000, &v)) return bad("--fps: " + quoted(argv[i]) + " is not 1 to 1000");
      o->fps = static_cast<int>(v);
    } else if (a == "--recon") {
      o->recon = argv[++i];
    } else if (a == "--mb-stats") {
      o->mb_stats = argv[++i];
    } else if (a == "--frames" || a == "--res" || a == "--qi" || a == "--qp" || a == "--pbetweeni" ||
               a == "--pli") {
      const long hi = a == "--frames" ? 1000000 : a == "--res" ? 65535 : a == "--qi" || a == "--qp" ? 31 : 255;
      const long lo = a == "--pbetweeni" || a == "--pli" ? 0 : 1;
      if (!parse_int(argv[++i], lo, hi, &v)) {
        return bad(a + ": " + quoted(argv[i]) + " is not " + std::to_string(lo) + " to " + std::to_string(hi));
      }
      if (a == "--frames") o->frames = v;
      if (a == "--res") o->res = static_cast<int>(v);
      if (a == "--qi") o->qi = static_cast<int>(v);
      if (a == "--qp") o->qp = static_cast<int>(v);
      if (a == "--pbetweeni") o->pbetweeni = static_cast<int>(v);
      if (a == "--pli") o->pli = static_cast<int>(v);
    } else if (a.rfind("--", 0) == 0) {
      return bad("unknown option " + a);
    } else {
      files.push_back(a);
    }
  }
  if (!have_codec) return bad("--codec mpeg4|h263 is needed");
  if (!have_size) return bad("--size WxH is needed");
  if (files.size() != 2) return bad("IN and OUT are needed");
  o->in = files[0];
  o->out = files[1];
  return 0;
}

// The frames of IN in the component's layout: luma and interleaved chroma
// pairs at the coded width's stride, coded-height rows, the picture's right
// and bottom edges repeated into the padding.
struct Planes {
  std::vector<uint8_t> y, uv;
};

// One frame of the file (i420: Y, U, V planes; nv12/nv21: Y then interleaved
// pairs of even width) in that layout.
Planes to_planes(const Options& o, const uint8_t* frame) {
  const int w = o.size.width, h = o.size.height;
  const int cw = (w + 15) / 16 * 16, ch = (h + 15) / 16 * 16;
  const bool i420 = o.pixfmt == "i420";
  const int pair_w = (w + 1) / 2, pair_h = (h + 1) / 2;
  Planes p;
  p.y.assign(static_cast<size_t>(cw) * ch, 0);
  p.uv.assign(static_cast<size_t>(cw) * ch / 2, 0);
  for (int r = 0; r < ch; ++r) {
    const uint8_t* src = frame + static_cast<size_t>(r < h ? r : h - 1) * w;
    for (int c = 0; c < cw; ++c) p.y[static_cast<size_t>(r) * cw + c] = src[c < w ? c : w - 1];
  }
  const uint8_t* cplane = frame + static_cast<size_t>(w) * h;
  for (int r = 0; r < ch / 2; ++r) {
    const int sr = r < pair_h ? r : pair_h - 1;
    for (int c = 0; c < cw / 2; ++c) {
      const int sc = c < pair_w ? c : pair_w - 1;
      uint8_t a, b;
      if (i420) {
        a = cplane[static_cast<size_t>(sr) * pair_w + sc];
        b = cplane[static_cast<size_t>(pair_w) * pair_h + static_cast<size_t>(sr) * pair_w + sc];
      } else {
        a = cplane[static_cast<size_t>(sr) * 2 * pair_w + 2 * sc];
        b = cplane[static_cast<size_t>(sr) * 2 * pair_w + 2 * sc + 1];
      }
      p.uv[static_cast<size_t>(r) * cw + 2 * c] = a;
      p.uv[static_cast<size_t>(r) * cw + 2 * c + 1] = b;
    }
  }
  return p;
}

// Reads the frames of IN (the first --frames of them); "" or why it cannot.
std::string read_input(const Options& o, std::vector<Planes>* out) {
  const size_t frame_bytes = o.size.i420_bytes();  // NV12 and NV21 hold as many
  const std::string size = std::to_string(o.size.width) + "x" + std::to_string(o.size.height);
  FILE* f = fopen(o.in.c_str(), "rb");
  if (!f) return o.in + ": cannot read: " + strerror(errno);
  std::vector<uint8_t> buf(frame_bytes);
  size_t got = 0;
  out->clear();
  while (o.frames < 0 || static_cast<long>(out->size()) < o.frames) {
    got = fread(buf.data(), 1, frame_bytes, f);
    if (got != frame_bytes) break;
    out->push_back(to_planes(o, buf.data()));
    got = 0;
  }
  const bool failed = ferror(f);
  const int error = errno;
  fclose(f);
  if (failed) return o.in + ": cannot read: " + strerror(error);
  if (got > 0) {
    const double frames = out->size() + static_cast<double>(got) / frame_bytes;
    return o.in + ": " + enc_support::frames_text(frames) + " frames of " + size + ": the input ends inside frame " +
           std::to_string(out->size() + 1);
  }
  if (out->empty()) return o.in + ": empty: no frame of " + size;
  if (o.frames > static_cast<long>(out->size())) {
    return "--frames " + std::to_string(o.frames) + ": " + o.in + " holds " + std::to_string(out->size()) +
           (out->size() == 1 ? " frame" : " frames") + " of " + size;
  }
  return "";
}

void put(std::string* out, const void* data, size_t n) { out->append(static_cast<const char*>(data), n); }

// The reconstruction of the last coded frame as I420 at the true size.
void append_recon(std::string* out, MP4Handle* handle, const enc_support::FrameSize& size) {
  const Mp4EncVopMode* vop = static_cast<Mp4EncContext*>(handle->context)->vop_mode_ptr;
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
  const Mp4EncVopMode* vop = static_cast<Mp4EncContext*>(handle->context)->vop_mode_ptr;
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
  if (platform::write_output_file(path, bytes.data(), bytes.size()) == 0) return true;
  fprintf(stderr, "mp4enc: cannot write %s: %s\n", path.c_str(), strerror(errno));
  return false;
}

double seconds_now(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

// The encoder set up as the component sets it up; 0, or the exit status.
int set_up(const Options& o, MP4Handle* handle, std::vector<uint8_t>* internal, std::vector<uint8_t>* extra) {
  internal->assign(kInternalBytes, 0);
  Mp4EncBuffer internal_buf = {internal->data(), 0, kInternalBytes};
  if (MP4EncPreInit(handle, &internal_buf) != 0) return bad("MP4EncPreInit failed");
  const std::string size = "--size " + std::to_string(o.size.width) + "x" + std::to_string(o.size.height);
  const int32_t extra_size = MP4Enc_ExtraMemSize(handle, o.size.width, o.size.height);
  if (extra_size <= 0) return bad(size + ": the encoder does not take this size");
  extra->assign(static_cast<size_t>(extra_size), 0);
  Mp4EncBuffer extra_buf = {extra->data(), 0, static_cast<uint32_t>(extra_size)};
  Mp4EncVideoFormat format = {o.h263, o.size.width, o.size.height, o.res, o.pixfmt == "nv21" ? 3 : 0};
  if (MP4EncInit(handle, &extra_buf, nullptr, &format) != 0) return bad(size + ": MP4EncInit refused the format");
  const bool rc = o.rate >= 0;
  Mp4EncConfig conf = {rc, rc ? static_cast<int32_t>(o.rate) : 0, o.fps, o.pbetweeni, 0, o.qi, o.qp, o.h263, o.pli};
  if (MP4EncSetConf(handle, &conf) != 0) return bad("MP4EncSetConf refused the configuration");
  return 0;
}

struct Outputs {
  std::string stream, recon, stats;
};

struct Timing {
  double seconds = 0, cpu_seconds = 0;
};

// Codes every frame, printing its line; 0, or 1 when a frame failed.
int encode(const Options& o, std::vector<Planes>& frames, MP4Handle* handle, Outputs* out, Timing* timing) {
  int status = 0;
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
      status = kExitFailed;
      continue;
    }
    put(&out->stream, vop.p_out_buf, vop.strm_size);
    if (!o.recon.empty()) append_recon(&out->recon, handle, o.size);
    if (!o.mb_stats.empty() && vop.vop_type == 1) append_mb_stats(&out->stats, handle, k);
  }
  return status;
}

}  // namespace

static int run_tool(int argc, char** argv) {
  if (argc < 2) return usage(stderr), kExitBadInput;
  if (std::string(argv[1]) == "--help") return usage(stdout), 0;
  Options o;
  if (int rc = parse(argc, argv, &o)) return rc;
  std::vector<Planes> frames;
  const std::string why = read_input(o, &frames);
  if (!why.empty()) return bad(why);
  MP4Handle handle = {};
  std::vector<uint8_t> internal, extra;
  if (int rc = set_up(o, &handle, &internal, &extra)) return rc;
  Outputs out;
  Mp4EncStreamOut header = {};
  MP4EncGenHeader(&handle, &header);
  put(&out.stream, header.p_out_buf, header.strm_size);
  if (!o.mb_stats.empty()) out.stats = "frame row col decision limited bits mvx mvy\n";
  Timing timing;
  const int status = encode(o, frames, &handle, &out, &timing);
  if (o.rate >= 0) {
    printf("achieved bit rate %.0f bit/s, target %ld bit/s\n",
           static_cast<double>(out.stream.size()) * 8 * o.fps / static_cast<double>(frames.size()), o.rate);
  }
  if (o.time) {
    printf("encode fps %.1f\n", timing.seconds > 0 ? frames.size() / timing.seconds : 0.0);
    printf("encode cpu seconds %.4f\n", timing.cpu_seconds);
  }
  MP4EncRelease(&handle);
  // The stream last: a script that finds it finds the others whole too.
  const bool written = (o.recon.empty() || write_output(o.recon, out.recon)) &&
                       (o.mb_stats.empty() || write_output(o.mb_stats, out.stats)) && write_output(o.out, out.stream);
  return written ? status : kExitFailed;
}

int main(int argc, char** argv) { return platform::finish_stdout("mp4enc", run_tool(argc, argv)); }
