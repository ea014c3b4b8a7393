// The placeholder-file transport on Windows, against a token of the Linux
// side: the drive whose letter QV_TEST_SD_DRIVE gives is vtoken-server's
// drive face, which the run's Wine prefix maps as a removable drive
// (scripts/vtoken-drive.sh, scripts/wine-run.sh --setup ... --drive). The
// drive is found, opened and driven through the Win32 drive code as on a
// Windows machine.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "device/TokenScript.h"
#include "device/Device.h"
#include "device/transport/DevSD.h"

namespace {

using Names = std::vector<std::string>;

using devtest::DevicePtr;

// "V:\" for the letter V; "" when none is given.
std::string DriveUnderTest() {
  const char* sz = std::getenv("QV_TEST_SD_DRIVE");
  if (sz == nullptr || std::strlen(sz) != 1) return {};
  return std::string(sz) + ":\\";
}

TEST(DevSDOnWineDrive, TheRemovableDriveIsListedOpenedAndRunsTheTokenScript) {
  const std::string drive = DriveUnderTest();
  ASSERT_FALSE(drive.empty()) << "QV_TEST_SD_DRIVE names no drive";
  char list[QV_MAX_DEV_SUM][QV_DEV_NAME_SIZE];
  uint32_t ulCount = 0;
  // Only the token's drive: C: and Z: are fixed drives.
  ASSERT_EQ(IDevice::EnumDevice(QV_DEV_TYPE_SD, &list[0][0], &ulCount), QVR_OK);
  ASSERT_EQ(Names(&list[0], &list[0] + ulCount), Names{drive});
  IDevice* p = nullptr;
  ASSERT_EQ(IDevice::CreateIDevice(drive.c_str(), 0, 0, &p), QVR_OK);
  DevicePtr dev(p);
  devtest::RunTokenScript(*dev, drive, QV_DEV_TYPE_SD);
  // Two challenges: full length, and not the same bytes.
  uint8_t first[8] = {}, second[8] = {};
  ASSERT_EQ(dev->GetChallenge(first, sizeof first), QVR_OK);
  ASSERT_EQ(dev->GetChallenge(second, sizeof second), QVR_OK);
  EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
  EXPECT_EQ(dev->Uninit(), QVR_OK);
}

// Drive names the Win32 code takes only from a drive letter's root.
TEST(DevSDOnWineDrive, ANameThatIsNoDriveRootIsRefused) {
  uint32_t ulCount = 0;
  IDevice::EnumDevice(QV_DEV_TYPE_SD, nullptr, &ulCount);  // the first listing lets devices open
  const std::string drive = DriveUnderTest();
  ASSERT_FALSE(drive.empty());
  const struct {
    std::string name;
    QVRESULT expected;
  } cases[] = {
      {drive.substr(0, 2), QVR_INVALID_PARAM},                // "V:", the current folder of V:
      {"PlaceHolder", QVR_INVALID_PARAM},                     // relative
      {"/" + drive, QVR_INVALID_PARAM},                       // a Linux-style path
      {"\\\\localhost\\share\\", QVR_INVALID_PARAM},          // UNC
      {"Q:\\", QVR_FILE_NOT_FOUND},                           // no such drive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckPHFileAndLoadCommOffset(c.name.c_str(), nullptr, nullptr, nullptr), c.expected) << c.name;
  }
  uint32_t dwOffset = 0;
  EXPECT_EQ(CheckPHFileAndLoadCommOffset(drive.c_str(), &dwOffset, nullptr, nullptr), QVR_OK);
  EXPECT_EQ(dwOffset % 512, 0u);
}

}  // namespace
