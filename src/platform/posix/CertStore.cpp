#include "platform/CertStore.h"

#include "platform/NoDestroy.h"

namespace plat {
namespace {

// Linux has no system store: every addition and removal is accepted and
// nothing is found.
class CNoCertStore final : public ICertStore {
 public:
  bool Add(ECertStoreLocation, const char*, std::span<const uint8_t>, std::span<const uint8_t>,
           const SCertKeyProvInfo&) override {
    return true;
  }
  bool Remove(ECertStoreLocation, const char*, std::span<const uint8_t>) override { return true; }
  bool Contains(ECertStoreLocation, const char*, std::span<const uint8_t>) override { return false; }
};

}  // namespace

ICertStore& SystemCertStore() {
  static CNoDestroy<CNoCertStore> store;
  return *store;
}

}  // namespace plat
