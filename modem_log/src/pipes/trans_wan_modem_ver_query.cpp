/*
 * Sends a fixed request over the borrowed diagnostic device and waits for a frame of type 0 and
 * subtype 0, whose payload becomes the reply. execute() takes the device, and start_query() writes
 * the request and arms the timer; process(), the last time-out or cancel() then ends the query.
 * The device goes back before the end is reported.
 */
#include "modem_log/src/pipes/trans_wan_modem_ver_query.h"

#include <unistd.h>

#include "modem_log/src/runtime/data_buffer.h"
#include "modem_log/src/pipes/diag_device_handler.h"
#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/pipes/log_pipe_handler.h"
#include "modem_log/src/runtime/multiplexer.h"

constexpr uint8_t TransWanModemVerQuery::kQuery[10];

TransWanModemVerQuery::TransWanModemVerQuery(LogPipeHandler* handler)
    : TransDiagDevice(handler, WAN_MODEM_VER_QUERY), handler_(handler) {}

TransWanModemVerQuery::~TransWanModemVerQuery() { cancel(); }

int TransWanModemVerQuery::execute() {
  if (handler_->start_diag_trans(*this, LogPipeHandler::CWS_VERSION_QUERY) != 0) {
    ALOGE("%s: start diag handler error [%d(%s)]\n", "execute", errno, strerror(errno));
    on_finished(-1);
    return 0;
  }
  if (start_query() != 0) {
    handler_->stop_diag_trans();
    on_finished(-1);
    return 0;
  }
  on_executing();
  return 1;
}

int TransWanModemVerQuery::start_query() {
  ssize_t n = ::write(diag_handler()->fd(), kQuery, sizeof kQuery);
  if (n != static_cast<ssize_t>(sizeof kQuery)) {
    ALOGE("%s: send MODEM version query error [%d(%s)]\n", "start_query", errno, strerror(errno));
    return -1;
  }
  ALOGE("%s: querying MODEM version ...\n", "start_query");
  // Armed after a full write, so a failed send leaves no timer to clean up.
  timer_ = handler_->multiplexer()->timer_mgr().create_timer(kReplyTimeoutMs, ver_query_timeout, this);
  return 0;
}

void TransWanModemVerQuery::ver_query_timeout(void* client) {
  auto* self = static_cast<TransWanModemVerQuery*>(client);
  ALOGE("%s: MODEM version query timeout [%d(%s)]\n", "ver_query_timeout", errno, strerror(errno));
  ++self->tries_;
  self->timer_ = nullptr;
  // Sent at 0, 2 and 4 s, the query fails at 6 s, when tries_ reaches 3. The parser is reset so
  // that half a frame from the last try is not joined to the new reply. A failed resend ends the
  // query at once.
  if (self->tries_ < kMaxTries) {
    self->parser_.reset();
    if (self->start_query() == 0) return;
  }
  self->handler_->stop_diag_trans();
  self->finish(-1);
}

bool TransWanModemVerQuery::process(DataBuffer& buffer) {
  const uint8_t* p = buffer.buffer + buffer.data_start;
  size_t left = buffer.data_len;
  while (left) {
    uint8_t* frame;
    size_t frame_len, used;
    int got = parser_.unescape(p, left, frame, frame_len, used);
    p += used;
    left -= used;
    // A reply carries at least one byte of text; other frames are skipped.
    if (!got || frame_len < 9 || frame[6] != 0 || frame[7] != 0) continue;
    if (timer_) handler_->multiplexer()->timer_mgr().del_timer(timer_);
    timer_ = nullptr;
    // Stored before finish(), whose callback reads it through reply() and may delete this object.
    reply_.assign(frame + 8, frame + frame_len);
    buffer.data_start = 0;
    buffer.data_len = 0;
    handler_->stop_diag_trans();
    finish(0);
    return true;
  }
  buffer.data_start = 0;
  buffer.data_len = 0;
  return false;
}

int TransWanModemVerQuery::cancel() {
  if (state() == TS_EXECUTING) {
    if (timer_) handler_->multiplexer()->timer_mgr().del_timer(timer_);
    timer_ = nullptr;
    parser_.reset();
    handler_->stop_diag_trans();
    on_canceled();
  }
  return state();
}
