// The Windows SCSI port over fake SetupAPI and kernel32 calls: which storage
// interfaces are listed and opened, the pass-through request as it reaches
// the driver, what comes back from it, and how failed calls map to errno
// values.

#include <windows.h>
#include <gtest/gtest.h>
#include <winioctl.h>
#include <ntddscsi.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ScsiPort.h"
#include "platform/win32/ScsiCalls.h"
#include "platform/win32/WinText.h"
#include "support/win32/FakeSetupApi.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An arbitrary non-null value distinct from INVALID_HANDLE_VALUE. It is compared by value in the
// fakes and goes to no real kernel call, so it needs no object behind it.
const HANDLE kFakeHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5C51));
// The class GUIDs are keys into the fake SetupAPI's class map. The same digits end the device
// paths below, as they do in real interface names.
constexpr GUID kDiskClass = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr GUID kCdromClass = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// Raw strings keep the backslashes literal. The lower-case spelling matters to the listing test,
// which opens the CD-ROM name in upper case.
const char kDisk[] = R"(\\?\usbstor#disk&ven_quorvant&prod_quorvant_key&rev_1.00#7&2a&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b})";
const char kCdrom[] = R"(\\?\usbstor#cdrom&ven_quorvant&prod_qvk640_key&rev_1.00#7&3b&0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b})";

// The driver as the port sees it, and what it was handed.
struct FakeScsiDriver {
  // Optional rather than a plain code, because ERROR_SUCCESS is itself a tested last error: an
  // empty value means the call works, a stored 0 means it fails and reports 0.
  std::optional<DWORD> openFailure;
  std::optional<DWORD> ioFailure;
  UCHAR byStatus = 0;
  UCHAR bySenseGiven = 0;  // the sense length the driver reports
  Bytes sense;             // written at the request's sense offset
  Bytes dataIn;            // written into the data buffer of a read

  // Filled before openFailure is looked at, so failed opens are counted too. A name the port turns
  // down by itself leaves no entry.
  std::vector<std::wstring> opened;
  int nClosed = 0;
  DWORD dwCode = 0;
  DWORD dwInSize = 0;
  DWORD dwOutSize = 0;
  bool bSameBuffer = false;
  // A shallow copy of the request as it arrived. DataBuffer still points at the buffer the port
  // passed on, which lets a test compare it with the caller's own pointer.
  SCSI_PASS_THROUGH_DIRECT spt{};
  int nCalls = 0;
};

// The fakes are lambdas without captures, since they must convert to plain function pointers, and
// so reach the driver's state through this global. It is valid from SetUp to TearDown.
FakeScsiDriver* g_pDriver = nullptr;

// The entries are positional: open, close, device control. The checks inside are EXPECT because
// ASSERT returns without a value and would not compile in a function that returns one.
const plat::win32::SScsiCalls kFakeCalls = {
    [](LPCWSTR szPath, DWORD dwAccess, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) -> HANDLE {
      g_pDriver->opened.emplace_back(szPath);
      EXPECT_EQ(dwAccess, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
      if (g_pDriver->openFailure) {
        SetLastError(*g_pDriver->openFailure);
        return INVALID_HANDLE_VALUE;
      }
      return kFakeHandle;
    },
    [](HANDLE h) -> BOOL {
      EXPECT_EQ(h, kFakeHandle);
      ++g_pDriver->nClosed;
      return TRUE;
    },
    [](HANDLE h, DWORD dwCode, LPVOID pIn, DWORD dwInSize, LPVOID pOut, DWORD dwOutSize, LPDWORD pdwReturned,
       LPOVERLAPPED) -> BOOL {
      FakeScsiDriver& d = *g_pDriver;
      EXPECT_EQ(h, kFakeHandle);
      ++d.nCalls;
      d.dwCode = dwCode;
      d.dwInSize = dwInSize;
      d.dwOutSize = dwOutSize;
      d.bSameBuffer = pIn == pOut;
      // Copied before anything is written back: input and output are expected to be one buffer, so
      // the status and sense length set below would otherwise overwrite the request under test.
      std::memcpy(&d.spt, pIn, sizeof d.spt);
      // A failing call has already recorded its request, but leaves the output buffer and the
      // returned size untouched.
      if (d.ioFailure) {
        SetLastError(*d.ioFailure);
        return FALSE;
      }
      auto* pSpt = static_cast<SCSI_PASS_THROUGH_DIRECT*>(pOut);
      pSpt->ScsiStatus = d.byStatus;
      // Replaces the length the port asked for with the one the driver claims, which a test may
      // set beyond the sense area (0xFF). The offset stays as requested and still places the
      // bytes.
      pSpt->SenseInfoLength = d.bySenseGiven;
      // The driver writes no more sense than the request has room for.
      const size_t nSense = std::min<size_t>(d.sense.size(), dwOutSize - pSpt->SenseInfoOffset);
      std::memcpy(static_cast<uint8_t*>(pOut) + pSpt->SenseInfoOffset, d.sense.data(), nSense);
      // Writes and requests without data leave the caller's buffer alone. For a read the smaller
      // of the two sizes counts, so the fake stays within the transfer length.
      if (pSpt->DataIn == SCSI_IOCTL_DATA_IN) {
        std::memcpy(pSpt->DataBuffer, d.dataIn.data(), std::min<size_t>(d.dataIn.size(), pSpt->DataTransferLength));
      }
      *pdwReturned = dwOutSize;
      return TRUE;
    },
};

class WinScsiPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pDriver = &m_driver;
    m_pSaved = plat::win32::SetScsiCallsForTest(&kFakeCalls);
    m_setup.classes[kDiskClass] = {
        {plat::win32::ToWide(kDisk)},
        // Storage that is not on USB is never taken.
        {LR"(\\?\scsi#disk&ven_ata&prod_system_disk#4&1&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b})"}};
    m_setup.classes[kCdromClass] = {{plat::win32::ToWide(kCdrom)}};
  }
  // The port goes first, so that whatever its destructor calls still meets the fake table and a
  // live driver. Only then are the saved table put back and the pointer cleared.
  void TearDown() override {
    m_port.reset();
    plat::win32::SetScsiCallsForTest(m_pSaved);
    g_pDriver = nullptr;
  }
  // The reference is valid until the next call or TearDown, since m_port owns the port. A failed
  // open is reported without stopping the test, as the function must return something.
  plat::IScsiPort& Opened(const char* szName = kDisk) {
    m_port = plat::CreateScsiPort();
    EXPECT_EQ(m_port->Open(szName), 0);
    return *m_port;
  }

  qvtest::FakeSetupApi m_setup;
  FakeScsiDriver m_driver;
  std::unique_ptr<plat::IScsiPort> m_port;
  const plat::win32::SScsiCalls* m_pSaved = nullptr;
};

// The errno values of failed calls.
struct SErrorCase {
  DWORD dwLastError;
  int nErrno;
};
// Used for failed opens and failed pass-through calls alike. The ERROR_SUCCESS row guards against
// a failed call without a last error being returned as 0, which would read as success.
const SErrorCase kErrorCases[] = {
    {ERROR_ACCESS_DENIED, EPERM},   {ERROR_INVALID_PARAMETER, EINVAL}, {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT}, {ERROR_GEN_FAILURE, EIO},          {ERROR_SUCCESS, EIO},
};

TEST_F(WinScsiPortTest, UsbDisksAndCdromsAreListedAndOnlyTheyAreOpened) {
  std::vector<plat::SScsiDevice> devices;
  ASSERT_EQ(plat::EnumScsiDevices(devices), 0);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].name, kDisk);
  EXPECT_EQ(devices[0].dwScsiType, plat::kScsiTypeDisk);
  EXPECT_EQ(devices[1].name, kCdrom);
  EXPECT_EQ(devices[1].dwScsiType, plat::kScsiTypeCdrom);
  EXPECT_EQ(m_setup.nOpenLists, 0);

  // A listed name opens in any case, with the type of its listing.
  std::string upper = kCdrom;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  plat::IScsiPort& port = Opened(upper.c_str());
  EXPECT_EQ(port.GetScsiType(), plat::kScsiTypeCdrom);
  ASSERT_EQ(m_driver.opened.size(), 1u);
  // The match ignores case, but the system is given the caller's spelling, not the listed one.
  EXPECT_EQ(m_driver.opened[0], plat::win32::ToWide(upper));
  port.Close();
  EXPECT_EQ(m_driver.nClosed, 1);

  // In order: an empty name, a listed disk that is not on USB, a USB-style name that is not
  // listed, an ordinary file, and a listed name with 1100 characters appended. The last would pass
  // if names were compared by prefix or cut to a fixed length.
  const std::string refused[] = {
      "",
      R"(\\?\scsi#disk&ven_ata&prod_system_disk#4&1&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b})",
      R"(\\?\usbstor#disk&ven_other&prod_key#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b})",
      R"(C:\pagefile.sys)",
      std::string(kDisk) + std::string(1100, 'x'),
  };
  auto other = plat::CreateScsiPort();
  EXPECT_EQ(other->Open(nullptr), ENOENT);
  for (const std::string& name : refused) EXPECT_EQ(other->Open(name.c_str()), ENOENT) << name;
  // Still the one open from above: the refusals came before any system call, not from a failing
  // one.
  EXPECT_EQ(m_driver.opened.size(), 1u);

  // kDisk is listed, so these opens do reach the system call. The port must stay closed after a
  // failure, which also lets the same object try again for the next row.
  for (const SErrorCase& c : kErrorCases) {
    m_driver.openFailure = c.dwLastError;
    EXPECT_EQ(other->Open(kDisk), c.nErrno) << c.dwLastError;
    EXPECT_FALSE(other->IsOpen());
  }
}

TEST_F(WinScsiPortTest, PassThroughRequestAsTheDriverGetsIt) {
  struct Case {
    plat::EScsiDirection direction;
    uint32_t ulDataLen;
    uint32_t ulTimeoutMs;
    uint8_t byCdbLen;
    UCHAR byDataIn;
    ULONG ulTimeoutS;
  };
  // The last two columns are expected values. Milliseconds round up: 1 gives 1 s, 1001 gives 2 s,
  // 0 stays 0. For 0xFFFFFFFF, adding 999 in 32 bits would wrap to 998 and give 0 s instead of
  // 4294968. A read of 0 bytes counts as having no data direction.
  const Case cases[] = {
      {plat::EScsiDirection::ToDevice, 8, 300000, 12, SCSI_IOCTL_DATA_OUT, 300},
      {plat::EScsiDirection::FromDevice, 512, 300000, 12, SCSI_IOCTL_DATA_IN, 300},
      {plat::EScsiDirection::FromDevice, 0, 1, 6, SCSI_IOCTL_DATA_UNSPECIFIED, 1},
      {plat::EScsiDirection::ToDevice, 1, 0, 16, SCSI_IOCTL_DATA_OUT, 0},
      {plat::EScsiDirection::ToDevice, 1, 1001, 1, SCSI_IOCTL_DATA_OUT, 2},
      // Rounded up to whole seconds without wrapping around.
      {plat::EScsiDirection::ToDevice, 1, 0xFFFFFFFF, 10, SCSI_IOCTL_DATA_OUT, 4294968},
  };
  plat::IScsiPort& port = Opened();
  for (const Case& c : cases) {
    Bytes cdb(c.byCdbLen);
    // Descending bytes from 0xFA make each position different, so a shifted, swapped or cut CDB
    // shows up in the comparison.
    for (size_t i = 0; i < cdb.size(); ++i) cdb[i] = static_cast<uint8_t>(0xFA - i);
    // The extra byte is a guard behind the transfer length. It also keeps data() usable in the row
    // with length 0.
    Bytes data(c.ulDataLen + 1, 0x11);
    m_driver.dataIn = Bytes(c.ulDataLen, 0x7E);
    plat::SScsiRequest request;
    request.pbCdb = cdb.data();
    request.byCdbLen = c.byCdbLen;
    request.direction = c.direction;
    request.pbData = data.data();
    request.ulDataLen = c.ulDataLen;
    request.ulTimeoutMs = c.ulTimeoutMs;
    ASSERT_EQ(port.PassThrough(request), 0) << c.ulDataLen;
    const SCSI_PASS_THROUGH_DIRECT& spt = m_driver.spt;
    EXPECT_EQ(m_driver.dwCode, static_cast<DWORD>(IOCTL_SCSI_PASS_THROUGH_DIRECT));
    EXPECT_TRUE(m_driver.bSameBuffer);
    EXPECT_EQ(m_driver.dwInSize, m_driver.dwOutSize);
    EXPECT_EQ(spt.Length, sizeof(SCSI_PASS_THROUGH_DIRECT));
    EXPECT_EQ(spt.CdbLength, c.byCdbLen);
    EXPECT_EQ(Bytes(spt.Cdb, spt.Cdb + c.byCdbLen), cdb);
    EXPECT_EQ(spt.DataIn, c.byDataIn) << c.ulDataLen;
    EXPECT_EQ(spt.DataTransferLength, c.ulDataLen);
    // The very same pointer is expected: the direct form of the request works on the caller's
    // memory without a copy in between.
    EXPECT_EQ(spt.DataBuffer, data.data());
    EXPECT_EQ(spt.TimeOutValue, c.ulTimeoutS) << c.ulTimeoutMs;
    // The sense area lies behind the request, within the buffer handed over.
    EXPECT_EQ(spt.SenseInfoLength, plat::kScsiSenseSize);
    EXPECT_GE(spt.SenseInfoOffset, sizeof(SCSI_PASS_THROUGH_DIRECT));
    EXPECT_LE(spt.SenseInfoOffset + plat::kScsiSenseSize, m_driver.dwInSize);
    // Data read lands in the caller's buffer, never past its length.
    const Bytes expected = c.byDataIn == SCSI_IOCTL_DATA_IN ? Bytes(c.ulDataLen, 0x7E) : Bytes(c.ulDataLen, 0x11);
    EXPECT_EQ(Bytes(data.begin(), data.end() - 1), expected);
    EXPECT_EQ(data.back(), 0x11);
  }

  // Commands the request cannot carry reach no call.
  m_driver.nCalls = 0;
  // SCSI_PASS_THROUGH_DIRECT holds 16 CDB bytes, so 17 is the first length that does not fit. The
  // array really has 17 bytes, which keeps the length honest.
  const Bytes cdb(17, 0xFA);
  plat::SScsiRequest request;
  for (uint8_t byLen : {0, 17}) {
    request.pbCdb = cdb.data();
    request.byCdbLen = byLen;
    EXPECT_EQ(port.PassThrough(request), EINVAL) << int{byLen};
  }
  request.pbCdb = nullptr;
  request.byCdbLen = 12;
  EXPECT_EQ(port.PassThrough(request), EINVAL);
  EXPECT_EQ(m_driver.nCalls, 0);
}

TEST_F(WinScsiPortTest, StatusAndSenseComeBackWithinTheSenseArea) {
  Bytes sense(plat::kScsiSenseSize, 0);
  // Distinct values by position, so that sense copied from a wrong offset cannot compare equal.
  for (size_t i = 0; i < sense.size(); ++i) sense[i] = static_cast<uint8_t>(0x70 + i);
  struct Case {
    const char* what;
    UCHAR byStatus;
    UCHAR bySenseGiven;
    uint8_t bySenseLen;
  };
  // The last column is the expected length. With good status the 18 reported bytes are dropped,
  // and a reported 0xFF is cut to the size of the sense area.
  const Case cases[] = {
      {"good: no sense taken", 0x00, 18, 0},
      {"check condition", 0x02, 18, 18},
      {"busy without sense", 0x08, 0, 0},
      {"a sense length beyond the area", 0x02, 0xFF, plat::kScsiSenseSize},
  };
  plat::IScsiPort& port = Opened();
  const Bytes cdb(12, 0xFA);
  for (const Case& c : cases) {
    m_driver.byStatus = c.byStatus;
    m_driver.bySenseGiven = c.bySenseGiven;
    m_driver.sense = sense;
    plat::SScsiRequest request;
    request.pbCdb = cdb.data();
    request.byCdbLen = 12;
    // A check condition or busy status is still a return of 0: the call itself worked, and the
    // device's answer is found in byStatus.
    ASSERT_EQ(port.PassThrough(request), 0) << c.what;
    EXPECT_EQ(request.byStatus, c.byStatus) << c.what;
    EXPECT_EQ(request.wHostStatus, 0) << c.what;
    EXPECT_EQ(request.wDriverStatus, 0) << c.what;
    EXPECT_EQ(request.bySenseLen, c.bySenseLen) << c.what;
    EXPECT_EQ(Bytes(request.abSense, request.abSense + c.bySenseLen), Bytes(sense.begin(), sense.begin() + c.bySenseLen))
        << c.what;
  }

  for (const SErrorCase& c : kErrorCases) {
    m_driver.ioFailure = c.dwLastError;
    plat::SScsiRequest request;
    request.pbCdb = cdb.data();
    request.byCdbLen = 12;
    EXPECT_EQ(port.PassThrough(request), c.nErrno) << c.dwLastError;
  }
  // The last error row left ioFailure set, which would give EIO if the driver were reached. EBADF
  // therefore shows that the closed port answered by itself.
  port.Close();
  plat::SScsiRequest request;
  request.pbCdb = cdb.data();
  request.byCdbLen = 12;
  EXPECT_EQ(port.PassThrough(request), EBADF);
}

}  // namespace
