// The tag-length-value key lists of the software RSA object.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "crypto/KeyList.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(KeyList, ParsesOrRefusesWholeLists) {
  struct Case {
    const char* what;
    Bytes list;
    QVRESULT rv;
    size_t items;
  };
  // An item is a tag byte, a two-byte length with the high byte first, and the value: 6E 00 02 01
  // 02 is tag 0x6E with two value bytes. A list that breaks off yields no items, even when its
  // first item is complete. In the last case header and value need 3 + 65535 = 65538 bytes, which
  // would wrap to 2 in 16-bit arithmetic and seem to fit.
  const Case cases[] = {
      {"one item", {0x6E, 0x00, 0x01, 0xAA}, QVR_OK, 1},
      {"an empty value", {0x65, 0x00, 0x00}, QVR_OK, 1},
      {"three items", {0x6E, 0x00, 0x02, 0x01, 0x02, 0x65, 0x00, 0x00, 0x70, 0x00, 0x01, 0x03}, QVR_OK, 3},
      {"a 2-byte trailing header", {0x6E, 0x00, 0x01, 0xAA, 0x65, 0x00}, QVR_INVALID_PARAM, 0},
      {"a 1-byte trailing header", {0x6E, 0x00, 0x01, 0xAA, 0x65}, QVR_INVALID_PARAM, 0},
      {"a length past the end", {0x6E, 0x00, 0x05, 0xAA, 0xBB}, QVR_INVALID_PARAM, 0},
      {"a length of 65535 past the end", {0x6E, 0xFF, 0xFF, 0xAA}, QVR_INVALID_PARAM, 0},
  };
  for (const Case& c : cases) {
    std::vector<KeyListItem> items(2);  // replaced, whatever it held
    EXPECT_EQ(ParseKeyList(c.list.data(), static_cast<uint32_t>(c.list.size()), items), c.rv) << c.what;
    EXPECT_EQ(items.size(), c.items) << c.what;
  }

  std::vector<KeyListItem> items;
  // Picks the three-item case by position, so the order of the table matters.
  const Bytes three = cases[2].list;
  ASSERT_EQ(ParseKeyList(three.data(), static_cast<uint32_t>(three.size()), items), QVR_OK);
  EXPECT_EQ(items[0].tag, 0x6E);
  EXPECT_EQ(items[0].length, 2);
  EXPECT_EQ(Bytes(items[0].value.data(), items[0].value.data() + 2), (Bytes{0x01, 0x02}));
  EXPECT_EQ(items[1].tag, 0x65);
  EXPECT_EQ(items[1].length, 0);
  EXPECT_EQ(items[2].value[0], 0x03);
  EXPECT_EQ(FreeKeyList(items), QVR_OK);
  EXPECT_TRUE(items.empty());
  // The first call emptied the list, and freeing an empty list is refused.
  EXPECT_EQ(FreeKeyList(items), QVR_INVALID_PARAM);

  EXPECT_EQ(ParseKeyList(nullptr, 4, items), QVR_INVALID_PARAM);
  EXPECT_EQ(ParseKeyList(three.data(), 0, items), QVR_INVALID_PARAM);
}

}  // namespace
