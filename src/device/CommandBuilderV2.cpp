/*
 * Builds the second generation's commands and decodes its replies, again through a local CCommand
 * and CopyTo with no state kept. File information carries 24-bit values here against 16-bit ones
 * in the first generation, total space comes from a real query, and one delete command serves
 * files and directories alike. The file-information parser also takes input from the record it
 * fills, so callers must prepare that record.
 */
#include "device/CommandBuilderV2.h"

QVRESULT CCommandBuilderV2::BuildCreateMF(uint8_t* pbApdu, uint32_t* pulApduLen, uint8_t a1,
                                          uint8_t a2, uint8_t a3) const {
  // Eight leading bytes and the 14-character name make 22, the Lc of 0x16; no zero follows the
  // name.
  return CCommand()
      .Bytes({0x80, 0xE0, 0x00, 0x00, 0x16})
      .Bytes({0x3F, 0x00, a2, a3, a1, 0x00, 0x00, 0x00})
      .Text(QV_MF_NAME)
      .CopyTo(pbApdu, pulApduLen);
}

QVRESULT CCommandBuilderV2::QVCreateFile(uint8_t* pbApdu, uint32_t* pulApduLen,
                                         uint32_t* pdwTimeMode, uint16_t wFileId,
                                         const QVCREATEFILEPARAM* pParam) const {
  QVRESULT rv = CheckCreateFile(pdwTimeMode, pParam);
  if (rv != QVR_OK) return rv;
  const QVCREATEFILEPARAM& p = *pParam;
  const uint16_t wSize = static_cast<uint16_t>(p.dwFileSize);

  // The second generation sizes directories itself: their commands carry no size.
  CCommand cmd;
  cmd.Bytes({0x80, 0xE0});
  switch (p.dwFileClass) {
    case FILE_CLASS_DDF:
      cmd.Bytes({0x00, 0x00, 0x16})
          .Word(wFileId).Bytes({p.bA1, p.bA2, p.bA3, 0xFF, 0xFF, 0x00})
          .Text(QV_MF_NAME);
      break;
    case FILE_CLASS_DF:
      // The size field keeps its place in the layout but goes out as zero, so Lc stays 0x0E as in
      // the first generation.
      cmd.Bytes({0x01, 0x00, 0x0E})
          .Word(wFileId).Word(0x0000).Bytes({p.bA1, p.bA2, 0x00, 0x81, 0x00})
          .Text(QV_APP_DF_NAME);
      break;
    case FILE_CLASS_PRIVATE_KEY:
      cmd.Bytes({0x02, 0x00, 0x0E})
          .Byte(FileClassByte(p.dwFileClass)).Word(wFileId).Word(wSize)
          .Bytes({p.bA1, p.bA2, p.bA3, p.bA4, 0x00, 0x00})
          .Bytes({p.bK1, 0x00, p.bK2});
      break;
    default:
      cmd.Bytes({0x02, 0x00, 0x0B})
          .Byte(FileClassByte(p.dwFileClass)).Word(wFileId).Word(wSize)
          .Bytes({p.bA1, p.bA2, p.bA3, p.bA4, 0x00, 0x00});
      break;
  }
  rv = cmd.CopyTo(pbApdu, pulApduLen);
  if (rv == QVR_OK) *pdwTimeMode = CreateFileTimeMode(p.dwFileClass);
  return rv;
}

// An id of 0 gives P2 01 and no data; otherwise P2 is 02 and the id follows, so 0xEF01 becomes 80
// EE 00 02 02 EF 01.
QVRESULT CCommandBuilderV2::BuildDeleteFile(uint8_t* pbApdu, uint32_t* pulApduLen,
                                            uint16_t wFileId) const {
  CCommand cmd;
  cmd.Bytes({0x80, 0xEE, 0x00});
  if (wFileId == 0) {
    cmd.Bytes({0x01, 0x00});
  } else {
    cmd.Bytes({0x02, 0x02}).Word(wFileId);
  }
  return cmd.CopyTo(pbApdu, pulApduLen);
}

QVRESULT CCommandBuilderV2::BuildDeleteDF(uint8_t* pbApdu, uint32_t* pulApduLen,
                                          uint16_t wFileId) const {
  return BuildDeleteFile(pbApdu, pulApduLen, wFileId);
}

// P1 alone separates this from BuildGetTotalSpace: 01 asks for free space, 00 for the total.
QVRESULT CCommandBuilderV2::BuildGetFreeSpace(uint8_t* pbApdu, uint32_t* pulApduLen) const {
  return CCommand().Bytes({0x80, 0x26, 0x01, 0x00, 0x00}).CopyTo(pbApdu, pulApduLen);
}

QVRESULT CCommandBuilderV2::BuildGetTotalSpace(uint8_t* pbApdu, uint32_t* pulApduLen) const {
  return CCommand().Bytes({0x80, 0x26, 0x00, 0x00, 0x00}).CopyTo(pbApdu, pulApduLen);
}

// bB0 is read before it is overwritten, so the caller must set it before the call, and again
// before reusing the record. Leading reply bytes 01 00 00 give a dwF1 of 65536.
QVRESULT CCommandBuilderV2::ParseFileInfo(const uint8_t* pbReply, uint32_t ulReplyLen,
                                          QVFILEINFO* pInfo) const {
  if (pInfo == nullptr) return QVR_INVALID_PARAM;
  if (ulReplyLen < QV_FILE_INFO_REPLY_LEN) return QVR_DATA_ERROR;
  if (pbReply == nullptr) return QVR_INVALID_PARAM;
  pInfo->dwF1 = BytesToUInt(pbReply, 3);
  // A caller that marks B0 with 1 keeps its own F0.
  if (pInfo->bB0 != 1) pInfo->dwF0 = pInfo->dwF1;
  pInfo->dwF2 = BytesToUInt(pbReply + 3, 3);
  pInfo->bB0 = pbReply[6];
  pInfo->bB1 = pbReply[7];
  pInfo->bB2 = pbReply[8];
  pInfo->bB3 = pbReply[9];
  return QVR_OK;
}

QVRESULT CCommandBuilderV2::ParseTotalSpace(const uint8_t* pbReply, uint32_t ulReplyLen,
                                            uint32_t* pulTotal) const {
  if (pulTotal == nullptr) return QVR_INVALID_PARAM;
  // BytesToUInt gives 0 for more than four bytes, so an overlong reply is refused here instead of
  // passing as no space.
  if (ulReplyLen < 2 || ulReplyLen > 4) return QVR_DATA_ERROR;
  if (pbReply == nullptr) return QVR_INVALID_PARAM;
  *pulTotal = BytesToUInt(pbReply, ulReplyLen);
  return QVR_OK;
}
