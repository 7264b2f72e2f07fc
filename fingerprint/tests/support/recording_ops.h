// A recording stand-in for a model driver: a fill function for the sensor
// adapter whose operations record each call with its arguments and answer
// with scripted results and outputs. Tests hand it to the adapter with
// sensor_adapter_use_fills(recording_ops::fills()).
//
// Calls are recorded as text, "name(arg, arg)": ints in decimal, pointers by
// the name given with name_pointer ("frame" is the driver's raw-frame buffer
// from the start), else "ptr", or "null".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fingerprint/service/fp_protocol.h"
#include "fingerprint/service/fp_sensor_adapter.h"

namespace recording_ops {

constexpr int kImageSize = 4160;

class Driver {
 public:
  // The driver the fill function sets up; one per process, as the tables
  // of operations are plain functions.
  static Driver& get();

  // Back to the start: no calls, no script, every position filled, buffers zero.
  void reset();

  // Script. A result queued for an operation answers one call; with the
  // queue empty the operation answers its default (0 unless set).
  void queue_result(const std::string& op, int result);
  void set_result(const std::string& op, int result);
  // Bytes an operation writes to its output buffer, at its start: the frame
  // of get_proper_image (at most its size), the output of the image
  // operations, the 512 bytes of get_debug_image.
  void set_output(const std::string& op, const std::vector<uint8_t>& bytes);
  // Values written through the int pointers: nav_track (state),
  // nav_get_result (direction), authenticate (count, then matched),
  // image_check_result (result). Pointers without a value are left alone.
  void set_out_values(const std::string& op, const std::vector<int>& values);
  // What create does to the configuration it is given.
  void set_create_edit(std::function<void(protocol_config*)> edit);
  // The fill's own result (0: the table is filled); positions left empty.
  void set_fill_result(int result);
  void leave_empty(const std::string& op);
  // Output lengths the fill states to the dispatcher, by command code.
  void set_output_length(uint32_t command, uint32_t length);

  // Observation.
  void name_pointer(const void* p, const std::string& name);
  const std::vector<std::string>& calls() const { return calls_; }
  void clear_calls() { calls_.clear(); }
  uint8_t* frame() { return frame_.data(); }
  uint8_t* store() { return store_.data(); }

  // The fill function for the adapter's list, and the list itself (every
  // product id of the chip layer).
  static int fill(sensor_ops* ops, int product_id);
  static const sensor_model_fill* fills();

  // Used by the operations.
  int call(const std::string& op, const std::vector<std::string>& args);
  std::string ptr(const void* p) const;
  void write_output(const std::string& op, uint8_t* out, size_t limit) const;
  void write_out_values(const std::string& op, std::vector<int*> outs) const;
  void edit_config(protocol_config* config) const {
    if (create_edit_) create_edit_(config);
  }

 private:
  Driver();
  std::vector<std::string> calls_;
  std::map<std::string, std::deque<int>> queued_;
  std::map<std::string, int> defaults_;
  std::map<std::string, std::vector<uint8_t>> outputs_;
  std::map<std::string, std::vector<int>> out_values_;
  std::function<void(protocol_config*)> create_edit_;
  int fill_result_ = 0;
  std::set<std::string> empty_;
  std::map<uint32_t, uint32_t> output_lengths_;
  std::map<const void*, std::string> names_;
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> store_;
};

}  // namespace recording_ops
