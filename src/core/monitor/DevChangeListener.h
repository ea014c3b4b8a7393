#pragma once
// IDevChangeListener: told by the core's device monitor, on its own thread,
// when a token arrives or leaves.

#include <cstdint>

#include "runtime/QvErrors.h"

class IDevChangeListener {
 public:
  // ulNameLen counts the terminating zero of szDevName; pbSN holds ulSNLen
  // bytes of serial number text; ulSlotID is the token's slot (1 to 8).
  virtual QVRESULT OnDevChange(const char* szDevName, uint32_t ulNameLen, const uint8_t* pbSN,
                               uint32_t ulSNLen, uint32_t ulSlotID, uint32_t bRemoved) = 0;

 protected:
  // Listeners are owned elsewhere, never deleted through this interface.
  ~IDevChangeListener() = default;
};
