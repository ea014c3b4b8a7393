// Costs of a file-in-app hit. A hit replaces several card reads of about a
// millisecond each (a 2 KiB file is about ten READ BINARY commands), so it
// must cost microseconds: the target is under 5 us for a 2 KiB file,
// uncontended.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/Device.h"
#include "device/FileInAppShareMemory.h"
#include "device/LargeFileInAppShareMemory.h"
#include "platform/NamedObject.h"
#include "support/BenchMain.h"

namespace {

// The serial number, application and file ID go unchanged into every read, so the read before each
// loop and the timed reads ask for the same file. kSNLen is 16 and leaves out the array's
// terminating zero.
constexpr char kSN[] = "0123456789ABCDEF";
constexpr uint32_t kSNLen = 16;
constexpr uint16_t kApp = 0x4F03;
constexpr uint16_t kFileID = 0xEF02;
constexpr uint32_t kFileLen = 2048;

// A device with one card file of kFileLen bytes, the first two holding the
// length of the rest; it serves the reads that fill the caches.
class CBenchDevice final : public CDevice {
 public:
  // The constructor is private, so a device exists only on the heap and is given up through
  // Release.
  static CBenchDevice* Make() { return new CBenchDevice(); }
  // Ignores the file ID and the last argument: whatever file is asked for, the same bytes come
  // back. *pulLen holds the room in pbData on entry and the bytes copied on return.
  QVRESULT ReadFile(uint16_t, uint16_t wOffset, uint8_t* pbData, uint32_t* pulLen, uint32_t) override {
    // Offset 2048 passes and gives zero bytes with QVR_OK; 2049 is the first to fail. The check
    // also keeps the subtraction below from wrapping.
    if (wOffset > m_file.size()) return QvCardStatus(0x6B00);
    *pulLen = std::min<uint32_t>(*pulLen, static_cast<uint32_t>(m_file.size() - wOffset));
    std::memcpy(pbData, m_file.data() + wOffset, *pulLen);
    return QVR_OK;
  }

 protected:
  QVRESULT Open(const char*) override { return QVR_NOT_SUPPORTED; }
  QVRESULT Close() override { return QVR_OK; }
  QVRESULT __SendAPDU(const uint8_t*, uint32_t, uint8_t*, uint32_t*, uint32_t) override {
    return QVR_NOT_SUPPORTED;
  }

 private:
  CBenchDevice() : m_file(kFileLen) {
    for (uint32_t i = 0; i < kFileLen; ++i) m_file[i] = static_cast<uint8_t>(i * 13);
    // High byte first, over the first two pattern bytes: 2048 - 2 = 2046 = 0x07FE is stored as 07
    // FE.
    m_file[0] = static_cast<uint8_t>((kFileLen - 2) >> 8);
    m_file[1] = static_cast<uint8_t>(kFileLen - 2);
  }
  std::vector<uint8_t> m_file;
};

// Ties the device's reference to the scope, so the early return after a failed first read also
// releases it.
struct SDevice {
  SDevice() : p(CBenchDevice::Make()) {}
  ~SDevice() { p->Release(); }
  CBenchDevice* p;
};

void BM_FileInAppReadHit(benchmark::State& state) {
  SDevice device;
  IFileInAppShareMemory* pMemory = GetFileInAppShareMemory();
  std::vector<uint8_t> out(kFileLen);
  uint32_t len = kFileLen, fileSize = kFileLen;
  // This untimed read lets the cache take the file from the device, so that the loop measures
  // hits.
  if (pMemory->ReadFile(device.p, kSN, kSNLen, kApp, kFileID, out.data(), 0, &len, &fileSize) != QVR_OK) {
    return state.SkipWithError("first read failed");
  }
  for (auto _ : state) {
    // Both lengths are passed by pointer and may be changed by a call, so each iteration starts
    // again from the full size.
    len = kFileLen;
    fileSize = kFileLen;
    QVRESULT rv = pMemory->ReadFile(device.p, kSN, kSNLen, kApp, kFileID, out.data(), 0, &len, &fileSize);
    benchmark::DoNotOptimize(rv);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileLen);
  // Runs before the local device is destroyed, so the device outlives the use of the shared
  // memory.
  ReleaseFileInAppShareMemory();
}
BENCHMARK(BM_FileInAppReadHit);

void BM_LargeFileInAppReadHit(benchmark::State& state) {
  SDevice device;
  ILargeFileInAppShareMemory* pMemory = GetLargeFileInAppShareMemory();
  std::vector<uint8_t> out(kFileLen);
  uint32_t len = kFileLen;
  if (pMemory->ReadFile(device.p, kSN, kSNLen, kApp, kFileID, out.data(), &len) != QVR_OK) {
    return state.SkipWithError("first read failed");
  }
  for (auto _ : state) {
    len = kFileLen;
    QVRESULT rv = pMemory->ReadFile(device.p, kSN, kSNLen, kApp, kFileID, out.data(), &len);
    benchmark::DoNotOptimize(rv);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileLen);
  ReleaseLargeFileInAppShareMemory();
}
BENCHMARK(BM_LargeFileInAppReadHit);

// The file directory read of every container and file operation.
void BM_LargeFileInAppReadFileAtHit(benchmark::State& state) {
  SDevice device;
  ILargeFileInAppShareMemory* pMemory = GetLargeFileInAppShareMemory();
  std::vector<uint8_t> out(kLargeFileInAppAtSize);
  uint32_t len = kLargeFileInAppAtSize;
  if (pMemory->ReadFileAt(device.p, kSN, kSNLen, kApp, kFileID, out.data(), &len) != QVR_OK) {
    return state.SkipWithError("first read failed");
  }
  // No byte count is set for this benchmark, so it reports time without a throughput.
  for (auto _ : state) {
    len = kLargeFileInAppAtSize;
    QVRESULT rv = pMemory->ReadFileAt(device.p, kSN, kSNLen, kApp, kFileID, out.data(), &len);
    benchmark::DoNotOptimize(rv);
    benchmark::DoNotOptimize(out.data());
  }
  ReleaseLargeFileInAppShareMemory();
}
BENCHMARK(BM_LargeFileInAppReadFileAtHit);

void RemoveShareMemories() {
  for (const char* name : {kFileInAppShareMemoryName, kFileInAppShareMemoryMutexName,
                           kLargeFileInAppShareMemoryName, kLargeFileInAppShareMemoryMutexName}) {
    plat::RemoveNamedObject(plat::NamedObjectName(name));
  }
}
// The constant exists for its initializer, which hands over the removal during static
// initialization without any benchmark having to call it.
const bool kShareMemoriesRemovedAtEnd = qvbench::AtEnd(&RemoveShareMemories);

}  // namespace
