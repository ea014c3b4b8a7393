#pragma once
// The key tests' card: an application whose key records hold the library's
// own seed keys (so that the library's transport keys and the card's agree),
// container 0's four key files, the user logged in, and a device opened on
// it. The card is set up through its own commands; OpenSSL is the oracle.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DeviceTestKit.h"
#include "crypto/SeedKey.h"
#include "device/Device.h"
#include "vtoken/CardKeyKit.h"

namespace devtest {

using vtkit::Apdu;
using vtkit::Be16;
using vtkit::Cat;
using vtkit::Slice;
using vtoken::EGeneration;

inline Bytes LibrarySeedKey(uint32_t ulSelector) {
  Bytes key(16);
  EXPECT_EQ(DeriveBuiltinSeedKey(ulSelector, key.data(), 16), QVR_OK);
  return key;
}

// A card of either generation made ready for the key commands.
class CKeyCard {
 public:
  explicit CKeyCard(vtoken::CCard& card) : m_card(card), m_driver(card) {}

  void Prepare(EGeneration g = EGeneration::V2) {
    m_k112 = LibrarySeedKey(kSeedKeySelectorTransport);
    ASSERT_EQ(m_driver.CreateApp(g, vtkit::kKeyApp, vtkit::kKeyAdmin, 10, vtkit::kKeyUser, 3,
                                 LibrarySeedKey(kSeedKeySelectorRecord), m_k112),
              0x9000);
    for (uint16_t k = 0; k < 2; ++k) {
      const uint8_t s = static_cast<uint8_t>(0x1F + k);
      ASSERT_EQ(m_driver.CreateEF(g, 0x00, vtkit::kPubExch + k, 1024, {0xF0, 0xF0, s, 0x00}),
                0x9000);
      ASSERT_EQ(m_driver.CreateEF(g, 0x04, vtkit::kPriExch + k, 1024, {0xEF, 0xF2, s, 0xF0}, true),
                0x9000);
    }
    ASSERT_EQ(m_driver.Verify(vtkit::kKeyUser, 0), 0x9000);
  }

  // A public-key file written in clear, a private-key file with the secure
  // write under the application's transport key, as the library writes them.
  void WritePublic(uint16_t fid, const Bytes& form) {
    ASSERT_EQ(m_driver.Select(fid), 0x9000);
    for (size_t at = 0; at < form.size(); at += 240) {
      const size_t n = std::min<size_t>(240, form.size() - at);
      const Bytes off = Be16(static_cast<uint16_t>(at));
      ASSERT_EQ(m_driver.Send(Apdu(0x00, 0xD6, off[0], off[1], Slice(form, at, n))), 0x9000);
    }
  }
  void WritePrivate(uint16_t fid, const Bytes& form) {
    ASSERT_EQ(m_driver.Select(fid), 0x9000);
    for (size_t at = 0; at < form.size(); at += 200) {
      const size_t n = std::min<size_t>(200, form.size() - at);
      ASSERT_EQ(m_driver.SecureWrite(m_k112, static_cast<uint16_t>(at), Slice(form, at, n)),
                0x9000);
    }
  }
  // An RSA or SM2 pair of OpenSSL's into a container's files.
  void WriteRsaPair(uint16_t wPriFid, const vtkit::SRsaParts& key) {
    WritePublic(wPriFid + 0x20, vtkit::RsaPublicForm(key));
    WritePrivate(wPriFid, vtkit::RsaCrtForm(key));
  }
  void WriteSm2Pair(uint16_t wPriFid, const vtkit::SSm2Key& key) {
    WritePublic(wPriFid + 0x20, vtkit::Sm2PublicForm(key.xy));
    WritePrivate(wPriFid, vtkit::Sm2PrivateForm(key.d));
  }

  Bytes File(uint16_t fid) const {
    const auto image = m_card.GetImage();
    const vtoken::SFileNode* node = image.Find(std::vector<uint16_t>{0x3F00, vtkit::kKeyApp, fid});
    return node != nullptr ? node->content : Bytes();
  }

 private:
  vtoken::CCard& m_card;
  vtkit::SCardDriver m_driver;
  Bytes m_k112;
};

// The fixture: the prepared card, a device on it and the trace cleared.
class DeviceKeyTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(m_keys.Prepare());
    m_dev = Open();
    ASSERT_NE(m_dev, nullptr);
    m_card.ClearTrace();
  }
  void TearDown() override { m_dev.reset(); }

  void SetKnob(bool vtoken::SCardKnobs::*pKnob, bool bOn) {
    vtoken::SCardKnobs knobs = m_card.GetKnobs();
    knobs.*pKnob = bOn;
    m_card.SetKnobs(knobs);
  }

  CKeyCard m_keys{m_card};
  CDevVirtualPtr m_dev;
};

}  // namespace devtest
