// The application table of a token through the device object, on an
// in-process virtual token: the bytes of the card's table and of the shared
// copy, the entries that are taken and freed, and the common application.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/PKCSObjectChangeEventShareMemory.h"
#include "skf.h"
#include "skf/AppTestKit.h"
#include "skf/format/FormatInfo.h"
#include "support/HexBytes.h"

namespace {

using apptest::ApplicationTest;
using apptest::Bytes;
using qvtest::HexBytes;

// Drives create, open, list and delete of token applications through the device object, then
// checks what each call left in three places: the table on the card, the shared cached copy and
// the card's directories. A table position also fixes the directory id, entry 0 being 0x4F02 and
// entry 2 being 0x4F04, so entries are freed in place and not moved up. The helpers build expected
// entries byte by byte, and some tests plant a table in the cache or edit the card image to reach
// states that normal calls do not produce. Command traces show that a refused call wrote nothing.
constexpr uint32_t kEntry = SKEY_APP_ENTRY_SIZE;

Bytes EntryOf(const Bytes& table, uint32_t i) {
  // The slice is not bounds checked, so the table must be full length and i below 8. With 44-byte
  // entries, i = 2 gives bytes 88 to 131.
  return Bytes(table.begin() + i * kEntry, table.begin() + (i + 1) * kEntry);
}

// Low byte first whatever the host's byte order: 0x1000 becomes 00 10 00 00.
Bytes LE32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// An entry as the table holds it: the name and its terminator, the bytes
// that were there behind it, then size, 255 and rights.
Bytes MakeEntry(const std::string& name, uint8_t bBehind, uint32_t ulSize, uint32_t ulRights) {
  // Filling comes before the name is copied, so whatever lies behind the terminator keeps bBehind.
  // The name may have at most 31 characters, because its terminator is written without a check and
  // must land within these 32 bytes.
  Bytes e(32, bBehind);
  memcpy(e.data(), name.data(), name.size());
  e[name.size()] = 0;
  // Three fields of 4 bytes follow at offsets 32, 36 and 40, which makes the entry 44 bytes long.
  for (const Bytes& field : {LE32(ulSize), LE32(255), LE32(ulRights)}) e.insert(e.end(), field.begin(), field.end());
  return e;
}

// A device whose application objects cannot be made.
class CNoMemoryDevice : public apptest::CTestSKeyDevice {
 protected:
  // Creating and opening both obtain their object here, so this one override makes either of them
  // end in QVR_NO_MEMORY.
  CRefPtr<CSKeyApplication> MakeApplication(const char*, uint16_t, uint32_t, bool) override { return nullptr; }
};

class SKeyDeviceApplicationsTest : public ApplicationTest {
 protected:
  // Read from the format record at the time of the call, so a test that changes the format also
  // changes the size expected here.
  uint32_t DFSize() const { return GetAppDFSize(m_device->GetFormatInfo()); }
  // Asks for the length first and then for the list. The walk stops at the empty string that
  // closes the list, so a table without applications, whose list is a single zero byte, gives no
  // names.
  std::vector<std::string> Names() {
    uint32_t ulSize = 0;
    EXPECT_EQ(m_device->EnumApplication(nullptr, &ulSize), QVR_OK);
    std::string list(ulSize, 'x');
    EXPECT_EQ(m_device->EnumApplication(list.data(), &ulSize), QVR_OK);
    std::vector<std::string> names;
    for (const char* p = list.c_str(); *p != '\0'; p += strlen(p) + 1) names.emplace_back(p);
    return names;
  }
};

TEST_F(SKeyDeviceApplicationsTest, FirstApplicationOfAFreshTableTakesEntryZero) {
  ASSERT_EQ(CardTable(), Bytes(SKEY_APP_TABLE_SIZE, 0));
  ASSERT_GT(DFSize(), 0u);
  CSKeyApplicationPtr pApp = Create("APP1", SECURE_ANYONE_ACCOUNT);
  ASSERT_TRUE(pApp);
  EXPECT_EQ(pApp->GetAppFID(), 0x4F02);
  EXPECT_EQ(pApp->GetCreateFileRights(), static_cast<uint32_t>(SECURE_ANYONE_ACCOUNT));
  const Bytes table = CardTable();
  EXPECT_EQ(EntryOf(table, 0), MakeEntry("APP1", 0x00, DFSize(), 0xFF));
  EXPECT_EQ(Bytes(table.begin() + kEntry, table.end()), Bytes(SKEY_APP_TABLE_SIZE - kEntry, 0));
  // Lookups work on the shared copy, so a creation has to update it together with the card.
  EXPECT_EQ(CachedTable(), table);
  EXPECT_TRUE(CardHasDF(0x4F02));
  // The new DF is the card's current one; the caller records it.
  uint16_t wCurrent = 0;
  ASSERT_EQ(m_pDev->GetCurrentDFFid(&wCurrent), QVR_OK);
  EXPECT_EQ(wCurrent, 0x4F02);
}

TEST_F(SKeyDeviceApplicationsTest, AFullTableRefusesWithoutWritingAndAFreedEntryIsTakenAgain) {
  // Fills entries 0 to 7, which leaves neither a zeroed nor a 0xFF entry for the ninth name.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(Create(("APP" + std::to_string(i)).c_str(), SECURE_USER_ACCOUNT));
  const Bytes full = CardTable();
  // Clearing after the fill makes the count below cover the refused creation alone; 00D6 is the
  // command that updates a file's bytes.
  m_card.ClearTrace();
  CSKeyApplicationPtr pApp;
  EXPECT_EQ(m_device->CreateApplication("NINTH", kAdminPin, 5, kUserPin, 5, SECURE_USER_ACCOUNT, &pApp), QVR_NO_ROOM);
  EXPECT_FALSE(pApp);
  EXPECT_EQ(CountCommands("00D6"), 0u);
  EXPECT_EQ(CardTable(), full);

  ASSERT_EQ(m_device->DeleteApplication("APP2"), QVR_OK);
  EXPECT_FALSE(CardHasDF(0x4F04));
  Bytes freed = full;
  // Deletion overwrites the whole entry, here bytes 88 to 131, and leaves its neighbours where
  // they are. Closing the gap would part the later names from their directory ids.
  std::fill(freed.begin() + 2 * kEntry, freed.begin() + 3 * kEntry, uint8_t{0xFF});
  EXPECT_EQ(CardTable(), freed);
  EXPECT_EQ(CachedTable(), freed);
  EXPECT_EQ(Names(), (std::vector<std::string>{"APP0", "APP1", "APP3", "APP4", "APP5", "APP6", "APP7"}));

  pApp = Create("NEW", SECURE_ADM_ACCOUNT);
  ASSERT_TRUE(pApp);
  EXPECT_EQ(pApp->GetAppFID(), 0x4F04);
  // Behind the terminator the entry keeps the 0xFF of the deletion.
  EXPECT_EQ(EntryOf(CardTable(), 2), MakeEntry("NEW", 0xFF, DFSize(), SECURE_ADM_ACCOUNT));
  EXPECT_EQ(CachedTable(), CardTable());
}

TEST_F(SKeyDeviceApplicationsTest, ANameInUseIsRefusedBeforeTheTableIsWritten) {
  ASSERT_TRUE(Create("APP1"));
  const Bytes before = CardTable();
  m_card.ClearTrace();
  CSKeyApplicationPtr pApp;
  EXPECT_EQ(m_device->CreateApplication("APP1", kAdminPin, 5, kUserPin, 5, SECURE_USER_ACCOUNT, &pApp),
            QVR_FILE_EXISTS);
  EXPECT_EQ(CountCommands("00D6"), 0u);
  // No directory may be created either, or the card would keep one that no table entry names.
  EXPECT_EQ(CountCommands("80E0"), 0u);
  EXPECT_EQ(CardTable(), before);
  // Names compare exactly.
  EXPECT_TRUE(Create("app1"));
  // A prefix of a used name is still a free name, so the comparison has to include the terminator.
  EXPECT_TRUE(Create("APP"));
}

TEST_F(SKeyDeviceApplicationsTest, NamesFillTheirFieldButNeverRunPastIt) {
  // 31 characters and the terminator fill the 32-byte field exactly, so this is the longest name
  // that can be created.
  const std::string name31(31, 'N');
  ASSERT_TRUE(Create(name31.c_str()));
  const Bytes entry = EntryOf(CardTable(), 0);
  EXPECT_EQ(Bytes(entry.begin(), entry.begin() + 31), Bytes(31, 'N'));
  EXPECT_EQ(entry[31], 0);
  EXPECT_EQ(Names(), std::vector<std::string>{name31});
  CSKeyApplicationPtr pApp;
  const std::string name32(32, 'N');
  EXPECT_EQ(m_device->CreateApplication(name32.c_str(), kAdminPin, 5, kUserPin, 5, 0xFF, &pApp), QVR_INVALID_PARAM);
  EXPECT_EQ(m_device->OpenApplication(name32.c_str(), &pApp), QVR_INVALID_PARAM);

  // Another module's table: free entries of 0xFF everywhere but for a used
  // one whose name fills all 32 bytes. Listing stops each name at its field.
  Bytes table(SKEY_APP_TABLE_SIZE, 0xFF);
  const Bytes full = MakeEntry(std::string(31, 'X'), 0, 0x1000, 0x10);
  std::copy(full.begin(), full.end(), table.begin() + 7 * kEntry);
  // Replaces the terminator that MakeEntry put at offset 31, so nothing ends the name before the
  // size field begins.
  table[7 * kEntry + 31] = 'X';
  // Only the shared copy changes. The card still holds the 31-character application, so the
  // listing below shows that names come from the copy.
  SetCachedTable(table);
  EXPECT_EQ(Names(), std::vector<std::string>{std::string(32, 'X')});
  // The 31 characters match the start of the stored name, but its 32nd byte is not a terminator,
  // so this is a different name.
  EXPECT_EQ(m_device->OpenApplication(std::string(31, 'X').c_str(), &pApp), QVR_INVALID_PARAM);
}

TEST_F(SKeyDeviceApplicationsTest, EnumListsTheUsedEntriesInTableOrder) {
  Bytes table(SKEY_APP_TABLE_SIZE, 0);
  uint32_t ulSize = 0;
  SetCachedTable(table);
  ASSERT_EQ(m_device->EnumApplication(nullptr, &ulSize), QVR_OK);
  // Even an empty list needs one byte, the closing zero.
  EXPECT_EQ(ulSize, 1u);
  char one[1] = {'x'};
  ASSERT_EQ(m_device->EnumApplication(one, &ulSize), QVR_OK);
  EXPECT_EQ(one[0], '\0');

  const Bytes a = MakeEntry("A", 0, 0x1000, 0xFF);
  const Bytes bc = MakeEntry("BC", 0, 0x1000, 0xFF);
  std::copy(a.begin(), a.end(), table.begin());
  // The used entries 0 and 3 now enclose one free entry of each form, 0xFF in entry 1 and zeros in
  // entry 2. Listing must step over both and not stop at the first.
  std::fill(table.begin() + kEntry, table.begin() + 2 * kEntry, uint8_t{0xFF});
  std::copy(bc.begin(), bc.end(), table.begin() + 3 * kEntry);
  SetCachedTable(table);
  ulSize = 0;
  ASSERT_EQ(m_device->EnumApplication(nullptr, &ulSize), QVR_OK);
  // "A" takes 2 bytes with its terminator, "BC" takes 3 and the closing zero 1.
  EXPECT_EQ(ulSize, 6u);
  char list[8];
  memset(list, 'x', sizeof(list));
  // One byte short: the call fails without touching the buffer and, as checked below, leaves the
  // size at 5 without reporting the 6 it needs.
  ulSize = 5;
  EXPECT_EQ(m_device->EnumApplication(list, &ulSize), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ulSize, 5u);
  EXPECT_EQ(list[0], 'x');
  ulSize = sizeof(list);
  ASSERT_EQ(m_device->EnumApplication(list, &ulSize), QVR_OK);
  EXPECT_EQ(ulSize, 6u);
  EXPECT_EQ(Bytes(list, list + 6), HexBytes("410042430000"));
  EXPECT_EQ(m_device->EnumApplication(list, nullptr), QVR_INVALID_PARAM);
}

TEST_F(SKeyDeviceApplicationsTest, OpenMakesTheApplicationCurrentAndUnknownNamesAreRefused) {
  ASSERT_TRUE(Create("APP1", SECURE_USER_ACCOUNT));
  ASSERT_TRUE(Create("APP2", SECURE_ADM_ACCOUNT));
  CSKeyApplicationPtr pApp;
  // Creating APP2 left its directory current, so this open has to switch the card back, and the
  // cached current directory must follow.
  ASSERT_EQ(m_device->OpenApplication("APP1", &pApp), QVR_OK);
  ASSERT_TRUE(pApp);
  EXPECT_EQ(pApp->GetAppFID(), 0x4F02);
  EXPECT_EQ(pApp->GetCreateFileRights(), static_cast<uint32_t>(SECURE_USER_ACCOUNT));
  uint16_t wCurrent = 0;
  ASSERT_EQ(m_pDev->GetCurrentDFFid(&wCurrent), QVR_OK);
  EXPECT_EQ(wCurrent, 0x4F02);
  EXPECT_EQ(CachedCurrentDF(), 0x4F02);
  CSKeyApplicationPtr pAgain;
  ASSERT_EQ(m_device->OpenApplication("APP1", &pAgain), QVR_OK);
  // Each open makes a new object with its own handle, even for an application that is already
  // open.
  EXPECT_NE(pAgain.Get(), pApp.Get());
  EXPECT_NE(pAgain->GetHandle(), pApp->GetHandle());
  // The empty name matters because a zeroed free entry looks like an entry with an empty name; it
  // must not match one.
  for (const char* szName : {"APP3", "app1", ""}) {
    CSKeyApplicationPtr pNone;
    EXPECT_EQ(m_device->OpenApplication(szName, &pNone), QVR_INVALID_PARAM) << szName;
    EXPECT_FALSE(pNone);
    EXPECT_EQ(m_device->DeleteApplication(szName), QVR_INVALID_PARAM) << szName;
  }
  // The table entry exists but its DF is gone: the switch fails.
  ASSERT_EQ(m_pDev->SelectFile(0x3F00), QVR_OK);
  // Deleting on the card directly, with the root 0x3F00 selected first, bypasses the device object
  // and leaves the table entry in place. The open then finds the name and fails at the switch,
  // with a different code from that of an unknown name.
  ASSERT_EQ(m_pDev->DeleteApp(0x4F03), QVR_OK);
  CSKeyApplicationPtr pBroken;
  EXPECT_EQ(m_device->OpenApplication("APP2", &pBroken), SAR_APPLICATION_NOT_EXISTS);
  EXPECT_FALSE(pBroken);
}

TEST_F(SKeyDeviceApplicationsTest, AnObjectThatCannotBeMadeLeavesTheApplicationOnTheToken) {
  CRefPtr<CNoMemoryDevice> pDevice = MakeRef<CNoMemoryDevice>();
  ASSERT_EQ(pDevice->Adopt(Open(DevName("-nomem"), 2).release(), &m_pref), QVR_OK);
  CSKeyApplicationPtr pApp;
  // The object is made after the directory and the table entry are written, and its failure does
  // not undo them. The caller gets an error although the application exists and can be opened
  // later, as the last step shows.
  EXPECT_EQ(pDevice->CreateApplication("APP1", kAdminPin, 5, kUserPin, 5, 0xFF, &pApp), QVR_NO_MEMORY);
  EXPECT_FALSE(pApp);
  EXPECT_TRUE(CardHasDF(0x4F02));
  EXPECT_EQ(EntryOf(CardTable(), 0), MakeEntry("APP1", 0, DFSize(), 0xFF));
  EXPECT_EQ(pDevice->OpenApplication("APP1", &pApp), QVR_NO_MEMORY);
  ASSERT_EQ(m_device->OpenApplication("APP1", &pApp), QVR_OK);
}

TEST_F(SKeyDeviceApplicationsTest, ATableFileShorterThanEightEntriesIsNotWritten) {
  vtoken::CCardImage image = m_card.GetImage();
  const uint16_t path[] = {0x3F00, SKEY_APP_TABLE_FILE_ID};
  vtoken::SFileNode* pTable = image.Find(path);
  ASSERT_NE(pTable, nullptr);
  // 300 bytes hold six whole entries (264 bytes) and part of a seventh. Entry 0 would fit, yet
  // creation is refused because the whole table has to be there, and it is refused before a
  // directory is made.
  pTable->dwSize = 300;
  pTable->content.resize(300);
  m_card.SetImage(image);
  CSKeyApplicationPtr pApp;
  EXPECT_EQ(m_device->CreateApplication("APP1", kAdminPin, 5, kUserPin, 5, 0xFF, &pApp), QVR_FILE_ERROR);
  EXPECT_FALSE(CardHasDF(0x4F02));
  EXPECT_EQ(CountCommands("00D6"), 0u);
}

TEST_F(SKeyDeviceApplicationsTest, TheCommonApplicationFollowsTheFormatRecord) {
  FormatInfo info = m_device->GetFormatInfo();
  struct SCase {
    uint8_t bFlags;
    uint8_t bModel;
    bool bFirst;   // entry 0, "APP1"
    bool bSecond;  // entry 1, "COMMON"
  };
  // The two probes separate the rules: "APP1" qualifies only by being entry 0, "COMMON" only by
  // matching the configured name. The first-application model accepts one, the configured model
  // the other, the current-directory model both and the legacy model neither.
  const SCase cases[] = {
      {API_TYPE_GM | API_TYPE_PKCS11, COMMON_MODEL_LEGACY, false, false},
      {API_TYPE_GM | API_TYPE_PKCS11, COMMON_MODEL_FIRSTAPP, true, false},
      {API_TYPE_GM | API_TYPE_PKCS11, COMMON_MODEL_CONFIG, false, true},
      {API_TYPE_GM | API_TYPE_PKCS11, COMMON_MODEL_CURRENTDF, true, true},
      {API_TYPE_GM, COMMON_MODEL_CURRENTDF, false, false},  // not formatted for PKCS #11
  };
  memset(info.CommonAppName, 0, sizeof(info.CommonAppName));
  memcpy(info.CommonAppName, "COMMON", 6);
  for (const SCase& c : cases) {
    info.ApiFlags = c.bFlags;
    info.CommonAppModel = c.bModel;
    m_device->SetFormat(info);
    EXPECT_EQ(m_device->IsCommonApplication("APP1", 0), c.bFirst) << int(c.bModel);
    EXPECT_EQ(m_device->IsCommonApplication("COMMON", 1), c.bSecond) << int(c.bModel);
  }
  info.ApiFlags = API_TYPE_GM | API_TYPE_PKCS11;
  info.CommonAppModel = COMMON_MODEL_CURRENTDF;
  // These flags and this model accepted "APP1" in the table above, so the refusal can come only
  // from the markers.
  info.FormatMarker = 0;
  info.SecondMarker = 1;  // not formatted
  m_device->SetFormat(info);
  EXPECT_FALSE(m_device->IsCommonApplication("APP1", 0));
}

// Deleting the common application tells the token's other modules that its
// objects changed; deleting another one does not.
TEST_F(SKeyDeviceApplicationsTest, DeletingTheCommonApplicationStampsTheObjectChangeTime) {
  m_cleanup.AddName("QVNT09F13C65-81F3BDA5284PKCSObjectChangeEventShareMemory");
  m_cleanup.AddName("QVNT09F13C65-721964D695C5PKCSObjectChangeEventShareMemoryMutex");
  // Drops the process-wide object so that the getter starts from a null pointer. The same line at
  // the end leaves it null again, after which pChanges must not be used.
  delete g_pObjectChangeEventShareMemory.exchange(nullptr);
  CPKCSObjectChangeEventShareMemory* pChanges = GetPKCSObjectChangeEventShareMemory();
  ASSERT_EQ(pChanges->Open(), 1);
  FormatInfo info = m_device->GetFormatInfo();
  info.ApiFlags = API_TYPE_GM | API_TYPE_PKCS11;
  info.CommonAppModel = COMMON_MODEL_FIRSTAPP;
  // The format is set before the creations, so FIRST, which takes entry 0, is the common
  // application and SECOND is not.
  m_device->SetFormat(info);
  ASSERT_TRUE(Create("FIRST"));
  ASSERT_TRUE(Create("SECOND"));
  uint32_t dwTime = 0;
  // Neither creation stamps a time, so the stamp found at the end comes from a deletion.
  ASSERT_EQ(pChanges->GetChangeTime(m_sn.c_str(), &dwTime), 0u);
  ASSERT_EQ(m_device->DeleteApplication("SECOND"), QVR_OK);
  EXPECT_EQ(pChanges->GetChangeTime(m_sn.c_str(), &dwTime), 0u);
  ASSERT_EQ(m_device->DeleteApplication("FIRST"), QVR_OK);
  EXPECT_EQ(pChanges->GetChangeTime(m_sn.c_str(), &dwTime), 1u);
  Bytes freed(SKEY_APP_TABLE_SIZE, 0);
  std::fill(freed.begin(), freed.begin() + 2 * kEntry, uint8_t{0xFF});
  EXPECT_EQ(CardTable(), freed);
  delete g_pObjectChangeEventShareMemory.exchange(nullptr);
}

}  // namespace
