#pragma once
// A device object of the SKF layer over an in-process virtual token, for
// tests of the application table and the application object without the
// handle table or a transport: the token opened as the factory opens one,
// the shared device and format records brought up as a connection does, and
// the card's trace of what the objects sent.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache/Cache.h"
#include "device/DeviceFactory.h"
#include "device/DeviceTestKit.h"
#include "device/InProcessSharedPreference.h"
#include "skf/objects/SKeyApplication.h"
#include "skf/objects/SKeyDevice.h"

namespace apptest {

using devtest::Bytes;
using devtest::CDevVirtual;
using devtest::CDevVirtualPtr;
using devtest::StartsWith;

// CSKeyDevice with a token of the test's choosing instead of a connection.
class CTestSKeyDevice : public CSKeyDevice {
 public:
  // Takes over pDevice (released with this object) and brings the shared
  // records up from the card, as ConnectDev does.
  QVRESULT Adopt(IDevice* pDevice, IInProcessSharedPreference* pPref) {
    m_pDevice.store(pDevice);
    char szSN[SKEY_SN_BUFFER_SIZE] = {};
    QVRESULT rv = pDevice->GetSN(szSN);
    if (rv != QVR_OK) return rv;
    m_ulSNLen = static_cast<uint32_t>(strlen(szSN));
    memcpy(m_szSN, szSN, sizeof(m_szSN));
    m_ulInited = 1;
    rv = UpdateAllShareMem(1);
    m_lState = 0;
    m_pSharedPref = pPref;
    return rv;
  }
  void SetFormat(const FormatInfo& info) { m_formatInfo = info; }
  void SetSharedPreference(IInProcessSharedPreference* pPref) { m_pSharedPref = pPref; }
  std::string SerialNumber() const { return std::string(m_szSN, m_ulSNLen); }
};

class ApplicationTest : public devtest::DeviceTest {
 protected:
  static constexpr const char* kAdminPin = "12345678";
  static constexpr const char* kUserPin = "87654321";

  void SetUp() override {
    DeviceTest::SetUp();
    for (const char* szName : {kCacheDevShareMemoryName, kCacheFormatInfoShareMemoryName, kCacheSessionKeyShareMemoryName})
      m_cleanup.AddName(szName);
    ReleaseCaches();
    ASSERT_EQ(GetICache(&g_pDeviceInfoCache, kCacheDevShareMemoryName, QV_CACHE_TYPE_DEV), QVR_OK);
    CDevVirtualPtr dev = Open();
    ASSERT_TRUE(dev);
    m_pDev = dev.get();
    m_pDev->SetDevType(QV_DEV_TYPE_HID);
    m_device = MakeRef<CTestSKeyDevice>();
    ASSERT_EQ(m_device->Adopt(dev.release(), &m_pref), QVR_OK);
    m_sn = m_device->SerialNumber();
    m_card.ClearTrace();
  }
  void TearDown() override {
    for (ICache* pCache : {g_pDeviceInfoCache.load(), g_pFormatInfoCache.load(), g_pSessionKeyCache.load()}) {
      if (pCache != nullptr) pCache->Remove(m_sn.data(), static_cast<uint32_t>(m_sn.size()));
    }
    m_device.Reset();
    ReleaseCaches();
  }
  static void ReleaseCaches() {
    for (std::atomic<ICache*>* pp : {&g_pDeviceInfoCache, &g_pFormatInfoCache, &g_pSessionKeyCache}) {
      if (ICache* p = pp->exchange(nullptr)) p->Release();
    }
  }

  // A new application with the test's PINs; its object, or null.
  CSKeyApplicationPtr Create(const char* szName, uint32_t ulRights = SECURE_ANYONE_ACCOUNT,
                             uint32_t ulAdminTries = 10, uint32_t ulUserTries = 6) {
    CSKeyApplicationPtr pApp;
    EXPECT_EQ(m_device->CreateApplication(szName, kAdminPin, ulAdminTries, kUserPin, ulUserTries, ulRights, &pApp),
              QVR_OK)
        << szName;
    return pApp;
  }

  // The card's application table and the shared copy, 352 bytes each.
  Bytes CardTable() const {
    const vtoken::CCardImage image = m_card.GetImage();
    const uint16_t path[] = {0x3F00, SKEY_APP_TABLE_FILE_ID};
    const vtoken::SFileNode* pFile = image.Find(path);
    if (pFile == nullptr || pFile->content.size() < SKEY_APP_TABLE_SIZE) return {};
    return Bytes(pFile->content.begin(), pFile->content.begin() + SKEY_APP_TABLE_SIZE);
  }
  Bytes CachedTable() const {
    Bytes table(SKEY_APP_TABLE_SIZE);
    EXPECT_EQ(g_pDeviceInfoCache.load()->GetInfo(m_sn.data(), static_cast<uint32_t>(m_sn.size()), table.data(),
                                                 QV_CACHE_INFO_APP_TABLE),
              QVR_OK);
    return table;
  }
  void SetCachedTable(const Bytes& table) {
    ASSERT_EQ(table.size(), SKEY_APP_TABLE_SIZE);
    ASSERT_EQ(g_pDeviceInfoCache.load()->SetInfo(m_sn.data(), static_cast<uint32_t>(m_sn.size()), table.data(),
                                                 QV_CACHE_INFO_APP_TABLE),
              QVR_OK);
  }
  bool CardHasDF(uint16_t wFid) const {
    const vtoken::CCardImage image = m_card.GetImage();
    const uint16_t path[] = {0x3F00, wFid};
    const vtoken::SFileNode* pNode = image.Find(path);
    return pNode != nullptr && pNode->bDF;
  }
  uint16_t CachedCurrentDF() const {
    uint16_t wDF = 0;
    EXPECT_EQ(g_pDeviceInfoCache.load()->GetInfo(m_sn.data(), static_cast<uint32_t>(m_sn.size()), &wDF,
                                                 QV_CACHE_INFO_CURRENT_DF),
              QVR_OK);
    return wDF;
  }
  void SetCachedCurrentDF(uint16_t wDF) {
    ASSERT_EQ(m_device->SetCurrentDFToCache(wDF), QVR_OK);
  }
  // The traced commands without the serial-number reads (80 32 00 00) the
  // device layer sends for its login memory.
  std::vector<Bytes> CommandsWithoutSN() const {
    std::vector<Bytes> out;
    for (const Bytes& c : Commands()) {
      if (!StartsWith(c, "80320000")) out.push_back(c);
    }
    return out;
  }
  // How many traced commands start with the hex prefix.
  size_t CountCommands(const char* szPrefix) const {
    size_t n = 0;
    for (const Bytes& c : Commands()) n += StartsWith(c, szPrefix) ? 1 : 0;
    return n;
  }

  CInProcessSharedPreference m_pref;
  CDevVirtual* m_pDev = nullptr;  // owned by m_device
  CRefPtr<CTestSKeyDevice> m_device;
  std::string m_sn;
};

}  // namespace apptest
