// fp_recording_ta: the trusted application's IPC loop and dispatcher over the
// recording stand-in driver and an in-process simulated Brine sensor, with
// the factory commands on. It lets tests drive fpctl against a service with
// a driver: create succeeds, enroll_start answers 4242, and command 236 hands
// out 23,606 bytes whose byte i is (i * 7 + i / 251) mod 256.
#include <signal.h>
#include <tee/fingerprint_device.h>

#include <vector>

#include "fingerprint/service/fp_dispatcher.h"
#include "fingerprint/service/fp_sensor_adapter.h"
#include "fingerprint/service/fp_ta_entry.h"
#include "fingerprint/tests/support/recording_ops.h"
#include "fingerprint/sim/sensor_sim.h"
#include "platform/server_signals.h"

int main() {
  platform::ignore_sigpipe();
  static fpsim::SensorSim sim(fpsim::Model::brine);
  teeos::set_fingerprint_device(&sim);
  recording_ops::Driver& driver = recording_ops::Driver::get();
  std::vector<uint8_t> image(23606);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 251);
  driver.set_output_length(236, static_cast<uint32_t>(image.size()));
  driver.set_output("factory_test_get_image", image);
  driver.set_result("factory_test_get_image", 1234);
  driver.set_result("enroll_start", 4242);
  sensor_adapter_use_fills(recording_ops::Driver::fills());
  dispatch_serve_factory_commands(true);
  return fp_ta_main();
}
