// Files on the virtual token, for both card generations: the create, select,
// read, write and delete commands, free space, key records and the secure
// messaging reads and writes.

#include <gtest/gtest.h>

#include "CardTestKit.h"
#include "vtoken/core/Card.h"

namespace {

using namespace vtkit;
using vtoken::CCard;

constexpr uint16_t kApp = 0x4F02;
const std::string kUser = "12345678";

// Runs each test once per card generation, on a fresh card. The helpers choose the command form of
// the generation under test, so the test bodies spell out a difference only where it is the point.
class CardFiles : public ::testing::TestWithParam<EGeneration> {
 protected:
  explicit CardFiles(uint32_t total = 0x10000) : m_card(Options(total)), d{m_card} {}

  static vtoken::SImageOptions Options(uint32_t total) {
    vtoken::SImageOptions opt;
    opt.generation = GetParam();
    opt.dwTotalSpace = total;
    return opt;
  }
  EGeneration G() const { return GetParam(); }
  // V1 tells files from DFs by P2, 01 for a file and 00 for a DF; V2 uses 02 for both.
  uint16_t DeleteFile(uint16_t fid) {
    return G() == EGeneration::V1 ? d.Send(Apdu(0x80, 0xEE, 0x00, 0x01, Be16(fid)))
                                  : d.Send(Apdu(0x80, 0xEE, 0x00, 0x02, Be16(fid)));
  }
  uint16_t DeleteDF(uint16_t fid) {
    return G() == EGeneration::V1 ? d.Send(Apdu(0x80, 0xEE, 0x00, 0x00, Be16(fid)))
                                  : d.Send(Apdu(0x80, 0xEE, 0x00, 0x02, Be16(fid)));
  }
  uint32_t FreeSpace() {
    const uint16_t sw = G() == EGeneration::V1 ? d.Send({0x80, 0x26, 0x00, 0x00, 0x02})
                                               : d.Send({0x80, 0x26, 0x01, 0x00, 0x00});
    EXPECT_EQ(sw, 0x9000);
    uint32_t v = 0;
    // The answer is big-endian and is folded byte by byte, so its length does not matter: 09 00
    // gives 2304.
    for (uint8_t b : d.Out()) v = v << 8 | b;
    return v;
  }
  // Looks into the card image directly, past the access rules, so a test can check a file that the
  // card refuses to read. A path that does not exist gives empty content, so check the size before
  // indexing.
  Bytes Content(std::initializer_list<uint16_t> path) {
    const auto image = m_card.GetImage();
    const vtoken::SFileNode* node = image.Find(std::vector<uint16_t>(path));
    return node != nullptr ? node->content : Bytes();
  }
  // Authorises with the K64 of the card's own image. The k112 given here is the key the secure
  // messaging tests then use inside the application.
  uint16_t MakeApp(const Bytes& k112) {
    const auto seeds = m_card.GetImage().SeedKeys();
    return d.CreateApp(G(), kApp, "admin", 10, kUser, 3, Bytes(seeds.k64.begin(), seeds.k64.end()),
                       k112);
  }

  // Must stay declared before d: members are initialised in declaration order, and the driver is
  // built from the card.
  CCard m_card;
  SCardDriver d;
};

INSTANTIATE_TEST_SUITE_P(BothGenerations, CardFiles,
                         ::testing::Values(EGeneration::V1, EGeneration::V2),
                         [](const auto& p) { return p.param == EGeneration::V1 ? "V1" : "V2"; });

TEST_P(CardFiles, CreateWriteReadAndDelete) {
  ASSERT_EQ(d.CreateDF(G(), kApp, 0x2000), 0x9000);
  ASSERT_EQ(d.Select(kApp), 0x9000);
  // 6F 0B announces 11 bytes: four for the fid (83 02 4F 02) and seven for the name (84 05 and
  // five letters).
  EXPECT_EQ(d.Out(),
            (Bytes{0x6F, 0x0B, 0x83, 0x02, 0x4F, 0x02, 0x84, 0x05, 'Z', 'Q', 'K', 'E', 'Y'}));
  ASSERT_EQ(d.CreateEF(G(), 0x00, 0x5E01, 500, {0xF0, 0xF0, 0x01, 0x00}), 0x9000);
  EXPECT_EQ(d.CreateEF(G(), 0x00, 0x5E01, 10, {0xF0, 0xF0, 0x01, 0x00}), 0x6A89);
  // The fid of the current DF itself is taken as well, not just those of the files in it.
  EXPECT_EQ(d.CreateEF(G(), 0x00, kApp, 10, {0xF0, 0xF0, 0x01, 0x00}), 0x6A89);
  EXPECT_EQ(d.Send({0x80, 0x34, 0x01, 0x00, 0x0A}), 0x6986);  // no EF selected yet
  ASSERT_EQ(d.Select(0x5E01), 0x9000);
  EXPECT_TRUE(d.Out().empty());
  ASSERT_EQ(d.Send({0x80, 0x34, 0x01, 0x00, 0x0A}), 0x9000);
  // Both layouts carry the fid, the size (01 F4 is 500) and the four access bytes given at
  // creation. V1 puts the fid first, V2 after the size.
  const Bytes info = G() == EGeneration::V1
                         ? Bytes{0x5E, 0x01, 0x01, 0xF4, 0x00, 0x00, 0xF0, 0xF0, 0x01, 0x00}
                         : Bytes{0x00, 0x01, 0xF4, 0x00, 0x5E, 0x01, 0xF0, 0xF0, 0x01, 0x00};
  EXPECT_EQ(d.Out(), info);
  // Answers the current DF even though an EF is selected by now.
  EXPECT_EQ(d.Send({0x80, 0xA6, 0x00, 0x00, 0x02}), 0x9000);
  EXPECT_EQ(d.Out(), Be16(kApp));

  Bytes data(500);
  // With a step of 7 the pattern repeats only after 256 bytes, so the 240-byte pieces differ and a
  // piece written to the wrong offset shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(d.Send(Apdu(0x00, 0xD6, 0x00, 0x00, Bytes(data.begin(), data.begin() + 240))), 0x9000);
  EXPECT_EQ(d.Send(Apdu(0x00, 0xD6, 0x00, 0xF0, Bytes(data.begin() + 240, data.begin() + 480))),
            0x9000);
  // P1 P2 hold the offset: 01 E0 is 480, leaving the last 20 bytes.
  EXPECT_EQ(d.Send(Apdu(0x00, 0xD6, 0x01, 0xE0, Bytes(data.begin() + 480, data.end()))), 0x9000);
  // Out of range: refused before anything is written.
  EXPECT_EQ(d.Send(Apdu(0x00, 0xD6, 0x01, 0xEA, Bytes(20, 0xEE))), 0x6700);
  // The two refusals differ: offset 490 lies inside the file but 490 + 20 runs over its 500 bytes,
  // which is a length error, while offset 500 is already past the last byte, which is an offset
  // error.
  EXPECT_EQ(d.Send(Apdu(0x00, 0xD6, 0x01, 0xF4, Bytes(1, 0xEE))), 0x6B00);

  Bytes back;
  for (auto [off, le] : {std::pair<uint16_t, uint8_t>{0, 0xF0}, {0xF0, 0xF0}, {0x1E0, 0x14}}) {
    ASSERT_EQ(d.Send({0x00, 0xB0, static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off), le}),
              0x9000);
    back = Cat({back, d.Out()});
  }
  // Also shows that the refused write at 490 left bytes 490 to 499 alone.
  EXPECT_EQ(back, data);
  EXPECT_EQ(d.Send({0x00, 0xB0, 0x01, 0xF4, 0xF0}), 0x6B00);

  EXPECT_EQ(DeleteFile(0x5E01), 0x9000);
  EXPECT_EQ(DeleteFile(0x5E01), 0x6A82);
  EXPECT_EQ(d.Select(0x5E01), 0x6A82);
  EXPECT_EQ(d.Send({0x00, 0xB0, 0x00, 0x00, 0x10}), 0x6986);  // the deleted EF is no longer current

  ASSERT_EQ(d.Select(0x3F00), 0x9000);
  EXPECT_EQ(DeleteDF(kApp), 0x9000);
  EXPECT_EQ(DeleteDF(kApp), 0x6A82);
}

TEST_P(CardFiles, CommandsOfTheOtherGenerationAreRefused) {
  const EGeneration other = G() == EGeneration::V1 ? EGeneration::V2 : EGeneration::V1;
  EXPECT_EQ(d.CreateDF(other, kApp, 0x100), 0x6A80);
  EXPECT_EQ(d.CreateEF(other, 0x00, 0x5E01, 16, {0xF0, 0xF0, 0x01, 0x00}), 0x6A80);
  EXPECT_EQ(d.CreateEF(other, 0x04, 0x2F11, 16, {0xEF, 0xF2, 0x01, 0xF0}, true), 0x6A80);
  ASSERT_EQ(d.CreateEF(G(), 0x00, 0x5E01, 16, {0xF0, 0xF0, 0x01, 0x00}), 0x9000);
  // V1 does not know P2 = 02 at all. V2 knows it as its only form with a fid, so it faults the
  // length when a fid comes with 00 or 01.
  if (G() == EGeneration::V1) {
    EXPECT_EQ(d.Send(Apdu(0x80, 0xEE, 0x00, 0x02, Be16(0x5E01))), 0x6A86);
    EXPECT_EQ(d.Send({0x80, 0xEE, 0x00, 0x01, 0x00}), 0x6700);
  } else {
    EXPECT_EQ(d.Send(Apdu(0x80, 0xEE, 0x00, 0x01, Be16(0x5E01))), 0x6700);
    EXPECT_EQ(d.Send(Apdu(0x80, 0xEE, 0x00, 0x00, Be16(0x5E01))), 0x6700);
  }
  // Unknown EF type, size 0.
  EXPECT_EQ(d.CreateEF(G(), 0x07, 0x5E02, 16, {0xF0, 0xF0, 0x01, 0x00}), 0x6A80);
  EXPECT_EQ(d.CreateEF(G(), 0x00, 0x5E02, 0, {0xF0, 0xF0, 0x01, 0x00}), 0x6A80);
}

TEST_P(CardFiles, KeyFileDeletionForms) {
  ASSERT_EQ(d.CreateDF(G(), kApp, 0x1000), 0x9000);
  ASSERT_EQ(d.Select(kApp), 0x9000);
  ASSERT_EQ(d.CreateEF(G(), 0x1E, 0x0000, 0x300, {0xF0, 0xF0, 0x00, 0x00}), 0x9000);
  EXPECT_EQ(d.CreateEF(G(), 0x1E, 0x0001, 0x300, {0xF0, 0xF0, 0x00, 0x00}),
            0x6A89);  // one key file per DF
  // Key files are not readable or writable as binaries.
  ASSERT_EQ(d.Select(0x0000), 0x9000);
  EXPECT_EQ(d.Send({0x00, 0xB0, 0x00, 0x00, 0x10}), 0x6982);
  EXPECT_EQ(d.Send(Apdu(0x00, 0xD6, 0x00, 0x00, Bytes(4, 1))), 0x6982);
  // V1 deletes the key file by its fid like any other file; V2 has a form of its own, P2 = 01
  // without data.
  const uint16_t sw = G() == EGeneration::V1 ? d.Send(Apdu(0x80, 0xEE, 0x00, 0x01, Be16(0x0000)))
                                             : d.Send({0x80, 0xEE, 0x00, 0x01, 0x00});
  EXPECT_EQ(sw, 0x9000);
  // A key record has nowhere to go once the key file is deleted, so the answer is "not found"
  // rather than "full".
  EXPECT_EQ(d.WriteKey(0, 0x3A, 0xF0, 0x54, 0x33, 0x14, PinKey(kUser)), 0x6A82);
}

TEST_P(CardFiles, KeyRecordsFillTheirKeyFile) {
  ASSERT_EQ(d.CreateDF(G(), kApp, 0x1000), 0x9000);
  ASSERT_EQ(d.Select(kApp), 0x9000);
  // Room for two records of 23 bytes, with 4 bytes over.
  ASSERT_EQ(d.CreateEF(G(), 0x1E, 0x0000, 50, {0xF0, 0xF0, 0x00, 0x00}), 0x9000);
  const Bytes key(16, 0x11);
  EXPECT_EQ(d.WriteKey(0, 0x3A, 0xF0, 0x54, 0x33, 0x14, key), 0x9000);  // 23 bytes
  EXPECT_EQ(d.WriteKey(1, 0x3A, 0xF0, 0x55, 0x33, 0x15, key), 0x9000);  // 46
  // A third record would need 69 bytes.
  EXPECT_EQ(d.WriteKey(0, 0x36, 0xF0, 0x22, 0xFF, 0x10, key), 0x6A84);
  // Same type and index as the first record, so it replaces that one and needs no new space, even
  // in a file too full for another.
  EXPECT_EQ(d.WriteKey(0, 0x3A, 0xF0, 0x54, 0x55, 0x14, key), 0x9000);  // a rewrite fits
  // The 55 of the rewrite has taken the place of the first record's 33.
  EXPECT_EQ(d.PinInfo(0), (Bytes{0x55, 0x00}));
  EXPECT_EQ(d.Send(Apdu(0x80, 0xD4, 0x01, 0x00, {0x3A, 0xF0, 0x54, 0x33, 0x14})),
            0x6700);  // no key
  EXPECT_EQ(d.Send(Apdu(0x80, 0xD4, 0x02, 0x00, Bytes(21, 0))), 0x6A86);
}

TEST_P(CardFiles, FreeSpaceIsAccountedAndFullAnswers6A84) {
  vtoken::SImageOptions opt = Options(4096);
  m_card.SetImage(vtoken::CCardImage::MakeDefault(opt));
  // The default image's own files take 1792 bytes, leaving 2304; a file of 2305 is one byte too
  // many.
  EXPECT_EQ(FreeSpace(), 4096u - 1792u);
  EXPECT_EQ(d.CreateEF(G(), 0x00, 0x5E01, 2305, {0xF0, 0xF0, 0x01, 0x00}), 0x6A84);
  ASSERT_EQ(d.CreateEF(G(), 0x00, 0x5E01, 2000, {0xF0, 0xF0, 0x01, 0x00}), 0x9000);
  EXPECT_EQ(FreeSpace(), 304u);
  // V1 reserves a DF's size up front; V2 sends none and its files draw on the card.
  ASSERT_EQ(d.CreateDF(G(), kApp, 200), 0x9000);
  EXPECT_EQ(FreeSpace(), G() == EGeneration::V1 ? 104u : 304u);
  ASSERT_EQ(d.Select(kApp), 0x9000);
  // One byte more than the 200 reserved for the V1 DF. On V2 it comes out of the card's 304 and
  // leaves 103.
  EXPECT_EQ(d.CreateEF(G(), 0x00, 0x5E02, 201, {0xF0, 0xF0, 0x01, 0x00}),
            G() == EGeneration::V1 ? 0x6A84 : 0x9000);
  if (G() == EGeneration::V1) {
    ASSERT_EQ(d.CreateEF(G(), 0x00, 0x5E02, 200, {0xF0, 0xF0, 0x01, 0x00}), 0x9000);
    // The file fills space that was already taken off when the DF was created, so the card's
    // figure stays at 104 while the DF is full.
    EXPECT_EQ(FreeSpace(), 104u);
    EXPECT_EQ(d.CreateEF(G(), 0x00, 0x5E03, 1, {0xF0, 0xF0, 0x01, 0x00}), 0x6A84);
    EXPECT_EQ(d.CreateDF(G(), 0x4F03, 105), 0x6A84);
  } else {
    EXPECT_EQ(FreeSpace(), 103u);
  }
  ASSERT_EQ(d.Select(0x3F00), 0x9000);
  // The DF goes with the file still inside it, and the final figure shows that the space of both
  // comes back.
  ASSERT_EQ(DeleteDF(kApp), 0x9000);
  ASSERT_EQ(DeleteFile(0x5E01), 0x9000);
  EXPECT_EQ(FreeSpace(), 4096u - 1792u);
}

TEST_P(CardFiles, SelectionSearchesTheCurrentDFAndItsParent) {
  ASSERT_EQ(d.CreateDF(G(), kApp, 0x400), 0x9000);
  ASSERT_EQ(d.CreateDF(G(), 0x4F03, 0x400), 0x9000);
  ASSERT_EQ(d.Select(kApp), 0x9000);
  ASSERT_EQ(d.CreateEF(G(), 0x00, 0x5E01, 16, {0xF0, 0xF0, 0x01, 0x00}), 0x9000);
  // A sibling DF and an EF of the parent are found; an EF of a sibling is not.
  EXPECT_EQ(d.Select(0x0001), 0x9000);
  // Selecting an EF found in the parent does not move the current DF there.
  EXPECT_EQ(d.Send({0x80, 0xA6, 0x00, 0x00, 0x02}), 0x9000);
  EXPECT_EQ(d.Out(), Be16(kApp));
  EXPECT_EQ(d.Select(0x4F03), 0x9000);
  EXPECT_EQ(d.Select(0x5E01), 0x6A82);
  // Now the current DF itself, which can also be selected by its own fid.
  EXPECT_EQ(d.Select(0x4F03), 0x9000);
  EXPECT_EQ(d.Select(0x1234), 0x6A82);
  EXPECT_EQ(d.Send(Apdu(0x00, 0xA4, 0x04, 0x00, Be16(0x3F00))), 0x6A86);
  EXPECT_EQ(d.Send(Apdu(0x00, 0xA4, 0x00, 0x00, {0x3F})), 0x6700);
}

TEST_P(CardFiles, SecureWriteIsDecipheredAndItsMacChecked) {
  const Bytes sm(16, 0x3C);
  ASSERT_EQ(MakeApp(sm), 0x9000);
  ASSERT_EQ(d.CreateEF(G(), 0x04, 0x2F11, 1024, {0xEF, 0xF2, 0x21, 0xF0}, true), 0x9000);
  ASSERT_EQ(d.Select(0x2F11), 0x9000);
  const Bytes seven = {1, 2, 3, 4, 5, 6, 7};
  // Private keys: never read, never written in plain, and with strict checks
  // written only after a PIN.
  EXPECT_EQ(d.Send({0x00, 0xB0, 0x00, 0x00, 0x10}), 0x6982);
  EXPECT_EQ(d.Send(Apdu(0x00, 0xD6, 0x00, 0x00, seven)), 0x6982);
  // The key is right here, so the refusal comes from the missing PIN alone.
  EXPECT_EQ(d.SecureWrite(sm, 0, seven), 0x6982);
  ASSERT_EQ(d.Verify(kUser, 0), 0x9000);
  EXPECT_EQ(d.SecureWrite(sm, 0, seven), 0x9000);  // 7 bytes: one block, no 0x80
  const Bytes twenty(20, 0xA5);
  // The length byte and 20 data bytes make 21, so 80 00 00 is added to fill three blocks.
  EXPECT_EQ(d.SecureWrite(sm, 100, twenty), 0x9000);
  Bytes content = Content({0x3F00, kApp, 0x2F11});
  ASSERT_EQ(content.size(), 1024u);
  EXPECT_EQ(Bytes(content.begin(), content.begin() + 7), seven);
  EXPECT_EQ(Bytes(content.begin() + 100, content.begin() + 120), twenty);
  // Offset 120 is where the first padding byte would land if the card wrote the deciphered blocks
  // whole instead of the 20 bytes announced.
  EXPECT_EQ(content[120], 0x00);

  // Another key, a broken MAC, broken padding: 6988 and nothing written.
  EXPECT_EQ(d.SecureWrite(Bytes(16, 0x5A), 200, seven), 0x6988);
  {
    const Bytes r = d.Challenge();
    // The block announces 3 data bytes and then pads with 80 00 00 01; the final byte should be
    // 00. Its MAC is computed correctly, so the first refusal below is due to the padding.
    const Bytes e = Des3(sm, {0x03, 1, 2, 3, 0x80, 0x00, 0x00, 0x01});
    // The MAC covers the challenge, the header and the cryptogram. The length in it is 08, for the
    // cryptogram alone, though the command sent carries 12 bytes with the MAC.
    const Bytes mac = Mac4(sm, r, Cat({{0x04, 0xD6, 0x00, 0xC8, 0x08}, e}));
    EXPECT_EQ(d.Send(Apdu(0x04, 0xD6, 0x00, 0xC8, Cat({e, mac}))), 0x6988);
    Bytes badMac = mac;
    badMac[0] ^= 1;
    d.Challenge();
    EXPECT_EQ(d.Send(Apdu(0x04, 0xD6, 0x00, 0xC8, Cat({e, badMac}))), 0x6988);
  }
  // Offset 200 (00 C8) was the target of all three refused writes.
  EXPECT_EQ(Content({0x3F00, kApp, 0x2F11})[200], 0x00);
  // Past the end of the file.
  EXPECT_EQ(d.SecureWrite(sm, 1020, seven), 0x6700);

  m_card.SetStrictAccess(false);
  ASSERT_EQ(d.Select(kApp), 0x9000);
  ASSERT_EQ(d.Select(0x2F11), 0x9000);
  EXPECT_EQ(d.SecureWrite(sm, 8, seven), 0x9000);
  EXPECT_EQ(d.Send({0x00, 0xB0, 0x00, 0x00, 0x10}), 0x6982);  // still never readable
}

TEST_P(CardFiles, SecureReadEnciphersAndMacs) {
  const Bytes sm(16, 0x3C);
  ASSERT_EQ(MakeApp(sm), 0x9000);
  ASSERT_EQ(d.CreateEF(G(), 0x00, 0x2F31, 1024, {0xF0, 0xF0, 0x21, 0x00}), 0x9000);
  ASSERT_EQ(d.Select(0x2F31), 0x9000);
  // Three whole blocks, so the enciphered answer is as long as the data: 24 bytes, and 28 with the
  // MAC.
  Bytes plain(24);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(0x40 + i);
  ASSERT_EQ(d.Send(Apdu(0x00, 0xD6, 0x00, 0x10, plain)), 0x9000);
  const Bytes r = d.Challenge();
  ASSERT_EQ(d.Send({0x04, 0xB0, 0x00, 0x10, 0x18}), 0x9000);
  const Bytes out = d.Out();
  ASSERT_EQ(out.size(), 28u);
  const Bytes e(out.begin(), out.begin() + 24);
  // The MAC of an answer covers the cryptogram without a command header, unlike the MAC of a
  // secure write.
  EXPECT_EQ(Bytes(out.begin() + 24, out.end()), Mac4(sm, r, e));
  EXPECT_EQ(Des3(sm, e, false), plain);

  d.Challenge();
  // 0C is 12, not a multiple of the 8-byte block.
  EXPECT_EQ(d.Send({0x04, 0xB0, 0x00, 0x10, 0x0C}), 0x6700);
  // The length is valid this time; what is missing is a challenge, and each secure command needs a
  // new one.
  EXPECT_EQ(d.Send({0x04, 0xB0, 0x00, 0x10, 0x08}), 0x6985);  // the challenge went with the refusal
}

TEST_P(CardFiles, SecureMessagingKeyFallsBackToTheMfThenTheConfiguredKey) {
  // A DF without its own (36, 00) record: the MF's (F6, 00) key.
  ASSERT_EQ(d.CreateDF(G(), kApp, 0x800), 0x9000);
  ASSERT_EQ(d.Select(kApp), 0x9000);
  ASSERT_EQ(d.CreateEF(G(), 0x00, 0x5E01, 64, {0xF0, 0xF0, 0x01, 0x00}), 0x9000);
  ASSERT_EQ(d.Select(0x5E01), 0x9000);
  const auto seeds = m_card.GetImage().SeedKeys();
  const Bytes k112(seeds.k112.begin(), seeds.k112.end());
  // Success with the seed K112 shows that the MF's record holds that key and serves a DF without
  // one.
  EXPECT_EQ(d.SecureWrite(k112, 0, {9, 9, 9}), 0x9000);

  // Without the MF record: the configured K112.
  vtoken::CCardImage image = m_card.GetImage();
  // Edits a local copy of the image; the card sees the change only at SetImage below.
  auto& keys = image.MF()->KeyFile()->keys;
  std::erase_if(keys, [](const vtoken::SKeyRecord& k) { return k.byType == 0xF6; });
  vtoken::SSeedKeys other = seeds;
  // Differs from the key just removed, so the two writes below can tell the configured key from
  // the old MF record.
  other.k112.fill(0x77);
  m_card.SetImage(image);
  m_card.SetSeedKeys(other);
  ASSERT_EQ(d.Select(kApp), 0x9000);
  ASSERT_EQ(d.Select(0x5E01), 0x9000);
  // Offset 8 was not touched by the first write, so the 8 found there at the end can only come
  // from the write under the configured key.
  EXPECT_EQ(d.SecureWrite(k112, 8, {8}), 0x6988);
  EXPECT_EQ(d.SecureWrite(Bytes(16, 0x77), 8, {8}), 0x9000);
  EXPECT_EQ(Content({0x3F00, kApp, 0x5E01})[8], 8);
}

}  // namespace
