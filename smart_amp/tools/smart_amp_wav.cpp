// smart_amp_wav: plays the audio HAL from a shell. It loads the shared
// library's control interface, feeds a 16-bit stereo 48 kHz WAV file through
// it in buffers of a chosen size, and writes the processed PCM as WAV.
// Every frame comes out: the last part-block goes to the library filled
// with silence, and its output is cut back to the input's length.
// With --speaker FILE it instead closes the loop on a simulated loudspeaker:
// the record's signal path drives the speaker, whose current and voltage go
// back through the feedback path, one frame every 12 blocks.
// The audio streams through a buffer at a time, whatever the input's length
// (also a stream whose header does not give it); the output goes to a
// temporary file renamed over OUT when the run is whole.
//
// Exit status: 0 every call succeeded; 1 a call failed, or an output (the
// WAV, a dump file) cannot be written whole; 2 a bad argument or input file.
// A failure is one line on standard error.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <tinyalsa/asoundlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/device_root.h"
#include "platform/input_file.h"
#include "platform/output_file.h"
#include "platform/run_files.h"
#include "platform/temporary_file.h"
#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/battery.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/src/control/dump_files.h"
#include "smart_amp/params/param_block.h"
#include "smart_amp/sim/speaker_sim.h"

namespace {

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

struct Options {
  std::string param, in, out;
  int mode = 1;  // "Handsfree", as the speaker's loop has always taken it
  int chunk = 960;
  bool random_chunks = false;
  uint32_t seed = 0;
  int card = -1;
  int boost = -1;
  bool has_uv = false;
  int uv = 0;
  bool has_battery_file = false, has_speaker = false;
  int battery_file_uv = 0;  // what the battery file holds, once read
  std::string battery_file, speaker;
  bool dump = false, report = false;
};

// Where the library writes its dump and monitor files.
constexpr char kMediaDir[] = "/data/vendor/local/media";
constexpr size_t kWavHeaderBytes = 44;
// A WAV file is one RIFF chunk: its 8-byte head and at most 2^32 - 1 bytes.
constexpr uint64_t kLargestWav = 8 + 0xFFFFFFFFull;
// The size a stream writer puts in the RIFF and data chunks' heads when it
// cannot know the length (a pipe); some writers put 0.
constexpr uint32_t kUnknownSize = 0xFFFFFFFF;
// The data size other stream writers put instead, when the length is not
// known: the most 4 KiB blocks a signed 32-bit count holds. Taken as
// unknown only where the input is shorter than that (a pipe, or a file of
// such a stream), so that a file of just that length reads as any other.
constexpr uint32_t kPlaceholderSize = 0x7FFFF000;
constexpr size_t kFrameBytes = 4;  // a 16-bit stereo frame
// The largest input of each format read whole. The card file is the host's
// stand-in for a card's controls, a line per control: a card has a few
// hundred, and a megabyte is far beyond any. The battery file is a sysfs
// attribute: a page at most.
constexpr platform::InputFormat kSpeakerFormat{"speaker file", smart_amp_test::kLargestSpeakerFile};
constexpr platform::InputFormat kCardFormat{"sound card's controls", 1 << 20};
constexpr platform::InputFormat kBatteryFormat{"battery voltage file", 4096};
// A buffer the library always takes: what it stages (up to a block less one
// byte) and the buffer together must fit its output buffer.
constexpr int kMaxChunk = SMART_AMP_OUT_BYTES - (SMART_AMP_BLOCK_BYTES - 1);
// ALSA numbers at most 32 cards.
constexpr int kLastCard = 31;
// The battery voltages in microvolts whose millivolts the signal path applies.
constexpr int kMinBatteryUv = smart_amp::kMinBatteryMv * 1000;
constexpr int kMaxBatteryUv = smart_amp::kMaxBatteryMv * 1000 + 999;

constexpr char kUsage[] =
    "usage: smart_amp_wav --param PATH [--mode 1|2] [--chunk N|random:SEED] [--card N]\n"
    "       [--boost 0|1] [--battery-uv UV] [--battery-file PATH] [--dump] [--report]\n"
    "       [--speaker FILE] IN.wav OUT.wav\n"
    "--mode 1 (the default) runs the parameter file's mode \"Handsfree\", 2 \"Headfree\".\n";

// The host file of the sound card's controls.
std::string card_path(int card) { return platform::device_path("/dev/snd/controlC" + std::to_string(card)).str(); }

// The failure line of an input named by an option: the option and the path
// given, then the reader's reason, which names the host path when
// DEVICE_ROOT moves a phone path.
int input_failure(const std::string& option, const std::string& path, const std::string& why) {
  const std::string own = path + ": ";
  const std::string reason = why.rfind(own, 0) == 0 ? why.substr(own.size()) : why;
  return tool_failure(kExitBadInput, option + " " + path + ": " + reason);
}

// --chunk N|random:SEED: "" or why not.
std::string take_chunk(const std::string& v, Options* o) {
  std::string why;
  o->random_chunks = v.rfind("random:", 0) == 0;
  if (o->random_chunks) {
    if (platform::parse_number<uint32_t>("SEED", v.substr(7), 0, UINT32_MAX, &o->seed, &why)) return "";
    return "is not random:SEED with SEED 0 to " + std::to_string(UINT32_MAX);
  }
  if (platform::parse_number<int>("N", v, 1, kMaxChunk, &o->chunk, &why)) return "";
  return "is not 1 to " + std::to_string(kMaxChunk) + " or random:SEED";
}

// 0 ok, else the exit status.
int parse_args(int argc, char** argv, Options* o) {
  platform::CommandLine line;
  line.text("--param", &o->param)
      .number("--mode", 1, 2, &o->mode)
      .custom("--chunk", [o](const std::string& v) { return take_chunk(v, o); })
      .number("--card", 0, kLastCard, &o->card)
      .number("--boost", 0, 1, &o->boost)
      .number("--battery-uv", kMinBatteryUv, kMaxBatteryUv, &o->uv)
      .text("--battery-file", &o->battery_file)
      .text("--speaker", &o->speaker)
      .flag("--dump", &o->dump)
      .flag("--report", &o->report);
  if (int status = line.parse(argc, argv)) return status;
  o->has_uv = line.given("--battery-uv");
  o->has_battery_file = line.given("--battery-file");
  o->has_speaker = line.given("--speaker");
  if (o->param.empty()) return tool_failure(kExitBadInput, "--param PATH is needed");
  // The dump files are the control interface's, which the speaker's loop
  // passes by: it drives the signal path block by block itself.
  if (o->dump && o->has_speaker)
    return tool_failure(kExitBadInput, "--dump cannot go with --speaker: the speaker's loop runs the signal path "
                                       "without the control interface, which writes the dump files");
  const std::vector<std::string>& files = line.positional();
  if (files.size() != 2) return tool_failure(kExitBadInput, "IN.wav and OUT.wav are needed");
  o->in = files[0];
  o->out = files[1];
  return 0;
}

uint32_t le32(const uint8_t* b) { return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24; }
uint16_t le16(const uint8_t* b) { return uint16_t(b[0] | b[1] << 8); }

// A 16-bit stereo 48 kHz PCM WAV input, read a piece at a time: its chunks
// up to the start of the samples, then the samples as the run takes them,
// so that memory stays a buffer whatever the input's length. A data chunk
// of unknown size (kUnknownSize, kPlaceholderSize in a shorter input, or 0
// under a RIFF size of 0 or kUnknownSize: a header never filled in) runs to
// the end of the file, within the largest WAV file; a 0 under a RIFF size
// that counts the chunks is an empty data chunk.
class WavInput {
 public:
  WavInput() = default;
  WavInput(const WavInput&) = delete;
  WavInput& operator=(const WavInput&) = delete;
  ~WavInput() {
    if (f_) fclose(f_);
  }

  // Opens path and reads it up to its samples; "" or why not.
  std::string open(const std::string& path);
  // Whether the header gives the samples' length.
  bool length_known() const { return known_; }
  // The samples' bytes when the header gives them (whole frames), else the
  // most there can be.
  uint64_t data_bytes() const { return data_; }
  // The samples' bytes read so far.
  uint64_t bytes_read() const { return data_read_; }
  // Up to n bytes of the samples, *got of them: fewer only at their end,
  // which is after a whole frame. False with *why set when the file ends
  // before the length its header gives (a FIFO tells only then) or inside a
  // frame, a stream of unknown length goes on beyond the largest WAV file,
  // or a read fails.
  bool read(void* dst, size_t n, size_t* got, std::string* why);

 private:
  // Reads up to n bytes: how many the file had.
  size_t take(void* dst, size_t n) { return fread(dst, 1, n, f_); }
  // Passes over n bytes: how many the file had.
  uint64_t skip(uint64_t n);
  std::string cut_short(const std::string& id, uint64_t holds, uint64_t has) const {
    return path_ + ": cut short: its " + id + " chunk holds " + std::to_string(holds) + " bytes, the file " +
           std::to_string(has) + " of them";
  }

  // "" when the samples ended after a whole frame; else why not.
  std::string check_end() const;

  FILE* f_ = nullptr;
  std::string path_;
  bool known_ = true;
  uint64_t data_ = 0, data_read_ = 0;
};

uint64_t WavInput::skip(uint64_t n) {
  uint8_t scratch[4096];
  uint64_t passed = 0;
  while (passed < n) {
    const size_t got = take(scratch, static_cast<size_t>(std::min<uint64_t>(sizeof scratch, n - passed)));
    passed += got;
    if (got == 0) break;
  }
  return passed;
}

std::string WavInput::open(const std::string& path) {
  path_ = path;
  std::string why;
  f_ = platform::open_input_file(path, &why);
  if (!f_) return why;
  // A regular file tells its size: a chunk longer than the rest of it is
  // refused before the run.
  struct stat st;
  const bool sized = fstat(fileno(f_), &st) == 0 && S_ISREG(st.st_mode);
  uint8_t riff[12];
  const bool riff_ok =
      take(riff, sizeof riff) == sizeof riff && !memcmp(riff, "RIFF", 4) && !memcmp(riff + 8, "WAVE", 4);
  if (ferror(f_)) return platform::read_error(path);
  if (!riff_ok) return path + ": not a WAV file";
  uint64_t at = sizeof riff;
  bool fmt_ok = false;
  for (;;) {
    // The RIFF chunk's 32-bit size bounds the file: a stream of chunks that
    // never reaches the samples (an endless device behind a header) ends.
    if (at + 8 > kLargestWav) {
      return path + ": more than " + std::to_string(kLargestWav) + " bytes, larger than any WAV file can be";
    }
    uint8_t head[8];
    const size_t got = take(head, sizeof head);
    if (ferror(f_)) return platform::read_error(path);
    if (got < sizeof head) return path + ": no audio data";
    at += sizeof head;
    const std::string id(reinterpret_cast<const char*>(head), 4);
    const uint64_t len = le32(head + 4);
    const uint32_t riff_len = le32(riff + 4);
    const bool placeholder =
        len == kPlaceholderSize && (!sized || len > uint64_t(st.st_size) - std::min<uint64_t>(at, uint64_t(st.st_size)));
    if (id == "data" &&
        (len == kUnknownSize || placeholder || (len == 0 && (riff_len == 0 || riff_len == kUnknownSize)))) {
      if (!fmt_ok) return path + ": data before format";
      known_ = false;
      data_ = kLargestWav - at;
      return "";
    }
    if (sized && len > uint64_t(st.st_size) - std::min<uint64_t>(at, uint64_t(st.st_size)))
      return cut_short(id, len, uint64_t(st.st_size) - std::min<uint64_t>(at, uint64_t(st.st_size)));
    if (id == "data") {
      if (!fmt_ok) return path + ": data before format";
      if (len % kFrameBytes) return path + ": the data chunk ends inside a frame";
      data_ = len;
      return "";
    }
    uint64_t body = 0;
    if (id == "fmt ") {
      if (len < 16) return path + ": short format chunk";
      uint8_t fmt[26] = {};
      body = take(fmt, static_cast<size_t>(std::min<uint64_t>(len, sizeof fmt)));
      const uint16_t tag = le16(fmt);
      const bool extensible = tag == 0xFFFE && len >= 26 && le16(fmt + 24) == 1;
      fmt_ok = body >= 16 && (tag == 1 || extensible) && le16(fmt + 2) == 2 && le32(fmt + 4) == 48000 &&
               le16(fmt + 14) == 16;
      if (body == std::min<uint64_t>(len, sizeof fmt) && !fmt_ok)
        return path + ": only 16-bit stereo 48 kHz PCM is taken";
    }
    body += skip(len - body);
    if (ferror(f_)) return platform::read_error(path);
    if (body < len) return cut_short(id, len, body);
    skip(len & 1);  // the pad byte of an odd chunk
    at += len + (len & 1);
  }
}

bool WavInput::read(void* dst, size_t n, size_t* got, std::string* why) {
  const size_t want = static_cast<size_t>(std::min<uint64_t>(n, data_ - data_read_));
  *got = take(dst, want);
  data_read_ += *got;
  if (ferror(f_)) {
    *why = platform::read_error(path_);
    return false;
  }
  if (*got < want) {  // the file's end
    *why = known_ ? cut_short("data", data_, data_read_) : check_end();
    return why->empty();
  }
  // At the most a stream of unknown length can hold, one more byte means an
  // endless device behind a header.
  if (!known_ && want < n && data_read_ == data_ && fgetc(f_) != EOF) {
    *why = path_ + ": more than " + std::to_string(kLargestWav) + " bytes, larger than any WAV file can be";
    return false;
  }
  if (ferror(f_)) {
    *why = platform::read_error(path_);
    return false;
  }
  return true;
}

std::string WavInput::check_end() const {
  if (data_read_ % kFrameBytes == 0) return "";
  return path_ + ": the data chunk ends inside a frame: " + std::to_string(data_read_ % kFrameBytes) +
         " bytes after its last whole one";
}

// A WAV header of 16-bit stereo 48 kHz PCM before data_bytes of samples;
// with kUnknownSize both sizes are unknown, as a stream writer puts them.
std::string wav_header(uint32_t data_bytes) {
  auto put32 = [](std::string& s, uint32_t v) { for (int i = 0; i < 4; ++i) s += char(v >> (8 * i)); };
  auto put16 = [](std::string& s, uint16_t v) { s += char(v), s += char(v >> 8); };
  std::string h = "RIFF";
  put32(h, data_bytes == kUnknownSize ? kUnknownSize : 36 + data_bytes);
  h += "WAVEfmt ";
  put32(h, 16), put16(h, 1), put16(h, 2), put32(h, 48000), put32(h, 48000 * 4), put16(h, 4), put16(h, 16);
  h += "data";
  put32(h, data_bytes);
  return h;
}

// What --report prints, gathered while the audio streams past: each output
// channel's peak, the first second of the input's mono mix and of the
// output's left channel (the delay), and the 512 bins of a 1,024-point
// analysis of the left channel over its whole periods (the pilot), one
// Goertzel recurrence per bin, whose state at the end of each whole period
// is kept: the output's length need not be known before it ends.
class Report {
 public:
  Report() : s1_(kBins), s2_(kBins), whole_s1_(kBins), whole_s2_(kBins), coef_(kBins) {
    for (size_t m = 0; m < kBins; ++m) coef_[m] = 2 * cos(omega(m));
  }

  // The input's bytes in order, in pieces of any size.
  void input(const uint8_t* bytes, size_t n) {
    const size_t room = kDelayFrames * 4 - std::min(in_head_.size(), kDelayFrames * 4);
    in_head_.insert(in_head_.end(), bytes, bytes + std::min(room, n));
  }

  // Output samples in whole stereo frames.
  void output(const int16_t* s, size_t samples) {
    for (size_t i = 0; i + 1 < samples; i += 2) {
      for (int ch = 0; ch < 2; ++ch) peak_[ch] = std::max(peak_[ch], std::abs(int(s[i + ch])));
      const double x = s[i];
      if (left_head_.size() < kDelayFrames) left_head_.push_back(x);
      for (size_t m = 0; m < kBins; ++m) {
        const double s0 = x + coef_[m] * s1_[m] - s2_[m];
        s2_[m] = s1_[m];
        s1_[m] = s0;
      }
      if (++analysed_ % kPeriod == 0) {
        periods_ = analysed_ / kPeriod;
        n_ = analysed_;
        whole_s1_ = s1_;
        whole_s2_ = s2_;
      }
    }
  }

  void print(FILE* lines) const {
    for (int ch = 0; ch < 2; ++ch) fprintf(lines, "channel %d peak %d\n", ch, peak_[ch]);
    std::vector<double> mono;
    for (size_t i = 0; i + 4 <= in_head_.size(); i += 4) {
      int16_t l, r;
      memcpy(&l, &in_head_[i], 2);
      memcpy(&r, &in_head_[i + 2], 2);
      mono.push_back((l + r) / 2.0);
    }
    fprintf(lines, "delay %d samples\n", find_delay(mono, left_head_));
    if (periods_ == 0) return void(fprintf(lines, "pilot: output shorter than 1024 samples\n"));
    double other = 0, other_hz = 0;
    for (size_t m = 0; m < kBins; ++m) {
      if (m == 1) continue;
      const double a = amplitude(m);
      if (a > other) other = a, other_hz = double(m) * 48000.0 / kPeriod;
    }
    fprintf(lines, "pilot %.3f Hz amplitude %.3f LSB; largest other bin %.3f LSB at %.3f Hz\n", 48000.0 / kPeriod,
            amplitude(1), other, other_hz);
  }

 private:
  static constexpr size_t kPeriod = 1024, kBins = 512, kDelayFrames = 48000;

  // Bin m of the analysis: m cycles per period, m x periods over the whole.
  static double omega(size_t m) { return 2 * M_PI * double(m) / kPeriod; }
  // Amplitude (in LSB) of bin m.
  double amplitude(size_t m) const {
    const double w = omega(m), re = whole_s1_[m] - whole_s2_[m] * cos(w), im = whole_s2_[m] * sin(w);
    const double a = sqrt(re * re + im * im) / double(n_);
    return m == 0 ? a : 2 * a;
  }
  // The lag (0 to 2,047 samples) at which the output best matches the input.
  static int find_delay(const std::vector<double>& in, const std::vector<double>& out) {
    size_t n = std::min(in.size(), out.size());
    int best = 0;
    double best_score = -1;
    for (int lag = 0; lag < 2048 && size_t(lag) < n; ++lag) {
      double dot = 0, energy = 0;
      for (size_t i = lag; i < n; ++i) dot += in[i - lag] * out[i], energy += out[i] * out[i];
      double score = energy > 0 ? dot / sqrt(energy) : 0;
      if (score > best_score) best_score = score, best = lag;
    }
    return best;
  }

  uint64_t periods_ = 0, n_ = 0, analysed_ = 0;
  std::vector<double> s1_, s2_, whole_s1_, whole_s2_, coef_;
  int peak_[2] = {0, 0};
  std::vector<uint8_t> in_head_;
  std::vector<double> left_head_;
};

// A library call that failed: the run failed.
int failed(const char* call, int rc) {
  return tool_failure(kExitFailed, std::string(call) + " failed: " + std::to_string(rc));
}

void speaker_report(FILE* lines, const char* when, const ISC_CHANNEL* ch, const smart_amp_test::SpeakerSim& sim) {
  const isc_channel_state& s = *ch->state;
  smart_amp_test::SpeakerTruth t = sim.truth();
  fprintf(lines,
          "%s: R %.3f ohm, T %d C, f0 %d Hz, thermal gain %.6f, damage %d | "
          "speaker Re %.3f ohm, T %.2f C, f0 %.1f Hz\n",
          when, s.fb.resistance / 1024.0, s.fb.temperature, s.est.f0, s.gain.thermal_gain / 4194304.0, s.fb.damage,
          t.re, t.t, t.f0);
}

// Where the processed audio goes, a piece at a time, with the count of its
// bytes against what the header announced, and where the tool's own lines go.
struct Output {
  FILE* f;
  FILE* lines;
  uint64_t bytes = 0;
  off_t header_at = -1;  // where the header starts, when the output can tell
  void put(const void* data, size_t n) {
    fwrite(data, 1, n, f);  // errors show when the run's files finish
    bytes += n;
  }
  // The header before data_bytes of samples (kUnknownSize: a stream's).
  void header(uint32_t data_bytes) {
    header_at = ftello(f);
    put(wav_header(data_bytes).data(), kWavHeaderBytes);
  }
  // A header written with unknown sizes rewritten for data_bytes, where the
  // output is a regular file, also behind a descriptor not opened to append
  // (a pipe, FIFO or device keeps the unknown sizes: its reader has them
  // already). 0, or -1 with errno set.
  int settle(uint32_t data_bytes) {
    struct stat st;
    const int fd = fileno(f);
    const bool rewritable = header_at >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                            (fcntl(fd, F_GETFL) & O_APPEND) == 0;
    if (!rewritable) return 0;
    if (fflush(f) != 0) return -1;  // the header may still be in the buffer
    const std::string h = wav_header(data_bytes);
    const ssize_t wrote = pwrite(fd, h.data(), h.size(), header_at);
    if (wrote >= 0 && size_t(wrote) != h.size()) errno = ENOSPC;
    return wrote >= 0 && size_t(wrote) == h.size() ? 0 : -1;
  }
};

// The loop on the simulated speaker: the mono mix of each 20-sample block
// through the signal path, every 12 blocks a feedback frame. The last
// feedback frame, when the input ends inside it, runs filled with silence
// and only the input's part of it is written.
int run_speaker(const Options& o, WavInput& in, Output* out, SMART_AMP_CTL* ctl, smart_amp_test::SpeakerSim& sim) {
  int rc;
  if ((rc = select_smart_amp_config(ctl, o.mode)) != 0) return failed("select_smart_amp_config", rc);
  ISC_HANDLE* h = ctl->mspk_ptr;
  constexpr int kBlock = 20, kFrame = 240;
  int16_t pcm_in[2 * kFrame], pcm_out[2 * kFrame];
  int32_t block[kBlock], processed[kFrame], current[kFrame], voltage[kFrame];
  std::string why;
  for (uint64_t f = 0;; ++f) {
    size_t got = 0;
    if (!in.read(pcm_in, sizeof pcm_in, &got, &why)) return tool_failure(kExitBadInput, why);
    if (got == 0) break;
    // Every 100 frames while more follow: the end has its own line.
    if (o.report && f > 0 && f % 100 == 0) {
      char when[32];
      snprintf(when, sizeof(when), "%.1f s", double(f) * kFrame / 48000.0);
      speaker_report(out->lines, when, h->channels[0], sim);
      if (platform::lines_lost(out->lines)) return kExitFailed;
    }
    memset(reinterpret_cast<uint8_t*>(pcm_in) + got, 0, sizeof pcm_in - got);
    for (int b = 0; b < kFrame / kBlock; ++b) {
      for (int k = 0; k < kBlock; ++k) {
        const int i = 2 * (b * kBlock + k);
        block[k] = ((pcm_in[i] + pcm_in[i + 1]) / 2) * 2048;
      }
      if ((rc = sigpath_proc_mono_ISC(h, block, processed + b * kBlock)) != 0)
        return failed("sigpath_proc_mono_ISC", rc);
    }
    for (int i = 0; i < kFrame; ++i) {
      const int16_t pcm = static_cast<int16_t>(std::clamp<int32_t>(processed[i] >> 11, -32768, 32767));
      pcm_out[2 * i] = pcm_out[2 * i + 1] = pcm;
    }
    out->put(pcm_out, got);
    sim.frame(processed, kFrame, current, voltage);
    if ((rc = feedbackpath_proc_mono_ISC(h, current, voltage)) != 0) return failed("feedbackpath_proc_mono_ISC", rc);
    if (got < sizeof pcm_in) break;
  }
  if (o.report) speaker_report(out->lines, "end", h->channels[0], sim);
  return 0;
}

// One call of the control interface on n bytes; at most keep bytes of what
// it returns are written. 0, or the exit status.
int process(const uint8_t* bytes, size_t n, size_t keep, Output* out, SMART_AMP_CTL* ctl, Report* report) {
  void* p = nullptr;
  int len = 0;
  if (int rc = smart_amp_process(bytes, static_cast<int>(n), &p, &len, ctl)) return failed("smart_amp_process", rc);
  const size_t kept = std::min(keep, size_t(std::max(len, 0)));
  if (kept > 0) {
    out->put(p, kept);
    if (report) report->output(static_cast<const int16_t*>(p), kept / 2);
  }
  return 0;
}

// The HAL's road: the input in buffers of the chosen sizes through the
// control interface; the library returns whole blocks, the staged rest
// waits for the next call.
int run(const Options& o, WavInput& in, Output* out, SMART_AMP_CTL* ctl, Report* report) {
  int rc;
  if (o.has_battery_file && (rc = smart_amp_set_battery_voltage_uv(ctl, o.battery_file_uv)) != 0)
    return failed("smart_amp_set_battery_voltage_uv", rc);
  if (o.has_uv && (rc = smart_amp_set_battery_voltage_uv(ctl, o.uv)) != 0)
    return failed("smart_amp_set_battery_voltage_uv", rc);
  if ((rc = select_smart_amp_config(ctl, o.mode)) != 0) return failed("select_smart_amp_config", rc);
  if (o.boost >= 0 && (rc = smart_amp_set_boost(ctl, static_cast<unsigned>(o.boost))) != 0)
    return failed("smart_amp_set_boost", rc);
  std::mt19937 rng(o.seed);
  std::vector<uint8_t> buffer(kMaxChunk);
  std::string why;
  for (;;) {
    const size_t n = o.random_chunks ? rng() % 19001 : size_t(o.chunk);
    size_t got = 0;
    if (!in.read(buffer.data(), n, &got, &why)) return tool_failure(kExitBadInput, why);
    if (report) report->input(buffer.data(), got);
    if (int status = process(buffer.data(), got, SIZE_MAX, out, ctl, report)) return status;
    if (got < n) break;  // the samples' end
  }
  // The part-block the library still stages, filled with silence so that it
  // comes back, cut to the input's frames.
  const size_t staged = size_t(in.bytes_read() % SMART_AMP_BLOCK_BYTES);
  if (staged == 0) return 0;
  std::fill(buffer.begin(), buffer.begin() + (SMART_AMP_BLOCK_BYTES - staged), 0);
  return process(buffer.data(), SMART_AMP_BLOCK_BYTES - staged, staged, out, ctl, report);
}

// The dump files' bytes for the input's: the library dumps whole blocks.
uint64_t dumped_bytes(uint64_t in_bytes) {
  return (in_bytes + SMART_AMP_BLOCK_BYTES - 1) / SMART_AMP_BLOCK_BYTES * SMART_AMP_BLOCK_BYTES;
}

// The simulated speaker of --speaker FILE; 0, or the exit status.
int load_speaker(const std::string& path, std::unique_ptr<smart_amp_test::SpeakerSim>* sim) {
  std::string text, why;
  if (!platform::read_input_file(path, kSpeakerFormat, &text, &why)) return input_failure("--speaker", path, why);
  try {
    *sim = std::make_unique<smart_amp_test::SpeakerSim>(smart_amp_test::read_speaker_params(text));
  } catch (const std::invalid_argument& e) {
    return tool_failure(kExitBadInput, "--speaker " + path + ": " + e.what());
  }
  return 0;
}

// The battery file's microvolts, read as the library reads them; 0, or the
// exit status.
int read_battery_file(Options* o) {
  std::string text, why;
  if (!platform::read_reopened_input(platform::device_path(o->battery_file).str(), kBatteryFormat, &text, &why))
    return input_failure("--battery-file", o->battery_file, why);
  const std::string what = "--battery-file " + o->battery_file + ": ";
  if (int rc = smart_amp_get_battery_voltage(&o->battery_file_uv, o->battery_file.c_str())) {
    return tool_failure(kExitBadInput, what + "not a decimal number (smart_amp_get_battery_voltage gave " +
                                           std::to_string(rc) + ")");
  }
  if (o->battery_file_uv < kMinBatteryUv || o->battery_file_uv > kMaxBatteryUv) {
    return tool_failure(kExitBadInput, what + "holds " + std::to_string(o->battery_file_uv) + ", not " +
                                           std::to_string(kMinBatteryUv) + " to " + std::to_string(kMaxBatteryUv) +
                                           " microvolts");
  }
  return 0;
}

// The library writes the dump files itself and says nothing when it
// cannot: before the run, a temporary of each file's size in their folder
// shows a folder it cannot write into or a disk without the room at once.
// 0, or the exit status.
int claim_dump_room(uint64_t bytes) {
  platform::TemporaryFile claims[2];  // removed when the claim is done
  for (int i = 0; i < 2; ++i) {
    const std::string host = platform::device_path(smart_amp::kDumpPaths[i]).str();
    if (claims[i].create(host) != 0 || claims[i].reserve(static_cast<off_t>(bytes)) != 0)
      return tool_failure(kExitFailed, "--dump: " + platform::write_error(host));
  }
  return 0;
}

// After the run: each dump file holds every block. 0, or the exit status.
int check_dumps(uint64_t bytes) {
  for (const char* dump : smart_amp::kDumpPaths) {
    const std::string host = platform::device_path(dump).str();
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return tool_failure(kExitFailed, "--dump: the library could not write " + host);
    if (uint64_t(st.st_size) != bytes) {
      return tool_failure(kExitFailed, "--dump: " + host + " holds " + std::to_string(st.st_size) + " of the " +
                                           std::to_string(bytes) +
                                           " bytes dumped: the library could not write them all");
    }
  }
  return 0;
}

// What the library would find missing, said before it runs: its own lines
// name neither the parameter file, the card nor the dump files' folder. 0,
// or the exit status.
int check_phone_files(const Options& o, uint64_t dump_bytes) {
  std::string bytes, why;
  if (!platform::read_reopened_input(platform::device_path(o.param).str(), smart_amp_test::ParamFile::kInputFormat,
                                     &bytes, &why))
    return input_failure("--param", o.param, why);
  if (o.card >= 0 && !platform::read_reopened_input(card_path(o.card), kCardFormat, &bytes, &why))
    return input_failure("--card", std::to_string(o.card), why);
  if (!o.dump) return 0;
  struct stat st;
  const std::string media = platform::device_path(kMediaDir).str();
  if (stat(media.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return tool_failure(kExitFailed, "--dump: the dump files' folder " + media + " is missing");
  return claim_dump_room(dump_bytes);
}

// The inputs besides the audio, read and checked before the library runs;
// 0, or the exit status.
int read_inputs(Options* o, uint64_t dump_bytes, std::unique_ptr<smart_amp_test::SpeakerSim>* sim) {
  if (o->has_speaker) {
    if (int rc = load_speaker(o->speaker, sim)) return rc;
  }
  if (o->has_battery_file) {
    if (int rc = read_battery_file(o)) return rc;
  }
  return check_phone_files(*o, dump_bytes);
}

int run_tool(int argc, char** argv) {
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  Options o;
  if (int rc = parse_args(argc, argv, &o)) return rc;
  WavInput in;
  const std::string why = in.open(o.in);
  if (!why.empty()) return tool_failure(kExitBadInput, why);
  // Every frame comes out; a stream of unknown length claims no room.
  const uint64_t out_bytes = in.length_known() ? in.data_bytes() : 0;
  // Every file named, looked at together before the work: the audio written
  // over any input would lose it, the input audio too.
  platform::RunFiles files;
  files.input(o.in, "WAV audio");
  files.input(platform::device_path(o.param).str(), "amplifier parameters");
  if (o.has_speaker) files.input(o.speaker, "speaker parameters");
  if (o.has_battery_file) files.input(platform::device_path(o.battery_file).str(), "battery voltage");
  if (o.card >= 0) files.input(card_path(o.card), "sound card's controls");
  const size_t out_file = files.output(o.out, "processed WAV audio", kWavHeaderBytes + out_bytes);
  if (int rc = files.check()) return rc;
  std::unique_ptr<smart_amp_test::SpeakerSim> sim;
  if (int rc = read_inputs(&o, dumped_bytes(out_bytes), &sim)) return rc;
  if (int rc = files.start()) return rc;
  mixer* m = nullptr;
  if (o.card >= 0 && !(m = mixer_open(static_cast<unsigned>(o.card)))) {
    return tool_failure(kExitBadInput, "--card " + std::to_string(o.card) + ": no card at " + card_path(o.card) +
                                           ", or not a card's controls");
  }
  SMART_AMP_CFG cfg{3, 1, o.dump ? 1u : 0u, m};
  SMART_AMP_CTL* ctl = init_smart_amp(o.param.c_str(), &cfg);
  if (!ctl) {
    if (m) mixer_close(m);
    return tool_failure(kExitBadInput, "--param " + o.param +
                                           ": init_smart_amp refused it (NULL): not a parameter file the library loads");
  }
  Output out{files.stream(out_file), files.lines()};
  int rc = out.f ? 0 : kExitFailed;
  std::unique_ptr<Report> report;
  if (o.report && !sim) report = std::make_unique<Report>();
  if (rc == 0) {
    out.header(in.length_known() ? static_cast<uint32_t>(out_bytes) : kUnknownSize);
    rc = sim ? run_speaker(o, in, &out, ctl, *sim) : run(o, in, &out, ctl, report.get());
  }
  const int closed = deinit_smart_amp(ctl);
  if (m) mixer_close(m);
  if (rc) return rc;
  if (closed != 0) return failed("deinit_smart_amp", closed);
  const uint64_t in_bytes = in.bytes_read();
  if (out.bytes != kWavHeaderBytes + in_bytes) {
    return tool_failure(kExitFailed, "the library returned " + std::to_string(out.bytes - kWavHeaderBytes) +
                                         " bytes of audio, not the " + std::to_string(in_bytes) + " of the input");
  }
  // The input's length bounds the samples: they fit the header's 32 bits.
  if (!in.length_known() && out.settle(static_cast<uint32_t>(in_bytes)) != 0)
    return tool_failure(kExitFailed, platform::write_error(o.out));
  if (o.dump) {
    if (int dumped = check_dumps(dumped_bytes(in_bytes))) return dumped;
  }
  if (report) report->print(out.lines);
  // Lines that could not be written on standard output (a reader that
  // stopped) fail the run, its output untouched.
  if (platform::lines_lost(out.lines)) return kExitFailed;
  return files.finish();
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("smart_amp_wav");
  return platform::finish_stdout("smart_amp_wav", run_tool(argc, argv));
}
