/*
 * Routes each command to the first command family that accepts it and keeps the session state the
 * families share. Reset sets up that state for a power-on. SelectDF and Forget then move or drop
 * the current files and take the security state with them. The session holds raw pointers into the
 * image's file tree, so a subtree goes through Forget before it is removed. Key lookup and access
 * checks read the session as it stands at the call.
 */
#include "vtoken/core/CardOS.h"

#include "vtoken/core/CardCrypto.h"
#include "vtoken/core/DataCommands.h"
#include "vtoken/core/EccCommands.h"
#include "vtoken/core/FileCommands.h"
#include "vtoken/core/KeyCommands.h"
#include "vtoken/core/PinCommands.h"
#include "vtoken/core/SessionCommands.h"

namespace vtoken {

void CCardOS::Reset() {
  crypto::Wipe(m_session.challenge.data(), m_session.challenge.size());
  m_session = SCardSession();
  // Null on an erased card, so a current DF cannot be taken for granted even right after a reset.
  m_session.pCurrentDF = m_image.MF();
  m_crypto = SCryptoSession();
}

void CCardOS::Process(const CApdu& apdu, SReply& reply) {
  reply.data.clear();
  reply.wSW = SW_OK;
  const uint8_t cla = apdu.Cla();
  if (cla != 0x00 && cla != 0x04 && cla != 0x80 && cla != 0x84 && cla != 0x8C) {
    reply.wSW = SW_CLA_NOT_SUPPORTED;
    return;
  }
  // The key and session families come before the PIN family: 80 D4 3C is
  // theirs, the other 80 D4 forms the PIN family's.
  if (!HandleFileCommand(*this, apdu, reply) && !HandleKeyCommand(*this, apdu, reply) &&
      !HandleEccCommand(*this, apdu, reply) && !HandleSessionCommand(*this, apdu, reply) &&
      !HandlePinCommand(*this, apdu, reply) && !HandleDataCommand(*this, apdu, reply)) {
    reply.data.clear();
    reply.wSW = SW_INS_NOT_SUPPORTED;
    return;
  }
  // A family returns true once it has taken a command, even if the command failed, so data left by
  // a failed one is dropped here.
  if (reply.wSW != SW_OK) reply.data.clear();
}

// With 32 bytes ready and Le 16, the 6C switch gives 6C20 and no data; without it the first 16
// bytes go out with SW_OK. With Le 64 and no switch the 32 bytes stay as they are. 256 ready bytes
// are reported as 6C00.
void CCardOS::FitToLe(const CApdu& apdu, SReply& reply) const {
  const uint32_t le = apdu.Le();
  if (reply.wSW != SW_OK || apdu.HasData() || le == 0 || reply.data.empty() ||
      reply.data.size() == le)
    return;
  if (m_knobs.bShortRead6C) {
    reply.wSW = static_cast<uint16_t>(0x6C00 | (reply.data.size() & 0xFF));
    reply.data.clear();
  } else if (reply.data.size() > le) {
    reply.data.resize(le);
  }
}

bool CCardOS::TakeChallenge(std::array<uint8_t, 8>& out) {
  if (!m_session.bHaveChallenge) return false;
  out = m_session.challenge;
  crypto::Wipe(m_session.challenge.data(), m_session.challenge.size());
  m_session.bHaveChallenge = false;
  return true;
}

void CCardOS::SelectDF(SFileNode* df) {
  m_crypto.ClearChain();
  m_session.pCurrentDF = df;
  m_session.pCurrentEF = nullptr;
  m_session.byLevel = LEVEL_NONE;
  m_session.bDevAuthenticated = false;
  m_session.bMfAuthenticated = false;
}

void CCardOS::Forget(const SFileNode* node) {
  if (node == nullptr) return;
  // Removing only the current EF leaves the DF and its login in place.
  if (node->Contains(m_session.pCurrentEF)) m_session.pCurrentEF = nullptr;
  if (node->Contains(m_session.pCurrentDF)) {
    m_crypto.ClearChain();
    m_session.pCurrentDF = nullptr;
    m_session.pCurrentEF = nullptr;
    m_session.byLevel = LEVEL_NONE;
    m_session.bDevAuthenticated = false;
    m_session.bMfAuthenticated = false;
  }
}

// The high digit is the top level and the low digit the bottom one: 54 admits 4 and 5, while 0F
// and EF describe empty ranges and admit nobody.
bool CCardOS::AccessAllowed(uint8_t accessByte) const {
  if (!m_knobs.bStrictAccess) return true;
  const uint8_t level = m_session.byLevel;
  switch (accessByte) {
    case 0x0F:
    case 0xEF:
      return false;
    case 0x44:
      return level == LEVEL_USER;
    case 0x55:
      return level == LEVEL_ADMIN;
    case 0x54:
      return level == LEVEL_USER || level == LEVEL_ADMIN;
    case 0xF2:
      return level >= 2;
    default:
      // F0 and every byte the model does not name: free. The MF's 33 must be,
      // as the application table is written without a login.
      return true;
  }
}

SFileNode* CCardOS::CurrentKeyFile() const {
  return m_session.pCurrentDF != nullptr ? m_session.pCurrentDF->KeyFile() : nullptr;
}

SFileNode* CCardOS::MFKeyFile() const {
  return m_image.MF() != nullptr ? m_image.MF()->KeyFile() : nullptr;
}

// A record whose key is not 16 bytes counts as absent, and the search moves on to the next source.
Bytes CCardOS::SmKey() const {
  if (SFileNode* kf = CurrentKeyFile()) {
    if (const SKeyRecord* rec = kf->FindKey(0x36, 0x00); rec != nullptr && rec->key.size() == 16)
      return rec->key;
  }
  if (SFileNode* kf = MFKeyFile()) {
    if (const SKeyRecord* rec = kf->FindKey(0xF6, 0x00); rec != nullptr && rec->key.size() == 16)
      return rec->key;
  }
  const auto& k = m_image.SeedKeys().k112;
  return Bytes(k.begin(), k.end());
}

}  // namespace vtoken
