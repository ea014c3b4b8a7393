/*
 * Keeps one process-wide hook in an atomic pointer; a notice calls it on the posting thread, or
 * does nothing when it is null.
 */
#include "platform/ChangeNotice.h"

#include <atomic>

namespace plat {
namespace {

std::atomic<ChangeNoticeHook> g_hook{nullptr};

}  // namespace

void PostChangeNotice() {
  if (ChangeNoticeHook hook = g_hook.load(std::memory_order_acquire)) hook();
}

ChangeNoticeHook SetChangeNoticeHook(ChangeNoticeHook hook) {
  return g_hook.exchange(hook, std::memory_order_acq_rel);
}

}  // namespace plat
