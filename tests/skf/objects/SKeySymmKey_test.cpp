// The session-key object over a virtual token of this process: its map of
// algorithms, the key it makes and wraps under an RSA key, and a device
// disconnected under it.

#include "skf/objects/SKeySymmKey.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

#include "crypto/AlgID.h"
#include "skf/SKeyTestDevice.h"

namespace {

using Bytes = std::vector<uint8_t>;
using skftest::CommandsSent;

const Bytes kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

class SKeySymmKeyTest : public skftest::SKeyObjectTest {
 protected:
  CSKeySymmKeyPtr Key(ULONG ulAlgID, const Bytes& key = kKey) {
    CSKeySymmKeyPtr p = MakeRef<CSKeySymmKey>(m_pDevice.Get());
    EXPECT_TRUE(p->CreateSymmBase(ulAlgID));
    EXPECT_EQ(p->SetSymKey(key.data()), QVR_OK);
    return p;
  }
};

Bytes Encrypt(CSKeySymmKey& key, Bytes in, const Bytes& iv = {}) {
  BLOCKCIPHERPARAM param{};
  if (!iv.empty()) memcpy(param.IV, iv.data(), iv.size());
  param.IVLen = static_cast<ULONG>(iv.size());
  EXPECT_EQ(key.EncryptInit(&param), QVR_OK);
  Bytes out(in.size() + 16);
  uint32_t ulLen = static_cast<uint32_t>(out.size());
  EXPECT_EQ(key.Encrypt(in.data(), static_cast<uint32_t>(in.size()), out.data(), &ulLen), QVR_OK);
  out.resize(ulLen);
  return out;
}

// Every identifier of the map and a few outside it: whether an engine is
// made, the key length, the block, whether the key goes to the card, and the
// chaining mode (two equal plaintext blocks give equal cipher blocks in ECB
// only).
TEST_F(SKeySymmKeyTest, AlgorithmMap) {
  struct SCase {
    ULONG ulAlg;
    bool bEngine;
    QVRESULT rvKeyLen;
    uint32_t ulBlock;
    bool bOnCard;
    bool bEcb;
  };
  const SCase cases[] = {
      {SGD_SM1_ECB, true, QVR_OK, 16, true, true},     {SGD_SM1_CBC, true, QVR_OK, 16, true, false},
      {SGD_SSF33_ECB, true, QVR_OK, 16, true, true},   {SGD_SSF33_CBC, true, QVR_OK, 16, true, false},
      {SGD_SM4_ECB, true, QVR_OK, 16, false, true},    {SGD_SM4_CBC, true, QVR_OK, 16, false, false},
      {SGD_SM4_OFB, true, QVR_OK, 16, false, false},   {SGD_SM4_MAC, true, QVR_ALG_INVALID, 16, false, false},
      {SKFEX_SGD_3DES_2KEY_CBC, true, QVR_OK, 8, false, false},
      {SGD_SM1_CFB, false, QVR_ALG_INVALID, 0, false, false},
      {SGD_SM1_OFB, false, QVR_ALG_INVALID, 0, false, false},
      {SGD_SSF33_OFB, false, QVR_ALG_INVALID, 0, false, false},
      {SGD_SM4_CFB, false, QVR_ALG_INVALID, 0, false, false},
      {0, false, QVR_ALG_INVALID, 0, false, false},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.ulAlg);
    uint32_t ulKeyLen = 0;
    EXPECT_EQ(CSKeySymmKey::GetSymmAlgLen(c.ulAlg, &ulKeyLen), c.rvKeyLen);
    EXPECT_EQ(ulKeyLen, c.rvKeyLen == QVR_OK ? 16u : 0u);
    CSKeySymmKeyPtr p = MakeRef<CSKeySymmKey>(m_pDevice.Get());
    EXPECT_EQ(p->CreateSymmBase(c.ulAlg), c.bEngine);
    EXPECT_EQ(p->GetAlgID(), c.bEngine ? c.ulAlg : 0u);
    m_card.ClearTrace();
    if (!c.bEngine) {
      EXPECT_EQ(p->GetBlockLen(), 0u);
      EXPECT_EQ(p->SetSymKey(kKey.data()), QVR_KEY_OPERATION_NOT_INITIALIZED);
      BLOCKCIPHERPARAM param{};
      EXPECT_EQ(p->EncryptInit(&param), QVR_KEY_OPERATION_NOT_INITIALIZED);
      continue;
    }
    ASSERT_EQ(p->SetSymKey(kKey.data()), QVR_OK);
    EXPECT_EQ(p->GetBlockLen(), c.ulBlock);
    EXPECT_EQ(CommandsSent(m_card, {0x80, 0xA0, 0x01}), c.bOnCard ? 1u : 0u);
    Bytes twoBlocks(32, 0x5A);
    const Bytes ct = Encrypt(*p, twoBlocks);
    ASSERT_EQ(ct.size(), 32u);
    const size_t b = c.ulBlock;
    EXPECT_EQ(Bytes(ct.begin(), ct.begin() + b) == Bytes(ct.begin() + b, ct.begin() + 2 * b), c.bEcb);
  }
}

// An RSA key of OpenSSL's as a public-key blob, and its private side.
class CRsaKey {
 public:
  explicit CRsaKey(unsigned int bits) : m_pKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{bits})) {
    memset(&m_blob, 0, sizeof(m_blob));
    m_blob.AlgID = SGD_RSA;
    m_blob.BitLen = bits;
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(m_pKey, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(m_pKey, OSSL_PKEY_PARAM_RSA_E, &e);
    BN_bn2binpad(n, m_blob.Modulus, sizeof(m_blob.Modulus));
    BN_bn2binpad(e, m_blob.PublicExponent, sizeof(m_blob.PublicExponent));
    BN_free(n);
    BN_free(e);
  }
  ~CRsaKey() { EVP_PKEY_free(m_pKey); }
  CRsaKey(const CRsaKey&) = delete;
  CRsaKey& operator=(const CRsaKey&) = delete;

  RSAPUBLICKEYBLOB* Blob() { return &m_blob; }
  // PKCS#1 v1.5 decryption with the private key.
  Bytes Unwrap(const Bytes& wrapped) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(m_pKey, nullptr),
                                                                   EVP_PKEY_CTX_free);
    EVP_PKEY_decrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    Bytes out(wrapped.size());
    size_t len = out.size();
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, wrapped.data(), wrapped.size()) != 1) return {};
    out.resize(len);
    return out;
  }

 private:
  EVP_PKEY* m_pKey;
  RSAPUBLICKEYBLOB m_blob;
};

// The new key comes from the card, goes out wrapped for the RSA key's owner
// and is the object's key from then on.
TEST_F(SKeySymmKeyTest, RSAGenSymmKeyWrapsACardRandomKeyItAlsoSets) {
  for (const unsigned int bits : {1024u, 2048u}) {
    for (const ULONG ulAlg : {SGD_SM4_CBC, SGD_SSF33_ECB, SKFEX_SGD_3DES_2KEY_CBC}) {
      SCOPED_TRACE(std::to_string(bits) + " bits, algorithm " + std::to_string(ulAlg));
      CRsaKey rsa(bits);
      CSKeySymmKeyPtr p = MakeRef<CSKeySymmKey>(m_pDevice.Get());
      ASSERT_TRUE(p->CreateSymmBase(ulAlg));
      m_card.ClearTrace();
      Bytes wrapped(bits / 8 + 4, 0xEE);
      uint32_t ulLen = static_cast<uint32_t>(wrapped.size());
      ASSERT_EQ(p->RSAGenSymmKey(rsa.Blob(), wrapped.data(), &ulLen), QVR_OK);
      EXPECT_EQ(ulLen, bits / 8);
      EXPECT_EQ(CommandsSent(m_card, {0x00, 0x84, 0x00, 0x00, 0x10}), 1u);
      EXPECT_EQ(Bytes(wrapped.end() - 4, wrapped.end()), Bytes(4, 0xEE));
      wrapped.resize(ulLen);
      const Bytes key = rsa.Unwrap(wrapped);
      ASSERT_EQ(key.size(), 16u);
      const Bytes iv(ulAlg == SKFEX_SGD_3DES_2KEY_CBC ? 8 : 16, 0x11);
      const Bytes data(48, 0x77);
      EXPECT_EQ(Encrypt(*p, data, iv), Encrypt(*Key(ulAlg, key), data, iv));
    }
  }
}

TEST_F(SKeySymmKeyTest, RSAGenSymmKeyRefusalsAskTheCardNothing) {
  CRsaKey rsa(1024);
  RSAPUBLICKEYBLOB odd = *rsa.Blob();
  odd.BitLen = 1536;
  struct SCase {
    const char* szName;
    ULONG ulAlg;
    RSAPUBLICKEYBLOB* pKey;
    bool bOut;
    uint32_t ulCapacity;
    QVRESULT rv;
    uint32_t ulLenAfter;
  };
  const SCase cases[] = {
      {"length query", SGD_SM4_ECB, rsa.Blob(), false, 0, QVR_OK, 128},
      {"length query of a MAC key", SGD_SM4_MAC, rsa.Blob(), false, 0, QVR_OK, 128},
      {"a MAC key has no session key", SGD_SM4_MAC, rsa.Blob(), true, 128, QVR_ALG_INVALID, 128},
      {"1536 bits", SGD_SM4_ECB, &odd, true, 256, QVR_INVALID_PARAM, 256},
      {"one byte short", SGD_SM4_ECB, rsa.Blob(), true, 127, QVR_BUFFER_TOO_SMALL, 127},
      {"no key", SGD_SM4_ECB, nullptr, true, 128, QVR_INVALID_PARAM, 128},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    CSKeySymmKeyPtr p = MakeRef<CSKeySymmKey>(m_pDevice.Get());
    ASSERT_TRUE(p->CreateSymmBase(c.ulAlg));
    m_card.ClearTrace();
    Bytes out(256, 0xEE);
    uint32_t ulLen = c.ulCapacity;
    EXPECT_EQ(p->RSAGenSymmKey(c.pKey, c.bOut ? out.data() : nullptr, &ulLen), c.rv);
    EXPECT_EQ(ulLen, c.ulLenAfter);
    EXPECT_EQ(out, Bytes(256, 0xEE));
    EXPECT_TRUE(m_card.GetTrace().empty());
  }
}

// A disconnect releases the token while a MAC, say, keeps the key alive:
// the key answers that its handle is gone, and closing it forgets its card
// key without sending anything, its slot left for the next key to take.
TEST_F(SKeySymmKeyTest, KeyOfADisconnectedDeviceForgetsItsCardKey) {
  CSKeySymmKeyPtr p = Key(SGD_SM1_CBC);
  BLOCKCIPHERPARAM param{};
  ASSERT_EQ(p->EncryptInit(&param), QVR_OK);
  uint8_t out[16];
  uint32_t ulLen = sizeof(out);
  ASSERT_EQ(p->EncryptUpdate(kKey.data(), 16, out, &ulLen), QVR_OK);
  ASSERT_EQ(m_pDevice->SessionKeys().entry[0].dwState & 0xFF, 2u) << "under way";
  ASSERT_TRUE(m_pDevice->Disconnect());
  m_card.ClearTrace();
  EXPECT_EQ(p->EncryptInit(&param), QVR_INVALID_HANDLE);
  ulLen = sizeof(out);
  EXPECT_EQ(p->Encrypt(kKey.data(), 16, out, &ulLen), QVR_INVALID_HANDLE);
  p.Reset();
  EXPECT_TRUE(m_card.GetTrace().empty());
  EXPECT_EQ(m_pDevice->SessionKeys().entry[0].dwState & 0xFF, 3u);
}

// A key closed on a connected device gives its card slot back.
TEST_F(SKeySymmKeyTest, ClosingACardKeyFreesItsSlot) {
  CSKeySymmKeyPtr p = Key(SGD_SSF33_CBC);
  ASSERT_EQ(m_pDevice->SessionKeys().entry[0].dwState & 0xFF, 3u);
  m_card.ClearTrace();
  p.Reset();
  EXPECT_EQ(CommandsSent(m_card, {0x80, 0xA0, 0x80}), 1u);
  EXPECT_EQ(m_pDevice->SessionKeys().entry[0].dwState & 0xFF, 0u);
}

}  // namespace
