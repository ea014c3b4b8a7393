/*
 * Tests the cache of card files that processes share through named memory. Reads and writes go
 * through the cache to a fake card kept in a folder, and the card's command counters tell whether
 * an answer came from the memory or from the card, which the bytes alone cannot show. Some tests
 * start a child process to prove that the cached copy is shared, and one edits the raw memory to
 * plant impossible lengths. Each test registers the memory's names for cleanup, gets the cache and
 * releases it at the end.
 */
#include "device/FileInAppShareMemory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileInAppTestKit.h"
#include "support/Child.h"

namespace {

using namespace devtest;

// Child processes get the same id as the hexadecimal text "EF02", so the two spellings must change
// together.
constexpr uint16_t kContainers = 0xEF02;

class FileInAppShareMemoryTest : public FileInAppTest {
 protected:
  // The names are registered first, so that cleanup knows them even when the assertion below ends
  // the test early.
  void SetUp() override {
    m_cleanup.AddName(kFileInAppShareMemoryName);
    m_cleanup.AddName(kFileInAppShareMemoryMutexName);
    m_pMemory = GetFileInAppShareMemory();
    ASSERT_NE(m_pMemory, nullptr);
  }
  void TearDown() override { ReleaseFileInAppShareMemory(); }

  // ReadFile of a range; the bytes, or empty with the result in *pRv.
  Bytes Read(uint16_t fileId, uint32_t offset, uint32_t len, uint32_t fileSize, QVRESULT* pRv = nullptr,
             const char* sn = kSN, uint32_t snLen = kSNLen, uint16_t app = kApp) {
    Bytes out(len);
    // Both len and fileSize are passed by address and may be changed by the call; they are this
    // helper's own copies, so the caller's values stay as they were.
    QVRESULT rv = m_pMemory->ReadFile(m_device.get(), sn, snLen, app, fileId, out.data(), offset, &len, &fileSize);
    if (pRv != nullptr) *pRv = rv;
    if (rv != QVR_OK) return {};
    out.resize(len);
    return out;
  }
  QVRESULT Write(uint16_t fileId, uint32_t offset, const Bytes& data) {
    return m_pMemory->WriteFile(m_device.get(), kSN, kSNLen, kApp, fileId, data.data(), offset,
                                static_cast<uint32_t>(data.size()));
  }

  IFileInAppShareMemory* m_pMemory = nullptr;
};

// args: card folder, file id, offset, length, file size. Exits 0 when the
// range equals the card's bytes and the card was not read.
QV_TEST_CHILD(FileInAppChildRead) {
  auto device = CFakeFileDevice::Make(args[0]);
  const auto fileId = static_cast<uint16_t>(std::stoul(args[1], nullptr, 16));
  uint32_t offset = std::stoul(args[2]), len = std::stoul(args[3]), fileSize = std::stoul(args[4]);
  Bytes out(len);
  QVRESULT rv = GetFileInAppShareMemory()->ReadFile(device.get(), kSN, kSNLen, kApp, fileId, out.data(), offset,
                                                    &len, &fileSize);
  // Reads the host file directly and not through the device, so it does not disturb the read
  // counter checked below.
  const Bytes card = CFakeFileDevice::GetFile(args[0], fileId);
  ReleaseFileInAppShareMemory();
  // Each failure has its own exit code, so the parent's log tells them apart: 2 the call failed, 3
  // the bytes differ, 4 the card was read.
  if (rv != QVR_OK) return 2;
  if (out != Slice(card, offset, len)) return 3;
  return device->m_nReads == 0 ? 0 : 4;
}

TEST_F(FileInAppShareMemoryTest, FirstReadTakesTheWholeFileOnceThenEveryProcessIsServedFromTheMemory) {
  const Bytes file = Pattern(300, 1);
  PutFile(kContainers, file);

  uint32_t fileSize = 300, len = 100;
  Bytes out(len);
  ASSERT_EQ(m_pMemory->ReadFile(m_device.get(), kSN, kSNLen, kApp, kContainers, out.data(), 20, &len, &fileSize),
            QVR_OK);
  EXPECT_EQ(out, Slice(file, 20, 100));
  EXPECT_EQ(m_device->m_nReads, 1u);
  // The caller wanted 100 bytes but the card was asked for all 300: the first read fills the cache
  // with the whole file, and the range is then cut from it.
  EXPECT_EQ(m_device->m_ulLastReadLen, 300u);
  EXPECT_EQ(fileSize, 300u);
  EXPECT_EQ(len, 100u);

  EXPECT_EQ(Read(kContainers, 20, 100, 300), Slice(file, 20, 100));
  EXPECT_EQ(Read(kContainers, 0, 300, 300), file);
  // Offset 299 with length 1 is the last byte of the file, the furthest range still allowed.
  EXPECT_EQ(qvtest::RunChild("FileInAppChildRead", {CardDir(), "EF02", "299", "1", "300"}), 0);
  EXPECT_EQ(m_device->m_nReads, 1u);

  // Ranges outside the cached file, also those whose end wraps past 2^32.
  QVRESULT rv = QVR_OK;
  // 250 + 51 = 301, one byte past the end.
  Read(kContainers, 250, 51, 300, &rv);
  EXPECT_EQ(rv, QVR_INVALID_PARAM);
  // 0xFFFFFF00 + 0x200 wraps to 0x100 in 32 bits. That is 256, below the 300 bytes of the file, so
  // a check on the plain sum would let this range through.
  Read(kContainers, 0xFFFFFF00u, 0x200, 300, &rv);
  EXPECT_EQ(rv, QVR_INVALID_PARAM);
  Read(kContainers, 0, 0, 300, &rv);
  EXPECT_EQ(rv, QVR_INVALID_PARAM);
  EXPECT_EQ(m_device->m_nReads, 1u);
}

TEST_F(FileInAppShareMemoryTest, WritesGoToTheCardAndIntoTheCachedCopy) {
  PutFile(kContainers, Pattern(300, 1));
  ASSERT_EQ(Read(kContainers, 0, 300, 300).size(), 300u);
  const Bytes record = Pattern(40, 0x80);
  ASSERT_EQ(Write(kContainers, 50, record), QVR_OK);
  EXPECT_EQ(Slice(CardFile(kContainers), 50, 40), record);
  EXPECT_EQ(m_device->m_nWrites, 1u);
  // The read count stays at 1 to the end of this part, so these bytes come from the cached copy,
  // and their equality with the card file shows that the write changed bytes 50 to 89 and nothing
  // else.
  EXPECT_EQ(Read(kContainers, 0, 300, 300), CardFile(kContainers));
  EXPECT_EQ(qvtest::RunChild("FileInAppChildRead", {CardDir(), "EF02", "50", "40", "300"}), 0);
  EXPECT_EQ(m_device->m_nReads, 1u);

  // A failed card write changes nothing.
  m_device->m_rvFailWrite = QvCardStatus(0x6982);
  EXPECT_EQ(Write(kContainers, 0, Bytes(10, 0xEE)), QvCardStatus(0x6982));
  EXPECT_EQ(Read(kContainers, 0, 300, 300), CardFile(kContainers));
}

// The write covers 290 to 309: it fits the card's 400 bytes but not the 300 cached. The caller
// gets an error although the card has taken the data, so the old copy must not survive.
TEST_F(FileInAppShareMemoryTest, WritePastTheCachedLengthDropsTheEntrySoTheNextReadSeesTheCard) {
  PutFile(kContainers, Pattern(400, 1));
  ASSERT_EQ(Read(kContainers, 0, 300, 300).size(), 300u);  // 300 of the 400 bytes cached

  EXPECT_EQ(Write(kContainers, 290, Bytes(20, 0xAB)), QVR_INVALID_PARAM);
  EXPECT_EQ(Slice(CardFile(kContainers), 290, 20), Bytes(20, 0xAB));  // the card has it

  // Bytes 290 to 299 of this range were just overwritten; a kept entry would still show the old
  // pattern there.
  EXPECT_EQ(Read(kContainers, 280, 20, 300), Slice(CardFile(kContainers), 280, 20));
  EXPECT_EQ(m_device->m_nReads, 2u);
}

TEST_F(FileInAppShareMemoryTest, WriteToAFileThatIsNotCachedLeavesItUncached) {
  // Caching the written range alone would serve zeros for the rest.
  const Bytes file = Pattern(300, 9);
  PutFile(kContainers, file);
  ASSERT_EQ(Write(kContainers, 100, Bytes(30, 0x5A)), QVR_OK);
  EXPECT_EQ(Read(kContainers, 0, 300, 300), CardFile(kContainers));
  EXPECT_EQ(Slice(CardFile(kContainers), 0, 100), Slice(file, 0, 100));
  // The one read is the fetch after the write, which shows that the write itself left no entry
  // behind.
  EXPECT_EQ(m_device->m_nReads, 1u);
}

// 2650 bytes is the largest size that is cached, so its second read costs nothing. At 2651 both
// reads go to the card and both are refused, since nothing was kept.
TEST_F(FileInAppShareMemoryTest, FilesOfMoreThan2650BytesAreNeverCached) {
  struct Case {
    uint32_t size;
    QVRESULT rv;
    uint32_t readsForTwo;
  };
  for (const Case& c : {Case{2650, QVR_OK, 1}, Case{2651, QVR_INVALID_PARAM, 2}}) {
    SCOPED_TRACE(c.size);
    // Each size gets its own file id, so an entry cached for the first case cannot answer the
    // second.
    const auto fileId = static_cast<uint16_t>(0x1000 + c.size);
    PutFile(fileId, Pattern(c.size, 3));
    m_device->m_nReads = 0;
    for (int i = 0; i < 2; ++i) {
      QVRESULT rv = QVR_FAILED;
      Read(fileId, 0, 100, c.size, &rv);
      EXPECT_EQ(rv, c.rv);
    }
    EXPECT_EQ(m_device->m_nReads, c.readsForTwo);
  }
}

TEST_F(FileInAppShareMemoryTest, FullMemoryStillServesReadsFromTheCard) {
  // Fills every entry with a small file, leaving none free for the file read next.
  for (uint16_t i = 0; i < kFileInAppEntryCount; ++i) {
    PutFile(0x2000 + i, Pattern(10, static_cast<uint8_t>(i)));
    ASSERT_EQ(Read(0x2000 + i, 0, 10, 10).size(), 10u);
  }
  const Bytes file = Pattern(200, 77);
  PutFile(kContainers, file);
  m_device->m_nReads = 0;
  EXPECT_EQ(Read(kContainers, 10, 50, 200), Slice(file, 10, 50));
  EXPECT_EQ(Read(kContainers, 0, 200, 200), file);
  // Both reads went to the card: without a free entry the file is served but not kept.
  EXPECT_EQ(m_device->m_nReads, 2u);
  // The first file is still answered from memory, so a full cache does not push out older entries.
  EXPECT_EQ(Read(0x2000, 0, 10, 10), Pattern(10, 0));
  EXPECT_EQ(m_device->m_nReads, 2u);
}

TEST_F(FileInAppShareMemoryTest, RemoveDeviceForgetsOneApplicationOrTheWholeToken) {
  const Bytes file = Pattern(64, 5);
  PutFile(kContainers, file);
  struct Key {
    const char* sn;
    uint32_t len;
    uint16_t app;
  };
  // All three keys name the same card file and so read the same bytes. Only the serial number or
  // the application differs, and each key must have an entry of its own.
  const Key keys[] = {{kSN, kSNLen, 1}, {kSN, kSNLen, 2}, {kOtherSN, kOtherSNLen, 1}};
  // Returns how many card reads one lookup cost: 0 means the entry was there, 1 means it had to be
  // fetched. A fetch also caches the file again, which the later steps rely on.
  auto readsFor = [&](const Key& k) {
    const uint32_t before = m_device->m_nReads;
    EXPECT_EQ(Read(kContainers, 0, 64, 64, nullptr, k.sn, k.len, k.app), file);
    return m_device->m_nReads - before;
  };
  for (const Key& k : keys) readsFor(k);

  EXPECT_EQ(m_pMemory->RemoveDevice(kSN, kSNLen, 2), QVR_OK);
  EXPECT_EQ(readsFor(keys[0]), 0u);
  EXPECT_EQ(readsFor(keys[1]), 1u);
  // Application 0 stands for all applications of the token. The second key was cached again by the
  // lookup above, so both entries of this serial number are there to be removed, while the other
  // token keeps its own.
  EXPECT_EQ(m_pMemory->RemoveDevice(kSN, kSNLen, 0), QVR_OK);
  EXPECT_EQ(readsFor(keys[0]), 1u);
  EXPECT_EQ(readsFor(keys[1]), 1u);
  EXPECT_EQ(readsFor(keys[2]), 0u);
}

TEST_F(FileInAppShareMemoryTest, HostileLengthsInTheMemoryNeverBoundACopy) {
  PutFile(kContainers, Pattern(3000, 2));
  {
    CRawMemory<SFileInAppMemory> raw(kFileInAppShareMemoryName);
    // The last entry: a file length that would run past the mapping's end.
    PutKey(raw->entries[kFileInAppEntryCount - 1], kSN, kSNLen, kApp, kContainers);
    raw->entries[kFileInAppEntryCount - 1].dwFileLen = 0xFFFFFFFF;
    std::memset(raw->entries[kFileInAppEntryCount - 1].abData, 0x3C, kFileInAppDataSize);
    // A serial-number length past the field, with our serial number in it.
    PutKey(raw->entries[0], kSN, kSNLen, kApp, 0x1111);
    raw->entries[0].dwSNLen = 1000;
    raw->entries[0].dwFileLen = 0xFFFFFFFF;
  }
  QVRESULT rv = QVR_OK;
  // The stored length would allow 8000 bytes, but the entry's data field cannot hold them, so the
  // read must be refused.
  Read(kContainers, 0, 8000, 8000, &rv);
  EXPECT_EQ(rv, QVR_INVALID_PARAM);
  // The last 52 bytes of the data field are still served: the stored length is cut to the field's
  // size, and the entry is not thrown away. The 0x3C filler proves that they came from the memory.
  EXPECT_EQ(Read(kContainers, kFileInAppDataSize - 52, 52, 3000), Bytes(52, 0x3C));
  EXPECT_EQ(m_device->m_nReads, 0u);
  // A write the clamped entry cannot hold drops it.
  EXPECT_EQ(Write(kContainers, kFileInAppDataSize - 2, Bytes(10, 1)), QVR_INVALID_PARAM);
  Read(kContainers, 0, 100, 3000, &rv);
  EXPECT_EQ(rv, QVR_INVALID_PARAM);  // now from the card: 3000 bytes are too many to cache
  EXPECT_EQ(m_device->m_nReads, 1u);

  // The overlong serial-number length matches nobody.
  PutFile(0x1111, Pattern(16, 4));
  // The planted entry carries this file id and our serial number, yet the read goes to the card
  // because its length of 1000 cannot match.
  EXPECT_EQ(Read(0x1111, 0, 16, 16), Pattern(16, 4));
  EXPECT_EQ(m_device->m_nReads, 2u);
  EXPECT_EQ(m_pMemory->RemoveDevice(kSN, kSNLen, 0), QVR_OK);

  {
    CRawMemory<SFileInAppMemory> raw(kFileInAppShareMemoryName);
    // With the initialised mark cleared, the cache must report that the memory is not ready
    // instead of walking the entries.
    raw->dwInitialised = 0;
  }
  EXPECT_EQ(m_pMemory->RemoveDevice(kSN, kSNLen, 0), QVR_SHAREMEM_NOT_READY);
}

TEST_F(FileInAppShareMemoryTest, BadArgumentsReachNeitherTheCardNorTheMemory) {
  PutFile(kContainers, Pattern(100, 1));
  const Bytes data(10, 1);
  // One byte longer than the longest serial number accepted.
  char longSN[kFileInAppMaxSNLen + 1] = {};
  uint32_t len = 10, fileSize = 100;
  uint8_t out[10];
  IDevice* dev = m_device.get();
  EXPECT_EQ(m_pMemory->ReadFile(dev, kSN, 0, kApp, kContainers, out, 0, &len, &fileSize), QVR_INVALID_PARAM);
  EXPECT_EQ(m_pMemory->ReadFile(dev, longSN, sizeof longSN, kApp, kContainers, out, 0, &len, &fileSize),
            QVR_INVALID_PARAM);
  EXPECT_EQ(m_pMemory->ReadFile(dev, kSN, kSNLen, kApp, kContainers, nullptr, 0, &len, &fileSize),
            QVR_INVALID_PARAM);
  EXPECT_EQ(m_pMemory->ReadFile(nullptr, kSN, kSNLen, kApp, kContainers, out, 0, &len, &fileSize),
            QVR_INVALID_PARAM);
  fileSize = 0;
  EXPECT_EQ(m_pMemory->ReadFile(dev, kSN, kSNLen, kApp, kContainers, out, 0, &len, &fileSize), QVR_INVALID_PARAM);
  // The card's write command takes a 16-bit offset. Cut to 16 bits, 0x10000 becomes 0 and the data
  // would land on the start of the file.
  EXPECT_EQ(m_pMemory->WriteFile(dev, kSN, kSNLen, kApp, kContainers, data.data(), 0x10000, 10), QVR_INVALID_PARAM);
  EXPECT_EQ(m_pMemory->WriteFile(dev, kSN, kSNLen, kApp, kContainers, data.data(), 0, 0), QVR_INVALID_PARAM);
  EXPECT_EQ(m_pMemory->WriteFile(dev, longSN, sizeof longSN, kApp, kContainers, data.data(), 0, 10),
            QVR_INVALID_PARAM);
  EXPECT_EQ(m_pMemory->RemoveDevice(longSN, sizeof longSN, 0), QVR_INVALID_PARAM);
  EXPECT_EQ(m_device->m_nReads + m_device->m_nWrites, 0u);

  // A card failure comes back as the card gave it.
  m_device->m_rvFailRead = QvCardStatus(0x6982);
  // Set back to a valid size after the zero above, so that the call gets as far as the card.
  fileSize = 100;
  EXPECT_EQ(m_pMemory->ReadFile(dev, kSN, kSNLen, kApp, kContainers, out, 0, &len, &fileSize), QvCardStatus(0x6982));
}

}  // namespace
