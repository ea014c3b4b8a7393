#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/KeyConvert.h"

namespace {

std::vector<uint8_t> Pattern(uint8_t bFirst, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(bFirst + i);
  return v;
}

// 'x' len X 'y' len Y, with 2-byte lengths as the card writes them.
std::vector<uint8_t> CardPubKey(const std::vector<uint8_t>& x, const std::vector<uint8_t>& y,
                                uint8_t bLenHigh = 0) {
  std::vector<uint8_t> tlv;
  for (const auto* pItem : {&x, &y}) {
    tlv.push_back(pItem == &x ? 0x78 : 0x79);
    tlv.push_back(bLenHigh);
    tlv.push_back(static_cast<uint8_t>(pItem->size()));
    for (uint8_t b : *pItem) tlv.push_back(b);
  }
  return tlv;
}

std::vector<uint8_t> Field(const std::vector<uint8_t>& coord) {
  std::vector<uint8_t> field(64 - coord.size(), 0);
  field.insert(field.end(), coord.begin(), coord.end());
  return field;
}

std::vector<uint8_t> Bytes(const uint8_t* pb, size_t n) { return {pb, pb + n}; }

TEST(KeyConvert, TLVToEccPubKeyBlobRightAligns) {
  const std::vector<uint8_t> x = Pattern(0x10, 32), y = Pattern(0x90, 32);
  ECCPUBLICKEYBLOB blob;
  std::memset(&blob, 0xEE, sizeof blob);
  const std::vector<uint8_t> tlv = CardPubKey(x, y);
  ASSERT_EQ(TLVToEccPubKeyBlob(tlv.data(), tlv.size(), &blob), QVR_OK);
  EXPECT_EQ(blob.BitLen, 256u);
  EXPECT_EQ(Bytes(blob.XCoordinate, 64), Field(x));
  EXPECT_EQ(Bytes(blob.YCoordinate, 64), Field(y));

  // Coordinates of other lengths (33 bytes with a leading zero, a short one,
  // a full 64) land right-aligned; only the length's low byte counts.
  struct {
    size_t nX, nY;
    uint8_t bLenHigh;
  } const cases[] = {{33, 32, 0}, {31, 33, 0}, {64, 64, 0}, {0, 1, 0}, {32, 32, 0x01}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nX);
    const std::vector<uint8_t> cx = Pattern(0x20, c.nX), cy = Pattern(0xA0, c.nY);
    const std::vector<uint8_t> t = CardPubKey(cx, cy, c.bLenHigh);
    std::memset(&blob, 0xEE, sizeof blob);
    ASSERT_EQ(TLVToEccPubKeyBlob(t.data(), t.size(), &blob), QVR_OK);
    EXPECT_EQ(Bytes(blob.XCoordinate, 64), Field(cx));
    EXPECT_EQ(Bytes(blob.YCoordinate, 64), Field(cy));
  }
}

TEST(KeyConvert, TLVToEccPubKeyBlobRefusesMalformedReplies) {
  const std::vector<uint8_t> good = CardPubKey(Pattern(0x10, 32), Pattern(0x90, 32));
  struct Case {
    const char* szWhat;
    std::vector<uint8_t> tlv;
    bool bXWritten;
  };
  std::vector<Case> cases = {
      {"empty", {}, false},
      {"tag only", {0x78}, false},
      {"no length low byte", {0x78, 0x00}, false},
      {"wrong x tag", good, false},
      {"X longer than its field", CardPubKey(Pattern(0, 65), Pattern(0, 32)), false},
      {"X past the end", std::vector<uint8_t>(good.begin(), good.begin() + 20), false},
      {"no y item", std::vector<uint8_t>(good.begin(), good.begin() + 35), true},
      {"y without its length", std::vector<uint8_t>(good.begin(), good.begin() + 37), true},
      {"wrong y tag", good, true},
      {"Y longer than its field", CardPubKey(Pattern(0x10, 32), Pattern(0, 65)), true},
      {"Y past the end", std::vector<uint8_t>(good.begin(), good.end() - 1), true},
      {"length 255", CardPubKey(Pattern(0x10, 32), Pattern(0, 255)), true},
  };
  cases[3].tlv[0] = 0x58;
  cases[8].tlv[35] = 0x78;
  const std::vector<uint8_t> x = Field(Pattern(0x10, 32));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    // An exact-size copy, so that any read past it shows under ASan.
    const std::vector<uint8_t> tlv = c.tlv;
    ECCPUBLICKEYBLOB blob;
    std::memset(&blob, 0xEE, sizeof blob);
    EXPECT_EQ(TLVToEccPubKeyBlob(tlv.data(), tlv.size(), &blob), QVR_KEY_FORMAT_ERROR);
    EXPECT_EQ(blob.BitLen, 256u);
    if (c.bXWritten) EXPECT_EQ(Bytes(blob.XCoordinate, 64), x);
    else EXPECT_EQ(Bytes(blob.XCoordinate, 64), std::vector<uint8_t>(64, 0xEE));
    EXPECT_EQ(Bytes(blob.YCoordinate, 64), std::vector<uint8_t>(64, 0xEE));
  }
  ECCPUBLICKEYBLOB blob;
  EXPECT_EQ(TLVToEccPubKeyBlob(nullptr, 10, &blob), QVR_INVALID_PARAM);
  EXPECT_EQ(TLVToEccPubKeyBlob(good.data(), good.size(), nullptr), QVR_INVALID_PARAM);
}

TEST(KeyConvert, EccPubKeyBlobToTLV) {
  ECCPUBLICKEYBLOB blob;
  blob.BitLen = 256;
  for (int i = 0; i < 64; ++i) {
    blob.XCoordinate[i] = static_cast<uint8_t>(i);
    blob.YCoordinate[i] = static_cast<uint8_t>(0x80 + i);
  }
  std::array<uint8_t, 70> out;
  out.fill(0xEE);
  ASSERT_EQ(EccPubKeyBlobToTLV(&blob, out.data(), 68), QVR_OK);
  const std::vector<uint8_t> x = Pattern(32, 32), y = Pattern(0xA0, 32);
  std::vector<uint8_t> expected;
  for (const auto* pItem : {&x, &y}) {
    expected.push_back(pItem == &x ? 0x78 : 0x79);
    expected.push_back(0x20);
    for (uint8_t b : *pItem) expected.push_back(b);
  }
  EXPECT_EQ(Bytes(out.data(), 68), expected);
  EXPECT_EQ(out[68], 0xEE);

  out.fill(0xEE);
  EXPECT_EQ(EccPubKeyBlobToTLV(&blob, out.data(), 67), QVR_INVALID_PARAM);
  EXPECT_EQ(EccPubKeyBlobToTLV(&blob, out.data(), 69), QVR_INVALID_PARAM);
  EXPECT_EQ(EccPubKeyBlobToTLV(&blob, nullptr, 68), QVR_INVALID_PARAM);
  EXPECT_EQ(EccPubKeyBlobToTLV(nullptr, out.data(), 68), QVR_INVALID_PARAM);
  blob.BitLen = 512;
  EXPECT_EQ(EccPubKeyBlobToTLV(&blob, out.data(), 68), QVR_INVALID_PARAM);
  for (uint8_t b : out) ASSERT_EQ(b, 0xEE);
}

// A cipher blob with room for n cipher bytes, the way callers allocate it.
struct CipherBlobBuffer {
  explicit CipherBlobBuffer(size_t nCipher)
      : bytes(offsetof(ECCCIPHERBLOB, Cipher) + nCipher, 0xEE) {}
  ECCCIPHERBLOB* Blob() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes.data()); }
  uint32_t Size() const { return static_cast<uint32_t>(bytes.size()); }
  std::vector<uint8_t> bytes;
};

TEST(KeyConvert, CardEccCipherToBlob) {
  for (size_t n : {1u, 16u, 200u}) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> cx = Pattern(0x01, 32), cy = Pattern(0x41, 32), c = Pattern(0x81, n),
                               h = Pattern(0xC1, 32);
    std::vector<uint8_t> card = cx;
    card.insert(card.end(), cy.begin(), cy.end());
    card.insert(card.end(), c.begin(), c.end());
    card.insert(card.end(), h.begin(), h.end());

    CipherBlobBuffer out(n);
    ASSERT_EQ(CardEccCipherToBlob(256, out.Blob(), out.Size(), card.data(), card.size(), n),
              QVR_OK);
    EXPECT_EQ(Bytes(out.Blob()->XCoordinate, 64), Field(cx));
    EXPECT_EQ(Bytes(out.Blob()->YCoordinate, 64), Field(cy));
    EXPECT_EQ(Bytes(out.Blob()->HASH, 32), h);
    EXPECT_EQ(out.Blob()->CipherLen, n);
    EXPECT_EQ(Bytes(out.bytes.data() + offsetof(ECCCIPHERBLOB, Cipher), n), c);
  }
}

TEST(KeyConvert, CardEccCipherToBlobRefusals) {
  const std::vector<uint8_t> card97(97, 0x11), card116(116, 0x11);
  CipherBlobBuffer out(20);
  struct {
    const char* szWhat;
    uint32_t ulBits;
    const std::vector<uint8_t>* pCard;
    uint32_t ulCardLen;
    uint32_t ulCipherLen;
    uint32_t ulBlobSize;
  } const cases[] = {
      {"96 card bytes", 256, &card97, 96, 0, out.Size()},
      {"no card bytes", 256, &card97, 0, 0, out.Size()},
      {"bits 512", 512, &card97, 97, 1, out.Size()},
      {"cipher text longer than the card's", 256, &card97, 97, 2, out.Size()},
      {"cipher length beyond any reply", 256, &card116, 116, 0xFFFFFFF0u, out.Size()},
      {"blob without room for the cipher text", 256, &card116, 116, 20, out.Size() - 1},
      {"blob smaller than its fixed part", 256, &card97, 97, 1, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szWhat);
    EXPECT_EQ(CardEccCipherToBlob(c.ulBits, out.Blob(), c.ulBlobSize, c.pCard->data(),
                                  c.ulCardLen, c.ulCipherLen),
              QVR_INVALID_PARAM);
    for (uint8_t b : out.bytes) ASSERT_EQ(b, 0xEE);
  }
  EXPECT_EQ(CardEccCipherToBlob(256, nullptr, out.Size(), card116.data(), 116, 20),
            QVR_INVALID_PARAM);
  EXPECT_EQ(CardEccCipherToBlob(256, out.Blob(), out.Size(), nullptr, 116, 20),
            QVR_INVALID_PARAM);
  // The smallest reply the card sends: one cipher byte.
  EXPECT_EQ(CardEccCipherToBlob(256, out.Blob(), out.Size(), card97.data(), 97, 1), QVR_OK);
}

}  // namespace
