// The MAC exports' refusals and the state rules of every export on key,
// hash and MAC handles, against virtual tokens.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skf.h"
#include "skf/SKFCipherTest.h"

namespace {

using skftest::Bytes;
using skftest::DigestInit;
using skftest::Param;
using skftest::Pattern;
using skftest::SetKey;

// Checks which status codes the SKF exports return for refused MAC input and for calls made in the
// wrong order on key, hash and MAC handles. Both tests run a table: a case holds a name, a lambda
// that makes the call under test and the expected code, and a loop makes the handle under test
// anew for each case. The lambdas capture the buffers and the length variable by reference, so the
// length has to be set again before a call that reads it. The first test works on one device the
// fixture has connected; the second connects two, because one of its cases disconnects a device.
class SKFMacTest : public skftest::SKFOneTokenTest {};
// Tests that start their tokens and connect them themselves.
class SKFHandleStateTest : public skftest::SKFKeyTokenTest {};

TEST_F(SKFMacTest, MacRefusals) {
  DEVHANDLE hDev = m_hDev;
  BLOCKCIPHERPARAM param = Param();
  HANDLE hMac = nullptr;
  // Keys of no MAC algorithm; a parameter the key refuses.
  for (const ULONG ulAlg : {SGD_SM4_ECB, SKFEX_SGD_3DES_2KEY_CBC, SGD_SM4_OFB}) {
    HANDLE hKey = SetKey(hDev, ulAlg, Pattern(16, 1));
    EXPECT_EQ(SKF_MacInit(hKey, &param, &hMac), SAR_INVALIDPARAMERR) << ulAlg;
  }
  HANDLE hKey = SetKey(hDev, SGD_SM4_MAC, Pattern(16, 1));
  BLOCKCIPHERPARAM wideIV = Param();
  // One more than the 32 bytes an IV array holds in the SKF parameter struct. This refusal has its
  // own code, SAR_UNKNOWNERR, unlike the null pointers below.
  wideIV.IVLen = 33;
  EXPECT_EQ(SKF_MacInit(hKey, &wideIV, &hMac), SAR_UNKNOWNERR);
  EXPECT_EQ(SKF_MacInit(hKey, nullptr, &hMac), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_MacInit(hKey, &param, nullptr), SAR_INVALIDPARAMERR);

  Bytes data = Pattern(32, 2);
  uint8_t mac[16];
  ULONG ulLen = sizeof(mac);
  struct SCase {
    const char* szName;
    // Only the status this returns is compared. What the updates inside a lambda return is
    // dropped, so a case pins the last call alone.
    std::function<ULONG(HANDLE)> call;
    ULONG ulResult;
  };
  const SCase cases[] = {
      {"Mac of 20 bytes", [&](HANDLE h) { ulLen = 16; return SKF_Mac(h, data.data(), 20, mac, &ulLen); },
       SAR_INVALIDPARAMERR},
      {"Mac of no data", [&](HANDLE h) { ulLen = 16; return SKF_Mac(h, data.data(), 0, mac, &ulLen); },
       SAR_INVALIDPARAMERR},
      {"final after updates of no data",
       [&](HANDLE h) {
         // An update of no data still counts as an update: the final then complains of the length
         // with SAR_INVALIDPARAMERR, while a final with no update before it gives SAR_FAIL.
         SKF_MacUpdate(h, data.data(), 0);
         ulLen = 16;
         return SKF_MacFinal(h, mac, &ulLen);
       },
       SAR_INVALIDPARAMERR},
      {"final of 20 bytes",
       [&](HANDLE h) {
         // 20 bytes are one 16-byte block and 4 left over, and a MAC is only given over whole
         // blocks.
         SKF_MacUpdate(h, data.data(), 20);
         ulLen = 16;
         return SKF_MacFinal(h, mac, &ulLen);
       },
       SAR_INVALIDPARAMERR},
      {"final right after the init", [&](HANDLE h) { ulLen = 16; return SKF_MacFinal(h, mac, &ulLen); }, SAR_FAIL},
      {"Mac after an update",
       [&](HANDLE h) {
         // The 16 bytes passed to SKF_Mac are a valid length, so the refusal comes from the state:
         // once an update has run, the one-call form is closed to this handle.
         SKF_MacUpdate(h, data.data(), 16);
         ulLen = 16;
         return SKF_Mac(h, data.data(), 16, mac, &ulLen);
       },
       SAR_FAIL},
      {"short output",
       [&](HANDLE h) { ulLen = 15; return SKF_Mac(h, data.data(), 16, mac, &ulLen); }, SAR_BUFFER_TOO_SMALL},
      {"another init of the key meanwhile",
       [&](HANDLE h) {
         SKF_MacUpdate(h, data.data(), 16);
         // This goes to the key handle, not to h. The MAC leans on its key's current operation, so
         // a new init there makes the next update fail although h itself was not touched.
         SKF_EncryptInit(hKey, Param());
         return SKF_MacUpdate(h, data.data(), 16);
       },
       SAR_FAIL},
      {"null data", [&](HANDLE h) { return SKF_MacUpdate(h, nullptr, 16); }, SAR_INVALIDPARAMERR},
      {"null length", [&](HANDLE h) { return SKF_Mac(h, data.data(), 16, mac, nullptr); }, SAR_INVALIDPARAMERR},
      {"null final length", [&](HANDLE h) { return SKF_MacFinal(h, mac, nullptr); }, SAR_INVALIDPARAMERR},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    // The key is shared by all cases, so this init must also work after a case that left the key
    // in an encryption or the previous MAC half done.
    ASSERT_EQ(SKF_MacInit(hKey, &param, &hMac), SAR_OK);
    // A known fill makes any written byte visible, including a partial MAC in the case that offers
    // 15 bytes.
    memset(mac, 0xEE, sizeof(mac));
    EXPECT_EQ(c.call(hMac), c.ulResult);
    EXPECT_EQ(Bytes(mac, mac + 16), Bytes(16, 0xEE)) << "nothing written";
    EXPECT_EQ(SKF_CloseHandle(hMac), SAR_OK);
  }
  // A short buffer ends the MAC.
  ASSERT_EQ(SKF_MacInit(hKey, &param, &hMac), SAR_OK);
  ASSERT_EQ(SKF_MacUpdate(hMac, data.data(), 32), SAR_OK);
  ulLen = 15;
  EXPECT_EQ(SKF_MacFinal(hMac, mac, &ulLen), SAR_BUFFER_TOO_SMALL);
  // With room for the full 16 bytes again, the second final can only fail because the first one
  // ended the MAC.
  ulLen = 16;
  EXPECT_EQ(SKF_MacFinal(hMac, mac, &ulLen), SAR_FAIL);
}

// The state rules of the exports on key, hash and MAC handles in one table.
TEST_F(SKFHandleStateTest, StateRulesOfEveryExportOnKeyHashAndMacHandles) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartTokens(2);
  DEVHANDLE hDev = Connect(m_paths[0]);
  // Used by a single case, which disconnects it; a case placed after that one cannot use this
  // device.
  DEVHANDLE hOther = Connect(m_paths[1]);
  ASSERT_NE(hDev, nullptr);
  ASSERT_NE(hOther, nullptr);
  Bytes data = Pattern(32, 1);
  uint8_t out[64];
  ULONG ulLen = sizeof(out);
  BLOCKCIPHERPARAM param = Param();
  // Offers the full 64 bytes on each call, whatever length an earlier call left in ulLen. Passing
  // len() as the argument does the reset just before the export runs.
  auto len = [&]() {
    ulLen = sizeof(out);
    return &ulLen;
  };
  using Call = std::function<ULONG(HANDLE)>;
  const Call encryptInit = [&](HANDLE h) { return SKF_EncryptInit(h, param); };
  const Call encryptUpdate = [&](HANDLE h) { return SKF_EncryptUpdate(h, data.data(), 16, out, len()); };
  const Call encryptFinal = [&](HANDLE h) { return SKF_EncryptFinal(h, out, len()); };
  const Call encrypt = [&](HANDLE h) { return SKF_Encrypt(h, data.data(), 16, out, len()); };
  const Call decryptInit = [&](HANDLE h) { return SKF_DecryptInit(h, param); };
  const Call decryptUpdate = [&](HANDLE h) { return SKF_DecryptUpdate(h, data.data(), 16, out, len()); };
  const Call decryptFinal = [&](HANDLE h) { return SKF_DecryptFinal(h, out, len()); };
  const Call decrypt = [&](HANDLE h) { return SKF_Decrypt(h, data.data(), 16, out, len()); };
  const Call digestUpdate = [&](HANDLE h) { return SKF_DigestUpdate(h, data.data(), 16); };
  const Call digestFinal = [&](HANDLE h) { return SKF_DigestFinal(h, out, len()); };
  const Call digest = [&](HANDLE h) { return SKF_Digest(h, data.data(), 16, out, len()); };
  const Call macUpdate = [&](HANDLE h) { return SKF_MacUpdate(h, data.data(), 16); };
  const Call macFinal = [&](HANDLE h) { return SKF_MacFinal(h, out, len()); };
  const Call mac = [&](HANDLE h) { return SKF_Mac(h, data.data(), 16, out, len()); };

  // Selects the handle that the loop passes to the steps and to the call. A wrong-type case names
  // the kind it has and calls an export of another kind.
  enum class EKind { kKey, kHash, kMac };
  struct SCase {
    const char* szName;
    EKind kind;
    std::vector<Call> before;  // each must succeed
    Call call;
    ULONG ulResult;
  };
  // The code for a finished or missing operation depends on the kind: SAR_NOTINITIALIZEERR for
  // keys, SAR_OBJERR for hashes, SAR_FAIL for MACs. For example, "one-call encrypt twice" runs
  // init and encrypt, both SAR_OK, and the second encrypt finds no operation left.
  const std::vector<SCase> cases = {
      {"encrypt update before init", EKind::kKey, {}, encryptUpdate, SAR_NOTINITIALIZEERR},
      {"encrypt final before init", EKind::kKey, {}, encryptFinal, SAR_NOTINITIALIZEERR},
      {"encrypt before init", EKind::kKey, {}, encrypt, SAR_NOTINITIALIZEERR},
      {"decrypt update before init", EKind::kKey, {}, decryptUpdate, SAR_NOTINITIALIZEERR},
      {"decrypt final before init", EKind::kKey, {}, decryptFinal, SAR_NOTINITIALIZEERR},
      {"decrypt before init", EKind::kKey, {}, decrypt, SAR_NOTINITIALIZEERR},
      {"a second init starts afresh", EKind::kKey, {encryptInit, encryptUpdate, encryptInit}, encrypt, SAR_OK},
      {"encrypt after its final", EKind::kKey, {encryptInit, encryptUpdate, encryptFinal}, encryptUpdate,
       SAR_NOTINITIALIZEERR},
      {"encrypt final twice", EKind::kKey, {encryptInit, encryptFinal}, encryptFinal, SAR_NOTINITIALIZEERR},
      {"decrypt final twice", EKind::kKey, {decryptInit, decryptFinal}, decryptFinal, SAR_NOTINITIALIZEERR},
      {"one-call encrypt twice", EKind::kKey, {encryptInit, encrypt}, encrypt, SAR_NOTINITIALIZEERR},
      {"one-call decrypt after an update", EKind::kKey, {decryptInit, decryptUpdate}, decrypt,
       SAR_NOTINITIALIZEERR},
      {"decrypt update in an encryption", EKind::kKey, {encryptInit}, decryptUpdate, SAR_NOTINITIALIZEERR},
      {"digest update after the final", EKind::kHash, {digestUpdate, digestFinal}, digestUpdate, SAR_OBJERR},
      {"digest final twice", EKind::kHash, {digestFinal}, digestFinal, SAR_OBJERR},
      {"digest after digest", EKind::kHash, {digest}, digest, SAR_OBJERR},
      {"digest after the final", EKind::kHash, {digestFinal}, digest, SAR_OBJERR},
      {"MAC update after the final", EKind::kMac, {macUpdate, macFinal}, macUpdate, SAR_FAIL},
      {"MAC final twice", EKind::kMac, {macUpdate, macFinal}, macFinal, SAR_FAIL},
      {"MAC after the final", EKind::kMac, {macUpdate, macFinal}, mac, SAR_FAIL},
      {"a key handle where a hash goes", EKind::kKey, {}, digestUpdate, SAR_INVALIDHANDLEERR},
      {"a hash handle where a key goes", EKind::kHash, {}, encryptInit, SAR_INVALIDHANDLEERR},
      {"a MAC handle where a key goes", EKind::kMac, {}, encryptUpdate, SAR_INVALIDHANDLEERR},
      {"a key handle where a MAC goes", EKind::kKey, {}, macUpdate, SAR_INVALIDHANDLEERR},
      {"a device handle where a key goes", EKind::kKey, {}, [&](HANDLE) { return encryptInit(hDev); },
       SAR_INVALIDHANDLEERR},
      {"a key of another device, after that device's disconnect", EKind::kKey, {},
       [&](HANDLE) -> ULONG {
         HANDLE hForeign = SetKey(hOther, SGD_SM4_ECB, data);
         // A failed disconnect returns SAR_FAIL, which differs from the expected
         // SAR_INVALIDHANDLEERR, so the case cannot pass without the device being gone.
         if (SKF_DisConnectDev(hOther) != SAR_OK) return SAR_FAIL;
         Forget(hOther);
         return encryptInit(hForeign);
       },
       SAR_INVALIDHANDLEERR},
      {"a key of a device that stays connected works on", EKind::kKey, {encryptInit}, encrypt, SAR_OK},
      {"a closed handle", EKind::kKey, {[&](HANDLE h) { return SKF_CloseHandle(h); }}, encryptInit,
       SAR_INVALIDHANDLEERR},
      {"a closed hash", EKind::kHash, {[&](HANDLE h) { return SKF_CloseHandle(h); }}, digestUpdate,
       SAR_INVALIDHANDLEERR},
      {"a closed MAC", EKind::kMac, {[&](HANDLE h) { return SKF_CloseHandle(h); }}, macUpdate,
       SAR_INVALIDHANDLEERR},
      {"a null handle", EKind::kKey, {}, [&](HANDLE) { return encryptInit(nullptr); }, SAR_INVALIDHANDLEERR},
      {"null pointers the update needs", EKind::kKey, {encryptInit},
       [&](HANDLE h) { return SKF_EncryptUpdate(h, data.data(), 16, out, nullptr); }, SAR_INVALIDPARAMERR},
      {"null pointers the digest needs", EKind::kHash, {},
       [&](HANDLE h) { return SKF_Digest(h, nullptr, 16, out, len()); }, SAR_INVALIDPARAMERR},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    HANDLE hKey = SetKey(hDev, SGD_SM4_CBC, Pattern(16, 2));
    HANDLE h = hKey;
    if (c.kind == EKind::kHash) h = DigestInit(hDev, SGD_SM3);
    if (c.kind == EKind::kMac) {
      // Replaces h with a MAC handle on the CBC key. An SM4 CBC key is accepted here, while the
      // ECB and OFB keys in the test above are refused.
      ASSERT_EQ(SKF_MacInit(hKey, &param, &h), SAR_OK);
    }
    // A failing step ends the whole test, not just this case, since the state the call depends on
    // was not reached.
    for (const Call& step : c.before) ASSERT_EQ(step(h), SAR_OK);
    EXPECT_EQ(c.call(h), c.ulResult);
    // The results are ignored because repeated closes are expected: in key cases h and hKey are
    // the same handle, and the "closed" cases have already closed h.
    SKF_CloseHandle(h);
    SKF_CloseHandle(hKey);
  }
}

}  // namespace
