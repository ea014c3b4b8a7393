#pragma once
// ISession: one PKCS#11 session opened on a token. The token makes its
// sessions (through the token parts, core/token/TokenParts.h), keeps them in
// its session list, tells them the login state and deletes them when they
// close.
//
// These are the operations the token itself calls; the session's own work
// (mechanisms, objects, search) sits behind them.

#include <cstdint>

// What GetSessionInfo reports: the PKCS#11 CK_SESSION_INFO with 4-byte
// fields.
struct QV_SESSION_INFO {
  uint32_t slotID;
  uint32_t state;  // CKS_*
  uint32_t flags;  // CKF_RW_SESSION, CKF_SERIAL_SESSION
  uint32_t ulDeviceError;
};
static_assert(sizeof(QV_SESSION_INFO) == 16);

class ISession {
 public:
  // The token deletes a session when it closes.
  virtual ~ISession() = default;
  // PKCS#11 results (0 success).
  virtual uint32_t Initialize(uint32_t dwFlags, void* pApplication, void* pNotify) = 0;
  virtual uint32_t GetSessionInfo(QV_SESSION_INFO* pInfo) = 0;
  // 0 public, 1 user, 2 security officer: the token's login state.
  virtual uint32_t SetSessionState(uint32_t dwLoginState) = 0;
};
