/*
 * Runs the device's application, file, container and information-file operations against a
 * software card, once for each card generation, and checks status codes, returned data and the
 * exact command bytes. The device sends its commands to m_card, which keeps them in a trace that
 * the tests read back through Commands(); AddInjection swaps the card's answer to a chosen
 * command, so a failure can be placed in the middle of a sequence. MakeApp has to come before
 * MakeFile, and both clear the trace, so later indexes and counts cover just the calls under test.
 * Expected secure messages are computed apart from the device with Des3 and Mac4.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DeviceTestKit.h"
#include "crypto/SeedKey.h"
#include "support/CardOracle.h"

namespace devtest {
namespace {

using qvtest::Apdu;
using qvtest::Be16;
using qvtest::Cat;
using qvtest::Des3;
using qvtest::Mac4;
using qvtest::PinKey;
using vtoken::CCardImage;
using vtoken::EGeneration;
using vtoken::STraceEntry;

constexpr uint16_t kAppDF = 0x4F02;
constexpr uint32_t kAppSize = 0x3000;
const char kAdminPin[] = "12345678";
const char kUserPin[] = "87654321";

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function that returns
// void. A failed derivation is therefore recorded and the test goes on with whatever the buffer
// holds.
Bytes SeedKey(uint32_t ulSelector) {
  Bytes k(16);
  EXPECT_EQ(DeriveBuiltinSeedKey(ulSelector, k.data(), 16), QVR_OK);
  return k;
}

// The device with its inner file operations in reach.
class CDevProbe : public vtoken::CDevVirtual {
 public:
  // Calls new directly since the constructor is private, out of reach of a make_unique-style
  // helper. The result is held as a plain device pointer; DeviceFileTest::Dev() casts it back to
  // the probe.
  static CDevVirtualPtr Make(vtoken::CCard& card) { return CDevVirtualPtr(new CDevProbe(card)); }
  using CDevice::_ReadBinary;
  using CDevice::_ReadBinaryAfterSelectFile;
  using CDevice::_UpdateBinary;

 private:
  explicit CDevProbe(vtoken::CCard& card) : CDevVirtual(card, 1) {}
};

class DeviceFileTest : public DeviceTest, public ::testing::WithParamInterface<EGeneration> {
 protected:
  // The image is replaced before the device opens, so that OpenDevice and InitCommandBuilder
  // already talk to a card of the tested generation. Clearing the trace last keeps these opening
  // commands out of the tests' comparisons. A fatal failure here makes gtest skip the test body.
  void SetUp() override {
    DeviceTest::SetUp();
    m_card.SetImage(CCardImage::MakeDefault(vtoken::LibraryImageOptions(GetParam())));
    m_dev = CDevProbe::Make(m_card);
    ASSERT_EQ(m_dev->OpenDevice(DevName().c_str(), 0, 1), QVR_OK);
    ASSERT_EQ(m_dev->InitCommandBuilder(), QVR_OK);
    m_card.ClearTrace();
  }
  // Releases the device while the card it was built on still exists.
  void TearDown() override { m_dev.reset(); }

  // The downcast holds because m_dev is assigned only in SetUp, from CDevProbe::Make.
  CDevProbe& Dev() { return static_cast<CDevProbe&>(*m_dev); }
  bool V1() const { return GetParam() == EGeneration::V1; }

  // The application the library makes, its trace cleared.
  void MakeApp() {
    // CreateApp leaves the new DF current, so files made afterwards land inside it. It also ends
    // by clearing the security state, so a test that needs a PIN has to verify it itself.
    ASSERT_EQ(m_dev->CreateApp(kAppDF, kAppSize, 0xF0, 0, kAdminPin, 3, kUserPin, 3), QVR_OK);
    m_card.ClearTrace();
  }

  // A binary file of the current DF holding bytes 0, 1, 2, ...
  void MakeFile(uint16_t wFileId, uint32_t ulSize) {
    // The last argument 0 leaves out the zero fill, as the pattern is written over the whole file
    // right after. The access bytes F0 F0 let the tests read and write without a PIN.
    ASSERT_EQ(m_dev->CreateFile(1, wFileId, ulSize, 0xF0, 0xF0, 0), QVR_OK);
    const Bytes data = Counting(ulSize);
    ASSERT_EQ(m_dev->WriteFile(wFileId, 0, data.data(), ulSize, QV_FILE_MODE_PLAIN), QVR_OK);
    m_card.ClearTrace();
  }

  // The create-file command of the generation's builder for a binary EF
  // (type 00) or a private-key EF (type 04).
  Bytes CreateEF(uint8_t bType, uint16_t wFileId, uint16_t wSize, const Bytes& access) const {
    // The data is type (1), id (2), size (2), access (4) and tail (2), 11 bytes or Lc 0B; a
    // private-key EF adds three more for Lc 0E. The injection prefixes further down, such as 80 E0
    // 02 00 0B 1E and 80 E0 02 00 0E 04, spell out these lengths, so a change of layout must reach
    // them too.
    const Bytes tail = V1() ? HexBytes("FF 00") : HexBytes("00 00");
    Bytes d = Cat({{bType}, Be16(wFileId), Be16(wSize), access, tail});
    if (bType == 0x04) d = Cat({d, HexBytes("F2 00 F2")});
    return Apdu(0x80, 0xE0, 0x02, 0x00, d);
  }
  Bytes Select(uint16_t wFileId) const { return Apdu(0x00, 0xA4, 0x00, 0x00, Be16(wFileId)); }
  Bytes DeleteEF(uint16_t wFileId) const {
    // Just P2 differs between the generations, 01 for V1 and 02 for V2. Deleting a DF is another
    // matter: V1 then uses P2 00, while V2 keeps 02, as the DeleteApp check shows.
    return V1() ? Apdu(0x80, 0xEE, 0x00, 0x01, Be16(wFileId))
                : Apdu(0x80, 0xEE, 0x00, 0x02, Be16(wFileId));
  }
  // Select, file information, then the zero (or other) fill in 240-byte writes.
  std::vector<Bytes> FillCommands(uint16_t wFileId, uint32_t ulSize, uint8_t bFill) const {
    std::vector<Bytes> out = {Select(wFileId), HexBytes("80 34 01 00 0A")};
    // The offset goes into P1 (high byte) and P2 (low byte), and the last write takes what is
    // left. For 2650 bytes that makes eleven writes of 240 and a twelfth of 10 at offset 2640, P1
    // P2 = 0A 50.
    for (uint32_t off = 0; off < ulSize; off += 240) {
      const uint32_t n = std::min<uint32_t>(240, ulSize - off);
      out.push_back(Apdu(0x00, 0xD6, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off),
                         Bytes(n, bFill)));
    }
    return out;
  }

  CDevVirtualPtr m_dev;
};

// The name generator ends each test's name in V1 or V2 where gtest would otherwise put an index.
INSTANTIATE_TEST_SUITE_P(BothGenerations, DeviceFileTest,
                         ::testing::Values(EGeneration::V1, EGeneration::V2),
                         [](const auto& p) { return p.param == EGeneration::V1 ? "V1" : "V2"; });

// ---------------------------------------------------------------------------
// Applications

TEST_P(DeviceFileTest, CreateAppSendsItsFilesAndSevenKeyRecordsByteForByte) {
  // The two try limits differ on purpose of the check: 5 and 6 appear as 55 and 66 in the fourth
  // attribute byte of the 3A records, so swapping the admin and user limits would show up.
  ASSERT_EQ(m_dev->CreateApp(kAppDF, kAppSize, 0xF0, 0, kAdminPin, 5, kUserPin, 6), QVR_OK);

  const Bytes k64 = SeedKey(kSeedKeySelectorRecord);
  const Bytes k112 = SeedKey(kSeedKeySelectorTransport);
  const Bytes ha = PinKey(kAdminPin), hu = PinKey(kUserPin);
  // Five attribute bytes and a 16-byte key make 21 bytes of data, Lc 15. The id becomes P2: 1 for
  // the two admin PIN records 3A and 3B, 0 for the other five.
  auto key = [](uint8_t id, const char* szAttrs, const Bytes& k) {
    return Apdu(0x80, 0xD4, 0x01, id, Cat({HexBytes(szAttrs), k}));
  };
  // V1 carries kAppSize as 30 00 after the DF id; V2 has 00 00 in that place whatever size was
  // asked for. The generations also differ in the two bytes before the closing five.
  const Bytes createDF = V1()
                             ? HexBytes("80 E0 01 00 0E 4F 02 30 00 F0 F0 00 01 FF 5A 51 4B 45 59")
                             : HexBytes("80 E0 01 00 0E 4F 02 00 00 F0 F0 00 81 00 5A 51 4B 45 59");
  std::vector<Bytes> expected = {
      createDF,
      Select(kAppDF),
      Apdu(0x80, 0xE0, 0x02, 0x00,
           Cat({HexBytes("1E 00 00 03 00 F0 F0 00 00"),
                V1() ? HexBytes("FF 00") : HexBytes("00 00")})),
      key(0, "39 F0 22 FF 12", k64),
      key(1, "3A F0 55 55 15", ha),
      key(1, "3B F0 55 00 05", ha),
      key(0, "3A F0 54 66 14", hu),
      key(0, "3B F0 54 FF 10", hu),
      key(0, "36 F0 22 FF 10", k112),
      key(0, "38 33 33 FF 10", ha),
  };
  auto add = [&](std::vector<Bytes> more) {
    expected.insert(expected.end(), more.begin(), more.end());
  };
  // The third access byte counts on through the three files, 03, 04 and 05, so their order matters
  // and not just their contents. The last file is filled with FF instead of zeros.
  add({CreateEF(0x00, 0xEF60, 32, HexBytes("F0 F0 03 00"))});
  add(FillCommands(0xEF60, 32, 0x00));
  add({CreateEF(0x00, 0xEF02, 2650, HexBytes("F0 F0 04 00"))});
  add(FillCommands(0xEF02, 2650, 0x00));
  add({CreateEF(0x00, 0x5E00, 880, HexBytes("F0 F0 05 00"))});
  add(FillCommands(0x5E00, 880, 0xFF));
  add({HexBytes("80 C2 00 00 00")});
  // The DF selection and the final clear read the serial number for the
  // login memory; everything else is the card's.
  std::vector<Bytes> sent;
  // Leaves out the serial number reads so that the rest can be compared as one exact list, in
  // which a surplus, lacking or misplaced command fails the test.
  for (const Bytes& c : Commands()) {
    if (!StartsWith(c, "80 32 00 00")) sent.push_back(c);
  }
  EXPECT_EQ(sent, expected);
  // The time mode travels beside the command and not in its bytes, so the comparison above can't
  // see it. It is checked per trace entry: P1 01 creates a DF, and the other create commands make
  // files.
  for (const auto& e : m_card.GetTrace()) {
    if (StartsWith(e.command, "80 E0")) {
      EXPECT_EQ(e.dwTimeMode, StartsWith(e.command, "80 E0 01") ? QV_TIME_MODE_CREATE_DF
                                                                : QV_TIME_MODE_CREATE_FILE);
    }
  }

  // The new application: its DF is current and both PINs work at once.
  uint16_t wDF = 0;
  ASSERT_EQ(m_dev->GetCurrentDFFid(&wDF), QVR_OK);
  EXPECT_EQ(wDF, kAppDF);
  EXPECT_EQ(m_dev->VerifyPIN(kUserPin, 1), QVR_OK);
  EXPECT_EQ(m_dev->VerifyPIN(kAdminPin, 0), QVR_OK);
  // The second argument picks the PIN, 0 for the admin's and 1 for the user's, the same numbering
  // as in VerifyPIN. The counters must match the limits given to CreateApp, 5 and 6.
  uint32_t ulTries = 0;
  ASSERT_EQ(m_dev->GetPinTryCounter(&ulTries, 0), QVR_OK);
  EXPECT_EQ(ulTries, 5u);
  ASSERT_EQ(m_dev->GetPinTryCounter(&ulTries, 1), QVR_OK);
  EXPECT_EQ(ulTries, 6u);
  Bytes dir(880);
  uint32_t ulLen = 880;
  ASSERT_EQ(m_dev->ReadFile(0x5E00, 0, dir.data(), &ulLen, QV_FILE_MODE_PLAIN), QVR_OK);
  EXPECT_EQ(dir, Bytes(880, 0xFF));
}

TEST_P(DeviceFileTest, CreateAppFailuresStillClearTheSecurityState) {
  struct Case {
    const char* szPrefix;  // the command answered with the status word
    uint16_t wSW;
    QVRESULT rv;
  };
  // Each prefix is long enough to hit one step: 0B 1E singles out the key file among the file
  // creations, and 0B 00 5E 00 the last of the three binary files. The same 6A89 gives two
  // results: on the DF it is passed on as a card status, on the key file it becomes
  // QVR_FILE_EXISTS.
  const Case cases[] = {
      {"80 E0 01 00", 0x6A89, QvCardStatus(0x6A89)},   // the DF exists
      {"80 E0 02 00 0B 1E", 0x6A89, QVR_FILE_EXISTS},  // the key file exists
      {"80 E0 01 00", 0x6A84, QvCardStatus(0x6A84)},   // no room
      {"00 A4 00 00 02 4F 02", 0x6A82, QvCardStatus(0x6A82)},
      {"80 D4 01 00 15 36", 0x6A84, QvCardStatus(0x6A84)},  // the sixth key record
      {"80 E0 02 00 0B 00 5E 00", 0x6A84, QvCardStatus(0x6A84)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szPrefix);
    // A new image for each case, because a case that fails late has already made the DF. The next
    // CreateApp would then stop at an existing DF before it reached its own injected answer.
    m_card.SetImage(CCardImage::MakeDefault(vtoken::LibraryImageOptions(GetParam())));
    m_card.ClearTrace();
    m_card.AddInjection(Answer(c.szPrefix, c.wSW));
    EXPECT_EQ(m_dev->CreateApp(kAppDF, kAppSize, 0, 0, kAdminPin, 3, kUserPin, 3), c.rv);
    ASSERT_FALSE(Commands().empty());
    EXPECT_EQ(Commands().back(), HexBytes("80 32 00 00 31"));  // the clear's login memory
    EXPECT_EQ(Commands()[Commands().size() - 2], HexBytes("80 C2 00 00 00"));
  }

  // Arguments are checked before anything exists.
  m_card.ClearTrace();
  EXPECT_EQ(m_dev->CreateApp(kAppDF, kAppSize, 0, 0, nullptr, 3, kUserPin, 3), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->CreateApp(kAppDF, kAppSize, 0, 0, kAdminPin, 3, nullptr, 3), QVR_INVALID_PARAM);
  // Try limits 0 and 16 are both refused. In the key records a limit takes one hex digit, twice
  // over (5 gives 55), and 16 no longer fits in one.
  EXPECT_EQ(m_dev->CreateApp(kAppDF, kAppSize, 0, 0, kAdminPin, 0, kUserPin, 3), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->CreateApp(kAppDF, kAppSize, 0, 0, kAdminPin, 3, kUserPin, 16),
            QVR_INVALID_PARAM);
  EXPECT_TRUE(Commands().empty());
}

TEST_P(DeviceFileTest, CreateFileKindsAndFills) {
  MakeApp();
  // Kind 2 is turned down by the device itself, so no command reaches the card.
  EXPECT_EQ(m_dev->CreateFile(2, 0x5E01, 100, 0xF0, 0xF0, 1), QVR_INVALID_PARAM);
  EXPECT_TRUE(Commands().empty());

  ASSERT_EQ(m_dev->CreateFile(1, 0x5E01, 300, 0x44, 0x54, 0), QVR_OK);
  EXPECT_EQ(Commands(), std::vector<Bytes>{CreateEF(0x00, 0x5E01, 300, HexBytes("44 54 00 00"))});

  m_card.ClearTrace();
  // With the last argument 1 the create command is followed by a selection, the file information
  // and zero writes; 300 bytes take two of them, 240 and 60. With 0, as above, creation is the one
  // command sent.
  ASSERT_EQ(m_dev->CreateFile(1, 0x5E02, 300, 0xF0, 0xF0, 1), QVR_OK);
  std::vector<Bytes> expected = {CreateEF(0x00, 0x5E02, 300, HexBytes("F0 F0 00 00"))};
  for (const Bytes& c : FillCommands(0x5E02, 300, 0x00)) expected.push_back(c);
  EXPECT_EQ(Commands(), expected);

  m_card.ClearTrace();
  ASSERT_EQ(m_dev->CreateCert(0x2F51, 500), QVR_OK);
  ASSERT_EQ(m_dev->CreateDataFile(0x5E03, 20), QVR_OK);
  const auto cmds = Commands();
  EXPECT_EQ(cmds.front(), CreateEF(0x00, 0x2F51, 500, HexBytes("F0 F0 01 00")));
  // CreateCert sends six commands for 500 bytes: create, select, file information and writes of
  // 240, 240 and 20. Index 6 is thus the first command of CreateDataFile.
  EXPECT_EQ(cmds[6], CreateEF(0x00, 0x5E03, 20, HexBytes("F0 F0 01 00")));
  EXPECT_EQ(cmds.back(), Apdu(0x00, 0xD6, 0x00, 0x00, Bytes(20, 0)));

  // A card that already has the file answers 6A89 and nothing is filled.
  m_card.ClearTrace();
  EXPECT_EQ(m_dev->CreateCert(0x2F51, 500), QvCardStatus(0x6A89));
  EXPECT_EQ(Commands().size(), 1u);
}

TEST_P(DeviceFileTest, ContainerKeyFilesAreMadeInOrderWithTheirSequenceBytes) {
  MakeApp();
  // File ids follow from the container number n: public files 2F31 + 2n and the next, private ones
  // 2F11 + 2n, certificates 2F51 + 2n. For n = 3 that gives 2F37/38, 2F17/18 and 2F57/58. The
  // third access byte runs 1F to 22 in creation order, starting at 10n + 1 = 31. Public files are
  // filled with zeros, private-key files are only created.
  ASSERT_EQ(m_dev->CreateContainerKeyFiles(3, 1, 1, 0), QVR_OK);
  std::vector<Bytes> expected;
  auto add = [&](std::vector<Bytes> more) {
    expected.insert(expected.end(), more.begin(), more.end());
  };
  add({CreateEF(0x00, 0x2F37, 1024, HexBytes("F0 F0 1F 00"))});
  add(FillCommands(0x2F37, 1024, 0x00));
  add({CreateEF(0x00, 0x2F38, 1024, HexBytes("F0 F0 20 00"))});
  add(FillCommands(0x2F38, 1024, 0x00));
  add({CreateEF(0x04, 0x2F17, 1024, HexBytes("EF F2 21 F0")),
       CreateEF(0x04, 0x2F18, 1024, HexBytes("EF F2 22 F0"))});
  EXPECT_EQ(Commands(), expected);

  // Existing files are fine; the clear flag deletes the certificate files,
  // and their absence (6A82) changes nothing.
  m_card.ClearTrace();
  ASSERT_EQ(m_dev->CreateContainerKeyFiles(3, 1, 1, 1), QVR_OK);
  const auto cmds = Commands();
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[cmds.size() - 2], DeleteEF(0x2F57));
  EXPECT_EQ(cmds.back(), DeleteEF(0x2F58));
  EXPECT_EQ(m_card.GetTrace().back().wSW, 0x6A82);

  // Only the second pair: the sequence starts there.
  m_card.ClearTrace();
  ASSERT_EQ(m_dev->CreateContainerKeyFiles(0, 0, 1, 0), QVR_OK);
  EXPECT_EQ(Commands().front(), CreateEF(0x00, 0x2F32, 1024, HexBytes("F0 F0 01 00")));
  EXPECT_EQ(Commands().back(), CreateEF(0x04, 0x2F12, 1024, HexBytes("EF F2 02 F0")));
  // Sixteen is one step past the id pattern: 2F31 + 32 would be 2F51, the certificate file of
  // container 0, and 2F11 + 32 would be 2F31, its public file.
  EXPECT_EQ(m_dev->CreateContainerKeyFiles(16, 1, 1, 0), QVR_INVALID_PARAM);
}

TEST_P(DeviceFileTest, AFailedContainerIsDeletedAgain) {
  MakeApp();
  // The second private-key file is the last of the four to be made, so the other three already
  // exist when the card refuses it and have to be removed again.
  m_card.AddInjection(Answer("80 E0 02 00 0E 04 2F 1C", 0x6A84));
  EXPECT_EQ(m_dev->CreateContainerKeyFiles(5, 1, 1, 1), QvCardStatus(0x6A84));
  const auto cmds = Commands();
  ASSERT_GE(cmds.size(), 6u);
  // The certificate deletions first, then the container in the order
  // pub0, pri0, pub1, pri1, whatever each answers.
  const std::vector<Bytes> tail(cmds.end() - 6, cmds.end());
  EXPECT_EQ(tail, (std::vector<Bytes>{DeleteEF(0x2F5B), DeleteEF(0x2F5C), DeleteEF(0x2F3B),
                                      DeleteEF(0x2F1B), DeleteEF(0x2F3C), DeleteEF(0x2F1C)}));
  // The last one (never made) decides DeleteContainer's own result.
  EXPECT_EQ(m_dev->DeleteContainer(5), QvCardStatus(0x6A82));

  // With one pair asked nothing is deleted.
  m_card.ClearTrace();
  m_card.AddInjection(Answer("80 E0 02 00 0E 04 2F 1B", 0x6A84));
  EXPECT_EQ(m_dev->CreateContainerKeyFiles(5, 1, 0, 0), QvCardStatus(0x6A84));
  EXPECT_FALSE(StartsWith(Commands().back(), "80 EE"));
}

// ---------------------------------------------------------------------------
// Plain reads and writes

TEST_P(DeviceFileTest, FiveHundredBytesAreReadInThreeCommands) {
  // 500 bytes split into 240, 240 and 20, at offsets 0000, 00F0 and 01E0 with Le F0, F0 and 14.
  // Unlike a write, a read goes straight from the selection to the data without asking for the
  // file information.
  MakeApp();
  MakeFile(0x5E01, 600);
  Bytes out(500, 0xEE);
  uint32_t ulLen = 500;
  ASSERT_EQ(m_dev->ReadFile(0x5E01, 0, out.data(), &ulLen, QV_FILE_MODE_PLAIN), QVR_OK);
  EXPECT_EQ(ulLen, 500u);
  EXPECT_EQ(out, Counting(500));
  EXPECT_EQ(Commands(),
            (std::vector<Bytes>{Select(0x5E01), HexBytes("00 B0 00 00 F0"),
                                HexBytes("00 B0 00 F0 F0"), HexBytes("00 B0 01 E0 14")}));
}

TEST_P(DeviceFileTest, EndOfFileOnAWholeBlockEndsTheReadAndOnTheRemainderFails) {
  MakeApp();
  MakeFile(0x5E01, 600);
  struct Case {
    uint32_t dwNth;  // which 00 B0 answers 6B00
    QVRESULT rv;
    uint32_t ulLen;
  };
  // The 500 bytes are asked for as two whole blocks and a remainder of 20. 6B00 on a whole block
  // counts as the end of the file, and the call succeeds with what it has, 0 or 240 bytes. On the
  // remainder the same answer is an error, but the length still reports the 480 bytes already
  // read.
  const Case cases[] = {
      {1, QVR_OK, 0},
      {2, QVR_OK, 240},
      {3, QvCardStatus(0x6B00), 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dwNth);
    m_card.AddInjection(Answer("00 B0", 0x6B00, {}, c.dwNth));
    Bytes out(500);
    uint32_t ulLen = 500;
    EXPECT_EQ(m_dev->ReadFile(0x5E01, 0, out.data(), &ulLen, QV_FILE_MODE_PLAIN), c.rv);
    EXPECT_EQ(ulLen, c.ulLen);
    // Removes the injection so that the next case counts its 00 B0 commands from a clean start.
    m_card.ClearInjections();
  }
  // The card's own end of file: a short block, then 6B00 on the remainder.
  MakeFile(0x5E02, 250);
  Bytes out(500);
  uint32_t ulLen = 500;
  // The 250-byte file gives 240 bytes, then 10, and the request for the remainder meets 6B00. The
  // length adds up the bytes received, hence 250 and not 480.
  EXPECT_EQ(m_dev->ReadFile(0x5E02, 0, out.data(), &ulLen, QV_FILE_MODE_PLAIN),
            QvCardStatus(0x6B00));
  EXPECT_EQ(ulLen, 250u);
  // A missing file is the selection's failure.
  ulLen = 10;
  EXPECT_EQ(m_dev->ReadFile(0x5E09, 0, out.data(), &ulLen, QV_FILE_MODE_PLAIN),
            QvCardStatus(0x6A82));
  EXPECT_EQ(ulLen, 0u);
}

TEST_P(DeviceFileTest, WritesAreCheckedForRangeBeforeAnythingIsWritten) {
  MakeApp();
  MakeFile(0x5E01, 250);
  const Bytes data(240, 0x5A);
  // 16 + 240 = 256 runs past the 250-byte file and is refused after the selection and the size
  // query, before any 00 D6. The 234 bytes further down end exactly at 250 and pass.
  EXPECT_EQ(m_dev->WriteFile(0x5E01, 16, data.data(), 240, QV_FILE_MODE_PLAIN), QVR_DATA_LEN_RANGE);
  EXPECT_EQ(Commands(), (std::vector<Bytes>{Select(0x5E01), HexBytes("80 34 01 00 0A")}));
  EXPECT_EQ(m_dev->WriteFile(0x5E01, 16, data.data(), 234, QV_FILE_MODE_PLAIN), QVR_OK);

  // A fill larger than the file is refused the same way.
  m_card.ClearTrace();
  EXPECT_EQ(m_dev->CreateFile(1, 0x5E02, 100, 0xF0, 0xF0, 0), QVR_OK);
  // Makes the card report a size of 0032, 50 bytes, for a file created with 100. The generations
  // lay the reply out differently: V1 puts the file id first and then two size bytes, V2 three
  // size bytes first.
  m_card.AddInjection(
      Answer("80 34", 0x9000,
             HexBytes(V1() ? "5E 02 00 32 00 00 F0 F0 00 00" : "00 00 32 00 5E 02 F0 F0 00 00")));
  EXPECT_EQ(m_dev->CreateDataFile(0x5E03, 100), QVR_DATA_LEN_RANGE);
  for (const Bytes& c : Commands()) EXPECT_FALSE(StartsWith(c, "00 D6"));

  // Long writes go in 240-byte pieces from the offset on.
  MakeFile(0x5E04, 600);
  const Bytes big = Counting(500, 9);
  ASSERT_EQ(m_dev->WriteFile(0x5E04, 3, big.data(), 500, QV_FILE_MODE_PLAIN), QVR_OK);
  const auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 5u);
  // Indexes 0 and 1 are the selection and the size query. The pieces start at 3, 243 and 483,
  // which are P1 P2 = 00 03, 00 F3 and 01 E3.
  EXPECT_EQ(cmds[2], Apdu(0x00, 0xD6, 0x00, 0x03, Bytes(big.begin(), big.begin() + 240)));
  EXPECT_EQ(cmds[3], Apdu(0x00, 0xD6, 0x00, 0xF3, Bytes(big.begin() + 240, big.begin() + 480)));
  EXPECT_EQ(cmds[4], Apdu(0x00, 0xD6, 0x01, 0xE3, Bytes(big.begin() + 480, big.end())));

  // An unknown mode gives QVR_FAILED, here 3 for the write and 0 for the read, while a null buffer
  // gives QVR_INVALID_PARAM.
  EXPECT_EQ(m_dev->WriteFile(0x5E04, 0, big.data(), 10, 3), QVR_FAILED);
  uint32_t ulLen = 10;
  EXPECT_EQ(m_dev->ReadFile(0x5E04, 0, nullptr, &ulLen, QV_FILE_MODE_PLAIN), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->ReadFile(0x5E04, 0, Bytes(10).data(), &ulLen, 0), QVR_FAILED);
  EXPECT_EQ(m_dev->WriteFile(0x5E04, 0, nullptr, 10, QV_FILE_MODE_PLAIN), QVR_INVALID_PARAM);
}

TEST_P(DeviceFileTest, InnerReadsAndWritesRefuseWhatDoesNotFit) {
  MakeApp();
  MakeFile(0x5E01, 300);
  // The inner operations work on the current file and send no selection of their own, so the file
  // has to be selected first.
  ASSERT_EQ(m_dev->SelectFile(0x5E01), QVR_OK);
  m_card.ClearTrace();
  const Bytes data(256, 1);
  // One command takes up to 255 plain bytes, the most a one-byte Lc can state. The secure limit is
  // 247: with the length byte that makes 248, already a multiple of 8, and 4 MAC bytes bring Lc to
  // 252 (FC). At 248 the block would grow to 256 and, with the MAC, to 260.
  EXPECT_EQ(Dev()._UpdateBinary(0, data.data(), 256, QV_FILE_MODE_PLAIN), QVR_INVALID_PARAM);
  EXPECT_EQ(Dev()._UpdateBinary(0, nullptr, 4, QV_FILE_MODE_PLAIN), QVR_INVALID_PARAM);
  EXPECT_EQ(Dev()._UpdateBinary(0, data.data(), 4, 0), QVR_FAILED);
  EXPECT_EQ(Dev()._UpdateBinary(0, data.data(), 248, QV_FILE_MODE_SECURE), QVR_INVALID_PARAM);
  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(Dev()._UpdateBinary(0, data.data(), 255, QV_FILE_MODE_PLAIN), QVR_OK);
  // The longest secure write: 248 enciphered bytes and the MAC, Lc FC.
  const Bytes data247 = Counting(247, 3);
  ASSERT_EQ(Dev()._UpdateBinary(0, data247.data(), 247, QV_FILE_MODE_SECURE), QVR_OK);
  EXPECT_EQ(Commands().back()[4], 0xFC);
  Bytes back(247);
  uint32_t ulBack = 247;
  ASSERT_EQ(m_dev->ReadFile(0x5E01, 0, back.data(), &ulBack, QV_FILE_MODE_PLAIN), QVR_OK);
  EXPECT_EQ(back, data247);
  // Selected again to put the file in place for the inner reads that follow, which address it only
  // by offset.
  ASSERT_EQ(m_dev->SelectFile(0x5E01), QVR_OK);

  // A reply longer than asked never reaches past the caller's buffer.
  m_card.AddInjection(Answer("00 B0", 0x9000, Bytes(17, 0x33)));
  Bytes out(16, 0xEE);
  uint8_t bLen = 16;
  EXPECT_EQ(Dev()._ReadBinary(0, out.data(), &bLen, QV_FILE_MODE_PLAIN), QVR_DATA_ERROR);
  EXPECT_EQ(out, Bytes(16, 0xEE));
  bLen = 0;
  EXPECT_EQ(Dev()._ReadBinary(0, out.data(), &bLen, QV_FILE_MODE_PLAIN), QVR_INVALID_PARAM);
}

TEST_P(DeviceFileTest, WholeFileReadsCheckTheSizeBeforeAllocating) {
  MakeApp();
  MakeFile(0x5E01, 1024);
  ASSERT_EQ(m_dev->SelectFile(0x5E01), QVR_OK);
  m_card.ClearTrace();
  uint8_t* pb = nullptr;
  uint32_t ulLen = 0;
  // The device allocates the buffer and the caller owns it from then on, giving it back through
  // FreeBuffer, which also sets the pointer to null. 1024 bytes take four reads of 240 and one of
  // 64, the five counted below.
  ASSERT_EQ(Dev()._ReadBinaryAfterSelectFile(&pb, &ulLen, QV_FILE_MODE_PLAIN), QVR_OK);
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(Bytes(pb, pb + ulLen), Counting(1024));
  m_dev->FreeBuffer(&pb);
  EXPECT_EQ(pb, nullptr);
  EXPECT_EQ(Commands().size(), 6u);  // 80 34, then five reads

  // Sizes the card should never report (V1 has two size bytes, V2 three).
  auto infoReply = [&](uint32_t ulSize) {
    const Bytes size = {static_cast<uint8_t>(ulSize >> 16), static_cast<uint8_t>(ulSize >> 8),
                        static_cast<uint8_t>(ulSize)};
    return V1() ? Cat({HexBytes("5E 01"), Bytes(size.begin() + 1, size.end()),
                       HexBytes("00 00 F0 F0 00 00")})
                : Cat({size, HexBytes("00 5E 01 F0 F0 00 00")});
  };
  for (uint32_t ulSize : {0u, 0x10001u, 0xFFFFFFu}) {
    // Two size bytes cannot hold the larger values, so V1 runs just the case of size 0.
    if (V1() && ulSize > 0xFFFF) continue;
    SCOPED_TRACE(ulSize);
    m_card.ClearTrace();
    m_card.AddInjection(Answer("80 34", 0x9000, infoReply(ulSize)));
    // Starts from a pointer that is not null, so the check for null proves that the call itself
    // reset it. The count of one command shows that the size alone was enough to refuse, with no
    // read sent.
    pb = reinterpret_cast<uint8_t*>(&ulLen);
    EXPECT_EQ(Dev()._ReadBinaryAfterSelectFile(&pb, &ulLen, QV_FILE_MODE_PLAIN), QVR_DATA_ERROR);
    EXPECT_EQ(pb, nullptr);
    EXPECT_EQ(Commands().size(), 1u);
  }
  // A failed read frees what it allocated.
  m_card.AddInjection(Answer("00 B0", 0x6F00, {}, 3));
  pb = nullptr;
  EXPECT_EQ(Dev()._ReadBinaryAfterSelectFile(&pb, &ulLen, QV_FILE_MODE_PLAIN),
            QvCardStatus(0x6F00));
  EXPECT_EQ(pb, nullptr);
}

// ---------------------------------------------------------------------------
// Secure messaging

TEST_P(DeviceFileTest, SecureWritesAreDecipheredAndTheirMacChecked) {
  MakeApp();
  MakeFile(0x5E01, 300);
  const Bytes k112 = SeedKey(kSeedKeySelectorTransport);
  // The lengths sit around the padding edges. 7, 15 and 239 fill the last block together with the
  // length byte and get no padding; 8 makes 9 bytes padded to 16, and 240 makes 241 padded to 248.
  for (uint32_t n : {1u, 6u, 7u, 8u, 15u, 16u, 100u, 239u, 240u}) {
    SCOPED_TRACE(n);
    m_card.ClearTrace();
    const Bytes data = Counting(n, static_cast<uint8_t>(0x80 + n));
    ASSERT_EQ(m_dev->WriteFile(0x5E01, 40, data.data(), n, QV_FILE_MODE_SECURE), QVR_OK);

    // The command against OpenSSL: B = n || data || 80 00.. (no 80 when n + 1
    // is a multiple of 8), E = 3DES2-ECB(K112, B), the MAC over the header and E.
    const auto trace = m_card.GetTrace();
    ASSERT_EQ(trace.size(), 4u);  // select, 80 34, challenge, write
    Bytes r = ReplyData(trace[2]);
    r.resize(8);
    Bytes b = Cat({{static_cast<uint8_t>(n)}, data});
    if (b.size() % 8 != 0) {
      b.push_back(0x80);
      while (b.size() % 8 != 0) b.push_back(0);
    }
    if (n == 7) {
      EXPECT_EQ(b.size(), 8u);  // the length byte and the data, no 80
    }
    const Bytes e = Des3(k112, b);
    // The header under the MAC carries the length of E alone, while the Lc sent also counts the 4
    // MAC bytes. For n = 16, B is 17 bytes padded to 24: the MAC sees 18 and the command says 1C.
    const Bytes mac =
        Mac4(k112, r, Cat({{0x04, 0xD6, 0x00, 40, static_cast<uint8_t>(e.size())}, e}));
    EXPECT_EQ(trace[3].command, Apdu(0x04, 0xD6, 0x00, 40, Cat({e, mac})));
    EXPECT_EQ(trace[3].command[4], e.size() + 4);

    // The card deciphered it: a plain read gives the data back.
    Bytes back(n);
    uint32_t ulLen = n;
    ASSERT_EQ(m_dev->ReadFile(0x5E01, 40, back.data(), &ulLen, QV_FILE_MODE_PLAIN), QVR_OK);
    EXPECT_EQ(back, data);
  }
  // A MAC under a challenge that is not the card's changes nothing: the
  // card keeps the one read here, the write's own is answered for it.
  uint8_t abCardChallenge[8];
  ASSERT_EQ(m_dev->GetChallenge(abCardChallenge, 8), QVR_OK);
  m_card.AddInjection(Answer("00 84", 0x9000, Bytes(8, 0x01)));
  const Bytes other(16, 0x77);
  EXPECT_EQ(m_dev->WriteFile(0x5E01, 0, other.data(), 16, QV_FILE_MODE_SECURE),
            QvCardStatus(0x6988));
  // The loop wrote from offset 40 on, so bytes 0 to 15 still hold MakeFile's pattern unless the
  // refused write got through.
  Bytes back(16);
  uint32_t ulLen = 16;
  ASSERT_EQ(m_dev->ReadFile(0x5E01, 0, back.data(), &ulLen, QV_FILE_MODE_PLAIN), QVR_OK);
  EXPECT_EQ(back, Counting(16));
}

TEST_P(DeviceFileTest, SecureReadsCheckTheMacBeforeDeciphering) {
  MakeApp();
  MakeFile(0x5E01, 600);
  Bytes out(496, 0xEE);
  uint32_t ulLen = 496;
  // 496 bytes from offset 8 go as 240, 240 and 16, each length a multiple of 8. The last piece
  // starts at 8 + 480 = 488, P1 P2 = 01 E8, and a challenge is fetched ahead of the first one.
  ASSERT_EQ(m_dev->ReadFile(0x5E01, 8, out.data(), &ulLen, QV_FILE_MODE_SECURE), QVR_OK);
  EXPECT_EQ(ulLen, 496u);
  const Bytes all = Counting(600);
  EXPECT_EQ(out, Bytes(all.begin() + 8, all.begin() + 504));
  const auto cmds = Commands();
  EXPECT_EQ(cmds[1], HexBytes("00 84 00 00 08"));
  EXPECT_EQ(cmds[2], HexBytes("04 B0 00 08 F0"));
  EXPECT_EQ(cmds.back(), HexBytes("04 B0 01 E8 10"));

  // Replies the device refuses, each leaving the caller's buffer as it was.
  const Bytes goodE = Counting(16);
  struct Case {
    const char* szWhat;
    Bytes reply;
  };
  // All four replies arrive with status 9000, so it is the device that has to refuse them. The
  // read asks for 16 bytes: 24 are too many, 12 don't fill whole cipher blocks, and 3 are too few
  // to hold even the MAC.
  const Case cases[] = {
      {"a MAC that does not match", Cat({goodE, HexBytes("01 02 03 04")})},
      {"a data part longer than asked", Cat({Counting(24), HexBytes("01 02 03 04")})},
      {"a data part not a multiple of 8", Cat({Counting(12), HexBytes("01 02 03 04")})},
      {"fewer than 4 bytes", HexBytes("01 02 03")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.szWhat);
    m_card.AddInjection(Answer("04 B0", 0x9000, c.reply));
    Bytes buf(16, 0xEE);
    uint32_t ulGot = 16;
    EXPECT_EQ(m_dev->ReadFile(0x5E01, 0, buf.data(), &ulGot, QV_FILE_MODE_SECURE), QVR_DATA_ERROR);
    EXPECT_EQ(buf, Bytes(16, 0xEE));
    m_card.ClearInjections();
  }

  // A reply the device deciphers: E and a MAC computed with OpenSSL under
  // the challenge that came before it.
  const Bytes k112 = SeedKey(kSeedKeySelectorTransport);
  const Bytes r = Counting(8, 0xA0);
  const Bytes plain = Counting(16, 0x30);
  const Bytes e = Des3(k112, plain);
  // The injected challenge makes the MAC predictable. On a read it covers E alone, without the
  // command header that a write includes, and E is the plain data itself with no length byte or
  // padding.
  m_card.AddInjection(Answer("00 84", 0x9000, r));
  m_card.AddInjection(Answer("04 B0", 0x9000, Cat({e, Mac4(k112, r, e)})));
  Bytes buf(16);
  uint32_t ulGot = 16;
  ASSERT_EQ(m_dev->ReadFile(0x5E01, 0, buf.data(), &ulGot, QV_FILE_MODE_SECURE), QVR_OK);
  EXPECT_EQ(buf, plain);
}

// ---------------------------------------------------------------------------
// Selection, deletion, information

TEST_P(DeviceFileTest, DeletionsAndFileInformation) {
  MakeApp();
  MakeFile(0x5E01, 300);
  QVFILEINFO info = {};
  ASSERT_EQ(m_dev->SelectFile(0x5E01), QVR_OK);
  // The second argument becomes P1 when it is 2, but 7 is sent as 00.
  ASSERT_EQ(m_dev->GetFileInfo(&info, 7), QVR_OK);
  EXPECT_EQ(Commands().back(), HexBytes("80 34 00 00 0A"));
  EXPECT_EQ(info.dwF1, 300u);
  ASSERT_EQ(m_dev->GetFileInfo(&info, 2), QVR_OK);
  EXPECT_EQ(Commands().back(), HexBytes("80 34 02 00 0A"));
  EXPECT_EQ(m_dev->GetFileInfo(nullptr, 1), QVR_INVALID_PARAM);

  ASSERT_EQ(m_dev->DeleteFile(0x5E01), QVR_OK);
  EXPECT_EQ(Commands().back(), DeleteEF(0x5E01));
  EXPECT_EQ(m_dev->DeleteFileEx(0x5E01), QvCardStatus(0x6A82));
  EXPECT_EQ(m_dev->SelectFile(0x5E01), QvCardStatus(0x6A82));

  // The application goes from the MF.
  ASSERT_EQ(m_dev->SelectFile(0x3F00), QVR_OK);
  m_card.ClearTrace();
  ASSERT_EQ(m_dev->DeleteApp(kAppDF), QVR_OK);
  EXPECT_EQ(Commands().back(),
            V1() ? HexBytes("80 EE 00 00 02 4F 02") : HexBytes("80 EE 00 02 02 4F 02"));
  EXPECT_EQ(m_dev->SelectFile(kAppDF), QvCardStatus(0x6A82));

  // Erasing a DF with an admin PIN needs that PIN.
  MakeApp();
  // CreateApp left the security state cleared, so the erase is answered with 6982 until the admin
  // PIN has been verified. Afterwards EF02, one of the files CreateApp made, can no longer be
  // found.
  EXPECT_EQ(m_dev->EraseDF(), QvCardStatus(0x6982));
  EXPECT_EQ(Commands().back(), HexBytes("80 EE 00 00 00"));
  ASSERT_EQ(m_dev->VerifyPIN(kAdminPin, 0), QVR_OK);
  ASSERT_EQ(m_dev->EraseDF(), QVR_OK);
  EXPECT_EQ(m_dev->SelectFile(0xEF02), QvCardStatus(0x6A82));
}

// The device keeps its own copy of the information file. The last argument chooses the way: 1 goes
// through the card and updates the copy only on success, 0 touches the copy alone. The differing
// patterns 0x11 and 0x70 tell the card's content from the local one.
TEST_P(DeviceFileTest, InformationFileIsReadAndWrittenThroughTheCard) {
  MakeApp();
  Bytes info = Counting(QV_INFO_FILE_LEN, 0x11);
  Bytes out(QV_INFO_FILE_LEN, 0xEE);
  // No file yet: the card write fails and the copy stays as it was (zeros).
  EXPECT_EQ(m_dev->WriteInfoFile(info.data(), 1), QvCardStatus(0x6A82));
  ASSERT_EQ(m_dev->ReadInfoFile(out.data(), 0), QVR_OK);
  EXPECT_EQ(out, Bytes(QV_INFO_FILE_LEN, 0));

  ASSERT_EQ(m_dev->CreateFile(1, QV_INFO_FILE_ID, QV_INFO_FILE_LEN, 0xF0, 0xF0, 1), QVR_OK);
  m_card.ClearTrace();
  ASSERT_EQ(m_dev->WriteInfoFile(info.data(), 1), QVR_OK);
  EXPECT_EQ(Commands().back(), Apdu(0x00, 0xD6, 0x00, 0x00, info));
  ASSERT_EQ(m_dev->ReadInfoFile(out.data(), 0), QVR_OK);  // the copy
  EXPECT_EQ(out, info);

  // Another copy kept without the card, then the card's comes back.
  const Bytes local = Counting(QV_INFO_FILE_LEN, 0x70);
  ASSERT_EQ(m_dev->WriteInfoFile(local.data(), 0), QVR_OK);
  ASSERT_EQ(m_dev->ReadInfoFile(out.data(), 0), QVR_OK);
  EXPECT_EQ(out, local);
  m_card.ClearTrace();
  ASSERT_EQ(m_dev->ReadInfoFile(out.data(), 1), QVR_OK);
  EXPECT_EQ(out, info);
  // The whole file comes in one read, as its length A0 (160) is below the 240-byte block.
  EXPECT_EQ(Commands().back(), HexBytes("00 B0 00 00 A0"));

  // A failed card read leaves the copy alone.
  m_card.AddInjection(Answer("00 B0", 0x6F00));
  EXPECT_EQ(m_dev->ReadInfoFile(out.data(), 1), QvCardStatus(0x6F00));
  ASSERT_EQ(m_dev->ReadInfoFile(out.data(), 0), QVR_OK);
  EXPECT_EQ(out, info);
  EXPECT_EQ(m_dev->ReadInfoFile(nullptr, 0), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->WriteInfoFile(nullptr, 0), QVR_INVALID_PARAM);
}

}  // namespace
}  // namespace devtest
