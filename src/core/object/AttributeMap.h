#pragma once
// CAttributeMap: a set of PKCS#11 attributes held as owned copies, keyed by
// type and walked in ascending type order. Every object class turns a
// caller's template into a map before it checks and takes the attributes,
// and the session core composes and rewrites templates with maps.
//
// An entry is either empty (no value) or holds exactly its length of bytes;
// values are raw bytes in whatever byte order their writer used. Values are
// wiped when they are freed, since templates carry key material.
//
// The map never frees memory it did not hand out: what it gives out goes
// into a COwnedTemplate, which owns it. Results are PKCS#11 codes: 0, 2
// CKR_HOST_MEMORY, 7 CKR_ARGUMENTS_BAD, 18 CKR_ATTRIBUTE_TYPE_INVALID,
// 19 CKR_ATTRIBUTE_VALUE_INVALID, 209 CKR_TEMPLATE_INCONSISTENT, 336
// CKR_BUFFER_TOO_SMALL.
//
// A map belongs to the thread of the operation that made it; it has no
// lock.

#include <cstddef>
#include <cstdint>
#include <map>

#include "core/object/OwnedTemplate.h"
#include "core/object/Pkcs11Types.h"
#include "platform/SecureBuffer.h"

class CAttributeMap {
 public:
  CAttributeMap() = default;
  // Filled by Insert; its result goes to *pulResult when given. The
  // entries inserted before a failure stay.
  CAttributeMap(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount, uint32_t* pulResult = nullptr);
  virtual ~CAttributeMap() = default;
  CAttributeMap(const CAttributeMap&) = delete;
  CAttributeMap& operator=(const CAttributeMap&) = delete;

  // The PKCS#11 types the core knows, and every vendor type.
  static bool IsValidAttributeType(uint32_t type);
  static bool IsValidAttributeType(const CK_ATTRIBUTE* pAttribute) {
    return pAttribute != nullptr && IsValidAttributeType(pAttribute->type);
  }

  // Adds copies of the records in order: 18 for a type the map refuses,
  // 209 for a type already present (the first stays), 2 without memory.
  // A record without a value or of length 0 makes an empty entry.
  uint32_t Insert(const CK_ATTRIBUTE* pTemplate, uint32_t ulCount);
  // Adds the attribute or replaces its value; an empty one empties the
  // entry. A length without a value is refused with 7.
  uint32_t SetAttribute(const CK_ATTRIBUTE* pAttribute);
  // Adds the attribute only when its type is absent.
  uint32_t SetDefault(uint32_t type, const void* pValue, uint32_t ulLen);
  // 0 when present, 18 when not. With pOut, record ulIndex of it takes the
  // type and, unless the entry is empty (which leaves the rest of the
  // record as it was), a copy of the value.
  uint32_t Find(uint32_t type, COwnedTemplate* pOut = nullptr, uint32_t ulIndex = 0) const;
  // Record ulIndex of io, by its type, takes the stored length and a copy
  // of the value (none for an empty entry). 18 when absent.
  uint32_t GetAttribute(COwnedTemplate& io, uint32_t ulIndex = 0) const;
  // The value into a fixed-size field: absent leaves the buffer as it is
  // (0); an empty entry 19; longer than ulSize 336; otherwise the whole
  // buffer is zeroed and the value copied to its start.
  uint32_t GetValue(uint32_t type, void* pBuffer, uint32_t ulSize) const;
  // Without a template: *pulCount := the number of non-empty entries.
  // Otherwise the non-empty entries in ascending type order into the first
  // records of the template (at most *pulCount of them, and no more than
  // it holds): 336 when that is fewer than there are.
  uint32_t GetAllAttributes(COwnedTemplate* pTemplate, uint32_t* pulCount) const;
  uint32_t Clear();

  // A template of ulCount zeroed records: 336 for 0, 2 without memory.
  static uint32_t AllocTemplate(COwnedTemplate* pOut, uint32_t ulCount);
  static void FreeTemplate(COwnedTemplate& tmpl) { tmpl.Free(); }

  // For the object classes: whether the type is present, and a view of a
  // stored value (null when absent; empty for an empty entry).
  bool Has(uint32_t type) const { return m_entries.count(type) != 0; }
  const plat::CSecureBuffer* Value(uint32_t type) const;
  size_t Size() const { return m_entries.size(); }

 private:
  // A new entry for a type not present yet.
  uint32_t AddEntry(const CK_ATTRIBUTE& attribute);

  std::map<uint32_t, plat::CSecureBuffer> m_entries;  // an empty buffer is an empty entry
};
