// Bad inputs of the daemons' test tools, the phone simulator and their
// benches. dravcli keeps its own table of statuses, where a usage error is 64.
#include <chrono>

#include "tools/tests/tool_input_test.h"

namespace tool_testing {
namespace {

// Named in the dravcli rows and again in the with_status call around their range rows, so both
// expect the same status. DravcliNoDaemon is the dravcli row that expects kRunFailed instead: its
// command line is right, and the run fails only when it connects.
constexpr int kDravcliUsage = 64;  // dravcli's usage error

// Narrows RelayBenchDaemonEndsAtStart to the benchmarks whose names match tolvd/fifo, since the
// row needs one start of the daemon and not the whole set. It has to follow the benchmark's name:
// a filter that matches nothing selects no benchmark, and then the row has no start to see fail.
const char kRelayTolvdFifo[] = "--benchmark_filter=tolvd/fifo";

// A simulator running on the device root {dir}, once it serves.
bool daemons_simulator(Scratch& s) {
  // The folder is made before the simulator starts. When that fails the function returns with no
  // peer added, and the row's preparation counts as failed.
  if (!testing_support::make_dirs(s.expand("{dir}/dev"))) return false;
  // The process is handed to the Scratch before it is started, because the simulator has to keep
  // running after this function returns, while the row's own tool runs against it. Nothing here
  // stops it: its lifetime is that of the entry in peers. The next statement reaches it through
  // back(), so no other peer may be added in between.
  s.peers.push_back(std::make_unique<testing_support::Process>());
  // A successful start only means that the process was launched, so the control command is
  // repeated until it exits 0. PhoneSimNoSimulator sends the same "version X" with no simulator
  // running and expects kRunFailed, which is why the command can tell the two states apart.
  // Simulator and client both get s.env, so they agree on the device root; a row that uses this
  // preparation therefore has to set DEVICE_ROOT to {dir} itself. Without the wait,
  // PhoneSimSecondSimulator could start its own simulator before the first one holds the root.
  return s.peers.back()->start({TOOL_PHONE_SIM, "run"}, s.env, "", s.expand("{dir}/peers.log")) &&
         testing_support::wait_until([&] { return run_quietly(s, {TOOL_PHONE_SIM, "ctl", "version X"}); });
}

// Settings for the rows whose tool works directly on the scratch folder. A phone path such as
// /dev/img then lies at {dir}/dev/img, the path that the mkimage rows list. Rows that need the
// root one level lower, at {dir}/root, spell out their own map; PhoneSimImageUnwritable does so to
// make the root a plain file of 3 bytes, under which no dev folder can exist. The map has to stay
// above kDaemonRows, because objects of one source file are initialised in the order of their
// definitions and the table copies it.
const std::map<std::string, std::string> kDaemonsRoot = {{"DEVICE_ROOT", "{dir}"}};

// A plain row gives its name, the argument vector, the exit status, text of the message, paths the
// run must leave alone, settings and a preparation; trailing fields may be left out. A
// beyond_range row puts {value} in the arguments and gives the option and two values, one too low
// and one too high: DravcliTimeout tries 0 and 86400001. Size limits are tested one step past the
// edge: file_of("big", 4097) is one byte more than the 4096 its message names. Changing a limit or
// a message in a tool means changing its row here.
const std::vector<BadInput> kDaemonRows = all_rows({
    {
        // The control socket's client.
        {"DravcliUnknownOption", {TOOL_DRAVCLI, "--bogus"}, kDravcliUsage, "unknown option --bogus"},
        {"DravcliTimeoutNotANumber", {TOOL_DRAVCLI, "-t", "x", "FLUSH"}, kDravcliUsage, "-t: \"x\" is not"},
        {"DravcliTimeoutWithoutItsValue", {TOOL_DRAVCLI, "FLUSH", "-t"}, kDravcliUsage, "-t needs a value"},
        {"DravcliTwoRequests", {TOOL_DRAVCLI, "FLUSH", "MINI_DUMP"}, kDravcliUsage, "\"MINI_DUMP\" is a second"},
        {"DravcliNoRequest", {TOOL_DRAVCLI, "-t", "10"}, kDravcliUsage, "no request line"},
        {"DravcliNoDaemon",
         {TOOL_DRAVCLI, "-t", "200", "FLUSH"},
         kRunFailed,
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
         {TOOL_MODEMLOG_PROBE, "write", "--cp", "GNSS", "--bytes", "1x", "--file-size-mib", "1", "--int-quota-mib",
          "1", "--overwrite", "on"},
         kBadInput,
         "--bytes: \"1x\" is not"},
        {"ProbeOverwriteNeitherOnNorOff",
         {TOOL_MODEMLOG_PROBE, "write", "--cp", "GNSS", "--bytes", "1", "--file-size-mib", "1", "--int-quota-mib", "1",
          "--overwrite", "yes"},
         kBadInput,
         "--overwrite: \"yes\" is not on or off"},
        {"ProbeUnknownOption", {TOOL_MODEMLOG_PROBE, "scan", "/data/vendor", "--bogus"}, kBadInput,
         "unknown option --bogus", {}, kDaemonsRoot},
        {"ProbeScanWithoutItsRoot", {TOOL_MODEMLOG_PROBE, "scan"}, kBadInput, "scan needs ROOT"},
        {"ProbeUeventFileMissing", {TOOL_MODEMLOG_PROBE, "uevent", "{dir}/none"}, kBadInput,
         "{dir}/none: cannot read"},
        {"ProbeUeventFileEmpty", {TOOL_MODEMLOG_PROBE, "uevent", "{dir}/empty"}, kBadInput, "{dir}/empty: empty", {},
         {}, file_of("empty", 0)},
        {"ProbeUeventFileWithoutAUevent", {TOOL_MODEMLOG_PROBE, "uevent", "{dir}/text"}, kBadInput,
         "{dir}/text: no uevent in it", {}, {}, file_of("text", 100)},
        {"ProbeUeventFileLargerThanAUevent", {TOOL_MODEMLOG_PROBE, "uevent", "{dir}/big"}, kBadInput,
         "{dir}/big: more than 4096 bytes, larger than any uevent can be", {}, {}, file_of("big", 4097)},
        {"ProbeScanWithoutLogTree", {TOOL_MODEMLOG_PROBE, "scan", "/data/vendor"}, kBadInput,
         "/data/vendor/murl: No such file or directory", {}, kDaemonsRoot},
        {"ProbeUnknownCommand", {TOOL_MODEMLOG_PROBE, "bogus"}, kBadInput, "unknown command bogus"},

        // The phone simulator.
        // A script's unset variable, which would lay the phone out on this host's own root.
        {"PhoneSimWithEmptyDeviceRoot", {TOOL_PHONE_SIM, "setup"}, kBadInput, "DEVICE_ROOT is set but empty", {},
         {{"DEVICE_ROOT", ""}}},
        // Written over, a device would take the text and the daemons read none of it.
        {"PhoneSimPropertiesNoFile", {TOOL_PHONE_SIM, "setup"}, kBadInput,
         "DEVICE_PROPERTIES /dev/zero: not a regular file", {"{dir}/root"},
         {{"DEVICE_ROOT", "{dir}/root"}, {"DEVICE_PROPERTIES", "/dev/zero"}}},
        {"PhoneSimConfigurationMissing", {TOOL_PHONE_SIM, "setup", "--conf", "{dir}/none"}, kBadInput,
         "--conf: {dir}/none: cannot read", {"{dir}/root/properties"}, {{"DEVICE_ROOT", "{dir}/root"}}},
        {"PhoneSimConfigurationEmpty", {TOOL_PHONE_SIM, "setup", "--conf", "{dir}/empty"}, kBadInput,
         "--conf: {dir}/empty: empty", {"{dir}/root/properties"}, {{"DEVICE_ROOT", "{dir}/root"}},
         file_of("empty", 0)},
        {"PhoneSimPtyWithoutPath", {TOOL_PHONE_SIM, "run", "--pty", "md_diag"}, kBadInput,
         "--pty: \"md_diag\" is not NAME=PHONE_PATH", {}, kDaemonsRoot},
        {"PhoneSimUnknownOption", {TOOL_PHONE_SIM, "run", "--bogus"}, kBadInput, "unknown option --bogus", {}, kDaemonsRoot},
        {"PhoneSimImageLengthNotANumber", {TOOL_PHONE_SIM, "mkimage", "/dev/img", "--lib", "x"}, kBadInput,
         "--lib: \"x\" is not", {"{dir}/dev/img"}, kDaemonsRoot},
        {"PhoneSimImageUnwritable", {TOOL_PHONE_SIM, "mkimage", "/dev/img", "--lib", "10"}, kRunFailed,
         "cannot write {dir}/root/dev/img", {"{dir}/root"}, {{"DEVICE_ROOT", "{dir}/root"}},
         file_of("root", 3)},
        {"PhoneSimNoSimulator", {TOOL_PHONE_SIM, "ctl", "version X"}, kRunFailed, "no simulator at {dir}/sim/ctl", {},
         kDaemonsRoot},
        {"PhoneSimSecondSimulator", {TOOL_PHONE_SIM, "run"}, kRunFailed, "{dir}: a simulator runs on it already", {},
         {{"DEVICE_ROOT", "{dir}"}, {"DEVICE_SOCKET_PREFIX", "{prefix}"}}, daemons_simulator},
        {"PhoneSimUnknownCommand", {TOOL_PHONE_SIM, "start"}, kBadInput, "unknown command start", {}, kDaemonsRoot},

        // The benches.
        {"RelayBenchMebibytesNotANumber", {TOOL_ENG_LINK_RELAY_BENCH, "--mib=abc"}, kBadInput, "--mib: \"abc\" is not"},
        {"RelayBenchMebibytesWithoutValue", {TOOL_ENG_LINK_RELAY_BENCH, "--mib"}, kBadInput, "--mib needs a value"},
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
    },
    with_status(kDravcliUsage, beyond_range({
        {"DravcliTimeout", {TOOL_DRAVCLI, "-t", "{value}", "FLUSH"}, "-t", "0", "86400001"},
        {"DravcliLines", {TOOL_DRAVCLI, "-n", "{value}", "FLUSH"}, "-n", "0", "1000001"},
        {"DravcliHold", {TOOL_DRAVCLI, "--hold", "{value}"}, "--hold", "-1", "86401"},
    })),
    beyond_range({
        {"ProbeBytes",
         {TOOL_MODEMLOG_PROBE, "write", "--cp", "GNSS", "--bytes", "{value}", "--file-size-mib", "1",
          "--int-quota-mib", "1", "--overwrite", "on"},
         "--bytes", "0", "68719476737"},
        {"ProbeWriteFileSize",
         {TOOL_MODEMLOG_PROBE, "write", "--cp", "GNSS", "--bytes", "1", "--file-size-mib", "{value}",
          "--int-quota-mib", "1", "--overwrite", "on"},
         "--file-size-mib", "0", "4294967296"},
        {"ProbeWriteQuota",
         {TOOL_MODEMLOG_PROBE, "write", "--cp", "GNSS", "--bytes", "1", "--file-size-mib", "1", "--int-quota-mib",
          "{value}", "--overwrite", "on"},
         "--int-quota-mib", "-1", "4294967296"},
        {"ProbeQuota", {TOOL_MODEMLOG_PROBE, "quota", "/data/vendor", "--cp", "GNSS", "--quota-mib", "{value}"},
         "--quota-mib", "-1", "4294967296", {}, kDaemonsRoot},
        {"ProbeQuotaFileSize",
         {TOOL_MODEMLOG_PROBE, "quota", "/data/vendor", "--cp", "GNSS", "--quota-mib", "1", "--file-size-mib",
          "{value}"},
         "--file-size-mib", "0", "4294967296", {}, kDaemonsRoot},
        {"PhoneSimImageLength", {TOOL_PHONE_SIM, "mkimage", "/dev/img", "--lib", "{value}"}, "--lib", "-1",
         "67108865", {"{dir}/dev/img"}, kDaemonsRoot},
        {"PhoneSimImageEntrySize", {TOOL_PHONE_SIM, "mkimage", "/dev/img", "--lib", "1", "--entry-size", "{value}"},
         "--entry-size", "-1", "4294967296", {"{dir}/dev/img"}, kDaemonsRoot},
        {"RelayBenchMebibytes", {TOOL_ENG_LINK_RELAY_BENCH, "--mib={value}"}, "--mib", "0", "1048577"},
        {"RelayBenchCores", {TOOL_ENG_LINK_RELAY_BENCH, "--cpus={value}"}, "--cpus", "-1,1,2", "0,1,1024"},
        {"RelayBenchRounds", {TOOL_ENG_LINK_RELAY_BENCH, "--benchmark_repetitions={value}"},
         "--benchmark_repetitions", "-1", "1001"},
        {"DaemonBenchRounds", {TOOL_MODEMLOG_DAEMON_BENCH, "--benchmark_repetitions={value}"},
         "--benchmark_repetitions", "0", "2147483647"},
        {"StorageBenchRounds", {TOOL_MODEMLOG_STORAGE_BENCH, "--benchmark_repetitions={value}"},
         "--benchmark_repetitions", "-1", "1001"},
    }),
    {
        folder_for_file("ProbeUeventFolder", {TOOL_MODEMLOG_PROBE, "uevent", "{folder}"}),
        endless_input("ProbeUeventEndless", {TOOL_MODEMLOG_PROBE, "uevent", "{zero}"}, kBadInput,
                      "/dev/zero: more than 4096 bytes, larger than any uevent can be"),
        endless_input("PhoneSimConfigurationEndless", {TOOL_PHONE_SIM, "setup", "--conf", "{zero}"}, kBadInput,
                      "--conf: /dev/zero: more than 1048576 bytes, larger than any configuration can be",
                      {"{dir}/root/properties"}, nothing, {{"DEVICE_ROOT", "{dir}/root"}}),
        // The simulator reads it, and answers the command refused.
        endless_input("PhoneSimSendfileEndless", {TOOL_PHONE_SIM, "ctl", "sendfile sp_log {zero}"}, kRunFailed,
                      "/dev/zero: more than 16777216 bytes, larger than any file to send can be", {}, daemons_simulator,
                      {{"DEVICE_ROOT", "{dir}"}, {"DEVICE_SOCKET_PREFIX", "{prefix}"}}),
        folder_for_file("PhoneSimConfigurationFolder", {TOOL_PHONE_SIM, "setup", "--conf", "{folder}"},
                        {"{dir}/root/properties"}, nothing, {{"DEVICE_ROOT", "{dir}/root"}}),
        folder_for_file("RelayBenchDaemonFolder", {TOOL_ENG_LINK_RELAY_BENCH, "--tolvd={folder}"}),
        folder_for_file("DaemonBenchOtherDaemonFolder", {TOOL_MODEMLOG_DAEMON_BENCH}, {}, nothing,
                        {{"MODEMLOG_BENCH_DAEMON", "{dir}/folder"}}),
    },
});

INSTANTIATE_TEST_SUITE_P(Daemons, ToolInputTest, ::testing::ValuesIn(kDaemonRows), row_name);

}  // namespace
}  // namespace tool_testing
