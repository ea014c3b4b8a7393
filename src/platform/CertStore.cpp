#include "platform/CertStore.h"

#include <atomic>

namespace plat {
namespace {

class CNoCertStore final : public ICertStore {
 public:
  bool Add(ECertStoreLocation, const char*, std::span<const uint8_t>, std::span<const uint8_t>,
           const SCertKeyProvInfo&) override {
    return true;
  }
  bool Remove(ECertStoreLocation, const char*, std::span<const uint8_t>) override { return true; }
  bool Contains(ECertStoreLocation, const char*, std::span<const uint8_t>) override { return false; }
};

CNoCertStore g_noStore;
std::atomic<ICertStore*> g_pStore{&g_noStore};

}  // namespace

ICertStore& GetCertStore() { return *g_pStore.load(std::memory_order_acquire); }

ICertStore* SetCertStore(ICertStore* pStore) {
  return g_pStore.exchange(pStore != nullptr ? pStore : &g_noStore, std::memory_order_acq_rel);
}

}  // namespace plat
