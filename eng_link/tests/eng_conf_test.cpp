// Configuration files: line splitting, refused lines, type words and the
// loading of device and channel directories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "eng_link/chnl.h"
#include "eng_link/dev.h"
#include "eng_link/eng_conf.h"
#include "eng_link/module_mgr.h"
#include "eng_link/tests/port_harness.h"
#include "platform/log_capture.h"

namespace {

using testing_support::ScopedEnv;
using tolvd_test::tabs;

// Only tabs split columns, so "a b c" stays one column with its spaces. Leading tabs, runs of tabs
// and carriage returns make no empty columns: "a\t\t\r\tb\r" gives just "a" and "b". A '#' that
// opens the third column drops the whole line, the two columns before it included.
TEST(EngConfTest, SplitsLinesIntoColumns) {
  struct Row {
    std::string line;
    std::vector<std::string> cols;
  };
  const Row rows[] = {
      {"normal\tCOM_AT\t#old\tCOM\t/dev/x", {}},
      {"#normal\tCOM_AT", {}},
      {"\t\tnormal\tCOM AT\tDATA_AT\tVser\t/dev/y", {"normal", "COM AT", "DATA_AT", "Vser", "/dev/y"}},
      {"a\r\n", {"a"}},
      {"a\t\t\r\tb\r", {"a", "b"}},
      {"a b c", {"a b c"}},
      {"\t\r\n", {}},
      {"", {}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(EngConf::parse_line(r.line.data(), r.line.size()), r.cols) << r.line;
  }
}

// Each row goes from word to number and back to text, so both tables must agree. The known words
// are matched without regard to case, and a word that is not in the table gets the number after
// the last known one: 7 for ports, 9 for data types, 2 for actions. That number prints as the
// unknown text and is not an error.
TEST(EngConfTest, TypeWordsConvertBothWays) {
  struct PortRow {
    const char* word;
    int type;
    const char* printed;
  };
  const PortRow ports[] = {{"vser", 0, "VSER"}, {"Vser", 0, "VSER"},         {"VSER", 0, "VSER"},
                           {"gser", 1, "GSER"}, {"SOCK", 2, "SOCK"},         {"com", 3, "COM"},
                           {"CHR", 4, "CHR"},   {"interface", 5, "INTERFACE"}, {"LOOP", 6, "LOOP"},
                           {"SERIAL", 7, "PORT_UNKNOWN"}, {"", 7, "PORT_UNKNOWN"}};
  for (const PortRow& r : ports) {
    EXPECT_EQ(CBase::str2PortType(r.word), r.type) << r.word;
    EXPECT_STREQ(CBase::PortType2str(CBase::str2PortType(r.word)), r.printed) << r.word;
  }
  struct DataRow {
    const char* word;
    int type;
    const char* printed;
  };
  const DataRow datas[] = {{"data_at", 0, "DATA_AT"},
                           {"DATA_LOG", 1, "DATA_LOG"},
                           {"DATA_DIAG", 2, "DATA_DIAG"},
                           {"DATA_WCN_AT", 3, "DATA_WCN_AT"},
                           {"DATA_WCN_DIAG", 4, "DATA_WCN_DIAG"},
                           {"DATA_AGDSP_LOG", 5, "DATA_AGDSP_LOG"},
                           {"DATA_AGDSP_PCM", 6, "DATA_AGDSP_PCM"},
                           {"DATA_AGDSP_MEM", 7, "DATA_AGDSP_MEM"},
                           {"DATA_AGDSP_MIX", 8, "DATA_AGDSP_MIX"},
                           {"DATA", 9, "DATA_TYPE_UNKNOWN"}};
  for (const DataRow& r : datas) {
    EXPECT_EQ(CBase::str2DataType(r.word), r.type) << r.word;
    EXPECT_STREQ(CBase::DataType2str(CBase::str2DataType(r.word)), r.printed) << r.word;
  }
  struct ActRow {
    const char* word;
    int act;
    const char* printed;
  };
  // The whole word has to match: "FS" begins with a known letter but still gives 2. The text for
  // an unknown action is lower case, unlike those of the ports and data types.
  const ActRow acts[] = {{"f", 0, "F"}, {"F", 0, "F"}, {"s", 1, "S"}, {"B", 2, "unknown"}, {"FS", 2, "unknown"}};
  for (const ActRow& r : acts) {
    EXPECT_EQ(CBase::str2act(r.word), r.act) << r.word;
    EXPECT_STREQ(CBase::act2str(CBase::str2act(r.word)), r.printed) << r.word;
  }
  struct EnableRow {
    const char* word;
    int enable;
  };
  // The result is a flag and not the number itself: "12" gives 1, while zero, negative numbers,
  // words without digits and a null pointer all give 0.
  const EnableRow enables[] = {{"0", 0}, {"-1", 0}, {"abc", 0}, {nullptr, 0}, {"1", 1}, {"12", 1}};
  for (const EnableRow& r : enables) EXPECT_EQ(CBase::str2enable(r.word), r.enable) << (r.word ? r.word : "none");
}

// DEVICE_ROOT points at the temporary directory, so the phone paths given to the loaders are
// looked up below it. The directory has to be declared before the variable, because members are
// built in that order and the variable takes its path.
class ConfDirTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  ScopedEnv root{"DEVICE_ROOT", dir.path()};
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
  void put(const std::string& phone_path, const std::string& text) {
    ASSERT_TRUE(testing_support::write_file(dir / phone_path, text));
  }
};

TEST_F(ConfDirTest, RefusesBadLinesAndKeepsTheRest) {
  platform::LogCapture cap;
  // The line has all five columns, so its length is the only reason to refuse it: the 1100 letters
  // of the path alone pass the limit of 1023.
  std::string longLine = tabs("normal COM_LONG DATA_AT COM /dev/long ") + std::string(1100, 'x');
  // Each refused line breaks one rule: the second is too long, the third lacks the path, and the
  // name in the fourth has 33 characters where 31 fit. The last has seven columns and is kept,
  // since five is a minimum and not an exact count.
  put("/etc/dev.conf", tabs("normal COM_A DATA_AT COM /dev/a") + "\n" + longLine + "\n" +
                           tabs("normal COM_FOUR DATA_AT COM") + "\n" +
                           tabs("normal COM_NAME_LONGER_THAN_THIRTY_ONE_X DATA_AT COM /dev/n") + "\n" +
                           tabs("normal COM_B DATA_AT COM /dev/b text1 text2") + "\n");
  EngConf conf;
  ASSERT_EQ(conf.parse(EngConf::kDeviceFile, "/etc/dev.conf"), 0);
  // A bad line does not make parse fail, and the kept lines close up: COM_B stands fifth in the
  // file but has index 1. The numbers in the messages count the lines of the file, refused ones
  // included.
  ASSERT_EQ(conf.lines().size(), 2u);
  EXPECT_EQ(conf.lines()[0][1], "COM_A");
  EXPECT_EQ(conf.lines()[1][1], "COM_B");
  EXPECT_TRUE(cap.contains("line 2 is longer than 1023 characters; refused"));
  EXPECT_TRUE(cap.contains("line 3 has 4 columns, at least 5 needed; refused"));
  EXPECT_TRUE(cap.contains("line 4 column 2 is longer than 31 characters; refused"));

  // The second record ends after the enable column and has 8 columns. That would do for a device
  // file, so this also shows that the minimum depends on the type passed to parse.
  put("/etc/chnl.conf", tabs("ok pc A cp B F DATA_DIAG 1 1") + "\n" + tabs("short pc A cp B F DATA_DIAG 1") + "\n");
  EngConf chnl;
  ASSERT_EQ(chnl.parse(EngConf::kChannelFile, "/etc/chnl.conf"), 0);
  ASSERT_EQ(chnl.lines().size(), 1u);
  EXPECT_TRUE(cap.contains("line 2 has 8 columns, at least 9 needed; refused"));
}

// A name linked to an endless device is read only up to what a
// configuration can be; the lines before are kept.
TEST_F(ConfDirTest, AnEndlessFileIsReadNoFurtherThanAConfigurationCanBe) {
  platform::LogCapture cap;
  ASSERT_TRUE(testing_support::make_dirs(dir / "/etc"));
  // The system follows the link without regard to DEVICE_ROOT, so the read reaches the real
  // /dev/zero.
  ASSERT_EQ(::symlink("/dev/zero", (dir / "/etc/zero.conf").c_str()), 0);
  EngConf conf;
  // Reaching the size limit is no failure, so parse still returns 0. The zero bytes hold no
  // newline and yield no line.
  ASSERT_EQ(conf.parse(EngConf::kDeviceFile, "/etc/zero.conf"), 0);
  EXPECT_TRUE(conf.lines().empty());
  EXPECT_TRUE(cap.contains("EngConf: /etc/zero.conf is longer than 1048576 bytes; the rest is not read"));
}

TEST_F(ConfDirTest, ParseRefusesBadTypeAndUnreadableFile) {
  platform::LogCapture cap;
  put("/etc/x.conf", "a\n");
  EngConf conf;
  // The file exists and can be read, so only the type can cause this failure.
  EXPECT_EQ(conf.parse(2, "/etc/x.conf"), -1);
  EXPECT_EQ(conf.parse(0, nullptr), -1);
  EXPECT_TRUE(cap.contains("EngConf: invalid type!"));
  EXPECT_EQ(conf.parse(0, "/etc/missing.conf"), -1);
  EXPECT_TRUE(cap.contains("EngConf: access /etc/missing.conf fail."));
}

TEST_F(ConfDirTest, DeviceDirectoryLoadsOneDevicePerName) {
  put("/dev_dir/Modem.conf", tabs("normal COM_A DATA_AT COM /dev/upper") + "\n");
  put("/dev_dir/modem.conf", tabs("normal COM_A DATA_AT COM /dev/lower") + "\n");
  // A name needs ".conf" somewhere, not at its end, and the device name is the file name less its
  // last five characters. So "wcn.conf.old" loads as "wcn.con", and "notes.txt" is passed over.
  put("/dev_dir/wcn.conf.old", tabs("normal COM_W DATA_AT COM /dev/w") + "\n");
  put("/dev_dir/notes.txt", tabs("normal COM_N DATA_AT COM /dev/n") + "\n");
  put("/dev_dir/pc.conf", "\t\tnormal\tCOM AT\tDATA_AT\tVser\t/dev/y\n");
  // A directory gives no device even when its name fits. Of the five fitting names this one and
  // the second modem file drop out, which leaves three.
  testing_support::make_dirs(dir / "/dev_dir/dir.conf");

  CDevMgr devs;
  ASSERT_EQ(devs.load("/dev_dir"), 0);
  EXPECT_EQ(devs.size(), 3u);  // Modem, wcn.con, pc
  // Lookup ignores case as well, which is why two files whose names differ only in case count as
  // one device.
  ASSERT_NE(devs.find("modem"), nullptr);
  // Sorted by name: "Modem.conf" comes before "modem.conf" and wins.
  EXPECT_STREQ(devs.find("MODEM")->find("normal", "COM_A")->path(), "/dev/upper");
  EXPECT_NE(devs.find("wcn.con"), nullptr);
  EXPECT_EQ(devs.find("notes"), nullptr);

  CPort* port = devs.find("pc")->find("normal", "COM AT");
  ASSERT_NE(port, nullptr);
  EXPECT_STREQ(port->name(), "COM AT");
  EXPECT_EQ(port->dataType(), DATA_AT);
  EXPECT_EQ(port->portType(), PORT_VSER);
}

TEST_F(ConfDirTest, ChannelRecordsTakeTheirColumns) {
  // The columns are name, source device and port, destination device and port, action, data type,
  // enable, ap_process and two optional texts. In the first record "f" becomes action 0 and 12
  // becomes enable 1, while ap_process keeps its number, 3.
  put("/chnl/Normal.conf", tabs("diag_cp pc COM_CP_DIAG cp COM_DIAG f DATA_DIAG 12 3 one two") + "\n" +
                               tabs("log_cp cp COM_LOG pc COM_LOG s DATA_LOG abc 2") + "\n" +
                               tabs("bad cp COM_LOG pc COM_LOG B DATA_LOG -1 0") + "\n");
  put("/chnl/normal.conf", tabs("other pc A cp B F DATA_DIAG 1 1") + "\n");
  // The channel manager is given the addresses of these three, so they are declared first and
  // destroyed after it.
  CDevMgr devs;
  CChnlThreadMgr threads;
  CModuleMgr mods("/none");
  CChnlMgr chnls(&threads, &devs, &mods);
  ASSERT_EQ(chnls.load("/chnl"), 0);
  CChnl* set = chnls.find("Normal");
  ASSERT_NE(set, nullptr);
  const auto& recs = set->records();
  ASSERT_EQ(recs.size(), 3u);  // "Normal.conf" sorts first; "normal.conf" is dropped
  EXPECT_STREQ(recs[0]->name, "diag_cp");
  EXPECT_STREQ(recs[0]->dstPortName, "COM_DIAG");
  EXPECT_EQ(recs[0]->act, 0);
  EXPECT_EQ(recs[0]->dataType, DATA_DIAG);
  EXPECT_EQ(recs[0]->enable, 1);
  EXPECT_EQ(recs[0]->ap_process, 3);
  EXPECT_STREQ(recs[0]->text2, "two");
  EXPECT_EQ(recs[1]->act, 1);
  EXPECT_EQ(recs[1]->enable, 0);
  EXPECT_EQ(recs[1]->ap_process, 2);
  // An unknown action does not refuse the record: "B" is stored as 2 and the record stays in the
  // set.
  EXPECT_EQ(recs[2]->act, 2);
  EXPECT_EQ(recs[2]->enable, 0);
}

TEST_F(ConfDirTest, MissingDirectoryFailsToLoad) {
  platform::LogCapture cap;
  CDevMgr devs;
  EXPECT_EQ(devs.load("/nowhere"), -1);
  // The message names the path as the caller gave it, without the temporary root in front.
  EXPECT_TRUE(cap.contains("Open /nowhere error..."));
}

}  // namespace
