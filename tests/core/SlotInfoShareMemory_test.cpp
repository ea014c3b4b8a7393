/*
 * Exercises a table of eight slot records kept in named shared memory: filling, searching and
 * freeing it, and sharing it between processes. The first fixture replaces the token reader with a
 * map of made-up tokens, while the second runs the class's own reader against virtual tokens. A
 * memory has to be opened and then filled once by InitSlotInfos before AddDevice stores anything.
 * Several tests also read or write the raw bytes, so the record layout is fixed here as well as in
 * the class. Two child processes open the same memory to show what is shared and when it ends.
 */
#include "core/SlotInfoShareMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/ByteOrder.h"
#include "device/Device.h"
#include "device/DeviceFactory.h"
#include "platform/HidDevice.h"
#include "support/Child.h"
#include "support/LogCapture.h"
#include "support/Rendezvous.h"
#include "support/VTokenServer.h"

namespace {

using Strings = std::vector<std::string>;

// Tokens the memory "opens" while filling records: a path that is not here
// does not open; a token may fail to give its label or serial number.
struct STestToken {
  std::string label;
  std::string sn;
  // When false, the reader below returns before it writes either buffer, just as for a path
  // missing from the map.
  bool bLabelReads = true;
  bool bSNReads = true;
};

// Replaces only ReadTokenNames, so slot choice, text handling and lookups under test are those of
// the base class.
class CTestSlotInfo : public CSlotInfoShareMemory {
 public:
  // Keyed by the exact device path. Tests change an entry before its slot is filled, because that
  // is when the names are read.
  std::map<std::string, STestToken> tokens;
  // Points into the mapped memory itself, so a write through it looks to the methods like a write
  // by another process.
  uint8_t* View() { return m_pView; }

 protected:
  // The arrays are taken by reference, so sizeof gives the whole field size and not that of a
  // pointer; the copies below rely on this.
  void ReadTokenNames(const char* szDevPath, char (&szLabel)[kSlotInfoLabelSize],
                      char (&szSN)[kSlotInfoSNSize]) override {
    auto it = tokens.find(szDevPath);
    // Failure is signalled by leaving the buffers alone; the record then shows empty names.
    if (it == tokens.end() || !it->second.bLabelReads) return;
    // A faulty device may fill the whole buffer without a terminating zero.
    std::memset(szLabel, 0, sizeof(szLabel));
    std::memcpy(szLabel, it->second.label.data(), std::min(it->second.label.size(), sizeof(szLabel)));
    // The label is already written at this point, so a token that withholds only its serial number
    // is shown as "ABD()" and not as "()".
    if (!it->second.bSNReads) return;
    std::memset(szSN, 0, sizeof(szSN));
    std::memcpy(szSN, it->second.sn.data(), std::min(it->second.sn.size(), sizeof(szSN)));
  }
};

const std::string kPath1 = "/dev/hidraw1", kPath2 = "/dev/hidraw2", kPath3 = "/dev/hidraw3",
                  kPath4 = "/dev/hidraw4";

// Gives each test an open memory and four known tokens, none of which has a slot until the test
// asks for it.
class SlotInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_memory = std::make_unique<CTestSlotInfo>();
    // Both names are registered before Open, so the cleanup knows them even when Open fails.
    m_cleanup.AddName(m_memory->GetName());
    m_cleanup.AddName(m_memory->GetMutexName());
    // The lookup tests depend on these labels: upper-cased, those of kPath1 and kPath3 both start
    // with "AB" and differ only in the third letter.
    m_memory->tokens = {{kPath1, {"abc", "0123456789abcdef"}},
                       {kPath2, {"Token Two", "FEDCBA9876543210"}},
                       {kPath3, {"ABD", "1111"}},
                       {kPath4, {"four", "4444"}}};
    ASSERT_EQ(m_memory->Open(), 1);
  }
  // Declared before m_memory and therefore destroyed after it, so the memory is released before
  // the cleanup runs.
  qvtest::ObjectCleanup m_cleanup;
  std::unique_ptr<CTestSlotInfo> m_memory;
};

// Every output starts with a marker value (77, 9, "kept", "untouched"), because a call that
// answers 0 must also leave its output as it was.
TEST_F(SlotInfoTest, AFreshMemoryAnswersZeroAndTakesNoDevice) {
  uint32_t id = 77;
  std::vector<uint32_t> ids{9};
  Strings names{"kept"};
  char out[336] = "untouched";
  EXPECT_EQ(m_memory->IsInitialized(), 0u);
  EXPECT_EQ(m_memory->IsSlotUsed(1), 0u);
  EXPECT_EQ(m_memory->FindByDevName(kPath1.c_str(), &id), 0u);
  EXPECT_EQ(m_memory->FindByDisplayName("", &id), 0u);
  EXPECT_EQ(m_memory->GetDevName(1, out, sizeof(out)), 0u);
  EXPECT_EQ(m_memory->GetSlotIDs(ids), 0u);
  EXPECT_EQ(m_memory->GetDevNames(names), 0u);
  EXPECT_EQ(m_memory->GetDisplayNames(names), 0u);
  EXPECT_EQ(m_memory->FreeSlot(1), 0u);
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(ids, std::vector<uint32_t>{9});
  EXPECT_EQ(names, Strings{"kept"});
  EXPECT_STREQ(out, "untouched");

  // The return value cannot tell whether a device was stored, so the bytes are checked: before
  // InitSlotInfos the whole memory must stay zero.
  EXPECT_EQ(m_memory->AddDevice(kPath1.c_str()), 0u);
  EXPECT_TRUE(std::all_of(m_memory->View(), m_memory->View() + kSlotInfoMemorySize, [](uint8_t b) { return b == 0; }));
}

TEST_F(SlotInfoTest, InitFillsTheFirstSlotsOnceWithUpperCasedNames) {
  EXPECT_EQ(m_memory->InitSlotInfos({kPath1, kPath2, kPath3}), 1u);
  EXPECT_EQ(m_memory->IsInitialized(), 1u);
  // The initialized word is set by now, so this call is refused and kPath4 must not appear in the
  // lists below.
  EXPECT_EQ(m_memory->InitSlotInfos({kPath4}), 0u);

  std::vector<uint32_t> ids;
  EXPECT_EQ(m_memory->GetSlotIDs(ids), 1u);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3}));
  Strings paths, displays;
  EXPECT_EQ(m_memory->GetDevNames(paths), 1u);
  EXPECT_EQ(paths, (Strings{kPath1, kPath2, kPath3}));
  EXPECT_EQ(m_memory->GetDisplayNames(displays), 1u);
  EXPECT_EQ(displays, (Strings{"ABC(0123456789ABCDEF)", "TOKEN TWO(FEDCBA9876543210)", "ABD(1111)"}));
  for (uint32_t slot : {1u, 2u, 3u}) EXPECT_EQ(m_memory->IsSlotUsed(slot), 1u);
  // Slots run from 1 to 8. The values 0, 9 and 0xFFFFFFFF lie outside and must not be turned into
  // a record address, while 4 and 8 are valid but free.
  for (uint32_t slot : {0u, 4u, 8u, 9u, 0xFFFFFFFFu}) EXPECT_EQ(m_memory->IsSlotUsed(slot), 0u) << slot;

  // The record as other modules read it.
  const uint8_t* pRecord = m_memory->View() + 4;
  // The initialized word is at byte 0 and the records start at byte 4. Within a record the path is
  // at 0, the label at 260, the serial number at 293 and the used word at 328, with one more word
  // at 332; words are little-endian.
  EXPECT_EQ(LoadLE32(m_memory->View()), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(pRecord), kPath1.c_str());
  EXPECT_STREQ(reinterpret_cast<const char*>(pRecord + 260), "ABC");
  EXPECT_STREQ(reinterpret_cast<const char*>(pRecord + 293), "0123456789ABCDEF");
  EXPECT_EQ(LoadLE32(pRecord + 328), 1u);
  EXPECT_EQ(LoadLE32(pRecord + 332), 1u);
}

TEST_F(SlotInfoTest, AFreedSlotIsTheNextOneFilledAndANinthDeviceGetsNone) {
  ASSERT_EQ(m_memory->InitSlotInfos({kPath1, kPath2, kPath3}), 1u);
  EXPECT_EQ(m_memory->FreeSlot(2), 1u);
  EXPECT_EQ(m_memory->FreeSlot(2), 0u);
  EXPECT_EQ(m_memory->IsSlotUsed(2), 0u);
  // Slot n starts at byte 4 + 336 * (n - 1), so slot 2 is at 340. Freeing clears the whole record
  // and not just its used word, so no old names stay behind.
  const uint8_t* pRecord2 = m_memory->View() + 4 + 336;
  EXPECT_TRUE(std::all_of(pRecord2, pRecord2 + 336, [](uint8_t b) { return b == 0; }));

  // AddDevice answers 0 even though it stores the device here; the lookup that follows is what
  // proves it. Slots 2 and 4 to 8 are free, and the lowest is taken.
  EXPECT_EQ(m_memory->AddDevice(kPath4.c_str()), 0u);
  uint32_t id = 0;
  ASSERT_EQ(m_memory->FindByDevName(kPath4.c_str(), &id), 1u);
  EXPECT_EQ(id, 2u);

  // Slots 1 to 3 are taken, so hidraw5 to hidraw9 go into slots 4 to 8, and hidraw10 is the ninth
  // device and finds no room.
  for (int i = 5; i <= 10; ++i) m_memory->AddDevice(("/dev/hidraw" + std::to_string(i)).c_str());
  std::vector<uint32_t> ids;
  ASSERT_EQ(m_memory->GetSlotIDs(ids), 1u);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(m_memory->FindByDevName("/dev/hidraw10", &id), 0u);
}

// Paths must match in full but in either case. Display names have the form "LABEL(SERIAL)" and
// match on any leading part, with case counting.
TEST_F(SlotInfoTest, LookupsByPathAndByDisplayName) {
  ASSERT_EQ(m_memory->InitSlotInfos({kPath1, kPath2, kPath3}), 1u);
  struct Case {
    const char* szName;
    bool bByPath;
    uint32_t ulSlot;  // 0: not found
  } cases[] = {
      {"/dev/hidraw2", true, 2},
      {"/DEV/HIDRAW3", true, 3},
      {"/dev/hidraw", true, 0},
      {"/dev/hidraw22", true, 0},
      {"ABC(", false, 1},                // the label, whatever the serial number
      {"ABC(0123456789ABCDEF)", false, 1},
      {"AB", false, 1},                  // a leading part: the first that has it
      {"ABD", false, 3},
      {"", false, 1},                    // the first used record
      {"abc(", false, 0},                // display names compare exactly
      {"ABC(0123456789ABCDEF))", false, 0},
      {"TOKEN TWO(FEDCBA9876543210)", false, 2},
  };
  for (const Case& c : cases) {
    // Starting from 0 also checks that a failed lookup does not write the slot number.
    uint32_t id = 0;
    uint32_t found = c.bByPath ? m_memory->FindByDevName(c.szName, &id) : m_memory->FindByDisplayName(c.szName, &id);
    EXPECT_EQ(found, c.ulSlot != 0 ? 1u : 0u) << c.szName;
    EXPECT_EQ(id, c.ulSlot) << c.szName;
  }
  uint32_t id = 0;
  EXPECT_EQ(m_memory->FindByDevName(nullptr, &id), 0u);
  EXPECT_EQ(m_memory->FindByDisplayName(nullptr, &id), 0u);
  // A freed record is no longer found.
  ASSERT_EQ(m_memory->FreeSlot(1), 1u);
  // An empty name fits any used record, so with slot 1 freed the answer moves on to slot 2.
  EXPECT_EQ(m_memory->FindByDisplayName("", &id), 1u);
  EXPECT_EQ(id, 2u);
}

TEST_F(SlotInfoTest, GetDevNameCopiesOnlyThePathIntoARoomyEnoughBuffer) {
  ASSERT_EQ(m_memory->InitSlotInfos({kPath1, kPath2}), 1u);
  char out[336];
  std::memset(out, 'x', sizeof(out));
  EXPECT_EQ(m_memory->GetDevName(0, out, sizeof(out)), 0u);
  EXPECT_EQ(m_memory->GetDevName(9, out, sizeof(out)), 0u);
  EXPECT_EQ(m_memory->GetDevName(3, out, sizeof(out)), 0u);  // free
  EXPECT_EQ(m_memory->GetDevName(1, nullptr, sizeof(out)), 0u);
  EXPECT_EQ(m_memory->GetDevName(1, out, static_cast<uint32_t>(kPath1.size())), 0u);  // no room for the zero
  // None of the refused calls above may have touched the buffer.
  EXPECT_EQ(out[0], 'x');

  // The path has 12 characters, so 13 bytes with its zero is the smallest size accepted.
  ASSERT_EQ(m_memory->GetDevName(2, out, static_cast<uint32_t>(kPath2.size() + 1)), 1u);
  EXPECT_STREQ(out, kPath2.c_str());
  EXPECT_EQ(out[kPath2.size() + 1], 'x');  // nothing past the path
}

TEST_F(SlotInfoTest, ATokenThatCannotBeReadStillGetsItsSlot) {
  m_memory->tokens[kPath2].bLabelReads = false;  // then its serial number is not asked for
  m_memory->tokens[kPath3].bSNReads = false;
  // A failed read costs a device its names but not its slot, so all three paths are stored. The
  // first has no entry in the map at all.
  ASSERT_EQ(m_memory->InitSlotInfos({"/dev/hidraw-gone", kPath2, kPath3}), 1u);
  Strings displays;
  ASSERT_EQ(m_memory->GetDisplayNames(displays), 1u);
  EXPECT_EQ(displays, (Strings{"()", "()", "ABD()"}));
  uint32_t id = 0;
  EXPECT_EQ(m_memory->FindByDevName("/dev/hidraw-gone", &id), 1u);
  EXPECT_EQ(id, 1u);
}

TEST_F(SlotInfoTest, NamesLongerThanTheirFieldsAreCutToThem) {
  // Both texts are longer than their fields, and the reader above then fills its buffers to the
  // last byte. The class itself has to cut them and set the zeros.
  m_memory->tokens[kPath1] = {std::string(40, 'l'), std::string(40, 's')};
  ASSERT_EQ(m_memory->InitSlotInfos({kPath1, kPath2}), 1u);
  Strings displays;
  ASSERT_EQ(m_memory->GetDisplayNames(displays), 1u);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0], std::string(32, 'L') + "(" + std::string(34, 'S') + ")");
  EXPECT_EQ(displays[1], "TOKEN TWO(FEDCBA9876543210)");
  const uint8_t* pRecord = m_memory->View() + 4;
  EXPECT_EQ(pRecord[292], 0);  // the label's zero
  EXPECT_EQ(pRecord[327], 0);  // the serial number's zero
  // The used word directly follows the serial number's last byte, so a text one byte too long
  // would change it.
  EXPECT_EQ(LoadLE32(pRecord + 328), 1u);
}

TEST_F(SlotInfoTest, PathsThatDoNotFitAreNotStored) {
  // The path field has 260 bytes including the zero, so 259 characters is the longest path that
  // fits.
  const std::string longest(259, 'p'), tooLong(260, 'p');
  m_memory->tokens[longest] = {"LONG", "1"};
  ASSERT_EQ(m_memory->InitSlotInfos({tooLong, longest, ""}), 1u);
  std::vector<uint32_t> ids;
  ASSERT_EQ(m_memory->GetSlotIDs(ids), 1u);
  // InitSlotInfos places paths by their position in the list: the refused first path leaves slot 1
  // empty and the second still goes to slot 2.
  EXPECT_EQ(ids, std::vector<uint32_t>{2});
  // Slot 1 is free, so a path accepted by mistake would show up there.
  m_memory->AddDevice(tooLong.c_str());
  m_memory->AddDevice("");
  m_memory->AddDevice(nullptr);
  // GetSlotIDs replaces the old content of the vector, otherwise this second call would give {2,
  // 2}.
  ASSERT_EQ(m_memory->GetSlotIDs(ids), 1u);
  EXPECT_EQ(ids, std::vector<uint32_t>{2});
  char out[260];
  ASSERT_EQ(m_memory->GetDevName(2, out, sizeof(out)), 1u);
  EXPECT_EQ(std::string(out), longest);
}

// Another process may write anything: texts without their zero are read only
// up to their field's last byte, and any nonzero word counts as set.
TEST_F(SlotInfoTest, ForgedRecordsAreReadWithinTheirFields) {
  uint8_t* pView = m_memory->View();
  StoreLE32(pView, 0xFFFFFFFF);
  uint8_t* pRecord = pView + 4 + 336 * 7;  // slot 8
  // These 328 bytes cover the path, the label and the serial number, so none of the three has a
  // zero and an unbounded read would run on into the next field.
  std::memset(pRecord, 'A', 328);
  StoreLE32(pRecord + 328, 0x80000000);

  EXPECT_EQ(m_memory->IsInitialized(), 1u);
  EXPECT_EQ(m_memory->IsSlotUsed(8), 1u);
  Strings paths, displays;
  ASSERT_EQ(m_memory->GetDevNames(paths), 1u);
  EXPECT_EQ(paths, Strings{std::string(259, 'A')});
  ASSERT_EQ(m_memory->GetDisplayNames(displays), 1u);
  EXPECT_EQ(displays, Strings{std::string(32, 'A') + "(" + std::string(34, 'A') + ")"});
  char out[336];
  ASSERT_EQ(m_memory->GetDevName(8, out, sizeof(out)), 1u);
  EXPECT_EQ(std::strlen(out), 259u);
  uint32_t id = 0;
  // The slot number follows from the record's position: the word at 332 was never written here,
  // yet the answer is 8.
  EXPECT_EQ(m_memory->FindByDevName(std::string(259, 'a').c_str(), &id), 1u);
  EXPECT_EQ(id, 8u);
  // Only 259 characters of the field count as the path, so 260 do not match although the field
  // holds that many equal bytes.
  EXPECT_EQ(m_memory->FindByDevName(std::string(260, 'A').c_str(), &id), 0u);
  EXPECT_EQ(m_memory->FreeSlot(8), 1u);
  // An initialized memory with no used slot still answers 1, with an empty list.
  EXPECT_EQ(m_memory->GetDevNames(paths = {}), 1u);
  EXPECT_TRUE(paths.empty());
}

TEST_F(SlotInfoTest, WithoutAnOpenMemoryNothingHappens) {
  // This object never calls Open, so it must answer like an empty table and not reach the memory
  // of the same name that m_memory holds.
  CTestSlotInfo closed;
  closed.tokens = m_memory->tokens;
  std::vector<uint32_t> ids;
  uint32_t id = 0;
  EXPECT_EQ(closed.InitSlotInfos({kPath1}), 0u);
  EXPECT_EQ(closed.IsInitialized(), 0u);
  EXPECT_EQ(closed.AddDevice(kPath1.c_str()), 0u);
  EXPECT_EQ(closed.FindByDisplayName("", &id), 0u);
  EXPECT_EQ(closed.GetSlotIDs(ids), 0u);
  EXPECT_FALSE(closed.Lock());
  EXPECT_EQ(m_memory->IsInitialized(), 0u);  // the open one was not touched
}

// args: the slot to expect kPath2 in; adds kPath4.
QV_TEST_CHILD(SlotInfoSecondProcess) {
  CTestSlotInfo memory;
  // The token map belongs to this object and is not shared, so the child needs its own entry to
  // name kPath4.
  memory.tokens[kPath4] = {"four", "4444"};
  // Each step has its own exit code, so the number the parent sees tells which one failed.
  if (memory.Open() != 1) return 2;
  uint32_t id = 0;
  if (memory.FindByDisplayName("TOKEN TWO(", &id) != 1 || id != std::stoul(args[0])) return 3;
  // The parent has already filled the memory, so initializing is refused here while adding a
  // device still works.
  if (memory.InitSlotInfos({kPath4}) != 0) return 4;
  memory.AddDevice(kPath4.c_str());
  return 0;
}

// 0 when this process finds the memory as new.
QV_TEST_CHILD(SlotInfoExpectFresh) {
  CTestSlotInfo memory;
  if (memory.Open() != 1) return 2;
  return memory.IsInitialized() == 0 && memory.IsSlotUsed(1) == 0 ? 0 : 1;
}

TEST_F(SlotInfoTest, RecordsAreSharedAcrossProcessesAndEndWithTheLastHolder) {
  ASSERT_EQ(m_memory->InitSlotInfos({kPath1, kPath2}), 1u);
  EXPECT_EQ(qvtest::RunChild("SlotInfoSecondProcess", {"2"}), 0);
  uint32_t id = 0;
  ASSERT_EQ(m_memory->FindByDevName(kPath4.c_str(), &id), 1u);
  // Slots 1 and 2 were the parent's, so the child's device went into slot 3, and it stays there
  // after the child has ended.
  EXPECT_EQ(id, 3u);
  Strings displays;
  ASSERT_EQ(m_memory->GetDisplayNames(displays), 1u);
  EXPECT_EQ(displays.back(), "FOUR(4444)");

  // The memory lasts while anyone holds it, and not longer.
  auto other = std::make_unique<CTestSlotInfo>();
  ASSERT_EQ(other->Open(), 1);
  m_memory.reset();
  EXPECT_EQ(other->IsInitialized(), 1u);
  other.reset();
  EXPECT_EQ(qvtest::RunChild("SlotInfoExpectFresh"), 0);
}

// The memory's own reader, over virtual tokens found through the sysfs and
// device roots of a server of the test's own.
class SlotInfoOnVTokens : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_VTOKEN_SERVER();
    // The two tokens are reached below as PathOf(0) and PathOf(1).
    ASSERT_TRUE(m_server.Start(2)) << m_server.Error();
    // The log capture also carries the settings that point to the server's directories, so it must
    // exist before any device is looked up.
    m_log = std::make_unique<qvtest::LogCapture>(qvtest::LogCapture::Values{
        {plat::kHidSysfsRootSetting, m_server.SysDir()}, {plat::kHidDeviceRootSetting, m_server.DevDir()}});
    m_memory = std::make_unique<CSlotInfoShareMemory>();
    m_cleanup.AddName(m_memory->GetName());
    m_cleanup.AddName(m_memory->GetMutexName());
    ASSERT_EQ(m_memory->Open(), 1);
  }
  void TearDown() override {
    // The memory is released first, while the server and the settings are still in place for the
    // enumeration below.
    m_memory.reset();
    uint32_t ulCount = 0;
    IDevice::EnumDevice(0, nullptr, &ulCount);  // empties the device map
  }

  // The default product id belongs to the virtual tokens; another one gives the path of a device
  // that the factory does not take for a token.
  static std::string PathOf(int n, uint16_t pid = 0x1011) {
    return plat::MakeHidInterfacePath({0x5E3A, pid, static_cast<uint32_t>(n)});
  }
  // Sets the token's label and answers its serial number ("" on failure).
  std::string Prepare(const std::string& path, const char* szLabel) {
    char szMutex[CDevice::kDeviceMutexNameSize] = {};
    EXPECT_EQ(CDevice::_FormatDeviceMutexName(path.c_str(), szMutex, sizeof szMutex), QVR_OK);
    // Registered before the device is opened, so the mutex name is covered even when opening
    // fails.
    m_cleanup.AddName(szMutex);
    IDevice* pDevice = nullptr;
    if (IDevice::CreateIDevice(path.c_str(), 0, 0, &pDevice) != QVR_OK) return "";
    char szSN[QV_SN_TEXT_SIZE] = {};
    const bool bOk = pDevice->SetLabel(szLabel) == QVR_OK && pDevice->GetSN(szSN) == QVR_OK;
    // Released whether or not the calls succeeded, so this handle is gone when the memory's reader
    // opens the same token.
    pDevice->Release();
    return bOk ? szSN : "";
  }

  // Declared first and so destroyed last, because the settings held by m_log point into its
  // directories.
  qvtest::VTokenServer m_server;
  std::unique_ptr<qvtest::LogCapture> m_log;
  qvtest::ObjectCleanup m_cleanup;
  std::unique_ptr<CSlotInfoShareMemory> m_memory;
};

TEST_F(SlotInfoOnVTokens, RecordsTakeTheTokensNamesUpperCasedAndWhole) {
  const std::string label32 = "a label of thirty-two characters";
  // 32 characters is the longest label a record keeps, so this one must come back uncut.
  ASSERT_EQ(label32.size(), 32u);
  const std::string sn0 = Prepare(PathOf(0), "Token zero");
  const std::string sn1 = Prepare(PathOf(1), label32.c_str());
  ASSERT_FALSE(sn0.empty());
  ASSERT_FALSE(sn1.empty());
  std::string upper32 = label32;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper32) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  ASSERT_EQ(m_memory->InitSlotInfos({PathOf(0), PathOf(1)}), 1u);
  Strings displays;
  ASSERT_EQ(m_memory->GetDisplayNames(displays), 1u);
  EXPECT_EQ(displays, (Strings{"TOKEN ZERO(" + sn0 + ")", upper32 + "(" + sn1 + ")"}));
  uint32_t id = 0;
  ASSERT_EQ(m_memory->FindByDisplayName(("TOKEN ZERO(" + sn0 + ")").c_str(), &id), 1u);
  EXPECT_EQ(id, 1u);

  // A token unplugged since it was listed cannot be read: its slot is taken
  // all the same, with empty names.
  ASSERT_EQ(m_memory->FreeSlot(2), 1u);
  ASSERT_TRUE(m_server.Unplug(1));
  m_memory->AddDevice(PathOf(1).c_str());
  ASSERT_EQ(m_memory->IsSlotUsed(2), 1u);
  displays.clear();
  ASSERT_EQ(m_memory->GetDisplayNames(displays), 1u);
  EXPECT_EQ(displays.back(), "()");
}

TEST_F(SlotInfoOnVTokens, PathsTheFactoryDoesNotListAreNeverOpened) {
  const int otherPid = m_server.PlugWithIds(0x5E3A, 0x1012);
  ASSERT_GE(otherPid, 0);
  // A hidraw node by its own name, a device that is no token, a token
  // number nobody has: each gets a slot with empty names, and the factory
  // refuses to open it.
  const Strings refused = {m_server.NodePath(0), PathOf(otherPid, 0x1012), PathOf(7)};
  ASSERT_EQ(m_memory->InitSlotInfos(refused), 1u);
  Strings displays;
  ASSERT_EQ(m_memory->GetDisplayNames(displays), 1u);
  EXPECT_EQ(displays, (Strings{"()", "()", "()"}));
  for (const std::string& path : refused) {
    // Empty names would also follow from a failed read, so the log is what shows that the factory
    // itself refused the path.
    EXPECT_TRUE(m_log->Contains("CreateIDevice " + path + " is not exist.")) << path << "\n" << m_log->Text();
  }
  EXPECT_TRUE(m_log->Contains("CSlotInfoShareMemory::ReadTokenNames CreateIDevice failed. rv = 0xe2000101"))
      << m_log->Text();
}

}  // namespace
