#include "vtoken/core/EccCommands.h"

#include <algorithm>

#include "vtoken/core/CardCrypto.h"
#include "vtoken/core/CardSm2.h"
#include "vtoken/core/KeyLookup.h"
#include "vtoken/core/SessionCommands.h"

namespace vtoken {

namespace {

constexpr uint16_t CHAIN_ENCRYPT = 0xEA00;
constexpr uint16_t CHAIN_DECRYPT = 0xE800;
constexpr size_t MAX_SM2_MESSAGE = 256;
constexpr size_t TAGGED_POINT_LEN = 68;   // 78 20 X 79 20 Y
constexpr size_t TAGGED_SCALAR_LEN = 34;  // 64 20 d
// 80 E8 00 00 fid || C1 || C3: the staged decryption's first command.
constexpr size_t DECRYPT_STAGE_LEN = 2 + crypto::SM2_POINT_LEN + crypto::SM2_HASH_LEN;

bool IsTaggedPoint(ByteView d) {
  return d.size() >= TAGGED_POINT_LEN && d[0] == TAG_SM2_X && d[1] == 0x20 && d[34] == TAG_SM2_Y &&
         d[35] == 0x20;
}

bool LoadOwnSm2(CCardOS& os, uint16_t fid, bool bPrivate, SCardKey& key) {
  const bool bFound = bPrivate ? LoadPrivateKey(os, fid, key) : LoadPublicKey(os, fid, key);
  if (bFound && key.IsSm2()) return true;
  key.Clear();
  return false;
}

// 00 CB 01 00 22 fid e: r || s with the SM2 private key of a key file.
void SignWithFile(CCardOS& os, const CApdu& apdu, SReply& reply) {
  ByteView d = apdu.Data();
  if (!os.Knobs().bEccSignOneCommand) {
    reply.wSW = SW_INS_NOT_SUPPORTED;
    return;
  }
  if (apdu.P1() != 0x01 || apdu.P2() != 0x00) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  if (d.size() != 2 + crypto::SM2_HASH_LEN) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (!PinVerified(os)) {
    reply.wSW = SW_SECURITY_NOT_SATISFIED;
    return;
  }
  SCardKey key;
  if (!LoadOwnSm2(os, GetBE16(d.data()), true, key)) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  if (!crypto::Sm2Sign(key.d.span(), d.subspan(2), reply.data)) reply.wSW = SW_UNKNOWN_FAULT;
}

// 80 E6 80 00 A4 78 20 X 79 20 Y e r s: 9000 for a good signature, 6A80
// otherwise.
void Verify(const CApdu& apdu, SReply& reply) {
  ByteView d = apdu.Data();
  if (apdu.P1() != 0x80 || apdu.P2() != 0x00) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  if (d.size() != TAGGED_POINT_LEN + crypto::SM2_HASH_LEN + 64) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  SCardKey key;
  bool bValid = false;
  if (!ParsePublicKey(d.first(TAGGED_POINT_LEN), true, key) || !key.IsSm2() ||
      !crypto::Sm2Verify(key.point, d.subspan(TAGGED_POINT_LEN, crypto::SM2_HASH_LEN),
                         d.subspan(TAGGED_POINT_LEN + crypto::SM2_HASH_LEN), bValid) ||
      !bValid) {
    reply.wSW = SW_WRONG_DATA;
  }
}

void EncryptTo(const SCardKey& key, ByteView m, SReply& reply) {
  if (!key.IsSm2()) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
  } else if (m.empty() || m.size() > MAX_SM2_MESSAGE) {
    reply.wSW = SW_WRONG_LENGTH;
  } else if (!crypto::Sm2Encrypt(key.point, m, reply.data)) {
    reply.wSW = SW_UNKNOWN_FAULT;
  }
}

// 80 EA 00 00 44 78 20 X 79 20 Y sets an external key (no reply data) and
// 80 EA 00 00 fid || M takes the key of a public-key file and answers at
// once; 80 EA 00 01 and 00 02 add plaintext, and the last piece answers
// C1 || C2 || C3 of everything since 00 00.
void Encrypt(CCardOS& os, const CApdu& apdu, SReply& reply) {
  SCryptoSession& cs = os.Crypto();
  ByteView d = apdu.Data();
  if (apdu.P1() != 0x00) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  if (apdu.P2() == 0x00) {
    cs.chain.Close();
    cs.eccEncryptKey.Clear();
    if (d.size() == TAGGED_POINT_LEN && IsTaggedPoint(d)) {
      if (!ParsePublicKey(d, true, cs.eccEncryptKey) || !cs.eccEncryptKey.IsSm2()) {
        cs.eccEncryptKey.Clear();
        reply.wSW = SW_WRONG_DATA;
        return;
      }
      cs.chain.Start(CHAIN_ENCRYPT, {});
      return;
    }
    if (d.size() < 3 || d.size() > 2 + MAX_SM2_MESSAGE) {
      reply.wSW = SW_WRONG_LENGTH;
      return;
    }
    if (!LoadOwnSm2(os, GetBE16(d.data()), false, cs.eccEncryptKey)) {
      reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
      return;
    }
    cs.chain.Start(CHAIN_ENCRYPT, d.subspan(2));
    EncryptTo(cs.eccEncryptKey, d.subspan(2), reply);
    return;
  }
  bool bLast = false;
  reply.wSW = cs.chain.Take(apdu, CHAIN_ENCRYPT, bLast);
  if (reply.wSW != SW_OK || !bLast) return;
  plat::CSecureBuffer m = std::move(cs.chain.data);
  cs.chain.Close();
  EncryptTo(cs.eccEncryptKey, m.span(), reply);
}

// The plaintext of a staged decryption (C2 given), or 6A80.
void DecryptStaged(CCardOS& os, ByteView c2, SReply& reply) {
  SEccDecryptStage& stage = os.Crypto().eccDecrypt;
  if (!stage.bActive) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  if (stage.key.bFromFile && !PinVerified(os)) {
    reply.wSW = SW_SECURITY_NOT_SATISFIED;
  } else if (c2.empty() || c2.size() > MAX_SM2_MESSAGE) {
    reply.wSW = SW_WRONG_LENGTH;
  } else {
    plat::CSecureBuffer m;
    if (crypto::Sm2Decrypt(stage.key.key.d.span(), stage.c1, stage.c3, c2, m)) {
      reply.data.assign(m.data(), m.data() + m.size());
    } else {
      reply.wSW = SW_WRONG_DATA;
    }
  }
  stage.Clear();
}

// 80 E8 00 00 fid || key || code: the key-file form of the session-key
// import. The card has no semantics for it: it checks that the key length
// fits the code and answers the fixed key id FF FF, loading nothing.
void ImportWithKeyFile(ByteView d, SReply& reply) {
  size_t keyLen = 0;
  if (!SessionKeyLength(d.back(), keyLen) || d.size() != keyLen + 3) {
    reply.wSW = SW_WRONG_DATA;
    return;
  }
  reply.data = {0xFF, 0xFF};
}

// 80 E8 00 00 62 fid C1 C3 stages a decryption with a key file and
// 80 E8 81 00 82 64 20 d C1 C3 one with an external key; C2 follows in
// 80 E8 00 01 and 00 02 pieces, the last answering the plaintext. A longer
// 80 E8 00 00 fid || C1 || C3 || C2 decrypts at once; Lc = key length + 3
// is the key-file session-key import.
void Decrypt(CCardOS& os, const CApdu& apdu, SReply& reply) {
  SCryptoSession& cs = os.Crypto();
  SEccDecryptStage& stage = cs.eccDecrypt;
  ByteView d = apdu.Data();
  if (apdu.P1() == 0x81) {
    if (apdu.P2() != 0x00) {
      reply.wSW = SW_WRONG_P1P2;
      return;
    }
    if (d.size() != TAGGED_SCALAR_LEN + crypto::SM2_POINT_LEN + crypto::SM2_HASH_LEN) {
      reply.wSW = SW_WRONG_LENGTH;
      return;
    }
    cs.chain.Close();
    stage.Clear();
    if (!ParsePrivateKey(d.first(TAGGED_SCALAR_LEN), {}, true, stage.key.key) ||
        !stage.key.key.IsSm2()) {
      stage.Clear();
      reply.wSW = SW_WRONG_DATA;
      return;
    }
    ByteView c1c3 = d.subspan(TAGGED_SCALAR_LEN);
    stage.c1.assign(c1c3.begin(), c1c3.begin() + crypto::SM2_POINT_LEN);
    stage.c3.assign(c1c3.begin() + crypto::SM2_POINT_LEN, c1c3.end());
    stage.bActive = true;
    cs.chain.Start(CHAIN_DECRYPT, {});
    return;
  }
  if (apdu.P1() != 0x00) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  if (apdu.P2() != 0x00) {
    bool bLast = false;
    reply.wSW = cs.chain.Take(apdu, CHAIN_DECRYPT, bLast);
    if (reply.wSW != SW_OK || !bLast) return;
    plat::CSecureBuffer c2 = std::move(cs.chain.data);
    cs.chain.Close();
    DecryptStaged(os, c2.span(), reply);
    return;
  }
  if (d.size() == 11 || d.size() == 19 || d.size() == 27) {
    ImportWithKeyFile(d, reply);
    return;
  }
  if (d.size() < DECRYPT_STAGE_LEN || d.size() > DECRYPT_STAGE_LEN + MAX_SM2_MESSAGE) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  cs.chain.Close();
  stage.Clear();
  if (!PinVerified(os)) {
    reply.wSW = SW_SECURITY_NOT_SATISFIED;
    return;
  }
  if (!LoadOwnSm2(os, GetBE16(d.data()), true, stage.key.key)) {
    stage.Clear();
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  stage.key.bFromFile = true;
  stage.c1.assign(d.begin() + 2, d.begin() + 2 + crypto::SM2_POINT_LEN);
  stage.c3.assign(d.begin() + 2 + crypto::SM2_POINT_LEN, d.begin() + DECRYPT_STAGE_LEN);
  stage.bActive = true;
  if (d.size() == DECRYPT_STAGE_LEN) {
    cs.chain.Start(CHAIN_DECRYPT, {});
    return;
  }
  DecryptStaged(os, d.subspan(DECRYPT_STAGE_LEN), reply);
}

// The common tail of 00 C8 and 00 C9: pubFid priFid klen lenIDinit IDinit
// lenIDresp IDresp, exactly.
struct SAgreementTail {
  uint16_t wPubFid = 0;
  uint16_t wPriFid = 0;
  uint8_t byKeyLen = 0;
  ByteView idInit;
  ByteView idResp;
};

bool ParseTail(ByteView t, SAgreementTail& out) {
  if (t.size() < 6) return false;
  out.wPubFid = GetBE16(t.data());
  out.wPriFid = GetBE16(t.data() + 2);
  out.byKeyLen = t[4];
  const size_t lenInit = t[5];
  if (t.size() < 6 + lenInit + 1) return false;
  out.idInit = t.subspan(6, lenInit);
  const size_t lenResp = t[6 + lenInit];
  if (t.size() != 7 + lenInit + lenResp) return false;
  out.idResp = t.subspan(7 + lenInit, lenResp);
  return true;
}

// The own static key pair of an agreement: d from the private-key file,
// the point for Z from the public-key file.
bool OwnKeys(CCardOS& os, const SAgreementTail& tail, SCardKey& priv, SCardKey& pub) {
  return LoadOwnSm2(os, tail.wPriFid, true, priv) && LoadOwnSm2(os, tail.wPubFid, false, pub);
}

bool CheckAgreementHeader(const CApdu& apdu, SReply& reply) {
  if (apdu.P1P2() != 0) {
    reply.wSW = SW_WRONG_P1P2;
    return false;
  }
  return true;
}

// 00 C7 00 00 00: RA || V. The card keeps rA under V until 00 C9 uses it.
void AgreementStart(CCardOS& os, const CApdu& apdu, SReply& reply) {
  if (!CheckAgreementHeader(apdu, reply)) return;
  if (apdu.HasData()) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  SAgreement a;
  if (!crypto::Sm2Ephemeral(a.r, a.rPoint) || !crypto::RandomBytes(a.v.data(), a.v.size())) {
    reply.wSW = SW_UNKNOWN_FAULT;
    return;
  }
  reply.data = a.rPoint;
  reply.data.insert(reply.data.end(), a.v.begin(), a.v.end());
  auto& table = os.Crypto().agreements;
  if (table.size() >= MAX_AGREEMENTS) table.erase(table.begin());
  table.push_back(std::move(a));
}

// 00 C8 00 00 Lc PA RA tail: the responder's RB || klen || K.
void AgreementRespond(CCardOS& os, const CApdu& apdu, SReply& reply) {
  if (!CheckAgreementHeader(apdu, reply)) return;
  ByteView d = apdu.Data();
  SAgreementTail tail;
  if (d.size() < 2 * crypto::SM2_POINT_LEN || !ParseTail(d.subspan(128), tail)) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (tail.byKeyLen == 0) {
    reply.wSW = SW_WRONG_DATA;
    return;
  }
  if (!PinVerified(os)) {
    reply.wSW = SW_SECURITY_NOT_SATISFIED;
    return;
  }
  SCardKey priv, pub;
  if (!OwnKeys(os, tail, priv, pub)) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  ByteView pa = d.first(64), ra = d.subspan(64, 64);
  plat::CSecureBuffer rb, key;
  Bytes rbPoint, za, zb;
  if (!crypto::Sm2PointValid(pa) || !crypto::Sm2PointValid(ra)) {
    reply.wSW = SW_WRONG_DATA;
    return;
  }
  if (!crypto::Sm2Ephemeral(rb, rbPoint) || !crypto::Sm2Z(tail.idInit, pa, za) ||
      !crypto::Sm2Z(tail.idResp, pub.point, zb) ||
      !crypto::Sm2AgreedKey(priv.d.span(), rb.span(), rbPoint, pa, ra, za, zb, tail.byKeyLen,
                            key)) {
    reply.wSW = SW_UNKNOWN_FAULT;
    return;
  }
  reply.data = rbPoint;
  reply.data.push_back(tail.byKeyLen);
  reply.data.insert(reply.data.end(), key.data(), key.data() + key.size());
}

// 00 C9 00 00 Lc PB RB V tail: the initiator's klen || K.
void AgreementFinish(CCardOS& os, const CApdu& apdu, SReply& reply) {
  if (!CheckAgreementHeader(apdu, reply)) return;
  ByteView d = apdu.Data();
  SAgreementTail tail;
  if (d.size() < 2 * crypto::SM2_POINT_LEN + 32 || !ParseTail(d.subspan(160), tail)) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (tail.byKeyLen == 0) {
    reply.wSW = SW_WRONG_DATA;
    return;
  }
  if (!PinVerified(os)) {
    reply.wSW = SW_SECURITY_NOT_SATISFIED;
    return;
  }
  auto& table = os.Crypto().agreements;
  ByteView v = d.subspan(128, 32);
  auto it = std::find_if(table.begin(), table.end(), [v](const SAgreement& a) {
    return crypto::EqualConstTime(a.v.data(), v.data(), a.v.size());
  });
  if (it == table.end()) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  // A state serves one agreement only, whatever its outcome.
  SAgreement a = std::move(*it);
  table.erase(it);
  SCardKey priv, pub;
  if (!OwnKeys(os, tail, priv, pub)) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  ByteView pb = d.first(64), rb = d.subspan(64, 64);
  if (!crypto::Sm2PointValid(pb) || !crypto::Sm2PointValid(rb)) {
    reply.wSW = SW_WRONG_DATA;
    return;
  }
  plat::CSecureBuffer key;
  Bytes za, zb;
  if (!crypto::Sm2Z(tail.idInit, pub.point, za) || !crypto::Sm2Z(tail.idResp, pb, zb) ||
      !crypto::Sm2AgreedKey(priv.d.span(), a.r.span(), a.rPoint, pb, rb, za, zb, tail.byKeyLen,
                            key)) {
    reply.wSW = SW_UNKNOWN_FAULT;
    return;
  }
  reply.data.push_back(tail.byKeyLen);
  reply.data.insert(reply.data.end(), key.data(), key.data() + key.size());
}

}  // namespace

bool HandleEccCommand(CCardOS& os, const CApdu& apdu, SReply& reply) {
  const uint16_t op = static_cast<uint16_t>((apdu.Cla() << 8) | apdu.Ins());
  switch (op) {
    case 0x00CB:
      SignWithFile(os, apdu, reply);
      return true;
    case 0x80E6:
      Verify(apdu, reply);
      return true;
    case 0x80EA:
      Encrypt(os, apdu, reply);
      return true;
    case 0x80E8:
      Decrypt(os, apdu, reply);
      return true;
    case 0x00C7:
      AgreementStart(os, apdu, reply);
      return true;
    case 0x00C8:
      AgreementRespond(os, apdu, reply);
      return true;
    case 0x00C9:
      AgreementFinish(os, apdu, reply);
      return true;
    default:
      return false;
  }
}

}  // namespace vtoken
