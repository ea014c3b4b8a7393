/*
 * Keeps records and their backing buffers in two vectors of equal length; Reset must size them
 * before Set or FreeValue is given an index, which neither checks.
 */
#include "core/object/OwnedTemplate.h"

#include <new>

bool COwnedTemplate::Reset(uint32_t ulCount) {
  Free();
  try {
    m_records.assign(ulCount, CK_ATTRIBUTE{0, nullptr, 0});
    m_values.resize(ulCount);
  } catch (const std::bad_alloc&) {
    Free();
    return false;
  }
  return true;
}

bool COwnedTemplate::Set(uint32_t i, uint32_t type, const void* pValue, uint32_t ulLen) {
  FreeValue(i);
  m_records[i].type = type;
  m_records[i].ulValueLen = 0;
  if (pValue == nullptr || ulLen == 0) return true;
  try {
    m_values[i].Assign(pValue, ulLen);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The pointer is set only after the copy succeeded; on failure it stays null from FreeValue.
  m_records[i].pValue = m_values[i].data();
  m_records[i].ulValueLen = ulLen;
  return true;
}

void COwnedTemplate::FreeValue(uint32_t i) {
  m_values[i].Clear();
  m_records[i].pValue = nullptr;
}

void COwnedTemplate::Free() {
  m_values.clear();  // each buffer wipes itself
  m_records.clear();
}
