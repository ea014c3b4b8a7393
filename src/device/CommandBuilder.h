#pragma once
// File-system commands of the card operating system. The two generations of
// the card OS lay out their create, delete and space commands differently;
// the device picks the matching builder once, from the COS version, and sends
// every such command through it.
//
// Every Build* operation writes a complete APDU into pbApdu. *pulApduLen
// carries the buffer's capacity in and the command's length out; a null
// pointer or a capacity below the command's length gives QVR_INVALID_PARAM
// and writes nothing. The builders hold no state and may be used from any
// thread.

#include <cstdint>
#include <initializer_list>

#include "runtime/QvErrors.h"

// File classes of QVCREATEFILEPARAM::dwFileClass (0 to 7).
inline constexpr uint32_t FILE_CLASS_DDF = 0;
inline constexpr uint32_t FILE_CLASS_DF = 1;
inline constexpr uint32_t FILE_CLASS_BINARY = 2;
inline constexpr uint32_t FILE_CLASS_PRIVATE_KEY = 3;
inline constexpr uint32_t FILE_CLASS_DF_KEY = 7;
inline constexpr uint32_t FILE_CLASS_MAX = 7;

// Time-out classes a create-file command asks for (dwTimeMode of the exchange).
inline constexpr uint32_t QV_TIME_MODE_CREATE_FILE = 2;
inline constexpr uint32_t QV_TIME_MODE_CREATE_DF = 3;

// What the device layer wants created; QVCreateFile turns it into a command.
struct QVCREATEFILEPARAM {
  uint32_t dwFileClass;
  uint32_t dwFileSize;  // at most 0xFFFF: the card keeps 16-bit sizes
  uint8_t bA1;
  uint8_t bA2;
  uint8_t bA3;
  uint8_t bA4;
  uint8_t bA5;  // part of the callers' records; no command carries it
  uint8_t bK1;
  uint8_t bK2;
};

// The card's 10-byte file-information reply (80 34), parsed.
struct QVFILEINFO {
  uint32_t dwF0;
  uint32_t dwF1;  // the file size
  uint32_t dwF2;
  uint8_t bB0;
  uint8_t bB1;
  uint8_t bB2;
  uint8_t bB3;
};

inline constexpr uint32_t QV_FILE_INFO_REPLY_LEN = 10;

// Names the create commands carry: the master file's and the one every
// application DF gets.
inline constexpr char QV_MF_NAME[] = "1PAY.SYS.DDF01";
inline constexpr char QV_APP_DF_NAME[] = "ZQKEY";

class ICommandBuilder {
 public:
  virtual ~ICommandBuilder() = default;

  // Master file 3F00 named "1PAY.SYS.DDF01" with the attribute bytes a1..a3.
  virtual QVRESULT BuildCreateMF(uint8_t* pbApdu, uint32_t* pulApduLen, uint8_t a1, uint8_t a2,
                                 uint8_t a3) const = 0;
  // Create-file command for pParam's class. *pdwTimeMode receives the
  // time-out class of the exchange: 3 for classes 0 and 1, else 2. A class
  // above 7 gives QVR_INVALID_HANDLE, a size above 0xFFFF QVR_INVALID_PARAM.
  virtual QVRESULT QVCreateFile(uint8_t* pbApdu, uint32_t* pulApduLen, uint32_t* pdwTimeMode,
                                uint16_t wFileId, const QVCREATEFILEPARAM* pParam) const = 0;
  virtual QVRESULT BuildDeleteFile(uint8_t* pbApdu, uint32_t* pulApduLen,
                                   uint16_t wFileId) const = 0;
  virtual QVRESULT BuildDeleteDF(uint8_t* pbApdu, uint32_t* pulApduLen,
                                 uint16_t wFileId) const = 0;
  // Erases the current DF.
  virtual QVRESULT BuildEraseDF(uint8_t* pbApdu, uint32_t* pulApduLen) const = 0;
  virtual QVRESULT BuildSelectFile(uint8_t* pbApdu, uint32_t* pulApduLen,
                                   uint16_t wFileId) const = 0;
  // A length of 0 out means this generation has no such command: send none.
  virtual QVRESULT BuildGetFreeSpace(uint8_t* pbApdu, uint32_t* pulApduLen) const = 0;
  virtual QVRESULT BuildGetTotalSpace(uint8_t* pbApdu, uint32_t* pulApduLen) const = 0;
  // Fills *pInfo from the 80 34 reply; fewer than 10 bytes give
  // QVR_DATA_ERROR and leave *pInfo as it was.
  virtual QVRESULT ParseFileInfo(const uint8_t* pbReply, uint32_t ulReplyLen,
                                 QVFILEINFO* pInfo) const = 0;
  virtual QVRESULT ParseTotalSpace(const uint8_t* pbReply, uint32_t ulReplyLen,
                                   uint32_t* pulTotal) const = 0;
};

// What both generations share: the select and erase commands and the
// conversions.
class CCommandBuilder : public ICommandBuilder {
 public:
  QVRESULT BuildEraseDF(uint8_t* pbApdu, uint32_t* pulApduLen) const override;
  QVRESULT BuildSelectFile(uint8_t* pbApdu, uint32_t* pulApduLen, uint16_t wFileId) const override;

  // ulHexLen / 2 bytes, two digits (either case) each, high digit first; a
  // trailing odd digit is not read. Returns the bytes written, or 0 (nothing
  // written) when szHex holds a character that is not a hex digit.
  static uint32_t HexToBytes(uint8_t* pbOut, const char* szHex, uint32_t ulHexLen);
  // Big-endian value of 1 to 4 bytes; any other count gives 0.
  static uint32_t BytesToUInt(const uint8_t* pb, uint32_t ulCount);

 protected:
  // A command being put together. The builders' commands are fixed and at
  // most 29 bytes; a write past the room is remembered and refused at CopyTo.
  class CCommand {
   public:
    CCommand& Byte(uint8_t b);
    CCommand& Bytes(std::initializer_list<uint8_t> bytes);
    CCommand& Word(uint16_t w);  // big-endian
    CCommand& Text(const char* sz);
    QVRESULT CopyTo(uint8_t* pbApdu, uint32_t* pulApduLen) const;

   private:
    uint8_t m_ab[32] = {};
    uint32_t m_ulLen = 0;
    bool m_bOverflow = false;
  };

  // Checks shared by both generations' QVCreateFile.
  static QVRESULT CheckCreateFile(const uint32_t* pdwTimeMode, const QVCREATEFILEPARAM* pParam);
  static uint32_t CreateFileTimeMode(uint32_t dwFileClass);
  // The type byte a create-file command carries for the class.
  static uint8_t FileClassByte(uint32_t dwFileClass);
};

// The builder for a card OS version: the first generation when
// (wCOSVersion & 0xFF00) == 0x0100, else the second (also for 0, a version
// that could not be read). The two builders live for the whole process.
ICommandBuilder* GetCommandBuilder(uint16_t wCOSVersion);
