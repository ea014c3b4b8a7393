/*
 * Pins down two conversions: internal result codes into SAR codes, and operation rights into card
 * access bytes. One table of expected pairs drives both a row-by-row check and a sweep of the
 * codes around it, so a specific answer added to the converter inside the swept range needs a row
 * here, or the sweep fails. Card status words are swept in full against a rule restated in the
 * test. The tests share no mutable state and can run in any order.
 */
#include "skf/convert/ResultConvert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

namespace {

struct Row {
  uint32_t in;
  uint32_t out;
};

// Every exact-match row, written as plain numbers so that a wrong constant
// name on either side cannot hide a wrong value.
constexpr Row kTable[] = {
    {0x00000000, 0x00000000}, {0x0A00002D, 0x0A00002D}, {0x0A00002E, 0x0A00002E},
    {0xE2000002, 0x0A000001}, {0xE2000004, 0x0A000005}, {0xE2000005, 0x0A000006},
    {0xE2000006, 0x0A00000E}, {0xE2000007, 0x0A000020}, {0xE2000008, 0x0A000003},
    {0xE2000009, 0x0A000003}, {0xE200000A, 0x0A000006}, {0xE200000B, 0x0A000006},
    {0xE200000D, 0x0A00000C}, {0xE2000014, 0x0A000001}, {0xE2000015, 0x0A000001},
    {0xE200001A, 0x0A000001}, {0xE2000030, 0x0A000024}, {0xE2000031, 0x0A000025},
    {0xE2000032, 0x0A000027}, {0xE2000033, 0x0A00002A}, {0xE2000100, 0x0A000001},
    {0xE2000101, 0x0A000023}, {0xE2000102, 0x0A000001}, {0xE2000103, 0x0A00000F},
    {0xE2000105, 0x0A000001}, {0xE2000106, 0x0A000001}, {0xE2000107, 0x0A000003},
    {0xE2000108, 0x0A00000C}, {0xE2000200, 0x0A00002F}, {0xE2000201, 0x0A000031},
    {0xE2000202, 0x0A000004}, {0xE2000203, 0x0A000004}, {0xE2000204, 0x0A000030},
    {0xE2000300, 0x0A000021}, {0xE2000301, 0x0A000003}, {0xE2000302, 0x0A00001B},
    {0xE2000303, 0x0A00002F}, {0xE2000304, 0x0A00001B}, {0xE2000305, 0x0A00000D},
    {0xE2000306, 0x0A000001}, {0xE2000307, 0x0A00000C}, {0xE2000308, 0x0A000005},
    {0xE2000309, 0x0A000010}, {0xE200030A, 0x0A000011}, {0xE200030B, 0x0A000010},
    {0xE200030C, 0x0A000011}, {0xE200030F, 0x0A000001}, {0xE2000310, 0x0A000001},
    {0xE2000311, 0x0A000025}, {0xE2000312, 0x0A000030}, {0xE2000313, 0x0A000015},
    {0xE2000314, 0x0A000016}, {0xE2000400, 0x0A000032}, {0xE2000401, 0x0A00002F},
    {0xE2000402, 0x0A000031}, {0xE2000403, 0x0A000006}, {0xE2000500, 0x0A00002F},
    {0xE2000501, 0x0A00001C}, {0xE2000502, 0x0A000001},
};

constexpr uint32_t kUnknown = 0x0A000002;

TEST(ConvertResultToSAR, EveryTableRow) {
  for (const Row& row : kTable) {
    EXPECT_EQ(ConvertResultToSAR(row.in), row.out) << std::hex << "input 0x" << row.in;
  }
}

TEST(ConvertResultToSAR, InternalCodesOutsideTheTableAreUnknown) {
  std::map<uint32_t, uint32_t> rows;
  for (const Row& row : kTable) rows[row.in] = row.out;
  // Sweeps 4096 codes and skips those with a row; the map is used for its keys, the expected value
  // here being the same for every code left.
  for (uint32_t code = 0xE2000000; code <= 0xE2000FFF; ++code) {
    if (rows.count(code) != 0) continue;
    ASSERT_EQ(ConvertResultToSAR(code), kUnknown) << std::hex << "input 0x" << code;
  }
  // Named codes the table leaves out on purpose, among them device-layer
  // failures that a caller might expect to see as something more specific.
  for (uint32_t code : {QVR_EXCEPTION, QVR_ALREADY_INITIALIZED, QVR_DEVICE_MUTEX_FAILED,
                        QVR_BUFFER_ALLOC_FAILED, QVR_WAIT_CANCELLED, QVR_NOT_IN_CACHE,
                        QVR_SHAREMEM_NOT_READY, QVR_SCSI_WRITE_ERROR, QVR_SCSI_READ_ERROR}) {
    // Uses the header's names, so these codes stay checked even if a constant's value moves out of
    // the swept range.
    EXPECT_EQ(ConvertResultToSAR(code), kUnknown) << std::hex << "input 0x" << code;
  }
}

TEST(ConvertResultToSAR, EveryCardStatusWord) {
  const std::map<uint32_t, uint32_t> special = {
      {0x6300, 0x0A000025}, {0x6982, 0x0A00002D}, {0x6983, 0x0A000025},
      {0x6985, 0x0A000026}, {0x6A84, 0x0A000030},
  };
  // The counter is wider than 16 bits on purpose: a uint16_t would wrap from FFFF to 0 and the
  // loop would not end.
  for (uint32_t sw = 0; sw <= 0xFFFF; ++sw) {
    uint32_t expected = kUnknown;
    // Clearing the low digit matches all sixteen words at once: 63C5 becomes 63C0 and matches,
    // while 6300 stays 6300 and falls to the map.
    if ((sw & 0xFFF0) == 0x63C0) {
      expected = 0x0A000024;
    } else if (auto it = special.find(sw); it != special.end()) {
      expected = it->second;
    }
    ASSERT_EQ(ConvertResultToSAR(0xC0000000 | sw), expected) << std::hex << "SW " << sw;
  }
}

TEST(ConvertResultToSAR, Traps) {
  // The wrong-PIN mask covers 63C0..63CF only.
  EXPECT_EQ(ConvertResultToSAR(0xC00063C3), 0x0A000024u);
  EXPECT_EQ(ConvertResultToSAR(0xC00063CF), 0x0A000024u);
  EXPECT_EQ(ConvertResultToSAR(0xC00063D0), kUnknown);
  EXPECT_EQ(ConvertResultToSAR(0xC0006A82), kUnknown);
  // A status word counts only with the upper half exactly 0xC000.
  EXPECT_EQ(ConvertResultToSAR(0x00006982), kUnknown);
  EXPECT_EQ(ConvertResultToSAR(0xC0016982), kUnknown);
  EXPECT_EQ(ConvertResultToSAR(0xE2006982), kUnknown);
  // Only two SAR codes pass through; any other is not an internal code.
  EXPECT_EQ(ConvertResultToSAR(0x0A000006), kUnknown);
  // 0x0A000023 is the answer for 0xE2000101, yet as an input it is unknown. Converting a result
  // twice would therefore lose it.
  EXPECT_EQ(ConvertResultToSAR(0x0A000023), kUnknown);
  EXPECT_EQ(ConvertResultToSAR(0x0A00002D), 0x0A00002Du);
  EXPECT_EQ(ConvertResultToSAR(0x0A00002E), 0x0A00002Eu);
  // Neighbours of unnamed rows.
  EXPECT_EQ(ConvertResultToSAR(0xE2000103), 0x0A00000Fu);
  // Lies between two codes that do have rows, 0xE2000103 and 0xE2000105.
  EXPECT_EQ(ConvertResultToSAR(0xE2000104), kUnknown);
  EXPECT_EQ(ConvertResultToSAR(0xFFFFFFFF), kUnknown);
}

TEST(ConvertOperationRights, RightsByBit) {
  struct Case {
    uint32_t rights;
    uint32_t access;
  };
  // 00 and FF match as whole values. Otherwise bits 0 and 4 decide: both give 54, bit 0 alone 55,
  // bit 4 alone 44. So FE, with bit 4 but not bit 0, gives 44. 1FF gives 54 and not F0, which
  // shows that the rights are not cut to a byte first.
  const Case cases[] = {
      {0x00, 0x0F}, {0xFF, 0xF0}, {0x11, 0x54}, {0x01, 0x55}, {0x03, 0x55},
      {0x10, 0x44}, {0x12, 0x44}, {0xFE, 0x44}, {0xEF, 0x55}, {0x1FF, 0x54},
  };
  for (const Case& c : cases) {
    uint32_t access = 0xDEADBEEF;
    EXPECT_EQ(ConvertOperationRights(c.rights, &access), QVR_OK) << std::hex << c.rights;
    EXPECT_EQ(access, c.access) << std::hex << "rights 0x" << c.rights;
  }
}

TEST(ConvertOperationRights, RefusedRightsLeaveTheOutputAlone) {
  // Nonzero values with neither bit 0 nor bit 4 set. 0x100 would pass as 00 if the upper bits were
  // dropped.
  for (uint32_t rights : {0x02u, 0x80u, 0x0Eu, 0x100u}) {
    uint32_t access = 0xDEADBEEF;
    EXPECT_EQ(ConvertOperationRights(rights, &access), QVR_INVALID_PARAM) << std::hex << rights;
    EXPECT_EQ(access, 0xDEADBEEFu);
  }
  // The rights are valid here, so the null output alone causes the refusal.
  EXPECT_EQ(ConvertOperationRights(0x11, nullptr), QVR_INVALID_PARAM);
}

}  // namespace
