#include "module_mgr.h"

std::atomic<CModuleMgr*> CModuleMgr::s_instance{nullptr};

CModuleMgr::CModuleMgr(const char* dir) : m_dir(dir ? dir : "") {}

CModuleMgr::~CModuleMgr() {
  CModuleMgr* self = this;
  s_instance.compare_exchange_strong(self, nullptr);
}

int CModuleMgr::process(int, char*, int, char*, int, int* forward, CTrans*) {
  if (forward) *forward = 0;
  return 0;
}

void CModuleMgr::setNextData(CTrans*, bool) {}
