#pragma once
// A token on a virtual card for the object tests (the token fixture's card
// with one application, DF 4F02), with the card's files at hand: read,
// preset, and the whole image as text to show that nothing changed.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "TemplateBuilder.h"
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
  std::string Image() { return m_pCard->GetImage().ToText(); }
  // How many commands with this header the card saw since the last
  // ClearTrace.
  size_t Count(const char* szPrefix) { return tokentest::CountCommands(*m_pCard, szPrefix); }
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

inline std::string ReadText(IObject& object, uint32_t type) {
  const Bytes b = Read(object, type);
  return std::string(b.begin(), b.end());
}

}  // namespace objtest
