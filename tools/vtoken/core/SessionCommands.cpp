#include "vtoken/core/SessionCommands.h"

#include <algorithm>

#include "vtoken/core/CardCrypto.h"

namespace vtoken {

namespace {

// The session-key commands' card codes. They differ from the key-record
// codes that key files store (there 0x01 and 0x04 name other ciphers).
// SSF33, SM1 and the cipher of code 04 have no public description: the card
// stands other 128-bit ciphers in for them, a different one for each code,
// so that their results are only ever checked by round trips.
struct SSessionCode {
  uint8_t byCode;
  crypto::ECipher cipher;
};
constexpr SSessionCode kSessionKeyCodes[] = {
    {0x00, crypto::ECipher::DES},         {0x01, crypto::ECipher::TDES2},
    {0x02, crypto::ECipher::TDES3},       {0x03, crypto::ECipher::ARIA128},  // SSF33 stand-in
    {0x04, crypto::ECipher::AES128},       // stand-in for the cipher of id 268
    {0x05, crypto::ECipher::CAMELLIA128},  // SM1 stand-in
    {0x06, crypto::ECipher::SM4},
};

bool CipherOfCode(uint8_t code, crypto::ECipher& cipher) {
  for (const auto& c : kSessionKeyCodes) {
    if (c.byCode == code) {
      cipher = c.cipher;
      return true;
    }
  }
  return false;
}

constexpr uint8_t OFB_BLOCK = 16;

// The slot of a key id the card handed out, or null.
SSessionKeySlot* SlotOf(CCardOS& os, uint16_t id) {
  auto& slots = os.Crypto().slots;
  return id < slots.size() && slots[id].bInUse ? &slots[id] : nullptr;
}

// 80 A0 01 00 Lc code E, E = 3DES2-ECB(K, n || key || 80 00..) under the
// secure-messaging key: the key id of a free slot (2 bytes).
void ImportKey(CCardOS& os, const CApdu& apdu, SReply& reply) {
  ByteView d = apdu.Data();
  if (apdu.P2() != 0x00) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  if (d.size() < 1 + 8 || (d.size() - 1) % 8 != 0) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  crypto::ECipher cipher;
  if (!CipherOfCode(d[0], cipher)) {
    reply.wSW = SW_WRONG_DATA;
    return;
  }
  Bytes transport = os.SmKey();
  plat::CSecureBuffer block;
  Bytes plain;
  const bool bDeciphered = crypto::Des3Ecb(transport, d.subspan(1), plain, false);
  crypto::Wipe(transport);
  block.Assign(plain.data(), plain.size());
  crypto::Wipe(plain);
  const size_t keyLen = crypto::CipherKeyLen(cipher);
  const size_t padded = (keyLen + 2 + 7) / 8 * 8;
  bool bWellFormed =
      bDeciphered && block.size() == padded && block[0] == keyLen && block[1 + keyLen] == 0x80;
  for (size_t i = 2 + keyLen; bWellFormed && i < block.size(); ++i) bWellFormed = block[i] == 0;
  if (!bWellFormed) {
    reply.wSW = SW_WRONG_DATA;
    return;
  }
  auto& slots = os.Crypto().slots;
  auto free =
      std::find_if(slots.begin(), slots.end(), [](const SSessionKeySlot& s) { return !s.bInUse; });
  if (free == slots.end()) {
    reply.wSW = SW_NOT_ENOUGH_SPACE;
    return;
  }
  *free = SSessionKeySlot();
  free->bInUse = true;
  free->byCode = d[0];
  free->cipher = cipher;
  free->key.Assign(block.data() + 1, keyLen);
  AppendBE16(reply.data, static_cast<uint16_t>(free - slots.begin()));
}

// 80 A0 80 00 02 id: the slot is free again, and a context on it ends.
void DestroyKey(CCardOS& os, const CApdu& apdu, SReply& reply) {
  ByteView d = apdu.Data();
  if (apdu.P2() != 0x00) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  if (d.size() != 2) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  const uint16_t id = GetBE16(d.data());
  SSessionKeySlot* slot = SlotOf(os, id);
  if (slot == nullptr) {
    reply.wSW = SW_REFERENCE_NOT_FOUND;
    return;
  }
  *slot = SSessionKeySlot();
  SSymContext& sym = os.Crypto().sym;
  if (sym.bActive && sym.wKeyId == id) sym = SSymContext();
}

void SessionKey(CCardOS& os, const CApdu& apdu, SReply& reply) {
  switch (apdu.P1()) {
    case 0x01:
      ImportKey(os, apdu, reply);
      return;
    case 0x80:
      DestroyKey(os, apdu, reply);
      return;
    default:
      reply.wSW = SW_WRONG_P1P2;
  }
}

// 80 A2 80 00 Lc id dir mode [IV] 00: dir 00 encrypt, 01 decrypt; mode 00
// ECB, 01 CBC with an IV of the cipher's block.
void SymInit(CCardOS& os, const CApdu& apdu, SReply& reply) {
  ByteView d = apdu.Data();
  if (apdu.P2() != 0x00) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  if (d.size() < 5) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  const uint16_t id = GetBE16(d.data());
  const SSessionKeySlot* slot = SlotOf(os, id);
  if (slot == nullptr) {
    reply.wSW = SW_REFERENCE_NOT_FOUND;
    return;
  }
  const uint8_t dir = d[2];
  const uint8_t mode = d[3];
  if (dir > 0x01 || mode > 0x01 || d.back() != 0x00) {
    reply.wSW = SW_WRONG_DATA;
    return;
  }
  const size_t ivLen = mode == 0x01 ? crypto::CipherBlockLen(slot->cipher) : 0;
  if (d.size() != 5 + ivLen) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  SSymContext& sym = os.Crypto().sym;
  sym.bActive = true;
  sym.wKeyId = id;
  sym.bDecrypt = dir == 0x01;
  sym.bCbc = mode == 0x01;
  sym.chain.assign(d.begin() + 4, d.begin() + 4 + static_cast<ptrdiff_t>(ivLen));
}

// The data of the running context, a whole number of blocks; the CBC
// chaining value carries over to the next command.
void SymData(CCardOS& os, ByteView d, SReply& reply) {
  SSymContext& sym = os.Crypto().sym;
  const SSessionKeySlot* slot = sym.bActive ? SlotOf(os, sym.wKeyId) : nullptr;
  if (slot == nullptr) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  const size_t block = crypto::CipherBlockLen(slot->cipher);
  if (d.empty() || d.size() % block != 0) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  const bool bOk =
      sym.bCbc ? crypto::CipherCbc(slot->cipher, slot->key.span(), sym.chain, d, reply.data,
                                   !sym.bDecrypt)
               : crypto::CipherEcb(slot->cipher, slot->key.span(), d, reply.data, !sym.bDecrypt);
  if (!bOk) {
    reply.data.clear();
    reply.wSW = SW_UNKNOWN_FAULT;
    return;
  }
  if (sym.bCbc) {
    const ByteView last = (sym.bDecrypt ? d : ByteView(reply.data)).last(block);
    sym.chain.assign(last.begin(), last.end());
  }
}

// 80 A2: 80 00 init; 81 id data (the key id's low byte in P2, a knob turns
// this form off with 6A86); 01 00 data.
void Sym(CCardOS& os, const CApdu& apdu, SReply& reply) {
  switch (apdu.P1()) {
    case 0x80:
      SymInit(os, apdu, reply);
      return;
    case 0x81: {
      if (!os.Knobs().bCryptDataWithKeyId) {
        reply.wSW = SW_WRONG_P1P2;
        return;
      }
      const SSymContext& sym = os.Crypto().sym;
      if (sym.bActive && static_cast<uint8_t>(sym.wKeyId) != apdu.P2()) {
        reply.wSW = SW_REFERENCE_NOT_FOUND;
        return;
      }
      SymData(os, apdu.Data(), reply);
      return;
    }
    case 0x01:
      if (apdu.P2() != 0x00) {
        reply.wSW = SW_WRONG_P1P2;
        return;
      }
      SymData(os, apdu.Data(), reply);
      return;
    default:
      reply.wSW = SW_WRONG_P1P2;
  }
}

// 80 BC 20|21 00|01 id [IV] data: OFB with a key of a 16-byte block. P2 00
// starts from the IV, 01 goes on from the register the last command left,
// so a stream split over commands equals one run over all of it.
void Ofb(CCardOS& os, const CApdu& apdu, SReply& reply) {
  ByteView d = apdu.Data();
  if ((apdu.P1() != 0x20 && apdu.P1() != 0x21) || apdu.P2() > 0x01) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  const bool bWithIv = apdu.P2() == 0x00;
  const size_t head = 2 + (bWithIv ? OFB_BLOCK : 0);
  if (d.size() <= head || (d.size() - head) % OFB_BLOCK != 0) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  SSessionKeySlot* slot = SlotOf(os, GetBE16(d.data()));
  if (slot == nullptr) {
    reply.wSW = SW_REFERENCE_NOT_FOUND;
    return;
  }
  if (crypto::CipherBlockLen(slot->cipher) != OFB_BLOCK) {
    reply.wSW = SW_WRONG_DATA;
    return;
  }
  if (bWithIv) {
    slot->ofb.assign(d.begin() + 2, d.begin() + 2 + OFB_BLOCK);
  } else if (slot->ofb.size() != OFB_BLOCK) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  ByteView data = d.subspan(head);
  Bytes reg = slot->ofb;
  reply.data.assign(data.begin(), data.end());
  for (size_t at = 0; at < data.size(); at += OFB_BLOCK) {
    Bytes next;
    if (!crypto::CipherEcb(slot->cipher, slot->key.span(), reg, next, true)) {
      reply.data.clear();
      reply.wSW = SW_UNKNOWN_FAULT;
      return;
    }
    reg = std::move(next);
    for (size_t i = 0; i < OFB_BLOCK; ++i) reply.data[at + i] ^= reg[i];
  }
  slot->ofb = std::move(reg);
}

// 80 C0 P1 P2: P1 00 SHA-1, 10 SHA-256, 40 SM3; P2 00 init, 01 part,
// 02 last part, answering the digest.
void Digest(CCardOS& os, const CApdu& apdu, SReply& reply) {
  EDigest alg;
  switch (apdu.P1()) {
    case 0x00:
      alg = EDigest::SHA1;
      break;
    case 0x10:
      alg = EDigest::SHA256;
      break;
    case 0x40:
      alg = EDigest::SM3;
      break;
    default:
      reply.wSW = SW_WRONG_P1P2;
      return;
  }
  CCardDigest& digest = os.Crypto().digest;
  if (apdu.P2() > 0x02) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  if (apdu.P2() == 0x00) {
    if (apdu.HasData()) {
      reply.wSW = SW_WRONG_LENGTH;
    } else if (!digest.Init(alg)) {
      reply.wSW = SW_UNKNOWN_FAULT;
    }
    return;
  }
  if (!digest.Active() || digest.Algorithm() != alg) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  const bool bOk =
      apdu.P2() == 0x01 ? digest.Update(apdu.Data()) : digest.Final(apdu.Data(), reply.data);
  if (!bOk) reply.wSW = SW_UNKNOWN_FAULT;
}

// 80 D4 3C 00 Lc E: a key enciphered under the transport key K(80). The card
// has no semantics for it: it checks the length (1 to 16) and answers 9000.
void WriteKeyEncrypted(const CApdu& apdu, SReply& reply) {
  if (apdu.P2() != 0x00) {
    reply.wSW = SW_WRONG_P1P2;
  } else if (apdu.Data().empty() || apdu.Data().size() > 16) {
    reply.wSW = SW_WRONG_LENGTH;
  }
}

}  // namespace

bool SessionKeyLength(uint8_t code, size_t& keyLen) {
  crypto::ECipher cipher;
  if (!CipherOfCode(code, cipher)) return false;
  keyLen = crypto::CipherKeyLen(cipher);
  return true;
}

bool HandleSessionCommand(CCardOS& os, const CApdu& apdu, SReply& reply) {
  if (apdu.Cla() != 0x80) return false;
  switch (apdu.Ins()) {
    case 0xA0:
      SessionKey(os, apdu, reply);
      return true;
    case 0xA2:
      Sym(os, apdu, reply);
      return true;
    case 0xBC:
      Ofb(os, apdu, reply);
      return true;
    case 0xC0:
      Digest(os, apdu, reply);
      return true;
    case 0xD4:
      if (apdu.P1() != 0x3C) return false;
      WriteKeyEncrypted(apdu, reply);
      return true;
    default:
      return false;
  }
}

}  // namespace vtoken
