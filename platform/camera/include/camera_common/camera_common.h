// Host stand-in of the camera stack's common library: message-queue worker
// threads and the log levels shared by the camera sensor manager and its
// plug-ins. One instance per process (a shared library).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* cmr_handle;

// One control message (32 bytes on a 64-bit host). `data` with alloc_flag 1
// is a heap block (malloc) that the library frees once, after the handler
// ran or when the thread is destroyed with the message still waiting.
struct cmr_msg {
  uint32_t event;
  uint32_t argument;
  void* data;
  uint32_t alloc_flag;
  uint32_t sync_flag;  // 0 returns at once; 1 and 2 return after the handler
  uint32_t reserved[2];
};

typedef int (*cmr_msg_handler)(struct cmr_msg* message, void* private_data);

// Starts a worker thread that calls `handler` for each message in send
// order. At most `queue_length` messages wait besides the one being handled.
// Returns 0, or -1 for a null out or handler, a length of 0, or a failed
// thread start.
int cmr_thread_create(cmr_handle* thread_handle, uint32_t queue_length, cmr_msg_handler handler,
                      void* private_data);

// Queues a copy of the message. Returns 0; -1 for a null handle or message,
// a full queue, a thread being destroyed, or a waiting send from the worker
// itself (it would never return). A refused message's data stays the
// sender's. A waiting send also returns -1 when destroy drops its message.
int cmr_thread_msg_send(cmr_handle thread_handle, struct cmr_msg* message);

// Lets the message being handled finish, drops the waiting ones, joins and
// frees the thread. Returns 0; -1 for a null handle or a call from the
// worker itself.
int cmr_thread_destroy(cmr_handle thread_handle);

// Sets both levels from persist.vendor.cam.sensor.log.level and
// persist.vendor.cam.oem.log.level when they hold a number 0 to 6; a level
// whose property is unset or invalid keeps its value. Returns 0.
int sensor_init_log_level(void);

// Read before every log line: 4 at load.
extern int32_t g_sensor_log_level;
extern int32_t g_oem_log_level;

#ifdef __cplusplus
}
#endif
