// The application exports: creating, listing, deleting, opening and closing
// the applications of a token.
//
// Names and PINs are checked before the handle is looked up, so a refused
// argument never reaches the card.

#include <cstring>

#include "runtime/Log.h"
#include "skf.h"
#include "skf/convert/ResultConvert.h"
#include "skf/exports/SKFExportSteps.h"
#include "skf/exports/SKFFrame.h"
#include "skf/objects/SKeyApplication.h"
#include "skf/objects/SKeyDevice.h"
#include "skf/runtime/KeyObjectManager.h"

namespace {

// Larger counts are cut down to this value, not refused. It is also the largest count that the low
// nibble of a 0x63Cx status can carry.
constexpr uint32_t kMaxPinTries = 15;

// Names fill at most 31 characters of their 32-byte table field.
bool NameLengthOk(const char* szName) { return strnlen(szName, SKEY_APP_NAME_FIELD) < SKEY_APP_NAME_FIELD; }

// The exports log the name before they check it, and a null pointer must not reach a %s format.
const char* LogText(const char* sz) { return sz != nullptr ? sz : "(null)"; }

// Name checks of delete and open.
ULONG CheckName(const char* szAppName) {
  // Has to come before the length check, because strnlen reads through the pointer.
  if (szAppName == nullptr) {
    QVLOG_ERR("szAppName is invalid.");
    return SAR_INVALIDPARAMERR;
  }
  // strnlen stops at the field size, so an unterminated name is not read beyond 32 bytes. A name
  // of 31 characters passes and one of 32 is refused; an empty name passes here and is left to the
  // device object.
  if (!NameLengthOk(szAppName)) {
    QVLOG_ERR("szAppNameLen is invalid.");
    return SAR_INVALIDPARAMERR;
  }
  return SAR_OK;
}

// The handle table takes the new application; its handle goes to the caller.
ULONG Register(CSKeyApplication* pApplication, HAPPLICATION* phApplication) {
  // The raw pointer is borrowed from the export's CSKeyApplicationPtr, which keeps the object
  // alive during this call and lets go of it afterwards. If the table refuses the object,
  // *phApplication stays untouched and the caller gets no handle.
  const uint32_t ulResult = CKeyObjectManager::GetInstance()->AddSKeyObject(pApplication);
  if (ulResult != SAR_OK) {
    QVLOG_ERR("AddSKeyObject failed. ulResult=0x%08x", ulResult);
    return ulResult;
  }
  *phApplication = reinterpret_cast<HAPPLICATION>(static_cast<uintptr_t>(pApplication->GetHandle()));
  return SAR_OK;
}

// The application method's code as the exports answer it: a name not on
// the token is an application that does not exist.
ULONG ApplicationResult(QVRESULT rv) {
  // Delete and open have already refused null and overlong names, so QVR_INVALID_PARAM is read as
  // "no such application". The general table would turn it into SAR_INVALIDPARAMERR. Creation does
  // not use this function, since there the code has no such meaning.
  if (rv == QVR_OK) return SAR_OK;
  return rv == QVR_INVALID_PARAM ? SAR_APPLICATION_NOT_EXISTS : ConvertResultToSAR(rv);
}

}  // namespace

extern "C" {

// Checks the output pointer, the administrator PIN, the user PIN and the name in that order, and
// the first failure decides the answer. After that the application is created, its id is put into
// the device's cache, and the object is registered. The handle is written as the very last step,
// so *phApplication changes only when everything before it worked.
ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                                   LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                   HAPPLICATION* phApplication) {
  return SKFRunExport("SKF_CreateApplication", [&]() -> ULONG {
    QVLOG_DBG("  CreateApp:[%s]", LogText(szAppName));
    if (phApplication == nullptr) {
      QVLOG_ERR("phApplication is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    if (szAdminPin == nullptr) {
      QVLOG_ERR("szAdminPin is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    if (!SKFPinLengthOk(szAdminPin)) {
      QVLOG_ERR("The length of szAdminPin is error.");
      return SAR_PIN_LEN_RANGE;
    }
    if (szUserPin == nullptr) {
      QVLOG_ERR("szUserPin is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    if (!SKFPinLengthOk(szUserPin)) {
      QVLOG_ERR("The length of szUserPin is error.");
      return SAR_PIN_LEN_RANGE;
    }
    if (szAppName == nullptr || !NameLengthOk(szAppName)) {
      QVLOG_ERR("The length of szAppName is error.");
      return SAR_INVALIDPARAMERR;
    }
    // A count of 20 becomes 15 and a count of 10 stays 10. Zero is passed on as it is.
    const uint32_t ulAdminTries = dwAdminPinRetryCount > kMaxPinTries ? kMaxPinTries : dwAdminPinRetryCount;
    const uint32_t ulUserTries = dwUserPinRetryCount > kMaxPinTries ? kMaxPinTries : dwUserPinRetryCount;

    return SKFRunOnDevice(hDev, "SKF_CreateApplication", ESKFDeviceStep::kMFCurrent,
                          [&](CSKeyDevice& device, IDevice&) -> ULONG {
      CSKeyApplicationPtr pApplication;
      const QVRESULT rv = device.CreateApplication(szAppName, szAdminPin, ulAdminTries, szUserPin, ulUserTries,
                                                   dwCreateFileRights, &pApplication);
      if (rv != QVR_OK) {
        QVLOG_ERR("CreateApplication failed. ulResult=0x%08x", rv);
        // The general conversion would answer SAR_FILE_ALREADY_EXIST, so the case of a name
        // already in use is picked out before it.
        return rv == QVR_FILE_EXISTS ? SAR_APPLICATION_EXISTS : ConvertResultToSAR(rv);
      }
      // Tested before GetAppFID is used, so that the cache below only takes the id of an
      // application that is open.
      if (!pApplication->IsOpen()) {
        QVLOG_ERR("GetCurAppID failed. ulResult=0x%08x", SAR_APPLICATION_NOT_EXISTS);
        return SAR_APPLICATION_NOT_EXISTS;
      }
      // Records the new application as the card's current DF. Later application calls rely on this
      // cache to decide whether they must select again, so it has to match the card before the
      // handle is given out. Converting first is fine for the test below, because QVR_OK becomes
      // SAR_OK.
      const uint32_t ulResult = ConvertResultToSAR(device.SetCurrentDFToCache(pApplication->GetAppFID()));
      if (ulResult != SAR_OK) {
        QVLOG_ERR("SetInfo AppID failed. ulResult=0x%08x", ulResult);
        return ulResult;
      }
      return Register(pApplication.Get(), phApplication);
    });
  });
}

// A null szAppName is not refused, since in GM/T 0016 a null list asks for the needed size.
// pulSize goes directly to the device object, without the local copy that SKF_EnumContainer makes.
ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
  return SKFRunExport("SKF_EnumApplication", [&]() -> ULONG {
    if (pulSize == nullptr) {
      QVLOG_ERR("pulSize is invalid. pulSize = 0x%08x.", 0u);
      return SAR_INVALIDPARAMERR;
    }
    return SKFRunOnDevice(hDev, "SKF_EnumApplication", ESKFDeviceStep::kAsItIs,
                          [&](CSKeyDevice& device, IDevice&) -> ULONG {
      const QVRESULT rv = device.EnumApplication(szAppName, pulSize);
      if (rv != QVR_OK) QVLOG_ERR("EnumApplication failed. ulResult=0x%08x", rv);
      return ConvertResultToSAR(rv);
    });
  });
}

// Needs no handle of the application, only its name. The device step is kMFCurrent, as for
// creation, whereas listing and opening use kAsItIs.
ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
  return SKFRunExport("SKF_DeleteApplication", [&]() -> ULONG {
    QVLOG_DBG("  DelApp:[%s]", LogText(szAppName));
    if (const ULONG ulName = CheckName(szAppName); ulName != SAR_OK) return ulName;
    return SKFRunOnDevice(hDev, "SKF_DeleteApplication", ESKFDeviceStep::kMFCurrent,
                          [&](CSKeyDevice& device, IDevice&) -> ULONG {
      const QVRESULT rv = device.DeleteApplication(szAppName);
      if (rv != QVR_OK) QVLOG_ERR("DeleteApplication failed. ulResult=0x%08x", rv);
      return ApplicationResult(rv);
    });
  });
}

// Follows the same path as creation from the registration on, but it leaves the device's cached DF
// alone at this level. An unknown name answers SAR_APPLICATION_NOT_EXISTS through
// ApplicationResult.
ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
  return SKFRunExport("SKF_OpenApplication", [&]() -> ULONG {
    QVLOG_DBG("  OpenApp:[%s]", LogText(szAppName));
    if (phApplication == nullptr) {
      QVLOG_ERR("phApplication is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    if (const ULONG ulName = CheckName(szAppName); ulName != SAR_OK) return ulName;
    return SKFRunOnDevice(hDev, "SKF_OpenApplication", ESKFDeviceStep::kAsItIs,
                          [&](CSKeyDevice& device, IDevice&) -> ULONG {
      CSKeyApplicationPtr pApplication;
      const QVRESULT rv = device.OpenApplication(szAppName, &pApplication);
      if (rv != QVR_OK) {
        QVLOG_ERR("OpenApplication failed. ulResult=0x%08x", rv);
        return ApplicationResult(rv);
      }
      return Register(pApplication.Get(), phApplication);
    });
  });
}

// Does the lookup and the locking itself instead of using SKFRunInApplication, because it has to
// go on after SAR_DEVICE_REMOVED.
ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication) {
  return SKFRunExport("SKF_CloseApplication", [&]() -> ULONG {
    CKeyObjectManager* pTable = CKeyObjectManager::GetInstance();
    CSKeyApplicationPtr pApplication;
    // An application of a token that was pulled out can still be closed.
    const uint32_t ulLookup = pTable->CheckAndInitApplicationObject(SKFHandleKey(hApplication), &pApplication);
    // Both accepted codes must leave pApplication set, since it is used without a further check
    // below.
    if (ulLookup != SAR_OK && ulLookup != SAR_DEVICE_REMOVED) {
      QVLOG_ERR("CheckAndInitApplicationObject failed. ulResult=0x%08x", ulLookup);
      return ulLookup;
    }
    CSKeyDevice* pDevice = pApplication->GetSKDevice();
    CSKFApiLock lock(pDevice);
    // The application is selected only while its token is connected, and the result is ignored on
    // purpose: a failed selection must not keep the caller from getting rid of the handle.
    if (pDevice != nullptr && pDevice->IsConnected()) pApplication->SwitchToCurrent(0, 0);
    pApplication->Close();
    // The table lets go only after Close has run. pApplication still holds a reference, so the
    // object lives until the end of the call even when this removes the last entry for it.
    const uint32_t ulResult = pTable->RemoveApplicationObjects(SKFHandleKey(hApplication));
    if (ulResult != SAR_OK) QVLOG_ERR("DeleteSKeyObject failed. ulResult=0x%08x", ulResult);
    return ulResult;
  });
}

}  // extern "C"
