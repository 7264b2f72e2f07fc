/*
 * Keeps one process-wide copy of a sensor context and guards single words of live contexts.
 * sensor_set_cxt_common takes the copy's lock first and the context's mutex second; new code that
 * needs both must keep that order to avoid a deadlock. load_word and store_word take only the
 * context's mutex, and only while its control thread exists.
 */
#include "camera_sensor/src/core/context_state.h"

#include <cstring>
#include <mutex>

namespace camera_sensor {
namespace {

// The static copy, and the lock that every copy into it and read of it takes.
sensor_drv_context g_cxt_copy;
std::mutex g_cxt_copy_lock;

}  // namespace

sensor_export_info* static_copy_info() {
  std::lock_guard<std::mutex> lock(g_cxt_copy_lock);
  return g_cxt_copy.sensor_inited ? &g_cxt_copy.export_info : nullptr;
}

uint32_t load_word(sensor_drv_context* ctx, const uint32_t* word) {
  if (!ctx->ctrl_thread_inited) return *word;
  pthread_mutex_lock(&ctx->mutex);
  uint32_t value = *word;
  pthread_mutex_unlock(&ctx->mutex);
  return value;
}

void store_word(sensor_drv_context* ctx, uint32_t* word, uint32_t value) {
  if (!ctx->ctrl_thread_inited) {
    *word = value;
    return;
  }
  pthread_mutex_lock(&ctx->mutex);
  *word = value;
  pthread_mutex_unlock(&ctx->mutex);
}

}  // namespace camera_sensor

using namespace camera_sensor;

extern "C" {

void sensor_set_cxt_common(struct sensor_drv_context* ctx) {
  if (ctx == nullptr) return;
  std::lock_guard<std::mutex> lock(g_cxt_copy_lock);
  if (ctx->ctrl_thread_inited) pthread_mutex_lock(&ctx->mutex);
  // A byte copy: pointers in it still refer to the source context's objects.
  std::memcpy(static_cast<void*>(&g_cxt_copy), ctx, sizeof g_cxt_copy);
  if (ctx->ctrl_thread_inited) pthread_mutex_unlock(&ctx->mutex);
}

// Writes to the static copy alone, so the next sensor_set_cxt_common replaces the value with that
// of its context.
int32_t Sensor_set_calibration(uint32_t value) {
  std::lock_guard<std::mutex> lock(g_cxt_copy_lock);
  g_cxt_copy.calibration = value;
  return 0;
}

struct sensor_drv_context* sensor_get_dev_cxt(void) { return &g_cxt_copy; }
struct sensor_drv_context* sensor_get_dev_cxt_Ex(void) { return &g_cxt_copy; }

}  // extern "C"
