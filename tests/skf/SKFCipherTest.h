#pragma once
// The session-key exports against virtual tokens served through their HID
// face (support/SKFTokenTest.h): fixtures, and the cipher calls in the
// shapes the tests use (length query first, then the call).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "skf.h"
#include "support/Pattern.h"
#include "support/SKFTokenTest.h"

namespace skftest {

using Bytes = std::vector<uint8_t>;

inline HANDLE Handle(uintptr_t v) { return reinterpret_cast<HANDLE>(v); }

// Tests that connect their tokens themselves, and may end a connection
// before the test does.
class SKFKeyTokenTest : public qvtest::SKFTokenTest {
 protected:
  void Forget(DEVHANDLE h) { std::erase(m_connected, h); }
};

// One token, connected.
class SKFOneTokenTest : public SKFKeyTokenTest {
 protected:
  void SetUp() override {
    QV_REQUIRE_VTOKEN_SERVER();
    StartTokens(1);
    m_hDev = Connect(m_paths[0]);
    ASSERT_NE(m_hDev, nullptr);
  }

  DEVHANDLE m_hDev = nullptr;
};

inline BLOCKCIPHERPARAM Param(const Bytes& iv = {}, ULONG ulPadding = NO_PADDING) {
  BLOCKCIPHERPARAM p;
  memset(&p, 0, sizeof(p));
  if (!iv.empty()) memcpy(p.IV, iv.data(), iv.size());
  p.IVLen = static_cast<ULONG>(iv.size());
  p.PaddingType = ulPadding;
  return p;
}

inline HANDLE SetKey(DEVHANDLE hDev, ULONG ulAlgID, Bytes key) {
  HANDLE h = nullptr;
  EXPECT_EQ(SKF_SetSymmKey(hDev, key.data(), ulAlgID, &h), SAR_OK);
  return h;
}

// SKF_DigestInit; its result into *pulResult, or expected to be SAR_OK.
inline HANDLE DigestInit(DEVHANDLE hDev, ULONG ulAlg, ECCPUBLICKEYBLOB* pKey = nullptr, const std::string& id = {},
                  ULONG* pulResult = nullptr) {
  HANDLE h = nullptr;
  const ULONG ul = SKF_DigestInit(hDev, ulAlg, pKey, id.empty() ? nullptr : reinterpret_cast<unsigned char*>(const_cast<char*>(id.data())),
                                  static_cast<ULONG>(id.size()), &h);
  if (pulResult != nullptr)
    *pulResult = ul;
  else
    EXPECT_EQ(ul, SAR_OK);
  return h;
}

// SKF_Encrypt or SKF_Decrypt after its init: the length, then the data.
inline Bytes Whole(HANDLE hKey, bool bEncrypt, const BLOCKCIPHERPARAM& param, Bytes in, ULONG* pulResult = nullptr) {
  ULONG ul = bEncrypt ? SKF_EncryptInit(hKey, param) : SKF_DecryptInit(hKey, param);
  ULONG ulLen = 0;
  if (ul == SAR_OK) {
    ul = bEncrypt ? SKF_Encrypt(hKey, in.data(), static_cast<ULONG>(in.size()), nullptr, &ulLen)
                  : SKF_Decrypt(hKey, in.data(), static_cast<ULONG>(in.size()), nullptr, &ulLen);
  }
  Bytes out(ulLen + 1);
  if (ul == SAR_OK) {
    ul = bEncrypt ? SKF_Encrypt(hKey, in.data(), static_cast<ULONG>(in.size()), out.data(), &ulLen)
                  : SKF_Decrypt(hKey, in.data(), static_cast<ULONG>(in.size()), out.data(), &ulLen);
    out.resize(ul == SAR_OK ? ulLen : 0);
  }
  if (pulResult != nullptr)
    *pulResult = ul;
  else
    EXPECT_EQ(ul, SAR_OK);
  return ul == SAR_OK ? out : Bytes();
}

// Updates over the pieces between the cuts, then the final, each sized by a
// length query first.
inline Bytes Streamed(HANDLE hKey, bool bEncrypt, const BLOCKCIPHERPARAM& param, Bytes in,
                      const std::vector<size_t>& cuts, ULONG* pulResult = nullptr) {
  ULONG ul = bEncrypt ? SKF_EncryptInit(hKey, param) : SKF_DecryptInit(hKey, param);
  // Cuts past the end fall on it.
  std::vector<size_t> bounds = {0};
  for (const size_t cut : cuts) bounds.push_back(std::min(std::max(cut, bounds.back()), in.size()));
  bounds.push_back(in.size());
  Bytes out;
  auto update = [&](uint8_t* p, ULONG n, uint8_t* o, ULONG* pLen) {
    return bEncrypt ? SKF_EncryptUpdate(hKey, p, n, o, pLen) : SKF_DecryptUpdate(hKey, p, n, o, pLen);
  };
  for (size_t i = 0; ul == SAR_OK && i + 1 < bounds.size(); ++i) {
    uint8_t* p = in.data() + bounds[i];
    const auto n = static_cast<ULONG>(bounds[i + 1] - bounds[i]);
    ULONG ulLen = 0;
    if ((ul = update(p, n, nullptr, &ulLen)) != SAR_OK) break;
    Bytes part(ulLen + 1);  // never a null buffer, which would ask for the length again
    if ((ul = update(p, n, part.data(), &ulLen)) == SAR_OK) out.insert(out.end(), part.begin(), part.begin() + ulLen);
  }
  if (ul == SAR_OK) {
    ULONG ulLen = 0;
    ul = bEncrypt ? SKF_EncryptFinal(hKey, nullptr, &ulLen) : SKF_DecryptFinal(hKey, nullptr, &ulLen);
    Bytes part(ulLen + 1);
    if (ul == SAR_OK)
      ul = bEncrypt ? SKF_EncryptFinal(hKey, part.data(), &ulLen) : SKF_DecryptFinal(hKey, part.data(), &ulLen);
    if (ul == SAR_OK) out.insert(out.end(), part.begin(), part.begin() + ulLen);
  }
  if (pulResult != nullptr)
    *pulResult = ul;
  else
    EXPECT_EQ(ul, SAR_OK);
  return ul == SAR_OK ? out : Bytes();
}

using qvtest::Pattern;

}  // namespace skftest
