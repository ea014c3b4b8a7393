// The token's object list as the card files make it: the rebuild, its
// bounds, the list operations and the change times other processes see.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../object/key/KeyObjectTestKit.h"
#include "core/container/ContainerFile.h"
#include "core/object/Data.h"
#include "core/cert/CertTestKit.h"
#include "platform/System.h"
#include "support/Child.h"
#include "support/HexBytes.h"
#include "support/Rendezvous.h"
#include "support/TempSettings.h"

namespace {

using objtest::Bytes;
using objtest::ObjectPtr;
using objtest::Read;
using objtest::ReadText;
using objtest::Tmpl;
using qvtest::HexBytes;
using tokentest::CPartsInstall;
using tokentest::kAppDF;

// The golden record: public, label "abc", no application, no object id,
// value 01 02.
const char* const kGoldenRecord = "01 00 15 01 00 03 61 62 63 02 00 00 05 00 01 00 03 00 00 04 00 02 01 02";

// Appends 16 zero bytes behind the record, so the file is longer than its content. A reader
// therefore has to stop at the record's own length field and not at the end of the file.
Bytes DataFile(const Bytes& record) {
  Bytes file = record;
  file.resize(record.size() + 16, 0);
  return file;
}

// A record of the given items (tag, value), with its length field.
Bytes Record(const std::vector<std::pair<uint8_t, Bytes>>& items) {
  // Each item becomes its tag, a two-byte length with the high byte first, and the value. The item
  // {1, "one"} gives 01 00 03 6F 6E 65, and as the only item it makes the record 01 00 06 01 00 03
  // 6F 6E 65. Lengths are cut to 16 bits, so a value or body must stay below 65536 bytes.
  Bytes body;
  for (const auto& [tag, value] : items) {
    body.push_back(tag);
    body.push_back(static_cast<uint8_t>(value.size() >> 8));
    body.push_back(static_cast<uint8_t>(value.size()));
    body.insert(body.end(), value.begin(), value.end());
  }
  Bytes record(3 + body.size());
  record[0] = 0x01;
  record[1] = static_cast<uint8_t>(body.size() >> 8);
  record[2] = static_cast<uint8_t>(body.size());
  std::copy(body.begin(), body.end(), record.begin() + 3);
  return record;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Fixture that puts its own CCardObjectParts, wrapped round the base fixture's m_parts, in place
// for the length of a test. Tests plant files and directory bytes on the virtual card, run the
// rebuild, and look at the token's list. The wrapper's nRebuilds counter lets them tell a rebuild
// from a list that was simply handed out.
class TokenObjectsTest : public objtest::ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    m_pCardParts = std::make_unique<objtest::CCardObjectParts>(m_parts);
    m_pInstall = std::make_unique<CPartsInstall>(m_pCardParts.get());
  }
  // The installation ends before the base fixture takes its token and card down. The parts object
  // it points to outlives it, since m_pCardParts is destroyed only with the fixture.
  void TearDown() override {
    m_pInstall.reset();
    ObjectTest::TearDown();
  }

  // Returns the token's live list by reference, so a test that compares before and after has to
  // copy it first. The tests about announced changes pass 1 instead of 0 to have the list catch
  // up.
  std::vector<IObject*>& List() { return m_pToken->GetTokenObjectList(0); }
  // Puts data file i with the record in and marks it used.
  void PutDataFile(uint32_t i, const Bytes& record) {
    // The index picks both the file and its directory byte: index 0 is file 0xEF61 with byte 0,
    // index 2 is file 0xEF63 with byte 2. Both are needed, because the rebuild goes by the
    // directory byte and not by the file's presence.
    PutFile(static_cast<uint16_t>(QV_DATA_FILE_ID + i), DataFile(record));
    Poke(QV_DATA_DIR_FILE_ID, i, {1});
  }
  // Finds the first listed object that answers this file id, or null if none does. CKA_QVFID reads
  // back low byte first, so 0xEF61 is compared as 61 EF.
  IObject* ObjectOfFile(uint16_t wFile) {
    for (IObject* p : List()) {
      if (Read(*p, CKA_QVFID) == Bytes({static_cast<uint8_t>(wFile), static_cast<uint8_t>(wFile >> 8)})) return p;
    }
    return nullptr;
  }

  std::unique_ptr<objtest::CCardObjectParts> m_pCardParts;
  std::unique_ptr<CPartsInstall> m_pInstall;
};

TEST_F(TokenObjectsTest, TheGoldenRecordRebuildsOnePublicDataObject) {
  // The length field 00 15 covers 21 bytes: the label item takes 6, the empty items 2 and 3 take 3
  // each, the private flag (tag 5) takes 4 and the value (tag 4) takes 5. The flag comes before
  // item 3 here, so the items need not stand in tag order.
  PutDataFile(0, HexBytes(kGoldenRecord));
  ASSERT_EQ(m_pToken->_EnumTokenObject(), QVR_OK);
  ASSERT_EQ(List().size(), 1u);
  IObject& data = *List()[0];
  EXPECT_EQ(Read(data, CKA_CLASS), Bytes({0, 0, 0, 0}));
  EXPECT_EQ(ReadText(data, CKA_LABEL), "abc");
  EXPECT_EQ(Read(data, CKA_VALUE), Bytes({1, 2}));
  EXPECT_EQ(Read(data, CKA_APPLICATION), Bytes{});
  EXPECT_EQ(Read(data, CKA_OBJECT_ID), Bytes{});
  EXPECT_EQ(Read(data, CKA_PRIVATE), Bytes({0}));
  EXPECT_EQ(Read(data, CKA_TOKEN), Bytes({1}));
  EXPECT_EQ(Read(data, CKA_MODIFIABLE), Bytes({1}));
  EXPECT_EQ(Read(data, CKA_QVFID), Bytes({0x61, 0xEF}));
}

TEST_F(TokenObjectsTest, ListedFilesStayAsTheyAreAndAClearedByteDropsExactlyItsObjects) {
  PutDataFile(0, Record({{1, Text("one")}}));
  PutDataFile(3, Record({{1, Text("four")}}));
  ASSERT_EQ(m_pToken->_EnumTokenObject(), QVR_OK);
  ASSERT_EQ(List().size(), 2u);
  const std::vector<IObject*> before = List();
  // Clears the trace so that the count below covers the second rebuild alone; the first one did
  // have to select the file.
  m_pCard->ClearTrace();
  ASSERT_EQ(m_pToken->_EnumTokenObject(), QVR_OK);
  EXPECT_EQ(List(), before);  // the same objects, none made twice
  EXPECT_EQ(Count("00 A4 00 00 02 EF 61"), 0u);  // and their files not read again

  // Only the directory byte changes and file 0xEF61 stays in place, so the object can go for no
  // other reason than its cleared byte.
  Poke(QV_DATA_DIR_FILE_ID, 0, {0});
  ASSERT_EQ(m_pToken->_EnumTokenObject(), QVR_OK);
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(ReadText(*List()[0], CKA_LABEL), "four");
  EXPECT_TRUE(Exists(0xEF61));  // the rebuild only reads the card
}

TEST_F(TokenObjectsTest, RecordsAreReadWithinTheirBytesAndEveryObjectStartsFresh) {
  struct Case {
    const char* what;
    Bytes record;
    std::string label;
    Bytes value;
    Bytes privateFlag;
  };
  // The record ends in 04 00 03 01 02 03, so the fourth byte from the end is the low length byte
  // of the value item. With 9 there the item runs past the record but still fits in the file,
  // thanks to the 16 padding bytes. A reader bounded only by the file would return 9 bytes; the
  // expected value is empty, and the label read before it is kept.
  Bytes runsPast = Record({{1, Text("kept")}, {4, {1, 2, 3}}});
  runsPast[runsPast.size() - 4] = 0x09;  // the value claims 9 bytes where 3 are
  Bytes longerThanFile = Record({{1, Text("short")}});
  // The body is 8 bytes long, so the length field turns from 00 08 into 01 08, which is 264. The
  // whole file has 27 bytes.
  longerThanFile[1] = 0x01;  // claims 256 more bytes than the file has
  // The order of the cases matters. The second record sets the private flag to 0 and the next has
  // no such item, so it must come out as private, the default, and not inherit the 0. In the same
  // way the value 07 must not turn up in the object after it. The 300-byte label is expected back
  // cut to 259 bytes.
  const Case cases[] = {
      {"a record longer than its file: dropped", longerThanFile, "", {}, {}},
      {"a zero-length value", Record({{1, Text("z")}, {4, {}}, {5, {0}}}), "z", {}, {0}},
      {"no private item: private", Record({{1, Text("p")}}), "p", {}, {1}},
      {"no label item", Record({{4, {7}}}), "", {7}, {1}},
      {"an unknown tag", Record({{9, Text("xx")}, {1, Text("u")}}), "u", {}, {1}},
      {"an item that runs past", runsPast, "kept", {}, {1}},
      {"a label of 300 bytes", Record({{1, Bytes(300, 'L')}}), std::string(259, 'L'), {}, {1}},
      {"an empty record", Record({}), "", {}, {1}},
  };
  // The case index doubles as the file index, which is how the checks below find each case's
  // object again.
  for (size_t i = 0; i < std::size(cases); ++i) PutDataFile(static_cast<uint32_t>(i), cases[i].record);
  ASSERT_EQ(m_pToken->_EnumTokenObject(), QVR_OK);
  // One less than the cases, because the first record yields no object at all while the empty
  // record still yields one with default attributes.
  ASSERT_EQ(List().size(), std::size(cases) - 1);
  EXPECT_EQ(ObjectOfFile(QV_DATA_FILE_ID), nullptr);  // one bad file hides nothing else
  for (size_t i = 1; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    IObject* p = ObjectOfFile(static_cast<uint16_t>(QV_DATA_FILE_ID + i));
    ASSERT_NE(p, nullptr) << c.what;
    EXPECT_EQ(ReadText(*p, CKA_LABEL), c.label) << c.what;
    EXPECT_EQ(Read(*p, CKA_VALUE), c.value) << c.what;
    EXPECT_EQ(Read(*p, CKA_PRIVATE), c.privateFlag) << c.what;
    EXPECT_EQ(Read(*p, CKA_APPLICATION), Bytes{}) << c.what;
  }
}

TEST_F(TokenObjectsTest, ReadFailuresStopTheRebuildKeepingWhatWasMade) {
  PutDataFile(0, Record({{1, Text("first")}}));
  PutDataFile(1, Record({{1, Text("second")}}));
  // Selecting the second data file now fails with 6A82. The first file has been read by then, so
  // its object must stay in the list although the rebuild reports the error.
  m_pCard->AddInjection({HexBytes("00 A4 00 00 02 EF 62"), 1, 1, 0x6A82, {}});
  EXPECT_EQ(m_pToken->_EnumTokenObject(), QvCardStatus(0x6A82));
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(ReadText(*List()[0], CKA_LABEL), "first");
  m_pCard->ClearInjections();

  // The directory unreadable: the list stays as it was.
  m_pCard->AddInjection({HexBytes("00 A4 00 00 02 EF 60"), 1, 1, 0x6A82, {}});
  // Had the directory been readable, this cleared byte would have dropped the object "first". That
  // it survives shows the list is not touched before the directory has been read.
  Poke(QV_DATA_DIR_FILE_ID, 0, {0});
  EXPECT_EQ(m_pToken->_EnumTokenObject(), QvCardStatus(0x6A82));
  EXPECT_EQ(List().size(), 1u);
}

TEST_F(TokenObjectsTest, DestroyObjectKeepsWhatTheCardRefusesAndLeavesUnlistedObjectsAlone) {
  PutDataFile(0, Record({{1, Text("doomed")}, {4, {1}}}));
  ASSERT_EQ(m_pToken->_EnumTokenObject(), QVR_OK);
  ASSERT_EQ(List().size(), 1u);
  IObject* pListed = List()[0];

  // This object belongs to the token but was never added to its list, so destroying it must be
  // turned down. ObjectPtr stays its owner.
  ObjectPtr stranger(new CData(m_pToken));
  EXPECT_EQ(m_pToken->DestroyObject(stranger.get()), CKR_OBJECT_HANDLE_INVALID);

  m_pCard->AddInjection({HexBytes("80 EE"), 1, 1, 0x6985, {}});  // the file deletion
  // When the card refuses, the token passes the status on and keeps both the object and the file,
  // so the same pointer can be used for the second try below.
  EXPECT_EQ(m_pToken->DestroyObject(pListed), QvCardStatus(0x6985));
  ASSERT_EQ(List().size(), 1u);
  EXPECT_TRUE(Exists(0xEF61));
  m_pCard->ClearInjections();

  // Success has four effects, each checked: the object leaves the list, its file is gone, its
  // directory byte is back to 0, and the change is announced under the serial number. pListed must
  // not be used after this call.
  EXPECT_EQ(m_pToken->DestroyObject(pListed), CKR_OK);
  EXPECT_TRUE(List().empty());
  EXPECT_FALSE(Exists(0xEF61));
  EXPECT_EQ(File(QV_DATA_DIR_FILE_ID)[0], 0);
  uint32_t dwShared = 0;
  EXPECT_EQ(GetPKCSObjectChangeEventShareMemory()->GetChangeTime(m_sn.c_str(), &dwShared), 1u);
  EXPECT_EQ(dwShared, m_pToken->GetChangeEventTime());
}

// Other processes notice a change by a differing time. If a change in the same tick stored the
// same number again, they would miss it, so NotifyObjectChanged has to store something else.
TEST_F(TokenObjectsTest, AChangeWithinTheStoredTickStillLooksLikeOne) {
  CPKCSObjectChangeEventShareMemory* pChanges = GetPKCSObjectChangeEventShareMemory();
  bool bTried = false;
  for (int attempt = 0; attempt < 50 && !bTried; ++attempt) {
    const uint32_t dwNow = plat::GetTickCount();
    pChanges->SetChangeTime(m_sn.c_str(), dwNow);  // another process, this very tick
    m_pToken->NotifyObjectChanged();
    // Only a run that began and ended in one tick tests anything; otherwise the plain clock value
    // would differ by itself. Hence up to 50 attempts, and bTried makes the test fail if none of
    // them counted.
    if (plat::GetTickCount() != dwNow) continue;  // the tick moved on: no proof either way
    uint32_t dwStored = 0;
    ASSERT_EQ(pChanges->GetChangeTime(m_sn.c_str(), &dwStored), 1u);
    EXPECT_NE(dwStored, dwNow);
    EXPECT_EQ(dwStored, m_pToken->GetChangeEventTime());
    bTried = true;
  }
  EXPECT_TRUE(bTried);
}

TEST_F(TokenObjectsTest, RemovingAFilesObjectsAndDroppingAllKeepTheCardData) {
  PutDataFile(0, Record({{1, Text("a")}}));
  PutDataFile(1, Record({{1, Text("b")}}));
  ASSERT_EQ(m_pToken->_EnumTokenObject(), QVR_OK);
  ASSERT_EQ(List().size(), 2u);
  // A snapshot of the whole card, taken before both calls, shows at the end that neither wrote to
  // it: they drop objects from memory only.
  const std::string image = Image();
  EXPECT_EQ(m_pToken->RemoveObjectsOfFile(0xEF62), QVR_OK);
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(ReadText(*List()[0], CKA_LABEL), "a");
  m_pToken->DestroyAllObjects();
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Image(), image);
}

TEST_F(TokenObjectsTest, AddingAnObjectCatchesUpWithChangesOfOthersFirst) {
  ASSERT_EQ(m_pToken->_EnumTokenObject(), QVR_OK);
  // Brings the token's own time and the shared one level, so that the time set below is the only
  // difference AddObject can find.
  m_pToken->NotifyObjectChanged();
  PutDataFile(2, Record({{1, Text("theirs")}}));
  // Plays the other process: a shared time 7 above the token's own says that somebody else changed
  // the objects.
  GetPKCSObjectChangeEventShareMemory()->SetChangeTime(m_sn.c_str(), m_pToken->GetChangeEventTime() + 7);
  const uint32_t nBefore = m_pCardParts->nRebuilds;
  auto* pMine = new CData(m_pToken);
  // The rebuild must come before the token announces its own change. Storing the new time first
  // would hide the other's change, and file 0xEF63 would never be picked up. The list then holds
  // two objects, theirs and the new one.
  m_pToken->AddObject(pMine);
  EXPECT_EQ(m_pCardParts->nRebuilds, nBefore + 1);
  EXPECT_EQ(List().size(), 2u);
  EXPECT_NE(ObjectOfFile(0xEF63), nullptr);
  // Its own change now stands in the memory.
  uint32_t dwShared = 0;
  GetPKCSObjectChangeEventShareMemory()->GetChangeTime(m_sn.c_str(), &dwShared);
  EXPECT_EQ(dwShared, m_pToken->GetChangeEventTime());
}

// ---- Two processes ----

// A child's own token of the serial number on the card; null on failure.
IToken* OpenChildToken(vtoken::CCard& card, const std::string& sn, const std::string& devPrefix,
                       qvtest::ObjectCleanup& cleanup) {
  vtoken::CDevVirtualPtr dev;
  // The process id keeps the device name apart from those of other children running at the same
  // time.
  const std::string devName = devPrefix + std::to_string(getpid());
  // The mutex name is registered before the device is opened, so it is cleaned up on the failing
  // paths as well.
  cleanup.AddName(devtest::MutexName(devName));
  if (vtoken::CDevVirtual::OpenNew(card, devName.c_str(), 0, dev) != QVR_OK) return nullptr;
  IToken* pToken = nullptr;
  // dev.release() hands the device over, so from here on this function no longer owns it. The
  // caller gets the token and has to Release it.
  if (IToken::CreateIToken(dev.release(), &pToken, sn.c_str(), static_cast<uint32_t>(sn.size()), 5, 1, kAppDF, 1) !=
      QVR_OK)
    return nullptr;
  return pToken;
}

// args: the card image, the serial number, a file for the child's dump.
// Rebuilds the object list of its own token on a card made from the image
// and writes what every object answers.
QV_TEST_CHILD(RebuildFromImage) {
  // Each step that can fail has its own exit code, so the parent can tell from the number how far
  // the child came.
  if (QVSafeCommonLibInit(nullptr, QV_DLL_PROCESS_ATTACH, nullptr) != 1) return 2;
  vtoken::CCard card;
  if (card.LoadImage(args[0]) != QVR_OK) return 3;
  qvtest::ObjectCleanup cleanup;
  IToken* pToken = OpenChildToken(card, args[1], "vtoken-rebuild-", cleanup);
  if (pToken == nullptr) return 4;
  int rc = 0;
  // The application directory is selected first, since the rebuild is called directly here. From
  // this point failures go into rc instead of returning, so that the token is still released and
  // the library detached.
  if (pToken->GetDevice()->SelectFile(kAppDF) != QVR_OK) rc = 6;
  if (rc == 0 && static_cast<CToken*>(pToken)->_EnumTokenObject() != QVR_OK) rc = 7;
  if (rc == 0) {
    std::ofstream out(args[2]);
    for (const std::string& line : objtest::DumpAll(pToken->GetTokenObjectList(0))) out << line << "\n";
  }
  pToken->Release();
  QVSafeCommonLibInit(nullptr, QV_DLL_PROCESS_DETACH, nullptr);
  return rc;
}

// args: the serial number. Records an object change of that token, as a
// process that changed its objects does.
QV_TEST_CHILD(AnnounceObjectChange) {
  if (QVSafeCommonLibInit(nullptr, QV_DLL_PROCESS_ATTACH, nullptr) != 1) return 2;
  // An empty card will do: the change is recorded under the serial number given to the token, and
  // no object is read here.
  vtoken::CCard card;
  qvtest::ObjectCleanup cleanup;
  IToken* pToken = OpenChildToken(card, args[0], "vtoken-announce-", cleanup);
  if (pToken == nullptr) return 4;
  pToken->NotifyObjectChanged();
  pToken->Release();
  QVSafeCommonLibInit(nullptr, QV_DLL_PROCESS_DETACH, nullptr);
  return 0;
}

TEST_F(TokenObjectsTest, AChangeAnnouncedByAnotherProcessRebuildsTheList) {
  ASSERT_EQ(m_pToken->_EnumTokenObject(), QVR_OK);
  // Levels the token's own time with the shared one. Without this the first list call below might
  // rebuild for an older difference.
  m_pToken->NotifyObjectChanged();
  PutDataFile(0, Record({{1, Text("new")}}));  // on the card, not announced yet
  const uint32_t nBefore = m_pCardParts->nRebuilds;
  // The new file alone does not show: the list is rebuilt on an announced change, not by looking
  // at the card on each call.
  EXPECT_TRUE(m_pToken->GetTokenObjectList(1).empty());
  EXPECT_EQ(m_pCardParts->nRebuilds, nBefore);

  ASSERT_EQ(qvtest::RunChild("AnnounceObjectChange", {m_sn}), 0);
  ASSERT_EQ(m_pToken->GetTokenObjectList(1).size(), 1u);
  EXPECT_EQ(m_pCardParts->nRebuilds, nBefore + 1);
  uint32_t dwShared = 0;
  GetPKCSObjectChangeEventShareMemory()->GetChangeTime(m_sn.c_str(), &dwShared);
  EXPECT_EQ(m_pToken->GetChangeEventTime(), dwShared);  // the other's time, taken as seen
  // Having taken over the other's time, the token sees no difference any more, so a further call
  // must not rebuild again.
  m_pToken->GetTokenObjectList(1);
  EXPECT_EQ(m_pCardParts->nRebuilds, nBefore + 1);
}

TEST_F(TokenObjectsTest, ASecondProcessRebuildsTheDataObjectsThisOneCreated) {
  struct Spec {
    std::string label;
    bool bPrivate;
    Bytes application;
    Bytes value;
  };
  const Spec specs[] = {
      {"abc", false, {}, {1, 2}},
      {"notes", true, Text("app"), Text("the value")},
      {"empty", false, {}, {}},
  };
  std::vector<IObject*> made;
  for (const Spec& s : specs) {
    Tmpl t;
    t.U32(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, s.bPrivate).Text(CKA_LABEL, s.label);
    // Empty attributes are left out of the template, so this also covers objects created without
    // an application or a value. They have to read the same here as after the rebuild from the
    // card.
    if (!s.application.empty()) t.Raw(CKA_APPLICATION, s.application);
    if (!s.value.empty()) t.Raw(CKA_VALUE, s.value);
    IObject* p = nullptr;
    ASSERT_EQ(IObject::CreateIObject(m_pToken, t.Data(), t.Count(), &p), CKR_OK);
    ASSERT_EQ(p->Create(t.Data(), t.Count()), CKR_OK);
    m_pToken->AddObject(p);
    made.push_back(p);
  }
  // The dumps are compared line by line in order, so the rebuild must also list the objects in the
  // order of their creation.
  EXPECT_EQ(objtest::RebuiltInAnotherProcess(*m_pCard, m_sn), objtest::DumpAll(made));
}

// ---- Containers ----

// The objects of the list as (class, file id) pairs, sorted.
std::vector<std::pair<uint32_t, uint16_t>> ClassesAndFiles(const std::vector<IObject*>& objects) {
  std::vector<std::pair<uint32_t, uint16_t>> out;
  for (IObject* p : objects) {
    // The result of the call below is not checked. An object that fails to answer keeps these
    // starting values and shows up as the pair (0xFFFFFFFF, 0), which matches no expected set.
    uint32_t ulClass = 0xFFFFFFFF;
    uint16_t wFile = 0;
    CK_ATTRIBUTE probe[] = {{CKA_CLASS, &ulClass, sizeof(ulClass)}, {CKA_QVFID, &wFile, sizeof(wFile)}};
    p->GetAttributeValue(probe, 2);
    out.emplace_back(ulClass, wFile);
  }
  // Sorted, so that comparisons do not depend on the order in which the rebuild makes the objects.
  std::sort(out.begin(), out.end());
  return out;
}

// Adds what the container tests need: the application is switched to first, then the user PIN is
// verified on the device.
class TokenContainerObjectsTest : public TokenObjectsTest {
 protected:
  void SetUp() override {
    TokenObjectsTest::SetUp();
    ASSERT_EQ(m_pToken->SwitchToCurrentApp(0, 0, 0), QVR_OK);
    ASSERT_EQ(m_pToken->GetDevice()->VerifyPIN(tokentest::kUserPIN, 1), QVR_OK);
  }
  // Both key pairs of container "full" imported through key objects, and a
  // certificate file for each pair and for the root.
  void MakeFullContainer() {
    for (uint32_t k = 0; k < 2; ++k) objtest::ImportTestPair(m_pToken, "full", k);
    const qvtest::SCertSpec spec;
    certtest::Pkey key(qvtest::NewRsaKey(1024));
    const Bytes der = qvtest::MakeCert(spec, key.get(), key.get());
    // A certificate file starts with the two-byte length of the DER data, high byte first. The
    // same certificate serves for all three files.
    Bytes file{static_cast<uint8_t>(der.size() >> 8), static_cast<uint8_t>(der.size())};
    file.insert(file.end(), der.begin(), der.end());
    for (uint16_t wFile : {uint16_t{0x2F51}, uint16_t{0x2F52}, uint16_t{0x2F71}}) PutFile(wFile, file);
    // The root flag is not set here, so file 0x2F71 exists without giving an object. A rebuild
    // lists seven: the container's data object, two public keys, two private keys and two
    // certificates.
    SetRecordBytes({{QV_CI_STATE, 2}, {QV_CI_CERT_FLAG, 1}, {QV_CI_CERT_FLAG + 1, 1}});
  }
  // Reads the container record, changes the given bytes and writes it back. All other bytes stay,
  // so changes add up over several calls.
  void SetRecordBytes(const std::vector<std::pair<uint32_t, uint8_t>>& bytes) {
    uint8_t abRecord[QV_CONTAINER_RECORD_SIZE];
    ASSERT_EQ(m_pToken->ReadContainerInfoFile(abRecord, 0, 1), QVR_OK);
    for (const auto& [offset, value] : bytes) abRecord[offset] = value;
    ASSERT_EQ(m_pToken->WriteContainerInfoFile(abRecord, 0, 1), QVR_OK);
  }
};

TEST_F(TokenContainerObjectsTest, ContainerRecordsGiveExactObjectSets) {
  MakeFullContainer();
  using Set = std::vector<std::pair<uint32_t, uint16_t>>;
  // The container's data object answers 1 as its file id, while keys and certificates answer the
  // ids of their card files.
  const Set keys = {{CKO_DATA, 1},           {CKO_PUBLIC_KEY, 0x2F31}, {CKO_PUBLIC_KEY, 0x2F32},
                    {CKO_PRIVATE_KEY, 0x2F11}, {CKO_PRIVATE_KEY, 0x2F12}};
  auto with = [&](std::initializer_list<std::pair<uint32_t, uint16_t>> more) {
    Set s = keys;
    s.insert(s.end(), more);
    std::sort(s.begin(), s.end());
    return s;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint8_t>> record;
    Set expected;
  };
  // Each case starts from the record the case before left behind. The third therefore still has
  // both certificate flags set, and only state 1 keeps the certificates out. The fourth still has
  // its key files on the card, and the last differs from it only in its state.
  const Case cases[] = {
      {"state 2, both pairs, both certificates", {}, with({{CKO_CERTIFICATE, 0x2F51}, {CKO_CERTIFICATE, 0x2F52}})},
      {"and the root certificate",
       {{QV_CI_ROOT_FLAG, 1}},
       with({{CKO_CERTIFICATE, 0x2F51}, {CKO_CERTIFICATE, 0x2F52}, {CKO_CERTIFICATE, 0x2F71}})},
      {"state 1: no certificates though their bytes say so", {{QV_CI_STATE, 1}, {QV_CI_ROOT_FLAG, 0}}, with({})},
      {"an SM2 container: only its data object", {{QV_CI_TYPE, 2}}, Set{{CKO_DATA, 1}}},
      {"a free record: nothing", {{QV_CI_STATE, 0}}, Set{}},
  };
  for (const Case& c : cases) {
    SetRecordBytes(c.record);
    // Each time from a fresh list, and once more over the list as it is.
    m_pToken->DestroyAllObjects();
    ASSERT_EQ(m_pToken->_EnumTokenObject(), QVR_OK) << c.what;
    EXPECT_EQ(ClassesAndFiles(List()), c.expected) << c.what;
    const std::vector<IObject*> before = List();
    // A second pass over the filled list must give the same set, which rules out doubled objects.
    ASSERT_EQ(m_pToken->_EnumTokenObject(), QVR_OK) << c.what;
    EXPECT_EQ(ClassesAndFiles(List()), c.expected) << c.what;
  }
}

TEST_F(TokenContainerObjectsTest, ARebuildKeepsTheContainersAndDestroyingTheirDataObjectRemovesThem) {
  MakeFullContainer();
  ASSERT_EQ(m_pToken->_EnumTokenObject(), QVR_OK);
  ASSERT_EQ(List().size(), 7u);
  ASSERT_EQ(m_pToken->_EnumTokenObject(), QVR_OK);
  EXPECT_EQ(List().size(), 7u);
  EXPECT_EQ(File(QV_CONTAINER_INFO_FILE_ID)[QV_CI_STATE], 2);  // the rebuild only reads the card
  EXPECT_TRUE(Exists(0x2F11));

  IObject* pContainer = ObjectOfFile(1);
  ASSERT_NE(pContainer, nullptr);
  // The explicit length 5 takes in the zero byte after "full"; a plain string literal would
  // compare as four characters.
  EXPECT_EQ(ReadText(*pContainer, CKA_VALUE), std::string("full", 5));  // the name with its terminator
  // Destroying this one object deletes the container as a whole: all seven objects leave the list,
  // the record's state returns to 0 and the certificate file is gone.
  ASSERT_EQ(m_pToken->DestroyObject(pContainer), CKR_OK);
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(File(QV_CONTAINER_INFO_FILE_ID)[QV_CI_STATE], 0);
  EXPECT_FALSE(Exists(0x2F51));
}

TEST_F(TokenContainerObjectsTest, KeysAndCertificatesOfTheCardReadBackInAnotherProcess) {
  MakeFullContainer();
  ASSERT_EQ(m_pToken->_EnumTokenObject(), QVR_OK);
  const std::vector<IObject*> here = List();
  ASSERT_EQ(here.size(), 7u);
  EXPECT_EQ(objtest::RebuiltInAnotherProcess(*m_pCard, m_sn), objtest::DumpAll(here));
  for (IObject* p : here) {
    if (Read(*p, CKA_CLASS) == Bytes({CKO_CERTIFICATE, 0, 0, 0})) {
      // The serial number comes back DER encoded: tag 02 for an integer, length 03, then the bytes
      // 01 02 03.
      EXPECT_EQ(Read(*p, CKA_SERIAL_NUMBER), HexBytes("02 03 01 02 03"));
    }
  }
}

}  // namespace
