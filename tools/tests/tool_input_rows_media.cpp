// Bad inputs of the smart amplifier's and the camera's tools.
#include <string>

#include "tools/tests/tool_input_test.h"

namespace tool_testing {
namespace {

using testing_support::make_dirs;
using testing_support::read_file;
using testing_support::write_file;

// Makes the standard inputs, then one more file.
Prepare with_file(Prepare first, const std::string& name, const std::string& content) {
  return [=](Scratch& s) { return first(s) && write_file(s.expand("{dir}/" + name), content); };
}

bool wav_and_parameters(Scratch& s) { return tool_testing::wav_and_parameters(s, TOOL_SMART_AMP_PARAMGEN); }

// The WAV cut after its first 1,000 bytes, as `head -c 1000` cuts it.
bool cut_wav(Scratch& s) {
  return wav_and_parameters(s) &&
         write_file(s.expand("{dir}/cut.wav"), read_file(s.expand("{dir}/in.wav")).substr(0, 1000));
}

// A device root {dir}/phone with the parameter file and the sound card, but
// no folder for the dump files.
bool phone_without_media(Scratch& s) {
  Scratch host;  // the inputs made at host paths, outside the device root
  host.expand = s.expand;
  return wav_and_parameters(host) && make_dirs(s.expand("{dir}/phone/vendor/etc")) &&
         make_dirs(s.expand("{dir}/phone/dev/snd")) &&
         write_file(s.expand("{dir}/phone/vendor/etc/p.bin"), read_file(s.expand("{dir}/p.bin"))) &&
         write_file(s.expand("{dir}/phone/dev/snd/controlC0"), "SmartAmp Boost=0 0..1\n");
}

bool calibration(Scratch& s) { return tool_testing::calibration(s, TOOL_CAMCTL); }

const std::map<std::string, std::string> kPhone = {{"DEVICE_ROOT", "{dir}/phone"}};
const std::map<std::string, std::string> kCamera = {{"DEVICE_ROOT", "{dir}"}};

const BadInput kMediaRows[] = {
    // smart_amp_paramgen
    {"ParamgenLookaheadTheLibraryRefuses",
     {TOOL_SMART_AMP_PARAMGEN, "--mode", "Handsfree=full", "--set", "Handsfree.lookahead_blocks=999", "-o",
      "{dir}/p.bin"},
     kBadInput, "lookahead_blocks is outside 0 to 25", {"{dir}/p.bin"}},
    {"ParamgenModeNameOver16Characters",
     {TOOL_SMART_AMP_PARAMGEN, "--mode", "HandsfreeOutdoors=full", "-o", "{dir}/p.bin"}, kBadInput,
     "a mode's name holds at most 16 characters", {"{dir}/p.bin"}},
    {"ParamgenUnknownPreset", {TOOL_SMART_AMP_PARAMGEN, "--mode", "Handsfree=loud", "-o", "{dir}/p.bin"}, kBadInput,
     "no preset \"loud\"", {"{dir}/p.bin"}},
    {"ParamgenUnknownField",
     {TOOL_SMART_AMP_PARAMGEN, "--mode", "Handsfree=full", "--set", "volume=3", "-o", "{dir}/p.bin"}, kBadInput,
     "no field \"volume\"", {"{dir}/p.bin"}},
    {"ParamgenValueBeyondItsField",
     {TOOL_SMART_AMP_PARAMGEN, "--mode", "Handsfree=full", "--set", "eq_sections=70000", "-o", "{dir}/p.bin"},
     kBadInput, "eq_sections holds -32768 to 32767", {"{dir}/p.bin"}},
    {"ParamgenValueNotANumber",
     {TOOL_SMART_AMP_PARAMGEN, "--mode", "Handsfree=full", "--set", "eq_sections=two", "-o", "{dir}/p.bin"},
     kBadInput, "\"two\" is not a number", {"{dir}/p.bin"}},
    {"ParamgenSettingForAModeNotNamed",
     {TOOL_SMART_AMP_PARAMGEN, "--mode", "Handsfree=full", "--set", "Headfree.eq_sections=1", "-o", "{dir}/p.bin"},
     kBadInput, "no mode \"Headfree\"", {"{dir}/p.bin"}},
    {"ParamgenChannelsNotOneOrTwo",
     {TOOL_SMART_AMP_PARAMGEN, "--channels", "3", "--mode", "Handsfree=full", "-o", "{dir}/p.bin"}, kBadInput,
     "--channels: \"3\" is not 1 or 2", {"{dir}/p.bin"}},
    {"ParamgenWithoutOutput", {TOOL_SMART_AMP_PARAMGEN, "--mode", "Handsfree=full"}, kBadInput, "-o FILE is needed"},
    {"ParamgenOutputInAMissingFolder", {TOOL_SMART_AMP_PARAMGEN, "--mode", "Handsfree=full", "-o", "{dir}/no/p.bin"},
     kRunFailed, "cannot write {dir}/no/p.bin", {"{dir}/no/p.bin"}},
    {"ParamgenDumpOfAMissingFile", {TOOL_SMART_AMP_PARAMGEN, "--dump", "{dir}/none.bin"}, kBadInput,
     "{dir}/none.bin: cannot read"},
    {"ParamgenDumpOfACutFile", {TOOL_SMART_AMP_PARAMGEN, "--dump", "{dir}/cut.bin"}, kBadInput,
     "{dir}/cut.bin: not a whole parameter file (100 bytes)", {}, {},
     [](Scratch& s) {
       return wav_and_parameters(s) &&
              write_file(s.expand("{dir}/cut.bin"), read_file(s.expand("{dir}/p.bin")).substr(0, 100));
     }},

    // smart_amp_wav
    {"WavCutShort", {TOOL_SMART_AMP_WAV, "--param", "{dir}/p.bin", "{dir}/cut.wav", "{dir}/o.wav"}, kBadInput,
     "{dir}/cut.wav: cut short", {"{dir}/o.wav"}, {}, cut_wav},
    {"WavEmpty", {TOOL_SMART_AMP_WAV, "--param", "{dir}/p.bin", "{dir}/e.wav", "{dir}/o.wav"}, kBadInput,
     "{dir}/e.wav: not a WAV file", {"{dir}/o.wav"}, {}, with_file(wav_and_parameters, "e.wav", "")},
    {"WavMissingParameterFile", {TOOL_SMART_AMP_WAV, "--param", "/vendor/etc/none.bin", "{dir}/in.wav", "{dir}/o.wav"},
     kBadInput, "--param /vendor/etc/none.bin: cannot open {dir}/phone/vendor/etc/none.bin", {"{dir}/o.wav"}, kPhone,
     phone_without_media},
    {"WavParameterFileTheLibraryRefuses",
     {TOOL_SMART_AMP_WAV, "--param", "{dir}/in.wav", "{dir}/in.wav", "{dir}/o.wav"}, kBadInput,
     "--param {dir}/in.wav: init_smart_amp refused it", {"{dir}/o.wav"}, {}, wav_and_parameters},
    {"WavDumpWithoutTheMediaFolder",
     {TOOL_SMART_AMP_WAV, "--param", "/vendor/etc/p.bin", "--dump", "{dir}/in.wav", "{dir}/o.wav"}, kRunFailed,
     "--dump: the dump files' folder {dir}/phone/data/vendor/local/media is missing", {"{dir}/o.wav"}, kPhone,
     phone_without_media},
    {"WavCardMissing",
     {TOOL_SMART_AMP_WAV, "--param", "/vendor/etc/p.bin", "--card", "1", "{dir}/in.wav", "{dir}/o.wav"}, kBadInput,
     "--card 1: no card at {dir}/phone/dev/snd/controlC1", {"{dir}/o.wav"}, kPhone, phone_without_media},
    {"WavModeNotOneOrTwo", {TOOL_SMART_AMP_WAV, "--param", "{dir}/p.bin", "--mode", "3", "{dir}/in.wav", "{dir}/o.wav"},
     kBadInput, "--mode: bad value \"3\"", {"{dir}/o.wav"}, {}, wav_and_parameters},
    {"WavWithoutParameterFile", {TOOL_SMART_AMP_WAV, "{dir}/in.wav", "{dir}/o.wav"}, kBadInput,
     "--param PATH is needed", {"{dir}/o.wav"}, {}, wav_and_parameters},
    {"WavOutputInAMissingFolder", {TOOL_SMART_AMP_WAV, "--param", "{dir}/p.bin", "{dir}/in.wav", "{dir}/no/o.wav"},
     kRunFailed, "cannot write {dir}/no/o.wav", {"{dir}/no/o.wav"}, {}, wav_and_parameters},

    // camctl
    {"CamctlBlockOver228Bytes", {TOOL_CAMCTL, "calib", "write", "1", "{dir}/big.bin"}, kBadInput,
     "{dir}/big.bin: 229 bytes: a calibration block holds 1 to 228 bytes", {}, kCamera,
     [](Scratch& s) { return write_file(s.expand("{dir}/big.bin"), std::string(229, 'c')); }},
    {"CamctlEmptyBlock", {TOOL_CAMCTL, "calib", "write", "1", "{dir}/e.bin"}, kBadInput, "{dir}/e.bin: empty", {},
     kCamera, [](Scratch& s) { return write_file(s.expand("{dir}/e.bin"), ""); }},
    {"CamctlMissingBlockFile", {TOOL_CAMCTL, "calib", "write", "1", "{dir}/none.bin"}, kBadInput,
     "{dir}/none.bin: cannot read", {}, kCamera},
    {"CamctlKindOutside1To6", {TOOL_CAMCTL, "calib", "read", "7"}, kBadInput, "the kinds are 1 to 6", {}, kCamera},
    {"CamctlReadOfAKindNeverWritten", {TOOL_CAMCTL, "calib", "read", "3"}, kRunFailed,
     "calib read 3: neither the working copy nor the backup holds a whole block", {}, kCamera},
    {"CamctlReadIntoAMissingFolder", {TOOL_CAMCTL, "calib", "read", "1", "--out", "{dir}/no/c.bin"}, kRunFailed,
     "cannot write {dir}/no/c.bin", {"{dir}/no/c.bin"}, kCamera, calibration},
    {"CamctlOpenModeWithoutValue", {TOOL_CAMCTL, "open", "0", "--mode"}, kBadInput, "--mode needs a value", {},
     kCamera},
    {"CamctlUnknownCommand", {TOOL_CAMCTL, "erase"}, kBadInput, "unknown command \"erase\"", {}, kCamera},
};

INSTANTIATE_TEST_SUITE_P(Media, ToolInputTest, ::testing::ValuesIn(kMediaRows), row_name);

}  // namespace
}  // namespace tool_testing
