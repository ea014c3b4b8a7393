// The files of an application on an in-process virtual token: the file
// directory and the data files byte for byte, the limits of twenty entries
// and of names, the bounds of reads and writes, the access rights, and the
// root-certificate files reached under a container's file name.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device/LargeFileInAppShareMemory.h"
#include "skf.h"
#include "skf/ContainerTestKit.h"
#include "skf/objects/SKeyContainer.h"
#include "support/Pattern.h"

namespace {

using qvtest::Pattern;
using contest::Answer;
using contest::Bytes;
using contest::ContainerTest;
using contest::DirEntry;

constexpr uint32_t kAny = SECURE_ANYONE_ACCOUNT;
const Bytes kFreeEntry(SKEY_FILE_DIR_ENTRY_SIZE, 0xFF);

class SKeyApplicationFilesTest : public ContainerTest {
 protected:
  std::string List() {
    uint32_t ulSize = 0;
    EXPECT_EQ(m_app->EnumFiles(nullptr, &ulSize), QVR_OK);
    std::string list(ulSize, 'x');
    EXPECT_EQ(m_app->EnumFiles(list.data(), &ulSize), QVR_OK);
    return list;
  }
  Bytes Read(const char* szName, uint32_t ulOffset, uint32_t ulLen, QVRESULT* pRv = nullptr) {
    Bytes out(ulLen + 1, 0xEE);
    uint32_t ulRead = 0xA5A5;
    const QVRESULT rv = m_app->ReadFile(szName, ulOffset, ulLen, out.data(), &ulRead);
    if (pRv != nullptr) *pRv = rv;
    out.resize(rv == QVR_OK ? ulRead : 0);
    return out;
  }
};

// The entry keeps the rights as given; the data file gets the card's access
// bytes for them.
TEST_F(SKeyApplicationFilesTest, EntriesKeepTheRightsAndFilesGetTheCardsAccessBytes) {
  const struct {
    uint32_t ulRead, ulWrite;
    uint8_t bCardRead, bCardWrite;
  } cases[] = {
      {SECURE_NEVER_ACCOUNT, SECURE_ANYONE_ACCOUNT, 0x0F, 0xF0},
      {SECURE_ADM_ACCOUNT | SECURE_USER_ACCOUNT, SECURE_ADM_ACCOUNT, 0x54, 0x55},
      {SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT, 0x44, 0x44},
  };
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string name = "FN" + std::to_string(i);
    ASSERT_EQ(m_app->CreateFileA(name.c_str(), 100 + i, c.ulRead, c.ulWrite), QVR_OK);
    EXPECT_EQ(Entry(i), DirEntry(name, 100 + i, c.ulRead, c.ulWrite));
    const contest::SCardFile file = CardFile(static_cast<uint16_t>(SKEY_FIRST_DATA_FILE + i));
    EXPECT_EQ(file.dwSize, 100 + i);
    EXPECT_EQ(file.access[0], c.bCardRead);
    EXPECT_EQ(file.access[1], c.bCardWrite);
    FILEATTRIBUTE attr = {};
    ASSERT_EQ(m_app->GetFileInfo(name.c_str(), &attr), QVR_OK);
    EXPECT_EQ(attr.ReadRights, c.ulRead);
    EXPECT_EQ(attr.WriteRights, c.ulWrite);
    EXPECT_EQ(attr.FileSize, 100 + i);
  }
  EXPECT_EQ(m_app->CreateFileA("FN0", 10, kAny, kAny), QVR_FILE_EXISTS);
  EXPECT_EQ(m_app->CreateFileA("BAD", 10, 0x02, kAny), QVR_INVALID_PARAM);
  EXPECT_EQ(Entry(3), kFreeEntry);
}

TEST_F(SKeyApplicationFilesTest, FullLengthNameIsStoredWithoutTerminatorAndStillFound) {
  const std::string name(SKEY_FILE_NAME_FIELD, 'n');
  ASSERT_EQ(m_app->CreateFileA(name.c_str(), 8, kAny, kAny), QVR_OK);
  EXPECT_EQ(Entry(0), DirEntry(name, 8, kAny, kAny));
  EXPECT_EQ(List(), contest::NameList({name}));
  FILEATTRIBUTE attr = {};
  ASSERT_EQ(m_app->GetFileInfo(name.c_str(), &attr), QVR_OK);
  EXPECT_EQ(std::string(attr.FileName, sizeof(attr.FileName)), name);
  ASSERT_EQ(m_app->DeleteFileA(name.c_str()), QVR_OK);
  EXPECT_EQ(Entry(0), kFreeEntry);
  EXPECT_EQ(List(), contest::NameList({}));
  // Longer names never reach the card, and are never compared over 32 bytes.
  m_card.ClearTrace();
  const std::string tooLong = name + "n";
  uint32_t ulRead = 0;
  uint8_t ab[4];
  EXPECT_EQ(m_app->CreateFileA(tooLong.c_str(), 8, kAny, kAny), QVR_INVALID_PARAM);
  EXPECT_EQ(m_app->ReadFile(tooLong.c_str(), 0, 4, ab, &ulRead), QVR_INVALID_PARAM);
  EXPECT_EQ(m_app->WriteFile(tooLong.c_str(), 0, ab, 4), QVR_INVALID_PARAM);
  EXPECT_EQ(m_app->DeleteFileA(tooLong.c_str()), QVR_INVALID_PARAM);
  EXPECT_TRUE(Commands().empty());
}

TEST_F(SKeyApplicationFilesTest, TwentyFilesAtMostAndAFreedEntryIsTakenFirst) {
  std::vector<std::string> names;
  for (int i = 0; i < static_cast<int>(SKEY_FILE_DIR_ENTRIES); ++i) {
    names.push_back("file" + std::to_string(i));
    ASSERT_EQ(m_app->CreateFileA(names.back().c_str(), 4, kAny, kAny), QVR_OK);
  }
  EXPECT_EQ(List(), contest::NameList(names));
  EXPECT_EQ(m_app->CreateFileA("one more", 4, kAny, kAny), QVR_NO_ROOM);
  ASSERT_EQ(m_app->DeleteFileA("file5"), QVR_OK);
  EXPECT_FALSE(CardFile(0x5E06).bExists);
  ASSERT_EQ(m_app->CreateFileA("one more", 4, kAny, kAny), QVR_OK);
  EXPECT_EQ(Entry(5), DirEntry("one more", 4, kAny, kAny));
  EXPECT_TRUE(CardFile(0x5E06).bExists);
  // A list buffer one byte short leaves the size as it was.
  uint32_t ulSize = 0;
  ASSERT_EQ(m_app->EnumFiles(nullptr, &ulSize), QVR_OK);
  std::string buf(ulSize - 1, 'x');
  uint32_t ulShort = ulSize - 1;
  EXPECT_EQ(m_app->EnumFiles(buf.data(), &ulShort), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ulShort, ulSize - 1);
}

TEST_F(SKeyApplicationFilesTest, ReadsAndWritesStayInsideTheFile) {
  ASSERT_EQ(m_app->CreateFileA("data", 100, kAny, kAny), QVR_OK);
  const Bytes content = Pattern(100, 1);
  ASSERT_EQ(m_app->WriteFile("data", 0, content.data(), 100), QVR_OK);
  EXPECT_EQ(CardFile(0x5E01).content, content);
  const struct {
    uint32_t ulOffset, ulLen;
    QVRESULT rvWrite;
    size_t nRead;  // bytes a read of the range gives
    QVRESULT rvRead;
  } cases[] = {
      {0, 100, QVR_OK, 100, QVR_OK},
      {60, 40, QVR_OK, 40, QVR_OK},
      {61, 40, QVR_INVALID_PARAM, 39, QVR_OK},  // reads stop at the end
      {0, 101, QVR_INVALID_PARAM, 100, QVR_OK},
      {95, 50, QVR_INVALID_PARAM, 5, QVR_OK},
      {100, 0, QVR_OK, 0, QVR_OK},
      {100, 1, QVR_INVALID_PARAM, 0, QVR_OK},
      {101, 0, QVR_INVALID_PARAM, 0, QVR_INVALID_PARAM},
      {0xFFFFFFFF, 2, QVR_INVALID_PARAM, 0, QVR_INVALID_PARAM},
      {2, 0xFFFFFFFF, QVR_INVALID_PARAM, 98, QVR_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ulOffset << " + " << c.ulLen);
    const Bytes fill(c.ulLen == 0xFFFFFFFF ? 8 : c.ulLen, 0x77);
    const uint32_t ulWriteLen = c.ulLen == 0xFFFFFFFF ? c.ulLen : static_cast<uint32_t>(fill.size());
    EXPECT_EQ(m_app->WriteFile("data", c.ulOffset, fill.data(), ulWriteLen), c.rvWrite);
    if (c.rvWrite != QVR_OK) {
      EXPECT_EQ(CardFile(0x5E01).content, content);
    }
    ASSERT_EQ(m_app->WriteFile("data", 0, content.data(), 100), QVR_OK);
    QVRESULT rv = QVR_OK;
    const uint32_t ulReadLen = c.ulLen == 0xFFFFFFFF ? 200 : c.ulLen;
    const Bytes got = Read("data", c.ulOffset, ulReadLen, &rv);
    EXPECT_EQ(rv, c.rvRead);
    if (rv == QVR_OK) {
      EXPECT_EQ(got, Bytes(content.begin() + c.ulOffset, content.begin() + c.ulOffset + c.nRead));
    }
  }
}

// Sizes in the directory come from the card or another process: an entry
// claiming more than the card can address never turns into a wrapped offset.
TEST_F(SKeyApplicationFilesTest, OffsetsBeyondTheCardsRangeAreRefusedWhateverTheEntrySays) {
  ASSERT_EQ(m_app->CreateFileA("huge", 16, kAny, kAny), QVR_OK);
  vtoken::CCardImage image = m_card.GetImage();
  const uint16_t path[] = {0x3F00, contest::kAppDF, SKEY_FILE_DIR_FILE_ID};
  const Bytes size = contest::LE32(0x20000);
  std::copy(size.begin(), size.end(), image.Find(path)->content.begin() + 32);
  m_card.SetImage(std::move(image));
  SetCachedCurrentDF(SKEY_CURRENT_DF_UNKNOWN);
  ASSERT_EQ(m_app->SwitchToCurrent(0, 0), QVR_OK);
  ForgetCachedFiles();
  m_card.ClearTrace();
  uint8_t ab[4] = {};
  uint32_t ulRead = 0;
  EXPECT_EQ(m_app->ReadFile("huge", 0x10002, 4, ab, &ulRead), QVR_INVALID_PARAM);
  EXPECT_EQ(m_app->WriteFile("huge", 0x10002, ab, 4), QVR_INVALID_PARAM);
  EXPECT_EQ(CountCommands("00A40000025E01"), 0u);
}

TEST_F(SKeyApplicationFilesTest, RightsDecideWhoReadsWritesAndDeletes) {
  ASSERT_EQ(m_app->CreateFileA("never", 4, SECURE_NEVER_ACCOUNT, SECURE_NEVER_ACCOUNT), QVR_OK);
  ASSERT_EQ(m_app->CreateFileA("user", 4, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT), QVR_OK);
  uint8_t ab[4] = {1, 2, 3, 4};
  uint32_t ulRead = 0;
  EXPECT_EQ(m_app->ReadFile("never", 0, 4, ab, &ulRead), QVR_ACCESS_DENIED);
  EXPECT_EQ(m_app->WriteFile("never", 0, ab, 4), QVR_ACCESS_DENIED);
  EXPECT_EQ(m_app->WriteFile("user", 0, ab, 4), QVR_OK);
  ASSERT_EQ(m_app->ClearSecureState(), QVR_OK);
  EXPECT_EQ(m_app->ReadFile("user", 0, 4, ab, &ulRead), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(m_app->WriteFile("user", 0, ab, 4), SAR_USER_NOT_LOGGED_IN);
  // The information needs no right.
  FILEATTRIBUTE attr = {};
  EXPECT_EQ(m_app->GetFileInfo("never", &attr), QVR_OK);
  EXPECT_EQ(m_app->GetFileInfo("never", nullptr), QVR_OK);

  // Creation and deletion need the application's create-file right.
  CSKeyApplicationPtr strict = Create("STRICT", SECURE_USER_ACCOUNT);
  ASSERT_TRUE(strict);
  Login(*strict);
  ASSERT_EQ(strict->CreateFileA("mine", 4, kAny, kAny), QVR_OK);
  ASSERT_EQ(strict->ClearSecureState(), QVR_OK);
  EXPECT_EQ(strict->CreateFileA("other", 4, kAny, kAny), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(strict->DeleteFileA("mine"), SAR_USER_NOT_LOGGED_IN);
  EXPECT_TRUE(CardFile(0x5E01, 0x4F03).bExists);
}

TEST_F(SKeyApplicationFilesTest, DeletingAFileTheCardLostStillFreesItsEntry) {
  ASSERT_EQ(m_app->CreateFileA("lost", 4, kAny, kAny), QVR_OK);
  ASSERT_EQ(m_pDev->DeleteFile(0x5E01), QVR_OK);
  EXPECT_EQ(m_app->DeleteFileA("lost"), QVR_OK);
  EXPECT_EQ(Entry(0), kFreeEntry);
  // Another refusal keeps the entry.
  ASSERT_EQ(m_app->CreateFileA("kept", 4, kAny, kAny), QVR_OK);
  m_card.AddInjection(Answer("80EE0002025E01", 0x6985));
  EXPECT_EQ(m_app->DeleteFileA("kept"), QvCardStatus(0x6985));
  EXPECT_EQ(Entry(0), DirEntry("kept", 4, kAny, kAny));
}

TEST_F(SKeyApplicationFilesTest, FailedCreationFreesTheEntryAgain) {
  m_card.AddInjection(Answer("80E002000B005E01", 0x6A84));
  EXPECT_EQ(m_app->CreateFileA("nospace", 4, kAny, kAny), QvCardStatus(0x6A84));
  EXPECT_EQ(Entry(0), kFreeEntry);
  uint16_t wIndex = 0;
  EXPECT_EQ(m_app->FindFile("nospace", &wIndex, nullptr), QVR_FILE_NOT_FOUND);
}

// A name of 21 or more characters ending in CERT0 (any case) whose first part
// names a container stands for that container's root-certificate file.
TEST_F(SKeyApplicationFilesTest, RootCertificateNamesReachTheirContainersFile) {
  ASSERT_TRUE(NewContainer("first-container"));   // record 0, 15 characters
  ASSERT_TRUE(NewContainer("SIXTEEN-CHARS-16"));  // record 1
  const struct {
    std::string name;
    QVRESULT rvCreate;
    uint16_t wFile;  // the card file behind the name, 0 for none
  } cases[] = {
      {"SIXTEEN-CHARS-16cert0", QVR_OK, 0x2F72},
      {"first-containercErT0", QVR_OK, 0x5E01 + 1},  // 20 characters: an ordinary file
      {"SEVENTEEN-CHARS17cert0", QVR_ACCESS_DENIED, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(m_app->CreateFileA(c.name.c_str(), 40, kAny, kAny), c.rvCreate);
    if (c.wFile == 0) continue;
    const Bytes data = Pattern(40, 9);
    ASSERT_EQ(m_app->WriteFile(c.name.c_str(), 0, data.data(), 40), QVR_OK);
    EXPECT_EQ(CardFile(c.wFile).content, data);
    EXPECT_EQ(Read(c.name.c_str(), 10, 30), Bytes(data.begin() + 10, data.end()));
  }
  EXPECT_EQ(Entry(0), DirEntry("SIXTEEN-CHARS-16cert0", 40, kAny, kAny));
  EXPECT_FALSE(CardFile(0x5E01).bExists);

  // Made again, a root certificate takes the new size.
  ASSERT_EQ(m_app->CreateFileA("SIXTEEN-CHARS-16cert0", 80, kAny, kAny), QVR_OK);
  EXPECT_EQ(CardFile(0x2F72).dwSize, 80u);
  EXPECT_EQ(CardFile(0x2F72).content, Bytes(80, 0));
  EXPECT_EQ(Entry(0), DirEntry("SIXTEEN-CHARS-16cert0", 80, kAny, kAny));

  // A root-certificate file the card lost frees its entry.
  ASSERT_EQ(m_pDev->DeleteFile(0x2F72), QVR_OK);
  EXPECT_EQ(m_app->DeleteFileA("SIXTEEN-CHARS-16cert0"), QVR_OK);
  EXPECT_EQ(Entry(0), kFreeEntry);
}

// The token core reads root certificates through the large-file memory;
// writing, making again or deleting one under its file name leaves no old
// copy there.
TEST_F(SKeyApplicationFilesTest, RootCertificateChangesLeaveNoOldCopyInTheSharedMemory) {
  ASSERT_TRUE(NewContainer("SIXTEEN-CHARS-16"));
  const char* szName = "SIXTEEN-CHARS-16cert0";
  ASSERT_EQ(m_app->CreateFileA(szName, 40, kAny, kAny), QVR_OK);
  ILargeFileInAppShareMemory* pFiles = GetLargeFileInAppShareMemory();
  // The memory's view of the file: its length prefix and what follows.
  auto shared = [&](QVRESULT* pRv) {
    Bytes out(64);
    uint32_t ulLen = static_cast<uint32_t>(out.size());
    *pRv = pFiles->ReadFile(m_pDev, m_sn.data(), static_cast<uint32_t>(m_sn.size()), contest::kAppDF, 0x2F71,
                            out.data(), &ulLen);
    out.resize(*pRv == QVR_OK ? ulLen : 0);
    return out;
  };
  auto prefixed = [](const Bytes& cert) {
    Bytes file(2 + cert.size());
    file[1] = static_cast<uint8_t>(cert.size());
    std::copy(cert.begin(), cert.end(), file.begin() + 2);
    return file;
  };
  const Bytes first = Pattern(20, 1), second = Pattern(20, 2);
  ASSERT_EQ(m_app->WriteFile(szName, 0, prefixed(first).data(), 22), QVR_OK);
  QVRESULT rv = QVR_OK;
  ASSERT_EQ(shared(&rv), first);  // now in the memory
  ASSERT_EQ(m_app->WriteFile(szName, 0, prefixed(second).data(), 22), QVR_OK);
  EXPECT_EQ(shared(&rv), second);

  ASSERT_EQ(m_app->CreateFileA(szName, 40, kAny, kAny), QVR_OK);  // made again, empty
  EXPECT_EQ(shared(&rv), Bytes());
  EXPECT_EQ(rv, QVR_OK);

  ASSERT_EQ(m_app->WriteFile(szName, 0, prefixed(first).data(), 22), QVR_OK);
  ASSERT_EQ(shared(&rv), first);
  ASSERT_EQ(m_pDev->DeleteFile(0x2F71), QVR_OK);  // the card lost it
  ASSERT_EQ(m_app->DeleteFileA(szName), QVR_OK);
  EXPECT_EQ(shared(&rv), Bytes());
  EXPECT_NE(rv, QVR_OK);
}

// Without its container the name reaches nothing, and only its entry is
// left to delete.
TEST_F(SKeyApplicationFilesTest, RootCertificateNameOutlivingItsContainer) {
  ASSERT_TRUE(NewContainer("SIXTEEN-CHARS-16"));
  ASSERT_EQ(m_app->CreateFileA("SIXTEEN-CHARS-16CERT0", 20, kAny, kAny), QVR_OK);
  // The entry's case differs from the one deletion looks for: it stays.
  ASSERT_EQ(m_app->DeleteContainer("SIXTEEN-CHARS-16"), QVR_OK);
  EXPECT_EQ(Entry(0), DirEntry("SIXTEEN-CHARS-16CERT0", 20, kAny, kAny));
  EXPECT_FALSE(CardFile(0x2F71).bExists);
  QVRESULT rv = QVR_OK;
  Read("SIXTEEN-CHARS-16CERT0", 0, 4, &rv);
  EXPECT_EQ(rv, QVR_ACCESS_DENIED);
  EXPECT_EQ(m_app->DeleteFileA("SIXTEEN-CHARS-16CERT0"), QVR_OK);
  EXPECT_EQ(Entry(0), kFreeEntry);
}

}  // namespace
