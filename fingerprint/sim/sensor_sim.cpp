// The simulated sensor's transfer decoder, register file, modes and trace.
#include "fingerprint/sim/sensor_sim.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "fingerprint/chip/fp_chip.h"

namespace fpsim {

namespace {

// Plays the sensor's side of SPI: spi_transfer takes a transfer, picks a handler by length and
// first byte, and the handler updates registers and mode, fills the receive bytes and records an
// SpiEvent through emit. Commands set the mode that later status polls report, while frame reads
// render the current finger layer for a time slot and then advance both the slot and a running
// swipe. The public calls that change the finger, faults or settings share that state with the
// transfers, so they take the one mutex; the private helpers take no lock and rely on their caller
// holding it.
constexpr uint8_t kRegStatus = 0;
constexpr uint8_t kRegProductId = 4;
constexpr uint8_t kRegControl = 16;
constexpr uint8_t kRegVariant = 0x90;
constexpr uint8_t kRegInterrupt = 0x60;
constexpr uint8_t kRegParamN = 64;
constexpr uint8_t kRegParamHigh = 72;  // Quill: bits 11..8 of paraN in the high nibble
constexpr uint8_t kRegTestCharge = 28;
constexpr uint8_t kRegReadFirst = 48;
constexpr uint8_t kRegReadMode = 56;
constexpr uint8_t kRegReadRows = 80;
constexpr uint8_t kNotReady = 0x00;
constexpr uint8_t kInterruptBit = 0x08;
// One past the highest register address, so it can never equal a real register and can stand for
// all of them in the read-back fault.
constexpr int kAllRegisters = 256;

// Indexed by the numeric value of Model, so the entries must stay in the order of that enum.
const ModelInfo kModels[] = {
    {Model::brine, FP_PRODUCT_ID_BRINE, 64, 64, 94, 79, 0x45, 36, 28, 32, {72}, false, false},
    {Model::wisp, FP_PRODUCT_ID_WISP, 48, 48, 78, 63, 0x45, 36, 32, 28, {72}, false, false},
    {Model::sorrel, FP_PRODUCT_ID_SORREL, 112, 96, 100, 98, 0x41, 40, 28, 32, {76}, true, false},
    {Model::tansy, FP_PRODUCT_ID_TANSY, 112, 96, 126, 111, 0x41, 36, 28, 32, {72}, false, false},
    {Model::quill, FP_PRODUCT_ID_QUILL, 89, 88, 149, 141, 0x45, 40, 20, 24, {88, 92}, false, true},
};

// Same order as Model, because model_name indexes by the enum value and parse_model casts the
// index back. Its loop bound of 5 must follow any added name.
const char* const kModelNames[] = {"brine", "wisp", "sorrel", "tansy", "quill"};

// Only meaningful together with a second byte of 0xFF; with another second byte these values
// address ordinary registers.
bool is_command(uint8_t b) {
  switch (b) {
    case 0x80:
    case 0x84:
    case 0x88:
    case 0x8C:
    case 0x90:
    case 0x94:
    case 0x98:
    case 0x9C:
      return true;
    default:
      return false;
  }
}

// Two 12-bit samples in three bytes: b0 = high 8 bits of the first, b1 =
// high 8 bits of the second, b2 = their low nibbles.
void pack12(const int* samples, int count, uint8_t* out) {
  // Samples go in pairs, so an odd last one is dropped. For example 0xABC and 0x123 become 0xAB,
  // 0x12, 0xC3.
  for (int i = 0; i + 1 < count; i += 2) {
    int a = std::clamp(samples[i], 0, 4095);
    int b = std::clamp(samples[i + 1], 0, 4095);
    out[0] = static_cast<uint8_t>(a >> 4);
    out[1] = static_cast<uint8_t>(b >> 4);
    out[2] = static_cast<uint8_t>((a & 0x0F) << 4 | (b & 0x0F));
    out += 3;
  }
}

}  // namespace

const char* model_name(Model m) { return kModelNames[static_cast<int>(m)]; }

// The match is exact, case included. On failure *out keeps its value, and out may be null when
// only the check is wanted.
bool parse_model(const std::string& name, Model* out) {
  for (int i = 0; i < 5; ++i) {
    if (name == kModelNames[i]) {
      if (out) *out = static_cast<Model>(i);
      return true;
    }
  }
  return false;
}

const ModelInfo& model_info(Model m) { return kModels[static_cast<int>(m)]; }

const fpsynth::Grid& synthetic_grid(Model m) {
  // Tansy borrows Sorrel's grid; the model table gives both 112 by 96 pixels.
  static const char* const kGrids[] = {"brine", "wisp", "sorrel", "sorrel", "quill"};
  return *fpsynth::grid_for_model(kGrids[static_cast<int>(m)]);
}

std::string SpiEvent::text() const {
  char buf[160];
  switch (kind) {
    case exchange:
      snprintf(buf, sizeof(buf), "exchange reg=%u sent=0x%02x was=0x%02x now=0x%02x%s", code, value, before, after,
               readback ? " read-back" : "");
      break;
    case command:
      snprintf(buf, sizeof(buf), "command 0x%02x", code);
      break;
    case two_byte:
      snprintf(buf, sizeof(buf), "command2 0x%02x 0x%02x", code, value);
      break;
    case probe_a:
      snprintf(buf, sizeof(buf), "probe A -> 0x%02x", after);
      break;
    case probe_b:
      snprintf(buf, sizeof(buf), "probe B -> 0x%02x", after);
      break;
    case irq_flag:
      snprintf(buf, sizeof(buf), "interrupt flag -> 0x%02x", after);
      break;
    case frame_read:
      snprintf(buf, sizeof(buf), "frame 0x%02x length=%u rows=%d step=%d", code, length, rows, step);
      break;
    case partial_read:
      snprintf(buf, sizeof(buf), "partial 0x%02x length=%u rows=%d", code, length, rows);
      break;
    case raw_data:
      snprintf(buf, sizeof(buf), "raw data 0x%02x length=%u", code, length);
      break;
    case block_read:
      snprintf(buf, sizeof(buf), "block read 0x%02x length=%u", code, length);
      break;
    case block_write:
      snprintf(buf, sizeof(buf), "block write 0x%02x length=%u", code, length);
      break;
    case unknown:
      snprintf(buf, sizeof(buf), "unknown 0x%02x length=%u", code, length);
      break;
  }
  return buf;
}

// Undoes the two-exchange form of a register read. Every exchange writes, so a read shows up as a
// write of 0x00 followed at once by a write of the old value. For register 16 holding 0x21, "sent
// 0x00 was 0x21" and then "sent 0x21 read-back" become one read of 0x21.
std::vector<RegisterOp> register_ops(const std::vector<SpiEvent>& trace) {
  std::vector<RegisterOp> ops;
  for (size_t i = 0; i < trace.size(); ++i) {
    const SpiEvent& e = trace[i];
    if (e.kind != SpiEvent::exchange && e.kind != SpiEvent::irq_flag) continue;
    // The write-back half was already counted with the exchange before it.
    if (e.readback) continue;
    // Without the matching read-back in the very next event, a 0x00 exchange counts as a real
    // write of zero. A lone look at the interrupt flag is dropped, being neither a read nor a
    // write.
    bool read = e.value == 0x00 && i + 1 < trace.size() && trace[i + 1].readback && trace[i + 1].code == e.code;
    if (read) {
      ops.push_back({false, e.code, e.before});
    } else if (e.kind == SpiEvent::exchange) {
      ops.push_back({true, e.code, e.value});
    }
  }
  return ops;
}

std::vector<std::pair<uint8_t, uint8_t>> register_writes(const std::vector<SpiEvent>& trace) {
  std::vector<std::pair<uint8_t, uint8_t>> writes;
  for (const RegisterOp& op : register_ops(trace)) {
    if (op.write) writes.emplace_back(op.reg, op.value);
  }
  return writes;
}

SensorSim::SensorSim(Model model) : model_(model), info_(&model_info(model)) {
  power_on();
  make_scene();
}

// Needs info_ set for the current model, since the idle status is derived from it. Faults,
// settings, trace and the time slot survive a power-on.
void SensorSim::power_on() {
  memset(regs_, 0, sizeof(regs_));
  mode_ = Mode::idle;
  not_ready_polls_ = 0;
  settling_ = false;
  // The idle status differs from the capturing one in bit 2 only: a capturing value of 0x45 gives
  // 0x41 when idle, and 0x41 gives 0x45.
  status_latch_ = static_cast<uint8_t>(info_->capturing ^ 0x04);
  sid_mode_ = -1;
  interrupt_latched_ = false;
  pending_read_reg_ = -1;
  cali_data_.assign(88, 0);
  last_rows_.clear();
}

void SensorSim::set_model(Model model) {
  std::lock_guard<std::mutex> lock(mutex_);
  model_ = model;
  info_ = &model_info(model);
  // The finger layer is sized for the old model's pixel array, so it must go before anything is
  // rendered with the new dimensions.
  finger_image_.clear();
  finger_contact_.clear();
  swipe_.reset();
  power_on();
  make_scene();
}

void SensorSim::restore_defaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  analog_ = AnalogParams{};
  faults_ = Faults{};
  temperature_ = 100;
  ready_after_ = 0;
  detect_count_ = 30;
  variant_ = 0x00;
  product_id_ = -1;
  slot_ = 0;
  finger_image_.clear();
  finger_contact_.clear();
  swipe_.reset();
  trace_.clear();
  reports_.clear();
  power_on();
  make_scene();
}

Model SensorSim::model() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return model_;
}

void SensorSim::set_temperature(int t) {
  std::lock_guard<std::mutex> lock(mutex_);
  temperature_ = std::clamp(t, 30, 200);
}

void SensorSim::set_ready_after(int polls) {
  std::lock_guard<std::mutex> lock(mutex_);
  ready_after_ = std::max(polls, 0);
}

void SensorSim::set_detect_count(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  detect_count_ = std::max(count, 0);
}

void SensorSim::set_variant(uint8_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  variant_ = value;
}

void SensorSim::set_product_id(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A negative id returns to the model's own product id; otherwise only the low byte counts.
  product_id_ = id < 0 ? -1 : (id & 0xFF);
}

void SensorSim::set_analog(const AnalogParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  analog_ = params;
  make_scene();
}

AnalogParams SensorSim::analog() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return analog_;
}

void SensorSim::set_faults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
  // Restarts the count, so reset_limit applies to resets sent from now on. With a limit of 2, two
  // resets get ready and the third does not.
  resets_ = 0;
}

Faults SensorSim::faults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

bool SensorSim::place_finger(const std::vector<uint8_t>& image, const std::vector<uint8_t>& contact) {
  std::lock_guard<std::mutex> lock(mutex_);
  // On a 12-bit sensor the image has one row less than the sensor: Quill's 89 rows take an 88-row
  // image.
  int image_rows = info_->twelve_bit ? info_->rows - 1 : info_->rows;
  size_t pixels = static_cast<size_t>(image_rows) * info_->cols;
  // Checked before anything changes, so a wrong size leaves the earlier finger or swipe in place.
  if (image.size() != pixels || contact.size() != pixels) return false;
  swipe_.reset();
  finger_image_ = image;
  finger_contact_ = contact;
  // The interrupt is otherwise evaluated only when the detect command arrives, so a finger that
  // lands while the sensor already waits has to latch it here.
  if (mode_ == Mode::detect) latch_interrupt();
  return true;
}

// Leaves swipe_ alone, because swipe_to calls it for every position of a running swipe. Rows
// before first_image_row are cut off, so the stored layer covers image rows only.
bool SensorSim::set_finger_layer(const fpsynth::Impression& im) {
  const fpsynth::Grid& grid = synthetic_grid(model_);
  if (im.rows != grid.rows || im.cols != grid.cols || im.first_image_row != grid.first_image_row) return false;
  const size_t skip = static_cast<size_t>(im.first_image_row) * im.cols;
  finger_image_.assign(im.level.begin() + skip, im.level.end());
  finger_contact_.assign(im.contact.begin() + skip, im.contact.end());
  return true;
}

bool SensorSim::place_impression(const fpsynth::Impression& impression) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!set_finger_layer(impression)) return false;
  swipe_.reset();
  if (mode_ == Mode::detect) latch_interrupt();
  return true;
}

void SensorSim::start_swipe(std::shared_ptr<const fpsynth::Master> master, const fpsynth::ImpressionParams& params,
                            double step_x, double step_y, int reads) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A negative read count becomes 0, which swipe_read_done takes as a finger that never lifts by
  // itself.
  swipe_ = Swipe{std::move(master), params, step_x, step_y, std::max(reads, 0), 0};
  swipe_to(0.0);
  if (mode_ == Mode::detect) latch_interrupt();
}

bool SensorSim::swiping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return swipe_.has_value();
}

// The shift is worked out from the starting parameters each time, so no rounding builds up over
// many reads. Fractions are allowed: the second of two half frames sits at done + 0.5.
void SensorSim::swipe_to(double steps) {
  if (!swipe_) return;
  fpsynth::ImpressionParams p = swipe_->params;
  p.shift_x += swipe_->step_x * steps;
  p.shift_y += swipe_->step_y * steps;
  set_finger_layer(fpsynth::render_impression(*swipe_->master, p, synthetic_grid(model_)));
}

// Must run after the frame is rendered, since it moves or removes the finger. With reads at 3, the
// third call clears the layer and later frames see no finger.
void SensorSim::swipe_read_done() {
  if (!swipe_) return;
  ++swipe_->done;
  if (swipe_->reads > 0 && swipe_->done >= swipe_->reads) {
    swipe_.reset();
    finger_image_.clear();
    finger_contact_.clear();
    return;
  }
  swipe_to(swipe_->done);
}

// An interrupt already latched stays latched; the next detect command evaluates it again, and a
// reset or power-on clears it.
void SensorSim::lift_finger() {
  std::lock_guard<std::mutex> lock(mutex_);
  swipe_.reset();
  finger_image_.clear();
  finger_contact_.clear();
}

bool SensorSim::finger_present() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !finger_image_.empty();
}

std::vector<SpiEvent> SensorSim::trace() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trace_;
}

void SensorSim::clear_trace() {
  std::lock_guard<std::mutex> lock(mutex_);
  trace_.clear();
}

// Looks without the side effects of a transfer: nothing is written, traced or counted as a status
// poll, and the read-back fault is not applied.
uint8_t SensorSim::register_value(uint8_t reg) const {
  std::lock_guard<std::mutex> lock(mutex_);
  bool read_only = false;
  uint8_t v = read_only_value(reg, &read_only);
  return read_only ? v : regs_[reg];
}

std::vector<uint8_t> SensorSim::last_rows() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_rows_;
}

// Renders any slot without advancing slot_ or a swipe. Samples of 12 bits come as two bytes, low
// byte first: 0xABC gives 0xBC, 0x0A.
std::vector<uint8_t> SensorSim::render_frame(uint32_t slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!info_->twelve_bit) return render8(slot, false);
  std::vector<int> samples = render12(slot);
  std::vector<uint8_t> bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(samples[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(samples[i] >> 8);
  }
  return bytes;
}

uint32_t SensorSim::next_slot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slot_;
}

std::vector<uint8_t> SensorSim::last_report(uint32_t request) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = reports_.find(request);
  return it == reports_.end() ? std::vector<uint8_t>() : it->second;
}

void SensorSim::set_log(std::function<void(const std::string&)> log) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_ = std::move(log);
}

// The log callback runs with the mutex held, so it must not call the simulator's locking methods;
// that would deadlock.
void SensorSim::emit(const SpiEvent& e) {
  trace_.push_back(e);
  if (log_) log_(e.text());
}

int SensorSim::report(uint32_t request, const uint8_t* record, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keeps a copy of the newest record per request number, replacing the previous one.
  reports_[request].assign(record, record + size);
  if (log_) {
    std::string line = "report " + std::to_string(request) + ":";
    // Room for a blank, two hex digits and the terminating null.
    char hex[4];
    for (size_t i = 0; i < size; ++i) {
      snprintf(hex, sizeof(hex), " %02x", record[i]);
      line += hex;
    }
    log_(line);
  }
  return 0;
}

// Covers the registers whose value is computed or fixed rather than stored. *read_only tells a
// genuine 0 from "not one of these", in which case the caller uses regs_.
uint8_t SensorSim::read_only_value(uint8_t reg, bool* read_only) const {
  *read_only = true;
  if (reg == kRegStatus) return status_latch_;
  if (reg == kRegProductId) return product_id_ >= 0 ? static_cast<uint8_t>(product_id_) : info_->product_id;
  if (reg == kRegVariant) return variant_;
  const std::vector<uint8_t>& counters = info_->counter_regs;
  for (size_t i = 0; i < counters.size(); ++i) {
    // Counter registers are listed low byte first. On Quill a count of 300 (0x012C) reads as 0x2C
    // in register 88 and 0x01 in register 92.
    if (counters[i] == reg) return static_cast<uint8_t>(detect_count() >> (8 * i));
  }
  *read_only = false;
  return 0;
}

// Computed afresh at every call, so the counter registers follow the finger at once, unlike the
// latched interrupt.
int SensorSim::detect_count() const {
  // The fault value replaces the whole calculation, the clamping included.
  if (faults_.stuck_detect_count >= 0) return faults_.stuck_detect_count;
  const int finger = finger_image_.empty() ? 0 : analog_.finger_count_rise;
  if (!info_->twelve_bit) return std::clamp(detect_count_ + finger, 0, 255);
  // Quill's 16-bit counter falls as the drive select rises.
  const int count = detect_count_ + analog_.quill_count_slope * (analog_.quill_count_select - regs_[20]) +
                    analog_.quill_finger_scale * finger;
  return std::clamp(count, 0, 65535);
}

// Compares once and keeps the result, so changing the threshold registers afterwards has no effect
// until the next latch. A count equal to the threshold is enough. On Quill, 0x2C in register 64
// and 0x10 in register 72 make a threshold of 0x12C, or 300.
void SensorSim::latch_interrupt() {
  int threshold = regs_[kRegParamN];
  if (info_->twelve_bit) threshold |= (regs_[kRegParamHigh] >> 4) << 8;
  interrupt_latched_ = detect_count() >= threshold;
}

void SensorSim::on_command(uint8_t command) {
  switch (command) {
    case 0x80:
      mode_ = Mode::idle;
      break;
    case 0x84:
      mode_ = Mode::detect;
      latch_interrupt();
      break;
    case 0x88:
    case 0x8C:
      mode_ = command == 0x88 ? Mode::capture : Mode::reset;
      if (command == 0x8C) {
        interrupt_latched_ = false;
        ++resets_;
        if (info_->twelve_bit) regs_[kRegTestCharge] = 0;
      }
      // Sending the command again while the sensor settles does not restart
      // the wait.
      if (!settling_) {
        // Lasts until a status poll finds the sensor ready. The poll count is copied here, so a
        // new ready_after_ applies from the next settling.
        settling_ = true;
        not_ready_polls_ = ready_after_;
      }
      break;
    default:
      // Maps 0x90, 0x94, 0x98 and 0x9C to 0..3. Probe B answers after 0x98 and probe A after 0x9C.
      sid_mode_ = (command - 0x90) / 4;
      break;
  }
}

// Bytes 0 and 1 sent are the register and its new value; bytes 2 and 3 received are the value
// before and after. Since each exchange writes, a read sends 0x00 and then puts back what it saw,
// and the decoder has to recognise that second half before it looks for commands.
void SensorSim::exchange4(const uint8_t* tx, uint8_t* rx) {
  uint8_t reg = tx[0];
  uint8_t sent = tx[1];
  // {0x60, 0x00} is always a look at the interrupt flag.
  bool irq_flag = reg == kRegInterrupt && sent == 0x00;
  bool readback = !irq_flag && pending_read_reg_ == reg && sent == pending_read_value_;
  // Only the transfer right after a 0x00 exchange can be its write-back.
  pending_read_reg_ = -1;
  SpiEvent e;
  e.length = 4;
  e.code = reg;
  e.value = sent;
  // A value being put back must not be decoded as a command. With the variant register 0x90 at
  // 0xFF, the write-back {0x90, 0xFF} would otherwise select a SID mode.
  if (!readback) {
    if (sent == 0xFF && is_command(reg)) {
      on_command(reg);
      e.kind = SpiEvent::command;
      emit(e);
      return;
    }
    if (reg == 0xB8 && sent == 0xFF) {
      e.kind = SpiEvent::probe_a;
      e.after = sid_mode_ == 3 && !faults_.silent_sid ? 0x77 : 0x00;
      rx[3] = e.after;
      emit(e);
      return;
    }
    if (reg == 0xE0 && sent == 0x01) {
      e.kind = SpiEvent::probe_b;
      e.after = sid_mode_ == 2 && !faults_.silent_sid ? 0x01 : 0x00;
      rx[3] = e.after;
      emit(e);
      return;
    }
  }

  e.kind = SpiEvent::exchange;
  e.readback = readback;
  // The write-back is left out so that a full read counts as one poll: after a not-ready 0x00, the
  // value put back is 0x00 too. With ready_after_ at 2, two polls read 0x00 and the third sees the
  // real status.
  if (reg == kRegStatus && sent == 0x00 && !readback) {
    // A poll of the status register.
    const bool resets_spent = faults_.reset_limit >= 0 && resets_ > faults_.reset_limit;
    if (faults_.never_ready || resets_spent || not_ready_polls_ > 0) {
      if (not_ready_polls_ > 0) --not_ready_polls_;
      status_latch_ = kNotReady;
    } else {
      settling_ = false;
      uint8_t idle = static_cast<uint8_t>(info_->capturing ^ 0x04);
      status_latch_ = mode_ == Mode::capture ? info_->capturing : idle;
    }
  }
  bool read_only = false;
  uint8_t held = read_only_value(reg, &read_only);
  // Taken after the poll handling above, so a poll returns the status it has just latched.
  e.before = read_only ? held : regs_[reg];
  if (!read_only) {
    regs_[reg] = sent;
    // The capture control register starts capturing on a reset sensor.
    if (reg == kRegControl && mode_ == Mode::reset) mode_ = Mode::capture;
  }
  e.after = read_only ? held : regs_[reg];
  if (irq_flag) {
    e.kind = SpiEvent::irq_flag;
    // The flag appears only in the returned value and is not stored in the register. Looking at it
    // does not clear the latch.
    bool flag = faults_.interrupt == Interrupt::stuck ||
                (faults_.interrupt == Interrupt::normal && interrupt_latched_);
    if (flag) e.after |= kInterruptBit;
  }
  // Spoils only the "after" byte and the traced value; the stored register and the "before" byte
  // stay right.
  if (faults_.readback_register == kAllRegisters || faults_.readback_register == reg) e.after ^= 0x01;
  rx[2] = e.before;
  rx[3] = e.after;
  // Remembers the old value, which the next exchange must send for it to pass as the write-back.
  if (sent == 0x00 && !readback) {
    pending_read_reg_ = reg;
    pending_read_value_ = e.before;
  }
  emit(e);
}

// Either the raw register value or, when its low three bits are 1, the bits above them: 0x11 gives
// step 2 and 0x81 gives step 16. A result of 0 reads like step 1, every row in order.
int SensorSim::read_step() const {
  uint8_t v = regs_[kRegReadMode];
  if (info_->step_is_raw) return v;
  return (v & 7) == 1 ? v >> 3 : 1;
}

void SensorSim::frame_read(const uint8_t* tx, uint8_t* rx, uint32_t length) {
  (void)tx;
  const int rows = info_->rows;
  const int stride = info_->stride();
  SpiEvent e;
  e.code = 0x78;
  e.length = length;
  last_rows_.clear();
  // True when line i fits the transfer completely; the 64-bit sum cannot wrap for a large length.
  auto fits = [&](int i) { return info_->first_row + static_cast<int64_t>(info_->line) * i + stride <= length; };

  // The row-count register selects a partial read when it holds half the rows less one, 31 on a
  // 64-row sensor. At most three rows are delivered, and one time slot is used.
  if (regs_[kRegReadRows] == rows / 2 - 1) {
    std::vector<uint8_t> partial;
    partial_rows(slot_++, &partial);
    swipe_read_done();
    int delivered = 0;
    for (int i = 0; i < 3 && fits(i); ++i, ++delivered) {
      memcpy(rx + info_->first_row + info_->line * i, partial.data() + stride * i, stride);
    }
    last_rows_.assign(partial.begin(), partial.begin() + stride * delivered);
    e.kind = SpiEvent::partial_read;
    e.rows = delivered;
    emit(e);
    return;
  }

  const int step = read_step();
  const int half = rows / 2;
  // Rounded up, the number of rows one pass over the sensor yields: 64 rows at step 16 give 4.
  const int groups = step >= 3 ? (rows + step - 1) / step : 0;
  int deliverable = 0;
  while (deliverable < rows && fits(deliverable)) ++deliverable;
  // Half frames come whole: a transfer that ends inside one stops before it.
  if (step == 2 && deliverable > half) deliverable -= deliverable % half;
  // The time slots of this read, rendered in order: a swiping finger moves
  // on from one half frame to the next.
  std::map<uint32_t, std::vector<uint8_t>> frames;
  uint32_t base = slot_;
  // At least one slot is used even when the transfer is too short for a row.
  const int slots = step == 2 ? std::max(1, (deliverable + half - 1) / half) : 1;
  for (int j = 0; j < slots; ++j) {
    // The position is a fraction of the way to the next read: with 3 reads done and two half
    // frames, 3.0 and then 3.5.
    swipe_to(swipe_ ? swipe_->done + static_cast<double>(j) / slots : 0.0);
    frames.emplace(base + static_cast<uint32_t>(j), render8(base + static_cast<uint32_t>(j), step == 16));
  }
  uint32_t last_slot = base;
  int delivered = 0;
  for (int i = 0; i < deliverable; ++i) {
    uint32_t slot = base;
    int row = i;
    if (step == 2) {
      // Both halves hold the same even rows, taken one time slot apart: on 64 rows, i = 33 is row
      // 2 of the second slot.
      slot = base + static_cast<uint32_t>(i / half);
      row = 2 * (i % half);
    } else if (step >= 3) {
      // Each pass starts one row further down. With step 16 on 64 rows the order is 0, 16, 32, 48,
      // then 1, 17 and so on.
      row = (i % groups) * step + i / groups;
    }
    auto it = frames.find(slot);
    uint8_t* dst = rx + info_->first_row + info_->line * i;
    // When the step does not divide the rows, a pass can point past the sensor: with 64 rows and
    // step 3, i = 43 gives row 64. That line of the receive buffer is left as it was.
    if (row < rows) memcpy(dst, it->second.data() + static_cast<size_t>(stride) * row, stride);
    last_rows_.insert(last_rows_.end(), dst, dst + stride);
    last_slot = slot;
    ++delivered;
  }
  // The next read starts on a slot this one has not used.
  slot_ = std::max(last_slot + 1, base + static_cast<uint32_t>(slots));
  swipe_read_done();
  e.kind = SpiEvent::frame_read;
  e.rows = delivered;
  e.step = step;
  emit(e);
}

void SensorSim::quill_frame_read(uint8_t* rx, uint32_t length) {
  const int cols = info_->cols;
  const int rows = info_->rows;
  // Two samples pack into three bytes, so 88 columns take 132.
  const int row_bytes = cols / 2 * 3;
  const bool step2 = regs_[kRegReadMode] == 2;
  const bool halves = step2 && regs_[kRegReadRows] == 2 && regs_[kRegReadFirst] == 2;
  constexpr int kHalf = 44;
  // Sensor row and time slot (0 or 1) of the i-th row of the transfer; -1
  // past the end of what the read delivers.
  auto source = [&](int i, int* half) {
    *half = 0;
    // Two halves of 44 rows, each holding rows 2, 4 up to 88; i = 45 is row 4 of the second half.
    if (halves) {
      if (i >= 2 * kHalf) return -1;
      *half = i / kHalf;
      return 2 * (i % kHalf) + 2;
    }
    // Step 2 without the half-frame registers gives the 45 even rows 0 to 88 from a single slot.
    if (step2) return i == 0 ? 0 : 2 * i <= rows - 1 ? 2 * i : -1;
    return i < rows ? i : -1;
  };
  // Half frames are taken one after the other: a swiping finger moves on
  // between them.
  const int slots = halves ? 2 : 1;
  const uint32_t base = slot_;
  std::vector<int> frames[2];
  for (int j = 0; j < slots; ++j) {
    swipe_to(swipe_ ? swipe_->done + static_cast<double>(j) / slots : 0.0);
    frames[j] = render12(base + static_cast<uint32_t>(j));
  }
  slot_ = base + static_cast<uint32_t>(slots);
  last_rows_.clear();
  int delivered = 0;
  // Ends at the first row that does not fit the transfer, or when source has no more rows.
  for (int i = 0;; ++i) {
    int64_t offset = info_->first_row + static_cast<int64_t>(info_->line) * i;
    if (offset + row_bytes > length) break;
    int half = 0;
    int row = source(i, &half);
    if (row < 0) break;
    pack12(frames[half].data() + cols * row, cols, rx + offset);
    last_rows_.insert(last_rows_.end(), rx + offset, rx + offset + row_bytes);
    ++delivered;
  }
  swipe_read_done();
  SpiEvent e;
  e.kind = SpiEvent::frame_read;
  e.code = 0x74;
  e.length = length;
  e.rows = delivered;
  e.step = regs_[kRegReadMode];
  emit(e);
}

// Length is decided before the first byte, so a transfer of 2 or 4 bytes is never taken for a
// block, whatever it starts with. Unknown transfers are traced and still return 0.
int SensorSim::spi_transfer(const teeos::fp_spi_transfer& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint8_t* tx = record.tx;
  uint8_t* rx = record.rx;
  uint32_t length = record.length;
  if (length == 0) return 0;
  if (length == 4) {
    exchange4(tx, rx);
    return 0;
  }
  // Any transfer of another length breaks a register read in progress, so a later exchange is not
  // mistaken for its write-back.
  pending_read_reg_ = -1;
  SpiEvent e;
  e.code = tx[0];
  e.length = length;
  if (length == 2) {
    e.kind = SpiEvent::two_byte;
    e.value = tx[1];
    emit(e);
    return 0;
  }
  switch (tx[0]) {
    case 0x78:
      // The same first byte means a frame read on the 8-bit models and a calibration write on
      // Quill. The first and last bytes of that block are not calibration data, so 90 bytes carry
      // 88 values.
      if (!info_->twelve_bit) {
        frame_read(tx, rx, length);
        return 0;
      }
      // Quill's per-column calibration block.
      if (length >= 2) cali_data_.assign(tx + 1, tx + length - 1);
      e.kind = SpiEvent::block_write;
      break;
    case 0x74:
      if (info_->twelve_bit) {
        quill_frame_read(rx, length);
        return 0;
      }
      e.kind = SpiEvent::unknown;
      break;
    case 0x70:
      e.kind = SpiEvent::block_read;
      // 140 is the 8 leading bytes plus 132 for 88 packed samples; a shorter read is only traced
      // and its receive buffer left alone.
      if (info_->twelve_bit && length >= 140) {
        // The raw line: 88 samples from byte 8.
        std::vector<int> line = quill_raw_line();
        pack12(line.data(), 88, rx + 8);
      }
      break;
    case 0x04: {
      e.kind = SpiEvent::raw_data;
      // Uses the current slot without advancing it or moving a swipe, and copies no more than the
      // transfer holds.
      if (!info_->twelve_bit) {
        std::vector<uint8_t> frame = render8(slot_, false);
        memcpy(rx, frame.data(), std::min<size_t>(frame.size(), length));
      }
      break;
    }
    default:
      e.kind = SpiEvent::unknown;
      break;
  }
  emit(e);
  return 0;
}

}  // namespace fpsim
