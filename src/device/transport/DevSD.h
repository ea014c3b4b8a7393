#pragma once
// CDevSD: the placeholder-file transport. The token shows as a removable
// drive holding the file "PlaceHolder.key"; a command is a 512-byte block
// written into that file at the command offset, and the reply is read back
// from the same place, past the operating system's cache:
//
//   header at file offset 512   7C D7 EB 3E DA 06 76 81 FD E0 18 78 03 9C 03 17,
//                               command offset (u32 LE), values A, B (u64 LE)
//   command block               45 80 77 8D 18 BB 16 2B C7 0D D8 D5 B0 28 55 57,
//                               01 80 00 00, the APDU (5 to 492 bytes), zeros
//   reload-response block       the same signature, 00 00 00 00, E1, zeros
//   response block              E6 80 C9 FD 18 BB 16 2B C7 0D D8 D5 B0 28 55 52,
//                               state (EE: busy), 3 bytes, L (u16 BE), L data
//                               bytes, SW1 SW2
//
// A device is named by the drive's mount point (platform/Drive.h). The
// command offset comes from the drive, so it decides where the library
// writes: it must be a multiple of 512, at least 1024 and leave a whole
// block inside the file, or the file is not taken. The file is opened
// without following a link and must be a regular file on the drive itself.
//
// There is no raw request here: GetATR's five zero bytes go to the token as
// an ordinary command, which answers the ATR as data with 9000.
//
// Open channels live in a process-wide set under a lock of their own, by
// ids that are never reused: a device that was closed can never reach a
// channel opened later, and an exchange keeps its channel alive while a
// close on another thread takes it out of the set.

#include <cstdint>

#include "device/Device.h"
#include "device/DeviceFactory.h"
#include "device/transport/TransportSleeper.h"

// Lists the removable drives of at least 5 MiB whose placeholder file is
// valid, in mount-table order, as consecutive zero-terminated mount points
// ending with one more zero (two zeros when there is none). *pulListLen is
// the list's room in and the bytes used out (without a list: the bytes
// needed); *pulCount the number of drives. QVR_BUFFER_TOO_SMALL when the
// list does not fit, QVR_DRIVE_LIST_FAILED when the mount table cannot be
// read, QVR_INVALID_PARAM without a length (or a count for a list). The
// first call marks the transport initialised.
QVRESULT EnumSdDevices(char* pszList, uint32_t* pulListLen, uint32_t* pulCount, uint32_t ulExtended);
// The same drives for the factory: at most QV_MAX_DEV_SUM into names[0..7].
QVRESULT DiscoverSdDrives(char (*pNames)[QV_DEV_NAME_SIZE], uint32_t* pulCount, uint32_t ulExtended);

// Reads the placeholder file's header on the drive: the command offset and
// the two values, to the arguments that are not null. QVR_INVALID_PARAM
// for a drive name that is not an absolute path of at most 259 characters,
// QVR_FILE_NOT_FOUND when the file cannot be opened (or is a link, not a
// regular file, or not on the drive), QVR_RECV_TIMEOUT when the header
// cannot be read, QVR_PLACEHOLDER_INVALID for a wrong signature or a command
// offset the file cannot take.
QVRESULT CheckPHFileAndLoadCommOffset(const char* szDrive, uint32_t* pdwCommOffset, uint64_t* pqwValueA,
                                      uint64_t* pqwValueB);

class CDevSD : public CDevice {
 public:
  static constexpr uint32_t kBlockSize = 512;
  static constexpr uint32_t kHeaderOffset = 512;
  static constexpr uint32_t kMinCommandOffset = 1024;
  static constexpr uint32_t kMinApduLen = 5;
  static constexpr uint32_t kMaxApduLen = 492;
  // What a response block can carry besides its header and status word.
  static constexpr uint32_t kMaxReplyDataLen = 488;
  static constexpr uint32_t kReadTries = 5;
  static constexpr uint64_t kMinDriveSize = 0x500000;
  static constexpr const char* kPlaceholderName = "PlaceHolder.key";

  // A closed transport whose waits go to the sleeper (the system's when
  // null; it must outlive the object). Null when out of memory.
  static CDevSD* Create(ITransportSleeper* pSleeper = nullptr);

  // Whether a channel of that id is open, and closing it (nothing for an
  // id that is not).
  static bool IsChannelRegistered(uint64_t qwChannel);
  static void CloseChannel(uint64_t qwChannel);

  QVRESULT GetDevType(uint32_t* pdwType) override;

  // Transport hooks. Open: QVR_SD_NOT_INITIALIZED before the first
  // listing, QVR_INVALID_PARAM for a bad drive name, the placeholder
  // check's code, QVR_COMM_BUFFER_FAILED, QVR_SD_OPEN_FAILED.
  QVRESULT Open(const char* szDrive) override;
  QVRESULT Close() override;
  // QVR_INVALID_PARAM (APDU of 5 to 492 bytes), QVR_SD_NOT_INITIALIZED,
  // QVR_INVALID_HANDLE (not open, or closed), QVR_SEND_FAILED,
  // QVR_RECV_TIMEOUT (the time limit of dwTimeMode's class: 30, 50 or 80 s
  // as a sum of scheduled waits, or no response signature in five reads),
  // QVR_DATA_ERROR (a length no block holds), QVR_BUFFER_TOO_SMALL.
  QVRESULT __SendAPDU(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse,
                      uint32_t* pulResponseLen, uint32_t dwTimeMode) override;

  uint64_t GetChannel() const { return m_qwChannel; }

 protected:
  explicit CDevSD(ITransportSleeper& sleeper) : m_sleeper(sleeper) {}
  ~CDevSD() override;

 private:
  ITransportSleeper& m_sleeper;
  uint64_t m_qwChannel = 0;  // 0: none
};
