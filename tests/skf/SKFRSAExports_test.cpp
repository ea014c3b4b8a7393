// The RSA exports against a virtual token served through its HID face, with
// OpenSSL as the oracle.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "SKFCipherTest.h"
#include "skf.h"
#include "support/RsaKeyKit.h"

namespace {

using qvtest::DerBytes;

// Gives these tests a suite name of their own; the base's SetUp connects the one token they use as
// m_hDev.
class SKFRSADeviceTest : public skftest::SKFOneTokenTest {};

// Byte i is seed + 17 * i modulo 256, so seed 3 gives 00 14 25 and so on. The leading zero matters
// for the raw operations: read as a big-endian number, the input must be smaller than a modulus of
// the same length, whose top byte is not zero.
DerBytes Filled(size_t n, uint8_t seed) {
  DerBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 17 * i);
  if (n > 0) b[0] = 0x00;  // below every modulus
  return b;
}

// The length rules of the device exports, around each limit.
TEST_F(SKFRSADeviceTest, LengthRulesAtTheirLimits) {
  enum class EOp { kVerify, kPublic, kPrivate };
  struct Case {
    const char* what;
    EOp op;
    unsigned bits;
    ULONG ulDataLen;  // verify: the data; the raw operations: the input
    ULONG ulSignLen;  // verify only
    bool bQuery;      // a null output
    ULONG ulExpected;
  };
  // Verify takes at most the modulus length less the 11 bytes PKCS#1 v1.5 padding needs: 128 - 11
  // = 117 and 256 - 11 = 245. One byte more answers SAR_INVALIDHANDLEERR, while a wrong signature
  // length or key size answers SAR_INVALIDPARAMERR. The raw operations take exactly the modulus
  // length. A query still checks the key size, so it fails for 1536 and 4096 bits.
  const Case cases[] = {
      {"verify 1024, 117 bytes", EOp::kVerify, 1024, 117, 128, false, SAR_OK},
      {"verify 1024, 118 bytes", EOp::kVerify, 1024, 118, 128, false, SAR_INVALIDHANDLEERR},
      {"verify 1024, signature 127", EOp::kVerify, 1024, 20, 127, false, SAR_INVALIDPARAMERR},
      {"verify 2048, 245 bytes", EOp::kVerify, 2048, 245, 256, false, SAR_OK},
      {"verify 2048, 246 bytes", EOp::kVerify, 2048, 246, 256, false, SAR_INVALIDHANDLEERR},
      {"verify 2048, signature 255", EOp::kVerify, 2048, 20, 255, false, SAR_INVALIDPARAMERR},
      {"verify, a 1536-bit key", EOp::kVerify, 1536, 20, 192, false, SAR_INVALIDPARAMERR},
      {"public 1024, 127", EOp::kPublic, 1024, 127, 0, false, SAR_INVALIDPARAMERR},
      {"public 1024, 128", EOp::kPublic, 1024, 128, 0, false, SAR_OK},
      {"public 2048, 255", EOp::kPublic, 2048, 255, 0, false, SAR_INVALIDPARAMERR},
      {"public 2048, 256", EOp::kPublic, 2048, 256, 0, false, SAR_OK},
      {"public 2048, query", EOp::kPublic, 2048, 256, 0, true, SAR_OK},
      {"public, query with a 1536-bit key", EOp::kPublic, 1536, 192, 0, true, SAR_INVALIDPARAMERR},
      {"private 1024, 127", EOp::kPrivate, 1024, 127, 0, false, SAR_INVALIDPARAMERR},
      {"private 1024, 128", EOp::kPrivate, 1024, 128, 0, false, SAR_OK},
      {"private 2048, 255", EOp::kPrivate, 2048, 255, 0, false, SAR_INVALIDPARAMERR},
      {"private 2048, 256", EOp::kPrivate, 2048, 256, 0, false, SAR_OK},
      {"private 1024, query", EOp::kPrivate, 1024, 128, 0, true, SAR_OK},
      {"private, a 1536-bit key", EOp::kPrivate, 1536, 192, 0, false, SAR_INVALIDPARAMERR},
      {"private, query with a 4096-bit key", EOp::kPrivate, 4096, 512, 0, true, SAR_INVALIDPARAMERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The blobs of a real key of the size, or of a 1024-bit one claiming another.
    const unsigned realBits = c.bits == 2048 ? 2048 : 1024;
    // Only 1024 and 2048 need working numbers. The 1536-bit and 4096-bit cases must be refused for
    // the BitLen set below, before the numbers could matter.
    const EVP_PKEY* pkey = qvtest::TestRsaKey(realBits);
    const qvtest::SRsaNumbers k = qvtest::NumbersOf(pkey);
    RSAPUBLICKEYBLOB pub = qvtest::PublicBlobOf(k);
    RSAPRIVATEKEYBLOB priv = qvtest::PrivateBlobOf(k);
    pub.BitLen = c.bits;
    priv.BitLen = c.bits;
    DerBytes data = Filled(c.ulDataLen, 3);
    // Larger than the 512 bytes of the largest size claimed, so no case can fail for want of room.
    // Starting ulOutLen at 600 also shows at the end that the export wrote it.
    DerBytes out(600, 0);
    ULONG ulOutLen = static_cast<ULONG>(out.size());
    BYTE* pbOut = c.bQuery ? nullptr : out.data();
    ULONG ulResult = 0;
    switch (c.op) {
      case EOp::kVerify: {
        // 0x30 is the DER SEQUENCE tag that a DigestInfo starts with; the bytes after it stay
        // Filled's pattern.
        data[0] = 0x30;
        DerBytes sig = Filled(c.ulSignLen, 5);
        // Only the accepted cases need a true signature. The others are to be refused for a length
        // or key size, so filler of the stated length does.
        if (c.ulExpected == SAR_OK) sig = qvtest::RsaOp(pkey, qvtest::ERsaOp::kSign, data);
        ulResult = SKF_RSAVerify(m_hDev, &pub, data.data(), c.ulDataLen, sig.data(), c.ulSignLen);
        break;
      }
      case EOp::kPublic:
        ulResult = SKF_ExtRSAPubKeyOperation(m_hDev, &pub, data.data(), c.ulDataLen, pbOut, &ulOutLen);
        // Without padding the operation is deterministic, so the output can be compared with
        // OpenSSL's byte for byte. A query has no output to compare.
        if (ulResult == SAR_OK && !c.bQuery) {
          EXPECT_EQ(DerBytes(out.begin(), out.begin() + ulOutLen),
                    qvtest::RsaOp(pkey, qvtest::ERsaOp::kEncrypt, data, RSA_NO_PADDING));
        }
        break;
      case EOp::kPrivate:
        ulResult = SKF_ExtRSAPriKeyOperation(m_hDev, &priv, data.data(), c.ulDataLen, pbOut, &ulOutLen);
        // A decryption without padding is the bare private-key operation, the same exponentiation
        // as the export's.
        if (ulResult == SAR_OK && !c.bQuery) {
          EXPECT_EQ(DerBytes(out.begin(), out.begin() + ulOutLen),
                    qvtest::RsaOp(pkey, qvtest::ERsaOp::kDecrypt, data, RSA_NO_PADDING));
        }
        break;
    }
    EXPECT_EQ(ulResult, c.ulExpected);
    // Holds for queries as well: they must report the modulus length, 128 bytes for 1024 bits and
    // 256 for 2048.
    if (ulResult == SAR_OK && c.op != EOp::kVerify) {
      EXPECT_EQ(ulOutLen, c.bits / 8);
    }
  }
}

// The untouched data must verify first; otherwise the two refusals after it could come from a bad
// key or signature and would prove nothing about the data.
TEST_F(SKFRSADeviceTest, VerifyAnswersAMismatchAsWrongData) {
  const EVP_PKEY* pkey = qvtest::TestRsaKey(2048);
  RSAPUBLICKEYBLOB pub = qvtest::PublicBlobOf(qvtest::NumbersOf(pkey));
  DerBytes data = qvtest::Sha256DigestInfo(Filled(50, 1));
  const DerBytes sig = qvtest::RsaOp(pkey, qvtest::ERsaOp::kSign, data);
  ASSERT_EQ(SKF_RSAVerify(m_hDev, &pub, data.data(), static_cast<ULONG>(data.size()),
                          const_cast<BYTE*>(sig.data()), 256),
            SAR_OK);
  // The signature is still whole and the length within the limit, so only the comparison with the
  // signed data can fail.
  EXPECT_EQ(SKF_RSAVerify(m_hDev, &pub, data.data(), static_cast<ULONG>(data.size() - 1),
                          const_cast<BYTE*>(sig.data()), 256),
            SAR_INDATAERR);
  // A SHA-256 DigestInfo is 19 bytes of prefix and 32 of digest, so byte 30 lies in the digest:
  // the structure stays valid and only the hash differs.
  data[30] ^= 0x40;
  EXPECT_EQ(SKF_RSAVerify(m_hDev, &pub, data.data(), static_cast<ULONG>(data.size()),
                          const_cast<BYTE*>(sig.data()), 256),
            SAR_INDATAERR);
}

// Each refused call has one bad argument and otherwise plausible ones, so its answer belongs to
// that argument. A null device gives SAR_INVALIDHANDLEERR, a null pointer elsewhere
// SAR_INVALIDPARAMERR.
TEST_F(SKFRSADeviceTest, RefusedArgumentsAndGeneratedPairs) {
  RSAPUBLICKEYBLOB pub = qvtest::PublicBlobOf(qvtest::NumbersOf(qvtest::TestRsaKey(1024)));
  RSAPRIVATEKEYBLOB priv = qvtest::PrivateBlobOf(qvtest::NumbersOf(qvtest::TestRsaKey(1024)));
  DerBytes in = Filled(128, 1);
  DerBytes out(128);
  ULONG ulLen = 128;
  EXPECT_EQ(SKF_GenExtRSAKey(m_hDev, 1024, nullptr), SAR_INVALIDPARAMERR);
  RSAPRIVATEKEYBLOB blob;
  EXPECT_EQ(SKF_GenExtRSAKey(m_hDev, 1536, &blob), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenExtRSAKey(nullptr, 1024, &blob), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_RSAVerify(m_hDev, nullptr, in.data(), 10, in.data(), 128), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_RSAVerify(m_hDev, &pub, nullptr, 10, in.data(), 128), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_RSAVerify(m_hDev, &pub, in.data(), 10, nullptr, 128), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(m_hDev, nullptr, in.data(), 128, out.data(), &ulLen), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(m_hDev, &pub, nullptr, 128, out.data(), &ulLen), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(m_hDev, &pub, in.data(), 128, out.data(), nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ExtRSAPriKeyOperation(m_hDev, nullptr, in.data(), 128, out.data(), &ulLen), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ExtRSAPriKeyOperation(m_hDev, &priv, in.data(), 128, out.data(), nullptr), SAR_INVALIDPARAMERR);
  // One byte less than the 128 a 1024-bit key gives, the closest size that must be refused.
  ulLen = 127;
  EXPECT_EQ(SKF_ExtRSAPriKeyOperation(m_hDev, &priv, in.data(), 128, out.data(), &ulLen), SAR_BUFFER_TOO_SMALL);

  for (ULONG bits : {1024ul, 2048ul}) {
    SCOPED_TRACE(bits);
    // Clears what the round before left, so the 2048-bit checks cannot pass on parts of the
    // 1024-bit pair.
    memset(&blob, 0, sizeof blob);
    ASSERT_EQ(SKF_GenExtRSAKey(m_hDev, bits, &blob), SAR_OK);
    // OpenSSL rebuilds the key from the blob alone, so the pair is judged by the numbers a caller
    // receives. The bit count is that of the modulus itself: one with a clear top bit would show
    // as 1023 and fail.
    const qvtest::PkeyPtr pkey = qvtest::PkeyFromBlob(blob);
    ASSERT_TRUE(pkey);
    EXPECT_TRUE(qvtest::PairConsistent(pkey.get()));
    EXPECT_EQ(EVP_PKEY_get_bits(pkey.get()), static_cast<int>(bits));
  }
}

}  // namespace
