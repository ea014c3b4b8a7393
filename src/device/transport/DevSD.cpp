/*
 * Exchanges APDUs with a token by writing a command block into a file on its drive and polling the
 * same offset for the response. Listing filters the mount table by each drive's placeholder header
 * and sets the flag without which Open and __SendAPDU refuse to run. Open reads that header,
 * reopens the file for unbuffered I/O and registers the result as a channel in a process-wide map,
 * while the device object keeps just the channel's id. The map's mutex covers lookups and changes
 * of the map, not the exchange itself: a channel has one block buffer, so exchanges on it must not
 * overlap.
 */
#include "device/transport/DevSD.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "platform/Drive.h"
#include "platform/NoDestroy.h"
#include "platform/Random.h"
#include "platform/System.h"
#include "runtime/Log.h"

namespace {

constexpr uint8_t kHeaderSignature[16] = {0x7C, 0xD7, 0xEB, 0x3E, 0xDA, 0x06, 0x76, 0x81,
                                          0xFD, 0xE0, 0x18, 0x78, 0x03, 0x9C, 0x03, 0x17};
constexpr uint8_t kCommandSignature[16] = {0x45, 0x80, 0x77, 0x8D, 0x18, 0xBB, 0x16, 0x2B,
                                           0xC7, 0x0D, 0xD8, 0xD5, 0xB0, 0x28, 0x55, 0x57};
// Differs from kCommandSignature in bytes 0, 2, 3 and 15. That difference lets PollResponse tell a
// reply from the command block still lying at the same offset.
constexpr uint8_t kResponseSignature[16] = {0xE6, 0x80, 0xC9, 0xFD, 0x18, 0xBB, 0x16, 0x2B,
                                            0xC7, 0x0D, 0xD8, 0xD5, 0xB0, 0x28, 0x55, 0x52};
constexpr uint8_t kApduCommand[4] = {0x01, 0x80, 0x00, 0x00};
constexpr uint8_t kReloadMark = 0xE1;
constexpr uint8_t kStateBusy = 0xEE;
constexpr size_t kSignatureLen = 16;
// 16 signature bytes plus the 4 of kApduCommand; the 512 - 20 = 492 bytes left are kMaxApduLen.
constexpr size_t kCommandDataOffset = 20;
constexpr size_t kStateOffset = 16;
constexpr size_t kLengthOffset = 20;
// The reply data follows the two length bytes at 20 and 21. With two status bytes after it, 512 -
// 22 - 2 = 488 is kMaxReplyDataLen.
constexpr size_t kReplyDataOffset = 22;
// What the busy-buffer log line shows of a response block: signature,
// state and length, never reply data.
constexpr size_t kLoggedResponseLen = kReplyDataOffset;
constexpr size_t kLoggedHeaderLen = 32;

// Waits before poll i, in ms; the last entry repeats.
constexpr uint32_t kPollSchedule[] = {0, 0, 0, 100, 100, 100, 100, 200, 200, 500};

// Only the low four bits choose the class, so 0x13 gives 80000; values other than 1 and 3,
// including 0, get 50000.
uint32_t TimeLimitMs(uint32_t dwTimeMode) {
  switch (dwTimeMode & 0xF) {
    case 1: return 30000;
    case 3: return 80000;
    default: return 50000;
  }
}

// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would not
// fit an int. The bytes 00 04 00 00 give 1024 on a host of either byte order and at any alignment.
uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t ReadLe64(const uint8_t* p) { return uint64_t{ReadLe32(p)} | uint64_t{ReadLe32(p + 4)} << 32; }

std::string Hex(const uint8_t* pb, size_t n) {
  std::string text;
  // Two digits, a space and the terminator.
  char sz[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(sz, sizeof sz, "%02X ", pb[i]);
    text += sz;
  }
  return text;
}

// One open placeholder file with its command offset and block buffer.
struct SSdChannel {
  SSdChannel() = default;
  ~SSdChannel() {
    // The channel owns its buffer, which may be null when Open gave up early. It is wiped before
    // it is freed because it carries commands and replies.
    if (pbBuffer != nullptr) {
      plat::SecureWipe(pbBuffer, CDevSD::kBlockSize);
      plat::FreeSectorBuffer(pbBuffer);
    }
  }
  // A copy would free the same buffer twice.
  SSdChannel(const SSdChannel&) = delete;
  SSdChannel& operator=(const SSdChannel&) = delete;

  plat::CDriveFile file;
  std::string drive;
  uint32_t dwCommOffset = 0;
  uint64_t qwValueA = 0;
  uint64_t qwValueB = 0;
  uint8_t* pbBuffer = nullptr;  // kBlockSize bytes, aligned for unbuffered I/O
};

// Declared ahead because the constructor of SSdState registers them, while they reach the lock
// through State().
void ForkPrepare();
void ForkParent();
void ForkChild();

// g_SdChannelSet under g_SdChannelLock, and the initialised flag.
struct SSdState {
  SSdState() { plat::RegisterForkHandlers(plat::EForkOrder::kSdChannels, ForkPrepare, ForkParent, ForkChild); }
  std::mutex lock;
  std::map<uint64_t, std::shared_ptr<SSdChannel>> channels;
  // Incremented before use, so the first id is 1 and 0 stays free to mean no channel.
  uint64_t qwLastId = 0;
  // Atomic because it is read and set without the lock.
  std::atomic<bool> bInitialised{false};
};

// Lives until exit: devices may be released by late destructors.
SSdState& State() {
  static plat::CNoDestroy<SSdState> state;
  return *state;
}

// Holding the lock across the fork keeps the child from inheriting a map that another thread was
// halfway through changing.
void ForkPrepare() { State().lock.lock(); }
void ForkParent() { State().lock.unlock(); }
// The child's channels are its own descriptors of the same files; they
// stay usable there.
void ForkChild() { plat::ReinitInChild(State().lock); }

// Hands out a shared reference, so the lock is needed just for the lookup and the caller can use
// the channel after it is erased from the map. Id 0 is not found.
std::shared_ptr<SSdChannel> FindChannel(uint64_t qwChannel) {
  SSdState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  auto it = state.channels.find(qwChannel);
  return it == state.channels.end() ? nullptr : it->second;
}

// The placeholder file's path on a drive; false for a drive name that is
// not an absolute path of at most 259 characters.
bool PlaceholderPath(const char* szDrive, std::string& path) {
  if (szDrive == nullptr) return false;
  const size_t nLen = strnlen(szDrive, QV_DEV_NAME_SIZE);
  // No terminator within the array's size: the name is refused rather than read further.
  if (nLen >= QV_DEV_NAME_SIZE) return false;
  return plat::DriveFilePath(std::string(szDrive, nLen), CDevSD::kPlaceholderName, path);
}

struct SPlaceholder {
  uint32_t dwCommOffset = 0;
  uint64_t qwValueA = 0;
  uint64_t qwValueB = 0;
  uint64_t qwDevice = 0;  // which file was read
  uint64_t qwInode = 0;
};

// Fills ph step by step, so its fields count only when the result is QVR_OK; a refused command
// offset has already been stored there by then.
QVRESULT ReadPlaceholder(const char* szDrive, SPlaceholder& ph) {
  std::string path;
  if (!PlaceholderPath(szDrive, path)) return QVR_INVALID_PARAM;
  plat::CDriveFile file;
  if (file.Open(path, szDrive, plat::CDriveFile::EMode::ReadOnly) != 0) return QVR_FILE_NOT_FOUND;
  uint8_t header[CDevSD::kBlockSize];
  if (file.ReadAt(CDevSD::kHeaderOffset, header, sizeof header) != 0) return QVR_RECV_TIMEOUT;
  if (std::memcmp(header, kHeaderSignature, sizeof kHeaderSignature) != 0) {
    QVLOG_WRN("The PlaceHolderFile can not recognized!");
    QVLOG_WRN("BuffInPlaceHolder-32:%s", Hex(header, kLoggedHeaderLen).c_str());
    return QVR_PLACEHOLDER_INVALID;
  }
  // After the signature the offset lies at byte 16, value A at 20 and value B at 28.
  ph.dwCommOffset = ReadLe32(header + kSignatureLen);
  ph.qwValueA = ReadLe64(header + kSignatureLen + 4);
  ph.qwValueB = ReadLe64(header + kSignatureLen + 12);
  // The offset is where the library will write: whole blocks, past the
  // header, inside the file (a write past its end would grow it).
  const uint64_t qwOffset = ph.dwCommOffset;
  // The sum is done in 64 bits: an offset of 0xFFFFFE00 plus 512 would wrap to 0 in 32 bits and
  // pass. A file of 2048 bytes takes the offsets 1024 and 1536, the latter because 1536 + 512 just
  // equals its size.
  if (qwOffset % CDevSD::kBlockSize != 0 || qwOffset < CDevSD::kMinCommandOffset ||
      qwOffset + CDevSD::kBlockSize > file.Size()) {
    QVLOG_WRN("The PlaceHolderFile's command offset 0x%08x does not fit a file of %llu bytes.", ph.dwCommOffset,
              static_cast<unsigned long long>(file.Size()));
    return QVR_PLACEHOLDER_INVALID;
  }
  ph.qwDevice = file.Device();
  ph.qwInode = file.Inode();
  return QVR_OK;
}

// The drives that EnumSdDevices lists, in its order.
QVRESULT ListSdDrives(std::vector<std::string>& drives) {
  State().bInitialised.store(true);
  drives.clear();
  std::vector<plat::SMountEntry> mounts;
  if (!plat::ReadMountTable(mounts)) {
    QVLOG_ERR("EnumSdDevices: the mount table cannot be read. rv = 0x%08x", QVR_DRIVE_LIST_FAILED);
    return QVR_DRIVE_LIST_FAILED;
  }
  for (const plat::SMountEntry& mount : mounts) {
    // A longer mount point would not fit a device name with its terminator.
    if (mount.dir.empty() || mount.dir.size() >= QV_DEV_NAME_SIZE) continue;
    // A directory can appear more than once in the mount table; it is listed once, at its first
    // accepted place.
    if (std::find(drives.begin(), drives.end(), mount.dir) != drives.end()) continue;
    uint64_t qwSize = 0;
    // The order matters: the size is asked only of removable devices, and the placeholder file is
    // opened only on drives that pass both tests.
    if (!plat::IsRemovableBlockDevice(mount.device) || !plat::GetFileSystemSize(mount.dir, qwSize) ||
        qwSize < CDevSD::kMinDriveSize) {
      continue;
    }
    SPlaceholder ph;
    // A drive whose placeholder is missing or invalid is left out; it does not fail the listing.
    if (ReadPlaceholder(mount.dir.c_str(), ph) == QVR_OK) drives.push_back(mount.dir);
  }
  return QVR_OK;
}

}  // namespace

QVRESULT EnumSdDevices(char* pszList, uint32_t* pulListLen, uint32_t* pulCount, uint32_t /*ulExtended*/) {
  // Set before the arguments are checked, so even a refused call lets Open proceed.
  State().bInitialised.store(true);
  if (pulListLen == nullptr || (pszList != nullptr && pulCount == nullptr)) return QVR_INVALID_PARAM;
  std::vector<std::string> drives;
  const QVRESULT rv = ListSdDrives(drives);
  if (rv != QVR_OK) return rv;
  // Each name takes its length plus a terminator, and one zero closes the list: "/a" and "/bc"
  // need 3 + 4 + 1 = 8 bytes. An empty list still needs two zeros.
  size_t nNeeded = 1;
  for (const std::string& drive : drives) nNeeded += drive.size() + 1;
  nNeeded = std::max<size_t>(nNeeded, 2);
  if (pszList != nullptr) {
    // Leaves *pulListLen and *pulCount as they were; the needed size comes from a call without a
    // list.
    if (nNeeded > *pulListLen) return QVR_BUFFER_TOO_SMALL;
    char* p = pszList;
    for (const std::string& drive : drives) {
      std::memcpy(p, drive.c_str(), drive.size() + 1);
      p += drive.size() + 1;
    }
    // Writes the one closing zero, or both zeros when there was no drive.
    std::memset(p, 0, nNeeded - static_cast<size_t>(p - pszList));
  }
  *pulListLen = static_cast<uint32_t>(nNeeded);
  if (pulCount != nullptr) *pulCount = static_cast<uint32_t>(drives.size());
  return QVR_OK;
}

QVRESULT DiscoverSdDrives(char (*pNames)[QV_DEV_NAME_SIZE], uint32_t* pulCount, uint32_t /*ulExtended*/) {
  if (pulCount != nullptr) *pulCount = 0;
  if (pNames == nullptr || pulCount == nullptr) return QVR_INVALID_PARAM;
  // Clears the whole array, so the caller must supply QV_MAX_DEV_SUM entries whatever the number
  // of drives.
  std::memset(pNames, 0, size_t{QV_MAX_DEV_SUM} * QV_DEV_NAME_SIZE);
  std::vector<std::string> drives;
  const QVRESULT rv = ListSdDrives(drives);
  // Drives beyond the limit are dropped without an error. When listing fails the vector is empty,
  // so the count stays 0 and the error code is returned.
  for (size_t i = 0; i < drives.size() && *pulCount < QV_MAX_DEV_SUM; ++i) {
    std::memcpy(pNames[*pulCount], drives[i].c_str(), drives[i].size() + 1);
    ++*pulCount;
  }
  return rv;
}

QVRESULT CheckPHFileAndLoadCommOffset(const char* szDrive, uint32_t* pdwCommOffset, uint64_t* pqwValueA,
                                      uint64_t* pqwValueB) {
  SPlaceholder ph;
  // Goes through a local, so a failure leaves the caller's values untouched.
  const QVRESULT rv = ReadPlaceholder(szDrive, ph);
  if (rv != QVR_OK) return rv;
  if (pdwCommOffset != nullptr) *pdwCommOffset = ph.dwCommOffset;
  if (pqwValueA != nullptr) *pqwValueA = ph.qwValueA;
  if (pqwValueB != nullptr) *pqwValueB = ph.qwValueB;
  return QVR_OK;
}

CDevSD* CDevSD::Create(ITransportSleeper* pSleeper) {
  return new (std::nothrow) CDevSD(pSleeper != nullptr ? *pSleeper : GetSystemSleeper());
}

CDevSD::~CDevSD() { CloseChannel(m_qwChannel); }

bool CDevSD::IsChannelRegistered(uint64_t qwChannel) { return FindChannel(qwChannel) != nullptr; }

void CDevSD::CloseChannel(uint64_t qwChannel) {
  if (qwChannel == 0) return;
  std::shared_ptr<SSdChannel> pChannel;  // freed outside the lock, or by an exchange still using it
  SSdState& state = State();
  // Declared after pChannel and so destroyed before it: the lock is released first, and the wipe
  // and file close of a last reference do not hold up other channels. Keep this order.
  std::lock_guard<std::mutex> guard(state.lock);
  auto it = state.channels.find(qwChannel);
  if (it == state.channels.end()) return;
  pChannel = std::move(it->second);
  state.channels.erase(it);
}

QVRESULT CDevSD::GetDevType(uint32_t* pdwType) {
  if (pdwType == nullptr) return QVR_INVALID_PARAM;
  *pdwType = QV_DEV_TYPE_SD;
  return QVR_OK;
}

QVRESULT CDevSD::Open(const char* szDrive) {
  if (!State().bInitialised.load()) return QVR_SD_NOT_INITIALIZED;
  if (szDrive == nullptr || szDrive[0] == '\0' || strnlen(szDrive, QV_DEV_NAME_SIZE) >= QV_DEV_NAME_SIZE) {
    return QVR_INVALID_PARAM;
  }
  // The old channel goes before the new drive is checked, so a failure from here on leaves the
  // device closed. The refusals above leave it open.
  CloseChannel(m_qwChannel);
  m_qwChannel = 0;

  // Owned here until it is registered, so each early return below frees the buffer and closes the
  // file.
  std::unique_ptr<SSdChannel> pChannel(new (std::nothrow) SSdChannel());
  if (pChannel == nullptr) return QVR_BUFFER_ALLOC_FAILED;
  SPlaceholder ph;
  QVRESULT rv = ReadPlaceholder(szDrive, ph);
  if (rv != QVR_OK) {
    QVLOG_ERR("CheckPHFileAndLoadCommOffset failed, resultInfo = 0x%08x", rv);
    return rv;
  }
  pChannel->drive = szDrive;
  pChannel->dwCommOffset = ph.dwCommOffset;
  pChannel->qwValueA = ph.qwValueA;
  pChannel->qwValueB = ph.qwValueB;
  pChannel->pbBuffer = plat::AllocSectorBuffer(kBlockSize);
  if (pChannel->pbBuffer == nullptr) {
    QVLOG_ERR("VirtualAlloc CommBuffer failed. LastError:0x%08x", static_cast<unsigned int>(ENOMEM));
    return QVR_COMM_BUFFER_FAILED;
  }
  std::string path;
  // The result needs no check: ReadPlaceholder has already built the path from the same name.
  PlaceholderPath(szDrive, path);
  const int rc = pChannel->file.Open(path, szDrive, plat::CDriveFile::EMode::Unbuffered);
  if (rc != 0) {
    QVLOG_ERR("CreateFile %s failed. LastError:0x%08x", path.c_str(), static_cast<unsigned int>(rc));
    return QVR_SD_OPEN_FAILED;
  }
  // The file opened for the exchanges must be the one whose header was read.
  if (pChannel->file.Device() != ph.qwDevice || pChannel->file.Inode() != ph.qwInode ||
      uint64_t{ph.dwCommOffset} + kBlockSize > pChannel->file.Size()) {
    QVLOG_ERR("CreateFile %s failed: the file changed since its header was read. rv = 0x%08x", path.c_str(),
              QVR_SD_OPEN_FAILED);
    return QVR_SD_OPEN_FAILED;
  }
  if (!pChannel->file.IsDirect()) {
    QVLOG_WRN("CDevSD::Open %s: the file system refuses unbuffered I/O; writes are synced and reads drop the cache.",
              path.c_str());
  }

  SSdState& state = State();
  // Covers both the new id and the insertion, so two devices opening at once cannot get the same
  // id.
  std::lock_guard<std::mutex> guard(state.lock);
  m_qwChannel = ++state.qwLastId;
  state.channels.emplace(m_qwChannel, std::shared_ptr<SSdChannel>(pChannel.release()));
  return QVR_OK;
}

QVRESULT CDevSD::Close() {
  // The id is kept, which is harmless as ids are not reused: a second Close finds nothing, and
  // __SendAPDU answers QVR_INVALID_HANDLE.
  CloseChannel(m_qwChannel);
  return QVR_OK;
}

namespace {

// The reload-response command: the token writes its last response again.
QVRESULT SendReloadResponseCmd(SSdChannel& channel) {
  uint8_t* pb = channel.pbBuffer;
  // Reuses the channel's buffer, so whatever the last read left there is lost. Bytes 16 to 19 stay
  // zero, unlike in an APDU block.
  std::memset(pb, 0, CDevSD::kBlockSize);
  std::memcpy(pb, kCommandSignature, sizeof kCommandSignature);
  pb[kCommandDataOffset] = kReloadMark;
  QVLOG_INF("Call SendReloadResponseCmd");
  const int rc = channel.file.WriteAt(channel.dwCommOffset, pb, CDevSD::kBlockSize);
  if (rc != 0) {
    QVLOG_ERR("CDevSD::SendReloadResponseCmd#WriteFile failed! LastError : 0x%08x", static_cast<unsigned int>(rc));
    return QVR_SEND_FAILED;
  }
  return QVR_OK;
}

// Polls for the response block into the channel's buffer; 0 when one that
// is not busy is there.
QVRESULT PollResponse(SSdChannel& channel, ITransportSleeper& sleeper, uint32_t ulLimitMs) {
  uint8_t* pb = channel.pbBuffer;
  uint32_t ulWaitedMs = 0;
  for (uint32_t ulPoll = 0;; ++ulPoll) {
    const uint32_t ulWaitMs = kPollSchedule[std::min<size_t>(ulPoll, std::size(kPollSchedule) - 1)];
    ulWaitedMs += ulWaitMs;
    // Tested before sleeping, so the scheduled waits stay below the limit. The first nine polls
    // add up to 800 ms and later ones add 500 each: with 30000 the last sleep ends at 29800, and
    // the next step would reach 30300 and times out. Time spent in reads and writes is not
    // counted.
    if (ulWaitedMs >= ulLimitMs) return QVR_RECV_TIMEOUT;
    if (ulWaitMs != 0) sleeper.Sleep(ulWaitMs);

    // A read that fails must not leave an earlier signed response in the buffer to be taken for a
    // new one.
    std::memset(pb, 0, CDevSD::kBlockSize);
    bool bSigned = false;
    int rcRead = 0;
    // The first read is plain and each further one follows a reload command, so one poll makes at
    // most five reads and four writes.
    for (uint32_t ulTry = 0; ulTry < CDevSD::kReadTries && !bSigned; ++ulTry) {
      if (ulTry != 0) {
        const QVRESULT rv = SendReloadResponseCmd(channel);
        if (rv != QVR_OK) {
          QVLOG_ERR("CDevSD::__SendAPDU#SendReloadResponseCmd failed! resultInfo : 0x%08x", rv);
          return QVR_RECV_TIMEOUT;
        }
      }
      rcRead = channel.file.ReadAt(channel.dwCommOffset, pb, CDevSD::kBlockSize);
      bSigned = rcRead == 0 && std::memcmp(pb, kResponseSignature, sizeof kResponseSignature) == 0;
    }
    // Ends the exchange at once, however much time is left: only a signed block in the busy state
    // leads to another poll. The logged error is 0 when the last read worked but found a different
    // signature.
    if (!bSigned) {
      QVLOG_ERR("CDevSD::__SendAPDU#ReadFile failed! LastError : 0x%08x", static_cast<unsigned int>(rcRead));
      return QVR_RECV_TIMEOUT;
    }
    if (pb[kStateOffset] != kStateBusy) return QVR_OK;
  }
}

}  // namespace

QVRESULT CDevSD::__SendAPDU(const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbResponse,
                            uint32_t* pulResponseLen, uint32_t dwTimeMode) {
  if (pbCommand == nullptr || ulCommandLen < kMinApduLen || pbResponse == nullptr || pulResponseLen == nullptr) {
    return QVR_INVALID_PARAM;
  }
  if (!State().bInitialised.load()) return QVR_SD_NOT_INITIALIZED;
  // Held to the end of the exchange, so the buffer and file stay valid if another thread closes
  // the channel meanwhile.
  const std::shared_ptr<SSdChannel> pChannel = FindChannel(m_qwChannel);
  if (pChannel == nullptr) return QVR_INVALID_HANDLE;
  if (ulCommandLen > kMaxApduLen) return QVR_INVALID_PARAM;
  SSdChannel& channel = *pChannel;

  // A block of zeros around the command: whatever the buffer held before
  // (an earlier reply) never goes back to the drive.
  uint8_t* pb = channel.pbBuffer;
  std::memset(pb, 0, kBlockSize);
  std::memcpy(pb, kCommandSignature, sizeof kCommandSignature);
  std::memcpy(pb + kSignatureLen, kApduCommand, sizeof kApduCommand);
  std::memcpy(pb + kCommandDataOffset, pbCommand, ulCommandLen);
  const int rc = channel.file.WriteAt(channel.dwCommOffset, pb, kBlockSize);
  QVRESULT rv = QVR_OK;
  if (rc != 0) {
    QVLOG_ERR("CDevSD::__SendAPDU#WriteFile failed! LastError : 0x%08x", static_cast<unsigned int>(rc));
    rv = QVR_SEND_FAILED;
  } else {
    rv = PollResponse(channel, m_sleeper, TimeLimitMs(dwTimeMode));
  }
  if (rv == QVR_OK) {
    const uint32_t ulLen = uint32_t{pb[kLengthOffset]} << 8 | pb[kLengthOffset + 1];
    // Must precede the status word's lookup: at 488 its second byte is at 22 + 488 + 1 = 511, the
    // last of the block.
    if (ulLen > kMaxReplyDataLen) {
      QVLOG_ERR("CDevSD::__SendAPDU: a reply length of %u. rv = 0x%08x", ulLen, QVR_DATA_ERROR);
      rv = QVR_DATA_ERROR;
    } else if (*pulResponseLen < ulLen) {
      QVLOG_WRN("BuffTooSmall-32:%s(reply length %u, room %u)", Hex(pb, kLoggedResponseLen).c_str(), ulLen,
                *pulResponseLen);
      // The caller's length is unchanged and the reply is wiped below, so it cannot be fetched by
      // calling again with more room; that would send the command anew.
      rv = QVR_BUFFER_TOO_SMALL;
    } else {
      // Data and length are delivered whatever the status word says, so they are set even when a
      // card status is returned.
      std::memcpy(pbResponse, pb + kReplyDataOffset, ulLen);
      *pulResponseLen = ulLen;
      // The status word follows the data directly: with a length of 2 it is at bytes 24 and 25.
      const uint16_t wSW = static_cast<uint16_t>(pb[kReplyDataOffset + ulLen] << 8 | pb[kReplyDataOffset + ulLen + 1]);
      rv = wSW == 0x9000 ? QVR_OK : QvCardStatus(wSW);
    }
  }
  // Failures and successes alike pass here once the command has been put in the buffer, so neither
  // command nor reply stays in memory between exchanges.
  plat::SecureWipe(pb, kBlockSize);
  return rv;
}
