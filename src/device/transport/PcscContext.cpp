#include "device/transport/PcscContext.h"

#include <mutex>
#include <new>
#include <utility>

#include "platform/NoDestroy.h"
#include "platform/System.h"

namespace {

void ForkPrepare();
void ForkParent();
void ForkChild();

struct SSharedContext {
  SSharedContext() { plat::RegisterForkHandlers(plat::EForkOrder::kPcscContext, ForkPrepare, ForkParent, ForkChild); }
  std::mutex lock;
  CPcscContext* pShared = nullptr;  // holds one reference
  // Counts the forks this process is a child of, so that objects made
  // before one know they belong to the parent.
  std::atomic<uint32_t> dwForkGeneration{0};
};

// Lives until exit: devices may be released by late destructors.
SSharedContext& Shared() {
  static plat::CNoDestroy<SSharedContext> shared;
  return *shared;
}

void ForkPrepare() { Shared().lock.lock(); }
void ForkParent() { Shared().lock.unlock(); }
void ForkChild() {
  SSharedContext& shared = Shared();
  shared.dwForkGeneration.fetch_add(1, std::memory_order_relaxed);
  // The parent's reference: neither released nor freed here, the child only
  // forgets it.
  shared.pShared = nullptr;
  plat::ReinitInChild(shared.lock);
}

}  // namespace

CPcscContext::CPcscContext(plat::IPcscApi& api, plat::PcscContext hContext)
    : m_api(api), m_hContext(hContext), m_dwForkGeneration(Shared().dwForkGeneration.load()) {}

CPcscContext::~CPcscContext() {
  if (IsOwnedHere()) m_api.SCardReleaseContext(m_hContext);
}

bool CPcscContext::IsOwnedHere() const {
  return m_dwForkGeneration == Shared().dwForkGeneration.load(std::memory_order_relaxed);
}

void CPcscContext::Release() {
  if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

CRefPtr<CPcscContext> CPcscContext::GetShared() {
  SSharedContext& shared = Shared();
  std::lock_guard<std::mutex> guard(shared.lock);
  return CRefPtr<CPcscContext>(shared.pShared);
}

plat::PcscLong CPcscContext::EstablishShared(plat::IPcscApi& api, plat::PcscDword dwScope,
                                             CRefPtr<CPcscContext>& pContext) {
  pContext.Reset();
  plat::PcscContext hContext = 0;
  const plat::PcscLong rv = api.SCardEstablishContext(dwScope, &hContext);
  if (rv != plat::kScardSuccess) return rv;
  CPcscContext* pNew = new (std::nothrow) CPcscContext(api, hContext);
  if (pNew == nullptr) {
    api.SCardReleaseContext(hContext);
    return plat::kScardENoMemory;
  }
  pContext = CRefPtr<CPcscContext>::Adopt(pNew);
  CPcscContext* pOld = nullptr;
  {
    SSharedContext& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    pNew->AddRef();
    pOld = std::exchange(shared.pShared, pNew);
  }
  if (pOld != nullptr) pOld->Release();  // outside the lock: it may call pcsclite
  return plat::kScardSuccess;
}

void CPcscContext::DropShared(const CPcscContext* pContext) {
  CPcscContext* pOld = nullptr;
  {
    SSharedContext& shared = Shared();
    std::lock_guard<std::mutex> guard(shared.lock);
    if (pContext == nullptr || shared.pShared == pContext) pOld = std::exchange(shared.pShared, nullptr);
  }
  if (pOld != nullptr) pOld->Release();
}
