/*
 * Serves one control connection: it cuts the received bytes into lines, looks up the first word of
 * each line in a table and runs the matching handler, which checks its arguments, calls the log
 * controller and answers on the same socket. Requests that take time return a transaction; while
 * one is pending no further line is handled and reading is switched off, so replies keep the order
 * of the requests. Its result callback sends the reply and resumes with the lines already
 * buffered. Separately, a client can subscribe to dump events, which the pipes deliver through
 * entries stored inside the handler.
 */
#include "modem_log/src/control/client_handler.h"

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "modem_log/src/control/client_manager.h"
#include "modem_log/src/control/control_protocol.h"
#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/control/log_controller.h"
#include "modem_log/src/pipes/log_pipe_handler.h"
#include "modem_log/src/runtime/parse_utils.h"
#include "modem_log/src/storage/trans_disable_log.h"
#include "modem_log/src/storage/trans_enable_log.h"
#include "modem_log/src/storage/trans_log_collect.h"
#include "modem_log/src/pipes/trans_wcn_last_log.h"
#include "modem_log/src/pipes/wan_modem_log_handler.h"

namespace {

// The argument text of a request, token by token.
class Args {
 public:
  // Holds pointers into the caller's bytes and copies nothing, so the tokens it gives out are
  // valid only as long as those bytes stay in place.
  Args(const uint8_t* data, unsigned len) : pos_(data), end_(data + len) {}

  // The next token, or false at the end.
  bool next(const uint8_t*& tok, unsigned& len) {
    // On failure tok is null, and pos_ stays where it was. On success pos_ moves just past the
    // token, so the next call continues behind it.
    tok = get_token(pos_, static_cast<unsigned>(end_ - pos_), len);
    if (!tok) return false;
    pos_ = tok + len;
    return true;
  }
  // Peeks for a further token without moving pos_ and with its own length variable, so a token
  // fetched earlier is still usable after the call.
  bool more() const {
    unsigned len;
    return get_token(pos_, static_cast<unsigned>(end_ - pos_), len) != nullptr;
  }
  const uint8_t* rest() const { return pos_; }
  unsigned rest_len() const { return static_cast<unsigned>(end_ - pos_); }

 private:
  const uint8_t* pos_;
  const uint8_t* end_;
};

bool is(const uint8_t* tok, unsigned len, const char* word) {
  // The length is compared first, so a prefix does not match (ENABLE_LOG has 10 characters,
  // ENABLE_LOG_OVERWRITE has 20), and memcmp never reads past the token.
  return strlen(word) == len && !memcmp(tok, word, len);
}

// Nothing but spaces and tabs.
bool only_blanks(const uint8_t* data, unsigned len) {
  // Empty text passes, as the loop does not run. Any other byte, a carriage return included, makes
  // the result false.
  for (unsigned i = 0; i < len; ++i) {
    if (data[i] != ' ' && data[i] != '\t') return false;
  }
  return true;
}

// A range test that depends on the order of the CpType enumerators: a type inserted between these
// two counts as cellular as well. The handler for ENABLE_EVT_LOG also uses it to turn away
// CT_UNKNOWN, which therefore has to lie outside the range.
bool is_cellular(CpType type) { return type >= CT_WCDMA && type <= CT_5MODE; }

// A controller result of a query: its own code from -9 to -2, else 3.
int query_failure(int result) { return result <= -2 && result >= -9 ? ctrl_result_to_resp(result) : REC_FAILURE; }

// Received text goes into messages with its length: it is not terminated.
#define TEXT(data, len) static_cast<int>(len), reinterpret_cast<const char*>(data)

}  // namespace

// process_req() walks this table from the top and compares whole words. The keywords are all
// different, so the order of the entries does not affect which handler is found. A new request
// needs an entry here and a handler that takes the text behind the keyword.
const ClientHandler::Request ClientHandler::kRequests[] = {
    {"FLUSH", &ClientHandler::proc_flush},
    {"dravctl", &ClientHandler::proc_dravctl},
    {"COPY_FILE", &ClientHandler::proc_copy_file},
    {"ENABLE_IQ", &ClientHandler::proc_enable_iq},
    {"ENABLE_MD", &ClientHandler::proc_enable_md},
    {"MINI_DUMP", &ClientHandler::proc_mini_dump},
    {"SUBSCRIBE", &ClientHandler::proc_subscribe},
    {"DISABLE_IQ", &ClientHandler::proc_disable_iq},
    {"DISABLE_MD", &ClientHandler::proc_disable_md},
    {"ENABLE_LOG", &ClientHandler::proc_enable_log},
    {"UNSUBSCRIBE", &ClientHandler::proc_unsubscribe},
    {"DISABLE_LOG", &ClientHandler::proc_disable_log},
    {"COLLECT_LOG", &ClientHandler::proc_collect_log},
    {"GET_LOG_STATE", &ClientHandler::proc_get_log_state},
    {"SAVE_LAST_LOG", &ClientHandler::proc_save_last_log},
    {"RESET_SETTING", &ClientHandler::proc_reset_setting},
    {"ENABLE_EVT_LOG", &ClientHandler::proc_enable_evt_log},
    {"SAVE_SLEEP_LOG", &ClientHandler::proc_save_sleep_log},
    {"GET_CP_LOG_SIZE", &ClientHandler::proc_get_cp_log_size},
    {"SET_CP_LOG_SIZE", &ClientHandler::proc_set_cp_log_size},
    {"GET_MD_STOR_POS", &ClientHandler::proc_get_md_stor_pos},
    {"SET_MD_STOR_POS", &ClientHandler::proc_set_md_stor_pos},
    {"GET_LOG_FILE_SIZE", &ClientHandler::proc_get_log_file_size},
    {"SET_LOG_FILE_SIZE", &ClientHandler::proc_set_log_file_size},
    {"GET_LOG_OVERWRITE", &ClientHandler::proc_get_log_overwrite},
    {"GET_STORAGE_CHOICE", &ClientHandler::proc_get_storage_choice},
    {"SET_STORAGE_CHOICE", &ClientHandler::proc_set_storage_choice},
    {"ENABLE_LOG_OVERWRITE", &ClientHandler::proc_enable_log_overwrite},
    {"DISABLE_LOG_OVERWRITE", &ClientHandler::proc_disable_log_overwrite},
};

// The descriptor and the receive buffer size go to the base class.
ClientHandler::ClientHandler(int fd, LogController* ctrl, Multiplexer* multiplexer, ClientManager* mgr)
    : DataProcessHandler(fd, kBufferSize, ctrl, multiplexer), ctrl_(ctrl), mgr_(mgr) {
  // The pipes hand back just the entry pointer in a notification, so each entry must know the
  // handler it belongs to.
  for (Subscription& s : subs_) s.client = this;
}

ClientHandler::~ClientHandler() {
  // A transaction that is still running holds this object as its callback argument, so it is
  // cancelled before the members go away.
  cancel_pending();
  for (Subscription& s : subs_) {
    // A null pipe marks an entry that is not registered, so only live subscriptions are undone.
    // Without this the pipes would keep pointers into subs_, which is part of this object.
    if (!s.pipe) continue;
    s.pipe->unregister_dump_start(&s);
    s.pipe->unregister_dump_end(&s);
    s.pipe = nullptr;
  }
}

// ---- framing ----

void ClientHandler::process_data() { parse_lines(); }

void ClientHandler::parse_lines() {
  // Works on the bytes in place; the handlers receive pointers into this buffer.
  uint8_t* data = buf_.buffer + buf_.data_start;
  unsigned len = buf_.data_len;
  unsigned pos = 0;
  // Stops as soon as a handler leaves a transaction pending. With "FLUSH\nGET_" in the buffer, end
  // becomes 5 and the 5 bytes of FLUSH are processed, pos becomes 6, and the second search reaches
  // len 10 without a terminator, so the 4 bytes "GET_" stay for the next read.
  while (!pending_) {
    unsigned end = pos;
    while (end < len && data[end] != '\n' && data[end] != '\0') ++end;
    // No newline or null byte was found, so the line is not complete yet.
    if (end == len) break;
    process_req(data + pos, end - pos);
    // Steps over the terminator. Two terminators in a row give an empty line, which process_req()
    // ignores.
    pos = end + 1;
  }
  // What is left (a partial line, or lines waiting behind a pending
  // request) moves to the front.
  if (pos) memmove(buf_.buffer, data + pos, len - pos);
  buf_.data_start = 0;
  buf_.data_len = len - pos;
}

void ClientHandler::process_req(const uint8_t* req, unsigned len) {
  unsigned klen;
  const uint8_t* kw = get_token(req, len, klen);
  // A line without a token is skipped silently and gets no reply.
  if (!kw) return;
  // The argument text starts right behind the keyword and ends with the line. It is not
  // terminated, and parse_lines() may overwrite it once the handler has returned, so a handler
  // must not keep the pointer for a transaction.
  const uint8_t* args = kw + klen;
  unsigned args_len = static_cast<unsigned>(req + len - args);
  for (const Request& r : kRequests) {
    if (is(kw, klen, r.keyword)) {
      (this->*r.handler)(args, args_len);
      return;
    }
  }
  ALOGE("%s: unknown request: %.*s [%d(%s)]\n", "process_req", TEXT(req, len), errno, strerror(errno));
  reply(REC_UNKNOWN_REQ);
}

void ClientHandler::process_conn_closed() { close_connection(); }

void ClientHandler::process_conn_error(int err) {
  // Logs the error code passed in rather than errno, which may have changed since.
  ALOGE("%s: client connection error [%d(%s)]\n", "process_conn_error", err, strerror(err));
  close_connection();
}

void ClientHandler::close_connection() {
  // Done while the object is still whole. The destructor calls it again, which then has no effect
  // because pending_ is already false. No member may be touched after the next call, and this also
  // holds for the callers of close_connection().
  cancel_pending();
  mgr_->process_client_disconn(this);  // deletes this
}

void ClientHandler::cancel_pending() {
  if (!pending_) return;
  // The members are cleared before the cancellation. Should it report a result, trans_result()
  // would find nothing pending and return, so the transaction is deleted exactly once, at the end
  // of this method.
  Transaction* t = trans_;
  trans_ = nullptr;
  pending_ = false;
  // A transaction that has a manager is cancelled through it, so that the manager can drop it too;
  // one without a manager is cancelled directly.
  if (TransactionManager* m = t->manager()) {
    m->cancel_trans(t);
  } else {
    t->cancel();
  }
  delete t;
}

// ---- transactions ----

void ClientHandler::on_trans_start(int answer, Transaction* trans) {
  // An answer of 1 means the transaction is running and will report through trans_result(). From
  // here on this handler owns it. Reading is switched off so that the client's further requests
  // wait in the socket instead of filling the buffer.
  if (answer == 1) {
    del_events(POLLIN);
    pending_ = true;
    trans_ = trans;
  } else if (answer == 0) {
    // An answer of 0 means it has already finished and the callback is not waited for. The result
    // is read first because the transaction is deleted before the reply is sent.
    int result = trans->result();
    delete trans;
    reply(trans_result_to_resp(result));
  } else {
    // Any other answer means it did not start. The pointer may still be null and is not touched,
    // and the client gets the general failure code, not the controller's own.
    reply(REC_FAILURE);
  }
}

void ClientHandler::trans_result(void* client, Transaction* trans) {
  // The client pointer is the "this" that the handlers passed when they started the transaction.
  auto* self = static_cast<ClientHandler*>(client);
  // A result that arrives with nothing pending is dropped, and the transaction is not deleted
  // here.
  if (!self->pending_) {
    ALOGE("%s: receive transaction result when no trans [%d(%s)]\n", "trans_result", errno, strerror(errno));
    return;
  }
  // The state is reset before anything else, since parse_lines() below handles lines only while
  // nothing is pending.
  self->pending_ = false;
  self->trans_ = nullptr;
  int result = trans->result();
  ALOGE("%s: transaction result %d\n", "trans_result", result);
  // The transaction is deleted from within its own callback, so whoever called this must not use
  // it afterwards.
  delete trans;
  self->reply(trans_result_to_resp(result));
  // Must come before parse_lines(): a buffered line may start another transaction, which switches
  // reading off again. In the reverse order, reading would be on while that transaction is
  // pending.
  self->add_events(POLLIN);
  // Lines sent along with the request are answered now, in order.
  self->parse_lines();
}

// ---- replies ----

int ClientHandler::reply(int code) { return send_response(fd_, static_cast<ResponseErrorCode>(code)); }

int ClientHandler::reply_value(unsigned value) {
  char buf[64];
  // The largest 32-bit value gives "OK 4294967295\n", 14 characters, so the text fits and len is
  // its true length.
  int len = snprintf(buf, sizeof buf, "OK %u\n", value);
  return send_text(fd_, buf, static_cast<unsigned>(len));
}

int ClientHandler::reply_word(const char* word) {
  char buf[64];
  // snprintf returns the length the whole text would need, so len is right only while the text
  // fits: a word may have up to 59 characters (3 + 59 + newline = 63). The longest word passed in
  // this code has 8.
  int len = snprintf(buf, sizeof buf, "OK %s\n", word);
  return send_text(fd_, buf, static_cast<unsigned>(len));
}

// ---- subscriptions ----

void ClientHandler::dump_start_notify(void* entry) {
  // The pipe returns the pointer given at registration, which is the entry in subs_ and not the
  // handler.
  auto* s = static_cast<Subscription*>(entry);
  s->client->notify_dump("CP_DUMP_START ", s);
}

void ClientHandler::dump_end_notify(void* entry) {
  auto* s = static_cast<Subscription*>(entry);
  s->client->notify_dump("CP_DUMP_END ", s);
}

void ClientHandler::notify_dump(const char* event, const Subscription* entry) {
  // Entries are indexed by type, so the distance from the start of the array is the type: for
  // &subs_[CT_5MODE] the subtraction gives CT_5MODE. The entry must therefore belong to this
  // handler's own array.
  CpType type = static_cast<CpType>(entry - subs_);
  char buf[128];
  int len = snprintf(buf, sizeof buf, "%s%s\n", event, cp_type_word(type));
  // A failed notification is not reported.
  if (::write(fd_, buf, static_cast<size_t>(len)) < 0) return;
}

// Shared by SUBSCRIBE and UNSUBSCRIBE, which both take a CP type followed by the word DUMP and
// nothing more. The whole line is checked before any registration changes, so a refused request
// leaves the subscriptions as they were.
void ClientHandler::subscription(const char* keyword, const uint8_t* args, unsigned len, bool subscribe) {
  Args a(args, len);
  const uint8_t* tok;
  unsigned tlen;
  if (!a.next(tok, tlen)) {
    ALOGE("%s: %s no param [%d(%s)]\n", "proc_subscribe", keyword, errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  CpType type = get_cp_type(tok, tlen);
  // Must stay ahead of the use of the type as an index into subs_.
  if (type == CT_UNKNOWN) {
    ALOGE("%s: %s invalid CP type [%d(%s)]\n", "proc_subscribe", keyword, errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  if (!a.next(tok, tlen)) {
    ALOGE("%s: %s no <event> [%d(%s)]\n", "proc_subscribe", keyword, errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  if (!is(tok, tlen, "DUMP")) {
    ALOGE("%s: %s invalid <event> [%d(%s)]\n", "proc_subscribe", keyword, errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  if (a.more()) {
    ALOGE("%s: %s more params than expected [%d(%s)]\n", "proc_subscribe", keyword, errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  Subscription& s = subs_[type];
  if (subscribe) {
    // The pipe is looked up for subscribing only. Unsubscribing works with the pipe remembered in
    // the entry, so it needs no lookup.
    LogPipeHandler* pipe = ctrl()->get_cp(type);
    if (!pipe) {
      ALOGE("%s: SUBSCRIBE nonexistent CP %d [%d(%s)]\n", "proc_subscribe", type, errno, strerror(errno));
      reply(REC_CP_NOT_FOUND);
      return;
    }
    // A repeated SUBSCRIBE does not register the entry again, so an event is not delivered twice,
    // and the client still gets success.
    if (!s.pipe) {
      pipe->register_dump_start(&s, dump_start_notify);
      pipe->register_dump_end(&s, dump_end_notify);
      s.pipe = pipe;
    }
  } else if (s.pipe) {
    // Both registrations are undone together, and clearing the pointer lets a later SUBSCRIBE
    // register again. If the entry was not registered, UNSUBSCRIBE skips this and still answers
    // success.
    s.pipe->unregister_dump_start(&s);
    s.pipe->unregister_dump_end(&s);
    s.pipe = nullptr;
  }
  reply(REC_SUCCESS);
}

void ClientHandler::proc_subscribe(const uint8_t* args, unsigned len) { subscription("SUBSCRIBE", args, len, true); }

void ClientHandler::proc_unsubscribe(const uint8_t* args, unsigned len) {
  subscription("UNSUBSCRIBE", args, len, false);
}

// ---- requests ----

void ClientHandler::proc_flush(const uint8_t* args, unsigned len) {
  // Extra text makes this an unknown request, whereas most other handlers here answer with an
  // invalid parameter.
  if (Args(args, len).more()) {
    reply(REC_UNKNOWN_REQ);
    return;
  }
  ALOGE("%s: flush cp logs to disk.\n", "proc_flush");
  ctrl()->flush();
  reply(REC_SUCCESS);
}

void ClientHandler::proc_dravctl(const uint8_t* args, unsigned len) {
  Args a(args, len);
  const uint8_t* tok;
  unsigned tlen;
  int ret;
  // "clear" is the one word accepted. A missing or different word counts as an unknown request,
  // and text after "clear" is not looked at.
  if (a.next(tok, tlen) && is(tok, tlen, "clear")) {
    ALOGE("%s: remove CP log\n", "proc_dravctl");
    int r = ctrl()->clear_log();
    ALOGE("%s: LogController::clear_log() result =%d\n", "proc_dravctl", r);
    ret = reply(ctrl_result_to_resp(r));
  } else {
    ret = reply(REC_UNKNOWN_REQ);
  }
  // The value returned by reply() is looked at here, so a reply that could not be sent leaves a
  // trace in the log.
  if (ret) ALOGE("%s: proc_dravctl send reponse error [%d(%s)]\n", "proc_dravctl", errno, strerror(errno));
}

void ClientHandler::proc_copy_file(const uint8_t* args, unsigned len) {
  Args a(args, len);
  const uint8_t* tok;
  unsigned tlen;
  // A missing token is folded into CT_UNKNOWN, so one check covers both an absent and an
  // unrecognised type.
  CpType type = a.next(tok, tlen) ? get_cp_type(tok, tlen) : CT_UNKNOWN;
  if (type == CT_UNKNOWN) {
    ALOGE("%s: COPY_FILE with invalid CP type. [%d(%s)]\n", "proc_copy_file", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  // Dump files are the only type accepted. If the token is missing, the second test is not
  // evaluated, so tok is not used when null.
  if (!a.next(tok, tlen) || get_file_type(tok, tlen) != LogFile::LT_DUMP) {
    ALOGE("%s: COPY_FILE with invalid file type. [%d(%s)]\n", "proc_copy_file", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  // Each remaining token is one path. The tokens are not terminated and lie in the receive buffer,
  // so they are copied into strings with their lengths. Order and duplicates are kept.
  std::vector<std::string> paths;
  while (a.next(tok, tlen)) paths.emplace_back(reinterpret_cast<const char*>(tok), tlen);
  if (paths.empty()) {
    ALOGE("%s: COPY_FILE command misses file path. [%d(%s)]\n", "proc_copy_file", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  int r = ctrl()->copy_cp_files(type, LogFile::LT_DUMP, paths);
  if (r) ALOGE("%s: COPY_FILE error %d [%d(%s)]\n", "proc_copy_file", r, errno, strerror(errno));
  reply(ctrl_result_to_resp(r));
}

void ClientHandler::proc_enable_iq(const uint8_t* args, unsigned len) {
  Args a(args, len);
  const uint8_t* tok;
  unsigned tlen;
  if (!a.next(tok, tlen)) {
    ALOGE("%s: ENABLE_IQ no param [%d(%s)]\n", "proc_enable_iq", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  CpType type = get_cp_type(tok, tlen);
  if (type == CT_UNKNOWN) {
    ALOGE("%s: ENABLE_IQ invalid CP type [%d(%s)]\n", "proc_enable_iq", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  if (!a.next(tok, tlen)) {
    ALOGE("%s: ENABLE_IQ no I/Q type [%d(%s)]\n", "proc_enable_iq", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  // The I/Q type is required here and must be WCDMA, while DISABLE_IQ lets the client omit it.
  if (!is(tok, tlen, "WCDMA")) {
    ALOGE("%s: ENABLE_IQ unknown I/Q type [%d(%s)]\n", "proc_enable_iq", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  int r = ctrl()->enable_wcdma_iq(type);
  if (r) ALOGE("%s: enable_iq error %d [%d(%s)]\n", "proc_enable_iq", r, errno, strerror(errno));
  reply(ctrl_result_to_resp(r));
}

void ClientHandler::proc_disable_iq(const uint8_t* args, unsigned len) {
  Args a(args, len);
  const uint8_t* tok;
  unsigned tlen;
  if (!a.next(tok, tlen)) {
    ALOGE("%s: DISABLE_IQ no param [%d(%s)]\n", "proc_disable_iq", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  CpType type = get_cp_type(tok, tlen);
  if (type == CT_UNKNOWN) {
    ALOGE("%s: DISABLE_IQ invalid CP type [%d(%s)]\n", "proc_disable_iq", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  // Without a second token the condition is false at once and the request goes on. Only a token
  // that is present and differs from WCDMA is refused.
  if (a.next(tok, tlen) && !is(tok, tlen, "WCDMA")) {
    ALOGE("%s: DISABLE_IQ unknown I/Q type [%d(%s)]\n", "proc_disable_iq", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  int r = ctrl()->disable_wcdma_iq(type);
  if (r) ALOGE("%s: disable_iq error %d [%d(%s)]\n", "proc_disable_iq", r, errno, strerror(errno));
  reply(ctrl_result_to_resp(r));
}

void ClientHandler::proc_enable_md(const uint8_t* args, unsigned len) {
  // This request takes no arguments, but trailing blanks are tolerated.
  if (!only_blanks(args, len)) {
    reply(REC_INVAL_PARAM);
    return;
  }
  // Any nonzero controller result becomes the general failure code; it is not translated by
  // ctrl_result_to_resp() as in other handlers.
  reply(ctrl()->enable_md() ? REC_FAILURE : REC_SUCCESS);
}

void ClientHandler::proc_disable_md(const uint8_t* args, unsigned len) {
  if (!only_blanks(args, len)) {
    reply(REC_INVAL_PARAM);
    return;
  }
  reply(ctrl()->disable_md() ? REC_FAILURE : REC_SUCCESS);
}

void ClientHandler::proc_mini_dump(const uint8_t* args, unsigned len) {
  if (!only_blanks(args, len)) {
    reply(REC_INVAL_PARAM);
    return;
  }
  reply(ctrl()->mini_dump() ? REC_FAILURE : REC_SUCCESS);
}

// Shared by ENABLE_LOG and DISABLE_LOG, which parse the same list of modems and differ in the
// transaction they start.
void ClientHandler::switch_log(const char* keyword, const uint8_t* args, unsigned len, bool enable) {
  ALOGE("%s: %s %.*s\n", enable ? "proc_enable_log" : "proc_disable_log", keyword, TEXT(args, len));
  ModemSet set;
  // A list that cannot be parsed and a list that names no modem are both refused. COLLECT_LOG
  // differs in this: it passes an empty set on.
  if (parse_modem_set(args, len, set) || !set.num) {
    reply(REC_INVAL_PARAM);
    return;
  }
  if (enable) {
    // The controller fills in this pointer by reference, so each branch needs a variable of the
    // exact transaction type. It starts as null for the case that no transaction is created.
    TransEnableLog* t = nullptr;
    int r = ctrl()->enable_log(set.modems, set.num, trans_result, this, t);
    on_trans_start(r, t);
  } else {
    TransDisableLog* t = nullptr;
    int r = ctrl()->disable_log(set.modems, set.num, trans_result, this, t);
    on_trans_start(r, t);
  }
}

void ClientHandler::proc_enable_log(const uint8_t* args, unsigned len) { switch_log("ENABLE_LOG", args, len, true); }

void ClientHandler::proc_disable_log(const uint8_t* args, unsigned len) {
  switch_log("DISABLE_LOG", args, len, false);
}

void ClientHandler::proc_collect_log(const uint8_t* args, unsigned len) {
  ALOGE("%s: COLLECT_LOG %.*s\n", "proc_collect_log", TEXT(args, len));
  ModemSet set;
  // Only a parse error is refused. An empty set goes to the controller, which decides what it
  // covers.
  if (parse_modem_set(args, len, set)) {
    reply(REC_INVAL_PARAM);
    return;
  }
  TransLogCollect* t = nullptr;
  int r = ctrl()->start_log_collect(set, trans_result, this, t);
  ALOGE("%s: err = %d\n", "proc_collect_log", r);
  on_trans_start(r, t);
}

void ClientHandler::proc_enable_evt_log(const uint8_t* args, unsigned len) {
  ALOGE("%s: ENABLE_EVT_LOG %.*s\n", "proc_enable_evt_log", TEXT(args, len));
  Args a(args, len);
  const uint8_t* tok;
  unsigned tlen;
  CpType type = a.next(tok, tlen) ? get_cp_type(tok, tlen) : CT_UNKNOWN;
  // Exactly one cellular type is accepted. A missing or unrecognised one has become CT_UNKNOWN and
  // fails the same test.
  if (!is_cellular(type) || a.more()) {
    reply(REC_INVAL_PARAM);
    return;
  }
  Transaction* t = nullptr;
  int r = ctrl()->start_event_log(type, trans_result, this, t);
  on_trans_start(r, t);
}

void ClientHandler::proc_save_sleep_log(const uint8_t* args, unsigned len) {
  ALOGE("%s: SAVE_SLEEP_LOG\n", "proc_save_sleep_log");
  Args a(args, len);
  const uint8_t* tok;
  unsigned tlen;
  if (!a.next(tok, tlen)) {
    ALOGE("%s: SAVE_SLEEP_LOG no param [%d(%s)]\n", "proc_save_sleep_log", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  CpType type = get_cp_type(tok, tlen);
  if (type == CT_UNKNOWN) {
    ALOGE("%s: SAVE_SLEEP_LOG invalid CP type [%d(%s)]\n", "proc_save_sleep_log", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  // Besides rejecting the request, this test protects the cast further down and must stay ahead of
  // it.
  if (!is_cellular(type)) {
    ALOGE("%s: SAVE_SLEEP_LOG invalid CP type %d [%d(%s)]\n", "proc_save_sleep_log", type, errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  if (a.more()) {
    ALOGE("%s: SAVE_SLEEP_LOG extra parameter [%d(%s)]\n", "proc_save_sleep_log", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  LogPipeHandler* pipe = ctrl()->get_cp(type);
  // A valid type may have no pipe. The answer is an invalid parameter here, while SUBSCRIBE
  // answers that the CP was not found.
  if (!pipe) {
    ALOGE("%s: SAVE_SLEEP_LOG unknown CP %d [%d(%s)]\n", "proc_save_sleep_log", type, errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  Transaction* t = nullptr;
  // The cast is not checked at run time. It rests on the pipes of cellular types being
  // WanModemLogHandler objects.
  int r = static_cast<WanModemLogHandler*>(pipe)->save_sleep_log(this, trans_result, t);
  on_trans_start(r, t);
}

void ClientHandler::proc_save_last_log(const uint8_t* args, unsigned len) {
  Args a(args, len);
  const uint8_t* tok;
  unsigned tlen;
  if (!a.next(tok, tlen)) {
    ALOGE("%s: SAVE_LAST_LOG with no cp type [%d(%s)]\n", "proc_save_last_log", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  // Looks ahead only, so tok still points to the first argument for the comparisons below.
  if (a.more()) {
    ALOGE("%s: SAVE_LAST_LOG with extra parameter [%d(%s)]\n", "proc_save_last_log", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  // The target is compared as a literal word, WCN or MODEM, and does not go through get_cp_type().
  // Each word leads to a different object and kind of transaction, but both end in
  // on_trans_start().
  if (is(tok, tlen, "WCN")) {
    TransWcnLastLog* t = nullptr;
    int r = ctrl()->save_wcn_last_log(trans_result, this, t);
    on_trans_start(r, t);
  } else if (is(tok, tlen, "MODEM")) {
    WanModemLogHandler* wan = ctrl()->wan_modem();
    // There may be no WAN modem at all, which must be ruled out before the call on it.
    if (!wan) {
      ALOGE("%s: SAVE_LAST_LOG no wan modem is supported [%d(%s)]\n", "proc_save_last_log", errno, strerror(errno));
      reply(REC_CP_NOT_FOUND);
      return;
    }
    Transaction* t = nullptr;
    int r = wan->save_last_log(this, trans_result, t);
    on_trans_start(r, t);
  } else {
    ALOGE("%s: SAVE_LAST_LOG with invalid CP type %.*s [%d(%s)]\n", "proc_save_last_log", TEXT(tok, tlen), errno,
          strerror(errno));
    reply(REC_INVAL_PARAM);
  }
}

void ClientHandler::proc_get_log_state(const uint8_t* args, unsigned len) {
  Args a(args, len);
  const uint8_t* tok;
  unsigned tlen;
  if (!a.next(tok, tlen)) {
    ALOGE("%s: GET_LOG_STATE no param [%d(%s)]\n", "proc_get_log_state", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  CpType type = get_cp_type(tok, tlen);
  if (type == CT_UNKNOWN) {
    ALOGE("%s: GET_LOG_STATE invalid CP type [%d(%s)]\n", "proc_get_log_state", errno, strerror(errno));
    // This request has its own code for an unrecognised type, where the other handlers answer with
    // an invalid parameter.
    reply(REC_UNKNOWN_CP_TYPE);
    return;
  }
  LogConfig::LogMode mode = ctrl()->get_log_state(type);
  ALOGE("%s: state: %d\n", "proc_get_log_state", mode);
  // Every mode other than normal and off is reported as EVENT, so a mode added later would show up
  // under that word too.
  const char* word = mode == LogConfig::LM_NORMAL ? "ON" : mode == LogConfig::LM_OFF ? "OFF" : "EVENT";
  char buf[32];
  int n = snprintf(buf, sizeof buf, "OK %s\n", word);
  send_text(fd_, buf, static_cast<unsigned>(n));
  ALOGE("%s: write done\n", "proc_get_log_state");
}

namespace {

// "internal" or "external": the medium, or -1.
int media_word(const uint8_t* tok, unsigned len) {
  // Case matters: the log size requests use these lower-case words, while SET_STORAGE_CHOICE and
  // SET_MD_STOR_POS expect them in upper case.
  if (is(tok, len, "internal")) return StorageManager::MT_INTERNAL;
  if (is(tok, len, "external")) return StorageManager::MT_EXTERNAL;
  return -1;
}

}  // namespace

void ClientHandler::proc_get_cp_log_size(const uint8_t* args, unsigned len) {
  Args a(args, len);
  const uint8_t* tok;
  unsigned tlen;
  if (!a.next(tok, tlen)) {
    ALOGE("%s: GET_CP_LOG_SIZE no param [%d(%s)]\n", "proc_get_cp_log_size", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  CpType type = get_cp_type(tok, tlen);
  if (type == CT_UNKNOWN) {
    ALOGE("%s: GET_CP_LOG_SIZE invalid CP type [%d(%s)]\n", "proc_get_cp_log_size", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  if (!a.next(tok, tlen)) {
    ALOGE("%s: GET_CP_LOG_SIZE invalid param [%d(%s)]\n", "proc_get_cp_log_size", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  int mt = media_word(tok, tlen);
  // Has to precede the cast to MediaType, as -1 stands for an unrecognised word and not for a
  // medium.
  if (mt < 0) {
    ALOGE("%s: GET_CP_LOG_SIZE wrong media type parameter [%d(%s)]\n", "proc_get_cp_log_size", errno,
          strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  unsigned size = 0;
  int r = ctrl()->get_cp_log_size(type, static_cast<StorageManager::MediaType>(mt), size);
  if (r) {
    // A result from -9 to -2 keeps its own response code, so -4 is translated by
    // ctrl_result_to_resp(). Anything else, such as -1, becomes the general failure code.
    reply(query_failure(r));
    return;
  }
  ALOGE("%s: GET_CP_LOG_SIZE %.*s %u\n", "proc_get_cp_log_size", TEXT(tok, tlen), size);
  reply_value(size);
}

void ClientHandler::proc_set_cp_log_size(const uint8_t* args, unsigned len) {
  Args a(args, len);
  const uint8_t* tok;
  unsigned tlen;
  if (!a.next(tok, tlen)) {
    ALOGE("%s: SET_CP_LOG_SIZE no param [%d(%s)]\n", "proc_set_cp_log_size", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  // tok is reused for the following arguments, so this token is remembered for the log message at
  // the end.
  const uint8_t* cp_tok = tok;
  unsigned cp_len = tlen;
  CpType type = get_cp_type(tok, tlen);
  if (type == CT_UNKNOWN) {
    ALOGE("%s: SET_CP_LOG_SIZE invalid CP type [%d(%s)]\n", "proc_set_cp_log_size", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  if (!a.next(tok, tlen)) {
    ALOGE("%s: SET_CP_LOG_SIZE no media type parameter [%d(%s)]\n", "proc_set_cp_log_size", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  const uint8_t* mt_tok = tok;
  unsigned mt_len = tlen;
  int mt = media_word(tok, tlen);
  if (mt < 0) {
    ALOGE("%s: SET_CP_LOG_SIZE wrong media type parameter [%d(%s)]\n", "proc_set_cp_log_size", errno,
          strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  if (!a.next(tok, tlen)) {
    ALOGE("%s: SET_CP_LOG_SIZE no max size parameter [%d(%s)]\n", "proc_set_cp_log_size", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  unsigned size;
  // A nonzero return means the text is not a valid number. A size of 0 is passed on to the
  // controller here, unlike in SET_LOG_FILE_SIZE.
  if (parse_number(tok, tlen, size)) {
    ALOGE("%s: SET_CP_LOG_SIZE invalid size [%d(%s)]\n", "proc_set_cp_log_size", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  if (a.more()) {
    ALOGE("%s: SET_CP_LOG_SIZE invalid param [%d(%s)]\n", "proc_set_cp_log_size", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  ALOGE("%s: SET_CP_LOG_SIZE %.*s %.*s %u\n", "proc_set_cp_log_size", TEXT(cp_tok, cp_len), TEXT(mt_tok, mt_len),
        size);
  // Reached only after all three arguments were accepted and nothing followed them, so a malformed
  // line never changes the limit.
  reply(ctrl_result_to_resp(ctrl()->set_cp_log_size(type, static_cast<StorageManager::MediaType>(mt), size)));
}

void ClientHandler::proc_get_log_file_size(const uint8_t* args, unsigned len) {
  Args a(args, len);
  const uint8_t* tok;
  unsigned tlen;
  if (!a.next(tok, tlen)) {
    ALOGE("%s: GET_LOG_FILE_SIZE no param [%d(%s)]\n", "proc_get_log_file_size", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  CpType type = get_cp_type(tok, tlen);
  if (type == CT_UNKNOWN) {
    ALOGE("%s: GET_LOG_FILE_SIZE invalid CP type [%d(%s)]\n", "proc_get_log_file_size", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  unsigned size = 0;
  int r = ctrl()->get_log_file_size(type, size);
  if (r) {
    ALOGE("%s: GET_LOG_FILE_SIZE %.*s fail, err code %d [%d(%s)]\n", "proc_get_log_file_size", TEXT(tok, tlen), r,
          errno, strerror(errno));
    // tok still holds the CP type for the log line above, and the client gets the narrowed code
    // from query_failure().
    reply(query_failure(r));
    return;
  }
  reply_value(size);
}

void ClientHandler::proc_set_log_file_size(const uint8_t* args, unsigned len) {
  Args a(args, len);
  const uint8_t* tok;
  unsigned tlen;
  if (!a.next(tok, tlen)) {
    ALOGE("%s: SET_LOG_FILE_SIZE no param [%d(%s)]\n", "proc_set_log_file_size", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  const uint8_t* cp_tok = tok;
  unsigned cp_len = tlen;
  CpType type = get_cp_type(tok, tlen);
  if (type == CT_UNKNOWN) {
    ALOGE("%s: SET_LOG_FILE_SIZE invalid CP type [%d(%s)]\n", "proc_set_log_file_size", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  if (!a.next(tok, tlen)) {
    ALOGE("%s: SET_LOG_FILE_SIZE invalid parameter [%d(%s)]\n", "proc_set_log_file_size", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  unsigned size;
  if (parse_number(tok, tlen, size)) {
    ALOGE("%s: SET_LOG_FILE_SIZE invalid size [%d(%s)]\n", "proc_set_log_file_size", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  // Zero parses as a number but is refused separately, so the controller is never asked for files
  // of size 0.
  if (!size) {
    ALOGE("%s: SET_LOG_FILE_SIZE invalid size value: 0 [%d(%s)]\n", "proc_set_log_file_size", errno,
          strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  if (a.more()) {
    ALOGE("%s: SET_LOG_FILE_SIZE invalid parameter [%d(%s)]\n", "proc_set_log_file_size", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  ALOGE("%s: SET_LOG_FILE_SIZE %.*s %u\n", "proc_set_log_file_size", TEXT(cp_tok, cp_len), size);
  reply(ctrl_result_to_resp(ctrl()->set_log_file_size(type, size)));
}

void ClientHandler::proc_get_log_overwrite(const uint8_t* args, unsigned len) {
  Args a(args, len);
  const uint8_t* tok;
  unsigned tlen;
  if (!a.next(tok, tlen)) {
    ALOGE("%s: GET_LOG_OVERWRITE no param [%d(%s)]\n", "proc_get_log_overwrite", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  CpType type = get_cp_type(tok, tlen);
  if (type == CT_UNKNOWN) {
    ALOGE("%s: GET_LOG_OVERWRITE invalid CP type [%d(%s)]\n", "proc_get_log_overwrite", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  if (a.more()) {
    ALOGE("%s: GET_LOG_OVERWRITE invalid param [%d(%s)]\n", "proc_get_log_overwrite", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  // Preset, but used only when the controller returned 0; on failure the method leaves before the
  // reply is built.
  bool enabled = false;
  int r = ctrl()->get_log_overwrite(type, enabled);
  if (r) {
    ALOGE("%s: GET_LOG_OVERWRITE %.*s fail, err code %d [%d(%s)]\n", "proc_get_log_overwrite", TEXT(tok, tlen), r,
          errno, strerror(errno));
    reply(query_failure(r));
    return;
  }
  reply_word(enabled ? "ENABLE" : "DISABLE");
}

// Shared by the two overwrite requests. The keyword serves the log messages only, and the flag
// decides what is set.
void ClientHandler::set_log_overwrite(const char* keyword, const uint8_t* args, unsigned len, bool enable) {
  Args a(args, len);
  const uint8_t* tok;
  unsigned tlen;
  if (!a.next(tok, tlen)) {
    ALOGE("%s: %s no param [%d(%s)]\n", "proc_set_log_overwrite", keyword, errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  CpType type = get_cp_type(tok, tlen);
  if (type == CT_UNKNOWN) {
    ALOGE("%s: %s invalid CP type [%d(%s)]\n", "proc_set_log_overwrite", keyword, errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  if (a.more()) {
    ALOGE("%s: %s %.*s invalid param [%d(%s)]\n", "proc_set_log_overwrite", keyword, TEXT(tok, tlen), errno,
          strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  reply(ctrl_result_to_resp(ctrl()->set_log_overwrite(type, enable)));
}

void ClientHandler::proc_enable_log_overwrite(const uint8_t* args, unsigned len) {
  set_log_overwrite("ENABLE_LOG_OVERWRITE", args, len, true);
}

void ClientHandler::proc_disable_log_overwrite(const uint8_t* args, unsigned len) {
  set_log_overwrite("DISABLE_LOG_OVERWRITE", args, len, false);
}

void ClientHandler::proc_get_storage_choice(const uint8_t* args, unsigned len) {
  // A query without arguments: any token is refused, while trailing blanks would not be one.
  if (Args(args, len).more()) {
    ALOGE("%s: GET_STORAGE_CHOICE with extral param [%d(%s)]\n", "proc_get_storage_choice", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  const char* word = ctrl()->use_external_storage() ? "EXTERNAL" : "INTERNAL";
  ALOGE("%s: GET_STORAGE_CHOICE %s.\n", "proc_get_storage_choice", word);
  reply_word(word);
}

void ClientHandler::proc_set_storage_choice(const uint8_t* args, unsigned len) {
  Args a(args, len);
  const uint8_t* tok;
  unsigned tlen;
  if (!a.next(tok, tlen)) {
    ALOGE("%s: SET_STORAGE_CHOICE invalid param [%d(%s)]\n", "proc_set_storage_choice", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  // Left without a value on purpose of the flow: the first two branches set it and the third
  // returns, so it is set wherever it is read.
  bool external;
  if (is(tok, tlen, "INTERNAL")) {
    external = false;
  } else if (is(tok, tlen, "EXTERNAL")) {
    external = true;
  } else {
    ALOGE("%s: SET_STORAGE_CHOICE unknown media type %.*s [%d(%s)]\n", "proc_set_storage_choice", TEXT(tok, tlen),
          errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  if (a.more()) {
    ALOGE("%s: SET_STORAGE_CHOICE with extral param [%d(%s)]\n", "proc_set_storage_choice", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  ALOGE("%s: SET_STORAGE_CHOICE %.*s\n", "proc_set_storage_choice", TEXT(tok, tlen));
  // A failure is logged and then falls through to the common reply, so the client gets exactly one
  // answer either way.
  int r = ctrl()->active_external_storage(external);
  if (r) {
    ALOGE("%s: SET_STORAGE_CHOICE %.*s fail, err code %d [%d(%s)]\n", "proc_set_storage_choice", TEXT(tok, tlen), r,
          errno, strerror(errno));
  }
  reply(ctrl_result_to_resp(r));
}

void ClientHandler::proc_get_md_stor_pos(const uint8_t* args, unsigned len) {
  if (Args(args, len).more()) {
    ALOGE("%s: GET_MD_STOR_POS invalid param [%d(%s)]\n", "proc_get_md_stor_pos", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  // The flag means internal here, the reverse of use_external_storage() in GET_STORAGE_CHOICE.
  // Swapping the two words would misreport the position.
  const char* word = ctrl()->get_md_int_stor() ? "INTERNAL" : "EXTERNAL";
  ALOGE("%s: GET_MD_STOR_POS %s.\n", "proc_get_md_stor_pos", word);
  reply_word(word);
}

void ClientHandler::proc_set_md_stor_pos(const uint8_t* args, unsigned len) {
  Args a(args, len);
  const uint8_t* tok;
  unsigned tlen;
  if (!a.next(tok, tlen)) {
    ALOGE("%s: SET_MD_STOR_POS invalid param [%d(%s)]\n", "proc_set_md_stor_pos", errno, strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  // True stands for internal, matching set_md_int_stor(), whereas SET_STORAGE_CHOICE keeps a flag
  // that is true for external.
  bool internal;
  if (is(tok, tlen, "INTERNAL")) {
    internal = true;
  } else if (is(tok, tlen, "EXTERNAL")) {
    internal = false;
  } else {
    ALOGE("%s: SET_MD_STOR_POS unknown media type %.*s [%d(%s)]\n", "proc_set_md_stor_pos", TEXT(tok, tlen), errno,
          strerror(errno));
    reply(REC_INVAL_PARAM);
    return;
  }
  ALOGE("%s: SET_MD_STOR_POS: %.*s.\n", "proc_set_md_stor_pos", TEXT(tok, tlen));
  reply(ctrl_result_to_resp(ctrl()->set_md_int_stor(internal)));
}

// The parameters are unnamed because text behind the keyword is ignored.
void ClientHandler::proc_reset_setting(const uint8_t*, unsigned) {
  ALOGE("%s: reset all settings\n", "proc_reset_setting");
  // Nothing that was read may be lost when the process ends.
  ctrl()->stop_all_pipes();
  // Must remain the last step, after the pipes have been stopped.
  ctrl()->config()->reset();
}
