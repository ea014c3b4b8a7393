#pragma once
// A table of system functions that a test may replace with fakes: the
// system's own table unless a replacement is in place. One atomic load per
// use, no lock.

#include <atomic>

namespace plat::win32 {

template <class TCalls, const TCalls& (*SystemCalls)()>
class CReplaceableCalls {
 public:
  constexpr CReplaceableCalls() = default;
  CReplaceableCalls(const CReplaceableCalls&) = delete;
  CReplaceableCalls& operator=(const CReplaceableCalls&) = delete;

  const TCalls& Get() const {
    const TCalls* p = m_pReplacement.load(std::memory_order_acquire);
    return p != nullptr ? *p : SystemCalls();
  }
  // Null: the system's again. Returns the replacement it ends.
  const TCalls* Replace(const TCalls* pCalls) { return m_pReplacement.exchange(pCalls, std::memory_order_acq_rel); }

 private:
  std::atomic<const TCalls*> m_pReplacement{nullptr};
};

}  // namespace plat::win32
