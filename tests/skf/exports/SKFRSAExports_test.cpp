// The RSA exports, with SKF_ExportPublicKey and SKF_ImportSessionKey,
// against a virtual token served through its HID face, with OpenSSL as the
// oracle.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "skf.h"
#include "skf/SKFCipherTest.h"
#include "skf/SKFContainerKeyTest.h"
#include "support/CardOracle.h"
#include "support/RsaKeyKit.h"

namespace {

using qvtest::DerBytes;

// Checks RSA calls at two levels: device calls that take the key as a blob, and container calls
// that use pairs kept on the token. Inputs come from Filled, so each run sends the same bytes, and
// OpenSSL recomputes or verifies the token's answers. The container tests follow the order the
// calls need: a signature pair first, then an exchange pair imported under a session key wrapped
// for the signature pair, then session keys wrapped for the exchange pair. Refusals are tested
// next to the nearest accepted input, with the exact status expected.
class SKFRSADeviceTest : public skftest::SKFOneTokenTest {};

// Repeatable filler: byte i is seed + 17 * i modulo 256, except that the first byte is 0.
// Filled(4, 3) gives 0, 20, 37, 54. Raw RSA takes its input as a big-endian number that must be
// smaller than the modulus, and the zero lead byte ensures that for inputs as long as the modulus.
// A length of 0 gives an empty buffer.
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
    // The size the blob claims in BitLen; the key behind it is a 2048-bit one only when this is
    // 2048, else a 1024-bit one.
    unsigned bits;
    ULONG ulDataLen;  // verify: the data; the raw operations: the input
    ULONG ulSignLen;  // verify only
    bool bQuery;      // a null output
    ULONG ulExpected;
  };
  // The verify limits are the modulus length less the 11 bytes PKCS#1 v1.5 padding needs at least:
  // 128 - 11 = 117 and 256 - 11 = 245. One byte more answers SAR_INVALIDHANDLEERR, while a
  // signature of the wrong length answers SAR_INVALIDPARAMERR, so the two refusals must not be
  // merged. The raw operations take exactly the modulus length, and a length query is refused for
  // an unsupported key size just as a real call is.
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
    const EVP_PKEY* pkey = qvtest::TestRsaKey(realBits);
    const qvtest::SRsaNumbers k = qvtest::NumbersOf(pkey);
    RSAPUBLICKEYBLOB pub = qvtest::PublicBlobOf(k);
    RSAPRIVATEKEYBLOB priv = qvtest::PrivateBlobOf(k);
    // Overwritten after the blob is built, so in the 1536 and 4096 rows only the claimed length is
    // odd and the modulus stays that of the 1024-bit key.
    pub.BitLen = c.bits;
    priv.BitLen = c.bits;
    DerBytes data = Filled(c.ulDataLen, 3);
    DerBytes out(600, 0);
    // 600 bytes exceed the largest result here, 256, so a small buffer is never the reason for a
    // refusal.
    ULONG ulOutLen = static_cast<ULONG>(out.size());
    BYTE* pbOut = c.bQuery ? nullptr : out.data();
    ULONG ulResult = 0;
    switch (c.op) {
      case EOp::kVerify: {
        data[0] = 0x30;
        DerBytes sig = Filled(c.ulSignLen, 5);
        // Only the accepted rows need a real signature. The refused ones keep filler of the stated
        // length: were it compared, the answer would be SAR_INDATAERR, so the expected codes show
        // that the length was refused first.
        if (c.ulExpected == SAR_OK) sig = qvtest::RsaOp(pkey, qvtest::ERsaOp::kSign, data);
        ulResult = SKF_RSAVerify(m_hDev, &pub, data.data(), c.ulDataLen, sig.data(), c.ulSignLen);
        break;
      }
      case EOp::kPublic:
        ulResult = SKF_ExtRSAPubKeyOperation(m_hDev, &pub, data.data(), c.ulDataLen, pbOut, &ulOutLen);
        // A query has no output to compare; its length is checked after the switch.
        if (ulResult == SAR_OK && !c.bQuery) {
          EXPECT_EQ(DerBytes(out.begin(), out.begin() + ulOutLen),
                    qvtest::RsaOp(pkey, qvtest::ERsaOp::kEncrypt, data, RSA_NO_PADDING));
        }
        break;
      case EOp::kPrivate:
        ulResult = SKF_ExtRSAPriKeyOperation(m_hDev, &priv, data.data(), c.ulDataLen, pbOut, &ulOutLen);
        if (ulResult == SAR_OK && !c.bQuery) {
          EXPECT_EQ(DerBytes(out.begin(), out.begin() + ulOutLen),
                    qvtest::RsaOp(pkey, qvtest::ERsaOp::kDecrypt, data, RSA_NO_PADDING));
        }
        break;
    }
    EXPECT_EQ(ulResult, c.ulExpected);
    // Query and real call must both replace the 600 passed in with the modulus length, for example
    // 2048 / 8 = 256.
    if (ulResult == SAR_OK && c.op != EOp::kVerify) {
      EXPECT_EQ(ulOutLen, c.bits / 8);
    }
  }
}

TEST_F(SKFRSADeviceTest, VerifyAnswersAMismatchAsWrongData) {
  const EVP_PKEY* pkey = qvtest::TestRsaKey(2048);
  RSAPUBLICKEYBLOB pub = qvtest::PublicBlobOf(qvtest::NumbersOf(pkey));
  // A SHA-256 DigestInfo is 51 bytes: a 19-byte DER prefix, then the 32-byte digest.
  DerBytes data = qvtest::Sha256DigestInfo(Filled(50, 1));
  const DerBytes sig = qvtest::RsaOp(pkey, qvtest::ERsaOp::kSign, data);
  ASSERT_EQ(SKF_RSAVerify(m_hDev, &pub, data.data(), static_cast<ULONG>(data.size()),
                          const_cast<BYTE*>(sig.data()), 256),
            SAR_OK);
  // The same signature over the first 50 bytes: the data is well within the length limit, so this
  // is a mismatch and not a length error.
  EXPECT_EQ(SKF_RSAVerify(m_hDev, &pub, data.data(), static_cast<ULONG>(data.size() - 1),
                          const_cast<BYTE*>(sig.data()), 256),
            SAR_INDATAERR);
  // Index 30 lies in the digest, which starts at 19, so the DER prefix stays valid and only the
  // digest differs.
  data[30] ^= 0x40;
  EXPECT_EQ(SKF_RSAVerify(m_hDev, &pub, data.data(), static_cast<ULONG>(data.size()),
                          const_cast<BYTE*>(sig.data()), 256),
            SAR_INDATAERR);
}

TEST_F(SKFRSADeviceTest, RefusedArgumentsAndGeneratedPairs) {
  RSAPUBLICKEYBLOB pub = qvtest::PublicBlobOf(qvtest::NumbersOf(qvtest::TestRsaKey(1024)));
  RSAPRIVATEKEYBLOB priv = qvtest::PrivateBlobOf(qvtest::NumbersOf(qvtest::TestRsaKey(1024)));
  // As long as the 1024-bit modulus, so that in the raw calls below the null pointer is the only
  // thing wrong.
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
  // One byte less than the 128 the result needs.
  ulLen = 127;
  EXPECT_EQ(SKF_ExtRSAPriKeyOperation(m_hDev, &priv, in.data(), 128, out.data(), &ulLen), SAR_BUFFER_TOO_SMALL);

  for (ULONG bits : {1024ul, 2048ul}) {
    SCOPED_TRACE(bits);
    // Clears the previous pair, so that the checks below can't pass on bytes left from the
    // 1024-bit round.
    memset(&blob, 0, sizeof blob);
    ASSERT_EQ(SKF_GenExtRSAKey(m_hDev, bits, &blob), SAR_OK);
    const qvtest::PkeyPtr pkey = qvtest::PkeyFromBlob(blob);
    ASSERT_TRUE(pkey);
    EXPECT_TRUE(qvtest::PairConsistent(pkey.get()));
    // The bit count must be exact: a modulus whose top bit is clear would come out one short.
    EXPECT_EQ(EVP_PKEY_get_bits(pkey.get()), static_cast<int>(bits));
  }
}

using SKFRSAContainerTest = skftest::SKFContainerKeyTest;

// Pairs made on the token sign DER DigestInfos of SHA-256 digests that
// OpenSSL verifies with the exported key, and so does the token; the
// exchange pair stays apart until one is imported.
TEST_F(SKFRSAContainerTest, GeneratedPairsSignImportedPairsUnwrap) {
  for (ULONG bits : {1024ul, 2048ul}) {
    SCOPED_TRACE(bits);
    HCONTAINER h = NewContainer(("PAIR" + std::to_string(bits)).c_str());
    RSAPUBLICKEYBLOB generated{};
    ASSERT_EQ(SKF_GenRSAKeyPair(h, bits, &generated), SAR_OK);
    ULONG ulType = 0;
    ASSERT_EQ(SKF_GetContainerType(h, &ulType), SAR_OK);
    EXPECT_EQ(ulType, static_cast<ULONG>(CONTAINER_TYPE_RSA));
    const RSAPUBLICKEYBLOB pub = Export(h, TRUE);
    // Compares the whole struct, so the bytes a 1024-bit key leaves unused must agree as well.
    EXPECT_EQ(memcmp(&pub, &generated, sizeof pub), 0);
    // FALSE selects the exchange pair, which generating the signature pair must not create.
    Export(h, FALSE, SAR_KEYNOTFOUNTERR);
    DerBytes digestInfo = qvtest::Sha256DigestInfo(Filled(99, 4));
    DerBytes sig = Sign(h, digestInfo);
    ASSERT_EQ(sig.size(), bits / 8);
    EXPECT_TRUE(qvtest::RsaVerifies(qvtest::PkeyFromBlob(pub).get(), digestInfo, sig));
    // A copy, because the export takes a non-const pointer and pub is still needed unchanged after
    // the import.
    RSAPUBLICKEYBLOB verifyKey = pub;
    EXPECT_EQ(SKF_RSAVerify(m_hDev, &verifyKey, digestInfo.data(), static_cast<ULONG>(digestInfo.size()), sig.data(),
                            static_cast<ULONG>(sig.size())),
              SAR_OK);

    // The exchange pair of an OpenSSL key, under a session key.
    const EVP_PKEY* imported = qvtest::TestRsaKey(bits == 1024 ? 2048 : 1024);
    // The imported key has the other size, 2048 bits beside a 1024-bit signature pair and the
    // reverse, so taking one pair for the other shows in the blobs and in the signature check
    // below.
    ASSERT_EQ(Import(h, imported, Filled(16, 0x61)), SAR_OK);
    const RSAPUBLICKEYBLOB exch = Export(h, FALSE);
    const RSAPUBLICKEYBLOB expected = qvtest::PublicBlobOf(qvtest::NumbersOf(imported));
    EXPECT_EQ(memcmp(&exch, &expected, sizeof exch), 0);
    // Signing still uses the signature pair.
    sig = Sign(h, digestInfo);
    // Verified with the key exported before the import, which would fail if the import had
    // replaced the signature pair.
    EXPECT_TRUE(qvtest::RsaVerifies(qvtest::PkeyFromBlob(pub).get(), digestInfo, sig));

    // A session key OpenSSL wraps for the exchange pair.
    const DerBytes sessionKey = Filled(16, 0x23);
    DerBytes wrapped = qvtest::RsaOp(imported, qvtest::ERsaOp::kEncrypt, sessionKey);
    HANDLE hKey = nullptr;
    ASSERT_EQ(SKF_ImportSessionKey(h, SGD_SM4_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()), &hKey),
              SAR_OK);
    const DerBytes block = Filled(32, 9);
    // The handle does not show its key bytes, so equal ciphertext is the proof that the token
    // unwrapped the right key. Two whole blocks need no padding.
    EXPECT_EQ(skftest::Whole(hKey, true, skftest::Param(), block),
              qvtest::Cipher(EVP_sm4_ecb(), sessionKey, nullptr, block, true));
    EXPECT_EQ(SKF_CloseHandle(hKey), SAR_OK);
  }
}

// The length and argument rules of the container exports around their
// limits, on an RSA-1024 signature pair.
TEST_F(SKFRSAContainerTest, ArgumentAndLengthRules) {
  RSAPUBLICKEYBLOB blob{};
  // The blob is null here too, so the modulus length is checked before the pointer. The code also
  // differs from SKF_GenExtRSAKey, which answers SAR_INVALIDPARAMERR for 1536 bits.
  EXPECT_EQ(SKF_GenRSAKeyPair(m_hCon, 1536, nullptr), SAR_MODULUSLENERR);
  EXPECT_EQ(SKF_GenRSAKeyPair(m_hCon, 1024, nullptr), SAR_INVALIDPARAMERR);
  // Without a key pair.
  Sign(m_hCon, Filled(20, 1), SAR_KEYNOTFOUNTERR);
  Export(m_hCon, TRUE, SAR_KEYNOTFOUNTERR);
  DerBytes wrapped = Filled(128, 3);
  HANDLE hKey = nullptr;
  EXPECT_EQ(SKF_ImportSessionKey(m_hCon, SGD_SM4_ECB, wrapped.data(), 128, &hKey), SAR_KEYNOTFOUNTERR);
  EXPECT_EQ(hKey, nullptr);
  DerBytes data = Filled(32, 1);
  // The import unwraps its session key with the signature pair, so without one it is refused, and
  // with a code other than the missing-key one above.
  EXPECT_EQ(SKF_ImportRSAKeyPair(m_hCon, SGD_SM4_ECB, wrapped.data(), 128, data.data(), 32), SAR_OBJERR);

  ASSERT_EQ(SKF_GenRSAKeyPair(m_hCon, 1024, &blob), SAR_OK);
  ULONG ulLen = 0;
  EXPECT_EQ(SKF_ExportPublicKey(m_hCon, 2, nullptr, &ulLen), SAR_INVALIDPARAMERR);
  // The bad handle goes unnoticed: the flag, neither TRUE nor FALSE, is checked first.
  EXPECT_EQ(SKF_ExportPublicKey(skftest::Handle(99), 2, nullptr, &ulLen), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ExportPublicKey(m_hCon, TRUE, nullptr, nullptr), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_ExportPublicKey(m_hCon, TRUE, nullptr, &ulLen), SAR_OK);
  EXPECT_EQ(ulLen, sizeof(RSAPUBLICKEYBLOB));
  ulLen = sizeof(RSAPUBLICKEYBLOB) - 1;
  // The loop at the end wraps session keys with blob as the signature pair's public key, so this
  // refused export has to leave it intact.
  EXPECT_EQ(SKF_ExportPublicKey(m_hCon, TRUE, reinterpret_cast<BYTE*>(&blob), &ulLen), SAR_BUFFER_TOO_SMALL);

  Sign(m_hCon, Filled(117, 2));
  // The limit is again 128 - 11 = 117, but signing refuses 118 bytes with SAR_INVALIDPARAMERR
  // where SKF_RSAVerify answers SAR_INVALIDHANDLEERR.
  Sign(m_hCon, Filled(118, 2), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_RSASignData(m_hCon, nullptr, 20, data.data(), &ulLen), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_RSASignData(m_hCon, data.data(), 20, data.data(), nullptr), SAR_INVALIDPARAMERR);
  // A null signature asks for the length, signing all the same.
  ulLen = 0;
  ASSERT_EQ(SKF_RSASignData(m_hCon, data.data(), 20, nullptr, &ulLen), SAR_OK);
  EXPECT_EQ(ulLen, 128u);
  DerBytes sig(127);
  ulLen = 127;
  EXPECT_EQ(SKF_RSASignData(m_hCon, data.data(), 20, sig.data(), &ulLen), SAR_BUFFER_TOO_SMALL);
  // A caller learns the needed 128 from the null query above, not from this refusal.
  EXPECT_EQ(ulLen, 127u) << "left as it was";

  // The arguments differ from the earlier import only in the algorithm, and now a signature pair
  // exists.
  EXPECT_EQ(SKF_ImportRSAKeyPair(m_hCon, SGD_SM4_CBC, wrapped.data(), 128, data.data(), 32), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ImportRSAKeyPair(m_hCon, SGD_SM4_ECB, nullptr, 128, data.data(), 32), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ImportRSAKeyPair(m_hCon, SGD_SM4_ECB, wrapped.data(), 128, nullptr, 32), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ImportSessionKey(m_hCon, SGD_SM4_ECB, nullptr, 128, &hKey), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ImportSessionKey(m_hCon, SGD_SM4_ECB, wrapped.data(), 128, nullptr), SAR_INVALIDPARAMERR);
  // A cut or forged key: the reader refuses it and the exchange pair stays missing.
  const DerBytes der = qvtest::Pkcs1Der(qvtest::TestRsaKey(1024));
  // The first cut drops the last 30 bytes of the DER key, the second keeps only its first 40.
  for (size_t cut : {size_t{30}, der.size() - 40}) {
    SCOPED_TRACE(cut);
    const DerBytes sessionKey = Filled(16, 5);
    DerBytes wrappedKey = qvtest::RsaOp(qvtest::PkeyFromBlob(blob).get(), qvtest::ERsaOp::kEncrypt, sessionKey);
    DerBytes shortened(der.begin(), der.end() - static_cast<ptrdiff_t>(cut));
    // Padding by hand keeps the ciphertext well formed, so that the cut DER is what gets refused.
    // 40 bytes give 40 % 16 = 8, hence 8 bytes of value 8 and 48 in all; a multiple of 16 would
    // get a full block of 16.
    const size_t pad = 16 - shortened.size() % 16;
    shortened.insert(shortened.end(), pad, static_cast<uint8_t>(pad));
    DerBytes enciphered = qvtest::Cipher(EVP_sm4_ecb(), sessionKey, nullptr, shortened, true);
    EXPECT_EQ(SKF_ImportRSAKeyPair(m_hCon, SGD_SM4_ECB, wrappedKey.data(), static_cast<ULONG>(wrappedKey.size()),
                                   enciphered.data(), static_cast<ULONG>(enciphered.size())),
              SAR_UNKNOWNERR);
    Export(m_hCon, FALSE, SAR_KEYNOTFOUNTERR);
  }
}

// Session keys wrapped for a caller's public key: the length query makes
// no handle, each call a new key that the caller's private key unwraps.
TEST_F(SKFRSAContainerTest, ExportedSessionKeysUnwrapWithTheCallersKey) {
  for (unsigned bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    const EVP_PKEY* pkey = qvtest::TestRsaKey(bits);
    RSAPUBLICKEYBLOB pub = qvtest::PublicBlobOf(qvtest::NumbersOf(pkey));
    ULONG ulLen = 0;
    HANDLE hKey = nullptr;
    // The test makes no key pair in the container: wrapping needs only the caller's public key.
    ASSERT_EQ(SKF_RSAExportSessionKey(m_hCon, SGD_SM4_ECB, &pub, nullptr, &ulLen, &hKey), SAR_OK);
    EXPECT_EQ(ulLen, bits / 8);
    EXPECT_EQ(hKey, nullptr);
    DerBytes first;
    for (int i = 0; i < 2; ++i) {
      DerBytes wrapped(bits / 8);
      // In and out: the capacity before the call, the wrapped length after it, so it is set anew
      // each pass.
      ulLen = static_cast<ULONG>(wrapped.size());
      ASSERT_EQ(SKF_RSAExportSessionKey(m_hCon, SGD_SM4_ECB, &pub, wrapped.data(), &ulLen, &hKey), SAR_OK);
      ASSERT_NE(hKey, nullptr);
      const DerBytes sessionKey = qvtest::RsaOp(pkey, qvtest::ERsaOp::kDecrypt, wrapped);
      ASSERT_EQ(sessionKey.size(), 16u);
      // On the first pass this compares with an empty buffer and holds trivially; the second pass
      // shows that the key is new.
      EXPECT_NE(sessionKey, first);
      first = sessionKey;
      const DerBytes block = Filled(16, 3);
      EXPECT_EQ(skftest::Whole(hKey, true, skftest::Param(), block),
                qvtest::Cipher(EVP_sm4_ecb(), sessionKey, nullptr, block, true));
      EXPECT_EQ(SKF_CloseHandle(hKey), SAR_OK);
      // SKF_CloseHandle gets the handle by value and can't clear this variable. Without the reset,
      // the null check after the short buffer would see the old handle.
      hKey = nullptr;
    }
    // The caller's buffer is the limit.
    DerBytes small(bits / 8 - 1);
    ulLen = static_cast<ULONG>(small.size());
    EXPECT_EQ(SKF_RSAExportSessionKey(m_hCon, SGD_SM4_ECB, &pub, small.data(), &ulLen, &hKey), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(hKey, nullptr);
  }
  RSAPUBLICKEYBLOB odd = qvtest::PublicBlobOf(qvtest::NumbersOf(qvtest::TestRsaKey(1024)));
  // Only the claimed length is wrong; the modulus is still that of a 1024-bit key. The length
  // query must refuse it too, and leave ulLen at 0.
  odd.BitLen = 1000;
  ULONG ulLen = 0;
  HANDLE hKey = nullptr;
  EXPECT_EQ(SKF_RSAExportSessionKey(m_hCon, SGD_SM4_ECB, &odd, nullptr, &ulLen, &hKey), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_RSAExportSessionKey(m_hCon, SGD_SM4_ECB, nullptr, nullptr, &ulLen, &hKey), SAR_INVALIDPARAMERR);
  EXPECT_EQ(ulLen, 0u);
}

}  // namespace
