#pragma once
// CKeyObjectManager: the handle table of the SKF layer.
//
// It maps the handles given to callers to their objects and keeps each
// registered object alive with one reference of its own. Lookups hand out a
// further reference; the checked lookups also make sure the object's device
// is still connected. A handle is only ever a key here: a value that is not
// in the table (forged, 0, closed) or that names an object of another class
// is refused, and nothing turns a handle back into a pointer.
//
// Every operation takes the table lock. Objects a sweep or a removal drops
// are collected under the lock and released after it, so destructors (which
// may wait on the token) never run with the table locked.
//
// Lock order: a lookup takes the table lock before the export takes the SKF
// device mutex and the API lock; registrations and sweeps take it inside
// them. Nothing but the log is locked while the table lock is held.

#include <cstdint>
#include <map>
#include <vector>

#include "runtime/NSRecMutexInProcess.h"
#include "skf/objects/SKeyDevice.h"
#include "skf/objects/SKeyObject.h"

class CKeyObjectManager {
 public:
  CKeyObjectManager() = default;
  // Drops the table's references on what is still registered.
  virtual ~CKeyObjectManager();
  CKeyObjectManager(const CKeyObjectManager&) = delete;
  CKeyObjectManager& operator=(const CKeyObjectManager&) = delete;

  // The process's table: made on first use (safe from any thread).
  static CKeyObjectManager* GetInstance();
  // Detach: deletes the table when nothing is registered any more. A table
  // that still holds objects is left as it is, objects and all: their
  // destructors may wait on tokens and must not run from the unload.
  static void DestroyInstance();
  bool IsEmpty();

  // Registers an object under its handle with a reference of the table's
  // own. A handle already present (or no object) answers SAR_UNKNOWNERR and
  // changes nothing.
  uint32_t AddSKeyObject(CSKeyObject* pObject);

  // Drops the table's reference on the object of any class under hObject and
  // forgets the handle; an unknown handle answers SAR_INVALIDHANDLEERR.
  uint32_t DeleteSKObjectByHandle(uint64_t hObject);

  // The object under hObject with a new reference, when it is of class T
  // (T::kObjType); otherwise *ppObject is null and the result false.
  template <class T>
  bool GetObject(uint64_t hObject, CRefPtr<T>* ppObject) {
    CSKeyObjectPtr pFound = Find(hObject, T::kObjType);
    *ppObject = CRefPtr<T>::Adopt(static_cast<T*>(pFound.Detach()));
    return static_cast<bool>(*ppObject);
  }

  // Checked lookup of a device: SAR_INVALIDHANDLEERR when hDev is not a
  // device, SAR_DEVICE_REMOVED when it is not connected, and, with
  // bCheckInited, SAR_NOTINITIALIZEERR when it is not initialised. Only a
  // result of 0 leaves an object in *ppDevice.
  uint32_t CheckAndInitDeviceObject(uint64_t hDev, CSKeyDevicePtr* ppDevice, uint32_t bCheckInited);

  // Checked lookup of the other classes: SAR_INVALIDHANDLEERR when the
  // handle is not of class T (nothing handed back) or the object has no
  // device, SAR_DEVICE_REMOVED when its device is not connected. In the last
  // two cases *ppObject still holds the object and its reference.
  template <class T>
  uint32_t CheckAndInitObject(uint64_t hObject, CRefPtr<T>* ppObject) {
    static_assert(T::kObjType != SKOBJ_DEVICE, "devices are looked up by CheckAndInitDeviceObject");
    CSKeyObjectPtr pFound;
    const uint32_t ulResult = CheckAndInitChild(hObject, T::kObjType, &pFound);
    *ppObject = CRefPtr<T>::Adopt(static_cast<T*>(pFound.Detach()));
    return ulResult;
  }

  template <class T>
  uint32_t CheckAndInitApplicationObject(uint64_t hApplication, CRefPtr<T>* ppApplication) {
    static_assert(T::kObjType == SKOBJ_APPLICATION);
    return CheckAndInitObject(hApplication, ppApplication);
  }
  template <class T>
  uint32_t CheckAndInitContainerObject(uint64_t hContainer, CRefPtr<T>* ppContainer) {
    static_assert(T::kObjType == SKOBJ_CONTAINER);
    return CheckAndInitObject(hContainer, ppContainer);
  }
  template <class T>
  uint32_t CheckAndInitSymmKeyObject(uint64_t hSymmKey, CRefPtr<T>* ppSymmKey) {
    static_assert(T::kObjType == SKOBJ_SYMMKEY);
    return CheckAndInitObject(hSymmKey, ppSymmKey);
  }
  template <class T>
  uint32_t CheckAndInitAgreementObject(uint64_t hAgreement, CRefPtr<T>* ppAgreement) {
    static_assert(T::kObjType == SKOBJ_AGREEMENT);
    return CheckAndInitObject(hAgreement, ppAgreement);
  }
  template <class T>
  uint32_t CheckAndInitMacObject(uint64_t hMac, CRefPtr<T>* ppMac) {
    static_assert(T::kObjType == SKOBJ_MAC);
    return CheckAndInitObject(hMac, ppMac);
  }
  template <class T>
  uint32_t CheckAndInitHashObject(uint64_t hHash, CRefPtr<T>* ppHash) {
    static_assert(T::kObjType == SKOBJ_HASH);
    return CheckAndInitObject(hHash, ppHash);
  }

  // Disconnect sweep: the device's containers, then its applications, then
  // its session keys, then the device itself leave the table. Its key
  // agreements, MACs and hashes stay and answer SAR_DEVICE_REMOVED from then
  // on. hDev not a device: SAR_INVALIDHANDLEERR, nothing changed.
  uint32_t RemoveDeviceObjects(uint64_t hDev);

  // Close-application sweep: the application's containers, then the
  // application leave the table; session keys made from them stay.
  // hApplication not an application: SAR_INVALIDHANDLEERR, nothing changed.
  uint32_t RemoveApplicationObjects(uint64_t hApplication);

  // The registered devices whose serial number is these bytes, in ascending
  // handle order, each with a reference that the caller drops. A device
  // without a readable serial number stops the walk; what was found before
  // stays in the list.
  void GetDeviceObjectsBySN(const uint8_t* pbSerialNumber, uint32_t ulLength,
                            std::vector<CSKeyDevicePtr>* pDevices);

  // Makes sure the token's current directory is the master file 0x3F00,
  // selecting it when it is not. A failed query of the current directory
  // answers SAR_FILEERR, a failed selection SAR_NOTINITIALIZEERR; a device
  // without a token SAR_DEVICE_REMOVED. The new directory is not recorded:
  // callers that track it update it themselves. Takes no table lock.
  uint32_t CheckDeviceIsInMF(CSKeyDevice* pDevice);

  // The fork handlers of the process's table: its making and its lock.
  static void ForkPrepare();
  static void ForkParent();
  static void ForkChild();

 private:
  CSKeyObjectPtr Find(uint64_t hObject, uint32_t ulObjType);
  uint32_t CheckAndInitChild(uint64_t hObject, uint32_t ulObjType, CSKeyObjectPtr* ppObject);

  CNSRecMutexInProcess m_mutex;  // the table lock, recursive per thread
  std::map<uint64_t, CSKeyObjectPtr> m_objects;  // ascending handle order
};
