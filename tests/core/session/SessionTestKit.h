#pragma once
// Sessions on the object tests' virtual token (DF 4F02, security-officer PIN
// 12345678, user PIN 11111111) with the library's own sessions and object
// list, and key objects of the tests' own: attributes as given, the key a
// test hands in, and the calls counted.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "../object/ObjectTestFixture.h"
#include "core/TokenMgr.h"
#include "core/key/Key.h"
#include "core/object/Object.h"
#include "core/session/Pkcs11Mechanisms.h"
#include "core/session/Session.h"
#include "core/token/Pkcs11Values.h"
#include "crypto/AlgID.h"

namespace sessiontest {

using objtest::Bytes;
using objtest::Tmpl;
using QVK640::CSession;

// A key that only gives out its value (and takes any parameter).
class CValueKey final : public CKey {
 public:
  explicit CValueKey(Bytes value)
      : CKey(nullptr, QV_ALG_AES128, QV_KEY_NO_CONTAINER, QV_KEYSPEC_SESSION), m_value(std::move(value)) {}
  QVRESULT Export(uint32_t, uint8_t* pbData, uint32_t* pulLen) override {
    const auto n = static_cast<uint32_t>(m_value.size());
    if (pbData != nullptr && *pulLen < n) return QVR_BUFFER_TOO_SMALL;
    if (pbData != nullptr) std::memcpy(pbData, m_value.data(), n);
    *pulLen = n;
    return QVR_OK;
  }
  QVRESULT SetKeyParam(uint32_t, const uint8_t*) override { return QVR_OK; }

 private:
  Bytes m_value;
};

// A key object: its attributes are what the test set, its key the one the
// test gave (kept by the object: GetIKey hands it out without passing
// ownership), and its handle the token manager's.
class CFakeKeyObject final : public IObject {
 public:
  CFakeKeyObject() { m_h = CTokenMgr::GetInstance()->AddObject(this); }
  CFakeKeyObject& U32(uint32_t type, uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    m_attrs[type] = b;
    return *this;
  }
  CFakeKeyObject& Bool(uint32_t type, bool b) {
    m_attrs[type] = Bytes{static_cast<uint8_t>(b ? 1 : 0)};
    return *this;
  }
  // The object keeps the key and releases it when it goes.
  CFakeKeyObject& Key(IKey* pKey) {
    if (m_pKey != nullptr) m_pKey->Release();
    m_pKey = pKey;
    return *this;
  }

  uint32_t Destroy() override {
    Release();
    return CKR_OK;
  }
  bool IsMatch(const CK_ATTRIBUTE*, uint32_t) override { return true; }
  uint32_t GetIKey(IKey** ppKey, uint32_t* pbRelease) override {
    ++nGetIKey;
    if (m_pKey == nullptr) return CKR_KEY_HANDLE_INVALID;
    *ppKey = m_pKey;
    *pbRelease = 0;
    return CKR_OK;
  }
  uint32_t Create(const CK_ATTRIBUTE*, uint32_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t Generate(const CK_ATTRIBUTE*, uint32_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t Unwrap(const CK_ATTRIBUTE*, uint32_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t Copy(const CK_ATTRIBUTE*, uint32_t, IObject**) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t GetObjectSize(uint32_t*) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t GetAttributeValue(CK_ATTRIBUTE* pTemplate, uint32_t ulCount) override {
    ++nGetAttribute;
    uint32_t rv = CKR_OK;
    for (uint32_t i = 0; i < ulCount; ++i) {
      CK_ATTRIBUTE& a = pTemplate[i];
      auto it = m_attrs.find(a.type);
      if (it == m_attrs.end()) {
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
        continue;
      }
      const auto n = static_cast<uint32_t>(it->second.size());
      if (a.pValue != nullptr) {
        if (a.ulValueLen < n) {
          rv = CKR_BUFFER_TOO_SMALL;
          continue;
        }
        std::memcpy(a.pValue, it->second.data(), n);
      }
      a.ulValueLen = n;
    }
    return rv;
  }
  uint32_t SetAttributeValue(const CK_ATTRIBUTE*, uint32_t) override { return CKR_FUNCTION_NOT_SUPPORTED; }
  uint32_t GetHandle() override { return m_h; }
  uint32_t AddRef() override { return ++m_nRefs; }
  uint32_t Release() override {
    const uint32_t n = --m_nRefs;
    if (n == 0) delete this;
    return n;
  }

  uint32_t nGetIKey = 0;
  uint32_t nGetAttribute = 0;

 private:
  ~CFakeKeyObject() override {
    if (m_pKey != nullptr) m_pKey->Release();
    CTokenMgr::GetInstance()->RemoveObject(m_h);
  }
  std::map<uint32_t, Bytes> m_attrs;
  IKey* m_pKey = nullptr;
  uint32_t m_h = 0;
  std::atomic<uint32_t> m_nRefs{1};
};

class SessionTest : public objtest::ObjectTest {
 protected:
  void SetUp() override {
    objtest::ObjectTest::SetUp();
    m_pParts.reset();
    m_sessionParts.bSessions = true;
    m_pParts = std::make_unique<tokentest::CPartsInstall>(&m_sessionParts);
  }
  void TearDown() override {
    if (m_pToken != nullptr) m_pToken->CloseAllSessions();
    objtest::ObjectTest::TearDown();
  }

  // A session of the token (closed with the token's sessions at the end).
  CSession* OpenSession(bool bRW, uint32_t* pRv = nullptr) {
    ISession* pSession = nullptr;
    const uint32_t flags = CKF_SERIAL_SESSION | (bRW ? CKF_RW_SESSION : 0);
    const uint32_t rv = m_pToken->OpenSession(flags, nullptr, nullptr, &pSession);
    if (pRv != nullptr) *pRv = rv;
    return static_cast<CSession*>(pSession);
  }
  uint32_t State(ISession& s) {
    QV_SESSION_INFO info{};
    EXPECT_EQ(s.GetSessionInfo(&info), CKR_OK);
    return info.state;
  }
  // A key object in the token's list (the list owns it).
  CFakeKeyObject* TokenKeyObject() {
    auto* p = new CFakeKeyObject;
    m_pToken->Objects().push_back(p);
    return p;
  }
  // A key of the token for the algorithm with the key value (exportable).
  IKey* SessionKey(uint32_t ulAlg, const Bytes& value) {
    IKey* pKey = nullptr;
    EXPECT_EQ(IKey::CreateIKey(m_pToken, ulAlg, 0, 0, 0, &pKey), QVR_OK);
    if (pKey != nullptr) {
      EXPECT_EQ(pKey->Import(0, value.data(), static_cast<uint32_t>(value.size()), 1), QVR_OK);
    }
    return pKey;
  }
  // The handles a search with the template finds, all at once.
  std::vector<uint32_t> Find(ISession& s, Tmpl* pTemplate = nullptr) {
    std::vector<uint32_t> out;
    EXPECT_EQ(s.FindObjectsInit(pTemplate != nullptr ? pTemplate->Data() : nullptr,
                                pTemplate != nullptr ? pTemplate->Count() : 0),
              CKR_OK);
    uint32_t h[64];
    uint32_t n = 0;
    EXPECT_EQ(s.FindObjects(h, 64, &n), CKR_OK);
    out.assign(h, h + n);
    EXPECT_EQ(s.FindObjectsFinal(), CKR_OK);
    return out;
  }

  objtest::CCardObjectParts m_sessionParts{m_parts};
};

}  // namespace sessiontest
