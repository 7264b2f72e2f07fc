// The line commands of the fpsim program, and a client for them.
//
// A client connects to the stream socket ${DEVICE_SOCKET_PREFIX}fpsim and
// sends one command per line. Each command is answered by zero or more data
// lines and then one status line, "OK" or "ERROR <reason>".
//
//   model brine|wisp|sorrel|tansy|quill   power on as that chip type
//   place IMAGE.pgm [MASK.pgm]            finger layer from binary PGM files of
//                                         the pixel array (no mask: full contact),
//                                         4096 x 4096 at most, any maximum value
//                                         scaled to 8 bits; a FIFO is refused.
//                                         A name in double quotes may hold blanks
//                                         ("my finger.pgm"; \" and \\ in it)
//   finger F I [full]                     touch I of synthetic finger F (fp_synth's
//                                         numbering), full: the whole sensor under skin
//   swipe F I DX DY [READS]               that touch moving DX, DY samples (columns,
//                                         rows) per frame read; it lifts after READS
//                                         frame reads (0 or none: it stays)
//   lift                                  take the finger away
//   temperature T                         temperature byte, 30..200
//   noise N                               temporal noise of every frame, +-N
//                                         (0..50; 2 at start); 0 makes each
//                                         capture of a touch the same frame
//   ready-after N                         not-ready status polls after 0x88/0x8C
//   detect-count N                        detect counter without a finger
//   variant BYTE                          register 0x90
//   fault never-ready | silent-sid | readback REG|all | dead-pixels N |
//         dead-dummy-rows R[,R...] | temperature-byte B | saturated-test N |
//         interrupt silent|stuck|normal | stuck-count N (the detect counter) |
//         samples VALUE FIRST COUNT (Quill frame samples that read VALUE) |
//         pattern-errors I[,I...] (Quill test-pattern samples one off) |
//         reset-limit N (later reset commands never get ready) | clear
//   trace [clear]                         one line per decoded transaction
//   report 1|3|5|7                        the last record of that device request
//   help
#pragma once

#include <string>
#include <vector>

#include "fingerprint/sim/sensor_sim.h"

namespace fpsim {

constexpr char kControlSocket[] = "fpsim";

// Runs one command line on the simulator; the data lines go to *lines.
// True for OK, false with *error set.
bool run_command(SensorSim& sim, const std::string& line, std::vector<std::string>* lines, std::string* error);

// Reads a binary PGM ("P5") image of 4096 x 4096 at most and of any maximum
// value from 1 to 65535 (above 255 a sample takes two bytes, the most
// significant first), scaled to 8 bits; never more bytes than such an image
// has, and never from a FIFO or a socket (it would wait); false with *error
// set.
bool read_pgm(const std::string& path, int* rows, int* cols, std::vector<uint8_t>* pixels, std::string* error);

// Sends all of data on a stream socket; false when the peer is gone.
bool send_all(int fd, const std::string& data);

// How long a command's answer is waited for, as the service's port waits
// for a reply: a stopped fpsim still takes connections, and says nothing.
constexpr int kAnswerWithinMs = 10000;

// One command over the control socket, answered within answer_within_ms
// (connection, command and reply). True for "OK"; the data lines go to
// *lines, the reason of an "ERROR" (or of a failed connection, or of an
// answer that did not come in time) to *error. While nothing serves the
// socket it tries again for up to wait_ms, so a client started with fpsim
// finds it.
bool control(const std::string& line, std::vector<std::string>* lines = nullptr, std::string* error = nullptr,
             int wait_ms = 0, int answer_within_ms = kAnswerWithinMs);

}  // namespace fpsim
