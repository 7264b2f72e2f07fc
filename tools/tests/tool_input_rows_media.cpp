// Bad inputs of the smart amplifier's and the camera's tools.
#include <unistd.h>

#include <string>

#include "tools/tests/tool_input_test.h"

namespace tool_testing {
namespace {

using testing_support::make_dirs;
using testing_support::read_file;
using testing_support::write_file;

// Gives three command-line tools wrong arguments, damaged files, folders, endless files and
// blocked paths, and states for each row the exit status, a piece of the error line and the files
// that must stay as they were. The functions at the top are preparations a row can name: they
// build its files before the tool starts and return false when a step fails. Rows keep
// placeholders such as {dir}, which are expanded once the test has its folder. The five tables are
// joined at the end and handed to ToolInputTest; a table left out of that join would not run.
bool wav_and_parameters(Scratch& s) { return tool_testing::wav_and_parameters(s, TOOL_SMART_AMP_PARAMGEN); }

// The WAV cut after its first 1,000 bytes, as `head -c 1000` cuts it.
bool cut_wav(Scratch& s) {
  // The order matters: in.wav has to exist before it is read back. substr keeps a shorter file
  // whole, so in.wav must be longer than 1,000 bytes for anything to be cut.
  return wav_and_parameters(s) &&
         write_file(s.expand("{dir}/cut.wav"), read_file(s.expand("{dir}/in.wav")).substr(0, 1000));
}

// A device root {dir}/phone with the parameter file and the sound card, but
// no folder for the dump files.
bool phone_without_media(Scratch& s) {
  // This second Scratch gets the row's expansion but none of its variables. The rows set
  // DEVICE_ROOT to {dir}/phone, and with that in place the tool that makes the inputs could take
  // its paths as lying below the phone folder.
  Scratch host;  // the inputs made at host paths, outside the device root
  host.expand = s.expand;
  // p.bin is made in {dir} and then copied to where --param /vendor/etc/p.bin leads once
  // DEVICE_ROOT is {dir}/phone. Only card 0 gets a controls file: the row for card 1 needs it
  // missing, and those for cards 2 and 3 put a folder or a link at their own number, so more cards
  // here would break them.
  return wav_and_parameters(host) && make_dirs(s.expand("{dir}/phone/vendor/etc")) &&
         make_dirs(s.expand("{dir}/phone/dev/snd")) &&
         write_file(s.expand("{dir}/phone/vendor/etc/p.bin"), read_file(s.expand("{dir}/p.bin"))) &&
         write_file(s.expand("{dir}/phone/dev/snd/controlC0"), "SmartAmp Boost=0 0..1\n");
}

// Binds the tool's path so that the function takes a Scratch alone, the shape a row's preparation
// needs. The call with two arguments reaches the shared helper, not this function. Rows use it
// when the stored copies of kind 1 must already be there.
bool calibration(Scratch& s) { return tool_testing::calibration(s, TOOL_CAMCTL); }

// A calibration block to write, {dir}/data.bin.
bool media_block(Scratch& s) { return write_file(s.expand("{dir}/data.bin"), std::string(50, 'c')); }

// The working copy of kind 1 cannot be replaced (a folder holding a file
// stands at its place), while the backup's folder can be made.
bool media_working_copy_blocked(Scratch& s) {
  const std::string working = s.expand("{dir}/data/vendor/local/otpdata/otp_cali_bokeh.bin");
  // make_dirs turns the file's own path into a folder, and the file inside keeps it from being
  // removed as an empty one. The row expects the message that only the backup copy was written, so
  // nothing here may stand in the backup's way.
  return media_block(s) && make_dirs(working) && write_file(working + "/keep", "k");
}

// The backup's folder cannot be made (a file stands at its place); the
// working copy's folder is there.
bool media_backup_blocked(Scratch& s) {
  // With a regular file named otpdata, no path below it can be created. The working copy's folder
  // is made on purpose: the row lists the working copy as an output that must stay absent, and a
  // missing folder would be another reason for that.
  return media_block(s) && make_dirs(s.expand("{dir}/mnt/vendor/productinfo")) &&
         write_file(s.expand("{dir}/mnt/vendor/productinfo/otpdata"), "not a folder") &&
         make_dirs(s.expand("{dir}/data/vendor/local/otpdata"));
}

// A sensor configuration of one module on slot 0.
bool media_one_module(Scratch& s) {
  // The single module is what the scan rows count when they expect "none of the 1 configured
  // sensors", so a second CameraModuleCfg would change that text. No board is made here: one row
  // uses this preparation alone to see the sensor device reported missing.
  return make_dirs(s.expand("{dir}/vendor/etc")) &&
         write_file(s.expand("{dir}/vendor/etc/sensor_config.xml"),
                    "<root><CameraModuleCfg><SlotId>0</SlotId><SensorName>testraw</SensorName>"
                    "</CameraModuleCfg></root>\n");
}

// The phone folder above with the sound card's controls at controlC3 a link
// to an endless file.
bool endless_card(Scratch& s) {
  // phone_without_media runs first because it makes the folder that holds the link. symlink fails
  // if the name is taken, so card 3 must stay free in that preparation. The row reaches the link
  // with --card 3.
  return phone_without_media(s) && ::symlink("/dev/zero", s.expand("{dir}/phone/dev/snd/controlC3").c_str()) == 0;
}

// The test expands {dir} in a row's variables too, so one constant serves rows that run in
// different folders. With it, /vendor/etc/p.bin means {dir}/phone/vendor/etc/p.bin.
const std::map<std::string, std::string> kPhone = {{"DEVICE_ROOT", "{dir}/phone"}};
// The device root is the test's folder itself, so the device's /data, /mnt, /vendor and /dev lie
// directly in {dir}. This keeps calibration writes away from the host's own /data and /mnt.
const std::map<std::string, std::string> kCamera = {{"DEVICE_ROOT", "{dir}"}};
// The scan loads the test plug-ins, built beside camctl.
const std::string kCamctlFolder = std::string(TOOL_CAMCTL).substr(0, std::string(TOOL_CAMCTL).rfind('/'));
// kCamctlFolder has to be defined above this: namespace-scope objects of one source file are
// initialized in the order they are written. For a tool at /b/camctl the folder is /b and the
// library path becomes /b/plugins.
const std::map<std::string, std::string> kCameraWithPlugins = {{"DEVICE_ROOT", "{dir}"},
                                                               {"LD_LIBRARY_PATH", kCamctlFolder + "/plugins"}};

// One module configured, and at the board's place (or at the OTP file a
// board names) a link to an endless file.
bool endless_board(Scratch& s) {
  // media_one_module makes only vendor/etc, so the dev folder is made here before the link is put
  // in it. The row expects the scan to end with no sensor identified, not with a message about the
  // file's size or type.
  return media_one_module(s) && make_dirs(s.expand("{dir}/dev")) &&
         ::symlink("/dev/zero", s.expand("{dir}/dev/tulk_sensor").c_str()) == 0;
}
bool endless_otp(Scratch& s) {
  // The board itself is a regular file here, and its line names /otp.bin, a path on the device.
  // With DEVICE_ROOT at {dir} that is {dir}/otp.bin, where the link stands; the two names have to
  // agree, or the scan would meet a missing file instead of an endless one.
  return media_one_module(s) && write_file(s.expand("{dir}/dev/tulk_sensor"), "otp 0 0x50 /otp.bin\n") &&
         ::symlink("/dev/zero", s.expand("{dir}/otp.bin").c_str()) == 0;
}

// smart_amp_wav on the standard inputs, the row's options first.
std::vector<std::string> media_wav(std::vector<std::string> options) {
  // The options arrive by value, so this changes only a copy. {"--mode", "3"} becomes the tool,
  // --param, {dir}/p.bin, --mode, 3, {dir}/in.wav, {dir}/o.wav. Rows built this way need a
  // preparation that makes p.bin and in.wav, or the tool could complain about those files instead.
  options.insert(options.begin(), {TOOL_SMART_AMP_WAV, "--param", "{dir}/p.bin"});
  // The output name is fixed, so rows about an output that is also an input work on {dir}/o.wav
  // itself: one makes it a link to the speaker file, another makes it the battery file.
  options.insert(options.end(), {"{dir}/in.wav", "{dir}/o.wav"});
  return options;
}

// smart_amp_paramgen writing {dir}/p.bin, the row's options last.
std::vector<std::string> media_paramgen(std::vector<std::string> options) {
  // {"--set", "volume=3"} becomes the tool, --mode, Handsfree=full, --set, volume=3, -o,
  // {dir}/p.bin. Handsfree is the one mode named, so Handsfree.lookahead_blocks finds its mode and
  // Headfree.eq_sections does not.
  options.insert(options.begin(), {TOOL_SMART_AMP_PARAMGEN, "--mode", "Handsfree=full"});
  // The rows using this helper name no preparation, so p.bin is absent before the run and has to
  // be absent after it. Rows that need another mode, another output or none spell out the whole
  // command line.
  options.insert(options.end(), {"-o", "{dir}/p.bin"});
  return options;
}

// A row holds its name, command line, exit status, expected text, outputs, variables and
// preparation, in that order; trailing parts can be left out. The text may stand anywhere in the
// error line, so a row can quote just the telling part. Keep a row wrong in one way only, with its
// other files and options good, or the tool could stop at a different error. Outputs are compared
// with their state after the preparation, so one that was absent must not appear.
const std::vector<BadInput> kMediaRows = {
    // smart_amp_paramgen
    {"ParamgenLookaheadTheLibraryRefuses", media_paramgen({"--set", "Handsfree.lookahead_blocks=999"}), kBadInput,
     "lookahead_blocks is outside 0 to 25", {"{dir}/p.bin"}},
    {"ParamgenModeNameOver16Characters",
     {TOOL_SMART_AMP_PARAMGEN, "--mode", "HandsfreeOutdoors=full", "-o", "{dir}/p.bin"}, kBadInput,
     "a mode's name holds at most 16 characters", {"{dir}/p.bin"}},
    {"ParamgenUnknownPreset", {TOOL_SMART_AMP_PARAMGEN, "--mode", "Handsfree=loud", "-o", "{dir}/p.bin"}, kBadInput,
     "no preset \"loud\"", {"{dir}/p.bin"}},
    {"ParamgenUnknownField", media_paramgen({"--set", "volume=3"}), kBadInput, "no field \"volume\"",
     {"{dir}/p.bin"}},
    {"ParamgenValueBeyondItsField", media_paramgen({"--set", "eq_sections=70000"}), kBadInput,
     "--set eq_sections: \"70000\" is not -32768 to 32767", {"{dir}/p.bin"}},
    {"ParamgenValueNotANumber", media_paramgen({"--set", "eq_sections=two"}), kBadInput,
     "--set eq_sections: \"two\" is not -32768 to 32767", {"{dir}/p.bin"}},
    {"ParamgenSettingForAModeNotNamed", media_paramgen({"--set", "Headfree.eq_sections=1"}), kBadInput,
     "no mode \"Headfree\"", {"{dir}/p.bin"}},
    {"ParamgenChannelsNotOneOrTwo", media_paramgen({"--channels", "3"}), kBadInput, "--channels: \"3\" is not 1 to 2",
     {"{dir}/p.bin"}},
    {"ParamgenWithoutOutput", {TOOL_SMART_AMP_PARAMGEN, "--mode", "Handsfree=full"}, kBadInput, "-o FILE is needed"},
    {"ParamgenUnknownOption", media_paramgen({"--bogus"}), kBadInput, "unknown option --bogus", {"{dir}/p.bin"}},
    {"ParamgenOutputInAMissingFolder", {TOOL_SMART_AMP_PARAMGEN, "--mode", "Handsfree=full", "-o", "{dir}/no/p.bin"},
     kRunFailed, "cannot write {dir}/no/p.bin", {"{dir}/no/p.bin"}},
    {"ParamgenOutputUnderTheDeviceRootIsNamedAsTheHostFile",
     {TOOL_SMART_AMP_PARAMGEN, "--mode", "Handsfree=full", "-o", "/vendor/etc/p.bin"}, kRunFailed,
     "cannot write {dir}/phone/vendor/etc/p.bin", {"{dir}/phone/vendor/etc/p.bin"}, kPhone},
    {"ParamgenDumpOfAMissingFile", {TOOL_SMART_AMP_PARAMGEN, "--dump", "{dir}/none.bin"}, kBadInput,
     "{dir}/none.bin: cannot read"},
    {"ParamgenDumpOfACutFile", {TOOL_SMART_AMP_PARAMGEN, "--dump", "{dir}/cut.bin"}, kBadInput,
     "{dir}/cut.bin: not a whole parameter file (100 bytes)", {}, {},
     [](Scratch& s) {
       // The expected message quotes the size, so this 100 and the "(100 bytes)" above go
       // together. The bytes kept are the real start of a parameter file, which leaves the length
       // as the fault.
       return wav_and_parameters(s) &&
              write_file(s.expand("{dir}/cut.bin"), read_file(s.expand("{dir}/p.bin")).substr(0, 100));
     }},
    folder_for_file("ParamgenDumpOfAFolder", {TOOL_SMART_AMP_PARAMGEN, "--dump", "{folder}"}),

    // smart_amp_wav
    {"WavCutShort", {TOOL_SMART_AMP_WAV, "--param", "{dir}/p.bin", "{dir}/cut.wav", "{dir}/o.wav"}, kBadInput,
     "{dir}/cut.wav: cut short", {"{dir}/o.wav"}, {}, cut_wav},
    {"WavEmpty", {TOOL_SMART_AMP_WAV, "--param", "{dir}/p.bin", "{dir}/e.wav", "{dir}/o.wav"}, kBadInput,
     "{dir}/e.wav: not a WAV file", {"{dir}/o.wav"}, {}, with_file(wav_and_parameters, "e.wav", "")},
    {"WavMissingParameterFile", {TOOL_SMART_AMP_WAV, "--param", "/vendor/etc/none.bin", "{dir}/in.wav", "{dir}/o.wav"},
     kBadInput, "--param /vendor/etc/none.bin: {dir}/phone/vendor/etc/none.bin: cannot read", {"{dir}/o.wav"}, kPhone,
     phone_without_media},
    {"WavParameterFileTheLibraryRefuses",
     {TOOL_SMART_AMP_WAV, "--param", "{dir}/np.bin", "{dir}/in.wav", "{dir}/o.wav"}, kBadInput,
     "--param {dir}/np.bin: init_smart_amp refused it", {"{dir}/o.wav"}, {},
     with_file(wav_and_parameters, "np.bin", std::string(2000, 'x'))},
    {"WavParameterFileLargerThanAnyCanBe",
     {TOOL_SMART_AMP_WAV, "--param", "{dir}/in.wav", "{dir}/in.wav", "{dir}/o.wav"}, kBadInput,
     "--param {dir}/in.wav: more than 11232 bytes, larger than any amplifier parameter file can be", {"{dir}/o.wav"},
     {}, wav_and_parameters},
    {"WavDumpWithoutTheMediaFolder",
     {TOOL_SMART_AMP_WAV, "--param", "/vendor/etc/p.bin", "--dump", "{dir}/in.wav", "{dir}/o.wav"}, kRunFailed,
     "--dump: the dump files' folder {dir}/phone/data/vendor/local/media is missing", {"{dir}/o.wav"}, kPhone,
     phone_without_media},
    {"WavCardMissing",
     {TOOL_SMART_AMP_WAV, "--param", "/vendor/etc/p.bin", "--card", "1", "{dir}/in.wav", "{dir}/o.wav"}, kBadInput,
     "--card 1: {dir}/phone/dev/snd/controlC1: cannot read", {"{dir}/o.wav"}, kPhone, phone_without_media},
    {"WavCardIsAFolder",
     {TOOL_SMART_AMP_WAV, "--param", "/vendor/etc/p.bin", "--card", "2", "{dir}/in.wav", "{dir}/o.wav"}, kBadInput,
     "--card 2: {dir}/phone/dev/snd/controlC2: is a folder", {"{dir}/o.wav"}, kPhone,
     [](Scratch& s) { return phone_without_media(s) && make_dirs(s.expand("{dir}/phone/dev/snd/controlC2")); }},
    {"WavDumpWithTheSpeakersLoop", media_wav({"--speaker", "{dir}/s.txt", "--dump"}), kBadInput,
     "--dump cannot go with --speaker", {"{dir}/o.wav"}, {}, with_file(wav_and_parameters, "s.txt", "re=4\n")},
    {"WavModeNotOneOrTwo", media_wav({"--mode", "3"}), kBadInput, "--mode: \"3\" is not 1 to 2", {"{dir}/o.wav"}, {},
     wav_and_parameters},
    {"WavWithoutParameterFile", {TOOL_SMART_AMP_WAV, "{dir}/in.wav", "{dir}/o.wav"}, kBadInput,
     "--param PATH is needed", {"{dir}/o.wav"}, {}, wav_and_parameters},
    {"WavUnknownOption", media_wav({"--bogus"}), kBadInput, "unknown option --bogus", {"{dir}/o.wav"}, {},
     wav_and_parameters},
    {"WavOutputInAMissingFolder", {TOOL_SMART_AMP_WAV, "--param", "{dir}/p.bin", "{dir}/in.wav", "{dir}/no/o.wav"},
     kRunFailed, "cannot write {dir}/no/o.wav", {"{dir}/no/o.wav"}, {}, wav_and_parameters},
    {"WavMissingSpeakerFile", media_wav({"--speaker", "{dir}/none.txt"}), kBadInput,
     "--speaker {dir}/none.txt: cannot read", {"{dir}/o.wav"}, {}, wav_and_parameters},
    {"WavMissingBatteryFile", media_wav({"--battery-file", "{dir}/none.txt"}), kBadInput,
     "--battery-file {dir}/none.txt: cannot read", {"{dir}/o.wav"}, {}, wav_and_parameters},
    {"WavBatteryFileNotANumber", media_wav({"--battery-file", "{dir}/b.txt"}), kBadInput,
     "--battery-file {dir}/b.txt: not a decimal number", {"{dir}/o.wav"}, {},
     with_file(wav_and_parameters, "b.txt", "full\n")},
    {"WavBatteryFileBeyondTheVoltagesApplied", media_wav({"--battery-file", "{dir}/b.txt"}), kBadInput,
     "--battery-file {dir}/b.txt: holds 3700, not 3001000 to 9999999 microvolts", {"{dir}/o.wav"}, {},
     with_file(wav_and_parameters, "b.txt", "3700\n")},

    // camctl
    {"CamctlBlockOver228Bytes", {TOOL_CAMCTL, "calib", "write", "1", "{dir}/big.bin"}, kBadInput,
     "{dir}/big.bin: more than 228 bytes, larger than any calibration block can be", {}, kCamera,
     [](Scratch& s) { return write_file(s.expand("{dir}/big.bin"), std::string(229, 'c')); }},
    {"CamctlEmptyBlock", {TOOL_CAMCTL, "calib", "write", "1", "{dir}/e.bin"}, kBadInput, "{dir}/e.bin: empty", {},
     kCamera, [](Scratch& s) { return write_file(s.expand("{dir}/e.bin"), ""); }},
    {"CamctlMissingBlockFile", {TOOL_CAMCTL, "calib", "write", "1", "{dir}/none.bin"}, kBadInput,
     "{dir}/none.bin: cannot read", {}, kCamera},
    {"CamctlKindOutside1To6", {TOOL_CAMCTL, "calib", "read", "7"}, kBadInput, "KIND: \"7\" is not 1 to 6", {}, kCamera},
    {"CamctlReadOfAKindNeverWritten", {TOOL_CAMCTL, "calib", "read", "3"}, kRunFailed,
     "calib read 3: neither the working copy nor the backup holds a whole block", {}, kCamera},
    {"CamctlReadIntoAMissingFolder", {TOOL_CAMCTL, "calib", "read", "1", "--out", "{dir}/no/c.bin"}, kRunFailed,
     "cannot write {dir}/no/c.bin", {"{dir}/no/c.bin"}, kCamera, calibration},
    {"CamctlWriteOfWhichOnlyTheBackupIsStored", {TOOL_CAMCTL, "calib", "write", "1", "{dir}/data.bin"}, kRunFailed,
     "calib write 1: only the backup copy was written, the working copy was not", {}, kCamera,
     media_working_copy_blocked},
    {"CamctlWriteOfWhichNeitherCopyIsStored", {TOOL_CAMCTL, "calib", "write", "1", "{dir}/data.bin"}, kRunFailed,
     "calib write 1: the block was not stored", {"{dir}/data/vendor/local/otpdata/otp_cali_bokeh.bin"}, kCamera,
     media_backup_blocked},
    // A script's unset variable: taken as unset, the block would go to this host's own /data and /mnt.
    {"CamctlWriteWithEmptyDeviceRoot", {TOOL_CAMCTL, "calib", "write", "1", "{dir}/data.bin"}, kBadInput,
     "DEVICE_ROOT is set but empty", {"/data/vendor/local/otpdata", "/mnt/vendor/productinfo/otpdata"},
     {{"DEVICE_ROOT", ""}}, media_block},
    {"CamctlOpenModeWithoutValue", {TOOL_CAMCTL, "open", "0", "--mode"}, kBadInput, "--mode needs a value", {},
     kCamera},
    {"CamctlOpenUnknownOption", {TOOL_CAMCTL, "open", "0", "--bogus"}, kBadInput, "unknown option --bogus", {},
     kCamera},
    {"CamctlUnknownCommand", {TOOL_CAMCTL, "erase"}, kBadInput, "unknown command \"erase\"", {}, kCamera},
    {"CamctlScanWithoutConfiguration", {TOOL_CAMCTL, "scan"}, kRunFailed,
     "scan: no sensor configuration: {dir}/vendor/etc/sensor_config.xml: cannot read", {}, kCamera},
    {"CamctlScanOfAConfigurationThatIsAFolder", {TOOL_CAMCTL, "scan"}, kRunFailed,
     "scan: no sensor configuration: {dir}/vendor/etc/sensor_config.xml: is a folder", {}, kCamera,
     [](Scratch& s) { return make_dirs(s.expand("{dir}/vendor/etc/sensor_config.xml")); }},
    {"CamctlScanWithoutTheSensorDevice", {TOOL_CAMCTL, "scan"}, kRunFailed,
     "scan: the sensor device {dir}/dev/tulk_sensor is missing", {}, kCamera, media_one_module},
};

// Far past the top of a range whose value just past it is a row above
// already (ParamgenChannelsNotOneOrTwo, WavModeNotOneOrTwo,
// CamctlKindOutside1To6), so that the two rows try two inputs.
const std::string kMediaFarBeyond = "99999999999999999999";

// beyond_range turns each entry into two rows, one with the lower value and one with the upper.
// WavBatteryMicrovolts tries 3000999 and 10000000, one step outside the 3001000 to 9999999 that
// the battery file's row quotes. In a compound value only one half is wrong: 40=-1 and
// 40=4294967296 try the value, -1=1 and 41=1 the type. When a tool's limit changes, its entry here
// has to follow.
const std::vector<BadInput> kMediaRangeRows = beyond_range({
    {"ParamgenChannels", media_paramgen({"--channels", "{value}"}), "--channels", "0", kMediaFarBeyond,
     {"{dir}/p.bin"}},
    {"ParamgenSixteenBitField", media_paramgen({"--set", "eq_sections={value}"}), "--set eq_sections", "-32769",
     "32768", {"{dir}/p.bin"}},
    {"ParamgenUnsignedField", media_paramgen({"--set", "battery_enable={value}"}), "--set battery_enable", "-1",
     "65536", {"{dir}/p.bin"}},
    {"ParamgenThirtyTwoBitField", media_paramgen({"--set", "fs={value}"}), "--set fs", "-2147483649", "2147483648",
     {"{dir}/p.bin"}},
    {"ParamgenFieldIndex", media_paramgen({"--set", "eq_coefs[{value}]=0"}), "--set eq_coefs index", "-1", "50",
     {"{dir}/p.bin"}},
    {"WavMode", media_wav({"--mode", "{value}"}), "--mode", "0", kMediaFarBeyond, {"{dir}/o.wav"}, {},
     wav_and_parameters},
    {"WavChunk", media_wav({"--chunk", "{value}"}), "--chunk", "0", "19242", {"{dir}/o.wav"}, {}, wav_and_parameters},
    {"WavChunkSeed", media_wav({"--chunk", "{value}"}), "--chunk", "random:-1", "random:4294967296", {"{dir}/o.wav"},
     {}, wav_and_parameters},
    {"WavCard", media_wav({"--card", "{value}"}), "--card", "-1", "32", {"{dir}/o.wav"}, {}, wav_and_parameters},
    {"WavBoost", media_wav({"--boost", "{value}"}), "--boost", "-1", "2", {"{dir}/o.wav"}, {}, wav_and_parameters},
    {"WavBatteryMicrovolts", media_wav({"--battery-uv", "{value}"}), "--battery-uv", "3000999", "10000000",
     {"{dir}/o.wav"}, {}, wav_and_parameters},
    {"CamctlKind", {TOOL_CAMCTL, "calib", "read", "{value}"}, "KIND", "0", kMediaFarBeyond, {}, kCamera},
    {"CamctlPhysicalSensor", {TOOL_CAMCTL, "open", "{value}"}, "PHY", "-1", "6", {}, kCamera},
    {"CamctlMode", {TOOL_CAMCTL, "open", "0", "--mode", "{value}"}, "--mode", "-1", "9", {}, kCamera},
    {"CamctlFocusPosition", {TOOL_CAMCTL, "open", "0", "--af", "{value}"}, "--af", "-1", "65536", {}, kCamera},
    {"CamctlIoctl", {TOOL_CAMCTL, "open", "0", "--ioctl", "{value}"}, "--ioctl", "-1", "0x300", {}, kCamera},
    {"CamctlExifType", {TOOL_CAMCTL, "open", "0", "--exif", "{value}"}, "--exif", "-1=1", "41=1", {}, kCamera},
    {"CamctlExifValue", {TOOL_CAMCTL, "open", "0", "--exif", "{value}"}, "--exif", "40=-1", "40=4294967296", {},
     kCamera},
});

// folder_for_file replaces {folder} in the command line and adds the making of that folder to the
// preparation given. wav_and_parameters supplies the remaining good files, so the folder is the
// one thing wrong. The camera row has to write out "nothing" because the variables come after the
// preparation in the argument list.
const std::vector<BadInput> kMediaFolderRows = {
    folder_for_file("WavInputIsAFolder", {TOOL_SMART_AMP_WAV, "--param", "{dir}/p.bin", "{folder}", "{dir}/o.wav"},
                    {"{dir}/o.wav"}, wav_and_parameters),
    folder_for_file("WavParameterFileIsAFolder",
                    {TOOL_SMART_AMP_WAV, "--param", "{folder}", "{dir}/in.wav", "{dir}/o.wav"}, {"{dir}/o.wav"},
                    wav_and_parameters),
    folder_for_file("WavSpeakerFileIsAFolder", media_wav({"--speaker", "{folder}"}), {"{dir}/o.wav"},
                    wav_and_parameters),
    folder_for_file("WavBatteryFileIsAFolder", media_wav({"--battery-file", "{folder}"}), {"{dir}/o.wav"},
                    wav_and_parameters),
    folder_for_file("CamctlBlockFileIsAFolder", {TOOL_CAMCTL, "calib", "write", "1", "{folder}"}, {}, nothing,
                    kCamera),
};

// Every file these tools read, endless: each read stops at its format's
// bound, or a header it cannot be, or is refused before it starts where the
// library opens the file again by its name.
const std::vector<BadInput> kMediaEndlessRows = {
    endless_input("WavInputEndless", {TOOL_SMART_AMP_WAV, "--param", "{dir}/p.bin", "{zero}", "{dir}/o.wav"},
                  kBadInput, "/dev/zero: not a WAV file", {"{dir}/o.wav"}, wav_and_parameters),
    endless_input("WavParameterFileEndless", {TOOL_SMART_AMP_WAV, "--param", "{zero}", "{dir}/in.wav", "{dir}/o.wav"},
                  kBadInput, "--param /dev/zero: not a regular file", {"{dir}/o.wav"},
                  wav_and_parameters),
    endless_input("WavSpeakerFileEndless", media_wav({"--speaker", "{zero}"}), kBadInput,
                  "--speaker /dev/zero: more than 65536 bytes, larger than any speaker file can be", {"{dir}/o.wav"},
                  wav_and_parameters),
    endless_input("WavBatteryFileEndless", media_wav({"--battery-file", "{zero}"}), kBadInput,
                  "--battery-file /dev/zero: not a regular file", {"{dir}/o.wav"}, wav_and_parameters),
    endless_input("WavCardFileEndless",
                  {TOOL_SMART_AMP_WAV, "--param", "/vendor/etc/p.bin", "--card", "3", "{dir}/in.wav", "{dir}/o.wav"},
                  kBadInput, "--card 3: {dir}/phone/dev/snd/controlC3: not a regular file", {"{dir}/o.wav"},
                  endless_card, kPhone),
    endless_input("ParamgenDumpEndless", {TOOL_SMART_AMP_PARAMGEN, "--dump", "{zero}"}, kBadInput,
                  "/dev/zero: more than 11232 bytes, larger than any amplifier parameter file can be"),
    endless_input("CamctlBlockEndless", {TOOL_CAMCTL, "calib", "write", "1", "{zero}"}, kBadInput,
                  "/dev/zero: more than 228 bytes, larger than any calibration block can be", {}, nothing, kCamera),
    endless_input("CamctlScanConfigurationEndless", {TOOL_CAMCTL, "scan"}, kBadInput,
                  "scan: no sensor configuration: {dir}/vendor/etc/sensor_config.xml: not a regular file", {},
                  [](Scratch& s) {
                    // The link takes the configuration's own path, so media_one_module cannot run
                    // first: it would write a regular file there, and symlink fails on a taken
                    // name. Unlike a missing configuration, this one is expected to end with
                    // kBadInput.
                    return make_dirs(s.expand("{dir}/vendor/etc")) &&
                           ::symlink("/dev/zero", s.expand("{dir}/vendor/etc/sensor_config.xml").c_str()) == 0;
                  },
                  kCamera),
    // The board is driven by the system's calls, as any node that is no
    // regular file: nothing answers, and nothing is read whole.
    endless_input("CamctlScanBoardEndless", {TOOL_CAMCTL, "scan"}, kRunFailed,
                  "scan: none of the 1 configured sensors was identified", {}, endless_board, kCameraWithPlugins),
    endless_input("CamctlScanBoardOtpFileEndless", {TOOL_CAMCTL, "scan"}, kRunFailed,
                  "scan: none of the 1 configured sensors was identified", {}, endless_otp, kCameraWithPlugins),
};

// Kind 1's two stored copies under the device root {dir}.
const std::vector<std::string> kStoredCopies = {"{dir}/data/vendor/local/otpdata/otp_cali_bokeh.bin",
                                                "{dir}/mnt/vendor/productinfo/otpdata/otpbk_cali_bokeh.bin"};

// Two names for one file: an output over an input of another kind would
// lose it, whatever name reaches it. Refused before the work, nothing
// written, every input as it was.
const std::vector<BadInput> kMediaSameFileRows = {
    {"WavOutputIsTheInput", {TOOL_SMART_AMP_WAV, "--param", "{dir}/p.bin", "{dir}/in.wav", "{dir}/in.wav"}, kBadInput,
     "{dir}/in.wav: the WAV audio read cannot also be the processed WAV audio written", {"{dir}/in.wav", "{dir}/p.bin"},
     {}, wav_and_parameters},
    {"WavOutputIsALinkToTheInput", {TOOL_SMART_AMP_WAV, "--param", "{dir}/p.bin", "{dir}/in.wav", "{dir}/l.wav"},
     kBadInput, "{dir}/l.wav: the same file as {dir}/in.wav: the WAV audio read cannot also be",
     {"{dir}/in.wav", "{dir}/p.bin"}, {}, with_link(wav_and_parameters, "l.wav", "{dir}/in.wav")},
    {"WavOutputIsTheParameterFile", {TOOL_SMART_AMP_WAV, "--param", "{dir}/p.bin", "{dir}/in.wav", "{dir}/p.bin"},
     kBadInput, "{dir}/p.bin: the amplifier parameters read cannot also be the processed WAV audio written",
     {"{dir}/in.wav", "{dir}/p.bin"}, {}, wav_and_parameters},
    {"WavOutputIsAHardLinkToTheParameterFile",
     {TOOL_SMART_AMP_WAV, "--param", "{dir}/p.bin", "{dir}/in.wav", "{dir}/h.bin"}, kBadInput,
     "{dir}/h.bin: the same file as {dir}/p.bin: the amplifier parameters read", {"{dir}/in.wav", "{dir}/p.bin"}, {},
     with_link(wav_and_parameters, "h.bin", "{dir}/p.bin", Link::kHard)},
    {"WavOutputIsALinkToTheSpeakerFile", media_wav({"--speaker", "{dir}/s.txt"}), kBadInput,
     "the speaker parameters read cannot also be the processed WAV audio written",
     {"{dir}/in.wav", "{dir}/p.bin", "{dir}/s.txt"}, {},
     [](Scratch& s) {
       return wav_and_parameters(s) && write_file(s.expand("{dir}/s.txt"), "re=4\n") &&
              ::symlink(s.expand("{dir}/s.txt").c_str(), s.expand("{dir}/o.wav").c_str()) == 0;
     }},
    {"WavOutputIsTheBatteryFile", media_wav({"--battery-file", "{dir}/o.wav"}), kBadInput,
     "{dir}/o.wav: the battery voltage read cannot also be the processed WAV audio written",
     {"{dir}/in.wav", "{dir}/p.bin", "{dir}/o.wav"}, {}, with_file(wav_and_parameters, "o.wav", "4000000\n")},
    {"WavOutputIsTheCardFile",
     {TOOL_SMART_AMP_WAV, "--param", "/vendor/etc/p.bin", "--card", "0", "{dir}/in.wav",
      "{dir}/phone/dev/snd/controlC0"},
     kBadInput, "the sound card's controls read cannot also be the processed WAV audio written",
     {"{dir}/in.wav", "{dir}/phone/dev/snd/controlC0"}, kPhone, phone_without_media},
    {"CamctlOutputIsTheWorkingCopy",
     {TOOL_CAMCTL, "calib", "read", "1", "--out", "{dir}/data/vendor/local/otpdata/otp_cali_bokeh.bin"}, kBadInput,
     "the library's own working copy of kind 1",
     kStoredCopies,
     kCamera, calibration},
    {"CamctlOutputIsALinkToTheBackup", {TOOL_CAMCTL, "calib", "read", "1", "--out", "{dir}/b.bin"}, kBadInput,
     "--out {dir}/b.bin: the library's own backup of kind 1",
     kStoredCopies,
     kCamera, with_link(calibration, "b.bin", "{dir}/mnt/vendor/productinfo/otpdata/otpbk_cali_bokeh.bin")},
};

// This has to stay below the five tables: they are initialized in the order they are written, and
// a table copied too early would not yet hold its rows. all_rows keeps the order given here.
const std::vector<BadInput> kMediaAllRows =
    all_rows({kMediaRows, kMediaRangeRows, kMediaFolderRows, kMediaEndlessRows, kMediaSameFileRows});

// Each row becomes its own test, such as
// Media/ToolInputTest.IsRefusedWithOneLineNamingWhatIsWrong/WavModeBelow, which a filter can pick
// alone. GoogleTest takes only letters, digits and underscores in the last part and refuses
// duplicates, so names must differ across all five tables.
INSTANTIATE_TEST_SUITE_P(Media, ToolInputTest, ::testing::ValuesIn(kMediaAllRows), row_name);

}  // namespace
}  // namespace tool_testing
