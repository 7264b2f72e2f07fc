// The control thread of a sensor context: its creation and teardown, the
// messages the open queues to it, and stream off (the HAL's own calls that
// queue work, and stream on, are in the HAL header).
#pragma once

#include <cstdint>

#include "camera_sensor/include/camera_sensor/sensor_hal.h"

namespace camera_sensor {

// 0 lets the sender go on at once; 2 returns after the thread handled the
// message; 1 (mode done) waits as the common library decides.
enum SyncKind : uint32_t { kAsync = 0, kSyncModeDone = 1, kSync = 2 };

// Queues one message to the context's thread; 0, or 1 when it has no thread
// or the send failed.
int32_t send(sensor_drv_context* ctx, uint32_t event, uint32_t argument, void* data, uint32_t alloc_flag,
             uint32_t sync);

// 0, or 1 when the thread could not be made. Teardown sends EXIT first.
int32_t create_ctrl_thread(sensor_drv_context* ctx);
void destroy_ctrl_thread(sensor_drv_context* ctx);

// The plug-in's stream-off result, 255 when not streaming; `stream_on` is 0
// afterwards either way.
int32_t sensor_stream_off(sensor_drv_context* ctx);

}  // namespace camera_sensor
