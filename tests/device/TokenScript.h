#pragma once
// The commands every transport must carry to a virtual token with the
// default image, opened by the factory under its listed name: its type, the
// COS version and date, the serial number, the ATR of the raw request, and
// the format record read from the MF.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include "device/Device.h"

namespace devtest {

// A device of the factory, released when it goes.
struct ReleaseDevice {
  void operator()(IDevice* p) const {
    if (p != nullptr) p->Release();
  }
};
using DevicePtr = std::unique_ptr<IDevice, ReleaseDevice>;

// The ATR of the default image.
inline constexpr const char* kDefaultAtrHex = "3B0A51564B35373330565431";

// Runs the script on dev (opened as name, of type dwType); the serial
// number read goes to *pSerial when given.
inline void RunTokenScript(IDevice& dev, const std::string& name, uint32_t dwType, std::string* pSerial = nullptr,
                           const char* szAtrHex = kDefaultAtrHex) {
  uint32_t dwGot = 0;
  EXPECT_EQ(dev.GetDevType(&dwGot), QVR_OK);
  EXPECT_EQ(dwGot, dwType);
  uint16_t wVersion = 0;
  EXPECT_EQ(dev.GetCOSVersion(&wVersion), QVR_OK);
  EXPECT_NE(wVersion, 0);
  uint8_t date[32];
  uint32_t ulLen = sizeof date;
  const uint8_t getDate[] = {0x80, 0x32, 0x00, 0x05, 0x00};
  EXPECT_EQ(dev.SendAPDU(getDate, sizeof getDate, date, &ulLen, 1), QVR_OK);
  EXPECT_GE(ulLen, 4u);
  char szSN[QV_SN_TEXT_SIZE] = {};
  ASSERT_EQ(dev.GetSN(szSN), QVR_OK);
  EXPECT_TRUE(strlen(szSN) == 16 || strlen(szSN) == 32) << szSN;
  if (pSerial != nullptr) *pSerial = szSN;
  char szATR[QV_ATR_TEXT_SIZE] = {};
  ASSERT_EQ(dev.GetATR(szATR), QVR_OK);
  EXPECT_STREQ(szATR, szAtrHex);
  // Files are reached too: the format record at the MF.
  ASSERT_EQ(dev.SelectFile(0x3F00), QVR_OK);
  uint8_t record[168] = {};
  uint32_t ulRecordLen = sizeof record;
  ASSERT_EQ(dev.ReadFile(0x0001, 0, record, &ulRecordLen, QV_FILE_MODE_PLAIN), QVR_OK);
  EXPECT_EQ(ulRecordLen, sizeof record);
  char szName[QV_DEV_NAME_SIZE] = {};
  EXPECT_EQ(dev.GetDevName(szName), QVR_OK);
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(szName, upper);
}

}  // namespace devtest
