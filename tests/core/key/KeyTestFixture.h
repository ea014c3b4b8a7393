#pragma once
// A token of the token manager on a virtual token with one application, for
// the key classes: keys made through IKey::CreateIKey on that token, and
// the commands the card saw.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/key/Key.h"
#include "core/token/TokenTestFixture.h"
#include "device/Device.h"

namespace keytest {

using tokentest::Bytes;

class KeyTest : public tokentest::TokenTest {
 protected:
  KeyPtr Make(uint32_t ulAlgID, uint16_t wIndex = QV_KEY_NO_CONTAINER, uint16_t wPair = QV_KEY_NO_CONTAINER,
              uint32_t dwSpec = QV_KEYSPEC_SESSION) {
    IKey* pKey = nullptr;
    EXPECT_EQ(IKey::CreateIKey(m_pToken, ulAlgID, wIndex, wPair, dwSpec, &pKey), QVR_OK);
    return KeyPtr(pKey);
  }
  size_t Count(const char* szPrefix) const { return tokentest::CountCommands(*m_pCard, szPrefix); }
  // The content of a file of the application.
  Bytes File(uint16_t wFileID) const {
    const vtoken::CCardImage image = m_pCard->GetImage();
    const vtoken::SFileNode* pNode = image.Find(std::vector<uint16_t>{0x3F00, tokentest::kAppDF, wFileID});
    return pNode != nullptr ? pNode->content : Bytes();
  }
  bool HasFile(uint16_t wFileID) const {
    const vtoken::CCardImage image = m_pCard->GetImage();
    return image.Find(std::vector<uint16_t>{0x3F00, tokentest::kAppDF, wFileID}) != nullptr;
  }

};

}  // namespace keytest

namespace keytest {

// The same with the user logged in and the key files of container 0 on the
// card, for the key-pair classes.
class KeyPairTest : public KeyTest {
 protected:
  void SetUp() override {
    KeyTest::SetUp();
    ASSERT_EQ(m_pToken->SwitchToCurrentApp(0, 0, 0), QVR_OK);
    ASSERT_EQ(m_pToken->GetDevice()->VerifyPIN(tokentest::kUserPIN, 1), QVR_OK);
    ASSERT_EQ(m_pToken->GetDevice()->CreateContainerKeyFiles(0, 1, 1, 0), QVR_OK);
    m_pCard->ClearTrace();
  }
};

}  // namespace keytest
