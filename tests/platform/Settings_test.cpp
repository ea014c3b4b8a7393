/*
 * Checks how stored settings become strings, integers and default PINs, and gives the random
 * source and the secure buffer a short test each. TempSettings supplies the store a test reads;
 * where a test removes or rewrites the file behind it, ReloadSettings has to follow before the
 * next read. The PIN getters return their text in a CSecureBuffer, the type the last test
 * exercises.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/Random.h"
#include "platform/SecureBuffer.h"
#include "platform/Settings.h"
#include "support/TempSettings.h"

namespace {

TEST(Settings, ReadsValuesAndFallsBackToDefaults) {
  qvtest::TempSettings settings({{"LogFolder", "/var/log/x"},
                                 {"MaxFileSize", "0xA00000"},
                                 {"MaxLogLevel", " 5 "},
                                 {"Broken", "12abc"},
                                 {"Negative", "-1"}});
  EXPECT_EQ(plat::GetSettingString("LogFolder", "d"), "/var/log/x");
  EXPECT_EQ(plat::GetSettingInt("MaxFileSize", 0), 0xA00000);
  // Blanks around a number are skipped, so " 5 " reads as 5.
  EXPECT_EQ(plat::GetSettingInt("MaxLogLevel", 2), 5);
  // Trailing characters void the whole value: "12abc" gives the default 7, not 12.
  EXPECT_EQ(plat::GetSettingInt("Broken", 7), 7);
  EXPECT_EQ(plat::GetSettingInt("Negative", 7), -1);
  EXPECT_EQ(plat::GetSettingInt("Missing", 9), 9);
  EXPECT_FALSE(plat::GetSetting("logfolder").has_value());
}

TEST(Settings, MissingFileGivesDefaults) {
  qvtest::TempSettings settings;
  std::remove(settings.Path().c_str());
  plat::ReloadSettings();
  EXPECT_EQ(plat::GetSettingInt("MaxFileNumber", 2), 2);
}

#if !defined(_WIN32)  // the settings file's own syntax; Windows reads the registry
TEST(Settings, CommentsAndLinesWithoutValueAreIgnored) {
  qvtest::TempSettings settings;
  FILE* f = std::fopen(settings.Path().c_str(), "w");
  // The valid line comes last, which shows that reading goes on past the three ignored ones.
  std::fputs("# MaxLogLevel=5\nnoequals\n=3\nIsLogFileInfo=1\n", f);
  std::fclose(f);
  plat::ReloadSettings();
  EXPECT_EQ(plat::GetSettingInt("MaxLogLevel", 2), 2);
  EXPECT_EQ(plat::GetSettingInt("IsLogFileInfo", 0), 1);
}
#endif

// The two default PINs: each setting speaks for its own PIN, a value that
// is no PIN gives the shipped one and says so.
TEST(Settings, DefaultPinsComeFromTheirSettingsOrTheShippedValues) {
  using PinGetter = plat::CSecureBuffer (*)(bool*);
  struct {
    const char* szName;
    PinGetter pfnGet;
    const char* szShipped;
    // Filled with a different PIN, so a getter that reads the wrong setting is caught.
    const char* szOther;
  } const pins[] = {
      {plat::kDefaultAdminPinSetting, &plat::GetDefaultAdminPin, "97031642", plat::kDefaultUserPinSetting},
      {plat::kDefaultUserPinSetting, &plat::GetDefaultUserPin, "40627195", plat::kDefaultAdminPinSetting},
  };
  // Lengths 4 and 16 pass while 3 and 17 are refused; blanks pass but a tab does not. An empty
  // value is refused, whereas an unset one is not.
  struct {
    const char* szValue;  // null: not set
    bool bRefused;
  } const values[] = {{nullptr, false}, {"1234", false},  {"pin with blanks!", false}, {"123", true},
                      {"12345678901234567", true}, {"12\t34", true}, {"", true}};
  for (const auto& pin : pins) {
    for (const auto& v : values) {
      SCOPED_TRACE(std::string(pin.szName) + "=" + (v.szValue != nullptr ? v.szValue : "(not set)"));
      qvtest::TempSettings settings;
      if (v.szValue != nullptr) settings.Set({{pin.szName, v.szValue}, {pin.szOther, "other-pin"}});
      // Starts as the opposite of the expected answer, so a getter that never writes the flag
      // fails.
      bool bRefused = !v.bRefused;
      const plat::CSecureBuffer got = pin.pfnGet(&bRefused);
      EXPECT_EQ(bRefused, v.bRefused);
      const char* szExpected = v.szValue != nullptr && !v.bRefused ? v.szValue : pin.szShipped;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data())), szExpected);
      // The size includes the terminating zero: "1234" gives 5.
      EXPECT_EQ(got.size(), strlen(szExpected) + 1);
    }
  }
}

TEST(Random, FillsAndDiffers) {
  std::array<uint8_t, 32> a{}, b{};
  ASSERT_TRUE(plat::RandomBytes(a.data(), a.size()));
  ASSERT_TRUE(plat::RandomBytes(b.data(), b.size()));
  // Both arrays start as zeros, so a source that reports success without writing would leave them
  // equal.
  EXPECT_NE(a, b);
}

TEST(SecureBuffer, ResizeKeepsPrefixAndClearEmpties) {
  const uint8_t bytes[] = {1, 2, 3};
  plat::CSecureBuffer buf(bytes, sizeof bytes);
  buf.Resize(5);
  ASSERT_EQ(buf.size(), 5u);
  EXPECT_EQ(buf[2], 3);
  EXPECT_EQ(buf[4], 0);
  buf.Resize(1);
  EXPECT_EQ(buf.size(), 1u);
  buf.Clear();
  EXPECT_TRUE(buf.empty());
}

}  // namespace
