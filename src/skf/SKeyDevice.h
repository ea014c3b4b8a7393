#pragma once
// CSKeyDevice: the object behind a device handle (class tag 1).
//
// This is the part of the device object that the handle table reads: the
// opened token, the connection state, the initialised flag, the device path
// and the serial number. The connection itself, the device functions and
// releasing the token when the object goes are added with the device
// exports; they set these fields.
//
// The handle table reads the state, the IDevice and the initialised flag
// under its own lock only, while the device-state manager may mark a token
// removed from its monitor thread; those three are therefore atomic. The
// serial number and the path are written before the object is registered and
// cleared only after it left the table.

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/QvErrors.h"
#include "skf/SKeyObject.h"

class IDevice;

// The serial number is text of at most 32 characters; callers of
// GetDeviceSerialNumberAndLength pass a buffer of this size.
inline constexpr uint32_t SKEY_SN_BUFFER_SIZE = 33;

class CSKeyDevice : public CSKeyObject {
 public:
  static constexpr uint32_t kObjType = SKOBJ_DEVICE;

  CSKeyDevice() : CSKeyObject(kObjType) {}

  CSKeyDevice* GetSKDevice() override { return this; }

  IDevice* GetIDevice() const { return m_pDevice.load(std::memory_order_acquire); }
  // Connected: the state is not negative and the token is open.
  bool IsConnected() const {
    return m_lState.load(std::memory_order_acquire) >= 0 && GetIDevice() != nullptr;
  }
  // The token carries a file system formatted for this interface.
  bool IsInitialized() const { return m_ulInited.load(std::memory_order_acquire) != 0; }
  // The device path or reader name the token was opened with.
  const std::string& GetLongName() const { return m_strLongName; }

  // The serial number's bytes (no terminating zero) into pbOut, which holds
  // *pulLen bytes; *pulLen := their count. No serial number (not connected)
  // answers QVR_DEVICE_REMOVED, a smaller buffer QVR_BUFFER_TOO_SMALL.
  QVRESULT GetDeviceSerialNumberAndLength(uint8_t* pbOut, uint32_t* pulLen) const;

 protected:
  ~CSKeyDevice() override = default;

  std::atomic<IDevice*> m_pDevice{nullptr};  // the opened token
  std::string m_strLongName;                 // set once connected
  std::atomic<uint32_t> m_ulInited{0};
  uint32_t m_ulSNLen = 0;
  char m_szSN[SKEY_SN_BUFFER_SIZE] = {};
  std::atomic<int32_t> m_lState{-1};  // 0 connected, -1 not connected or removed
};

using CSKeyDevicePtr = CRefPtr<CSKeyDevice>;
