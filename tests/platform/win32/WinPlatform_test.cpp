// The Windows side of the platform under Wine: named objects across real
// processes, their security, the registry settings of the log, the
// message-only window of the device watch, the system certificate store and
// the change broadcast.

#include <windows.h>
#include <aclapi.h>
#include <dbt.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <wincrypt.h>

#include <atomic>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/CertStore.h"
#include "platform/ChangeNotifier.h"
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
  // The first argument is the mutex name, the second the marker file. Exit code 2 tells the parent
  // that the mutex was not opened or not taken cleanly.
  plat::CNamedMutex mutex;
  if (mutex.Open(args.at(0)) != plat::ObjResult::kOk || mutex.Wait(plat::kInfinite) != plat::kWaitObject0) return 2;
  // Touched only once the mutex is held, so the parent can take the file's appearance as proof of
  // ownership.
  qvtest::TouchFile(args.at(1));
  // Ends the process without running the destructor of the local mutex, which a return would do.
  // The thread dies as the owner, and that is what makes Windows report the mutex as abandoned.
  ExitProcess(0);
}

// Writes a pattern into the memory that the parent made.
QV_TEST_CHILD(WinWriteMemory) {
  // The first argument is the name of a memory that must already exist, since it is opened without
  // leave to create.
  plat::CSharedMemory memory;
  // Opened without a size, a memory shows its whole pages.
  if (memory.Open(args.at(0), 0, false) != plat::ObjResult::kOk || memory.Size() != 4096) return 2;
  // Covers just the 100 bytes the parent asked for; the parent then looks at the first and the
  // last of them.
  std::memset(memory.Data(), 0x5A, 100);
  // Code 3 keeps a memory that was wrongly made here apart from a failed open, which gives 2.
  return memory.Created() ? 3 : 0;
}

// Joins stem, process id and test name, as in
// "Global\memory-1234-SharedAcrossProcessesAndSizeChecked", so parallel runs do not meet on one
// object. It works only inside a running test, where current_test_info is not null. Children get
// the finished name as an argument, as their own process id would give another one.
std::string UniqueName(const char* szStem) {
  return std::string(szStem) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// The parent keeps its handle open while the child takes the mutex and dies. A named mutex goes
// away with its last handle, so without this one the abandoned state would be lost together with
// the child.
TEST(WinNamedMutex, HolderThatDiesHandsItOnAsAbandoned) {
  qvtest::TempDir dir;
  const std::string name = UniqueName("Global\\abandon");
  const std::string marker = dir.Path() + "\\held";
  plat::CNamedMutex mutex;
  // Opening creates the mutex but must not take it, or the child's endless wait would never
  // return.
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
  // From here on the child is known to have owned the mutex, so the wait below cannot slip in
  // ahead of it.
  ASSERT_TRUE(qvtest::WaitForFile(marker));
  EXPECT_EQ(qvtest::WaitChild(child), 0);
  // An abandoned wait still makes the caller the owner, so this is the first of two acquisitions.
  EXPECT_EQ(mutex.Wait(5000), plat::kWaitAbandoned);
  // Ours now, recursively, and released only by us.
  EXPECT_EQ(mutex.Wait(0), plat::kWaitObject0);
  // Two waits succeeded, so two releases succeed and the third finds no ownership left and fails.
  EXPECT_TRUE(mutex.Release());
  EXPECT_TRUE(mutex.Release());
  EXPECT_FALSE(mutex.Release());
}

// The parent creates the memory, a child process writes into it under the same name, and the
// parent reads the bytes through its own mapping.
TEST(WinSharedMemory, SharedAcrossProcessesAndSizeChecked) {
  const std::string name = UniqueName("Global\\memory");
  plat::CSharedMemory memory;
  ASSERT_EQ(memory.Open(name, 100, true), plat::ObjResult::kOk);
  EXPECT_TRUE(memory.Created());
  // The creator sees the 100 bytes it asked for, while the child, which names no size, sees the
  // full page of 4096.
  EXPECT_EQ(memory.Size(), 100u);
  // Windows hands out new shared memory filled with zeros, so the 0x5A found later can only be the
  // child's work.
  EXPECT_EQ(static_cast<const uint8_t*>(memory.Data())[0], 0);
  EXPECT_EQ(qvtest::RunChild("WinWriteMemory", {name}), 0);
  const auto* p = static_cast<const uint8_t*>(memory.Data());
  // Both ends of the child's 100 bytes are checked, which shows that the whole range arrived.
  EXPECT_EQ(p[0], 0x5A);
  EXPECT_EQ(p[99], 0x5A);

  // Another size (in pages, as the system keeps them) is refused.
  plat::CSharedMemory other;
  // 5000 bytes need two pages, 8192 bytes, and the existing memory has one, so the sizes do not
  // match.
  EXPECT_EQ(other.Open(name, 5000, true), plat::ObjResult::kWrongSize);
  // The same object is opened again after the refusal, so a failed Open must leave it usable.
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
  // The object is looked up by the name it reports, not by the one given to Open. READ_CONTROL is
  // enough to read both the access list and the integrity label; reading the audit part of a SACL
  // would take a privilege.
  HANDLE h = OpenMutexW(READ_CONTROL, FALSE, plat::win32::ToWide(mutex.ObjectName()).c_str());
  ASSERT_NE(h, nullptr);
  PACL pDacl = nullptr;
  PACL pSacl = nullptr;
  PSECURITY_DESCRIPTOR pSd = nullptr;
  // Both list pointers lead into the one block returned in pSd, so that block must live until the
  // last look at them.
  ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION, nullptr,
                            nullptr, &pDacl, &pSacl, &pSd),
            static_cast<DWORD>(ERROR_SUCCESS));
  // A missing list would mean full access for everyone, which is different from an empty list that
  // grants nothing.
  ASSERT_NE(pDacl, nullptr);
  ASSERT_EQ(pDacl->AceCount, 1);
  void* pAce = nullptr;
  ASSERT_TRUE(GetAce(pDacl, 0, &pAce));
  LPWSTR szSid = nullptr;
  // SidStart is only the first DWORD of the SID; the rest follows it inside the entry, so its
  // address serves as the pointer to the SID.
  ASSERT_TRUE(ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(pAce)->SidStart, &szSid));
  EXPECT_EQ(plat::win32::ToUtf8(szSid), plat::win32::CurrentUserSidString());
  // ConvertSidToStringSidW allocates the text with LocalAlloc, and the caller frees it.
  LocalFree(szSid);
  ASSERT_NE(pSacl, nullptr);
  ASSERT_GE(pSacl->AceCount, 1);
  ASSERT_TRUE(GetAce(pSacl, 0, &pAce));
  // Windows keeps the integrity label as an entry of the SACL, with a type of its own.
  EXPECT_EQ(static_cast<ACE_HEADER*>(pAce)->AceType, SYSTEM_MANDATORY_LABEL_ACE_TYPE);
  PSID pLabel = &static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(pAce)->SidStart;
  // An integrity SID has the form S-1-16-level with a single sub-authority, so index 0 is the
  // level itself.
  EXPECT_EQ(*GetSidSubAuthority(pLabel, 0), plat::kLowIntegrityLevel);
  // Freed only now, because pDacl, pSacl and pAce pointed into it.
  LocalFree(pSd);
  CloseHandle(h);
}

// The log's values come from its own key, over those of the settings key;
// numbers are 32-bit values, texts are bounded.
TEST(WinSettings, LogConfigurationFromItsRegistryKey) {
  // Two of these values are written again with other contents in the log's key below, and the
  // prefix is left only here, so the test sees both the override and the fall-through.
  qvtest::TempSettings settings({{"MaxLogLevel", "3"}, {"LogFolder", "C:\\elsewhere"}, {"NamedObjectPrefix", "p"}});
  // The log's key lies beneath the temporary settings key and not at the place a real installation
  // uses.
  const std::wstring logKey = plat::win32::ToWide(settings.Path() + "\\" + plat::kLogConfigSubkey);
  HKEY hKey = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, logKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hKey, nullptr),
            ERROR_SUCCESS);
  const DWORD dwLevel = 5, dwSize = 4096;
  const std::wstring folder = L"C:\\logs";
  // One character over the limit, to test the bound right at its edge.
  const std::wstring tooLong(plat::kMaxSettingLength + 1, L'x');
  RegSetValueExW(hKey, L"MaxLogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwLevel), sizeof dwLevel);
  RegSetValueExW(hKey, L"MaxFileSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwSize), sizeof dwSize);
  // Registry sizes count bytes and include the terminator: 7 characters and the NUL make 8 wide
  // characters, 16 bytes.
  RegSetValueExW(hKey, L"LogFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                 static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
  RegSetValueExW(hKey, L"IsLogFileInfo", 0, REG_SZ, reinterpret_cast<const BYTE*>(tooLong.c_str()),
                 static_cast<DWORD>((tooLong.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(hKey);
  // The values were written straight to the registry, so the settings have to be read again before
  // they are asked for.
  plat::ReloadSettings();

  // The fallback 2 differs from the 3 of the settings key and the 5 of the log's key, so the
  // result tells which source answered.
  EXPECT_EQ(plat::GetSettingInt("MaxLogLevel", 2), 5);
  EXPECT_EQ(plat::GetSettingInt("MaxFileSize", 0), 4096);
  EXPECT_EQ(plat::GetSettingString("LogFolder", ""), "C:\\logs");
  // The log's key has no such value, so the one from the settings key still shows.
  EXPECT_EQ(plat::GetSettingString("NamedObjectPrefix", ""), "p");
  // A text over the limit counts as absent; it is not cut to fit.
  EXPECT_FALSE(plat::GetSetting("IsLogFileInfo").has_value());
}

// The callbacks come on the watch's thread while the test reads from its own, so the fields are
// atomic.
class CRecordingHandler final : public plat::CDeviceWatch::IHandler {
 public:
  void OnWatchStart() override { m_bStarted = true; }
  void OnWatchEnd() override { m_bEnded = true; }
  // Keeps the latest event only. That is enough because the test sends one message at a time and
  // looks after each.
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
  // Declared before the watch and so destroyed after it, which keeps the handler alive for the
  // watch even when an ASSERT leaves the test early.
  CRecordingHandler handler;
  plat::CDeviceWatch watch;
  uint32_t dwError = 0;
  std::string what;
  ASSERT_TRUE(watch.Start("QVGM_TEST", &handler, &dwError, &what)) << what << " " << dwError;
  wchar_t className[96];
  // The class name must match the watch's own character for character. It ends in the process id
  // in lower-case hex, padded to at least four digits: 300 gives 012c.
  swprintf(className, 96, L"QVNT09F13C65-F418-4954-QVGM_TEST-%04lx", static_cast<unsigned long>(GetCurrentProcessId()));
  HWND hWnd = nullptr;
  // Tries up to 500 times with 10 ms between, about five seconds. HWND_MESSAGE has to be named as
  // the parent, since an ordinary search does not find message-only windows.
  for (int i = 0; i < 500 && hWnd == nullptr; ++i) {
    hWnd = FindWindowExW(HWND_MESSAGE, nullptr, className, nullptr);
    if (hWnd == nullptr) Sleep(10);
  }
  ASSERT_NE(hWnd, nullptr);
  EXPECT_TRUE(handler.m_bStarted);

  DEV_BROADCAST_DEVICEINTERFACE_W arrival{};
  arrival.dbcc_size = sizeof arrival;
  arrival.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  // SendMessageW returns only after the window's thread has handled the message, so the recorded
  // event can be checked at once without waiting.
  SendMessageW(hWnd, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&arrival));
  EXPECT_EQ(handler.m_dwLastEvent.load(), plat::kDeviceEventArrival);
  SendMessageW(hWnd, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&arrival));
  EXPECT_EQ(handler.m_dwLastEvent.load(), plat::kDeviceEventRemoveComplete);
  // Other device messages start nothing.
  handler.m_dwLastEvent = 0;
  // The recorded event was set to 0 just before, so a value left from the removal cannot be
  // mistaken for a new one.
  SendMessageW(hWnd, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
  EXPECT_EQ(handler.m_dwLastEvent.load(), 0u);

  // The checks right below need no wait, so Stop must return only after the thread has called
  // OnWatchEnd.
  watch.Stop();
  EXPECT_TRUE(handler.m_bEnded);
  EXPECT_FALSE(watch.IsRunning());
}

// A self-signed P-256 certificate, a second one of the same key, and their
// SubjectPublicKeyInfo.
const uint8_t kCert[] = {
    0x30, 0x82, 0x01, 0x85, 0x30, 0x82, 0x01, 0x2b, 0xa0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x14, 0x08,
    0x96, 0xc2, 0x0d, 0x49, 0x89, 0x01, 0xaf, 0xa3, 0x88, 0xb0, 0x04, 0x9f, 0x77, 0x01, 0xc4, 0x75,
    0x16, 0x54, 0x9b, 0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02, 0x30,
    0x18, 0x31, 0x16, 0x30, 0x14, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x0d, 0x71, 0x76, 0x20, 0x73,
    0x74, 0x6f, 0x72, 0x65, 0x20, 0x74, 0x65, 0x73, 0x74, 0x30, 0x1e, 0x17, 0x0d, 0x32, 0x36, 0x31,
    0x32, 0x32, 0x38, 0x30, 0x30, 0x33, 0x32, 0x35, 0x32, 0x5a, 0x17, 0x0d, 0x33, 0x36, 0x31, 0x32,
    0x32, 0x35, 0x30, 0x30, 0x33, 0x32, 0x35, 0x32, 0x5a, 0x30, 0x18, 0x31, 0x16, 0x30, 0x14, 0x06,
    0x03, 0x55, 0x04, 0x03, 0x0c, 0x0d, 0x71, 0x76, 0x20, 0x73, 0x74, 0x6f, 0x72, 0x65, 0x20, 0x74,
    0x65, 0x73, 0x74, 0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04, 0x2a, 0x4d,
    0x49, 0xf1, 0x84, 0x3e, 0x0e, 0x9b, 0xaf, 0x28, 0x4f, 0xa9, 0x38, 0x3f, 0x84, 0xcf, 0xde, 0x0c,
    0xdc, 0xc7, 0x82, 0x16, 0x59, 0x1f, 0x8c, 0xf8, 0x80, 0x61, 0x30, 0x16, 0x7d, 0xfd, 0xaa, 0xa2,
    0x0a, 0xdd, 0x72, 0x03, 0xb0, 0x8e, 0x5e, 0xe7, 0xe4, 0x08, 0x29, 0xd3, 0x00, 0x4d, 0xf5, 0x9d,
    0x07, 0x36, 0xa6, 0xc8, 0xfa, 0x58, 0x11, 0xc1, 0x28, 0xea, 0xb7, 0xdf, 0x21, 0x3e, 0xa3, 0x53,
    0x30, 0x51, 0x30, 0x1d, 0x06, 0x03, 0x55, 0x1d, 0x0e, 0x04, 0x16, 0x04, 0x14, 0x26, 0xc5, 0xb7,
    0x0a, 0xb9, 0xc3, 0xa7, 0x89, 0x2f, 0xad, 0x67, 0x4c, 0x7b, 0x22, 0x53, 0x69, 0x11, 0x82, 0x45,
    0x14, 0x30, 0x1f, 0x06, 0x03, 0x55, 0x1d, 0x23, 0x04, 0x18, 0x30, 0x16, 0x80, 0x14, 0x26, 0xc5,
    0xb7, 0x0a, 0xb9, 0xc3, 0xa7, 0x89, 0x2f, 0xad, 0x67, 0x4c, 0x7b, 0x22, 0x53, 0x69, 0x11, 0x82,
    0x45, 0x14, 0x30, 0x0f, 0x06, 0x03, 0x55, 0x1d, 0x13, 0x01, 0x01, 0xff, 0x04, 0x05, 0x30, 0x03,
    0x01, 0x01, 0xff, 0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02, 0x03,
    0x48, 0x00, 0x30, 0x45, 0x02, 0x21, 0x00, 0x96, 0xa5, 0x1f, 0x75, 0x7d, 0x17, 0x88, 0x3d, 0xa1,
    0x50, 0xd8, 0x2e, 0x51, 0x16, 0x2b, 0xa6, 0x54, 0xe2, 0x5d, 0xe6, 0x7b, 0xa0, 0x55, 0xcf, 0x84,
    0xcc, 0x09, 0x8a, 0xef, 0x93, 0xd2, 0xb9, 0x02, 0x20, 0x57, 0xe2, 0x94, 0x3e, 0x19, 0x01, 0x33,
    0xf1, 0x0b, 0x74, 0x71, 0xe1, 0xb1, 0xa3, 0xc0, 0x79, 0xe6, 0x5f, 0xb0, 0x1f, 0xab, 0xfa, 0x19,
    0xdb, 0x2c, 0x33, 0x23, 0xea, 0x06, 0x04, 0x4b, 0xf9,
};
const uint8_t kCertSameKey[] = {
    0x30, 0x82, 0x01, 0x8e, 0x30, 0x82, 0x01, 0x33, 0xa0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x14, 0x5c,
    0x43, 0x0c, 0x66, 0xac, 0x0f, 0xe8, 0x13, 0xfb, 0xfd, 0x71, 0x2d, 0x5a, 0xb4, 0x00, 0x14, 0x08,
    0x76, 0x61, 0xdb, 0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02, 0x30,
    0x1c, 0x31, 0x1a, 0x30, 0x18, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x11, 0x71, 0x76, 0x20, 0x73,
    0x74, 0x6f, 0x72, 0x65, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x74, 0x77, 0x6f, 0x30, 0x1e, 0x17,
    0x0d, 0x32, 0x36, 0x31, 0x32, 0x32, 0x38, 0x30, 0x30, 0x33, 0x32, 0x35, 0x37, 0x5a, 0x17, 0x0d,
    0x33, 0x36, 0x31, 0x32, 0x32, 0x35, 0x30, 0x30, 0x33, 0x32, 0x35, 0x37, 0x5a, 0x30, 0x1c, 0x31,
    0x1a, 0x30, 0x18, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0c, 0x11, 0x71, 0x76, 0x20, 0x73, 0x74, 0x6f,
    0x72, 0x65, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x74, 0x77, 0x6f, 0x30, 0x59, 0x30, 0x13, 0x06,
    0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03,
    0x01, 0x07, 0x03, 0x42, 0x00, 0x04, 0x2a, 0x4d, 0x49, 0xf1, 0x84, 0x3e, 0x0e, 0x9b, 0xaf, 0x28,
    0x4f, 0xa9, 0x38, 0x3f, 0x84, 0xcf, 0xde, 0x0c, 0xdc, 0xc7, 0x82, 0x16, 0x59, 0x1f, 0x8c, 0xf8,
    0x80, 0x61, 0x30, 0x16, 0x7d, 0xfd, 0xaa, 0xa2, 0x0a, 0xdd, 0x72, 0x03, 0xb0, 0x8e, 0x5e, 0xe7,
    0xe4, 0x08, 0x29, 0xd3, 0x00, 0x4d, 0xf5, 0x9d, 0x07, 0x36, 0xa6, 0xc8, 0xfa, 0x58, 0x11, 0xc1,
    0x28, 0xea, 0xb7, 0xdf, 0x21, 0x3e, 0xa3, 0x53, 0x30, 0x51, 0x30, 0x1d, 0x06, 0x03, 0x55, 0x1d,
    0x0e, 0x04, 0x16, 0x04, 0x14, 0x26, 0xc5, 0xb7, 0x0a, 0xb9, 0xc3, 0xa7, 0x89, 0x2f, 0xad, 0x67,
    0x4c, 0x7b, 0x22, 0x53, 0x69, 0x11, 0x82, 0x45, 0x14, 0x30, 0x1f, 0x06, 0x03, 0x55, 0x1d, 0x23,
    0x04, 0x18, 0x30, 0x16, 0x80, 0x14, 0x26, 0xc5, 0xb7, 0x0a, 0xb9, 0xc3, 0xa7, 0x89, 0x2f, 0xad,
    0x67, 0x4c, 0x7b, 0x22, 0x53, 0x69, 0x11, 0x82, 0x45, 0x14, 0x30, 0x0f, 0x06, 0x03, 0x55, 0x1d,
    0x13, 0x01, 0x01, 0xff, 0x04, 0x05, 0x30, 0x03, 0x01, 0x01, 0xff, 0x30, 0x0a, 0x06, 0x08, 0x2a,
    0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02, 0x03, 0x49, 0x00, 0x30, 0x46, 0x02, 0x21, 0x00, 0xce,
    0x24, 0xf2, 0xfc, 0x21, 0x6a, 0x51, 0x8c, 0xf0, 0x91, 0x6e, 0x7a, 0x6a, 0x83, 0xfb, 0x05, 0x27,
    0x41, 0x71, 0x16, 0xa2, 0x4f, 0xc3, 0xa1, 0x50, 0xe0, 0x67, 0x10, 0x38, 0xaf, 0x6d, 0x14, 0x02,
    0x21, 0x00, 0xaa, 0xa1, 0x95, 0x36, 0x8f, 0xb3, 0x4b, 0x06, 0xcd, 0xe1, 0xf3, 0xbb, 0x0a, 0x99,
    0xb6, 0x82, 0xd5, 0x26, 0x04, 0x42, 0xeb, 0x95, 0xbf, 0xe7, 0x01, 0x74, 0x59, 0xc4, 0x5c, 0x6c,
    0xbd, 0x55,
};
const uint8_t kPublicKeyInfo[] = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a,
    0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04, 0x2a, 0x4d, 0x49, 0xf1, 0x84,
    0x3e, 0x0e, 0x9b, 0xaf, 0x28, 0x4f, 0xa9, 0x38, 0x3f, 0x84, 0xcf, 0xde, 0x0c, 0xdc, 0xc7, 0x82,
    0x16, 0x59, 0x1f, 0x8c, 0xf8, 0x80, 0x61, 0x30, 0x16, 0x7d, 0xfd, 0xaa, 0xa2, 0x0a, 0xdd, 0x72,
    0x03, 0xb0, 0x8e, 0x5e, 0xe7, 0xe4, 0x08, 0x29, 0xd3, 0x00, 0x4d, 0xf5, 0x9d, 0x07, 0x36, 0xa6,
    0xc8, 0xfa, 0x58, 0x11, 0xc1, 0x28, 0xea, 0xb7, 0xdf, 0x21, 0x3e,
};

// Gives the key provider and container noted on a certificate as "provider|container", or an empty
// string when the certificate carries no such note. pdwKeySpec is written only on success.
std::wstring ProviderContainer(PCCERT_CONTEXT pCert, DWORD* pdwKeySpec) {
  DWORD cb = 0;
  // Asked without a buffer, the call only reports the size needed; it fails when the property is
  // not there.
  if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) return {};
  std::vector<uint8_t> buf(cb);
  if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &cb)) return {};
  // The strings lie in the same buffer behind the struct, and its pointers lead there, so the
  // result is copied out before buf goes away.
  const auto* pInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
  *pdwKeySpec = pInfo->dwKeySpec;
  return std::wstring(pInfo->pwszProvName) + L"|" + pInfo->pwszContainerName;
}

// The certificates of the user's "MY" store that are exactly this one.
int CountInMyStore(std::span<const uint8_t> cert, std::wstring* pProv, DWORD* pdwKeySpec) {
  HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
  // -1 keeps a store that could not be opened apart from one that has no such entry, so an
  // expected 0 does not pass by mistake.
  if (hStore == nullptr) return -1;
  int n = 0;
  PCCERT_CONTEXT p = nullptr;
  // Each call frees the context passed in, so a loop that runs until null leaves nothing to
  // release. Leaving it early would require freeing p by hand.
  while ((p = CertEnumCertificatesInStore(hStore, p)) != nullptr) {
    // Compares the whole encoding, so another certificate of the same key is not counted.
    if (p->cbCertEncoded == cert.size() && std::memcmp(p->pbCertEncoded, cert.data(), cert.size()) == 0) {
      ++n;
      // A caller that passes pProv must pass pdwKeySpec too. With several matches the last one's
      // values remain.
      if (pProv != nullptr) *pProv = ProviderContainer(p, pdwKeySpec);
    }
  }
  CertCloseStore(hStore, CERT_CLOSE_STORE_FORCE_FLAG);
  return n;
}

// Works on the current user's real MY store, so the entry added here has to be removed again at
// the end. Lookup and removal go by the public key alone; CountInMyStore then checks through
// CryptoAPI which certificate is really there.
TEST(WinCertStore, EntriesAreKeptByKeyWithTheirProviderAndRemoved) {
  plat::ICertStore& store = plat::GetCertStore();
  const auto kUser = plat::ECertStoreLocation::kCurrentUser;
  // The final 2 is the key spec that is read back from the stored certificate below.
  const plat::SCertKeyProvInfo info{"\\\\@1\\box", "Test Provider", 1, 2};
  // An entry left by an earlier run would spoil the counts below, so the test stops here if there
  // is one.
  ASSERT_FALSE(store.Contains(kUser, "MY", kPublicKeyInfo));
  ASSERT_TRUE(store.Add(kUser, "MY", kCert, kPublicKeyInfo, info));
  EXPECT_TRUE(store.Contains(kUser, "MY", kPublicKeyInfo));
  // The same key is asked for in another store and in another location, so an entry must count
  // only where it was added.
  EXPECT_FALSE(store.Contains(kUser, "CA", kPublicKeyInfo));
  EXPECT_FALSE(store.Contains(plat::ECertStoreLocation::kLocalMachine, "MY", kPublicKeyInfo));
  std::wstring prov;
  DWORD dwKeySpec = 0;
  EXPECT_EQ(CountInMyStore(kCert, &prov, &dwKeySpec), 1);
  // The texts went in as UTF-8 and come back wide, with the container's backslashes intact.
  EXPECT_EQ(prov, L"Test Provider|\\\\@1\\box");
  EXPECT_EQ(dwKeySpec, 2u);

  // The same certificate, and another of the same key, leave the one entry.
  EXPECT_TRUE(store.Add(kUser, "MY", kCert, kPublicKeyInfo, info));
  // Add reports success although this certificate is not stored: an entry for the key exists
  // already, and the first one stays.
  EXPECT_TRUE(store.Add(kUser, "MY", kCertSameKey, kPublicKeyInfo, info));
  EXPECT_EQ(CountInMyStore(kCert, nullptr, nullptr), 1);
  EXPECT_EQ(CountInMyStore(kCertSameKey, nullptr, nullptr), 0);

  EXPECT_TRUE(store.Remove(kUser, "MY", kPublicKeyInfo));
  EXPECT_FALSE(store.Contains(kUser, "MY", kPublicKeyInfo));
  EXPECT_EQ(CountInMyStore(kCert, nullptr, nullptr), 0);
  // With the entry gone, a second removal reports false.
  EXPECT_FALSE(store.Remove(kUser, "MY", kPublicKeyInfo));
}

// Gives each call one bad argument at a time, with the others valid: bytes that are no
// certificate, empty input, a null store name and one that is too long.
TEST(WinCertStore, WhatIsNoCertificateOrStoreIsRefused) {
  plat::ICertStore& store = plat::GetCertStore();
  const auto kUser = plat::ECertStoreLocation::kCurrentUser;
  const plat::SCertKeyProvInfo info{"\\\\@1\\box", "Test Provider", 1, 1};
  const uint8_t abJunk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_FALSE(store.Add(kUser, "MY", abJunk, kPublicKeyInfo, info));
  EXPECT_FALSE(store.Add(kUser, "MY", {}, kPublicKeyInfo, info));
  // The same junk now stands in for the public key and must match no entry.
  EXPECT_FALSE(store.Contains(kUser, "MY", abJunk));
  EXPECT_FALSE(store.Remove(kUser, "MY", {}));
  EXPECT_FALSE(store.Contains(kUser, nullptr, kPublicKeyInfo));
  EXPECT_FALSE(store.Add(kUser, "A-STORE-NAME-FAR-TOO-LONG", kCert, kPublicKeyInfo, info));
  // The last Add carried a proper certificate, so a count of 1 here would mean that the overlong
  // name had ended up in MY.
  EXPECT_EQ(CountInMyStore(kCert, nullptr, nullptr), 0);
}

// What a hidden top-level window heard of one registered message.
struct SHeard {
  // Set before the window gets its pointer to this struct, so the window procedure never compares
  // against the 0.
  UINT uMessage = 0;
  std::vector<std::pair<WPARAM, LPARAM>> posts;
};

// Notes both parameters of the awaited message and leaves the rest to the default handling. It
// finds its SHeard through the window's user data.
LRESULT CALLBACK HearingProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
  // Null until the test sets it after creation, so the messages sent during CreateWindowExW pass
  // to DefWindowProcW.
  auto* pHeard = reinterpret_cast<SHeard*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
  if (pHeard != nullptr && uMsg == pHeard->uMessage) {
    pHeard->posts.emplace_back(wParam, lParam);
    return 0;
  }
  return DefWindowProcW(hWnd, uMsg, wParam, lParam);
}

// Broadcasts reach every top-level window, hidden ones too.
TEST(WinChangeNotifier, TheMessageIsPostedToEveryTopLevelWindow) {
  // Serves as both the window class and the message name. The process id in it keeps broadcasts of
  // a parallel run from being counted here.
  const std::string name = UniqueName("QVT_NOTIFY");
  const std::wstring className = plat::win32::ToWide(name);
  WNDCLASSW wc{};
  wc.lpfnWndProc = HearingProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = className.c_str();
  ASSERT_NE(RegisterClassW(&wc), 0);
  // No parent and no WS_VISIBLE make a hidden top-level window. A child of HWND_MESSAGE would not
  // do, since broadcasts pass such windows by.
  HWND hWnd = CreateWindowExW(0, className.c_str(), L"", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                              wc.hInstance, nullptr);
  if (hWnd == nullptr) {
    UnregisterClassW(className.c_str(), wc.hInstance);
    // Wine without a display has message-only windows but no top-level ones.
    GTEST_SKIP() << "no top-level window here: " << GetLastError();
  }
  SHeard heard;
  // Windows gives the same number to everyone who registers the same text, so the notifier, which
  // is handed only the name, ends up with this message.
  heard.uMessage = RegisterWindowMessageA(name.c_str());
  // The window now points at a local variable, so it has to be destroyed before this function
  // returns.
  SetWindowLongPtrW(hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&heard));

  plat::PostChangeNotification(name.c_str(), 1, 0);
  // A posted message arrives only when this thread takes it from its queue, so the test pumps
  // messages itself, for five seconds at most.
  const ULONGLONG ullEnd = GetTickCount64() + 5000;
  MSG msg;
  while (heard.posts.empty() && GetTickCount64() < ullEnd) {
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessageW(&msg);
    } else {
      // Sleeps until something new arrives, but no longer than 50 ms, so the loop neither spins
      // nor misses its deadline.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
  }
  // Done before the checks, because a failing ASSERT returns at once and would leave the window
  // pointing at a dead struct and the class registered.
  DestroyWindow(hWnd);
  UnregisterClassW(className.c_str(), wc.hInstance);
  // Must stop the test on failure, since the lines below read the first element.
  ASSERT_EQ(heard.posts.size(), 1u);
  EXPECT_EQ(heard.posts[0].first, 1u);
  EXPECT_EQ(heard.posts[0].second, 0);
}

}  // namespace
