// The access-control and application exports against a virtual token served
// through its HID face, where the card's image or an OpenSSL oracle shows the
// result (failures at every card command of a creation, device
// authentication) or the device-change monitor hears the token's hidraw node
// go (a pulled token).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache/Cache.h"
#include "crypto/CipherOracle.h"
#include "device/Device.h"
#include "platform/Settings.h"
#include "skf.h"
#include "skf/SKFApplicationTest.h"
#include "skf/exports/SKFExportSteps.h"
#include "skf/objects/SKeyApplication.h"
#include "skf/objects/SKeyDevice.h"
#include "skf/runtime/KeyObjectManager.h"
#include "skf/runtime/LibraryRuntime.h"
#include "skf/runtime/ShortDevNameManager.h"
#include "support/Child.h"
#include "support/HexBytes.h"
#include "support/Rendezvous.h"
#include "support/SKFTokenTest.h"
#include "support/TempSettings.h"
#include "support/VTokenServer.h"
#include "vtoken/core/CardImage.h"

namespace {

using namespace skfapp;

// The cryptogram of device authentication: SM4-ECB of a fresh card
// challenge and eight zero bytes under the key.
Bytes DevAuthCryptogram(DEVHANDLE hDev, const Bytes& key) {
  Bytes challenge = Transmit(hDev, {0x00, 0x84, 0x00, 0x00, 0x08});
  if (SW(challenge) != 0x9000) return {};
  challenge.resize(8);
  challenge.resize(16, 0);
  return qvtest::OracleCrypt("SM4-ECB", true, key, {}, challenge);
}

// An image with its application table's free entries written one way (0x00
// and 0xFF both mean free), as text.
std::string NormalisedImage(const std::string& path) {
  vtoken::CCardImage image;
  if (image.Load(path) != 0) return "(unreadable " + path + ")";
  const uint16_t table[] = {0x3F00, SKEY_APP_TABLE_FILE_ID};
  if (vtoken::SFileNode* pTable = image.Find(table)) {
    for (uint32_t i = 0; i < SKEY_APP_TABLE_ENTRIES; ++i) {
      uint8_t* p = pTable->content.data() + i * SKEY_APP_ENTRY_SIZE;
      if (std::all_of(p, p + SKEY_APP_ENTRY_SIZE, [](uint8_t b) { return b == 0xFF; }))
        std::fill(p, p + SKEY_APP_ENTRY_SIZE, uint8_t{0});
    }
  }
  const std::string out = path + ".norm";
  if (image.Save(out) != 0) return "(unsaved " + out + ")";
  std::ifstream in(out);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Connects the token at args[0] and answers 0 when its applications are
// args[1] (names joined by '|').
QV_TEST_CHILD(SKFListApplications) {
  LibraryAttach();
  DEVHANDLE h = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(args[0].c_str()), &h) != SAR_OK) return 10;
  ULONG ulResult = SAR_OK;
  const std::string names = Join(ListApplications(h, &ulResult));
  SKF_DisConnectDev(h);
  LibraryDetach();
  if (ulResult != SAR_OK) return 11;
  if (names != args[1]) {
    fprintf(stderr, "applications: \"%s\", expected \"%s\"\n", names.c_str(), args[1].c_str());
    return 12;
  }
  return 0;
}

// A failure at any card command of SKF_CreateApplication leaves the token as
// it was (a freed entry may read 0xFF where it read 0x00) and every process
// lists the same applications; a failure the creation does not depend on
// leaves a whole application.
TEST_F(SKFApplicationTest, AFailureAtEachCommandOfACreationLeavesNoHalfApplication) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartToken();
  ASSERT_NE(Create("KEEP"), nullptr);
  const std::string base = m_server.Root() + "/base.img";
  ASSERT_TRUE(m_server.SaveImage(0, base));
  const std::string expectedImage = NormalisedImage(base);
  int nFailed = 0;
  int nSucceeded = 0;
  for (uint32_t k = 1; k < 200; ++k) {
    SCOPED_TRACE(::testing::Message() << "command " << k);
    ASSERT_TRUE(m_server.FailCommand(0, k, 0x6F00));
    HAPPLICATION hApp = nullptr;
    const ULONG ulResult = SKF_CreateApplication(m_hDev, const_cast<char*>("NEW"), const_cast<char*>(kAdminPin), 5,
                                                 const_cast<char*>(kUserPin), 5, SECURE_USER_ACCOUNT, &hApp);
    const bool bFired = m_server.PendingFailure(0) == 0;
    ASSERT_TRUE(m_server.FailCommand(0, 0, 0x6F00));
    if (!bFired) {
      // Past the last command of a creation.
      ASSERT_EQ(ulResult, SAR_OK);
      ASSERT_GT(nFailed, 20);
      ASSERT_EQ(SKF_CloseApplication(hApp), SAR_OK);
      ASSERT_EQ(SKF_DeleteApplication(m_hDev, const_cast<char*>("NEW")), SAR_OK);
      break;
    }
    if (ulResult == SAR_OK) {
      // Answers the creation does not depend on (the closing clear of the
      // security state, the serial-number reads of the login memory) may
      // fail without failing it: then the application is whole.
      ++nSucceeded;
      EXPECT_EQ(ListApplications(m_hDev), (std::vector<std::string>{"KEEP", "NEW"}));
      EXPECT_EQ(qvtest::RunChild("SKFListApplications", {m_path, "KEEP|NEW"}), 0);
      ASSERT_EQ(SKF_CloseApplication(hApp), SAR_OK);
      ASSERT_EQ(SKF_DeleteApplication(m_hDev, const_cast<char*>("NEW")), SAR_OK);
    } else {
      ++nFailed;
      EXPECT_EQ(hApp, nullptr);
    }
    const std::string now = m_server.Root() + "/now.img";
    ASSERT_TRUE(m_server.SaveImage(0, now));
    EXPECT_EQ(NormalisedImage(now), expectedImage);
    EXPECT_EQ(ListApplications(m_hDev), std::vector<std::string>{"KEEP"});
    EXPECT_EQ(qvtest::RunChild("SKFListApplications", {m_path, "KEEP"}), 0);
  }
  EXPECT_LT(nSucceeded, nFailed);
  // And a creation without a failure still works afterwards.
  ASSERT_NE(Create("NEW"), nullptr);
  EXPECT_EQ(qvtest::RunChild("SKFListApplications", {m_path, "KEEP|NEW"}), 0);
}

// The selections an application export sends by what is current.
TEST_F(SKFApplicationTest, SwitchingSelectsOnlyWhatIsNotCurrent) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartToken();
  HAPPLICATION hA = Create("A");
  HAPPLICATION hB = Create("B");
  ASSERT_TRUE(hA != nullptr && hB != nullptr);
  ULONG ulMax = 0, ulLeft = 0;
  BOOL bDefault = FALSE;
  struct SCase {
    const char* szWhat;
    std::function<void()> before;
    long lSelects;
  };
  const SCase cases[] = {
      {"already current", [] {}, 0},
      {"another application current", [&] { SKF_GetPINInfo(hB, USER_TYPE, &ulMax, &ulLeft, &bDefault); }, 2},
      {"unknown after a raw command", [&] { Transmit(m_hDev, {0x00, 0x84, 0x00, 0x00, 0x08}); }, 2},
      {"the MF after device authentication",
       [&] { SKF_DevAuth(m_hDev, DevAuthCryptogram(m_hDev, kDevAuthKey).data(), 16); }, 1},
  };
  ASSERT_EQ(SKF_GetPINInfo(hA, USER_TYPE, &ulMax, &ulLeft, &bDefault), SAR_OK);
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szWhat);
    c.before();
    const long before = Count(0x00, 0xA4);
    ASSERT_EQ(SKF_GetPINInfo(hA, USER_TYPE, &ulMax, &ulLeft, &bDefault), SAR_OK);
    EXPECT_EQ(Count(0x00, 0xA4) - before, c.lSelects);
    EXPECT_EQ(CachedCurrentDF(), 0x4F02);
  }
}

TEST_F(SKFApplicationTest, DeviceAuthenticationAndItsKey) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartToken();
  DEVINFO info;
  ASSERT_EQ(SKF_GetDevInfo(m_hDev, &info), SAR_OK);
  const ULONG ulAlgId = info.DevAuthAlgId;  // DEVINFO is packed
  ASSERT_EQ(ulAlgId, static_cast<ULONG>(SGD_SM4_ECB));
  Bytes newKey(16);
  for (size_t i = 0; i < newKey.size(); ++i) newKey[i] = static_cast<uint8_t>(0xA0 + i);

  // The card wants the authentication before a new key.
  EXPECT_EQ(SKF_ChangeDevAuthKey(m_hDev, newKey.data(), 16), SAR_KEYUSAGEERR);
  Bytes wrong = DevAuthCryptogram(m_hDev, newKey);
  EXPECT_EQ(SKF_DevAuth(m_hDev, wrong.data(), 16), SAR_INDATAERR);
  // 8 to 32 bytes reach the card; the card reads the first 16.
  Bytes eight = DevAuthCryptogram(m_hDev, kDevAuthKey);
  EXPECT_EQ(SKF_DevAuth(m_hDev, eight.data(), 8), SAR_INDATAERR);
  Bytes right = DevAuthCryptogram(m_hDev, kDevAuthKey);
  right.resize(32, 0x55);
  ASSERT_EQ(SKF_DevAuth(m_hDev, right.data(), 32), SAR_OK);
  EXPECT_EQ(CachedCurrentDF(), 0x3F00);
  ASSERT_EQ(SKF_ChangeDevAuthKey(m_hDev, newKey.data(), 16), SAR_OK);
  EXPECT_EQ(CachedCurrentDF(), 0x3F00);

  Bytes old = DevAuthCryptogram(m_hDev, kDevAuthKey);
  EXPECT_EQ(SKF_DevAuth(m_hDev, old.data(), 16), SAR_INDATAERR);
  Bytes fresh = DevAuthCryptogram(m_hDev, newKey);
  EXPECT_EQ(SKF_DevAuth(m_hDev, fresh.data(), 16), SAR_OK);

  // An application made current, then device authentication: the MF is
  // recorded, so the application's next export selects it directly.
  HAPPLICATION hApp = Create("AFTER");
  ASSERT_NE(hApp, nullptr);
  fresh = DevAuthCryptogram(m_hDev, newKey);
  ASSERT_EQ(SKF_DevAuth(m_hDev, fresh.data(), 16), SAR_OK);
  EXPECT_EQ(CachedCurrentDF(), 0x3F00);
  const long selects = Count(0x00, 0xA4);
  ULONG ulMax = 0, ulLeft = 0;
  BOOL bDefault = FALSE;
  ASSERT_EQ(SKF_GetPINInfo(hApp, USER_TYPE, &ulMax, &ulLeft, &bDefault), SAR_OK);
  EXPECT_EQ(Count(0x00, 0xA4) - selects, 1);
}

TEST_F(SKFApplicationTest, APulledTokenAnswersDeviceRemovedAndItsApplicationStillCloses) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartToken();
  HAPPLICATION hApp = Create("GONE");
  ASSERT_NE(hApp, nullptr);
  ULONG ulEvent = 0;
  std::thread waiter([&] {
    for (int i = 0; i < 4 && ulEvent != SKFEX_DEV_EVENT_REMOVED; ++i) {
      char szName[64] = {};
      ULONG ulLen = sizeof(szName);
      if (SKF_WaitForDevEvent(szName, &ulLen, &ulEvent) != SAR_OK) break;
    }
  });
  ListApplications(m_hDev);  // the device list is loaded, so the removal is seen
  ASSERT_TRUE(m_server.Unplug(0));
  waiter.join();
  ASSERT_EQ(ulEvent, static_cast<ULONG>(SKFEX_DEV_EVENT_REMOVED));
  ULONG ulRetry = kUnwritten;
  EXPECT_EQ(SKF_VerifyPIN(hApp, USER_TYPE, const_cast<char*>(kUserPin), &ulRetry), SAR_DEVICE_REMOVED);
  EXPECT_EQ(ulRetry, kUnwritten);
  EXPECT_EQ(SKF_CloseApplication(hApp), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(hApp), SAR_INVALIDHANDLEERR);
}

}  // namespace
