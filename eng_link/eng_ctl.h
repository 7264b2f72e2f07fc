// The socket "tolvd_ctl", through which another program on the phone stops
// and restarts named forwarding threads at run time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "eng_link/local_socket.h"

class CChnlMgr;

// One command record (386 bytes). Texts are meant to be terminated within
// their field; they are never read past it.
struct TOLVD_CMD_T {
  uint8_t dst;  // 1 channel, 0 device
  uint8_t act;  // 3 start, 4 stop
  union {
    struct {
      char bootmode[64];
      char name[128];  // the thread: a channel's name, "-R" behind it for the reverse direction
      char srcDevName[32];
      char srcPortName[32];
      char dstDevName[32];
      char dstPortName[32];
      char act[16];
      char dataType[16];
      char enable[16];
      char ap_process[16];
    } chnl;
    struct {
      char devName[32];
      char bootmode[64];
      char portName[32];
      char portType[16];
      char portPath[64];
      char dataType[16];
    } dev;
  };
};
static_assert(sizeof(TOLVD_CMD_T) == 386, "command record");
static_assert(offsetof(TOLVD_CMD_T, chnl.name) == 66, "name");
static_assert(offsetof(TOLVD_CMD_T, chnl.ap_process) == 370, "ap_process");
static_assert(offsetof(TOLVD_CMD_T, dev.dataType) == 210, "device dataType");

class CEngCtl {
 public:
  static constexpr int kIdleMs = 30000;
  static constexpr int kReplySize = 256;
  enum { DST_DEVICE = 0, DST_CHANNEL = 1 };
  enum { ACT_START = 3, ACT_STOP = 4 };

  explicit CEngCtl(int idleMs = kIdleMs);
  ~CEngCtl();
  CEngCtl(const CEngCtl&) = delete;
  CEngCtl& operator=(const CEngCtl&) = delete;

  void attach(CChnlMgr* mgr) { m_lpChnlMgr.store(mgr); }
  int run();
  // For tests: ends the thread.
  void stop();

  // -1 without command and for device commands, the channel result for
  // channel commands, 0 for any other dst.
  int process(const TOLVD_CMD_T* cmd, char* reply, int size);
  int ctl_chnl(const TOLVD_CMD_T* cmd, char* reply, int size);
  void printfCmd(const TOLVD_CMD_T* cmd);

 private:
  class Server;
  std::atomic<CChnlMgr*> m_lpChnlMgr{nullptr};
  std::unique_ptr<Server> m_server;
};
