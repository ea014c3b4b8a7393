/*
 * Checks a small table, shared between processes through named memory, that keeps one change time
 * for each serial number. A record takes 44 bytes: a little-endian in-use mark at 0, the serial
 * number with its closing zero at 4 and the time at 40. The tests change the table through its
 * public calls and then often look at the raw bytes, because other processes depend on the same
 * layout. An object must be opened before use, and the last test runs child processes to show who
 * sees a time and how long it lives.
 */
#include "core/PKCSObjectChangeEventShareMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/ByteOrder.h"
#include "support/Child.h"
#include "support/Rendezvous.h"

namespace {

// Opens the protected view of the mapped memory to the tests, so that they can check and forge
// records behind the back of the public calls.
class CTestObjectChange : public CPKCSObjectChangeEventShareMemory {
 public:
  uint8_t* View() { return m_pView; }
  // 44 is 4 for the mark, 36 for the serial number and 4 for the time. Record 1 thus starts at
  // byte 44 and has its time at byte 84.
  uint8_t* RecordAt(uint32_t i) { return m_pView + 44 * i; }
  // Copies the whole memory, so that comparing two snapshots shows a change in any record.
  std::vector<uint8_t> Snapshot() { return {m_pView, m_pView + kObjectChangeMemorySize}; }
};

class ObjectChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_memory = std::make_unique<CTestObjectChange>();
    m_cleanup.AddName(m_memory->GetName());
    m_cleanup.AddName(m_memory->GetMutexName());
    ASSERT_EQ(m_memory->Open(), 1);
  }
  // 0xDEAD stands for a serial number that has no record, so a test must not store it as a time.
  uint32_t TimeOf(const char* szSN) {
    uint32_t dwTime = 0xDEAD;
    return m_memory->GetChangeTime(szSN, &dwTime) == 1 ? dwTime : 0xDEAD;
  }
  // Declared before m_memory and so destroyed after it: the names are cleaned up once this process
  // has let go of the memory.
  qvtest::ObjectCleanup m_cleanup;
  std::unique_ptr<CTestObjectChange> m_memory;
};

// An update has to look through the whole table for the serial number before it settles for a free
// record. Stopping at free record 0 would give SN-B a second record and leave the old time in
// record 1.
TEST_F(ObjectChangeTest, ARecordIsUpdatedInPlaceAndAFreedOneIsReusedFirst) {
  m_memory->SetChangeTime("SN-A", 1);
  m_memory->SetChangeTime("SN-B", 2);
  EXPECT_EQ(m_memory->Remove("SN-A"), 1u);
  m_memory->SetChangeTime("SN-B", 3);  // its own record, though record 0 is free
  EXPECT_EQ(LoadLE32(m_memory->RecordAt(0)), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(m_memory->RecordAt(1) + 4), "SN-B");
  EXPECT_EQ(LoadLE32(m_memory->RecordAt(1) + 40), 3u);

  m_memory->SetChangeTime("SN-C", 4);
  EXPECT_EQ(LoadLE32(m_memory->RecordAt(0)), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(m_memory->RecordAt(0) + 4), "SN-C");
  EXPECT_EQ(LoadLE32(m_memory->RecordAt(0) + 40), 4u);
  EXPECT_EQ(TimeOf("SN-B"), 3u);
  EXPECT_EQ(TimeOf("SN-C"), 4u);
  EXPECT_EQ(TimeOf("SN-A"), 0xDEADu);  // not found: output untouched
  EXPECT_EQ(m_memory->Exists("SN-A"), 0u);
  EXPECT_EQ(m_memory->Exists("SN-B"), 1u);
}

// Remove answers 1 for an unknown or null serial number too, so its result does not tell whether a
// record went. SN- is a prefix of the stored SN-A and must not match it.
TEST_F(ObjectChangeTest, RemovingAnUnknownSerialNumberChangesNothing) {
  m_memory->SetChangeTime("SN-A", 1);
  std::vector<uint8_t> before = m_memory->Snapshot();
  EXPECT_EQ(m_memory->Remove("SN-X"), 1u);
  EXPECT_EQ(m_memory->Remove("SN-"), 1u);
  EXPECT_EQ(m_memory->Remove(nullptr), 1u);
  EXPECT_EQ(m_memory->Snapshot(), before);
  EXPECT_EQ(m_memory->Remove("SN-A"), 1u);
  std::vector<uint8_t> after = m_memory->Snapshot();
  // Removal clears the serial number and the time along with the mark, so no byte of the only
  // record is left.
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](uint8_t b) { return b == 0; }));
}

// Case and length both count: ABC gets its own record although ABCD is already there, and neither
// a shorter nor a longer text finds one of them.
TEST_F(ObjectChangeTest, SerialNumbersCompareExactly) {
  m_memory->SetChangeTime("abcd", 1);
  m_memory->SetChangeTime("ABCD", 2);
  m_memory->SetChangeTime("ABC", 3);
  EXPECT_EQ(TimeOf("abcd"), 1u);
  EXPECT_EQ(TimeOf("ABCD"), 2u);
  EXPECT_EQ(TimeOf("ABC"), 3u);
  EXPECT_EQ(m_memory->Exists("AB"), 0u);
  EXPECT_EQ(m_memory->Exists("ABCDE"), 0u);
}

// The table has room for eight serial numbers. When it is full a new one is dropped and no older
// record gives way to it.
TEST_F(ObjectChangeTest, ANinthSerialNumberIsNotRecorded) {
  for (int i = 1; i <= 8; ++i) m_memory->SetChangeTime(("SN" + std::to_string(i)).c_str(), i);
  std::vector<uint8_t> full = m_memory->Snapshot();
  m_memory->SetChangeTime("SN9", 9);
  EXPECT_EQ(m_memory->Snapshot(), full);
  EXPECT_EQ(TimeOf("SN9"), 0xDEADu);
  EXPECT_EQ(m_memory->Exists("SN9"), 0u);
  m_memory->SetChangeTime("SN8", 80);  // known ones still update
  EXPECT_EQ(TimeOf("SN8"), 80u);
  // SN4 was the fourth one stored, so its removal frees record 3, and SN9 lands there.
  ASSERT_EQ(m_memory->Remove("SN4"), 1u);
  m_memory->SetChangeTime("SN9", 9);
  EXPECT_EQ(TimeOf("SN9"), 9u);
  EXPECT_STREQ(reinterpret_cast<const char*>(m_memory->RecordAt(3) + 4), "SN9");
}

// The field of 36 bytes holds at most 35 characters and the closing zero. A longer serial number
// is ignored, not cut, since a cut one could be taken for another token's.
TEST_F(ObjectChangeTest, SerialNumbersMustFitTheirField) {
  const std::string longest(35, 'S'), tooLong(36, 'S');
  m_memory->SetChangeTime(longest.c_str(), 35);
  EXPECT_EQ(TimeOf(longest.c_str()), 35u);
  // Byte 39 of the record is the last of the field, just before the time at 40.
  EXPECT_EQ(m_memory->RecordAt(0)[4 + 35], 0);
  std::vector<uint8_t> before = m_memory->Snapshot();
  m_memory->SetChangeTime(tooLong.c_str(), 36);
  m_memory->SetChangeTime(nullptr, 1);
  EXPECT_EQ(m_memory->Snapshot(), before);
  EXPECT_EQ(m_memory->Exists(tooLong.c_str()), 0u);
  // The serial number is known here, so the 0 comes from the null output pointer alone.
  EXPECT_EQ(m_memory->GetChangeTime(longest.c_str(), nullptr), 0u);
}

// Another process may leave a record whose serial number runs to the end of
// its field: it matches nothing, not even its own first 35 characters.
TEST_F(ObjectChangeTest, ARecordWithoutItsZeroMatchesNothing) {
  // Forges a used record with 36 characters and no zero. A plain string compare would run on from
  // the field into the bytes of the time.
  uint8_t* pRecord = m_memory->RecordAt(0);
  StoreLE32(pRecord, 1);
  std::memset(pRecord + 4, 'F', 36);
  StoreLE32(pRecord + 40, 5);
  const std::string prefix(35, 'F');
  EXPECT_EQ(m_memory->Exists(prefix.c_str()), 0u);
  m_memory->SetChangeTime(prefix.c_str(), 6);  // a record of its own
  EXPECT_EQ(TimeOf(prefix.c_str()), 6u);
  EXPECT_EQ(LoadLE32(pRecord + 40), 5u);
  EXPECT_STREQ(reinterpret_cast<const char*>(m_memory->RecordAt(1) + 4), prefix.c_str());
}

// The fixture holds the real memory open meanwhile, so the last check proves that the closed
// object did not reach it. Remove answers 0 here, but 1 on an open memory even for an unknown
// serial number.
TEST_F(ObjectChangeTest, WithoutAnOpenMemoryEveryOperationAnswersZero) {
  CTestObjectChange closed;
  uint32_t dwTime = 7;
  closed.SetChangeTime("SN", 1);
  EXPECT_EQ(closed.GetChangeTime("SN", &dwTime), 0u);
  EXPECT_EQ(closed.Exists("SN"), 0u);
  EXPECT_EQ(closed.Remove("SN"), 0u);
  EXPECT_EQ(dwTime, 7u);
  EXPECT_EQ(m_memory->Exists("SN"), 0u);
}

// args: serial number, expected time (or "-" for none), time to set.
QV_TEST_CHILD(ObjectChangeSecondProcess) {
  // The exit code tells the parent what went wrong: 2 when the memory did not open, 3 when the
  // time found was not the expected one.
  CTestObjectChange memory;
  if (memory.Open() != 1) return 2;
  uint32_t dwTime = 0;
  uint32_t found = memory.GetChangeTime(args[0].c_str(), &dwTime);
  if (args[1] == "-" ? found != 0 : (found != 1 || dwTime != std::stoul(args[1]))) return 3;
  memory.SetChangeTime(args[0].c_str(), static_cast<uint32_t>(std::stoul(args[2])));
  return 0;
}

TEST_F(ObjectChangeTest, TimesAreSharedAcrossProcessesAndEndWithTheLastHolder) {
  m_memory->SetChangeTime("0123456789ABCDEF", 0x12345678);
  // 305419896 is 0x12345678 in decimal, the form in which the child parses it. The child then
  // stores 99, which the parent must see through its own view.
  EXPECT_EQ(qvtest::RunChild("ObjectChangeSecondProcess", {"0123456789ABCDEF", "305419896", "99"}), 0);
  EXPECT_EQ(TimeOf("0123456789ABCDEF"), 99u);
  // The first child has ended, so this drops the last holder, and the next child must find no
  // record.
  m_memory.reset();
  EXPECT_EQ(qvtest::RunChild("ObjectChangeSecondProcess", {"0123456789ABCDEF", "-", "1"}), 0);
}

}  // namespace
