#pragma once
// The entry and exit lines of an SKF object method: "  Enter %s" when made
// (unless the method writes its own), "  Exit %s. ulResult = 0x%08x" with
// the last result handed through it when the scope ends.
//
//   CMethodLog log("CSKeyDevice::EnumApplication");
//   if (bad) return log(QVR_INVALID_PARAM);

#include "runtime/Log.h"
#include "runtime/QvErrors.h"

class CMethodLog {
 public:
  explicit CMethodLog(const char* szName, bool bLogEnter = true) : m_szName(szName) {
    if (bLogEnter) QVLOG_DBG("  Enter %s", szName);
  }
  ~CMethodLog() { QVLOG_DBG("  Exit %s. ulResult = 0x%08x", m_szName, m_rv); }
  CMethodLog(const CMethodLog&) = delete;
  CMethodLog& operator=(const CMethodLog&) = delete;

  // Records the result for the exit line and hands it back.
  QVRESULT operator()(QVRESULT rv) { return m_rv = rv; }

 private:
  const char* m_szName;
  QVRESULT m_rv = QVR_OK;
};
