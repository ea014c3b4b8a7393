#pragma once
// The in-process shared preference: who is logged in to which application of
// which token, as the modules of one process see it. When the maker's PKCS#11
// module is loaded into the same process, a login made through either module
// counts for both, so both must use one table: the sibling's, taken from its
// export GetIPSP. Without the sibling the library keeps a table of its own.
//
// The sibling is loaded only from the absolute path of the setting
// SiblingP11Module (empty by default: the local table serves). A relative
// path is refused and never looked up on the library search path, so no
// module that merely lies in the current folder or on a search path can get
// loaded into the process.
//
// The interface is shared with the sibling module by its vtable: the slot
// order (destructor, GetState, SetState, Remove) never changes, and a
// sibling must be built from this header with the same compiler ABI.

#include <cstdint>
#include <mutex>
#include <vector>

#include "runtime/QvErrors.h"

class IDevice;

// Login states of the table.
inline constexpr uint32_t QV_IPSP_STATE_NONE = 0;
inline constexpr uint32_t QV_IPSP_STATE_ADMIN = 1;
inline constexpr uint32_t QV_IPSP_STATE_USER = 2;

// Serial numbers of at most this many bytes are kept.
inline constexpr uint32_t kIpspMaxSNLen = 34;

// The setting that names the sibling module, and the export it must have.
inline constexpr const char* kSiblingP11ModuleSetting = "SiblingP11Module";
inline constexpr const char* kGetIPSPExportName = "GetIPSP";

class IInProcessSharedPreference {
 public:
  virtual ~IInProcessSharedPreference() = default;
  // *pdwState := the state of (serial number, application), 0 without an
  // entry. With a device, a stored user state reads as 0 while the device
  // reports the user PIN as not verified; the entry keeps it.
  virtual QVRESULT GetState(const char* pSN, uint32_t ulSNLen, uint16_t wAppID, IDevice* pDevice,
                            uint32_t* pdwState) = 0;
  // Sets the state of the entry, adding one when there is none.
  virtual QVRESULT SetState(const char* pSN, uint32_t ulSNLen, uint16_t wAppID, const uint32_t* pdwState) = 0;
  // Forgets the entries of the serial number: of one application, or of
  // every application with wAppID 0.
  virtual QVRESULT Remove(const char* pSN, uint32_t ulSNLen, uint16_t wAppID) = 0;
};

// The sibling's export: its table, which lives while the module is loaded.
using PFN_GetIPSP = IInProcessSharedPreference* (*)();

// The local table. Results are 0, except QVR_INVALID_PARAM for a null
// pointer or a serial number of 0 or more than kIpspMaxSNLen bytes (GetState
// then gives state 0 when it can) and QVR_NO_MEMORY when an entry cannot be
// added.
class CInProcessSharedPreference final : public IInProcessSharedPreference {
 public:
  CInProcessSharedPreference() = default;
  CInProcessSharedPreference(const CInProcessSharedPreference&) = delete;
  CInProcessSharedPreference& operator=(const CInProcessSharedPreference&) = delete;

  QVRESULT GetState(const char* pSN, uint32_t ulSNLen, uint16_t wAppID, IDevice* pDevice,
                    uint32_t* pdwState) override;
  QVRESULT SetState(const char* pSN, uint32_t ulSNLen, uint16_t wAppID, const uint32_t* pdwState) override;
  QVRESULT Remove(const char* pSN, uint32_t ulSNLen, uint16_t wAppID) override;

  // Number of entries (for tests).
  size_t EntryCount();
  // The lock of the entries, for the fork handlers.
  std::mutex& EntriesLock() { return m_lock; }

 private:
  struct SEntry {
    uint32_t ulSNLen;
    char abSN[kIpspMaxSNLen];  // zero-filled past ulSNLen
    uint16_t wAppID;
    uint32_t dwState;
  };
  static_assert(sizeof(SEntry) == 44);

  static bool Matches(const SEntry& entry, const char* pSN, uint32_t ulSNLen, uint16_t wAppID);

  // Entries in order of insertion. Its users normally hold the token
  // manager's API lock; this lock keeps the list whole if one does not.
  std::mutex m_lock;
  std::vector<SEntry> m_entries;
};

// The process's preference: the one handed out before, else the local table
// when bLocalOnly is nonzero or no sibling can be used, else the sibling's
// (loaded on the first such call). Null only when the sibling's GetIPSP
// answered null, which the next call asks again, or when the local table
// cannot be allocated.
IInProcessSharedPreference* GetIInProcessSharedPreference(uint32_t bLocalOnly);
// Deletes the local table, forgets the current preference and unloads the
// sibling. The sibling's table is the sibling's own and is never deleted.
void ReleaseIInProcessSharedPreference();
