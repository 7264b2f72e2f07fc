/*
 * Checks how the modem log configuration is parsed, changed and written back, and how device paths
 * and the cellular modem type come from system properties. Each fixture test works in its own
 * temporary device root, where a default copy and a user copy of the file stand at their phone
 * paths. Text goes in through parse_config_file() or read_config(), the latter laying the user
 * copy over the defaults, and comes back through getters or a saved file. The dirty flag ties the
 * setters to save(): a change sets it, and only a successful save clears it.
 */
#include "modem_log/src/storage/log_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/log_capture.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

constexpr char kDefault[] = "/vendor/etc/drav_modem.conf";
constexpr char kUser[] = "/data/vendor/local/dravmodem/drav_modem.conf";

// The environment members take their values from root_, so root_ must stay declared first. The
// properties file lies in the same root, which lets write("/properties", ...) set the values a
// test needs.
class LogConfigTest : public ::testing::Test {
 protected:
  // Creates the folder of the user copy, since save() fails when its folder is missing.
  void SetUp() override { testing_support::make_dirs(root_ / "/data/vendor/local/dravmodem"); }

  void write(const char* phone_path, const std::string& text) { ASSERT_TRUE(write_file(root_ / phone_path, text)); }

  // A configuration read from a default copy holding text.
  void load(LogConfig& config, const std::string& text) {
    // Only the default copy is parsed here; a user copy that a test has written is not merged in.
    write(kDefault, text);
    config.set_conf_files(kDefault, kUser);
    ASSERT_EQ(config.parse_config_file(kDefault), 0);
  }

  // Sets the paths first, because some callers pass a configuration that never read a file.
  // Returns the text of the user copy, the one that save() writes.
  std::string saved(LogConfig& config) {
    config.set_conf_files(kDefault, kUser);
    EXPECT_EQ(config.save(), 0);
    return read_file(root_ / kUser);
  }

  TempDir root_;
  ScopedEnv root_env_{"DEVICE_ROOT", root_.path()};
  ScopedEnv props_env_{"DEVICE_PROPERTIES", root_ / "properties"};
};

// Returns a placeholder when the CP has no entry, so that a missing entry shows up as a text
// mismatch and not as a null dereference. It is static because a reference to it is returned.
const LogConfig::ConfigEntry& entry(const LogConfig& c, CpType type) {
  static const LogConfig::ConfigEntry none{"<none>", CT_UNKNOWN, LogConfig::LM_OFF, 0, 0, 0, 0, false};
  const LogConfig::ConfigEntry* e = c.get_entry(type);
  return e ? *e : none;
}

// Puts all the fields in one line for comparison, in the order name, mode, internal limit,
// external limit, file size, level, overwrite. The mode appears as its number: 0 for off, 1 for
// on, 2 for evt.
std::string describe(const LogConfig::ConfigEntry& e) {
  return e.modem_name + " " + std::to_string(e.mode) + " " + std::to_string(e.internal_limit) + " " +
         std::to_string(e.external_limit) + " " + std::to_string(e.file_size) + " " + std::to_string(e.level) + " " +
         (e.overwrite ? "on" : "off");
}

// Each case parses its text into a fresh configuration. Stream numbers follow the C prefixes, so
// "0x40" reads as 64 and "010" as 8, while "08" and "0x" make the line invalid.
TEST_F(LogConfigTest, ParsesEachKindOfLine) {
  using Check = std::function<void(const LogConfig&)>;
  struct Case {
    const char* what;
    std::string text;
    Check check;
    // Counts only lines logged as invalid. An unknown stream name or mode, or an unknown I/Q word,
    // has no effect but is not counted here.
    size_t invalid_lines;
    const char* message;  // a further log line expected, or null
  } cases[] = {
      {"storage internal", "storage internal\n", [](const LogConfig& c) { EXPECT_FALSE(c.external_stor()); }, 0,
       nullptr},
      {"any other 8-letter word is external", "storage internal\nstorage EXTERNAL\n",
       [](const LogConfig& c) { EXPECT_TRUE(c.external_stor()); }, 0, nullptr},
      {"a word of another length is invalid", "storage internal\nstorage extern\n",
       [](const LogConfig& c) { EXPECT_FALSE(c.external_stor()); }, 1, nullptr},
      {"storage without word", "storage\n", [](const LogConfig& c) { EXPECT_TRUE(c.external_stor()); }, 1, nullptr},
      {"minidump",
       "minidump enable internal 30 40\n",
       [](const LogConfig& c) {
         EXPECT_TRUE(c.md_enabled());
         EXPECT_TRUE(c.md_internal());
         EXPECT_EQ(c.md_int_quota(), 30u);
         EXPECT_EQ(c.md_ext_quota(), 40u);
       },
       0, "parse_minidump_line: enable:1, internal:1, int_size:30, ext_size:40"},
      {"minidump sizes not plain digits: the words are taken all the same",
       "minidump enable internal 0x1E 40\n",
       [](const LogConfig& c) {
         // The words are stored before the sizes are checked. 0x1E is no plain decimal number, so
         // both quotas keep their default of 50, even though the 40 by itself is valid.
         EXPECT_TRUE(c.md_enabled());
         EXPECT_TRUE(c.md_internal());
         EXPECT_EQ(c.md_int_quota(), 50u);
         EXPECT_EQ(c.md_ext_quota(), 50u);
       },
       1, nullptr},
      {"minidump size overflowing", "minidump disable external 1 4294967296\n",
       [](const LogConfig& c) { EXPECT_EQ(c.md_int_quota(), 50u); }, 1, nullptr},
      {"minidump missing a size", "minidump enable external 1\n",
       [](const LogConfig& c) { EXPECT_TRUE(c.md_enabled()); }, 1, nullptr},
      {"stream in decimal, hexadecimal and octal", "stream cp_5mode on 0x40 010 20 3 on\n",
       [](const LogConfig& c) { EXPECT_EQ(describe(entry(c, CT_5MODE)), "cp_5mode 1 64 8 20 3 on"); }, 0, nullptr},
      {"stream modes and overwrite words",
       "stream cp_wcn evt 1 2 3 4 off\nstream cp_gnss off 1 2 3 4 ON\nstream pm_sh on 1 2 3 4 yes\n",
       [](const LogConfig& c) {
         // Only the exact word "on" switches overwriting on; "off", "ON" and "yes" all read as off
         // without making the line invalid.
         EXPECT_EQ(describe(entry(c, CT_WCN)), "cp_wcn 2 1 2 3 4 off");
         EXPECT_EQ(describe(entry(c, CT_GNSS)), "cp_gnss 0 1 2 3 4 off");
         EXPECT_EQ(describe(entry(c, CT_PM_SH)), "pm_sh 1 1 2 3 4 off");
       },
       0, nullptr},
      {"stream without overwrite", "stream cp_wcn on 1 2 3 4\n",
       [](const LogConfig& c) { EXPECT_TRUE(c.get_conf().empty()); }, 1,
       "parse_stream_line: fail to parse overwrite status"},
      {"stream for the audio DSP is passed over", "stream agdsp on 1 2 3 4 on\nstream agdsp on x\n",
       [](const LogConfig& c) { EXPECT_TRUE(c.get_conf().empty()); }, 0, nullptr},
      {"stream with unknown name or mode has no effect", "stream cp_lte on 1 2 3 4 on\nstream cp_wcn auto 1 2 3 4 on\n",
       [](const LogConfig& c) { EXPECT_TRUE(c.get_conf().empty()); }, 0, nullptr},
      {"stream with bad numbers",
       "stream cp_wcn on 12a 1 1 1 on\nstream cp_wcn on 4294967296 1 1 1 on\nstream cp_wcn on 1 08 1 1 on\n"
       "stream cp_wcn on 1 1 0x 1 on\nstream cp_wcn on 1 1 1 -1 on\nstream cp_wcn on 1 1 1\n",
       [](const LogConfig& c) { EXPECT_TRUE(c.get_conf().empty()); }, 6, nullptr},
      {"largest numbers", "stream cp_wcn on 4294967295 0xFFFFFFFF 037777777777 0 on\n",
       [](const LogConfig& c) {
         // The three notations all give 4294967295, the largest 32-bit value; 4294967296 is
         // rejected in the case before.
         EXPECT_EQ(describe(entry(c, CT_WCN)), "cp_wcn 1 4294967295 4294967295 4294967295 0 on");
       },
       0, nullptr},
      {"a later stream line replaces the entry in place",
       "stream cp_wcn on 1 1 1 1 on\nstream cp_gnss on 2 2 2 2 on\nstream cp_wcn off 3 3 3 3 off\n",
       [](const LogConfig& c) {
         // The third line changes the first entry and adds none, so cp_wcn keeps its place ahead
         // of cp_gnss.
         ASSERT_EQ(c.get_conf().size(), 2u);
         EXPECT_EQ(describe(c.get_conf()[0]), "cp_wcn 0 3 3 3 3 off");
         EXPECT_EQ(c.get_conf()[1].type, CT_GNSS);
       },
       0, nullptr},
      {"iq", "iq cp_wcdma GSM WCDMA\niq cp_5mode WCDMA\niq cp_5mode GSM\n",
       [](const LogConfig& c) {
         // Three lines give two entries: the second cp_5mode line replaces the first instead of
         // adding to it, so GSM is on and WCDMA is off again.
         ASSERT_EQ(c.get_iq_conf().size(), 2u);
         EXPECT_TRUE(c.get_iq_conf()[0].gsm && c.get_iq_conf()[0].wcdma);
         EXPECT_TRUE(c.get_iq_conf()[1].gsm);
         EXPECT_FALSE(c.wcdma_iq_enabled(CT_5MODE));
         EXPECT_TRUE(c.wcdma_iq_enabled(CT_WCDMA));
       },
       0, nullptr},
      {"iq with an unknown type", "iq cp_5mode LTE\n",
       [](const LogConfig& c) { EXPECT_TRUE(c.get_iq_conf().empty()); }, 0, "parse_iq_line: invalid I/Q type"},
      {"iq with an unknown CP", "iq cp_lte GSM\n", [](const LogConfig& c) { EXPECT_TRUE(c.get_iq_conf().empty()); }, 0,
       "parse_iq_line: invalid I/Q CP type"},
      {"comments, blank lines and line ends", "# storage internal\n\n \t \r\n#\nstorage internal\r\n",
       [](const LogConfig& c) { EXPECT_FALSE(c.external_stor()); }, 0, nullptr},
      {"unknown keyword", "storage internal\nlogging on\n",
       [](const LogConfig& c) { EXPECT_FALSE(c.external_stor()); }, 1, "invalid line: 2 in /vendor/etc/drav_modem.conf"},
      {"last line without line feed", "stream cp_wcn on 1 1 1 1 on",
       [](const LogConfig& c) { EXPECT_EQ(c.get_conf().size(), 1u); }, 0, nullptr},
      // The first 1023 characters are parsed; the rest is no line of its own,
      // even when it reads like one.
      {"over-long line", "stream cp_wcn on 1 1 1 1 on" + std::string(1100, ' ') + "storage internal\nbad\n",
       [](const LogConfig& c) {
         EXPECT_EQ(c.get_conf().size(), 1u);
         EXPECT_TRUE(c.external_stor());
       },
       1, "invalid line: 2 in"},
      {"line of exactly 1023 characters", std::string(1023 - 16, ' ') + "storage internal\nstorage external\n",
       [](const LogConfig& c) { EXPECT_TRUE(c.external_stor()); }, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to exist before load(), because the messages under test are logged while parsing.
    platform::LogCapture log;
    LogConfig config;
    load(config, c.text);
    c.check(config);
    EXPECT_EQ(log.count("parse_config_file: invalid line:"), c.invalid_lines);
    if (c.message) {
      EXPECT_TRUE(log.contains(c.message));
    } else if (!c.invalid_lines) {
      // A case that expects neither a message nor an invalid line must parse without logging
      // anything.
      EXPECT_TRUE(log.entries().empty());
    }
    // Reading a file is not a change, so there is nothing to save yet.
    EXPECT_FALSE(config.dirty());
  }
}

// A name linked to an endless device is read only up to what a
// configuration can be: the daemon starts on its defaults.
TEST_F(LogConfigTest, AnEndlessFileIsReadNoFurtherThanAConfigurationCanBe) {
  platform::LogCapture log;
  ASSERT_TRUE(testing_support::make_dirs(root_ / "/vendor/etc"));
  // /dev/zero never reports an end, so without a limit on the length this parse would not return.
  ASSERT_EQ(::symlink("/dev/zero", (root_ / kDefault).c_str()), 0);
  LogConfig config;
  config.set_conf_files(kDefault, kUser);
  // Cutting the input short is logged but does not count as a failure.
  ASSERT_EQ(config.parse_config_file(kDefault), 0);
  EXPECT_TRUE(config.get_conf().empty());
  EXPECT_TRUE(log.contains(std::string("parse_config_file: ") + kDefault +
                           " is longer than 1048576 bytes; the rest is not read"));
}

constexpr char kSample[] =
    "storage internal\n"
    "minidump enable internal 30 40\n"
    "iq cp_5mode WCDMA\n"
    "iq cp_wcn GSM\n"
    "stream cp_5mode on 512 1024 20 3 on\n"
    "stream cp_wcn evt 0x40 0 10 1 off\n";

// What save() makes of the sample: tab-separated columns under comment headings, with numbers in
// decimal, so 0x40 comes back as 64. An I/Q type leaves a space where the second type would stand,
// hence "GSM " before the line end.
constexpr char kSampleWritten[] =
    "storage internal\n"
    "#Type\t\tState\tStorage\t\tInternal Size\tExternal Size\n"
    "minidump\tenable\tinternal\t\t30\t40\n"
    "\n"
    "iq cp_5mode WCDMA\n"
    "iq cp_wcn GSM \n"
    "\n"
    "#Type\tName\t\tState\tInternal Size\tExternal Size\tFile Size\tLevel\tOverwrite\n"
    "stream\tcp_5mode\ton\t512\t1024\t20\t3\ton\n"
    "stream\tcp_wcn\tevt\t64\t0\t10\t1\toff\n"
    "\n";

TEST_F(LogConfigTest, WritesTheFixedFormAndReadsItBack) {
  LogConfig config;
  load(config, kSample);
  EXPECT_EQ(saved(config), kSampleWritten);

  LogConfig again;
  // Reads the saved file as the default copy and saves to another name. Getting the same text
  // again shows that the written form loses nothing and does not drift from one save to the next.
  again.set_conf_files(kUser, "/data/vendor/local/dravmodem/other.conf");
  ASSERT_EQ(again.parse_config_file(kUser), 0);
  EXPECT_EQ(saved(again), kSampleWritten);

  // Nothing was parsed, so this text records the built-in defaults: external storage, mini dump
  // disabled, and quotas of 50.
  LogConfig defaults;
  EXPECT_EQ(saved(defaults),
            "storage external\n"
            "#Type\t\tState\tStorage\t\tInternal Size\tExternal Size\n"
            "minidump\tdisable\texternal\t\t50\t50\n"
            "\n"
            "\n"
            "#Type\tName\t\tState\tInternal Size\tExternal Size\tFile Size\tLevel\tOverwrite\n"
            "\n");
}

// The user copy is applied line by line over the defaults. Entries it names are replaced in place,
// new ones are appended, and settings it does not mention, such as the mini dump line, keep their
// default values.
TEST_F(LogConfigTest, UserCopyOverridesTheDefaults) {
  write(kDefault, kSample);
  write(kUser,
        "storage external\n"
        "stream cp_gnss on 1 1 1 1 on\n"
        "stream cp_wcn on 7 7 7 7 on\n"
        "iq cp_5mode \n");
  LogConfig config;
  config.set_conf_files(kDefault, kUser);
  ASSERT_EQ(config.read_config(), 0);
  EXPECT_TRUE(config.external_stor());
  EXPECT_TRUE(config.md_enabled());
  ASSERT_EQ(config.get_conf().size(), 3u);
  EXPECT_EQ(describe(config.get_conf()[0]), "cp_5mode 1 512 1024 20 3 on");
  EXPECT_EQ(describe(config.get_conf()[1]), "cp_wcn 1 7 7 7 7 on");  // in its default place
  EXPECT_EQ(describe(config.get_conf()[2]), "cp_gnss 1 1 1 1 1 on");
  // I/Q switched off and saved stays off over the default copy's setting.
  EXPECT_FALSE(config.wcdma_iq_enabled(CT_5MODE));
}

// Switching off the only type leaves an entry without types, which is saved as "iq cp_5mode ". If
// the line were left out, the next start would take WCDMA from the default copy again.
TEST_F(LogConfigTest, DisabledIqSurvivesARestart) {
  write(kDefault, kSample);
  LogConfig config;
  config.set_conf_files(kDefault, kUser);
  ASSERT_EQ(config.read_config(), 0);
  config.disable_iq(CT_5MODE, IT_WCDMA);
  ASSERT_EQ(config.save(), 0);
  EXPECT_NE(read_file(root_ / kUser).find("iq cp_5mode \n"), std::string::npos);

  LogConfig restarted;
  restarted.set_conf_files(kDefault, kUser);
  ASSERT_EQ(restarted.read_config(), 0);
  EXPECT_FALSE(restarted.wcdma_iq_enabled(CT_5MODE));
}

// The two copies are not equal in weight: without the default copy read_config() fails, while a
// missing user copy is only logged and the defaults stand.
TEST_F(LogConfigTest, MissingFiles) {
  platform::LogCapture log;
  LogConfig config;
  config.set_conf_files(kDefault, kUser);
  EXPECT_EQ(config.read_config(), -1);
  EXPECT_TRUE(log.contains("read_config: Fail to parse /vendor/etc/drav_modem.conf"));

  // Drops the messages of the first attempt, so that the check below sees only those of the
  // second.
  log.clear();
  write(kDefault, "storage internal\n");
  EXPECT_EQ(config.read_config(), 0);
  EXPECT_TRUE(log.contains("read_config: Fail to parse " + std::string(kUser)));
  EXPECT_FALSE(config.external_stor());
}

// A save goes to a ".tmp" file beside the user copy first, so a write that fails midway leaves the
// previous copy untouched. The dirty flag must survive a failure, or the change would never be
// saved later.
TEST_F(LogConfigTest, FailedSaveKeepsThePreviousCopy) {
  LogConfig config;
  load(config, kSample);
  write(kUser, "storage internal\n");
  config.enable_md(false);
  ASSERT_TRUE(config.dirty());

  // The medium fills up while the copy is written.
  ASSERT_EQ(symlink("/dev/full", (root_ / kUser).append(".tmp").c_str()), 0);
  EXPECT_EQ(config.save(), -1);
  EXPECT_TRUE(config.dirty());
  EXPECT_EQ(read_file(root_ / kUser), "storage internal\n");

  // The folder is missing.
  LogConfig elsewhere;
  elsewhere.set_conf_files(kDefault, "/data/vendor/missing/drav_modem.conf");
  // The mini dump is disabled by default, so enabling it is a real change and sets the flag.
  elsewhere.enable_md(true);
  EXPECT_EQ(elsewhere.save(), -1);
  EXPECT_TRUE(elsewhere.dirty());

  // This save can succeed only if the link to /dev/full no longer stands in the way of the
  // temporary file.
  EXPECT_EQ(config.save(), 0);
  EXPECT_FALSE(config.dirty());
  EXPECT_NE(read_file(root_ / kUser).find("minidump\tdisable"), std::string::npos);
}

// Most setters compare first and leave the flag alone when the value is already set. The external
// quota and the file size set it even for an equal value, and a setter naming a CP without an
// entry changes nothing.
TEST_F(LogConfigTest, SettersMarkTheConfigurationDirty) {
  using Change = std::function<void(LogConfig&)>;
  struct Case {
    const char* what;
    Change change;
    bool dirty;
    std::string wcn_after;  // describe() of the WCN entry afterwards
  } cases[] = {
      {"same mode", [](LogConfig& c) { c.set_log_mode(CT_WCN, LogConfig::LM_EVENT); }, false, "cp_wcn 2 64 0 10 1 off"},
      {"new mode", [](LogConfig& c) { c.set_log_mode(CT_WCN, LogConfig::LM_OFF); }, true, "cp_wcn 0 64 0 10 1 off"},
      {"CP without entry", [](LogConfig& c) { c.set_log_mode(CT_GNSS, LogConfig::LM_NORMAL); }, false,
       "cp_wcn 2 64 0 10 1 off"},
      {"same internal quota", [](LogConfig& c) { c.set_cp_storage_limit(CT_WCN, StorageManager::MT_INTERNAL, 64); },
       false, "cp_wcn 2 64 0 10 1 off"},
      {"same external quota", [](LogConfig& c) { c.set_cp_storage_limit(CT_WCN, StorageManager::MT_EXTERNAL, 0); },
       true, "cp_wcn 2 64 0 10 1 off"},
      {"new internal quota", [](LogConfig& c) { c.set_cp_storage_limit(CT_WCN, StorageManager::MT_INTERNAL, 9); },
       true, "cp_wcn 2 9 0 10 1 off"},
      {"current medium", [](LogConfig& c) { c.set_cp_storage_limit(CT_WCN, StorageManager::MT_CURRENT, 9); }, false,
       "cp_wcn 2 64 0 10 1 off"},
      {"same file size", [](LogConfig& c) { c.set_cp_log_file_size(CT_WCN, 10); }, true, "cp_wcn 2 64 0 10 1 off"},
      {"file size of CP without entry", [](LogConfig& c) { c.set_cp_log_file_size(CT_PM_SH, 10); }, false,
       "cp_wcn 2 64 0 10 1 off"},
      {"same overwrite", [](LogConfig& c) { c.set_cp_log_overwrite(CT_WCN, false); }, false,
       "cp_wcn 2 64 0 10 1 off"},
      {"new overwrite", [](LogConfig& c) { c.set_cp_log_overwrite(CT_WCN, true); }, true, "cp_wcn 2 64 0 10 1 on"},
      {"same mini dump switch", [](LogConfig& c) { c.enable_md(true); }, false, "cp_wcn 2 64 0 10 1 off"},
      {"new mini dump place", [](LogConfig& c) { c.set_md_internal(false); }, true, "cp_wcn 2 64 0 10 1 off"},
      {"same storage choice", [](LogConfig& c) { c.enable_ext_stor(false); }, false, "cp_wcn 2 64 0 10 1 off"},
      {"I/Q type already on", [](LogConfig& c) { c.enable_iq(CT_5MODE, IT_WCDMA); }, false, "cp_wcn 2 64 0 10 1 off"},
      {"new I/Q type", [](LogConfig& c) { c.enable_iq(CT_WCN, IT_WCDMA); }, true, "cp_wcn 2 64 0 10 1 off"},
      {"I/Q of CP without entry", [](LogConfig& c) { c.enable_iq(CT_GNSS, IT_GSM); }, false,
       "cp_wcn 2 64 0 10 1 off"},
      {"I/Q type already off", [](LogConfig& c) { c.disable_iq(CT_5MODE, IT_GSM); }, false, "cp_wcn 2 64 0 10 1 off"},
      {"whole I/Q entry dropped", [](LogConfig& c) { c.disable_iq(CT_5MODE, IT_ALL); }, true,
       "cp_wcn 2 64 0 10 1 off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogConfig config;
    // Starts each case from the sample, in which WCN logs events with an internal limit of 64, no
    // external limit, files of size 10 and no overwriting.
    load(config, kSample);
    c.change(config);
    EXPECT_EQ(config.dirty(), c.dirty);
    // Checked in every case, also where another setting is changed, to show that the WCN entry is
    // not touched by accident.
    EXPECT_EQ(describe(entry(config, CT_WCN)), c.wcn_after);
  }

  LogConfig config;
  load(config, kSample);
  config.enable_iq(CT_WCN, IT_WCDMA);
  config.disable_iq(CT_5MODE, IT_ALL);
  // Starts as true so that the false read below must have come from the WCN entry.
  bool overwrite = true;
  EXPECT_EQ(config.get_cp_log_overwrite(CT_WCN, overwrite), 0);
  EXPECT_FALSE(overwrite);
  // A CP without an entry gives -1, and the caller's variable is not switched on.
  EXPECT_EQ(config.get_cp_log_overwrite(CT_GNSS, overwrite), -1);
  EXPECT_FALSE(overwrite);
  // Both types stand on one line, GSM first, and the blank line after it closes the I/Q block, so
  // no further entry follows cp_wcn.
  EXPECT_NE(saved(config).find("\niq cp_wcn GSM WCDMA\n\n"), std::string::npos);
}

// With one shared device its path comes back as the log path and the diag path stays empty. WCDMA
// falls back to sharing when the log property is unset or equals the diag one, whereas TD needs
// both properties. On failure both paths are empty.
TEST_F(LogConfigTest, DevicePathsFromProperties) {
  struct Case {
    const char* what;
    std::string props;
    CpType type;
    int ret;
    std::string paths;  // "same|separate log diag"
  } cases[] = {
      {"WCDMA on one device", "ro.vendor.modem.diag=/dev/diag\n", CT_WCDMA, 0, "same /dev/diag "},
      {"WCDMA with the same log device", "ro.vendor.modem.diag=/dev/d\nro.vendor.modem.log=/dev/d\n", CT_WCDMA, 0,
       "same /dev/d "},
      {"WCDMA with its own log device", "ro.vendor.modem.diag=/dev/d\nro.vendor.modem.log=/dev/l\n", CT_WCDMA, 0,
       "separate /dev/l /dev/d"},
      {"WCDMA without diag", "ro.vendor.modem.log=/dev/l\n", CT_WCDMA, -1, "same  "},
      {"5MODE", "ro.vendor.modem.diag=/dev/d\nro.vendor.modem.log=/dev/l\n", CT_5MODE, 0, "separate /dev/l /dev/d"},
      {"TD without diag clears the log path", "ro.vendor.modem.log=/dev/l\n", CT_TD, -1, "same  "},
      {"TD without log", "ro.vendor.modem.diag=/dev/d\n", CT_TD, -1, "same  "},
      {"WCN", "ro.vendor.modem.wcn.diag=/dev/wcn\n", CT_WCN, 0, "same /dev/wcn "},
      {"GNSS", "ro.vendor.modem.gnss.diag=/dev/gnss\n", CT_GNSS, 0, "same /dev/gnss "},
      {"audio DSP", "ro.vendor.ag.log=/dev/ag\n", CT_AGDSP, 0, "same /dev/ag "},
      {"sensor hub", "ro.vendor.sp.log=/dev/sp\n", CT_PM_SH, 0, "same /dev/sp "},
      {"sensor hub unset", "ro.vendor.ag.log=/dev/ag\n", CT_PM_SH, -1, "same  "},
      {"current modem type is no device type", "ro.vendor.modem.diag=/dev/d\n", CT_WANMODEM, -1, "same  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the whole properties file, so no value from an earlier case is left to satisfy this
    // one.
    write("/properties", c.props);
    // Preset to true, the value also expected with each failing result.
    bool same = true;
    std::string log, diag;
    EXPECT_EQ(LogConfig::get_dev_paths(c.type, same, log, diag), c.ret);
    EXPECT_EQ(std::string(same ? "same " : "separate ") + log + " " + diag, c.paths);
  }
}

// The property must match a whole value in lower case: "l" is the 5-mode modem, but "L" and "lte"
// are unknown.
TEST_F(LogConfigTest, CellularModemTypeAndNames) {
  struct Case {
    std::string value;
    CpType type;
    const char* name;
  } cases[] = {
      {"w", CT_WCDMA, "cp_wcdma"}, {"t", CT_TD, "cp_td-scdma"}, {"tl", CT_3MODE, "cp_3mode"},
      {"lf", CT_4MODE, "cp_4mode"}, {"l", CT_5MODE, "cp_5mode"}, {"L", CT_UNKNOWN, "(unknown)"},
      {"lte", CT_UNKNOWN, "(unknown)"}, {"", CT_UNKNOWN, "(unknown)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    write("/properties", "ro.vendor.radio.modemtype=" + c.value + "\n");
    platform::LogCapture log;
    // Stores the type in the static s_wan_modem_type, which the name lookup for CT_WANMODEM then
    // depends on. It must therefore run before that lookup, and its result lasts beyond this test.
    LogConfig::propget_wan_modem_type();
    EXPECT_EQ(LogConfig::s_wan_modem_type, c.type);
    EXPECT_STREQ(LogConfig::cp_type_to_name(CT_WANMODEM), c.name);
    EXPECT_EQ(log.contains("propget_wan_modem_type: modem type unkown"), c.type == CT_UNKNOWN);
  }
  EXPECT_STREQ(LogConfig::cp_type_to_name(CT_AGDSP), "agdsp");
  EXPECT_STREQ(LogConfig::cp_type_to_name(CT_PM_SH), "pm_sh");
  // Values without a name, including the count itself and a number cast to the type, must give
  // "(unknown)" and not reach past the table of names.
  EXPECT_STREQ(LogConfig::cp_type_to_name(CT_NUMBER), "(unknown)");
  EXPECT_STREQ(LogConfig::cp_type_to_name(static_cast<CpType>(11)), "(unknown)");
  EXPECT_STREQ(LogConfig::cp_type_to_name(CT_UNKNOWN), "(unknown)");
}

}  // namespace
