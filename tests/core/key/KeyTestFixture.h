#pragma once
// A token of the token manager on a virtual token with one application, for
// the key classes: keys made through IKey::CreateIKey on that token, and
// the commands the card saw.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/key/Key.h"
#include "core/token/TokenTestFixture.h"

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
};

}  // namespace keytest
