/*
 * Runs an endless read, process and write loop between two ports, with virtual hooks around each
 * step. A round clears the buffers, reads a request, keeps a raw copy, decodes and processes the
 * request in place, and lets the result code choose between an answer, forwarding the raw copy,
 * both, or neither. init() has to come before trans(), as it sets the ports. The destination is
 * loaded anew in each round because another thread may switch it, while the buffers and their used
 * marks belong to the loop.
 */
#include "eng_link/trans.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "eng_link/chnl.h"
#include "eng_link/eng_log.h"
#include "eng_link/port.h"

// The trailing parentheses zero the arrays. The used marks start at 0, so clearBuffers would not
// clear leftovers in the first round.
CTrans::CTrans()
    : m_req(new char[kBufSize + 1]()),
      m_rsp(new char[kRspSize + 1]()),
      m_raw(new char[kBufSize + 1]()),
      m_kept(new char[kBufSize + 1]()) {}

CTrans::~CTrans() {
  // The port holds a pointer to this object since init(), which must not outlive it.
  if (m_src) m_src->detach(this);
}

void CTrans::init(const char* name, CPort* src, CPort* dst, int dataType, int ap) {
  copy_text(m_name, kChnlNameMax, name);
  snprintf(m_tag, sizeof(m_tag), "[%s]", m_name);
  m_src = src;
  m_dst.store(dst);
  m_dataType = dataType;
  m_ap = ap;
  m_nLastRet = 0;
  // Only the source is attached: a port's attached transfer is the one that
  // reads it, whose frame check the port runs.
  if (src) src->attach(this);
}

void CTrans::info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  EngLog::vlogTagged(EngLog::kInfo, TAG(), fmt, ap);
  va_end(ap);
}

void CTrans::error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  EngLog::vlogTagged(EngLog::kError, TAG(), fmt, ap);
  va_end(ap);
}

// These defaults change nothing: 0 from a pre or post step lets the round go on, and decode and
// encode return the length they were given.
int CTrans::pre_read(char*, int) { return 0; }
int CTrans::post_read(char*, int, int) { return 0; }
int CTrans::pre_write(const char*, int) { return 0; }
int CTrans::post_write(const char*, int, int) { return 0; }
int CTrans::decode(char*, int len) { return len; }
int CTrans::encode(char*, int len) { return len; }
int CTrans::checkframe(char*, int&) { return 0; }
int CTrans::findframe(char*, int len) { return len; }

int CTrans::requestLimit() const {
  if (m_dataType == DATA_AGDSP_LOG || m_dataType == DATA_AGDSP_PCM || m_dataType == DATA_AGDSP_MEM) {
    return kAgdspReadMax;
  }
  return kBufSize;
}

int CTrans::read(char* buf, int len) {
  if (!m_src) return 0;
  int kept = std::min(m_nKept, len);
  if (kept > 0) memcpy(buf, m_kept.get(), static_cast<size_t>(kept));
  // Reset before the port is read, so that the kept bytes are delivered once; the port learns
  // through kept how many already lie at the front of buf.
  m_nKept = 0;
  // The loop's request buffer reads as cleared already; the port need not clear it again.
  bool zeroed = buf == m_req.get() && m_reqUsed == 0;
  return m_src->read(buf, len, kept, zeroed);
}

int CTrans::write(const char* buf, int len) { return m_src ? m_src->write(buf, len) : 0; }

// Without an override, trans() passes a length of 0 here, so the request is forwarded.
int CTrans::process(char*, int, char*, int, int* rspLen) { return resultFromLength(rspLen ? *rspLen : 0); }

// For example 12 gives RET_ANSWER, 70000 and kHandledNoAnswer give RET_NO_ANSWER, and 0 or
// kDeclined give RET_FORWARD. A request whose answer is dropped is therefore not forwarded either.
int CTrans::resultFromLength(int rspLen) {
  if (rspLen > kBufSize) {
    error("answer of %d bytes is longer than %d, dropped", rspLen, kBufSize);
    return RET_NO_ANSWER;
  }
  if (rspLen > 0) return RET_ANSWER;
  if (rspLen == kHandledNoAnswer) return RET_NO_ANSWER;
  return RET_FORWARD;
}

namespace {

// Lengths may be negative result codes: -255 becomes 0, and a length above the size is cut to it,
// so the later memset stays inside the buffer.
int clamp_used(int n, int size) { return std::max(0, std::min(n, size)); }

}  // namespace

// The mark only grows within a round, since an earlier step may have written further than the
// current one. The extra byte is the zero byte behind the capacity.
void CTrans::usedRequest(int n) { m_reqUsed = std::max(m_reqUsed, clamp_used(n, kBufSize + 1)); }

void CTrans::usedResponse(int n) { m_rspUsed = std::max(m_rspUsed, clamp_used(n, kRspSize + 1)); }

void CTrans::clearBuffers() {
  memset(m_req.get(), 0, static_cast<size_t>(m_reqUsed));
  memset(m_rsp.get(), 0, static_cast<size_t>(m_rspUsed));
  memset(m_raw.get(), 0, static_cast<size_t>(m_rawUsed));
  m_reqUsed = m_rspUsed = m_rawUsed = 0;
}

// Called after each read, even one without data; it does nothing until an owner with a manager is
// set.
void CTrans::activeOtherChnlDstPort() {
  if (!m_src) return;
  info("activeOtherChnlDstPort: dev:%s, port: %s", m_src->devName(), m_src->name());
  CChnlThread* owner = m_owner.load();
  CChnlThreadMgr* mgr = owner ? owner->getThreadMgr() : nullptr;
  if (!mgr) return;
  if (CChnlThread* other = mgr->findSameDstPort(m_src)) {
    info("chnl thread: %s", other->getName());
    other->activeDstPort(m_src);
  }
}

void CTrans::closePorts() {
  // Only the ports this transfer opened: closing another user's port would
  // take away that user's descriptor.
  if (m_srcOpened) m_src->close();
  // Closes the port that was opened, which need not be the one m_dst names by now.
  if (m_dstOpened) m_dstOpened->close();
  m_srcOpened = false;
  m_dstOpened = nullptr;
}

bool CTrans::sendAnswer(CPort* port, int ret) {
  info(ret == RET_TO_DESTINATION ? "converted data: write to dst port" : "DYMIC_RET_DEAL_SUCCESS: write to src port");
  info("encode...");
  m_nLenRsp = encode(m_rsp.get(), m_nLenRsp);
  // Marked again because encode may have made the answer longer than process reported.
  usedResponse(m_nLenRsp);
  info("m_nLenRsp = %d", m_nLenRsp);
  // Returns true when there is nothing to write and also after a short write, so
  // RET_ANSWER_AND_FORWARD still forwards the request; only a hook's non-zero result stops the
  // round.
  if (m_nLenRsp <= 0) return true;
  if (pre_write(m_rsp.get(), m_nLenRsp) != 0) {
    info("pre write return !0, continue");
    return false;
  }
  int written = ret == RET_TO_DESTINATION ? (port ? port->write(m_rsp.get(), m_nLenRsp) : 0)
                                          : write(m_rsp.get(), m_nLenRsp);
  info("w_cnt = %d", written);
  if (post_write(m_rsp.get(), m_nLenRsp, written) != 0) {
    info("post write return !0, continue");
    return false;
  }
  if (written != m_nLenRsp) error("write fail, continue");
  return true;
}

// Returns only -1, when the source cannot be opened or a read brings no data that post_read lets
// through.
int CTrans::trans() {
  info("trans: ");
  if (!m_src || m_src->open() != 0) {
    error("open src fail: %s, error = %s", m_src ? m_src->name() : "", strerror(errno));
    return -1;
  }
  m_srcOpened = true;
  CPort* dst = m_dst.load();
  if (dst) {
    // A destination that does not open is not fatal: requests are still read and the source can
    // still be answered.
    if (dst->open() != 0) {
      error("open dst fail: %s, error = %s", dst->name(), strerror(errno));
    } else {
      m_dstOpened = dst;
    }
  }

  for (;;) {
    clearBuffers();
    m_nLenRsp = 0;
    if (pre_read(m_req.get(), kBufSize) != 0) {
      info("pre read return !0, break");
      continue;
    }
    int count = read(m_req.get(), requestLimit());
    // A read that ends without data may still have left a begun frame in the buffer.
    usedRequest(count > 0 ? count : kBufSize);
    activeOtherChnlDstPort();
    if (!quiet()) info("r_cnt = %d", count);
    // Tested before the count, so an override can keep the loop running after a failed read by
    // returning non-zero.
    if (post_read(m_req.get(), kBufSize, count) != 0) {
      info("post read return !0, break");
      continue;
    }
    if (count < 1) {
      info("read fail, break");
      closePorts();
      return -1;
    }

    // Taken before decode changes the request in place, so that forwarding sends the bytes as they
    // were read.
    memcpy(m_raw.get(), m_req.get(), static_cast<size_t>(count));
    m_rawUsed = count;
    if (!quiet()) info("process: need ap process: %d", m_ap);
    // With m_ap other than 1 this value stays, and the data passes through unprocessed.
    int ret = RET_FORWARD;
    if (m_ap == 1) {
      if (!quiet()) info("decode...");
      m_nLenReq = decode(m_req.get(), count);
      if (!quiet()) info("m_nLenReq = %d", m_nLenReq);
      int rspLen = 0;
      ret = process(m_req.get(), m_nLenReq, m_rsp.get(), kBufSize, &rspLen);
      m_nLenRsp = rspLen;
      usedResponse(rspLen);
    }
    m_nLastRet = ret;
    if (!quiet()) info("ret = %d", ret);

    if (ret == RET_NO_ANSWER) {
      info("DYMIC_RET_NO_RESPONSE_TO_PC: continue to read next req");
      continue;
    }
    if (ret == RET_ANSWER || ret == RET_ANSWER_AND_FORWARD || ret == RET_TO_DESTINATION) {
      if (!sendAnswer(m_dst.load(), ret)) continue;
    }
    // The remaining results end the round here. For RET_ANSWER_AND_FORWARD with a 40-byte request,
    // the answer has gone to the source and the same 40 raw bytes now go to the destination.
    if (ret != RET_FORWARD && ret != RET_ANSWER_AND_FORWARD) continue;

    dst = m_dst.load();
    if (!quiet()) info("write...: portType = %s", dst ? CBase::PortType2str(dst->portType()) : "none");
    if (!dst || dst->portType() == PORT_LOOP) continue;
    if (pre_write(m_raw.get(), count) != 0) {
      info("pre write return !0, continue");
      continue;
    }
    int written = dst->write(m_raw.get(), count);
    if (!quiet()) info("w_cnt = %d", written);
    if (post_write(m_raw.get(), count, written) != 0) {
      info("post write return !0, continue");
      continue;
    }
    if (written != count) error("write fail, continue");
  }
}
