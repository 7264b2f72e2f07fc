/*
 * Lets local programs start and stop channels over a socket. A server object accepts connections
 * and, for each fixed-size request, calls back into the owning controller, which logs it and
 * passes channel requests to the channel thread manager. Each request is answered with a reply of
 * constant size, and the connection then waits for the next one. A channel manager must be
 * attached before channel requests can succeed.
 */
#include "eng_link/eng_ctl.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include "eng_link/chnl.h"
#include "eng_link/eng_log.h"

namespace {

// A field's text, never read past the field.
std::string field(const char* f, size_t size) { return std::string(f, strnlen(f, size)); }
// The temporary string lives until the end of the full expression, so use this only as a call
// argument and never store the pointer. f must be an array, as sizeof of a pointer would give the
// wrong size.
#define FIELD(f) field(f, sizeof(f)).c_str()

}  // namespace

class CEngCtl::Server : public eng_socket::LocalServer {
 public:
  Server(CEngCtl* owner, int idleMs) : LocalServer("tolvd_ctl", "engCtl", idleMs), m_owner(owner) {}

 protected:
  void serve(int fd, long uid) override {
    const char* who = "eng_socket_rw_thread";
    // Checked before the first read, so nothing a refused peer sends is acted on.
    if (!eng_socket::uid_trusted(uid)) {
      EngLog::error("%s: peer uid %ld may not control channels, closed", who, uid);
      return;
    }
    EngLog::info("%s soc_fd = %d ", who, fd);
    for (;;) {
      TOLVD_CMD_T cmd;
      char reply[kReplySize];
      // Both buffers are cleared for every request, so nothing from the previous round is carried
      // over or sent back.
      memset(&cmd, 0, sizeof(cmd));
      memset(reply, 0, sizeof(reply));
      int r = readRequest(fd, reinterpret_cast<char*>(&cmd), sizeof(cmd));
      if (r == 0) break;
      EngLog::info("%s m_cmd_recv = %d", who, r);
      // The return value goes only to the log; the peer receives the reply buffer, whatever the
      // result.
      int ret = m_owner->process(&cmd, reply, sizeof(reply));
      EngLog::info("%s process return %d: %.*s", who, ret, kReplySize, reply);
      // With MSG_NOSIGNAL a peer that has gone away causes an error here instead of a SIGPIPE,
      // which would by default end the process.
      ssize_t n = send(fd, reply, sizeof(reply), MSG_NOSIGNAL);
      EngLog::info("%s write return %d", who, static_cast<int>(n));
      // After a partial reply the peer could no longer tell where the next one begins, so the
      // connection ends.
      if (n != static_cast<ssize_t>(sizeof(reply))) break;
    }
    EngLog::info("%s CLOSE_SOCKET", who);
  }

 private:
  // Not owned: the controller owns this server and so outlives it.
  CEngCtl* m_owner;
};

CEngCtl::CEngCtl(int idleMs) : m_server(std::make_unique<Server>(this, idleMs)) {}

// The server calls process on this object, so it is stopped before the members are destroyed.
CEngCtl::~CEngCtl() { stop(); }

int CEngCtl::run() {
  if (m_server->start() != 0) {
    EngLog::error("cp log ctrl fail.");
    return -1;
  }
  return 0;
}

void CEngCtl::stop() { m_server->stop(); }

// dst decides which part of the command is printed. Fields come from the peer and may lack a
// terminating zero, hence FIELD around each text.
void CEngCtl::printfCmd(const TOLVD_CMD_T* cmd) {
  EngLog::info("cmd: ");
  EngLog::info("    dst = %d ", cmd->dst);
  EngLog::info("    act = %d ", cmd->act);
  if (cmd->dst == DST_CHANNEL) {
    EngLog::info("    bootmode = %s ", FIELD(cmd->chnl.bootmode));
    EngLog::info("    name = %s ", FIELD(cmd->chnl.name));
    EngLog::info("    srcDevName = %s ", FIELD(cmd->chnl.srcDevName));
    EngLog::info("    srcPortName = %s ", FIELD(cmd->chnl.srcPortName));
    EngLog::info("    dstDevName = %s ", FIELD(cmd->chnl.dstDevName));
    EngLog::info("    dstPortName = %s ", FIELD(cmd->chnl.dstPortName));
    EngLog::info("    act = %s ", FIELD(cmd->chnl.act));
    EngLog::info("    dataType = %s ", FIELD(cmd->chnl.dataType));
    EngLog::info("    enable = %s ", FIELD(cmd->chnl.enable));
    EngLog::info("    ap_process = %s ", FIELD(cmd->chnl.ap_process));
  } else if (cmd->dst == DST_DEVICE) {
    EngLog::info("    devName = %s ", FIELD(cmd->dev.devName));
    EngLog::info("    bootmode = %s ", FIELD(cmd->dev.bootmode));
    EngLog::info("    portName = %s ", FIELD(cmd->dev.portName));
    EngLog::info("    portType = %s ", FIELD(cmd->dev.portType));
    EngLog::info("    portPath = %s ", FIELD(cmd->dev.portPath));
    EngLog::info("    dataType = %s ", FIELD(cmd->dev.dataType));
  }
}

// The command is logged before it is judged, so refused ones show up too. A device request gives
// -1, and a dst that is neither device nor channel gives 0 with nothing done.
int CEngCtl::process(const TOLVD_CMD_T* cmd, char* reply, int size) {
  if (!cmd) return -1;
  printfCmd(cmd);
  if (cmd->dst == DST_DEVICE) return -1;
  if (cmd->dst == DST_CHANNEL) return ctl_chnl(cmd, reply, size);
  return 0;
}

int CEngCtl::ctl_chnl(const TOLVD_CMD_T* cmd, char*, int) {
  // Loaded once, so the null check and the use see the same pointer even if attach runs meanwhile.
  CChnlMgr* chnls = m_lpChnlMgr.load();
  CChnlThreadMgr* threads = chnls ? chnls->threadMgr() : nullptr;
  if (!threads || (cmd->act != ACT_START && cmd->act != ACT_STOP)) return -1;
  // Past the check above act is either start or stop, so this comparison gives true for start and
  // false for stop.
  threads->enableChnl(FIELD(cmd->chnl.name), cmd->act == ACT_START);
  return 0;
}
