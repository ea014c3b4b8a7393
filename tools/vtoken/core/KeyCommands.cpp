#include "vtoken/core/KeyCommands.h"

#include "vtoken/core/CardRsa.h"
#include "vtoken/core/CardSm2.h"
#include "vtoken/core/KeyLookup.h"
#include "vtoken/core/SessionCommands.h"

namespace vtoken {

namespace {

constexpr uint8_t GEN_RSA1024 = 0x00;
constexpr uint8_t GEN_RSA2048 = 0x01;
constexpr uint8_t GEN_SM2 = 0x80;

// Chain owners: INS << 8 | P1 of the pieces.
constexpr uint16_t CHAIN_PUBLIC_DATA = 0xC600;
constexpr uint16_t CHAIN_PUBLIC_BLOCK = 0xC601;
constexpr uint16_t CHAIN_PUBLIC_KEY = 0xC680;
constexpr uint16_t CHAIN_PRIVATE_DATA = 0xCA00;
constexpr uint16_t CHAIN_RSA_PRIVATE_KEY = 0xCA80;
constexpr uint16_t CHAIN_SM2_PRIVATE_KEY = 0xCA82;

// The item tags of 80 CE 00 i, in item order.
constexpr uint8_t kExportTags[8] = {'n', 'd', 'p', 'q', 'P', 'Q', 'I', 'e'};

// 80 CE 01 00 05 code Q P: a key pair into the private-key file Q and the
// public-key file P of the current DF. Both files are checked, and both
// forms fit, before either is written.
void GenerateIntoFiles(CCardOS& os, const CApdu& apdu, SReply& reply) {
  ByteView d = apdu.Data();
  if (apdu.P2() != 0x00) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  if (d.size() != 5) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  const uint8_t code = d[0];
  if (code != GEN_RSA1024 && code != GEN_RSA2048 && code != GEN_SM2) {
    reply.wSW = SW_WRONG_DATA;
    return;
  }
  if (!PinVerified(os)) {
    reply.wSW = SW_SECURITY_NOT_SATISFIED;
    return;
  }
  SFileNode* priv = KeyFileEF(os, GetBE16(d.data() + 1));
  SFileNode* pub = KeyFileEF(os, GetBE16(d.data() + 3));
  if (priv == nullptr || pub == nullptr) {
    reply.wSW = SW_FILE_NOT_FOUND;
    return;
  }
  if (priv->byType != EF_PRIVATE_KEY || pub->byType == EF_PRIVATE_KEY ||
      pub->byType == EF_KEY_FILE || priv == pub) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  Bytes pubForm;
  plat::CSecureBuffer privForm;
  if (code == GEN_SM2) {
    plat::CSecureBuffer scalar;
    Bytes point;
    if (!crypto::Sm2Generate(scalar, point)) {
      reply.wSW = SW_UNKNOWN_FAULT;
      return;
    }
    pubForm = Sm2PublicFile(point);
    privForm = Sm2PrivateFile(scalar.span());
  } else {
    crypto::SRsaKeyPair pair;
    if (!crypto::RsaGenerate(code == GEN_RSA1024 ? 1024 : 2048, pair)) {
      reply.wSW = SW_UNKNOWN_FAULT;
      return;
    }
    pubForm = RsaPublicFile(pair.key);
    privForm = RsaPrivateFile(pair.key);
  }
  if (pubForm.size() > pub->content.size() || privForm.size() > priv->content.size()) {
    reply.wSW = SW_NOT_ENOUGH_SPACE;
    return;
  }
  StoreKey(*pub, pubForm);
  StoreKey(*priv, privForm.span());
}

// 80 CE 00 i 01 c: item i of an RSA key pair made for read-out; item 0
// makes a new pair, items 1 to 7 read the last one.
void GenerateForExport(CCardOS& os, const CApdu& apdu, SReply& reply) {
  ByteView d = apdu.Data();
  const uint8_t item = apdu.P2();
  if (item > 7) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  if (d.size() != 1) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (d[0] != GEN_RSA1024 && d[0] != GEN_RSA2048) {
    reply.wSW = SW_WRONG_DATA;
    return;
  }
  const size_t k = d[0] == GEN_RSA1024 ? 128 : 256;
  crypto::SRsaKeyPair& last = os.Crypto().lastRsa;
  if (item == 0) {
    last = crypto::SRsaKeyPair();
    if (!crypto::RsaGenerate(static_cast<unsigned>(k * 8), last)) {
      reply.wSW = SW_UNKNOWN_FAULT;
      return;
    }
  } else if (last.key.Size() != k) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  if (item == 1 && !os.Knobs().bExportPrivateExponent) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  const crypto::SRsaKey& key = last.key;
  ByteView values[8] = {key.n,         last.d.span(), key.p.span(),    key.q.span(),
                        key.dp.span(), key.dq.span(), key.qinv.span(), key.e};
  const ByteView v = values[item];
  reply.data.reserve(2 + v.size());
  reply.data.push_back(kExportTags[item]);
  reply.data.push_back(static_cast<uint8_t>(v.size() & 0xFF));
  reply.data.insert(reply.data.end(), v.begin(), v.end());
}

void Generate(CCardOS& os, const CApdu& apdu, SReply& reply) {
  switch (apdu.P1()) {
    case 0x01:
      GenerateIntoFiles(os, apdu, reply);
      return;
    case 0x00:
      GenerateForExport(os, apdu, reply);
      return;
    default:
      reply.wSW = SW_WRONG_P1P2;
  }
}

// The raw public operation of the chosen public key: 6700 for a block of
// another length, 6985 for one not below n or without an RSA key.
void RunPublic(CCardOS& os, ByteView block, SReply& reply) {
  const SCardKey& key = os.Crypto().publicKey.key;
  if (!key.IsRsa()) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  if (block.size() != key.rsa.Size()) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  switch (crypto::RsaPublic(key.rsa, block, reply.data)) {
    case crypto::ERsaResult::Ok:
      return;
    case crypto::ERsaResult::BadInput:
      reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
      return;
    case crypto::ERsaResult::Failed:
      reply.wSW = SW_UNKNOWN_FAULT;
  }
}

// The private operation of the chosen private key: raw RSA of a block
// below n (6A80 otherwise), or an SM2 signature of a 32-byte e.
void RunPrivate(CCardOS& os, ByteView data, SReply& reply) {
  const SChosenKey& chosen = os.Crypto().privateKey;
  const SCardKey& key = chosen.key;
  if (key.alg == EKeyAlg::None) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  // The login may have been cleared (80 C2) since the key was chosen.
  if (chosen.bFromFile && !PinVerified(os)) {
    reply.wSW = SW_SECURITY_NOT_SATISFIED;
    return;
  }
  if (key.IsSm2()) {
    if (data.size() != crypto::SM2_HASH_LEN) {
      reply.wSW = SW_WRONG_LENGTH;
    } else if (!crypto::Sm2Sign(key.d.span(), data, reply.data)) {
      reply.wSW = SW_UNKNOWN_FAULT;
    }
    return;
  }
  if (data.size() != key.rsa.Size()) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  switch (crypto::RsaPrivate(key.rsa, data, reply.data)) {
    case crypto::ERsaResult::Ok:
      return;
    case crypto::ERsaResult::BadInput:
      reply.wSW = SW_WRONG_DATA;
      return;
    case crypto::ERsaResult::Failed:
      reply.wSW = SW_UNKNOWN_FAULT;
  }
}

// 80 C6 81 01 01 code after a wrapped key W came in 80 C6 80 pieces. The
// card has no unwrap of its own: it checks the bytes (W's length from its
// byte 1: 00 gives 260, 20 gives 68, 80 gives 132; a session-key code) and
// answers the fixed reply FF FF || zeros of the key length, loading nothing.
void Unwrap(CCardOS& os, const CApdu& apdu, SReply& reply) {
  ByteView d = apdu.Data();
  if (apdu.P2() != 0x01) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  if (d.size() != 1) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  const SDataChain& chain = os.Crypto().chain;
  size_t keyLen = 0;
  if (!chain.IsOpen(CHAIN_PUBLIC_KEY) || chain.data.size() < 2) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  const uint8_t lengthByte = chain.data[1];
  const size_t total = lengthByte == 0x00   ? 260
                       : lengthByte == 0x20 ? 68
                       : lengthByte == 0x80 ? 132
                                            : 0;
  if (total == 0 || chain.data.size() != total || !SessionKeyLength(d[0], keyLen)) {
    reply.wSW = SW_WRONG_DATA;
    return;
  }
  reply.data.assign(2 + keyLen, 0x00);
  reply.data[0] = 0xFF;
  reply.data[1] = 0xFF;
}

// 80 C6 (8C C6 alike): 00 00 02 fid chooses a public-key file; P1 00 and 01
// carry data for the chosen key; P1 80 carries an external RSA public key.
void PublicOp(CCardOS& os, const CApdu& apdu, SReply& reply) {
  SCryptoSession& cs = os.Crypto();
  const uint8_t p1 = apdu.P1();
  if (p1 == 0x81) {
    Unwrap(os, apdu, reply);
    return;
  }
  if (p1 == 0x00 && apdu.P2() == 0x00 && apdu.Data().size() == 2) {
    cs.chain.Close();
    cs.publicKey.Clear();
    if (!LoadPublicKey(os, GetBE16(apdu.Data().data()), cs.publicKey.key) ||
        !cs.publicKey.key.IsRsa()) {
      cs.publicKey.Clear();
      reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
      return;
    }
    cs.publicKey.bFromFile = true;
    return;
  }
  if (p1 != 0x00 && p1 != 0x01 && p1 != 0x80) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  const uint16_t owner = p1 == 0x00   ? CHAIN_PUBLIC_DATA
                         : p1 == 0x01 ? CHAIN_PUBLIC_BLOCK
                                      : CHAIN_PUBLIC_KEY;
  bool bLast = false;
  reply.wSW = cs.chain.Take(apdu, owner, bLast);
  if (reply.wSW != SW_OK || !bLast) return;
  if (owner == CHAIN_PUBLIC_KEY) {
    // The chain stays: the same pieces may have brought a wrapped key for
    // 80 C6 81 rather than a public key.
    cs.publicKey.Clear();
    if (ParsePublicKey(cs.chain.data.span(), true, cs.publicKey.key) && cs.publicKey.key.IsRsa())
      return;
    cs.publicKey.Clear();
    return;
  }
  plat::CSecureBuffer block = std::move(cs.chain.data);
  cs.chain.Close();
  RunPublic(os, block.span(), reply);
}

// Ends an external-key chain: the collected bytes must be exactly the key.
void FinishPrivateKey(CCardOS& os, bool bSm2, SReply& reply) {
  SCryptoSession& cs = os.Crypto();
  plat::CSecureBuffer form = std::move(cs.chain.data);
  cs.chain.Close();
  cs.privateKey.Clear();
  const bool bOk = ParsePrivateKey(form.span(), {}, true, cs.privateKey.key) &&
                   (bSm2 ? cs.privateKey.key.IsSm2() : cs.privateKey.key.IsRsa());
  if (!bOk) {
    cs.privateKey.Clear();
    reply.wSW = SW_WRONG_DATA;
  }
}

bool ChoosePrivateFile(CCardOS& os, uint16_t fid, SReply& reply) {
  SCryptoSession& cs = os.Crypto();
  cs.chain.Close();
  cs.privateKey.Clear();
  if (!PinVerified(os)) {
    reply.wSW = SW_SECURITY_NOT_SATISFIED;
    return false;
  }
  if (!LoadPrivateKey(os, fid, cs.privateKey.key)) {
    cs.privateKey.Clear();
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return false;
  }
  cs.privateKey.bFromFile = true;
  return true;
}

// 80 CA: 02 00 02 fid chooses a private-key file; P1 00 carries data for the
// chosen key; 03 00 runs it over the data held so far; P1 80 and 82 carry
// an external RSA (CRT form) or SM2 (64 20 d) private key; 81 00 is a
// one-command fid || data operation.
void PrivateOp(CCardOS& os, const CApdu& apdu, SReply& reply) {
  SCryptoSession& cs = os.Crypto();
  ByteView d = apdu.Data();
  switch (apdu.P1()) {
    case 0x02:
      if (apdu.P2() != 0x00) {
        reply.wSW = SW_WRONG_P1P2;
      } else if (d.size() != 2) {
        reply.wSW = SW_WRONG_LENGTH;
      } else {
        ChoosePrivateFile(os, GetBE16(d.data()), reply);
      }
      return;
    case 0x03: {
      if (apdu.P2() != 0x00) {
        reply.wSW = SW_WRONG_P1P2;
        return;
      }
      if (!cs.chain.IsOpen(CHAIN_PRIVATE_DATA)) {
        reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
        return;
      }
      plat::CSecureBuffer held = std::move(cs.chain.data);
      cs.chain.Close();
      RunPrivate(os, held.span(), reply);
      return;
    }
    case 0x81:
      if (apdu.P2() != 0x00) {
        reply.wSW = SW_WRONG_P1P2;
      } else if (d.size() < 3) {
        reply.wSW = SW_WRONG_LENGTH;
      } else if (ChoosePrivateFile(os, GetBE16(d.data()), reply)) {
        RunPrivate(os, d.subspan(2), reply);
      }
      return;
    case 0x00:
    case 0x80:
    case 0x82:
      break;
    default:
      reply.wSW = SW_WRONG_P1P2;
      return;
  }
  const uint16_t owner = static_cast<uint16_t>(0xCA00 | apdu.P1());
  bool bLast = false;
  reply.wSW = cs.chain.Take(apdu, owner, bLast);
  if (reply.wSW != SW_OK || !bLast) return;
  if (owner == CHAIN_RSA_PRIVATE_KEY || owner == CHAIN_SM2_PRIVATE_KEY) {
    FinishPrivateKey(os, owner == CHAIN_SM2_PRIVATE_KEY, reply);
    return;
  }
  plat::CSecureBuffer data = std::move(cs.chain.data);
  cs.chain.Close();
  RunPrivate(os, data.span(), reply);
}

}  // namespace

bool HandleKeyCommand(CCardOS& os, const CApdu& apdu, SReply& reply) {
  const uint16_t op = static_cast<uint16_t>((apdu.Cla() << 8) | apdu.Ins());
  switch (op) {
    case 0x80CE:
      Generate(os, apdu, reply);
      return true;
    case 0x80C6:
    case 0x8CC6:
      PublicOp(os, apdu, reply);
      return true;
    case 0x80CA:
      PrivateOp(os, apdu, reply);
      return true;
    default:
      return false;
  }
}

}  // namespace vtoken
