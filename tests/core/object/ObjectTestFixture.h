#pragma once
// A token on a virtual card for the object tests (the token fixture's card
// with one application, DF 4F02), with the card's files at hand: read,
// preset, and the whole image as text to show that nothing changed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TemplateBuilder.h"
#include "support/Child.h"
#include "support/HexBytes.h"
#include "support/TempSettings.h"
#include "core/object/Object.h"
#include "core/token/Pkcs11Values.h"
#include "../token/TokenTestFixture.h"

namespace objtest {

class ObjectTest : public tokentest::TokenTest {
 protected:
  // The content of an EF of the application; empty with *pbExists false when
  // there is none.
  Bytes File(uint16_t wFid, bool* pbExists = nullptr) {
    vtoken::CCardImage image = m_pCard->GetImage();
    const uint16_t path[] = {0x3F00, tokentest::kAppDF, wFid};
    vtoken::SFileNode* pFile = image.Find(path);
    if (pbExists != nullptr) *pbExists = pFile != nullptr;
    return pFile != nullptr ? Bytes(pFile->content.begin(), pFile->content.end()) : Bytes{};
  }
  bool Exists(uint16_t wFid) {
    bool bExists = false;
    File(wFid, &bExists);
    return bExists;
  }
  // Writes bytes at an offset of an existing EF of the application.
  void Poke(uint16_t wFid, size_t offset, const Bytes& bytes) {
    vtoken::CCardImage image = m_pCard->GetImage();
    const uint16_t path[] = {0x3F00, tokentest::kAppDF, wFid};
    vtoken::SFileNode* pFile = image.Find(path);
    ASSERT_NE(pFile, nullptr);
    ASSERT_LE(offset + bytes.size(), pFile->content.size());
    std::copy(bytes.begin(), bytes.end(), pFile->content.begin() + offset);
    m_pCard->SetImage(std::move(image));
    // A new image starts at the MF.
    ASSERT_EQ(m_pToken->SwitchToCurrentApp(1, 0, 0), QVR_OK);
  }
  // Makes (or replaces) an EF of the application with this content.
  void PutFile(uint16_t wFid, const Bytes& content) {
    vtoken::CCardImage image = m_pCard->GetImage();
    const uint16_t path[] = {0x3F00, tokentest::kAppDF};
    vtoken::SFileNode* pApp = image.Find(path);
    ASSERT_NE(pApp, nullptr);
    pApp->RemoveChild(wFid);
    auto ef = vtoken::SFileNode::MakeEF(wFid, vtoken::EF_BINARY, static_cast<uint32_t>(content.size()));
    ef->content = content;
    pApp->AddChild(std::move(ef));
    m_pCard->SetImage(std::move(image));
    ASSERT_EQ(m_pToken->SwitchToCurrentApp(1, 0, 0), QVR_OK);
  }
  std::string Image() { return m_pCard->GetImage().ToText(); }
  // How many commands with this header the card saw since the last
  // ClearTrace.
  size_t Count(const char* szPrefix) { return tokentest::CountCommands(*m_pCard, szPrefix); }
};

// The token fixture's fake parts, except that the object list is rebuilt
// from the card as the library's own parts do (and, when asked, sessions
// are the library's too).
class CCardObjectParts final : public ITokenParts {
 public:
  explicit CCardObjectParts(tokentest::CFakeTokenParts& base) : m_base(base) {}
  QVRESULT EnumContainer(IToken& t, char* p, uint32_t* n, uint32_t d) override { return m_base.EnumContainer(t, p, n, d); }
  QVRESULT CreateContainer(IToken& t, const char* s, uint32_t f, IContainer** pp) override {
    return m_base.CreateContainer(t, s, f, pp);
  }
  QVRESULT OpenContainer(IToken& t, const char* s, uint32_t f, IContainer** pp) override {
    return m_base.OpenContainer(t, s, f, pp);
  }
  QVRESULT DeleteContainer(IToken& t, const char* s) override { return m_base.DeleteContainer(t, s); }
  QVRESULT DeleteAllContainers(IToken& t) override { return m_base.DeleteAllContainers(t); }
  QVRESULT FindContainer(IToken& t, const char* s) override { return m_base.FindContainer(t, s); }
  QVRESULT CreateSession(IToken& t, ISession** pp) override {
    return bSessions ? ISession::CreateISession(&t, pp) : m_base.CreateSession(t, pp);
  }
  QVRESULT EnumTokenObject(CToken& t) override {
    ++nRebuilds;
    return t._EnumTokenObject();
  }
  QVRESULT UnRegisterAndClearCertCache(const char* s) override { return m_base.UnRegisterAndClearCertCache(s); }

  uint32_t nRebuilds = 0;
  // The library's own sessions rather than the fixture's fakes.
  bool bSessions = false;

 private:
  tokentest::CFakeTokenParts& m_base;
};

// Gives an object's reference back when it goes.
struct SObjectRelease {
  void operator()(IObject* p) const {
    if (p != nullptr) p->Release();
  }
};
using ObjectPtr = std::unique_ptr<IObject, SObjectRelease>;

// The attribute as the object gives it out (the bytes, or {0xEE} with the
// code when it fails).
inline Bytes Read(IObject& object, uint32_t type, uint32_t* pRv = nullptr) {
  CK_ATTRIBUTE probe{type, nullptr, 0};
  uint32_t rv = object.GetAttributeValue(&probe, 1);
  Bytes value;
  if (rv == CKR_OK && probe.ulValueLen != 0) {
    value.resize(probe.ulValueLen);
    probe.pValue = value.data();
    rv = object.GetAttributeValue(&probe, 1);
    value.resize(rv == CKR_OK ? probe.ulValueLen : 0);
  }
  if (pRv != nullptr) *pRv = rv;
  return rv == CKR_OK ? value : Bytes{0xEE};
}

// Every attribute a reader of the object may ask for, as one line of text:
// type=code:hex for each.
inline std::string Dump(IObject& object) {
  static const uint32_t kTypes[] = {
      CKA_CLASS,     CKA_TOKEN,        CKA_PRIVATE,      CKA_MODIFIABLE,  CKA_LABEL,        CKA_QVFID,
      CKA_VALUE,     CKA_APPLICATION,  CKA_OBJECT_ID,    CKA_CERTIFICATE_TYPE, CKA_ISSUER, CKA_SERIAL_NUMBER,
      CKA_SUBJECT,   CKA_ID,           CKA_TRUSTED,      CKA_KEY_TYPE,    CKA_QVALGID,      CKA_MODULUS,
      CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_ENCRYPT, CKA_DECRYPT,   CKA_SIGN,         CKA_VERIFY,
      CKA_WRAP,      CKA_UNWRAP,       CKA_DERIVE,       CKA_SENSITIVE,   CKA_EXTRACTABLE,
  };
  std::string line;
  for (uint32_t type : kTypes) {
    uint32_t rv = 0;
    const Bytes value = Read(object, type, &rv);
    char head[32];
    std::snprintf(head, sizeof(head), "%x=%x:", type, rv);
    line += head;
    line += qvtest::HexText(value.data(), value.size());
    line += ' ';
  }
  return line;
}

// The dumps of a list, sorted.
inline std::vector<std::string> DumpAll(const std::vector<IObject*>& objects) {
  std::vector<std::string> lines;
  for (IObject* p : objects) lines.push_back(Dump(*p));
  std::sort(lines.begin(), lines.end());
  return lines;
}

inline std::string ReadText(IObject& object, uint32_t type) {
  const Bytes b = Read(object, type);
  return std::string(b.begin(), b.end());
}

// The dumps (DumpAll) of the object list that another process rebuilds
// from a copy of the card (the child "RebuildFromImage" of the token's
// object-list tests, in the same test program).
inline std::vector<std::string> RebuiltInAnotherProcess(vtoken::CCard& card, const std::string& sn) {
  qvtest::TempDir dir;
  const std::string image = dir.Path() + "/card.img";
  const std::string dump = dir.Path() + "/dump.txt";
  EXPECT_EQ(card.SaveImage(image), QVR_OK);
  EXPECT_EQ(qvtest::RunChild("RebuildFromImage", {image, sn, dump}), 0);
  std::vector<std::string> lines;
  std::ifstream in(dump);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace objtest
