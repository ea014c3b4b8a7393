/*
 * Answers the PIN, authentication and key-record commands, with HandlePinCommand choosing the
 * handler by CLA and INS. GetChallenge leaves 8 random bytes in the session; the next proving
 * command takes them and checks a cryptogram, a MAC or both under a stored key. Success shows up
 * as a session level or flag, or as a changed PIN record with its tries restored. The handlers set
 * reply.wSW only on failure, so the success status must already be in reply.
 */
#include "vtoken/core/PinCommands.h"

#include <algorithm>

#include "vtoken/core/CardCrypto.h"

namespace vtoken {

namespace {

constexpr uint8_t KEY_PIN = 0x3A;
// ChangePin and Unblock put the new key into this record too when the key file has one; nothing
// here reads it back.
constexpr uint8_t KEY_PIN_COPY = 0x3B;
constexpr uint8_t KEY_DEV_AUTH = 0x3F;
constexpr uint8_t KEY_MF_EXTERNAL = 0xF9;
constexpr uint8_t ALG_SM4 = 0x06;

using Challenge = std::array<uint8_t, 8>;

// Wipes its bytes when it goes out of scope.
struct SWiped {
  Bytes b;
  ~SWiped() { crypto::Wipe(b); }
};

// The PIN record (3A, P2) of the current DF, or the status word that says why not.
SKeyRecord* FindPin(CCardOS& os, uint8_t id, uint16_t& sw) {
  SFileNode* kf = os.CurrentKeyFile();
  if (kf == nullptr) {
    sw = SW_FILE_NOT_FOUND;
    return nullptr;
  }
  SKeyRecord* rec = kf->FindKey(KEY_PIN, id);
  // WriteKey can store keys of 1 to 32 bytes, but two-key 3DES needs 16, so a PIN record of
  // another length counts as absent.
  if (rec == nullptr || rec->key.size() != 16) {
    sw = SW_RECORD_NOT_FOUND;
    return nullptr;
  }
  return rec;
}

uint16_t WrongPin(SKeyRecord& rec) {
  // The count is unsigned, so it must stop at 0 instead of wrapping. With 3 tries left, 2 is
  // stored and reported.
  const unsigned left = rec.TriesLeft() > 0 ? rec.TriesLeft() - 1 : 0;
  rec.SetTriesLeft(left);
  return SwTriesLeft(left);
}

// The 5-byte header with Lc = the data length before the MAC, then the data.
Bytes MacInput(const CApdu& apdu, ByteView data) {
  // For a verify command sent with Lc 0C, the header that goes into the MAC ends in 08.
  Bytes m;
  m.reserve(5 + data.size());
  for (uint8_t b :
       {apdu.Cla(), apdu.Ins(), apdu.P1(), apdu.P2(), static_cast<uint8_t>(data.size())})
    m.push_back(b);
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// The challenge enters the MAC, so the same command bytes need another MAC after a new challenge.
// A cipher failure counts as a mismatch, and mac must point to 4 readable bytes.
bool MacMatches(ByteView key, const Challenge& r, ByteView message, const uint8_t* mac) {
  uint8_t expect[4];
  return crypto::Des3Mac4(key, r, message, expect) && crypto::EqualConstTime(expect, mac, 4);
}

// E = 3DES2-ECB(K, R): the cryptogram that proves the key.
bool CryptogramMatches(ByteView key, const Challenge& r, const uint8_t* e) {
  SWiped expect;
  return crypto::Des3Ecb(key, r, expect.b, true) && crypto::EqualConstTime(expect.b.data(), e, 8);
}

// The PIN record of P2 (0 user, 1 admin) for a command with P1 byP1 and
// cbData bytes of data: E(K, R) first, the MAC over the rest in the last 4
// bytes. Null with the status in reply unless the holder's key proves
// itself; the challenge is used up in any case.
SKeyRecord* AuthenticatePin(CCardOS& os, const CApdu& apdu, SReply& reply, uint8_t byP1,
                            size_t cbData) {
  Challenge r;
  // Must stay ahead of the checks: a command refused for its P1 or length still costs the
  // challenge, and the host needs a new one to retry.
  const bool bHave = os.TakeChallenge(r);
  ByteView d = apdu.Data();
  if (apdu.P1() != byP1 || apdu.P2() > 1) {
    reply.wSW = SW_WRONG_P1P2;
    return nullptr;
  }
  if (d.size() != cbData) {
    reply.wSW = SW_WRONG_LENGTH;
    return nullptr;
  }
  if (!bHave) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return nullptr;
  }
  SKeyRecord* rec = FindPin(os, apdu.P2(), reply.wSW);
  if (rec == nullptr) return nullptr;
  // At zero tries even the right key is refused. For the user PIN, Unblock restores the count
  // under the admin key.
  if (rec->TriesLeft() == 0) {
    reply.wSW = SW_AUTH_BLOCKED;
    return nullptr;
  }
  // 12 bytes of data leave 8 before the MAC (verify), 28 leave 24 (change).
  const size_t cbSealed = cbData - 4;
  // A wrong cryptogram and a wrong MAC cost the same single try and give the same status.
  if (!CryptogramMatches(rec->key, r, d.data()) ||
      !MacMatches(rec->key, r, MacInput(apdu, d.first(cbSealed)), d.data() + cbSealed)) {
    reply.wSW = WrongPin(*rec);
    return nullptr;
  }
  return rec;
}

void GetChallenge(CCardOS& os, const CApdu& apdu, SReply& reply) {
  if (apdu.HasData()) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (apdu.P1P2() != 0) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  // Le 00 asks for 256 bytes.
  const size_t n = apdu.Le() == 0 ? 256 : apdu.Le();
  reply.data.assign(n, 0);
  SCardSession& s = os.Session();
  // A failed draw also voids the challenge of an earlier command.
  if (!crypto::RandomBytes(reply.data.data(), n)) {
    reply.data.clear();
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    s.bHaveChallenge = false;
    return;
  }
  // Fewer than 8 bytes leave no challenge that a protected command could use.
  s.bHaveChallenge = n >= 8;
  // A longer answer serves as a challenge by its first 8 bytes.
  if (s.bHaveChallenge) std::copy_n(reply.data.begin(), 8, s.challenge.begin());
}

void PinInfo(CCardOS& os, const CApdu& apdu, SReply& reply) {
  if (apdu.HasData()) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (apdu.P1() != 0 || apdu.P2() > 1) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  SKeyRecord* rec = FindPin(os, apdu.P2(), reply.wSW);
  if (rec == nullptr) return;
  // Byte 0 is the retry byte as stored, byte 1 is 80 once the key is marked as changed. Asking
  // takes no challenge and costs no try.
  reply.data = {rec->byRetry, static_cast<uint8_t>(rec->bChanged ? 0x80 : 0x00)};
  os.FitToLe(apdu, reply);
}

// 04 20 00 P2 0C E(8) MAC(4).
void Verify(CCardOS& os, const CApdu& apdu, SReply& reply) {
  SKeyRecord* rec = AuthenticatePin(os, apdu, reply, 0x00, 12);
  if (rec == nullptr) return;
  rec->SetTriesLeft(rec->MaxTries());
  // The session holds one level, so verifying the admin PIN after the user PIN replaces the user
  // level.
  os.Session().byLevel = apdu.P2() == 0 ? LEVEL_USER : LEVEL_ADMIN;
}

// 84 5E 01 P2 1C D(24) MAC(4), D = E(K, R) || E(K, new key).
void ChangePin(CCardOS& os, const CApdu& apdu, SReply& reply) {
  SKeyRecord* rec = AuthenticatePin(os, apdu, reply, 0x01, 28);
  if (rec == nullptr) return;
  ByteView d = apdu.Data();
  SWiped newKey;
  // Bytes 8 to 23 hold the new key under the old one, so this must run before rec->key is
  // overwritten.
  if (!crypto::Des3Ecb(rec->key, d.subspan(8, 16), newKey.b, false)) {
    reply.wSW = SW_WRONG_DATA;
    return;
  }
  // Not null here: AuthenticatePin has just found the PIN record in this same key file.
  SFileNode* kf = os.CurrentKeyFile();
  if (SKeyRecord* copy = kf->FindKey(KEY_PIN_COPY, apdu.P2())) copy->key = newKey.b;
  rec->key = newKey.b;
  rec->SetTriesLeft(rec->MaxTries());
  rec->bChanged = true;
}

// 84 24 00 01 3C D(56) MAC(4) under the admin key; D enciphers
// 11 00 || SHA-1(new user PIN) || 00 x 28 || 80 || 00 x 5.
void Unblock(CCardOS& os, const CApdu& apdu, SReply& reply) {
  // AuthenticatePin does not fit here: the data has no E(K, R) block, so the MAC alone proves the
  // admin key, while the record that changes is the user's.
  Challenge r;
  const bool bHave = os.TakeChallenge(r);
  ByteView d = apdu.Data();
  if (apdu.P1() != 0x00 || apdu.P2() != 0x01) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  if (d.size() != 60) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (!bHave) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  SKeyRecord* admin = FindPin(os, 0x01, reply.wSW);
  if (admin == nullptr) return;
  // Both records are looked up before anything changes, so a missing user PIN costs the admin no
  // try.
  SKeyRecord* user = FindPin(os, 0x00, reply.wSW);
  if (user == nullptr) return;
  if (admin->TriesLeft() == 0) {
    reply.wSW = SW_AUTH_BLOCKED;
    return;
  }
  if (!MacMatches(admin->key, r, MacInput(apdu, d.first(56)), d.data() + 56)) {
    // Called for its count only; the status with the tries left is replaced by the next line.
    WrongPin(*admin);
    reply.wSW = SW_SM_DATA_INCORRECT;
    return;
  }
  SWiped b;
  if (!crypto::Des3Ecb(admin->key, d.first(56), b.b, false)) {
    reply.wSW = SW_WRONG_DATA;
    return;
  }
  // Offsets in the 56 bytes: header 0 to 1, hash 2 to 21, zeros 22 to 49, 80 at 50, zeros 51 to
  // 55. A bad layout changes no key and no counter.
  bool bWellFormed = b.b[0] == 0x11 && b.b[1] == 0x00 && b.b[50] == 0x80;
  for (size_t i = 22; i < 56; ++i) {
    if (i != 50 && b.b[i] != 0) bWellFormed = false;
  }
  if (!bWellFormed) {
    reply.wSW = SW_WRONG_DATA;
    return;
  }
  // The PIN key is the first 16 of the 20 hash bytes, offsets 2 to 17.
  Bytes newKey(b.b.begin() + 2, b.b.begin() + 18);
  SFileNode* kf = os.CurrentKeyFile();
  // The copy has to be written first, because the next line moves newKey away.
  if (SKeyRecord* copy = kf->FindKey(KEY_PIN_COPY, 0x00)) copy->key = newKey;
  user->key = std::move(newKey);
  user->SetTriesLeft(user->MaxTries());
  user->bChanged = true;
  admin->SetTriesLeft(admin->MaxTries());
}

void ClearState(CCardOS& os, const CApdu& apdu, SReply& reply) {
  if (apdu.HasData()) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (apdu.P1P2() != 0) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  // Only the PIN level is dropped; the device and MF authentication flags stay set.
  os.Session().byLevel = LEVEL_NONE;
}

// 80 82 00 00 Lc C: C = SM4-ECB(device-authentication key, R || 00 x 8),
// compared over its first 16 bytes.
void DevAuth(CCardOS& os, const CApdu& apdu, SReply& reply) {
  Challenge r;
  const bool bHave = os.TakeChallenge(r);
  ByteView d = apdu.Data();
  if (apdu.P1P2() != 0) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  if (!apdu.HasData() || d.empty()) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (!bHave) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  SFileNode* kf = os.MFKeyFile();
  SKeyRecord* rec = kf != nullptr ? kf->FindKey(KEY_DEV_AUTH, 0x00) : nullptr;
  if (rec == nullptr || rec->key.size() != 16) {
    reply.wSW = SW_REFERENCE_NOT_FOUND;
    return;
  }
  const Bytes& alg = os.Image().Identity().devAuthAlg;
  if (alg.empty() || alg[0] != ALG_SM4) {
    reply.wSW = SW_FUNCTION_NOT_SUPPORTED;
    return;
  }
  // R fills the first 8 bytes and zeros the rest, since SM4 works on 16-byte blocks.
  Bytes block(r.begin(), r.end());
  block.resize(16, 0);
  SWiped expect;
  // The length test precedes the comparison, which reads 16 bytes of d. A failure here costs no
  // tries.
  if (!crypto::Sm4Ecb(rec->key, block, expect.b, true) || d.size() < 16 ||
      !crypto::EqualConstTime(expect.b.data(), d.data(), 16)) {
    reply.wSW = SW_DATA_INVALIDATED;
    return;
  }
  os.Session().bDevAuthenticated = true;
}

// 00 82 00 01 0C E MAC, or 00 82 00 01 10 E || 00 x 8, with E = 3DES2-ECB(K96, R).
void ExternalAuthMF(CCardOS& os, const CApdu& apdu, SReply& reply) {
  Challenge r;
  const bool bHave = os.TakeChallenge(r);
  ByteView d = apdu.Data();
  if (apdu.P1() != 0x00 || apdu.P2() != 0x01) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  if (d.size() != 12 && d.size() != 16) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (!bHave) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  if (os.Image().MF() == nullptr) {
    reply.wSW = SW_FILE_NOT_FOUND;
    return;
  }
  Bytes key;
  SFileNode* kf = os.MFKeyFile();
  // A 16-byte F9 record with id 01 takes precedence; without one, the image's seed key K96 is
  // used.
  if (SKeyRecord* rec = kf != nullptr ? kf->FindKey(KEY_MF_EXTERNAL, 0x01) : nullptr;
      rec != nullptr && rec->key.size() == 16) {
    key = rec->key;
  } else {
    const auto& k96 = os.Image().SeedKeys().k96;
    key.assign(k96.begin(), k96.end());
  }
  bool bOk = CryptogramMatches(key, r, d.data());
  // The length chooses the form: 12 bytes carry a MAC over the header and E, 16 bytes must end in
  // eight zeros.
  if (d.size() == 12) {
    bOk = bOk && MacMatches(key, r, MacInput(apdu, d.first(8)), d.data() + 8);
  } else {
    bOk = bOk && std::all_of(d.begin() + 8, d.end(), [](uint8_t v) { return v == 0; });
  }
  // Wiped before the result is tested, so both exits leave no key bytes in the local copy.
  crypto::Wipe(key);
  if (!bOk) {
    reply.wSW = SW_AUTH_FAILED;
    return;
  }
  os.Session().bMfAuthenticated = true;
}

// 80 D4 01 id Lc: type access usage retry attribute key, into the current
// DF's key file. 80 D4 3F 00 10 key: the device-authentication key, after 80 82.
void WriteKey(CCardOS& os, const CApdu& apdu, SReply& reply) {
  ByteView d = apdu.Data();
  if (apdu.P1() == 0x3F && apdu.P2() == 0x00) {
    if (!os.Session().bDevAuthenticated) {
      reply.wSW = SW_SECURITY_NOT_SATISFIED;
      return;
    }
    if (d.size() != 16) {
      reply.wSW = SW_WRONG_LENGTH;
      return;
    }
    SFileNode* kf = os.MFKeyFile();
    SKeyRecord* rec = kf != nullptr ? kf->FindKey(KEY_DEV_AUTH, 0x00) : nullptr;
    if (rec == nullptr) {
      reply.wSW = SW_REFERENCE_NOT_FOUND;
      return;
    }
    // Only the key bytes change; the record keeps its access, usage and retry values.
    rec->key.assign(d.begin(), d.end());
    return;
  }
  if (apdu.P1() != 0x01) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  // Five attribute bytes and a key of 1 to 32 bytes: 6 to 37 in all.
  if (d.size() < 6 || d.size() > 5 + 32) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  SFileNode* kf = os.CurrentKeyFile();
  if (kf == nullptr) {
    reply.wSW = SW_FILE_NOT_FOUND;
    return;
  }
  SKeyRecord rec;
  rec.byId = apdu.P2();
  rec.byType = d[0];
  rec.byAccess = d[1];
  rec.byUsage = d[2];
  rec.byRetry = d[3];
  rec.byAttribute = d[4];
  rec.key.assign(d.begin() + 5, d.end());
  SKeyRecord* old = kf->FindKey(rec.byType, rec.byId);
  // A record of the same type and id will be replaced, so its space counts as free. With 100 bytes
  // used and an old record of 24, 76 count, and a 120-byte file takes a new record of up to 44.
  const size_t used = kf->KeysSize() - (old != nullptr ? old->StoredSize() : 0);
  if (used + rec.StoredSize() > kf->dwSize) {
    reply.wSW = SW_NOT_ENOUGH_SPACE;
    return;
  }
  if (old != nullptr) {
    *old = std::move(rec);
  } else {
    kf->keys.push_back(std::move(rec));
  }
}

}  // namespace

bool HandlePinCommand(CCardOS& os, const CApdu& apdu, SReply& reply) {
  // CLA is part of the choice: INS 20 is PIN information under 00 and verify under 04.
  const uint16_t op = static_cast<uint16_t>((apdu.Cla() << 8) | apdu.Ins());
  switch (op) {
    case 0x0084:
      GetChallenge(os, apdu, reply);
      return true;
    case 0x0020:
      PinInfo(os, apdu, reply);
      return true;
    case 0x0420:
      Verify(os, apdu, reply);
      return true;
    case 0x845E:
      ChangePin(os, apdu, reply);
      return true;
    case 0x8424:
      Unblock(os, apdu, reply);
      return true;
    case 0x80C2:
      ClearState(os, apdu, reply);
      return true;
    case 0x8082:
      DevAuth(os, apdu, reply);
      return true;
    case 0x0082:
      ExternalAuthMF(os, apdu, reply);
      return true;
    // Claims 80 D4 for any P1, answering 3C with a wrong-P1P2 status. HandleSessionCommand serves
    // 3C, so it has to see the command first.
    case 0x80D4:
      WriteKey(os, apdu, reply);
      return true;
    default:
      return false;
  }
}

}  // namespace vtoken
