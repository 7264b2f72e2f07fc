// The camera sensor character device as the sensor manager reaches it: the
// same open, ioctl, write and close calls, so that on the host the node
// "/dev/tulk_sensor" under DEVICE_ROOT can be a simulated device (a regular
// file: the board of the simulator) or any other file driven by the system's
// calls (a character device on the phone, /dev/null in a test). A missing
// node does not open. Results and errno as the system calls give them.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int sensor_device_open(const char* phone_path, int flags);
int sensor_device_ioctl(int fd, unsigned long command, void* argument);
ssize_t sensor_device_write(int fd, const void* data, size_t length);
int sensor_device_close(int fd);
// The pause between two open attempts; tests can skip it.
void sensor_device_pause_ms(unsigned milliseconds);

#ifdef __cplusplus
}
#endif
