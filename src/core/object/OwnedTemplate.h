#pragma once
// COwnedTemplate: an attribute template whose values the core owns. The
// attribute map fills such templates for callers inside the core (the
// object classes, the session's template rewrites); each value is a copy
// that the template wipes and frees with itself.
//
// The records are plain CK_ATTRIBUTE, so the template can be handed on to
// anything that takes one. What the template frees is only what it
// allocated: a record whose pointer someone replaced never has that pointer
// freed.

#include <cstdint>
#include <vector>

#include "core/object/Pkcs11Types.h"
#include "platform/SecureBuffer.h"

class COwnedTemplate {
 public:
  COwnedTemplate() = default;
  COwnedTemplate(COwnedTemplate&&) noexcept = default;
  COwnedTemplate& operator=(COwnedTemplate&&) noexcept = default;
  COwnedTemplate(const COwnedTemplate&) = delete;
  COwnedTemplate& operator=(const COwnedTemplate&) = delete;

  uint32_t Count() const { return static_cast<uint32_t>(m_records.size()); }
  CK_ATTRIBUTE* Data() { return m_records.data(); }
  const CK_ATTRIBUTE* Data() const { return m_records.data(); }
  CK_ATTRIBUTE& operator[](uint32_t i) { return m_records[i]; }
  const CK_ATTRIBUTE& operator[](uint32_t i) const { return m_records[i]; }

  // ulCount zeroed records in place of what was held. False when there is no
  // memory (the template is then empty).
  bool Reset(uint32_t ulCount);
  // Record i takes the type and a copy of the ulLen bytes (an empty value
  // for none). False when there is no memory: the record keeps the type
  // with an empty value.
  bool Set(uint32_t i, uint32_t type, const void* pValue, uint32_t ulLen);
  // Wipes and frees the value of record i and clears its pointer; the type
  // and the length stay.
  void FreeValue(uint32_t i);
  // Wipes and frees everything; no records are left.
  void Free();

 private:
  std::vector<CK_ATTRIBUTE> m_records;
  std::vector<plat::CSecureBuffer> m_values;  // m_values[i] backs record i
};
