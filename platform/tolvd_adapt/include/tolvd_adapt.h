// The PC link daemon's platform adapter: log destinations, self restart,
// thread ids, the USB configuration text and the paths of the USB files.
//
// On the host the adapter keeps its state in files under
// /data/vendor/tolvd_adapt/ of the device root:
//   logdest_1, logdest_2  destination of the modem and the WCN log
//   usb_conf              USB configuration text (",gser" when absent)
//   restart_count         how often sys_restart_self was called
//   vser_enable           last value given to usb_vser_enable
//   no_path               names of path getters that report no path
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TOLVD_ADAPT_API __attribute__((visibility("default")))

// Destination of a log type ("1" modem, "2" WCN) into dest (size bytes, at
// least 2): "0", "1" or "2", empty when never stored. 0, or -1 on a bad type.
TOLVD_ADAPT_API int sys_getlogdest(const char* type, char* dest, size_t size);
// Stores the destination of a log type; the file is replaced atomically.
TOLVD_ADAPT_API int sys_setlogdest(const char* type, const char* dest);
// Asks the platform to restart the daemon; on the host it counts the request.
TOLVD_ADAPT_API int sys_restart_self(void);
// The kernel id of the calling thread.
TOLVD_ADAPT_API int sys_gettid(void);
// The USB configuration text into buf (size bytes); 0, or -1 without room.
TOLVD_ADAPT_API int usb_getConf(char* buf, size_t size);
// Phone paths of the USB files, or NULL when the platform names none.
TOLVD_ADAPT_API const char* getChargeStopPath(void);
TOLVD_ADAPT_API const char* usb_getMaxSpeedPath(void);
TOLVD_ADAPT_API const char* usb_getStatePath(void);
// Switches the virtual serial USB function on (1) or off (0).
TOLVD_ADAPT_API int usb_vser_enable(int enable);

#ifdef __cplusplus
}
#endif
