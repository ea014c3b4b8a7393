// The software ciphers of the session-key exports against the published
// answers and OpenSSL's.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "skf.h"
#include "skf/SKFCipherTest.h"
#include "support/CardOracle.h"
#include "support/HexBytes.h"

namespace {

using qvtest::HexBytes;
using skftest::Bytes;
using skftest::Param;
using skftest::Pattern;
using skftest::SetKey;
using skftest::Streamed;
using skftest::Whole;

class SKFSymmSoftwareTest : public skftest::SKFOneTokenTest {};

// Input that already ends on a block border gains a whole extra block, so the result is always
// longer than the input. With block 16, 45 bytes leave a remainder of 13 and get three bytes of
// 03; with block 8, 30 bytes get two of 02.
Bytes Pkcs5(Bytes in, size_t block) {
  const size_t n = block - in.size() % block;
  in.insert(in.end(), n, static_cast<uint8_t>(n));
  return in;
}

// Published and OpenSSL answers through SKF_SetSymmKey, the init and both
// call forms, and back.
TEST_F(SKFSymmSoftwareTest, SoftwareCiphersGiveThePublishedAndOpenSSLAnswers) {
  DEVHANDLE hDev = m_hDev;
  const Bytes sm4Key = HexBytes("0123456789ABCDEFFEDCBA9876543210");
  const Bytes iv = Pattern(16, 7);
  struct SCase {
    const char* szName;
    ULONG ulAlg;
    const EVP_CIPHER* pCipher;
    Bytes key;
    Bytes iv;
    ULONG ulPadding;
    Bytes data;
  };
  // The 37-byte OFB row has no padding: two whole blocks and 5 bytes over, which a stream mode
  // takes and the block modes in the other rows could not.
  const SCase cases[] = {
      {"SM4-ECB", SGD_SM4_ECB, EVP_sm4_ecb(), sm4Key, {}, NO_PADDING, sm4Key},
      {"SM4-CBC", SGD_SM4_CBC, EVP_sm4_cbc(), Pattern(16, 1), iv, NO_PADDING, Pattern(64, 2)},
      {"SM4-CBC padded", SGD_SM4_CBC, EVP_sm4_cbc(), Pattern(16, 1), iv, PKCS5_PADDING, Pattern(45, 3)},
      {"SM4-OFB", SGD_SM4_OFB, EVP_sm4_ofb(), Pattern(16, 4), iv, NO_PADDING, Pattern(37, 5)},
      {"SM4 MAC key runs CBC", SGD_SM4_MAC, EVP_sm4_cbc(), Pattern(16, 1), iv, NO_PADDING, Pattern(32, 2)},
      {"3DES-2 CBC", SKFEX_SGD_3DES_2KEY_CBC, EVP_des_ede_cbc(), Pattern(16, 6), Bytes(iv.begin(), iv.begin() + 8),
       PKCS5_PADDING, Pattern(30, 8)},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szName);
    HANDLE hKey = SetKey(hDev, c.ulAlg, c.key);
    ASSERT_NE(hKey, nullptr);
    const size_t block = c.ulAlg == SKFEX_SGD_3DES_2KEY_CBC ? 8 : 16;
    // The oracle is given text padded here by hand, while the calls under test get the raw data
    // and the padding parameter, so the library's own padding is checked too.
    const Bytes plain = c.ulPadding == PKCS5_PADDING ? Pkcs5(c.data, block) : c.data;
    const Bytes expected = qvtest::Cipher(c.pCipher, c.key, c.iv.empty() ? nullptr : &c.iv, plain, true);
    const BLOCKCIPHERPARAM param = Param(c.iv, c.ulPadding);
    EXPECT_EQ(Whole(hKey, true, param, c.data), expected);
    // The sizes 5 and 21, like 3 and 17 on the way back, are multiples of neither 8 nor 16, so
    // input has to be carried over block borders.
    EXPECT_EQ(Streamed(hKey, true, param, c.data, {5, 21}), expected);
    EXPECT_EQ(Whole(hKey, false, param, expected), c.data);
    EXPECT_EQ(Streamed(hKey, false, param, expected, {3, 17}), c.data);
    EXPECT_EQ(SKF_CloseHandle(hKey), SAR_OK);
  }
  // The published SM4 answer itself.
  HANDLE hKey = SetKey(hDev, SGD_SM4_ECB, sm4Key);
  EXPECT_EQ(Whole(hKey, true, Param(), sm4Key), HexBytes("681EDF34D206965E86B3E94F536E4246"));
  // A zero IV length keeps the IV of the last init; a fresh key's is zero.
  HANDLE hCbc = SetKey(hDev, SGD_SM4_CBC, sm4Key);
  const Bytes zero(16, 0);
  EXPECT_EQ(Whole(hCbc, true, Param(), zero), qvtest::Cipher(EVP_sm4_cbc(), sm4Key, &zero, zero, true));
  // The result is dropped on purpose: this call only leaves iv behind in the handle for the next
  // one. It must come after the zero-IV check above, which needs a fresh key.
  Whole(hCbc, true, Param(iv), zero);
  EXPECT_EQ(Whole(hCbc, true, Param(), zero), qvtest::Cipher(EVP_sm4_cbc(), sm4Key, &iv, zero, true));
}

}  // namespace
