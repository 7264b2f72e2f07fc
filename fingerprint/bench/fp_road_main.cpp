// fp_road: accuracy of the Brine road as a user meets it.
//
//   fp_road [--fingers N] [--touches T] [--attempts K] [--seed S] [--update on|off] [--rounds R]
//           [--noise N] [--ta PATH] [--fpsim PATH]
//
// Starts fpsim (a Brine sensor) and fingerprint_ta on a fresh device root and
// drives them over the port and the simulator's control socket, as a client
// on the phone would. Each finger is enrolled in T touches (205, 206, then
// 210 and 207 per touch, 208) in a group of its own, so that a verification
// meets exactly one template. Each round then verifies, finger after finger
// in its group, K times the sequence: a touch of another finger (impostor),
// a touch of the enrolled finger (genuine), the same impostor touch again,
// and once more right after (what a plain repetition changes); every match is followed by 214 when --update is on, as the phone's
// framework asks after a successful authentication. The service is
// restarted before every round after the first.
//
// The report gives FAR and FRR with their counts, how often the same
// impostor touch got another verdict after the genuine match and on a plain
// repetition (each such touch is listed), and, for the
// very same fingers and touches, the figures of the accuracy harness's method:
// a fresh algorithm instance, templates merged from every touch as processed
// in process by the simulated sensor and the chip library, each attempt
// matched on its own.
//
// Fingers are fp_accuracy's (finger_number of the seed); touch I is fpsim's
// "finger F I": enrolment touches 0 to T-1, round r's attempt k touch
// 100 + 10r + k of either finger. Exit status 0 when the run completed, 1
// when a step failed, 2 for a usage error (one line on standard error says
// what). --noise sets the sensor's
// temporal noise (fpsim's "noise N"; the simulator's own by default): at 0
// every capture of a touch is the same frame. The device root is a
// temporary folder: an interrupt (SIGINT, SIGTERM, SIGHUP) stops the two
// programs and removes it at the next step, then ends the run by the signal.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fingerprint/service/feature_instances.h"
#include "fingerprint/service/fp_protocol.h"
#include "fingerprint/bench/accuracy.h"
#include "fingerprint/sim/brine_pipeline.h"
#include "fingerprint/client/fp_client.h"
#include "fingerprint/client/fp_token.h"
#include "fingerprint/sim/fpsim_control.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/input_file.h"
#include "platform/testing/test_support.h"

namespace {

constexpr int kPressTries = 20;
constexpr uint64_t kUserId = 0x5EED0002;
constexpr int kMergeParam = 10;
constexpr char kTemplateDir[] = "/data/vendor_de/0/fpdata";

struct Options {
  int fingers = 40;
  int touches = 12;
  int attempts = 4;
  uint64_t seed = 1;
  bool update = true;
  int rounds = 2;
  int noise = fpsim::AnalogParams{}.noise;
  std::string ta;
  std::string fpsim;
};

struct Failure {
  std::string message;
};

// The signal that interrupted the run, or 0. Every step looks at it, so the
// run ends within one request, with its programs stopped and its device
// root removed.
volatile sig_atomic_t g_interrupt = 0;
struct Interrupted {};

void on_interrupt(int sig) { g_interrupt = sig; }

void stop_if_interrupted() {
  if (g_interrupt != 0) throw Interrupted{};
}

// One attempt of the road: who touched, whose template, what the service said.
struct Attempt {
  int finger;      // index of the finger touching
  int enrolled;    // index of the enrolled finger of the group
  uint64_t touch;  // impression number
  bool accepted;
  int repeat;      // impostor: 0 before the genuine attempt, 1 after it, 2 once more
};

constexpr char kUsageText[] =
    "usage: fp_road [--fingers N] [--touches T] [--attempts K] [--seed S] [--update on|off] [--rounds R]\n"
    "               [--noise N] [--ta PATH] [--fpsim PATH]\n";

// Reads the command line into *o; the exit status of a wrong one or of a
// question answered, or -1 to run.
int parse(int argc, char** argv, Options* o) {
  const std::string dir = testing_support::self_dir();
  o->ta = dir + "/fingerprint_ta";
  o->fpsim = dir + "/fpsim";
  std::string update = "on";
  bool help = false;
  platform::CommandLine cl;
  // Touch numbers below 100 are the enrolment's, 100 + 10r + k the rounds'.
  cl.flag("--help", &help)
      .number<int>("--fingers", 2, 1000, &o->fingers)
      .number<int>("--touches", 1, 64, &o->touches)
      .number<int>("--attempts", 1, 10, &o->attempts)
      .number<uint64_t>("--seed", 0, 1000000, &o->seed)
      .number<int>("--rounds", 1, 5, &o->rounds)
      .number<int>("--noise", 0, 50, &o->noise)
      .choice("--update", {"on", "off"}, &update)
      .text("--ta", &o->ta)
      .text("--fpsim", &o->fpsim);
  if (cl.parse(argc, argv) != 0) return platform::kExitBadInput;
  if (help) {
    fputs(kUsageText, stdout);
    return 0;
  }
  if (cl.refuse_more_than(0) != 0) return platform::kExitBadInput;
  o->update = update == "on";
  for (const auto& [option, path] : {std::pair<const char*, std::string>{"--ta", o->ta}, {"--fpsim", o->fpsim}}) {
    std::string why;
    if (!platform::runnable_program(path, &why)) {
      return platform::tool_failure(platform::kExitBadInput, std::string(option) + ": " + why);
    }
  }
  return -1;
}

int32_t word(const std::vector<uint8_t>& reply, size_t n) { return static_cast<int32_t>(fp_client::word(reply, n)); }

std::string rate(int part, int whole) {
  if (whole == 0) return "-";
  char text[32];
  snprintf(text, sizeof text, "%.2f%%", 100.0 * part / whole);
  return text;
}

// The programs on one device root, and the client side of the road.
class Road {
 public:
  explicit Road(const Options& o) : o_(o) {}
  ~Road() { disconnect(); }

  void start_sim() {
    if (!sim_.start({o_.fpsim, "--model", "brine", "--log", root_ / "fpsim.log"})) throw Failure{"cannot start fpsim"};
    const bool answered = testing_support::wait_until(
        [this] { return g_interrupt != 0 || fpsim::control("help") || !sim_.running(); }, std::chrono::seconds(20));
    stop_if_interrupted();
    if (!answered || !sim_.running()) {
      throw Failure{ended_or_silent(sim_, "fpsim", "does not answer")};
    }
    sim("noise " + std::to_string(o_.noise));
  }
  void start_service() {
    if (!ta_.start({o_.ta}, {}, "", root_ / "ta.stderr")) throw Failure{"cannot start fingerprint_ta"};
    const bool serving = testing_support::wait_until(
        [this] { return g_interrupt != 0 || fp_client::port_serving() || !ta_.running(); }, std::chrono::seconds(20));
    stop_if_interrupted();
    if (!serving || !ta_.running()) {
      throw Failure{ended_or_silent(ta_, o_.ta, "does not serve its port")};
    }
    fd_ = fp_client::connect_port();
    if (fd_ < 0) throw Failure{std::string("cannot connect: ") + strerror(errno)};
    sim("lift");
    std::vector<uint8_t> r = request(201, {}, config(0));
    if (word(r, PROTOCOL_WORD_STATUS) != 0) throw Failure{"201 did not start the driver"};
    protocol_config echoed;
    memcpy(&echoed, r.data() + 4, sizeof(echoed));
    if (echoed.bkg_saved == 0) request(221);
  }
  void stop_service() {
    disconnect();
    ta_.stop();
  }
  const std::string& root() const { return root_.path(); }

  void group(int g) {
    if (word(request(202, {}, config(g)), PROTOCOL_WORD_STATUS) != 0) throw Failure{"202 refused"};
  }
  // Enrols touches 0 to T-1 of the finger into the current group: the
  // number of touches the template took.
  int enrol(uint64_t finger) {
    std::vector<uint8_t> r = request(205);
    fp_token::Fields f;
    f.challenge = uint64_t(fp_client::word(r, 1)) << 32 | fp_client::word(r, 0);
    f.user_id = kUserId;
    f.type = fp_token::kTypePassword;
    int64_t now = platform::boottime_ms();
    f.timestamp = now > 0 ? static_cast<uint64_t>(now) : 0;
    std::vector<uint8_t> token = fp_token::encode(f);
    fp_token::sign(key_, token.data());
    r = request(206, {}, token);
    if (word(r, 2) != 0 || word(r, 0) <= 0) throw Failure{"enrolment refused"};
    int taken = 0;
    for (int i = 0; i < o_.touches; ++i) {
      press(finger, static_cast<uint64_t>(i), 1);
      if (word(request(207), 0) == 0) ++taken;
      sim("lift");
    }
    if (word(request(208), 0) != 0) throw Failure{"the template was not stored"};
    return taken;
  }
  // 210 and 213 on one touch; 214 after a match when updates are on.
  bool verify(uint64_t finger, uint64_t touch) {
    press(finger, touch, 0);
    std::vector<uint8_t> r = request(213);
    sim("lift");
    const bool matched = word(r, 1) != 0;
    if (matched && o_.update) request(214);
    return matched;
  }
  void set_key(const std::string& key) { key_ = key; }

 private:
  void disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Why a program did not come up: it ended (with its status), or it runs
  // but does not serve.
  static std::string ended_or_silent(testing_support::Process& p, const std::string& name, const char* silent) {
    if (p.running()) return name + " " + silent;
    const int status = p.wait();
    return name + " ended at its start (" +
           (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                              : "signal " + std::to_string(WTERMSIG(status))) +
           ")";
  }
  std::vector<uint8_t> request(uint32_t code, std::vector<std::pair<size_t, int32_t>> words = {},
                               const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> req = fp_client::make_request(code);
    std::copy(payload.begin(), payload.end(), req.begin() + 4);
    for (const auto& w : words) fp_client::set_word(&req, w.first, static_cast<uint32_t>(w.second));
    std::vector<uint8_t> reply;
    stop_if_interrupted();
    if (fp_client::exchange(fd_, req, &reply) != static_cast<int>(fp_client::kRequestSize)) {
      stop_if_interrupted();
      throw Failure{"no reply to " + std::to_string(code)};
    }
    return reply;
  }
  void sim(const std::string& line) {
    std::string error;
    stop_if_interrupted();
    if (!fpsim::control(line, nullptr, &error)) {
      stop_if_interrupted();
      throw Failure{"fpsim: " + line + ": " + error};
    }
  }
  std::vector<uint8_t> config(int32_t group) const {
    protocol_config c{};
    strncpy(c.template_dir, kTemplateDir, sizeof(c.template_dir) - 1);
    c.group_id = group;
    c.cover_type = 2;
    c.interrupt_threshold = 20;
    c.check_duplicate = 1;
    c.quality_check = 1;
    c.enroll_merge_param = kMergeParam;
    c.texture_threshold = 30;
    std::vector<uint8_t> bytes(sizeof(c));
    memcpy(bytes.data(), &c, sizeof(c));
    return bytes;
  }
  void press(uint64_t finger, uint64_t touch, int detect_type) {
    sim("finger " + std::to_string(finger) + " " + std::to_string(touch));
    for (int t = 0; t < kPressTries; ++t) {
      if (word(request(210, {{0, detect_type}}), 0) == 1) return;
    }
    throw Failure{"finger " + std::to_string(finger) + " never seen pressed"};
  }

  const Options& o_;
  testing_support::TempDir root_;
  testing_support::Process sim_;
  testing_support::Process ta_;
  int fd_ = -1;
  std::string key_;
};

// The harness's method on the same touches: one fresh instance, every touch
// processed in process, templates merged as the drivers enrol.
class HarnessMethod {
 public:
  HarnessMethod() : alg_(fp_feature::kBrineParams) {}
  bool start(int noise) {
    fpsim::AnalogParams a = pipeline_.sim().analog();
    a.noise = noise;
    pipeline_.sim().set_analog(a);
    return alg_.feature_init() == 0;
  }

  void enrol(uint64_t finger, int touches) {
    std::vector<uint8_t> t(8 + alg_.layout().size() * static_cast<size_t>(alg_.params().max_records), 0);
    for (int i = 0; i < touches; ++i) {
      stop_if_interrupted();
      extract(finger, static_cast<uint64_t>(i));
      alg_.feature_merge(t.data() + 8, reinterpret_cast<int*>(t.data()), 0, kMergeParam);
    }
    templates_.push_back(std::move(t));
  }
  bool accepts(size_t tmpl, uint64_t finger, uint64_t touch) {
    stop_if_interrupted();
    extract(finger, touch);
    const std::vector<uint8_t>& t = templates_[tmpl];
    int count = 0;
    memcpy(&count, t.data(), sizeof count);
    return alg_.feature_match(t.data() + 8, &count) > 0;
  }
  int records(size_t tmpl) const {
    int count = 0;
    memcpy(&count, templates_[tmpl].data(), sizeof count);
    return count;
  }

 private:
  void extract(uint64_t finger, uint64_t touch) {
    const fpsynth::Master master =
        fpsynth::cached_master(finger, fpsynth::class_of_finger(finger), fpsynth::default_cache_dir());
    const fpsynth::ImpressionParams p =
        fpsynth::draw_impression(fpsynth::impression_seed(finger, touch), fpsim::synthetic_grid(fpsim::Model::brine));
    const std::vector<uint8_t> image = pipeline_.processed(master, p);
    alg_.feature_extract(image.data(), 64, 64, 0, 0);
  }

  fp_feature::FeatureAlgorithm alg_;
  fpsim::BrinePipeline pipeline_;
  std::vector<std::vector<uint8_t>> templates_;
};

struct Tally {
  int attempts = 0;
  int accepted = 0;
  void add(bool a) {
    ++attempts;
    accepted += a ? 1 : 0;
  }
};

int run(const Options& o) {
  const int n = o.fingers;
  std::vector<uint64_t> fingers;
  for (int f = 0; f < n; ++f) fingers.push_back(fp_accuracy::finger_number(o.seed, f));

  Road road(o);
  const std::string key_path = road.root() + "/keymaster_key";
  const std::string key = "a fresh key of fp_road's own";
  if (!testing_support::write_file(key_path, key)) throw Failure{"cannot write " + key_path};
  road.set_key(key);
  setenv("DEVICE_ROOT", road.root().c_str(), 1);
  setenv("DEVICE_KEYMASTER_KEY", key_path.c_str(), 1);
  setenv("DEVICE_BOOTTIME_S", "1000", 1);
  const std::string prefix = "fproad" + std::to_string(getpid()) + "_";
  setenv("DEVICE_SOCKET_PREFIX", prefix.c_str(), 1);
  road.start_sim();
  road.start_service();

  std::vector<int> taken(static_cast<size_t>(n));
  for (int f = 0; f < n; ++f) {
    road.group(f + 1);
    taken[static_cast<size_t>(f)] = road.enrol(fingers[static_cast<size_t>(f)]);
  }

  std::vector<Attempt> attempts;
  for (int r = 0; r < o.rounds; ++r) {
    if (r > 0) {
      road.stop_service();
      road.start_service();
    }
    for (int f = 0; f < n; ++f) {
      road.group(f + 1);
      for (int k = 0; k < o.attempts; ++k) {
        const uint64_t touch = static_cast<uint64_t>(100 + 10 * r + k);
        const int other = (f + 1 + (k * 7 + r * 13) % (n - 1)) % n;
        const uint64_t b = fingers[static_cast<size_t>(other)];
        attempts.push_back({other, f, touch, road.verify(b, touch), 0});
        attempts.push_back({f, f, touch, road.verify(fingers[static_cast<size_t>(f)], touch), 0});
        attempts.push_back({other, f, touch, road.verify(b, touch), 1});
        attempts.push_back({other, f, touch, road.verify(b, touch), 2});
      }
    }
  }

  HarnessMethod harness;
  if (!harness.start(o.noise)) throw Failure{"feature_init of the Brine algorithm failed"};
  for (int f = 0; f < n; ++f) harness.enrol(fingers[static_cast<size_t>(f)], o.touches);

  Tally road_genuine, road_impostor, road_impostor_first, harness_genuine, harness_impostor;
  // Verdict changes of one impostor touch: across the genuine attempt, and
  // on a plain repetition; [0] refused then accepted, [1] the other way.
  int across[2] = {0, 0}, repeated[2] = {0, 0};
  std::string changes;
  int records = 0, touches_taken = 0;
  for (int f = 0; f < n; ++f) {
    records += harness.records(static_cast<size_t>(f));
    touches_taken += taken[static_cast<size_t>(f)];
  }
  for (size_t i = 0; i < attempts.size(); ++i) {
    const Attempt& a = attempts[i];
    const bool h = harness.accepts(static_cast<size_t>(a.enrolled), fingers[static_cast<size_t>(a.finger)], a.touch);
    if (a.finger == a.enrolled) {
      road_genuine.add(a.accepted);
      harness_genuine.add(h);
      continue;
    }
    road_impostor.add(a.accepted);
    if (a.repeat == 0) {
      road_impostor_first.add(a.accepted);
      harness_impostor.add(h);
      continue;
    }
    const bool before = attempts[i - (a.repeat == 1 ? 2 : 1)].accepted;
    if (before == a.accepted) continue;
    int* tally = a.repeat == 1 ? across : repeated;
    ++tally[before ? 1 : 0];
    char line[200];
    snprintf(line, sizeof line, "  finger %llu touch %llu on finger %llu's template: %s, then %s %s\n",
             static_cast<unsigned long long>(fingers[static_cast<size_t>(a.finger)]),
             static_cast<unsigned long long>(a.touch),
             static_cast<unsigned long long>(fingers[static_cast<size_t>(a.enrolled)]),
             before ? "accepted" : "refused", a.accepted ? "accepted" : "refused",
             a.repeat == 1 ? "after the genuine attempt" : "on the repetition");
    changes += line;
  }

  printf("fp_road brine: %d fingers (numbers %llu to %llu), %d enrolment touches each, %d round(s) of %d x "
         "(impostor, genuine, the impostor touch twice again) per finger, template update after a match %s, "
         "service restarted between rounds, sensor noise +-%d\n",
         n, static_cast<unsigned long long>(fingers.front()), static_cast<unsigned long long>(fingers.back()),
         o.touches, o.rounds, o.attempts, o.update ? "on" : "off", o.noise);
  printf("enrolment: %d of %d touches taken by the service's templates (%.2f each); the harness's templates "
         "hold %.2f records\n",
         touches_taken, n * o.touches, static_cast<double>(touches_taken) / n, static_cast<double>(records) / n);
  printf("\n  %-44s %9s %9s %9s\n", "", "attempts", "accepted", "rate");
  auto row = [](const char* label, const Tally& t, const char* what, bool reject) {
    printf("  %-44s %9d %9d %9s   %s %s\n", label, t.attempts, t.accepted, rate(t.accepted, t.attempts).c_str(), what,
           rate(reject ? t.attempts - t.accepted : t.accepted, t.attempts).c_str());
  };
  row("road genuine", road_genuine, "FRR", true);
  row("road impostor, all", road_impostor, "FAR", false);
  row("road impostor, before the genuine match", road_impostor_first, "FAR", false);
  row("harness method genuine, same touches", harness_genuine, "FRR", true);
  row("harness method impostor, same touches", harness_impostor, "FAR", false);
  const int pairs = (road_impostor.attempts - road_impostor_first.attempts) / 2;
  printf("\nsame impostor touch, verdict changed                refused->accepted  accepted->refused  of\n");
  printf("  across the genuine attempt                           %9d          %9d  %5d\n", across[0], across[1],
         pairs);
  printf("  on a plain repetition                                %9d          %9d  %5d\n", repeated[0], repeated[1],
         pairs);
  printf("%s", changes.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fp_road");
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  const int status = parse(argc, argv, &o);
  if (status >= 0) return status;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction act = {};
    act.sa_handler = on_interrupt;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
  try {
    return run(o);
  } catch (const Failure& f) {
    return platform::tool_failure(platform::kExitFailed, f.message);
  } catch (const Interrupted&) {
    // The road's programs and folder are gone: the run ends by the signal.
    const int sig = g_interrupt;
    signal(sig, SIG_DFL);
    raise(sig);
    return 128 + sig;
  }
}
