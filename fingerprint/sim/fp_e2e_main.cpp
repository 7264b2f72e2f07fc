// fp_e2e: the fingerprint road end to end, against a running fingerprint_ta
// (over its IPC port) and a running fpsim (over its control socket).
//
//   fp_e2e --model M --enroll F --touches N --verify F1,F2,... [--seed S] [--group G]
//          [--replies DIR]
//
// Initialises the service (201; 221 when the calibration is not saved yet),
// checks that the sensor is the model named, chooses the group (202; a fresh
// one unless --group), enrols finger F with a password token (205, a token
// signed with the key of DEVICE_KEYMASTER_KEY, 206), touch by touch (the next
// impression of F on the sensor, 210 until pressed, 207, lift), ends the
// enrolment (208), then verifies each listed finger (an impression, 210,
// 213) and checks the token of every match. With --touches 0, which needs
// --group, nothing is enrolled and the templates group G holds already are
// used. Touch i of the enrolment is impression S x 100 + i; each
// verification takes impression S x 100 + 99. With --replies, each 213 reply
// is also written to DIR/213-finger-F.bin (for fpctl check-token); DIR must
// be there already, a finger is listed once, and none of the replies is the
// key file. The replies are written all or none: into temporaries made
// before the road starts, renamed when it has ended (a road that fails on
// the way, or an interrupt, leaves DIR as it was). DIR then holds this
// road's replies alone: those an earlier road recorded writing there
// (DIR/.written-by-fp_e2e) and this one does not write go; other files stay.
//
// The service and the simulator are waited for up to 10 s each, so the
// three can be started together, and each answer of theirs up to 10 s (one
// that does not come, from a stopped program, fails the road with a line
// that names the program, fingerprint_ta or fpsim, and what it did not
// answer; fpsim too when the service's reply did not come because the
// service waited on fpsim, which then does not answer within 2 s either). One line per step. Exit status: 0 when
// finger F matched with a good token and no other finger matched; 1 when not,
// or when a step failed, the service or the simulator could not be reached,
// the keymaster's key is missing or the --replies folder is not there; 2 for a
// usage error (an empty --replies too) or a reply named as the key file (one
// line on standard error says what failed).
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fingerprint/service/fp_protocol.h"
#include "fingerprint/client/fp_client.h"
#include "fingerprint/client/fp_token.h"
#include "fingerprint/sim/fpsim_control.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/output_file.h"
#include "platform/run_files.h"

namespace {

using platform::kExitFailed;
using platform::tool_exit;

constexpr int kWaitMs = 10000;
constexpr int kPressTries = 20;
constexpr uint64_t kUserId = 0x5EED0001;
constexpr char kTemplateDir[] = "/data/vendor_de/0/fpdata";
// Impression S x 100 + 99 is the verifications': the enrolment's touches
// stay below it.
constexpr int kMaxTouches = 64;
constexpr uint64_t kMaxSeed = 1000000;
constexpr uint64_t kMaxFinger = UINT32_MAX;

struct Options {
  std::string model;
  uint64_t enroll = 0;
  int touches = 0;
  std::vector<uint64_t> verify;
  uint64_t seed = 0;
  int32_t group = -1;
  std::string replies;
};

constexpr char kUsageText[] =
    "usage: fp_e2e --model M --enroll F --touches N --verify F1,F2,... [--seed S] [--group G]\n"
    "              [--replies DIR]\n"
    "  M: brine, wisp, sorrel, tansy or quill, the model fpsim plays\n"
    "  N: 1 to 64; 0 with --group G verifies against the templates G holds already\n";

// "F1,F2,..." into *fingers; the reason when it is not such a list.
std::string parse_fingers(const std::string& text, std::vector<uint64_t>* fingers) {
  fingers->clear();
  for (size_t from = 0; from <= text.size();) {
    const size_t comma = std::min(text.find(',', from), text.size());
    uint64_t f = 0;
    std::string why;
    if (!platform::parse_number<uint64_t>("", text.substr(from, comma - from), 0, kMaxFinger, &f, &why)) {
      return "is not fingers F1,F2,... of 0 to " + std::to_string(kMaxFinger);
    }
    fingers->push_back(f);
    from = comma + 1;
  }
  return "";
}

// The file of a finger's 213 reply in the --replies folder.
std::string reply_path(const Options& o, uint64_t finger) {
  return o.replies + "/213-finger-" + std::to_string(finger) + ".bin";
}

// Reads the command line into *o; the exit status of a wrong one, or 0.
int parse(int argc, char** argv, Options* o) {
  platform::CommandLine cl;
  cl.choice("--model", {"brine", "wisp", "sorrel", "tansy", "quill"}, &o->model)
      .number<uint64_t>("--enroll", 0, kMaxFinger, &o->enroll)
      .number<int>("--touches", 0, kMaxTouches, &o->touches)
      .custom("--verify", [o](const std::string& text) { return parse_fingers(text, &o->verify); })
      .number<uint64_t>("--seed", 0, kMaxSeed, &o->seed)
      .number<int32_t>("--group", 0, INT32_MAX, &o->group)
      .text("--replies", &o->replies);
  if (cl.parse(argc, argv) != 0 || cl.refuse_more_than(0) != 0) return platform::kExitBadInput;
  for (const char* needed : {"--model", "--enroll", "--touches", "--verify"}) {
    if (!cl.given(needed)) return platform::tool_failure(platform::kExitBadInput, std::string(needed) + " is needed");
  }
  // A fresh group holds no template to verify against.
  if (o->touches == 0 && !cl.given("--group")) {
    return platform::tool_failure(platform::kExitBadInput, "--touches: \"0\" is not 1 to " +
                                                               std::to_string(kMaxTouches) +
                                                               " (0 only with --group G, whose templates are used)");
  }
  if (cl.given("--replies")) {
    if (int status = platform::refuse_empty_folder("--replies", o->replies, platform::kExitBadInput)) return status;
  }
  std::string why;
  if (cl.given("--replies") && !platform::output_folder(o->replies, &why)) {
    return platform::tool_failure(platform::kExitFailed, "--replies: " + why);
  }
  if (cl.given("--replies")) {
    for (auto f = o->verify.begin(); f != o->verify.end(); ++f) {
      if (std::find(o->verify.begin(), f, *f) == f) continue;
      return platform::tool_failure(platform::kExitBadInput, "--verify: finger " + std::to_string(*f) +
                                                                 " listed twice, whose replies would be one file " +
                                                                 reply_path(*o, *f));
    }
  }
  return 0;
}

int32_t word(const std::vector<uint8_t>& reply, size_t n) { return static_cast<int32_t>(fp_client::word(reply, n)); }

// The road's end when the service did not answer as it should: the line
// names it, as "fpsim: " names the simulator.
[[noreturn]] void service_failed(const std::string& why) { tool_exit(kExitFailed, "fingerprint_ta: " + why); }

class Road {
 public:
  explicit Road(const Options& o) : o_(o) {}

  // The files of the road: the key and the replies, looked at together and
  // the replies' temporaries made before anything is asked; the status.
  int start_files() {
    files_.input(fp_token::key_path(), "keymaster key");
    if (!o_.replies.empty()) {
      files_.folder(o_.replies, "fp_e2e", false);
      for (uint64_t finger : o_.verify) files_.member(reply_path(o_, finger), "213 reply", fp_client::kRequestSize);
    }
    return files_.start();
  }
  ~Road() {
    if (fd_ >= 0) close(fd_);
  }

  int run();

 private:
  std::vector<uint8_t> request(uint32_t code, std::vector<std::pair<size_t, int32_t>> words = {},
                               const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> req = fp_client::make_request(code);
    std::copy(payload.begin(), payload.end(), req.begin() + 4);
    for (const auto& w : words) fp_client::set_word(&req, w.first, static_cast<uint32_t>(w.second));
    std::vector<uint8_t> reply;
    const int n = fp_client::exchange(fd_, req, &reply, kWaitMs);
    const std::string what = std::to_string(code);
    if (n == fp_client::kNoReply) {
      const std::string late = fp_client::no_reply(n, what) + " within " + std::to_string(kWaitMs / 1000) + " s";
      simulator_held(late);
      service_failed(late);
    }
    if (n < 0) service_failed(fp_client::no_reply(n, what));
    if (n != static_cast<int>(fp_client::kRequestSize)) {
      service_failed("a reply of " + std::to_string(n) + " bytes to " + what);
    }
    return reply;
  }
  // A reply of the service's that did not come may be one it waits for from
  // the sensor (its own wait for fpsim is as long as this road's for it):
  // when fpsim does not answer either, the road ends naming fpsim, which
  // holds it. A running fpsim answers its control socket at once, and the
  // road has waited for it already as long as for any answer: this look
  // waits a fifth of that.
  void simulator_held(const std::string& late) {
    std::string error;
    if (fpsim::control("help", nullptr, &error, 0, kWaitMs / 5)) return;
    tool_exit(kExitFailed, "fpsim: " + error + ", and fingerprint_ta, which waits on it, gave " + late);
  }
  void sim(const std::string& line) {
    std::string error;
    if (!fpsim::control(line, nullptr, &error)) tool_exit(kExitFailed, "fpsim: " + line + ": " + error);
  }
  // The first command to the simulator, waiting while it starts as the
  // service's port is waited for; then its answer has the deadline of every
  // other.
  void first_sim(const std::string& line) {
    std::string error;
    if (!fpsim::control(line, nullptr, &error, kWaitMs)) {
      tool_exit(kExitFailed, "fpsim: " + line + ": " + error + " (is fpsim running?)");
    }
  }
  std::vector<uint8_t> config_payload(int32_t group) const {
    protocol_config c{};
    strncpy(c.template_dir, kTemplateDir, sizeof(c.template_dir) - 1);
    c.group_id = group;
    c.cover_type = 2;
    c.interrupt_threshold = 20;
    c.check_duplicate = 1;
    c.quality_check = 1;
    c.enroll_merge_param = 10;
    c.texture_threshold = 30;
    std::vector<uint8_t> bytes(sizeof(c));
    memcpy(bytes.data(), &c, sizeof(c));
    return bytes;
  }
  uint64_t impression(uint64_t i) const { return o_.seed * 100 + i; }
  // The finger on the sensor, then 210 until it is seen pressed: the tries.
  int press(uint64_t finger, uint64_t imp, int detect_type) {
    sim("finger " + std::to_string(finger) + " " + std::to_string(imp));
    for (int t = 1; t <= kPressTries; ++t) {
      if (word(request(210, {{0, detect_type}}), 0) == 1) return t;
    }
    tool_exit(kExitFailed, "finger " + std::to_string(finger) + " never seen pressed");
  }
  uint64_t authenticator_id() {
    std::vector<uint8_t> r = request(253);
    return uint64_t(fp_client::word(r, 0)) << 32 | fp_client::word(r, 1);
  }
  void setup();
  int enrol();
  // The matched id of one finger, with its token checked.
  int verify_one(uint64_t finger, bool* token_ok);

  const Options& o_;
  platform::RunFiles files_;
  int fd_ = -1;
  std::string key_;
};

void Road::setup() {
  std::string why;
  if (!fp_token::read_key(&key_, &why)) tool_exit(kExitFailed, "no keymaster key: " + why);
  first_sim("lift");
  fd_ = fp_client::connect_port(kWaitMs);
  if (fd_ < 0) service_failed(std::string("cannot connect: ") + strerror(errno) + " (is fingerprint_ta running?)");

  std::vector<uint8_t> r = request(201, {}, config_payload(0));
  const int32_t status = word(r, PROTOCOL_WORD_STATUS);
  protocol_config echoed;
  memcpy(&echoed, r.data() + 4, sizeof(echoed));
  printf("201 init: word83=%d bkg_saved=%d recalibrate=%d\n", status, echoed.bkg_saved, echoed.recalibrate);
  if (status != 0) tool_exit(kExitFailed, "the service did not start its driver");
  if (echoed.bkg_saved == 0) {
    r = request(221);
    printf("221 save calibration: %d\n", word(r, 0));
  }
  r = request(216);
  printf("216 product id: 0x%02x\n", static_cast<unsigned>(word(r, 0)));
  fpsim::Model model = fpsim::Model::brine;
  fpsim::parse_model(o_.model, &model);
  if (word(r, 0) != fpsim::model_info(model).product_id) {
    tool_exit(kExitFailed, "the sensor is not a " + o_.model);
  }

  int32_t group = o_.group;
  if (o_.group < 0) {
    // A group of its own for this run, so that no earlier template answers.
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    group = static_cast<int32_t>((static_cast<uint64_t>(tv.tv_sec) * 1000000u + tv.tv_usec) & 0x3FFFFFFF) | 1;
  }
  r = request(202, {}, config_payload(group));
  printf("202 group %d: word83=%d\n", group, word(r, PROTOCOL_WORD_STATUS));
  r = request(226);
  printf("226 templates: %d\n", word(r, 0));
  printf("253 authenticator id: 0x%016" PRIx64 "\n", authenticator_id());
}

int Road::enrol() {
  std::vector<uint8_t> r = request(205);
  const uint64_t challenge = uint64_t(fp_client::word(r, 1)) << 32 | fp_client::word(r, 0);
  printf("205 challenge: %" PRIu64 "\n", challenge);
  fp_token::Fields f;
  f.challenge = challenge;
  f.user_id = kUserId;
  f.type = fp_token::kTypePassword;
  int64_t now = platform::boottime_ms();
  f.timestamp = now > 0 ? static_cast<uint64_t>(now) : 0;
  std::vector<uint8_t> token = fp_token::encode(f);
  fp_token::sign(key_, token.data());
  r = request(206, {}, token);
  const int id = word(r, 0);
  printf("206 enrol start: id=%d word2=%d\n", id, word(r, 2));
  if (word(r, 2) == fp_token::kEnrolRefused) {
    tool_exit(kExitFailed,
              "enrolment refused: the password token did not pass (was fingerprint_ta started with this "
              "DEVICE_KEYMASTER_KEY?)");
  }
  if (word(r, 2) != 0 || id <= 0) tool_exit(kExitFailed, "enrolment refused");
  for (int i = 0; i < o_.touches; ++i) {
    const uint64_t imp = impression(static_cast<uint64_t>(i));
    const int tries = press(o_.enroll, imp, 1);
    r = request(207);
    printf("touch %d/%d: finger %" PRIu64 " impression %" PRIu64 ": 210 pressed after %d, 207 -> %d\n", i + 1,
           o_.touches, o_.enroll, imp, tries, word(r, 0));
    sim("lift");
  }
  r = request(208);
  printf("208 enrol end: %d\n", word(r, 0));
  if (word(r, 0) != 0) tool_exit(kExitFailed, "the template was not stored");
  std::vector<std::string> lines;
  std::string error;
  if (fpsim::control("report 3", &lines, &error)) {
    for (const std::string& l : lines) printf("  report 3: %s\n", l.c_str());
  }
  printf("253 authenticator id: 0x%016" PRIx64 "\n", authenticator_id());
  return id;
}

int Road::verify_one(uint64_t finger, bool* token_ok) {
  const uint64_t imp = impression(99);
  const int tries = press(finger, imp, 0);
  std::vector<uint8_t> r = request(213, {{0, 0x12345678}, {1, static_cast<int32_t>(0x9ABCDEF0u)}});
  sim("lift");
  if (!o_.replies.empty()) {
    const size_t n = static_cast<size_t>(std::find(o_.verify.begin(), o_.verify.end(), finger) - o_.verify.begin());
    // The line is said; the exit removes the temporaries.
    if (const int status = files_.write(n, r.data(), r.size())) ::exit(status);
  }
  const int matched = word(r, 1);
  printf("verify finger %" PRIu64 " impression %" PRIu64 ": 210 pressed after %d, 213 count=%d matched=%d result=%d",
         finger, imp, tries, word(r, 0), matched, word(r, 2));
  *token_ok = false;
  if (matched != 0) {
    const uint8_t* token = r.data() + 4 + 16;
    fp_token::Fields f = fp_token::decode(token);
    *token_ok = fp_token::verify(key_, token) && f.user_id == kUserId && f.type == fp_token::kTypeFingerprint;
    printf(", token %s user_id=0x%" PRIx64, *token_ok ? "ok" : "BAD", f.user_id);
  }
  printf("\n");
  return matched;
}

int Road::run() {
  setup();
  int id = o_.touches > 0 ? enrol() : 0;
  bool pass = true;
  for (uint64_t finger : o_.verify) {
    bool token_ok = false;
    int matched = verify_one(finger, &token_ok);
    if (finger == o_.enroll) {
      pass = pass && matched != 0 && (id == 0 || matched == id) && token_ok;
    } else {
      pass = pass && matched == 0;
    }
  }
  if (const int status = files_.finish()) return status;
  printf("%s: finger %" PRIu64 " %s\n", pass ? "PASS" : "FAIL", o_.enroll,
         pass ? "matched, no other finger did" : "was not told apart");
  return pass ? 0 : platform::kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("fp_e2e");
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int status = 0;
  if (platform::usage_asked(argc, argv, kUsageText, &status)) return status;
  Options o;
  status = parse(argc, argv, &o);
  if (status != 0) return status;
  Road road(o);
  status = road.start_files();
  return status != 0 ? status : road.run();
}
