/*
 * Checks the conversions between the card's byte layouts and the ECC blob structures, and the
 * computation of an RSA private exponent from two primes. The ECC tests build card bytes or blobs
 * from ascending patterns, convert them and compare field by field, with coordinates right-aligned
 * in 64 bytes. Outputs whose contents matter are filled with 0xEE first, which tells bytes that
 * were written from bytes that a refusal had to leave alone. The RSA tests compare with stored
 * keys and then go through sizes and values that must be refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/KeyConvert.h"
#include "support/HexBytes.h"

namespace {

using qvtest::HexBytes;

// Ascending bytes that wrap at 256. Different starts keep the parts apart, so swapped or shifted
// fields do not compare equal: Pattern(0x10, 32) ends at 0x2F and Pattern(0x90, 32) at 0xAF.
std::vector<uint8_t> Pattern(uint8_t bFirst, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(bFirst + i);
  return v;
}

// 'x' len X 'y' len Y, with 2-byte lengths as the card writes them.
std::vector<uint8_t> CardPubKey(const std::vector<uint8_t>& x, const std::vector<uint8_t>& y,
                                uint8_t bLenHigh = 0) {
  // Two 32-byte coordinates give 35 bytes an item and 70 in all: X's tag at 0, its length at 1 and
  // 2, X from 3, and Y's tag at 35. The malformed cases below cut and patch at these offsets.
  std::vector<uint8_t> tlv;
  for (const auto* pItem : {&x, &y}) {
    // Compares addresses, not contents, so equal coordinates would still get different tags.
    tlv.push_back(pItem == &x ? 0x78 : 0x79);
    tlv.push_back(bLenHigh);
    tlv.push_back(static_cast<uint8_t>(pItem->size()));
    for (uint8_t b : *pItem) tlv.push_back(b);
  }
  return tlv;
}

// The blob field expected for a coordinate: zeros, then the coordinate, 64 bytes together. A
// 33-byte one gets 31 zeros. More than 64 bytes must not be passed, as the unsigned subtraction
// would wrap.
std::vector<uint8_t> Field(const std::vector<uint8_t>& coord) {
  std::vector<uint8_t> field(64 - coord.size(), 0);
  field.insert(field.end(), coord.begin(), coord.end());
  return field;
}

std::vector<uint8_t> Bytes(const uint8_t* pb, size_t n) { return {pb, pb + n}; }

TEST(KeyConvert, TLVToEccPubKeyBlobRightAligns) {
  const std::vector<uint8_t> x = Pattern(0x10, 32), y = Pattern(0x90, 32);
  ECCPUBLICKEYBLOB blob;
  // Stale bytes in the blob make sure that the converter writes the leading zeros itself.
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
    // With 0x01 here a 32-byte item announces 0x0120, or 288 bytes, yet 32 are taken. In the case
    // {0, 1} the empty X comes out as 64 zeros.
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
    // Whether X has reached the blob by the time of the refusal. The items are converted in order,
    // so a bad Y item leaves X written and Y's field untouched.
    bool bXWritten;
  };
  // The cuts follow the offsets in the good reply: 20 bytes hold 17 of X's 32, 35 end right after
  // X, and 37 include Y's tag and high length byte but not the low one.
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
  // These patches go by position, so the rows for the wrong X and Y tags must stay at 3 and 8.
  // 0x58 is an upper-case 'X', and 0x78 at offset 35 repeats X's tag where Y's belongs.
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
    // BitLen is set even when the reply is refused, so only the result code tells whether the blob
    // holds a key.
    EXPECT_EQ(blob.BitLen, 256u);
    if (c.bXWritten) EXPECT_EQ(Bytes(blob.XCoordinate, 64), x);
    else EXPECT_EQ(Bytes(blob.XCoordinate, 64), std::vector<uint8_t>(64, 0xEE));
    EXPECT_EQ(Bytes(blob.YCoordinate, 64), std::vector<uint8_t>(64, 0xEE));
  }
  ECCPUBLICKEYBLOB blob;
  // A null pointer with a length is a parameter error. The "empty" case above may also pass null,
  // as data() of an empty vector can be, but with length 0, and that has to stay a format error.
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
  // Two bytes longer than the result, so that a write past byte 68 shows and the call with 69
  // still names a real buffer.
  std::array<uint8_t, 70> out;
  out.fill(0xEE);
  ASSERT_EQ(EccPubKeyBlobToTLV(&blob, out.data(), 68), QVR_OK);
  // The low-order half of each field, bytes 32 to 63: 0x20 to 0x3F for X, and 0x80 + 32 = 0xA0 to
  // 0xBF for Y. The upper halves are dropped, although they are not zero here.
  const std::vector<uint8_t> x = Pattern(32, 32), y = Pattern(0xA0, 32);
  std::vector<uint8_t> expected;
  for (const auto* pItem : {&x, &y}) {
    expected.push_back(pItem == &x ? 0x78 : 0x79);
    // This direction writes one length byte where CardPubKey has two, hence 2 * (1 + 1 + 32) = 68
    // bytes.
    expected.push_back(0x20);
    for (uint8_t b : *pItem) expected.push_back(b);
  }
  EXPECT_EQ(Bytes(out.data(), 68), expected);
  EXPECT_EQ(out[68], 0xEE);

  out.fill(0xEE);
  EXPECT_EQ(EccPubKeyBlobToTLV(&blob, out.data(), 67), QVR_INVALID_PARAM);
  // The length has to match exactly; a larger buffer is refused as well.
  EXPECT_EQ(EccPubKeyBlobToTLV(&blob, out.data(), 69), QVR_INVALID_PARAM);
  EXPECT_EQ(EccPubKeyBlobToTLV(&blob, nullptr, 68), QVR_INVALID_PARAM);
  EXPECT_EQ(EccPubKeyBlobToTLV(nullptr, out.data(), 68), QVR_INVALID_PARAM);
  blob.BitLen = 512;
  EXPECT_EQ(EccPubKeyBlobToTLV(&blob, out.data(), 68), QVR_INVALID_PARAM);
  // The buffer was not refilled between the refusals, so this one pass covers them all.
  for (uint8_t b : out) ASSERT_EQ(b, 0xEE);
}

// A cipher blob with room for n cipher bytes, the way callers allocate it.
struct CipherBlobBuffer {
  // Sized from the offset of Cipher instead of sizeof, which leaves no slack after the last cipher
  // byte: Size() - 1 is already too small for n.
  explicit CipherBlobBuffer(size_t nCipher)
      : bytes(offsetof(ECCCIPHERBLOB, Cipher) + nCipher, 0xEE) {}
  ECCCIPHERBLOB* Blob() { return reinterpret_cast<ECCCIPHERBLOB*>(bytes.data()); }
  uint32_t Size() const { return static_cast<uint32_t>(bytes.size()); }
  // Owns the storage that Blob() points into, so it must not be resized while such a pointer is in
  // use.
  std::vector<uint8_t> bytes;
};

TEST(KeyConvert, CardEccCipherToBlob) {
  for (size_t n : {1u, 16u, 200u}) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> cx = Pattern(0x01, 32), cy = Pattern(0x41, 32), c = Pattern(0x81, n),
                               h = Pattern(0xC1, 32);
    // The card's order is X, Y, cipher text, hash, so the hash's place depends on n. For n = 16
    // the reply has 112 bytes, with the cipher text at 64 and the hash at 80.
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
  // 97 bytes are 32 + 32 + 1 + 32, a reply with one cipher byte. 116 bytes carry 20, exactly what
  // the blob has room for, so each case below breaks one condition at a time.
  const std::vector<uint8_t> card97(97, 0x11), card116(116, 0x11);
  CipherBlobBuffer out(20);
  struct {
    const char* szWhat;
    uint32_t ulBits;
    const std::vector<uint8_t>* pCard;
    uint32_t ulCardLen;
    // Adding 96 to 0xFFFFFFF0 wraps to 80 in 32 bits, which is less than 116. A check that summed
    // the lengths that way would let this case through.
    uint32_t ulCipherLen;
    // A size of 100 cannot even hold the two 64-byte coordinates.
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

// Keys made once with an independent tool; d = e^-1 mod (p - 1)(q - 1).
struct RsaFixture {
  // The numbers are big-endian hex at full width: ulBits / 16 bytes for each prime and ulBits / 8
  // for d, so 64 and 128 bytes for the 1024-bit key.
  uint32_t ulBits;
  const char* szP;
  const char* szQ;
  const char* szD;
};

const RsaFixture kKeys[] = {
    {1024,
     "E36005F15A77EDC8CFD8E0E05ED7BFC4E4F0643255C402BC4BF36BCBA2E62FE3"
     "EED9520BD42D3C19F122A22BC89E761C5F9B3E2C5CAF1F356EEADD7EA256D745",
     "E2C7FF4C4808EA216B5B1CEC9B49AACBF62F654A1E3329547EFF54B11A65F646"
     "391398120366B18C5E9DBA7B396E16FFF3F707DE1219DAEFE183F9D6EED1086B",
     "571C39EA5E37A926E61C24355CCAB43991E27A0DE61F73C380F9FDC0B92B80DE"
     "FC36CEFD6FE9BD05EC0EBEE8A440A956AED45F5FCBDA35844B11C402A01167A5"
     "C14F996814BEDC1FD3AED4341D48C3939D715BABDA09A9729E45F77AA82F44C6"
     "89A699F970B2E7A4B6EA41A5302F4965BA7BB84F9C6AD06228A9854763787A99"},
    {2048,
     "FD18876F5646E4641DE3A56643C97FF16CF866FB4E7E88201E268A461FBFC5E3"
     "10790F7871E2FC8E8D595624720712DB71316453F38053DAD898210CBBECFBD5"
     "8F37F7C1CD0D1D40352701FA6EA540AF8D9CA61454243594B11EC34C4DE61E60"
     "CD2B676E120B350281432F9E8C63316163A75E782ACC14121D0795462DB174FD",
     "D27DA4715C639791228951227BCBE0AF8819A96A599D8F7A899221AE2DE15905"
     "7F563008B935BF2A0B77458B3044FFABF2C47E63CC147D37184F6C2620C61AB8"
     "800EAF5E77FBD428A9C23C0B3D280160808640B33796530396E422DBAA1DDBAA"
     "18E4ECF7E8F27A42E774505B313D0D802C1267DB91F6E156E10A4D7E35B96505",
     "5724F06C9153D47A5CF969217A22CB535301DFD191C87869515D6140E1CF3216"
     "FC9BFC73BFECD3AE08D2EA174FC44F1C3A9120940ECEE629C987EEACE45F7162"
     "F2B35B3D7AB6CF5CCBB6BBBAB1C96C4F3E4C10964BC46A4F96FBE7F4F15AEA10"
     "E021BE1EF88685310710890CE2A28936E3DD1BB9D02DA4BE01DBFC1304FB3038"
     "C588537765A9881BFCF876C8B60643F4FEE1FD3F04B33EF446FF6D851A745AD2"
     "DA413F7580AD5D4D1664A1DA288BD1D5C2FBEA73711A1F99FD7D5B2A638812A6"
     "7C38F09F120483C27E5EFFA3009F9931964902073CA192E9385C33C14CADE1E7"
     "729454D6A0C9C01BC1CDE0D19367C355E849D3DE58B411AE3BAD86F552D94CC1"},
};

// Four big-endian bytes, 0x00010001. The exponent is passed without a length, so the leading zero
// byte has to be there.
const std::vector<uint8_t> kE65537 = HexBytes("00010001");

TEST(RsaExponent, KnownKeys) {
  for (const RsaFixture& k : kKeys) {
    SCOPED_TRACE(k.ulBits);
    const std::vector<uint8_t> p = HexBytes(k.szP), q = HexBytes(k.szQ), d = HexBytes(k.szD);
    // Only the bit count tells the function how long its inputs are, so a prime of another length
    // in the table would be misread.
    ASSERT_EQ(p.size(), k.ulBits / 16);
    std::vector<uint8_t> out(k.ulBits / 8, 0xEE);
    ASSERT_EQ(ComputeRSAPrivateExponent(out.data(), p.data(), q.data(), kE65537.data(), k.ulBits),
              QVR_OK);
    EXPECT_EQ(out, d);
    // p and q swapped give the same d.
    std::fill(out.begin(), out.end(), 0xEE);
    // The primes enter d only through (p - 1)(q - 1), which does not depend on their order. The
    // refill keeps the first result from passing for the second.
    ASSERT_EQ(ComputeRSAPrivateExponent(out.data(), q.data(), p.data(), kE65537.data(), k.ulBits),
              QVR_OK);
    EXPECT_EQ(out, d);
  }
}

TEST(RsaExponent, Refusals) {
  // Has to be the 1024-bit key, since the stand-alone primes below are 64 bytes long.
  const RsaFixture& k = kKeys[0];
  const std::vector<uint8_t> p = HexBytes(k.szP), q = HexBytes(k.szQ);
  // With q = 1 the product (p - 1)(q - 1) is 0 and leaves no modulus to invert e by; with p = 0, p
  // - 1 would fall below zero.
  const std::vector<uint8_t> zero(64, 0), one = [] {
    std::vector<uint8_t> v(64, 0);
    v.back() = 1;
    return v;
  }();
  struct {
    const char* szWhat;
    const std::vector<uint8_t>* pP;
    const std::vector<uint8_t>* pQ;
    std::vector<uint8_t> e;
    // The primes have 64 bytes whatever this says. A bad size must be refused before they are
    // read, as 4096 bits would mean 256 bytes each.
    uint32_t ulBits;
    // An unsupported size is a parameter error, while a key without a usable d is a data error.
    // For odd primes (p - 1)(q - 1) is even, so an even e such as 65536 shares the factor 2 and
    // has no inverse.
    QVRESULT rv;
  } const cases[] = {
      {"1536 bits", &p, &q, kE65537, 1536, QVR_INVALID_PARAM},
      {"512 bits", &p, &q, kE65537, 512, QVR_INVALID_PARAM},
      {"4096 bits", &p, &q, kE65537, 4096, QVR_INVALID_PARAM},
      // q - 1 is a multiple of 3.
      {"e = 3 shares a factor", &p, &q, HexBytes("00000003"), 1024, QVR_DATA_ERROR},
      {"even e", &p, &q, HexBytes("00010000"), 1024, QVR_DATA_ERROR},
      {"e = 0", &p, &q, HexBytes("00000000"), 1024, QVR_DATA_ERROR},
      {"p = 0", &zero, &q, kE65537, 1024, QVR_DATA_ERROR},
      {"q = 1", &p, &one, kE65537, 1024, QVR_DATA_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szWhat);
    // Twice the 128 bytes that a 1024-bit d takes, so a write beyond them would show too.
    std::vector<uint8_t> out(256, 0xEE);
    EXPECT_EQ(ComputeRSAPrivateExponent(out.data(), c.pP->data(), c.pQ->data(), c.e.data(),
                                        c.ulBits),
              c.rv);
    EXPECT_EQ(out, std::vector<uint8_t>(256, 0xEE));
  }
  std::vector<uint8_t> out(128);
  EXPECT_EQ(ComputeRSAPrivateExponent(nullptr, p.data(), q.data(), kE65537.data(), 1024),
            QVR_INVALID_PARAM);
  EXPECT_EQ(ComputeRSAPrivateExponent(out.data(), nullptr, q.data(), kE65537.data(), 1024),
            QVR_INVALID_PARAM);
  EXPECT_EQ(ComputeRSAPrivateExponent(out.data(), p.data(), q.data(), nullptr, 1024),
            QVR_INVALID_PARAM);
}

}  // namespace
