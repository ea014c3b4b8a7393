// The hash object: the Z input of the signer-identity form against one
// built here from OpenSSL's curve, the keys and IDs it refuses, and the
// plain forms it falls back to.

#include "skf/objects/SKeyHash.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <string>
#include <vector>

#include "skf/SKeyTestDevice.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Computes the expected digests with OpenSSL and compares the hash object with them. ZInput builds
// the identity block from an ID and a public key; its SM3 value is put before the message, and the
// whole is hashed again. The fixture holds one key blob and its two coordinates as plain bytes, so
// both sides start from the same numbers. The object is used in a fixed order: DigestInit chooses
// the plain or the identity form, then Digest gives the result.
Bytes Sm3(const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr);
  return out;
}

// ENTL || ID || a || b || xG || yG || xA || yA, the curve from OpenSSL.
Bytes ZInput(const std::string& id, const Bytes& xA, const Bytes& yA) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM* p = BN_new();
  BIGNUM* a = BN_new();
  BIGNUM* b = BN_new();
  BIGNUM* xG = BN_new();
  BIGNUM* yG = BN_new();
  EC_GROUP_get_curve(group, p, a, b, nullptr);
  EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), xG, yG, nullptr);
  // The ID's length in bits, stored in two bytes, high byte first. 16 bytes give 128, stored as 00
  // 80. 8191 bytes give 65528, which still fits; 8192 would give 65536 and wrap to 0, hence the
  // limit tested below.
  const size_t entl = id.size() * 8;
  Bytes in;
  in.reserve(2 + id.size() + 6 * 32);
  in.push_back(static_cast<uint8_t>(entl >> 8));
  in.push_back(static_cast<uint8_t>(entl));
  for (const char c : id) in.push_back(static_cast<uint8_t>(c));
  for (const BIGNUM* bn : {a, b, xG, yG}) {
    uint8_t buf[32];
    // Pads with zeros on the left to 32 bytes. A plain conversion would drop leading zeros and
    // shift what follows.
    BN_bn2binpad(bn, buf, sizeof(buf));
    in.insert(in.end(), buf, buf + 32);
  }
  in.insert(in.end(), xA.begin(), xA.end());
  in.insert(in.end(), yA.begin(), yA.end());
  for (BIGNUM* bn : {p, a, b, xG, yG}) BN_free(bn);
  EC_GROUP_free(group);
  return in;
}

class SKeyHashTest : public skftest::SKeyObjectTest {
 protected:
  SKeyHashTest() {
    memset(&m_key, 0, sizeof(m_key));
    m_key.BitLen = 256;
    for (int i = 0; i < 32; ++i) {
      // The coordinates sit in the last 32 bytes of each 64-byte field and the first half stays
      // zero. x runs from A0 to BF and y from 30 to 4F, so swapped or misplaced fields change the
      // digest.
      m_key.XCoordinate[32 + i] = static_cast<uint8_t>(0xA0 + i);
      m_key.YCoordinate[32 + i] = static_cast<uint8_t>(0x30 + i);
    }
    m_xA.assign(m_key.XCoordinate + 32, m_key.XCoordinate + 64);
    m_yA.assign(m_key.YCoordinate + 32, m_key.YCoordinate + 64);
  }
  Bytes Digest(CSKeyHash& hash, const Bytes& message, QVRESULT rvExpected = QVR_OK) {
    Bytes out(32);
    uint32_t ulLen = 32;
    EXPECT_EQ(hash.Digest(message.data(), static_cast<uint32_t>(message.size()), out.data(), &ulLen), rvExpected);
    // Cut to the reported length, so a wrong length makes the caller's comparison fail.
    out.resize(ulLen);
    return out;
  }

  ECCPUBLICKEYBLOB m_key;
  Bytes m_xA, m_yA;
};

TEST_F(SKeyHashTest, SignerIdentityFormHashesZThenTheMessage) {
  const Bytes message = {'a', 'b', 'c'};
  for (const std::string& id : {std::string("1234567812345678"), std::string("A"), std::string(8191, 'x')}) {
    SCOPED_TRACE(id.size());
    const Bytes zInput = ZInput(id, m_xA, m_yA);
    if (id.size() == 16) {
      // 2 + 16 + 6 * 32 = 210. This checks the test's own builder before it serves as the oracle.
      EXPECT_EQ(zInput.size(), 210u);
      EXPECT_EQ(zInput[0], 0x00);
      EXPECT_EQ(zInput[1], 0x80);
    }
    Bytes zm = Sm3(zInput);
    // The second hash runs over 32 + 3 = 35 bytes: the digest of the Z input, then the message.
    zm.insert(zm.end(), message.begin(), message.end());
    auto pHash = MakeRef<CSKeyHash>(m_pDevice.Get());
    ASSERT_EQ(pHash->DigestInit(SGD_SM3, &m_key, reinterpret_cast<const uint8_t*>(id.data()),
                                static_cast<uint32_t>(id.size())),
              QVR_OK);
    EXPECT_EQ(Digest(*pHash, message), Sm3(zm));
  }
}

TEST_F(SKeyHashTest, KeysAndIDsOutsideTheFieldsAreRefused) {
  const uint8_t id[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
  // One byte past the longest ID that works in the test above. The buffer has the stated length,
  // so the refusal concerns the length alone.
  std::vector<uint8_t> longId(8192, 'x');
  struct SCase {
    const char* szName;
    uint32_t ulBits;
    bool bKey;
    const uint8_t* pbID;
    uint32_t ulIDLen;
  };
  const SCase cases[] = {
      {"a 512-bit key", 512, true, id, 16},   {"a key of 520 bits", 520, true, id, 16},
      {"a 192-bit key", 192, true, id, 16},   {"no key", 256, false, id, 16},
      {"no ID", 256, true, nullptr, 16},      {"an ID of 8192 bytes", 256, true, longId.data(), 8192},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    // Each case alters a copy, so the key size set here does not reach the next one. A null ID
    // with length 16 is an error, unlike the null ID of length 0 that selects the plain form.
    ECCPUBLICKEYBLOB key = m_key;
    key.BitLen = c.ulBits;
    auto pHash = MakeRef<CSKeyHash>(m_pDevice.Get());
    EXPECT_EQ(pHash->DigestInit(SGD_SM3, c.bKey ? &key : nullptr, c.pbID, c.ulIDLen), QVR_INVALID_PARAM);
  }
  auto pHash = MakeRef<CSKeyHash>(m_pDevice.Get());
  // The key and ID are the good ones, which leaves the algorithm value as the reason to refuse.
  EXPECT_EQ(pHash->DigestInit(3, &m_key, id, 16), QVR_INVALID_PARAM);
}

// Without an ID, and for the SHA digests whatever the ID, the key and ID
// are not looked at.
TEST_F(SKeyHashTest, PlainFormsIgnoreKeyAndID) {
  const Bytes message = {'a', 'b', 'c'};
  const uint8_t id[4] = {'a', 'b', 'c', 'd'};
  auto pHash = MakeRef<CSKeyHash>(m_pDevice.Get());
  ASSERT_EQ(pHash->DigestInit(SGD_SM3, nullptr, nullptr, 0), QVR_OK);
  EXPECT_EQ(Digest(*pHash, message), Sm3(message));
  pHash = MakeRef<CSKeyHash>(m_pDevice.Get());
  // An ID with a null key would be refused for SM3, but is accepted here.
  ASSERT_EQ(pHash->DigestInit(SGD_SHA1, nullptr, id, 4), QVR_OK);
  uint32_t ulLen = 0;
  // A null output asks for the length and must not end the digest: the same object hashes the
  // message afterwards.
  EXPECT_EQ(pHash->DigestFinal(nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 20u);
  Bytes out(20);
  unsigned int n = 0;
  EVP_Digest(message.data(), message.size(), out.data(), &n, EVP_sha1(), nullptr);
  Bytes digest(32);
  ulLen = 32;
  ASSERT_EQ(pHash->Digest(message.data(), 3, digest.data(), &ulLen), QVR_OK) << "still usable";
  // The buffer has 32 bytes, so only the reported part is compared; any length but 20 fails.
  EXPECT_EQ(Bytes(digest.begin(), digest.begin() + ulLen), out);
}

}  // namespace
