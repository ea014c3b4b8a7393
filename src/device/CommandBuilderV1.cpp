/*
 * Turns the device layer's file-system requests into command bytes in the first generation's
 * layout and reads that generation's replies. Each build method strings header, length byte and
 * data together in a local CCommand, whose CopyTo checks the caller's buffer and reports the
 * length. Nothing is kept between calls: the caller sends the bytes itself and hands the reply to
 * the matching parse method.
 */
#include "device/CommandBuilderV1.h"

namespace {

// The first generation cannot report its total space; every card of it has 64 KiB.
constexpr uint32_t kV1TotalSpace = 0x10000;

}  // namespace

QVRESULT CCommandBuilderV1::BuildCreateMF(uint8_t* pbApdu, uint32_t* pulApduLen, uint8_t a1,
                                          uint8_t a2, uint8_t a3) const {
  // Lc 0x18 covers 24 data bytes: the last one is a zero after the name.
  return CCommand()
      .Bytes({0x80, 0xE0, 0x00, 0x00, 0x18})
      .Bytes({0x3F, 0x00, 0x00, 0x00, a2, a3, a1, 0x00, 0x00})
      .Text(QV_MF_NAME).Byte(0x00)
      .CopyTo(pbApdu, pulApduLen);
}

QVRESULT CCommandBuilderV1::QVCreateFile(uint8_t* pbApdu, uint32_t* pulApduLen,
                                         uint32_t* pdwTimeMode, uint16_t wFileId,
                                         const QVCREATEFILEPARAM* pParam) const {
  QVRESULT rv = CheckCreateFile(pdwTimeMode, pParam);
  if (rv != QVR_OK) return rv;
  const QVCREATEFILEPARAM& p = *pParam;
  // CheckCreateFile has already refused sizes above 0xFFFF, so the cast loses nothing: 0x0400 goes
  // out as 04 00.
  const uint16_t wSize = static_cast<uint16_t>(p.dwFileSize);

  CCommand cmd;
  cmd.Bytes({0x80, 0xE0});
  switch (p.dwFileClass) {
    case FILE_CLASS_DDF:
      // Lc 0x16 although 23 data bytes follow: this is the command the first
      // generation has always been sent.
      cmd.Bytes({0x00, 0x00, 0x16})
          .Word(wFileId).Word(wSize).Bytes({p.bA1, p.bA2, p.bA3, 0xFF, 0xFF})
          .Text(QV_MF_NAME);
      break;
    case FILE_CLASS_DF:
      cmd.Bytes({0x01, 0x00, 0x0E})
          .Word(wFileId).Word(wSize).Bytes({p.bA1, p.bA2, 0x00, 0x01, 0xFF})
          .Text(QV_APP_DF_NAME);
      break;
    // Three more bytes than the default layout (bK1, a zero and bK2) raise Lc from 0x0B to 0x0E.
    case FILE_CLASS_PRIVATE_KEY:
      cmd.Bytes({0x02, 0x00, 0x0E})
          .Byte(FileClassByte(p.dwFileClass)).Word(wFileId).Word(wSize)
          .Bytes({p.bA1, p.bA2, p.bA3, p.bA4, 0xFF, 0x00})
          .Bytes({p.bK1, 0x00, p.bK2});
      break;
    default:
      cmd.Bytes({0x02, 0x00, 0x0B})
          .Byte(FileClassByte(p.dwFileClass)).Word(wFileId).Word(wSize)
          .Bytes({p.bA1, p.bA2, p.bA3, p.bA4, 0xFF, 0x00});
      break;
  }
  rv = cmd.CopyTo(pbApdu, pulApduLen);
  // Written only after the copy succeeded, so a refused buffer leaves the caller's time mode
  // untouched.
  if (rv == QVR_OK) *pdwTimeMode = CreateFileTimeMode(p.dwFileClass);
  return rv;
}

QVRESULT CCommandBuilderV1::BuildDeleteFile(uint8_t* pbApdu, uint32_t* pulApduLen,
                                            uint16_t wFileId) const {
  return CCommand()
      .Bytes({0x80, 0xEE, 0x00, 0x01, 0x02}).Word(wFileId)
      .CopyTo(pbApdu, pulApduLen);
}

// Differs from BuildDeleteFile in P2, 00 here against 01 there. An id of 0 sends no data, giving
// 80 EE 00 00 00, while 0x3F01 gives 80 EE 00 00 02 3F 01.
QVRESULT CCommandBuilderV1::BuildDeleteDF(uint8_t* pbApdu, uint32_t* pulApduLen,
                                          uint16_t wFileId) const {
  CCommand cmd;
  cmd.Bytes({0x80, 0xEE, 0x00, 0x00});
  if (wFileId == 0) {
    cmd.Byte(0x00);
  } else {
    cmd.Byte(0x02).Word(wFileId);
  }
  return cmd.CopyTo(pbApdu, pulApduLen);
}

QVRESULT CCommandBuilderV1::BuildGetFreeSpace(uint8_t* pbApdu, uint32_t* pulApduLen) const {
  return CCommand().Bytes({0x80, 0x26, 0x00, 0x00, 0x02}).CopyTo(pbApdu, pulApduLen);
}

// The empty command copies out as length 0, so the caller sends nothing and goes straight to
// ParseTotalSpace, which needs no reply.
QVRESULT CCommandBuilderV1::BuildGetTotalSpace(uint8_t* pbApdu, uint32_t* pulApduLen) const {
  return CCommand().CopyTo(pbApdu, pulApduLen);
}

QVRESULT CCommandBuilderV1::ParseFileInfo(const uint8_t* pbReply, uint32_t ulReplyLen,
                                          QVFILEINFO* pInfo) const {
  if (pInfo == nullptr) return QVR_INVALID_PARAM;
  // Length is tested before the pointer, so a null reply of length 0 counts as a data error.
  if (ulReplyLen < QV_FILE_INFO_REPLY_LEN) return QVR_DATA_ERROR;
  if (pbReply == nullptr) return QVR_INVALID_PARAM;
  pInfo->dwF0 = BytesToUInt(pbReply, 2);
  pInfo->dwF1 = BytesToUInt(pbReply + 2, 2);
  pInfo->dwF2 = BytesToUInt(pbReply + 4, 2);
  pInfo->bB0 = pbReply[6];
  pInfo->bB1 = pbReply[7];
  pInfo->bB2 = pbReply[8];
  pInfo->bB3 = pbReply[9];
  return QVR_OK;
}

QVRESULT CCommandBuilderV1::ParseTotalSpace(const uint8_t* /*pbReply*/, uint32_t /*ulReplyLen*/,
                                            uint32_t* pulTotal) const {
  if (pulTotal == nullptr) return QVR_INVALID_PARAM;
  *pulTotal = kV1TotalSpace;
  return QVR_OK;
}
