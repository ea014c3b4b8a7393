/*
 * Gives device paths short names through a table in shared memory and translates in both
 * directions. Public operations take the table's mutex first, then search the eight slots linearly
 * through FindByPath or by name, and copy the text out before the mutex is released.
 * GetShortDevName adds entries and ReleaseSlot clears them; the slot index is the last character
 * of the name, so an entry must stay in its slot while its name is in use. Within the process, one
 * lazily made instance is shared through an atomic pointer.
 */
#include "skf/runtime/ShortDevNameManager.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/System.h"
#include "runtime/Log.h"

namespace {

// A text field of the table, which another process may have left without a
// terminator: never read past the field.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  // A field filled to its last byte gives a view of N characters. The view points into the shared
  // memory, so copy it while the lock is held.
  return std::string_view(field, strnlen(field, N));
}

// The kind suffix of a path, or null when such a path gets no short name.
const char* KindSuffix(const std::string& devPath) {
  // The order decides when several words match: a path with both "disk" and "hid" gets "_UKEY".
  if (devPath.find("disk") != std::string::npos || devPath.find("cdrom") != std::string::npos) {
    return "_UKEY";
  }
  if (devPath.find("hid") != std::string::npos) return "_HKEY";
  // Exactly two characters: "E:" qualifies, "E:\" does not.
  if (devPath.size() == 2 && devPath[1] == ':') return "_SDKEY";
  return nullptr;
}

}  // namespace

namespace {
std::atomic<CShortDevNameManager*> g_pShortDevNameManager{nullptr};
std::mutex g_shortDevNameManagerLock;
[[maybe_unused]] const bool g_bForkHandlersRegistered =
    (plat::RegisterForkHandlersOf<&g_shortDevNameManagerLock>(plat::EForkOrder::kShortNames), true);
}  // namespace

CShortDevNameManager* CShortDevNameManager::GetInstance() {
  // Pairs with the release store below, so a thread that sees the pointer also sees the opened
  // object without taking the lock.
  CShortDevNameManager* p = g_pShortDevNameManager.load(std::memory_order_acquire);
  if (p != nullptr) return p;
  std::lock_guard<std::mutex> lock(g_shortDevNameManagerLock);
  p = g_pShortDevNameManager.load(std::memory_order_relaxed);
  if (p == nullptr) {
    p = new CShortDevNameManager();
    if (p->Open() == 0) {
      QVLOG_ERR("CShortDevNameManager::Open failed. Devices are listed by their paths.");
    }
    // Stored even after a failed Open, so later calls do not retry until DestroyInstance has run.
    g_pShortDevNameManager.store(p, std::memory_order_release);
  }
  return p;
}

void CShortDevNameManager::DestroyInstance() {
  std::lock_guard<std::mutex> lock(g_shortDevNameManagerLock);
  // Pointers obtained earlier from GetInstance are dangling after this.
  delete g_pShortDevNameManager.exchange(nullptr, std::memory_order_acq_rel);
}

int32_t CShortDevNameManager::FindFreeSlot() {
  ShortDevNameTable* pTable = Table();
  if (pTable == nullptr) return -1;
  for (int32_t i = 0; i < 8; ++i) {
    if (pTable->bUsed[i] == 0) return i;
  }
  return -1;
}

int32_t CShortDevNameManager::FindByPath(const std::string& devPath) {
  const ShortDevNameTable* pTable = Table();
  if (pTable == nullptr || pTable->bInitialized == 0) return -1;
  for (int32_t i = 0; i < 8; ++i) {
    if (pTable->bUsed[i] != 0 && FieldText(pTable->entries[i].szDevPath) == devPath) return i;
  }
  return -1;
}

bool CShortDevNameManager::GetShortDevName(const std::string& devPath, std::string* pShortName) {
  CAutoLock lock(*this);
  ShortDevNameTable* pTable = Table();
  if (pTable == nullptr) return false;

  int32_t nSlot = FindByPath(devPath);
  if (nSlot < 0) {
    const char* szSuffix = KindSuffix(devPath);
    if (szSuffix == nullptr) return false;
    // The entry's field holds the path and its terminator.
    if (devPath.size() >= sizeof(ShortDevNameEntry::szDevPath)) {
      QVLOG_WRN("Device path of %zu characters is too long for a short name.", devPath.size());
      return false;
    }
    nSlot = FindFreeSlot();
    if (nSlot < 0) return false;

    ShortDevNameEntry& entry = pTable->entries[nSlot];
    // Also supplies the path's terminator, since the memcpy below copies only the characters.
    memset(&entry, 0, sizeof(entry));
    // The longest result, "QUORVANT_SDKEY7", takes 16 of the 20 bytes with its terminator.
    snprintf(entry.szShortName, sizeof(entry.szShortName), "QUORVANT%s%c", szSuffix,
             static_cast<char>('0' + nSlot));
    memcpy(entry.szDevPath, devPath.data(), devPath.size());
    pTable->bInitialized = 1;
    pTable->bUsed[nSlot] = 1;
  }
  if (pShortName != nullptr) pShortName->assign(FieldText(pTable->entries[nSlot].szShortName));
  return true;
}

bool CShortDevNameManager::GetShortDevNameByLongName(const std::string& devPath, std::string* pShortName) {
  CAutoLock lock(*this);
  const int32_t nSlot = FindByPath(devPath);
  if (nSlot < 0) return false;
  // A slot of 0 or more proves that FindByPath saw a mapped table, so Table() needs no null check
  // here.
  if (pShortName != nullptr) pShortName->assign(FieldText(Table()->entries[nSlot].szShortName));
  return true;
}

bool CShortDevNameManager::IsDevNameRegistered(const std::string& devPath) {
  CAutoLock lock(*this);
  return FindByPath(devPath) >= 0;
}

bool CShortDevNameManager::GetDevPathByShortName(const std::string& shortName, std::string* pDevPath) {
  CAutoLock lock(*this);
  const ShortDevNameTable* pTable = Table();
  if (pTable == nullptr || pTable->bInitialized == 0) return false;
  for (int32_t i = 0; i < 8; ++i) {
    const ShortDevNameEntry& entry = pTable->entries[i];
    if (pTable->bUsed[i] != 0 && FieldText(entry.szShortName) == shortName) {
      if (pDevPath != nullptr) pDevPath->assign(FieldText(entry.szDevPath));
      return true;
    }
  }
  return false;
}

void CShortDevNameManager::ReleaseSlot(const std::string& devPath) {
  CAutoLock lock(*this);
  const int32_t nSlot = FindByPath(devPath);
  if (nSlot < 0) return;
  ShortDevNameTable* pTable = Table();
  // The freed index can go to another path next: once slot 0 is released, a new "hid" path becomes
  // "QUORVANT_HKEY0". Other entries keep their slots and names.
  pTable->bUsed[nSlot] = 0;
  memset(&pTable->entries[nSlot], 0, sizeof(ShortDevNameEntry));
}
