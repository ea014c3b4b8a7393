#pragma once
// Short command APDUs as the key, cipher and digest operations of CDevice
// build them, the reply buffer they are answered into, and the chained
// sending of data longer than one command. Internal to the device layer.
//
// Both buffers wipe themselves when they go: commands and replies carry
// private keys, session keys, plaintexts and agreed keys.

#include <cstdint>

#include "device/Device.h"
#include "runtime/QvErrors.h"

// The one-byte Lc of a short command.
inline constexpr uint32_t QV_MAX_SHORT_LC = 255;
// Response capacity of the key, cipher and digest commands.
inline constexpr uint32_t QV_KEY_REPLY_CAP = 512;
// Chained data moves in pieces of this many bytes; P2 tells the card which
// piece comes (the last one may be empty).
inline constexpr uint32_t QV_CHAIN_PIECE_LEN = 128;
inline constexpr uint8_t QV_CHAIN_FIRST = 0x00;
inline constexpr uint8_t QV_CHAIN_MIDDLE = 0x01;
inline constexpr uint8_t QV_CHAIN_LAST = 0x02;

// CLA INS P1 P2 Lc and up to 255 data bytes. With no data the command is the
// five header bytes with P3 = 0.
class CShortApdu {
 public:
  CShortApdu(uint8_t bCla, uint8_t bIns, uint8_t bP1, uint8_t bP2);
  ~CShortApdu();
  CShortApdu(const CShortApdu&) = delete;
  CShortApdu& operator=(const CShortApdu&) = delete;

  // Each adds to the data and Lc; false, with nothing added, when the data
  // would pass QV_MAX_SHORT_LC bytes (pb may be null only with n = 0).
  bool Append(const uint8_t* pb, uint32_t n);
  bool AppendByte(uint8_t b);
  bool AppendBE16(uint16_t w);

  const uint8_t* Bytes() const { return m_ab; }
  uint32_t Size() const { return kHeaderLen + m_ab[kHeaderLen - 1]; }

 private:
  static constexpr uint32_t kHeaderLen = 5;
  uint8_t m_ab[kHeaderLen + QV_MAX_SHORT_LC];
};

// The data of one reply, at most QV_KEY_REPLY_CAP bytes.
class CCardReply {
 public:
  CCardReply() = default;
  ~CCardReply();
  CCardReply(const CCardReply&) = delete;
  CCardReply& operator=(const CCardReply&) = delete;

  const uint8_t* Data() const { return m_ab; }
  uint32_t Len() const { return m_ulLen; }

  // One exchange through the device's SendAPDU. The reply holds what came,
  // also with a card status other than 9000.
  QVRESULT Send(IDevice* pDevice, const CShortApdu& command,
                uint32_t dwTimeMode = QV_TIME_MODE_NORMAL);

 private:
  uint8_t m_ab[QV_KEY_REPLY_CAP] = {};
  uint32_t m_ulLen = 0;
};

// Where a chained sequence stopped, for the operations that map a failure of
// the last command differently from one of an earlier command.
struct SChainResult {
  QVRESULT rv = QVR_OK;
  bool bLastCommand = false;  // rv came from the last command of the chain
};

// The data of a chain after its first command: each whole 128-byte piece
// with P2 01, then the rest with P2 02 (an empty last command when nothing
// is left). Stops at the first failure; on success pReply holds the last
// command's reply.
SChainResult SendChainRest(IDevice* pDevice, uint8_t bCla, uint8_t bIns, uint8_t bP1,
                           const uint8_t* pbData, uint32_t ulLen, CCardReply& reply);

// A whole chain: the first piece (up to 128 bytes) with P2 00, then the rest
// as SendChainRest sends it.
SChainResult SendChain(IDevice* pDevice, uint8_t bCla, uint8_t bIns, uint8_t bP1,
                       const uint8_t* pbData, uint32_t ulLen, CCardReply& reply);

// The reply into a caller's buffer: *pulOutLen holds the capacity in and the
// reply's length out. A null pbOut asks for the length only; a smaller
// capacity gives QVR_BUFFER_TOO_SMALL and writes nothing.
QVRESULT CopyReplyOut(const CCardReply& reply, uint8_t* pbOut, uint32_t* pulOutLen);
