/*
 * Assigns tokens to numbered slots in a table that lives in shared memory. InitSlotInfos fills the
 * table once, and until it has set the first word the lookups and AddDevice answer 0. Both ways of
 * adding a token go through FillRecord, which stores the path and then asks ReadTokenNames for the
 * label and serial number. Helpers ending in Locked, FillRecord and DisplayName take no lock
 * themselves and rely on the caller holding it. Slot IDs start at 1 and record indexes at 0, so
 * the public methods convert between them.
 */
#include "core/SlotInfoShareMemory.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/ProcessInstance.h"
#include "crypto/ByteOrder.h"
#include "device/Device.h"
#include "runtime/Log.h"
#include "runtime/QvErrors.h"

std::atomic<CSlotInfoShareMemory*> g_pSlotInfoShareMemory{nullptr};

namespace {

constexpr uint32_t kPathOffset = 0;
constexpr uint32_t kLabelOffset = 260;
constexpr uint32_t kSNOffset = 293;
constexpr uint32_t kUsedOffset = 328;
constexpr uint32_t kNewOffset = 332;
// Ties the offsets to the field sizes: 0 + 260 = 260, 260 + 33 = 293, 293 + 35 = 328, and 332 + 4
// = 336 ends the record. Changing one size without the others stops the build.
static_assert(kLabelOffset == kPathOffset + kSlotInfoPathSize && kSNOffset == kLabelOffset + kSlotInfoLabelSize &&
              kUsedOffset == kSNOffset + kSlotInfoSNSize && kNewOffset + 4 == kSlotInfoRecordSize);

// The text of a field: it ends at its zero or before the field's last byte,
// whatever another process wrote there.
std::string_view FieldText(const uint8_t* pField, uint32_t cbField) {
  // The view points into the shared memory itself, so it may be used only while the lock is held;
  // text that must outlive the lock has to be copied. A path field of 260 bytes yields at most 259
  // characters.
  const char* p = reinterpret_cast<const char*>(pField);
  return std::string_view(p, strnlen(p, cbField - 1));
}

// The device's label and serial-number reads write up to this many bytes.
constexpr uint32_t kTokenNameReadSize = QV_LABEL_TEXT_SIZE > QV_SN_TEXT_SIZE ? QV_LABEL_TEXT_SIZE : QV_SN_TEXT_SIZE;

// Replaces a field's text by what the device gave, ending inside both.
template <size_t N>
void CopyText(char (&szField)[N], const char (&szRead)[kTokenNameReadSize]) {
  // Zeroing first supplies the terminator, because at most N - 1 characters are copied. For the
  // 33-byte label that leaves 32 characters of text.
  std::memset(szField, 0, N);
  std::memcpy(szField, szRead, strnlen(szRead, std::min<size_t>(N, kTokenNameReadSize) - 1));
}

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only; other bytes must match exactly. Differing lengths fail at once, so a
// path never matches its own prefix.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Stores text into a field: cut to the field, zero-filled, upper-cased.
void StoreUpper(uint8_t* pField, uint32_t cbField, const char* szText) {
  // szText must not point into pField, as the memset would wipe it before the loop reads it. Bytes
  // outside a to z pass through unchanged.
  size_t n = strnlen(szText, cbField - 1);
  std::memset(pField, 0, cbField);
  for (size_t i = 0; i < n; ++i) pField[i] = static_cast<uint8_t>(AsciiUpper(szText[i]));
}

}  // namespace

CSlotInfoShareMemory* CSlotInfoShareMemory::GetInstance() {
  return InstanceMadeOnFirstUse(g_pSlotInfoShareMemory);
}

// The first word of the memory lies before the records, which is why Record adds 4.
bool CSlotInfoShareMemory::InitializedLocked() const { return LoadLE32(m_pView) != 0; }

bool CSlotInfoShareMemory::UsedLocked(uint32_t ulIndex) const {
  return LoadLE32(Record(ulIndex) + kUsedOffset) != 0;
}

// Label "TOKEN" and serial number "12AB" give "TOKEN(12AB)"; a record with neither gives "()".
std::string CSlotInfoShareMemory::DisplayName(uint32_t ulIndex) const {
  const uint8_t* pRecord = Record(ulIndex);
  std::string text(FieldText(pRecord + kLabelOffset, kSlotInfoLabelSize));
  text += '(';
  text += FieldText(pRecord + kSNOffset, kSlotInfoSNSize);
  text += ')';
  return text;
}

void CSlotInfoShareMemory::ReadTokenNames(const char* szDevPath, char (&szLabel)[kSlotInfoLabelSize],
                                          char (&szSN)[kSlotInfoSNSize]) {
  // The factory opens only names an enumeration listed, so a path that is
  // not a token's is refused there and never opened.
  IDevice* pDevice = nullptr;
  QVRESULT rv = IDevice::CreateIDevice(szDevPath, 0, 0, &pDevice);
  if (rv != QVR_OK) {
    // Returning here leaves both buffers as they came in, and there is no device to release.
    QVLOG_ERR("CSlotInfoShareMemory::ReadTokenNames CreateIDevice failed. rv = 0x%08x", rv);
    return;
  }
  char szRead[kTokenNameReadSize] = {};
  rv = pDevice->GetLabel(szRead);
  if (rv == QVR_OK) {
    CopyText(szLabel, szRead);
    // One buffer serves both reads, so the label is cleared to keep its tail from following a
    // shorter serial number.
    std::memset(szRead, 0, sizeof(szRead));
    rv = pDevice->GetSN(szRead);
    if (rv == QVR_OK) CopyText(szSN, szRead);
  }
  if (rv != QVR_OK) QVLOG_ERR("CSlotInfoShareMemory::ReadTokenNames failed. rv = 0x%08x", rv);
  // Both the failed and the successful reads come through here, so a device that was created is
  // released in either case.
  pDevice->Release();
}

void CSlotInfoShareMemory::FillRecord(uint32_t ulIndex, const char* szDevPath) {
  uint8_t* pRecord = Record(ulIndex);
  std::memset(pRecord + kPathOffset, 0, kSlotInfoPathSize);
  // The caller has checked that the path is shorter than 260 bytes; the zeroed field then ends it.
  std::memcpy(pRecord + kPathOffset, szDevPath, std::strlen(szDevPath));
  // The record counts as used before the token is read, so a token whose names cannot be read
  // still holds its slot.
  StoreLE32(pRecord + kUsedOffset, 1);
  StoreLE32(pRecord + kNewOffset, 1);

  // The reader works on copies, so nothing it does reaches past a field.
  char szLabel[kSlotInfoLabelSize] = {};
  char szSN[kSlotInfoSNSize] = {};
  // The buffers start with the record's present texts, because a failed read leaves them alone and
  // they are stored back below. In a zeroed record that means empty names.
  std::string_view label = FieldText(pRecord + kLabelOffset, kSlotInfoLabelSize);
  std::string_view sn = FieldText(pRecord + kSNOffset, kSlotInfoSNSize);
  std::memcpy(szLabel, label.data(), label.size());
  std::memcpy(szSN, sn.data(), sn.size());
  ReadTokenNames(szDevPath, szLabel, szSN);
  // ReadTokenNames is virtual, so the ends of both texts are set here and do not depend on what an
  // override wrote.
  szLabel[kSlotInfoLabelSize - 1] = '\0';
  szSN[kSlotInfoSNSize - 1] = '\0';
  StoreUpper(pRecord + kLabelOffset, kSlotInfoLabelSize, szLabel);
  StoreUpper(pRecord + kSNOffset, kSlotInfoSNSize, szSN);
}

uint32_t CSlotInfoShareMemory::IsInitialized() {
  CAutoLock lock(*this);
  return lock.Locked() && InitializedLocked() ? 1 : 0;
}

uint32_t CSlotInfoShareMemory::InitSlotInfos(const std::vector<std::string>& devPaths) {
  CAutoLock lock(*this);
  // Only the first caller to get the lock fills the table; later ones, in whatever process, get 0
  // and use what is there.
  if (!lock.Locked() || InitializedLocked()) return 0;
  for (uint32_t i = 0; i < kSlotInfoSlotCount && i < devPaths.size(); ++i) {
    const std::string& path = devPaths[i];
    // A path that cannot be stored whole is not stored cut: it would name
    // another device.
    if (path.empty() || path.size() >= kSlotInfoPathSize || path.find('\0') != std::string::npos) {
      QVLOG_ERR("CSlotInfoShareMemory::InitSlotInfos failed. rv = 0x%08x", QVR_INVALID_PARAM);
      // Skipping keeps the index, so a refused path leaves a gap: with the second of three paths
      // refused, slots 1 and 3 are filled and slot 2 stays free for AddDevice.
      continue;
    }
    FillRecord(i, path.c_str());
  }
  // Set after the records, so an initialisation that was cut short does not pass for a finished
  // one.
  StoreLE32(m_pView, 1);
  return 1;
}

uint32_t CSlotInfoShareMemory::AddDevice(const char* szDevPath) {
  if (szDevPath == nullptr || szDevPath[0] == '\0' || strnlen(szDevPath, kSlotInfoPathSize) >= kSlotInfoPathSize) {
    if (szDevPath != nullptr) QVLOG_ERR("CSlotInfoShareMemory::AddDevice failed. rv = 0x%08x", QVR_INVALID_PARAM);
    return 0;
  }
  CAutoLock lock(*this);
  if (!lock.Locked() || !InitializedLocked()) return 0;
  for (uint32_t i = 0; i < kSlotInfoSlotCount; ++i) {
    // The lowest free slot is taken, so an ID given up through FreeSlot is handed out again. The
    // table is not searched for the path first.
    if (!UsedLocked(i)) {
      FillRecord(i, szDevPath);
      break;
    }
  }
  return 0;
}

uint32_t CSlotInfoShareMemory::IsSlotUsed(uint32_t ulSlotID) {
  // The range check must precede the subtraction, since ID 0 would wrap to a huge index.
  if (ulSlotID < 1 || ulSlotID > kSlotInfoSlotCount) return 0;
  CAutoLock lock(*this);
  return lock.Locked() && InitializedLocked() && UsedLocked(ulSlotID - 1) ? 1 : 0;
}

uint32_t CSlotInfoShareMemory::FreeSlot(uint32_t ulSlotID) {
  CAutoLock lock(*this);
  // IsSlotUsed takes the lock again, which works because it is recursive, and also rejects IDs out
  // of range before Record is reached. The outer lock keeps the slot from changing between the
  // test and the memset.
  if (!lock.Locked() || IsSlotUsed(ulSlotID) == 0) return 0;
  std::memset(Record(ulSlotID - 1), 0, kSlotInfoRecordSize);
  return 1;
}

uint32_t CSlotInfoShareMemory::FindByDevName(const char* szDevPath, uint32_t* pulSlotID) {
  if (szDevPath == nullptr || pulSlotID == nullptr) return 0;
  CAutoLock lock(*this);
  if (!lock.Locked() || !InitializedLocked()) return 0;
  for (uint32_t i = 0; i < kSlotInfoSlotCount; ++i) {
    if (UsedLocked(i) && EqualNoCase(FieldText(Record(i) + kPathOffset, kSlotInfoPathSize), szDevPath)) {
      *pulSlotID = i + 1;
      return 1;
    }
  }
  return 0;
}

uint32_t CSlotInfoShareMemory::FindByDisplayName(const char* szDisplayName, uint32_t* pulSlotID) {
  if (szDisplayName == nullptr || pulSlotID == nullptr) return 0;
  CAutoLock lock(*this);
  if (!lock.Locked() || !InitializedLocked()) return 0;
  std::string_view name(szDisplayName);
  for (uint32_t i = 0; i < kSlotInfoSlotCount; ++i) {
    // Matching is by prefix and letter case counts: "TOKEN(12AB)" is found by "TOKEN" or
    // "TOKEN(12", but not by "token", as FillRecord stores upper case.
    if (UsedLocked(i) && DisplayName(i).starts_with(name)) {
      *pulSlotID = i + 1;
      return 1;
    }
  }
  return 0;
}

uint32_t CSlotInfoShareMemory::GetDevName(uint32_t ulSlotID, char* szOut, uint32_t cbOut) {
  if (szOut == nullptr || ulSlotID < 1 || ulSlotID > kSlotInfoSlotCount) return 0;
  CAutoLock lock(*this);
  if (!lock.Locked() || IsSlotUsed(ulSlotID) == 0) return 0;
  std::string_view path = FieldText(Record(ulSlotID - 1) + kPathOffset, kSlotInfoPathSize);
  // Equality is refused too, because the zero needs a byte: a path of 20 characters needs cbOut of
  // at least 21.
  if (path.size() >= cbOut) return 0;
  std::memcpy(szOut, path.data(), path.size());
  szOut[path.size()] = '\0';
  return 1;
}

uint32_t CSlotInfoShareMemory::GetSlotIDs(std::vector<uint32_t>& slotIDs) {
  CAutoLock lock(*this);
  if (!lock.Locked() || !InitializedLocked()) return 0;
  // Clearing waits until the checks have passed, so a 0 answer leaves the caller's list intact.
  slotIDs.clear();
  for (uint32_t i = 0; i < kSlotInfoSlotCount; ++i) {
    if (UsedLocked(i)) slotIDs.push_back(i + 1);
  }
  return 1;
}

uint32_t CSlotInfoShareMemory::GetDevNames(std::vector<std::string>& devNames) {
  CAutoLock lock(*this);
  if (!lock.Locked() || !InitializedLocked()) return 0;
  for (uint32_t i = 0; i < kSlotInfoSlotCount; ++i) {
    // Names come in ascending slot order, as in GetSlotIDs. They pair up by position only if this
    // list began empty and the caller held Lock across both calls.
    if (UsedLocked(i)) devNames.emplace_back(FieldText(Record(i) + kPathOffset, kSlotInfoPathSize));
  }
  return 1;
}

uint32_t CSlotInfoShareMemory::GetDisplayNames(std::vector<std::string>& displayNames) {
  CAutoLock lock(*this);
  if (!lock.Locked() || !InitializedLocked()) return 0;
  for (uint32_t i = 0; i < kSlotInfoSlotCount; ++i) {
    if (UsedLocked(i)) displayNames.push_back(DisplayName(i));
  }
  return 1;
}
