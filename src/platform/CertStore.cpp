#include "platform/CertStore.h"

#include <atomic>

namespace plat {
namespace {

// Null while the system's store serves.
std::atomic<ICertStore*> g_pStore{nullptr};

}  // namespace

ICertStore& GetCertStore() {
  ICertStore* p = g_pStore.load(std::memory_order_acquire);
  return p != nullptr ? *p : SystemCertStore();
}

ICertStore* SetCertStore(ICertStore* pStore) { return g_pStore.exchange(pStore, std::memory_order_acq_rel); }

}  // namespace plat
