// The device object's operations with RSA keys the caller gives, over a
// virtual token of this process, with OpenSSL as the oracle.

#include <gtest/gtest.h>

#include <cstring>

#include "skf/SKeyTestDevice.h"
#include "skf/objects/SKeyDevice.h"
#include "support/RsaKeyKit.h"

namespace {

using qvtest::DerBytes;
using skftest::CommandsSent;

// Checks the device object's RSA calls that take the key from the caller, at 1024 and 2048 bits,
// with OpenSSL computing the expected values from the same key numbers. Pattern makes repeatable
// data and Block turns it into input for a raw operation. The tests generate pairs, verify
// signatures, and run a block through the public and then the private operation to get it back.
// Refusals and length queries are checked against the card's trace, cleared just before, which
// must stay empty.
class SKeyDeviceKeysTest : public skftest::SKeyObjectTest {};

DerBytes Pattern(size_t n, uint8_t seed) {
  DerBytes b(n);
  // The cast keeps the low 8 bits. Seed 3 gives 3, 34, 65 and so on, and since 31 is odd the bytes
  // do not repeat before 256 of them.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 31 * i);
  return b;
}

// A block below every modulus of that size: a zero first byte.
DerBytes Block(size_t k, uint8_t seed) {
  DerBytes b = Pattern(k, seed);
  // A raw RSA operation needs an input smaller than the modulus. A modulus of full bit length has
  // its top bit set, so its first byte is at least 0x80 and a block starting with 0 is always
  // below it. k must be at least 1.
  b[0] = 0x00;
  return b;
}

TEST_F(SKeyDeviceKeysTest, GeneratedPairsAreWholeKeys) {
  for (uint32_t bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    RSAPRIVATEKEYBLOB blob;
    memset(&blob, 0, sizeof blob);
    ASSERT_EQ(m_pDevice->GenExtRSAKey(bits, &blob), QVR_OK);
    EXPECT_EQ(uint32_t{blob.AlgID}, SGD_RSA);
    EXPECT_EQ(uint32_t{blob.BitLen}, bits);
    // The key is rebuilt from the blob alone, so a number that is missing or misplaced there shows
    // up in the consistency check.
    const qvtest::PkeyPtr pkey = qvtest::PkeyFromBlob(blob);
    ASSERT_TRUE(pkey);
    EXPECT_TRUE(qvtest::PairConsistent(pkey.get()));
    EXPECT_EQ(EVP_PKEY_get_bits(pkey.get()), static_cast<int>(bits));
  }
  RSAPRIVATEKEYBLOB blob;
  // Generation above used the same card, so its trace is dropped before the two refused calls.
  m_card.ClearTrace();
  EXPECT_EQ(m_pDevice->GenExtRSAKey(1536, &blob), QVR_INVALID_PARAM);
  EXPECT_EQ(m_pDevice->GenExtRSAKey(1024, nullptr), QVR_INVALID_PARAM);
  EXPECT_TRUE(m_card.GetTrace().empty());
}

// The card's public-key operation, the padding off and the data compared.
TEST_F(SKeyDeviceKeysTest, VerifiesWhatOpenSslSignedAndNothingElse) {
  for (unsigned bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    const EVP_PKEY* pkey = qvtest::TestRsaKey(bits);
    const RSAPUBLICKEYBLOB key = qvtest::PublicBlobOf(qvtest::NumbersOf(pkey));
    const DerBytes data = qvtest::Sha256DigestInfo(Pattern(100, 3));
    const DerBytes sig = qvtest::RsaOp(pkey, qvtest::ERsaOp::kSign, data);
    ASSERT_EQ(sig.size(), bits / 8);
    auto verify = [&](const DerBytes& d, const DerBytes& s) {
      return m_pDevice->RSAVerify(&key, d.data(), static_cast<uint32_t>(d.size()), s.data(),
                                  static_cast<uint32_t>(s.size()));
    };
    EXPECT_EQ(verify(data, sig), QVR_OK);
    // One byte less of correct data must fail too: the comparison has to cover the length and not
    // just the bytes the caller gave.
    EXPECT_EQ(verify(DerBytes(data.begin(), data.end() - 1), sig), QVR_VERIFY_FAILED);
    DerBytes other = data;
    other.back() ^= 1;
    EXPECT_EQ(verify(other, sig), QVR_VERIFY_FAILED);
    // A block whose type-1 padding is broken: the raw private operation.
    const DerBytes raw = qvtest::RsaOp(pkey, qvtest::ERsaOp::kDecrypt, Block(bits / 8, 9), RSA_NO_PADDING);
    // Block(…, 9) starts 00 and then 9 + 31 = 40, that is 0x28, where type-1 padding needs 01. The
    // card's operation succeeds on such a signature, and the failure has to come from the padding
    // check.
    EXPECT_EQ(verify(data, raw), QVR_VERIFY_FAILED);
  }
  RSAPUBLICKEYBLOB odd = qvtest::PublicBlobOf(qvtest::NumbersOf(qvtest::TestRsaKey(1024)));
  odd.BitLen = 1536;
  // 192 bytes is 1536 / 8, so the signature fits the size the key claims and the key size itself
  // is left as the reason to refuse.
  const DerBytes sig(192, 1);
  m_card.ClearTrace();
  EXPECT_EQ(m_pDevice->RSAVerify(&odd, sig.data(), 10, sig.data(), 192), QVR_INVALID_PARAM);
  EXPECT_TRUE(m_card.GetTrace().empty());
}

TEST_F(SKeyDeviceKeysTest, RawOperationsEqualOpenSsl) {
  for (unsigned bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    const EVP_PKEY* pkey = qvtest::TestRsaKey(bits);
    const qvtest::SRsaNumbers k = qvtest::NumbersOf(pkey);
    const RSAPUBLICKEYBLOB pub = qvtest::PublicBlobOf(k);
    const RSAPRIVATEKEYBLOB priv = qvtest::PrivateBlobOf(k);
    const DerBytes in = Block(bits / 8, 5);
    m_card.ClearTrace();
    // Three bytes more than the result needs: ulLen goes in as the capacity and must come back as
    // the true length. The resize below then makes a wrong length fail the comparison.
    DerBytes out(bits / 8 + 3, 0xEE);
    uint32_t ulLen = static_cast<uint32_t>(out.size());
    ASSERT_EQ(m_pDevice->ExtRSAPubKeyOperation(&pub, in.data(), static_cast<uint32_t>(in.size()), out.data(), &ulLen),
              QVR_OK);
    out.resize(ulLen);
    EXPECT_EQ(out, qvtest::RsaOp(pkey, qvtest::ERsaOp::kEncrypt, in, RSA_NO_PADDING));
    // The key goes to the card with its length byte: 80, or 00 for 256.
    bool bSeen = false;
    for (const vtoken::STraceEntry& e : m_card.GetTrace()) {
      // The size test comes first because the bytes up to index 6 are read. Other commands in the
      // trace are passed over.
      if (e.command.size() > 7 && e.command[0] == 0x80 && e.command[1] == 0xC6 && e.command[2] == 0x80 &&
          e.command[3] == 0x00) {
        EXPECT_EQ(e.command[5], 'n');
        // The length byte holds the low 8 bits of the modulus length: 128 is 0x80, while 256 is
        // 0x100 and leaves 0x00.
        EXPECT_EQ(e.command[6], bits == 1024 ? 0x80 : 0x00);
        bSeen = true;
      }
    }
    // Without this the test would pass when no command matched, as the checks in the loop would
    // never run.
    EXPECT_TRUE(bSeen);

    DerBytes back(bits / 8);
    ulLen = static_cast<uint32_t>(back.size());
    ASSERT_EQ(m_pDevice->ExtRSAPriKeyOperation(&priv, out.data(), static_cast<uint32_t>(out.size()), back.data(),
                                               &ulLen),
              QVR_OK);
    EXPECT_EQ(ulLen, bits / 8);
    // The private operation undoes the public one exactly because the block is below the modulus.
    // The leading zero must come back as well, so the result has the full block length.
    EXPECT_EQ(back, in);
  }
}

// Length queries answer the block length without a command; a short
// buffer, a key of another size, or a query with one, sends nothing either.
TEST_F(SKeyDeviceKeysTest, QueriesAndRefusalsSendNothing) {
  const qvtest::SRsaNumbers k = qvtest::NumbersOf(qvtest::TestRsaKey(2048));
  RSAPUBLICKEYBLOB pub = qvtest::PublicBlobOf(k);
  RSAPRIVATEKEYBLOB priv = qvtest::PrivateBlobOf(k);
  const DerBytes in = Block(256, 1);
  DerBytes out(256);
  const uint32_t n = 256;
  m_card.ClearTrace();
  uint32_t ulLen = 0;
  EXPECT_EQ(m_pDevice->ExtRSAPubKeyOperation(&pub, in.data(), n, nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 256u);
  // Reset, so that the second answer of 256 cannot be left over from the first query.
  ulLen = 0;
  EXPECT_EQ(m_pDevice->ExtRSAPriKeyOperation(&priv, in.data(), n, nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 256u);
  ulLen = 255;
  EXPECT_EQ(m_pDevice->ExtRSAPubKeyOperation(&pub, in.data(), n, out.data(), &ulLen), QVR_BUFFER_TOO_SMALL);
  // Uses the same ulLen as the call before. It is too small here only if the refused public
  // operation left it below 256.
  EXPECT_EQ(m_pDevice->ExtRSAPriKeyOperation(&priv, in.data(), n, out.data(), &ulLen), QVR_BUFFER_TOO_SMALL);
  // With a null output a good key would get its length and QVR_OK. These queries must fail
  // instead, so the key size is checked before the query is answered, and ulLen stays 0.
  pub.BitLen = 4096;
  priv.BitLen = 4096;
  ulLen = 0;
  EXPECT_EQ(m_pDevice->ExtRSAPubKeyOperation(&pub, in.data(), n, nullptr, &ulLen), QVR_INVALID_PARAM);
  EXPECT_EQ(m_pDevice->ExtRSAPriKeyOperation(&priv, in.data(), n, nullptr, &ulLen), QVR_INVALID_PARAM);
  EXPECT_EQ(ulLen, 0u);
  EXPECT_TRUE(m_card.GetTrace().empty());
}

}  // namespace
