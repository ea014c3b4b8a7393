#pragma once
// A token that only counts: references, removal marks and session closes,
// with what it saw kept outside the token, so a test can ask after the token
// is gone. It deletes itself at count 0, as real tokens do, so a reference
// dropped once too often is a use after free under ASan.

#include <cstdint>
#include <cstring>
#include <string>

#include "token/TokenStub.h"

namespace qvtest {

struct STokenTrace {
  uint32_t nCloseAllSessions = 0;
  bool bDestroyed = false;
};

class CCountingToken final : public CTokenStub {
 public:
  // Count 1: the reference of the caller that made it.
  static CCountingToken* Create(std::string sn, STokenTrace* pTrace) {
    return new CCountingToken(std::move(sn), pTrace);
  }

  uint32_t AddRef() override { return ++m_nRefs; }
  uint32_t Release() override {
    uint32_t n = --m_nRefs;
    if (n == 0) delete this;
    return n;
  }
  void SetRemoved() override { m_bRemoved = 1; }
  uint32_t IsRemoved() override { return m_bRemoved; }
  QVRESULT CloseAllSessions() override {
    ++m_pTrace->nCloseAllSessions;
    return QVR_OK;
  }
  QVRESULT GetSerialNumber(char* pszSN, uint32_t* pulLen) override {
    uint32_t n = static_cast<uint32_t>(m_sn.size());
    if (pszSN == nullptr) {
      *pulLen = n;
      return QVR_OK;
    }
    if (*pulLen < n) return QVR_BUFFER_TOO_SMALL;
    std::memcpy(pszSN, m_sn.data(), n);
    *pulLen = n;
    return QVR_OK;
  }

  uint32_t Refs() const { return m_nRefs; }

 private:
  CCountingToken(std::string sn, STokenTrace* pTrace) : m_sn(std::move(sn)), m_pTrace(pTrace) {}
  ~CCountingToken() override { m_pTrace->bDestroyed = true; }

  std::string m_sn;
  STokenTrace* m_pTrace;
  uint32_t m_nRefs = 1;
  uint32_t m_bRemoved = 0;
};

}  // namespace qvtest
