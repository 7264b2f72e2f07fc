// A test focus motor (TEST_VCM_CREATE: with a create operation) that keeps
// its position and counts its calls.
#include "camera_sensor/include/camera_sensor/sensor_plugin.h"
#include "camera_sensor/sim/plugins/test_plugin.h"

namespace {

test_vcm_counts g_counts;

// Referenced only when TEST_VCM_CREATE is defined, hence the attribute that silences the unused
// warning in the other build.
[[maybe_unused]] int create(const af_drv_init_para* init, void** out) {
  g_counts.create++;
  return af_drv_create(init, out);
}
int destroy(void* handle, void*) {
  g_counts.destroy++;
  return af_drv_delete(handle);
}
int set_pos(void*, uint16_t pos) {
  g_counts.set_pos++;
  // Nothing moves: the position is just remembered, and get_pos() returns it. Before the first
  // set_pos() it reads 0.
  g_counts.position = pos;
  return 0;
}
int get_pos(void*, uint16_t* out) {
  g_counts.get_pos++;
  // A null out is tolerated; the call is still counted and succeeds.
  if (out != nullptr) *out = static_cast<uint16_t>(g_counts.position.load());
  return 0;
}
int control(void*, uint32_t cmd, void* arg) {
  g_counts.control++;
  // Command and argument are recorded before the result is chosen, so the failing command is
  // visible to the tests too.
  g_counts.last_cmd = cmd;
  g_counts.last_arg = arg;
  return cmd == kVcmFailingCmd ? 1 : 0;
}

// Value-initialising the entry leaves the create slot null unless TEST_VCM_CREATE fills it.
vcm_drv_entry g_entry = [] {
  vcm_drv_entry e{};
  e.ops[0] = reinterpret_cast<sensor_op>(&g_counts);  // slot 0 is the plug-in's own: the tests' counters
#ifdef TEST_VCM_CREATE
  e.ops[VCM_OP_CREATE] = reinterpret_cast<sensor_op>(&create);
#endif
  e.ops[VCM_OP_DELETE] = reinterpret_cast<sensor_op>(&destroy);
  e.ops[VCM_OP_SET_POS] = reinterpret_cast<sensor_op>(&set_pos);
  e.ops[VCM_OP_GET_POS] = reinterpret_cast<sensor_op>(&get_pos);
  e.ops[VCM_OP_CONTROL] = reinterpret_cast<sensor_op>(&control);
  return e;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) void* vcm_driver_open_lib(void) { return &g_entry; }
