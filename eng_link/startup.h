// Start-up of the PC link daemon: the boot mode, the groups of boot mode
// "cali", the wait for the modem and the start-up sequence itself.
#pragma once

#include <string>

class CDevMgr;

// "cali", "autotest" or "factorytest" from the kernel command line, or "".
std::string parseCmdline();
// The command line's boot mode, else "normal" or "normal_lite" by the USB configuration.
std::string initBootMode();
void switchGidToRoot();
// 0 when the modem's diagnostic port opened (or there is none to wait for),
// -1 when every one of `tries` attempts, pause_ms apart, failed.
int wait_for_modem_alive(CDevMgr* devs, int tries, unsigned pause_ms = 100);
// The daemon: -1 when a configuration directory cannot be read; otherwise it
// runs until SIGTERM or SIGINT, on which every channel passes on what it has
// read and the process ends with status 0.
int tolvd_main();
