#pragma once
// IToken: one opened token as the token manager holds it.
//
// Tokens are reference counted: every holder (a caller of the token lookup,
// the cached-token table, the open-token table) owns one reference and gives
// it back with Release, and the token deletes itself when the last one goes.
// These are the operations the manager calls; the token object's card,
// container, session and object operations sit beside them.

#include <cstdint>

#include "runtime/QvErrors.h"

class IToken {
 public:
  // The new count.
  virtual uint32_t AddRef() = 0;
  // The new count; at 0 the token has deleted itself.
  virtual uint32_t Release() = 0;
  // Marks the token's device as gone: its operations answer
  // QVR_DEVICE_REMOVED from then on.
  virtual void SetRemoved() = 0;
  virtual uint32_t IsRemoved() = 0;
  // Closes every session opened on the token.
  virtual QVRESULT CloseAllSessions() = 0;
  // The serial number text without a terminating zero. A null buffer asks
  // for the length; a buffer shorter than the text answers
  // QVR_BUFFER_TOO_SMALL with *pulLen unchanged.
  virtual QVRESULT GetSerialNumber(char* pszSN, uint32_t* pulLen) = 0;

 protected:
  // Tokens go away through Release.
  virtual ~IToken() = default;
};
