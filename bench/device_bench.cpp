// Cost of one SendAPDU exchange, command mutex included: a 5-byte command
// with a 16-byte reply. The token's USB round trip is about a millisecond;
// the library's own share must stay far below it (target under 5 us) and
// allocate nothing.
//
//   BM_SendAPDU_VirtualToken  the whole exchange through the in-process
//                             virtual token (its card's work included)
//   BM_CardTransmitAlone      the same exchange straight to the card
//   BM_SendAPDU_FixedReply    the library alone: a transport that copies a
//                             fixed reply, so time and allocations are the
//                             frame's and the mutex's
// The library's overhead is the first less the second, or the third itself.
// "allocs" counts heap allocations per exchange.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cache/Cache.h"
#include "device/Device.h"
#include "platform/NamedObject.h"
#include "support/BenchMain.h"
#include "vtoken/core/Card.h"
#include "vtoken/inproc/DevVirtual.h"

// The replaced operator new and delete below pair malloc with free, which
// GCC cannot see through once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<uint64_t> g_nAllocs{0};

}  // namespace

void* operator new(size_t n) {
  g_nAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// 80 32 00 03 10: the label item, 06 0E and 14 characters.
const uint8_t kCommand[5] = {0x80, 0x32, 0x00, 0x03, 0x10};
const char kLabel[] = "QVK5730-bench!";
static_assert(sizeof kLabel - 1 == 14);

std::string BenchDevName(const char* what) { return std::string("bench-device-") + what; }

void RemoveDeviceMutex(const std::string& devName) {
  char sz[CDevice::kDeviceMutexNameSize];
  if (CDevice::_FormatDeviceMutexName(devName.c_str(), sz, sizeof sz) == QVR_OK)
    plat::RemoveNamedObject(plat::NamedObjectName(sz));
}

vtoken::SImageOptions BenchCard() {
  vtoken::SImageOptions opt;
  opt.label = kLabel;
  return opt;
}

void ReportAllocs(benchmark::State& state, uint64_t nAllocs) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(nAllocs), benchmark::Counter::kAvgIterations);
}

void BM_SendAPDU_VirtualToken(benchmark::State& state) {
  vtoken::CCard card(BenchCard());
  card.SetTraceEnabled(false);
  const std::string name = BenchDevName("virtual");
  vtoken::CDevVirtualPtr dev;
  if (vtoken::CDevVirtual::OpenNew(card, name.c_str(), 0, dev) != QVR_OK) {
    state.SkipWithError("open failed");
    return;
  }
  uint8_t abReply[64];
  uint32_t ulLen = sizeof abReply;
  dev->SendAPDU(kCommand, sizeof kCommand, abReply, &ulLen,
                1);  // the card's reply buffer grows once
  const uint64_t nBefore = g_nAllocs.load();
  for (auto _ : state) {
    ulLen = sizeof abReply;
    QVRESULT rv = dev->SendAPDU(kCommand, sizeof kCommand, abReply, &ulLen, 1);
    if (rv != QVR_OK || ulLen != 16) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(abReply);
  }
  ReportAllocs(state, g_nAllocs.load() - nBefore);
  dev.reset();
  RemoveDeviceMutex(name);
}
BENCHMARK(BM_SendAPDU_VirtualToken);

void BM_CardTransmitAlone(benchmark::State& state) {
  vtoken::CCard card(BenchCard());
  card.SetTraceEnabled(false);
  vtoken::Bytes reply;
  card.Transmit(vtoken::ByteView(kCommand, sizeof kCommand), reply, 1, 1);
  uint8_t abReply[64];
  const uint64_t nBefore = g_nAllocs.load();
  for (auto _ : state) {
    uint16_t sw = card.Transmit(vtoken::ByteView(kCommand, sizeof kCommand), reply, 1, 1);
    if (sw != 0x9000 || reply.size() != 18) state.SkipWithError("exchange failed");
    memcpy(abReply, reply.data(), 16);
    benchmark::DoNotOptimize(abReply);
  }
  ReportAllocs(state, g_nAllocs.load() - nBefore);
}
BENCHMARK(BM_CardTransmitAlone);

// A transport with a fixed 16-byte reply and no card behind it.
class CDevFixedReply final : public CDevice {
 public:
  static CDevFixedReply* Make() { return new CDevFixedReply; }

 protected:
  QVRESULT Open(const char*) override { return QVR_OK; }
  QVRESULT Close() override { return QVR_OK; }
  QVRESULT __SendAPDU(const uint8_t*, uint32_t, uint8_t* pbResponse, uint32_t* pulResponseLen,
                      uint32_t) override {
    static const uint8_t kReply[16] = {0x06, 0x0E, 'Q', 'V', 'K', '5', '7', '3',
                                       '0',  '-',  'b', 'e', 'n', 'c', 'h', '!'};
    if (*pulResponseLen < sizeof kReply) return QVR_BUFFER_TOO_SMALL;
    memcpy(pbResponse, kReply, sizeof kReply);
    *pulResponseLen = sizeof kReply;
    return QVR_OK;
  }
};

void BM_SendAPDU_FixedReply(benchmark::State& state) {
  const std::string name = BenchDevName("fixed");
  CDevFixedReply* dev = CDevFixedReply::Make();
  if (dev->OpenDevice(name.c_str(), 0, 1) != QVR_OK) {
    dev->Release();
    state.SkipWithError("open failed");
    return;
  }
  uint8_t abReply[64];
  uint32_t ulLen = sizeof abReply;
  const uint64_t nBefore = g_nAllocs.load();
  for (auto _ : state) {
    ulLen = sizeof abReply;
    QVRESULT rv = dev->SendAPDU(kCommand, sizeof kCommand, abReply, &ulLen, 1);
    if (rv != QVR_OK || ulLen != 16) state.SkipWithError("exchange failed");
    benchmark::DoNotOptimize(abReply);
  }
  ReportAllocs(state, g_nAllocs.load() - nBefore);
  dev->Release();
  RemoveDeviceMutex(name);
}
BENCHMARK(BM_SendAPDU_FixedReply);

// The open makes the process-wide PIN cache: under a name prefix of the
// benchmark's own, removed afterwards, so no token's real cache is touched.
void RemovePinCache() {
  plat::RemoveNamedObject(plat::NamedObjectName(kCachePinShareMemoryName));
  plat::RemoveNamedObject(plat::NamedObjectName(kCacheMutexName));
}
const bool kPinCacheRemovedAtEnd = qvbench::AtEnd(&RemovePinCache);

}  // namespace
