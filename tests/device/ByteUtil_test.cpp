/*
 * Tests the byte helpers: hex text in both directions, reversal, 32-bit byte swaps, tail and
 * right-aligned copies, and the building of a slot device path. Output buffers are mostly filled
 * with a marker such as 0xEE or 'x' before a call, so the tests can see which bytes were written
 * and that a refused call left them alone. Sizes are set to the exact fit and one below it,
 * because the terminator and the capacity checks are decided there. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/ByteUtil.h"
#include "support/HexBytes.h"

namespace {

using qvtest::HexBytes;

TEST(ByteUtil, BytesToHexString) {
  const uint8_t bytes[] = {0x01, 0xAB};
  char text[8];
  std::memset(text, 'x', sizeof text);
  // Two bytes need four digits and a terminator, so 5 is the smallest size accepted.
  ASSERT_EQ(BytesToHexString(bytes, 2, text, 5), QVR_OK);
  // memcmp over 5 bytes takes in the terminator, and the 'x' after it shows that the write stopped
  // there.
  EXPECT_EQ(std::memcmp(text, "01AB\0", 5), 0);
  EXPECT_EQ(text[5], 'x');

  // No bytes still means one character of output, the terminator, so a size of 1 is enough here
  // and a size of 0 is refused below.
  ASSERT_EQ(BytesToHexString(bytes, 0, text, 1), QVR_OK);
  EXPECT_STREQ(text, "");

  // No room for the terminator: refused, nothing written.
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(BytesToHexString(bytes, 2, text, 4), QVR_INVALID_PARAM);
  EXPECT_EQ(text[0], 'x');
  EXPECT_EQ(BytesToHexString(bytes, 0, text, 0), QVR_INVALID_PARAM);
  EXPECT_EQ(BytesToHexString(nullptr, 2, text, 8), QVR_INVALID_PARAM);
  EXPECT_EQ(BytesToHexString(bytes, 2, nullptr, 8), QVR_INVALID_PARAM);
}

TEST(ByteUtil, HexRoundTripOverEveryByte) {
  std::array<uint8_t, 256> bytes;
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
  std::vector<char> text(2 * bytes.size() + 1);
  ASSERT_EQ(BytesToHexString(bytes.data(), bytes.size(), text.data(), text.size()), QVR_OK);
  EXPECT_EQ(std::string(text.data(), 6), "000102");
  // Byte i has its digits at 2 * i, so the text of 0xFA starts at 500 and six characters cover FA,
  // FB and FC.
  EXPECT_EQ(std::string(text.data() + 2 * 0xFA, 6), "FAFBFC");

  std::array<uint8_t, 256> back{};
  // The length goes in as the capacity in bytes and comes back as the number of bytes decoded.
  uint32_t ulLen = back.size();
  ASSERT_EQ(HexStringToBytes(text.data(), back.data(), &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 256u);
  EXPECT_EQ(back, bytes);
}

TEST(ByteUtil, HexStringToBytesAcceptsBothCases) {
  for (const char* szHex : {"ab", "AB", "aB"}) {
    uint8_t b = 0;
    uint32_t ulLen = 1;
    ASSERT_EQ(HexStringToBytes(szHex, &b, &ulLen), QVR_OK) << szHex;
    EXPECT_EQ(b, 0xAB);
    EXPECT_EQ(ulLen, 1u);
  }
  uint32_t ulLen = 0;
  // Empty text decodes to nothing, so a null output with zero capacity is accepted. With "FF" and
  // a null output the call is refused.
  EXPECT_EQ(HexStringToBytes("", nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 0u);
}

TEST(ByteUtil, HexStringToBytesRefusals) {
  struct {
    const char* szHex;
    // Capacity passed in, counted in decoded bytes: "010203" needs 3 and is refused with 2.
    uint32_t ulCapacity;
  } const cases[] = {
      {"ABC", 4},         // odd length
      {"A", 4},           //
      {"0G", 4},          // not a hex digit
      {"12 4", 4},        //
      {"-1", 4},          //
      {"0x12", 4},        //
      {"010203", 2},      // one byte too many
      {"0102030405", 0},  // no room at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szHex);
    std::array<uint8_t, 4> out;
    out.fill(0xEE);
    uint32_t ulLen = c.ulCapacity;
    EXPECT_EQ(HexStringToBytes(c.szHex, out.data(), &ulLen), QVR_DATA_ERROR);
    // A refusal must change neither the length nor the output, even when the bad character follows
    // a good digit as in "0G".
    EXPECT_EQ(ulLen, c.ulCapacity);
    for (uint8_t b : out) ASSERT_EQ(b, 0xEE);
  }
  // A capacity that fits exactly is fine; the text need not fill it.
  std::array<uint8_t, 3> out{};
  uint32_t ulLen = 3;
  ASSERT_EQ(HexStringToBytes("0a0B0c", out.data(), &ulLen), QVR_OK);
  EXPECT_EQ(out, (std::array<uint8_t, 3>{0x0A, 0x0B, 0x0C}));
  ulLen = 3;
  ASSERT_EQ(HexStringToBytes("FF", out.data(), &ulLen), QVR_OK);
  // The capacity of 3 is replaced by the real count, 1, so the length must be set again before the
  // next call.
  EXPECT_EQ(ulLen, 1u);

  EXPECT_EQ(HexStringToBytes(nullptr, out.data(), &ulLen), QVR_INVALID_PARAM);
  EXPECT_EQ(HexStringToBytes("FF", out.data(), nullptr), QVR_INVALID_PARAM);
  ulLen = 3;
  EXPECT_EQ(HexStringToBytes("FF", nullptr, &ulLen), QVR_INVALID_PARAM);
}

TEST(ByteUtil, HexStringToBytesStopsReadingAtTheBound) {
  // A text with no terminator within reach: only capacity * 2 + 1 characters
  // may be read, which ASan checks on this exact-size buffer.
  std::vector<char> text(9, 'A');
  // Four bytes of capacity allow 8 digits, and the ninth character must then be the terminator.
  // Here it is another 'A', which is enough to refuse the text without looking further.
  uint8_t out[4];
  uint32_t ulLen = 4;
  EXPECT_EQ(HexStringToBytes(text.data(), out, &ulLen), QVR_DATA_ERROR);
}

TEST(ByteUtil, ReverseBytes) {
  // The lengths cover empty, single, even and odd input; with an odd length the middle byte stays
  // where it is.
  for (const char* szHex : {"", "01", "0102", "010203", "0102030405060708"}) {
    SCOPED_TRACE(szHex);
    const std::vector<uint8_t> src = HexBytes(szHex);
    const std::vector<uint8_t> expected(src.rbegin(), src.rend());
    std::vector<uint8_t> dst(src.size(), 0xEE);
    EXPECT_EQ(ReverseBytes(src.data(), src.size(), dst.data()), dst.data());
    EXPECT_EQ(dst, expected);
    std::vector<uint8_t> inPlace = src;
    // Source and destination are the same buffer, so a plain backward copy would read bytes it had
    // already overwritten.
    ReverseBytes(inPlace.data(), inPlace.size(), inPlace.data());
    EXPECT_EQ(inPlace, expected);
  }
}

TEST(ByteUtil, ByteSwap32ArrayOnUnalignedWords) {
  std::vector<uint8_t> buf = HexBytes("FF 01 02 03 04 A1 B2 C3 D4 FF");
  // The count is in words: 2 swaps 8 bytes. Starting one byte into the buffer puts the words off
  // their natural alignment, and the FF at each end shows that no neighbour is touched.
  ByteSwap32Array(buf.data() + 1, 2);
  EXPECT_EQ(buf, HexBytes("FF 04 03 02 01 D4 C3 B2 A1 FF"));
  ByteSwap32Array(buf.data() + 1, 0);
  EXPECT_EQ(buf, HexBytes("FF 04 03 02 01 D4 C3 B2 A1 FF"));
}

TEST(ByteUtil, CopyTail) {
  const std::vector<uint8_t> src = HexBytes("01 02 03 04 05");
  std::array<uint8_t, 5> dst;
  dst.fill(0xEE);
  // The destination length decides how much is taken from the end of the source: 2 out of 5 bytes
  // gives 04 05.
  ASSERT_EQ(CopyTail(dst.data(), 2, src.data(), 5), QVR_OK);
  EXPECT_EQ(dst, (std::array<uint8_t, 5>{0x04, 0x05, 0xEE, 0xEE, 0xEE}));
  ASSERT_EQ(CopyTail(dst.data(), 5, src.data(), 5), QVR_OK);
  EXPECT_EQ(dst, (std::array<uint8_t, 5>{0x01, 0x02, 0x03, 0x04, 0x05}));
  EXPECT_EQ(CopyTail(dst.data(), 0, nullptr, 0), QVR_OK);

  dst.fill(0xEE);
  // A tail longer than its source is refused rather than padded, unlike CopyAlignRight, which
  // fills the gap with zeros.
  EXPECT_EQ(CopyTail(dst.data(), 5, src.data(), 4), QVR_INVALID_PARAM);
  EXPECT_EQ(CopyTail(dst.data(), 1, src.data(), 0), QVR_INVALID_PARAM);
  EXPECT_EQ(CopyTail(nullptr, 1, src.data(), 5), QVR_INVALID_PARAM);
  for (uint8_t b : dst) ASSERT_EQ(b, 0xEE);
}

TEST(ByteUtil, CopyAlignRight) {
  const std::vector<uint8_t> src = HexBytes("01 02 03");
  std::array<uint8_t, 6> dst;
  dst.fill(0xEE);
  // A width of 6 and 3 source bytes leave 6 - 3 = 3 leading zeros, which must be written because
  // the buffer held 0xEE.
  ASSERT_EQ(CopyAlignRight(dst.data(), 6, src.data(), 3), QVR_OK);
  EXPECT_EQ(dst, (std::array<uint8_t, 6>{0, 0, 0, 0x01, 0x02, 0x03}));
  dst.fill(0xEE);
  ASSERT_EQ(CopyAlignRight(dst.data(), 3, src.data(), 3), QVR_OK);
  EXPECT_EQ(dst, (std::array<uint8_t, 6>{0x01, 0x02, 0x03, 0xEE, 0xEE, 0xEE}));
  dst.fill(0xEE);
  // With an empty source, null is accepted and the whole width of 4 becomes zero.
  ASSERT_EQ(CopyAlignRight(dst.data(), 4, nullptr, 0), QVR_OK);
  EXPECT_EQ(dst, (std::array<uint8_t, 6>{0, 0, 0, 0, 0xEE, 0xEE}));

  dst.fill(0xEE);
  // A source wider than the field is refused, not cut.
  EXPECT_EQ(CopyAlignRight(dst.data(), 2, src.data(), 3), QVR_INVALID_PARAM);
  EXPECT_EQ(CopyAlignRight(nullptr, 6, src.data(), 3), QVR_INVALID_PARAM);
  EXPECT_EQ(CopyAlignRight(dst.data(), 6, nullptr, 3), QVR_INVALID_PARAM);
  for (uint8_t b : dst) ASSERT_EQ(b, 0xEE);
}

TEST(ByteUtil, FormatSlotDevicePath) {
  char out[16];
  ASSERT_EQ(FormatSlotDevicePath(out, sizeof out, 3, "Cont1"), QVR_OK);
  EXPECT_STREQ(out, R"(\\@3\Cont1)");
  ASSERT_EQ(FormatSlotDevicePath(out, 11, 3, "Cont1"), QVR_OK);  // 10 characters and the zero

  // One byte short is refused, and the path left by the call before is replaced by an empty
  // string. BytesToHexString differs: it leaves its buffer as it was.
  EXPECT_EQ(FormatSlotDevicePath(out, 10, 3, "Cont1"), QVR_INVALID_PARAM);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(FormatSlotDevicePath(out, sizeof out, 12, "a-much-longer-name"), QVR_INVALID_PARAM);
  EXPECT_STREQ(out, "");
  // With a size of 0 there is no room even for the empty string.
  EXPECT_EQ(FormatSlotDevicePath(out, 0, 3, "x"), QVR_INVALID_PARAM);
  EXPECT_EQ(FormatSlotDevicePath(nullptr, 16, 3, "x"), QVR_INVALID_PARAM);
  EXPECT_EQ(FormatSlotDevicePath(out, sizeof out, 3, nullptr), QVR_INVALID_PARAM);
}

}  // namespace
