// USB: the preparation of boot modes "cali" and "autotest", the USB state,
// and the monitor thread that follows the kernel's uevents and tells the
// device manager whether writing to the PC makes sense.
#pragma once

#include <atomic>
#include <thread>

// Values of the USB maximum-speed file.
enum USB_DEVICE_SPEED_ENUM {
  USB_SPEED_UNKNOWN = 0,
  USB_SPEED_LOW = 1,
  USB_SPEED_FULL = 2,
  USB_SPEED_HIGH = 3,
};

// The fields of one uevent message, pointing into it ("" when absent).
struct uevent {
  const char* action;
  const char* path;
  const char* subsystem;
  const char* usb_state;
};

// Notification: 0 USB connected or configured (writing to the PC allowed),
// 1 disconnected (writing stopped).
using usb_callback_t = int (*)(int msg, void* arg);

int usb_mode(const char* bootmode);
// 1 on success (or when the platform names no file), 0 on failure.
int disconnect_vbus_charger();
void eng_usb_maximum_speed(USB_DEVICE_SPEED_ENUM speed);
// 1 when the USB state file reads configured or connected (or when there is no such file), else 0.
int eng_usb_state();
int eng_usb_config(char* buf, int size);
// msg: zero-terminated texts, followed by two zero bytes.
void parse_event(const char* msg, uevent* ev);
// Starts the process's monitor thread with the callback.
int usb_monitor(usb_callback_t cb, void* arg);

class UsbMonitor {
 public:
  static constexpr int kMsgSize = 1024;
  static constexpr int kRcvBuf = 256 * 1024;

  UsbMonitor(usb_callback_t cb, void* arg);
  ~UsbMonitor();
  UsbMonitor(const UsbMonitor&) = delete;
  UsbMonitor& operator=(const UsbMonitor&) = delete;

  // 0, or -1 when the thread cannot be created.
  int start();
  // For tests: ends the thread.
  void stop();

  void handle_device_fd(int fd);
  void handle_device_event(const uevent* ev);

 private:
  void threadMain();

  usb_callback_t m_cb;
  void* m_arg;
  int m_wake[2] = {-1, -1};
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
};
