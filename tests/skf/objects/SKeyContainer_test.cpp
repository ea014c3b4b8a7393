// The container object on an in-process virtual token: its record and key
// files byte for byte, creations that fail or find the record taken,
// handles that outlive their container, and certificates with their file
// format, bounds, replacement and the change they announce.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/PKCSObjectChangeEventShareMemory.h"
#include "device/LargeFileInAppShareMemory.h"
#include "skf.h"
#include "skf/ContainerTestKit.h"
#include "skf/format/FormatInfo.h"
#include "skf/objects/SKeyContainer.h"
#include "support/Pattern.h"
#include "support/RecordingNotifier.h"

namespace {

using qvtest::Pattern;
using contest::Answer;
using contest::BareRecord;
using contest::Bytes;
using contest::CertFileImage;
using contest::ContainerTest;

Bytes Export(CSKeyContainer& c, uint32_t bSign, QVRESULT* pRv = nullptr) {
  uint32_t ulLen = 0;
  QVRESULT rv = c.ExportCert(bSign, nullptr, &ulLen);
  Bytes out(ulLen);
  if (rv == QVR_OK) rv = c.ExportCert(bSign, out.data(), &ulLen);
  if (pRv != nullptr) *pRv = rv;
  out.resize(rv == QVR_OK ? ulLen : 0);
  return out;
}

// The clean-up of a failed creation, reachable.
class CUndoProbe : public CSKeyContainer {
 public:
  using CSKeyContainer::CSKeyContainer;
  using CSKeyContainer::UndoCreate;
};

class SKeyContainerTest : public ContainerTest {};

TEST_F(SKeyContainerTest, CreationTakesTheLowestFreeRecordWithItsKeyFiles) {
  const std::string full(SKEY_CONTAINER_NAME_FIELD, 'N');  // fills the field, no terminator
  CSKeyContainerPtr a = NewContainer("A");
  CSKeyContainerPtr b = NewContainer(full.c_str());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->GetIndex(), 0);
  EXPECT_EQ(b->GetIndex(), 1);
  EXPECT_EQ(Record(0), BareRecord("A"));
  EXPECT_EQ(Record(1), BareRecord(full));
  EXPECT_EQ(Record(2), BareRecord("", SKEY_CONTAINER_FREE));
  for (uint8_t i : {0, 1}) EXPECT_EQ(KeyFilesOf(i), 4) << int{i};
  EXPECT_EQ(b->GetPriKeyFileID(0), 0x2F13);
  EXPECT_EQ(b->GetPubKeyFileID(1), 0x2F34);
  // The full name is found by its 64 bytes.
  CSKeyContainerPtr again = OpenContainer(full.c_str());
  EXPECT_EQ(again->GetIndex(), 1);
  uint32_t ulType = 0xFF;
  EXPECT_EQ(again->GetContainerType(&ulType), QVR_OK);
  EXPECT_EQ(ulType, static_cast<uint32_t>(CONTAINER_TYPE_NONE));
}

// Only the files of a free record are made: a record in use keeps its
// container's key files, whoever asks.
TEST_F(SKeyContainerTest, CreationOnARecordInUseSendsNothing) {
  CSKeyContainerPtr a = NewContainer("A");
  ASSERT_TRUE(a);
  m_card.ClearTrace();
  CSKeyContainerPtr intruder = MakeRef<CSKeyContainer>(m_app.Get());
  EXPECT_EQ(intruder->Create("B", 0), QVR_INVALID_PARAM);
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(intruder->GetIndex(), SKEY_CONTAINER_UNBOUND);
  EXPECT_EQ(Record(0), BareRecord("A"));
  EXPECT_EQ(KeyFilesOf(0), 4);
}

TEST_F(SKeyContainerTest, ArgumentsOutsideTheRecordAreRefusedBeforeAnyCommand) {
  const std::string tooLong(SKEY_CONTAINER_NAME_FIELD + 1, 'L');
  const struct {
    const char* szName;
    uint8_t bIndex;
  } cases[] = {{nullptr, 0}, {"", 0}, {tooLong.c_str(), 0}, {"OK", SKEY_CONTAINER_RECORDS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szName != nullptr ? c.szName : "(null)");
    CSKeyContainerPtr p = MakeRef<CSKeyContainer>(m_app.Get());
    EXPECT_EQ(p->Create(c.szName, c.bIndex), QVR_INVALID_PARAM);
    EXPECT_EQ(p->Open(c.szName, c.bIndex), QVR_INVALID_PARAM);
  }
  EXPECT_TRUE(Commands().empty());
}

// A creation that fails leaves the record free, the key files of the index
// gone and the object unbound.
TEST_F(SKeyContainerTest, FailedCreationLeavesNothingOfTheContainer) {
  const struct {
    const char* szWhat;
    const char* szPrefix;
    uint32_t dwNth;
  } cases[] = {
      {"second key file", "80E0", 2},
      {"record write", "00A4000002EF02", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.szWhat);
    uint8_t bIndex = 0xEE;
    ASSERT_EQ(m_app->GetUnusedContainer(&bIndex), QVR_OK);  // the record file is cached from here on
    m_card.AddInjection(Answer(c.szPrefix, 0x6A84, {}, c.dwNth));
    CSKeyContainerPtr p = MakeRef<CSKeyContainer>(m_app.Get());
    EXPECT_EQ(p->Create("FAILS", bIndex), QvCardStatus(0x6A84));
    m_card.ClearInjections();
    EXPECT_EQ(p->GetIndex(), SKEY_CONTAINER_UNBOUND);
    EXPECT_EQ(Record(bIndex), BareRecord("", SKEY_CONTAINER_FREE));
    EXPECT_EQ(KeyFilesOf(bIndex), 0);
    uint8_t bFound = 0;
    EXPECT_EQ(m_app->FindContainer("FAILS", &bFound), QVR_CONTAINER_NOT_EXISTS);
  }
}

TEST_F(SKeyContainerTest, UndoingACreationNeverTouchesAnotherContainersFiles) {
  CSKeyContainerPtr other = NewContainer("OTHER");
  ASSERT_TRUE(other);
  CRefPtr<CUndoProbe> probe = MakeRef<CUndoProbe>(m_app.Get());
  probe->UndoCreate(0, "MINE");
  EXPECT_EQ(KeyFilesOf(0), 4);
  EXPECT_EQ(Record(0), BareRecord("OTHER"));
  // Its own (partly written) record, or a free one, loses the files.
  probe->UndoCreate(0, "OTHER");
  EXPECT_EQ(KeyFilesOf(0), 0);
}

// A handle kept after its container was deleted never reaches the container
// made in the same record next; under the same name it is the same
// container again.
TEST_F(SKeyContainerTest, StaleHandleNeverActsOnANewContainerOfItsRecord) {
  CSKeyContainerPtr stale = NewContainer("A");
  ASSERT_TRUE(stale);
  ASSERT_EQ(m_app->DeleteContainer("A"), QVR_OK);
  uint32_t ulType = 0;
  EXPECT_EQ(stale->GetContainerType(&ulType), QVR_INVALID_HANDLE);  // the freed record

  CSKeyContainerPtr b = NewContainer("B");
  ASSERT_EQ(b->GetIndex(), 0);
  const Bytes cert = Pattern(40, 1);
  uint32_t ulLen = 100;
  EXPECT_EQ(stale->GetContainerType(&ulType), QVR_INVALID_HANDLE);
  EXPECT_EQ(stale->ImportCert(0, cert.data(), static_cast<uint32_t>(cert.size())), QVR_INVALID_HANDLE);
  EXPECT_EQ(stale->ExportCert(0, nullptr, &ulLen), QVR_INVALID_HANDLE);
  EXPECT_EQ(Record(0), BareRecord("B"));
  EXPECT_FALSE(CardFile(0x2F51).bExists);

  ASSERT_EQ(m_app->DeleteContainer("B"), QVR_OK);
  CSKeyContainerPtr a = NewContainer("A");
  ASSERT_EQ(a->GetIndex(), 0);
  EXPECT_EQ(stale->GetContainerType(&ulType), QVR_OK);
  EXPECT_EQ(stale->ImportCert(0, cert.data(), static_cast<uint32_t>(cert.size())), QVR_OK);
  EXPECT_EQ(Export(*a, 0), cert);
}

TEST_F(SKeyContainerTest, CertificatesOfBothKindsAreStoredPrefixedAndReplaced) {
  CSKeyContainerPtr c = NewContainer("CERTS");
  ASSERT_TRUE(c);
  const struct {
    uint32_t bSign;
    uint16_t wFile;
    size_t nFlagAt;
  } kinds[] = {{0, 0x2F51, 72}, {1, 0x2F52, 73}};
  Bytes expectedRecord = BareRecord("CERTS");
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.wFile);
    const Bytes first = Pattern(300, static_cast<uint8_t>(k.wFile));
    ASSERT_EQ(c->ImportCert(k.bSign, first.data(), 300), QVR_OK);
    const contest::SCardFile file = CardFile(k.wFile);
    EXPECT_EQ(file.dwSize, 318u);
    EXPECT_EQ(file.content, CertFileImage(first));
    EXPECT_EQ(file.access[0], 0xF0);
    EXPECT_EQ(file.access[1], 0xF0);
    expectedRecord[64] = SKEY_CONTAINER_WITH_CERT;
    expectedRecord[k.nFlagAt] = 1;
    EXPECT_EQ(Record(0), expectedRecord);

    uint32_t ulLen = 0;
    EXPECT_EQ(c->ExportCert(k.bSign, nullptr, &ulLen), QVR_OK);
    EXPECT_EQ(ulLen, 300u);
    Bytes out(300);
    ulLen = 299;
    EXPECT_EQ(c->ExportCert(k.bSign, out.data(), &ulLen), QVR_BUFFER_TOO_SMALL);
    EXPECT_EQ(ulLen, 300u);
    EXPECT_EQ(Export(*c, k.bSign), first);

    // A new certificate of the kind takes a file of its own length.
    const Bytes second = Pattern(100, 3);
    ASSERT_EQ(c->ImportCert(k.bSign, second.data(), 100), QVR_OK);
    EXPECT_EQ(CardFile(k.wFile).content, CertFileImage(second));
    EXPECT_EQ(Export(*c, k.bSign), second);
    EXPECT_EQ(Record(0), expectedRecord);
  }
}

TEST_F(SKeyContainerTest, MissingKindAnswersCertNotFoundWithLengthZero) {
  CSKeyContainerPtr c = NewContainer("EMPTY");
  const Bytes cert = Pattern(20, 9);
  ASSERT_EQ(c->ImportCert(1, cert.data(), 20), QVR_OK);
  uint32_t ulLen = 1234;
  EXPECT_EQ(c->ExportCert(0, nullptr, &ulLen), QVR_CERT_NOT_FOUND);
  EXPECT_EQ(ulLen, 0u);
}

// The certificate file's size goes to the card in 16 bits and its length
// prefix holds the length: nothing longer is sent.
TEST_F(SKeyContainerTest, CertificateLengthsTheFileCannotHoldAreRefusedBeforeAnyCommand) {
  CSKeyContainerPtr c = NewContainer("BOUNDS");
  m_card.ClearTrace();
  const Bytes big(SKEY_MAX_CERT_LEN + 1, 0x30);
  EXPECT_EQ(c->ImportCert(0, big.data(), SKEY_MAX_CERT_LEN + 1), QVR_INVALID_PARAM);
  EXPECT_EQ(c->ImportCert(0, big.data(), 0), QVR_INVALID_PARAM);
  EXPECT_EQ(c->ImportCert(0, nullptr, 10), QVR_INVALID_PARAM);
  EXPECT_TRUE(Commands().empty());
  // The largest one goes to the card whole (which has no room for it here).
  EXPECT_NE(c->ImportCert(0, big.data(), SKEY_MAX_CERT_LEN), QVR_INVALID_PARAM);
  EXPECT_TRUE(CountCommands("80E002000B002F51FFFF") == 1) << "the file of L + 18 bytes";
}

// A certificate file whose prefix claims more than the file holds is refused
// rather than read past its end.
TEST_F(SKeyContainerTest, PrefixLongerThanItsFileIsRefused) {
  CSKeyContainerPtr c = NewContainer("SHORT");
  const Bytes cert = Pattern(50, 2);
  ASSERT_EQ(c->ImportCert(0, cert.data(), 50), QVR_OK);
  vtoken::CCardImage image = m_card.GetImage();
  const uint16_t path[] = {0x3F00, contest::kAppDF, 0x2F51};
  image.Find(path)->content[0] = 0x01;  // 256 + 50 bytes claimed, 68 there
  m_card.SetImage(std::move(image));
  SetCachedCurrentDF(SKEY_CURRENT_DF_UNKNOWN);
  ASSERT_EQ(m_app->SwitchToCurrent(0, 0), QVR_OK);
  ForgetCachedFiles();
  uint32_t ulLen = 0;
  EXPECT_NE(c->ExportCert(0, nullptr, &ulLen), QVR_OK);
  Bytes out(1000, 0xEE);
  ulLen = 1000;
  EXPECT_NE(c->ExportCert(0, out.data(), &ulLen), QVR_OK);
  EXPECT_EQ(out, Bytes(1000, 0xEE));
}

TEST_F(SKeyContainerTest, FailedImportNeverLeavesTheRecordNamingAMissingCertificate) {
  CSKeyContainerPtr c = NewContainer("REPLACE");
  const Bytes old = Pattern(60, 4);
  const Bytes fresh = Pattern(70, 5);
  ASSERT_EQ(c->ImportCert(0, old.data(), 60), QVR_OK);
  const Bytes before = Record(0);

  // Refused before the old certificate went: all as it was.
  m_card.AddInjection(Answer("80EE000202" "2F51", 0x6A88));
  EXPECT_EQ(c->ImportCert(0, fresh.data(), 70), QvCardStatus(0x6A88));
  m_card.ClearInjections();
  EXPECT_EQ(Record(0), before);
  EXPECT_EQ(Export(*c, 0), old);

  // Failing after it went: no file, and the record says so.
  m_card.AddInjection(Answer("80E002000B002F51", 0x6A84));
  EXPECT_EQ(c->ImportCert(0, fresh.data(), 70), QvCardStatus(0x6A84));
  m_card.ClearInjections();
  EXPECT_FALSE(CardFile(0x2F51).bExists);
  EXPECT_EQ(Record(0)[72], 0);
  uint32_t ulLen = 5;
  EXPECT_EQ(c->ExportCert(0, nullptr, &ulLen), QVR_CERT_NOT_FOUND);
  EXPECT_EQ(c->ImportCert(0, fresh.data(), 70), QVR_OK);
  EXPECT_EQ(Export(*c, 0), fresh);
}

// A certificate file that is gone already (the record says otherwise) is no
// reason to refuse a new one.
TEST_F(SKeyContainerTest, ImportReplacesACertificateWhoseFileIsGone) {
  CSKeyContainerPtr c = NewContainer("GONE");
  const Bytes cert = Pattern(30, 6);
  ASSERT_EQ(c->ImportCert(1, cert.data(), 30), QVR_OK);
  ASSERT_EQ(m_pDev->DeleteFile(0x2F52), QVR_OK);
  const Bytes fresh = Pattern(31, 7);
  EXPECT_EQ(c->ImportCert(1, fresh.data(), 31), QVR_OK);
  EXPECT_EQ(Export(*c, 1), fresh);
}

// Re-creating a container in a record deletes the certificate files left
// there (a record freed by another program keeps them); the shared file
// memory must not serve the deleted certificates afterwards, neither to a
// read of the file nor to a record that names a certificate again.
TEST_F(SKeyContainerTest, RecreatedContainerNeverServesTheOldCertificates) {
  CSKeyContainerPtr old = NewContainer("OLD");
  ASSERT_TRUE(old);
  const struct {
    uint32_t bSign;
    uint16_t wFile;
  } kinds[] = {{0, 0x2F51}, {1, 0x2F52}};
  for (const auto& k : kinds) {
    const Bytes cert = Pattern(120, static_cast<uint8_t>(k.wFile));
    ASSERT_EQ(old->ImportCert(k.bSign, cert.data(), 120), QVR_OK);
    ASSERT_EQ(Export(*old, k.bSign), cert);  // now in the memory
  }
  const ContainerInfo freed{};
  ASSERT_EQ(m_app->WriteContainerInfoFile(reinterpret_cast<const uint8_t*>(&freed), 0), QVR_OK);

  CSKeyContainerPtr fresh = NewContainer("NEW");
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->GetIndex(), 0);
  ContainerInfo claims{};
  std::memcpy(claims.abName, "NEW", 3);
  claims.bState = SKEY_CONTAINER_WITH_CERT;
  claims.bEncCert = claims.bSignCert = 1;
  ASSERT_EQ(m_app->WriteContainerInfoFile(reinterpret_cast<const uint8_t*>(&claims), 0), QVR_OK);
  ILargeFileInAppShareMemory* pFiles = GetLargeFileInAppShareMemory();
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.wFile);
    EXPECT_FALSE(CardFile(k.wFile).bExists);
    uint8_t abOut[200] = {};
    uint32_t ulLen = sizeof(abOut);
    EXPECT_NE(pFiles->ReadFile(m_pDev, m_sn.data(), static_cast<uint32_t>(m_sn.size()), contest::kAppDF, k.wFile,
                               abOut, &ulLen),
              QVR_OK);
    QVRESULT rv = QVR_OK;
    EXPECT_EQ(Export(*fresh, k.bSign, &rv), Bytes());
    EXPECT_NE(rv, QVR_OK);
  }
}

// A certificate file the card lost before its container was deleted leaves
// no copy in the shared file memory either.
TEST_F(SKeyContainerTest, DeletionForgetsCertificatesTheCardLostEarlier) {
  CSKeyContainerPtr c = NewContainer("LOST");
  ASSERT_TRUE(c);
  const Bytes cert = Pattern(80, 4);
  ASSERT_EQ(c->ImportCert(1, cert.data(), 80), QVR_OK);
  ASSERT_EQ(Export(*c, 1), cert);
  ASSERT_EQ(m_pDev->DeleteFile(0x2F52), QVR_OK);
  ASSERT_EQ(m_app->DeleteContainer("LOST"), QVR_OK);
  uint8_t abOut[100] = {};
  uint32_t ulLen = sizeof(abOut);
  EXPECT_NE(GetLargeFileInAppShareMemory()->ReadFile(m_pDev, m_sn.data(), static_cast<uint32_t>(m_sn.size()),
                                                     contest::kAppDF, 0x2F52, abOut, &ulLen),
            QVR_OK);
}

// The shared memory of large files has room for 256 files of all tokens; a
// full one only means the certificate is read from the card.
TEST_F(SKeyContainerTest, ImportSucceedsWhenTheSharedMemoryIsFull) {
  ASSERT_EQ(m_app->CreateFileA("filler", 2, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), QVR_OK);
  ILargeFileInAppShareMemory* pFiles = GetLargeFileInAppShareMemory();
  const uint8_t abTwo[2] = {0, 0};
  std::vector<std::string> fillers;
  for (int i = 0; i < static_cast<int>(kLargeFileInAppEntryCount); ++i) {
    fillers.push_back("FILLER" + std::to_string(i));
    pFiles->WriteFile(m_pDev, fillers.back().data(), static_cast<uint32_t>(fillers.back().size()), contest::kAppDF,
                      0x5E01, abTwo, 2);
  }
  CSKeyContainerPtr c = NewContainer("FULL");
  const Bytes cert = Pattern(90, 8);
  EXPECT_EQ(c->ImportCert(0, cert.data(), 90), QVR_OK);
  EXPECT_EQ(Export(*c, 0), cert);
  for (const std::string& f : fillers) pFiles->RemoveDevice(f.data(), static_cast<uint32_t>(f.size()), 0);
}

// A certificate import is announced to every program, and to the token's
// other modules only from the common application.
TEST_F(SKeyContainerTest, ImportIsBroadcastAndAnnouncedOnlyFromTheCommonApplication) {
  m_cleanup.AddName("QVNT09F13C65-81F3BDA5284PKCSObjectChangeEventShareMemory");
  m_cleanup.AddName("QVNT09F13C65-721964D695C5PKCSObjectChangeEventShareMemoryMutex");
  delete g_pObjectChangeEventShareMemory.exchange(nullptr);
  CPKCSObjectChangeEventShareMemory* pChanges = GetPKCSObjectChangeEventShareMemory();
  ASSERT_EQ(pChanges->Open(), 1);
  qvtest::RecordingNotifier notifier;
  const Bytes cert = Pattern(10, 1);
  uint32_t dwTime = 0;

  CSKeyContainerPtr plain = NewContainer("PLAIN");
  EXPECT_EQ(notifier.Count(), 0u);  // a creation is not broadcast
  ASSERT_EQ(plain->ImportCert(0, cert.data(), 10), QVR_OK);
  EXPECT_EQ(notifier.Posts(), (std::vector<qvtest::RecordingNotifier::SPost>{{SKEY_CHANGE_MESSAGE, 1, 0}}));
  EXPECT_EQ(pChanges->GetChangeTime(m_sn.c_str(), &dwTime), 0u);

  FormatInfo info = m_device->GetFormatInfo();
  info.ApiFlags = API_TYPE_GM | API_TYPE_PKCS11;
  info.CommonAppModel = COMMON_MODEL_FIRSTAPP;
  m_device->SetFormat(info);
  CSKeyApplicationPtr common;
  ASSERT_EQ(m_device->OpenApplication("APP1", &common), QVR_OK);
  ASSERT_TRUE(common->IsCommonApp());
  Login(*common);
  CSKeyContainerPtr shared = NewContainer("SHARED", common.Get());
  EXPECT_EQ(pChanges->GetChangeTime(m_sn.c_str(), &dwTime), 1u);
  pChanges->Remove(m_sn.c_str());
  ASSERT_EQ(shared->ImportCert(1, cert.data(), 10), QVR_OK);
  EXPECT_EQ(pChanges->GetChangeTime(m_sn.c_str(), &dwTime), 1u);
  EXPECT_EQ(notifier.Count(), 2u);
  delete g_pObjectChangeEventShareMemory.exchange(nullptr);
}

}  // namespace
