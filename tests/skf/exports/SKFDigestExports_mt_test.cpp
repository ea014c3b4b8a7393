// The digest and MAC exports against a virtual token served through its HID
// face, OpenSSL the oracle; and hash, MAC and key handles after a disconnect
// or a pull (which the device-change monitor hears from the hidraw node).

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "skf.h"
#include "skf/SKFCipherTest.h"
#include "support/CardOracle.h"
#include "support/HexBytes.h"

namespace {

using qvtest::HexBytes;
using skftest::Bytes;
using skftest::DigestInit;
using skftest::Param;
using skftest::Pattern;
using skftest::SetKey;

class SKFDigestTest : public skftest::SKFOneTokenTest {};
// Tests that start their tokens and connect them themselves.
class SKFDigestTestOwnTokens : public skftest::SKFKeyTokenTest {};

// Updates over the pieces between the cuts, then the final.
Bytes DigestStreamed(HANDLE h, Bytes data, const std::vector<size_t>& cuts) {
  std::vector<size_t> bounds = {0};
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(data.size());
  for (size_t i = 0; i + 1 < bounds.size(); ++i)
    EXPECT_EQ(SKF_DigestUpdate(h, data.data() + bounds[i], static_cast<ULONG>(bounds[i + 1] - bounds[i])), SAR_OK);
  Bytes out(64);
  ULONG ulLen = static_cast<ULONG>(out.size());
  EXPECT_EQ(SKF_DigestFinal(h, out.data(), &ulLen), SAR_OK);
  out.resize(ulLen);
  return out;
}

Bytes DigestWhole(HANDLE h, Bytes data) {
  Bytes out(64);
  ULONG ulLen = static_cast<ULONG>(out.size());
  EXPECT_EQ(SKF_Digest(h, data.data(), static_cast<ULONG>(data.size()), out.data(), &ulLen), SAR_OK);
  out.resize(ulLen);
  return out;
}

Bytes OpenSslDigest(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

TEST_F(SKFDigestTest, DigestsGiveThePublishedAndOpenSSLAnswers) {
  DEVHANDLE hDev = m_hDev;
  const Bytes abc = {'a', 'b', 'c'};
  Bytes abcd64;
  for (int i = 0; i < 16; ++i) abcd64.insert(abcd64.end(), {'a', 'b', 'c', 'd'});
  struct SCase {
    const char* szName;
    ULONG ulAlg;
    Bytes data;
    Bytes expected;
  };
  const SCase cases[] = {
      {"SM3 abc", SGD_SM3, abc, HexBytes("66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0")},
      {"SM3 64 bytes", SGD_SM3, abcd64, HexBytes("DEBE9FF92275B8A138604889C18E5A4D6FDB70E5387E5765293DCBA39C0C5732")},
      {"SHA-1 abc", SGD_SHA1, abc, HexBytes("A9993E364706816ABA3E25717850C26C9CD0D89D")},
      {"SHA-256 abc", SGD_SHA256, abc, HexBytes("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD")},
      {"SHA-256 1000 bytes", SGD_SHA256, Pattern(1000, 1), OpenSslDigest(EVP_sha256(), Pattern(1000, 1))},
      {"SHA-1 empty", SGD_SHA1, {}, OpenSslDigest(EVP_sha1(), {})},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    HANDLE h = DigestInit(hDev, c.ulAlg);
    EXPECT_EQ(DigestWhole(h, c.data), c.expected);
    EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
    // Every split point of the message.
    for (size_t cut = 0; cut <= c.data.size() && cut <= 100; ++cut) {
      h = DigestInit(hDev, c.ulAlg);
      ASSERT_EQ(DigestStreamed(h, c.data, {cut}), c.expected) << cut;
      EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
    }
  }
  // An empty message through a null pointer.
  HANDLE h = DigestInit(hDev, SGD_SM3);
  Bytes out(32);
  ULONG ulLen = 32;
  EXPECT_EQ(SKF_Digest(h, nullptr, 0, out.data(), &ulLen), SAR_OK);
  EXPECT_EQ(out, OpenSslDigest(EVP_sm3(), {}));
}

// An SM2 key of OpenSSL's from a fixed private key: its public key as a
// blob, and OpenSSL's own signature of a message under an ID, which holds
// only when SM3(Z || message) is the digest it was made over.
class CSm2Key {
 public:
  CSm2Key() {
    const Bytes d = HexBytes("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr),
                                                                   EVP_PKEY_CTX_free);
    BIGNUM* bn = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, bn);
    // The public point d·G, from OpenSSL's own arithmetic.
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT* pub = EC_POINT_new(group);
    EC_POINT_mul(group, pub, bn, nullptr, nullptr, nullptr);
    uint8_t abPub[65];
    EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, abPub, sizeof(abPub), nullptr);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, abPub, sizeof(abPub));
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &m_pKey, EVP_PKEY_KEYPAIR, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    EC_POINT_free(pub);
    EC_GROUP_free(group);
    BN_free(bn);
    memset(&m_blob, 0, sizeof(m_blob));
    m_blob.BitLen = 256;
    memcpy(m_blob.XCoordinate + 32, abPub + 1, 32);
    memcpy(m_blob.YCoordinate + 32, abPub + 33, 32);
  }
  ~CSm2Key() { EVP_PKEY_free(m_pKey); }
  CSm2Key(const CSm2Key&) = delete;
  CSm2Key& operator=(const CSm2Key&) = delete;

  ECCPUBLICKEYBLOB* Blob() { return &m_blob; }

  // OpenSSL signs the message with the ID (hashing Z itself); the signature
  // is then checked against the digest alone.
  bool SignatureOverDigestHolds(const std::string& id, const Bytes& message, const Bytes& digest) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(m_pKey, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx);
    Bytes sig(128);
    size_t sigLen = sig.size();
    const bool bSigned = EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, m_pKey) == 1 &&
                         EVP_DigestSign(md.get(), sig.data(), &sigLen, message.data(), message.size()) == 1;
    EVP_PKEY_CTX_free(pctx);
    if (!bSigned) return false;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> vctx(EVP_PKEY_CTX_new(m_pKey, nullptr),
                                                                    EVP_PKEY_CTX_free);
    return EVP_PKEY_verify_init(vctx.get()) == 1 &&
           EVP_PKEY_verify(vctx.get(), sig.data(), sigLen, digest.data(), digest.size()) == 1;
  }

 private:
  EVP_PKEY* m_pKey = nullptr;
  ECCPUBLICKEYBLOB m_blob;
};

TEST_F(SKFDigestTest, SM3WithTheSignerIdentityIsTheDigestOpenSSLSignsOver) {
  DEVHANDLE hDev = m_hDev;
  CSm2Key key;
  const std::string id = "1234567812345678";
  const Bytes message = {'m', 'e', 's', 's', 'a', 'g', 'e', ' ', 'd', 'i', 'g', 'e', 's', 't'};
  HANDLE h = DigestInit(hDev, SGD_SM3, key.Blob(), id);
  const Bytes e = DigestWhole(h, message);
  ASSERT_EQ(e.size(), 32u);
  EXPECT_TRUE(key.SignatureOverDigestHolds(id, message, e));
  EXPECT_FALSE(key.SignatureOverDigestHolds(id, message, OpenSslDigest(EVP_sm3(), message)));
  // Updates then the final, and SKF_Digest after an update, give the same.
  h = DigestInit(hDev, SGD_SM3, key.Blob(), id);
  EXPECT_EQ(DigestStreamed(h, message, {3, 9}), e);
  h = DigestInit(hDev, SGD_SM3, key.Blob(), id);
  Bytes head(message.begin(), message.begin() + 5);
  ASSERT_EQ(SKF_DigestUpdate(h, head.data(), 5), SAR_OK);
  EXPECT_EQ(DigestWhole(h, Bytes(message.begin() + 5, message.end())), e);

  // ID length 0: plain SM3, key and ID not looked at; so for SHA-1.
  h = DigestInit(hDev, SGD_SM3, nullptr, "");
  EXPECT_EQ(DigestWhole(h, message), OpenSslDigest(EVP_sm3(), message));
  HANDLE hSha = nullptr;
  unsigned char idBytes[] = "1234567812345678";
  ASSERT_EQ(SKF_DigestInit(hDev, SGD_SHA1, nullptr, idBytes, 16, &hSha), SAR_OK);
  EXPECT_EQ(DigestWhole(hSha, message), OpenSslDigest(EVP_sha1(), message));

  // Refused before the handle: no phHash, algorithm 3, a missing key or ID.
  HANDLE hOut = nullptr;
  EXPECT_EQ(SKF_DigestInit(hDev, SGD_SM3, nullptr, nullptr, 0, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DigestInit(skftest::Handle(77), 3, nullptr, nullptr, 0, &hOut), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DigestInit(skftest::Handle(77), SGD_SM3, key.Blob(), nullptr, 16, &hOut), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DigestInit(skftest::Handle(77), SGD_SM3, nullptr, idBytes, 16, &hOut), SAR_INVALIDPARAMERR);
  // Keys that do not lie within the blob, and IDs whose bit length ENTL
  // cannot hold.
  ECCPUBLICKEYBLOB wide = *key.Blob();
  wide.BitLen = 1024;
  EXPECT_EQ(SKF_DigestInit(hDev, SGD_SM3, &wide, idBytes, 16, &hOut), SAR_INVALIDPARAMERR);
  std::vector<unsigned char> longId(8192, 'a');
  EXPECT_EQ(SKF_DigestInit(hDev, SGD_SM3, key.Blob(), longId.data(), 8192, &hOut), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_DigestInit(hDev, SGD_SM3, key.Blob(), longId.data(), 8191, &hOut), SAR_OK);
  EXPECT_EQ(hOut == nullptr, false);
}

TEST_F(SKFDigestTest, DigestLengthsAndTheOneDigestOfAHandle) {
  DEVHANDLE hDev = m_hDev;
  Bytes data = Pattern(10, 1);
  uint8_t out[40];
  for (const auto& [ulAlg, ulDigestLen] : {std::pair{SGD_SM3, 32u}, std::pair{SGD_SHA1, 20u}, std::pair{SGD_SHA256, 32u}}) {
    SCOPED_TRACE(ulAlg);
    HANDLE h = DigestInit(hDev, ulAlg);
    ULONG ulLen = 0;
    EXPECT_EQ(SKF_DigestFinal(h, nullptr, &ulLen), SAR_OK);
    EXPECT_EQ(ulLen, ulDigestLen);
    ulLen = 0;
    EXPECT_EQ(SKF_Digest(h, data.data(), 10, nullptr, &ulLen), SAR_OK);
    EXPECT_EQ(ulLen, ulDigestLen) << "and the hash stays usable";
    ASSERT_EQ(SKF_DigestUpdate(h, data.data(), 10), SAR_OK);
    // One byte short: refused, the length left as it was, the digest over.
    memset(out, 0xEE, sizeof(out));
    ulLen = ulDigestLen - 1;
    EXPECT_EQ(SKF_DigestFinal(h, out, &ulLen), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(ulLen, ulDigestLen - 1);
    EXPECT_EQ(Bytes(out, out + sizeof(out)), Bytes(sizeof(out), 0xEE));
    EXPECT_EQ(SKF_DigestUpdate(h, data.data(), 10), SAR_OBJERR);
    // A full digest, then nothing more.
    h = DigestInit(hDev, ulAlg);
    ASSERT_EQ(SKF_DigestUpdate(h, data.data(), 10), SAR_OK);
    ulLen = sizeof(out);
    EXPECT_EQ(SKF_DigestFinal(h, out, &ulLen), SAR_OK);
    EXPECT_EQ(ulLen, ulDigestLen);
    EXPECT_EQ(SKF_DigestUpdate(h, data.data(), 10), SAR_OBJERR);
    EXPECT_EQ(SKF_DigestFinal(h, out, &ulLen), SAR_OBJERR);
    // SKF_Digest continues an SM3 digest that has data, no other.
    h = DigestInit(hDev, ulAlg);
    ASSERT_EQ(SKF_DigestUpdate(h, data.data(), 5), SAR_OK);
    ulLen = sizeof(out);
    EXPECT_EQ(SKF_Digest(h, data.data() + 5, 5, out, &ulLen), ulAlg == SGD_SM3 ? SAR_OK : SAR_OBJERR);
    if (ulAlg == SGD_SM3) {
      EXPECT_EQ(Bytes(out, out + 32), OpenSslDigest(EVP_sm3(), data));
    }
  }
}

// The SM4 CBC-MAC is the last block of the CBC encryption without padding.
TEST_F(SKFDigestTest, MacIsTheLastCipherBlock) {
  DEVHANDLE hDev = m_hDev;
  const Bytes key = Pattern(16, 1);
  const Bytes iv = Pattern(16, 2);
  const Bytes zero(16, 0);
  struct SCase {
    const char* szName;
    ULONG ulAlg;
    Bytes iv;
    size_t len;
  };
  const SCase cases[] = {{"SM4 MAC, zero IV, 32 bytes", SGD_SM4_MAC, {}, 32},
                         {"SM4 CBC, IV, 96 bytes", SGD_SM4_CBC, iv, 96},
                         {"SM4 MAC, 16 bytes, padding asked", SGD_SM4_MAC, iv, 16},
                         {"SM4 CBC, 9008 bytes", SGD_SM4_CBC, iv, 9008}};
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    HANDLE hKey = SetKey(hDev, c.ulAlg, key);
    Bytes data = Pattern(c.len, 3);
    const Bytes* pIV = c.iv.empty() ? &zero : &c.iv;
    const Bytes ct = qvtest::Cipher(EVP_sm4_cbc(), key, pIV, data, true);
    const Bytes expected(ct.end() - 16, ct.end());
    BLOCKCIPHERPARAM param = Param(c.iv, PKCS5_PADDING);  // padding is not used
    HANDLE hMac = nullptr;
    ASSERT_EQ(SKF_MacInit(hKey, &param, &hMac), SAR_OK);
    Bytes mac(16);
    ULONG ulLen = 0;
    EXPECT_EQ(SKF_Mac(hMac, data.data(), static_cast<ULONG>(data.size()), nullptr, &ulLen), SAR_OK);
    EXPECT_EQ(ulLen, 16u);
    ulLen = 16;
    ASSERT_EQ(SKF_Mac(hMac, data.data(), static_cast<ULONG>(data.size()), mac.data(), &ulLen), SAR_OK);
    EXPECT_EQ(mac, expected);
    EXPECT_EQ(SKF_Mac(hMac, data.data(), static_cast<ULONG>(data.size()), mac.data(), &ulLen), SAR_FAIL)
        << "one MAC per handle";
    EXPECT_EQ(SKF_CloseHandle(hMac), SAR_OK);
    // Every split point.
    for (size_t cut = 0; cut <= std::min<size_t>(c.len, 96); ++cut) {
      ASSERT_EQ(SKF_MacInit(hKey, &param, &hMac), SAR_OK);
      ASSERT_EQ(SKF_MacUpdate(hMac, data.data(), static_cast<ULONG>(cut)), SAR_OK);
      ASSERT_EQ(SKF_MacUpdate(hMac, data.data() + cut, static_cast<ULONG>(data.size() - cut)), SAR_OK);
      ulLen = 16;
      ASSERT_EQ(SKF_MacFinal(hMac, mac.data(), &ulLen), SAR_OK);
      ASSERT_EQ(mac, expected) << cut;
      EXPECT_EQ(SKF_MacFinal(hMac, mac.data(), &ulLen), SAR_FAIL);
      EXPECT_EQ(SKF_CloseHandle(hMac), SAR_OK);
    }
    EXPECT_EQ(SKF_CloseHandle(hKey), SAR_OK);
  }
}

// After SKF_DisConnectDev the device's keys are gone from the table, its
// hashes and MACs answer that the device is no longer connected until they
// are closed; after a pull every one of them answers that. Closing a MAC
// that holds a card key after the disconnect sends the token nothing.
TEST_F(SKFDigestTestOwnTokens, HandlesOutliveTheirDeviceSafely) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(1);
  BLOCKCIPHERPARAM param = Param();
  Bytes data = Pattern(16, 1);
  for (const bool bPull : {false, true}) {
    SCOPED_TRACE(bPull ? "pulled" : "disconnected");
    DEVHANDLE hDev = Connect(m_paths[0]);
    ASSERT_NE(hDev, nullptr);
    HANDLE hKey = SetKey(hDev, SGD_SM4_CBC, data);
    HANDLE hCardKey = SetKey(hDev, SGD_SM1_CBC, data);
    HANDLE hHash = DigestInit(hDev, SGD_SM3);
    HANDLE hMac = nullptr;
    HANDLE hCardMac = nullptr;
    ASSERT_EQ(SKF_MacInit(hKey, &param, &hMac), SAR_OK);
    ASSERT_EQ(SKF_MacInit(hCardKey, &param, &hCardMac), SAR_OK);
    ASSERT_EQ(SKF_MacUpdate(hCardMac, data.data(), 16), SAR_OK);
    const long destroysBefore = m_server.CommandCount(0, {0x80, 0xA0, 0x80});
    if (bPull) {
      ASSERT_TRUE(m_server.Unplug(0));
      // The removal reaches the library by its monitor; the next scan sees it.
      for (int i = 0; i < 100 && SKF_EncryptInit(hKey, param) != SAR_DEVICE_REMOVED; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      ASSERT_EQ(SKF_DisConnectDev(hDev), SAR_OK);
      Forget(hDev);
    }
    const ULONG ulKey = bPull ? SAR_DEVICE_REMOVED : SAR_INVALIDHANDLEERR;
    EXPECT_EQ(SKF_EncryptInit(hKey, param), ulKey);
    EXPECT_EQ(SKF_EncryptInit(hCardKey, param), ulKey);
    EXPECT_EQ(SKF_DigestUpdate(hHash, data.data(), 16), SAR_DEVICE_REMOVED);
    EXPECT_EQ(SKF_MacUpdate(hMac, data.data(), 16), SAR_DEVICE_REMOVED);
    EXPECT_EQ(SKF_MacUpdate(hCardMac, data.data(), 16), SAR_DEVICE_REMOVED);
    for (HANDLE h : {hHash, hMac, hCardMac}) EXPECT_EQ(SKF_CloseHandle(h), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(hKey), bPull ? SAR_OK : SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_CloseHandle(hCardKey), bPull ? SAR_OK : SAR_INVALIDHANDLEERR);
    if (!bPull) {
      EXPECT_EQ(m_server.CommandCount(0, {0x80, 0xA0, 0x80}), destroysBefore)
          << "the card key of the closed MAC is only forgotten";
    } else {
      SKF_DisConnectDev(hDev);
      Forget(hDev);
    }
  }
}

}  // namespace
