// Bad inputs of the daemons' test tools, the phone simulator and their
// benches. dravcli keeps its own table of statuses, where a usage error is 64.
#include "tools/tests/tool_input_test.h"

namespace tool_testing {
namespace {

using testing_support::write_file;

constexpr int kDravcliUsage = 64;  // dravcli's usage error

const char kRelayTolvdFifo[] = "--benchmark_filter=tolvd/fifo";

// A file of n bytes at {dir}/NAME.
Prepare empty_or_cut_file(const std::string& name, size_t n) {
  return [name, n](Scratch& s) { return write_file(s.expand("{dir}/" + name), std::string(n, 't')); };
}

const BadInput kDaemonRows[] = {
    // The control socket's client.
    {"DravcliUnknownOption", {TOOL_DRAVCLI, "--bogus"}, kDravcliUsage, "unknown option --bogus"},
    {"DravcliTimeoutNotANumber", {TOOL_DRAVCLI, "-t", "x", "FLUSH"}, kDravcliUsage, "-t: \"x\" is not a whole number"},
    {"DravcliTwoRequests", {TOOL_DRAVCLI, "FLUSH", "MINI_DUMP"}, kDravcliUsage, "\"MINI_DUMP\" is a second"},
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
};

INSTANTIATE_TEST_SUITE_P(Daemons, ToolInputTest, ::testing::ValuesIn(kDaemonRows), row_name);

}  // namespace
}  // namespace tool_testing
