/*
 * Declares the stateless builder that GetCommandBuilder hands out for versions outside 0x01xx,
 * including an unread 0; select and erase are inherited from the shared base.
 */
#pragma once
// Commands of the second generation of the card operating system.

#include "device/CommandBuilder.h"

class CCommandBuilderV2 final : public CCommandBuilder {
 public:
  QVRESULT BuildCreateMF(uint8_t* pbApdu, uint32_t* pulApduLen, uint8_t a1, uint8_t a2,
                         uint8_t a3) const override;
  QVRESULT QVCreateFile(uint8_t* pbApdu, uint32_t* pulApduLen, uint32_t* pdwTimeMode,
                        uint16_t wFileId, const QVCREATEFILEPARAM* pParam) const override;
  QVRESULT BuildDeleteFile(uint8_t* pbApdu, uint32_t* pulApduLen, uint16_t wFileId) const override;
  QVRESULT BuildDeleteDF(uint8_t* pbApdu, uint32_t* pulApduLen, uint16_t wFileId) const override;
  QVRESULT BuildGetFreeSpace(uint8_t* pbApdu, uint32_t* pulApduLen) const override;
  QVRESULT BuildGetTotalSpace(uint8_t* pbApdu, uint32_t* pulApduLen) const override;
  // Unlike the first generation's parser, this one reads pInfo->bB0 on entry: a value of 1 keeps
  // the caller's dwF0, another lets the file size replace it.
  QVRESULT ParseFileInfo(const uint8_t* pbReply, uint32_t ulReplyLen,
                         QVFILEINFO* pInfo) const override;
  QVRESULT ParseTotalSpace(const uint8_t* pbReply, uint32_t ulReplyLen,
                           uint32_t* pulTotal) const override;
};
