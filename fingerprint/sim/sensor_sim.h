// A simulated fingerprint sensor: answers the SPI transfers of the chip
// layer as any of the five chip types, in process (teeos::set_fingerprint_
// device) or behind the fingerprint device socket (the fpsim program).
//
// Transfers of every model are decoded in one place (SensorSim::spi_transfer):
//   - Register exchange {r, v, FF, FF}: reply byte 2 is the register's value;
//     the register then takes v (the status, id, variant and detect-counter
//     registers are read-only); reply byte 3 is the value now held. This
//     serves read, read-back and write alike; a raw register read
//     {r, FF, FF, FF} is such an exchange. An exchange that sends back the
//     value that the exchange just before it read from the same register with
//     byte 1 = 0x00 is that read's read-back.
//   - Commands: byte 0 is 0x80, 0x84, 0x88, 0x8C (modes idle, detect, capture,
//     reset) or 0x90 to 0x9C (secondary-id modes 0 to 3) and byte 1 is 0xFF.
//     A register read sends byte 1 = 0x00, which tells it from a command.
//   - The two-byte command {c, v}; probe A {0xB8, FF, FF, FF} (reply byte 3
//     0x77 after command 0x9C); probe B {0xE0, 0x01, FF, FF} (reply byte 3 0x01
//     after 0x98); the interrupt flag {0x60, 0x00, FF, FF} (an exchange on
//     register 0x60 whose reply byte 3 has bit 3 set while the interrupt is
//     latched).
//   - Longer transfers by their first byte: 0x78 frame read (8-bit models) or
//     block write (Quill); 0x74 Quill frame read; 0x70 block read; 0x04 raw data.
//
// Status register 0 reports 0x00 (not ready) for a settable number of polls
// after 0x88 or 0x8C (sending the command again meanwhile does not restart
// the count), then ready: the model's "capturing" value while
// the sensor captures (0x45 Brine, Wisp, Quill; 0x41 Sorrel types), the other
// ready value (0x41, resp. 0x45) otherwise. The sensor captures after 0x88,
// or once register 16 is written while it is reset.
//
// Frames (8-bit models): row i of a 0x78 transfer begins at byte first_row +
// line * i (Brine 94 + 79i, Wisp 78 + 63i, Sorrel type 100 + 98i, tansy
// 126 + 111i), as many rows as fit the transfer. Which sensor rows come, in
// which order, follows from the read step s of register 56 (s * 8 + 1 on
// Brine, Wisp and tansy; s on the Sorrel type):
//   - s = 2: the even rows 0, 2, ..., of one time slot, then the even rows of
//     the next time slot, and so on, as many whole half frames as the
//     transfer holds. So Brine's n = 2 gives two navigation frames taken one
//     after the other, each of rows 0, 2, ..., 62, and a 1176-byte Wisp read
//     (a 2048-byte transfer) gives rows 0, 2, ..., 46 of one time slot.
//   - s >= 3: rows/s groups interleaved: rows 0, s, 2s, ... first (Brine's
//     n = 16 gives rows 0, 16, 32 and 48 first), then 1, 1 + s, ....
//   - otherwise the rows in order.
// Register 80 = rows/2 - 1 asks for the partial read: three rows whose dummy
// bytes carry the grey (rows 0 and 2) and the temperature byte (row 1).
//
// Quill (0x74): row r at 149 + 141r, 88 samples of 12 bits in 132 bytes;
// sensor row 0 is the dummy row. Which rows come follows from registers 56,
// 80 and 48:
//   - 56 = 2 with 80 = 2 and 48 = 2: two halves of 44 rows taken one after the other
//     (two time slots), half row h being sensor row 2h + 2;
//   - 56 = 2 otherwise: row 0, then rows 2, 4, ..., 88 (45 rows);
//   - otherwise the rows in order, 89 at most; 80 = 1 makes it a
//     calibration read (see sensor_sim_analog.cpp).
// The raw line (0x70, 140 bytes) holds 88 samples from byte 8: with 80 = 44
// the per-column calibration line, otherwise the drive-reference line.
// Reset (0x8C) clears Quill's test-charge register 28.
//
// The scene, the analog front end and the finger layer are the transfer
// functions of sensor_sim_analog.cpp, the one place where they are written
// down; AnalogParams below lists their constants and what they imply.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <tee/fingerprint_device.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fingerprint/synthetic/synthetic_finger.h"

namespace fpsim {

enum class Model { brine, wisp, sorrel, tansy, quill };

const char* model_name(Model m);
bool parse_model(const std::string& name, Model* out);

// What sets the models apart on the wire.
struct ModelInfo {
  Model model;
  uint8_t product_id;
  int rows;             // frame rows (Quill: with its dummy row)
  int cols;             // pixel columns (8-bit models: the dummy column not counted)
  int first_row;        // transfer byte where row 0 begins
  int line;             // transfer bytes from one row to the next
  uint8_t capturing;    // status while capturing
  uint8_t level_reg;    // capture level
  uint8_t refctrl_reg;  // reference control
  uint8_t grey_reg;     // dummy reference; grey search value of the partial read
  std::vector<uint8_t> counter_regs;  // detect counter, read-only (Quill: low, high)
  bool step_is_raw;     // register 56 holds the step itself (Sorrel type)
  bool twelve_bit;      // Quill
  int stride() const { return twelve_bit ? cols : cols + 1; }
  int frame_bytes() const { return rows * stride(); }
};
const ModelInfo& model_info(Model m);
// The synthetic fingers' grid of a model (both Sorrel types share one).
const fpsynth::Grid& synthetic_grid(Model m);

// Constants of the transfer functions (8-bit models). With the defaults, at
// capture level 128 and temperature byte 100:
//   - the background grey is knee_grey + (knee - refctrl) / 2 up to the knee
//     and falls by 16 a step above it, so the darkness test (at most 64 of
//     4096 pixels below 40) passes up to the knee and fails above it: the
//     reference-control calibration ends at refctrl 184 (kDocumentedRefctrl)
//     with a frame mean of 60;
//   - the dummy grey of a dummy reference v is dummy_grey_at_0 - v, but not
//     below dummy_grey_floor, so it meets that mean at refdmy 100
//     (kDocumentedRefdmy); grey at 0 is 160, from 120 up it is 40.
struct AnalogParams {
  int knee = 184;
  int knee_grey = 60;
  int dummy_grey_at_0 = 160;
  int dummy_grey_floor = 40;
  int pattern = 6;            // fixed pattern, +-
  int noise = 2;              // temporal noise, +-
  int temperature_step = 8;   // temperature bytes per grey step of the whole frame
  // The finger layer, tuned for the texture check (sensor_sim_analog.cpp).
  int finger_valley = 40;     // physical rise under a valley at full contact
  int finger_ridge = 110;     // under a ridge top at full contact
  int finger_count_rise = 60; // detect counter rise under a finger
  int hot_pixel = 400;        // physical value of a saturated test-frame pixel
  // The Sorrel type's front end, shaped for its levels up to 255
  // (sensor_sim_analog.cpp): the finger-free pixel at its working level and
  // at level 255, the warm pixels of its test rows, and a finger that lifts
  // a pixel by a large step with a small ridge modulation on top.
  int sorrel_work_level = 226;
  int sorrel_black = 5;
  int sorrel_bright = 50;
  int sorrel_warm = 247;
  int sorrel_finger_step = 227;
  int sorrel_finger_ridge = 20;

  // Quill (sensor_sim_analog.cpp), in 12-bit sample units.
  int quill_base = 204;              // calibration-read level at drive select 0
  int quill_select_gain = 16;        // per drive-select step
  int quill_dummy_base = 150;        // the dummy row over half the level
  int quill_dummy_profile = 24;      // the dummy row's own fixed pattern, +-
  int quill_dummy_tilt = 32;         // temperature steps per unit of the dummy row's tilt
  int quill_line_top = 1023;         // drive-reference line mean at register 24 = 0
  int quill_line_slope = 2;          // its fall per step of register 24
  int quill_line_level = 500;        // a calibration-line sample that is on
  int quill_count_select = 80;       // drive select at which the counter reads detect_count
  int quill_count_slope = 4;         // counter change per drive-select step
  int quill_finger_scale = 3;        // 12-bit finger rise per unit of the 8-bit finger layer
  // Per-column calibration thresholds (88 entries); empty: the documented
  // ones, quill_cali_threshold().
  std::vector<int> quill_cali_thresholds;
};
constexpr int kDocumentedRefctrl = 184;
constexpr int kDocumentedRefdmy = 100;
// Quill with the defaults at register 40 = 47: the largest drive select whose
// calibration read stays below the ceiling.
constexpr int kQuillRefDrvSel = 34;
// The calibration byte from which column j's raw-line sample is on.
int quill_cali_threshold(const AnalogParams& params, int column);

enum class Interrupt { normal, silent, stuck };

struct Faults {
  bool never_ready = false;          // status never ready
  int readback_register = -1;        // read-back mismatch on this register (256: all)
  bool silent_sid = false;           // secondary-id probes unanswered
  int dead_pixels = 0;               // this many pixels read 0 (a fixed scatter)
  std::set<int> dead_dummy_rows;     // dummy bytes of these rows read 0
  int temperature_byte = -1;         // the temperature byte, also outside 30..200
  int saturated_test_pixels = 0;     // hot pixels in the first rows of step-16 frames
  Interrupt interrupt = Interrupt::normal;
  int stuck_detect_count = -1;       // the detect counter reads this whatever happens
  // Quill: frame samples (index row * 88 + column, row 0 the dummy row) that
  // read this value (clipped to the converter's range) and take no charge;
  // a value at or above the ceiling reads as saturated.
  std::map<int, int> stuck_samples;
  std::set<int> pattern_errors;      // Quill: test-pattern samples that read one less
  // The first N reset commands (0x8C) after the faults are set reach ready,
  // later mode changes never do; -1: no limit.
  int reset_limit = -1;
};

// One decoded transaction.
struct SpiEvent {
  enum Kind {
    exchange,
    command,
    two_byte,
    probe_a,
    probe_b,
    irq_flag,
    frame_read,
    partial_read,
    raw_data,
    block_read,
    block_write,
    unknown,
  };
  Kind kind = unknown;
  uint8_t code = 0;     // register or command byte
  uint8_t value = 0;    // byte 1 sent
  uint8_t before = 0;   // exchange: reply byte 2
  uint8_t after = 0;    // exchange, probes, flag: reply byte 3
  bool readback = false;
  uint32_t length = 0;  // bytes transferred
  int rows = 0;         // frame reads: rows delivered
  int step = 0;         // frame reads: read step

  std::string text() const;
};

// The register view of a trace: a read is an exchange with byte 1 = 0x00
// and its read-back; every other exchange is a write.
struct RegisterOp {
  bool write;
  uint8_t reg;
  uint8_t value;
  bool operator==(const RegisterOp& o) const { return write == o.write && reg == o.reg && value == o.value; }
};
std::vector<RegisterOp> register_ops(const std::vector<SpiEvent>& trace);
std::vector<std::pair<uint8_t, uint8_t>> register_writes(const std::vector<SpiEvent>& trace);

class SensorSim : public teeos::FingerprintDevice {
 public:
  explicit SensorSim(Model model = Model::brine);

  // Power-on of a model: registers, mode and status cleared, the finger
  // lifted; settings, faults and the trace stay.
  void set_model(Model model);
  // Power-on with every setting and fault as at start, no finger, and the
  // trace, reports and time slots cleared.
  void restore_defaults();
  Model model() const;

  // Settings.
  void set_temperature(int t);     // clamped to 30..200; 100 at start
  void set_ready_after(int polls); // not-ready polls after 0x88 or 0x8C; 0 at start
  void set_detect_count(int count);  // detect counter without a finger; 30 at start
  void set_variant(uint8_t value); // register 0x90; 0x00 at start
  void set_product_id(int id);     // register 4 of a chip of another kind; -1: the model's
  void set_analog(const AnalogParams& params);
  AnalogParams analog() const;
  void set_faults(const Faults& faults);
  Faults faults() const;

  // The finger layer: an image (what the sensor shows of the finger, 0..255)
  // and its contact mask (share of the pixel under skin, 0..255), each
  // rows x cols of the model's pixel array (Quill: 88 x 88). False when the
  // sizes do not fit.
  bool place_finger(const std::vector<uint8_t>& image, const std::vector<uint8_t>& contact);
  // A synthetic touch as the finger layer: its ridge level as the image and
  // its contact area as the mask (Quill: without the dummy row). False when
  // the impression was made for another grid than the model's.
  bool place_impression(const fpsynth::Impression& impression);
  // A swipe: touch `params` of `master` moves by (step_x, step_y) samples
  // (columns, rows) per frame read. The k-th frame read since the start
  // (k = 0, 1, ...) shows the touch moved by k steps; a read that takes h
  // half frames at successive times (Brine's n = 2) shows its half j at
  // k + j / h steps. After `reads` frame reads the finger lifts (0: it stays
  // on). Lifting the finger or placing another ends the swipe.
  void start_swipe(std::shared_ptr<const fpsynth::Master> master, const fpsynth::ImpressionParams& params,
                   double step_x, double step_y, int reads = 0);
  bool swiping() const;
  void lift_finger();
  bool finger_present() const;

  // Observation.
  std::vector<SpiEvent> trace() const;
  void clear_trace();
  uint8_t register_value(uint8_t reg) const;
  // The rows the last frame read delivered, in transfer order (stride bytes each).
  std::vector<uint8_t> last_rows() const;
  // The frame of a time slot at the present registers: rows x stride bytes
  // (Quill: samples, 2 bytes each, little-endian).
  std::vector<uint8_t> render_frame(uint32_t slot) const;
  // The time slot the next frame read starts at.
  uint32_t next_slot() const;
  // The last record of device request 1, 3, 5 or 7; empty when none came.
  std::vector<uint8_t> last_report(uint32_t request) const;
  // Each decoded transaction and report, as a line, as it happens.
  void set_log(std::function<void(const std::string&)> log);

  // The device.
  int spi_transfer(const teeos::fp_spi_transfer& record) override;
  int report(uint32_t request, const uint8_t* record, size_t size) override;

 private:
  enum class Mode { idle, detect, capture, reset };

  void power_on();
  void emit(const SpiEvent& e);
  uint8_t read_only_value(uint8_t reg, bool* read_only) const;
  void exchange4(const uint8_t* tx, uint8_t* rx);
  void on_command(uint8_t command);
  void frame_read(const uint8_t* tx, uint8_t* rx, uint32_t length);
  void quill_frame_read(uint8_t* rx, uint32_t length);
  int read_step() const;
  int detect_count() const;
  void latch_interrupt();
  // The swipe's finger layer at `steps` steps, and the end of one frame read.
  void swipe_to(double steps);
  void swipe_read_done();
  bool set_finger_layer(const fpsynth::Impression& impression);

  // Transfer functions (sensor_sim_analog.cpp).
  void make_scene();
  std::vector<uint8_t> render8(uint32_t slot, bool test_frame) const;
  // The 89 x 88 samples of a Quill read at the present registers.
  std::vector<int> render12(uint32_t slot) const;
  std::vector<int> quill_raw_line() const;
  void partial_rows(uint32_t slot, std::vector<uint8_t>* rows) const;
  int background_grey(int refctrl) const;
  int dummy_grey(int refdmy) const;
  // The Sorrel type: its level's offset, its response to the reference
  // control, and its dummy grey from register 32 (four times the value).
  int sorrel_offset(int level) const;
  int sorrel_background(int refctrl) const;
  int sorrel_dummy_grey(int register32) const;
  bool sorrel_warm_pixel(int row, int col) const;
  int temperature_byte() const;

  mutable std::mutex mutex_;
  Model model_;
  const ModelInfo* info_;
  AnalogParams analog_;
  Faults faults_;
  int temperature_ = 100;
  int ready_after_ = 0;
  int detect_count_ = 30;
  uint8_t variant_ = 0x00;
  int product_id_ = -1;

  uint8_t regs_[256] = {};
  Mode mode_ = Mode::idle;
  int not_ready_polls_ = 0;
  bool settling_ = false;  // a mode change waits for its ready status
  uint8_t status_latch_ = 0;
  int sid_mode_ = -1;
  bool interrupt_latched_ = false;
  int pending_read_reg_ = -1;  // the register of the last exchange with byte 1 = 0x00
  uint8_t pending_read_value_ = 0;
  uint32_t slot_ = 0;
  std::vector<uint8_t> cali_data_;
  int resets_ = 0;  // reset commands since the faults were set

  // The scene: zero-sum fixed patterns and the dead-pixel scatter order.
  std::vector<int> pattern_;        // rows x cols
  std::vector<int> dummy_pattern_;  // rows (Quill: columns of the dummy row)
  std::vector<int> line_pattern_;   // Quill: the drive-reference line's pattern
  std::vector<int> scatter_;        // pixel indices in dead-pixel order
  std::vector<uint8_t> finger_image_;
  std::vector<uint8_t> finger_contact_;
  struct Swipe {
    std::shared_ptr<const fpsynth::Master> master;
    fpsynth::ImpressionParams params;
    double step_x;
    double step_y;
    int reads;  // frame reads until the finger lifts; 0: never
    int done;   // frame reads so far
  };
  std::optional<Swipe> swipe_;

  std::vector<uint8_t> last_rows_;
  std::vector<SpiEvent> trace_;
  std::map<uint32_t, std::vector<uint8_t>> reports_;
  std::function<void(const std::string&)> log_;
};

}  // namespace fpsim
