// Messages of the IPC port through the command dispatcher over the
// simulated sensor. The service starts afresh for every input (every
// module's reset). Byte 0: bit 0 first starts the service with a good
// configuration and group, so that later commands reach the driver and the
// template store; bit 1 puts the real model drivers behind the sensor
// adapter (else the recording stand-in), bits 2 and 3 the chip type the
// sensor plays. Then each
// message is one byte of command code (200 + b % 64), two bytes of payload
// length (little-endian, at most 1020) and that many payload bytes; the rest
// of the payload is what the previous message left there.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <tee/fingerprint_device.h>
#include <tee/reset.h>
#include <tee/time.h>

#include <memory>
#include <optional>
#include <string>

#include "fingerprint/service/fp_dispatcher.h"
#include "fingerprint/service/fp_protocol.h"
#include "fingerprint/service/fp_sensor_adapter.h"
#include "fingerprint/tests/support/recording_ops.h"
#include "fingerprint/sim/sensor_sim.h"
#include "platform/tee/testing/tee_testing.h"
#include "platform/testing/test_support.h"

namespace {

const testing_support::TempDir* g_root;
fpsim::SensorSim* g_sims[4];

void send(uint32_t code, uint8_t* payload) {
  // The message at the very end of its own allocation: a write past byte
  // 1023 is caught.
  std::unique_ptr<uint8_t[]> msg(new uint8_t[PROTOCOL_PAYLOAD_SIZE]);
  memcpy(msg.get(), payload, PROTOCOL_PAYLOAD_SIZE);
  dispatch(code, msg.get());
  memcpy(payload, msg.get(), PROTOCOL_PAYLOAD_SIZE);
}

void start_service(uint8_t* payload) {
  protocol_config c{};
  strncpy(c.template_dir, "/data/vendor_de/0/fpdata", sizeof(c.template_dir));
  c.cover_type = 2;
  for (uint32_t code : {201u, 202u}) {
    memset(payload, 0, PROTOCOL_PAYLOAD_SIZE);
    memcpy(payload, &c, sizeof c);
    send(code, payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = &testing_support::process_dir("vsw-fuzz-fp_dispatcher");
  setenv("DEVICE_ROOT", g_root->path().c_str(), 1);
  setenv("DEVICE_KEYMASTER_KEY", (*g_root / "key").c_str(), 1);
  setenv("DEVICE_SOCKET_PREFIX", tee_testing::unique_socket_prefix("fpfuzz").c_str(), 1);
  testing_support::write_file(*g_root / "key", "the keymaster's token key");
  const fpsim::Model models[] = {fpsim::Model::brine, fpsim::Model::wisp, fpsim::Model::sorrel, fpsim::Model::quill};
  for (int i = 0; i < 4; ++i) g_sims[i] = new fpsim::SensorSim(models[i]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  tee_testing::ConsoleCapture console;  // the service's messages stay out of the fuzzer's output
  teeos::reset_all();
  teeos::use_virtual_clock(1000000000);
  fpsim::SensorSim* sim = g_sims[data[0] >> 2 & 3];
  sim->restore_defaults();
  if (!(data[0] & 2)) {
    recording_ops::Driver::get().reset();
    sensor_adapter_use_fills(recording_ops::Driver::fills());
  }
  teeos::set_fingerprint_device(sim);
  dispatch_serve_factory_commands(true);

  uint8_t payload[PROTOCOL_PAYLOAD_SIZE] = {};
  if (data[0] & 1) start_service(payload);
  size_t pos = 1;
  while (pos + 3 <= size) {
    const uint32_t code = 200 + data[pos] % 64;
    size_t len = data[pos + 1] | size_t{data[pos + 2]} << 8;
    pos += 3;
    if (len > PROTOCOL_PAYLOAD_SIZE) len = PROTOCOL_PAYLOAD_SIZE;
    if (len > size - pos) len = size - pos;
    memcpy(payload, data + pos, len);
    pos += len;
    send(code, payload);
  }
  teeos::reset_all();
  return 0;
}
