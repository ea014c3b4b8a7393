// The token image: the default formatted layout, the text file round trip,
// and refusal of malformed image files.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "CardTestKit.h"
#include "support/TempSettings.h"
#include "vtoken/core/Card.h"

namespace {

using namespace vtkit;
using vtoken::CCard;
using vtoken::CCardImage;

// A file that cannot be opened reads as an empty string, so callers first assert that the file was
// written.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held. The stream closes when the function returns, so the text is on disk
// before the card loads it.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// Checks the default layout item by item, since other tests rely on its file ids, sizes and key
// order.
TEST(CardImage, DefaultImageIsAFormattedToken) {
  vtoken::SImageOptions opt;
  opt.label = "Test Label";
  const CCardImage image = CCardImage::MakeDefault(opt);
  const vtoken::SFileNode* mf = image.MF();
  ASSERT_NE(mf, nullptr);
  EXPECT_EQ(mf->name,
            (Bytes{'1', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1'}));

  const vtoken::SFileNode* keyFile = mf->FindChild(0x0000);
  ASSERT_NE(keyFile, nullptr);
  EXPECT_EQ(keyFile->byType, 0x1E);
  EXPECT_EQ(keyFile->dwSize, 768u);
  // Asserted, not just expected, because the loop and the lines after it index keys 0 to 5.
  ASSERT_EQ(keyFile->keys.size(), 6u);
  // Pairs of key type and key id in the order the file holds them. The position matters to the
  // checks below, which reach the keys by index.
  const std::pair<uint8_t, uint8_t> order[] = {{0xF9, 0}, {0xF9, 1}, {0xF7, 1},
                                               {0xF8, 1}, {0x3F, 0}, {0xF6, 0}};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(keyFile->keys[i].byType, order[i].first);
    EXPECT_EQ(keyFile->keys[i].byId, order[i].second);
    EXPECT_EQ(keyFile->keys[i].key.size(), 16u);
  }
  // Index 2 is the F7 key; it is derived from a PIN through PinKey, not stored as the PIN's
  // characters.
  EXPECT_EQ(keyFile->keys[2].key, PinKey("97031642"));
  EXPECT_EQ(keyFile->keys[4].key, opt.devAuthKey);
  EXPECT_EQ(keyFile->keys[4].byAttribute, 0xF3);
  const auto& k112 = opt.seedKeys.k112;
  // The last key, F6, is the k112 seed key from the same options.
  EXPECT_EQ(keyFile->keys[5].key, Bytes(k112.begin(), k112.end()));

  const vtoken::SFileNode* appTable = mf->FindChild(0x000A);
  ASSERT_NE(appTable, nullptr);
  EXPECT_EQ(appTable->content, Bytes(768, 0));
  EXPECT_EQ(appTable->access, (std::array<uint8_t, 4>{0xF0, 0x33, 0x02, 0x00}));

  const vtoken::SFileNode* format = mf->FindChild(0x0001);
  ASSERT_NE(format, nullptr);
  // The record is read up to byte 255 below, so its size has to be certain first.
  ASSERT_EQ(format->content.size(), 256u);
  const Bytes& rec = format->content;
  EXPECT_EQ(rec[0], 1);
  EXPECT_EQ(rec[1], 0);
  EXPECT_EQ(rec[2], 0x04);
  EXPECT_EQ(rec[3], 2);
  // The ten characters of the label fill bytes 84 to 93; byte 94 is the zero after them.
  EXPECT_EQ(std::string(rec.begin() + 84, rec.begin() + 94), "Test Label");
  EXPECT_EQ(rec[94], 0);
  // (65536 - 1792) / 4 - 32 = 15904, little-endian.
  EXPECT_EQ(rec[148] | rec[149] << 8 | rec[150] << 16 | rec[151] << 24, 15904);
  // The bytes between the header fields and the label stay zero, as does everything after the
  // space figure that ends at byte 151.
  for (size_t i = 44; i < 84; ++i) EXPECT_EQ(rec[i], 0) << i;
  for (size_t i = 152; i < 256; ++i) EXPECT_EQ(rec[i], 0) << i;

  vtoken::SImageOptions blank;
  blank.bFormatted = false;
  // An unformatted image has no MF at all, and a null pointer stands for that.
  EXPECT_EQ(CCardImage::MakeDefault(blank).MF(), nullptr);
}

// Changes one item of each kind through card commands, saves, loads into a second card and asks
// that card for each item again.
TEST(CardImage, SaveAndLoadKeepEveryPersistentItem) {
  qvtest::TempDir dir;
  const std::string path = dir.Path() + "/token.img";
  vtoken::SImageOptions opt;
  opt.generation = EGeneration::V1;
  opt.serial = Bytes(16, 0x42);
  CCard card(opt);
  SCardDriver d{card};
  const auto seeds = card.GetImage().SeedKeys();
  ASSERT_EQ(d.CreateApp(EGeneration::V1, 0x4F02, "admin", 10, "user", 5,
                        Bytes(seeds.k64.begin(), seeds.k64.end()),
                        Bytes(seeds.k112.begin(), seeds.k112.end())),
            0x9000);
  // One wrong user PIN out of five tries leaves four, so the file has to carry a retry counter
  // that is not at its limit.
  ASSERT_EQ(d.Verify("bad", 0), 0x63C4);
  ASSERT_EQ(d.Change("admin", "admin2", 1), 0x9000);
  ASSERT_EQ(d.Select(0xEF02), 0x9000);
  // Two bytes at offset 5, so the zeros on either side can show that the position survives as
  // well.
  ASSERT_EQ(d.Send(Apdu(0x00, 0xD6, 0x00, 0x05, {0xDE, 0xAD})), 0x9000);
  ASSERT_EQ(d.Send(Apdu(0x80, 0x30, 0x00, 0x03, {0x06, 0x03, 'a', 'b', 'c'})), 0x9000);
  card.SetCosDate({0x20, 0x21, 0x06, 0x01});
  ASSERT_EQ(card.SaveImage(path), QVR_OK);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The saved file is readable and writable by its owner alone; it holds the card's keys.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Built with default options, so the V1 generation, the date and the label checked below can
  // only come from the file.
  CCard loaded;
  ASSERT_EQ(loaded.LoadImage(path), QVR_OK);
  EXPECT_EQ(loaded.GetImage().ToText(), card.GetImage().ToText());
  SCardDriver l{loaded};
  EXPECT_EQ(loaded.GetGeneration(), EGeneration::V1);
  EXPECT_EQ(l.Send({0x80, 0x32, 0x00, 0x05, 0x00}), 0x9000);
  EXPECT_EQ(l.Out(), (Bytes{0x20, 0x21, 0x06, 0x01}));
  EXPECT_EQ(l.Send({0x80, 0x32, 0x00, 0x03, 0x22}), 0x9000);
  EXPECT_EQ(l.Out(), (Bytes{0x06, 0x03, 'a', 'b', 'c'}));
  ASSERT_EQ(l.Select(0x4F02), 0x9000);
  // The first byte is the try limit and the tries left, one hex digit each: 54 is four left of
  // five, for the user PIN.
  EXPECT_EQ(l.PinInfo(0), (Bytes{0x54, 0x00}));
  // AA is ten of ten for the admin PIN. Its second byte is 80 after the change above, against 00
  // for the user PIN.
  EXPECT_EQ(l.PinInfo(1), (Bytes{0xAA, 0x80}));
  EXPECT_EQ(l.Verify("admin2", 1), 0x9000);
  ASSERT_EQ(l.Select(0xEF02), 0x9000);
  // Reads offsets 4 to 7: a zero, the two written bytes and another zero.
  ASSERT_EQ(l.Send({0x00, 0xB0, 0x00, 0x04, 0x04}), 0x9000);
  EXPECT_EQ(l.Out(), (Bytes{0x00, 0xDE, 0xAD, 0x00}));
  // Saving what was loaded gives the same file.
  const std::string again = dir.Path() + "/again.img";
  ASSERT_EQ(loaded.SaveImage(again), QVR_OK);
  // Saving must not depend on how the image came about, so text loaded and saved again is the same
  // byte for byte.
  EXPECT_EQ(ReadAll(again), ReadAll(path));
}

// A card without an MF needs a text form too, and loading it must give a null MF, not an empty
// one.
TEST(CardImage, ErasedCardRoundTrips) {
  vtoken::SImageOptions blank;
  blank.bFormatted = false;
  const CCardImage image = CCardImage::MakeDefault(blank);
  CCardImage back;
  ASSERT_EQ(back.FromText(image.ToText()), QVR_OK);
  EXPECT_EQ(back.MF(), nullptr);
  EXPECT_EQ(back.ToText(), image.ToText());
}

TEST(CardImage, MalformedImagesAreRefusedAndChangeNothing) {
  const std::string good = CCardImage::MakeDefault().ToText();
  // Alters the first place where the text occurs. If the default layout changes and the text is no
  // longer found, the expectation names it, so a case cannot quietly test an unaltered image.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? t : t.replace(at, from.size(), to);
  };
  // Each case spoils one thing: the header, a number with a wrong digit count, a trailing letter
  // or a value too large, a file whose size disagrees with its data, a repeated file id, a field
  // too many, or a df and end that do not pair up. The last case leaves data with an odd number of
  // hex digits.
  const std::string cases[] = {
      "",
      "qvtoken-image 2\n",
      replaced("qvtoken-image 1", "qvtoken-image"),
      replaced("cos-version 02050100", "cos-version 0205010"),
      replaced("total-space 65536", "total-space 65536x"),
      replaced("total-space 65536", "total-space 99999999999"),
      replaced("ef 0001 type=00 size=256", "ef 0001 type=00 size=255"),      // data of 256 bytes
      replaced("  ef 000A type=00 size=768", "  ef 0000 type=00 size=768"),  // duplicate fid
      replaced("  ef 000A type=00 size=768", "  ef 000A type=00 size=70000"),
      replaced("  ef 000A type=00 size=768", "  ef 000A type=00 size=768 bogus=1"),
      replaced("df 3F00", "df 3F01"),
      replaced("    key F9 00", "    key F9 00 00"),
      replaced("    key F9 00 F0 16 FF 12 0", "    key F9 00 F0 16 FF 12 2"),
      good.substr(0, good.rfind("end")),  // the MF left open
      good + "end\n",
      good + "df 3F00 size=0 access=00000000 name=-\nend\n",
      replaced("ef 0001 type=00 size=256 access=F0330300 k=FFFF data=01",
               "ef 0001 type=00 size=256 access=F0330300 k=FFFF data=0"),
  };
  // One image is used for all the cases, so a refused text that left any part of itself behind
  // would show up in the comparison.
  CCardImage image = CCardImage::MakeDefault();
  for (const auto& text : cases) {
    EXPECT_EQ(image.FromText(text), QVR_DATA_ERROR) << text.substr(0, 200);
    EXPECT_EQ(image.ToText(), good);
  }

  qvtest::TempDir dir;
  CCard card;
  // A file that is not there and a file that cannot be parsed give different codes.
  EXPECT_EQ(card.LoadImage(dir.Path() + "/missing.img"), QVR_FILE_NOT_FOUND);
  // The first line is valid and the second is not, so loading fails after parsing has begun; the
  // card must still hold its default image.
  WriteAll(dir.Path() + "/bad.img", "qvtoken-image 1\nsn-block zz\n");
  EXPECT_EQ(card.LoadImage(dir.Path() + "/bad.img"), QVR_DATA_ERROR);
  EXPECT_EQ(card.GetImage().ToText(), good);
}

}  // namespace
