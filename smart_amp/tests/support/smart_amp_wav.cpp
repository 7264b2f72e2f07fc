// smart_amp_wav: plays the audio HAL from a shell. It loads the shared
// library's control interface, feeds a 16-bit stereo 48 kHz WAV file through
// it in buffers of a chosen size, and writes the processed PCM as WAV.
// With --speaker FILE it instead closes the loop on a simulated loudspeaker:
// the record's signal path drives the speaker, whose current and voltage go
// back through the feedback path, one frame every 12 blocks.
// The audio streams through a buffer at a time, whatever the input's length;
// the output goes to a temporary file renamed over OUT when the run is whole.
//
// Exit status: 0 every call succeeded; 1 a call failed, or an output (the
// WAV, a dump file) cannot be written whole; 2 a bad argument or input file.
// A failure is one line on standard error.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <tinyalsa/asoundlib.h>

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
#include "smart_amp/tests/support/param_block.h"
#include "smart_amp/tests/support/speaker_sim.h"
#include "tools/closed_reader.h"

namespace {

using platform::kExitBadInput;
using platform::kExitFailed;
using platform::tool_failure;

struct Options {
  std::string param, in, out;
  int mode = 0;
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
    "       [--speaker FILE] IN.wav OUT.wav\n";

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
// so that memory stays a buffer whatever the input's length.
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
  // The samples' bytes, whole frames.
  uint64_t data_bytes() const { return data_; }
  // Exactly n bytes of the samples; false with *why set when the file ends
  // first (a FIFO tells only then) or a read fails.
  bool read(void* dst, size_t n, std::string* why);

 private:
  // Reads up to n bytes: how many the file had.
  size_t take(void* dst, size_t n) { return fread(dst, 1, n, f_); }
  // Passes over n bytes: how many the file had.
  uint64_t skip(uint64_t n);
  std::string cut_short(const std::string& id, uint64_t holds, uint64_t has) const {
    return path_ + ": cut short: its " + id + " chunk holds " + std::to_string(holds) + " bytes, the file " +
           std::to_string(has) + " of them";
  }

  FILE* f_ = nullptr;
  std::string path_;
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
    if (sized && len > uint64_t(st.st_size) - std::min<uint64_t>(at, uint64_t(st.st_size)))
      return cut_short(id, len, uint64_t(st.st_size) - std::min<uint64_t>(at, uint64_t(st.st_size)));
    if (id == "data") {
      if (!fmt_ok) return path + ": data before format";
      if (len % 4) return path + ": the data chunk ends inside a frame";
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

bool WavInput::read(void* dst, size_t n, std::string* why) {
  const size_t got = take(dst, n);
  data_read_ += got;
  if (got == n) return true;
  *why = ferror(f_) ? platform::read_error(path_) : cut_short("data", data_, data_read_);
  return false;
}

// A WAV header of 16-bit stereo 48 kHz PCM before data_bytes of samples.
std::string wav_header(uint32_t data_bytes) {
  auto put32 = [](std::string& s, uint32_t v) { for (int i = 0; i < 4; ++i) s += char(v >> (8 * i)); };
  auto put16 = [](std::string& s, uint16_t v) { s += char(v), s += char(v >> 8); };
  std::string h = "RIFF";
  put32(h, 36 + data_bytes);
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
// Goertzel recurrence per bin.
class Report {
 public:
  explicit Report(uint64_t out_frames)
      : periods_(out_frames / kPeriod), n_(periods_ * kPeriod), s1_(kBins), s2_(kBins), coef_(kBins) {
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
      if (analysed_ < n_) {
        for (size_t m = 0; m < kBins; ++m) {
          const double s0 = x + coef_[m] * s1_[m] - s2_[m];
          s2_[m] = s1_[m];
          s1_[m] = s0;
        }
        ++analysed_;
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
  double omega(size_t m) const {
    return n_ ? 2 * M_PI * (double(m) * double(periods_)) / double(n_) : 0;
  }
  // Amplitude (in LSB) of bin m.
  double amplitude(size_t m) const {
    const double w = omega(m), re = s1_[m] - s2_[m] * cos(w), im = s2_[m] * sin(w);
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

  uint64_t periods_, n_, analysed_ = 0;
  std::vector<double> s1_, s2_, coef_;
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
  void put(const void* data, size_t n) {
    fwrite(data, 1, n, f);  // errors show when the run's files finish
    bytes += n;
  }
};

// The loop on the simulated speaker: the mono mix of each 20-sample block
// through the signal path, every 12 blocks a feedback frame.
int run_speaker(const Options& o, WavInput& in, Output* out, SMART_AMP_CTL* ctl, smart_amp_test::SpeakerSim& sim) {
  int rc;
  if ((rc = select_smart_amp_config(ctl, o.mode ? o.mode : 1)) != 0) return failed("select_smart_amp_config", rc);
  ISC_HANDLE* h = ctl->mspk_ptr;
  constexpr int kBlock = 20, kFrame = 240;
  int16_t pcm_in[2 * kFrame], pcm_out[2 * kFrame];
  int32_t block[kBlock], processed[kFrame], current[kFrame], voltage[kFrame];
  const uint64_t frames = in.data_bytes() / sizeof pcm_in;
  std::string why;
  for (uint64_t f = 0; f < frames; ++f) {
    if (!in.read(pcm_in, sizeof pcm_in, &why)) return tool_failure(kExitBadInput, why);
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
    out->put(pcm_out, sizeof pcm_out);
    sim.frame(processed, kFrame, current, voltage);
    if ((rc = feedbackpath_proc_mono_ISC(h, current, voltage)) != 0) return failed("feedbackpath_proc_mono_ISC", rc);
    if (o.report && (f + 1) % 100 == 0 && f + 1 < frames) {
      char when[32];
      snprintf(when, sizeof(when), "%.1f s", double(f + 1) * kFrame / 48000.0);
      speaker_report(out->lines, when, h->channels[0], sim);
      if (ferror(out->lines)) return kExitFailed;  // said by the tool's end
    }
  }
  if (o.report) speaker_report(out->lines, "end", h->channels[0], sim);
  return 0;
}

// The HAL's road: the input in buffers of the chosen sizes through the
// control interface.
int run(const Options& o, WavInput& in, Output* out, SMART_AMP_CTL* ctl, Report* report) {
  int rc;
  if (o.has_battery_file && (rc = smart_amp_set_battery_voltage_uv(ctl, o.battery_file_uv)) != 0)
    return failed("smart_amp_set_battery_voltage_uv", rc);
  if (o.has_uv && (rc = smart_amp_set_battery_voltage_uv(ctl, o.uv)) != 0)
    return failed("smart_amp_set_battery_voltage_uv", rc);
  if (o.mode && (rc = select_smart_amp_config(ctl, o.mode)) != 0) return failed("select_smart_amp_config", rc);
  if (o.boost >= 0 && (rc = smart_amp_set_boost(ctl, static_cast<unsigned>(o.boost))) != 0)
    return failed("smart_amp_set_boost", rc);
  std::mt19937 rng(o.seed);
  std::vector<uint8_t> buffer(kMaxChunk);
  const uint64_t total = in.data_bytes();
  std::string why;
  for (uint64_t at = 0; at < total;) {
    size_t n = o.random_chunks ? rng() % 19001 : size_t(o.chunk);
    n = static_cast<size_t>(std::min<uint64_t>(n, total - at));
    if (!in.read(buffer.data(), n, &why)) return tool_failure(kExitBadInput, why);
    if (report) report->input(buffer.data(), n);
    void* p = nullptr;
    int len = 0;
    if ((rc = smart_amp_process(buffer.data(), static_cast<int>(n), &p, &len, ctl)) != 0)
      return failed("smart_amp_process", rc);
    if (len > 0) {
      out->put(p, size_t(len));
      if (report) report->output(static_cast<const int16_t*>(p), size_t(len) / 2);
    }
    at += n;
  }
  return 0;
}

// The output's bytes, known before the run: the control interface returns
// whole 20-frame blocks, the speaker's loop whole 240-frame frames.
uint64_t processed_bytes(const Options& o, uint64_t in_bytes) {
  const uint64_t unit = o.has_speaker ? 240 * 4 : SMART_AMP_BLOCK_BYTES;
  return in_bytes / unit * unit;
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
  const uint64_t out_bytes = processed_bytes(o, in.data_bytes());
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
  if (int rc = read_inputs(&o, out_bytes, &sim)) return rc;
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
  if (o.report && !sim) report = std::make_unique<Report>(out_bytes / 4);
  if (rc == 0) {
    out.put(wav_header(static_cast<uint32_t>(out_bytes)).data(), kWavHeaderBytes);
    rc = sim ? run_speaker(o, in, &out, ctl, *sim) : run(o, in, &out, ctl, report.get());
  }
  const int closed = deinit_smart_amp(ctl);
  if (m) mixer_close(m);
  if (rc) return rc;
  if (closed != 0) return failed("deinit_smart_amp", closed);
  if (out.bytes != kWavHeaderBytes + out_bytes) {
    return tool_failure(kExitFailed, "the library returned " + std::to_string(out.bytes - kWavHeaderBytes) +
                                         " bytes of audio, not the " + std::to_string(out_bytes) + " of whole blocks");
  }
  if (o.dump) {
    if (int dumped = check_dumps(out_bytes)) return dumped;
  }
  if (report) report->print(out.lines);
  // Lines that could not be written (a reader that stopped) fail the run,
  // its output untouched; the tool's end says so.
  if (fflush(out.lines) != 0 || ferror(out.lines)) return kExitFailed;
  return files.finish();
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("smart_amp_wav");
  tools::report_closed_reader_as_write_error();
  return platform::finish_stdout("smart_amp_wav", run_tool(argc, argv));
}
