// SKFI_Func: the service table against the access code, the code's setting,
// and what a caller that gets the table sees. The decrypt exports with a
// container's private keys against a virtual token served through its HID
// face, with OpenSSL as the oracle.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Settings.h"
#include "skf.h"
#include "skf/SKFContainerKeyTest.h"
#include "support/HexBytes.h"
#include "support/Pattern.h"
#include "support/RsaKeyKit.h"
#include "support/SKFLoadCalls.h"
#include "support/Sm2Oracle.h"
#include "support/TempSettings.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kCode(qvtest::kServiceAccessCode, qvtest::kServiceAccessCode + 16);

Bytes WithByte(Bytes code, size_t i, uint8_t b) {
  code[i] = b;
  return code;
}

// The answer, and whether the table pointer was written.
struct SFuncAnswer {
  ULONG ulResult;
  bool bTable;
};

SFuncAnswer Func(bool bWithTable, const Bytes* pCode, ULONG ulLen) {
  SKFI_FUNCLIST* pUntouched = reinterpret_cast<SKFI_FUNCLIST*>(uintptr_t{0x5A5A5A5A});
  SKFI_FUNCLIST* pList = pUntouched;
  std::vector<BYTE> code = pCode != nullptr ? *pCode : Bytes();
  code.resize(32, 0x00);
  const ULONG ulResult = SKFI_Func(bWithTable ? &pList : nullptr, pCode != nullptr ? code.data() : nullptr, ulLen);
  return {ulResult, pList != pUntouched};
}

TEST(SKFIFuncTest, TheCodeIsCheckedWholeAndTheTablePointerFirst) {
  Bytes extended = kCode;
  extended.push_back(0x00);
  const Bytes wrongFirst = WithByte(kCode, 0, static_cast<uint8_t>(kCode[0] ^ 0x01));
  const Bytes wrongMiddle = WithByte(kCode, 7, static_cast<uint8_t>(kCode[7] ^ 0x80));
  const Bytes wrongLast = WithByte(kCode, 15, static_cast<uint8_t>(kCode[15] + 1));
  struct {
    const char* szWhat;
    bool bWithTable;
    const Bytes* pCode;
    ULONG ulLen;
    ULONG ulResult;
  } const cases[] = {
      {"no table pointer, right code", false, &kCode, 16, SAR_INVALIDPARAMERR},
      {"no table pointer, wrong code", false, &wrongFirst, 16, SAR_INVALIDPARAMERR},
      {"no table pointer, no code", false, nullptr, 16, SAR_INVALIDPARAMERR},
      {"right code, length 15", true, &kCode, 15, SAR_HASHNOTEQUALERR},
      {"right code and one more byte, length 17", true, &extended, 17, SAR_HASHNOTEQUALERR},
      {"length 0", true, &kCode, 0, SAR_HASHNOTEQUALERR},
      {"first byte wrong", true, &wrongFirst, 16, SAR_HASHNOTEQUALERR},
      {"eighth byte wrong", true, &wrongMiddle, 16, SAR_HASHNOTEQUALERR},
      {"last byte wrong", true, &wrongLast, 16, SAR_HASHNOTEQUALERR},
      {"no code, length 16", true, nullptr, 16, SAR_INVALIDPARAMERR},
      {"no code, length 15", true, nullptr, 15, SAR_HASHNOTEQUALERR},
      {"right code", true, &kCode, 16, SAR_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szWhat);
    const SFuncAnswer answer = Func(c.bWithTable, c.pCode, c.ulLen);
    EXPECT_EQ(answer.ulResult, c.ulResult);
    EXPECT_EQ(answer.bTable, c.ulResult == SAR_OK);
  }
}

TEST(SKFIFuncTest, TheTableHoldsTheTwoServiceFunctions) {
  SKFI_FUNCLIST* pList = nullptr;
  ASSERT_EQ(SKFI_Func(&pList, const_cast<BYTE*>(kCode.data()), 16), SAR_OK);
  ASSERT_NE(pList, nullptr);
  EXPECT_NE(pList->SKFI_FormatKey, nullptr);
  EXPECT_NE(pList->SKFI_CardReset, nullptr);
  SKFI_FUNCLIST* pAgain = nullptr;
  ASSERT_EQ(SKFI_Func(&pAgain, const_cast<BYTE*>(kCode.data()), 16), SAR_OK);
  EXPECT_EQ(pAgain, pList);
  // Reached through the table they answer as any export on a handle does.
  EXPECT_EQ(pList->SKFI_CardReset(nullptr), 0xE2000100u);
  FormatInfo tmpl{};
  EXPECT_EQ(pList->SKFI_FormatKey(nullptr, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
  EXPECT_EQ(pList->SKFI_FormatKey(nullptr, &tmpl), static_cast<ULONG>(SAR_INVALIDPARAMERR));
}

TEST(SKFIFuncTest, TheAccessCodeSettingReplacesTheBuiltInOne) {
  const Bytes other = qvtest::HexBytes("00112233445566778899AABBCCDDEEFF");
  struct {
    const char* szSetting;
    bool bBuiltinAccepted;
    bool bOtherAccepted;
  } const cases[] = {
      {"00112233445566778899AABBCCDDEEFF", false, true},
      {"00112233445566778899aabbccddeeff", false, true},
      // A value that is no code opens the table to nobody.
      {"00112233445566778899AABBCCDDEE", false, false},
      {"00112233445566778899AABBCCDDEEFF00", false, false},
      {"00112233445566778899AABBCCDDEEFG", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szSetting);
    qvtest::TempSettings settings({{std::string("ServiceAccessCode"), std::string(c.szSetting)}});
    plat::ReloadSettings();
    EXPECT_EQ(Func(true, &kCode, 16).ulResult, c.bBuiltinAccepted ? SAR_OK : SAR_HASHNOTEQUALERR);
    EXPECT_EQ(Func(true, &other, 16).ulResult, c.bOtherAccepted ? SAR_OK : SAR_HASHNOTEQUALERR);
  }
  plat::ReloadSettings();
  EXPECT_EQ(Func(true, &kCode, 16).ulResult, static_cast<ULONG>(SAR_OK));
}

namespace sm2 = qvtest::sm2;

// The decrypt exports, each called with a selector of its own form: the
// usage of the SKFEX functions, the one-byte flag of the forwarders, the
// u32 flag of SKFX_PriKeyDecrypt. The input is an RSA cipher text or the
// bytes of an SM2 cipher blob.
enum class EDecrypt { kExRsa, kRsa, kExEcc, kEcc, kPriKey };

ULONG Decrypt(EDecrypt e, HCONTAINER h, ULONG ulSelector, Bytes& input, BYTE* pbOut, ULONG* pulOutLen) {
  const auto ulLen = static_cast<ULONG>(input.size());
  BYTE* pbIn = input.empty() ? nullptr : input.data();
  auto* pBlob = reinterpret_cast<PECCCIPHERBLOB>(pbIn);
  switch (e) {
    case EDecrypt::kExRsa: return SKFEX_RSADecrypt(h, pbIn, ulLen, pbOut, pulOutLen, ulSelector);
    case EDecrypt::kRsa: return SKF_RSADecrypt(h, static_cast<BYTE>(ulSelector), pbIn, ulLen, pbOut, pulOutLen);
    case EDecrypt::kExEcc: return SKFEX_ECCDecrypt(h, ulSelector, pBlob, pbOut, pulOutLen);
    case EDecrypt::kEcc: return SKF_ECCDecrypt(h, static_cast<BYTE>(ulSelector), pBlob, pbOut, pulOutLen);
    case EDecrypt::kPriKey: return SKFX_PriKeyDecrypt(h, ulSelector, pbIn, ulLen, pbOut, pulOutLen);
  }
  return SAR_UNKNOWNERR;
}

// Besides the empty container (record 0), one of record 1 with an RSA-1024
// signature pair made on the card and an RSA-2048 exchange pair imported
// (private keys in the files 2F14 and 2F13), and one of record 2 with an
// SM2 signature pair made on the card and an SM2 exchange pair from an
// envelope (2F16 and 2F15).
class SKFDecryptTest : public skftest::SKFContainerKeyTest {
 protected:
  void SetUp() override {
    SKFContainerKeyTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    m_hRsa = NewContainer("DECRSA");
    RSAPUBLICKEYBLOB generated{};
    ASSERT_EQ(SKF_GenRSAKeyPair(m_hRsa, 1024, &generated), SAR_OK);
    m_signKey = qvtest::PkeyFromBlob(generated);
    m_pExchKey = qvtest::TestRsaKey(2048);
    ASSERT_EQ(Import(m_hRsa, m_pExchKey, qvtest::Pattern(16, 0x51)), SAR_OK);
    m_hSm2 = NewContainer("DECSM2");
    ECCPUBLICKEYBLOB sm2Sign{};
    ASSERT_EQ(SKF_GenECCKeyPair(m_hSm2, SGD_SM2_1, &sm2Sign), SAR_OK);
    m_sm2SignXy = sm2::PointOfBlob(sm2Sign);
    Bytes envelope = sm2::Envelope(m_sm2Exch, m_sm2SignXy);
    ASSERT_EQ(SKF_ImportECCKeyPair(m_hSm2, sm2::AsEnvelope(envelope)), SAR_OK);
  }
  HCONTAINER ContainerOf(bool bSm2) const { return bSm2 ? m_hSm2 : m_hRsa; }
  // What OpenSSL enciphers for a pair's public key: an RSA cipher text
  // (PKCS#1 v1.5) or an SM2 cipher blob.
  Bytes CipherFor(bool bSm2, bool bSign, const Bytes& message) {
    if (bSm2) return sm2::Encrypt(bSign ? m_sm2SignXy : m_sm2Exch.xy, message);
    return qvtest::RsaOp(bSign ? m_signKey.get() : m_pExchKey, qvtest::ERsaOp::kEncrypt, message);
  }
  // The private-key operations of the card with a pair's key file: the RSA
  // key selected, the SM2 decryption's first command naming its file.
  long KeyUses(bool bSm2, bool bSign) {
    if (bSm2) return m_server.CommandCount(0, {0x80, 0xE8, 0x00, 0x00, 0x62, 0x2F, uint8_t(bSign ? 0x16 : 0x15)});
    return m_server.CommandCount(0, {0x80, 0xCA, 0x02, 0x00, 0x02, 0x2F, uint8_t(bSign ? 0x14 : 0x13)});
  }

  // Once the user logs out, the token refuses the private key to the SKFEX
  // form ex and to SKFX_PriKeyDecrypt.
  void ExpectLoginAsked(EDecrypt ex, HCONTAINER h, Bytes& input) {
    ASSERT_EQ(SKF_ClearSecureState(m_hApp), SAR_OK);
    for (const EDecrypt e : {ex, EDecrypt::kPriKey}) {
      Bytes out(256);
      ULONG ulLen = static_cast<ULONG>(out.size());
      EXPECT_EQ(Decrypt(e, h, e == ex ? 1 : 0, input, out.data(), &ulLen), SAR_USER_NOT_LOGGED_IN);
    }
  }

  HCONTAINER m_hRsa = nullptr;
  qvtest::PkeyPtr m_signKey;
  const EVP_PKEY* m_pExchKey = nullptr;
  HCONTAINER m_hSm2 = nullptr;
  Bytes m_sm2SignXy;
  const sm2::SKeyPair m_sm2Exch = sm2::Generate();
};

// Each export's selector picks its pair's private-key file, and that key
// deciphers what OpenSSL enciphered for it.
TEST_F(SKFDecryptTest, SelectorsPickTheirPairsPrivateKeyFile) {
  const struct {
    const char* what;
    EDecrypt e;
    ULONG ulSelector;
    bool bSm2;
    bool bSign;
  } rows[] = {
      {"SKFEX_RSADecrypt, usage 1", EDecrypt::kExRsa, 1, false, false},
      {"SKFEX_RSADecrypt, usage 2", EDecrypt::kExRsa, 2, false, true},
      {"SKF_RSADecrypt, flag 0", EDecrypt::kRsa, 0, false, false},
      {"SKF_RSADecrypt, flag 1", EDecrypt::kRsa, 1, false, true},
      {"SKF_RSADecrypt, flag 0x80", EDecrypt::kRsa, 0x80, false, true},
      {"SKFX_PriKeyDecrypt, RSA, flag 0", EDecrypt::kPriKey, 0, false, false},
      {"SKFX_PriKeyDecrypt, RSA, flag 1", EDecrypt::kPriKey, 1, false, true},
      {"SKFX_PriKeyDecrypt, RSA, flag 0x100", EDecrypt::kPriKey, 0x100, false, true},
      {"SKFEX_ECCDecrypt, usage 1", EDecrypt::kExEcc, 1, true, false},
      {"SKFEX_ECCDecrypt, usage 2", EDecrypt::kExEcc, 2, true, true},
      {"SKF_ECCDecrypt, flag 0", EDecrypt::kEcc, 0, true, false},
      {"SKF_ECCDecrypt, flag 1", EDecrypt::kEcc, 1, true, true},
      {"SKF_ECCDecrypt, flag 0x80", EDecrypt::kEcc, 0x80, true, true},
      {"SKFX_PriKeyDecrypt, SM2, flag 0", EDecrypt::kPriKey, 0, true, false},
      {"SKFX_PriKeyDecrypt, SM2, flag 1", EDecrypt::kPriKey, 1, true, true},
      {"SKFX_PriKeyDecrypt, SM2, flag 0x100", EDecrypt::kPriKey, 0x100, true, true},
  };
  uint32_t seed = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Bytes message = qvtest::Pattern(row.bSign ? 100 : 200, seed++);
    Bytes cipher = CipherFor(row.bSm2, row.bSign, message);
    // The SM2 export takes no length; SKFX_PriKeyDecrypt leaves it unused.
    if (row.bSm2) cipher.resize(cipher.size() + 40, 0xEE);
    long uses[2][2];
    for (const bool bSm2 : {false, true})
      for (const bool bSign : {false, true}) uses[bSm2][bSign] = KeyUses(bSm2, bSign);
    Bytes out(300, 0);
    ULONG ulLen = static_cast<ULONG>(out.size());
    ASSERT_EQ(Decrypt(row.e, ContainerOf(row.bSm2), row.ulSelector, cipher, out.data(), &ulLen), SAR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + ulLen), message);
    for (const bool bSm2 : {false, true})
      for (const bool bSign : {false, true})
        EXPECT_EQ(KeyUses(bSm2, bSign) - uses[bSm2][bSign], bSm2 == row.bSm2 && bSign == row.bSign ? 1 : 0)
            << (bSm2 ? "SM2" : "RSA") << (bSign ? " signature" : " exchange") << " pair";
  }
}

// The checks of the SKFEX functions, and so of their forwarders, come
// before the handle is looked up; SKFX_PriKeyDecrypt looks the handle up
// first.
TEST_F(SKFDecryptTest, ArgumentsRefusedBeforeTheLookup) {
  HCONTAINER hGone = skftest::Handle(0x7777);
  const struct {
    const char* what;
    EDecrypt e;
    ULONG ulSelector;
    size_t cipherLen;
    bool bNullLen;
    ULONG ulExpected;
  } rows[] = {
      {"no cipher text", EDecrypt::kExRsa, 1, 0, false, SAR_INVALIDPARAMERR},
      {"200 bytes", EDecrypt::kExRsa, 1, 200, false, SAR_INVALIDPARAMERR},
      {"127 bytes", EDecrypt::kExRsa, 2, 127, false, SAR_INVALIDPARAMERR},
      {"257 bytes", EDecrypt::kExRsa, 2, 257, false, SAR_INVALIDPARAMERR},
      {"usage 0", EDecrypt::kExRsa, 0, 128, false, SAR_INVALIDPARAMERR},
      {"usage 3", EDecrypt::kExRsa, 3, 128, false, SAR_INVALIDPARAMERR},
      {"no length", EDecrypt::kExRsa, 1, 128, true, SAR_INVALIDPARAMERR},
      {"forwarded, 200 bytes", EDecrypt::kRsa, 1, 200, false, SAR_INVALIDPARAMERR},
      {"well formed, on a gone handle", EDecrypt::kExRsa, 1, 256, false, SAR_INVALIDHANDLEERR},
      {"no cipher blob", EDecrypt::kExEcc, 1, 0, false, SAR_INVALIDPARAMERR},
      {"SM2 usage 0", EDecrypt::kExEcc, 0, 200, false, SAR_INVALIDPARAMERR},
      {"SM2 usage 3", EDecrypt::kExEcc, 3, 200, false, SAR_INVALIDPARAMERR},
      {"no plaintext length", EDecrypt::kExEcc, 2, 200, true, SAR_INVALIDPARAMERR},
      {"forwarded, no cipher blob", EDecrypt::kEcc, 1, 0, false, SAR_INVALIDPARAMERR},
      {"a blob on a gone handle", EDecrypt::kExEcc, 2, 200, false, SAR_INVALIDHANDLEERR},
      {"SKFX_PriKeyDecrypt, 200 bytes", EDecrypt::kPriKey, 1, 200, false, SAR_INVALIDHANDLEERR},
      {"SKFX_PriKeyDecrypt, no input", EDecrypt::kPriKey, 1, 0, false, SAR_INVALIDHANDLEERR},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Bytes cipher = qvtest::Pattern(row.cipherLen, 3);
    Bytes out(256);
    ULONG ulLen = static_cast<ULONG>(out.size());
    EXPECT_EQ(Decrypt(row.e, hGone, row.ulSelector, cipher, out.data(), row.bNullLen ? nullptr : &ulLen),
              row.ulExpected);
    // The same on the live handle, for the checks that come first.
    const bool bSm2 = row.e == EDecrypt::kExEcc || row.e == EDecrypt::kEcc;
    if (row.ulExpected == SAR_INVALIDPARAMERR) {
      EXPECT_TRUE(SendsNothing([&] {
        EXPECT_EQ(Decrypt(row.e, ContainerOf(bSm2), row.ulSelector, cipher, out.data(),
                          row.bNullLen ? nullptr : &ulLen),
                  row.ulExpected);
      }));
    }
  }
}

// A null output: SKFEX_RSADecrypt deciphers on the card for the message's
// length; SKFX_PriKeyDecrypt answers the cipher text's length without a
// command, and for an SM2 blob both SM2 forms answer its CipherLen without
// one.
TEST_F(SKFDecryptTest, LengthQueries) {
  for (const bool bSign : {false, true}) {
    SCOPED_TRACE(bSign ? "signature pair" : "exchange pair");
    const Bytes message = qvtest::Pattern(37, bSign ? 5 : 6);
    Bytes cipher = CipherFor(false, bSign, message);
    const long before = KeyUses(false, bSign);
    ULONG ulLen = 0;
    ASSERT_EQ(Decrypt(EDecrypt::kExRsa, m_hRsa, bSign ? 2 : 1, cipher, nullptr, &ulLen), SAR_OK);
    EXPECT_EQ(ulLen, message.size());
    EXPECT_EQ(KeyUses(false, bSign), before + 1);
    ulLen = 0;
    EXPECT_TRUE(SendsNothing([&] {
      EXPECT_EQ(Decrypt(EDecrypt::kPriKey, m_hRsa, bSign ? 1 : 0, cipher, nullptr, &ulLen), SAR_OK);
    }));
    EXPECT_EQ(ulLen, cipher.size());

    Bytes blob = CipherFor(true, bSign, message);
    for (const EDecrypt e : {EDecrypt::kExEcc, EDecrypt::kPriKey}) {
      ulLen = 0;
      EXPECT_TRUE(SendsNothing([&] {
        EXPECT_EQ(Decrypt(e, m_hSm2, e == EDecrypt::kExEcc ? (bSign ? 2 : 1) : bSign, blob, nullptr, &ulLen), SAR_OK);
      }));
      EXPECT_EQ(ulLen, message.size());
    }
  }
}

// What the container or the card refuses: a container of another type, an
// output too short for the message, a block that is no PKCS#1 encryption
// block, input that SKFX_PriKeyDecrypt checks once it knows the type, and a
// private key without the user's login.
TEST_F(SKFDecryptTest, RefusedOnTheContainer) {
  const Bytes message = qvtest::Pattern(60, 9);
  Bytes cipher = CipherFor(false, false, message);
  Bytes out(256);
  ULONG ulLen = 0;
  for (const EDecrypt e : {EDecrypt::kExRsa, EDecrypt::kRsa, EDecrypt::kPriKey}) {
    SCOPED_TRACE(static_cast<int>(e));
    ulLen = static_cast<ULONG>(out.size());
    EXPECT_EQ(Decrypt(e, m_hCon, 1, cipher, out.data(), &ulLen), SAR_KEYINFOTYPEERR) << "no key pair";
    ulLen = static_cast<ULONG>(message.size() - 1);
    EXPECT_EQ(Decrypt(e, m_hRsa, e == EDecrypt::kExRsa ? 1 : 0, cipher, out.data(), &ulLen), SAR_BUFFER_TOO_SMALL);
  }
  // A signature block (type 1) deciphers on the card and is refused here.
  Bytes block(256, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[200] = 0x00;
  Bytes notForEncryption = qvtest::RsaOp(m_pExchKey, qvtest::ERsaOp::kEncrypt, block, RSA_NO_PADDING);
  ulLen = static_cast<ULONG>(out.size());
  EXPECT_EQ(Decrypt(EDecrypt::kExRsa, m_hRsa, 1, notForEncryption, out.data(), &ulLen), SAR_INVALIDPARAMERR);

  Bytes none;
  Bytes odd = qvtest::Pattern(200, 4);
  ulLen = static_cast<ULONG>(out.size());
  EXPECT_EQ(Decrypt(EDecrypt::kPriKey, m_hRsa, 0, none, out.data(), &ulLen), SAR_INVALIDPARAMERR);
  EXPECT_EQ(Decrypt(EDecrypt::kPriKey, m_hRsa, 0, odd, out.data(), &ulLen), SAR_INVALIDPARAMERR);
  EXPECT_EQ(Decrypt(EDecrypt::kPriKey, m_hRsa, 0, cipher, out.data(), nullptr), SAR_INVALIDPARAMERR);

  ExpectLoginAsked(EDecrypt::kExRsa, m_hRsa, cipher);
}

// Each SM2 form refuses the containers of the other types, and the RSA
// forms an SM2 container; on the SM2 container what the card refuses: an
// output too short for the plaintext, a blob whose hash does not match, and
// a private key without the user's login.
TEST_F(SKFDecryptTest, Sm2RefusedOnTheContainer) {
  const Bytes message = qvtest::Pattern(48, 12);
  Bytes rsaCipher = CipherFor(false, false, message);
  Bytes blob = CipherFor(true, false, message);
  Bytes out(256);
  ULONG ulLen = 0;
  const struct {
    const char* what;
    EDecrypt e;
    bool bSm2Input;
    HCONTAINER h;
  } wrongType[] = {
      {"SKFEX_ECCDecrypt, no key pair", EDecrypt::kExEcc, true, m_hCon},
      {"SKF_ECCDecrypt, no key pair", EDecrypt::kEcc, true, m_hCon},
      {"SKFEX_ECCDecrypt, RSA", EDecrypt::kExEcc, true, m_hRsa},
      {"SKF_ECCDecrypt, RSA", EDecrypt::kEcc, true, m_hRsa},
      {"SKFEX_RSADecrypt, SM2", EDecrypt::kExRsa, false, m_hSm2},
      {"SKF_RSADecrypt, SM2", EDecrypt::kRsa, false, m_hSm2},
  };
  for (const auto& row : wrongType) {
    SCOPED_TRACE(row.what);
    ulLen = static_cast<ULONG>(out.size());
    EXPECT_EQ(Decrypt(row.e, row.h, 1, row.bSm2Input ? blob : rsaCipher, out.data(), &ulLen), SAR_KEYINFOTYPEERR);
  }

  for (const EDecrypt e : {EDecrypt::kExEcc, EDecrypt::kEcc, EDecrypt::kPriKey}) {
    SCOPED_TRACE(static_cast<int>(e));
    ulLen = static_cast<ULONG>(message.size() - 1);
    EXPECT_EQ(Decrypt(e, m_hSm2, e == EDecrypt::kExEcc ? 1 : 0, blob, out.data(), &ulLen), SAR_BUFFER_TOO_SMALL);
  }
  Bytes forged = blob;
  forged[128] ^= 0x01;  // the first byte of the hash
  ulLen = static_cast<ULONG>(out.size());
  EXPECT_EQ(Decrypt(EDecrypt::kExEcc, m_hSm2, 1, forged, out.data(), &ulLen), SAR_INVALIDPARAMERR);
  Bytes none;
  ulLen = static_cast<ULONG>(out.size());
  EXPECT_EQ(Decrypt(EDecrypt::kPriKey, m_hSm2, 0, none, out.data(), &ulLen), SAR_INVALIDPARAMERR);
  EXPECT_EQ(Decrypt(EDecrypt::kPriKey, m_hSm2, 0, blob, out.data(), nullptr), SAR_INVALIDPARAMERR);

  ExpectLoginAsked(EDecrypt::kExEcc, m_hSm2, blob);
}

}  // namespace
