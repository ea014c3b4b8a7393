#pragma once
// A virtual token with device objects opened on it in-process, and what the
// card saw of their commands.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "cache/Cache.h"
#include "device/Device.h"
#include "support/HexBytes.h"
#include "support/Rendezvous.h"
#include "vtoken/core/Card.h"
#include "vtoken/inproc/DevVirtual.h"
#include "vtoken/inproc/LibrarySeedKeys.h"

namespace devtest {

using qvtest::HexBytes;
using vtoken::Bytes;
using vtoken::CCard;
using vtoken::CDevVirtual;
using vtoken::CDevVirtualPtr;
using vtoken::SInjection;

// The command mutex's name for a device name.
inline std::string MutexName(const std::string& devName) {
  char sz[CDevice::kDeviceMutexNameSize] = {};
  EXPECT_EQ(CDevice::_FormatDeviceMutexName(devName.c_str(), sz, sizeof sz), QVR_OK);
  return sz;
}

// Answers wSW (with data) to the n-th command that starts with prefix, and
// to the times - 1 following ones.
inline SInjection Answer(const char* szPrefix, uint16_t wSW, Bytes data = {}, uint32_t dwNth = 1,
                         uint32_t dwTimes = 1) {
  return SInjection{HexBytes(szPrefix), dwNth, dwTimes, wSW, std::move(data)};
}

inline Bytes Counting(size_t n, uint8_t first = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// Whether the command starts with the bytes of the hex text.
inline bool StartsWith(const Bytes& b, const char* szPrefix) {
  const Bytes p = HexBytes(szPrefix);
  return b.size() >= p.size() && std::equal(p.begin(), p.end(), b.begin());
}

// The data of a traced reply, without its status word.
inline Bytes ReplyData(const vtoken::STraceEntry& e) {
  return e.reply.size() < 2 ? Bytes() : Bytes(e.reply.begin(), e.reply.end() - 2);
}

// Threads that read card random numbers in a loop until stopped.
class CChallengeStorm {
 public:
  explicit CChallengeStorm(const std::vector<IDevice*>& sources) {
    for (IDevice* pSource : sources) {
      m_threads.emplace_back([this, pSource] {
        uint8_t abRandom[16];
        while (!m_bStop.load()) {
          if (pSource->GetChallenge(abRandom, sizeof abRandom) != QVR_OK) ++m_nFailed;
          ++m_nChallenges;
        }
      });
    }
  }
  ~CChallengeStorm() { Stop(); }
  void Stop() {
    m_bStop = true;
    for (auto& t : m_threads) {
      if (t.joinable()) t.join();
    }
  }
  uint64_t Challenges() const { return m_nChallenges.load(); }
  uint64_t Failures() const { return m_nFailed.load(); }

 private:
  std::atomic<bool> m_bStop{false};
  std::atomic<uint64_t> m_nChallenges{0};
  std::atomic<uint64_t> m_nFailed{0};
  std::vector<std::thread> m_threads;
};

class DeviceTest : public ::testing::Test {
 protected:
  // The open makes the process-wide PIN cache; its memory and mutex go with
  // the test's other objects. A cache an earlier test of this process made
  // is dropped first, so that the next open maps the memory its name now
  // has and a second process sees the same one.
  void SetUp() override {
    if (ICache* pCache = g_pPinCache.exchange(nullptr)) pCache->Release();
    m_cleanup.AddName(kCachePinShareMemoryName);
    m_cleanup.AddName(kCacheMutexName);
  }

  // A device name of this test; its command mutex is removed after the test.
  std::string DevName(const std::string& suffix = "") {
    std::string name = std::string("vtoken-") +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix;
    m_cleanup.AddName(MutexName(name));
    return name;
  }

  // Opened as the factory opens a device; null (with the failure reported)
  // when the open fails.
  CDevVirtualPtr Open(const std::string& name, uint32_t dwClient = 1) {
    CDevVirtualPtr dev;
    QVRESULT rv = CDevVirtual::OpenNew(m_card, name.c_str(), 0, dev, dwClient);
    EXPECT_EQ(rv, QVR_OK) << name;
    return dev;
  }
  CDevVirtualPtr Open() { return Open(DevName()); }

  // The commands the card received since the last ClearTrace.
  std::vector<Bytes> Commands() const {
    std::vector<Bytes> out;
    for (const auto& e : m_card.GetTrace()) out.push_back(e.command);
    return out;
  }

  qvtest::ObjectCleanup m_cleanup;  // runs after the devices have gone
  // The default image with the library's seed keys, so that secure
  // messaging and application keys agree with what the library derives.
  CCard m_card{vtoken::LibraryImageOptions()};
};

}  // namespace devtest
