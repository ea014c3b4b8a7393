// The Windows HID device over fake hid.dll, kernel32 and SetupAPI calls:
// which interface paths are listed, which reach CreateFile, how the preparsed data's caps become the feature value
// caps and where their counts are bounded, the exact bytes of feature reports
// both ways, and how failed calls map to the platform's results.

#include <windows.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/HidDevice.h"
#include "platform/win32/HidCalls.h"
#include "platform/win32/WinText.h"
#include "support/win32/FakeSetupApi.h"

namespace {

using Bytes = std::vector<uint8_t>;
using plat::SHidValueCaps;

// An arbitrary value that names no real handle. The fakes compare it, which shows that the device
// passes on exactly what the open call returned.
const HANDLE kFakeHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x4711));
// What the fake hands out as preparsed data; never read.
PHIDP_PREPARSED_DATA const kFakeData = reinterpret_cast<PHIDP_PREPARSED_DATA>(static_cast<uintptr_t>(0x5A5A));

const char kTokenPath[] = R"(\\?\hid#vid_5e3a&pid_1011#7&2c1b5d8a&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";

// The system as the device sees it, and what it was asked. A failure is the
// last error the call leaves (which may be none).
struct FakeHidSystem {
  // An empty optional lets the call succeed. One that holds ERROR_SUCCESS still makes it fail,
  // just with no error left behind.
  std::optional<DWORD> openFailure;
  std::optional<DWORD> presentFailure;  // the check of IsPresent
  std::optional<DWORD> preparsedFailure;
  NTSTATUS capsStatus = HIDP_STATUS_SUCCESS;
  NTSTATUS valueStatus = HIDP_STATUS_SUCCESS;
  USHORT usNumberValueCaps = 0;
  std::vector<SHidValueCaps> values;
  // Lets the fake claim more entries than it wrote, to see whether the device trusts that number.
  USHORT usClaimedCount = 0;  // the count GetValueCaps gives back (0: what it wrote)
  std::optional<DWORD> setFailure;
  std::optional<DWORD> getFailure;
  Bytes reply;  // what GetFeature writes after the id byte

  std::vector<std::wstring> paths;
  std::vector<DWORD> accesses;
  std::vector<DWORD> shares;
  std::vector<DWORD> dispositions;
  int nClosed = 0;
  int nPreparsed = 0;
  int nFreed = 0;
  int nValueCalls = 0;
  std::vector<Bytes> setReports;
  std::vector<Bytes> getBuffersIn;  // the buffer as GetFeature got it
};

FakeHidSystem* g_pFake = nullptr;

// Sets the last error before returning, because the device reads it after seeing the failed
// result.
template <class T>
T Fail(DWORD dwError, T result) {
  SetLastError(dwError);
  return result;
}

// The entries are positional and must follow the field order of SHidCalls. The last two, set and
// get, share a signature, so swapping them would still compile. The lambdas capture nothing, which
// lets them convert to plain function pointers, and so they reach the test's state through
// g_pFake.
const plat::win32::SHidCalls kFakeCalls = {
    [](LPCWSTR szPath, DWORD dwAccess, DWORD dwShare, LPSECURITY_ATTRIBUTES, DWORD dwDisposition, DWORD,
       HANDLE) -> HANDLE {
      FakeHidSystem& f = *g_pFake;
      f.paths.emplace_back(szPath);
      f.accesses.push_back(dwAccess);
      f.shares.push_back(dwShare);
      f.dispositions.push_back(dwDisposition);
      // Zero access marks the presence check and anything else a real open, so a test can make one
      // fail while the other works.
      const std::optional<DWORD>& failure = dwAccess == 0 ? f.presentFailure : f.openFailure;
      // CreateFile reports failure with INVALID_HANDLE_VALUE, not with null.
      return failure ? Fail(*failure, INVALID_HANDLE_VALUE) : kFakeHandle;
    },
    [](HANDLE h) -> BOOL {
      EXPECT_EQ(h, kFakeHandle);
      ++g_pFake->nClosed;
      return TRUE;
    },
    [](HANDLE h, PHIDP_PREPARSED_DATA* ppData) -> BOOLEAN {
      EXPECT_EQ(h, kFakeHandle);
      if (g_pFake->preparsedFailure) return Fail<BOOLEAN>(*g_pFake->preparsedFailure, FALSE);
      ++g_pFake->nPreparsed;
      *ppData = kFakeData;
      return TRUE;
    },
    [](PHIDP_PREPARSED_DATA pData) -> BOOLEAN {
      EXPECT_EQ(pData, kFakeData);
      ++g_pFake->nFreed;
      return TRUE;
    },
    [](PHIDP_PREPARSED_DATA pData, PHIDP_CAPS pCaps) -> NTSTATUS {
      EXPECT_EQ(pData, kFakeData);
      *pCaps = HIDP_CAPS{};
      // The count is filled in even when the status is a failure, so the device has to go by the
      // status.
      pCaps->NumberFeatureValueCaps = g_pFake->usNumberValueCaps;
      return g_pFake->capsStatus;
    },
    [](HIDP_REPORT_TYPE type, PHIDP_VALUE_CAPS pCaps, PUSHORT pusLength, PHIDP_PREPARSED_DATA pData) -> NTSTATUS {
      FakeHidSystem& f = *g_pFake;
      ++f.nValueCalls;
      EXPECT_EQ(type, HidP_Feature);
      EXPECT_EQ(pData, kFakeData);
      if (f.valueStatus != HIDP_STATUS_SUCCESS) return f.valueStatus;
      // Writes no more entries than the caller made room for. With room for 2 and 4 values
      // prepared it writes 2, whatever count it then claims.
      const size_t n = std::min<size_t>(*pusLength, f.values.size());
      for (size_t i = 0; i < n; ++i) {
        pCaps[i] = HIDP_VALUE_CAPS{};
        pCaps[i].ReportID = f.values[i].byReportId;
        pCaps[i].ReportCount = static_cast<USHORT>(f.values[i].ulReportCount);
        pCaps[i].BitSize = 8;
      }
      *pusLength = f.usClaimedCount != 0 ? f.usClaimedCount : static_cast<USHORT>(n);
      return HIDP_STATUS_SUCCESS;
    },
    [](HANDLE h, PVOID pBuffer, ULONG ulLength) -> BOOLEAN {
      EXPECT_EQ(h, kFakeHandle);
      const auto* p = static_cast<const uint8_t*>(pBuffer);
      g_pFake->setReports.emplace_back(p, p + ulLength);
      return g_pFake->setFailure ? Fail<BOOLEAN>(*g_pFake->setFailure, FALSE) : TRUE;
    },
    [](HANDLE h, PVOID pBuffer, ULONG ulLength) -> BOOLEAN {
      EXPECT_EQ(h, kFakeHandle);
      auto* p = static_cast<uint8_t*>(pBuffer);
      // Copied before the reply is written, so that a test can see the id byte and filler the
      // device sent in.
      g_pFake->getBuffersIn.emplace_back(p, p + ulLength);
      if (g_pFake->getFailure) return Fail<BOOLEAN>(*g_pFake->getFailure, FALSE);
      // Byte 0 keeps the report id, which leaves ulLength - 1 bytes for the reply; a longer reply
      // is cut.
      std::memcpy(p + 1, g_pFake->reply.data(), std::min<size_t>(g_pFake->reply.size(), ulLength - 1));
      return TRUE;
    },
};

// Steps of 7 modulo 256 repeat only after 256 bytes, so a shifted or dropped byte shows up. From
// 0x31 the bytes run 0x31, 0x38, 0x3F.
Bytes Counting(size_t n, uint8_t byFirst) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(byFirst + i * 7);
  return b;
}

// Swaps the fake calls in for one test and puts the previous ones back afterwards. Tests set
// failures and replies in m_fake and then read there what the device asked for.
class WinHidDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pFake = &m_fake;
    m_pSaved = plat::win32::SetHidCallsForTest(&kFakeCalls);
  }
  void TearDown() override {
    // The order matters. The device goes first, while the fakes are still in place, since a late
    // close would otherwise hand the made-up handle to the real system. The fakes use g_pFake, so
    // it is cleared last.
    m_device.reset();
    plat::win32::SetHidCallsForTest(m_pSaved);
    g_pFake = nullptr;
  }
  plat::IHidDevice& Opened() {
    m_device = plat::CreateHidDevice();
    EXPECT_EQ(m_device->Open(kTokenPath), plat::kErrorSuccess);
    return *m_device;
  }

  FakeHidSystem m_fake;
  std::unique_ptr<plat::IHidDevice> m_device;
  const plat::win32::SHidCalls* m_pSaved = nullptr;
};

// The results the platform gives for the last error of a failed call.
struct SErrorCase {
  DWORD dwLastError;
  uint32_t dwResult;
};
// Several errors share a result: a bad command counts as a disconnected device and a missing path
// as a missing file. Opening, reading caps and both transfers are run against this same table.
const SErrorCase kErrorCases[] = {
    {ERROR_SEM_TIMEOUT, plat::kErrorSemTimeout},
    {ERROR_DEVICE_NOT_CONNECTED, plat::kErrorDeviceNotConnected},
    {ERROR_BAD_COMMAND, plat::kErrorDeviceNotConnected},
    {ERROR_INVALID_HANDLE, plat::kErrorInvalidHandle},
    {ERROR_ACCESS_DENIED, plat::kErrorAccessDenied},
    {ERROR_FILE_NOT_FOUND, plat::kErrorFileNotFound},
    {ERROR_PATH_NOT_FOUND, plat::kErrorFileNotFound},
    {ERROR_GEN_FAILURE, plat::kErrorGenFailure},
    {ERROR_CRC, plat::kErrorGenFailure},
    // A call that failed without leaving an error still failed.
    {ERROR_SUCCESS, plat::kErrorGenFailure},
};

TEST_F(WinHidDeviceTest, OnlyHidInterfacePathsAreOpened) {
  // The prefix is matched without regard to case, and the path must still reach CreateFile exactly
  // as given.
  const std::string upper = R"(\\?\HID#VID_5E3A&PID_1011&MI_00#8&1f&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
  for (const std::string& path : {std::string(kTokenPath), upper}) {
    // Assigns into the same object, so g_pFake stays valid while the counters and lists start
    // afresh.
    m_fake = FakeHidSystem{};
    auto dev = plat::CreateHidDevice();
    ASSERT_EQ(dev->Open(path.c_str()), plat::kErrorSuccess) << path;
    EXPECT_TRUE(dev->IsOpen());
    ASSERT_EQ(m_fake.paths.size(), 1u) << path;
    EXPECT_EQ(m_fake.paths[0], plat::win32::ToWide(path));
    EXPECT_EQ(m_fake.accesses[0], static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(m_fake.shares[0], static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
    EXPECT_EQ(m_fake.dispositions[0], static_cast<DWORD>(OPEN_EXISTING));
    dev->Close();
    EXPECT_FALSE(dev->IsOpen());
    EXPECT_EQ(m_fake.nClosed, 1);
    std::vector<SHidValueCaps> caps;
    EXPECT_EQ(dev->GetFeatureValueCaps(caps), plat::kErrorInvalidHandle);
  }

  // The refused paths include one that lacks the # after hid, one of another device class, and one
  // with the right prefix that is too long at 8 + 1100 = 1108 characters.
  const std::string refused[] = {
      "",
      R"(C:\windows\win.ini)",
      R"(\\.\PhysicalDrive0)",
      R"(\\?\usbstor#disk&ven_quorvant&prod_key#7&1&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b})",
      R"(\\?\hid)",
      std::string(R"(\\?\hid#)") + std::string(1100, 'x'),
  };
  m_fake = FakeHidSystem{};
  auto dev = plat::CreateHidDevice();
  EXPECT_EQ(dev->Open(nullptr), plat::kErrorFileNotFound);
  for (const std::string& path : refused) {
    EXPECT_EQ(dev->Open(path.c_str()), plat::kErrorFileNotFound) << path;
  }
  // The refusals came from the device's own check of the path, before any system call.
  EXPECT_TRUE(m_fake.paths.empty());
  // The fake would let a presence check succeed here, so the answer comes from having no path to
  // check.
  EXPECT_FALSE(dev->IsPresent());  // nothing was ever opened

  for (const SErrorCase& c : kErrorCases) {
    m_fake.openFailure = c.dwLastError;
    EXPECT_EQ(dev->Open(kTokenPath), c.dwResult) << c.dwLastError;
    EXPECT_FALSE(dev->IsOpen());
  }
}

// A device that can no longer be opened is gone, unless only the access was
// refused: the check asks for no access at all.
TEST_F(WinHidDeviceTest, PresentWhileItsPathStillOpens) {
  plat::IHidDevice& dev = Opened();
  const std::pair<std::optional<DWORD>, bool> cases[] = {
      {std::nullopt, true},
      {ERROR_ACCESS_DENIED, true},
      {ERROR_FILE_NOT_FOUND, false},
      {ERROR_DEVICE_NOT_CONNECTED, false},
  };
  for (const auto& [failure, bPresent] : cases) {
    m_fake.presentFailure = failure;
    EXPECT_EQ(dev.IsPresent(), bPresent) << (failure ? *failure : 0);
    EXPECT_EQ(m_fake.accesses.back(), 0u);
    EXPECT_EQ(m_fake.paths.back(), plat::win32::ToWide(kTokenPath));
  }
  // Four checks ran, but three got no handle and so had nothing to close. The device's own handle
  // is still open.
  EXPECT_EQ(m_fake.nClosed, 1);  // the one check that opened it
}

TEST_F(WinHidDeviceTest, FeatureValueCapsComeFromThePreparsedDataWithinBounds) {
  // The second number leaves out the id byte: 2039 here belongs to a report of 2040 bytes on the
  // wire.
  const std::vector<SHidValueCaps> token = {{1, 64}, {2, 256}, {3, 1024}, {4, 2039}};
  std::vector<SHidValueCaps> sixtyFour;
  for (int i = 0; i < 64; ++i) sixtyFour.push_back({static_cast<uint8_t>(i + 1), 8});
  std::vector<SHidValueCaps> sixtyFive = sixtyFour;
  sixtyFive.push_back({65, 8});
  struct Case {
    const char* what;
    USHORT usNumber;
    std::vector<SHidValueCaps> values;
    USHORT usClaimed;
    NTSTATUS capsStatus;
    NTSTATUS valueStatus;
    uint32_t dwResult;
    std::vector<SHidValueCaps> caps;
  };
  const Case cases[] = {
      {"the token's reports", 4, token, 0, HIDP_STATUS_SUCCESS, HIDP_STATUS_SUCCESS, 0, token},
      {"no report id, largest count", 2, {{0, 0xFFFF}, {0, 1}}, 0, HIDP_STATUS_SUCCESS, HIDP_STATUS_SUCCESS, 0,
       {{0, 0xFFFF}, {0, 1}}},
      {"no feature values", 0, {}, 0, HIDP_STATUS_SUCCESS, HIDP_STATUS_SUCCESS, 0, {}},
      {"64 values", 64, sixtyFour, 0, HIDP_STATUS_SUCCESS, HIDP_STATUS_SUCCESS, 0, sixtyFour},
      {"65 values", 65, sixtyFive, 0, HIDP_STATUS_SUCCESS, HIDP_STATUS_SUCCESS, plat::kErrorInvalidData, {}},
      {"a count far beyond", 0xFFFF, token, 0, HIDP_STATUS_SUCCESS, HIDP_STATUS_SUCCESS, plat::kErrorInvalidData, {}},
      {"more values given back than there was room for", 2, token, 0xFFFF, HIDP_STATUS_SUCCESS, HIDP_STATUS_SUCCESS,
       0, {{1, 64}, {2, 256}}},
      {"caps unreadable", 4, token, 0, HIDP_STATUS_INVALID_PREPARSED_DATA, HIDP_STATUS_SUCCESS,
       plat::kErrorInvalidData, {}},
      {"values unreadable", 4, token, 0, HIDP_STATUS_SUCCESS, HIDP_STATUS_INVALID_PREPARSED_DATA,
       plat::kErrorInvalidData, {}},
  };
  plat::IHidDevice& dev = Opened();
  for (const Case& c : cases) {
    m_fake.nPreparsed = m_fake.nFreed = m_fake.nValueCalls = 0;
    m_fake.usNumberValueCaps = c.usNumber;
    m_fake.values = c.values;
    m_fake.usClaimedCount = c.usClaimed;
    m_fake.capsStatus = c.capsStatus;
    m_fake.valueStatus = c.valueStatus;
    // Starts with a stale entry, so the comparison also proves that the list is replaced on
    // success and emptied on failure.
    std::vector<SHidValueCaps> caps = {{9, 9}};
    EXPECT_EQ(dev.GetFeatureValueCaps(caps), c.dwResult) << c.what;
    EXPECT_EQ(caps, c.caps) << c.what;
    EXPECT_EQ(m_fake.nPreparsed, 1) << c.what;
    // The preparsed data is freed exactly once on each path, including those where reading the
    // caps or the values fails.
    EXPECT_EQ(m_fake.nFreed, 1) << c.what;
    // Counts beyond the bound are refused before the values are read.
    if (c.usNumber > 64) {
      EXPECT_EQ(m_fake.nValueCalls, 0) << c.what;
    }
  }

  for (const SErrorCase& c : kErrorCases) {
    m_fake.preparsedFailure = c.dwLastError;
    std::vector<SHidValueCaps> caps = {{9, 9}};
    EXPECT_EQ(dev.GetFeatureValueCaps(caps), c.dwResult) << c.dwLastError;
    EXPECT_TRUE(caps.empty());
  }
  // The one counted here is from the last table case, which reset the counter and then freed its
  // data. The failures in this loop add none.
  EXPECT_EQ(m_fake.nFreed, 1);  // nothing to free after a failure
}

TEST_F(WinHidDeviceTest, FeatureReportsPassByteForByte) {
  struct Case {
    uint8_t byId;
    size_t nLength;  // id byte included
  };
  // Lengths run from the id byte alone up to the largest one allowed, which is itself accepted.
  const Case cases[] = {{1, 65}, {2, 257}, {4, 2040}, {0, 1}, {7, plat::kHidMaxReportLength}};
  plat::IHidDevice& dev = Opened();
  for (const Case& c : cases) {
    m_fake.setReports.clear();
    m_fake.getBuffersIn.clear();
    Bytes report = Counting(c.nLength, 0x31);
    report[0] = c.byId;
    ASSERT_EQ(dev.SetFeature(report), plat::kErrorSuccess) << c.nLength;
    ASSERT_EQ(m_fake.setReports.size(), 1u);
    EXPECT_EQ(m_fake.setReports[0], report) << c.nLength;

    // The id asked for goes in the first byte; the device's bytes follow it.
    m_fake.reply = Counting(c.nLength - 1, 0x52);
    // The filler differs from the zeros a fresh buffer would hold, so the recorded copy shows
    // whether the caller's buffer was passed on untouched.
    Bytes buffer(c.nLength, 0xEE);
    buffer[0] = c.byId;
    const Bytes asked = buffer;
    uint32_t ulRead = 0;
    ASSERT_EQ(dev.GetFeature(buffer, &ulRead), plat::kErrorSuccess) << c.nLength;
    ASSERT_EQ(m_fake.getBuffersIn.size(), 1u);
    EXPECT_EQ(m_fake.getBuffersIn[0], asked) << c.nLength;
    EXPECT_EQ(buffer[0], c.byId);
    EXPECT_EQ(Bytes(buffer.begin() + 1, buffer.end()), m_fake.reply) << c.nLength;
    // The count includes the id byte: a report with 64 bytes of data reads as 65.
    EXPECT_EQ(ulRead, c.nLength);
  }

  // Lengths the transfers never take reach no call.
  m_fake.setReports.clear();
  m_fake.getBuffersIn.clear();
  Bytes tooLong(plat::kHidMaxReportLength + 1, 1);
  uint32_t ulRead = 77;
  EXPECT_EQ(dev.SetFeature(tooLong), plat::kErrorInvalidParameter);
  EXPECT_EQ(dev.SetFeature({}), plat::kErrorInvalidParameter);
  EXPECT_EQ(dev.GetFeature(tooLong, &ulRead), plat::kErrorInvalidParameter);
  // The count is set to zero even when the request is refused, so a caller never sees the old 77.
  EXPECT_EQ(ulRead, 0u);
  EXPECT_EQ(dev.GetFeature({}, &ulRead), plat::kErrorInvalidParameter);
  Bytes report(65, 1);
  EXPECT_EQ(dev.GetFeature(report, nullptr), plat::kErrorInvalidParameter);
  EXPECT_TRUE(m_fake.setReports.empty());
  EXPECT_TRUE(m_fake.getBuffersIn.empty());
}

TEST_F(WinHidDeviceTest, FailedTransfersMapToThePlatformsResults) {
  plat::IHidDevice& dev = Opened();
  Bytes report(65, 0);
  report[0] = 1;
  for (const SErrorCase& c : kErrorCases) {
    // Both directions get the same error, so one pass over the table covers reading and writing.
    m_fake.setFailure = c.dwLastError;
    m_fake.getFailure = c.dwLastError;
    EXPECT_EQ(dev.SetFeature(report), c.dwResult) << c.dwLastError;
    uint32_t ulRead = 77;
    EXPECT_EQ(dev.GetFeature(report, &ulRead), c.dwResult) << c.dwLastError;
    EXPECT_EQ(ulRead, 0u) << c.dwLastError;
  }
  dev.Close();
  uint32_t ulRead = 77;
  // The fake is still set to fail, which would give a general failure. The invalid-handle result
  // therefore comes from the device's own check that it is open.
  EXPECT_EQ(dev.SetFeature(report), plat::kErrorInvalidHandle);
  EXPECT_EQ(dev.GetFeature(report, &ulRead), plat::kErrorInvalidHandle);
  EXPECT_EQ(ulRead, 0u);
}

// The exchange lock is one per path for every opener on the machine (here
// another thread's, since a mutex lets its holding thread in again).
TEST_F(WinHidDeviceTest, ExchangeLockIsExclusiveBetweenOpenersOfOnePath) {
  plat::IHidDevice& first = Opened();
  auto second = plat::CreateHidDevice();
  ASSERT_EQ(second->Open(kTokenPath), plat::kErrorSuccess);
  // Tries the lock on a fresh thread and joins it before reading the result, so the two threads
  // never touch dwResult at once.
  auto tryOther = [&] {
    uint32_t dwResult = 0;
    std::thread([&] {
      dwResult = second->TryLock();
      // A mutex must be released by the thread that took it, so the unlock has to happen before
      // this thread ends.
      if (dwResult == plat::kErrorSuccess) second->Unlock();
    }).join();
    return dwResult;
  };
  ASSERT_EQ(first.TryLock(), plat::kErrorSuccess);
  // Both devices were given the same fake handle, so what they contend for is tied to the path.
  EXPECT_EQ(tryOther(), plat::kErrorLockViolation);
  first.Unlock();
  EXPECT_EQ(tryOther(), plat::kErrorSuccess);
  // Closing the holder gives the lock back.
  ASSERT_EQ(first.TryLock(), plat::kErrorSuccess);
  first.Close();
  // Had Close kept the mutex, this would report a lock violation as it did above.
  EXPECT_EQ(tryOther(), plat::kErrorSuccess);
  EXPECT_EQ(first.TryLock(), plat::kErrorInvalidHandle);
}

// The listing takes the present interfaces of the HID class whose paths fit
// the bound that opening applies, and reads no path past its buffer.
TEST(WinHidListing, PathsOfTheHidClassWithinTheBound) {
  qvtest::FakeSetupApi setup;
  GUID hidClass{};
  HidD_GetHidGuid(&hidClass);
  // The prefix is 8 characters, so this path is exactly as long as the bound and is kept; one more
  // letter puts it over.
  const std::wstring longest = LR"(\\?\hid#)" + std::wstring(plat::win32::kMaxInterfacePath - 8, L'a');
  setup.classes[hidClass] = {
      {plat::win32::ToWide(kTokenPath)},
      {longest},
      {longest + L"b"},
      // 1024 characters, 1025 bytes in UTF-8.
      {LR"(\\?\hid#)" + std::wstring(plat::win32::kMaxInterfacePath - 9, L'a') + L"\u00e9"},
      {LR"(\\?\hid#claims-a-huge-detail)", 0x7FFFFFFF},
      {LR"(\\?\hid#claims-less-than-a-detail)", 2},
      {LR"(\\?\hid#open-ended)", 0, true},
  };
  std::vector<std::string> paths = {"stale"};
  ASSERT_EQ(plat::EnumHidDeviceInterfaces(paths), plat::kErrorSuccess);
  // Two kinds of entry drop out: paths over the bound, counted in UTF-8 bytes and not in
  // characters, and those whose claimed detail size is absurdly large or too small. The others
  // keep their order, and the stale entry is gone.
  EXPECT_EQ(paths, (std::vector<std::string>{kTokenPath, plat::win32::ToUtf8(longest), R"(\\?\hid#open-ended)"}));
  EXPECT_EQ(setup.flags, std::vector<DWORD>{DIGCF_PRESENT | DIGCF_DEVICEINTERFACE});
  // The device list opened for the enumeration has been given back.
  EXPECT_EQ(setup.nOpenLists, 0);

  setup.listFailure = ERROR_ACCESS_DENIED;
  paths = {"stale"};
  // A failed listing passes on its error and leaves the output empty, not with its former
  // contents.
  EXPECT_EQ(plat::EnumHidDeviceInterfaces(paths), plat::kErrorAccessDenied);
  EXPECT_TRUE(paths.empty());
}

}  // namespace
