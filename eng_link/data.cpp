/*
 * Runs each chunk of data read from a port through the handler chain and turns the length of the
 * chain's reply into the result that says whether to answer, forward, or do both. AT commands
 * carried in diagnostic frames get more care: their reply is sent between two fixed frames, and a
 * reply announcing more output keeps its handler waiting for the next data. The free functions at
 * the end serve code outside a transfer, either writing a frame to the PC or feeding a request
 * into the chain.
 */
#include "eng_link/data.h"

#include <string.h>
#include <strings.h>

#include <memory>
#include <new>
#include <string>

#include "eng_link/eng_log.h"
#include "eng_link/module_mgr.h"
#include "eng_link/port.h"

// The two bytes after the four zeros are a length, low byte first, that counts everything between
// the flags: 10 - 2 = 8 here and 16 - 2 = 14 (0x0E) in kFrameOK. Change the payload and this
// length must change with it.
const char kFrameD5[10] = {0x7E, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, static_cast<char>(0xD5), 0x00, 0x7E};
const char kFrameOK[16] = {0x7E, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x00, static_cast<char>(0x9C),
                           0x00, 0x0D, 0x0A, 0x4F, 0x4B, 0x0D, 0x0A, 0x7E};

namespace {
const char kPending[] = "\r\nPENDING\r\n";
// Two line ends of 2 bytes and a word of 7; the terminating zero is not counted.
constexpr int kPendingLen = 11;

// Bounded by len, so text needs no terminating zero. A word longer than len makes the loop
// condition false at once and gives false.
bool contains_nocase(const char* text, int len, const char* word) {
  size_t n = strlen(word);
  for (int i = 0; i + static_cast<int>(n) <= len; ++i) {
    if (!strncasecmp(text + i, word, n)) return true;
  }
  return false;
}

// Injected requests have no transfer behind them: the chain gets a null data object, and both its
// reply text and its forward flag are dropped. Only its return value reaches the caller.
int send_to_chain(int dataType, char* data, int len) {
  CModuleMgr* mgr = CModuleMgr::instance();
  if (!mgr || !data || len <= 0) return 0;
  if (len > CTrans::kBufSize) len = CTrans::kBufSize;
  // The request gets a zero behind it, since handlers read it as text.
  std::unique_ptr<char[]> req(new (std::nothrow) char[static_cast<size_t>(len) + 1]());
  std::unique_ptr<char[]> scratch(new (std::nothrow) char[CTrans::kBufSize + 1]());
  if (!req || !scratch) return 0;
  memcpy(req.get(), data, static_cast<size_t>(len));
  int forward = 0;
  return mgr->process(dataType, req.get(), len, scratch.get(), CTrans::kBufSize, &forward, nullptr);
}

}  // namespace

int CDataAT::process(char* req, int len, char* rsp, int rspSize, int* rspLen) {
  info("process:");
  int forward = 0;
  lentToHandlers();
  int n = m_lpModMgr ? m_lpModMgr->process(m_dataType, req, len, rsp, rspSize, &forward, this) : 0;
  // A handler may write text and still return 0, so the length is then measured in rsp. This
  // relies on rsp being empty beforehand, or old text would count as an answer.
  if (n == 0) n = static_cast<int>(strnlen(rsp, static_cast<size_t>(rspSize)));
  *rspLen = n;
  int ret = resultFromLength(n);
  return (ret == RET_ANSWER && forward) ? RET_ANSWER_AND_FORWARD : ret;
}

// setNextData hands this object's address to the manager, so it must be withdrawn before the
// object goes. The manager therefore has to outlive its transfers.
CDataDiag::~CDataDiag() {
  if (m_lpModMgr) m_lpModMgr->forget(this);
}

int CDataDiag::process(char* req, int len, char* rsp, int rspSize, int* rspLen) {
  int n = 0;
  int forward = 0;
  // Only whole frames with a full header go to the handlers; the rest is forwarded as read.
  if (m_bFrame && m_lpModMgr) {
    lentToHandlers();
    n = m_lpModMgr->process(m_dataType, req, len, rsp, rspSize, &forward, this);
  }
  // Only AT replies are text; a binary reply may hold zero bytes and cannot be measured this way.
  if (n == 0 && m_bAT) n = static_cast<int>(strnlen(rsp, static_cast<size_t>(rspSize)));
  *rspLen = n;
  int ret = resultFromLength(n);
  if (ret == RET_ANSWER && forward) ret = RET_ANSWER_AND_FORWARD;

  // A reply that ends in "\r\nPENDING\r\n" (and holds no "ERROR") leaves its
  // handler waiting for the next data frame; the PC gets it without those bytes.
  bool answered = ret == RET_ANSWER || ret == RET_ANSWER_AND_FORWARD;
  // The search ignores case, but the final comparison wants the exact bytes at the very end. The
  // length test before it keeps rsp + n - kPendingLen from pointing before the buffer.
  m_bPending = m_bAT && answered && !contains_nocase(rsp, n, "ERROR") && contains_nocase(rsp, n, kPending) &&
               n >= kPendingLen && !memcmp(rsp + n - kPendingLen, kPending, kPendingLen);
  // Called with false as well, so a reply without the marker ends an earlier wait.
  if (m_lpModMgr) m_lpModMgr->setNextData(this, m_bPending);

  if (answered && m_bAT && n - (m_bPending ? kPendingLen : 0) + diag::kHeaderSize > diag::kMaxFrameLength) {
    error("AT reply of %d bytes does not fit a frame, dropped", n);
    // Only the answer is given up; a forward that was also due still happens.
    ret = ret == RET_ANSWER_AND_FORWARD ? RET_FORWARD : RET_NO_ANSWER;
  }
  return ret;
}

// Shared by pre_write and post_write, so that an answer gets both surrounding frames or neither.
bool CDataDiag::answersAT() const {
  return (m_nLastRet == RET_ANSWER || m_nLastRet == RET_ANSWER_AND_FORWARD) && m_bAT;
}

int CDataDiag::pre_write(const char*, int) {
  info("pre_write");
  if (answersAT()) write(kFrameD5, sizeof(kFrameD5));
  return 0;
}

int CDataDiag::post_write(const char*, int, int) {
  info("post_write");
  if (answersAT()) write(kFrameOK, sizeof(kFrameOK));
  return 0;
}

// No handler is asked here, so the result is fixed instead of being derived from a reply length.
int CDataAgdsp::process(char* req, int len, char* rsp, int, int* rspLen) {
  info("process:");
  memcpy(rsp, req, static_cast<size_t>(len));
  usedResponse(len);
  *rspLen = len;
  return RET_TO_DESTINATION;
}

int CDataLog::process(char* req, int len, char* rsp, int rspSize, int* rspLen) {
  info("process:");
  int forward = 0;
  lentToHandlers();
  // The length is taken as returned: unlike in CDataAT, a 0 is not replaced by measuring rsp as
  // text.
  int n = m_lpModMgr ? m_lpModMgr->process(m_dataType, req, len, rsp, rspSize, &forward, this) : 0;
  *rspLen = n;
  int ret = resultFromLength(n);
  return (ret == RET_ANSWER && forward) ? RET_ANSWER_AND_FORWARD : ret;
}

int write_to_host_diag(char* frame, int len) {
  CModuleMgr* mgr = CModuleMgr::instance();
  CPort* port = mgr ? mgr->hostDiagPort() : nullptr;
  if (!port) {
    EngLog::error("write_to_host_diag fail: g_lpModMgr = NULL or s_lpModMgr->m_lpHostDiagPort = NULL");
    return 0;
  }
  if (!frame || len < 2) return 0;
  // Escaping can double a byte, hence twice the length: for len 10, the 8 inner bytes need at most
  // 16, leaving room for flags.
  std::unique_ptr<char[]> out(new (std::nothrow) char[2 * static_cast<size_t>(len)]);
  if (!out) {
    EngLog::error("malloc %d fail", 2 * len);
    return 0;
  }
  // The caller's flags are left out, since they would otherwise be escaped like payload.
  int n = CProtolDiag::translate_packet(out.get(), frame + 1, len - 2);
  return port->write(out.get(), n);
}

int chnl_send_diag_interface(char* frame, int len) { return send_to_chain(DATA_DIAG, frame, len); }

int chnl_send_at_interface(char* cmd, int len) { return send_to_chain(DATA_AT, cmd, len); }
