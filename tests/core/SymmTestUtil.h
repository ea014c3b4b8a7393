#pragma once
// Helpers of the engine tests: drive an ISymmBase through its one-shot and
// streaming forms, and OpenSSL as the oracle.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "core/SymmBase.h"
#include "crypto/AlgID.h"
#include "support/Pattern.h"

namespace symmtest {

using Bytes = std::vector<uint8_t>;

struct SAlg {
  uint32_t alg;
  uint32_t keyLen;
  uint32_t block;
  const char* name;
};
inline constexpr SAlg kSoftAlgs[] = {
    {QV_ALG_DES, 8, 8, "DES"},         {QV_ALG_3DES_112, 16, 8, "3DES-2"},
    {QV_ALG_3DES, 24, 8, "3DES-3"},    {QV_ALG_AES128, 16, 16, "AES-128"},
    {QV_ALG_AES192, 24, 16, "AES-192"}, {QV_ALG_AES256, 32, 16, "AES-256"},
    {QV_ALG_SM4, 16, 16, "SM4"},
};

using qvtest::Pattern;

// Key, IV, mode and padding set on a fresh engine of the factory.
inline SymmBasePtr Make(uint32_t usage, uint32_t alg, const Bytes& key, uint32_t mode,
                        uint32_t padding, const Bytes& iv) {
  SymmBasePtr e(ISymmBase::CreateISymmBase(usage, alg));
  EXPECT_NE(e, nullptr);
  if (!e) return e;
  EXPECT_EQ(e->SetKey(alg, key.data()), QVR_OK);
  if (!iv.empty()) {
    EXPECT_EQ(e->SetIV(iv.data(), static_cast<uint32_t>(iv.size())), QVR_OK);
  }
  EXPECT_EQ(e->SetMode(mode), QVR_OK);
  EXPECT_EQ(e->SetPadding(padding), QVR_OK);
  return e;
}

// Init, a size query and the one-shot call; rv receives the call's result.
inline Bytes OneShot(ISymmBase& e, bool bEncrypt, const Bytes& in, QVRESULT* pRv = nullptr) {
  QVRESULT rv = bEncrypt ? e.EncryptInit() : e.DecryptInit();
  EXPECT_EQ(rv, QVR_OK);
  uint32_t len = 0;
  auto call = [&](uint8_t* out, uint32_t* pLen) {
    return bEncrypt ? e.Encrypt(in.data(), static_cast<uint32_t>(in.size()), out, pLen)
                    : e.Decrypt(in.data(), static_cast<uint32_t>(in.size()), out, pLen);
  };
  rv = call(nullptr, &len);
  Bytes out;
  if (rv == QVR_OK) {
    out.resize(len);
    rv = call(out.data(), &len);
    if (rv == QVR_OK) out.resize(len);
  }
  if (pRv != nullptr)
    *pRv = rv;
  else
    EXPECT_EQ(rv, QVR_OK);
  return rv == QVR_OK ? out : Bytes();
}

// How a streamed decryption ends.
enum class EFinal {
  kHeld,         // updates with bFinalPending 1, DecryptFinal(bUpdated 1)
  kPlain,        // updates with bFinalPending 0, DecryptFinal(bUpdated 1)
  kInPlaceLast,  // the part after the last cut goes to DecryptFinal(bUpdated 0)
};

// Updates over the pieces between the cuts, then the final; every update
// and final is sized by a size query first.
inline Bytes Streamed(ISymmBase& e, bool bEncrypt, const Bytes& in, const std::vector<size_t>& cuts,
                      EFinal eFinal = EFinal::kHeld, QVRESULT* pRv = nullptr) {
  QVRESULT rv = bEncrypt ? e.EncryptInit() : e.DecryptInit();
  Bytes out;
  std::vector<size_t> bounds = {0};
  for (size_t c : cuts) bounds.push_back(c);
  bounds.push_back(in.size());
  const size_t nUpdates = (!bEncrypt && eFinal == EFinal::kInPlaceLast) ? bounds.size() - 2
                                                                          : bounds.size() - 1;
  const uint32_t hold = eFinal == EFinal::kHeld ? 1 : 0;
  for (size_t i = 0; rv == QVR_OK && i < nUpdates; ++i) {
    const uint8_t* p = in.data() + bounds[i];
    const auto n = static_cast<uint32_t>(bounds[i + 1] - bounds[i]);
    uint32_t len = 0;
    rv = bEncrypt ? e.EncryptUpdate(p, n, nullptr, &len)
                  : e.DecryptUpdate(p, n, nullptr, &len, hold);
    if (rv != QVR_OK) break;
    Bytes part(len + 1);
    rv = bEncrypt ? e.EncryptUpdate(p, n, part.data(), &len)
                  : e.DecryptUpdate(p, n, part.data(), &len, hold);
    out.insert(out.end(), part.begin(), part.begin() + len);
  }
  if (rv == QVR_OK) {
    uint32_t len = 0;
    if (bEncrypt) {
      rv = e.EncryptFinal(nullptr, &len);
      Bytes part(len + 1);
      if (rv == QVR_OK) rv = e.EncryptFinal(part.data(), &len);
      if (rv == QVR_OK) out.insert(out.end(), part.begin(), part.begin() + len);
    } else if (eFinal == EFinal::kInPlaceLast) {
      Bytes part(in.begin() + static_cast<std::ptrdiff_t>(bounds[bounds.size() - 2]), in.end());
      part.push_back(0);  // a non-null buffer even when the last part is empty
      len = static_cast<uint32_t>(part.size() - 1);
      rv = e.DecryptFinal(part.data(), &len, 0);
      if (rv == QVR_OK) out.insert(out.end(), part.begin(), part.begin() + len);
    } else {
      rv = e.DecryptFinal(nullptr, &len, 1);
      Bytes part(len + 1);
      if (rv == QVR_OK) rv = e.DecryptFinal(part.data(), &len, 1);
      if (rv == QVR_OK) out.insert(out.end(), part.begin(), part.begin() + len);
    }
  }
  if (pRv != nullptr)
    *pRv = rv;
  else
    EXPECT_EQ(rv, QVR_OK);
  return out;
}

// OpenSSL's cipher for an algorithm and mode; null for single DES, which
// OpenSSL 3 keeps in its legacy provider.
inline const EVP_CIPHER* OpenSslCipher(uint32_t alg, uint32_t mode) {
  const bool cbc = mode == kSymmModeCBC;
  const bool ofb = mode == kSymmModeOFB;
  switch (alg) {
    case QV_ALG_3DES_112:
      return cbc ? EVP_des_ede_cbc() : ofb ? EVP_des_ede_ofb() : EVP_des_ede_ecb();
    case QV_ALG_3DES:
      return cbc ? EVP_des_ede3_cbc() : ofb ? EVP_des_ede3_ofb() : EVP_des_ede3_ecb();
    case QV_ALG_AES128:
      return cbc ? EVP_aes_128_cbc() : ofb ? EVP_aes_128_ofb() : EVP_aes_128_ecb();
    case QV_ALG_AES192:
      return cbc ? EVP_aes_192_cbc() : ofb ? EVP_aes_192_ofb() : EVP_aes_192_ecb();
    case QV_ALG_AES256:
      return cbc ? EVP_aes_256_cbc() : ofb ? EVP_aes_256_ofb() : EVP_aes_256_ecb();
    case QV_ALG_SM4:
      return cbc ? EVP_sm4_cbc() : ofb ? EVP_sm4_ofb() : EVP_sm4_ecb();
    default:
      return nullptr;
  }
}

inline Bytes OpenSslEncrypt(uint32_t alg, uint32_t mode, bool pad, const Bytes& key,
                            const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, OpenSslCipher(alg, mode), nullptr, key.data(),
                               iv.empty() ? nullptr : iv.data()),
            1);
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  Bytes out(in.size() + 32);
  int n1 = 0, n2 = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2), 1);
  out.resize(static_cast<size_t>(n1 + n2));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

}  // namespace symmtest
