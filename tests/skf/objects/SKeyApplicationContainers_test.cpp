// The containers of an application on an in-process virtual token: lists,
// the limits of ten records and of names, the login both creation and
// deletion need, and deletion step by step with a failure at each step.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "skf.h"
#include "skf/ContainerTestKit.h"
#include "skf/objects/SKeyContainer.h"
#include "support/RecordingNotifier.h"

namespace {

using contest::Answer;
using contest::BareRecord;
using contest::Bytes;
using contest::ContainerTest;

class SKeyApplicationContainersTest : public ContainerTest {
 protected:
  std::string List() {
    uint32_t ulSize = 0;
    EXPECT_EQ(m_app->EnumContainer(nullptr, &ulSize), QVR_OK);
    std::string list(ulSize, 'x');
    EXPECT_EQ(m_app->EnumContainer(list.data(), &ulSize), QVR_OK);
    return list;
  }
};

TEST_F(SKeyApplicationContainersTest, ListsGiveTheNamesInRecordOrderAndTheSizeFirst) {
  EXPECT_EQ(List(), contest::NameList({}));
  const std::string full(SKEY_CONTAINER_NAME_FIELD, 'F');
  ASSERT_TRUE(NewContainer("one"));
  ASSERT_TRUE(NewContainer(full.c_str()));
  const std::string expected = contest::NameList({"one", full});
  EXPECT_EQ(List(), expected);
  std::string shortBuffer(expected.size() - 1, 'x');
  uint32_t ulSize = static_cast<uint32_t>(shortBuffer.size());
  EXPECT_EQ(m_app->EnumContainer(shortBuffer.data(), &ulSize), QVR_BUFFER_TOO_SMALL);
  EXPECT_EQ(ulSize, expected.size() - 1);
  EXPECT_EQ(shortBuffer, std::string(expected.size() - 1, 'x'));
}

TEST_F(SKeyApplicationContainersTest, TenContainersAtMostEachNameOnce) {
  for (int i = 0; i < static_cast<int>(SKEY_CONTAINER_RECORDS); ++i)
    ASSERT_TRUE(NewContainer(("CN" + std::to_string(i)).c_str()));
  CSKeyContainerPtr p = MakeRef<CSKeyContainer>(m_app.Get());
  EXPECT_EQ(m_app->CreateContainer("CN3", p.Get()), QVR_CONTAINER_EXISTS);
  EXPECT_EQ(m_app->CreateContainer("ELEVENTH", p.Get()), QVR_CONTAINER_FULL);
  ASSERT_EQ(m_app->DeleteContainer("CN3"), QVR_OK);
  ASSERT_EQ(m_app->CreateContainer("ELEVENTH", p.Get()), QVR_OK);
  EXPECT_EQ(p->GetIndex(), 3);
  uint8_t bIndex = 0;
  EXPECT_EQ(m_app->FindContainer("CN3", &bIndex), QVR_CONTAINER_NOT_EXISTS);
  EXPECT_EQ(bIndex, SKEY_CONTAINER_UNBOUND);
}

TEST_F(SKeyApplicationContainersTest, CreationAndDeletionNeedTheUserLogin) {
  ASSERT_TRUE(NewContainer("KEPT"));
  ASSERT_EQ(m_app->ClearSecureState(), QVR_OK);
  uint32_t ulRetry = 0;
  ASSERT_EQ(m_app->VerifyPIN(ADMIN_TYPE, kAdminPin, &ulRetry), QVR_OK);
  m_card.ClearTrace();
  CSKeyContainerPtr p = MakeRef<CSKeyContainer>(m_app.Get());
  EXPECT_EQ(m_app->CreateContainer("NEW", p.Get()), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(m_app->DeleteContainer("KEPT"), SAR_USER_NOT_LOGGED_IN);
  EXPECT_TRUE(CommandsWithoutSN().empty());
  EXPECT_EQ(Record(0), BareRecord("KEPT"));
}

TEST_F(SKeyApplicationContainersTest, NamesLongerThanTheirFieldAreRefusedBeforeAnyCommand) {
  const std::string tooLong(SKEY_CONTAINER_NAME_FIELD + 1, 'X');
  CSKeyContainerPtr p = MakeRef<CSKeyContainer>(m_app.Get());
  uint8_t bIndex = 0;
  m_card.ClearTrace();
  EXPECT_EQ(m_app->CreateContainer(tooLong.c_str(), p.Get()), QVR_INVALID_PARAM);
  EXPECT_EQ(m_app->OpenContainer(tooLong.c_str(), p.Get()), QVR_INVALID_PARAM);
  EXPECT_EQ(m_app->DeleteContainer(tooLong.c_str()), QVR_INVALID_PARAM);
  EXPECT_EQ(m_app->FindContainer(tooLong.c_str(), &bIndex), QVR_INVALID_PARAM);
  EXPECT_TRUE(CommandsWithoutSN().empty());
}

// Deletion runs root-certificate entry, the two certificate files, the
// root-certificate file, the record, the key files; a failure at any step
// answers its code and leaves every later step undone.
TEST_F(SKeyApplicationContainersTest, DeletionStopsWhereAStepFails) {
  // Container "C" at record 0 with both certificates and a root
  // certificate under its file name.
  const auto makeFull = [&] {
    CSKeyContainerPtr c = NewContainer("C");
    const Bytes cert(40, 0x31);
    ASSERT_EQ(c->ImportCert(0, cert.data(), 40), QVR_OK);
    ASSERT_EQ(c->ImportCert(1, cert.data(), 40), QVR_OK);
    ASSERT_EQ(m_app->CreateFileA("CCert0", 64, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), QVR_OK);
  };
  struct SCase {
    const char* szStep;
    const char* szPrefix;  // the command that fails
    bool bEntry, bEncCert, bSignCert, bRecord, bKeyFiles;  // what is left afterwards
  };
  // The root-certificate name "CCert0" is only 6 characters: an ordinary
  // data file 0x5E01, the step that deletes its entry.
  const SCase cases[] = {
      {"root certificate entry", "80EE0002025E01", true, true, true, true, true},
      {"encryption certificate", "80EE0002022F51", false, true, true, true, true},
      {"signature certificate", "80EE0002022F52", false, false, true, true, true},
      {"root certificate file", "80EE0002022F71", false, false, false, true, true},
      {"record", "00A4000002EF02", false, false, false, true, true},
      {"key files", "80EE0002022F12", false, false, false, false, true},
      {"none", "FFFF", false, false, false, false, false},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szStep);
    makeFull();
    if (HasFatalFailure()) return;
    qvtest::RecordingNotifier notifier;
    m_card.AddInjection(Answer(c.szPrefix, 0x6581));
    const QVRESULT rv = m_app->DeleteContainer("C");
    m_card.ClearInjections();
    const bool bFailed = std::string(c.szStep) != "none";
    EXPECT_EQ(rv, bFailed ? QvCardStatus(0x6581) : QVR_OK);
    uint16_t wIndex = 0;
    EXPECT_EQ(m_app->FindFile("CCert0", &wIndex, nullptr) == QVR_OK, c.bEntry);
    EXPECT_EQ(CardFile(0x2F51).bExists, c.bEncCert);
    EXPECT_EQ(CardFile(0x2F52).bExists, c.bSignCert);
    EXPECT_EQ(Record(0)[64] != 0, c.bRecord);
    EXPECT_EQ(KeyFilesOf(0) != 0, c.bKeyFiles);
    EXPECT_EQ(notifier.Count(), bFailed ? 0u : 1u);
    // Clean up what is left for the next case.
    if (c.bRecord) {
      ASSERT_EQ(m_app->DeleteContainer("C"), QVR_OK);
    } else {
      m_pDev->DeleteContainer(0);
    }
    m_app->DeleteFileA("CCert0");
    ASSERT_EQ(KeyFilesOf(0), 0);
  }
}

// The root-certificate name of a container is its name and "Cert0": its
// entry goes with the container.
TEST_F(SKeyApplicationContainersTest, DeletionRemovesTheRootCertificateOfTheContainer) {
  const std::string name = "SIXTEEN-CHARS-16";
  ASSERT_TRUE(NewContainer(name.c_str()));
  const std::string rootCert = name + "Cert0";
  ASSERT_EQ(m_app->CreateFileA(rootCert.c_str(), 50, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), QVR_OK);
  ASSERT_TRUE(CardFile(0x2F71).bExists);
  qvtest::RecordingNotifier notifier;
  ASSERT_EQ(m_app->DeleteContainer(name.c_str()), QVR_OK);
  uint16_t wIndex = 0;
  EXPECT_EQ(m_app->FindFile(rootCert.c_str(), &wIndex, nullptr), QVR_FILE_NOT_FOUND);
  EXPECT_FALSE(CardFile(0x2F71).bExists);
  EXPECT_EQ(Record(0), BareRecord("", SKEY_CONTAINER_FREE));
  // No certificate recorded: nothing broadcast.
  EXPECT_EQ(notifier.Count(), 0u);
}

}  // namespace
