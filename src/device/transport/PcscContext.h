#pragma once
// CPcscContext: one PC/SC context, the connection to the PC/SC service that
// reader listings and card connections go through, with the interface it
// was made by.
//
// Enumeration makes one and shares it: every CDevCCID connects through the
// shared context and holds a reference on it, so a context that a failed
// listing drops (and replaces) stays alive until the last device made
// through it is gone. The shared pointer itself is read and replaced under
// a small lock of its own, which no other lock is ever taken inside.
//
// A child made by fork inherits the parent's connection to the service; a
// call through it would mix with the parent's. The child forgets the shared
// context, and a context (or a card connected through it) from before the
// fork is never used or released there.

#include <atomic>
#include <cstdint>

#include "platform/Pcsc.h"
#include "runtime/RefPtr.h"

class CPcscContext {
 public:
  // The shared context, null when none is established.
  static CRefPtr<CPcscContext> GetShared();
  // Establishes a context and makes it the shared one: pcsclite's result.
  static plat::PcscLong EstablishShared(plat::IPcscApi& api, plat::PcscDword dwScope,
                                        CRefPtr<CPcscContext>& pContext);
  // Stops sharing pContext, if it is still the shared one (null: whichever
  // is); it is released when its last holder lets it go.
  static void DropShared(const CPcscContext* pContext = nullptr);

  plat::IPcscApi& Api() const { return m_api; }
  plat::PcscContext Handle() const { return m_hContext; }
  // False in a process forked after the context was made.
  bool IsOwnedHere() const;

  void AddRef() { m_nRefs.fetch_add(1, std::memory_order_relaxed); }
  void Release();

  CPcscContext(const CPcscContext&) = delete;
  CPcscContext& operator=(const CPcscContext&) = delete;

 private:
  CPcscContext(plat::IPcscApi& api, plat::PcscContext hContext);
  ~CPcscContext();

  plat::IPcscApi& m_api;
  const plat::PcscContext m_hContext;
  const uint32_t m_dwForkGeneration;
  std::atomic<uint32_t> m_nRefs{1};
};
