#pragma once
// An unnamed event for the threads of one process, with manual or automatic
// reset. A wait on a set automatic-reset event lets one waiter through and
// clears the event; a manual-reset event stays set until Reset.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/NamedObject.h"

namespace plat {

class CEvent {
 public:
  CEvent(bool bManualReset, bool bInitialState)
      : m_bManualReset(bManualReset), m_bSignalled(bInitialState) {}
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;

  void Set();
  void Reset();
  // kWaitObject0 when signalled within the time, else kWaitTimeout.
  // dwMilliseconds may be 0 or kInfinite.
  uint32_t Wait(uint32_t dwMilliseconds);

 private:
  const bool m_bManualReset;
  bool m_bSignalled;
  std::mutex m_lock;
  std::condition_variable m_cond;
};

}  // namespace plat
