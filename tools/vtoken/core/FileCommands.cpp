#include "vtoken/core/FileCommands.h"

#include <algorithm>

#include "vtoken/core/CardCrypto.h"

namespace vtoken {

namespace {

// File-control template of a selected DF: 6F L, 83 02 fid, 84 n name.
Bytes Fci(const SFileNode& df) {
  const size_t nameItem = df.name.empty() ? 0 : 2 + df.name.size();
  Bytes fci;
  fci.reserve(6 + nameItem);
  fci.push_back(0x6F);
  fci.push_back(static_cast<uint8_t>(4 + nameItem));
  fci.push_back(0x83);
  fci.push_back(0x02);
  AppendBE16(fci, df.wFid);
  if (nameItem != 0) {
    fci.push_back(0x84);
    fci.push_back(static_cast<uint8_t>(df.name.size()));
    fci.insert(fci.end(), df.name.begin(), df.name.end());
  }
  return fci;
}

// ISO 7816-4 search for a fid: the current DF's children, the current DF,
// its parent and the parent's children.
SFileNode* Lookup(SFileNode* cur, uint16_t fid) {
  if (cur == nullptr) return nullptr;
  if (SFileNode* n = cur->FindChild(fid)) return n;
  if (cur->wFid == fid) return cur;
  SFileNode* parent = cur->pParent;
  if (parent == nullptr) return nullptr;
  if (parent->wFid == fid) return parent;
  return parent->FindChild(fid);
}

void Select(CCardOS& os, const CApdu& apdu, SReply& reply) {
  if (apdu.P1P2() != 0) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  if (apdu.Data().size() != 2) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  const uint16_t fid = GetBE16(apdu.Data().data());
  SFileNode* node = fid == FID_MF ? os.Image().MF() : Lookup(os.Session().pCurrentDF, fid);
  if (node == nullptr) {
    reply.wSW = SW_FILE_NOT_FOUND;
    return;
  }
  if (node->bDF) {
    os.SelectDF(node);
    reply.data = Fci(*node);
  } else {
    os.Session().pCurrentEF = node;
  }
}

// The current EF for a binary command, or the status word that says why not.
SFileNode* BinaryTarget(CCardOS& os, uint16_t& sw) {
  SFileNode* ef = os.Session().pCurrentEF;
  if (ef == nullptr) {
    sw = SW_NO_CURRENT_EF;
    return nullptr;
  }
  if (ef->byType == EF_KEY_FILE) {
    sw = SW_SECURITY_NOT_SATISFIED;
    return nullptr;
  }
  return ef;
}

// Offset and length against the file size: 6B00 at or past the end, 6700 when
// the range runs past it.
bool RangeOk(const SFileNode& ef, uint32_t offset, size_t len, uint16_t& sw) {
  if (offset >= ef.dwSize) {
    sw = SW_WRONG_OFFSET;
    return false;
  }
  if (offset + len > ef.dwSize) {
    sw = SW_WRONG_LENGTH;
    return false;
  }
  return true;
}

void ReadBinary(CCardOS& os, const CApdu& apdu, SReply& reply) {
  if (apdu.HasData()) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  SFileNode* ef = BinaryTarget(os, reply.wSW);
  if (ef == nullptr) return;
  if (ef->byType == EF_PRIVATE_KEY || !os.AccessAllowed(ef->access[0])) {
    reply.wSW = SW_SECURITY_NOT_SATISFIED;
    return;
  }
  const uint32_t offset = apdu.P1P2();
  if (offset >= ef->dwSize) {
    reply.wSW = SW_WRONG_OFFSET;
    return;
  }
  const size_t want = apdu.Le() == 0 ? 256 : apdu.Le();
  const size_t n = std::min<size_t>(want, ef->dwSize - offset);
  reply.data.assign(ef->content.begin() + offset, ef->content.begin() + offset + n);
  os.FitToLe(apdu, reply);
}

void UpdateBinary(CCardOS& os, const CApdu& apdu, SReply& reply) {
  ByteView d = apdu.Data();
  if (d.empty()) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  SFileNode* ef = BinaryTarget(os, reply.wSW);
  if (ef == nullptr) return;
  // Private keys go in only through secure messaging.
  if (ef->byType == EF_PRIVATE_KEY || !os.AccessAllowed(ef->access[1])) {
    reply.wSW = SW_SECURITY_NOT_SATISFIED;
    return;
  }
  const uint32_t offset = apdu.P1P2();
  if (!RangeOk(*ef, offset, d.size(), reply.wSW)) return;
  std::copy(d.begin(), d.end(), ef->content.begin() + offset);
}

// 04 B0 off Le: E = 3DES2-ECB(K, data) || MAC over E with the challenge as IV.
void SecureRead(CCardOS& os, const CApdu& apdu, SReply& reply) {
  std::array<uint8_t, 8> r;
  const bool bHave = os.TakeChallenge(r);
  const uint32_t le = apdu.Le();
  if (apdu.HasData() || le == 0 || le % 8 != 0) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (!bHave) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  SFileNode* ef = BinaryTarget(os, reply.wSW);
  if (ef == nullptr) return;
  if (ef->byType == EF_PRIVATE_KEY || !os.AccessAllowed(ef->access[0])) {
    reply.wSW = SW_SECURITY_NOT_SATISFIED;
    return;
  }
  const uint32_t offset = apdu.P1P2();
  if (!RangeOk(*ef, offset, le, reply.wSW)) return;
  Bytes key = os.SmKey();
  ByteView plain(ef->content.data() + offset, le);
  uint8_t mac[4];
  if (!crypto::Des3Ecb(key, plain, reply.data, true) ||
      !crypto::Des3Mac4(key, r, reply.data, mac)) {
    crypto::Wipe(key);
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  crypto::Wipe(key);
  reply.data.insert(reply.data.end(), mac, mac + 4);
}

// 04 D6 off Lc E MAC: E enciphers len || data || 80 00.. (no 80 when len + 1
// is already a multiple of 8); the MAC covers 04 D6 P1 P2 |E| || E.
void SecureUpdate(CCardOS& os, const CApdu& apdu, SReply& reply) {
  std::array<uint8_t, 8> r;
  const bool bHave = os.TakeChallenge(r);
  ByteView d = apdu.Data();
  if (d.size() < 12 || (d.size() - 4) % 8 != 0) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (!bHave) {
    reply.wSW = SW_CONDITIONS_NOT_SATISFIED;
    return;
  }
  SFileNode* ef = BinaryTarget(os, reply.wSW);
  if (ef == nullptr) return;
  const bool bAllowed = ef->byType == EF_PRIVATE_KEY
                            ? (!os.Knobs().bStrictAccess || os.Session().byLevel == LEVEL_USER ||
                               os.Session().byLevel == LEVEL_ADMIN)
                            : os.AccessAllowed(ef->access[1]);
  if (!bAllowed) {
    reply.wSW = SW_SECURITY_NOT_SATISFIED;
    return;
  }
  ByteView e = d.first(d.size() - 4);
  Bytes key = os.SmKey();
  Bytes macInput;
  macInput.reserve(5 + e.size());
  for (uint8_t v : {apdu.Cla(), apdu.Ins(), apdu.P1(), apdu.P2(), static_cast<uint8_t>(e.size())}) {
    macInput.push_back(v);
  }
  macInput.insert(macInput.end(), e.begin(), e.end());
  uint8_t mac[4];
  Bytes b;
  const bool bMacOk = crypto::Des3Mac4(key, r, macInput, mac) &&
                      crypto::EqualConstTime(mac, d.data() + e.size(), 4);
  const bool bDeciphered = bMacOk && crypto::Des3Ecb(key, e, b, false);
  crypto::Wipe(key);
  if (!bDeciphered) {
    reply.wSW = SW_SM_DATA_INCORRECT;
    return;
  }
  const size_t len = b[0];
  const size_t expect = (len + 1) % 8 == 0 ? len + 1 : (len + 2 + 7) / 8 * 8;
  bool bPadOk = b.size() == expect;
  if (bPadOk && (len + 1) % 8 != 0) {
    bPadOk = b[len + 1] == 0x80 &&
             std::all_of(b.begin() + len + 2, b.end(), [](uint8_t v) { return v == 0; });
  }
  if (!bPadOk) {
    crypto::Wipe(b);
    reply.wSW = SW_SM_DATA_INCORRECT;
    return;
  }
  const uint32_t offset = apdu.P1P2();
  if (RangeOk(*ef, offset, len, reply.wSW)) {
    std::copy_n(b.begin() + 1, len, ef->content.begin() + offset);
  }
  crypto::Wipe(b);
}

// V1: fid(2) size(2) 00 type A1..A4. V2: size(3) 00 fid(2) A1..A4.
void FileInfo(CCardOS& os, const CApdu& apdu, SReply& reply) {
  if (apdu.HasData()) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (apdu.P1() > 2 || apdu.P2() != 0) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  const SFileNode* ef = os.Session().pCurrentEF;
  if (ef == nullptr) {
    reply.wSW = SW_NO_CURRENT_EF;
    return;
  }
  if (os.Generation() == EGeneration::V1) {
    AppendBE16(reply.data, ef->wFid);
    AppendBE16(reply.data, static_cast<uint16_t>(ef->dwSize));
    reply.data.push_back(0x00);
    reply.data.push_back(ef->byType);
  } else {
    reply.data.push_back(static_cast<uint8_t>(ef->dwSize >> 16));
    AppendBE16(reply.data, static_cast<uint16_t>(ef->dwSize));
    reply.data.push_back(0x00);
    AppendBE16(reply.data, ef->wFid);
  }
  reply.data.insert(reply.data.end(), ef->access.begin(), ef->access.end());
  os.FitToLe(apdu, reply);
}

void CurrentDF(CCardOS& os, const CApdu& apdu, SReply& reply) {
  if (apdu.HasData()) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (apdu.P1P2() != 0) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  const SFileNode* df = os.Session().pCurrentDF;
  if (df == nullptr) {
    reply.wSW = SW_FILE_NOT_FOUND;
    return;
  }
  AppendBE16(reply.data, df->wFid);
  os.FitToLe(apdu, reply);
}

// V1: 3F 00, 00 00, a2 a3 a1, 00 00, name[, 00]. V2: 3F 00, a2 a3 a1, 00 00 00, name.
void CreateMF(CCardOS& os, ByteView d, SReply& reply) {
  const bool bV1 = os.Generation() == EGeneration::V1;
  const size_t nameAt = bV1 ? 9 : 8;
  if (d.size() < nameAt + 1) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (GetBE16(d.data()) != FID_MF) {
    reply.wSW = SW_WRONG_DATA;
    return;
  }
  if (os.Image().MF() != nullptr) {
    reply.wSW = SW_FILE_EXISTS;
    return;
  }
  Bytes name(d.begin() + nameAt, d.end());
  while (!name.empty() && name.back() == 0x00) name.pop_back();
  if (name.size() > 16) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  auto mf = SFileNode::MakeDF(FID_MF, 0, name);
  const size_t a = bV1 ? 4 : 2;
  mf->access = {d[a + 2], d[a], d[a + 1], 0x00};
  os.Image().SetMF(std::move(mf));
}

// The fid of a new file against the current DF: 6A89 when it is taken.
bool FidFree(const SFileNode& df, uint16_t fid, uint16_t& sw) {
  if (fid == FID_MF) {
    sw = SW_WRONG_DATA;
    return false;
  }
  if (fid == df.wFid || df.FindChild(fid) != nullptr) {
    sw = SW_FILE_EXISTS;
    return false;
  }
  return true;
}

// V1: fid size A1 A2 00 01 FF name. V2: fid 00 00 A1 A2 00 81 00 name.
void CreateDF(CCardOS& os, ByteView d, SReply& reply) {
  const bool bV1 = os.Generation() == EGeneration::V1;
  SFileNode* cur = os.Session().pCurrentDF;
  if (cur == nullptr) {
    reply.wSW = SW_FILE_NOT_FOUND;
    return;
  }
  if (d.size() < 10 || d.size() > 9 + 16) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  const bool bForm =
      d[6] == 0x00 && (bV1 ? (d[7] == 0x01 && d[8] == 0xFF)
                           : (d[2] == 0x00 && d[3] == 0x00 && d[7] == 0x81 && d[8] == 0x00));
  if (!bForm) {
    reply.wSW = SW_WRONG_DATA;
    return;
  }
  const uint16_t fid = GetBE16(d.data());
  if (!FidFree(*cur, fid, reply.wSW)) return;
  const uint32_t reservation = bV1 ? GetBE16(d.data() + 2) : 0;
  if (reservation > os.Image().FreeSpaceIn(cur)) {
    reply.wSW = SW_NOT_ENOUGH_SPACE;
    return;
  }
  auto df = SFileNode::MakeDF(fid, reservation, d.subspan(9));
  df->access = {d[4], d[5], 0x00, 0x00};
  cur->AddChild(std::move(df));
}

// type fid size A1 A2 A3 A4, then FF 00 (V1) or 00 00 (V2), then for
// private-key files K1 00 K2.
void CreateEF(CCardOS& os, ByteView d, SReply& reply) {
  const bool bV1 = os.Generation() == EGeneration::V1;
  SFileNode* cur = os.Session().pCurrentDF;
  if (cur == nullptr) {
    reply.wSW = SW_FILE_NOT_FOUND;
    return;
  }
  if (d.size() != 11 && d.size() != 14) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  const uint8_t type = d[0];
  const uint16_t fid = GetBE16(d.data() + 1);
  const uint16_t size = GetBE16(d.data() + 3);
  const bool bKnownType = type == EF_BINARY || type == 0x01 || type == 0x02 || type == 0x03 ||
                          type == EF_PRIVATE_KEY || type == EF_KEY_FILE;
  const bool bForm =
      d[9] == (bV1 ? 0xFF : 0x00) && d[10] == 0x00 && (d.size() == 11 || d[12] == 0x00);
  if (!bKnownType || !bForm || size == 0) {
    reply.wSW = SW_WRONG_DATA;
    return;
  }
  if (!FidFree(*cur, fid, reply.wSW)) return;
  if (type == EF_KEY_FILE && cur->KeyFile() != nullptr) {
    reply.wSW = SW_FILE_EXISTS;
    return;
  }
  if (size > os.Image().FreeSpaceIn(cur)) {
    reply.wSW = SW_NOT_ENOUGH_SPACE;
    return;
  }
  auto ef = SFileNode::MakeEF(fid, type, size);
  std::copy_n(d.begin() + 5, 4, ef->access.begin());
  if (d.size() == 14) {
    ef->byK1 = d[11];
    ef->byK2 = d[13];
  }
  cur->AddChild(std::move(ef));
}

void Create(CCardOS& os, const CApdu& apdu, SReply& reply) {
  if (!apdu.HasData()) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (apdu.P2() != 0x00) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  switch (apdu.P1()) {
    case 0x00:
      CreateMF(os, apdu.Data(), reply);
      break;
    case 0x01:
      CreateDF(os, apdu.Data(), reply);
      break;
    case 0x02:
      CreateEF(os, apdu.Data(), reply);
      break;
    default:
      reply.wSW = SW_WRONG_P1P2;
  }
}

// Removes everything in the current DF; needs the admin PIN when the DF has one.
void EraseDF(CCardOS& os, SReply& reply) {
  SFileNode* cur = os.Session().pCurrentDF;
  if (cur == nullptr) {
    reply.wSW = SW_FILE_NOT_FOUND;
    return;
  }
  SFileNode* kf = cur->KeyFile();
  const bool bHasAdmin = kf != nullptr && kf->FindKey(0x3A, 0x01) != nullptr;
  if (bHasAdmin && os.Session().byLevel != LEVEL_ADMIN) {
    reply.wSW = SW_SECURITY_NOT_SATISFIED;
    return;
  }
  for (const auto& child : cur->children) os.Forget(child.get());
  cur->children.clear();
  os.Session().byLevel = LEVEL_NONE;
}

enum class EDeleteKind { Any, EF, DF };

void DeleteChild(CCardOS& os, uint16_t fid, EDeleteKind kind, SReply& reply) {
  SFileNode* cur = os.Session().pCurrentDF;
  SFileNode* node = cur != nullptr ? cur->FindChild(fid) : nullptr;
  if (node == nullptr || (kind == EDeleteKind::EF && node->bDF) ||
      (kind == EDeleteKind::DF && !node->bDF)) {
    reply.wSW = SW_FILE_NOT_FOUND;
    return;
  }
  os.Forget(node);
  cur->RemoveChild(fid);
}

// V1: 80 EE 00 00 [02 fid] DF (no fid: erase), 80 EE 00 01 02 fid EF.
// V2: 80 EE 00 02 02 fid any file, 80 EE 00 01 00 key file 0000, 80 EE 00 00 00 erase.
void Delete(CCardOS& os, const CApdu& apdu, SReply& reply) {
  ByteView d = apdu.Data();
  if (apdu.P1() != 0x00) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  if (!d.empty() && d.size() != 2) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  const bool bV1 = os.Generation() == EGeneration::V1;
  const bool bFid = d.size() == 2;
  const uint16_t fid = bFid ? GetBE16(d.data()) : 0;
  switch (apdu.P2()) {
    case 0x00:
      if (!bFid) {
        EraseDF(os, reply);
      } else if (bV1) {
        DeleteChild(os, fid, EDeleteKind::DF, reply);
      } else {
        reply.wSW = SW_WRONG_LENGTH;
      }
      return;
    case 0x01:
      if (bV1 != bFid) {
        reply.wSW = SW_WRONG_LENGTH;
      } else {
        DeleteChild(os, fid, EDeleteKind::EF, reply);
      }
      return;
    case 0x02:
      if (bV1) {
        reply.wSW = SW_WRONG_P1P2;
      } else if (!bFid) {
        reply.wSW = SW_WRONG_LENGTH;
      } else {
        DeleteChild(os, fid, EDeleteKind::Any, reply);
      }
      return;
    default:
      reply.wSW = SW_WRONG_P1P2;
  }
}

void EraseMF(CCardOS& os, const CApdu& apdu, SReply& reply) {
  if (apdu.P1P2() != 0) {
    reply.wSW = SW_WRONG_P1P2;
    return;
  }
  if (!apdu.Data().empty()) {
    reply.wSW = SW_WRONG_LENGTH;
    return;
  }
  if (!os.Session().bMfAuthenticated) {
    reply.wSW = SW_SECURITY_NOT_SATISFIED;
    return;
  }
  if (os.Image().MF() == nullptr) {
    reply.wSW = SW_FILE_NOT_FOUND;
    return;
  }
  os.Forget(os.Image().MF());
  os.Image().SetMF(nullptr);
}

// 80 2A 00 00 08 FF x 8 before the MF is made again: accepted as it comes.
void PreCreate(const CApdu& apdu, SReply& reply) {
  if (apdu.P1P2() != 0) {
    reply.wSW = SW_WRONG_P1P2;
  } else if (apdu.Data().size() != 8) {
    reply.wSW = SW_WRONG_LENGTH;
  }
}

}  // namespace

bool HandleFileCommand(CCardOS& os, const CApdu& apdu, SReply& reply) {
  const uint16_t op = static_cast<uint16_t>((apdu.Cla() << 8) | apdu.Ins());
  switch (op) {
    case 0x00A4:
      Select(os, apdu, reply);
      return true;
    case 0x00B0:
      ReadBinary(os, apdu, reply);
      return true;
    case 0x00D6:
      UpdateBinary(os, apdu, reply);
      return true;
    case 0x04B0:
      SecureRead(os, apdu, reply);
      return true;
    case 0x04D6:
      SecureUpdate(os, apdu, reply);
      return true;
    case 0x8034:
      FileInfo(os, apdu, reply);
      return true;
    case 0x80A6:
      CurrentDF(os, apdu, reply);
      return true;
    case 0x80E0:
      Create(os, apdu, reply);
      return true;
    case 0x80EE:
      Delete(os, apdu, reply);
      return true;
    case 0x800E:
      EraseMF(os, apdu, reply);
      return true;
    case 0x802A:
      PreCreate(apdu, reply);
      return true;
    default:
      return false;
  }
}

}  // namespace vtoken
