/*
 * Checks the conversions between the device layer's records and the SKF structures: device
 * information, RSA and SM2 public keys, RSA private keys in their full and CRT forms, and the
 * choice of wrapping algorithms. Inputs are byte patterns or fresh OpenSSL keys laid out by the
 * helpers here, and results are compared field by field, including the zeros in front of
 * right-aligned numbers. Many output structures are filled with a marker byte first, so the tests
 * can tell what a conversion wrote before it failed. Inputs cut short are copied into heap blocks
 * of exactly their size, where an address sanitizer would notice a read past the end.
 */
#include "skf/convert/GMUtil.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/AlgID.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Steps by 7, which is odd, so no value repeats within 256 bytes and a field copied from a wrong
// offset does not compare equal.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A field's value: the last n bytes, and whether the rest is zero.
Bytes Tail(const uint8_t* field, size_t size, size_t n) { return Bytes(field + size - n, field + size); }
// With n of 0 it is true, which is the case for a value that fills its field.
bool ZeroHead(const uint8_t* field, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (field[i] != 0) return false;
  }
  return true;
}

// Fills the whole record with the pattern before setting the four fields under test, so texts,
// versions, spaces and reserved bytes carry recognisable contents too.
CARDDEVINFO Record(uint32_t sym, uint32_t asym, uint32_t hash, uint8_t authCode) {
  CARDDEVINFO r;
  const Bytes fill = Pattern(sizeof(r), 0x31);
  memcpy(&r, fill.data(), sizeof(r));
  r.DevAuthAlgId = authCode;
  r.AlgSymCap = sym;
  r.AlgAsymCap = asym;
  r.AlgHashCap = hash;
  return r;
}

TEST(ConvertDevInfoToSKF, TextsVersionsAndSpacesAsTheyStand) {
  const CARDDEVINFO r = Record(0x38, 0x07, 0x05, 3);
  DEVINFO info;
  // Set to a value other than the record's, so a field that the conversion skips does not match by
  // chance.
  memset(&info, 0xEE, sizeof(info));
  ConvertDevInfoToSKF(&r, &info);
  const auto* pbRecord = reinterpret_cast<const uint8_t*>(&r);
  const auto* pbInfo = reinterpret_cast<const uint8_t*>(&info);
  // The two structures agree in their first 198 bytes, so this part is compared in one piece.
  EXPECT_EQ(memcmp(pbInfo, pbRecord, 198), 0) << "version, texts, hardware and firmware versions";
  EXPECT_EQ(uint32_t{info.TotalSpace}, r.TotalSpace);
  EXPECT_EQ(uint32_t{info.FreeSpace}, r.FreeSpace);
  EXPECT_EQ(uint32_t{info.MaxECCBufferSize}, r.MaxECCBufferSize);
  EXPECT_EQ(uint32_t{info.MaxBufferSize}, r.MaxBufferSize);
  EXPECT_EQ(memcmp(info.Reserved, r.Reserved, 64), 0);
  // The example of the capability bits, all at once.
  EXPECT_EQ(uint32_t{info.AlgSymCap}, 0x0000070Bu);
  // The masks are joined with OR. Symmetric 0x38 is bits 0x08, 0x10 and 0x20, giving 0x203 | 0x103
  // | 0x40B = 0x70B. Asymmetric 0x07 gives 0x10000 | 0x20500 = 0x30500, where bits 0x01 and 0x02
  // lead to the same value. Hash 0x05 gives 0x6 | 0x1 = 0x7.
  EXPECT_EQ(uint32_t{info.AlgAsymCap}, 0x00030500u);
  EXPECT_EQ(uint32_t{info.AlgHashCap}, 0x00000007u);
  EXPECT_EQ(uint32_t{info.DevAuthAlgId}, 0x00000201u);
}

TEST(ConvertDevInfoToSKF, CapabilityBitsAndAuthenticationCode) {
  struct Case {
    uint32_t sym, asym, hash;
    uint8_t code;
    uint32_t symCap, asymCap, hashCap, authAlg;
  };
  // Codes 3 and 6 choose SSF33 and SM4; the other codes tried here, 0, 1, 5 and 0xFF, end at SM1.
  // 0xC7, 0xF8 and 0xFA are the low-byte complements of the bits that count: 0x38, 0x07 and 0x05.
  const Case cases[] = {
      {0x00, 0x00, 0x00, 0, 0, 0, 0, SGD_SM1_ECB},
      {0x08, 0x01, 0x01, 5, 0x203, 0x10000, 0x6, SGD_SM1_ECB},
      {0x20, 0x02, 0x04, 6, 0x40B, 0x10000, 0x1, SGD_SM4_ECB},
      {0x10, 0x04, 0x00, 3, 0x103, 0x20500, 0, SGD_SSF33_ECB},
      {0xC7, 0xF8, 0xFA, 0xFF, 0, 0, 0, SGD_SM1_ECB},  // none of the bits that count
      {0xFFFFFF00, 0xFFFFFF00, 0xFFFFFF00, 1, 0, 0, 0, SGD_SM1_ECB},  // high bytes are not read
  };
  for (const Case& c : cases) {
    const CARDDEVINFO r = Record(c.sym, c.asym, c.hash, c.code);
    DEVINFO info;
    ConvertDevInfoToSKF(&r, &info);
    EXPECT_EQ(uint32_t{info.AlgSymCap}, c.symCap) << std::hex << c.sym;
    EXPECT_EQ(uint32_t{info.AlgAsymCap}, c.asymCap) << std::hex << c.asym;
    EXPECT_EQ(uint32_t{info.AlgHashCap}, c.hashCap) << std::hex << c.hash;
    // The cast prints the code as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(uint32_t{info.DevAuthAlgId}, c.authAlg) << int(c.code);
  }
}

// The device layer's re-encoded public key: 'n' L(2) n 'e' 00 04 e.
Bytes PubTlv(const Bytes& modulus, const Bytes& exponent = {0x00, 0x01, 0x00, 0x01}) {
  // The length is two bytes, high byte first: 128 becomes 00 80, 256 becomes 01 00. Together with
  // the tags and the exponent the form is ten bytes longer than the modulus.
  const auto l = static_cast<uint16_t>(modulus.size());
  return Cat({{'n', static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)}, modulus, {'e', 0x00, 0x04}, exponent});
}

TEST(GetPubKeyFromTLVData, ModulusRightAlignedBitLenFromTheAlgorithm) {
  struct Case {
    uint32_t alg;
    size_t modLen;
    uint32_t bits;
  };
  // BitLen follows the algorithm even where the modulus is shorter.
  for (const Case c : {Case{QV_ALG_RSA1024, 128, 1024}, Case{QV_ALG_RSA2048, 256, 2048},
                       Case{QV_ALG_RSA2048, 128, 2048}}) {
    const Bytes mod = Pattern(c.modLen, 0x80);
    const Bytes tlv = PubTlv(mod, {0x00, 0x01, 0x00, 0x01});
    ASSERT_EQ(tlv.size(), c.modLen + 10);
    RSAPUBLICKEYBLOB blob;
    memset(&blob, 0xAA, sizeof(blob));
    ASSERT_EQ(GetPubKeyFromTLVData(c.alg, tlv.data(), static_cast<uint32_t>(tlv.size()), &blob), QVR_OK);
    EXPECT_EQ(uint32_t{blob.AlgID}, SGD_RSA);
    EXPECT_EQ(uint32_t{blob.BitLen}, c.bits);
    // A 128-byte modulus leaves 128 zero bytes in front; one of 256 bytes leaves none.
    EXPECT_TRUE(ZeroHead(blob.Modulus, 256 - c.modLen));
    EXPECT_EQ(Tail(blob.Modulus, 256, c.modLen), mod);
    EXPECT_EQ(Bytes(blob.PublicExponent, blob.PublicExponent + 4), (Bytes{0x00, 0x01, 0x00, 0x01}));
  }
}

TEST(GetPubKeyFromTLVData, RefusesBadTagsAndLengthsBeforeOverrunning) {
  const Bytes mod = Pattern(128, 1);
  const Bytes good = PubTlv(mod);
  // Each bad input departs from the good one in one respect, so the refusal can be put down to
  // that.
  Bytes wrongFirst = good;
  wrongFirst[0] = 'x';
  Bytes tooLong = PubTlv(Pattern(257, 1));  // one byte more than Modulus holds
  Bytes longerThanData = good;
  longerThanData[2] = 0x81;  // L = 129: the exponent would lie past the data
  struct Case {
    const char* what;
    Bytes tlv;
    uint32_t alg;
    QVRESULT expected;
  };
  // The good form has 138 bytes. Cut to 137, its exponent is incomplete; cut to 2, not even the
  // tag and length of the modulus are there.
  const Case cases[] = {
      {"first tag not n", wrongFirst, QV_ALG_RSA1024, QVR_KEY_FORMAT_ERROR},
      {"modulus longer than 256", tooLong, QV_ALG_RSA2048, QVR_KEY_FORMAT_ERROR},
      {"modulus past the data", longerThanData, QV_ALG_RSA1024, QVR_KEY_FORMAT_ERROR},
      {"data one byte short", Bytes(good.begin(), good.end() - 1), QV_ALG_RSA1024, QVR_KEY_FORMAT_ERROR},
      {"header only", Bytes(good.begin(), good.begin() + 2), QV_ALG_RSA1024, QVR_KEY_FORMAT_ERROR},
      {"not an RSA algorithm", good, SGD_SM4_CBC, QVR_ALG_INVALID},
  };
  for (const Case& c : cases) {
    // Exactly sized on the heap, so that a read past the data shows under ASan.
    auto data = std::make_unique<uint8_t[]>(c.tlv.size());
    memcpy(data.get(), c.tlv.data(), c.tlv.size());
    RSAPUBLICKEYBLOB blob;
    memset(&blob, 0xAA, sizeof(blob));
    EXPECT_EQ(GetPubKeyFromTLVData(c.alg, data.get(), static_cast<uint32_t>(c.tlv.size()), &blob), c.expected)
        << c.what;
    // BitLen still holds the filling, so these refusals come before the blob is touched. A wrong
    // exponent tag, tested below, behaves differently.
    EXPECT_EQ(uint32_t{blob.BitLen}, 0xAAAAAAAAu) << c.what << ": nothing written";
  }
  EXPECT_EQ(GetPubKeyFromTLVData(QV_ALG_RSA1024, nullptr, 0, nullptr), QVR_INVALID_PARAM);
}

TEST(GetPubKeyFromTLVData, WrongExponentTagAfterTheModulusWasCopied) {
  const Bytes mod = Pattern(128, 9);
  Bytes tlv = PubTlv(mod);
  // Offset 131 is the exponent's tag, behind three bytes of header and 128 of modulus.
  tlv[3 + 128] = 'E';
  RSAPUBLICKEYBLOB blob;
  memset(&blob, 0xAA, sizeof(blob));
  EXPECT_EQ(GetPubKeyFromTLVData(QV_ALG_RSA1024, tlv.data(), static_cast<uint32_t>(tlv.size()), &blob),
            QVR_KEY_FORMAT_ERROR);
  // The modulus is copied before the second tag is looked at, so this error leaves the blob half
  // written. A caller must go by the result code and not by what the blob holds.
  EXPECT_EQ(Tail(blob.Modulus, 256, 128), mod);
  EXPECT_EQ(blob.PublicExponent[0], 0xAA);
}

// An RSA key of OpenSSL's, its numbers big-endian at their full field sizes.
struct SRsaKey {
  uint32_t bits = 0;
  std::map<std::string, Bytes> n;  // n e d p q dP dQ qInv
};

// Makes a new random key at each call, so the tests compare with the numbers stored here and not
// with constants. The checks are EXPECT, because ASSERT cannot be used in a function that returns
// a value.
SRsaKey GenerateKey(uint32_t bits) {
  SRsaKey key;
  key.bits = bits;
  EVP_PKEY* pkey = EVP_RSA_gen(bits);
  EXPECT_NE(pkey, nullptr);
  const std::pair<const char*, const char*> params[] = {
      {"n", OSSL_PKEY_PARAM_RSA_N},           {"e", OSSL_PKEY_PARAM_RSA_E},
      {"d", OSSL_PKEY_PARAM_RSA_D},           {"p", OSSL_PKEY_PARAM_RSA_FACTOR1},
      {"q", OSSL_PKEY_PARAM_RSA_FACTOR2},     {"dP", OSSL_PKEY_PARAM_RSA_EXPONENT1},
      {"dQ", OSSL_PKEY_PARAM_RSA_EXPONENT2},  {"qInv", OSSL_PKEY_PARAM_RSA_COEFFICIENT1}};
  for (const auto& [name, param] : params) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, param, &bn), 1) << name;
    const std::string s(name);
    // The exponent takes 4 bytes, n and d the full key size, the primes and CRT numbers half of
    // it: for 2048 bits that is 4, 256 and 128.
    const size_t size = s == "e" ? 4 : (s == "n" || s == "d") ? bits / 8 : bits / 16;
    Bytes b(size);
    // Pads with zeros on the left, so a number that happens to be short still has its full width;
    // e = 65537 becomes 00 01 00 01. It returns -1 if the number does not fit.
    EXPECT_EQ(BN_bn2binpad(bn, b.data(), static_cast<int>(size)), static_cast<int>(size)) << name;
    key.n[s] = b;
    // OpenSSL allocated the number because bn was null, so it is freed here, once per parameter;
    // this variant also wipes it.
    BN_clear_free(bn);
  }
  EVP_PKEY_free(pkey);
  return key;
}

// The full private-key form of on-card generation: tag, a length byte, value.
Bytes FullForm(const SRsaKey& k) {
  // The order of the items is part of the format: n, d, p, q, P, Q, I, e. The capital letters
  // stand for the CRT numbers.
  Bytes out;
  for (const auto& [tag, name] : std::initializer_list<std::pair<char, const char*>>{
           {'n', "n"}, {'d', "d"}, {'p', "p"}, {'q', "q"}, {'P', "dP"}, {'Q', "dQ"}, {'I', "qInv"}, {'e', "e"}}) {
    const Bytes& v = k.n.at(name);
    out.push_back(static_cast<uint8_t>(tag));
    // The length is a single byte, so the 256 bytes of a 2048-bit n are written as 0. A reader has
    // to take that size from the algorithm.
    out.push_back(static_cast<uint8_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

class RsaPrivateForms : public ::testing::TestWithParam<uint32_t> {};

// The full form read into the blob and the CRT form written from it carry
// the key's own numbers in the right places.
TEST_P(RsaPrivateForms, FullFormToBlobToCrtForm) {
  const uint32_t bits = GetParam();
  const uint32_t alg = bits == 1024 ? QV_ALG_RSA1024 : QV_ALG_RSA2048;
  const SRsaKey key = GenerateKey(bits);
  const Bytes full = FullForm(key);
  // Two items of m + 2 bytes, five of h + 2 and one of 6: 596 bytes for 1024 bits, 1172 for 2048.
  ASSERT_EQ(full.size(), bits == 1024 ? RSA1024_FULL_PRIKEY_TLV_LEN : RSA2048_FULL_PRIKEY_TLV_LEN);

  RSAPRIVATEKEYBLOB blob;
  memset(&blob, 0xAA, sizeof(blob));
  ASSERT_EQ(GetRSAPriKeyFromTVLData(alg, full.data(), static_cast<uint32_t>(full.size()), &blob), QVR_OK);
  EXPECT_EQ(uint32_t{blob.AlgID}, SGD_RSA);
  EXPECT_EQ(uint32_t{blob.BitLen}, bits);
  // Bytes in a full-size number and in a half-size one: 128 and 64, or 256 and 128.
  const uint32_t m = bits / 8, h = bits / 16;
  const std::pair<const uint8_t*, const char*> big[] = {{blob.Modulus, "n"}, {blob.PrivateExponent, "d"}};
  for (const auto& [field, name] : big) {
    EXPECT_TRUE(ZeroHead(field, 256 - m)) << name;
    EXPECT_EQ(Tail(field, 256, m), key.n.at(name)) << name;
  }
  const std::pair<const uint8_t*, const char*> half[] = {{blob.Prime1, "p"},
                                                         {blob.Prime2, "q"},
                                                         {blob.Prime1Exponent, "dP"},
                                                         {blob.Prime2Exponent, "dQ"},
                                                         {blob.Coefficient, "qInv"}};
  for (const auto& [field, name] : half) {
    EXPECT_TRUE(ZeroHead(field, 128 - h)) << name;
    EXPECT_EQ(Tail(field, 128, h), key.n.at(name)) << name;
  }
  EXPECT_EQ(Bytes(blob.PublicExponent, blob.PublicExponent + 4), key.n.at("e"));

  uint32_t size = 0;
  // A null buffer asks for the size only. Five items of h + 2 bytes make 330 or 650.
  ASSERT_EQ(GetRSATLVDataFromPriKey(alg, &blob, nullptr, &size), QVR_OK);
  EXPECT_EQ(size, 5 * (h + 2));
  Bytes crt(size);
  ASSERT_EQ(GetRSATLVDataFromPriKey(alg, &blob, crt.data(), &size), QVR_OK);
  // The CRT form leaves out n, d and e and keeps the other five in the order of the full form.
  // Here h is at most 128, so the length byte holds it.
  Bytes expected;
  for (const auto& [tag, name] : std::initializer_list<std::pair<char, const char*>>{
           {'p', "p"}, {'q', "q"}, {'P', "dP"}, {'Q', "dQ"}, {'I', "qInv"}}) {
    expected.push_back(static_cast<uint8_t>(tag));
    expected.push_back(static_cast<uint8_t>(h));
    const Bytes& v = key.n.at(name);
    expected.insert(expected.end(), v.begin(), v.end());
  }
  EXPECT_EQ(crt, expected);
}

TEST_P(RsaPrivateForms, ShortFullFormAndWrongTagAreRefused) {
  const uint32_t bits = GetParam();
  const uint32_t alg = bits == 1024 ? QV_ALG_RSA1024 : QV_ALG_RSA2048;
  const uint32_t m = bits / 8, h = bits / 16;
  const SRsaKey key = GenerateKey(bits);
  Bytes full = FullForm(key);

  // One byte short, exactly sized on the heap: refused before any read.
  auto shortForm = std::make_unique<uint8_t[]>(full.size() - 1);
  memcpy(shortForm.get(), full.data(), full.size() - 1);
  RSAPRIVATEKEYBLOB blob;
  memset(&blob, 0xAA, sizeof(blob));
  EXPECT_EQ(GetRSAPriKeyFromTVLData(alg, shortForm.get(), static_cast<uint32_t>(full.size() - 1), &blob),
            QVR_KEY_FORMAT_ERROR);
  // The filling is intact after the refusal, and the checks on Prime2Exponent and Coefficient
  // below depend on that.
  EXPECT_EQ(uint32_t{blob.BitLen}, 0xAAAAAAAAu);

  // 'Q' replaced: the items before it are written, the rest not.
  const size_t posQ = 2 * (2 + m) + 3 * (2 + h);
  // Two full-size and three half-size items come first: 2 * 130 + 3 * 66 = 458 for 1024 bits, 2 *
  // 258 + 3 * 130 = 906 for 2048.
  ASSERT_EQ(full[posQ], 'Q');
  full[posQ] = 'R';
  EXPECT_EQ(GetRSAPriKeyFromTVLData(alg, full.data(), static_cast<uint32_t>(full.size()), &blob),
            QVR_KEY_FORMAT_ERROR);
  EXPECT_EQ(Tail(blob.Prime1Exponent, 128, h), key.n.at("dP"));
  EXPECT_EQ(blob.Prime2Exponent[127], 0xAA);
  EXPECT_EQ(blob.Coefficient[127], 0xAA);

  // An algorithm that is not RSA answers QVR_INVALID_PARAM here, while the public-key reader and
  // the CRT writer answer QVR_ALG_INVALID.
  EXPECT_EQ(GetRSAPriKeyFromTVLData(QV_ALG_SM2, full.data(), static_cast<uint32_t>(full.size()), &blob),
            QVR_INVALID_PARAM);
}

// Runs both tests of the suite once for each key size.
INSTANTIATE_TEST_SUITE_P(Bits, RsaPrivateForms, ::testing::Values(1024u, 2048u));

TEST(GetRSATLVDataFromPriKey, LengthAndRefusals) {
  RSAPRIVATEKEYBLOB blob{};
  blob.BitLen = 2048;
  uint32_t size = 0;
  ASSERT_EQ(GetRSATLVDataFromPriKey(QV_ALG_RSA2048, &blob, nullptr, &size), QVR_OK);
  // 2048 / 16 = 128 bytes a number, with tag and length 130, five times.
  EXPECT_EQ(size, 650u);
  // The key size comes from BitLen; the algorithm only has to be RSA.
  ASSERT_EQ(GetRSATLVDataFromPriKey(QV_ALG_RSA1024, &blob, nullptr, &size), QVR_OK);
  EXPECT_EQ(size, 650u);

  auto buf = std::make_unique<uint8_t[]>(649);
  // On the way in, size is the capacity, here one byte short of 650. The refusal leaves it at 649
  // and does not report the size needed.
  size = 649;
  EXPECT_EQ(GetRSATLVDataFromPriKey(QV_ALG_RSA2048, &blob, buf.get(), &size), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 649u);

  blob.BitLen = 1536;
  // Only the bit length has changed since the calls that succeeded, so it is BitLen that is
  // refused.
  EXPECT_EQ(GetRSATLVDataFromPriKey(QV_ALG_RSA2048, &blob, nullptr, &size), QVR_INVALID_PARAM);
  blob.BitLen = 1024;
  ASSERT_EQ(GetRSATLVDataFromPriKey(QV_ALG_RSA2048, &blob, nullptr, &size), QVR_OK);
  // 5 * (64 + 2) = 330, although the algorithm passed names 2048 bits.
  EXPECT_EQ(size, 330u);
  EXPECT_EQ(GetRSATLVDataFromPriKey(QV_ALG_SM2, &blob, nullptr, &size), QVR_ALG_INVALID);
  // A null blob answers with the same code as an algorithm that is not RSA.
  EXPECT_EQ(GetRSATLVDataFromPriKey(QV_ALG_RSA1024, nullptr, nullptr, &size), QVR_ALG_INVALID);
}

// The device layer's re-encoded SM2 key: 'x' 00 20 X 'y' 00 20 Y.
TEST(GetPubKeyFromTLVData, Sm2KeyGoesThroughTheDeviceLayersReader) {
  // Different seeds, so exchanged coordinates would be noticed.
  const Bytes x = Pattern(32, 0x11), y = Pattern(32, 0x99);
  const Bytes tlv = Cat({{'x', 0x00, 0x20}, x, {'y', 0x00, 0x20}, y});
  ECCPUBLICKEYBLOB blob;
  memset(&blob, 0xAA, sizeof(blob));
  ASSERT_EQ(GetPubKeyFromTLVData(QV_ALG_SM2, tlv.data(), static_cast<uint32_t>(tlv.size()), &blob), QVR_OK);
  EXPECT_EQ(uint32_t{blob.BitLen}, 256u);
  // The coordinate fields have 64 bytes and the SM2 values 32, so the first half is zero and the
  // value sits in the second.
  EXPECT_TRUE(ZeroHead(blob.XCoordinate, 32));
  EXPECT_EQ(Tail(blob.XCoordinate, 64, 32), x);
  EXPECT_TRUE(ZeroHead(blob.YCoordinate, 32));
  EXPECT_EQ(Tail(blob.YCoordinate, 64, 32), y);

  Bytes wrongTag = tlv;
  // Offset 35 is the tag of Y, behind three bytes of header and the 32 of X.
  wrongTag[35] = 'z';
  EXPECT_EQ(GetPubKeyFromTLVData(QV_ALG_SM2, wrongTag.data(), static_cast<uint32_t>(wrongTag.size()), &blob),
            QVR_KEY_FORMAT_ERROR);
  // 69 of the 70 bytes: the last byte of Y is missing.
  auto shortData = std::make_unique<uint8_t[]>(tlv.size() - 1);
  memcpy(shortData.get(), tlv.data(), tlv.size() - 1);
  EXPECT_EQ(GetPubKeyFromTLVData(QV_ALG_SM2, shortData.get(), static_cast<uint32_t>(tlv.size() - 1), &blob),
            QVR_KEY_FORMAT_ERROR);
}

TEST(ConvertSKFPubKeyToTLVPubKey, LastHalfOfEachCoordinateField) {
  ECCPUBLICKEYBLOB blob;
  blob.BitLen = 256;
  // The first 32 bytes of each field are filled as well, to show that the conversion drops them
  // without requiring zeros there.
  const Bytes xField = Pattern(64, 0x20), yField = Pattern(64, 0x60);
  memcpy(blob.XCoordinate, xField.data(), 64);
  memcpy(blob.YCoordinate, yField.data(), 64);
  // Twice a tag, a length and 32 bytes make 68. The length is one byte here, while the device
  // layer's form read above uses two.
  std::array<uint8_t, 68> tlv{};
  ASSERT_EQ(ConvertSKFPubKeyToTLVPubKey(&blob, tlv), QVR_OK);
  const Bytes expected = Cat({{0x78, 0x20}, Bytes(xField.begin() + 32, xField.end()), {0x79, 0x20},
                              Bytes(yField.begin() + 32, yField.end())});
  EXPECT_EQ(Bytes(tlv.begin(), tlv.end()), expected);

  // The fields could hold 512 bits, but the output has room for 32-byte coordinates, and the
  // conversion refuses this length.
  blob.BitLen = 512;
  EXPECT_EQ(ConvertSKFPubKeyToTLVPubKey(&blob, tlv), QVR_INVALID_PARAM);
  EXPECT_EQ(ConvertSKFPubKeyToTLVPubKey(nullptr, tlv), QVR_INVALID_PARAM);
}

TEST(IsSupportedWrapAlgorithm, EcbModesAndTheMakersTripleDes) {
  // Of the CBC modes listed, just the two-key triple DES is accepted; SM1, SSF33 and SM4 count in
  // ECB mode and are refused in CBC.
  const std::pair<uint32_t, bool> cases[] = {
      {SGD_SM1_ECB, true},   {SGD_SSF33_ECB, true}, {SGD_SM4_ECB, true},  {SKFEX_SGD_3DES_2KEY_CBC, true},
      {SGD_SM1_CBC, false},  {SGD_SSF33_CBC, false}, {SGD_SM4_CBC, false}, {SGD_SM4_OFB, false},
      {0x00000410, false},   {0, false},            {SGD_RSA, false},
  };
  for (const auto& [alg, supported] : cases) EXPECT_EQ(IsSupportedWrapAlgorithm(alg), supported) << std::hex << alg;
}

}  // namespace
