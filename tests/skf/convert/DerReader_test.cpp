/*
 * Feeds RSA private keys in DER and looser BER forms to the converter and checks the key blob, the
 * result code, or both. Expected numbers come from the same test key, and the encodings are either
 * its own DER or built by the BER helpers, so the two sides can be compared octet by octet.
 * Further tests call the parser directly for its own result codes and the shape of its tree, and
 * the repair of an outer length that claims more than is there. The parser works from a pool of
 * fixed size, which several cases fill to the last element or one beyond.
 */
#include "skf/convert/DerReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/HexBytes.h"
#include "support/RsaKeyKit.h"

namespace {

using qvtest::DerBytes;
using qvtest::HexBytes;

uint32_t Convert(const DerBytes& der, RSAPRIVATEKEYBLOB* pBlob, uint32_t* pulBits) {
  return GetRsaPriKeyFromAsn1(der.data(), static_cast<uint32_t>(der.size()), pBlob, pulBits);
}

// The field as the numbers' width leaves it: zeros, then the value.
DerBytes Field(const uint8_t* field, size_t size) { return DerBytes(field, field + size); }
// Pads on the left: 01 00 01 at size 4 becomes 00 01 00 01. The value must not be longer than
// size, or the subtraction wraps round.
DerBytes RightAligned(const DerBytes& v, size_t size) {
  DerBytes out(size - v.size(), 0x00);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

// Compares whole fields, their leading zeros included, so stray octets in front of a short number
// count as a failure too.
void ExpectBlobOf(const qvtest::SRsaNumbers& k, const RSAPRIVATEKEYBLOB& blob) {
  EXPECT_EQ(uint32_t{blob.AlgID}, SGD_RSA);
  EXPECT_EQ(uint32_t{blob.BitLen}, k.bits);
  EXPECT_EQ(Field(blob.Modulus, sizeof blob.Modulus), RightAligned(k.n, sizeof blob.Modulus));
  EXPECT_EQ(Field(blob.PublicExponent, 4), RightAligned(k.e, 4));
  EXPECT_EQ(Field(blob.PrivateExponent, sizeof blob.PrivateExponent), RightAligned(k.d, sizeof blob.PrivateExponent));
  EXPECT_EQ(Field(blob.Prime1, 128), RightAligned(k.p, 128));
  EXPECT_EQ(Field(blob.Prime2, 128), RightAligned(k.q, 128));
  EXPECT_EQ(Field(blob.Prime1Exponent, 128), RightAligned(k.dP, 128));
  EXPECT_EQ(Field(blob.Prime2Exponent, 128), RightAligned(k.dQ, 128));
  EXPECT_EQ(Field(blob.Coefficient, 128), RightAligned(k.qInv, 128));
}

TEST(DerReader, OpenSslKeysConvertRightAligned) {
  for (unsigned bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    const qvtest::SRsaNumbers k = qvtest::NumbersOf(qvtest::TestRsaKey(bits));
    const DerBytes der = qvtest::Pkcs1Der(qvtest::TestRsaKey(bits));
    // DER puts a zero in front of the modulus (129 or 257 octets).
    const DerBytes modulusHead = HexBytes(bits == 1024 ? "02 81 81 00" : "02 82 01 01 00");
    // Offset 7 is the modulus element: four octets of SEQUENCE header (30 82 and two of length)
    // and three of version (02 01 00) come before it.
    ASSERT_EQ(DerBytes(der.begin() + 7, der.begin() + 7 + static_cast<ptrdiff_t>(modulusHead.size())), modulusHead);
    RSAPRIVATEKEYBLOB blob;
    uint32_t ulBits = 0;
    ASSERT_EQ(Convert(der, &blob, &ulBits), SAR_OK);
    EXPECT_EQ(ulBits, bits);
    ExpectBlobOf(k, blob);
    // A prime of this key has 1024 / 16 = 64 octets, so the first half of the 128-octet field must
    // be zero.
    if (bits == 1024) {
      EXPECT_EQ(Field(blob.Prime1, 64), DerBytes(64, 0x00));
    }
  }
}

// Lets the case table below give a form in one line: indefinite length, leading zero octets,
// additional length octets, and encoded elements to put after the coefficient.
qvtest::SBerForm Form(bool bIndefinite, bool bLeadingZeros, unsigned extraLengthOctets, DerBytes trailing = {}) {
  qvtest::SBerForm form;
  form.bIndefinite = bIndefinite;
  form.bLeadingZeros = bLeadingZeros;
  form.extraLengthOctets = extraLengthOctets;
  form.trailing = std::move(trailing);
  return form;
}

// Forms a producer may send instead of DER give the same blob.
TEST(DerReader, BerFormsConvertLikeDer) {
  struct Case {
    const char* what;
    unsigned bits;
    qvtest::SBerForm form;
  };
  // An INTEGER and a SEQUENCE holding a NULL: three elements, one of them nested. With the key's
  // outer SEQUENCE and nine numbers that makes 13, still within the pool.
  const DerBytes trailing = HexBytes("02 01 07 30 02 05 00");
  const Case cases[] = {
      {"indefinite SEQUENCE", 2048, Form(true, true, 0)},
      {"indefinite SEQUENCE, 1024", 1024, Form(true, true, 0)},
      {"numbers without the zero octet", 1024, Form(false, false, 0)},
      {"numbers without the zero octet, 2048", 2048, Form(false, false, 0)},
      {"lengths in a longer form", 1024, Form(false, true, 2)},
      {"elements after the coefficient", 1024, Form(false, true, 0, trailing)},
      {"indefinite with elements after the coefficient", 2048, Form(true, true, 0, trailing)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const qvtest::SRsaNumbers k = qvtest::NumbersOf(qvtest::TestRsaKey(c.bits));
    RSAPRIVATEKEYBLOB blob;
    uint32_t ulBits = 0;
    // Without the zero octet a modulus with its top bit set would be negative as a strict INTEGER;
    // the conversion must still take it as the unsigned number.
    ASSERT_EQ(Convert(qvtest::RsaPrivateKeyBer(k, c.form), &blob, &ulBits), SAR_OK);
    EXPECT_EQ(ulBits, c.bits);
    ExpectBlobOf(k, blob);
  }
}

// The pool holds 15 elements: a key whose nine numbers come first still
// converts when more elements follow, one with fewer does not.
TEST(DerReader, ElementsPastThePoolAreNotNeeded) {
  const qvtest::SRsaNumbers k = qvtest::NumbersOf(qvtest::TestRsaKey(1024));
  DerBytes der = qvtest::Pkcs1Der(qvtest::TestRsaKey(1024));
  // The NULLs go behind the outer SEQUENCE, as its siblings. The key uses ten elements (the
  // SEQUENCE and nine numbers), so five NULLs fit and the sixth finds the pool full.
  for (int i = 0; i < 8; ++i) der.insert(der.end(), {0x05, 0x00});
  DerNodePool pool;
  DerNode* pRoot = nullptr;
  EXPECT_EQ(DerParse(&pool, der.data(), static_cast<uint32_t>(der.size()), &pRoot), DER_POOL_EXHAUSTED);
  // The tree built so far is handed out along with the error, which is what lets the conversion
  // below succeed.
  EXPECT_NE(pRoot, nullptr);
  RSAPRIVATEKEYBLOB blob;
  uint32_t ulBits = 0;
  ASSERT_EQ(Convert(der, &blob, &ulBits), SAR_OK);
  ExpectBlobOf(k, blob);

  // A version element that holds seven more (its tag is not looked at):
  // the key's second CRT exponent would be the 16th element.
  DerBytes contents = HexBytes("A0 0E 05 00 05 00 05 00 05 00 05 00 05 00 05 00");
  // Counting in order of parsing: the SEQUENCE, the version element and its seven children take 9
  // places, then n, e, d, p, q and dP take 10 to 15.
  for (const DerBytes* v : k.InOrder()) {
    const DerBytes item = qvtest::BerInteger(*v);
    contents.insert(contents.end(), item.begin(), item.end());
  }
  const DerBytes crowded = qvtest::BerElement(0x30, contents);
  EXPECT_EQ(DerParse(&pool, crowded.data(), static_cast<uint32_t>(crowded.size()), &pRoot), DER_POOL_EXHAUSTED);
  EXPECT_EQ(Convert(crowded, &blob, &ulBits), SAR_INDATAERR);
  // With five the coefficient is the 15th.
  contents.erase(contents.begin() + 12, contents.begin() + 16);
  // Two NULLs of two octets were removed, so the length of the version element must drop from 14
  // to 10 to match its contents.
  contents[1] = 0x0A;
  EXPECT_EQ(Convert(qvtest::BerElement(0x30, contents), &blob, &ulBits), SAR_OK);
  ExpectBlobOf(k, blob);
}

// The version and the first `count` numbers of the key, then `extra`.
DerBytes KeyOfItems(const qvtest::SRsaNumbers& k, size_t count, const DerBytes& extra = {}) {
  DerBytes contents = qvtest::BerInteger({0x00});
  for (const DerBytes* v : k.InOrder()) {
    // Tests before it decrements, so count 7 takes n to dQ and stops at the coefficient; extra
    // then stands in the coefficient's place.
    if (count-- == 0) break;
    const DerBytes item = qvtest::BerInteger(*v);
    contents.insert(contents.end(), item.begin(), item.end());
  }
  contents.insert(contents.end(), extra.begin(), extra.end());
  return qvtest::BerElement(0x30, contents);
}

// Two answers are told apart: SAR_FAIL where the input yields no element at all, and SAR_INDATAERR
// where elements were found but do not make a key of 1024 or 2048 bits.
TEST(DerReader, RefusesWhatIsNoKeyOfOurSizes) {
  const qvtest::SRsaNumbers k = qvtest::NumbersOf(qvtest::TestRsaKey(1024));
  // Changes a copy and encodes that, so one case cannot affect the numbers of the next.
  auto with = [&](auto change) {
    qvtest::SRsaNumbers m = k;
    change(m);
    return qvtest::RsaPrivateKeyBer(m);
  };
  struct Case {
    const char* what;
    DerBytes der;
    uint32_t ulExpected;
  };
  // The size cases go one octet over what a 1024-bit key allows: a prime of 65 octets where 64
  // fit, a modulus of 129 whose first octet is not zero, an exponent of 5 in a field of 4. In PKCS
  // #8 the element after the version is the algorithm, not a modulus.
  const Case cases[] = {
      {"empty", {}, SAR_FAIL},
      {"no element", HexBytes("1F"), SAR_FAIL},
      {"no modulus", HexBytes("30 03 02 01 00"), SAR_INDATAERR},
      {"1536-bit modulus", qvtest::RsaPrivateKeyBer(qvtest::NumbersOf(qvtest::TestRsaKey(1536))), SAR_INDATAERR},
      {"PKCS #8", qvtest::Pkcs8Der(qvtest::TestRsaKey(1024)), SAR_INDATAERR},
      {"coefficient missing", KeyOfItems(k, 7), SAR_INDATAERR},
      {"empty INTEGER", KeyOfItems(k, 7, HexBytes("02 00")), SAR_INDATAERR},
      {"prime wider than half the modulus", with([](qvtest::SRsaNumbers& m) { m.p.insert(m.p.begin(), 0x01); }),
       SAR_INDATAERR},
      {"modulus of 129 octets without a zero", with([](qvtest::SRsaNumbers& m) { m.n.insert(m.n.begin(), 0x01); }),
       SAR_INDATAERR},
      {"exponent of five octets", with([](qvtest::SRsaNumbers& m) { m.e = {1, 0, 0, 0, 1}; }), SAR_INDATAERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RSAPRIVATEKEYBLOB blob;
    // The filling makes the check below meaningful: zeros in Prime1 can only come from the
    // conversion clearing it. With the coefficient missing, the prime itself was well formed and
    // still must not remain.
    memset(&blob, 0xA5, sizeof blob);
    uint32_t ulBits = 0;
    EXPECT_EQ(Convert(c.der, &blob, &ulBits), c.ulExpected);
    if (c.ulExpected == SAR_INDATAERR) {
      EXPECT_EQ(Field(blob.Prime1, 128), DerBytes(128, 0x00)) << "nothing kept";
    }
  }
  RSAPRIVATEKEYBLOB blob;
  uint32_t ulBits = 0;
  // A null pointer is refused even when the length claims 100 octets.
  EXPECT_EQ(GetRsaPriKeyFromAsn1(nullptr, 100, &blob, &ulBits), SAR_FAIL);
}

TEST(DerReader, ParseAnswersItsOwnCodes) {
  struct Case {
    const char* what;
    const char* hex;
    int32_t rc;
  };
  std::string deep;
  // Sixteen SEQUENCEs opened and never closed: the pool must run out at the sixteenth before the
  // missing end is noticed.
  for (int i = 0; i < 16; ++i) deep += "30 80 ";
  // A primitive that runs over the input answers DER_PAST_END, a constructed element
  // DER_LENGTH_TOO_LONG. In the child case the inner element claims 5 octets where its parent has
  // 2 left. The length 01 00 00 00 00 is 2^32, one more than 32 bits hold. Tag octets carry seven
  // bits apiece, so 90 followed by five more octets is 16 shifted left by 35; 81 00 is tag 128 and
  // is accepted.
  const Case cases[] = {
      {"an identifier alone", "02", DER_PAST_END},
      {"contents past the end", "02 03 01 02", DER_PAST_END},
      {"long length past the end", "02 82 01", DER_PAST_END},
      {"length over 32 bits", "02 85 01 00 00 00 00 00", DER_LENGTH_TOO_LONG},
      {"child longer than its parent", "30 04 30 05 02 01 00 00", DER_LENGTH_TOO_LONG},
      {"parent longer than the input", "30 05 02 01 00", DER_LENGTH_TOO_LONG},
      {"tag number over 32 bits", "1F 90 80 80 80 80 01 00", DER_TAG_TOO_LONG},
      {"tag running to the end", "1F 81", DER_TAG_TOO_LONG},
      {"indefinite primitive", "04 80 00 00", DER_INDEFINITE_PRIMITIVE},
      {"sixteen elements", "05 00 05 00 05 00 05 00 05 00 05 00 05 00 05 00 "
                           "05 00 05 00 05 00 05 00 05 00 05 00 05 00 05 00",
       DER_POOL_EXHAUSTED},
      {"sixteen open elements", deep.c_str(), DER_POOL_EXHAUSTED},
      {"high tag", "1F 81 00 00", DER_OK},
      {"element of no contents at the end", "30 02 02 00", DER_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DerBytes in = HexBytes(c.hex);
    DerNodePool pool;
    DerNode* pRoot = nullptr;
    EXPECT_EQ(DerParse(&pool, in.data(), static_cast<uint32_t>(in.size()), &pRoot), c.rc);
  }
  DerNodePool pool;
  DerNode* pRoot = nullptr;
  const uint8_t b = 0;
  // The pointer is valid, so it is the zero length alone that is refused here.
  EXPECT_EQ(DerParse(&pool, &b, 0, &pRoot), DER_EMPTY_INPUT);
  EXPECT_EQ(pRoot, nullptr);
}

// Markers close indefinite elements and leave the tree; inside a definite
// element a marker is an element like another.
TEST(DerReader, EndOfContentsMarkersCloseTheirElement) {
  // Two indefinite SEQUENCEs, one inside the other, then a definite one of two octets whose
  // contents look like a marker.
  const DerBytes in = HexBytes("30 80 30 80 02 01 05 00 00 02 01 06 00 00 30 02 00 00");
  DerNodePool pool;
  DerNode* pRoot = nullptr;
  ASSERT_EQ(DerParse(&pool, in.data(), static_cast<uint32_t>(in.size()), &pRoot), DER_OK);
  // The length of an indefinite element is worked out while parsing: header 2, inner contents 3,
  // inner marker 2 and the second INTEGER 3 make 10. Its own marker is not counted.
  EXPECT_EQ(pRoot->ulLength, 10u);
  const DerNode* pInner = pRoot->pChild;
  ASSERT_NE(pInner, nullptr);
  EXPECT_EQ(pInner->ulLength, 3u);
  ASSERT_NE(pInner->pChild, nullptr);
  // The marker that closed the inner SEQUENCE must not appear as a sibling of the INTEGER.
  EXPECT_EQ(pInner->pChild->pNext, nullptr);
  ASSERT_NE(pInner->pNext, nullptr);
  EXPECT_EQ(pInner->pNext->pbContents[0], 0x06);
  EXPECT_EQ(pInner->pNext->pNext, nullptr);
  const DerNode* pDefinite = pRoot->pNext;
  ASSERT_NE(pDefinite, nullptr);
  ASSERT_NE(pDefinite->pChild, nullptr);
  EXPECT_EQ(pDefinite->pChild->bEndOfContents, 1u);
}

TEST(DerReader, RepairGivesTheOuterSequenceTheLengthItHas) {
  struct Case {
    const char* what;
    const char* in;
    const char* out;
  };
  // Only a length that claims too much is changed: 01 00 declares 256 where 3 octets follow, so it
  // becomes 00 03. The number of length octets stays the same, so nothing moves. A length that is
  // right or too small is kept. Where the contents begin with 04 06, those two octets become 05 00
  // as well.
  const Case cases[] = {
      {"two length octets", "30 82 01 00 02 01 00", "30 82 00 03 02 01 00"},
      {"three length octets", "30 83 01 00 00 02 01 00", "30 83 00 00 03 02 01 00"},
      {"04 06 after the length", "30 82 01 00 04 06 00", "30 82 00 03 05 00 00"},
      {"declared as it is", "30 82 00 03 02 01 00", "30 82 00 03 02 01 00"},
      {"declared less", "30 82 00 02 02 01 00", "30 82 00 02 02 01 00"},
      {"not a SEQUENCE", "31 82 01 00 02 01 00", "31 82 01 00 02 01 00"},
      {"length octets past the end", "30 83 01 00", "30 83 01 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DerBytes der = HexBytes(c.in);
    RepairDerOuterLength(der.data(), static_cast<uint32_t>(der.size()));
    EXPECT_EQ(der, HexBytes(c.out));
  }
  // A key cut short behind its coefficient only parses once repaired.
  const qvtest::SRsaNumbers k = qvtest::NumbersOf(qvtest::TestRsaKey(2048));
  DerBytes der = qvtest::RsaPrivateKeyBer(k, Form(false, true, 0, HexBytes("04 03 01 02 03")));
  // Takes off exactly the five octets of the added element. The nine numbers are whole, but the
  // outer length is still five too large.
  der.resize(der.size() - 5);
  RSAPRIVATEKEYBLOB blob;
  uint32_t ulBits = 0;
  EXPECT_EQ(Convert(der, &blob, &ulBits), SAR_INDATAERR);
  RepairDerOuterLength(der.data(), static_cast<uint32_t>(der.size()));
  ASSERT_EQ(Convert(der, &blob, &ulBits), SAR_OK);
  ExpectBlobOf(k, blob);

  // Cut in a number, a key stays refused once repaired.
  const DerBytes good = qvtest::Pkcs1Der(qvtest::TestRsaKey(2048));
  // The cuts fall in different numbers: 10 octets from the end is inside the coefficient, 300
  // inside the first CRT exponent, and keeping 200 octets ends inside the modulus. The repair
  // corrects the outer length, but the cut number still claims more than is left.
  for (size_t cut : {size_t{10}, size_t{300}, good.size() - 200}) {
    SCOPED_TRACE(cut);
    DerBytes shortened(good.begin(), good.end() - static_cast<ptrdiff_t>(cut));
    RepairDerOuterLength(shortened.data(), static_cast<uint32_t>(shortened.size()));
    EXPECT_EQ(Convert(shortened, &blob, &ulBits), SAR_INDATAERR);
  }
}

}  // namespace
