// The transfer loop that each forwarding thread runs: read a request from
// the source port, let the daemon handle it, answer the source (or the
// destination) and forward what is not consumed to the destination port.
// Subclasses bring the protocol of their data and override single steps.
#pragma once

#include <atomic>
#include <memory>

#include "eng_link/eng_conf.h"

class CPort;
class CChnlThread;

class CTrans {
 public:
  // Request and raw-copy buffers; handlers are told this size.
  static constexpr int kBufSize = 65536;
  // Room for an escaped answer of kBufSize bytes and for an AT reply frame.
  static constexpr int kRspSize = 2 * kBufSize + 32;
  // An audio-DSP request leaves room for its 20-byte header in kBufSize,
  // and its header length field (payload + 16) stays within 16 bits.
  static constexpr int kAgdspReadMax = kBufSize - 20;

  // Results of process().
  enum {
    RET_FORWARD = 0,
    RET_ANSWER = 1,
    RET_ANSWER_AND_FORWARD = 2,
    RET_NO_ANSWER = 3,
    RET_TO_DESTINATION = 4,
  };
  // Handler results besides an answer's length.
  static constexpr int kHandledNoAnswer = -255;
  static constexpr int kDeclined = -256;

  CTrans();
  virtual ~CTrans();
  CTrans(const CTrans&) = delete;
  CTrans& operator=(const CTrans&) = delete;

  virtual int trans();
  virtual int pre_read(char* buf, int size);
  virtual int read(char* buf, int len);
  virtual int post_read(char* buf, int size, int count);
  virtual int pre_write(const char* buf, int len);
  virtual int write(const char* buf, int len);
  virtual int post_write(const char* buf, int len, int written);
  virtual int process(char* req, int len, char* rsp, int rspSize, int* rspLen);
  virtual int decode(char* buf, int len);
  virtual int encode(char* buf, int len);
  virtual int checkframe(char* buf, int& len);
  virtual int findframe(char* buf, int len);
  virtual const char* TAG() const { return m_tag; }

  void init(const char* name, CPort* src, CPort* dst, int dataType, int ap);
  void setOwner(CChnlThread* owner) { m_owner.store(owner); }
  // The active destination; another thread may change it while the loop runs.
  void setDst(CPort* dst) { m_dst.store(dst); }
  CPort* dst() const { return m_dst.load(); }
  CPort* src() const { return m_src; }
  void activeOtherChnlDstPort();

  void info(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

 protected:
  // The common last step of process: an answer's length gives 1, -255 gives
  // 3, anything else 0. An answer longer than kBufSize is dropped.
  int resultFromLength(int rspLen);
  // Marks the first n bytes of the request or response buffer as written in
  // this round. The loop clears only what was marked, so that both read as
  // cleared before the next read without clearing 256 KiB per request.
  void usedRequest(int n);
  void usedResponse(int n);
  // The request and the response buffer are handed to the handler chain,
  // which may write anywhere in them.
  void lentToHandlers() {
    usedRequest(kBufSize);
    usedResponse(kBufSize);
  }
  bool quiet() const { return m_dataType == DATA_LOG; }
  int requestLimit() const;

  int m_dataType = DATA_TYPE_UNKNOWN;
  int m_nLastRet = 0;
  CPort* m_src = nullptr;
  std::atomic<CPort*> m_dst{nullptr};
  char m_name[kChnlNameMax + 1] = "";
  int m_ap = 0;
  int m_nLenReq = 0;
  // Each buffer keeps a zero byte behind its capacity for text operations.
  std::unique_ptr<char[]> m_req;
  std::unique_ptr<char[]> m_rsp;
  std::unique_ptr<char[]> m_raw;
  int m_nLenRsp = 0;
  // How many leading bytes of each buffer may be non-zero.
  int m_reqUsed = 0;
  int m_rspUsed = 0;
  int m_rawUsed = 0;
  std::atomic<CChnlThread*> m_owner{nullptr};
  // Bytes read behind a whole frame: the next request, handled before the
  // port is read again.
  std::unique_ptr<char[]> m_kept;
  int m_nKept = 0;

 private:
  void closePorts();
  // Clears the three buffers over what the previous round wrote.
  void clearBuffers();
  // Writes an answer with the pre- and post-write steps; false to skip the rest of the request.
  bool sendAnswer(CPort* port, int ret);

  char m_tag[kChnlNameMax + 8] = "[]";
  bool m_srcOpened = false;
  CPort* m_dstOpened = nullptr;
};
