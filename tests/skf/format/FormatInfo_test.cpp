/*
 * Checks how a token's format record is read, judged and written back, on byte arrays in memory
 * and without a card. Small records with chosen marker and flag bytes go through the three
 * predicates, and a hand-built file goes through ReadFormatInfo into the accessors. The last test
 * runs the other way, from a filled structure to the card image, and holds the file offsets fixed
 * byte by byte.
 */
#include "skf/format/FormatInfo.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

FormatInfo Record(uint8_t b0, uint8_t b1, uint8_t b2) {
  FormatInfo info{};
  info.FormatMarker = b0;
  info.SecondMarker = b1;
  info.ApiFlags = b2;
  return info;
}

TEST(FormatInfo, FormattedAndUsableByMarkersAndFlags) {
  struct Case {
    uint8_t b0, b1, b2;
    bool formatted, gm, common;
  };
  // By these rows a record is formatted when the first marker is 1 or the second is 0. GM support
  // follows bit 0x04 whatever the markers say, while a common application needs bit 0x01 and a
  // formatted record.
  const Case cases[] = {
      {0, 0, 0x07, true, true, true},      // second marker 0 counts as formatted
      {0, 1, 0x07, false, true, false},    // neither marker says formatted
      {1, 0, 0x07, true, true, true},
      {1, 1, 0x04, true, true, false},     // GM only: no common application
      {1, 0xFF, 0x01, true, false, true},  // PKCS #11 only: not usable through SKF
      {2, 0, 0x05, true, true, true},
      {2, 1, 0x05, false, true, false},
      {0xFF, 0xFF, 0xFB, false, false, false},
  };
  for (const Case& c : cases) {
    const FormatInfo info = Record(c.b0, c.b1, c.b2);
    EXPECT_EQ(IsFormatted(info), c.formatted) << int(c.b0) << "," << int(c.b1);
    EXPECT_EQ(IsGMSupported(info), c.gm) << std::hex << int(c.b2);
    EXPECT_EQ(HasCommonApplication(info), c.common) << int(c.b0) << "," << int(c.b1) << ","
                                                    << int(c.b2);
  }
}

TEST(FormatInfo, ReadsTheCardFileLittleEndian) {
  std::array<uint8_t, FORMAT_INFO_FILE_SIZE> file{};
  file[0] = 1;
  file[2] = API_TYPE_GM | API_TYPE_PKCS11;
  file[3] = COMMON_MODEL_CONFIG;
  std::memcpy(&file[8], "COMMON", 7);
  std::memcpy(&file[84], "LABEL", 6);
  file[148] = 0xE0;  // 10208
  file[149] = 0x27;

  FormatInfo info{};
  ASSERT_EQ(ReadFormatInfo(file, info), QVR_OK);
  EXPECT_TRUE(IsFormatted(info));
  EXPECT_EQ(info.CommonAppModel, COMMON_MODEL_CONFIG);
  EXPECT_STREQ(info.CommonAppName, "COMMON");
  EXPECT_STREQ(info.Label, "LABEL");
  EXPECT_EQ(GetAppDFSize(info), 10208u);
}

TEST(FormatInfo, ShortInputIsRefusedAndChangesNothing) {
  // One byte short, and filled with 01 so that even a partial copy would turn the marker from 0
  // into 1.
  const std::vector<uint8_t> shortRecord(FORMAT_INFO_SIZE - 1, 0x01);
  FormatInfo info = Record(0, 1, 0);
  EXPECT_EQ(ReadFormatInfo(shortRecord, info), QVR_DATA_LEN_RANGE);
  EXPECT_EQ(info.FormatMarker, 0);
  EXPECT_EQ(ReadFormatInfo({}, info), QVR_DATA_LEN_RANGE);
}

TEST(FormatInfo, CardImageDropsTheMFKeyAndTheTail) {
  FormatInfo tmpl;
  std::memset(&tmpl, 0xA5, sizeof(tmpl));
  tmpl.MFKeyLen = 16;
  tmpl.AppDFSize = 10208;

  std::array<uint8_t, FORMAT_INFO_FILE_SIZE> image;
  // The fill of CC makes a byte that MakeFormatCardImage fails to write stand out, as the dropped
  // ranges must be zeroed and not just skipped.
  image.fill(0xCC);
  MakeFormatCardImage(tmpl, image);

  const auto* src = reinterpret_cast<const uint8_t*>(&tmpl);
  for (size_t i = 0; i < image.size(); ++i) {
    const bool copied = i < 44 || (i >= 84 && i < 152);
    EXPECT_EQ(image[i], copied ? src[i] : 0) << "offset " << i;
  }
  EXPECT_EQ(image[148], 0xE0);
  EXPECT_EQ(image[149], 0x27);
}

}  // namespace
