// The device exports against virtual tokens served through their HID face.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cache/Cache.h"
#include "crypto/SM3.h"
#include "device/Device.h"
#include "platform/Settings.h"
#include "skf.h"
#include "skf/convert/GMUtil.h"
#include "skf/exports/SKFFrame.h"
#include "skf/objects/SKeyDevice.h"
#include "skf/runtime/KeyDevStateManager.h"
#include "skf/runtime/KeyObjectManager.h"
#include "skf/runtime/LibraryRuntime.h"
#include "skf/runtime/ShortDevNameManager.h"
#include "support/Child.h"
#include "support/Rendezvous.h"
#include "support/SKFTokenTest.h"
#include "support/TempSettings.h"

namespace {

constexpr ULONG kServiceValue = 0x6B4E2D58;

std::string Hex(const uint8_t* p, size_t n) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

using qvtest::CacheFormatRecord;
using qvtest::EnumeratedPaths;

class SKFDeviceTest : public qvtest::SKFTokenTest {};

TEST_F(SKFDeviceTest, EnumDevListsShortNamesAsOneMultiString) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(2);
  ULONG ulSize = 0;
  ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &ulSize), SAR_OK);
  EXPECT_EQ(ulSize, 31u);
  char buf[64];
  memset(buf, 'x', sizeof(buf));
  ULONG ulShort = 30;
  EXPECT_EQ(SKF_EnumDev(TRUE, buf, &ulShort), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ulShort, 30u);
  for (BOOL bPresent : {TRUE, FALSE}) {
    ULONG ul = sizeof(buf);
    ASSERT_EQ(SKF_EnumDev(bPresent, buf, &ul), SAR_OK);
    ASSERT_EQ(ul, 31u);
    EXPECT_EQ(std::string(buf, 31), std::string("QUORVANT_HKEY0\0QUORVANT_HKEY1\0\0", 31));
  }
  EXPECT_EQ(SKF_EnumDev(TRUE, buf, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(SKFDeviceTest, EnumDevServiceValueListsTokensWithoutGMFormat) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  CacheFormatRecord(m_sns[0], API_TYPE_PKCS11);  // formatted, but not for this interface
  EXPECT_TRUE(ListNames().empty());
  ULONG ulSize = 0;
  ASSERT_EQ(SKF_EnumDev(static_cast<BOOL>(kServiceValue), nullptr, &ulSize), SAR_OK);
  EXPECT_EQ(ulSize, 16u);
  EXPECT_EQ(ListNames(), std::vector<std::string>{"QUORVANT_HKEY0"});  // for good
}

TEST_F(SKFDeviceTest, ShortNameAndPathShareOneDeviceMutex) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  ASSERT_EQ(ListNames(), std::vector<std::string>{"QUORVANT_HKEY0"});
  DEVHANDLE hShort = Connect("QUORVANT_HKEY0");
  DEVHANDLE hPath = Connect(m_paths[0]);
  ASSERT_NE(hShort, nullptr);
  ASSERT_NE(hPath, nullptr);
  EXPECT_NE(hShort, hPath);

  // Locked through one handle, the other cannot have it from another thread.
  ASSERT_EQ(SKF_LockDev(hShort, 0), SAR_OK);
  ULONG ulOther = 0;
  std::thread([&] { ulOther = SKF_LockDev(hPath, 0); }).join();
  EXPECT_EQ(ulOther, SAR_FAIL);
  EXPECT_EQ(SKF_UnlockDev(hShort), SAR_OK);

  // The name: SM3 of the upper-cased text, 64 upper-case hex digits.
  std::string text = "QV_UKEY_SKFMUTEX_" + m_paths[0];
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  SM3_CTX ctx;
  SM3Start(&ctx);
  SM3Update(&ctx, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  uint8_t abDigest[32];
  SM3Finish(&ctx, abDigest);
  EXPECT_EQ(CSKeyDevice::SKFDeviceMutexName(m_paths[0]), "Global\\" + Hex(abDigest, 32));
  std::string lower = m_paths[0];
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(CSKeyDevice::SKFDeviceMutexName(lower), CSKeyDevice::SKFDeviceMutexName(m_paths[0]));
}

// Connects with the short name args[0] without listing the tokens first and
// checks that the handle reads the token whose serial number is args[1].
QV_TEST_CHILD(SKFShortNameConnector) {
  LibraryAttach();
  DEVHANDLE h = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(args[0].c_str()), &h) != SAR_OK) return 10;
  DEVINFO info;
  if (SKF_GetDevInfo(h, &info) != SAR_OK) return 11;
  if (std::string(info.SerialNumber, strnlen(info.SerialNumber, sizeof(info.SerialNumber))) != args[1]) return 12;
  if (SKF_DisConnectDev(h) != SAR_OK) return 13;
  LibraryDetach();
  return 0;
}

TEST_F(SKFDeviceTest, ShortNameGivenInAnotherProcessConnects) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(2);
  ASSERT_EQ(ListNames(), (std::vector<std::string>{"QUORVANT_HKEY0", "QUORVANT_HKEY1"}));
  // With the first token gone the second keeps the name this process gave
  // it, where a process naming the tokens afresh would call it ..._HKEY0.
  ASSERT_TRUE(m_server.Unplug(0));
  ASSERT_EQ(EnumeratedPaths(), std::vector<std::string>{m_paths[1]});
  DEVHANDLE hPath = Connect(m_paths[1]);  // held while the other process connects
  ASSERT_NE(hPath, nullptr);
  DEVINFO info;
  ASSERT_EQ(SKF_GetDevInfo(hPath, &info), SAR_OK);
  const std::string sn(info.SerialNumber, strnlen(info.SerialNumber, sizeof(info.SerialNumber)));
  ASSERT_EQ(sn, m_sns[1]);

  EXPECT_EQ(qvtest::RunChild("SKFShortNameConnector", {"QUORVANT_HKEY1", sn}), 0);

  // The other process's connection and exit leave this one and the name as
  // they were.
  EXPECT_EQ(SKF_GetDevInfo(hPath, &info), SAR_OK);
  DEVHANDLE hName = Connect("QUORVANT_HKEY1");
  ASSERT_NE(hName, nullptr);
  ASSERT_EQ(SKF_GetDevInfo(hName, &info), SAR_OK);
  EXPECT_EQ(std::string(info.SerialNumber, strnlen(info.SerialNumber, sizeof(info.SerialNumber))), sn);
}

TEST_F(SKFDeviceTest, ConnectRefusesNamesNoEnumerationListed) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  DEVHANDLE h = nullptr;
  for (const char* szName : {"QUORVANT_HKEY5", "/etc/passwd", "/dev/null", ""}) {
    EXPECT_EQ(SKF_ConnectDev(const_cast<char*>(szName), &h), SAR_DEVICE_REMOVED) << szName;
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_EQ(SKF_ConnectDev(nullptr, &h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ConnectDev(const_cast<char*>("QUORVANT_HKEY0"), nullptr), SAR_INVALIDPARAMERR);
}

// A thread that looked the handle up before another thread disconnected it
// finds no token behind it once it goes on: each export answers that the
// handle is gone. The disconnecting thread holds the device lock, so the
// others go on after their (shortened) wait.
TEST_F(SKFDeviceTest, ExportsOfAHandleDisconnectedMeanwhileAnswerInvalidHandle) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  DEVHANDLE h = Connect(m_paths[0]);
  ASSERT_NE(h, nullptr);
  m_connected.clear();
  g_dwSKFLockWait.store(1000);
  ASSERT_EQ(SKF_LockDev(h, 0), SAR_OK);
  std::atomic<ULONG> ulTransmit{0}, ulInfo{0}, ulLabel{0};
  std::thread waiters([&] {
    std::thread transmit([&] {
      uint8_t abCommand[] = {0x00, 0x84, 0x00, 0x00, 0x08};
      uint8_t abReply[16];
      ULONG ulLen = sizeof(abReply);
      ulTransmit = SKF_Transmit(h, abCommand, sizeof(abCommand), abReply, &ulLen);
    });
    std::thread info([&] {
      DEVINFO devInfo;
      ulInfo = SKF_GetDevInfo(h, &devInfo);
    });
    std::thread label([&] { ulLabel = SKF_SetLabel(h, const_cast<char*>("another label")); });
    transmit.join();
    info.join();
    label.join();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // lets them reach the lock
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
  waiters.join();
  g_dwSKFLockWait.store(60000);
  EXPECT_EQ(ulTransmit.load(), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(ulInfo.load(), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(ulLabel.load(), SAR_INVALIDHANDLEERR);
}

TEST_F(SKFDeviceTest, DisconnectTwiceAnswersInvalidHandle) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  DEVHANDLE h = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(m_paths[0].c_str()), &h), SAR_OK);
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_LockDev(h, 0), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_DisConnectDev(nullptr), SAR_INVALIDHANDLEERR);
}

TEST_F(SKFDeviceTest, GetDevStatePresentAbsent) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  ListNames();  // assigns the short name
  struct SCase {
    std::string name;
    ULONG ulState;
  };
  const SCase cases[] = {{"QUORVANT_HKEY0", DEV_PRESENT_STATE},
                         {m_paths[0], DEV_PRESENT_STATE},
                         {"QUORVANT_HKEY7", DEV_ABSENT_STATE},
                         {"/tmp/not-a-token", DEV_ABSENT_STATE}};
  for (const SCase& c : cases) {
    ULONG ulState = 0xFF;
    EXPECT_EQ(SKF_GetDevState(const_cast<char*>(c.name.c_str()), &ulState), SAR_OK) << c.name;
    EXPECT_EQ(ulState, c.ulState) << c.name;
  }
  ULONG ulState = 0;
  EXPECT_EQ(SKF_GetDevState(nullptr, &ulState), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetDevState(const_cast<char*>("QUORVANT_HKEY0"), nullptr), SAR_INVALIDPARAMERR);
}

// A fresh process whose first call asks for the state of each name in
// args: 0 when every one is present.
QV_TEST_CHILD(SKFFirstCallIsDevState) {
  LibraryAttach();
  int nResult = 0;
  for (size_t i = 0; i < args.size() && nResult == 0; ++i) {
    ULONG ulState = 0xFF;
    if (SKF_GetDevState(const_cast<char*>(args[i].c_str()), &ulState) != SAR_OK || ulState != DEV_PRESENT_STATE)
      nResult = 10 + static_cast<int>(i);
  }
  LibraryDetach();
  return nResult;
}

// Lists the tokens and ends: the short names it gave are gone with it once
// no process holds the short-name table.
QV_TEST_CHILD(SKFListOnce) {
  LibraryAttach();
  char szList[256];
  ULONG ulSize = sizeof(szList);
  const ULONG ulResult = SKF_EnumDev(TRUE, szList, &ulSize);
  LibraryDetach();
  return ulResult == SAR_OK && std::string(szList) == "QUORVANT_HKEY0" ? 0 : 10;
}

// A token served to a process that does not attach the library: no monitor
// thread enumerates behind the test's back, and no short-name table is held.
class SKFDeviceStateTest : public ::testing::Test {
 protected:
  void StartToken() {
    ASSERT_TRUE(m_server.Start(1)) << m_server.Error();
    m_settings.Set(qvtest::TokenSettings(m_server));
    plat::ReloadSettings();
  }

  qvtest::TokenServer m_server;
  qvtest::TempSettings m_settings;
};

// The name SKF_EnumDev gave in a process that has ended is asked for as the
// first call of a new one.
TEST_F(SKFDeviceStateTest, GetDevStateAsTheFirstCallOfAProcess) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartToken();
  CacheFormatRecord(qvtest::SerialNumber(EnumeratedPaths()[0]));
  ASSERT_EQ(qvtest::RunChild("SKFListOnce"), 0);
  EXPECT_EQ(qvtest::RunChild("SKFFirstCallIsDevState", {"QUORVANT_HKEY0"}), 0);
}

// A token the device layer listed but that cannot be opened any more (pulled
// out before anything enumerated again) is neither present nor absent.
TEST_F(SKFDeviceStateTest, ListedTokenThatFailsToOpenIsInTheUnknownState) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartToken();
  const std::vector<std::string> paths = EnumeratedPaths();
  ASSERT_EQ(paths.size(), 1u);
  char* szPath = const_cast<char*>(paths[0].c_str());
  ULONG ulState = 0xFF;
  ASSERT_EQ(SKF_GetDevState(szPath, &ulState), SAR_OK);
  EXPECT_EQ(ulState, DEV_PRESENT_STATE);
  ASSERT_TRUE(m_server.Unplug(0));
  ulState = 0xFF;
  EXPECT_EQ(SKF_GetDevState(szPath, &ulState), SAR_OK);
  EXPECT_EQ(ulState, SKFEX_DEV_UNKNOWN_STATE);
  // Once enumerated again the path is unknown to the device layer: absent.
  EXPECT_TRUE(EnumeratedPaths().empty());
  ulState = 0xFF;
  EXPECT_EQ(SKF_GetDevState(szPath, &ulState), SAR_OK);
  EXPECT_EQ(ulState, DEV_ABSENT_STATE);
}

TEST_F(SKFDeviceTest, TransmitTable) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  DEVHANDLE h = Connect(m_paths[0]);
  ASSERT_NE(h, nullptr);
  const std::vector<uint8_t> challenge = {0x00, 0x84, 0x00, 0x00, 0x08};
  const std::vector<uint8_t> selectMissing = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x12, 0x34};
  struct SCase {
    const char* szWhat;
    std::vector<uint8_t> command;
    ULONG ulBuffer;
    ULONG ulResult;
    ULONG ulLen;  // reply length on success
  };
  const SCase cases[] = {
      {"buffer 0", challenge, 0, SAR_BUFFER_TOO_SMALL, 0},
      {"buffer 1", challenge, 1, SAR_BUFFER_TOO_SMALL, 1},
      {"8 bytes and 9000", challenge, 64, SAR_OK, 10},
      {"buffer exactly n+2", challenge, 10, SAR_OK, 10},
      {"card error", selectMissing, 64, SAR_OK, 2},
      {"command of 3 bytes", {0x00, 0x84, 0x00}, 64, SAR_INVALIDPARAMERR, 64},
      {"command of 262 bytes", std::vector<uint8_t>(262, 0), 64, SAR_INVALIDPARAMERR, 64},
  };
  for (const SCase& c : cases) {
    uint8_t abReply[64] = {};
    ULONG ulLen = c.ulBuffer;
    std::vector<uint8_t> command = c.command;
    EXPECT_EQ(SKF_Transmit(h, command.data(), static_cast<ULONG>(command.size()), abReply, &ulLen), c.ulResult)
        << c.szWhat;
    EXPECT_EQ(ulLen, c.ulLen) << c.szWhat;
    if (c.ulResult == SAR_OK && c.ulLen == 10) {
      EXPECT_EQ(Hex(abReply + 8, 2), "9000") << c.szWhat;
    }
    if (c.ulResult == SAR_OK && c.ulLen == 2) {
      EXPECT_EQ(Hex(abReply, 2), "6A82") << c.szWhat;
    }
  }
  uint8_t abReply[8];
  ULONG ulLen = sizeof(abReply);
  std::vector<uint8_t> command = challenge;
  EXPECT_EQ(SKF_Transmit(h, nullptr, 5, abReply, &ulLen), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_Transmit(h, command.data(), 5, nullptr, &ulLen), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_Transmit(h, command.data(), 5, abReply, nullptr), SAR_INVALIDPARAMERR);
}

// The command under way learns that the token went, not only the next call.
TEST_F(SKFDeviceTest, TransmitOfATokenPulledMeanwhileAnswersRemoved) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  DEVHANDLE h = Connect(m_paths[0]);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(m_server.SetLatency(0, 2000));
  const long nBefore = m_server.CommandCount(0, 0x00, 0x84);
  std::atomic<ULONG> ulResult{0xFFFFFFFF};
  std::thread transmit([&] {
    uint8_t abCommand[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    uint8_t abReply[16];
    ULONG ulLen = sizeof(abReply);
    ulResult = SKF_Transmit(h, abCommand, sizeof(abCommand), abReply, &ulLen);
  });
  while (m_server.CommandCount(0, 0x00, 0x84) == nBefore) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(m_server.Unplug(0));  // while the reply is awaited
  transmit.join();
  EXPECT_EQ(ulResult.load(), SAR_DEVICE_REMOVED);
}

// The monitor thread closes the token of a removal while a disconnect on
// another thread releases it: the release waits for the close.
TEST_F(SKFDeviceTest, DisconnectWaitsForARemovalClosingTheToken) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  DEVHANDLE h = Connect(m_paths[0]);
  ASSERT_NE(h, nullptr);
  m_connected.clear();
  CSKeyDevicePtr pDevice;
  ASSERT_TRUE(CKeyObjectManager::GetInstance()->GetObject(reinterpret_cast<uintptr_t>(h), &pDevice));
  // The token's command mutex, held so that the close waits inside it.
  IDevice* pOther = nullptr;
  ASSERT_EQ(IDevice::CreateIDevice(m_paths[0].c_str(), 0, 0, &pOther), QVR_OK);
  ASSERT_EQ(pOther->LockDev(1000), QVR_OK);
  std::thread removal([&] { pDevice->MarkRemoved(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // lets it reach the mutex
  std::atomic<ULONG> ulResult{0xFFFFFFFF};
  std::thread disconnect([&] { ulResult = SKF_DisConnectDev(h); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pOther->UnlockDev();
  removal.join();
  disconnect.join();
  pOther->Release();
  EXPECT_EQ(ulResult.load(), SAR_OK);
}

TEST_F(SKFDeviceTest, TransmitMarksTheCachedCurrentDFUnknown) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  DEVHANDLE h = Connect(m_paths[0]);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(GetICache(&g_pDeviceInfoCache, kCacheDevShareMemoryName, QV_CACHE_TYPE_DEV), QVR_OK);
  const std::string& sn = m_sns[0];
  const uint16_t wMF = 0x3F00;
  ASSERT_EQ(g_pDeviceInfoCache.load()->SetInfo(sn.data(), static_cast<uint32_t>(sn.size()), &wMF,
                                               QV_CACHE_INFO_CURRENT_DF),
            QVR_OK);
  uint8_t abCommand[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
  uint8_t abReply[64];
  ULONG ulLen = sizeof(abReply);
  ASSERT_EQ(SKF_Transmit(h, abCommand, sizeof(abCommand), abReply, &ulLen), SAR_OK);
  uint16_t wDF = 0;
  ASSERT_EQ(g_pDeviceInfoCache.load()->GetInfo(sn.data(), static_cast<uint32_t>(sn.size()), &wDF,
                                               QV_CACHE_INFO_CURRENT_DF),
            QVR_OK);
  EXPECT_EQ(wDF, SKEY_CURRENT_DF_UNKNOWN);
}

TEST_F(SKFDeviceTest, GetDevInfoAndSetLabel) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  DEVHANDLE h = Connect(m_paths[0]);
  ASSERT_NE(h, nullptr);
  DEVINFO info;
  memset(&info, 0xCC, sizeof(info));
  ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
  // Byte for byte what the token's record converts to.
  IDevice* pDevice = nullptr;
  ASSERT_EQ(IDevice::CreateIDevice(m_paths[0].c_str(), 0, 0, &pDevice), QVR_OK);
  CARDDEVINFO record{};
  ASSERT_EQ(pDevice->GetDevInfo(&record), QVR_OK);
  pDevice->Release();
  DEVINFO expected;
  memset(&expected, 0xCC, sizeof(expected));
  ConvertDevInfoToSKF(&record, &expected);
  EXPECT_EQ(Hex(reinterpret_cast<uint8_t*>(&info), sizeof(info)),
            Hex(reinterpret_cast<uint8_t*>(&expected), sizeof(expected)));
  EXPECT_EQ(std::string(info.SerialNumber, strnlen(info.SerialNumber, 32)), m_sns[0]);

  ASSERT_EQ(SKF_SetLabel(h, const_cast<char*>("Walkthrough")), SAR_OK);
  ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
  EXPECT_EQ(std::string(info.Label, strnlen(info.Label, 32)), "Walkthrough");
  EXPECT_EQ(SKF_SetLabel(h, const_cast<char*>("Walkthrough")), SAR_OK);  // unchanged
  EXPECT_EQ(SKF_SetLabel(h, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetDevInfo(h, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(SKFDeviceTest, SetLabelWritesOnlyAChangedLabel) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  DEVHANDLE h = Connect(m_paths[0]);
  ASSERT_NE(h, nullptr);
  DEVINFO info;
  ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
  std::string label(info.Label, strnlen(info.Label, sizeof(info.Label)));
  const long before = m_server.CommandCount(0, 0x80, 0x30);
  ASSERT_GE(before, 0);
  EXPECT_EQ(SKF_SetLabel(h, label.data()), SAR_OK);
  EXPECT_EQ(m_server.CommandCount(0, 0x80, 0x30), before);
  std::string other = label + "X";
  EXPECT_EQ(SKF_SetLabel(h, other.data()), SAR_OK);
  EXPECT_EQ(m_server.CommandCount(0, 0x80, 0x30), before + 1);
  EXPECT_EQ(SKF_SetLabel(h, other.data()), SAR_OK);
  EXPECT_EQ(m_server.CommandCount(0, 0x80, 0x30), before + 1);
  ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
  EXPECT_EQ(std::string(info.Label, strnlen(info.Label, sizeof(info.Label))), other);
}

TEST_F(SKFDeviceTest, ConnectBringsUpTheSharedRecordsOfTheToken) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  const std::string& sn = m_sns[0];
  const uint32_t ulSNLen = static_cast<uint32_t>(sn.size());
  // Not cached yet: the connection reads the format record from the card.
  g_pFormatInfoCache.load()->Remove(sn.data(), ulSNLen);
  DEVHANDLE h = Connect(m_paths[0]);
  ASSERT_NE(h, nullptr);
  uint8_t abFormat[kCacheFormatInfoSize] = {};
  ASSERT_EQ(g_pFormatInfoCache.load()->GetInfo(sn.data(), ulSNLen, abFormat, 0), QVR_OK);
  EXPECT_EQ(abFormat[0], 1);
  EXPECT_EQ(abFormat[2] & API_TYPE_GM, API_TYPE_GM);
  EXPECT_EQ(abFormat[7], 1);  // read from the card
  ICache* pDev = g_pDeviceInfoCache.load();
  ASSERT_NE(pDev, nullptr);
  uint32_t dwValid = 0;
  uint16_t wDF = 0;
  ASSERT_EQ(pDev->GetInfo(sn.data(), ulSNLen, &dwValid, QV_CACHE_INFO_VALID), QVR_OK);
  ASSERT_EQ(pDev->GetInfo(sn.data(), ulSNLen, &wDF, QV_CACHE_INFO_CURRENT_DF), QVR_OK);
  EXPECT_EQ(dwValid, 1u);
  EXPECT_EQ(wDF, 0x3F00);
  SessionKeyInfo keys;
  memset(&keys, 0xFF, sizeof(keys));
  ASSERT_NE(g_pSessionKeyCache.load(), nullptr);
  ASSERT_EQ(g_pSessionKeyCache.load()->GetInfo(sn.data(), ulSNLen, &keys, 0), QVR_OK);
  EXPECT_EQ(Hex(reinterpret_cast<uint8_t*>(&keys), sizeof(keys)), std::string(96, '0'));
  // A second connection of the same token works from the records.
  DEVHANDLE h2 = Connect(m_paths[0]);
  ASSERT_NE(h2, nullptr);
  DEVINFO info;
  EXPECT_EQ(SKF_GetDevInfo(h2, &info), SAR_OK);
}

TEST_F(SKFDeviceTest, LockDevRecursionAndOwnership) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  DEVHANDLE h = Connect(m_paths[0]);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(SKF_LockDev(h, 0), SAR_OK);
  EXPECT_EQ(SKF_LockDev(h, 0), SAR_OK);
  ULONG ulForeign = 0;
  std::thread([&] { ulForeign = SKF_UnlockDev(h); }).join();
  EXPECT_EQ(ulForeign, SAR_FAIL);
  // The thread's own exports run through its lock.
  uint8_t abCommand[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  uint8_t abReply[16];
  ULONG ulLen = sizeof(abReply);
  EXPECT_EQ(SKF_Transmit(h, abCommand, sizeof(abCommand), abReply, &ulLen), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(h), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(h), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(h), SAR_FAIL);
}

// Connects the token at args[0], locks it, says so through the file
// args[1], then holds the lock until args[2] exists, or exits holding it
// when args[2] is "die".
QV_TEST_CHILD(SKFLockHolder) {
  LibraryAttach();
  DEVHANDLE h = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(args[0].c_str()), &h) != SAR_OK) return 10;
  if (SKF_LockDev(h, 0) != SAR_OK) return 11;
  qvtest::TouchFile(args[1]);
  if (args[2] == "die") _exit(0);
  if (!qvtest::WaitForFile(args[2], 20000)) return 12;
  SKF_UnlockDev(h);
  SKF_DisConnectDev(h);
  LibraryDetach();
  return 0;
}

TEST_F(SKFDeviceTest, LockDevAgainstAnotherProcess) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  DEVHANDLE h = Connect(m_paths[0]);
  ASSERT_NE(h, nullptr);
  qvtest::TempDir dir;
  const std::string locked = dir.Path() + "/locked";
  const std::string release = dir.Path() + "/release";
  const pid_t pid = qvtest::SpawnChild("SKFLockHolder", {m_paths[0], locked, release});
  ASSERT_TRUE(qvtest::WaitForFile(locked));
  EXPECT_EQ(SKF_LockDev(h, 0), SAR_FAIL);
  EXPECT_EQ(SKF_UnlockDev(h), SAR_FAIL);  // never frees the other process's lock
  qvtest::TouchFile(release);
  EXPECT_EQ(qvtest::WaitChild(pid), 0);
  EXPECT_EQ(SKF_LockDev(h, 5000), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(h), SAR_OK);
}

TEST_F(SKFDeviceTest, LockDevTakesTheLockOfADeadHolder) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  DEVHANDLE h = Connect(m_paths[0]);
  ASSERT_NE(h, nullptr);
  qvtest::TempDir dir;
  const std::string locked = dir.Path() + "/locked";
  const pid_t pid = qvtest::SpawnChild("SKFLockHolder", {m_paths[0], locked, "die"});
  ASSERT_TRUE(qvtest::WaitForFile(locked));
  EXPECT_EQ(qvtest::WaitChild(pid), 0);
  EXPECT_EQ(SKF_LockDev(h, 5000), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(h), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(h), SAR_FAIL);
}

TEST_F(SKFDeviceTest, ExportTimeOutNeverUnlocksAForeignLock) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  g_dwSKFLockWait.store(100);
  DEVHANDLE h = Connect(m_paths[0]);
  ASSERT_NE(h, nullptr);
  qvtest::TempDir dir;
  const std::string locked = dir.Path() + "/locked";
  const std::string release = dir.Path() + "/release";
  const pid_t pid = qvtest::SpawnChild("SKFLockHolder", {m_paths[0], locked, release});
  ASSERT_TRUE(qvtest::WaitForFile(locked));
  uint8_t abCommand[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  uint8_t abReply[16];
  ULONG ulLen = sizeof(abReply);
  // Goes on after the wait, as callers expect; the lock stays the other's.
  EXPECT_EQ(SKF_Transmit(h, abCommand, sizeof(abCommand), abReply, &ulLen), SAR_OK);
  EXPECT_EQ(SKF_LockDev(h, 0), SAR_FAIL);
  qvtest::TouchFile(release);
  EXPECT_EQ(qvtest::WaitChild(pid), 0);
  g_dwSKFLockWait.store(60000);
}

// Connects the token at args[0]: 0 when SKF_LockDev with time-out 0 gets it.
QV_TEST_CHILD(SKFLockOnce) {
  LibraryAttach();
  DEVHANDLE h = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(args[0].c_str()), &h) != SAR_OK) return 10;
  // Not got, the disconnect would wait for the holder.
  if (SKF_LockDev(h, 0) != SAR_OK) return 11;
  SKF_UnlockDev(h);
  SKF_DisConnectDev(h);
  LibraryDetach();
  return 0;
}

// Generic clients disconnect on their error paths without unlocking first.
TEST_F(SKFDeviceTest, DisconnectGivesBackTheCallersLockDevHolds) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  const struct {
    const char* szWhat;
    bool bRemoved;  // the token counts as gone: the disconnect takes no lock
  } cases[] = {{"connected", false}, {"removed meanwhile", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szWhat);
    DEVHANDLE h = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(m_paths[0].c_str()), &h), SAR_OK);
    ASSERT_EQ(SKF_LockDev(h, 0), SAR_OK);
    ASSERT_EQ(SKF_LockDev(h, 0), SAR_OK);
    if (c.bRemoved) {
      CSKeyDevicePtr pDevice;
      ASSERT_TRUE(CKeyObjectManager::GetInstance()->GetObject(reinterpret_cast<uintptr_t>(h), &pDevice));
      pDevice->MarkRemoved();
    }
    EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
    EXPECT_EQ(qvtest::RunChild("SKFLockOnce", {m_paths[0]}), 0);
  }
}

// A hold of another thread is that thread's: it stays until the thread
// ends, and the next locker then gets the token.
TEST_F(SKFDeviceTest, DisconnectLeavesTheHoldsOfOtherThreads) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  DEVHANDLE h = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(m_paths[0].c_str()), &h), SAR_OK);
  std::atomic<bool> bLocked{false}, bEnd{false};
  std::thread holder([&] {
    EXPECT_EQ(SKF_LockDev(h, 0), SAR_OK);
    bLocked = true;
    while (!bEnd.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!bLocked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  g_dwSKFLockWait.store(100);  // the disconnect goes on without the lock
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
  g_dwSKFLockWait.store(60000);
  EXPECT_EQ(qvtest::RunChild("SKFLockOnce", {m_paths[0]}), 11);
  bEnd = true;
  holder.join();
  EXPECT_EQ(qvtest::RunChild("SKFLockOnce", {m_paths[0]}), 0);
}

}  // namespace
