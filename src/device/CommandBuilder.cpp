/*
 * Assembles card commands by chained appends to a fixed buffer and copies the finished bytes to
 * the caller. The appends return the command itself rather than a result, so an overflow is only
 * remembered and comes out in CopyTo, which ends each chain. The static helpers convert hex and
 * integers and check or translate file-creation values. GetCommandBuilder selects one of two
 * long-lived builders by version.
 */
#include "device/CommandBuilder.h"

#include <cstring>

#include "device/ByteUtil.h"
#include "device/CommandBuilderV1.h"
#include "device/CommandBuilderV2.h"
#include "platform/NoDestroy.h"

CCommandBuilder::CCommand& CCommandBuilder::CCommand::Byte(uint8_t b) {
  // A byte that does not fit is dropped and flagged, so the chain can go on and CopyTo refuses the
  // truncated command.
  if (m_ulLen < sizeof m_ab) {
    m_ab[m_ulLen++] = b;
  } else {
    m_bOverflow = true;
  }
  return *this;
}

CCommandBuilder::CCommand& CCommandBuilder::CCommand::Bytes(std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) Byte(b);
  return *this;
}

CCommandBuilder::CCommand& CCommandBuilder::CCommand::Word(uint16_t w) {
  // High byte first: 0x3F00 is appended as 3F 00.
  return Byte(static_cast<uint8_t>(w >> 8)).Byte(static_cast<uint8_t>(w));
}

CCommandBuilder::CCommand& CCommandBuilder::CCommand::Text(const char* sz) {
  // The terminating zero is not appended, and sz must not be null.
  for (; *sz != '\0'; ++sz) Byte(static_cast<uint8_t>(*sz));
  return *this;
}

QVRESULT CCommandBuilder::CCommand::CopyTo(uint8_t* pbApdu, uint32_t* pulApduLen) const {
  // Overflow is tested first, so it is reported even when the output pointers are null.
  if (m_bOverflow) return QVR_FAILED;
  if (pulApduLen == nullptr) return QVR_INVALID_PARAM;
  if (m_ulLen == 0) {
    *pulApduLen = 0;
    return QVR_OK;
  }
  // *pulApduLen is the capacity on entry and the length on success; a refusal leaves it unchanged
  // and does not tell the size needed.
  if (pbApdu == nullptr || *pulApduLen < m_ulLen) return QVR_INVALID_PARAM;
  std::memcpy(pbApdu, m_ab, m_ulLen);
  *pulApduLen = m_ulLen;
  return QVR_OK;
}

QVRESULT CCommandBuilder::BuildEraseDF(uint8_t* pbApdu, uint32_t* pulApduLen) const {
  return CCommand().Bytes({0x80, 0xEE, 0x00, 0x00, 0x00}).CopyTo(pbApdu, pulApduLen);
}

QVRESULT CCommandBuilder::BuildSelectFile(uint8_t* pbApdu, uint32_t* pulApduLen,
                                          uint16_t wFileId) const {
  // The fifth byte announces the two data bytes of the file id, giving a command of 7 bytes.
  return CCommand().Bytes({0x00, 0xA4, 0x00, 0x00, 0x02}).Word(wFileId).CopyTo(pbApdu, pulApduLen);
}

uint32_t CCommandBuilder::HexToBytes(uint8_t* pbOut, const char* szHex, uint32_t ulHexLen) {
  if (pbOut == nullptr || szHex == nullptr) return 0;
  // An odd last digit is ignored: three digits give one byte. pbOut must hold ulHexLen / 2 bytes,
  // and a result of 0 means nothing was written.
  const uint32_t ulBytes = ulHexLen / 2;
  for (uint32_t i = 0; i < 2 * ulBytes; ++i) {
    if (HexDigitValue(szHex[i]) < 0) return 0;
  }
  for (uint32_t i = 0; i < ulBytes; ++i) {
    pbOut[i] = static_cast<uint8_t>(HexDigitValue(szHex[2 * i]) << 4 |
                                    HexDigitValue(szHex[2 * i + 1]));
  }
  return ulBytes;
}

uint32_t CCommandBuilder::BytesToUInt(const uint8_t* pb, uint32_t ulCount) {
  if (pb == nullptr || ulCount < 1 || ulCount > 4) return 0;
  uint32_t ulValue = 0;
  // The first byte is the most significant: 01 02 gives 0x0102, or 258. Four bytes are the most
  // that fit the result.
  for (uint32_t i = 0; i < ulCount; ++i) ulValue = ulValue << 8 | pb[i];
  return ulValue;
}

QVRESULT CCommandBuilder::CheckCreateFile(const uint32_t* pdwTimeMode,
                                          const QVCREATEFILEPARAM* pParam) {
  // pdwTimeMode is only tested for null here; its value is neither read nor set.
  if (pdwTimeMode == nullptr || pParam == nullptr) return QVR_INVALID_PARAM;
  if (pParam->dwFileClass > FILE_CLASS_MAX) return QVR_INVALID_HANDLE;
  // The command holds the size in two bytes; a larger one cannot be asked for.
  if (pParam->dwFileSize > 0xFFFF) return QVR_INVALID_PARAM;
  return QVR_OK;
}

uint32_t CCommandBuilder::CreateFileTimeMode(uint32_t dwFileClass) {
  return dwFileClass == FILE_CLASS_DDF || dwFileClass == FILE_CLASS_DF ? QV_TIME_MODE_CREATE_DF
                                                                       : QV_TIME_MODE_CREATE_FILE;
}

uint8_t CCommandBuilder::FileClassByte(uint32_t dwFileClass) {
  // The table is indexed by the file class, so its order must follow the class values: class 3
  // gives 0x04. Classes 0 to 2 give 0x00, as does a class out of range.
  static constexpr uint8_t s_abClassByte[FILE_CLASS_MAX + 1] = {0x00, 0x00, 0x00, 0x04,
                                                                0x01, 0x02, 0x03, 0x1E};
  return dwFileClass <= FILE_CLASS_MAX ? s_abClassByte[dwFileClass] : 0x00;
}

// Never destroyed: devices still build commands while the process exits.
ICommandBuilder* GetCommandBuilder(uint16_t wCOSVersion) {
  // Only the high byte decides: 0x0100 to 0x01FF get the first builder, every other value the
  // second. Each is created on first use and shared by later calls, so callers must not delete it.
  if ((wCOSVersion & 0xFF00) == 0x0100) {
    static plat::CNoDestroy<CCommandBuilderV1> s_builderV1;
    return s_builderV1.Get();
  }
  static plat::CNoDestroy<CCommandBuilderV2> s_builderV2;
  return s_builderV2.Get();
}
