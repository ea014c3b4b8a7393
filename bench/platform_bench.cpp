// Costs of the locks on the hot paths: the named mutex sits on every card
// command and every export, so an uncontended lock and unlock must stay far
// below 2 us.

#include <benchmark/benchmark.h>

#include <string>

#include "platform/NamedMutex.h"
#include "platform/NamedObject.h"
#include "runtime/KernelObjects.h"
#include "runtime/NSMutexInProcess.h"
#include "support/BenchMain.h"

namespace {

std::string BenchName(const char* what) { return std::string("bench-") + what; }

void BM_NamedMutexLockUnlock(benchmark::State& state) {
  plat::CNamedMutex m;
  if (m.Open(BenchName("mutex")) != plat::ObjResult::kOk) {
    state.SkipWithError("open failed");
    return;
  }
  const uint32_t ms = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    uint32_t r = m.Wait(ms);
    benchmark::DoNotOptimize(r);
    m.Release();
  }
  plat::RemoveNamedObject(m.ObjectName());
}
// Infinite, the 60000 ms of a card command, and a try.
BENCHMARK(BM_NamedMutexLockUnlock)->Arg(plat::kInfinite)->Arg(60000)->Arg(0);

void BM_QVWaitForSingleObjectRelease(benchmark::State& state) {
  QVHANDLE h = QVCreateMutexAdv(nullptr, 0, BenchName("qvmutex").c_str());
  if (h == nullptr) {
    state.SkipWithError("create failed");
    return;
  }
  for (auto _ : state) {
    uint32_t r = QVWaitForSingleObject(h, 60000);
    benchmark::DoNotOptimize(r);
    QVReleaseMutex(h);
  }
  QVCloseHandle(h);
  plat::RemoveNamedObject(plat::NamedObjectName(BenchName("qvmutex")));
}
BENCHMARK(BM_QVWaitForSingleObjectRelease);

void BM_NSMutexInProcessLockUnlock(benchmark::State& state) {
  CNSMutexInProcess lock;
  for (auto _ : state) {
    lock.Lock(0xFFFFFFFF);
    lock.Unlock();
  }
}
BENCHMARK(BM_NSMutexInProcessLockUnlock);

}  // namespace
