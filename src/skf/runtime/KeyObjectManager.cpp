/*
 * Holds the process's table from SKF handles to counted objects, guarded by one mutex. Lookups
 * hand out counted pointers, so an object found here stays usable after another thread removes its
 * handle. The removal functions move entries into local holders under the mutex and release them
 * after it, which keeps destructors from running inside the lock. The manager is created on first
 * use, destroyed only while the table is empty, and locked as a whole across a fork.
 * CheckDeviceIsInMF stands apart: it works on a device and does not touch the table.
 */
#include "skf/runtime/KeyObjectManager.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "device/Device.h"
#include "platform/System.h"
#include "runtime/Log.h"
#include "skf.h"

namespace {

// Log texts of the checked lookups of one class.
struct SLookupTexts {
  const char* szOperation;
  const char* szAbsent;
  const char* szNoDevice;
  const char* szNotConnected;
  bool bAbsentHasHandle;  // szAbsent takes the handle
};

// Returns null for types without texts, among them SKOBJ_DEVICE, which has its own check;
// CheckAndInitChild answers those with SAR_INVALIDHANDLEERR. The tables are static, so the
// returned pointer stays valid.
const SLookupTexts* LookupTexts(uint32_t ulObjType) {
  static const SLookupTexts kApplication = {
      "CKeyObjectManager::CheckAndInitApplicationObject",
      "hApplication is invalid. hApplication = 0x%08x",
      "m_pSKDevice is invalid. hApplication = 0x%08x",
      "Related Dev is not connected. hApplication=0x%08x", true};
  static const SLookupTexts kContainer = {
      "CKeyObjectManager::CheckAndInitContainerObject", "pSKeyContainer is invalid.",
      "m_pSKDevice is invalid. hContainer = 0x%08x",
      "Related Dev is not connected. hContainer=0x%08x", false};
  static const SLookupTexts kSymmKey = {
      "CKeyObjectManager::CheckAndInitSymmKeyObject", "hSymmKey is invalid.",
      "m_pSKDevice is invalid. hSymmKey = 0x%08x", "Related Dev is not connected. hSymmKey=0x%08x",
      false};
  static const SLookupTexts kAgreement = {
      "CKeyObjectManager::CheckAndInitAgreementObject", "pSKAgreement is invalid.",
      "m_pSKDevice is invalid. hAgreement = 0x%08x",
      "Related Dev is not connected. hAgreement=0x%08x", false};
  static const SLookupTexts kMac = {
      "CKeyObjectManager::CheckAndInitMacObject", "hMAC is invalid.",
      "m_pSKDevice is invalid. hMAC = 0x%08x", "Related Dev is not connected. hMAC = 0x%08x", false};
  static const SLookupTexts kHash = {
      "CKeyObjectManager::CheckAndInitHashObject", "hHash is invalid.",
      "m_pSKDevice is invalid. hHash = 0x%08x", "Related Dev is not connected. hHash=0x%08x", false};
  switch (ulObjType) {
    case SKOBJ_APPLICATION: return &kApplication;
    case SKOBJ_CONTAINER: return &kContainer;
    case SKOBJ_SYMMKEY: return &kSymmKey;
    case SKOBJ_AGREEMENT: return &kAgreement;
    case SKOBJ_MAC: return &kMac;
    case SKOBJ_HASH: return &kHash;
    default: return nullptr;
  }
}

// Handles appear in the log texts as 32-bit values.
uint32_t LogHandle(uint64_t hObject) { return static_cast<uint32_t>(hObject); }

// The log texts are fixed, one per case, so the format is not a literal here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void LogWithHandle(const char* szFormat, uint64_t hObject) {
  // Only the low 32 bits are printed: handle 0x100000002 appears as 0x00000002, so different
  // handles can look alike in the log.
  QVLOG_ERR(szFormat, LogHandle(hObject));
}
#pragma GCC diagnostic pop

}  // namespace

CKeyObjectManager::~CKeyObjectManager() {
  // Children hold their parents, so the order of release does not matter.
  std::map<uint64_t, CSKeyObjectPtr> objects;
  {
    CNSAutoLock lock(&m_mutex);
    // The swap empties the table under the lock; the objects are destroyed when the outer map goes
    // out of scope, after the lock is released.
    objects.swap(m_objects);
  }
}

namespace {
std::atomic<CKeyObjectManager*> g_pKeyObjectManager{nullptr};
// Serializes creation, destruction and fork. It is taken before the table's mutex, as in
// DestroyInstance and ForkPrepare.
std::mutex g_keyObjectManagerLock;
// The constant exists for its initializer, which registers the fork handlers during static
// initialization.
[[maybe_unused]] const bool g_bForkHandlersRegistered =
    (plat::RegisterForkHandlers(plat::EForkOrder::kHandleTable, &CKeyObjectManager::ForkPrepare,
                                &CKeyObjectManager::ForkParent, &CKeyObjectManager::ForkChild),
     true);
}  // namespace

// A fork waits for every lookup, registration and sweep under way, so that
// a child never finds the table locked by a thread it does not have.
void CKeyObjectManager::ForkPrepare() {
  g_keyObjectManagerLock.lock();
  if (CKeyObjectManager* p = g_pKeyObjectManager.load(std::memory_order_acquire)) p->m_mutex.Lock(0xFFFFFFFF);
}

void CKeyObjectManager::ForkParent() {
  // The pointer is the one ForkPrepare locked, since g_keyObjectManagerLock has been held in
  // between and both creation and destruction need it.
  if (CKeyObjectManager* p = g_pKeyObjectManager.load(std::memory_order_acquire)) p->m_mutex.Unlock();
  g_keyObjectManagerLock.unlock();
}

void CKeyObjectManager::ForkChild() {
  // Only the lock is made new. The table keeps its entries, so the child starts with the handles
  // its parent had.
  if (CKeyObjectManager* p = g_pKeyObjectManager.load(std::memory_order_acquire)) p->m_mutex.ReinitInChild();
  plat::ReinitInChild(g_keyObjectManagerLock);
}

CKeyObjectManager* CKeyObjectManager::GetInstance() {
  // The acquire load pairs with the release store below, so a thread that sees the pointer also
  // sees a fully constructed manager. The second load can be relaxed because the lock already
  // orders it.
  CKeyObjectManager* p = g_pKeyObjectManager.load(std::memory_order_acquire);
  if (p != nullptr) return p;
  std::lock_guard<std::mutex> lock(g_keyObjectManagerLock);
  p = g_pKeyObjectManager.load(std::memory_order_relaxed);
  if (p == nullptr) {
    p = new CKeyObjectManager();
    g_pKeyObjectManager.store(p, std::memory_order_release);
  }
  return p;
}

// Does nothing while handles remain, so it can be called again later. A pointer obtained from
// GetInstance must not be used once this has deleted the manager.
void CKeyObjectManager::DestroyInstance() {
  std::lock_guard<std::mutex> lock(g_keyObjectManagerLock);
  CKeyObjectManager* p = g_pKeyObjectManager.load(std::memory_order_relaxed);
  if (p == nullptr || !p->IsEmpty()) return;
  g_pKeyObjectManager.store(nullptr, std::memory_order_release);
  delete p;
}

bool CKeyObjectManager::IsEmpty() {
  CNSAutoLock lock(&m_mutex);
  return m_objects.empty();
}

uint32_t CKeyObjectManager::AddSKeyObject(CSKeyObject* pObject) {
  if (pObject == nullptr) return SAR_UNKNOWNERR;
  CNSAutoLock lock(&m_mutex);
  // try_emplace leaves an existing entry alone. For a duplicate handle the table takes no
  // reference to pObject, and the caller gets SAR_UNKNOWNERR.
  const auto [it, bInserted] = m_objects.try_emplace(pObject->GetHandle(), pObject);
  (void)it;
  return bInserted ? SAR_OK : SAR_UNKNOWNERR;
}

// Removes this one entry only. Objects that belong to it keep their handles, unlike in
// RemoveDeviceObjects and RemoveApplicationObjects.
uint32_t CKeyObjectManager::DeleteSKObjectByHandle(uint64_t hObject) {
  CSKeyObjectPtr pErased;  // released after the lock
  {
    CNSAutoLock lock(&m_mutex);
    const auto it = m_objects.find(hObject);
    if (it == m_objects.end()) return SAR_INVALIDHANDLEERR;
    pErased = std::move(it->second);
    m_objects.erase(it);
  }
  return SAR_OK;
}

CSKeyObjectPtr CKeyObjectManager::Find(uint64_t hObject, uint32_t ulObjType) {
  CNSAutoLock lock(&m_mutex);
  const auto it = m_objects.find(hObject);
  // A handle of another type counts as unknown, so a container handle passed as an application is
  // refused rather than misused.
  if (it == m_objects.end() || it->second->GetObjType() != ulObjType) return nullptr;
  return it->second;
}

// The checks run in a fixed order: handle, connection, then initialization, which is skipped when
// bCheckInited is 0. *ppDevice is null unless the result is SAR_OK.
uint32_t CKeyObjectManager::CheckAndInitDeviceObject(uint64_t hDev, CSKeyDevicePtr* ppDevice,
                                                     uint32_t bCheckInited) {
  static const char* const kOperation = "CKeyObjectManager::CheckAndInitDeviceObject";
  QVLOG_DBG("  Enter %s", kOperation);
  uint32_t ulResult = SAR_OK;
  {
    CNSAutoLock lock(&m_mutex);
    CSKeyDevicePtr pDevice;
    if (!GetObject(hDev, &pDevice)) {
      QVLOG_ERR("pSKeyDevice is invalid.");
      ulResult = SAR_INVALIDHANDLEERR;
    } else if (!pDevice->IsConnected()) {
      QVLOG_ERR("pSKeyDevice is not connected. hDev = 0x%08x", LogHandle(hDev));
      ulResult = SAR_DEVICE_REMOVED;
    } else if (bCheckInited != 0 && !pDevice->IsInitialized()) {
      QVLOG_ERR("pSKeyDevice is not Initialized. hDev = 0x%08x", LogHandle(hDev));
      ulResult = SAR_NOTINITIALIZEERR;
    } else {
      QVLOG_INF("    DevName:%s", pDevice->GetLongName().c_str());
    }
    // The table still holds the object, so dropping a refused one here never
    // destroys it under the lock.
    *ppDevice = nullptr;
    if (ulResult == SAR_OK) *ppDevice = std::move(pDevice);
    QVLOG_DBG("  Exit %s. ulResult = 0x%08x", kOperation, ulResult);
  }
  return ulResult;
}

// *ppObject stays set when the object exists but its device is absent or not connected, so callers
// must go by the return value, not by the pointer.
uint32_t CKeyObjectManager::CheckAndInitChild(uint64_t hObject, uint32_t ulObjType,
                                              CSKeyObjectPtr* ppObject) {
  const SLookupTexts* pTexts = LookupTexts(ulObjType);
  *ppObject = nullptr;
  if (pTexts == nullptr) return SAR_INVALIDHANDLEERR;
  QVLOG_DBG("  Enter %s", pTexts->szOperation);
  uint32_t ulResult = SAR_OK;
  {
    // Find takes the same mutex again while it is held here, so m_mutex has to allow nested
    // locking by one thread.
    CNSAutoLock lock(&m_mutex);
    *ppObject = Find(hObject, ulObjType);
    if (!*ppObject) {
      if (pTexts->bAbsentHasHandle) {
        LogWithHandle(pTexts->szAbsent, hObject);
      } else {
        QVLOG_ERR("%s", pTexts->szAbsent);
      }
      ulResult = SAR_INVALIDHANDLEERR;
    } else {
      const CSKeyDevice* pDevice = (*ppObject)->GetSKDevice();
      if (pDevice == nullptr) {
        LogWithHandle(pTexts->szNoDevice, hObject);
        ulResult = SAR_INVALIDHANDLEERR;
      } else if (!pDevice->IsConnected()) {
        LogWithHandle(pTexts->szNotConnected, hObject);
        ulResult = SAR_DEVICE_REMOVED;
      }
    }
    QVLOG_DBG("  Exit %s. ulResult = 0x%08x", pTexts->szOperation, ulResult);
  }
  return ulResult;
}

// Sweeps containers, applications and symmetric keys of the device, then the device itself.
// Agreement, MAC and hash entries are not part of the sweep and keep their handles.
uint32_t CKeyObjectManager::RemoveDeviceObjects(uint64_t hDev) {
  std::vector<CSKeyObjectPtr> erased;  // released after the lock, in sweep order
  {
    CNSAutoLock lock(&m_mutex);
    const auto itDevice = m_objects.find(hDev);
    if (itDevice == m_objects.end() || itDevice->second->GetObjType() != SKOBJ_DEVICE) {
      return SAR_INVALIDHANDLEERR;
    }
    const CSKeyDevice* pDevice = itDevice->second->GetSKDevice();
    for (const uint32_t ulType : {SKOBJ_CONTAINER, SKOBJ_APPLICATION, SKOBJ_SYMMKEY}) {
      // Erasing from a std::map invalidates only the erased iterator, and the sweep does not match
      // device entries, so itDevice is still valid after the loops.
      for (auto it = m_objects.begin(); it != m_objects.end();) {
        if (it->second->GetObjType() == ulType && it->second->GetSKDevice() == pDevice) {
          erased.push_back(std::move(it->second));
          it = m_objects.erase(it);
        } else {
          ++it;
        }
      }
    }
    erased.push_back(std::move(itDevice->second));
    m_objects.erase(itDevice);
  }
  // The explicit loop fixes the release order instead of leaving it to the vector's destructor.
  // For a device with one application and one container, the container goes first, then the
  // application, then the device.
  for (CSKeyObjectPtr& pObject : erased) pObject.Reset();
  return SAR_OK;
}

uint32_t CKeyObjectManager::RemoveApplicationObjects(uint64_t hApplication) {
  std::vector<CSKeyObjectPtr> erased;  // released after the lock, in sweep order
  {
    CNSAutoLock lock(&m_mutex);
    const auto itApplication = m_objects.find(hApplication);
    if (itApplication == m_objects.end() ||
        itApplication->second->GetObjType() != SKOBJ_APPLICATION) {
      return SAR_INVALIDHANDLEERR;
    }
    // The address serves only for comparison; the table entry keeps the application alive until it
    // is moved out after the loop.
    const CSKeyObject* pApplication = itApplication->second.Get();
    for (auto it = m_objects.begin(); it != m_objects.end();) {
      if (it->second->GetObjType() == SKOBJ_CONTAINER &&
          it->second->GetSKApplication() == pApplication) {
        erased.push_back(std::move(it->second));
        it = m_objects.erase(it);
      } else {
        ++it;
      }
    }
    erased.push_back(std::move(itApplication->second));
    m_objects.erase(itApplication);
  }
  for (CSKeyObjectPtr& pObject : erased) pObject.Reset();
  return SAR_OK;
}

// Fills *pDevices with the device objects whose serial number has the same length and bytes. More
// than one can match, and the earlier contents of the vector are discarded.
void CKeyObjectManager::GetDeviceObjectsBySN(const uint8_t* pbSerialNumber, uint32_t ulLength,
                                             std::vector<CSKeyDevicePtr>* pDevices) {
  if (pDevices == nullptr) return;
  pDevices->clear();
  if (pbSerialNumber == nullptr && ulLength != 0) return;
  CNSAutoLock lock(&m_mutex);
  for (const auto& [hObject, pObject] : m_objects) {
    if (pObject->GetObjType() != SKOBJ_DEVICE) continue;
    CSKeyDevice* pDevice = pObject->GetSKDevice();
    // Buffer and length are set up anew for each object, because the call replaces the capacity in
    // ulSNLen with the actual length.
    uint8_t sn[SKEY_SN_BUFFER_SIZE] = {};
    uint32_t ulSNLen = sizeof(sn);
    const QVRESULT rv = pDevice->GetDeviceSerialNumberAndLength(sn, &ulSNLen);
    if (rv != QVR_OK) {
      QVLOG_ERR("GetDeviceSerialNumberAndLen failed. qvrv=0x%08x", rv);
      break;
    }
    if (ulSNLen == ulLength && memcmp(sn, pbSerialNumber, ulLength) == 0) {
      // The counted pointer is taken under the lock, so the caller can use the device after the
      // lock is gone even if its handle is deleted meanwhile.
      pDevices->emplace_back(pDevice);
    }
  }
}

// Makes the MF the current DF, so it can change the card's state. No IDevice gives
// SAR_DEVICE_REMOVED, a failed query SAR_FILEERR and a failed selection SAR_NOTINITIALIZEERR.
uint32_t CKeyObjectManager::CheckDeviceIsInMF(CSKeyDevice* pDevice) {
  static constexpr uint16_t kMF = 0x3F00;
  IDevice* pIDevice = pDevice != nullptr ? pDevice->GetIDevice() : nullptr;
  if (pIDevice == nullptr) return SAR_DEVICE_REMOVED;
  uint16_t wCurrentDF = 0;
  QVRESULT rv = pIDevice->GetCurrentDFFid(&wCurrentDF);
  if (rv != QVR_OK) {
    QVLOG_ERR("GetCurrentDFFid MF Failed! qvrv = 0x%08x", rv);
    return SAR_FILEERR;
  }
  // When the MF is already current, no selection is sent to the card.
  if (wCurrentDF == kMF) return SAR_OK;
  rv = pIDevice->SelectFile(kMF);
  if (rv != QVR_OK) {
    QVLOG_ERR("SelectFile MF Failed! qvrv = 0x%08x.", rv);
    QVLOG_DBG("  Exit %s. ulResult = 0x%08x", "CKeyObjectManager::CheckDeviceIsInMF", rv);
    return SAR_NOTINITIALIZEERR;
  }
  return SAR_OK;
}
