/*
 * Turns callers' handles into objects through the one CKeyObjectManager, and brings the card to
 * the DF an export needs. An export looks its handle up first, takes the locks of the device
 * found, and only then asks for the token or changes the current DF. Failures are logged here and
 * returned as SAR codes, or as null for the token, so callers just pass them on.
 */
#include "skf/exports/SKFExportSteps.h"

#include "device/Device.h"
#include "skf/runtime/KeyObjectManager.h"

uint32_t SKFLookupDevice(DEVHANDLE hDev, CSKeyDevicePtr* ppDevice, uint32_t bCheckInited, const char* szExport) {
  const uint32_t ulResult =
      CKeyObjectManager::GetInstance()->CheckAndInitDeviceObject(SKFHandleKey(hDev), ppDevice, bCheckInited);
  if (ulResult != SAR_OK) QVLOG_ERR("CheckAndInitDeviceObject(%s) failed. ulResult=0x%08x", szExport, ulResult);
  return ulResult;
}

uint32_t SKFLookupApplication(HAPPLICATION hApplication, CSKeyApplicationPtr* ppApplication,
                              const char* szExport) {
  const uint32_t ulResult =
      CKeyObjectManager::GetInstance()->CheckAndInitApplicationObject(SKFHandleKey(hApplication), ppApplication);
  if (ulResult != SAR_OK) {
    QVLOG_ERR("CheckAndInitApplicationObject(%s) failed. ulResult=0x%08x", szExport, ulResult);
    // Dropping the reference keeps a refused lookup from leaving the caller an object, whatever
    // the manager had put there.
    ppApplication->Reset();
  }
  return ulResult;
}

uint32_t SKFLookupContainer(HCONTAINER hContainer, CSKeyContainerPtr* ppContainer, const char* szExport) {
  const uint32_t ulResult =
      CKeyObjectManager::GetInstance()->CheckAndInitContainerObject(SKFHandleKey(hContainer), ppContainer);
  if (ulResult != SAR_OK) {
    QVLOG_ERR("CheckAndInitContainerObject(%s) failed. ulResult=0x%08x", szExport, ulResult);
    ppContainer->Reset();
  }
  return ulResult;
}

IDevice* SKFLockedIDevice(CSKeyDevice* pDevice, const char* szExport) {
  // A null device counts as a disconnected one. The answer holds only while the locks are held, so
  // it must not be fetched earlier and kept.
  IDevice* pIDevice = pDevice != nullptr ? pDevice->GetIDevice() : nullptr;
  if (pIDevice == nullptr) QVLOG_ERR("%s: the device was disconnected meanwhile.", szExport);
  return pIDevice;
}

uint32_t SKFMakeMFCurrent(CSKeyDevice* pDevice, const char* szExport) {
  const uint32_t ulInMF = CKeyObjectManager::GetInstance()->CheckDeviceIsInMF(pDevice);
  if (ulInMF != SAR_OK) {
    QVLOG_ERR("CheckDeviceIsInMF(%s) failed. ulResult=0x%08x", szExport, ulInMF);
    return ulInMF;
  }
  // Recorded only after the check above succeeds; otherwise the cache could name the MF while the
  // card stands in another DF.
  const uint32_t ulCache = ConvertResultToSAR(pDevice->SetCurrentDFToCache(SKEY_MF_FILE_ID));
  if (ulCache != SAR_OK) QVLOG_ERR("SetInfo MF failed. ulResult=0x%08x", ulCache);
  return ulCache;
}

uint32_t SKFSwitchToApplication(CSKeyApplication* pApplication) {
  const uint32_t ulResult = ConvertResultToSAR(pApplication->SwitchToCurrent(0, 0));
  if (ulResult != SAR_OK) QVLOG_ERR("pSKeyApplication SwitchToCurrent failed. ulResult=0x%08x", ulResult);
  return ulResult;
}
