/*
 * Routes each announcement to the process's own notifier, or to the system's when none is set.
 */
#include "platform/ChangeNotifier.h"

#include <atomic>

namespace plat {

namespace {

std::atomic<IChangeNotifier*> g_pNotifier{nullptr};

}  // namespace

void PostChangeNotification(const char* szMessage, uintptr_t wParam, intptr_t lParam) {
  // Loaded once, so the test and the call use the same notifier even if another thread swaps it.
  if (IChangeNotifier* p = g_pNotifier.load(std::memory_order_acquire)) {
    p->Post(szMessage, wParam, lParam);
  } else {
    PostSystemChangeNotification(szMessage, wParam, lParam);
  }
}

IChangeNotifier* SetChangeNotifier(IChangeNotifier* pNotifier) {
  return g_pNotifier.exchange(pNotifier, std::memory_order_acq_rel);
}

}  // namespace plat
