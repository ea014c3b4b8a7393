// The maker's extension exports: SKFI_Func and the table of service
// functions it hands out, formatting a token and resetting its card. The
// service functions have internal linkage; only the table reaches them.
//
// Both service functions hold the token's SKF device mutex and then the API
// lock for their whole run, as the exports on a handle do: a caller that holds
// SKF_LockDev from a challenge to the command that answers it is never
// interrupted by a reset or an erase.

#include <cstring>

#include "device/Device.h"
#include "runtime/Log.h"
#include "skf.h"
#include "skf/KeyObjectManager.h"
#include "skf/ResultConvert.h"
#include "skf/SKFExportSteps.h"
#include "skf/SKFFrame.h"
#include "skf/SKeyDevice.h"
#include "skf/ServiceAccessCode.h"
#include "skf/TokenFormat.h"

extern "C" {

static ULONG SKFI_FormatKey(DEVHANDLE hDev, FormatInfo* pFormatInfo) {
  return SKFRunExport("SKFI_FormatKey", [&]() -> ULONG {
    if (pFormatInfo == nullptr) {
      QVLOG_ERR("pFormatInfo is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    // A refused template sends nothing, not even the refresh below.
    if (const QVRESULT rvCheck = CheckFormatTemplate(pFormatInfo); rvCheck != QVR_OK) {
      QVLOG_ERR("pFormatInfo is invalid. qvrv = 0x%08x", rvCheck);
      return ConvertResultToSAR(rvCheck);
    }
    CSKeyDevicePtr pDevice;
    const uint32_t ulLookup = CKeyObjectManager::GetInstance()->CheckAndInitDeviceObject(SKFHandleKey(hDev), &pDevice, 0);
    if (ulLookup != SAR_OK) {
      QVLOG_ERR("CheckAndInitDeviceObject failed. hDev is invalid. hDev=0x%08x",
                static_cast<uint32_t>(SKFHandleKey(hDev)));
      return ulLookup;
    }
    CSKFApiLock lock(pDevice.Get());
    IDevice* pToken = SKFLockedIDevice(pDevice.Get(), "SKFI_FormatKey");
    if (pToken == nullptr) return SAR_INVALIDHANDLEERR;
    const QVRESULT rv = FormatKey(pToken, pFormatInfo);
    if (rv != QVR_OK) QVLOG_ERR("FormatKey failed. qvrv = 0x%08x", rv);
    // The device object and the shared records follow the new file system,
    // whatever the run left of it.
    char szATR[QV_ATR_TEXT_SIZE] = {};
    pToken->GetATR(szATR);
    pDevice->CheckDeviceInited();
    pDevice->UpdateAllShareMem(1);
    return ConvertResultToSAR(rv);
  });
}

static ULONG SKFI_CardReset(DEVHANDLE hDev) {
  return SKFRunExport("SKFI_CardReset", [&]() -> ULONG {
    CSKeyDevicePtr pDevice;
    if (CKeyObjectManager::GetInstance()->CheckAndInitDeviceObject(SKFHandleKey(hDev), &pDevice, 0) != SAR_OK)
      return QVR_DEVICE_ERROR;
    CSKFApiLock lock(pDevice.Get());
    IDevice* pToken = pDevice->GetIDevice();
    if (pToken == nullptr) return QVR_DEVICE_ERROR;
    char szATR[QV_ATR_TEXT_SIZE] = {};
    const QVRESULT rv = pToken->GetATR(szATR);
    if (rv != QVR_OK) QVLOG_ERR("GetATR failed. qvrv = 0x%08x", rv);
    const uint32_t ulInMF = CKeyObjectManager::GetInstance()->CheckDeviceIsInMF(pDevice.Get());
    if (ulInMF == SAR_OK) {
      const QVRESULT rvCache = pDevice->SetCurrentDFToCache(SKEY_MF_FILE_ID);
      if (rvCache != QVR_OK) QVLOG_WRN("SetInfo MF failed. qvrv=0x%08x", rvCache);
    } else {
      QVLOG_WRN("CheckDeviceIsInMF(%s) failed. ulResult=0x%08x", "SKFI_CardReset", ulInMF);
      // The reset may have left any DF current: the next application export
      // must select its own instead of trusting the old record.
      pDevice->SetCurrentDFToCache(SKEY_CURRENT_DF_UNKNOWN);
    }
    return SAR_OK;
  });
}

static const SKFI_FUNCLIST kServiceFunctions = {&SKFI_FormatKey, &SKFI_CardReset};

ULONG DEVAPI SKFI_Func(SKFI_FUNCLIST** ppFuncList, BYTE* pbAccessCode, ULONG ulCodeLen) {
  return SKFRunExport("SKFI_Func", [&]() -> ULONG {
    if (ppFuncList == nullptr) return SAR_INVALIDPARAMERR;
    if (ulCodeLen != kServiceAccessCodeLen) return SAR_HASHNOTEQUALERR;
    if (pbAccessCode == nullptr) return SAR_INVALIDPARAMERR;
    if (!ServiceAccessCodeMatches(pbAccessCode, ulCodeLen)) return SAR_HASHNOTEQUALERR;
    // The table is constant data: the caller reads it and never writes it.
    *ppFuncList = const_cast<SKFI_FUNCLIST*>(&kServiceFunctions);
    return SAR_OK;
  });
}

}  // extern "C"
