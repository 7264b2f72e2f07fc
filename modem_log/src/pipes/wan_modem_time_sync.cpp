/*
 * Keeps the latest pair of CP count and AP uptime, fed from a local stream socket. start()
 * connects or arms a timer that calls it again, and process_data() decodes a record and hands it
 * to on_time_updated(), which stores it and tells the callback. A lost connection leads back to
 * start() and leaves the stored record valid; an assert invalidates it.
 */
#include "modem_log/src/pipes/wan_modem_time_sync.h"

#include <cutils/sockets.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "modem_log/src/runtime/utils.h"

// Pure virtual, yet it needs this body because derived destructors call it.
WanModemTimeSync::~WanModemTimeSync() = default;

void WanModemTimeSync::on_modem_assert() {
  if (!valid_) return;
  valid_ = false;
  ts_ = time_sync{};
}

// Leaves ts untouched when it returns false.
bool WanModemTimeSync::get_time_sync_info(time_sync& ts) const {
  if (!valid_) return false;
  ts = ts_;
  return true;
}

void WanModemTimeSync::on_time_updated(const time_sync& ts) {
  // Stored before the callback runs, so get_time_sync_info() already gives the new record inside
  // it.
  ts_ = ts;
  valid_ = true;
  if (callback_) callback_(client_, ts_);
}

WanModemTimeSyncRefnotify::WanModemTimeSyncRefnotify(ControllerOps* ctrl, Multiplexer* multiplexer)
    : DataProcessHandler(-1, kBufferSize, ctrl, multiplexer) {}

WanModemTimeSyncRefnotify::~WanModemTimeSyncRefnotify() {
  // A pending timer holds this object's pointer and must not outlive it.
  if (reconnect_timer_) multiplexer_->timer_mgr().del_timer(reconnect_timer_);
}

int WanModemTimeSyncRefnotify::start() {
  int fd = socket_local_client(kServer, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  if (fd < 0) {
    // Quietly: the server may simply not be up yet.
    if (!reconnect_timer_) {
      reconnect_timer_ = multiplexer_->timer_mgr().create_timer(kRetryDelayMs, connect_server, this);
    }
    return 0;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    ::close(fd);
    ALOGE("%s: set time sync socket O_NONBLOCK fail. [%d(%s)]\n", "start", errno, strerror(errno));
    return -1;
  }
  fd_ = fd;
  // Drops a partial record of the previous connection, which would shift the new stream's fields.
  buf_.data_start = 0;
  buf_.data_len = 0;
  multiplexer_->register_fd(this, POLLIN);
  return 0;
}

void WanModemTimeSyncRefnotify::connect_server(void* client) {
  auto* self = static_cast<WanModemTimeSyncRefnotify*>(client);
  // Cleared first, or start() would take the retry as already armed and create no new timer.
  self->reconnect_timer_ = nullptr;
  self->start();
}

void WanModemTimeSyncRefnotify::process_data() {
  const uint8_t* p = buf_.buffer + buf_.data_start;
  if (buf_.data_len < sizeof(time_sync)) {
    // A record split over reads is put together from the bytes kept.
    ALOGE("%s: modem time synchronisation information length %d is not correct. [%d(%s)]\n", "process_data",
          static_cast<int>(buf_.data_len), errno, strerror(errno));
    return;
  }
  time_sync ts;
  // Bytes 10 27 00 00 give 10000.
  ts.sys_cnt = le32(p);
  ts.uptime = le32(p + 4);
  ALOGE("%s: MODEM time info: sys_cnt = %u, up time = %u\n", "process_data", ts.sys_cnt, ts.uptime);
  // Only the first record of what arrived is used.
  buf_.data_start = 0;
  buf_.data_len = 0;
  on_time_updated(ts);
}

void WanModemTimeSyncRefnotify::reconnect() {
  // Unregistered while fd_ is still open, before start() installs another descriptor.
  multiplexer_->unregister_fd(this);
  close();
  start();
}

void WanModemTimeSyncRefnotify::process_conn_closed() { reconnect(); }

void WanModemTimeSyncRefnotify::process_conn_error(int err) {
  ALOGE("%s: time sync connection error [%d(%s)]\n", "process_conn_error", err, strerror(err));
  reconnect();
}
