/*
 * Compares the library's SM2 signer value Z, a hash over the signer's identity, the curve and the
 * public key, and the SM3 digest that begins with it, with what OpenSSL makes of the same input.
 * Each test gets a fresh key pair, whose coordinates go to the library while OpenSSL works on the
 * key itself. Z is compared byte for byte; the message digest is checked by whether OpenSSL's
 * signature verifies over it. One digest object serves all the steps of a test, so each new digest
 * has to start with an initialising call, and the object needs a device before that.
 */
#include "core/SM2SignerID.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <string>
#include <vector>

#include "CoreTestUtil.h"
#include "core/DigestBase.h"
#include "crypto/AlgID.h"

namespace {

using coretest::Bytes;
using coretest::Hex;

// The reference SM3, computed by OpenSSL alone; the digest is 32 bytes long.
std::vector<uint8_t> Sm3(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sm3(), nullptr);
  return out;
}

// Writes the number as exactly 32 big-endian bytes. Without the padding a value with a leading
// zero byte would come out shorter, shift all that follows it and change the hash.
void Append(std::vector<uint8_t>& v, const BIGNUM* bn) {
  uint8_t buf[32];
  BN_bn2binpad(bn, buf, sizeof(buf));
  v.insert(v.end(), buf, buf + sizeof(buf));
}

// An SM2 key pair made by OpenSSL, its public point, and Z computed from
// OpenSSL's own curve parameters.
class SM2SignerIDTest : public testing::Test {
 protected:
  void SetUp() override {
    m_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(m_key, nullptr);
    uint8_t pub[65];
    size_t pubLen = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(m_key, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub),
                                              &pubLen),
              1);
    ASSERT_EQ(pubLen, 65u);
    // The point is in uncompressed form: one format byte, then X in bytes 1 to 32 and Y in bytes
    // 33 to 64, 65 in all.
    m_x.assign(pub + 1, pub + 33);
    m_y.assign(pub + 33, pub + 65);
    m_digest.reset(IDigesBase::CreateIDigesBase());
    // Without a device the object refuses to start a digest, as the last test shows.
    m_digest->SetDevice(coretest::StandInDevice());
  }
  // Runs after a failed SetUp too; EVP_PKEY_free accepts the null that a failed key generation
  // leaves.
  void TearDown() override { EVP_PKEY_free(m_key); }

  // Builds the input of Z by hand in its fixed order: identity length, identity, a, b, the
  // generator's X and Y, then the public key's X and Y. The prime p is fetched with the curve but
  // is not part of the hash.
  std::vector<uint8_t> OpenSslZ(const std::vector<uint8_t>& id) const {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* p = BN_new();
    BIGNUM* a = BN_new();
    BIGNUM* b = BN_new();
    BIGNUM* xG = BN_new();
    BIGNUM* yG = BN_new();
    EC_GROUP_get_curve(group, p, a, b, ctx);
    EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), xG, yG, ctx);
    // The length goes in as bits, in two bytes with the high one first: 16 bytes are 128 bits,
    // written 00 80. 8191 bytes give 65528, written FF F8, and one byte more would no longer fit.
    const uint32_t entl = static_cast<uint32_t>(id.size() * 8);
    std::vector<uint8_t> in = {static_cast<uint8_t>(entl >> 8), static_cast<uint8_t>(entl)};
    in.insert(in.end(), id.begin(), id.end());
    Append(in, a);
    Append(in, b);
    Append(in, xG);
    Append(in, yG);
    in.insert(in.end(), m_x.begin(), m_x.end());
    in.insert(in.end(), m_y.begin(), m_y.end());
    BN_free(p);
    BN_free(a);
    BN_free(b);
    BN_free(xG);
    BN_free(yG);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
    return Sm3(in);
  }

  // OpenSSL's SM2 signature over msg with the signer identity id: OpenSSL
  // computes Z and SM3(Z || msg) itself.
  std::vector<uint8_t> OpenSslSign(const std::vector<uint8_t>& id,
                                   const std::vector<uint8_t>& msg) const {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(m_key, nullptr);
    // The identity must be set before the signing starts, because Z depends on it and is hashed
    // ahead of the message.
    EXPECT_EQ(EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()), 1);
    // The digest context only borrows pctx, so both are freed separately below.
    EVP_MD_CTX_set_pkey_ctx(mctx, pctx);
    EXPECT_EQ(EVP_DigestSignInit(mctx, nullptr, EVP_sm3(), nullptr, m_key), 1);
    // The signature is DER-encoded and varies in length. Two 32-byte numbers need at most 72 bytes
    // with their headers, so 128 are enough, and the vector is then cut to the length written.
    std::vector<uint8_t> sig(128);
    size_t sigLen = sig.size();
    EXPECT_EQ(EVP_DigestSign(mctx, sig.data(), &sigLen, msg.data(), msg.size()), 1);
    sig.resize(sigLen);
    EVP_MD_CTX_free(mctx);
    EVP_PKEY_CTX_free(pctx);
    return sig;
  }

  // True when sig verifies over the 32-byte digest e (no hashing by OpenSSL).
  bool VerifiesOverDigest(const std::vector<uint8_t>& sig, const std::vector<uint8_t>& e) const {
    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(m_key, nullptr);
    EXPECT_EQ(EVP_PKEY_verify_init(vctx), 1);
    // OpenSSL answers 0 for a signature that does not match and a negative value for an error;
    // both count as not verified.
    int rc = EVP_PKEY_verify(vctx, sig.data(), sig.size(), e.data(), e.size());
    EVP_PKEY_CTX_free(vctx);
    return rc == 1;
  }

  EVP_PKEY* m_key = nullptr;
  std::vector<uint8_t> m_x, m_y;
  std::unique_ptr<IDigesBase> m_digest;
};

TEST_F(SM2SignerIDTest, ZEqualsOpenSslForSeveralIdLengths) {
  // The lengths cover both bytes of the length field: 31 bytes are 248 bits and still fit in the
  // low one, 200 bytes are 1600 bits, 06 40, and 8191 is the longest whose bit count fits in two.
  for (size_t idLen : {1u, 16u, 31u, 200u, 8191u}) {
    SCOPED_TRACE(idLen);
    std::vector<uint8_t> id(idLen);
    for (size_t i = 0; i < idLen; ++i) id[i] = static_cast<uint8_t>('1' + i % 8);
    uint8_t z[kSM2SignerZLen];
    ASSERT_EQ(ComputeSM2SignerZ(m_digest.get(), m_x.data(), m_y.data(), 32, id.data(),
                                static_cast<uint32_t>(id.size()), z),
              QVR_OK);
    EXPECT_EQ(Hex(z, sizeof(z)), Hex(OpenSslZ(id)));
  }
}

// The digest that SM3InitWithSignerID starts is the one OpenSSL signs: its
// signature verifies over our SM3(Z || msg), whether the message follows
// through updates or through the one-shot Digest.
TEST_F(SM2SignerIDTest, DigestOfMessageIsWhatOpenSslSigns) {
  const std::vector<uint8_t> id = Bytes("1234567812345678");
  const std::vector<uint8_t> msg = Bytes("message digest");
  const std::vector<uint8_t> sig = OpenSslSign(id, msg);

  ASSERT_EQ(SM3InitWithSignerID(m_digest.get(), m_x.data(), m_y.data(), 32, id.data(),
                                static_cast<uint32_t>(id.size())),
            QVR_OK);
  std::vector<uint8_t> e1(32);
  uint32_t len = 32;
  ASSERT_EQ(m_digest->Digest(msg.data(), static_cast<uint32_t>(msg.size()), e1.data(), &len),
            QVR_OK);
  // A signature holds a random number, so two of them cannot be compared. Verifying over our
  // digest shows instead that both sides hashed the same Z and message.
  EXPECT_TRUE(VerifiesOverDigest(sig, e1));

  // Digest has finished the first run, so the second has to begin again from Z.
  ASSERT_EQ(SM3InitWithSignerID(m_digest.get(), m_x.data(), m_y.data(), 32, id.data(),
                                static_cast<uint32_t>(id.size())),
            QVR_OK);
  // The 14 bytes of the message go in as 7 and 7. The result must equal the one-shot digest, which
  // has already been verified.
  ASSERT_EQ(m_digest->Update(msg.data(), 7), QVR_OK);
  ASSERT_EQ(m_digest->Update(msg.data() + 7, static_cast<uint32_t>(msg.size() - 7)), QVR_OK);
  std::vector<uint8_t> e2(32);
  len = 32;
  ASSERT_EQ(m_digest->Final(e2.data(), &len), QVR_OK);
  EXPECT_EQ(e2, e1);

  // Another identity gives another digest, which the signature rejects.
  const std::vector<uint8_t> other = Bytes("1234567812345679");
  ASSERT_EQ(SM3InitWithSignerID(m_digest.get(), m_x.data(), m_y.data(), 32, other.data(),
                                static_cast<uint32_t>(other.size())),
            QVR_OK);
  std::vector<uint8_t> e3(32);
  len = 32;
  ASSERT_EQ(m_digest->Digest(msg.data(), static_cast<uint32_t>(msg.size()), e3.data(), &len),
            QVR_OK);
  // The identities differ only in their last character and have equal lengths, so it is the
  // content of the identity that changes the digest.
  EXPECT_FALSE(VerifiesOverDigest(sig, e3));
}

// The flow of the SKF hash object on the bare digest object: Z by a one-shot
// Digest of the Z input, then Init, Update(Z) and Digest(msg) in state 2.
TEST_F(SM2SignerIDTest, DigestObjectFlowEqualsSm3OfZAndMessage) {
  const std::vector<uint8_t> id = Bytes("ALICE123@YAHOO.COM");
  const std::vector<uint8_t> msg = Bytes("encryption standard");
  uint8_t z[32];
  ASSERT_EQ(ComputeSM2SignerZ(m_digest.get(), m_x.data(), m_y.data(), 32, id.data(),
                              static_cast<uint32_t>(id.size()), z),
            QVR_OK);

  // ComputeSM2SignerZ has used this same object for its own hash, so a new Init must come before Z
  // goes in as data.
  ASSERT_EQ(m_digest->Init(QV_ALG_SM3), QVR_OK);
  ASSERT_EQ(m_digest->Update(z, sizeof(z)), QVR_OK);
  std::vector<uint8_t> e(32);
  uint32_t len = 32;
  ASSERT_EQ(m_digest->Digest(msg.data(), static_cast<uint32_t>(msg.size()), e.data(), &len),
            QVR_OK);
  // The reference hashes Z and the message as one block, so it also shows that Digest continues
  // after the earlier Update and does not start afresh.
  std::vector<uint8_t> zm(z, z + 32);
  zm.insert(zm.end(), msg.begin(), msg.end());
  EXPECT_EQ(e, Sm3(zm));
  EXPECT_EQ(std::vector<uint8_t>(z, z + 32), OpenSslZ(id));
}

// Each call spoils one argument and keeps the others valid, so each refusal has a single cause.
TEST_F(SM2SignerIDTest, BadArgumentsAreRefused) {
  const uint8_t id[16] = {};
  std::vector<uint8_t> longId(kSM2SignerIDMaxLen + 1);
  uint8_t z[32];
  IDigesBase* d = m_digest.get();
  EXPECT_EQ(ComputeSM2SignerZ(nullptr, m_x.data(), m_y.data(), 32, id, 16, z), QVR_INVALID_PARAM);
  EXPECT_EQ(ComputeSM2SignerZ(d, nullptr, m_y.data(), 32, id, 16, z), QVR_INVALID_PARAM);
  EXPECT_EQ(ComputeSM2SignerZ(d, m_x.data(), m_y.data(), 0, id, 16, z), QVR_INVALID_PARAM);
  // The coordinate buffers hold 32 bytes, so a length of 65 has to be refused before anything is
  // read from them.
  EXPECT_EQ(ComputeSM2SignerZ(d, m_x.data(), m_y.data(), 65, id, 16, z), QVR_INVALID_PARAM);
  EXPECT_EQ(ComputeSM2SignerZ(d, m_x.data(), m_y.data(), 32, id, 0, z), QVR_INVALID_PARAM);
  // One byte over the longest identity allowed.
  EXPECT_EQ(ComputeSM2SignerZ(d, m_x.data(), m_y.data(), 32, longId.data(),
                              static_cast<uint32_t>(longId.size()), z),
            QVR_INVALID_PARAM);
  EXPECT_EQ(ComputeSM2SignerZ(d, m_x.data(), m_y.data(), 32, id, 16, nullptr), QVR_INVALID_PARAM);

  // All the arguments are valid here; what is missing is the SetDevice call that the fixture makes
  // for its own object.
  std::unique_ptr<IDigesBase> unbound(IDigesBase::CreateIDigesBase());
  EXPECT_EQ(SM3InitWithSignerID(unbound.get(), m_x.data(), m_y.data(), 32, id, 16),
            QVR_NO_DEVICE);
}

}  // namespace
