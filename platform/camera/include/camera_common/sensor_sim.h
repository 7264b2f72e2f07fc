// Test interface of the simulated camera sensor device (same process).
//
// Board file (text, '#' comments, numbers with C prefixes):
//   chip SLOT ADDR [REG=VALUE]...   a sensor at a 7-bit address
//   otp SLOT ADDR FILE              an OTP memory holding FILE's bytes
//   fail NR [COUNT]                 command NR fails with EIO (always by default)
//   fail write [COUNT] / fail open COUNT
// A line of any other form (a word that is not a number, a slot above 5, an
// address above 0x7f, a register above 0xffff or a value above 0xff, an OTP
// FILE that cannot be read or is over 64 KiB) is logged as a warning with the
// tag "sensor_sim", naming the file and the line; its well-formed words are
// still taken. A board file over 1 MiB is named in the log and holds nothing.
// Six slots, each an I2C bus with its supplies, clock, reset and power-down
// lines. A chip answers only while its slot is powered: AVDD, DVDD, IOVDD and
// the master clock above 0, power-down at 0, and reset brought to 1 after
// all of those (a reset raised earlier leaves the chip unanswering until it
// is lowered and raised again). A reset pulse (nr 5) at level L ends at the
// other level.
// Every command is appended as one line to sim/tulk_sensor.log under the
// device root: "SLOT NR 0xCOMMAND RESULT key=value...".
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sensor_sim {

struct Command {
  int slot = -1;
  unsigned nr = 0;  // "write" commands carry nr 256
  unsigned long value = 0;
  long result = 0;
  std::map<std::string, std::string> fields;
  unsigned long num(const std::string& key) const;  // decimal field
};

constexpr unsigned kWriteNr = 256;

// The board file of the current device root ("/dev/tulk_sensor").
std::string board_path();
// Writes the board file and loads it. With descriptors open the slots' lines
// keep their state and only chips and faults change; otherwise everything
// starts afresh, as at the first open of a board.
bool write_board(const std::string& text);
// Clears the counters and empties the transcript.
void reset();
std::vector<Command> transcript();
int open_descriptors();
int open_attempts();
int pauses();
void skip_pauses(bool skip);

}  // namespace sensor_sim
