// Configuration files of the PC link daemon: the line reader EngConf, the
// type words of device and channel files, and CBase, the base of every
// configuration object, which gives it a log prefix.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

enum PORT_TYPE {
  PORT_VSER = 0,
  PORT_GSER = 1,
  PORT_SOCK = 2,
  PORT_COM = 3,
  PORT_CHR = 4,
  PORT_INTERFACE = 5,
  PORT_LOOP = 6,
  PORT_UNKNOWN = 7,
};

enum DATA_TYPE {
  DATA_AT = 0,
  DATA_LOG = 1,
  DATA_DIAG = 2,
  DATA_WCN_AT = 3,
  DATA_WCN_DIAG = 4,
  DATA_AGDSP_LOG = 5,
  DATA_AGDSP_PCM = 6,
  DATA_AGDSP_MEM = 7,
  DATA_AGDSP_MIX = 8,
  DATA_TYPE_UNKNOWN = 9,
};

// Channel act: both directions, source to destination only, or invalid.
enum { CHNL_ACT_F = 0, CHNL_ACT_S = 1, CHNL_ACT_INVALID = 2 };

// Limits of the texts of the two file formats (characters, without the zero).
constexpr size_t kDevNameMax = 31;
constexpr size_t kChnlSetNameMax = 63;
constexpr size_t kBootModeMax = 63;
constexpr size_t kPortNameMax = 31;
constexpr size_t kPortPathMax = 63;
constexpr size_t kFreeTextMax = 127;
constexpr size_t kChnlNameMax = 127;
constexpr size_t kConfLineMax = 1023;
// A configuration is a few dozen lines: a file longer than this is no
// configuration (a name linked to an endless device), and is read no further.
constexpr size_t kConfFileMax = 1024 * 1024;

// One channel line.
struct ST_CHNL_PROP {
  char name[128];
  char srcDevName[32];
  char srcPortName[32];
  char dstDevName[32];
  char dstPortName[32];
  int act;
  int dataType;
  int enable;
  int ap_process;
  char text1[128];
  char text2[128];
};

class CBase {
 public:
  virtual ~CBase() = default;
  virtual const char* TAG() const = 0;
  // Each formats its message into at most 1023 characters and logs
  // "<prefix> <message>" at the log sink's level of the same name.
  virtual void error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  virtual void info(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  virtual void warn(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  virtual void debug(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  static int str2PortType(const char* word);
  static const char* PortType2str(int type);
  static int str2DataType(const char* word);
  static const char* DataType2str(int type);
  static int str2act(const char* word);
  static const char* act2str(int act);
  static int str2enable(const char* word);
};

// Reads a device (type 0) or channel (type 1) file into lines of columns.
class EngConf {
 public:
  enum { kDeviceFile = 0, kChannelFile = 1 };
  using Line = std::vector<std::string>;

  // 0, or -1 for a bad type, a missing path or a file that cannot be read.
  int parse(int type, const char* path);
  int parse_config_file(const char* path);
  // The columns of one line; empty when the line is dropped.
  static Line parse_line(const char* line, size_t length);

  const std::vector<Line>& lines() const { return m_lines; }

 private:
  // A line too short for its format or with a text over its limit is refused.
  bool acceptable(const Line& cols, const char* path, int lineno) const;

  int m_type = -1;
  std::vector<Line> m_lines;
};

// Copies at most max characters of src into dst (max + 1 bytes), always terminated.
void copy_text(char* dst, size_t max, const char* src);
