#pragma once
// The FUSE file system that stands in for a token seen as a removable
// drive: one file, "PlaceHolder.key" (64 KiB), through which the host talks
// to the token's card the way the firmware of such a token takes it:
//
//   file offset 512    the header: signature, the command offset (4096, LE),
//                      values A and B
//   command offset     a 512-byte command block written here is run at once;
//                      a 512-byte read here answers the response block
//
// Every open is direct I/O, so the kernel's page cache never answers a read
// and the host's O_DIRECT is honoured. The reply is computed when the
// command is written, so everything is deterministic. A command block
// carries no APDU length: the drive takes 5 + P3 bytes, except for the
// commands that take no data field (reads, challenges, GET RESPONSE and the
// device-data queries), whose P3 is the expected length; P3 = 0 gives 5.
//
// Test switches, for the next command on: busy reads answer state EE,
// unsigned reads answer the block as written (no response signature, until
// the host sends the reload-response command, which counts them down); a
// forged block is answered once in place of the card's; the size is what
// statfs reports; O_DIRECT may be refused.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vtoken/hid/CoreHidCard.h"
#include "vtoken/server/FuseSession.h"

namespace vtoken {

class CDriveFs {
 public:
  static constexpr uint32_t kFileSize = 64 * 1024;
  static constexpr uint32_t kCommandOffset = 4096;
  static constexpr uint32_t kBlockSize = 512;
  static constexpr uint64_t kDefaultSize = 16 * 1024 * 1024;

  CDriveFs() = default;
  ~CDriveFs() { Unmount(); }
  CDriveFs(const CDriveFs&) = delete;
  CDriveFs& operator=(const CDriveFs&) = delete;

  // Mounts on dir (an empty folder) with the card behind the file.
  bool Mount(const std::string& dir, std::unique_ptr<CCoreHidCard> pCard, std::string& error);
  void Unmount();

  void SetBusyReads(uint32_t n);
  void SetUnsignedReads(uint32_t n);
  void SetSize(uint64_t qwBytes);
  // Opens asking for O_DIRECT are refused (EINVAL), as some file systems do.
  void SetDirectRefused(bool bRefused);
  // A response block (zero-filled to 512 bytes) answered for the next
  // command instead of the card's reply; the card does not see it.
  void Forge(std::vector<uint8_t> block);
  // The last block the host wrote at the command offset, and the number of
  // reload-response commands since the last command.
  std::vector<uint8_t> LastWritten() const;
  uint32_t Reloads() const;

 private:
  friend struct SDriveFsOps;  // the FUSE operations, in DriveFs.cpp

  int Read(uint8_t* pb, size_t n, uint64_t off);
  int Write(const uint8_t* pb, size_t n, uint64_t off);
  void RunCommand(const std::vector<uint8_t>& block);

  CFuseSession m_session;
  std::unique_ptr<CCoreHidCard> m_pCard;

  mutable std::mutex m_mutex;  // everything below
  std::vector<uint8_t> m_content;  // the file outside the command block
  std::vector<uint8_t> m_written;
  std::vector<uint8_t> m_response;
  std::vector<uint8_t> m_forged;
  uint32_t m_dwBusyReads = 0;
  uint32_t m_dwUnsignedReads = 0;
  uint32_t m_dwBusyLeft = 0;
  uint32_t m_dwUnsignedLeft = 0;
  uint32_t m_dwReloads = 0;
  uint64_t m_qwSize = kDefaultSize;
  bool m_bDirectRefused = false;
  time_t m_tMounted = 0;
};

}  // namespace vtoken
