// mp4enc: encodes a YUV file the way the OMX component drives the encoder,
// from a shell. Exit 0 when every frame gave 0, 1 when one failed, 2 for bad
// usage or input, or an output that cannot be written.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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

int usage(const char* why) {
  fprintf(stderr,
          "mp4enc: %s\nusage: mp4enc --codec mpeg4|h263 --size WxH [--pixfmt i420|nv12|nv21] [--frames N] "
          "[--res R] [--qi Q] [--qp Q] [--pbetweeni N] [--pli N] [--rate BPS] [--fps F] [--force-intra K,...] "
          "[--recon FILE] [--mb-stats FILE] [--time] IN OUT\n",
          why);
  return 2;
}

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
      return usage(("missing value of " + a).c_str());
    } else if (a == "--codec") {
      const std::string c = argv[++i];
      if (c != "mpeg4" && c != "h263") return usage("codec is mpeg4 or h263");
      o->h263 = c == "h263";
      have_codec = true;
    } else if (a == "--size") {
      if (!enc_support::parse_size(argv[++i], &o->size)) return usage("bad size");
      have_size = true;
    } else if (a == "--pixfmt") {
      o->pixfmt = argv[++i];
      if (o->pixfmt != "i420" && o->pixfmt != "nv12" && o->pixfmt != "nv21") return usage("bad pixfmt");
    } else if (a == "--force-intra") {
      const std::string list = argv[++i];
      size_t at = 0;
      while (at <= list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        if (!parse_int(list.substr(at, end - at).c_str(), 0, 1000000, &v)) return usage("bad value of --force-intra");
        o->force_intra.push_back(v);
        at = end + 1;
      }
    } else if (a == "--rate") {
      if (!parse_int(argv[++i], 0, INT32_MAX, &v)) return usage("bad value of --rate");
      o->rate = v;
    } else if (a == "--fps") {
      if (!parse_int(argv[++i], 1, 1000, &v)) return usage("bad value of --fps");
      o->fps = static_cast<int>(v);
    } else if (a == "--recon") {
      o->recon = argv[++i];
    } else if (a == "--mb-stats") {
      o->mb_stats = argv[++i];
    } else if (a == "--frames" || a == "--res" || a == "--qi" || a == "--qp" || a == "--pbetweeni" ||
               a == "--pli") {
      const long hi = a == "--frames" ? 1000000 : a == "--res" ? 65535 : 255;
      if (!parse_int(argv[++i], a == "--pbetweeni" || a == "--pli" || a == "--frames" ? 0 : 1, hi, &v)) {
        return usage(("bad value of " + a).c_str());
      }
      if (a == "--frames") o->frames = v;
      if (a == "--res") o->res = static_cast<int>(v);
      if (a == "--qi") o->qi = static_cast<int>(v);
      if (a == "--qp") o->qp = static_cast<int>(v);
      if (a == "--pbetweeni") o->pbetweeni = static_cast<int>(v);
      if (a == "--pli") o->pli = static_cast<int>(v);
    } else if (a.rfind("--", 0) == 0) {
      return usage(("unknown option " + a).c_str());
    } else {
      files.push_back(a);
    }
  }
  if (!have_codec || !have_size || files.size() != 2) return usage("codec, size, IN and OUT are needed");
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

bool read_input(const Options& o, std::vector<Planes>* out) {
  const int w = o.size.width, h = o.size.height;
  const int cw = (w + 15) / 16 * 16, ch = (h + 15) / 16 * 16;
  const bool i420 = o.pixfmt == "i420";
  // i420: Y, U, V planes; nv12/nv21: Y then interleaved pairs of even width.
  const size_t luma = static_cast<size_t>(w) * h;
  const int pair_w = (w + 1) / 2, pair_h = (h + 1) / 2;
  const size_t frame_bytes = luma + 2 * static_cast<size_t>(pair_w) * pair_h;
  FILE* f = fopen(o.in.c_str(), "rb");
  if (!f) return false;
  std::vector<uint8_t> buf(frame_bytes);
  out->clear();
  while ((o.frames < 0 || static_cast<long>(out->size()) < o.frames) && fread(buf.data(), 1, frame_bytes, f) == frame_bytes) {
    Planes p;
    p.y.assign(static_cast<size_t>(cw) * ch, 0);
    p.uv.assign(static_cast<size_t>(cw) * ch / 2, 0);
    for (int r = 0; r < ch; ++r) {
      const uint8_t* src = buf.data() + static_cast<size_t>(r < h ? r : h - 1) * w;
      for (int c = 0; c < cw; ++c) p.y[static_cast<size_t>(r) * cw + c] = src[c < w ? c : w - 1];
    }
    const uint8_t* cplane = buf.data() + luma;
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
    out->push_back(std::move(p));
  }
  const bool whole = feof(f) || static_cast<long>(out->size()) == o.frames;
  fclose(f);
  return whole;
}

bool put(FILE* f, const void* data, size_t n) { return fwrite(data, 1, n, f) == n; }

// The reconstruction of the last coded frame as I420 at the true size.
bool write_recon(FILE* f, MP4Handle* handle, const enc_support::FrameSize& size) {
  const Mp4EncVopMode* vop = static_cast<Mp4EncContext*>(handle->context)->vop_mode_ptr;
  const Mp4EncFrame* rec = vop->rec_frm_ptr;
  const int pw = vop->padded_width;
  for (int r = 0; r < size.height; ++r) {
    if (!put(f, rec->imgYUV[0] + vop->luma_origin + static_cast<size_t>(r) * pw, size.width)) return false;
  }
  for (int p = 1; p < 3; ++p) {
    for (int r = 0; r < size.chroma_height(); ++r) {
      if (!put(f, rec->imgYUV[p] + vop->chroma_origin + static_cast<size_t>(r) * (pw / 2), size.chroma_width())) {
        return false;
      }
    }
  }
  return true;
}

// One line per MB of a P-VOP: frame, MB row and column, motion estimation's
// decision, 1 when the H.263 inside-picture limit set a position aside, the
// MB's bits and its vector in half pels. False when a write failed.
bool write_mb_stats(FILE* f, MP4Handle* handle, size_t frame) {
  static const char* const kNames[] = {"inter", "inter-diamond", "intra-neighbour", "intra-range-edge",
                                       "intra-poor-match"};
  const Mp4EncVopMode* vop = static_cast<Mp4EncContext*>(handle->context)->vop_mode_ptr;
  for (int i = 0; i < vop->mb_count; ++i) {
    const Mp4EncMbMode& mb = vop->pMbMode[i];
    const int kind = mb.decision & MP4ENC_MB_DECISION_MASK;
    if (fprintf(f, "%zu %d %d %s %d %u %d %d\n", frame, mb.mb_y, mb.mb_x, kind < 5 ? kNames[kind] : "?",
                (mb.decision & MP4ENC_MB_LIMITED) != 0, mb.bits, mb.mv.x, mb.mv.y) < 0) {
      return false;
    }
  }
  return true;
}

// Closes an output file; false, after saying so, when anything written to
// it was lost.
bool close_output(FILE* f, const std::string& path) {
  const bool written = !ferror(f);
  errno = 0;
  if (fclose(f) == 0 && written) return true;
  fprintf(stderr, "mp4enc: cannot write %s: %s\n", path.c_str(), errno != 0 ? strerror(errno) : "a write failed");
  return false;
}

double seconds_now(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

}  // namespace

static int run_tool(int argc, char** argv) {
  Options o;
  if (int bad = parse(argc, argv, &o)) return bad;
  std::vector<Planes> frames;
  if (!read_input(o, &frames)) {
    fprintf(stderr, "mp4enc: cannot read whole %dx%d frames from %s\n", o.size.width, o.size.height, o.in.c_str());
    return 2;
  }
  std::vector<uint8_t> internal(kInternalBytes);
  MP4Handle handle = {};
  Mp4EncBuffer internal_buf = {internal.data(), 0, kInternalBytes};
  if (MP4EncPreInit(&handle, &internal_buf) != 0) return usage("PreInit failed");
  const int32_t extra_size = MP4Enc_ExtraMemSize(&handle, o.size.width, o.size.height);
  if (extra_size <= 0) return usage("size not supported");
  std::vector<uint8_t> extra(static_cast<size_t>(extra_size));
  Mp4EncBuffer extra_buf = {extra.data(), 0, static_cast<uint32_t>(extra_size)};
  Mp4EncVideoFormat format = {o.h263, o.size.width, o.size.height, o.res, o.pixfmt == "nv21" ? 3 : 0};
  if (MP4EncInit(&handle, &extra_buf, nullptr, &format) != 0) return usage("MP4EncInit refused the format");
  const bool rc = o.rate >= 0;
  Mp4EncConfig conf = {rc, rc ? static_cast<int32_t>(o.rate) : 0, o.fps, o.pbetweeni, 0, o.qi, o.qp, o.h263, o.pli};
  if (MP4EncSetConf(&handle, &conf) != 0) return usage("MP4EncSetConf refused the configuration");

  FILE* out = fopen(o.out.c_str(), "wb");
  FILE* recon = o.recon.empty() ? nullptr : fopen(o.recon.c_str(), "wb");
  FILE* stats = o.mb_stats.empty() ? nullptr : fopen(o.mb_stats.c_str(), "w");
  if (!out || (!o.recon.empty() && !recon) || (!o.mb_stats.empty() && !stats)) {
    return usage("cannot open an output file");
  }
  Mp4EncStreamOut header = {};
  MP4EncGenHeader(&handle, &header);
  bool written = put(out, header.p_out_buf, header.strm_size);
  if (stats) written = fprintf(stats, "frame row col decision limited bits mvx mvy\n") > 0 && written;

  int status = 0;
  double encode_seconds = 0, encode_cpu_seconds = 0;
  uint64_t stream_bytes = header.strm_size;
  for (size_t k = 0; k < frames.size(); ++k) {
    Mp4EncFrameIn in = {};
    in.p_src_y = frames[k].y.data();
    in.p_src_uv = frames[k].uv.data();
    in.time_stamp = static_cast<int32_t>(static_cast<int64_t>(k) * o.res / o.fps);
    for (long f : o.force_intra) in.force_intra |= static_cast<size_t>(f) == k;
    Mp4EncStreamOut vop = {};
    // The process's CPU clock counts the MPEG-4 workers too.
    const double t0 = seconds_now(CLOCK_MONOTONIC), c0 = seconds_now(CLOCK_PROCESS_CPUTIME_ID);
    const int32_t result = MP4EncStrmEncode(&handle, &in, &vop);
    encode_cpu_seconds += seconds_now(CLOCK_PROCESS_CPUTIME_ID) - c0;
    encode_seconds += seconds_now(CLOCK_MONOTONIC) - t0;
    printf("frame %zu type %s bytes %u result %d\n", k, vop.vop_type ? "P" : "I", result == 0 ? vop.strm_size : 0,
           result);
    if (result != 0) {
      status = 1;
      continue;
    }
    written = put(out, vop.p_out_buf, vop.strm_size) && written;
    stream_bytes += vop.strm_size;
    if (recon) written = write_recon(recon, &handle, o.size) && written;
    if (stats && vop.vop_type == 1) written = write_mb_stats(stats, &handle, k) && written;
  }
  if (rc && !frames.empty()) {
    printf("achieved bit rate %.0f bit/s, target %ld bit/s\n",
           static_cast<double>(stream_bytes) * 8 * o.fps / static_cast<double>(frames.size()), o.rate);
  }
  if (o.time) {
    printf("encode fps %.1f\n", encode_seconds > 0 ? frames.size() / encode_seconds : 0.0);
    printf("encode cpu seconds %.4f\n", encode_cpu_seconds);
  }
  MP4EncRelease(&handle);
  const bool recon_written = !recon || close_output(recon, o.recon);
  const bool stats_written = !stats || close_output(stats, o.mb_stats);
  return close_output(out, o.out) && recon_written && stats_written && written ? status : 2;
}

int main(int argc, char** argv) { return platform::finish_stdout("mp4enc", run_tool(argc, argv), 2); }
