#include "platform/NamedMutex.h"

// What both systems' mutexes share: the entry moves with the object, and a
// moved-from object holds nothing.

namespace plat {

CNamedMutex::~CNamedMutex() { Close(); }

CNamedMutex::CNamedMutex(CNamedMutex&& other) noexcept : m_pEntry(other.m_pEntry), m_bCreated(other.m_bCreated) {
  other.m_pEntry = nullptr;
  other.m_bCreated = false;
}

CNamedMutex& CNamedMutex::operator=(CNamedMutex&& other) noexcept {
  if (this != &other) {
    Close();
    m_pEntry = other.m_pEntry;
    m_bCreated = other.m_bCreated;
    other.m_pEntry = nullptr;
    other.m_bCreated = false;
  }
  return *this;
}

}  // namespace plat
