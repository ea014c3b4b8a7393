/*
 * Builds the event from a mutex-guarded flag and a condition variable: Set raises the flag and
 * wakes waiters, Wait blocks until it is up.
 */
#include "platform/Event.h"

#include <chrono>

namespace plat {

void CEvent::Set() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bSignalled = true;
  }
  if (m_bManualReset) {
    m_cond.notify_all();
  } else {
    m_cond.notify_one();
  }
}

void CEvent::Reset() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_bSignalled = false;
}

uint32_t CEvent::Wait(uint32_t dwMilliseconds) {
  std::unique_lock<std::mutex> guard(m_lock);
  // Rechecked on each wake-up, so spurious ones don't end the wait.
  auto signalled = [this] { return m_bSignalled; };
  bool bGot;
  if (dwMilliseconds == kInfinite) {
    m_cond.wait(guard, signalled);
    bGot = true;
  } else {
    bGot = m_cond.wait_for(guard, std::chrono::milliseconds(dwMilliseconds), signalled);
  }
  if (!bGot) return kWaitTimeout;
  // Cleared under the lock, so one Set releases one waiter.
  if (!m_bManualReset) m_bSignalled = false;
  return kWaitObject0;
}

}  // namespace plat
