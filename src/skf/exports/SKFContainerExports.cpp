// The container exports: creating, listing, opening, closing and deleting
// the containers of an application, their type, and their certificates.
//
// Names are checked before the handle is looked up, so a refused argument
// never reaches the card. Out-lengths are written only on success.

#include <cstring>
#include <new>

#include "runtime/Log.h"
#include "skf.h"
#include "skf/convert/ResultConvert.h"
#include "skf/exports/SKFExportSteps.h"
#include "skf/exports/SKFFrame.h"
#include "skf/objects/SKeyApplication.h"
#include "skf/objects/SKeyContainer.h"
#include "skf/runtime/KeyObjectManager.h"

namespace {

// Lets the exports log a name before checking it, without handing a null pointer to %s.
const char* LogText(const char* sz) { return sz != nullptr ? sz : "(null)"; }

// Looking one character past the field is enough to tell "fits exactly" from "too long", and
// nothing further is read. A name that fills the whole field is accepted, which differs from
// application names, where one place stays free for the terminator. The caller must have ruled out
// null.
bool NameTooLong(const char* szName) {
  return strnlen(szName, SKEY_CONTAINER_NAME_FIELD + 1) > SKEY_CONTAINER_NAME_FIELD;
}

// A new container object of the application, bound by bind(application,
// container) -> QVRESULT under the application's locks and registered; its
// handle goes to the caller. An object that was not registered goes with
// the call.
template <class F>
ULONG NewContainer(HAPPLICATION hApplication, const char* szExport, const char* szMethod, HCONTAINER* phContainer,
                   F&& bind) {
  // The order of the declarations matters: locals are destroyed in reverse, so the lock is
  // released first, then the container reference, then the application. The container therefore
  // never outlives this function's hold on its application.
  CSKeyApplicationPtr pApplication;
  const uint32_t ulLookup = SKFLookupApplication(hApplication, &pApplication, szExport);
  if (ulLookup != SAR_OK) return ulLookup;
  CSKeyContainerPtr pContainer;
  CSKFApiLock lock(pApplication->GetSKDevice());
  // Done under the lock, so that the application selected here is still the selected one when bind
  // works on the card.
  const uint32_t ulSwitch = SKFSwitchToApplication(pApplication.Get());
  if (ulSwitch != SAR_OK) return ulSwitch;
  try {
    // The allocation failure is caught here to give SAR_MEMORYERR with its own log line.
    pContainer = MakeRef<CSKeyContainer>(pApplication.Get());
  } catch (const std::bad_alloc&) {
    QVLOG_ERR("pSKeyContainer is invalid.");
    return SAR_MEMORYERR;
  }
  // Binding comes before registration, so the handle table never shows a container that is not yet
  // tied to its application. When bind fails, *phContainer stays as it was.
  const ULONG ulBind = SKFConverted(bind(*pApplication, pContainer.Get()), szMethod);
  if (ulBind != SAR_OK) return ulBind;
  const uint32_t ulResult = CKeyObjectManager::GetInstance()->AddSKeyObject(pContainer.Get());
  if (ulResult != SAR_OK) {
    QVLOG_ERR("AddSKeyObject(pSKeyContainer) failed.");
    // The table's own code is not passed on; the caller sees SAR_UNKNOWNERR whatever the reason,
    // unlike application registration, which returns the code unchanged.
    return SAR_UNKNOWNERR;
  }
  *phContainer = reinterpret_cast<HCONTAINER>(static_cast<uintptr_t>(pContainer->GetHandle()));
  return SAR_OK;
}

}  // namespace

extern "C" {

// Only checks the arguments and supplies the binding step; locking, selecting and registering
// happen in NewContainer, which SKF_OpenContainer shares. phContainer must be checked here because
// NewContainer writes through it unchecked.
ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
  return SKFRunExport("SKF_CreateContainer", [&]() -> ULONG {
    QVLOG_DBG("  CreateContainer:[%s]", LogText(szContainerName));
    if (phContainer == nullptr) {
      QVLOG_ERR("SKF_CreateContainer-phContainer is NULL");
      return SAR_INVALIDPARAMERR;
    }
    if (szContainerName == nullptr) {
      QVLOG_DBG("szContainerName is invalid. It can't be NULL.");
      return SAR_INVALIDPARAMERR;
    }
    // Must follow the null check, because NameTooLong reads the string.
    if (NameTooLong(szContainerName)) {
      QVLOG_DBG("szContainerName is invalid. Its length is too long.");
      return SAR_INVALIDPARAMERR;
    }
    return NewContainer(hApplication, "SKF_CreateContainer", "CreateContainer", phContainer,
                        [&](CSKeyApplication& app, CSKeyContainer* pContainer) {
                          return app.CreateContainer(szContainerName, pContainer);
                        });
  });
}

// Works by name and makes no container object, so it goes through SKFRunInApplication and not
// through NewContainer.
ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
  return SKFRunExport("SKF_DeleteContainer", [&]() -> ULONG {
    QVLOG_DBG("  DeleteContainer:[%s]", LogText(szContainerName));
    if (szContainerName == nullptr) {
      QVLOG_DBG("szContainerName is invalid. It can't be NULL.");
      return SAR_INVALIDPARAMERR;
    }
    if (NameTooLong(szContainerName)) {
      QVLOG_DBG("szContainerName is invalid. Its length is too long.");
      return SAR_INVALIDPARAMERR;
    }
    return SKFRunInApplication(hApplication, "SKF_DeleteContainer", "DeleteContainer",
                               [&](CSKeyApplication& app) { return app.DeleteContainer(szContainerName); });
  });
}

// A null name list is passed on, which in GM/T 0016 asks for the needed size; only pulSize must be
// present.
ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
  return SKFRunExport("SKF_EnumContainer", [&]() -> ULONG {
    if (pulSize == nullptr) {
      QVLOG_ERR("pulSize is invalid.");
      return SAR_INVALIDPARAMERR;
    }
    // The application method works on a copy, so whatever it writes there on failure does not
    // reach the caller. After SAR_BUFFER_TOO_SMALL, for instance, *pulSize still holds the size
    // the caller gave.
    uint32_t ulSize = *pulSize;
    const ULONG ulResult =
        SKFRunInApplication(hApplication, "SKF_EnumContainer", "EnumContainer",
                            [&](CSKeyApplication& app) { return app.EnumContainer(szContainerName, &ulSize); });
    if (ulResult == SAR_OK) *pulSize = ulSize;
    return ulResult;
  });
}

// Differs from SKF_CreateContainer only in the bind step and in the order of its checks. Each
// successful call registers a new container object, so opening the same name again adds another
// object to the table.
ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer) {
  return SKFRunExport("SKF_OpenContainer", [&]() -> ULONG {
    QVLOG_DBG("  OpenContainer:[%s]", LogText(szContainerName));
    if (szContainerName == nullptr) {
      QVLOG_ERR("szContainerName is invalid.It can't be NULL.");
      return SAR_INVALIDPARAMERR;
    }
    if (NameTooLong(szContainerName)) {
      QVLOG_ERR("szContainerName is invalid.Its length is too long.");
      return SAR_INVALIDPARAMERR;
    }
    if (phContainer == nullptr) {
      QVLOG_ERR("phContainer is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    return NewContainer(hApplication, "SKF_OpenContainer", "OpenContainer", phContainer,
                        [&](CSKeyApplication& app, CSKeyContainer* pContainer) {
                          return app.OpenContainer(szContainerName, pContainer);
                        });
  });
}

// Like SKF_CloseHandle it closes a handle of any kind: it only drops the
// handle table's reference.
ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer) {
  // Neither looks up the container as an object nor selects its application, which is why no lock
  // is taken at this level.
  return SKFRunExport("SKF_CloseContainer", [&]() -> ULONG {
    const uint32_t ulResult = CKeyObjectManager::GetInstance()->DeleteSKObjectByHandle(SKFHandleKey(hContainer));
    if (ulResult != SAR_OK) QVLOG_ERR("DeleteSKObjectByHandle(hContainer) failed. ulResult=0x%08x", ulResult);
    return ulResult;
  });
}

// The container method writes the type directly to the caller's variable, so its value after an
// error depends on that method.
ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
  return SKFRunExport("SKF_GetContainerType", [&]() -> ULONG {
    if (pulContainerType == nullptr) {
      QVLOG_ERR("pulContainerType is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    return SKFRunInContainer(hContainer, "SKF_GetContainerType", "GetContainerType",
                             [&](CSKeyContainer& container) { return container.GetContainerType(pulContainerType); });
  });
}

// The certificate must be present and not empty; its content is left to ImportCert. The sign flag
// is compared with zero, so any non-zero BOOL, such as 2, counts as true.
ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
  return SKFRunExport("SKF_ImportCertificate", [&]() -> ULONG {
    if (pbCert == nullptr) {
      QVLOG_ERR("pbCert is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    if (ulCertLen == 0) {
      QVLOG_ERR("pbCertLen is invalid.");
      return SAR_INVALIDPARAMERR;
    }
    return SKFRunInContainer(hContainer, "SKF_ImportCertificate", "ImportCert", [&](CSKeyContainer& container) {
      return container.ImportCert(bSignFlag != 0, pbCert, ulCertLen);
    });
  });
}

// pbCert may be null here, which GM/T 0016 uses to ask for the length. Only the length pointer is
// required.
ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
  return SKFRunExport("SKF_ExportCertificate", [&]() -> ULONG {
    if (pulCertLen == nullptr) {
      QVLOG_ERR("pulCertLen is NULL.");
      return SAR_INVALIDPARAMERR;
    }
    // The copy gives ExportCert the buffer size and takes back the certificate length. It is
    // written to the caller only on success, so a failed call leaves the caller's size intact for
    // another try.
    uint32_t ulCertLen = *pulCertLen;
    const ULONG ulResult =
        SKFRunInContainer(hContainer, "SKF_ExportCertificate", "ExportCert", [&](CSKeyContainer& container) {
          return container.ExportCert(bSignFlag != 0, pbCert, &ulCertLen);
        });
    if (ulResult == SAR_OK) *pulCertLen = ulCertLen;
    return ulResult;
  });
}

}  // extern "C"
