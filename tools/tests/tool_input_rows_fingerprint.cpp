// Bad inputs of the fingerprint application's test tools and benches. fpctl
// keeps its own table of statuses, where a usage error is 64.
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/tests/tool_input_test.h"

namespace tool_testing {
namespace {

using testing_support::Process;
using testing_support::write_file;

// The fpctl rows that fail on their command line or on a token file carry this status. Its range
// rows get it through with_status, while the other tools' usage rows keep kBadInput.
constexpr int kFpctlUsage = 64;  // fpctl's usage error
// Stands for the case where nobody listens on the socket. A service that answers with an error, or
// closes the connection unanswered, is kRunFailed instead.
constexpr int kUnreachable = 2;  // fpctl: the port cannot be reached

// A program the tool talks to, started with the row's settings (changed by
// env) and its output in {dir}/peers.log.
bool start_fp_peer(Scratch& s, const std::vector<std::string>& argv, std::map<std::string, std::string> env = {}) {
  // emplace leaves a key that is already present, so the caller's entries win and the row's
  // settings only fill the gaps. FpE2eServiceStartedWithoutTheKey sets DEVICE_KEYMASTER_KEY to
  // {dir}/key for the client, but service_without_the_key passes its own entry, which stays. Plain
  // assignment here would hand the service the client's key.
  for (const auto& [name, value] : s.env) env.emplace(name, value);
  // The Scratch owns the process, so the program outlives this call and is still there while the
  // tool under test runs.
  s.peers.push_back(std::make_unique<Process>());
  // A true result says that the program was started. Nothing here polls it for an answer, so a
  // preparation that needs a ready service has to wait for it itself.
  return s.peers.back()->start(argv, env, s.expand("{dir}/peers.log"), s.expand("{dir}/peers.log"));
}

// fingerprint_ta with nothing serving its sensor.
bool service_without_sensor(Scratch& s) { return start_fp_peer(s, {TOOL_FINGERPRINT_TA}); }

// fingerprint_ta that serves only user 5, which the test is not.
bool service_for_another_user(Scratch& s) {
  // The properties file is written first, so that it is in place when the service starts. It lies
  // under {dir}/root, which kFingerprintRoot gives the service as DEVICE_ROOT; a row with another
  // root would leave the setting unread. A failed write starts no service.
  return write_file(s.expand("{dir}/root/properties"), "ro.vendor.fingerprint_ta.allowed_uids=5\n") &&
         start_fp_peer(s, {TOOL_FINGERPRINT_TA});
}

// fpsim and a fingerprint_ta started without the keymaster's key, while the
// client has one of its own ({dir}/key).
bool service_without_the_key(Scratch& s) {
  // The steps run from left to right and stop at the first failure: the client's key file, the
  // simulated sensor, then the service. The service's own DEVICE_KEYMASTER_KEY entry overrides the
  // row's, so the two sides disagree about the key and the password token is refused.
  return keymaster_key(s) && start_fp_peer(s, {TOOL_FPSIM, "--model", "brine"}) &&
         start_fp_peer(s, {TOOL_FINGERPRINT_TA}, {{"DEVICE_KEYMASTER_KEY", ""}});
}

// {dir}/bmp, a folder for fpctl's bitmaps, holding 236-0.bmp of an earlier
// fetch.
bool fp_bitmap_folder(Scratch& s) {
  // The folder has to exist before the file can be written into it. The row that makes a hard link
  // to 236-0.bmp also needs that file, as a hard link can only name an existing file. 236-3.bmp is
  // not made here, so the row whose link leads there covers a bitmap still to be written.
  return testing_support::make_dirs(s.expand("{dir}/bmp")) && write_file(s.expand("{dir}/bmp/236-0.bmp"), "old");
}

// Only names the key's path. A row that uses this map also needs keymaster_key among its
// preparations, or the run would fail on an unreadable key before it compares any files.
const std::map<std::string, std::string> kFpWithKey = {{"DEVICE_KEYMASTER_KEY", "{dir}/key"}};
// /dev/zero never reports an end of file, so a reader without a limit would go on reading. The
// rows with this map pass only if the tool stops by itself and reports kFpKeyBound.
const std::map<std::string, std::string> kFpEndlessKey = {{"DEVICE_KEYMASTER_KEY", "/dev/zero"}};
// Expected from both fpctl and fp_e2e, so the two have to word the limit alike. The path in the
// text repeats the value in kFpEndlessKey; change them together.
constexpr char kFpKeyBound[] =
    "DEVICE_KEYMASTER_KEY: /dev/zero: more than 4096 bytes, larger than any keymaster key can be";

// start_fp_peer copies these settings to the service, so fpctl and its peer meet on the same
// socket prefix. Like the other tables here it must stay above the rows that copy it, because
// objects of one source file are initialised in the order of their definitions.
const std::map<std::string, std::string> kFingerprintRoot = {
    {"DEVICE_ROOT", "{dir}/root"}, {"DEVICE_SOCKET_PREFIX", "{prefix}"}, {"FP_SYNTH_CACHE", "{dir}/cache"}};

// A complete command line, so that a row which spoils one option fails on that option and not on a
// missing one, as FpE2eOptionMissing does with "--enroll is needed".
const std::vector<std::string> kFpE2eArgs = {TOOL_FP_E2E, "--model", "brine", "--enroll", "3", "--touches", "2",
                                       "--verify", "3"};

// Builds a run with one thing changed. With {"--enroll", "-1"} the result ends in "--verify 3
// --enroll -1", so --enroll occurs twice, first as 3 and then as -1. The rows rely on fp_e2e
// looking at the later value too.
std::vector<std::string> fp_e2e_args_with(std::vector<std::string> more) {
  std::vector<std::string> argv = kFpE2eArgs;
  // The additions go last, after the good values they are meant to replace. Put in front, a bad
  // --model or --verify could be overridden by the valid one that follows.
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// Options of "fpctl init" that hold a signed 32-bit number, written without dashes because
// fpctl_ranges derives both the option and the test name from them. An option with other limits
// does not belong here, since the whole list shares one pair of bounds.
const std::vector<std::string> kFpctlConfigInts = {
    "check-duplicate", "cover-type", "threshold", "group", "bkg-saved", "interrupt-threshold", "ck-period",
    "crop-enable", "crop-width", "crop-height", "crop-x", "crop-y", "recalibrate", "quality-check", "debug-image",
    "enroll-merge", "texture-threshold"};

// Every number fpctl takes, beyond its range: whole 32-bit words for the
// record's fields, whatever the service makes of them.
std::vector<Range> fpctl_ranges() {
  // Each entry gives a test name, a command with {value} in it, the name the error must mention,
  // and one value below and one above the range. 4294967296 is 2^32, the first number too large
  // for 32 bits. A --word value may be written signed or unsigned, so its bad values lie below
  // -2147483648 and above 4294967295.
  std::vector<Range> ranges = {
      {"FpctlSendCode", {TOOL_FPCTL, "send", "{value}"}, "CODE", "-1", "4294967296"},
      {"FpctlLength", {TOOL_FPCTL, "send", "200", "--len", "{value}"}, "--len", "-1", "65537"},
      {"FpctlFill", {TOOL_FPCTL, "send", "200", "--fill", "{value}"}, "--fill", "-1", "256"},
      {"FpctlWordIndex", {TOOL_FPCTL, "send", "200", "--word", "{value}"}, "--word", "-1=0", "16383=0"},
      {"FpctlWordValue", {TOOL_FPCTL, "send", "200", "--word", "{value}"}, "--word", "0=-2147483649", "0=4294967296"},
      {"FpctlDetectLevel", {TOOL_FPCTL, "config", "--detect-level", "{value}"}, "--detect-level", "-1", "256"},
      {"FpctlFetchCode", {TOOL_FPCTL, "fetch", "{value}", "--out", "{dir}/o"}, "CODE", "-1", "4294967296"},
  };
  // Test names may hold only letters, digits and underscores, so the dashed option goes through
  // camel_case for the name and keeps its dashes for the command.
  for (const std::string& field : kFpctlConfigInts) {
    // These are -2^31 - 1 and 2^31, the nearest numbers on either side that a signed 32-bit
    // integer cannot hold.
    ranges.push_back({"FpctlInit" + camel_case(field), {TOOL_FPCTL, "init", "--" + field, "{value}"}, "--" + field,
                      "-2147483649", "2147483648"});
  }
  // Both commands take the same pair of numbers. Only one of the two is out of range at a time, so
  // the message has to name exactly that option.
  for (const std::string command : {"token", "enroll-start"}) {
    const std::string name = "Fpctl" + camel_case(command);
    // 18446744073709551616 is 2^64. A parser that let it wrap round would read 0 and accept it, so
    // this value tests the overflow check as well as the limit.
    ranges.push_back({name + "Challenge", {TOOL_FPCTL, command, "--challenge", "{value}", "--user-id", "2"},
                      "--challenge", "-1", "18446744073709551616"});
    ranges.push_back({name + "UserId", {TOOL_FPCTL, command, "--challenge", "1", "--user-id", "{value}"}, "--user-id",
                      "-1", "18446744073709551616"});
  }
  // The ranges carry no status of their own. kFingerprintAllRows wraps them in with_status to get
  // fpctl's 64, which is why fpctl's numbers must not move into kFingerprintRanges.
  return ranges;
}

// {value} stands where kFpE2eArgs has 2, so --touches is given once, with no valid value before
// it. No --group is named either; with one, 0 touches would no longer be a value to refuse.
const std::vector<std::string> kFpE2eTouches = {TOOL_FP_E2E, "--model", "brine", "--enroll", "3", "--touches",
                                                "{value}", "--verify", "3"};

// These tools keep the status that beyond_range gives. Most pairs lie just outside the limits:
// --touches refuses 65 where the message says 0 to 64. "3,4294967296" puts the bad number second,
// so each entry of the list has to be checked. For --seed, 184467440737095 x 100000 leaves room
// for an index up to 51615 below 2^64, too little for the 100000 fingers allowed; one seed less
// has room for them all.
const std::vector<Range> kFingerprintRanges = {
    // fp_e2e: touch numbers stay below the verifications' 99; 0 touches
    // only for the templates of a group named.
    {"FpE2eTouches", kFpE2eTouches, "--touches", "0", "65"},
    {"FpE2eEnroll", fp_e2e_args_with({"--enroll", "{value}"}), "--enroll", "-1", "4294967296"},
    {"FpE2eVerify", fp_e2e_args_with({"--verify", "{value}"}), "--verify", "-1", "3,4294967296"},
    {"FpE2eSeed", fp_e2e_args_with({"--seed", "{value}"}), "--seed", "-1", "1000001"},
    {"FpE2eGroup", fp_e2e_args_with({"--group", "{value}"}), "--group", "-1", "2147483648"},
    {"FpSynthFinger", {TOOL_FP_SYNTH, "--finger", "{value}"}, "--finger", "-1", "18446744073709551616"},
    {"FpSynthImpression", {TOOL_FP_SYNTH, "--impression", "{value}"}, "--impression", "-1", "18446744073709551616"},
    {"FpAccuracyFingers", {TOOL_FP_ACCURACY, "--fingers", "{value}"}, "--fingers", "1", "100001"},
    {"FpAccuracyImpressions", {TOOL_FP_ACCURACY, "--impressions", "{value}"}, "--impressions", "1", "1001"},
    {"FpAccuracyEnroll", {TOOL_FP_ACCURACY, "--enroll", "{value}"}, "--enroll", "0", "1000"},
    {"FpAccuracyMerge", {TOOL_FP_ACCURACY, "--merge", "{value}"}, "--merge", "-1", "100001"},
    // Finger numbers are seed x 100000 + index, within 64 bits.
    {"FpAccuracySeed", {TOOL_FP_ACCURACY, "--seed", "{value}"}, "--seed", "-1", "184467440737095"},
    {"FpAccuracyRotation", {TOOL_FP_ACCURACY, "--rotation", "{value}"}, "--rotation", "-0.5", "180.5"},
    {"FpRoadFingers", {TOOL_FP_ROAD, "--fingers", "{value}"}, "--fingers", "1", "1001"},
    {"FpRoadTouches", {TOOL_FP_ROAD, "--touches", "{value}"}, "--touches", "0", "65"},
    {"FpRoadAttempts", {TOOL_FP_ROAD, "--attempts", "{value}"}, "--attempts", "0", "11"},
    {"FpRoadSeed", {TOOL_FP_ROAD, "--seed", "{value}"}, "--seed", "-1", "1000001"},
    {"FpRoadRounds", {TOOL_FP_ROAD, "--rounds", "{value}"}, "--rounds", "0", "6"},
    {"FpRoadNoise", {TOOL_FP_ROAD, "--noise", "{value}"}, "--noise", "-1", "51"},
    // The bench's own flag: a negative count ended it with an exception.
    {"FeatureBenchRepetitions", {TOOL_FP_FEATURE_BENCH, "--benchmark_repetitions={value}"}, "--benchmark_repetitions",
     "-1", "2147483648"},
};

// The fields go by position: name, command, status, expected text, paths the run must leave alone,
// settings, preparation. A row that needs only a later field still has to write {} for those
// before it. FpE2eTouchesNotANumber leaves out the needed options on purpose: a malformed number
// is reported before a missing option. A token file of 68 bytes is one short of a token, the
// nearest wrong length below. A row without a preparation has no peer, which is what
// FpctlNoService relies on.
const std::vector<BadInput> kFingerprintRows = {
    // The client of the fingerprint application's port.
    {"FpctlUnknownCommand", {TOOL_FPCTL, "bogus"}, kFpctlUsage, "unknown command bogus"},
    {"FpctlSendUnknownOption", {TOOL_FPCTL, "send", "200", "--bogus"}, kFpctlUsage, "unknown option --bogus"},
    {"FpctlConfigUnknownOption", {TOOL_FPCTL, "config", "--bogus"}, kFpctlUsage, "unknown option --bogus"},
    {"FpctlFetchUnknownOption", {TOOL_FPCTL, "fetch", "236", "--bogus"}, kFpctlUsage, "unknown option --bogus"},
    {"FpctlWordBeyondTheRequest", {TOOL_FPCTL, "send", "200", "--len", "8", "--word", "1=5"}, kFpctlUsage,
     "word 1 does not fit a request of 8 bytes"},
    {"FpctlTokenFileMissing", {TOOL_FPCTL, "check-token", "{dir}/none"}, kFpctlUsage,
     "{dir}/none: cannot read: No such file or directory"},
    {"FpctlTokenFileEmpty", {TOOL_FPCTL, "check-token", "{dir}/t"}, kFpctlUsage,
     "{dir}/t: 0 bytes: neither a token", {}, {}, file_of("t", 0)},
    {"FpctlTokenFileCutShort", {TOOL_FPCTL, "enroll-start", "--token", "{dir}/t"}, kFpctlUsage,
     "{dir}/t: 68 bytes, not a 69-byte token", {}, {}, file_of("t", 68)},
    {"FpctlNoKey", {TOOL_FPCTL, "token", "--challenge", "1", "--user-id", "2", "--out", "{dir}/t.bin"}, kRunFailed,
     "DEVICE_KEYMASTER_KEY: {dir}/none: cannot read: No such file or directory", {"{dir}/t.bin"},
     {{"DEVICE_KEYMASTER_KEY", "{dir}/none"}}},
    {"FpctlOutUnwritable", {TOOL_FPCTL, "token", "--challenge", "1", "--user-id", "2", "--out", "{dir}/no/t.bin"},
     kRunFailed, "cannot write {dir}/no/t.bin: No such file or directory", {"{dir}/no/t.bin"},
     {{"DEVICE_KEYMASTER_KEY", "{dir}/key"}}, keymaster_key},
    {"FpctlBitmapFolderUnderAFile", {TOOL_FPCTL, "fetch", "236", "--bmp", "{dir}/f/bmp"}, kRunFailed,
     "--bmp: {dir}/f/bmp: Not a directory", {"{dir}/f"}, {}, file_of("f", 1)},
    {"FpctlBitmapFolderMissing", {TOOL_FPCTL, "fetch", "236", "--bmp", "{dir}/no/bmp"}, kRunFailed,
     "--bmp: {dir}/no/bmp: no such folder", {"{dir}/no"}},
    {"FpctlNoService", {TOOL_FPCTL, "send", "200"}, kUnreachable, "cannot connect to com.android.trusty.qofp", {},
     {{"DEVICE_SOCKET_PREFIX", "{prefix}"}}},
    {"FpctlInitWithoutASensor", {TOOL_FPCTL, "init"}, kRunFailed, "answered 201 with status -3198", {},
     kFingerprintRoot, service_without_sensor},
    {"FpctlUserNotServed", {TOOL_FPCTL, "send", "200"}, kRunFailed,
     "closed the connection without answering command 200", {}, kFingerprintRoot, service_for_another_user},

    // The fingerprint road against the running programs.
    {"FpE2eOptionMissing", {TOOL_FP_E2E, "--model", "brine"}, kBadInput, "--enroll is needed"},
    {"FpE2eUnknownOption", {TOOL_FP_E2E, "--model", "brine", "--bogus"}, kBadInput, "unknown option --bogus"},
    {"FpE2eTouchesNotANumber", {TOOL_FP_E2E, "--touches", "x"}, kBadInput, "--touches: \"x\" is not 0 to 64"},
    {"FpE2eUnknownModel", fp_e2e_args_with({"--model", "granite"}), kBadInput, "--model: \"granite\" is not brine"},
    {"FpE2eNoKey", kFpE2eArgs, kRunFailed, "DEVICE_KEYMASTER_KEY is not set", {}, {{"DEVICE_KEYMASTER_KEY", ""}}},
    {"FpE2eRepliesIsAFile", fp_e2e_args_with({"--replies", "{dir}/f"}), kRunFailed,
     "--replies: {dir}/f: is not a folder", {"{dir}/f"}, {}, file_of("f", 1)},
    {"FpE2eRepliesFolderMissing", fp_e2e_args_with({"--replies", "{dir}/no/replies"}), kRunFailed,
     "--replies: {dir}/no/replies: no such folder", {"{dir}/no"}},
    {"FpE2eServiceStartedWithoutTheKey", kFpE2eArgs, kRunFailed, "the password token did not pass", {},
     {{"DEVICE_ROOT", "{dir}/root"},
      {"DEVICE_SOCKET_PREFIX", "{prefix}"},
      {"FP_SYNTH_CACHE", "{dir}/cache"},
      {"DEVICE_KEYMASTER_KEY", "{dir}/key"}},
     service_without_the_key},

    // The simulated sensor and the synthetic fingers.
    {"FpsimUnknownModel", {TOOL_FPSIM, "--model", "granite"}, kBadInput, "--model: \"granite\" is not brine"},
    {"FpsimUnknownOption", {TOOL_FPSIM, "--bogus"}, kBadInput, "unknown option --bogus"},
    {"FpsimLogUnwritable", {TOOL_FPSIM, "--log", "{dir}/no/fpsim.log"}, kRunFailed,
     "--log: cannot open {dir}/no/fpsim.log", {}, {{"DEVICE_SOCKET_PREFIX", "{prefix}"}}},
    {"FpSynthFingerNotANumber",
     {TOOL_FP_SYNTH, "--finger", "x", "--impression", "0", "--model", "brine", "--out", "{dir}/t.pgm"},
     kBadInput,
     "--finger: \"x\" is not",
     {"{dir}/t.pgm"},
     {{"FP_SYNTH_CACHE", "{dir}/cache"}}},
    {"FpSynthUnknownOption", {TOOL_FP_SYNTH, "--finger", "1", "--bogus"}, kBadInput, "unknown option --bogus"},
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
     "--model: \"granite\" is not wisp, brine, quill or sorrel"},
    {"FpAccuracyValueMissing", {TOOL_FP_ACCURACY, "--model", "brine", "--fingers"}, kBadInput,
     "--fingers needs a value"},
    {"FpAccuracyUnknownOption", {TOOL_FP_ACCURACY, "--model", "brine", "--bogus"}, kBadInput,
     "unknown option --bogus"},
    {"FpRoadServiceMissing", {TOOL_FP_ROAD, "--ta", "{dir}/none"}, kBadInput,
     "--ta: {dir}/none: No such file or directory"},
    {"FpRoadUnknownOption", {TOOL_FP_ROAD, "--bogus"}, kBadInput, "unknown option --bogus"},
    {"FpRoadServiceEndsAtStart", {TOOL_FP_ROAD, "--ta", "/bin/false", "--fpsim", TOOL_FPSIM}, kRunFailed,
     "/bin/false ended at its start (exit status 1)"},

    // The feature bench and the numeric table.
    {"FeatureBenchUnknownFlag", {TOOL_FP_FEATURE_BENCH, "--bogus"}, kBadInput, "unknown option --bogus"},
    {"FeatureBenchOutputIsAFolder", {TOOL_FP_FEATURE_BENCH, "--benchmark_out={dir}"}, kRunFailed,
     "cannot write {dir}: Is a directory"},
    {"NumericTableArgument", {TOOL_FP_NUMERIC_TABLE, "x"}, kBadInput, "unexpected argument x"},
    {"NumericTableUnknownOption", {TOOL_FP_NUMERIC_TABLE, "--bogus"}, kBadInput, "unknown option --bogus"},
};

// An endless file where one is read: the token files (fpctl's usage error)
// and the keymaster's key (a keymaster that cannot be reached: the run
// fails), before any request is sent.
const std::vector<BadInput> kFingerprintEndless = {
    endless_input("FpctlTokenFileEndless", {TOOL_FPCTL, "check-token", "{zero}"}, kFpctlUsage,
                  "/dev/zero: more than 1024 bytes, larger than any token file can be"),
    endless_input("FpctlEnrolmentTokenEndless", {TOOL_FPCTL, "enroll-start", "--token", "{zero}"}, kFpctlUsage,
                  "/dev/zero: more than 69 bytes, larger than any token can be"),
    endless_input("FpctlTokenKeyEndless",
                  {TOOL_FPCTL, "token", "--challenge", "1", "--user-id", "2", "--out", "{dir}/t"}, kRunFailed,
                  kFpKeyBound, {"{dir}/t"}, nothing, kFpEndlessKey),
    endless_input("FpctlEnrolmentKeyEndless", {TOOL_FPCTL, "enroll-start", "--challenge", "1", "--user-id", "2"},
                  kRunFailed, kFpKeyBound, {}, nothing, kFpEndlessKey),
    endless_input("FpctlCheckTokenKeyEndless", {TOOL_FPCTL, "check-token", "{dir}/t"}, kRunFailed, kFpKeyBound, {},
                  file_of("t", 69), kFpEndlessKey),
    endless_input("FpE2eKeyEndless", kFpE2eArgs, kRunFailed, kFpKeyBound, {}, nothing, kFpEndlessKey),
};

// Two files of one run that are one file: refused before any work (fpctl's
// usage error), nothing written, the key as it was.
const std::vector<BadInput> kFingerprintFilesAlike = {
    {"FpctlTokenOverTheKey", {TOOL_FPCTL, "token", "--challenge", "1", "--user-id", "2", "--out", "{dir}/key"},
     kFpctlUsage, "{dir}/key: the keymaster key read cannot also be the token written", {"{dir}/key"}, kFpWithKey,
     keymaster_key},
    {"FpctlTokenOverALinkToTheKey",
     {TOOL_FPCTL, "token", "--challenge", "1", "--user-id", "2", "--out", "{dir}/link"}, kFpctlUsage,
     "{dir}/link: the same file as {dir}/key: the keymaster key read cannot also be the token written",
     {"{dir}/key", "{dir}/link"}, kFpWithKey, with_link(keymaster_key, "link", "key")},
    {"FpctlFetchOutputIsABitmap", {TOOL_FPCTL, "fetch", "236", "--out", "{dir}/bmp/236-1.bmp", "--bmp", "{dir}/bmp"},
     kFpctlUsage, "{dir}/bmp/236-1.bmp: one file cannot be both the fetched output and a bitmap",
     {"{dir}/bmp/236-1.bmp", "{dir}/bmp/236-0.bmp"}, {}, fp_bitmap_folder},
    {"FpctlFetchOutputLinksToABitmap", {TOOL_FPCTL, "fetch", "236", "--out", "{dir}/link", "--bmp", "{dir}/bmp/."},
     kFpctlUsage, "{dir}/link: one file cannot be both the fetched output and a bitmap", {"{dir}/bmp/236-3.bmp"},
     {}, with_link(fp_bitmap_folder, "link", "bmp/236-3.bmp")},
    {"FpctlFetchOutputAnotherNameOfABitmap",
     {TOOL_FPCTL, "fetch", "236", "--out", "{dir}/other", "--bmp", "{dir}/bmp"}, kFpctlUsage,
     "{dir}/other: one file cannot be both the fetched output and a bitmap", {"{dir}/bmp/236-0.bmp"}, {},
     with_link(fp_bitmap_folder, "other", "bmp/236-0.bmp", Link::kHard)},
    // A second name of the key (a symbolic link at a reply's name is
    // refused as a link, whatever it leads to).
    {"FpE2eReplyOverTheKey", fp_e2e_args_with({"--replies", "{dir}", "--verify", "3"}), kBadInput,
     "{dir}/213-finger-3.bin: the same file as {dir}/key: the keymaster key read cannot also be the 213 reply written",
     {"{dir}/key"}, kFpWithKey, with_link(keymaster_key, "213-finger-3.bin", "key", Link::kHard)},
    {"FpE2eOneReplyTwice", fp_e2e_args_with({"--replies", "{dir}", "--verify", "3,4,3"}), kBadInput,
     "--verify: finger 3 listed twice, whose replies would be one file {dir}/213-finger-3.bin", {}, kFpWithKey,
     keymaster_key},
};

// A folder where a file is read: the token files (fpctl's usage error), the
// keymaster's key (a keymaster that cannot be reached: the run fails), the
// programs fp_road starts.
const std::vector<BadInput> kFingerprintAllRows = all_rows({
    kFingerprintRows,
    kFingerprintEndless,
    kFingerprintFilesAlike,
    with_status(kFpctlUsage, beyond_range(fpctl_ranges())),
    beyond_range(kFingerprintRanges),
    with_status(kFpctlUsage, {folder_for_file("FpctlTokenFileAFolder", {TOOL_FPCTL, "check-token", "{folder}"}),
                                 folder_for_file("FpctlEnrolmentTokenAFolder",
                                                 {TOOL_FPCTL, "enroll-start", "--token", "{folder}"})}),
    with_status(kRunFailed,
                   {folder_for_file("FpE2eKeyAFolder", kFpE2eArgs, {}, nothing,
                                    {{"DEVICE_KEYMASTER_KEY", "{dir}/folder"}}),
                    folder_for_file("FpctlKeyAFolder",
                                    {TOOL_FPCTL, "token", "--challenge", "1", "--user-id", "2", "--out", "{dir}/t"},
                                    {"{dir}/t"}, nothing, {{"DEVICE_KEYMASTER_KEY", "{dir}/folder"}})}),
    {folder_for_file("FpRoadServiceAFolder", {TOOL_FP_ROAD, "--ta", "{folder}"}),
     folder_for_file("FpRoadSimulatorAFolder", {TOOL_FP_ROAD, "--ta", TOOL_FINGERPRINT_TA, "--fpsim", "{folder}"})},
});

INSTANTIATE_TEST_SUITE_P(Fingerprint, ToolInputTest, ::testing::ValuesIn(kFingerprintAllRows), row_name);

}  // namespace
}  // namespace tool_testing
