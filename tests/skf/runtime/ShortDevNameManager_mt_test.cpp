/*
 * Checks the table in shared memory that gives token paths short names such as "QUORVANT_HKEY0",
 * the same for different processes. The fixture opens the table twice: through the manager under
 * test, and as a raw view that shows which bytes a call really changed. Each test starts from a
 * zeroed table, asks the manager for names and then compares its answers or the raw entries. Child
 * processes, started by name with their arguments, extend the same table, and their exit status
 * tells the parent which step failed.
 */
#include "skf/runtime/ShortDevNameManager.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/SharedMemory.h"
#include "support/Child.h"

namespace {

std::string HidPath(int i) { return "/dev/hidraw" + std::to_string(i); }

// A second process: the process's own table sees what the parent assigned
// and names one more token.
QV_TEST_CHILD(ShortNameSecondProcess) {
  // Eight threads ask for the instance at once, so its first creation is contended. Each thread
  // writes only its own element, and the joins come before the elements are read, so the vector
  // needs no lock.
  std::vector<CShortDevNameManager*> seen(8);
  std::vector<std::thread> threads;
  for (auto& p : seen) threads.emplace_back([&p] { p = CShortDevNameManager::GetInstance(); });
  for (auto& t : threads) t.join();
  for (CShortDevNameManager* p : seen) {
    if (p != seen[0]) return 2;
  }
  CShortDevNameManager* pNames = seen[0];
  if (!pNames->IsOpen()) return 3;
  std::string path;
  // The arguments are a name already assigned, its path, a new path and the name expected for
  // that.
  if (!pNames->GetDevPathByShortName(args.at(0), &path) || path != args.at(1)) return 4;
  std::string name;
  if (!pNames->GetShortDevName(args.at(2), &name) || name != args.at(3)) return 5;
  return 0;
}

// Names the given paths; started while the parent holds the table's mutex,
// so that all children ask at the same moment.
QV_TEST_CHILD(ShortNameRacer) {
  // An object of its own, not the process's instance; Open gives 0 on failure.
  CShortDevNameManager names;
  if (names.Open() == 0) return 2;
  for (const std::string& path : args) {
    if (!names.GetShortDevName(path, nullptr)) return 3;
  }
  return 0;
}

class ShortDevNames : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(m_names.Open(), 1);
    // Our own view of the memory, as another process has it.
    ASSERT_EQ(m_raw.Open(SHORT_DEV_NAME_SHARE_MEMORY, sizeof(ShortDevNameTable), false), plat::ObjResult::kOk);
    // A memory whose holders have all ended starts zeroed, but a process
    // that ran before may still be ending: start each test from zero.
    ASSERT_TRUE(m_names.Lock());
    // Zeroed under the table's mutex, so that a process still ending cannot be halfway through a
    // change.
    memset(m_raw.Data(), 0, sizeof(ShortDevNameTable));
    m_names.Unlock();
  }
  // Takes no lock: the tests read through it only while no child of theirs is running.
  ShortDevNameTable& Raw() { return *static_cast<ShortDevNameTable*>(m_raw.Data()); }
  // Adds the flags up, which gives the number of entries in use as long as each flag is 0 or 1.
  int UsedCount() {
    int n = 0;
    for (uint8_t b : Raw().bUsed) n += b;
    return n;
  }
  // A refused path gives "", so that a table of cases can list refusals beside names.
  std::string Name(const std::string& path) {
    std::string name;
    return m_names.GetShortDevName(path, &name) ? name : "";
  }

  CShortDevNameManager m_names;
  plat::CSharedMemory m_raw;
};

TEST_F(ShortDevNames, FirstHidTokenTakesEntryZeroOnce) {
  EXPECT_EQ(Name("/dev/hidraw3"), "QUORVANT_HKEY0");
  const ShortDevNameTable& t = Raw();
  EXPECT_EQ(t.bInitialized, 1);
  EXPECT_EQ(t.bUsed[0], 1);
  EXPECT_STREQ(t.entries[0].szShortName, "QUORVANT_HKEY0");
  EXPECT_STREQ(t.entries[0].szDevPath, "/dev/hidraw3");

  EXPECT_EQ(Name("/dev/hidraw3"), "QUORVANT_HKEY0") << "asked again";
  EXPECT_TRUE(m_names.GetShortDevName("/dev/hidraw3", nullptr));
  EXPECT_EQ(UsedCount(), 1) << "no second entry";

  std::string s;
  EXPECT_TRUE(m_names.GetShortDevNameByLongName("/dev/hidraw3", &s));
  EXPECT_EQ(s, "QUORVANT_HKEY0");
  EXPECT_TRUE(m_names.IsDevNameRegistered("/dev/hidraw3"));
  EXPECT_FALSE(m_names.IsDevNameRegistered("/dev/hidraw4"));
  EXPECT_TRUE(m_names.GetDevPathByShortName("QUORVANT_HKEY0", &s));
  EXPECT_EQ(s, "/dev/hidraw3");
  EXPECT_FALSE(m_names.GetDevPathByShortName("QUORVANT_HKEY1", &s));
  EXPECT_FALSE(m_names.GetDevPathByShortName("quorvant_hkey0", &s)) << "exact text";
}

TEST_F(ShortDevNames, KindComesFromThePathIndexFromTheEntry) {
  // The order matters: one index runs across the kinds, and a refused path uses up no number. The
  // two usbstor paths take 0 and 1, hidraw0 takes 2, "E:" takes 3 although three refusals surround
  // it, and "hid-disk" takes 4. That last path contains both "hid" and "disk" and counts as a
  // UKEY.
  const std::pair<const char*, const char*> cases[] = {
      {"\\\\?\\usbstor#disk&ven_quorvant", "QUORVANT_UKEY0"},
      {"\\\\?\\usbstor#cdrom&ven_quorvant", "QUORVANT_UKEY1"},
      {"/dev/hidraw0", "QUORVANT_HKEY2"},
      {"/dev/HIDRAW1", ""},  // case-sensitive
      {"E:", "QUORVANT_SDKEY3"},
      {"E:\\", ""},
      {"EE", ""},
      {"Quorvant Reader 0", ""},  // a PC/SC reader keeps its name
      {"hid-disk", "QUORVANT_UKEY4"},
      {"", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(Name(path), expected) << path;
  EXPECT_EQ(UsedCount(), 5) << "paths without a kind change nothing";
}

TEST_F(ShortDevNames, NinthTokenIsListedByItsPath) {
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Name(HidPath(i)), "QUORVANT_HKEY" + std::to_string(i));
  // A copy, not a reference, which would compare the table with itself below.
  const ShortDevNameTable before = Raw();
  EXPECT_FALSE(m_names.GetShortDevName(HidPath(8), nullptr));
  EXPECT_FALSE(m_names.IsDevNameRegistered(HidPath(8)));
  EXPECT_EQ(memcmp(&before, &Raw(), sizeof(before)), 0);
  EXPECT_EQ(m_names.FindFreeSlot(), -1);
}

TEST_F(ShortDevNames, ReleasedEntriesAreReusedLowestFirst) {
  for (int i = 0; i < 4; ++i) Name(HidPath(i));
  // Released in the order 2, 1, so that reuse by oldest release would give 2 where the lowest
  // entry is 1.
  m_names.ReleaseSlot(HidPath(2));
  m_names.ReleaseSlot(HidPath(1));
  m_names.ReleaseSlot("/dev/hidraw9");  // unknown: nothing happens
  EXPECT_EQ(UsedCount(), 2);
  const ShortDevNameEntry zero{};
  EXPECT_EQ(memcmp(&Raw().entries[1], &zero, sizeof(zero)), 0) << "a released entry is zeroed";
  EXPECT_FALSE(m_names.GetDevPathByShortName("QUORVANT_HKEY1", nullptr));
  EXPECT_EQ(m_names.FindFreeSlot(), 1);

  // Entries 1 and 2 are free and 0 and 3 are held: the next two tokens fill the gap, and the third
  // goes to 4.
  EXPECT_EQ(Name("/dev/hidraw10"), "QUORVANT_HKEY1");
  EXPECT_EQ(Name("E:"), "QUORVANT_SDKEY2");
  EXPECT_EQ(Name("/dev/hidraw11"), "QUORVANT_HKEY4");
  EXPECT_EQ(Name(HidPath(0)), "QUORVANT_HKEY0") << "names in force never move";
  EXPECT_EQ(Raw().bInitialized, 1) << "never cleared";
}

TEST_F(ShortDevNames, PathThatDoesNotFitTheEntryIsRefused) {
  // The prefix has 8 characters, so 8 + 119 = 127, and the terminator takes the last of the
  // field's 128 bytes.
  const std::string longest = "/dev/hid" + std::string(119, 'x');  // 127 + terminator
  ASSERT_EQ(longest.size(), 127u);
  EXPECT_EQ(Name(longest), "QUORVANT_HKEY0");
  std::string path;
  ASSERT_TRUE(m_names.GetDevPathByShortName("QUORVANT_HKEY0", &path));
  EXPECT_EQ(path, longest);
  EXPECT_EQ(Raw().entries[0].szDevPath[127], '\0');

  Name(HidPath(0));
  const ShortDevNameTable before = Raw();
  // 128 is the first length that leaves no room for the terminator.
  for (const size_t len : {128u, 129u, 300u}) {
    const std::string tooLong = "/dev/hid" + std::string(len - 8, 'y');
    EXPECT_FALSE(m_names.GetShortDevName(tooLong, nullptr)) << len;
    EXPECT_FALSE(m_names.IsDevNameRegistered(tooLong)) << len;
  }
  EXPECT_EQ(memcmp(&before, &Raw(), sizeof(before)), 0) << "no byte of the table changed";
}

// Another process may leave a field without its terminator; a lookup reads
// no further than the field.
TEST_F(ShortDevNames, FieldsWithoutTerminatorAreReadWithinTheField) {
  Name(HidPath(0));
  Name(HidPath(1));
  ShortDevNameTable& t = Raw();
  memset(t.entries[0].szDevPath, 'p', sizeof(t.entries[0].szDevPath));
  memset(t.entries[1].szShortName, 'N', sizeof(t.entries[1].szShortName));
  const std::string fullPath(128, 'p');
  const std::string fullName(20, 'N');

  // Read past the field, the path would run on into entry 1's name.
  EXPECT_FALSE(m_names.IsDevNameRegistered(fullPath + fullName));
  std::string s;
  // A lookup accepts the full 128 characters, although a path of that length is refused when a
  // name is to be assigned.
  ASSERT_TRUE(m_names.GetShortDevNameByLongName(fullPath, &s));
  EXPECT_EQ(s, "QUORVANT_HKEY0");
  ASSERT_TRUE(m_names.GetDevPathByShortName("QUORVANT_HKEY0", &s));
  EXPECT_EQ(s, fullPath);
  // Read past its field, entry 1's name would be the 20 letters followed by its own path, which is
  // exactly this text.
  EXPECT_FALSE(m_names.GetDevPathByShortName(fullName + HidPath(1), &s));
  ASSERT_TRUE(m_names.GetDevPathByShortName(fullName, &s));
  EXPECT_EQ(s, HidPath(1));
}

TEST_F(ShortDevNames, TableIsClosedWhenNotOpen) {
  CShortDevNameManager closed;
  EXPECT_FALSE(closed.GetShortDevName(HidPath(0), nullptr));
  EXPECT_FALSE(closed.IsDevNameRegistered(HidPath(0)));
  EXPECT_FALSE(closed.GetDevPathByShortName("QUORVANT_HKEY0", nullptr));
  closed.ReleaseSlot(HidPath(0));
  // Without an open table the result is -1, the same as for a full one.
  EXPECT_EQ(closed.FindFreeSlot(), -1);
  EXPECT_FALSE(closed.Lock());
  // Counted in the fixture's open table, which the calls on the closed object must leave alone.
  EXPECT_EQ(UsedCount(), 0);
}

TEST_F(ShortDevNames, SecondProcessSeesAndExtendsTheSameTable) {
  EXPECT_EQ(Name("/dev/hidraw5"), "QUORVANT_HKEY0");
  EXPECT_EQ(qvtest::RunChild("ShortNameSecondProcess",
                             {"QUORVANT_HKEY0", "/dev/hidraw5", "/dev/hidraw6", "QUORVANT_HKEY1"}),
            0);
  std::string path;
  // The child has ended, but its entry stays because this process still holds the memory.
  ASSERT_TRUE(m_names.GetDevPathByShortName("QUORVANT_HKEY1", &path));
  EXPECT_EQ(path, "/dev/hidraw6");
}

// Processes naming the same new tokens at the same moment agree on one entry
// per token.
TEST_F(ShortDevNames, ProcessesNamingTheSameTokensAgree) {
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) paths.push_back(HidPath(i));
  std::vector<pid_t> children;
  ASSERT_TRUE(m_names.Lock());
  // All in the same order, so that they meet on every new path.
  for (int c = 0; c < 4; ++c) children.push_back(qvtest::SpawnChild("ShortNameRacer", paths));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them queue on the mutex
  // Must come before the waits below: the children cannot finish while the parent holds the mutex.
  m_names.Unlock();
  for (pid_t pid : children) EXPECT_EQ(qvtest::WaitChild(pid), 0);

  // Four children make 32 requests for 8 paths. A path entered twice would fill the table early,
  // and a later path would be refused, ending its child with 3.
  EXPECT_EQ(UsedCount(), 8);
  for (const std::string& path : paths) {
    int n = 0;
    for (const ShortDevNameEntry& e : Raw().entries) n += path == e.szDevPath;
    EXPECT_EQ(n, 1) << path;
  }
}

}  // namespace
