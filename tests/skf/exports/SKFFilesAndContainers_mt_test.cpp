// The file and container exports against a virtual token served through its
// HID face, with the token's image checked byte for byte: a lifecycle with
// the change broadcast, a container handle that outlives its container, and
// writes after a raw command.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "skf.h"
#include "skf/SKFFilesAndContainersTest.h"
#include "skf/FileFormats.h"
#include "skf/objects/SKeyApplication.h"
#include "skf/objects/SKeyContainer.h"
#include "skf/runtime/LibraryRuntime.h"
#include "support/Child.h"
#include "support/Pattern.h"
#include "support/RecordingNotifier.h"
#include "support/SKFTokenTest.h"
#include "vtoken/core/CardImage.h"

namespace {

using namespace skffiles;

// One application's files and containers from first to last, each step's
// answer, the broadcasts it made and what it left in the token's image.
TEST_F(SKFFilesAndContainersTest, LifecycleOfFilesAndContainers) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartToken();
  HAPPLICATION hApp = CreateApp("LIFE");
  ASSERT_NE(hApp, nullptr);
  // Every step is measured against this one recorder. The loop empties it before a step, so posts
  // from setup or from earlier steps do not count.
  qvtest::RecordingNotifier notifier;

  // These are the longest names the exports take, 32 bytes for a file and 64 for a container. The
  // steps append one more character to reach the refused lengths of 33 and 65.
  const std::string name32(32, 'f');
  const std::string name64(64, 'c');
  // The two certificates differ in length as well as in content, so an export that mixed up
  // signature and encryption would already fail on the size.
  const Bytes content = Pattern(100, 1);
  const Bytes signCert = Pattern(300, 2);
  const Bytes encCert = Pattern(200, 3);
  HCONTAINER hCon = nullptr;
  HCONTAINER hSecond = nullptr;
  Bytes got;

  // Reads into a buffer of ulBuffer bytes while asking for ulSize, so a step can make either of
  // them the limit. The bytes answered are left in got, which the calling step compares; after a
  // refused read got is empty.
  const auto read = [&](const std::string& name, ULONG ulOffset, ULONG ulSize, ULONG ulBuffer) -> ULONG {
    got.assign(ulBuffer, 0xEE);
    ULONG ulLen = ulBuffer;
    const ULONG ul = SKF_ReadFile(hApp, Text(name), ulOffset, ulSize, got.data(), &ulLen);
    got.resize(ul == SAR_OK ? ulLen : 0);
    return ul;
  };
  // Exports in three calls: a size query, a buffer one byte short, and a buffer of the exact size.
  // With the 300 byte certificate the query must answer 300, the call with 299 must be refused,
  // and the call with 300 must return the content.
  const auto exportCert = [&](HCONTAINER h, BOOL bSign, const Bytes& expected) -> ULONG {
    ULONG ulLen = 0;
    ULONG ul = SKF_ExportCertificate(h, bSign, nullptr, &ulLen);
    if (ul != SAR_OK) return ul;
    // Checked before the subtraction below: both expected certificates are non-empty, so ulLen is
    // at least 1 from here on and ulLen - 1 cannot wrap.
    if (ulLen != expected.size()) return kWrong;
    Bytes out(ulLen - 1);
    ULONG ulShort = ulLen - 1;
    // The refused call must also leave the length as it was passed in, not replace it with the
    // size needed.
    if (SKF_ExportCertificate(h, bSign, out.data(), &ulShort) != SAR_BUFFER_TOO_SMALL || ulShort != ulLen - 1)
      return kWrong;
    out.resize(ulLen);
    ul = SKF_ExportCertificate(h, bSign, out.data(), &ulLen);
    return ul != SAR_OK ? ul : out == expected ? SAR_OK : kWrong;
  };

  // The steps run in order and build on each other: they share hCon and hSecond, and entries and
  // records taken or freed by one decide where a later one lands. Inserting or moving a step
  // shifts the file identifiers and indexes in the facts after it.
  struct SStep {
    const char* szWhat;
    std::function<ULONG()> call;
    ULONG ulExpected;
    size_t nPosts;  // broadcasts the step makes
    // Checked against the image after the step, for refused calls too, where they show that
    // nothing was written. An empty list leaves the step with its answer and its broadcast count.
    std::vector<SFact> facts;
  };
  // A free entry of the file directory is filled with 0xFF, unlike the container file, which
  // starts out as zeros.
  const Bytes freeEntry(SKEY_FILE_DIR_ENTRY_SIZE, 0xFF);
  const SStep steps[] = {
      {"empty lists", [&] {
         return Names(SKF_EnumFiles, hApp) == "" && Names(SKF_EnumContainer, hApp) == "" ? SAR_OK : kWrong;
       }, SAR_OK, 0, {Whole(SKEY_FILE_DIR_FILE_ID, Bytes(SKEY_FILE_DIR_SIZE, 0xFF)),
                      Whole(SKEY_CONTAINER_FILE_ID, Bytes(SKEY_CONTAINER_FILE_SIZE, 0))}},
      {"file of 32768 bytes", [&] { return SKF_CreateFile(hApp, Text("big"), 32768, 0xFF, 0xFF); }, SAR_OK, 0,
       {DirAt(0, DirEntry("big", 32768, 0xFF, 0xFF)), Sized(0x5E01, 32768)}},
      {"file of 32769 bytes", [&] { return SKF_CreateFile(hApp, Text("bigger"), 32769, 0xFF, 0xFF); },
       SAR_INVALIDPARAMERR, 0, {DirAt(1, freeEntry)}},
      {"the big file deleted", [&] { return SKF_DeleteFile(hApp, Text("big")); }, SAR_OK, 0,
       {DirAt(0, freeEntry), Absent(0x5E01)}},
      {"name of 32 bytes, rights 0x11", [&] { return SKF_CreateFile(hApp, Text(name32), 100, 0x11, 0x11); },
       SAR_OK, 0, {DirAt(0, DirEntry(name32, 100, 0x11, 0x11)), Sized(0x5E01, 100)}},
      {"name of 33 bytes", [&] { return SKF_CreateFile(hApp, Text(name32 + "f"), 100, 0xFF, 0xFF); },
       SAR_INVALIDPARAMERR, 0, {DirAt(1, freeEntry)}},
      {"write without the login the rights ask",
       [&] { return SKF_WriteFile(hApp, Text(name32), 0, const_cast<BYTE*>(content.data()), 100); },
       SAR_USER_NOT_LOGGED_IN, 0, {At(0x5E01, 0, Bytes(100, 0))}},
      {"read without it", [&] { return read(name32, 0, 10, 10); }, SAR_USER_NOT_LOGGED_IN, 0, {}},
      {"user login", [&] { return Login(hApp); }, SAR_OK, 0, {}},
      {"write the whole file",
       [&] { return SKF_WriteFile(hApp, Text(name32), 0, const_cast<BYTE*>(content.data()), 100); }, SAR_OK, 0,
       {Whole(0x5E01, content)}},
      {"write past the end",
       [&] { return SKF_WriteFile(hApp, Text(name32), 1, const_cast<BYTE*>(content.data()), 100); },
       SAR_INVALIDPARAMERR, 0, {Whole(0x5E01, content)}},
      {"read clamped at the end", [&] {
         // The file has 100 bytes, so 50 asked from offset 95 give the last 5, although the buffer
         // has room for 64.
         const ULONG ul = read(name32, 95, 50, 64);
         return ul != SAR_OK ? ul : got == Bytes(content.begin() + 95, content.end()) ? SAR_OK : kWrong;
       }, SAR_OK, 0, {}},
      {"read clamped to the buffer", [&] {
         // Here the buffer is the limit: 50 bytes are asked and the file has them, but 10 fit, and
         // the read still answers SAR_OK.
         const ULONG ul = read(name32, 0, 50, 10);
         return ul != SAR_OK ? ul : got == Bytes(content.begin(), content.begin() + 10) ? SAR_OK : kWrong;
       }, SAR_OK, 0, {}},
      {"rights as given", [&] {
         FILEATTRIBUTE attr = {};
         const ULONG ul = SKF_GetFileInfo(hApp, Text(name32), &attr);
         // The name is taken with an explicit length of 32, so the comparison does not rely on a
         // terminator after a name that long.
         const bool bRight = std::string(attr.FileName, 32) == name32 && attr.FileSize == 100 &&
                             attr.ReadRights == 0x11 && attr.WriteRights == 0x11;
         return ul != SAR_OK ? ul : bRight ? SAR_OK : kWrong;
       }, SAR_OK, 0, {}},
      {"twenty files", [&]() -> ULONG {
         // The file with the 32 byte name holds entry 0, so 19 more make twenty. The last, n19,
         // sits in entry 19 and its file is 0x5E01 + 19 = 0x5E14.
         for (int i = 1; i < 20; ++i) {
           const ULONG ul = SKF_CreateFile(hApp, Text(Numbered("n", i)), 8, 0xFF, 0xFF);
           if (ul != SAR_OK) return ul;
         }
         return SAR_OK;
       }, SAR_OK, 0, {DirAt(19, DirEntry("n19", 8, 0xFF, 0xFF)), Sized(0x5E14, 8)}},
      {"the 21st file", [&] { return SKF_CreateFile(hApp, Text("n20"), 8, 0xFF, 0xFF); }, SAR_NO_ROOM, 0, {}},
      {"container name of 64", [&] { return SKF_CreateContainer(hApp, Text(name64), &hCon); }, SAR_OK, 0,
       {RecordAt(0, BareRecord(name64, 1)), Sized(0x2F11, 1024), Sized(0x2F12, 1024), Whole(0x2F31, Bytes(1024, 0)),
        Whole(0x2F32, Bytes(1024, 0))}},
      {"container name of 65", [&] {
         HCONTAINER h = nullptr;
         return SKF_CreateContainer(hApp, Text(name64 + "c"), &h);
       }, SAR_INVALIDPARAMERR, 0, {RecordAt(1, BareRecord("", 0))}},
      {"no certificate yet", [&] {
         // The sentinel shows whether the refused export touched the length. If it did, the step
         // answers kWrong instead of the expected error.
         ULONG ulLen = kUnwritten;
         const ULONG ul = SKF_ExportCertificate(hCon, TRUE, nullptr, &ulLen);
         return ulLen == kUnwritten ? ul : kWrong;
       }, SAR_CERTNOTFOUNTERR, 0, {}},
      {"signature certificate",
       [&] { return SKF_ImportCertificate(hCon, TRUE, const_cast<BYTE*>(signCert.data()), 300); }, SAR_OK, 1,
       {RecordAt(0, BareRecord(name64, 2, 0, 1)), Whole(0x2F52, CertFileImage(signCert))}},
      {"encryption certificate",
       [&] { return SKF_ImportCertificate(hCon, FALSE, const_cast<BYTE*>(encCert.data()), 200); }, SAR_OK, 1,
       {RecordAt(0, BareRecord(name64, 2, 1, 1)), Whole(0x2F51, CertFileImage(encCert))}},
      {"both exported", [&] {
         const ULONG ul = exportCert(hCon, TRUE, signCert);
         return ul != SAR_OK ? ul : exportCert(hCon, FALSE, encCert);
       }, SAR_OK, 0, {}},
      {"ten containers", [&]() -> ULONG {
         // Nine more beside the one with the 64 character name. A record has two consecutive files
         // from 0x2F11 on, so k9 in record 9 has 0x2F11 + 2 * 9 = 0x2F23 and 0x2F24.
         for (int i = 1; i < 10; ++i) {
           HCONTAINER h = nullptr;
           ULONG ul = SKF_CreateContainer(hApp, Text(Numbered("k", i)), &h);
           // Closing gives back the handle and not the container: the records stay taken, which
           // the next step needs to reach the limit.
           if (ul == SAR_OK) ul = SKF_CloseContainer(h);
           if (ul != SAR_OK) return ul;
         }
         return SAR_OK;
       }, SAR_OK, 0, {RecordAt(9, BareRecord("k9", 1)), Sized(0x2F24, 1024)}},
      {"the 11th container", [&] {
         HCONTAINER h = nullptr;
         return SKF_CreateContainer(hApp, Text("k10"), &h);
       }, SAR_REACH_MAX_CONTAINER_COUNT, 0, {}},
      {"container list size", [&] {
         ULONG ulSize = 0;
         const ULONG ul = SKF_EnumContainer(hApp, nullptr, &ulSize);
         // The list has a terminator after each name and one more at its end: 64 + 1 for the long
         // name, 9 * (2 + 1) for k1 to k9, and 1, which makes 93.
         return ul != SAR_OK ? ul : ulSize == 65 + 9 * 3 + 1 ? SAR_OK : kWrong;
       }, SAR_OK, 0, {}},
      {"opened twice, closed once", [&] {
         ULONG ul = SKF_OpenContainer(hApp, Text(name64), &hSecond);
         if (ul != SAR_OK) return ul;
         // Each open must give a handle of its own, or closing hCon below would take hSecond with
         // it. hCon keeps its old value for the step that closes it a second time.
         if (hSecond == hCon) return kWrong;
         if ((ul = SKF_CloseContainer(hCon)) != SAR_OK) return ul;
         ULONG ulType = kUnwritten;
         ul = SKF_GetContainerType(hSecond, &ulType);
         // The container holds two certificates by now, but no key pair was made or imported, and
         // certificates alone do not give it a type.
         return ul != SAR_OK ? ul : ulType == CONTAINER_TYPE_NONE ? SAR_OK : kWrong;
       }, SAR_OK, 0, {}},
      {"closed twice", [&] { return SKF_CloseContainer(hCon); }, SAR_INVALIDHANDLEERR, 0, {}},
      {"container without certificate deleted", [&] { return SKF_DeleteContainer(hApp, Text("k1")); }, SAR_OK, 0,
       {RecordAt(1, BareRecord("", 0)), Absent(0x2F13), Absent(0x2F14), Absent(0x2F33), Absent(0x2F34)}},
      {"container with certificates deleted", [&] { return SKF_DeleteContainer(hApp, Text(name64)); }, SAR_OK, 1,
       {RecordAt(0, BareRecord("", 0)), Absent(0x2F11), Absent(0x2F31), Absent(0x2F51), Absent(0x2F52)}},
      {"deleted under an open handle", [&] {
         // The step before deleted the container by its name while hSecond was still open. The
         // handle itself was not closed, yet it must be refused.
         ULONG ulType = 0;
         return SKF_GetContainerType(hSecond, &ulType);
       }, SAR_INVALIDHANDLEERR, 0, {}},
      {"file deleted", [&] { return SKF_DeleteFile(hApp, Text(name32)); }, SAR_OK, 0,
       {DirAt(0, freeEntry), Absent(0x5E01)}},
      {"unknown names", [&] {
         HCONTAINER h = nullptr;
         // The file and the container were both deleted in earlier steps. A missing container is
         // answered with the same code as a missing file, and the failed open must leave h null.
         const bool bRight = SKF_DeleteFile(hApp, Text(name32)) == SAR_FILE_NOT_EXIST &&
                             SKF_OpenContainer(hApp, Text(name64), &h) == SAR_FILE_NOT_EXIST &&
                             SKF_DeleteContainer(hApp, Text(name64)) == SAR_FILE_NOT_EXIST && h == nullptr;
         return bRight ? SAR_OK : kWrong;
       }, SAR_OK, 0, {}},
  };
  for (const SStep& step : steps) {
    SCOPED_TRACE(step.szWhat);
    notifier.Clear();
    // A failed expectation does not end the loop, and later steps build on the state of earlier
    // ones, so the first failing step is the one to look at.
    EXPECT_EQ(step.call(), step.ulExpected);
    EXPECT_EQ(notifier.Count(), step.nPosts);
    // A fresh image is taken after each step, since the facts describe the token as that step left
    // it.
    const vtoken::CCardImage image = Image();
    for (const SFact& fact : step.facts) Check(image, fact);
  }
  // The container of hSecond is long deleted, but its handle must still close without an error.
  // hCon was closed within the steps.
  EXPECT_EQ(SKF_CloseContainer(hSecond), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(hApp), SAR_OK);
}

// A handle kept after its container was deleted is refused once another
// container took the record, and nothing of that one changes through it.
TEST_F(SKFFilesAndContainersTest, StaleContainerHandleIsRefusedOnTheNextContainerOfItsRecord) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartToken();
  HAPPLICATION hApp = CreateApp("STALE");
  ASSERT_NE(hApp, nullptr);
  ASSERT_EQ(Login(hApp), SAR_OK);
  HCONTAINER hOld = nullptr;
  HCONTAINER hNew = nullptr;
  ASSERT_EQ(SKF_CreateContainer(hApp, Text("OLD"), &hOld), SAR_OK);
  // hOld stays open on purpose. The deletion frees record 0, and NEW then takes that same record,
  // so a handle that went by the record alone would now reach NEW.
  ASSERT_EQ(SKF_DeleteContainer(hApp, Text("OLD")), SAR_OK);
  ASSERT_EQ(SKF_CreateContainer(hApp, Text("NEW"), &hNew), SAR_OK);
  // The pointer and the length pass the argument checks, so the refusal below comes from the
  // handle and not from SAR_INVALIDPARAMERR.
  BYTE abCert[16] = {1, 2, 3};
  ULONG ulType = kUnwritten;
  ULONG ulLen = kUnwritten;
  EXPECT_EQ(SKF_GetContainerType(hOld, &ulType), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_ImportCertificate(hOld, TRUE, abCert, sizeof(abCert)), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_ExportCertificate(hOld, TRUE, nullptr, &ulLen), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(ulType, kUnwritten);
  EXPECT_EQ(ulLen, kUnwritten);
  const vtoken::CCardImage image = Image();
  Check(image, RecordAt(0, BareRecord("NEW", 1)));
  // 0x2F52 is where a signature certificate of record 0 is stored, so an import that got through
  // the old handle would show up here.
  Check(image, Absent(0x2F52));
  EXPECT_EQ(SKF_CloseContainer(hOld), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(hNew), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(hApp), SAR_OK);
}

// A raw command leaves the card's current DF unknown: every write after it
// selects its own application first and never lands in another.
TEST_F(SKFFilesAndContainersTest, WritesAfterARawSelectLandInTheirOwnApplication) {
  QV_REQUIRE_VTOKEN_SERVER();
  StartToken();
  HAPPLICATION hA = CreateApp("A");
  HAPPLICATION hB = CreateApp("B");
  ASSERT_TRUE(hA != nullptr && hB != nullptr);
  // Both applications get a file of the same name, and it has the same identifier 0x5E01 in each.
  // A write sent to the wrong DF would therefore find a file there, and the image is what tells
  // the two apart.
  for (HAPPLICATION h : {hA, hB}) {
    ASSERT_EQ(Login(h), SAR_OK);
    ASSERT_EQ(SKF_CreateFile(h, Text("F"), 8, 0xFF, 0xFF), SAR_OK);
  }
  // A SELECT by file identifier with two bytes of data, 4F 03, which is the DF of B. A is 0x4F02.
  BYTE abSelectB[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x4F, 0x03};
  BYTE abReply[64];
  ULONG ulReply = sizeof(abReply);
  ASSERT_EQ(SKF_Transmit(m_hDev, abSelectB, sizeof(abSelectB), abReply, &ulReply), SAR_OK);
  BYTE abData[8] = {'w', 'r', 'i', 't', 't', 'e', 'n', '!'};
  // F was created with the rights 0xFF, so this write needs no new login after the raw selection.
  ASSERT_EQ(SKF_WriteFile(hA, Text("F"), 0, abData, 8), SAR_OK);
  // The length is both input and output, so it is set back to the full buffer before the second
  // command.
  ulReply = sizeof(abReply);
  ASSERT_EQ(SKF_Transmit(m_hDev, abSelectB, sizeof(abSelectB), abReply, &ulReply), SAR_OK);
  ASSERT_EQ(Login(hA), SAR_OK);  // the selection ended the card's login
  HCONTAINER hCon = nullptr;
  ASSERT_EQ(SKF_CreateContainer(hA, Text("IN-A"), &hCon), SAR_OK);
  const vtoken::CCardImage image = Image();
  Check(image, Whole(0x5E01, Bytes(abData, abData + 8)), 0x4F02);
  // B is checked as well: its file must still hold the eight zeros it was created with, and its
  // container record 0 must still be empty.
  Check(image, Whole(0x5E01, Bytes(8, 0)), 0x4F03);
  Check(image, RecordAt(0, BareRecord("IN-A", 1)), 0x4F02);
  Check(image, RecordAt(0, BareRecord("", 0)), 0x4F03);
  EXPECT_EQ(SKF_CloseContainer(hCon), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(hA), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(hB), SAR_OK);
}

}  // namespace
