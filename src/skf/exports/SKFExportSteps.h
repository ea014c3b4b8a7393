#pragma once
// The steps the exports on a handle share, between their argument checks and
// their object's method: the checked lookup, the frame's locks (SKFFrame.h),
// the token made current, and the conversion of the method's result.
//
//   return SKFRunOnDevice(hDev, "SKF_X", ESKFDeviceStep::kMFCurrent,
//                         [&](CSKeyDevice& device, IDevice& token) -> ULONG { ... });
//   return SKFRunInApplication(hApp, "SKF_Y", "Y", [&](CSKeyApplication& app) { return app.Y(); });
//   return SKFRunInContainer(hCon, "SKF_Z", "Z", [&](CSKeyContainer& con) { return con.Z(); });

#include <cstdint>
#include <cstring>

#include "runtime/Log.h"
#include "runtime/QvErrors.h"
#include "skf.h"
#include "skf/convert/ResultConvert.h"
#include "skf/exports/SKFFrame.h"
#include "skf/objects/SKeyApplication.h"
#include "skf/objects/SKeyContainer.h"
#include "skf/objects/SKeyDevice.h"

// A caller's handle as the key of the handle table.
inline uint64_t SKFHandleKey(const void* hHandle) { return reinterpret_cast<uintptr_t>(hHandle); }

// A failed method's result, logged under its name and converted.
inline ULONG SKFConverted(QVRESULT rv, const char* szMethod) {
  if (rv == QVR_OK) return SAR_OK;
  QVLOG_ERR("%s failed. qvrv = 0x%08x", szMethod, rv);
  return ConvertResultToSAR(rv);
}

// PINs have 6 to 16 characters.
inline bool SKFPinLengthOk(const char* szPin) {
  const size_t n = strnlen(szPin, 17);
  return n >= 6 && n <= 16;
}

// The checked lookups; a failure is logged with the export's name and
// answered as the table gave it, with nothing in *pp.
uint32_t SKFLookupDevice(DEVHANDLE hDev, CSKeyDevicePtr* ppDevice, uint32_t bCheckInited, const char* szExport);
uint32_t SKFLookupApplication(HAPPLICATION hApplication, CSKeyApplicationPtr* ppApplication,
                              const char* szExport);
uint32_t SKFLookupContainer(HCONTAINER hContainer, CSKeyContainerPtr* ppContainer, const char* szExport);

// The token of a device looked up before the locks were taken. Another
// thread may have disconnected the handle in between: then there is none,
// and the handle is gone (the export answers SAR_INVALIDHANDLEERR).
IDevice* SKFLockedIDevice(CSKeyDevice* pDevice, const char* szExport);

// The MF made the card's current DF and recorded as such for every process,
// before an export that works in the MF; a SAR code, logged when not 0.
uint32_t SKFMakeMFCurrent(CSKeyDevice* pDevice, const char* szExport);

// The application made current under the frame's locks; a SAR code
// (SAR_APPLICATION_NOT_EXISTS for a DF that cannot be made current), logged
// when not 0.
uint32_t SKFSwitchToApplication(CSKeyApplication* pApplication);

enum class ESKFDeviceStep { kAsItIs, kMFCurrent };

// An export on a device handle (initialised): lookup, locks, the MF made
// current when asked, then the body with the device and its token, which
// answers a SAR code.
template <class F>
ULONG SKFRunOnDevice(DEVHANDLE hDev, const char* szExport, ESKFDeviceStep step, F&& body) {
  CSKeyDevicePtr pDevice;
  const uint32_t ulLookup = SKFLookupDevice(hDev, &pDevice, 1, szExport);
  if (ulLookup != SAR_OK) return ulLookup;
  CSKFApiLock lock(pDevice.Get());
  IDevice* pToken = SKFLockedIDevice(pDevice.Get(), szExport);
  if (pToken == nullptr) return SAR_INVALIDHANDLEERR;
  if (step == ESKFDeviceStep::kMFCurrent) {
    const uint32_t ulMF = SKFMakeMFCurrent(pDevice.Get(), szExport);
    if (ulMF != SAR_OK) return ulMF;
  }
  return body(*pDevice, *pToken);
}

// An export on an application handle: lookup, locks, the application made
// current, then the method, whose internal result is logged as "<szMethod>
// failed." and answered converted.
template <class F>
ULONG SKFRunInApplication(HAPPLICATION hApplication, const char* szExport, const char* szMethod, F&& method) {
  CSKeyApplicationPtr pApplication;
  const uint32_t ulLookup = SKFLookupApplication(hApplication, &pApplication, szExport);
  if (ulLookup != SAR_OK) return ulLookup;
  CSKFApiLock lock(pApplication->GetSKDevice());
  const uint32_t ulSwitch = SKFSwitchToApplication(pApplication.Get());
  if (ulSwitch != SAR_OK) return ulSwitch;
  return SKFConverted(method(*pApplication), szMethod);
}

// An export on a container handle: lookup, the locks of the container's
// device, its application made current, then the body with the container,
// which answers a SAR code.
template <class F>
ULONG SKFRunOnContainer(HCONTAINER hContainer, const char* szExport, F&& body) {
  CSKeyContainerPtr pContainer;
  const uint32_t ulLookup = SKFLookupContainer(hContainer, &pContainer, szExport);
  if (ulLookup != SAR_OK) return ulLookup;
  CSKFApiLock lock(pContainer->GetSKDevice());
  const uint32_t ulSwitch = SKFSwitchToApplication(pContainer->GetApplication());
  if (ulSwitch != SAR_OK) return ulSwitch;
  return body(*pContainer);
}

// The same for a method whose internal result is logged as "<szMethod>
// failed." and answered converted.
template <class F>
ULONG SKFRunInContainer(HCONTAINER hContainer, const char* szExport, const char* szMethod, F&& method) {
  return SKFRunOnContainer(hContainer, szExport, [&](CSKeyContainer& container) -> ULONG {
    return SKFConverted(method(container), szMethod);
  });
}
