#pragma once
// CSKeyMethodLog: the enter and exit lines of a public method of an SKF
// object, at level DBG, with the result the method returns through it.
//
//   CSKeyMethodLog log("CSKeyMAC::Update");
//   ...
//   return log(rv);

#include "runtime/Log.h"
#include "runtime/QvErrors.h"

class CSKeyMethodLog {
 public:
  explicit CSKeyMethodLog(const char* szName) : m_szName(szName) { QVLOG_DBG("  Enter %s", szName); }
  ~CSKeyMethodLog() { QVLOG_DBG("  Exit %s. ulResult = 0x%08x", m_szName, m_rv); }
  CSKeyMethodLog(const CSKeyMethodLog&) = delete;
  CSKeyMethodLog& operator=(const CSKeyMethodLog&) = delete;

  QVRESULT operator()(QVRESULT rv) { return m_rv = rv; }

 private:
  const char* m_szName;
  QVRESULT m_rv = QVR_OK;
};
