#pragma once
// Holds a token's command mutex for a block, from outside the device layer:
// a challenge and the command that answers it, or an init and its data
// commands, go out with no other thread's or process's exchange between
// them. The device's own exchanges take the mutex again, recursively. The
// caches' lock is taken outside it, never under it.

#include "device/Device.h"

class CDeviceCommandHold {
 public:
  explicit CDeviceCommandHold(IDevice* pDevice)
      : m_pDevice(pDevice), m_rv(pDevice->LockDev(QV_COMMAND_LOCK_TIMEOUT)) {}
  ~CDeviceCommandHold() {
    if (m_rv == QVR_OK) m_pDevice->UnlockDev();
  }
  CDeviceCommandHold(const CDeviceCommandHold&) = delete;
  CDeviceCommandHold& operator=(const CDeviceCommandHold&) = delete;
  // The LockDev result: 0 while the mutex is held.
  QVRESULT Result() const { return m_rv; }

 private:
  IDevice* m_pDevice;
  const QVRESULT m_rv;
};
