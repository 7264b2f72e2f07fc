// The transfers of each data type, and the interfaces through which handler
// modules write to the PC or into the handler chain.
#pragma once

#include "eng_link/protol.h"

class CModuleMgr;

// DATA_AT and DATA_WCN_AT: AT command text.
class CDataAT : public CProtolAT {
 public:
  explicit CDataAT(CModuleMgr* mod) : m_lpModMgr(mod) {}
  int process(char* req, int len, char* rsp, int rspSize, int* rspLen) override;

 private:
  CModuleMgr* m_lpModMgr;
};

// DATA_DIAG and DATA_WCN_DIAG: diagnostic frames; an AT command in a frame
// is answered with an empty 0xD5 frame, the reply and an "\r\nOK\r\n" frame.
class CDataDiag : public CProtolDiag {
 public:
  explicit CDataDiag(CModuleMgr* mod) : m_lpModMgr(mod) {}
  ~CDataDiag() override;
  int process(char* req, int len, char* rsp, int rspSize, int* rspLen) override;
  int pre_write(const char* buf, int len) override;
  int post_write(const char* buf, int len, int written) override;

 private:
  bool answersAT() const;
  CModuleMgr* m_lpModMgr;
};

// DATA_AGDSP_LOG, DATA_AGDSP_PCM and DATA_AGDSP_MEM: data goes on to the
// destination behind an SMP header.
class CDataAgdsp : public CProtolSmp {
 public:
  explicit CDataAgdsp(CModuleMgr* mod) : m_lpModMgr(mod) {}
  int process(char* req, int len, char* rsp, int rspSize, int* rspLen) override;

 private:
  CModuleMgr* m_lpModMgr;
};

// DATA_LOG: log data, forwarded as read.
class CDataLog : public CProtol {
 public:
  explicit CDataLog(CModuleMgr* mod) : m_lpModMgr(mod) {}
  int process(char* req, int len, char* rsp, int rspSize, int* rspLen) override;

 private:
  CModuleMgr* m_lpModMgr;
};

// The frames around every AT answer in a frame: an empty frame of type 0xD5
// before, and "\r\nOK\r\n" in a frame of type 0x9C after.
extern const char kFrameD5[10];
extern const char kFrameOK[16];

// frame: flag, unescaped header and payload, flag (len counts all). Escapes
// it and writes it to the PC's diagnostic port; the written count, or 0
// when there is no such port.
int write_to_host_diag(char* frame, int len);
// Runs the handler chain on a frame or AT text as if the PC had sent it.
int chnl_send_diag_interface(char* frame, int len);
int chnl_send_at_interface(char* cmd, int len);
