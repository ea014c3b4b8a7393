#pragma once
// A fixture for the SKF exports against virtual tokens served through their
// HID face: the library attached to a vtoken-server of the test's own, the
// tokens' device paths and serial numbers, and what every test leaves behind
// undone (connections, short names, the attach) when it ends. On Windows
// the tokens are the test's own of the run's shared Linux-side server,
// reached over its remote face in place of HID tokens
// (support/RemoteTokenServer.h); m_server answers the same calls there.
//
//   class MyTest : public qvtest::SKFTokenTest {};
//   TEST_F(MyTest, Something) {
//     QV_REQUIRE_VTOKEN_SERVER();
//     StartTokens(1);
//     DEVHANDLE h = Connect(m_paths[0]);
//
// Header-only: it uses the SKF layer and the virtual token's image options,
// which the support library is below.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cache/Cache.h"
#include "device/Device.h"
#include "platform/Settings.h"
#include "skf.h"
#include "skf/runtime/LibraryRuntime.h"
#include "skf/runtime/ShortDevNameManager.h"
#include "support/TempSettings.h"
#if defined(_WIN32)
#include "support/RemoteTokenServer.h"
#else
#include "support/VTokenServer.h"
#include "vtoken/core/CardImage.h"
#include "vtoken/inproc/LibrarySeedKeys.h"
#endif

namespace qvtest {

#if defined(_WIN32)
using TokenServer = RemoteTokenServer;
#else
using TokenServer = VTokenServer;
#endif

// The settings that point the library at the server's tokens.
inline std::vector<std::pair<std::string, std::string>> TokenSettings(const TokenServer& server) {
#if defined(_WIN32)
  (void)server;  // the device factory's HID type is the server's already
  return {};
#else
  return {{"HidSysfsRoot", server.SysDir()}, {"HidDeviceRoot", server.DevDir()}};
#endif
}

// The names the device layer enumerates, in order.
inline std::vector<std::string> EnumeratedPaths() {
  std::vector<char> names(QV_MAX_DEV_SUM * QV_DEV_NAME_SIZE, '\0');
  uint32_t ulCount = QV_MAX_DEV_SUM;
  if (IDevice::EnumDevice(4, names.data(), &ulCount) != QVR_OK) return {};
  std::vector<std::string> out;
  for (uint32_t i = 0; i < ulCount; ++i) out.emplace_back(&names[i * QV_DEV_NAME_SIZE]);
  return out;
}

inline std::string SerialNumber(const std::string& path) {
  IDevice* pDevice = nullptr;
  if (IDevice::CreateIDevice(path.c_str(), 0, 0, &pDevice) != QVR_OK) return {};
  char szSN[QV_SN_TEXT_SIZE] = {};
  pDevice->GetSN(szSN);
  pDevice->Release();
  return szSN;
}

// What another process that already read the token's format record leaves
// in the format cache: formatted, for this interface, read from the card.
inline void CacheFormatRecord(const std::string& sn, uint8_t bApiFlags = API_TYPE_GM) {
  ASSERT_EQ(GetICache(&g_pFormatInfoCache, kCacheFormatInfoShareMemoryName, QV_CACHE_TYPE_FORMAT_INFO), QVR_OK);
  uint8_t abRecord[kCacheFormatInfoSize] = {};
  abRecord[0] = 1;
  abRecord[2] = bApiFlags;
  abRecord[7] = 1;
  ASSERT_EQ(g_pFormatInfoCache.load()->SetInfo(sn.data(), static_cast<uint32_t>(sn.size()), abRecord, 0),
            QVR_OK);
}

// The names of an SKF_EnumDev multi-string.
inline std::vector<std::string> SplitNameList(const char* szList) {
  std::vector<std::string> names;
  for (const char* p = szList; *p != '\0'; p += strlen(p) + 1) names.emplace_back(p);
  return names;
}

class SKFTokenTest : public ::testing::Test {
 protected:
  using Values = std::vector<std::pair<std::string, std::string>>;

  // Starts n tokens, points the library at them (with the extra settings),
  // attaches it and caches the tokens' format records. The tokens' cards
  // hold the keys this library derives, as tokens it formatted do, so that
  // session-key imports and secure messaging work; their serial numbers end
  // in 0x80 + i, apart from those of default tokens plugged later. Blank
  // tokens (bFormatted false) have no file system and no cached record.
  // On Windows the shared server plugs default tokens, formatted alike,
  // with serial numbers of its own count, and blank ones not at all.
  void StartTokens(uint32_t n, const Values& extra = {}, bool bFormatted = true) {
#if defined(_WIN32)
    ASSERT_TRUE(bFormatted) << "blank tokens are served to the Linux tests only";
    ASSERT_TRUE(m_server.Start(n)) << m_server.Error();
#else
    std::vector<std::string> images;
    for (uint32_t i = 0; i < n; ++i) {
      vtoken::SImageOptions options = TokenOptions(i);
      options.bFormatted = bFormatted;
      images.push_back(m_images.Path() + "/token" + std::to_string(i) + ".img");
      ASSERT_EQ(vtoken::CCardImage::MakeDefault(options).Save(images.back()), 0u);
    }
    ASSERT_TRUE(m_server.Start(0, images)) << m_server.Error();
#endif
    Values values = TokenSettings(m_server);
    values.insert(values.end(), extra.begin(), extra.end());
    m_settings.Set(values);
    plat::ReloadSettings();
    LibraryAttach();
    m_paths = EnumeratedPaths();
    ASSERT_EQ(m_paths.size(), n);
    for (const std::string& path : m_paths) {
      m_sns.push_back(SerialNumber(path));
      if (bFormatted) CacheFormatRecord(m_sns.back());
    }
  }
#if !defined(_WIN32)
  // The options of token i's image as StartTokens makes it, formatted.
  static vtoken::SImageOptions TokenOptions(uint32_t i) {
    vtoken::SImageOptions options = vtoken::LibraryImageOptions();
    options.serial.back() = static_cast<uint8_t>(0x80 + i);
    return options;
  }
#endif
  void TearDown() override {
    for (DEVHANDLE h : m_connected) SKF_DisConnectDev(h);
    if (CShortDevNameManager* pNames = CShortDevNameManager::GetInstance()) {
      for (const std::string& path : m_paths) pNames->ReleaseSlot(path);
    }
    LibraryDetach();
  }
  // Connects by short name or path; disconnected when the test ends.
  DEVHANDLE Connect(const std::string& name) {
    DEVHANDLE h = nullptr;
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(name.c_str()), &h), SAR_OK) << name;
    if (h != nullptr) m_connected.push_back(h);
    return h;
  }
  // Whether the call sent no command at all to token n.
  bool SendsNothing(const std::function<void()>& call, int n = 0) {
    EXPECT_TRUE(m_server.FailCommand(n, 1, 0x6F00));
    call();
    const long pending = m_server.PendingFailure(n);
    EXPECT_TRUE(m_server.FailCommand(n, 0, 0x6F00));
    return pending == 1;
  }
  std::vector<std::string> ListNames() {
    ULONG ulSize = 0;
    EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, &ulSize), SAR_OK);
    std::string buf(ulSize, '\0');
    EXPECT_EQ(SKF_EnumDev(TRUE, buf.data(), &ulSize), SAR_OK);
    return SplitNameList(buf.c_str());
  }

  TempDir m_images;
  TokenServer m_server;
  TempSettings m_settings;
  std::vector<std::string> m_paths;
  std::vector<std::string> m_sns;
  std::vector<DEVHANDLE> m_connected;
};

}  // namespace qvtest
