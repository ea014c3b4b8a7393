#include "device/LargeFileInAppShareMemory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileInAppTestKit.h"
#include "support/Child.h"

namespace {

using namespace devtest;

constexpr uint16_t kCert = 0x2F51;
constexpr uint16_t kFileDir = 0x5E00;
constexpr uint32_t kDirEntryLen = 44;

// A certificate file: its length, big-endian, then the bytes.
Bytes Prefixed(const Bytes& data) {
  Bytes file(data.size() + 2);
  file[0] = static_cast<uint8_t>(data.size() >> 8);
  file[1] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), file.begin() + 2);
  return file;
}

// A file directory of 20 entries: entry 0 in use, the others free (0xFF).
Bytes FileDirectory() {
  Bytes dir(kLargeFileInAppAtSize, 0xFF);
  const Bytes first = Pattern(kDirEntryLen, 0x10);
  std::copy(first.begin(), first.end(), dir.begin());
  return dir;
}

ILargeFileInAppShareMemory* Memory() { return GetLargeFileInAppShareMemory(); }

// ReadFile into a buffer of the given capacity; the bytes, or empty.
Bytes ReadCert(IDevice* device, uint16_t fileId, QVRESULT* pRv = nullptr, uint32_t cap = 4096,
               const char* sn = kSN, uint32_t snLen = kSNLen, uint16_t app = kApp) {
  Bytes out(cap);
  QVRESULT rv = Memory()->ReadFile(device, sn, snLen, app, fileId, out.data(), &cap);
  if (pRv != nullptr) *pRv = rv;
  if (rv != QVR_OK) return {};
  out.resize(cap);
  return out;
}

Bytes ReadAt(IDevice* device, uint16_t fileId, uint32_t len, QVRESULT* pRv = nullptr) {
  Bytes out(len);
  QVRESULT rv = Memory()->ReadFileAt(device, kSN, kSNLen, kApp, fileId, out.data(), &len);
  if (pRv != nullptr) *pRv = rv;
  if (rv != QVR_OK) return {};
  out.resize(len);
  return out;
}

QVRESULT WriteAt(IDevice* device, uint16_t fileId, uint32_t offset, const Bytes& data) {
  return Memory()->WriteFileAt(device, kSN, kSNLen, kApp, fileId, data.data(), offset,
                               static_cast<uint32_t>(data.size()));
}

class LargeFileInAppShareMemoryTest : public FileInAppTest {
 protected:
  void SetUp() override {
    m_cleanup.AddName(kLargeFileInAppShareMemoryName);
    m_cleanup.AddName(kLargeFileInAppShareMemoryMutexName);
    ASSERT_NE(Memory(), nullptr);
  }
  void TearDown() override { ReleaseLargeFileInAppShareMemory(); }
};

// args: card folder, file id, card reads expected for the first ReadFile.
// Reads the certificate twice; exits 0 when both give the card's bytes and
// only the first went to the card.
QV_TEST_CHILD(LargeFileInAppChildReadCert) {
  auto device = CFakeFileDevice::Make(args[0]);
  const auto fileId = static_cast<uint16_t>(std::stoul(args[1], nullptr, 16));
  const Bytes card = CFakeFileDevice::GetFile(args[0], fileId);
  const Bytes expected(card.begin() + 2, card.end());
  int rc = 0;
  if (ReadCert(device.get(), fileId) != expected) rc = 2;
  if (rc == 0 && device->m_nReads != std::stoul(args[2])) rc = 3;
  const uint32_t reads = device->m_nReads;
  if (rc == 0 && (ReadCert(device.get(), fileId) != expected || device->m_nReads != reads)) rc = 4;
  ReleaseLargeFileInAppShareMemory();
  return rc;
}

// args: card folder, file id, certificate length, first byte. Writes a
// certificate of that length.
QV_TEST_CHILD(LargeFileInAppChildWriteCert) {
  auto device = CFakeFileDevice::Make(args[0]);
  const auto fileId = static_cast<uint16_t>(std::stoul(args[1], nullptr, 16));
  const Bytes file = Prefixed(Pattern(std::stoul(args[2]), static_cast<uint8_t>(std::stoul(args[3]))));
  QVRESULT rv = Memory()->WriteFile(device.get(), kSN, kSNLen, kApp, fileId, file.data(),
                                    static_cast<uint32_t>(file.size()));
  ReleaseLargeFileInAppShareMemory();
  return rv == QVR_OK ? 0 : 2;
}

// args: card folder, marker folder, file directory entry to write (or -1).
// Reads the file directory (from the card: this process holds no copy),
// says so, waits for "go", then writes the entry as 44 bytes of 0x77.
QV_TEST_CHILD(LargeFileInAppChildDirectory) {
  auto device = CFakeFileDevice::Make(args[0]);
  int rc = 0;
  if (ReadAt(device.get(), kFileDir, kLargeFileInAppAtSize) != CFakeFileDevice::GetFile(args[0], kFileDir)) rc = 2;
  if (rc == 0 && device->m_nReads != 1) rc = 3;
  qvtest::TouchFile(args[1] + "/child-read");
  const int entry = std::stoi(args[2]);
  if (entry >= 0) {
    if (!qvtest::WaitForFile(args[1] + "/go")) rc = 4;
    if (rc == 0 && WriteAt(device.get(), kFileDir, entry * kDirEntryLen, Bytes(kDirEntryLen, 0x77)) != QVR_OK) {
      rc = 5;
    }
  }
  ReleaseLargeFileInAppShareMemory();
  return rc;
}

TEST_F(LargeFileInAppShareMemoryTest, PrefixedFileIsReadOncePerProcessWhileTheDigestMatches) {
  const Bytes cert = Pattern(1500, 0x21);
  PutFile(kCert, Prefixed(cert));

  EXPECT_EQ(ReadCert(m_device.get(), kCert), cert);
  EXPECT_EQ(m_device->m_nReads, 2u);  // the prefix, then the whole file
  EXPECT_EQ(m_device->m_ulLastReadLen, 1502u);
  EXPECT_EQ(ReadCert(m_device.get(), kCert), cert);
  EXPECT_EQ(m_device->m_nReads, 2u);

  // Another process reads the card once; its copy's digest is ours, so
  // this process keeps its hits.
  EXPECT_EQ(qvtest::RunChild("LargeFileInAppChildReadCert", {CardDir(), "2F51", "2"}), 0);
  EXPECT_EQ(ReadCert(m_device.get(), kCert), cert);
  EXPECT_EQ(m_device->m_nReads, 2u);

  // Size query and a buffer too small, from the copy.
  uint32_t len = 0;
  EXPECT_EQ(Memory()->ReadFile(m_device.get(), kSN, kSNLen, kApp, kCert, nullptr, &len), QVR_OK);
  EXPECT_EQ(len, 1500u);
  Bytes small(1499);
  len = 1499;
  EXPECT_EQ(Memory()->ReadFile(m_device.get(), kSN, kSNLen, kApp, kCert, small.data(), &len), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 1500u);
  EXPECT_EQ(m_device->m_nReads, 2u);
}

TEST_F(LargeFileInAppShareMemoryTest, AnotherProcessesWriteSendsTheNextReadToTheCard) {
  PutFile(kCert, Prefixed(Pattern(1500, 0x21)));
  ASSERT_EQ(ReadCert(m_device.get(), kCert).size(), 1500u);
  ASSERT_EQ(qvtest::RunChild("LargeFileInAppChildWriteCert", {CardDir(), "2F51", "1500", "99"}), 0);
  EXPECT_EQ(ReadCert(m_device.get(), kCert), Pattern(1500, 99));
  EXPECT_EQ(m_device->m_nReads, 4u);
  // This process's own write keeps its copy current.
  const Bytes mine = Prefixed(Pattern(700, 5));
  ASSERT_EQ(Memory()->WriteFile(m_device.get(), kSN, kSNLen, kApp, kCert, mine.data(), 702), QVR_OK);
  EXPECT_EQ(ReadCert(m_device.get(), kCert), Pattern(700, 5));
  EXPECT_EQ(m_device->m_nReads, 4u);
}

TEST_F(LargeFileInAppShareMemoryTest, CardRepliesOfTheWrongLengthAreDataErrors) {
  struct Case {
    const char* what;
    Bytes file;
    QVRESULT rv;
  };
  const Case cases[] = {
      {"prefix announces more than the file holds", Slice(Prefixed(Pattern(1000, 1)), 0, 600), QVR_DATA_ERROR},
      {"no whole prefix", Bytes{0x01}, QVR_DATA_ERROR},
      {"empty certificate", Prefixed({}), QVR_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutFile(kCert, c.file);
    QVRESULT rv = QVR_FAILED;
    ReadCert(m_device.get(), kCert, &rv);
    EXPECT_EQ(rv, c.rv);
  }
  QVRESULT rv = QVR_OK;
  ReadCert(m_device.get(), kCert + 4, &rv);  // no such file
  EXPECT_EQ(rv, kSwFileNotFound);
}

TEST_F(LargeFileInAppShareMemoryTest, CopyShorterThanItsPrefixAnnouncesIsNoHit) {
  const Bytes cert = Pattern(1000, 0x42);
  PutFile(kCert, Prefixed(cert));
  ASSERT_EQ(ReadAt(m_device.get(), kCert, kLargeFileInAppAtSize).size(), kLargeFileInAppAtSize);
  EXPECT_EQ(ReadCert(m_device.get(), kCert), cert);
  EXPECT_EQ(m_device->m_nReads, 3u);
}

TEST_F(LargeFileInAppShareMemoryTest, DigestCoversTheWholeCopySoAnotherProcessesEntryIsSeen) {
  PutFile(kFileDir, FileDirectory());
  ASSERT_EQ(ReadAt(m_device.get(), kFileDir, kLargeFileInAppAtSize), FileDirectory());
  const pid_t child = qvtest::SpawnChild("LargeFileInAppChildDirectory", {CardDir(), CardDir(), "7"});
  ASSERT_TRUE(qvtest::WaitForFile(Marker("child-read")));
  // Both processes hold the same directory; this one still hits.
  EXPECT_EQ(ReadAt(m_device.get(), kFileDir, kLargeFileInAppAtSize), FileDirectory());
  EXPECT_EQ(m_device->m_nReads, 1u);

  ASSERT_EQ(WriteAt(m_device.get(), kFileDir, 5 * kDirEntryLen, Bytes(kDirEntryLen, 0x55)), QVR_OK);
  EXPECT_EQ(Slice(ReadAt(m_device.get(), kFileDir, kLargeFileInAppAtSize), 5 * kDirEntryLen, kDirEntryLen),
            Bytes(kDirEntryLen, 0x55));
  EXPECT_EQ(m_device->m_nReads, 1u);  // its own write kept the copy current

  qvtest::TouchFile(Marker("go"));  // the child writes entry 7 into its older copy
  ASSERT_EQ(qvtest::WaitChild(child), 0);

  const Bytes dir = ReadAt(m_device.get(), kFileDir, kLargeFileInAppAtSize);
  EXPECT_EQ(m_device->m_nReads, 2u);
  EXPECT_EQ(dir, CardFile(kFileDir));
  EXPECT_EQ(Slice(dir, 7 * kDirEntryLen, kDirEntryLen), Bytes(kDirEntryLen, 0x77));
  EXPECT_EQ(Slice(dir, 5 * kDirEntryLen, kDirEntryLen), Bytes(kDirEntryLen, 0x55));
}

TEST_F(LargeFileInAppShareMemoryTest, PartialWriteWithoutACopyLeavesTheNextReadToTheCard) {
  PutFile(kFileDir, FileDirectory());
  // Alone, and while another process has a current copy in the memory.
  for (const bool otherHasCopy : {false, true}) {
    SCOPED_TRACE(otherHasCopy);
    if (otherHasCopy) {
      ASSERT_EQ(qvtest::RunChild("LargeFileInAppChildDirectory", {CardDir(), CardDir(), "-1"}), 0);
    }
    const uint32_t reads = m_device->m_nReads;
    ASSERT_EQ(WriteAt(m_device.get(), kFileDir, 3 * kDirEntryLen, Bytes(kDirEntryLen, 0x33)), QVR_OK);
    const Bytes dir = ReadAt(m_device.get(), kFileDir, kLargeFileInAppAtSize);
    EXPECT_EQ(m_device->m_nReads, reads + 1);
    EXPECT_EQ(dir, CardFile(kFileDir));
    EXPECT_EQ(Slice(dir, 0, kDirEntryLen), Pattern(kDirEntryLen, 0x10));
    ReleaseLargeFileInAppShareMemory();  // this process forgets its copy
  }
}

TEST_F(LargeFileInAppShareMemoryTest, RangesBeyondTheCopyDropTheEntry) {
  PutFile(kFileDir, Pattern(1200, 8));
  ASSERT_EQ(ReadAt(m_device.get(), kFileDir, kLargeFileInAppAtSize).size(), kLargeFileInAppAtSize);
  EXPECT_EQ(ReadAt(m_device.get(), kFileDir, 100), Pattern(100, 8));
  EXPECT_EQ(m_device->m_nReads, 1u);

  // A write that runs past the copy.
  ASSERT_EQ(WriteAt(m_device.get(), kFileDir, 870, Bytes(20, 0xC3)), QVR_OK);
  EXPECT_EQ(ReadAt(m_device.get(), kFileDir, kLargeFileInAppAtSize), Slice(CardFile(kFileDir), 0, 880));
  EXPECT_EQ(m_device->m_nReads, 2u);
  // A read that runs past it.
  EXPECT_EQ(ReadAt(m_device.get(), kFileDir, 1000), Slice(CardFile(kFileDir), 0, 1000));
  EXPECT_EQ(ReadAt(m_device.get(), kFileDir, kLargeFileInAppAtSize).size(), kLargeFileInAppAtSize);
  EXPECT_EQ(m_device->m_nReads, 4u);
  // A short file is read whole and not kept: its copy would not say what
  // a longer read should see.
  PutFile(kFileDir + 1, Pattern(500, 1));
  EXPECT_EQ(ReadAt(m_device.get(), kFileDir + 1, kLargeFileInAppAtSize), Pattern(500, 1));
  EXPECT_EQ(ReadAt(m_device.get(), kFileDir + 1, 100), Pattern(100, 1));
  EXPECT_EQ(m_device->m_nReads, 6u);

  QVRESULT rv = QVR_OK;
  ReadAt(m_device.get(), kFileDir, 0, &rv);
  EXPECT_EQ(rv, QVR_INVALID_PARAM);
}

TEST_F(LargeFileInAppShareMemoryTest, DeleteDropsTheCopyOnlyWhenTheCardDeleted) {
  PutFile(kCert, Prefixed(Pattern(300, 3)));
  ASSERT_EQ(ReadCert(m_device.get(), kCert).size(), 300u);
  m_device->m_rvFailDelete = QvCardStatus(0x6982);
  EXPECT_EQ(Memory()->DeleteFile(m_device.get(), kSN, kSNLen, kApp, kCert), QvCardStatus(0x6982));
  EXPECT_EQ(ReadCert(m_device.get(), kCert).size(), 300u);
  EXPECT_EQ(m_device->m_nReads, 2u);

  m_device->m_rvFailDelete = QVR_OK;
  EXPECT_EQ(Memory()->DeleteFile(m_device.get(), kSN, kSNLen, kApp, kCert), QVR_OK);
  QVRESULT rv = QVR_OK;
  ReadCert(m_device.get(), kCert, &rv);
  EXPECT_EQ(rv, kSwFileNotFound);
  EXPECT_EQ(Memory()->DeleteFile(m_device.get(), kSN, 0, kApp, kCert), QVR_INVALID_PARAM);
}

// A card file deleted or rewritten behind the memory's back: forgetting it
// sends the next read of every process to the card, and only for that file.
QV_TEST_CHILD(LargeFileInAppChildForget) {
  const uint16_t fileId = static_cast<uint16_t>(std::stoul(args[0], nullptr, 16));
  const QVRESULT rv = Memory()->ForgetFile(kSN, kSNLen, kApp, fileId);
  ReleaseLargeFileInAppShareMemory();
  return rv == QVR_OK ? 0 : 2;
}

TEST_F(LargeFileInAppShareMemoryTest, ForgetFileSendsEveryProcessBackToTheCard) {
  const uint16_t kOther = kCert + 1;
  PutFile(kCert, Prefixed(Pattern(100, 1)));
  PutFile(kOther, Prefixed(Pattern(100, 2)));
  ASSERT_EQ(ReadCert(m_device.get(), kCert).size(), 100u);
  ASSERT_EQ(ReadCert(m_device.get(), kOther).size(), 100u);
  const uint32_t reads = m_device->m_nReads;
  char hex[8];
  snprintf(hex, sizeof hex, "%04x", kCert);
  EXPECT_EQ(qvtest::RunChild("LargeFileInAppChildForget", {hex}), 0);
  PutFile(kCert, Prefixed(Pattern(50, 9)));
  EXPECT_EQ(ReadCert(m_device.get(), kCert), Pattern(50, 9));
  EXPECT_EQ(m_device->m_nReads, reads + 2);
  EXPECT_EQ(ReadCert(m_device.get(), kOther).size(), 100u);
  EXPECT_EQ(m_device->m_nReads, reads + 2);
  EXPECT_EQ(Memory()->ForgetFile(kSN, 0, kApp, kCert), QVR_INVALID_PARAM);
}

TEST_F(LargeFileInAppShareMemoryTest, RemoveDeviceForgetsOneApplicationOrTheWholeToken) {
  const Bytes cert = Pattern(100, 6);
  PutFile(kCert, Prefixed(cert));
  struct Key {
    const char* sn;
    uint32_t len;
    uint16_t app;
  };
  const Key keys[] = {{kSN, kSNLen, 1}, {kSN, kSNLen, 2}, {kOtherSN, kOtherSNLen, 1}};
  auto readsFor = [&](const Key& k) {
    const uint32_t before = m_device->m_nReads;
    EXPECT_EQ(ReadCert(m_device.get(), kCert, nullptr, 4096, k.sn, k.len, k.app), cert);
    return m_device->m_nReads - before;
  };
  for (const Key& k : keys) readsFor(k);

  EXPECT_EQ(Memory()->RemoveDevice(kSN, kSNLen, 2), QVR_OK);
  EXPECT_EQ(readsFor(keys[0]), 0u);
  EXPECT_EQ(readsFor(keys[1]), 2u);
  EXPECT_EQ(Memory()->RemoveDevice(kSN, kSNLen, 0), QVR_OK);
  EXPECT_EQ(readsFor(keys[0]), 2u);
  EXPECT_EQ(readsFor(keys[1]), 2u);
  EXPECT_EQ(readsFor(keys[2]), 0u);
}

TEST_F(LargeFileInAppShareMemoryTest, FullMemoryStillServesReadsAndWritesReachTheCard) {
  {
    CRawMemory<SLargeFileInAppMemory> raw(kLargeFileInAppShareMemoryName);
    for (uint16_t i = 0; i < kLargeFileInAppEntryCount; ++i) {
      PutKey(raw->entries[i], kOtherSN, kOtherSNLen, kApp, static_cast<uint16_t>(0x3000 + i));
    }
  }
  const Bytes cert = Pattern(400, 9);
  PutFile(kCert, Prefixed(cert));
  EXPECT_EQ(ReadCert(m_device.get(), kCert), cert);
  EXPECT_EQ(ReadCert(m_device.get(), kCert), cert);
  EXPECT_EQ(m_device->m_nReads, 4u);

  const Bytes file = Prefixed(Pattern(200, 1));
  EXPECT_EQ(Memory()->WriteFile(m_device.get(), kSN, kSNLen, kApp, kCert, file.data(), 202), QVR_NOT_IN_CACHE);
  EXPECT_EQ(Slice(CardFile(kCert), 0, 202), file);
}

TEST_F(LargeFileInAppShareMemoryTest, HostileEntriesNeverBoundACopy) {
  const Bytes cert = Pattern(100, 0x61);
  PutFile(kCert, Prefixed(cert));
  PutFile(kFileDir, FileDirectory());
  ASSERT_EQ(ReadCert(m_device.get(), kCert), cert);
  ASSERT_EQ(ReadAt(m_device.get(), kFileDir, kLargeFileInAppAtSize), FileDirectory());
  {
    // Data lengths larger than this process's copies, digests kept.
    CRawMemory<SLargeFileInAppMemory> raw(kLargeFileInAppShareMemoryName);
    for (SLargeFileInAppEntry& entry : raw->entries) {
      if (entry.dwUsed != 0) entry.dwDataLen = 0xFFFFFFFF;
    }
    // An overlong serial-number length, and an entry with no copy behind it.
    PutKey(raw->entries[200], kSN, kSNLen, kApp, 0x1234);
    raw->entries[200].dwSNLen = 1000;
    PutKey(raw->entries[201], kSN, kSNLen, kApp, kCert + 2);
    raw->entries[201].dwDataLen = 5000;
    std::memset(raw->entries[201].abMD5, 0xA5, sizeof raw->entries[201].abMD5);
  }
  EXPECT_EQ(ReadCert(m_device.get(), kCert), cert);
  EXPECT_EQ(ReadAt(m_device.get(), kFileDir, kLargeFileInAppAtSize), FileDirectory());
  EXPECT_EQ(m_device->m_nReads, 6u);
  PutFile(kCert + 2, Prefixed(Pattern(10, 1)));
  EXPECT_EQ(ReadCert(m_device.get(), kCert + 2), Pattern(10, 1));
  EXPECT_EQ(Memory()->RemoveDevice(kSN, kSNLen, 0), QVR_OK);
  {
    CRawMemory<SLargeFileInAppMemory> raw(kLargeFileInAppShareMemoryName);
    EXPECT_EQ(raw->entries[200].dwSNLen, 1000u);  // matched nobody
    raw->dwInitialised = 0;
  }
  EXPECT_EQ(Memory()->RemoveDevice(kSN, kSNLen, 0), QVR_SHAREMEM_NOT_READY);
}

}  // namespace
