#pragma once
// Helpers for driving the virtual token with raw APDUs: the cryptograms and
// MACs computed with OpenSSL (support/CardOracle.h), the commands built byte
// for byte as the library's device layer builds them for either card
// generation.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/CardOracle.h"
#include "vtoken/core/Card.h"

namespace vtkit {

using vtoken::Bytes;
using vtoken::EGeneration;

using qvtest::Apdu;
using qvtest::Be16;
using qvtest::Cat;
using qvtest::Cipher;
using qvtest::Des3;
using qvtest::Mac4;
using qvtest::PinKey;
using qvtest::Sha1;
using qvtest::Sm4;

inline uint16_t Sw(const Bytes& reply) {
  return reply.size() < 2 ? 0
                          : static_cast<uint16_t>((reply[reply.size() - 2] << 8) | reply.back());
}

inline Bytes Data(const Bytes& reply) {
  return reply.size() < 2 ? Bytes() : Bytes(reply.begin(), reply.end() - 2);
}

// A card with its last reply at hand.
struct SCardDriver {
  explicit SCardDriver(vtoken::CCard& c) : card(c) {}

  vtoken::CCard& card;
  Bytes last;

  uint16_t Send(const Bytes& cmd, uint32_t client = 0) {
    return card.Transmit(vtoken::ByteView(cmd), last, client);
  }
  Bytes Out() const { return Data(last); }

  Bytes Challenge() {
    EXPECT_EQ(Send({0x00, 0x84, 0x00, 0x00, 0x08}), 0x9000);
    return Out();
  }
  uint16_t Select(uint16_t fid) { return Send(Apdu(0x00, 0xA4, 0x00, 0x00, Be16(fid))); }

  // 80 E0 templates of the two builder generations.
  uint16_t CreateDF(EGeneration g, uint16_t fid, uint16_t size) {
    Bytes d = g == EGeneration::V1 ? Cat({Be16(fid), Be16(size), {0xF0, 0xF0, 0x00, 0x01, 0xFF}})
                                   : Cat({Be16(fid), {0x00, 0x00, 0xF0, 0xF0, 0x00, 0x81, 0x00}});
    d.insert(d.end(), {'Z', 'Q', 'K', 'E', 'Y'});
    return Send(Apdu(0x80, 0xE0, 0x01, 0x00, d));
  }
  uint16_t CreateEF(EGeneration g, uint8_t type, uint16_t fid, uint16_t size,
                    std::array<uint8_t, 4> a, bool bKeyBytes = false, uint8_t k1 = 0xF2,
                    uint8_t k2 = 0xF2) {
    Bytes d = Cat({{type},
                   Be16(fid),
                   Be16(size),
                   Bytes(a.begin(), a.end()),
                   g == EGeneration::V1 ? Bytes{0xFF, 0x00} : Bytes{0x00, 0x00}});
    if (bKeyBytes) d.insert(d.end(), {k1, 0x00, k2});
    return Send(Apdu(0x80, 0xE0, 0x02, 0x00, d));
  }
  uint16_t WriteKey(uint8_t id, uint8_t type, uint8_t access, uint8_t usage, uint8_t retry,
                    uint8_t attr, const Bytes& key) {
    return Send(Apdu(0x80, 0xD4, 0x01, id, Cat({{type, access, usage, retry, attr}, key})));
  }

  // The commands of the library's CreateApp: DF, select, key file, the seven
  // records, 0xEF60, 0xEF02 and the file directory 0x5E00 (created only; the
  // card zero-fills new files), then 80 C2. Returns the first failure.
  uint16_t CreateApp(EGeneration g, uint16_t df, const std::string& admin, unsigned a,
                     const std::string& user, unsigned u, const Bytes& k64, const Bytes& k112) {
    uint16_t sw = CreateDF(g, df, 0x3000);
    if (sw == 0x9000) sw = Select(df);
    if (sw == 0x9000) sw = CreateEF(g, 0x1E, 0x0000, 0x300, {0xF0, 0xF0, 0x00, 0x00});
    const uint8_t aa = static_cast<uint8_t>(a << 4 | a), uu = static_cast<uint8_t>(u << 4 | u);
    const Bytes ha = PinKey(admin), hu = PinKey(user);
    if (sw == 0x9000) sw = WriteKey(0, 0x39, 0xF0, 0x22, 0xFF, 0x12, k64);
    if (sw == 0x9000) sw = WriteKey(1, 0x3A, 0xF0, 0x55, aa, 0x15, ha);
    if (sw == 0x9000) sw = WriteKey(1, 0x3B, 0xF0, 0x55, 0x00, 0x05, ha);
    if (sw == 0x9000) sw = WriteKey(0, 0x3A, 0xF0, 0x54, uu, 0x14, hu);
    if (sw == 0x9000) sw = WriteKey(0, 0x3B, 0xF0, 0x54, 0xFF, 0x10, hu);
    if (sw == 0x9000) sw = WriteKey(0, 0x36, 0xF0, 0x22, 0xFF, 0x10, k112);
    if (sw == 0x9000) sw = WriteKey(0, 0x38, 0x33, 0x33, 0xFF, 0x10, ha);
    if (sw == 0x9000) sw = CreateEF(g, 0x00, 0xEF60, 32, {0xF0, 0xF0, 0x03, 0x00});
    if (sw == 0x9000) sw = CreateEF(g, 0x00, 0xEF02, 2650, {0xF0, 0xF0, 0x04, 0x00});
    if (sw == 0x9000) sw = CreateEF(g, 0x00, 0x5E00, 880, {0xF0, 0xF0, 0x05, 0x00});
    Send({0x80, 0xC2, 0x00, 0x00, 0x00});
    return sw;
  }

  // 04 20 00 P2 0C E MAC (P2 0 user, 1 admin).
  uint16_t Verify(const std::string& pin, uint8_t p2) {
    const Bytes k = PinKey(pin), r = Challenge();
    const Bytes e = Des3(k, r);
    const Bytes mac = Mac4(k, r, Cat({{0x04, 0x20, 0x00, p2, 0x08}, e}));
    return Send(Apdu(0x04, 0x20, 0x00, p2, Cat({e, mac})));
  }
  // 84 5E 01 P2 1C D MAC, D = E(Ko, R) || E(Ko, SHA1(new)[0..16)).
  uint16_t Change(const std::string& oldPin, const std::string& newPin, uint8_t p2) {
    const Bytes k = PinKey(oldPin), r = Challenge();
    const Bytes d = Cat({Des3(k, r), Des3(k, PinKey(newPin))});
    const Bytes mac = Mac4(k, r, Cat({{0x84, 0x5E, 0x01, p2, 0x18}, d}));
    return Send(Apdu(0x84, 0x5E, 0x01, p2, Cat({d, mac})));
  }
  // 84 24 00 01 3C D MAC, D = E(Ka, 11 00 SHA1(U) 00x28 80 00x5).
  uint16_t Unblock(const std::string& admin, const std::string& newUser) {
    const Bytes ka = PinKey(admin);
    Bytes b = Cat({{0x11, 0x00}, Sha1(newUser), Bytes(28, 0), {0x80}, Bytes(5, 0)});
    const Bytes r = Challenge();
    const Bytes d = Des3(ka, b);
    const Bytes mac = Mac4(ka, r, Cat({{0x84, 0x24, 0x00, 0x01, 0x38}, d}));
    return Send(Apdu(0x84, 0x24, 0x00, 0x01, Cat({d, mac})));
  }
  Bytes PinInfo(uint8_t p2) {
    EXPECT_EQ(Send({0x00, 0x20, 0x00, p2, 0x00}), 0x9000);
    return Out();
  }
  // The library's secure write: len || data || 80 00.. (no 80 when len + 1 is
  // a multiple of 8), 3DES2-ECB, MAC over the header and E.
  uint16_t SecureWrite(const Bytes& key, uint16_t offset, const Bytes& data) {
    Bytes b = Cat({{static_cast<uint8_t>(data.size())}, data});
    if (b.size() % 8 != 0) {
      b.push_back(0x80);
      while (b.size() % 8 != 0) b.push_back(0);
    }
    const Bytes r = Challenge();
    const Bytes e = Des3(key, b);
    const uint8_t p1 = static_cast<uint8_t>(offset >> 8), p2 = static_cast<uint8_t>(offset);
    const Bytes mac = Mac4(key, r, Cat({{0x04, 0xD6, p1, p2, static_cast<uint8_t>(e.size())}, e}));
    return Send(Apdu(0x04, 0xD6, p1, p2, Cat({e, mac})));
  }
};

}  // namespace vtkit
