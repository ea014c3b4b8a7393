/*
 * Presents a token as a FUSE drive with a single file, in which one block serves both for sending
 * commands and for fetching answers. Writing a whole command block runs its APDU on the card
 * within the write and prepares the response; reads of the same place then return it, after the
 * configured numbers of unsigned and busy reads. The static callbacks in SDriveFsOps find their
 * CDriveFs through the FUSE context and pass reads and writes on to it. One mutex guards the
 * blocks and counters, which the setters change as well.
 */
#include "vtoken/server/DriveFs.h"

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vtoken {
namespace {

constexpr char FILE_PATH[] = "/PlaceHolder.key";
constexpr uint8_t HEADER_SIGNATURE[16] = {0x7C, 0xD7, 0xEB, 0x3E, 0xDA, 0x06, 0x76, 0x81,
                                          0xFD, 0xE0, 0x18, 0x78, 0x03, 0x9C, 0x03, 0x17};
constexpr uint8_t COMMAND_SIGNATURE[16] = {0x45, 0x80, 0x77, 0x8D, 0x18, 0xBB, 0x16, 0x2B,
                                           0xC7, 0x0D, 0xD8, 0xD5, 0xB0, 0x28, 0x55, 0x57};
constexpr uint8_t RESPONSE_SIGNATURE[16] = {0xE6, 0x80, 0xC9, 0xFD, 0x18, 0xBB, 0x16, 0x2B,
                                            0xC7, 0x0D, 0xD8, 0xD5, 0xB0, 0x28, 0x55, 0x52};
constexpr uint8_t APDU_COMMAND[4] = {0x01, 0x80, 0x00, 0x00};
constexpr uint8_t RELOAD_COMMAND[5] = {0x00, 0x00, 0x00, 0x00, 0xE1};
// A command block is 16 signature bytes, 4 command bytes and then the APDU.
constexpr size_t COMMAND_DATA = 20;
// A response block has its signature in bytes 0 to 15, the state at 16, the data length at 20 and
// 21, and the data from 22 on.
constexpr size_t REPLY_DATA = 22;
// The two status bytes follow the data and must fit into the block as well.
constexpr size_t MAX_REPLY_DATA = CDriveFs::kBlockSize - REPLY_DATA - 2;
constexpr uint8_t STATE_BUSY = 0xEE;
constexpr uint64_t HEADER_VALUE_A = 0x0123456789ABCDEF;
constexpr uint64_t HEADER_VALUE_B = 0x00000000FEDCBA98;

// CLA << 8 | INS of the commands without a data field: P3 is their Le.
constexpr uint16_t DATALESS_COMMANDS[] = {0x00B0, 0x04B0, 0x0084, 0x00C0, 0x0020, 0x00C7,
                                          0x8026, 0x8032, 0x8034, 0x80A6, 0x80C2};

// Writes the lowest byte first: 0x1234 over 4 bytes becomes 34 12 00 00. The caller makes sure
// that off + n lies within the vector.
void PutLe(std::vector<uint8_t>& b, size_t off, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The APDU at the start of a command block's data field.
std::vector<uint8_t> ApduOf(const uint8_t* pb, size_t room) {
  const uint16_t op = static_cast<uint16_t>(pb[0] << 8 | pb[1]);
  const uint8_t p3 = pb[4];
  const bool bDataless = std::find(std::begin(DATALESS_COMMANDS), std::end(DATALESS_COMMANDS), op) !=
                         std::end(DATALESS_COMMANDS);
  // The block has a fixed size, so the APDU's length comes from its header. 00 84 00 00 08 is in
  // the list and stays 5 bytes, its 08 being the Le; 00 A4 00 00 02 has a data field and takes 5 +
  // 2 = 7. The room bounds the result, so nothing past the block is read.
  const size_t n = std::min(room, bDataless || p3 == 0 ? size_t{5} : size_t{5} + p3);
  return std::vector<uint8_t>(pb, pb + n);
}

}  // namespace

struct SDriveFsOps {
  // The private data is the object that Mount passed along, so this works only inside a FUSE
  // callback.
  static CDriveFs& Self() { return *static_cast<CDriveFs*>(fuse_get_context()->private_data); }

  static void* Init(fuse_conn_info*, fuse_config* cfg) {
    // With zero timeouts the kernel asks again each time instead of trusting names and attributes
    // it has seen.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    // libfuse takes the value returned here as the private data of the later callbacks; returning
    // null would break Self().
    return fuse_get_context()->private_data;
  }

  static int Getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof(*st));
    st->st_uid = geteuid();
    st->st_gid = getegid();
    st->st_mtime = st->st_ctime = st->st_atime = Self().m_tMounted;
    if (std::strcmp(path, "/") == 0) {
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      return 0;
    }
    if (std::strcmp(path, FILE_PATH) != 0) return -ENOENT;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = CDriveFs::kFileSize;
    st->st_blksize = CDriveFs::kBlockSize;
    // st_blocks counts units of 512 bytes, whatever st_blksize says.
    st->st_blocks = CDriveFs::kFileSize / 512;
    return 0;
  }

  static int Readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
                     fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOTDIR;
    filler(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    filler(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    // The directory entry is the bare name, so the leading slash of the path is skipped.
    filler(buf, FILE_PATH + 1, nullptr, 0, fuse_fill_dir_flags{});
    return 0;
  }

  static int Open(const char* path, fuse_file_info* fi) {
    if (std::strcmp(path, FILE_PATH) != 0) return -ENOENT;
    CDriveFs& fs = Self();
    {
      std::lock_guard lock(fs.m_mutex);
      // EINVAL is also what Linux gives for O_DIRECT on a file system that does not support it, so
      // a caller can be led to its fallback.
      if (fs.m_bDirectRefused && (fi->flags & O_DIRECT) != 0) return -EINVAL;
    }
    fi->direct_io = 1;  // the page cache never answers a read
    fi->keep_cache = 0;
    return 0;
  }

  static int Read(const char*, char* buf, size_t n, off_t off, fuse_file_info*) {
    return Self().Read(reinterpret_cast<uint8_t*>(buf), n, static_cast<uint64_t>(off));
  }

  static int Write(const char*, const char* buf, size_t n, off_t off, fuse_file_info*) {
    return Self().Write(reinterpret_cast<const uint8_t*>(buf), n, static_cast<uint64_t>(off));
  }

  static int Statfs(const char*, struct statvfs* st) {
    CDriveFs& fs = Self();
    std::lock_guard lock(fs.m_mutex);
    std::memset(st, 0, sizeof(*st));
    st->f_bsize = CDriveFs::kBlockSize;
    st->f_frsize = CDriveFs::kBlockSize;
    // The drive's size is the one given to SetSize, rounded down to whole blocks, and is
    // independent of the file's size. The free counts stay 0 from the memset.
    st->f_blocks = fs.m_qwSize / CDriveFs::kBlockSize;
    st->f_namemax = 255;
    return 0;
  }

  // The file keeps its size: nothing truncates it.
  static int Truncate(const char*, off_t, fuse_file_info*) { return -EPERM; }
};

bool CDriveFs::Mount(const std::string& dir, std::unique_ptr<CCoreHidCard> pCard, std::string& error) {
  // Built once and shared by all mounts. Callbacks not set here stay null, which tells libfuse
  // that the operation is not offered.
  static const fuse_operations ops = [] {
    fuse_operations o{};
    o.init = SDriveFsOps::Init;
    o.getattr = SDriveFsOps::Getattr;
    o.readdir = SDriveFsOps::Readdir;
    o.open = SDriveFsOps::Open;
    o.read = SDriveFsOps::Read;
    o.write = SDriveFsOps::Write;
    o.statfs = SDriveFsOps::Statfs;
    o.truncate = SDriveFsOps::Truncate;
    return o;
  }();
  {
    std::lock_guard lock(m_mutex);
    m_pCard = std::move(pCard);
    m_content.assign(kFileSize, 0);
    // The header starts at byte 512: the signature, the command block's offset at 528 in 4 bytes,
    // then two 8-byte values at 532 and 540.
    std::copy(std::begin(HEADER_SIGNATURE), std::end(HEADER_SIGNATURE), m_content.begin() + 512);
    PutLe(m_content, 512 + 16, kCommandOffset, 4);
    PutLe(m_content, 512 + 20, HEADER_VALUE_A, 8);
    PutLe(m_content, 512 + 28, HEADER_VALUE_B, 8);
    m_written.assign(kBlockSize, 0);
    m_response.assign(kBlockSize, 0);
    m_tMounted = time(nullptr);
  }
  // The state is complete and the mutex released by now, so a request that arrives as soon as the
  // drive is up finds its card and can take the lock.
  return m_session.Mount(dir, "vtoken-drive", ops, this, error);
}

void CDriveFs::Unmount() { m_session.Unmount(); }

int CDriveFs::Read(uint8_t* pb, size_t n, uint64_t off) {
  std::lock_guard lock(m_mutex);
  if (off >= kFileSize) return 0;
  n = std::min<size_t>(n, kFileSize - off);
  std::copy_n(m_content.begin() + static_cast<ptrdiff_t>(off), n, pb);
  // The command block's place answers what the token has to say.
  const uint64_t end = off + n;
  // This holds when the range read shares at least one byte with the command block. Even a partial
  // overlap uses up one unsigned or busy read below.
  if (end > kCommandOffset && off < kCommandOffset + kBlockSize) {
    const std::vector<uint8_t>* pBlock = &m_response;
    std::vector<uint8_t> busy;
    // Unsigned reads are spent before busy ones. With 1 unsigned and 2 busy reads set, the first
    // read after a command returns the block as written, the second and third say busy, and the
    // fourth brings the response.
    if (m_dwUnsignedLeft > 0) {
      --m_dwUnsignedLeft;
      pBlock = &m_written;
    } else if (m_dwBusyLeft > 0) {
      --m_dwBusyLeft;
      busy.assign(kBlockSize, 0);
      std::copy(std::begin(RESPONSE_SIGNATURE), std::end(RESPONSE_SIGNATURE), busy.begin());
      busy[16] = STATE_BUSY;
      pBlock = &busy;
    }
    // Only the shared part is replaced: for a read that starts 512 bytes before the block, the
    // block's first byte lands at pb + 512.
    const uint64_t from = std::max<uint64_t>(off, kCommandOffset);
    const uint64_t to = std::min<uint64_t>(end, kCommandOffset + kBlockSize);
    std::copy(pBlock->begin() + static_cast<ptrdiff_t>(from - kCommandOffset),
              pBlock->begin() + static_cast<ptrdiff_t>(to - kCommandOffset), pb + (from - off));
  }
  return static_cast<int>(n);
}

int CDriveFs::Write(const uint8_t* pb, size_t n, uint64_t off) {
  // Testing off first keeps the subtraction from wrapping, and no off + n is formed that could
  // overflow.
  if (off >= kFileSize || n > kFileSize - off) return -EFBIG;  // the file never grows
  std::lock_guard lock(m_mutex);
  if (off == kCommandOffset && n == kBlockSize) {
    // The block is kept whether or not its signature matches, for LastWritten and the unsigned
    // reads.
    m_written.assign(pb, pb + n);
    if (std::equal(std::begin(COMMAND_SIGNATURE), std::end(COMMAND_SIGNATURE), pb)) {
      if (std::equal(std::begin(RELOAD_COMMAND), std::end(RELOAD_COMMAND), pb + 16)) {
        // A reload is just counted; the response and the read counters stay as they were.
        ++m_dwReloads;
      } else if (std::equal(std::begin(APDU_COMMAND), std::end(APDU_COMMAND), pb + 16)) {
        // The card runs while the mutex is held, so a reader waits for the finished response and
        // never sees half of one.
        RunCommand(m_written);
      }
    }
    return static_cast<int>(n);
  }
  // A larger write that covers the whole block and its neighbours is refused too: a command has to
  // be written alone.
  if (off < kCommandOffset + kBlockSize && off + n > kCommandOffset) return -EINVAL;  // half a command block
  std::copy_n(pb, n, m_content.begin() + static_cast<ptrdiff_t>(off));
  return static_cast<int>(n);
}

void CDriveFs::RunCommand(const std::vector<uint8_t>& block) {
  // The caller holds m_mutex. A new command starts afresh: the reload count is cleared, both read
  // counters are refilled from their settings, and the previous response is wiped.
  m_dwReloads = 0;
  m_dwBusyLeft = m_dwBusyReads;
  m_dwUnsignedLeft = m_dwUnsignedReads;
  m_response.assign(kBlockSize, 0);
  // A forged block replaces one response and is then used up; the card does not see that command.
  // The unsigned and busy reads still come first.
  if (!m_forged.empty()) {
    std::copy(m_forged.begin(), m_forged.end(), m_response.begin());
    m_forged.clear();
    return;
  }
  std::vector<uint8_t> reply;
  m_pCard->Transmit(ApduOf(block.data() + COMMAND_DATA, kBlockSize - COMMAND_DATA), 0, reply);
  // A reply without status bytes, or too long for the block, becomes the bare status 6F 00 with a
  // data length of 0.
  if (reply.size() < 2 || reply.size() - 2 > MAX_REPLY_DATA) reply = {0x6F, 0x00};
  const size_t n = reply.size() - 2;
  std::copy(std::begin(RESPONSE_SIGNATURE), std::end(RESPONSE_SIGNATURE), m_response.begin());
  // The length is high byte first and leaves out the status. Eight data bytes and 90 00 give n =
  // 8, so bytes 20 and 21 are 00 08, the data fills 22 to 29, and the status is at 30 and 31.
  m_response[20] = static_cast<uint8_t>(n >> 8);
  m_response[21] = static_cast<uint8_t>(n);
  std::copy(reply.begin(), reply.end(), m_response.begin() + REPLY_DATA);
}

void CDriveFs::SetBusyReads(uint32_t n) {
  std::lock_guard lock(m_mutex);
  // Takes effect with the next command, when RunCommand copies it into the running counter; a
  // countdown already under way is not changed. SetUnsignedReads works the same way.
  m_dwBusyReads = n;
}

void CDriveFs::SetUnsignedReads(uint32_t n) {
  std::lock_guard lock(m_mutex);
  m_dwUnsignedReads = n;
}

void CDriveFs::SetSize(uint64_t qwBytes) {
  std::lock_guard lock(m_mutex);
  m_qwSize = qwBytes;
}

void CDriveFs::SetDirectRefused(bool bRefused) {
  std::lock_guard lock(m_mutex);
  // Checked at open, so handles opened earlier keep working.
  m_bDirectRefused = bRefused;
}

void CDriveFs::Forge(std::vector<uint8_t> block) {
  // Brought to exactly one block: longer input is cut, shorter is filled with zeros. An empty
  // vector thus forges a block of zeros instead of meaning "none".
  block.resize(kBlockSize, 0);
  std::lock_guard lock(m_mutex);
  m_forged = std::move(block);
}

std::vector<uint8_t> CDriveFs::LastWritten() const {
  std::lock_guard lock(m_mutex);
  return m_written;
}

uint32_t CDriveFs::Reloads() const {
  std::lock_guard lock(m_mutex);
  // Counts the reloads since the last APDU command, because RunCommand sets it back to 0.
  return m_dwReloads;
}

}  // namespace vtoken
