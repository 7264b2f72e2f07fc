// smart_amp_wav: plays the audio HAL from a shell. It loads the shared
// library's control interface, feeds a 16-bit stereo 48 kHz WAV file through
// it in buffers of a chosen size, and writes the processed PCM as WAV.
// With --speaker FILE it instead closes the loop on a simulated loudspeaker:
// the record's signal path drives the speaker, whose current and voltage go
// back through the feedback path, one frame every 12 blocks.
//
// Exit status: 0 every call succeeded; 1 a call failed, or an output (the
// WAV, the dump files' folder) cannot be written; 2 a bad argument or input
// file. A failure is one line on standard error.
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
#include "smart_amp/include/smart_amp.h"
#include "smart_amp/src/algorithm/battery.h"
#include "smart_amp/src/algorithm/channel_state.h"
#include "smart_amp/tests/support/speaker_sim.h"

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
  const std::vector<std::string>& files = line.positional();
  if (files.size() != 2) return tool_failure(kExitBadInput, "IN.wav and OUT.wav are needed");
  o->in = files[0];
  o->out = files[1];
  return 0;
}

uint32_t le32(const std::string& b, size_t at) {
  return uint8_t(b[at]) | uint8_t(b[at + 1]) << 8 | uint8_t(b[at + 2]) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

// The samples of a 16-bit stereo 48 kHz PCM WAV file; false for anything else.
bool read_wav(const std::string& path, std::vector<int16_t>* pcm, std::string* why) {
  std::string b;
  if (!platform::read_input_file(path, &b, why, platform::EmptyInput::kAllowed)) return false;
  if (b.size() < 12 || b.compare(0, 4, "RIFF") || b.compare(8, 4, "WAVE")) return *why = path + ": not a WAV file", false;
  bool fmt_ok = false;
  for (size_t at = 12; at + 8 <= b.size();) {
    std::string id = b.substr(at, 4);
    size_t len = le32(b, at + 4), body = at + 8;
    if (len > b.size() - body) {
      return *why = path + ": cut short: its " + id + " chunk holds " + std::to_string(len) + " bytes, the file " +
                    std::to_string(b.size() - body) + " of them",
             false;
    }
    if (id == "fmt ") {
      if (len < 16) return *why = path + ": short format chunk", false;
      uint16_t tag = le16(b, body);
      bool extensible = tag == 0xFFFE && len >= 26 && le16(b, body + 24) == 1;
      fmt_ok = (tag == 1 || extensible) && le16(b, body + 2) == 2 && le32(b, body + 4) == 48000 &&
               le16(b, body + 14) == 16;
      if (!fmt_ok) return *why = path + ": only 16-bit stereo 48 kHz PCM is taken", false;
    } else if (id == "data") {
      if (!fmt_ok) return *why = path + ": data before format", false;
      if (len % 4) return *why = path + ": the data chunk ends inside a frame", false;
      pcm->resize(len / 2);
      memcpy(pcm->data(), b.data() + body, pcm->size() * 2);
      return true;
    }
    at = body + len + (len & 1);
  }
  return *why = path + ": no audio data", false;
}

std::string wav_file(const std::vector<int16_t>& pcm) {
  auto put32 = [](std::string& s, uint32_t v) { for (int i = 0; i < 4; ++i) s += char(v >> (8 * i)); };
  auto put16 = [](std::string& s, uint16_t v) { s += char(v), s += char(v >> 8); };
  uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
  std::string h = "RIFF";
  put32(h, 36 + bytes);
  h += "WAVEfmt ";
  put32(h, 16), put16(h, 1), put16(h, 2), put32(h, 48000), put32(h, 48000 * 4), put16(h, 4), put16(h, 16);
  h += "data";
  put32(h, bytes);
  h.append(reinterpret_cast<const char*>(pcm.data()), bytes);
  return h;
}

// Amplitude (in LSB) of the component at k cycles per n samples.
double goertzel(const std::vector<double>& x, double k, size_t n) {
  double w = 2 * M_PI * k / double(n), c = 2 * cos(w), s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    double s0 = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double re = s1 - s2 * cos(w), im = s2 * sin(w);
  double a = sqrt(re * re + im * im) / double(n);
  return k == 0 ? a : 2 * a;
}

// The lag (0 to 2,047 samples) at which the output best matches the input.
int find_delay(const std::vector<double>& in, const std::vector<double>& out) {
  size_t n = std::min<size_t>({in.size(), out.size(), 48000});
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

void report(const std::vector<int16_t>& in, const std::vector<int16_t>& out) {
  std::vector<double> left, mono;
  for (int ch = 0; ch < 2; ++ch) {
    int peak = 0;
    for (size_t i = ch; i < out.size(); i += 2) peak = std::max(peak, std::abs(int(out[i])));
    printf("channel %d peak %d\n", ch, peak);
  }
  for (size_t i = 0; i + 1 < out.size(); i += 2) left.push_back(out[i]);
  for (size_t i = 0; i + 1 < in.size(); i += 2) mono.push_back((in[i] + in[i + 1]) / 2.0);
  printf("delay %d samples\n", find_delay(mono, left));
  size_t periods = left.size() / 1024, n = periods * 1024;
  if (periods == 0) return void(printf("pilot: output shorter than 1024 samples\n"));
  double pilot = goertzel(left, double(periods), n), other = 0, other_hz = 0;
  for (int m = 0; m < 512; ++m) {
    if (m == 1) continue;
    double a = goertzel(left, double(m) * double(periods), n);
    if (a > other) other = a, other_hz = m * 48000.0 / 1024;
  }
  printf("pilot %.3f Hz amplitude %.3f LSB; largest other bin %.3f LSB at %.3f Hz\n", 48000.0 / 1024, pilot, other,
         other_hz);
}

// A library call that failed: the run failed.
int failed(const char* call, int rc) {
  return tool_failure(kExitFailed, std::string(call) + " failed: " + std::to_string(rc));
}

void speaker_report(const char* when, const ISC_CHANNEL* ch, const smart_amp_test::SpeakerSim& sim) {
  const isc_channel_state& s = *ch->state;
  smart_amp_test::SpeakerTruth t = sim.truth();
  printf("%s: R %.3f ohm, T %d C, f0 %d Hz, thermal gain %.6f, damage %d | speaker Re %.3f ohm, T %.2f C, f0 %.1f Hz\n",
         when, s.fb.resistance / 1024.0, s.fb.temperature, s.est.f0, s.gain.thermal_gain / 4194304.0, s.fb.damage, t.re,
         t.t, t.f0);
}

// The loop on the simulated speaker: the mono mix of each 20-sample block
// through the signal path, every 12 blocks a feedback frame.
int run_speaker(const Options& o, const std::vector<int16_t>& in, std::vector<int16_t>* out, SMART_AMP_CTL* ctl,
                smart_amp_test::SpeakerSim& sim) {
  int rc;
  if ((rc = select_smart_amp_config(ctl, o.mode ? o.mode : 1)) != 0) return failed("select_smart_amp_config", rc);
  ISC_HANDLE* h = ctl->mspk_ptr;
  constexpr int kBlock = 20, kFrame = 240;
  int32_t block[kBlock], processed[kFrame], current[kFrame], voltage[kFrame];
  size_t frames = in.size() / 2 / kFrame;
  for (size_t f = 0; f < frames; ++f) {
    for (int b = 0; b < kFrame / kBlock; ++b) {
      for (int k = 0; k < kBlock; ++k) {
        size_t i = 2 * (f * kFrame + b * kBlock + k);
        block[k] = ((in[i] + in[i + 1]) / 2) * 2048;
      }
      if ((rc = sigpath_proc_mono_ISC(h, block, processed + b * kBlock)) != 0) return failed("sigpath_proc_mono_ISC", rc);
    }
    for (int32_t v : processed) {
      int16_t pcm = static_cast<int16_t>(std::clamp<int32_t>(v >> 11, -32768, 32767));
      out->push_back(pcm);
      out->push_back(pcm);
    }
    sim.frame(processed, kFrame, current, voltage);
    if ((rc = feedbackpath_proc_mono_ISC(h, current, voltage)) != 0) return failed("feedbackpath_proc_mono_ISC", rc);
    if (o.report && (f + 1) % 100 == 0 && f + 1 < frames) {
      char when[32];
      snprintf(when, sizeof(when), "%.1f s", (f + 1) * kFrame / 48000.0);
      speaker_report(when, h->channels[0], sim);
    }
  }
  if (o.report) speaker_report("end", h->channels[0], sim);
  return 0;
}

int run(const Options& o, const std::vector<int16_t>& in, std::vector<int16_t>* out, SMART_AMP_CTL* ctl) {
  int rc;
  if (o.has_battery_file && (rc = smart_amp_set_battery_voltage_uv(ctl, o.battery_file_uv)) != 0)
    return failed("smart_amp_set_battery_voltage_uv", rc);
  if (o.has_uv && (rc = smart_amp_set_battery_voltage_uv(ctl, o.uv)) != 0)
    return failed("smart_amp_set_battery_voltage_uv", rc);
  if (o.mode && (rc = select_smart_amp_config(ctl, o.mode)) != 0) return failed("select_smart_amp_config", rc);
  if (o.boost >= 0 && (rc = smart_amp_set_boost(ctl, static_cast<unsigned>(o.boost))) != 0)
    return failed("smart_amp_set_boost", rc);
  std::mt19937 rng(o.seed);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(in.data());
  size_t total = in.size() * 2;
  for (size_t at = 0; at < total;) {
    size_t n = o.random_chunks ? rng() % 19001 : size_t(o.chunk);
    n = std::min(n, total - at);
    void* p = nullptr;
    int len = 0;
    if ((rc = smart_amp_process(bytes + at, static_cast<int>(n), &p, &len, ctl)) != 0)
      return failed("smart_amp_process", rc);
    const int16_t* s = static_cast<const int16_t*>(p);
    if (len > 0) out->insert(out->end(), s, s + len / 2);
    at += n;
  }
  return 0;
}

// The simulated speaker of --speaker FILE; 0, or the exit status.
int load_speaker(const std::string& path, std::unique_ptr<smart_amp_test::SpeakerSim>* sim) {
  std::string text, why;
  if (!platform::read_input_file(path, &text, &why)) return input_failure("--speaker", path, why);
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
  if (!platform::read_input_file(platform::device_path(o->battery_file).str(), &text, &why))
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

// What the library would find missing, said before it runs: its own lines
// name neither the parameter file, the card nor the dump files' folder. 0,
// or the exit status.
int check_phone_files(const Options& o) {
  std::string bytes, why;
  if (!platform::read_input_file(platform::device_path(o.param).str(), &bytes, &why))
    return input_failure("--param", o.param, why);
  const std::string card = "/dev/snd/controlC" + std::to_string(o.card);
  if (o.card >= 0 && !platform::read_input_file(platform::device_path(card).str(), &bytes, &why))
    return input_failure("--card", std::to_string(o.card), why);
  struct stat st;
  const std::string media = platform::device_path(kMediaDir).str();
  if (o.dump && (stat(media.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
    return tool_failure(kExitFailed, "--dump: the dump files' folder " + media + " is missing");
  return 0;
}

// The inputs, read and checked before the library runs; 0, or the exit status.
int read_inputs(Options* o, std::vector<int16_t>* in, std::unique_ptr<smart_amp_test::SpeakerSim>* sim) {
  std::string why;
  if (!read_wav(o->in, in, &why)) return tool_failure(kExitBadInput, why);
  if (o->has_speaker) {
    if (int rc = load_speaker(o->speaker, sim)) return rc;
  }
  if (o->has_battery_file) {
    if (int rc = read_battery_file(o)) return rc;
  }
  return check_phone_files(*o);
}

int run_tool(int argc, char** argv) {
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsage, &status)) return status;
  Options o;
  if (int rc = parse_args(argc, argv, &o)) return rc;
  std::vector<int16_t> in, out;
  std::unique_ptr<smart_amp_test::SpeakerSim> sim;
  if (int rc = read_inputs(&o, &in, &sim)) return rc;
  mixer* m = nullptr;
  if (o.card >= 0 && !(m = mixer_open(static_cast<unsigned>(o.card)))) {
    const std::string card = platform::device_path("/dev/snd/controlC" + std::to_string(o.card)).str();
    return tool_failure(kExitBadInput,
                        "--card " + std::to_string(o.card) + ": no card at " + card + ", or not a card's controls");
  }
  SMART_AMP_CFG cfg{3, 1, o.dump ? 1u : 0u, m};
  SMART_AMP_CTL* ctl = init_smart_amp(o.param.c_str(), &cfg);
  if (!ctl) {
    if (m) mixer_close(m);
    return tool_failure(kExitBadInput, "--param " + o.param +
                                           ": init_smart_amp refused it (NULL): not a parameter file the library loads");
  }
  int rc = sim ? run_speaker(o, in, &out, ctl, *sim) : run(o, in, &out, ctl);
  int closed = deinit_smart_amp(ctl);
  if (m) mixer_close(m);
  if (rc) return rc;
  if (closed != 0) return failed("deinit_smart_amp", closed);
  if (int rc = platform::write_tool_output(o.out, wav_file(out))) return rc;
  if (o.report && !sim) report(in, out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("smart_amp_wav");
  return platform::finish_stdout("smart_amp_wav", run_tool(argc, argv));
}
