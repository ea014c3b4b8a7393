#pragma once
// A device object over a virtual token of this process, left as a
// connection leaves it (connected, initialised, its session-key record in
// the shared cache), for the tests of the SKF objects; and what its card
// was sent.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cache/Cache.h"
#include "skf/objects/SKeyDevice.h"
#include "vtoken/core/Card.h"
#include "vtoken/inproc/DevVirtual.h"
#include "vtoken/inproc/LibrarySeedKeys.h"

namespace skftest {

class CInProcessDevice : public CSKeyDevice {
 public:
  CInProcessDevice(vtoken::CCard& card, const std::string& devName) {
    vtoken::CDevVirtualPtr dev;
    EXPECT_EQ(vtoken::CDevVirtual::OpenNew(card, devName.c_str(), 0, dev), QVR_OK);
    if (!dev) return;
    char szSN[QV_SN_TEXT_SIZE] = {};
    EXPECT_EQ(dev->GetSN(szSN), QVR_OK);
    m_ulSNLen = static_cast<uint32_t>(strnlen(szSN, sizeof(m_szSN) - 1));
    memcpy(m_szSN, szSN, m_ulSNLen);
    m_sn.assign(szSN, m_ulSNLen);
    m_pDevice = dev.release();
    m_lState = 0;
    m_ulInited = 1;
    EXPECT_EQ(GetICache(&g_pSessionKeyCache, kCacheSessionKeyShareMemoryName, QV_CACHE_TYPE_SESSION_KEY), QVR_OK);
    const SessionKeyInfo info{};
    EXPECT_EQ(g_pSessionKeyCache.load()->SetInfo(m_szSN, m_ulSNLen, &info, 0), QVR_OK);
  }

  // The token's session-key record (also after a disconnect forgot the
  // serial number).
  SessionKeyInfo SessionKeys() const {
    SessionKeyInfo info{};
    EXPECT_EQ(g_pSessionKeyCache.load()->GetInfo(m_sn.data(), static_cast<uint32_t>(m_sn.size()), &info, 0),
              QVR_OK);
    return info;
  }

 private:
  std::string m_sn;
};

// Commands the card was sent that start with these bytes.
inline size_t CommandsSent(const vtoken::CCard& card, std::initializer_list<uint8_t> prefix) {
  size_t n = 0;
  for (const vtoken::STraceEntry& e : card.GetTrace()) {
    if (e.command.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), e.command.begin())) ++n;
  }
  return n;
}

// A card that takes this library's session-key imports, and a device on it.
class SKeyObjectTest : public ::testing::Test {
 protected:
  SKeyObjectTest() : m_card(vtoken::LibraryImageOptions(vtoken::EGeneration::V1)) {}
  void SetUp() override {
    m_pDevice = MakeRef<CInProcessDevice>(
        m_card, std::string("vtoken-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(m_pDevice->IsConnected());
  }

  vtoken::CCard m_card;
  CRefPtr<CInProcessDevice> m_pDevice;
};

}  // namespace skftest
