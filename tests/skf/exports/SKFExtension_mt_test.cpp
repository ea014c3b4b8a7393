// The service functions of SKFI_Func's table against virtual tokens served
// through their HID face: formatting a blank token into the image the
// virtual token ships, templates refused before any command, what another
// process sees after a format, and the card reset with the selections after
// it and the device lock of other callers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cache/Cache.h"
#include "platform/Settings.h"
#include "skf.h"
#include "skf/FormatTestKit.h"
#include "skf/objects/SKeyDevice.h"
#include "skf/runtime/KeyDevStateManager.h"
#include "skf/runtime/LibraryRuntime.h"
#include "support/CardOracle.h"
#include "support/Child.h"
#include "support/Rendezvous.h"
#include "support/SKFLoadCalls.h"
#include "support/SKFTokenTest.h"
#include "support/TempSettings.h"
#include "vtoken/core/CardImage.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using formattest::TemplateFor;

// bPresent of SKF_EnumDev that lists tokens whatever their format record.
constexpr BOOL kListEveryToken = 0x6B4E2D58;
const char* const kAdminPin = "12345678";
const char* const kUserPin = "87654321";

SKFI_FUNCLIST* ServiceFunctions() {
  SKFI_FUNCLIST* pList = nullptr;
  EXPECT_EQ(SKFI_Func(&pList, const_cast<BYTE*>(qvtest::kServiceAccessCode), 16), SAR_OK);
  return pList;
}

std::vector<std::string> ListDevices(BOOL bPresent) {
  ULONG ulSize = 0;
  EXPECT_EQ(SKF_EnumDev(bPresent, nullptr, &ulSize), SAR_OK);
  std::string list(ulSize, '\0');
  EXPECT_EQ(SKF_EnumDev(bPresent, list.data(), &ulSize), SAR_OK);
  return qvtest::SplitNameList(list.c_str());
}

std::string ListApplications(DEVHANDLE hDev, ULONG* pulResult = nullptr) {
  ULONG ulSize = 0;
  ULONG ulResult = SKF_EnumApplication(hDev, nullptr, &ulSize);
  std::string list(ulSize, '\0');
  if (ulResult == SAR_OK) ulResult = SKF_EnumApplication(hDev, list.data(), &ulSize);
  if (pulResult != nullptr) *pulResult = ulResult;
  std::string names;
  if (ulResult != SAR_OK) return names;
  for (const std::string& n : qvtest::SplitNameList(list.c_str())) names += (names.empty() ? "" : "|") + n;
  return names;
}

bool HasDeviceRecord(const std::string& sn) {
  uint32_t ulOffset = 0;
  ICache* pCache = g_pDeviceInfoCache.load();
  return pCache != nullptr && pCache->FindOffset(sn.data(), static_cast<uint32_t>(sn.size()), &ulOffset) != 0;
}

class SKFExtensionTest : public qvtest::SKFTokenTest {
 protected:
  // The image the server's token 0 holds now.
  vtoken::CCardImage SavedImage() {
    const std::string path = m_images.Path() + "/saved.img";
    EXPECT_TRUE(m_server.SaveImage(0, path));
    vtoken::CCardImage image;
    EXPECT_EQ(image.Load(path), 0u);
    return image;
  }
  // Whether the call sent no command at all to token 0.
  template <class F>
  bool SendsNothing(F&& call) {
    EXPECT_TRUE(m_server.FailCommand(0, 1, 0x6F00));
    call();
    const long pending = m_server.PendingFailure(0);
    EXPECT_TRUE(m_server.FailCommand(0, 0, 0x6F00));
    return pending == 1;
  }
  long Selections() { return m_server.CommandCount(0, 0x00, 0xA4); }
  HAPPLICATION Create(DEVHANDLE hDev, const char* szName) {
    HAPPLICATION hApp = nullptr;
    EXPECT_EQ(SKF_CreateApplication(hDev, const_cast<char*>(szName), const_cast<char*>(kAdminPin), 5,
                                    const_cast<char*>(kUserPin), 5, SECURE_ANYONE_ACCOUNT, &hApp),
              SAR_OK)
        << szName;
    return hApp;
  }
  // The test's settings with more values beside the token roots.
  void SetSettings(const Values& extra) {
    Values values = {{"HidSysfsRoot", m_server.SysDir()}, {"HidDeviceRoot", m_server.DevDir()}};
    values.insert(values.end(), extra.begin(), extra.end());
    m_settings.Set(values);
    plat::ReloadSettings();
  }
};

TEST_F(SKFExtensionTest, ABlankTokenListedByTheServiceValueIsFormattedIntoTheShippedImage) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1, {}, false);
  EXPECT_TRUE(ListDevices(TRUE).empty()) << "a token without a format record is not listed";
  const std::vector<std::string> names = ListDevices(kListEveryToken);
  ASSERT_EQ(names.size(), 1u);
  DEVHANDLE hDev = Connect(names[0]);
  ASSERT_NE(hDev, nullptr);
  SKFI_FUNCLIST* pList = ServiceFunctions();
  ASSERT_NE(pList, nullptr);

  const vtoken::SImageOptions shipped = TokenOptions(0);
  const vtoken::CCardImage expected = vtoken::CCardImage::MakeDefault(shipped);
  FormatInfo tmpl = TemplateFor(shipped);
  ASSERT_EQ(pList->SKFI_FormatKey(hDev, &tmpl), SAR_OK);
  const uint16_t recordPath[] = {0x3F00, 0x0001};
  const Bytes& record = expected.Find(recordPath)->content;
  EXPECT_EQ(tmpl.AppDFSize, uint32_t{record[148]} | uint32_t{record[149]} << 8 | uint32_t{record[150]} << 16 |
                                uint32_t{record[151]} << 24);
  EXPECT_EQ(SavedImage().ToText(), expected.ToText());

  // A listing that reads format records lists it now.
  g_bCheckDevFormat.store(1);
  EXPECT_EQ(ListDevices(TRUE), names);
  // The handle serves the formatted token, and a new application is sized
  // by what the format stored (its table entry's DF size).
  DEVINFO info{};
  EXPECT_EQ(SKF_GetDevInfo(hDev, &info), SAR_OK);
  HAPPLICATION hApp = Create(hDev, "FRESH");
  ASSERT_NE(hApp, nullptr);
  EXPECT_EQ(SKF_CloseApplication(hApp), SAR_OK);
  const uint16_t tablePath[] = {0x3F00, SKEY_APP_TABLE_FILE_ID};
  const vtoken::CCardImage after = SavedImage();
  ASSERT_NE(after.Find(tablePath), nullptr);
  const Bytes& table = after.Find(tablePath)->content;
  EXPECT_EQ(uint32_t{table[32]} | uint32_t{table[33]} << 8 | uint32_t{table[34]} << 16 | uint32_t{table[35]} << 24,
            tmpl.AppDFSize);
}

TEST_F(SKFExtensionTest, RefusedTemplatesAndHandlesSendNothing) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  DEVHANDLE hDev = Connect(m_paths[0]);
  DEVHANDLE hClosed = nullptr;
  ASSERT_EQ(SKF_ConnectDev(m_paths[0].data(), &hClosed), SAR_OK);
  ASSERT_EQ(SKF_DisConnectDev(hClosed), SAR_OK);
  SKFI_FUNCLIST* pList = ServiceFunctions();
  ASSERT_NE(pList, nullptr);
  const FormatInfo good = TemplateFor(TokenOptions(0));
  struct SCase {
    const char* szWhat;
    DEVHANDLE hDev;
    bool bTemplate;
    void (*pfnSpoil)(FormatInfo&);
    Values settings;
    ULONG ulResult;
  };
  const SCase cases[] = {
      {"no template", hDev, false, [](FormatInfo&) {}, {}, SAR_INVALIDPARAMERR},
      {"a label of 33 characters", hDev, true, [](FormatInfo& t) { memset(t.Label, 'L', 33); }, {}, SAR_INVALIDPARAMERR},
      {"no application DFs", hDev, true, [](FormatInfo& t) { t.AppDFSize = 0; }, {}, SAR_INVALIDPARAMERR},
      {"an MF key of 24 bytes", hDev, true, [](FormatInfo& t) { t.MFKeyLen = 24; }, {}, SAR_INVALIDPARAMERR},
      {"a user PIN setting of 17 characters", hDev, true, [](FormatInfo&) {},
       {{"DefaultUserPIN", "12345678901234567"}}, SAR_INVALIDPARAMERR},
      {"a closed handle", hClosed, true, [](FormatInfo&) {}, {}, SAR_INVALIDHANDLEERR},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szWhat);
    SetSettings(c.settings);
    FormatInfo tmpl = good;
    c.pfnSpoil(tmpl);
    ULONG ulResult = 0;
    EXPECT_TRUE(SendsNothing([&] { ulResult = pList->SKFI_FormatKey(c.hDev, c.bTemplate ? &tmpl : nullptr); }));
    EXPECT_EQ(ulResult, c.ulResult);
  }
  SetSettings({});
  ULONG ulResult = 0;
  EXPECT_TRUE(SendsNothing([&] { ulResult = pList->SKFI_CardReset(hClosed); }));
  EXPECT_EQ(ulResult, 0xE2000100u);
}

// args: token path, folder of the markers, "complete" or "stopped". Sees the
// application OLDAPP before the other process formats the token, and after
// it neither that application nor, when the format stopped after erasing,
// the token's cached records.
QV_TEST_CHILD(SKFFormatWatcher) {
  LibraryAttach();
  DEVHANDLE hDev = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(args[0].c_str()), &hDev) != SAR_OK) return 10;
  char szSN[33] = {};
  DEVINFO info{};
  if (SKF_GetDevInfo(hDev, &info) != SAR_OK) return 11;
  memcpy(szSN, info.SerialNumber, 32);
  if (ListApplications(hDev) != "OLDAPP" || !HasDeviceRecord(szSN)) return 12;
  qvtest::TouchFile(args[1] + "/listed");
  if (!qvtest::WaitForFile(args[1] + "/formatted", 20000)) return 13;
  ULONG ulResult = SAR_OK;
  const std::string after = ListApplications(hDev, &ulResult);
  if (after.find("OLDAPP") != std::string::npos) return 14;
  if (args[2] == "complete" && (ulResult != SAR_OK || !after.empty())) return 15;
  if (args[2] == "stopped" && HasDeviceRecord(szSN)) return 16;
  SKF_DisConnectDev(hDev);
  LibraryDetach();
  return 0;
}

TEST_F(SKFExtensionTest, AnotherProcessListsNoApplicationAFormatRemoved) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  DEVHANDLE hDev = Connect(m_paths[0]);
  SKFI_FUNCLIST* pList = ServiceFunctions();
  ASSERT_NE(pList, nullptr);
  struct {
    const char* szMode;
    uint32_t ulFailNth;  // the command answered 6A80: the label, after the erase
    ULONG ulResult;
  } const cases[] = {{"complete", 0, SAR_OK}, {"stopped", 6, SAR_UNKNOWNERR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szMode);
    if (ListApplications(hDev).empty()) {
      HAPPLICATION hApp = Create(hDev, "OLDAPP");
      ASSERT_NE(hApp, nullptr);
      ASSERT_EQ(SKF_CloseApplication(hApp), SAR_OK);
    }
    qvtest::TempDir dir;
    const pid_t pid = qvtest::SpawnChild("SKFFormatWatcher", {m_paths[0], dir.Path(), c.szMode});
    ASSERT_TRUE(qvtest::WaitForFile(dir.Path() + "/listed", 20000));
    if (c.ulFailNth != 0) {
      ASSERT_TRUE(m_server.FailCommand(0, c.ulFailNth, 0x6A80));
    }
    FormatInfo tmpl = TemplateFor(TokenOptions(0));
    EXPECT_EQ(pList->SKFI_FormatKey(hDev, &tmpl), c.ulResult);
    qvtest::TouchFile(dir.Path() + "/formatted");
    EXPECT_EQ(qvtest::WaitChild(pid), 0);
    // Whatever the run left, the next format makes the token whole again.
    tmpl = TemplateFor(TokenOptions(0));
    ASSERT_EQ(pList->SKFI_FormatKey(hDev, &tmpl), SAR_OK);
  }
}

TEST_F(SKFExtensionTest, AfterACardResetTheNextApplicationExportSelectsItsDFAgain) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  DEVHANDLE hDev = Connect(m_paths[0]);
  HAPPLICATION hApp = Create(hDev, "RESET");
  ASSERT_NE(hApp, nullptr);
  SKFI_FUNCLIST* pList = ServiceFunctions();
  ASSERT_NE(pList, nullptr);
  struct {
    const char* szWhat;
    uint32_t ulFailNth;  // of the reset's commands: 1 the reset, 2 the query of the current DF
    long lSelections;    // by the next application export
  } const cases[] = {
      {"a reset", 0, 1},
      {"a reset the card refuses", 1, 1},
      // The DF the card is in is not known: the MF and the DF are selected.
      {"a reset whose MF check fails", 2, 2},
  };
  ULONG ulMax = 0, ulLeft = 0;
  BOOL bDefault = FALSE;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szWhat);
    ASSERT_EQ(SKF_GetPINInfo(hApp, USER_TYPE, &ulMax, &ulLeft, &bDefault), SAR_OK);
    long lBefore = Selections();
    ASSERT_EQ(SKF_GetPINInfo(hApp, USER_TYPE, &ulMax, &ulLeft, &bDefault), SAR_OK);
    ASSERT_EQ(Selections(), lBefore) << "the DF is current already";
    if (c.ulFailNth != 0) {
      ASSERT_TRUE(m_server.FailCommand(0, c.ulFailNth, 0x6F00));
    }
    EXPECT_EQ(pList->SKFI_CardReset(hDev), SAR_OK);
    lBefore = Selections();
    EXPECT_EQ(SKF_GetPINInfo(hApp, USER_TYPE, &ulMax, &ulLeft, &bDefault), SAR_OK);
    EXPECT_EQ(ulLeft, 5u);
    EXPECT_EQ(Selections() - lBefore, c.lSelections);
  }
  EXPECT_EQ(SKF_CloseApplication(hApp), SAR_OK);
}

// A caller that holds SKF_LockDev from a challenge to the command that
// answers it keeps its challenge: a reset of another thread waits.
TEST_F(SKFExtensionTest, ACardResetWaitsForTheDeviceLockOfAnotherCaller) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  DEVHANDLE hDev = Connect(m_paths[0]);
  DEVHANDLE hOther = Connect(m_paths[0]);
  SKFI_FUNCLIST* pList = ServiceFunctions();
  ASSERT_NE(pList, nullptr);

  ASSERT_EQ(SKF_LockDev(hDev, 10000), SAR_OK);
  BYTE abCommand[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  BYTE abReply[16] = {};
  ULONG ulLen = sizeof(abReply);
  ASSERT_EQ(SKF_Transmit(hDev, abCommand, sizeof(abCommand), abReply, &ulLen), SAR_OK);
  ASSERT_EQ(ulLen, 10u);
  std::atomic<bool> bReset{false};
  ULONG ulReset = SAR_FAIL;
  std::thread other([&] {
    ulReset = pList->SKFI_CardReset(hOther);
    bReset = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(bReset.load()) << "the reset did not wait for the lock";
  Bytes block(abReply, abReply + 8);
  block.resize(16, 0);
  const Bytes key(qvtest::kLoadDevAuthKey, qvtest::kLoadDevAuthKey + 16);
  Bytes cryptogram = qvtest::Sm4(key, block);
  EXPECT_EQ(SKF_DevAuth(hDev, cryptogram.data(), static_cast<ULONG>(cryptogram.size())), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(hDev), SAR_OK);
  other.join();
  EXPECT_EQ(ulReset, static_cast<ULONG>(SAR_OK));
}

}  // namespace
