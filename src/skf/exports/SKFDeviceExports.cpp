// The device exports: device events, listing, connecting and disconnecting,
// the device state, raw commands, device information, locking and labels.

#include <cstring>
#include <string>

#include "core/TokenMgr.h"
#include "device/Device.h"
#include "runtime/Log.h"
#include "skf.h"
#include "skf/convert/GMUtil.h"
#include "skf/convert/ResultConvert.h"
#include "skf/exports/SKFExportSteps.h"
#include "skf/exports/SKFFrame.h"
#include "skf/objects/SKeyDevice.h"
#include "skf/runtime/KeyDevStateManager.h"
#include "skf/runtime/KeyObjectManager.h"
#include "skf/runtime/ShortDevNameManager.h"

namespace {

// bPresent of SKF_EnumDev that lists tokens without checking their format.
constexpr BOOL kEnumServiceValue = 0x6B4E2D58;
// A raw command is a short APDU: header, Lc and up to 255 bytes, Le.
constexpr ULONG kMinCommandLen = 4;
// Comes to 261 bytes: four header bytes and Lc make 5, then 255 data bytes and one Le byte. The
// lower limit of 4 admits a header on its own.
constexpr ULONG kMaxCommandLen = 5 + 255 + 1;

// A process that listed nothing yet knows neither the short names another
// process gave nor the paths the device layer opens: the first connection
// or state query lists the tokens once.
void LoadDeviceListOnce() {
  // The loaded flag belongs to the shared state manager, so a list made earlier by SKF_EnumDev
  // also saves the work here.
  CKeyDevStateManager* pManager = GetKeyDevStateManager();
  if (pManager->IsListLoaded()) return;
  uint32_t ulSize = 0;
  // Passes no buffer and a size of 0, since only the side effect of listing is wanted. The result
  // is ignored: if listing fails, the connection or state query that follows reports its own
  // error.
  pManager->EnumDev(nullptr, &ulSize);
}

}  // namespace

extern "C" {

// Counts the threads inside this export around the whole call, including the time spent in
// SKFRunExport. A return from the inner function only ends that function, so it cannot skip the
// decrement.
ULONG DEVAPI SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
  g_ulDevEventWaitExports.fetch_add(1);
  const ULONG ulResult = SKFRunExport("SKF_WaitForDevEvent", [&]() -> ULONG {
    return GetKeyDevStateManager()->WaitForDevEvent(szDevName, pulDevNameLen, pulEvent);
  });
  // The result is kept in a variable so that the count falls before the call returns. Raising and
  // lowering must stay paired, or the counter would show a waiter that has left.
  g_ulDevEventWaitExports.fetch_sub(1);
  return ulResult;
}

// Meant to be called from another thread, because the waiting one is held in WaitForDevEvent. Both
// go through the same state manager.
ULONG DEVAPI SKF_CancelWaitForDevEvent(void) {
  return SKFRunExport("SKF_CancelWaitForDevEvent", []() -> ULONG { return GetKeyDevStateManager()->CancelWait(); });
}

// bPresent is not handed to the manager: FALSE only causes a warning, and the listing is the same
// as for TRUE. A null szNameList is passed on, as LoadDeviceListOnce does when it needs no names.
ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
  return SKFRunApiOnlyExport("SKF_EnumDev", [&]() -> ULONG {
    if (bPresent == kEnumServiceValue) {
      // This export does not set the flag back, so the setting also holds for later calls. It is
      // stored before pulSize is checked and thus takes effect even when the call is then refused.
      g_bCheckDevFormat.store(0);
    } else if (bPresent == 0) {
      QVLOG_WRN("bPresent is FALSE.");
    }
    if (pulSize == nullptr) {
      QVLOG_ERR("pulSize is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    const ULONG ulResult = GetKeyDevStateManager()->EnumDev(szNameList, pulSize);
    if (ulResult != SAR_OK) QVLOG_ERR("EnumDev failed. ulResult = 0x%08x", ulResult);
    return ulResult;
  });
}

// The device object is made, connected and only then registered, so the table never gives out a
// handle to a device that did not connect. On an early return the local reference drops the object
// and *phDev stays untouched.
ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  return SKFRunApiOnlyExport("SKF_ConnectDev", [&]() -> ULONG {
    if (szName == nullptr || phDev == nullptr) {
      QVLOG_ERR("szName == NULL || phDev == NULL");
      return SAR_INVALIDPARAMERR;
    }
    // Has to run before ConnectDev, which may be given a short name that this process has not
    // learned yet.
    LoadDeviceListOnce();
    CSKeyDevicePtr pDevice;
    try {
      pDevice = MakeRef<CSKeyDevice>();
    } catch (...) {
      QVLOG_ERR("Alloc Object failed.");
      return SAR_MEMORYERR;
    }
    const QVRESULT rv = pDevice->ConnectDev(szName);
    if (rv != QVR_OK) {
      QVLOG_ERR("ConnectDev %s failed. qvrv = 0x%08x", szName, rv);
      return ConvertResultToSAR(rv);
    }
    const uint32_t ulResult = CKeyObjectManager::GetInstance()->AddSKeyObject(pDevice.Get());
    if (ulResult != SAR_OK) {
      QVLOG_ERR("AddSKeyObject(pSKeyDevice) failed. ulResult=0x%08x", ulResult);
      return ulResult;
    }
    *phDev = reinterpret_cast<DEVHANDLE>(static_cast<uintptr_t>(pDevice->GetHandle()));
    return SAR_OK;
  });
}

// Has two ways through: one for a token that was pulled out, where only the table entry and the
// lock holds are cleared, and one for a token still present, which is also disconnected under the
// lock.
ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev) {
  return SKFRunExport("SKF_DisConnectDev", [&]() -> ULONG {
    CKeyObjectManager* pTable = CKeyObjectManager::GetInstance();
    CSKeyDevicePtr pDevice;
    const uint32_t ulLookup = pTable->CheckAndInitDeviceObject(SKFHandleKey(hDev), &pDevice, 0);
    if (ulLookup == SAR_DEVICE_REMOVED) {
      // No lock is taken for a token that went, but the caller's holds on
      // it go with the handle all the same.
      CSKeyDevicePtr pRemoved;
      // Fetched before the entry is removed, because afterwards the handle no longer leads to the
      // object. The reference also keeps it alive for ReleaseLockDevHolds.
      pTable->GetObject(SKFHandleKey(hDev), &pRemoved);
      const uint32_t ulResult = pTable->RemoveDeviceObjects(SKFHandleKey(hDev));
      if (pRemoved) pRemoved->ReleaseLockDevHolds();
      return ulResult;
    }
    if (ulLookup != SAR_OK) {
      QVLOG_ERR("CheckAndInitDeviceObject(%s) failed. ulResult=0x%08x", "SKF_DisConnectDev", ulLookup);
      return ulLookup;
    }
    CSKFApiLock lock(pDevice.Get());
    // The object leaves the table on every way out below.
    pDevice->ReleaseLockDevHolds();
    // From here on the handle is gone, even if Disconnect fails below. pDevice keeps the object
    // usable for the remaining steps.
    const uint32_t ulResult = pTable->RemoveDeviceObjects(SKFHandleKey(hDev));
    if (ulResult != SAR_OK) {
      QVLOG_ERR("DeletDeviceObject Failed. ulResult = 0x%08x", ulResult);
      return ulResult;
    }
    // The name is copied before disconnecting so that the error line can still show it.
    const std::string name = pDevice->GetLongName();
    if (!pDevice->Disconnect()) {
      QVLOG_ERR("DisconnectDev %s failed. ulResult = 0x%08x", name.c_str(), SAR_OBJERR);
      return SAR_OBJERR;
    }
    return SAR_OK;
  });
}

// Once the arguments are accepted the call answers SAR_OK in every case; a missing token is a
// state, not an error. The state is found by trying to open the device and looking at the result,
// so no handle is needed.
ULONG DEVAPI SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
  return SKFRunApiOnlyExport("SKF_GetDevState", [&]() -> ULONG {
    if (szDevName == nullptr || pulDevState == nullptr) {
      QVLOG_ERR("szDevName == NULL || pulDevState == NULL");
      return SAR_INVALIDPARAMERR;
    }
    LoadDeviceListOnce();
    std::string path;
    CShortDevNameManager* pNames = CShortDevNameManager::GetInstance();
    // A name that is not a known short name is taken to be the device path itself.
    if (pNames == nullptr || !pNames->GetDevPathByShortName(szDevName, &path)) path = szDevName;
    IDevice* pDevice = nullptr;
    const QVRESULT rv = IDevice::CreateIDevice(path.c_str(), 0, 0, &pDevice);
    if (rv == QVR_OK) {
      *pulDevState = DEV_PRESENT_STATE;
    } else if (rv == QVR_DEVICE_REMOVED) {
      *pulDevState = DEV_ABSENT_STATE;
    } else {
      *pulDevState = 0x10;
    }
    // Goes by the pointer and not by rv, so an object is also released if one came back along with
    // an error code.
    if (pDevice != nullptr) pDevice->Release();
    return SAR_OK;
  });
}

// The response buffer always ends in the two status bytes, so *pulDataLen has to cover the data
// plus 2 on entry and counts both on return. A card status other than success is still SAR_OK for
// the caller, who must read the last two bytes to learn how the command ended.
ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen) {
  if (pbCommand == nullptr || pbData == nullptr || pulDataLen == nullptr) return SAR_INVALIDPARAMERR;
  return SKFRunExport("SKF_Transmit", [&]() -> ULONG {
    if (ulCommandLen < kMinCommandLen || ulCommandLen > kMaxCommandLen) {
      QVLOG_ERR("ulCommandLen is out of range: %u", ulCommandLen);
      return SAR_INVALIDPARAMERR;
    }
    CSKeyDevicePtr pDevice;
    const uint32_t ulLookup = SKFLookupDevice(hDev, &pDevice, 0, "SKF_Transmit");
    if (ulLookup != SAR_OK) return ulLookup;
    CSKFApiLock lock(pDevice.Get());
    // Must come before the subtraction: with a size of 1 the unsigned result would wrap to
    // 0xFFFFFFFF and pass for a huge buffer. A size of exactly 2 leaves n at 0, enough for a
    // response of status bytes alone.
    if (*pulDataLen < 2) return SAR_BUFFER_TOO_SMALL;
    uint32_t n = *pulDataLen - 2;
    IDevice* pIDevice = SKFLockedIDevice(pDevice.Get(), "SKF_Transmit");
    if (pIDevice == nullptr) return SAR_INVALIDHANDLEERR;
    const QVRESULT rv = pIDevice->SendAPDU(pbCommand, ulCommandLen, pbData, &n, 1);
    // The command may have changed the card's current DF: the next
    // application export selects again instead of trusting the cache.
    pDevice->SetCurrentDFToCache(SKEY_CURRENT_DF_UNKNOWN);
    if (rv == QVR_OK) {
      // Keeps the two writes below inside the buffer. With *pulDataLen at 258, n is at most 256
      // and the status goes to positions 256 and 257.
      if (n > *pulDataLen - 2) n = *pulDataLen - 2;
      // QVR_OK carries no status word, so the success status 0x9000 is written out by hand.
      pbData[n] = 0x90;
      pbData[n + 1] = 0x00;
      *pulDataLen = n + 2;
      return SAR_OK;
    }
    // The card answered with another status. For 0xC0006A82, shifting by 8 and cutting to a byte
    // gives 0x6A, and the low byte gives 0x82. Only these two bytes are returned, and any data
    // already in the buffer no longer counts.
    if ((rv & 0xFFFF0000u) == 0xC0000000u) {
      pbData[0] = static_cast<BYTE>(rv >> 8);
      pbData[1] = static_cast<BYTE>(rv);
      *pulDataLen = 2;
      return SAR_OK;
    }
    QVLOG_ERR("Dev %s : SendAPDU  failed. qvrv = 0x%08x", pDevice->GetLongName().c_str(), rv);
    return ConvertResultToSAR(rv);
  });
}

// pDevInfo is filled only after the device has delivered its record, so on an error it keeps what
// the caller had in it.
ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  return SKFRunExport("SKF_GetDevInfo", [&]() -> ULONG {
    if (pDevInfo == nullptr) {
      QVLOG_ERR("pDevInfo is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    CSKeyDevicePtr pDevice;
    const uint32_t ulLookup = SKFLookupDevice(hDev, &pDevice, 1, "SKF_GetDevInfo");
    if (ulLookup != SAR_OK) return ulLookup;
    ULONG ulResult = SAR_OK;
    {
      // The inner block limits the lock to the exchange with the device; converting the record
      // still happens inside it, while logging the label comes after it is released.
      CSKFApiLock lock(pDevice.Get());
      IDevice* pIDevice = SKFLockedIDevice(pDevice.Get(), "SKF_GetDevInfo");
      if (pIDevice == nullptr) return SAR_INVALIDHANDLEERR;
      CARDDEVINFO record{};
      const QVRESULT rv = pIDevice->GetDevInfo(&record);
      if (rv != QVR_OK) {
        QVLOG_ERR("Dev %s : GetDevInfo  failed. qvrv = 0x%08x", pDevice->GetLongName().c_str(), rv);
        ulResult = ConvertResultToSAR(rv);
      } else {
        ConvertDevInfoToSKF(&record, pDevInfo);
      }
    }
    if (ulResult == SAR_OK) {
      // The label field may be filled to its last byte without a terminator. One extra zeroed byte
      // ends the string for the log whatever the field holds.
      char szLabel[sizeof(pDevInfo->Label) + 1] = {};
      memcpy(szLabel, pDevInfo->Label, sizeof(pDevInfo->Label));
      QVLOG_INF("SKF_GetDevInfo-Label:%s", szLabel);
    }
    return ulResult;
  });
}

// Takes no CSKFApiLock around LockDev, unlike the exports that talk to the card. The hold is kept
// with the device object, and SKF_DisConnectDev gives back any that are left when the handle goes.
ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
  return SKFRunExport("SKF_LockDev", [&]() -> ULONG {
    CSKeyDevicePtr pDevice;
    const uint32_t ulLookup = SKFLookupDevice(hDev, &pDevice, 0, "SKF_LockDev");
    if (ulLookup != SAR_OK) return ulLookup;
    const QVRESULT rv = pDevice->LockDev(ulTimeOut);
    if (rv != QVR_OK) {
      QVLOG_ERR("Dev %s : LockDevSKF  failed. qvrv = 0x%08x", pDevice->GetLongName().c_str(), rv);
      return ConvertResultToSAR(rv);
    }
    return SAR_OK;
  });
}

// Gives back a hold taken by SKF_LockDev on the same device object. A refusal by UnlockDev is
// converted and returned, so an unmatched call is reported if the object refuses it.
ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev) {
  return SKFRunExport("SKF_UnlockDev", [&]() -> ULONG {
    CSKeyDevicePtr pDevice;
    const uint32_t ulLookup = SKFLookupDevice(hDev, &pDevice, 0, "SKF_UnlockDev");
    if (ulLookup != SAR_OK) return ulLookup;
    const QVRESULT rv = pDevice->UnlockDev();
    if (rv != QVR_OK) {
      QVLOG_ERR("Dev %s : UnlockDevSKF  failed. qvrv = 0x%08x", pDevice->GetLongName().c_str(), rv);
      return ConvertResultToSAR(rv);
    }
    return SAR_OK;
  });
}

// Reads the current label first and writes only if the new one differs, both under one lock so
// that no other call on this device comes between reading and writing. If reading fails, the call
// ends there and nothing is written.
ULONG DEVAPI SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
  return SKFRunExport("SKF_SetLabel", [&]() -> ULONG {
    QVLOG_INF("SKF_SetLabel-%s", szLabel != nullptr ? szLabel : "(null)");
    if (szLabel == nullptr) {
      QVLOG_ERR("szLabel is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    CSKeyDevicePtr pDevice;
    const uint32_t ulLookup = SKFLookupDevice(hDev, &pDevice, 1, "SKF_SetLabel");
    if (ulLookup != SAR_OK) return ulLookup;
    CSKFApiLock lock(pDevice.Get());
    IDevice* pIDevice = SKFLockedIDevice(pDevice.Get(), "SKF_SetLabel");
    if (pIDevice == nullptr) return SAR_INVALIDHANDLEERR;
    // Room for 32 characters and a terminator; the last byte is set to zero again after the read,
    // so strcmp stops inside the buffer.
    char szOld[33] = {};
    QVRESULT rv = pIDevice->GetLabel(szOld);
    if (rv != QVR_OK) {
      QVLOG_ERR("GetLabel failed. qvrv = 0x%08x", rv);
      return ConvertResultToSAR(rv);
    }
    szOld[32] = '\0';
    // An exact, case-sensitive comparison. An equal label counts as success without another write
    // to the token.
    if (strcmp(szOld, szLabel) == 0) {
      QVLOG_INF("The old Label equals new Label, so do not need SetLabel!");
      return SAR_OK;
    }
    rv = pIDevice->SetLabel(szLabel);
    if (rv != QVR_OK) {
      QVLOG_ERR("SetLabel  failed. qvrv = 0x%08x", rv);
      return ConvertResultToSAR(rv);
    }
    return SAR_OK;
  });
}

}  // extern "C"
