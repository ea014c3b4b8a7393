// The Windows side of the platform under Wine: named objects across real
// processes, their security, the registry settings of the log, and the
// message-only window of the device watch.

#include <windows.h>
#include <aclapi.h>
#include <dbt.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/DeviceWatch.h"
#include "platform/NamedMutex.h"
#include "platform/Settings.h"
#include "platform/SharedMemory.h"
#include "platform/System.h"
#include "platform/win32/WinText.h"
#include "support/Child.h"
#include "support/Rendezvous.h"
#include "support/TempSettings.h"

namespace {

// Takes the mutex, says so, and ends without releasing it.
QV_TEST_CHILD(WinHoldMutexAndDie) {
  plat::CNamedMutex mutex;
  if (mutex.Open(args.at(0)) != plat::ObjResult::kOk || mutex.Wait(plat::kInfinite) != plat::kWaitObject0) return 2;
  qvtest::TouchFile(args.at(1));
  ExitProcess(0);
}

// Writes a pattern into the memory that the parent made.
QV_TEST_CHILD(WinWriteMemory) {
  plat::CSharedMemory memory;
  // Opened without a size, a memory shows its whole pages.
  if (memory.Open(args.at(0), 0, false) != plat::ObjResult::kOk || memory.Size() != 4096) return 2;
  std::memset(memory.Data(), 0x5A, 100);
  return memory.Created() ? 3 : 0;
}

std::string UniqueName(const char* szStem) {
  return std::string(szStem) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(WinNamedMutex, HolderThatDiesHandsItOnAsAbandoned) {
  qvtest::TempDir dir;
  const std::string name = UniqueName("Global\\abandon");
  const std::string marker = dir.Path() + "\\held";
  plat::CNamedMutex mutex;
  ASSERT_EQ(mutex.Open(name), plat::ObjResult::kOk);
  EXPECT_TRUE(mutex.Created());
  // A second open of our own object shares it.
  plat::CNamedMutex again;
  ASSERT_EQ(again.Open(name), plat::ObjResult::kOk);
  EXPECT_FALSE(again.Created());
  EXPECT_FALSE(again.Redirected());
  EXPECT_EQ(again.ObjectName(), mutex.ObjectName());
  const pid_t child = qvtest::SpawnChild("WinHoldMutexAndDie", {name, marker});
  ASSERT_GT(child, 0);
  ASSERT_TRUE(qvtest::WaitForFile(marker));
  EXPECT_EQ(qvtest::WaitChild(child), 0);
  EXPECT_EQ(mutex.Wait(5000), plat::kWaitAbandoned);
  // Ours now, recursively, and released only by us.
  EXPECT_EQ(mutex.Wait(0), plat::kWaitObject0);
  EXPECT_TRUE(mutex.Release());
  EXPECT_TRUE(mutex.Release());
  EXPECT_FALSE(mutex.Release());
}

TEST(WinSharedMemory, SharedAcrossProcessesAndSizeChecked) {
  const std::string name = UniqueName("Global\\memory");
  plat::CSharedMemory memory;
  ASSERT_EQ(memory.Open(name, 100, true), plat::ObjResult::kOk);
  EXPECT_TRUE(memory.Created());
  EXPECT_EQ(memory.Size(), 100u);
  EXPECT_EQ(static_cast<const uint8_t*>(memory.Data())[0], 0);
  EXPECT_EQ(qvtest::RunChild("WinWriteMemory", {name}), 0);
  const auto* p = static_cast<const uint8_t*>(memory.Data());
  EXPECT_EQ(p[0], 0x5A);
  EXPECT_EQ(p[99], 0x5A);

  // Another size (in pages, as the system keeps them) is refused.
  plat::CSharedMemory other;
  EXPECT_EQ(other.Open(name, 5000, true), plat::ObjResult::kWrongSize);
  EXPECT_EQ(other.Open(name, 100, true), plat::ObjResult::kOk);
  EXPECT_FALSE(other.Created());
  // Nobody holds a memory of a fresh name.
  EXPECT_EQ(other.Open(UniqueName("Global\\none"), 0, false), plat::ObjResult::kNotFound);
}

// The object's list names the creating user alone, and its label lets
// low-integrity processes of that user in.
TEST(WinNamedObjects, GrantTheUserAloneAndCarryTheLowLabel) {
  plat::CNamedMutex mutex;
  ASSERT_EQ(mutex.Open(UniqueName("Global\\security")), plat::ObjResult::kOk);
  HANDLE h = OpenMutexW(READ_CONTROL, FALSE, plat::win32::ToWide(mutex.ObjectName()).c_str());
  ASSERT_NE(h, nullptr);
  PACL pDacl = nullptr;
  PACL pSacl = nullptr;
  PSECURITY_DESCRIPTOR pSd = nullptr;
  ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, nullptr,
                            nullptr, &pDacl, &pSacl, &pSd),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(pDacl, nullptr);
  ASSERT_EQ(pDacl->AceCount, 1);
  void* pAce = nullptr;
  ASSERT_TRUE(GetAce(pDacl, 0, &pAce));
  LPWSTR szSid = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(pAce)->SidStart, &szSid));
  EXPECT_EQ(plat::win32::ToUtf8(szSid), plat::win32::CurrentUserSidString());
  LocalFree(szSid);
  ASSERT_NE(pSacl, nullptr);
  ASSERT_GE(pSacl->AceCount, 1);
  ASSERT_TRUE(GetAce(pSacl, 0, &pAce));
  EXPECT_EQ(static_cast<ACE_HEADER*>(pAce)->AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
  PSID pLabel = &static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(pAce)->SidStart;
  EXPECT_EQ(*GetSidSubAuthority(pLabel, 0), plat::kLowIntegrityLevel);
  LocalFree(pSd);
  CloseHandle(h);
}

// The log's values come from its own key, over those of the settings key;
// numbers are 32-bit values, texts are bounded.
TEST(WinSettings, LogConfigurationFromItsRegistryKey) {
  qvtest::TempSettings settings({{"MaxLogLevel", "3"}, {"LogFolder", "C:\\elsewhere"}, {"NamedObjectPrefix", "p"}});
  const std::wstring logKey = plat::win32::ToWide(settings.Path() + "\\" + plat::kLogConfigSubkey);
  HKEY hKey = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, logKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hKey, nullptr),
            ERROR_SUCCESS);
  const DWORD dwLevel = 5, dwSize = 4096;
  const std::wstring folder = L"C:\\logs";
  const std::wstring tooLong(plat::kMaxSettingLength + 1, L'x');
  RegSetValueExW(hKey, L"MaxLogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwLevel), sizeof dwLevel);
  RegSetValueExW(hKey, L"MaxFileSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwSize), sizeof dwSize);
  RegSetValueExW(hKey, L"LogFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                 static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
  RegSetValueExW(hKey, L"IsLogFileInfo", 0, REG_SZ, reinterpret_cast<const BYTE*>(tooLong.c_str()),
                 static_cast<DWORD>((tooLong.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(hKey);
  plat::ReloadSettings();

  EXPECT_EQ(plat::GetSettingInt("MaxLogLevel", 2), 5);
  EXPECT_EQ(plat::GetSettingInt("MaxFileSize", 0), 4096);
  EXPECT_EQ(plat::GetSettingString("LogFolder", ""), "C:\\logs");
  EXPECT_EQ(plat::GetSettingString("NamedObjectPrefix", ""), "p");
  EXPECT_FALSE(plat::GetSetting("IsLogFileInfo").has_value());
}

class CRecordingHandler final : public plat::CDeviceWatch::IHandler {
 public:
  void OnWatchStart() override { m_bStarted = true; }
  void OnWatchEnd() override { m_bEnded = true; }
  void OnDeviceEvent(uint32_t dwEvent) override { m_dwLastEvent = dwEvent; }
  void OnTimer() override { ++m_nTicks; }

  std::atomic<bool> m_bStarted{false};
  std::atomic<bool> m_bEnded{false};
  std::atomic<uint32_t> m_dwLastEvent{0};
  std::atomic<int> m_nTicks{0};
};

// The watch's thread owns a message-only window of the monitor's class name;
// device broadcasts sent to it reach the handler, and Stop ends the thread.
TEST(WinDeviceWatch, MessageOnlyWindowTakesDeviceBroadcasts) {
  CRecordingHandler handler;
  plat::CDeviceWatch watch;
  uint32_t dwError = 0;
  std::string what;
  ASSERT_TRUE(watch.Start("QVGM_TEST", &handler, &dwError, &what)) << what << " " << dwError;
  wchar_t className[96];
  swprintf(className, 96, L"QVNT09F13C65-F418-4954-QVGM_TEST-%04lx", static_cast<unsigned long>(GetCurrentProcessId()));
  HWND hWnd = nullptr;
  for (int i = 0; i < 500 && hWnd == nullptr; ++i) {
    hWnd = FindWindowExW(HWND_MESSAGE, nullptr, className, nullptr);
    if (hWnd == nullptr) Sleep(10);
  }
  ASSERT_NE(hWnd, nullptr);
  EXPECT_TRUE(handler.m_bStarted);

  DEV_BROADCAST_DEVICEINTERFACE_W arrival{};
  arrival.dbcc_size = sizeof arrival;
  arrival.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  SendMessageW(hWnd, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&arrival));
  EXPECT_EQ(handler.m_dwLastEvent.load(), plat::kDeviceEventArrival);
  SendMessageW(hWnd, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&arrival));
  EXPECT_EQ(handler.m_dwLastEvent.load(), plat::kDeviceEventRemoveComplete);
  // Other device messages start nothing.
  handler.m_dwLastEvent = 0;
  SendMessageW(hWnd, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
  EXPECT_EQ(handler.m_dwLastEvent.load(), 0u);

  watch.Stop();
  EXPECT_TRUE(handler.m_bEnded);
  EXPECT_FALSE(watch.IsRunning());
}

}  // namespace
