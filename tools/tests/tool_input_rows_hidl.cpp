// Bad inputs of the HIDL runtime's and the vendor interfaces' tools.
#include "tools/tests/tool_input_test.h"

#include <unistd.h>

namespace tool_testing {
namespace {

using testing_support::read_file;
using testing_support::write_file;

// Each row below that starts a peer carries this map. peer() passes the same settings on, so the
// tool and its peers look for each other under one prefix; a row without it would not find the
// manager prepared for it.
const std::map<std::string, std::string> kSockets = {{"DEVICE_SOCKET_PREFIX", "{prefix}"}};
// Joined to PROJECT_SOURCE by the compiler, so that macro has to be a string literal. The script
// is run through PYTHON3 and needs no execute permission.
const std::string kHidlgen = PROJECT_SOURCE "/hal_interfaces/generator/hidlgen.py";
// The table of the source tree itself, which the rows only read. Those that need a damaged table,
// or risk having it overwritten, work on {dir}/table.txt.
const std::string kTable = PROJECT_SOURCE "/hal_interfaces/method_table.txt";
// The generator turns this name into the folders vendor/tulk/hardware/power/4.0. The preparations
// below spell that path out, so a new package or version has to be changed there too.
const std::string kPower = "vendor.tulk.hardware.power@4.0";
// Serves as the sign that halsim or supplicant_test_server is ready, and as a well-formed argument
// in rows that fail for another reason.
const std::string kSta = "vendor.tulk.hardware.wifi.supplicant@1.2::ISupplicantStaIface";

// Starts a program of the tree as a peer that runs while the tool does.
bool peer(Scratch& s, const std::vector<std::string>& argv) {
  // Kept in the Scratch because the program has to go on running after the preparation has
  // returned.
  s.peers.push_back(std::make_unique<testing_support::Process>());
  // Returns once the program is started, which may be before it listens. The callers therefore
  // wait for an answer or a registration of their own.
  return s.peers.back()->start(argv, s.env, "", s.expand("{dir}/peers.log"));
}

// A service manager, once it answers.
bool manager(Scratch& s) {
  // Without the wait the tool could run before the manager listens, and a row would see "no
  // service manager answers" in place of the failure it is about. If the start fails, nothing is
  // polled.
  return peer(s, {TOOL_HIDL_SERVICEMANAGER}) && testing_support::wait_until([&] {
           std::string out;
           // "hidlctl list" ends with 0 only when a manager answers, so its status serves as the
           // probe. The text it prints is caught in out and dropped.
           return testing_support::run({TOOL_HIDLCTL, "list"}, s.env, &out) == 0;
         });
}

// For the rows that need hidl_test_server running: one asks for a service that it does not offer,
// the other starts a second server on the same prefix.
bool test_server(Scratch& s) {
  return service_manager(s, TOOL_HIDL_SERVICEMANAGER, TOOL_HIDL_TEST_SERVER, TOOL_HIDLCTL);
}

// A service manager and a server of the vendor packages, once the server's
// descriptor is registered.
Prepare hidl_serving(const std::vector<std::string>& server, const std::string& descriptor) {
  // Captures by value because the returned function is stored in a row and called long after the
  // arguments are gone. With references, the argument lists written inside the table would dangle.
  return [=](Scratch& s) {
    return manager(s) && peer(s, server) && run_quietly(s, {TOOL_HIDLCTL, "wait", descriptor, "--timeout", "60"});
  };
}

// "halsim serve", once its services are registered.
bool halsim_serving(Scratch& s) { return hidl_serving({TOOL_HALSIM, "serve"}, kSta)(s); }

// hidlctl keeps its own table of statuses: a wrong command line is 64.
constexpr int kHidlctlUsage = 64;

// Stands where a tool expects a folder. Both rows that use it also list {dir}/file among the paths
// to leave alone, so it needs contents that would show a change.
bool a_file(Scratch& s) { return write_file(s.expand("{dir}/file"), "kept\n"); }
// Gives the generator a valid output folder, so that HidlgenNothingToGenerate can fail only
// because of the package, before any folder for it is made.
bool an_output_folder(Scratch& s) { return testing_support::make_dirs(s.expand("{dir}/out")); }
// The file exists and can be read, so the complaint has to be about the missing package and not
// "cannot read", as it is for none.txt.
bool an_empty_table(Scratch& s) { return write_file(s.expand("{dir}/table.txt"), ""); }
// The method table cut inside a method row.
bool a_cut_table(Scratch& s) { return write_file(s.expand("{dir}/table.txt"), read_file(kTable).substr(0, 3000)); }
// A folder where the generator's types.h would go.
bool a_folder_for_types(Scratch& s) {
  // make_dirs creates types.h itself as a folder, along with its parents. The generator finds its
  // place taken by something it did not write and has to leave it there.
  return testing_support::make_dirs(s.expand("{dir}/out/vendor/tulk/hardware/power/4.0/types.h"));
}
// Has no suffix, so the user adds ".h". It still holds {dir} and must go through expand before a
// system call sees it.
const std::string kPowerTypes = "{dir}/out/vendor/tulk/hardware/power/4.0/types";
// types.h a second name of the table the run reads.
bool types_linked_to_the_table(Scratch& s) {
  // The order matters: a hard link needs both its target folder and an existing file to name. The
  // table is a copy, so a generator that did write through the link would spoil only the scratch
  // folder. Both names lie under {dir}, as a hard link cannot cross file systems. link returns 0
  // on success.
  return testing_support::make_dirs(s.expand("{dir}/out/vendor/tulk/hardware/power/4.0")) &&
         write_file(s.expand("{dir}/table.txt"), read_file(kTable)) &&
         link(s.expand("{dir}/table.txt").c_str(), s.expand(kPowerTypes + ".h").c_str()) == 0;
}

const std::vector<BadInput> kHidlRows = all_rows({
    {
        // hidlctl keeps its own table of statuses: 2 no manager, 3 time-out, 64 usage.
        {"HidlctlWithoutServiceManager", {TOOL_HIDLCTL, "chain", kPower + "::IPower"}, 2, "no service manager answers on {prefix}hidl_servicemanager", {}, kSockets},
        {"HidlctlWithoutDescriptor", {TOOL_HIDLCTL, "chain"}, kHidlctlUsage, "chain takes DESCRIPTOR [INSTANCE]"},
        {"HidlctlUnknownCommand", {TOOL_HIDLCTL, "probe", kSta}, kHidlctlUsage, "unknown command \"probe\""},
        {"HidlctlBadTimeout", {TOOL_HIDLCTL, "wait-death", kSta, "--timeout", "soon"}, kHidlctlUsage, "--timeout: \"soon\" is not 0 to 86400"},
        {"HidlctlTimeoutOfACommandThatDoesNotWait", {TOOL_HIDLCTL, "chain", kSta, "--timeout", "1"}, kHidlctlUsage, "unknown option --timeout"},
        {"HidlctlUnknownOption", {TOOL_HIDLCTL, "--bogus"}, kHidlctlUsage, "unknown option --bogus"},
        {"HidlctlMissingService", {TOOL_HIDLCTL, "chain", "a.b@1.0::IMissing"}, 1, "no service a.b@1.0::IMissing/default", {}, kSockets, test_server},
        {"HidlctlWaitTimesOut", {TOOL_HIDLCTL, "wait", "a.b@1.0::IMissing", "--timeout", "1"}, 3, "no service a.b@1.0::IMissing/default within 1 s", {}, kSockets, manager},

        {"HalsimUnknownObject", {TOOL_HALSIM, "wifi"}, kBadInput, "unknown object \"wifi\""},
        {"HalsimUnknownCommand", {TOOL_HALSIM, "p2p", "listen", "1"}, kBadInput, "p2p: unknown command \"listen\""},
        {"HalsimMissingArgument", {TOOL_HALSIM, "sta", "set-param", "country"}, kBadInput, "sta set-param takes KEY VALUE"},
        {"HalsimBadCount", {TOOL_HALSIM, "sta", "listen", "many"}, kBadInput, "sta listen: N: \"many\" is not"},
        {"HalsimListenWithoutCommand", {TOOL_HALSIM, "sta", "listen", "1", "--"}, kBadInput, "-- needs a COMMAND"},
        {"HalsimBadHex", {TOOL_HALSIM, "hostapd", "add-ap-ex", "wlan1", "demo", "0102"}, kBadInput, "HEX16: \"0102\" is not 16 hexadecimal digits"},
        {"HalsimBadNumber", {TOOL_HALSIM, "power", "control", "1", "two"}, kBadInput, "power control: N: \"two\" is not"},
        {"HalsimUnknownOption", {TOOL_HALSIM, "--bogus"}, kBadInput, "unknown option --bogus"},
        {"HalsimUnknownOptionOfServe", {TOOL_HALSIM, "serve", "--bogus"}, kBadInput, "unknown option --bogus"},
        {"HalsimUnknownOptionOfListen", {TOOL_HALSIM, "sta", "listen", "1", "--bogus"}, kBadInput, "unknown option --bogus"},
        {"HalsimUnknownOptionOfAHint", {TOOL_HALSIM, "power", "release-id", "--nul", "3"}, kBadInput, "unknown option --nul"},
        {"HalsimUnwritableLog", {TOOL_HALSIM, "serve", "--log", "{dir}/none/calls.log"}, kRunFailed, "{dir}/none/calls.log: No such file or directory", {"{dir}/none"}, kSockets},
        {"HalsimWithoutServiceManager", {TOOL_HALSIM, "p2p", "get-param", "k"}, kRunFailed, "no service manager answers on {prefix}hidl_servicemanager", {}, kSockets},
        {"HalsimListenTimesOut", {TOOL_HALSIM, "sta", "listen", "1", "--timeout", "0.2"}, kRunFailed, "sta listen: 0 of 1 events within 0.2 s", {}, kSockets, halsim_serving},
        {"HalsimListenTimeoutSaidAsGiven", {TOOL_HALSIM, "sta", "listen", "1", "--timeout", "2e-1"}, kRunFailed, "sta listen: 0 of 1 events within 2e-1 s", {}, kSockets, halsim_serving},
        {"HalsimCommandCannotRun", {TOOL_HALSIM, "sta", "listen", "1", "--", "{dir}/none"}, kBadInput, "cannot run {dir}/none", {}, kSockets, halsim_serving},
        {"HalsimServeSecond", {TOOL_HALSIM, "serve"}, kRunFailed, "another halsim serve already serves {prefix}halsim", {}, kSockets, halsim_serving},

        {"HidlServicemanagerArgument", {TOOL_HIDL_SERVICEMANAGER, "--prefix"}, kBadInput, "unknown option --prefix"},
        {"HidlServicemanagerSecond", {TOOL_HIDL_SERVICEMANAGER}, kRunFailed, "a service manager already serves {prefix}hidl_servicemanager", {}, kSockets, manager},
        {"HidlTestServerNameMissing", {TOOL_HIDL_TEST_SERVER, "--name"}, kBadInput, "--name needs a value"},
        {"HidlTestServerWithoutServiceManager", {TOOL_HIDL_TEST_SERVER}, kRunFailed, "no service manager answers", {}, kSockets},
        {"HidlTestServerSecond", {TOOL_HIDL_TEST_SERVER}, kRunFailed, "another hidl_test_server already serves {prefix}hidl_test_server.default", {}, kSockets, test_server},
        {"SupplicantTestServerArgument", {TOOL_SUPPLICANT_TEST_SERVER, "--keep-peer"}, kBadInput, "unknown option --keep-peer"},
        {"SupplicantTestServerSecond", {TOOL_SUPPLICANT_TEST_SERVER}, kRunFailed, "another supplicant_test_server already serves {prefix}supplicant_test_server.default", {}, kSockets, hidl_serving({TOOL_SUPPLICANT_TEST_SERVER}, kSta)},
        {"VendorTestServerArgument", {TOOL_VENDOR_TEST_SERVER, "default"}, kBadInput, "unknown argument \"default\""},
        {"VendorTestServerSecond", {TOOL_VENDOR_TEST_SERVER}, kRunFailed, "another vendor_test_server already serves {prefix}vendor_test_server.default", {}, kSockets, hidl_serving({TOOL_VENDOR_TEST_SERVER}, kPower + "::IPower")},

        {"HidlParcelCorpusTwoFolders", {TOOL_HIDL_PARCEL_CORPUS, "{dir}/a", "{dir}/b"}, kBadInput, "takes one DIR", {"{dir}/a", "{dir}/b"}},
        {"HidlParcelCorpusUnknownOption", {TOOL_HIDL_PARCEL_CORPUS, "--bogus", "{dir}/a"}, kBadInput, "unknown option --bogus", {"{dir}/a"}},
        {"HidlParcelCorpusMissingFolder", {TOOL_HIDL_PARCEL_CORPUS, "{dir}/none"}, kRunFailed, "{dir}/none/good_echo: No such file or directory", {"{dir}/none"}},
        {"HidlParcelCorpusFolderIsAFile", {TOOL_HIDL_PARCEL_CORPUS, "{dir}/file"}, kRunFailed, "{dir}/file/.written-by-hidl_parcel_corpus.lock: Not a directory", {"{dir}/file"}, {}, a_file},

        {"HidlgenWithoutTable", {PYTHON3, kHidlgen, "check"}, kBadInput, "check takes TABLE"},
        {"HidlgenUnknownCommand", {PYTHON3, kHidlgen, "verify", kTable}, kBadInput, "unknown command \"verify\""},
        {"HidlgenUnknownOption", {PYTHON3, kHidlgen, "check", "--strict", kTable}, kBadInput, "unknown option --strict"},
        {"HidlgenMissingTable", {PYTHON3, kHidlgen, "check", "{dir}/none.txt"}, kBadInput, "{dir}/none.txt: cannot read: No such file or directory"},
        {"HidlgenEmptyTable", {PYTHON3, kHidlgen, "check", "{dir}/table.txt"}, kBadInput, "{dir}/table.txt: no package in the table", {}, {}, an_empty_table},
        {"HidlgenCutTable", {PYTHON3, kHidlgen, "types", "{dir}/table.txt", kPower, "{dir}/out"}, kBadInput, "{dir}/table.txt:", {"{dir}/out"}, {}, a_cut_table},
        {"HidlgenUnknownPackage", {PYTHON3, kHidlgen, "types", kTable, "a.b@1.0", "{dir}/out"}, kBadInput, "no package a.b@1.0", {"{dir}/out"}},
        {"HidlgenNothingToGenerate", {PYTHON3, kHidlgen, "interfaces", kTable, "android.hidl.base@1.0", "{dir}/out"}, kBadInput, "android.hidl.base@1.0 has no interface to generate (IBase is the runtime's own)", {"{dir}/out/android"}, {}, an_output_folder},
        {"HidlgenMissingOutputFolder", {PYTHON3, kHidlgen, "types", kTable, kPower, "{dir}/none/gen"}, kRunFailed, "{dir}/none/gen: no such folder", {"{dir}/none"}},
        {"HidlgenOutputFolderIsAFile", {PYTHON3, kHidlgen, "types", kTable, kPower, "{dir}/file"}, kRunFailed, "{dir}/file: not a folder", {"{dir}/file"}, {}, a_file},
        {"HidlgenOutputIsAFolder", {PYTHON3, kHidlgen, "types", kTable, kPower, "{dir}/out"}, kRunFailed, "types.h: a folder is there, where the tool writes a file of its own; left as it is", {}, {}, a_folder_for_types},
        {"HidlgenOutputIsTheTable", {PYTHON3, kHidlgen, "types", "{dir}/table.txt", kPower, "{dir}/out"}, kBadInput, "types.h: the same file as {dir}/table.txt: the method table read cannot also be the generated types.h written", {"{dir}/table.txt"}, {}, types_linked_to_the_table},
    },
    with_status(kHidlctlUsage, beyond_range({
        {"HidlctlWaitTimeout", {TOOL_HIDLCTL, "wait", kSta, "--timeout", "{value}"}, "--timeout", "-0.5", "86400.5"},
        {"HidlctlWaitDeathTimeout", {TOOL_HIDLCTL, "wait-death", kSta, "--timeout", "{value}"}, "--timeout", "-1", "1e300"},
    })),
    beyond_range({
        {"HalsimListenCount", {TOOL_HALSIM, "sta", "listen", "{value}"}, "N", "0", "99999999999999999999"},
        {"HalsimListenTimeout", {TOOL_HALSIM, "network", "listen", "1", "--timeout", "{value}"}, "--timeout", "-1", "86401"},
        {"HalsimControlNumber", {TOOL_HALSIM, "power", "control", "{value}"}, "N", "-2147483649", "2147483648"},
        {"HalsimSceneId", {TOOL_HALSIM, "power", "acquire-id", "game", "{value}"}, "ID", "-99999999999", "99999999999999999999"},
    }),
    {
        endless_input("HidlgenEndlessTable", {PYTHON3, kHidlgen, "check", "{zero}"}, kBadInput,
                      "/dev/zero: more than 1048576 bytes, larger than any method table can be"),
        folder_for_file("HidlgenTableIsAFolder", {PYTHON3, kHidlgen, "check", "{folder}"}),
        folder_for_file("HidlgenTableOfTypesIsAFolder", {PYTHON3, kHidlgen, "types", "{folder}", kPower, "{dir}/out"}, {"{dir}/out"}),
    },
});

// Has to follow kHidlRows, which it reads. A new row becomes a test by being added to one of the
// joined groups, provided that its name is not yet taken in this instance.
INSTANTIATE_TEST_SUITE_P(Hidl, ToolInputTest, ::testing::ValuesIn(kHidlRows), row_name);

}  // namespace
}  // namespace tool_testing
