/*
 * Builds short command APDUs in a fixed buffer, sends them and keeps the bounded reply. A caller
 * fills a CShortApdu, passes it to CCardReply::Send and reads the reply or has CopyReplyOut copy
 * it. The chain functions repeat that with one reply object, so each exchange replaces the reply
 * before it. The Lc byte inside the buffer is the only record of how much data a command holds.
 */
#include "device/ShortApdu.h"

#include <algorithm>
#include <cstring>

#include "platform/Random.h"

CShortApdu::CShortApdu(uint8_t bCla, uint8_t bIns, uint8_t bP1, uint8_t bP2)
    : m_ab{bCla, bIns, bP1, bP2, 0} {}

// Wiping Size() bytes is enough, because data enters only through Append and Lc counts all of it.
CShortApdu::~CShortApdu() { plat::SecureWipe(m_ab, Size()); }

bool CShortApdu::Append(const uint8_t* pb, uint32_t n) {
  const uint32_t ulHave = m_ab[kHeaderLen - 1];
  // Subtracting from the limit cannot wrap as ulHave + n could: with 250 bytes held, 5 more fit
  // and 6 are refused.
  if (n > QV_MAX_SHORT_LC - ulHave || (pb == nullptr && n != 0)) return false;
  if (n != 0) memcpy(m_ab + kHeaderLen + ulHave, pb, n);
  m_ab[kHeaderLen - 1] = static_cast<uint8_t>(ulHave + n);
  return true;
}

bool CShortApdu::AppendByte(uint8_t b) { return Append(&b, 1); }

bool CShortApdu::AppendBE16(uint16_t w) {
  const uint8_t ab[2] = {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)};
  return Append(ab, sizeof ab);
}

CCardReply::~CCardReply() { plat::SecureWipe(m_ab, sizeof m_ab); }

QVRESULT CCardReply::Send(IDevice* pDevice, const CShortApdu& command, uint32_t dwTimeMode) {
  m_ulLen = sizeof m_ab;
  const QVRESULT rv =
      pDevice->SendAPDU(command.Bytes(), command.Size(), m_ab, &m_ulLen, dwTimeMode);
  // SendAPDU may report a length it could not deliver (a GET RESPONSE chain
  // larger than the buffer); only what the buffer holds counts.
  m_ulLen = std::min<uint32_t>(m_ulLen, sizeof m_ab);
  return rv;
}

SChainResult SendChainRest(IDevice* pDevice, uint8_t bCla, uint8_t bIns, uint8_t bP1,
                           const uint8_t* pbData, uint32_t ulLen, CCardReply& reply) {
  uint32_t ulAt = 0;
  // ulAt never passes ulLen, so the difference cannot wrap. 300 bytes give two middle pieces and a
  // last one of 44; 256 give two and an empty last one.
  for (; ulLen - ulAt >= QV_CHAIN_PIECE_LEN; ulAt += QV_CHAIN_PIECE_LEN) {
    CShortApdu piece(bCla, bIns, bP1, QV_CHAIN_MIDDLE);
    piece.Append(pbData + ulAt, QV_CHAIN_PIECE_LEN);
    const QVRESULT rv = reply.Send(pDevice, piece);
    if (rv != QVR_OK) return {rv, false};
  }
  CShortApdu last(bCla, bIns, bP1, QV_CHAIN_LAST);
  last.Append(ulLen == ulAt ? nullptr : pbData + ulAt, ulLen - ulAt);
  return {reply.Send(pDevice, last), true};
}

SChainResult SendChain(IDevice* pDevice, uint8_t bCla, uint8_t bIns, uint8_t bP1,
                       const uint8_t* pbData, uint32_t ulLen, CCardReply& reply) {
  const uint32_t ulFirst = std::min(ulLen, QV_CHAIN_PIECE_LEN);
  CShortApdu first(bCla, bIns, bP1, QV_CHAIN_FIRST);
  first.Append(pbData, ulFirst);
  const QVRESULT rv = reply.Send(pDevice, first);
  if (rv != QVR_OK) return {rv, false};
  return SendChainRest(pDevice, bCla, bIns, bP1, pbData + ulFirst, ulLen - ulFirst, reply);
}

QVRESULT CopyReplyOut(const CCardReply& reply, uint8_t* pbOut, uint32_t* pulOutLen) {
  if (pbOut != nullptr) {
    if (*pulOutLen < reply.Len()) return QVR_BUFFER_TOO_SMALL;
    if (reply.Len() != 0) memcpy(pbOut, reply.Data(), reply.Len());
  }
  *pulOutLen = reply.Len();
  return QVR_OK;
}
