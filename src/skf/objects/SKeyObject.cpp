#include "skf/objects/SKeyObject.h"

#include "platform/Random.h"
#include "platform/System.h"

namespace {

// Handles count up from a start drawn when the library is loaded: a handle
// kept across an unload and a reload belongs to the earlier load's series
// and is not a handle of the new one, but for a chance of one in 2^32. 64
// bits do not run out, so within one load a value is never given twice; 0
// is never given.
uint64_t FirstHandle() {
  uint32_t dwSeries = 0;
  if (!plat::RandomBytes(&dwSeries, sizeof(dwSeries))) dwSeries = plat::GetTickCount();
  return (uint64_t{dwSeries} << 32) | 1;
}

uint64_t NextHandle() {
  static std::atomic<uint64_t> ullNext{FirstHandle()};
  return ullNext.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

CSKeyObject::CSKeyObject(uint32_t ulObjType) : m_ulObjType(ulObjType), m_hObject(NextHandle()) {}
