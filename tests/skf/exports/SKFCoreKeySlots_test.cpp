// An SKF session key and a token-core key session on one token at once, in
// two processes: both hold a card session-key slot of the same record, and
// each ciphers under its own key while the other works.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache/Cache.h"
#include "core/SymmBase.h"
#include "core/key/Key.h"
#include "core/token/Token.h"
#include "crypto/AlgID.h"
#include "device/Device.h"
#include "platform/System.h"
#include "skf/SKFCipherTest.h"
#include "support/Child.h"
#include "support/Rendezvous.h"

namespace {

using skftest::Bytes;
using skftest::Param;

constexpr int kRounds = 60;

Bytes OpenSslSm4Ecb(const Bytes& key, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(in.size());
  int n = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// args: device path, marker folder. A key session of the token core on the
// card's SM4, ciphering while the parent's SKF key does.
QV_TEST_CHILD(CoreKeySessionOnToken) {
  IDevice* pDevice = nullptr;
  if (IDevice::CreateIDevice(args[0].c_str(), 0, 0, &pDevice) != QVR_OK) return 2;
  IToken* pToken = nullptr;
  if (IToken::CreateIToken(pDevice, &pToken, nullptr, 0, 1, 0, 0, 1) != QVR_OK) return 3;
  const Bytes key = qvtest::Pattern(16, 0x21);
  const Bytes data = qvtest::Pattern(64, 0x05);
  const Bytes expected = OpenSslSm4Ecb(key, data);
  IKey* pKey = nullptr;
  int rc = 0;
  const uint32_t dwMode = kSymmModeECB, dwPadding = kSymmPaddingNone;
  if (IKey::CreateIKey(pToken, QV_ALG_SM4, 0, 0, 0, &pKey) != QVR_OK || pKey->Import(0, key.data(), 16, 0) != QVR_OK ||
      pKey->SetKeyParam(QV_KP_MODE, reinterpret_cast<const uint8_t*>(&dwMode)) != QVR_OK ||
      pKey->SetKeyParam(QV_KP_PADDING, reinterpret_cast<const uint8_t*>(&dwPadding)) != QVR_OK)
    rc = 4;
  qvtest::TouchFile(args[1] + "/core-ready");
  for (int i = 0; rc == 0 && i < kRounds; ++i) {
    Bytes out(64);
    uint32_t n = 64;
    if (pKey->EncryptInit(0) != QVR_OK || pKey->EncryptFinal(data.data(), 64, out.data(), &n, 0) != QVR_OK) rc = 5;
    if (rc == 0 && out != expected) rc = 6;
  }
  if (pKey != nullptr) pKey->Release();
  pToken->Release();
  return rc;
}

class SKFCoreKeySlotsTest : public skftest::SKFOneTokenTest {};

TEST_F(SKFCoreKeySlotsTest, AnSkfKeyAndACoreKeyShareTheCardsSlots) {
  HANDLE hKey = skftest::SetKey(m_hDev, SGD_SM1_ECB, qvtest::Pattern(16, 0x42));
  ASSERT_NE(hKey, nullptr);
  const Bytes data = qvtest::Pattern(64, 0x07);
  const Bytes reference = skftest::Whole(hKey, true, Param(), data);
  ASSERT_EQ(reference.size(), 64u);

  qvtest::TempDir markers;
  const pid_t pid = qvtest::SpawnChild("CoreKeySessionOnToken", {m_paths[0], markers.Path()});
  ASSERT_TRUE(qvtest::WaitForFile(markers.Path() + "/core-ready"));
  // One record, two processes in its slots.
  ICache* pCache = g_pSessionKeyCache.load();
  ASSERT_NE(pCache, nullptr);
  SessionKeyInfo info{};
  ASSERT_EQ(pCache->GetInfo(m_sns[0].c_str(), static_cast<uint32_t>(m_sns[0].size()), &info, 0), QVR_OK);
  bool bOurs = false, bTheirs = false;
  for (const SSessionKeyEntry& e : info.entry) {
    bOurs = bOurs || e.dwProcessID == plat::GetCurrentProcessId();
    bTheirs = bTheirs || e.dwProcessID == static_cast<uint32_t>(pid);
  }
  EXPECT_TRUE(bOurs);
  EXPECT_TRUE(bTheirs);
  for (int i = 0; i < kRounds; ++i) ASSERT_EQ(skftest::Whole(hKey, true, Param(), data), reference) << i;
  EXPECT_EQ(qvtest::WaitChild(pid), 0);
  EXPECT_EQ(SKF_CloseHandle(hKey), SAR_OK);
}

}  // namespace
