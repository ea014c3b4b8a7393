/*
 * Stores PKCS#11 attributes as owned copies in a sorted map and copies them out into templates or
 * fixed-size buffers. Insert, SetAttribute and SetDefault add new types through AddEntry, which
 * checks the type and turns a failed allocation into a result code. SetAttribute changes an
 * existing entry in place. The readers tell an absent type from one present with an empty buffer,
 * and how each case is answered differs from method to method.
 */
#include "core/object/AttributeMap.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/token/Pkcs11Values.h"

namespace {

// Both ends belong to the range: with 0x80 to 0x8B, type 0x8B is known and 0x8C is not.
struct STypeRange {
  uint32_t first;
  uint32_t last;
};

// CKA_CLASS..CKA_LABEL, CKA_APPLICATION..CKA_OBJECT_ID and so on, up to
// CKA_ALLOWED_MECHANISMS; every vendor type comes after.
constexpr STypeRange kTypeRanges[] = {
    {0x0, 0x3},          {0x10, 0x12},         {0x80, 0x8B},   {0x90, 0x90},   {0x100, 0x10C},
    {0x110, 0x111},      {0x120, 0x128},       {0x130, 0x134}, {0x160, 0x166}, {0x170, 0x170},
    {0x180, 0x181},      {0x200, 0x202},       {0x210, 0x210}, {0x220, 0x227}, {0x22A, 0x22F},
    {0x300, 0x302},      {0x400, 0x406},       {0x480, 0x482}, {0x500, 0x503}, {0x40000211, 0x40000212},
    {0x40000600, 0x40000600},
};

bool HasValue(const CK_ATTRIBUTE& a) { return a.pValue != nullptr && a.ulValueLen != 0; }

}  // namespace

CAttributeMap::CAttributeMap(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount, uint32_t* pulResult) {
  const uint32_t rv = Insert(pTemplate, ulCount);
  if (pulResult != nullptr) *pulResult = rv;
}

bool CAttributeMap::IsValidAttributeType(uint32_t type) {
  if (type >= CKA_VENDOR_DEFINED) return true;
  return std::any_of(std::begin(kTypeRanges), std::end(kTypeRanges),
                     [type](const STypeRange& r) { return type >= r.first && type <= r.last; });
}

uint32_t CAttributeMap::Insert(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount) {
  if (ulCount == 0) return CKR_OK;
  if (pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
  for (uint32_t i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE a = pTemplate[i];
    // Checked before adding, because emplace would keep the old entry and AddEntry would still
    // report success. Types 0x3, 0x102, 0x3 stop here at the third record, with two entries in the
    // map.
    if (m_entries.count(a.type) != 0) return CKR_TEMPLATE_INCONSISTENT;
    const uint32_t rv = AddEntry(a);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

uint32_t CAttributeMap::AddEntry(const CK_ATTRIBUTE& a) {
  if (!IsValidAttributeType(a.type)) return CKR_ATTRIBUTE_TYPE_INVALID;
  try {
    // The buffer is filled before the map is touched, so a failed allocation leaves no half-made
    // entry.
    plat::CSecureBuffer value;
    if (HasValue(a)) value.Assign(a.pValue, a.ulValueLen);
    m_entries.emplace(a.type, std::move(value));
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

uint32_t CAttributeMap::SetAttribute(const CK_ATTRIBUTE* pAttribute) {
  if (pAttribute == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ATTRIBUTE a = *pAttribute;
  if (a.pValue == nullptr && a.ulValueLen != 0) return CKR_ARGUMENTS_BAD;
  auto it = m_entries.find(a.type);
  if (it == m_entries.end()) return AddEntry(a);
  plat::CSecureBuffer& stored = it->second;
  if (!HasValue(a)) {
    stored.Clear();
    return CKR_OK;
  }
  // Comparing the sizes first keeps memcmp inside both buffers. An equal value returns without a
  // new assignment.
  if (stored.size() == a.ulValueLen && std::memcmp(stored.data(), a.pValue, a.ulValueLen) == 0) return CKR_OK;
  // An empty entry takes the value too: dropping it would report a set
  // that did not happen.
  try {
    stored.Assign(a.pValue, a.ulValueLen);
  } catch (const std::bad_alloc&) {
    // The entry stays present but empty, so a later read cannot return remains of a failed
    // assignment.
    stored.Clear();
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

uint32_t CAttributeMap::SetDefault(uint32_t type, const void* pValue, uint32_t ulLen) {
  if (m_entries.count(type) != 0) return CKR_OK;
  // Starting from an empty record turns a length without a pointer into an empty entry, where
  // SetAttribute alone would refuse it. An entry that is present but empty has already returned
  // above and gets no default.
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (pValue != nullptr && ulLen != 0) {
    a.pValue = const_cast<void*>(pValue);
    a.ulValueLen = ulLen;
  }
  return SetAttribute(&a);
}

uint32_t CAttributeMap::Find(uint32_t type, COwnedTemplate* pOut, uint32_t ulIndex) const {
  auto it = m_entries.find(type);
  if (it == m_entries.end()) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (pOut == nullptr) return CKR_OK;
  if (ulIndex >= pOut->Count()) return CKR_ARGUMENTS_BAD;
  if (it->second.empty()) {
    (*pOut)[ulIndex].type = type;
    return CKR_OK;
  }
  return pOut->Set(ulIndex, type, it->second.data(), static_cast<uint32_t>(it->second.size())) ? CKR_OK
                                                                                              : CKR_HOST_MEMORY;
}

uint32_t CAttributeMap::GetAttribute(COwnedTemplate& io, uint32_t ulIndex) const {
  // The index comes first here, since the type to look up is read from that record.
  if (ulIndex >= io.Count()) return CKR_ARGUMENTS_BAD;
  const uint32_t type = io[ulIndex].type;
  auto it = m_entries.find(type);
  if (it == m_entries.end()) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (!io.Set(ulIndex, type, it->second.data(), static_cast<uint32_t>(it->second.size()))) return CKR_HOST_MEMORY;
  return CKR_OK;
}

uint32_t CAttributeMap::GetValue(uint32_t type, void* pBuffer, uint32_t ulSize) const {
  auto it = m_entries.find(type);
  if (it == m_entries.end()) return CKR_OK;
  if (it->second.empty()) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (ulSize < it->second.size()) return CKR_BUFFER_TOO_SMALL;
  if (pBuffer == nullptr) return CKR_ARGUMENTS_BAD;
  // Clears the bytes past a short value: a 1-byte value in a 4-byte field leaves three zero bytes
  // after it.
  std::memset(pBuffer, 0, ulSize);
  std::memcpy(pBuffer, it->second.data(), it->second.size());
  return CKR_OK;
}

uint32_t CAttributeMap::GetAllAttributes(COwnedTemplate* pTemplate, uint32_t* pulCount) const {
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  const auto nFilled = static_cast<uint32_t>(
      std::count_if(m_entries.begin(), m_entries.end(), [](const auto& e) { return !e.second.empty(); }));
  if (pTemplate == nullptr || *pulCount == 0) {
    *pulCount = nFilled;
    return CKR_OK;
  }
  // The smaller of the two limits counts: a count of 5, a template of 3 records and 4 filled
  // entries give 3 < 4, and nothing is written.
  if (std::min(*pulCount, pTemplate->Count()) < nFilled) return CKR_BUFFER_TOO_SMALL;
  uint32_t i = 0;
  for (const auto& [type, value] : m_entries) {
    if (value.empty()) continue;
    if (!pTemplate->Set(i, type, value.data(), static_cast<uint32_t>(value.size()))) return CKR_HOST_MEMORY;
    ++i;
  }
  return CKR_OK;
}

uint32_t CAttributeMap::Clear() {
  m_entries.clear();
  return CKR_OK;
}

uint32_t CAttributeMap::AllocTemplate(COwnedTemplate* pOut, uint32_t ulCount) {
  if (pOut == nullptr) return CKR_ARGUMENTS_BAD;
  if (ulCount == 0) return CKR_BUFFER_TOO_SMALL;
  return pOut->Reset(ulCount) ? CKR_OK : CKR_HOST_MEMORY;
}

// The view points into the map, so it ends with Clear or the map itself, and a later SetAttribute
// on the type changes what it shows.
const plat::CSecureBuffer* CAttributeMap::Value(uint32_t type) const {
  auto it = m_entries.find(type);
  return it == m_entries.end() ? nullptr : &it->second;
}
