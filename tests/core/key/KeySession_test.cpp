// The core's symmetric key over the engines, on the virtual token: the
// session-key record it makes, key import, export and parameters, the two
// calling disciplines against OpenSSL, and which direction is open.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KeyTestFixture.h"
#include "cache/Cache.h"
#include "core/HardSymmBase.h"
#include "core/SymmTestUtil.h"
#include "core/key/KeySession.h"
#include "core/token/Pkcs11Values.h"
#include "crypto/AlgID.h"

namespace {

using keytest::KeyTest;
using symmtest::Bytes;

// The first bytes, in hex, of the command that clears a session-key slot; the tests count it in
// the card's trace.
constexpr const char* kDestroySessionKey = "80A08000";
// The calling discipline, given to EncryptInit and to the update and final calls. It decides, for
// one, whether a decryption update may end inside a block: with kCSP that is an error, with kP11
// the rest is held.
constexpr uint32_t kCSP = 1;
constexpr uint32_t kP11 = 0;

Bytes Key16() { return Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}; }
Bytes Iv16() {
  Bytes iv(16);
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(i);
  return iv;
}
// A repeatable pattern: 1, 8, 15 and so on, modulo 256.
Bytes Data(size_t n) {
  Bytes d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(i * 7 + 1);
  return d;
}

// Records no failure itself. A caller that expects a refusal passes pRv and looks at the code;
// without it a failed read shows as whatever v holds, zero if the call wrote nothing.
uint32_t U32Param(IKey& k, uint32_t param, QVRESULT* pRv = nullptr) {
  uint32_t v = 0;
  uint32_t n = sizeof v;
  const QVRESULT rv = k.GetKeyParam(param, reinterpret_cast<uint8_t*>(&v), &n);
  if (pRv != nullptr) *pRv = rv;
  return v;
}

// SetKeyParam gets no length, so the parameter decides how many bytes are read. This helper
// therefore suits the four-byte parameters and not the IV, which takes a whole block.
QVRESULT SetU32(IKey& k, uint32_t param, uint32_t v) {
  return k.SetKeyParam(param, reinterpret_cast<const uint8_t*>(&v));
}

class KeySessionTest : public KeyTest {
 protected:
  // A key of the algorithm with a known key, IV, mode and padding.
  KeyPtr Keyed(uint32_t alg, const Bytes& key, uint32_t mode, uint32_t padding, const Bytes& iv) {
    // The key goes in first because an IV is refused while there is no key. The 1 makes the key
    // exportable.
    KeyPtr k = Make(alg);
    EXPECT_EQ(k->Import(0, key.data(), static_cast<uint32_t>(key.size()), 1), QVR_OK);
    EXPECT_EQ(SetU32(*k, QV_KP_MODE, mode), QVR_OK);
    EXPECT_EQ(SetU32(*k, QV_KP_PADDING, padding), QVR_OK);
    // ECB uses no IV. Callers pass an empty one with it, so its data must not be handed on.
    if (mode != kSymmModeECB) {
      EXPECT_EQ(k->SetKeyParam(QV_KP_IV, iv.data()), QVR_OK);
    }
    return k;
  }
  // Reads the token's record from the shared cache, found by serial number. If the cache or the
  // record is missing the test fails but goes on with a zeroed record.
  SessionKeyInfo Record() {
    SessionKeyInfo info{};
    ICache* pCache = g_pTokenSessionKeyCache.load();
    EXPECT_NE(pCache, nullptr);
    if (pCache != nullptr) {
      EXPECT_EQ(pCache->GetInfo(m_sn.c_str(), static_cast<uint32_t>(m_sn.size()), &info, 0), QVR_OK);
    }
    return info;
  }
};

TEST_F(KeySessionTest, TheFirstKeyOfATokenMakesItsRecordAndClearsTheCardSlotsOnce) {
  KeyPtr first = Make(QV_ALG_AES128);
  ASSERT_TRUE(static_cast<CKeySession*>(first.get())->IsInitialised());
  // One command for each of three slots, sent while the first key makes the token's record.
  EXPECT_EQ(Count(kDestroySessionKey), 3u);
  // The returned record is not needed: the helper's own checks prove that it exists.
  Record();
  m_pCard->ClearTrace();
  // A key of another algorithm finds the record and must not clear the slots again, which would
  // take away session keys already placed there.
  KeyPtr second = Make(QV_ALG_SM4);
  EXPECT_TRUE(static_cast<CKeySession*>(second.get())->IsInitialised());
  EXPECT_EQ(Count(kDestroySessionKey), 0u);
}

TEST_F(KeySessionTest, ARecordTheSkfSideMadeIsUsedAsItIs) {
  ICache* pCache = nullptr;
  ASSERT_EQ(GetICache(&pCache, kCacheSessionKeyShareMemoryName, QV_CACHE_TYPE_SESSION_KEY), QVR_OK);
  SessionKeyInfo info{};
  info.entry[1] = {4242, 7, 1, 3};
  // Stored before the key is made, and under the same serial number, because making the key is
  // what looks for a record.
  ASSERT_EQ(pCache->SetInfo(m_sn.c_str(), static_cast<uint32_t>(m_sn.size()), &info, 0), QVR_OK);
  KeyPtr key = Make(QV_ALG_SM4);
  EXPECT_EQ(Count(kDestroySessionKey), 0u);
  // The process number from the stored entry is still there, so the key did not replace the record
  // with a new one.
  EXPECT_EQ(Record().entry[1].dwProcessID, 4242u);
  // Gives back the reference that GetICache handed out above.
  pCache->Release();
}

TEST_F(KeySessionTest, WithoutASerialNumberEveryOperationIsRefused) {
  // Makes the card fail the one command this key needs to learn the serial number. The object is
  // still created; the refusals come when it is used.
  m_pCard->AddInjection({{0x80, 0x32, 0x00, 0x00}, 1, 1, 0x6F00, {}});
  KeyPtr key = Make(QV_ALG_AES128);
  // The second way to lack a serial number: no token at all. Creation succeeds here too.
  IKey* pNoToken = nullptr;
  ASSERT_EQ(IKey::CreateIKey(nullptr, QV_ALG_AES128, 0, 0, 0, &pNoToken), QVR_OK);
  KeyPtr noToken(pNoToken);
  const Bytes k = Key16();
  for (IKey* p : {key.get(), noToken.get()}) {
    uint8_t b[32] = {};
    uint32_t n = sizeof b;
    IKey* pCopy = nullptr;
    // The braces run all ten calls in order on the same object before the first result is checked.
    // So neither the import nor EncryptInit may make a later call work.
    for (QVRESULT rv : {p->Import(0, k.data(), 16, 0), p->GenKey(0), p->Export(0, b, &n), p->EncryptInit(kCSP),
                        p->DecryptInit(), p->GetKeyParam(QV_KP_ALGID, b, &n), SetU32(*p, QV_KP_MODE, 1),
                        p->IsOperationActive(0, &n), p->Duplicate(&pCopy),
                        p->EncryptFinal(b, 16, b, &n, kP11)}) {
      EXPECT_EQ(rv, QVR_KEY_OPERATION_NOT_INITIALIZED);
    }
  }
}

TEST_F(KeySessionTest, ImportTakesTheAlgorithmsKeyLengthOnly) {
  // Key lengths are in bytes. The two-key form of triple DES takes 16 bytes and the full form 24.
  struct {
    uint32_t alg;
    uint32_t len;
  } const rows[] = {{QV_ALG_DES, 8},    {QV_ALG_3DES_112, 16}, {QV_ALG_3DES, 24}, {QV_ALG_AES128, 16},
                    {QV_ALG_AES192, 24}, {QV_ALG_AES256, 32},  {QV_ALG_SM1, 16},  {QV_ALG_SM4, 16},
                    {QV_ALG_SSF33, 16}};
  // 40 bytes cover the longest row with its 8 extra bytes, 32 + 8.
  const Bytes key = Data(40);
  for (const auto& row : rows) {
    KeyPtr k = Make(row.alg);
    // A length that suits another algorithm is no excuse: AES-128 is offered 24 bytes here, which
    // AES-192 would take. The refusal must leave the object fit for the good import below.
    EXPECT_EQ(k->Import(0, key.data(), row.len + 8, 0), QVR_KEY_LEN_INVALID) << row.alg;
    EXPECT_EQ(k->Import(0, nullptr, row.len, 0), QVR_INVALID_PARAM) << row.alg;
    EXPECT_EQ(k->Import(0, key.data(), row.len, 0), QVR_OK) << row.alg;
    // The length in bits counts the stored bytes, parity bits included: DES gives 64 and the
    // two-key triple DES 128, not 112.
    EXPECT_EQ(U32Param(*k, QV_KP_KEYLEN), row.len * 8) << row.alg;
    // Padding and mode were never set, so these are the defaults: PKCS#5 padding and CBC.
    EXPECT_EQ(U32Param(*k, QV_KP_PADDING), kSymmPaddingPKCS5) << row.alg;
    EXPECT_EQ(U32Param(*k, QV_KP_MODE), kSymmModeCBC) << row.alg;
  }
}

TEST_F(KeySessionTest, ExportNeedsTheExportableFlagAndRoom) {
  const Bytes key = Key16();
  KeyPtr locked = Make(QV_ALG_SM4);
  // The last argument of the import is the exportable flag. With 0 the key can be used but not
  // read back; GenKey takes the same flag below.
  ASSERT_EQ(locked->Import(0, key.data(), 16, 0), QVR_OK);
  uint8_t out[32] = {};
  uint32_t n = sizeof out;
  EXPECT_EQ(locked->Export(0, out, &n), QVR_KEY_NOT_EXPORTABLE);
  KeyPtr generated = Make(QV_ALG_AES256);
  ASSERT_EQ(generated->GenKey(0), QVR_OK);
  EXPECT_EQ(generated->Export(0, out, &n), QVR_KEY_NOT_EXPORTABLE);

  for (uint32_t alg : {QV_ALG_SM4, QV_ALG_AES128}) {
    KeyPtr k = Make(alg);
    ASSERT_EQ(k->Import(0, key.data(), 16, 1), QVR_OK);
    n = 0;
    ASSERT_EQ(k->Export(0, nullptr, &n), QVR_OK);
    EXPECT_EQ(n, 16u);
    n = 15;
    // A buffer one byte short is refused, but n still receives the full 16, as it does in the size
    // query.
    EXPECT_EQ(k->Export(0, out, &n), QVR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 16u);
    n = sizeof out;
    ASSERT_EQ(k->Export(0, out, &n), QVR_OK);
    EXPECT_EQ(Bytes(out, out + n), key) << alg;
  }
}

TEST_F(KeySessionTest, GeneratedKeysComeFromCardRandomBytes) {
  KeyPtr aes = Make(QV_ALG_AES256);
  m_pCard->ClearTrace();
  ASSERT_EQ(aes->GenKey(1), QVR_OK);
  // One request for random bytes whose last byte, 20 in hex, asks for 32: exactly an AES-256 key.
  // The triple DES key below asks for 18 in hex, which is 24.
  EXPECT_EQ(Count("00840000 20"), 1u);
  KeyPtr des = Make(QV_ALG_3DES);
  m_pCard->ClearTrace();
  // Generated with the exportable flag, like the AES key; otherwise the exports below would be
  // refused.
  ASSERT_EQ(des->GenKey(1), QVR_OK);
  EXPECT_EQ(Count("00840000 18"), 1u);
  uint8_t a[32], b[32];
  uint32_t na = sizeof a, nb = sizeof b;
  ASSERT_EQ(aes->Export(0, a, &na), QVR_OK);
  ASSERT_EQ(des->Export(0, b, &nb), QVR_OK);
  EXPECT_EQ(na, 32u);
  EXPECT_EQ(nb, 24u);
  EXPECT_EQ(U32Param(*aes, QV_KP_MODE), kSymmModeCBC);
}

TEST_F(KeySessionTest, KeyParameters) {
  KeyPtr k = Make(QV_ALG_AES192);
  QVRESULT rv = 0;
  // Before a key is imported neither its length nor an IV is available, and an IV cannot be set
  // either.
  U32Param(*k, QV_KP_KEYLEN, &rv);
  EXPECT_EQ(rv, QVR_KEY_OPERATION_NOT_INITIALIZED);
  U32Param(*k, QV_KP_IV, &rv);
  EXPECT_EQ(rv, QVR_KEY_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(k->SetKeyParam(QV_KP_IV, Iv16().data()), QVR_KEY_OPERATION_NOT_INITIALIZED);
  const Bytes key = Data(24);
  ASSERT_EQ(k->Import(0, key.data(), 24, 0), QVR_OK);
  EXPECT_EQ(U32Param(*k, QV_KP_KEYLEN), 192u);
  // The block stays 128 bits although the key has 192; the IV's length follows the block and not
  // the key.
  EXPECT_EQ(U32Param(*k, QV_KP_BLOCKLEN), 128u);
  EXPECT_EQ(U32Param(*k, QV_KP_ALGID), 0x660Fu);
  ASSERT_EQ(SetU32(*k, QV_KP_PERMISSIONS, 0x3F), QVR_OK);
  EXPECT_EQ(U32Param(*k, QV_KP_PERMISSIONS), 0x3Fu);
  // The IV is the block length of the key.
  ASSERT_EQ(k->SetKeyParam(QV_KP_IV, Iv16().data()), QVR_OK);
  uint8_t iv[32] = {};
  uint32_t n = sizeof iv;
  // n goes in as 32 and comes back as 16, so the comparison covers exactly the bytes reported.
  ASSERT_EQ(k->GetKeyParam(QV_KP_IV, iv, &n), QVR_OK);
  EXPECT_EQ(Bytes(iv, iv + n), Iv16());
  // The salt is empty; what cannot be read or set.
  n = sizeof iv;
  EXPECT_EQ(k->GetKeyParam(QV_KP_SALT, iv, &n), QVR_OK);
  EXPECT_EQ(n, 0u);
  uint32_t v = 0;
  EXPECT_EQ(k->SetKeyParam(QV_KP_SALT, iv), QVR_OK);
  // This parameter can be set but not read: it is among the refused reads in the loop below.
  EXPECT_EQ(k->SetKeyParam(QV_KP_SALT_EX, iv), QVR_OK);
  for (uint32_t param : {QV_KP_SALT_EX, QV_KP_MODE_BITS, 0u, 11u}) {
    // Reset for each parameter, so that the refusal is about the parameter and not about the room.
    n = sizeof v;
    EXPECT_EQ(k->GetKeyParam(param, reinterpret_cast<uint8_t*>(&v), &n), QVR_INVALID_PARAM) << param;
  }
  // The block and key lengths can be read but not set, since the algorithm determines them.
  for (uint32_t param : {QV_KP_MODE_BITS, QV_KP_BLOCKLEN, QV_KP_KEYLEN, 0u, 11u})
    EXPECT_EQ(SetU32(*k, param, 8), QVR_INVALID_PARAM) << param;
  EXPECT_EQ(k->SetKeyParam(QV_KP_MODE, nullptr), QVR_INVALID_PARAM);
  // Sizes: a query and a short buffer both give the length.
  n = 0;
  EXPECT_EQ(k->GetKeyParam(QV_KP_ALGID, nullptr, &n), QVR_OK);
  EXPECT_EQ(n, 4u);
  n = 3;
  // The short buffer writes the needed 4 into n, just as the query with a null buffer does.
  EXPECT_EQ(k->GetKeyParam(QV_KP_ALGID, reinterpret_cast<uint8_t*>(&v), &n), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 4u);
}

TEST_F(KeySessionTest, AModeOrPaddingTheEngineRefusesIsReportedAndChangesNothing) {
  KeyPtr k = Make(QV_ALG_AES128);
  const Bytes key = Key16();
  ASSERT_EQ(k->Import(0, key.data(), 16, 0), QVR_OK);
  // ECB is chosen because it is not the default. After the refused mode, reading ECB shows that
  // the last accepted setting was kept and not reset to CBC.
  ASSERT_EQ(SetU32(*k, QV_KP_MODE, kSymmModeECB), QVR_OK);
  EXPECT_EQ(SetU32(*k, QV_KP_MODE, 4), QVR_INVALID_PARAM);  // CFB
  EXPECT_EQ(U32Param(*k, QV_KP_MODE), kSymmModeECB);
  EXPECT_EQ(SetU32(*k, QV_KP_PADDING, 9), QVR_INVALID_PARAM);
  EXPECT_EQ(U32Param(*k, QV_KP_PADDING), kSymmPaddingPKCS5);
}

TEST_F(KeySessionTest, ChangingTheAlgorithmReplacesTheEngineAndLosesTheKey) {
  KeyPtr k = Make(QV_ALG_AES128);
  const Bytes key = Key16();
  ASSERT_EQ(k->Import(0, key.data(), 16, 1), QVR_OK);
  // Opens an encryption on the old engine, so that the check below can show that the change closes
  // it.
  ASSERT_EQ(k->EncryptInit(kCSP), QVR_OK);
  ASSERT_EQ(SetU32(*k, QV_KP_ALGID, 0x6684), QVR_OK);  // SM4
  // The key reports its own algorithm constant here, while QV_KP_ALGID speaks in ALG_ID values
  // such as 0x6684.
  EXPECT_EQ(k->GetAlgID(), QV_ALG_SM4);
  QVRESULT rv = 0;
  U32Param(*k, QV_KP_KEYLEN, &rv);
  EXPECT_EQ(rv, QVR_KEY_OPERATION_NOT_INITIALIZED);
  // Starts at 1 so that the zero expected below must have been written by the call.
  uint32_t bActive = 1;
  ASSERT_EQ(k->IsOperationActive(1, &bActive), QVR_OK);
  EXPECT_EQ(bActive, 0u);
  // The new engine is the card's, bound to the token.
  ASSERT_EQ(k->Import(0, key.data(), 16, 1), QVR_OK);
  EXPECT_EQ(U32Param(*k, QV_KP_ALGID), 0x6684u);
  // An ALG_ID without an engine (SHA-1, RSA) leaves the key as it was.
  for (uint32_t calg : {0x8004u, 0xA400u, 0u}) {
    EXPECT_EQ(SetU32(*k, QV_KP_ALGID, calg), QVR_ALG_INVALID) << calg;
    // The 128-bit key is still there, so the refusal came before the old engine was given up.
    EXPECT_EQ(U32Param(*k, QV_KP_KEYLEN), 128u);
  }
}

TEST_F(KeySessionTest, ADuplicateHasTheAlgorithmAndExportabilityButNoKey) {
  KeyPtr k = Make(QV_ALG_SM4);
  const Bytes key = Key16();
  ASSERT_EQ(k->Import(0, key.data(), 16, 1), QVR_OK);
  IKey* pCopy = nullptr;
  ASSERT_EQ(k->Duplicate(&pCopy), QVR_OK);
  KeyPtr copy(pCopy);
  EXPECT_EQ(copy->GetAlgID(), QV_ALG_SM4);
  // The flag is copied although the key is not. That is why the export below fails for want of a
  // key and not because exporting is forbidden.
  EXPECT_EQ(static_cast<CKeySession*>(copy.get())->IsExportable(), 1u);
  uint8_t out[16];
  uint32_t n = sizeof out;
  EXPECT_EQ(copy->Export(0, out, &n), QVR_KEY_OPERATION_NOT_INITIALIZED);
  // A copy has to be given a key before it can open a direction.
  EXPECT_EQ(copy->EncryptInit(kCSP), QVR_KEY_OPERATION_NOT_INITIALIZED);
}

// ---- The calling disciplines ----

struct SCase {
  uint32_t alg;
  uint32_t mode;
  uint32_t padding;
  size_t len;
};

std::string Name(const SCase& c) {
  return "alg " + std::to_string(c.alg) + " mode " + std::to_string(c.mode) + " padding " +
         std::to_string(c.padding) + " length " + std::to_string(c.len);
}

// PKCS#11: C_Encrypt (a final with input), C_EncryptUpdate in two pieces
// and C_EncryptFinal; then C_Decrypt and C_DecryptUpdate + C_DecryptFinal
// of OpenSSL's cipher text.
TEST_F(KeySessionTest, Pkcs11SequencesAgreeWithOpenSsl) {
  // 60 cases: for each of two algorithms 12 in CBC, 12 in ECB and 6 in OFB, which is not combined
  // with padding. The lengths lie around one and two blocks, where holding back and padding change
  // the result.
  std::vector<SCase> cases;
  for (uint32_t alg : {QV_ALG_AES128, QV_ALG_SM4})
    for (uint32_t mode : {kSymmModeCBC, kSymmModeECB, kSymmModeOFB})
      for (uint32_t padding : {0u, 1u})
        for (size_t len : {0u, 15u, 16u, 17u, 31u, 32u})
          if (mode != kSymmModeOFB || padding == 0) cases.push_back({alg, mode, padding, len});
  const Bytes key = Key16();
  const Bytes iv = Iv16();
  for (const SCase& c : cases) {
    SCOPED_TRACE(Name(c));
    const Bytes plain = Data(c.len);
    // True when the encryption can be completed: OFB takes any length, padding fills the last
    // block, and otherwise the text must be whole blocks. In CBC without padding 16 passes and 17
    // does not.
    const bool bWhole = c.mode == kSymmModeOFB || c.padding == 1 || c.len % 16 == 0;
    // A case that cannot be completed has no cipher text to compare with; the loop leaves it
    // before the decryption part.
    const Bytes cipher = bWhole ? symmtest::OpenSslEncrypt(c.alg, c.mode, c.padding == 1, key,
                                                           c.mode == kSymmModeECB ? Bytes{} : iv, plain)
                                : Bytes{};

    // C_Encrypt, with a size query first.
    KeyPtr k = Keyed(c.alg, key, c.mode, c.padding, iv);
    ASSERT_EQ(k->EncryptInit(kP11), QVR_OK);
    Bytes out(64);
    uint32_t n = 0;
    // The query already gives the final length: 17 bytes with padding report 32, in OFB 17.
    QVRESULT rv = k->EncryptFinal(plain.data(), static_cast<uint32_t>(plain.size()), nullptr, &n, kP11);
    if (!bWhole) {
      // A partial block without padding is refused at the size query, before there is any output
      // buffer.
      EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
    } else {
      ASSERT_EQ(rv, QVR_OK);
      EXPECT_EQ(n, cipher.size());
      n = static_cast<uint32_t>(out.size());
      // No second EncryptInit is needed, because a size query leaves the operation open.
      ASSERT_EQ(k->EncryptFinal(plain.data(), static_cast<uint32_t>(plain.size()), out.data(), &n, kP11), QVR_OK);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + n), cipher);
    }

    // C_EncryptUpdate (in two pieces) and C_EncryptFinal.
    ASSERT_EQ(k->EncryptInit(kP11), QVR_OK);
    Bytes streamed;
    // Halving puts the cut inside a block for most lengths: 17 is given as 8 and 9 bytes, so the
    // engine must join the pieces itself. 32 is cut at the block boundary.
    const size_t cut = c.len / 2;
    for (auto [from, to] : {std::pair<size_t, size_t>{0, cut}, {cut, c.len}}) {
      // An empty piece must be skipped: an update without data is refused and closes the
      // encryption.
      if (from == to) continue;
      n = static_cast<uint32_t>(out.size());
      ASSERT_EQ(k->EncryptUpdate(plain.data() + from, static_cast<uint32_t>(to - from), out.data(), &n, kP11), QVR_OK);
      streamed.insert(streamed.end(), out.begin(), out.begin() + n);
    }
    n = static_cast<uint32_t>(out.size());
    // With no input the final works on what the updates left held, adding the padding if there is
    // any.
    rv = k->EncryptFinal(nullptr, 0, out.data(), &n, kP11);
    if (!bWhole) {
      EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
      // The refusal above is the whole result of such a case; there is no cipher text to decipher.
      continue;
    }
    ASSERT_EQ(rv, QVR_OK);
    streamed.insert(streamed.end(), out.begin(), out.begin() + n);
    EXPECT_EQ(streamed, cipher);

    // C_Decrypt.
    ASSERT_EQ(k->DecryptInit(), QVR_OK);
    n = static_cast<uint32_t>(out.size());
    // Empty here means an empty plain text without padding. With padding even an empty text gives
    // one block of 16 bytes.
    if (cipher.empty()) {
      // Nothing to decipher: the final without input.
      ASSERT_EQ(k->DecryptFinal(nullptr, 0, out.data(), &n, kP11), QVR_OK);
    } else {
      ASSERT_EQ(k->DecryptFinal(cipher.data(), static_cast<uint32_t>(cipher.size()), out.data(), &n, kP11), QVR_OK);
    }
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), plain);

    // C_DecryptUpdate block by block and C_DecryptFinal.
    ASSERT_EQ(k->DecryptInit(), QVR_OK);
    Bytes back;
    for (size_t from = 0; from < cipher.size(); from += 16) {
      // A piece shorter than 16 occurs in OFB alone: 17 bytes are given as 16 and 1.
      const size_t piece = std::min<size_t>(16, cipher.size() - from);
      uint32_t q = 0;
      // The query must not consume the piece, since the same bytes are given again right after it.
      // Its answer must be the exact output length, even when a block is held back.
      ASSERT_EQ(k->DecryptUpdate(cipher.data() + from, static_cast<uint32_t>(piece), nullptr, &q, kP11), QVR_OK);
      n = static_cast<uint32_t>(out.size());
      ASSERT_EQ(k->DecryptUpdate(cipher.data() + from, static_cast<uint32_t>(piece), out.data(), &n, kP11), QVR_OK);
      EXPECT_EQ(n, q) << "the size query of the piece at " << from;
      back.insert(back.end(), out.begin(), out.begin() + n);
    }
    n = static_cast<uint32_t>(out.size());
    // Hands out the block held back for the padding, with the padding removed, so the pieces
    // together make up the plain text.
    ASSERT_EQ(k->DecryptFinal(nullptr, 0, out.data(), &n, kP11), QVR_OK);
    back.insert(back.end(), out.begin(), out.begin() + n);
    EXPECT_EQ(back, plain);
  }
}

TEST_F(KeySessionTest, CryptoApiUpdatesTakeWholeBlocksAndTheLastIsDecipheredInPlace) {
  const Bytes key = Key16();
  const Bytes iv = Iv16();
  for (uint32_t alg : {QV_ALG_AES128, QV_ALG_SM4}) {
    SCOPED_TRACE(alg);
    const Bytes plain = Data(40);
    // The 40 bytes are filled up with 8 bytes of padding to three blocks.
    const Bytes cipher = symmtest::OpenSslEncrypt(alg, kSymmModeCBC, true, key, iv, plain);  // 48 bytes
    KeyPtr k = Keyed(alg, key, kSymmModeCBC, 1, iv);
    // Encryption: an update of whole blocks, then the final with the rest.
    ASSERT_EQ(k->EncryptInit(kCSP), QVR_OK);
    Bytes out(64);
    uint32_t n = static_cast<uint32_t>(out.size());
    ASSERT_EQ(k->EncryptUpdate(plain.data(), 32, out.data(), &n, kCSP), QVR_OK);
    Bytes got(out.begin(), out.begin() + n);
    n = static_cast<uint32_t>(out.size());
    // The remaining 8 bytes go in with the final, which pads them to the third block.
    ASSERT_EQ(k->EncryptFinal(plain.data() + 32, 8, out.data(), &n, kCSP), QVR_OK);
    got.insert(got.end(), out.begin(), out.begin() + n);
    EXPECT_EQ(got, cipher);

    // Decryption: the final works in the caller's one buffer.
    ASSERT_EQ(k->DecryptInit(), QVR_OK);
    n = static_cast<uint32_t>(out.size());
    // In this discipline the update must hand out both blocks at once. Were one held back, the
    // final would have 24 bytes to return and a buffer of 16.
    ASSERT_EQ(k->DecryptUpdate(cipher.data(), 32, out.data(), &n, kCSP), QVR_OK);
    Bytes back(out.begin(), out.begin() + n);
    Bytes last(cipher.begin() + 32, cipher.end());
    n = static_cast<uint32_t>(last.size());
    // n serves twice: its value is the input length, and through the pointer it is the room and
    // then the result. 16 goes in and 8 comes back, which with the 32 before makes 40.
    ASSERT_EQ(k->DecryptFinal(last.data(), n, last.data(), &n, kCSP), QVR_OK);
    back.insert(back.end(), last.begin(), last.begin() + n);
    EXPECT_EQ(back, plain);

    // Another buffer for the output gets the same plain text.
    ASSERT_EQ(k->DecryptInit(), QVR_OK);
    n = static_cast<uint32_t>(out.size());
    // The whole cipher text in one final, written to a separate buffer: 48 bytes in, 40 out.
    ASSERT_EQ(k->DecryptFinal(cipher.data(), static_cast<uint32_t>(cipher.size()), out.data(), &n, kCSP), QVR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), plain);
  }
}

TEST_F(KeySessionTest, PartialBlocksPerDiscipline) {
  const Bytes key = Key16();
  const Bytes iv = Iv16();
  const Bytes cipher = symmtest::OpenSslEncrypt(QV_ALG_SM4, kSymmModeCBC, true, key, iv, Data(40));
  KeyPtr k = Keyed(QV_ALG_SM4, key, kSymmModeCBC, 1, iv);
  Bytes out(64);
  uint32_t active = 0;

  // CryptoAPI: 20 bytes of a 16-byte-block cipher end the decryption.
  ASSERT_EQ(k->DecryptInit(), QVR_OK);
  uint32_t n = static_cast<uint32_t>(out.size());
  // 20 is one block and 4 bytes. Nothing is handed out, not even the whole block, and the
  // direction is closed.
  EXPECT_EQ(k->DecryptUpdate(cipher.data(), 20, out.data(), &n, kCSP), QVR_DATA_ERROR);
  EXPECT_EQ(n, 0u);
  ASSERT_EQ(k->IsOperationActive(0, &active), QVR_OK);
  EXPECT_EQ(active, 0u);
  n = static_cast<uint32_t>(out.size());
  // A proper block does not revive the closed decryption; that takes another DecryptInit.
  EXPECT_EQ(k->DecryptUpdate(cipher.data(), 16, out.data(), &n, kCSP), QVR_KEY_OPERATION_NOT_INITIALIZED);

  // PKCS#11: the same bytes are taken. A last whole block is held back for
  // the padding, so one block gives nothing until more follows.
  ASSERT_EQ(k->DecryptInit(), QVR_OK);
  n = static_cast<uint32_t>(out.size());
  ASSERT_EQ(k->DecryptUpdate(cipher.data(), 16, out.data(), &n, kP11), QVR_OK);
  EXPECT_EQ(n, 0u);
  n = static_cast<uint32_t>(out.size());
  // The 4 new bytes prove that the held block is not the last, so its 16 bytes come out now and
  // the 4 are kept.
  ASSERT_EQ(k->DecryptUpdate(cipher.data() + 16, 4, out.data(), &n, kP11), QVR_OK);  // 20 in all
  EXPECT_EQ(n, 16u);
  n = static_cast<uint32_t>(out.size());
  // 4 held and 11 new make 15, still no whole block, so nothing comes out.
  ASSERT_EQ(k->DecryptUpdate(cipher.data() + 20, 11, out.data(), &n, kP11), QVR_OK);  // 31 in all
  EXPECT_EQ(n, 0u);
  n = static_cast<uint32_t>(out.size());
  // The 15 bytes left over are not a block and cannot carry padding. The failed final closes the
  // decryption too.
  EXPECT_EQ(k->DecryptFinal(nullptr, 0, out.data(), &n, kP11), CKR_DATA_LEN_RANGE);
  ASSERT_EQ(k->IsOperationActive(0, &active), QVR_OK);
  EXPECT_EQ(active, 0u);

  // Without padding an encryption that is not whole blocks ends with 33.
  ASSERT_EQ(SetU32(*k, QV_KP_PADDING, 0), QVR_OK);
  ASSERT_EQ(k->EncryptInit(kP11), QVR_OK);
  n = static_cast<uint32_t>(out.size());
  // The cipher text serves as plain data here. Of its 20 bytes one block can be enciphered and 4
  // remain, which without padding the final has to refuse.
  ASSERT_EQ(k->EncryptUpdate(cipher.data(), 20, out.data(), &n, kP11), QVR_OK);
  n = static_cast<uint32_t>(out.size());
  EXPECT_EQ(k->EncryptFinal(nullptr, 0, out.data(), &n, kP11), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(n, 0u);
}

TEST_F(KeySessionTest, OneDirectionAtATimeAndSizeQueriesLeaveItOpen) {
  const Bytes key = Key16();
  KeyPtr k = Keyed(QV_ALG_AES128, key, kSymmModeECB, 1, {});
  // Both start at 9, which is neither answer, so a call that writes nothing is noticed.
  uint32_t enc = 9, dec = 9;
  ASSERT_EQ(k->EncryptInit(kP11), QVR_OK);
  ASSERT_EQ(k->IsOperationActive(1, &enc), QVR_OK);
  EXPECT_EQ(enc, 1u);
  // Opening the decryption closes the encryption that was open on the same key.
  ASSERT_EQ(k->DecryptInit(), QVR_OK);
  ASSERT_EQ(k->IsOperationActive(1, &enc), QVR_OK);
  ASSERT_EQ(k->IsOperationActive(0, &dec), QVR_OK);
  EXPECT_EQ(enc, 0u);
  EXPECT_EQ(dec, 1u);
  const Bytes data = Data(32);
  Bytes out(64);
  uint32_t n = static_cast<uint32_t>(out.size());
  EXPECT_EQ(k->EncryptUpdate(data.data(), 16, out.data(), &n, kP11), QVR_KEY_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(n, 0u);

  // The size query of a final keeps the encryption open; the final ends it.
  ASSERT_EQ(k->EncryptInit(kCSP), QVR_OK);
  n = static_cast<uint32_t>(out.size());
  // Unlike a decryption in this discipline, an encryption update may end inside a block: 16 bytes
  // come out and 4 are held.
  ASSERT_EQ(k->EncryptUpdate(data.data(), 20, out.data(), &n, kCSP), QVR_OK);
  EXPECT_EQ(n, 16u);
  n = 0;
  ASSERT_EQ(k->EncryptFinal(data.data(), 5, nullptr, &n, kCSP), QVR_OK);
  EXPECT_EQ(n, 16u);  // 4 held + 5 = 9: one padded block
  n = 15;
  // A buffer that is too small is not treated like a size query: n gets the needed 16, but the
  // encryption is closed, as the check below shows. A caller must ask for the size first or begin
  // again.
  EXPECT_EQ(k->EncryptFinal(data.data(), 5, out.data(), &n, kCSP), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 16u);
  ASSERT_EQ(k->IsOperationActive(1, &enc), QVR_OK);
  EXPECT_EQ(enc, 0u);

  ASSERT_EQ(k->EncryptInit(kP11), QVR_OK);
  n = 0;
  // 20 bytes are padded to two blocks, hence 32. This query leaves the encryption open, so the
  // real call below gives the same input again.
  ASSERT_EQ(k->EncryptFinal(data.data(), 20, nullptr, &n, kP11), QVR_OK);
  EXPECT_EQ(n, 32u);
  n = static_cast<uint32_t>(out.size());
  ASSERT_EQ(k->EncryptFinal(data.data(), 20, out.data(), &n, kP11), QVR_OK);
  EXPECT_EQ(n, 32u);
  ASSERT_EQ(k->IsOperationActive(1, &enc), QVR_OK);
  EXPECT_EQ(enc, 0u);

  // An update without data closes the direction.
  ASSERT_EQ(k->EncryptInit(kP11), QVR_OK);
  n = static_cast<uint32_t>(out.size());
  // The buffer and its room are good; the zero length is what is refused, and it ends the
  // encryption.
  EXPECT_EQ(k->EncryptUpdate(data.data(), 0, out.data(), &n, kP11), QVR_INVALID_PARAM);
  ASSERT_EQ(k->IsOperationActive(1, &enc), QVR_OK);
  EXPECT_EQ(enc, 0u);
}

TEST_F(KeySessionTest, ACardKeyOfAClosedDirectionLeavesItsSlotIdle) {
  const Bytes key = Key16();
  KeyPtr k = Keyed(QV_ALG_SM4, key, kSymmModeECB, 0, {});
  // The cast to the card's engine class holds because SM4 runs on the card; a key with another
  // kind of engine must not be cast this way.
  auto* pEngine = static_cast<CHardSymmBase*>(static_cast<CKeySession*>(k.get())->Engine());
  // The import has already taken a slot. Without one the index could not be used in the record
  // below.
  ASSERT_NE(pEngine->GetSlotIndex(), CHardSymmBase::kNoSlot);
  const Bytes data = Data(32);
  Bytes out(64);
  ASSERT_EQ(k->EncryptInit(kP11), QVR_OK);
  uint32_t n = static_cast<uint32_t>(out.size());
  // 20 bytes with no padding leave 4 bytes held, which sets up the failing final below.
  ASSERT_EQ(k->EncryptUpdate(data.data(), 20, out.data(), &n, kP11), QVR_OK);
  EXPECT_EQ(Record().entry[pEngine->GetSlotIndex()].dwState, 2u);  // under way
  n = static_cast<uint32_t>(out.size());
  // The final fails here, and the slot must be given up all the same. If it stayed under way in
  // the shared record, no other key could take it.
  ASSERT_EQ(k->EncryptFinal(nullptr, 0, out.data(), &n, kP11), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(Record().entry[pEngine->GetSlotIndex()].dwState, 3u);  // idle: another key may take it
}

}  // namespace
