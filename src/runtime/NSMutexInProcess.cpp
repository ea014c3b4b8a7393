/*
 * A recursive mutex does the locking, while the owner id and depth beside it let Unlock recognise
 * a thread that holds nothing.
 */
#include "runtime/NSMutexInProcess.h"

#include <cassert>

#include "platform/System.h"

CNSMutexInProcess::~CNSMutexInProcess() {
  m_cs.lock();
  m_cs.unlock();
}

int CNSMutexInProcess::Lock(uint32_t) {
  m_cs.lock();
  if (m_nDepth++ == 0) m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return 1;
}

void CNSMutexInProcess::Unlock() {
  // Only the owner ever finds its own id here.
  if (m_owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    assert(!"CNSMutexInProcess::Unlock without Lock");
    return;
  }
  // Two Locks need two Unlocks before the id is cleared, which happens before the release so that
  // the next owner's id is not erased.
  if (--m_nDepth == 0) m_owner.store(std::thread::id(), std::memory_order_relaxed);
  m_cs.unlock();
}

void CNSMutexInProcess::ReinitInChild() {
  plat::ReinitInChild(m_cs);
  m_owner.store(std::thread::id(), std::memory_order_relaxed);
  m_nDepth = 0;
}
