#include "skf/SKeyObject.h"

namespace {

// The next handle of this process. 64 bits do not run out, so a value is
// never given twice; 0 is never given.
std::atomic<uint64_t> g_ullNextHandle{1};

}  // namespace

CSKeyObject::CSKeyObject(uint32_t ulObjType)
    : m_ulObjType(ulObjType), m_hObject(g_ullNextHandle.fetch_add(1, std::memory_order_relaxed)) {}
