// Bad inputs of the fingerprint application's test tools and benches. fpctl
// keeps its own table of statuses, where a usage error is 64.
#include "tools/tests/tool_input_test.h"

namespace tool_testing {
namespace {

using testing_support::Process;
using testing_support::write_file;

constexpr int kFpctlUsage = 64;  // fpctl's usage error
constexpr int kUnreachable = 2;  // fpctl: the port cannot be reached

// A file of n bytes at {dir}/NAME.
Prepare fp_file_of(const std::string& name, size_t n) {
  return [name, n](Scratch& s) { return write_file(s.expand("{dir}/" + name), std::string(n, 't')); };
}

// A program the tool talks to, started with the row's settings (changed by
// env) and its output in {dir}/peers.log.
bool start_fp_peer(Scratch& s, const std::vector<std::string>& argv, std::map<std::string, std::string> env = {}) {
  for (const auto& [name, value] : s.env) env.emplace(name, value);
  s.peers.push_back(std::make_unique<Process>());
  return s.peers.back()->start(argv, env, s.expand("{dir}/peers.log"), s.expand("{dir}/peers.log"));
}

// fingerprint_ta with nothing serving its sensor.
bool service_without_sensor(Scratch& s) { return start_fp_peer(s, {TOOL_FINGERPRINT_TA}); }

// fingerprint_ta that serves only user 5, which the test is not.
bool service_for_another_user(Scratch& s) {
  return write_file(s.expand("{dir}/root/properties"), "ro.vendor.fingerprint_ta.allowed_uids=5\n") &&
         start_fp_peer(s, {TOOL_FINGERPRINT_TA});
}

// fpsim and a fingerprint_ta started without the keymaster's key, while the
// client has one of its own ({dir}/key).
bool service_without_the_key(Scratch& s) {
  return keymaster_key(s) && start_fp_peer(s, {TOOL_FPSIM, "--model", "brine"}) &&
         start_fp_peer(s, {TOOL_FINGERPRINT_TA}, {{"DEVICE_KEYMASTER_KEY", ""}});
}

const std::map<std::string, std::string> kFingerprintRoot = {
    {"DEVICE_ROOT", "{dir}/root"}, {"DEVICE_SOCKET_PREFIX", "{prefix}"}, {"FP_SYNTH_CACHE", "{dir}/cache"}};

const std::vector<std::string> kFpE2eArgs = {TOOL_FP_E2E, "--model", "brine", "--enroll", "3", "--touches", "2",
                                       "--verify", "3"};

std::vector<std::string> fp_e2e_args_with(std::vector<std::string> more) {
  std::vector<std::string> argv = kFpE2eArgs;
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

const BadInput kFingerprintRows[] = {
    // The client of the fingerprint application's port.
    {"FpctlUnknownCommand", {TOOL_FPCTL, "bogus"}, kFpctlUsage, "unknown command bogus"},
    {"FpctlFillOutOfRange", {TOOL_FPCTL, "send", "200", "--fill", "256"}, kFpctlUsage,
     "bad fill byte \"256\": a number from 0 to 255"},
    {"FpctlTokenFileMissing", {TOOL_FPCTL, "check-token", "{dir}/none"}, kFpctlUsage,
     "{dir}/none: No such file or directory"},
    {"FpctlTokenFileEmpty", {TOOL_FPCTL, "check-token", "{dir}/t"}, kFpctlUsage,
     "{dir}/t: 0 bytes: neither a token", {}, {}, fp_file_of("t", 0)},
    {"FpctlTokenFileCutShort", {TOOL_FPCTL, "enroll-start", "--token", "{dir}/t"}, kFpctlUsage,
     "{dir}/t: 68 bytes, not a 69-byte token", {}, {}, fp_file_of("t", 68)},
    {"FpctlNoKey", {TOOL_FPCTL, "token", "--challenge", "1", "--user-id", "2", "--out", "{dir}/t.bin"}, kRunFailed,
     "DEVICE_KEYMASTER_KEY: {dir}/none: No such file or directory", {"{dir}/t.bin"},
     {{"DEVICE_KEYMASTER_KEY", "{dir}/none"}}},
    {"FpctlBitmapFolderUnmakeable", {TOOL_FPCTL, "fetch", "236", "--bmp", "{dir}/f/bmp"}, kRunFailed,
     "cannot make the folder {dir}/f/bmp", {"{dir}/f"}, {}, fp_file_of("f", 1)},
    {"FpctlNoService", {TOOL_FPCTL, "send", "200"}, kUnreachable, "cannot connect to com.android.trusty.qofp", {},
     {{"DEVICE_SOCKET_PREFIX", "{prefix}"}}},
    {"FpctlInitWithoutASensor", {TOOL_FPCTL, "init"}, kRunFailed, "answered 201 with status -3198", {},
     kFingerprintRoot, service_without_sensor},
    {"FpctlUserNotServed", {TOOL_FPCTL, "send", "200"}, kRunFailed,
     "closed the connection without answering command 200", {}, kFingerprintRoot, service_for_another_user},

    // The fingerprint road against the running programs.
    {"FpE2eOptionMissing", {TOOL_FP_E2E, "--model", "brine"}, kBadInput, "--enroll is needed"},
    {"FpE2eTouchesNotANumber", {TOOL_FP_E2E, "--touches", "x"}, kBadInput, "--touches: bad value \"x\""},
    {"FpE2eNoKey", kFpE2eArgs, kRunFailed, "DEVICE_KEYMASTER_KEY is not set", {}, {{"DEVICE_KEYMASTER_KEY", ""}}},
    {"FpE2eRepliesFolderUnmakeable", fp_e2e_args_with({"--replies", "{dir}/f"}), kRunFailed,
     "cannot make the folder {dir}/f", {"{dir}/f"}, {}, fp_file_of("f", 1)},
    {"FpE2eServiceStartedWithoutTheKey", kFpE2eArgs, kRunFailed, "the password token did not pass", {},
     {{"DEVICE_ROOT", "{dir}/root"},
      {"DEVICE_SOCKET_PREFIX", "{prefix}"},
      {"FP_SYNTH_CACHE", "{dir}/cache"},
      {"DEVICE_KEYMASTER_KEY", "{dir}/key"}},
     service_without_the_key},

    // The simulated sensor and the synthetic fingers.
    {"FpsimUnknownModel", {TOOL_FPSIM, "--model", "granite"}, kBadInput, "--model: unknown model granite"},
    {"FpsimLogUnwritable", {TOOL_FPSIM, "--log", "{dir}/no/fpsim.log"}, kRunFailed,
     "--log: cannot open {dir}/no/fpsim.log", {}, {{"DEVICE_SOCKET_PREFIX", "{prefix}"}}},
    {"FpSynthFingerNotANumber",
     {TOOL_FP_SYNTH, "--finger", "x", "--impression", "0", "--model", "brine", "--out", "{dir}/t.pgm"},
     kBadInput,
     "bad finger number \"x\"",
     {"{dir}/t.pgm"},
     {{"FP_SYNTH_CACHE", "{dir}/cache"}}},
    {"FpSynthOutputMissing", {TOOL_FP_SYNTH, "--finger", "1", "--impression", "0", "--model", "brine"}, kBadInput,
     "--out is needed"},
    {"FpSynthOutputFolderMissing",
     {TOOL_FP_SYNTH, "--finger", "1", "--impression", "0", "--model", "brine", "--out", "{dir}/no/t.pgm"},
     kRunFailed,
     "cannot write {dir}/no/t.pgm",
     {"{dir}/no/t.pgm"},
     {{"FP_SYNTH_CACHE", "{dir}/cache"}}},

    // The accuracy harness and the road's.
    {"FpAccuracyUnknownModel", {TOOL_FP_ACCURACY, "--model", "granite"}, kBadInput,
     "bad value \"granite\" for --model"},
    {"FpAccuracyValueMissing", {TOOL_FP_ACCURACY, "--model", "brine", "--fingers"}, kBadInput,
     "--fingers needs a value"},
    {"FpRoadServiceMissing", {TOOL_FP_ROAD, "--ta", "{dir}/none"}, kBadInput,
     "--ta: {dir}/none: No such file or directory"},
    {"FpRoadNoiseOutOfRange", {TOOL_FP_ROAD, "--noise", "99"}, kBadInput, "--noise: bad value \"99\""},
    {"FpRoadServiceEndsAtStart", {TOOL_FP_ROAD, "--ta", "/bin/false", "--fpsim", TOOL_FPSIM}, kRunFailed,
     "/bin/false ended at its start (exit status 1)"},


    // The feature bench and the numeric table.
    {"FeatureBenchUnknownFlag", {TOOL_FP_FEATURE_BENCH, "--bogus"}, kBadInput, "unknown option --bogus"},
    {"NumericTableArgument", {TOOL_FP_NUMERIC_TABLE, "x"}, kBadInput, "takes no argument"},
};

INSTANTIATE_TEST_SUITE_P(Fingerprint, ToolInputTest, ::testing::ValuesIn(kFingerprintRows), row_name);

}  // namespace
}  // namespace tool_testing
