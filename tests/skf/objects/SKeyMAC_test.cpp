// The MAC object over session keys of a virtual token of this process: its
// own result codes, card keys, messages longer than its work buffer, and a
// key whose operation another init takes over.

#include "skf/objects/SKeyMAC.h"

#include <gtest/gtest.h>

#include <vector>

#include "skf/SKeyTestDevice.h"
#include "support/Pattern.h"

namespace {

using Bytes = std::vector<uint8_t>;

using qvtest::Pattern;

class SKeyMACTest : public skftest::SKeyObjectTest {
 protected:
  CSKeySymmKeyPtr Key(ULONG ulAlgID) {
    CSKeySymmKeyPtr p = MakeRef<CSKeySymmKey>(m_pDevice.Get());
    EXPECT_TRUE(p->CreateSymmBase(ulAlgID));
    const Bytes key = Pattern(16, 3);
    EXPECT_EQ(p->SetSymKey(key.data()), QVR_OK);
    return p;
  }
  static BLOCKCIPHERPARAM Param(const Bytes& iv) {
    BLOCKCIPHERPARAM param{};
    if (!iv.empty()) memcpy(param.IV, iv.data(), iv.size());
    param.IVLen = static_cast<ULONG>(iv.size());
    return param;
  }
  // The last block of the key's own CBC encryption of the data.
  static Bytes LastCipherBlock(CSKeySymmKey& key, const Bytes& iv, Bytes data) {
    BLOCKCIPHERPARAM param = Param(iv);
    EXPECT_EQ(key.EncryptInit(&param), QVR_OK);
    Bytes out(data.size());
    uint32_t ulLen = static_cast<uint32_t>(out.size());
    EXPECT_EQ(key.Encrypt(data.data(), static_cast<uint32_t>(data.size()), out.data(), &ulLen), QVR_OK);
    return Bytes(out.end() - 16, out.end());
  }
};

// Card keys and software keys alike, over more than the object's work
// buffer, in one call and in updates.
TEST_F(SKeyMACTest, MacIsTheKeysLastCipherBlock) {
  const Bytes iv = Pattern(16, 9);
  for (const ULONG ulAlg : {SGD_SM1_CBC, SGD_SSF33_CBC, SGD_SM4_CBC, SGD_SM4_MAC}) {
    for (const size_t len : {size_t{16}, size_t{4096}, size_t{10000}}) {
      SCOPED_TRACE(std::to_string(ulAlg) + ", " + std::to_string(len) + " bytes");
      CSKeySymmKeyPtr pKey = Key(ulAlg);
      const Bytes data = Pattern(len, 5);
      const Bytes expected = LastCipherBlock(*pKey, iv, data);
      const BLOCKCIPHERPARAM param = Param(iv);
      Bytes mac(16);
      uint32_t ulLen = 16;
      auto pMac = MakeRef<CSKeyMAC>(pKey.Get());
      ASSERT_EQ(pMac->Init(&param), QVR_OK);
      ASSERT_EQ(pMac->Calc(data.data(), static_cast<uint32_t>(len), mac.data(), &ulLen), QVR_OK);
      EXPECT_EQ(mac, expected);
      pMac = MakeRef<CSKeyMAC>(pKey.Get());
      ASSERT_EQ(pMac->Init(&param), QVR_OK);
      ASSERT_EQ(pMac->Update(data.data(), 7), QVR_OK);
      ASSERT_EQ(pMac->Update(data.data() + 7, static_cast<uint32_t>(len - 7)), QVR_OK);
      ASSERT_EQ(pMac->Final(mac.data(), &ulLen), QVR_OK);
      EXPECT_EQ(mac, expected);
    }
  }
}

TEST_F(SKeyMACTest, ResultCodesOfTheObject) {
  Bytes data = Pattern(32, 1);
  uint8_t mac[16];
  uint32_t ulLen = sizeof(mac);
  const BLOCKCIPHERPARAM param = Param({});
  // Keys of no MAC algorithm; a parameter the key refuses.
  for (const ULONG ulAlg : {SGD_SM4_ECB, SKFEX_SGD_3DES_2KEY_CBC, SGD_SM1_ECB}) {
    EXPECT_EQ(MakeRef<CSKeyMAC>(Key(ulAlg).Get())->Init(&param), QVR_INVALID_PARAM) << ulAlg;
  }
  CSKeySymmKeyPtr pKey = Key(SGD_SM4_MAC);
  BLOCKCIPHERPARAM wide = Param({});
  wide.IVLen = 33;
  EXPECT_EQ(MakeRef<CSKeyMAC>(pKey.Get())->Init(&wide), SAR_INVALIDPARAMERR);

  auto pMac = MakeRef<CSKeyMAC>(pKey.Get());
  EXPECT_EQ(pMac->Update(data.data(), 16), QVR_FAILED) << "before the init";
  ASSERT_EQ(pMac->Init(&param), QVR_OK);
  EXPECT_EQ(pMac->Final(mac, &ulLen), QVR_FAILED) << "no update yet";
  EXPECT_EQ(pMac->Calc(data.data(), 20, mac, &ulLen), QVR_DATA_ERROR);
  EXPECT_EQ(pMac->Calc(data.data(), 0, mac, &ulLen), QVR_DATA_ERROR);
  ASSERT_EQ(pMac->Update(data.data(), 0), QVR_OK);
  EXPECT_EQ(pMac->Final(mac, &ulLen), QVR_DATA_ERROR) << "no data";
  ASSERT_EQ(pMac->Update(data.data(), 20), QVR_OK);
  EXPECT_EQ(pMac->Final(mac, &ulLen), QVR_DATA_ERROR) << "not whole blocks";
  EXPECT_EQ(pMac->Calc(data.data(), 16, mac, &ulLen), QVR_FAILED) << "after an update";
  ASSERT_EQ(pMac->Update(data.data() + 20, 12), QVR_OK);
  ulLen = 0;
  EXPECT_EQ(pMac->Final(nullptr, &ulLen), QVR_OK);
  EXPECT_EQ(ulLen, 16u);
  EXPECT_EQ(pMac->Final(mac, &ulLen), QVR_OK) << "the length query changed nothing";
  EXPECT_EQ(Bytes(mac, mac + 16), LastCipherBlock(*pKey, {}, data));
  EXPECT_EQ(pMac->Final(mac, &ulLen), QVR_FAILED) << "one MAC per object";
}

// The MAC runs on its key's one operation; an init of the key by anyone
// else ends the MAC instead of mixing the two.
TEST_F(SKeyMACTest, AnotherInitOfTheKeyEndsTheMac) {
  CSKeySymmKeyPtr pKey = Key(SGD_SM4_CBC);
  const BLOCKCIPHERPARAM param = Param({});
  Bytes data = Pattern(32, 2);
  uint8_t mac[16];
  uint32_t ulLen = sizeof(mac);
  auto pFirst = MakeRef<CSKeyMAC>(pKey.Get());
  auto pSecond = MakeRef<CSKeyMAC>(pKey.Get());
  ASSERT_EQ(pFirst->Init(&param), QVR_OK);
  ASSERT_EQ(pFirst->Update(data.data(), 16), QVR_OK);
  ASSERT_EQ(pSecond->Init(&param), QVR_OK);
  EXPECT_EQ(pFirst->Update(data.data() + 16, 16), QVR_FAILED);
  EXPECT_EQ(pFirst->Final(mac, &ulLen), QVR_FAILED);
  ASSERT_EQ(pSecond->Calc(data.data(), 32, mac, &ulLen), QVR_OK);
  EXPECT_EQ(Bytes(mac, mac + 16), LastCipherBlock(*pKey, {}, data));
}

}  // namespace
