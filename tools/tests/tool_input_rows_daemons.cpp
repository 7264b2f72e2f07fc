// Bad inputs of the daemons' and the fingerprint application's test tools,
// and of their benches. dravcli and fpctl keep their own tables of statuses,
// where a usage error is 64.
#include "tools/tests/tool_input_test.h"

namespace tool_testing {
namespace {

using testing_support::Process;
using testing_support::write_file;

constexpr int kOwnTableUsage = 64;  // dravcli's and fpctl's usage error
constexpr int kUnreachable = 2;     // fpctl: the port cannot be reached

const char kRelayTolvdFifo[] = "--benchmark_filter=tolvd/fifo";

// A file of n bytes at {dir}/NAME.
Prepare empty_or_cut_file(const std::string& name, size_t n) {
  return [name, n](Scratch& s) { return write_file(s.expand("{dir}/" + name), std::string(n, 't')); };
}

// A program the tool talks to, started with the row's settings (changed by
// env) and its output in {dir}/peers.log.
bool start_daemon_peer(Scratch& s, const std::vector<std::string>& argv, std::map<std::string, std::string> env = {}) {
  for (const auto& [name, value] : s.env) env.emplace(name, value);
  s.peers.push_back(std::make_unique<Process>());
  return s.peers.back()->start(argv, env, s.expand("{dir}/peers.log"), s.expand("{dir}/peers.log"));
}

// fingerprint_ta with nothing serving its sensor.
bool service_without_sensor(Scratch& s) { return start_daemon_peer(s, {TOOL_FINGERPRINT_TA}); }

// fingerprint_ta that serves only user 5, which the test is not.
bool service_for_another_user(Scratch& s) {
  return write_file(s.expand("{dir}/root/properties"), "ro.vendor.fingerprint_ta.allowed_uids=5\n") &&
         start_daemon_peer(s, {TOOL_FINGERPRINT_TA});
}

// fpsim and a fingerprint_ta started without the keymaster's key, while the
// client has one of its own ({dir}/key).
bool service_without_the_key(Scratch& s) {
  return keymaster_key(s) && start_daemon_peer(s, {TOOL_FPSIM, "--model", "brine"}) &&
         start_daemon_peer(s, {TOOL_FINGERPRINT_TA}, {{"DEVICE_KEYMASTER_KEY", ""}});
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

const BadInput kDaemonRows[] = {
    // The control socket's client.
    {"DravcliUnknownOption", {TOOL_DRAVCLI, "--bogus"}, kOwnTableUsage, "unknown option --bogus"},
    {"DravcliTimeoutNotANumber", {TOOL_DRAVCLI, "-t", "x", "FLUSH"}, kOwnTableUsage, "-t: \"x\" is not a whole number"},
    {"DravcliTwoRequests", {TOOL_DRAVCLI, "FLUSH", "MINI_DUMP"}, kOwnTableUsage, "\"MINI_DUMP\" is a second"},
    {"DravcliNoDaemon",
     {TOOL_DRAVCLI, "-t", "200", "FLUSH"},
     1,
     "cannot connect to {prefix}dravmodem",
     {},
     {{"DEVICE_SOCKET_PREFIX", "{prefix}"}}},

    // The storage engine's probe.
    {"ProbeUnknownProcessorWord",
     {TOOL_MODEMLOG_PROBE, "write", "--cp", "FOO", "--bytes", "1", "--file-size-mib", "1", "--int-quota-mib", "1",
      "--overwrite", "on"},
     kBadInput,
     "--cp: \"FOO\" is no processor word"},
    {"ProbeWriteWithoutItsOptions", {TOOL_MODEMLOG_PROBE, "write", "--cp", "GNSS", "--bytes", "10"}, kBadInput,
     "write needs --file-size-mib"},
    {"ProbeBytesNotANumber",
     {TOOL_MODEMLOG_PROBE, "write", "--cp", "GNSS", "--bytes", "1x", "--file-size-mib", "1", "--int-quota-mib", "1",
      "--overwrite", "on"},
     kBadInput,
     "--bytes: \"1x\" is not a whole number"},
    {"ProbeUeventFileMissing", {TOOL_MODEMLOG_PROBE, "uevent", "{dir}/none"}, kBadInput,
     "{dir}/none: No such file or directory"},
    {"ProbeUeventFileEmpty", {TOOL_MODEMLOG_PROBE, "uevent", "{dir}/empty"}, kBadInput, "{dir}/empty: empty",
     {}, {}, empty_or_cut_file("empty", 0)},
    {"ProbeScanWithoutLogTree", {TOOL_MODEMLOG_PROBE, "scan", "/data/vendor"}, kBadInput,
     "/data/vendor/murl: No such file or directory", {}, {{"DEVICE_ROOT", "{dir}"}}},
    {"ProbeUnknownCommand", {TOOL_MODEMLOG_PROBE, "bogus"}, kBadInput, "unknown command bogus"},

    // The phone simulator.
    {"PhoneSimWithoutDeviceRoot", {TOOL_PHONE_SIM, "setup"}, kBadInput, "DEVICE_ROOT is not set", {},
     {{"DEVICE_ROOT", ""}}},
    {"PhoneSimConfigurationMissing", {TOOL_PHONE_SIM, "setup", "--conf", "{dir}/none"}, kBadInput,
     "--conf: {dir}/none: No such file or directory", {"{dir}/root/properties"}, {{"DEVICE_ROOT", "{dir}/root"}}},
    {"PhoneSimPtyWithoutPath", {TOOL_PHONE_SIM, "run", "--pty", "md_diag"}, kBadInput,
     "--pty: \"md_diag\" is not NAME=PHONE_PATH", {}, {{"DEVICE_ROOT", "{dir}"}}},
    {"PhoneSimImageLengthNotANumber", {TOOL_PHONE_SIM, "mkimage", "/dev/img", "--lib", "x"}, kBadInput,
     "--lib: \"x\" is not a whole number", {"{dir}/dev/img"}, {{"DEVICE_ROOT", "{dir}"}}},
    {"PhoneSimImageUnwritable", {TOOL_PHONE_SIM, "mkimage", "/dev/img", "--lib", "10"}, kRunFailed,
     "cannot write {dir}/root/dev/img", {"{dir}/root"}, {{"DEVICE_ROOT", "{dir}/root"}}, empty_or_cut_file("root", 3)},
    {"PhoneSimNoSimulator", {TOOL_PHONE_SIM, "ctl", "version X"}, kRunFailed, "no simulator at {dir}/sim/ctl", {},
     {{"DEVICE_ROOT", "{dir}"}}},
    {"PhoneSimUnknownCommand", {TOOL_PHONE_SIM, "start"}, kBadInput, "unknown command start", {},
     {{"DEVICE_ROOT", "{dir}"}}},

    // The client of the fingerprint application's port.
    {"FpctlUnknownCommand", {TOOL_FPCTL, "bogus"}, kOwnTableUsage, "unknown command bogus"},
    {"FpctlFillOutOfRange", {TOOL_FPCTL, "send", "200", "--fill", "256"}, kOwnTableUsage,
     "bad fill byte \"256\": a number from 0 to 255"},
    {"FpctlTokenFileMissing", {TOOL_FPCTL, "check-token", "{dir}/none"}, kOwnTableUsage,
     "{dir}/none: No such file or directory"},
    {"FpctlTokenFileEmpty", {TOOL_FPCTL, "check-token", "{dir}/t"}, kOwnTableUsage,
     "{dir}/t: 0 bytes: neither a token", {}, {}, empty_or_cut_file("t", 0)},
    {"FpctlTokenFileCutShort", {TOOL_FPCTL, "enroll-start", "--token", "{dir}/t"}, kOwnTableUsage,
     "{dir}/t: 68 bytes, not a 69-byte token", {}, {}, empty_or_cut_file("t", 68)},
    {"FpctlNoKey", {TOOL_FPCTL, "token", "--challenge", "1", "--user-id", "2", "--out", "{dir}/t.bin"}, kRunFailed,
     "DEVICE_KEYMASTER_KEY: {dir}/none: No such file or directory", {"{dir}/t.bin"},
     {{"DEVICE_KEYMASTER_KEY", "{dir}/none"}}},
    {"FpctlBitmapFolderUnmakeable", {TOOL_FPCTL, "fetch", "236", "--bmp", "{dir}/f/bmp"}, kRunFailed,
     "cannot make the folder {dir}/f/bmp", {"{dir}/f"}, {}, empty_or_cut_file("f", 1)},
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
     "cannot make the folder {dir}/f", {"{dir}/f"}, {}, empty_or_cut_file("f", 1)},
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

    // The benches and the numeric table.
    {"RelayBenchNoMebibytes", {TOOL_ENG_LINK_RELAY_BENCH, "--mib=0"}, kBadInput, "--mib: \"0\" is not a number"},
    {"RelayBenchMebibytesNotANumber", {TOOL_ENG_LINK_RELAY_BENCH, "--mib=abc"}, kBadInput,
     "--mib: \"abc\" is not a number"},
    {"RelayBenchTwoCores", {TOOL_ENG_LINK_RELAY_BENCH, "--cpus=1,2"}, kBadInput,
     "--cpus: \"1,2\" is not three core numbers"},
    {"RelayBenchDaemonMissing", {TOOL_ENG_LINK_RELAY_BENCH, "--tolvd={dir}/none"}, kBadInput,
     "--tolvd: {dir}/none: No such file or directory"},
    {"RelayBenchDaemonEndsAtStart", {TOOL_ENG_LINK_RELAY_BENCH, "--tolvd=/bin/false", "--mib=1", kRelayTolvdFifo},
     kRunFailed, "/bin/false ended at its start (exit status 1)"},
    {"RelayBenchUnknownFlag", {TOOL_ENG_LINK_RELAY_BENCH, "--bogus"}, kBadInput, "unknown option --bogus"},
    {"DaemonBenchUnknownFlag", {TOOL_MODEMLOG_DAEMON_BENCH, "--bogus"}, kBadInput, "unknown option --bogus"},
    {"DaemonBenchOtherDaemonMissing", {TOOL_MODEMLOG_DAEMON_BENCH}, kBadInput,
     "MODEMLOG_BENCH_DAEMON: {dir}/none: No such file or directory", {},
     {{"MODEMLOG_BENCH_DAEMON", "{dir}/none"}}},
    {"StorageBenchUnknownFlag", {TOOL_MODEMLOG_STORAGE_BENCH, "--bogus"}, kBadInput, "unknown option --bogus"},
    {"FeatureBenchUnknownFlag", {TOOL_FP_FEATURE_BENCH, "--bogus"}, kBadInput, "unknown option --bogus"},
    {"NumericTableArgument", {TOOL_FP_NUMERIC_TABLE, "x"}, kBadInput, "takes no argument"},
};

INSTANTIATE_TEST_SUITE_P(Daemons, ToolInputTest, ::testing::ValuesIn(kDaemonRows), row_name);

}  // namespace
}  // namespace tool_testing
