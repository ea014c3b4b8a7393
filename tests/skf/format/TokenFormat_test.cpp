// Formatting a token on an in-process virtual token: the commands it sends,
// byte for byte, the card image it leaves, the checks that run before the
// first command, and the shared caches of the token after runs that erased it.

#include "skf/format/TokenFormat.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "cache/Cache.h"
#include "device/DeviceTestKit.h"
#include "device/FileInAppShareMemory.h"
#include "device/LargeFileInAppShareMemory.h"
#include "device/PinCache.h"
#include "platform/Settings.h"
#include "platform/SharedMemory.h"
#include "skf/FormatTestKit.h"
#include "support/CachePtr.h"
#include "support/CardOracle.h"
#include "support/LogCapture.h"
#include "support/TempSettings.h"
#include "vtoken/core/CardImage.h"

namespace {

using devtest::Answer;
using formattest::TemplateFor;
using devtest::Bytes;
using devtest::CDevVirtualPtr;
using qvtest::Apdu;
using qvtest::Cat;
using qvtest::HexBytes;
using qvtest::HexText;
using vtoken::CCardImage;
using vtoken::EGeneration;
using vtoken::SImageOptions;

constexpr const char* kSmallFiles = kFileInAppShareMemoryName;

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Key(const std::array<uint8_t, 16>& k) { return Bytes(k.begin(), k.end()); }
// Takes replies of different lengths: 27 E0 gives 10208, an empty reply gives 0, and beyond four
// bytes the leading ones are shifted out.
uint32_t BigEndian(const Bytes& b) {
  uint32_t v = 0;
  for (const uint8_t x : b) v = v << 8 | x;
  return v;
}

// The record the card must hold: the template's format fields and label,
// zeros elsewhere, the DF size at 148.
Bytes ExpectedRecord(const FormatInfo& t, uint32_t ulDFSize) {
  // Bytes 44 to 83 and those from 152 on stay zero, so the template's MF key must not show up in
  // the record. The size is passed separately because the template's own field holds the number of
  // applications before a run.
  Bytes image(256, 0);
  memcpy(image.data(), &t, 44);
  memcpy(image.data() + 84, t.Label, 64);
  for (int i = 0; i < 4; ++i) image[148 + i] = static_cast<uint8_t>(ulDFSize >> (8 * i));
  return image;
}

// The records of a serial number in every shared memory formatting clears.
struct SCacheRecords {
  bool bDevice, bFormat, bPin, bSessionKey, bFiles, bLargeFiles;
  bool operator==(const SCacheRecords&) const = default;
};

std::ostream& operator<<(std::ostream& os, const SCacheRecords& r) {
  return os << "device " << r.bDevice << " format " << r.bFormat << " pin " << r.bPin << " session-key "
            << r.bSessionKey << " files " << r.bFiles << " large files " << r.bLargeFiles;
}

constexpr SCacheRecords kAllRecords{true, true, true, true, true, true};
constexpr SCacheRecords kNoRecords{false, false, false, false, false, false};

// The failure is only recorded, as a fatal assertion cannot be used in a function that returns a
// value. The returned pointer owns the cache handle and gives it up when it goes out of scope.
qvtest::CachePtr OpenCache(const char* szName, uint32_t dwType) {
  ICache* p = nullptr;
  EXPECT_EQ(GetICache(&p, szName, dwType), QVR_OK) << szName;
  return qvtest::CachePtr(p);
}

struct SCacheName {
  const char* szName;
  uint32_t dwType;
  // Ties each cache to its flag, so SeedCaches and Records can loop over one table; a cache added
  // there needs a flag in SCacheRecords as well.
  bool SCacheRecords::*pbRecord;
};
constexpr SCacheName kCaches[] = {
    {kCacheDevShareMemoryName, QV_CACHE_TYPE_DEV, &SCacheRecords::bDevice},
    {kCacheFormatInfoShareMemoryName, QV_CACHE_TYPE_FORMAT_INFO, &SCacheRecords::bFormat},
    {kCachePinShareMemoryName, QV_CACHE_TYPE_PIN, &SCacheRecords::bPin},
    {kCacheSessionKeyShareMemoryName, QV_CACHE_TYPE_SESSION_KEY, &SCacheRecords::bSessionKey},
};

// The entry of a file-in-app memory, as any process may write it: both
// memories begin their entries with used, serial-number length and number.
template <class TMemory>
class CFileMemory {
 public:
  explicit CFileMemory(const char* szName) {
    EXPECT_EQ(m_memory.Open(szName, sizeof(TMemory), false), plat::ObjResult::kOk) << szName;
  }
  // Overwrites slot 3 whatever it held. The serial number must fit in abSN, as its length is not
  // checked. The two file identifiers only fill the entry; Has does not look at them.
  void Put(const std::string& sn) {
    auto& e = Memory().entries[3];
    memset(&e, 0, sizeof e);
    e.dwUsed = 1;
    e.dwSNLen = static_cast<uint32_t>(sn.size());
    memcpy(e.abSN, sn.data(), sn.size());
    e.wAppID = 0x4F02;
    e.wFileID = 0xEF02;
  }
  // Searches every slot and compares the length first, so a serial number that is merely the
  // beginning of another does not match.
  bool Has(const std::string& sn) {
    for (const auto& e : Memory().entries) {
      if (e.dwUsed != 0 && e.dwSNLen == sn.size() && memcmp(e.abSN, sn.data(), sn.size()) == 0) return true;
    }
    return false;
  }

 private:
  TMemory& Memory() { return *static_cast<TMemory*>(m_memory.Data()); }
  plat::CSharedMemory m_memory;
};

// Tests open a token, seed the shared memories where caches matter, run FormatKey, and then read
// back the trace, the card record and the cache records. The serial number read in OpenToken is
// the key for all the cache lookups.
class TokenFormatTest : public devtest::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    formattest::AddFormatMemories(m_cleanup);
    // Held for the test: a memory nobody holds starts empty again.
    for (const SCacheName& c : kCaches) m_caches.push_back(OpenCache(c.szName, c.dwType));
  }
  void TearDown() override {
    // The device goes before the cache handles, the reverse of the order in which they were
    // opened.
    m_dev.reset();
    m_caches.clear();
    ReleaseFileInAppShareMemory();
    ReleaseLargeFileInAppShareMemory();
  }

  // A card with the shipped image for the options (or a blank one), a device
  // opened on it, an empty trace.
  void OpenToken(const SImageOptions& options) {
    m_options = options;
    m_card.SetImage(CCardImage::MakeDefault(options));
    m_dev = Open();
    ASSERT_TRUE(m_dev);
    char szSN[QV_SN_TEXT_SIZE] = {};
    ASSERT_EQ(m_dev->GetSN(szSN), QVR_OK);
    m_sn = szSN;
    // Cleared last, so that the commands of opening the device and reading the serial number do
    // not count as commands of the format.
    m_card.ClearTrace();
  }
  void OpenToken(EGeneration generation, bool bFormatted) {
    SImageOptions options = vtoken::LibraryImageOptions(generation);
    options.bFormatted = bFormatted;
    OpenToken(options);
  }

  // Needs m_sn, so OpenToken must have run. Afterwards Records equals kAllRecords, which makes a
  // later missing record proof that the run removed it.
  void SeedCaches() {
    const uint32_t ulLen = static_cast<uint32_t>(m_sn.size());
    const uint8_t abItem[512] = {1};
    for (const SCacheName& c : kCaches) {
      const uint32_t ulItem = c.dwType == QV_CACHE_TYPE_DEV ? QV_CACHE_INFO_CURRENT_DF
                              : c.dwType == QV_CACHE_TYPE_PIN ? QV_CACHE_PIN_LOGIN
                                                              : 0;
      ASSERT_EQ(OpenCache(c.szName, c.dwType)->SetInfo(m_sn.data(), ulLen, abItem, ulItem), QVR_OK) << c.szName;
    }
    // The library's own handles have to be open before Put: the CFileMemory temporaries close at
    // the end of their statement, and a memory that nobody holds would lose the entry again.
    ASSERT_NE(GetFileInAppShareMemory(), nullptr);
    ASSERT_NE(GetLargeFileInAppShareMemory(), nullptr);
    CFileMemory<SFileInAppMemory>(kSmallFiles).Put(m_sn);
    CFileMemory<SLargeFileInAppMemory>(kLargeFileInAppShareMemoryName).Put(m_sn);
  }
  // Opens each memory anew and looks for m_sn. For the caches a nonzero FindOffset means the
  // record is there; the offset itself is not used.
  SCacheRecords Records() {
    SCacheRecords r{};
    for (const SCacheName& c : kCaches) {
      uint32_t ulOffset = 0;
      r.*c.pbRecord = OpenCache(c.szName, c.dwType)->FindOffset(m_sn.data(), static_cast<uint32_t>(m_sn.size()),
                                                                 &ulOffset) != 0;
    }
    r.bFiles = CFileMemory<SFileInAppMemory>(kSmallFiles).Has(m_sn);
    r.bLargeFiles = CFileMemory<SLargeFileInAppMemory>(kLargeFileInAppShareMemoryName).Has(m_sn);
    return r;
  }

  // The format record file of the card, or nothing.
  Bytes CardRecord() const {
    // A copy of the card's image, so the bytes are copied out before the node found in it goes
    // away with the function.
    const CCardImage image = m_card.GetImage();
    const uint16_t path[] = {0x3F00, 0x0001};
    const vtoken::SFileNode* pFile = image.Find(path);
    return pFile != nullptr ? pFile->content : Bytes();
  }

  std::vector<qvtest::CachePtr> m_caches;
  SImageOptions m_options;
  CDevVirtualPtr m_dev;
  std::string m_sn;
};

// ---------------------------------------------------------------------------
// The command trace

struct STraceCase {
  const char* szName;
  EGeneration generation;
  bool bFormatted;
  bool bRefuseFirstErase;  // the card answers the first erase 6982
};

// GoogleTest picks this up to show the case by name in its messages instead of dumping the bytes
// of the struct.
void PrintTo(const STraceCase& c, std::ostream* os) { *os << c.szName; }

class TokenFormatTraceTest : public TokenFormatTest, public ::testing::WithParamInterface<STraceCase> {};

// "mode: command" lines, for a readable difference.
std::string Line(uint32_t dwTimeMode, const Bytes& command) {
  return std::to_string(dwTimeMode) + ": " + HexText(command.data(), command.size());
}

// The plain writes of a file's bytes, 240 at a time.
void AddPlainWrites(const Bytes& data, std::vector<std::string>* pLines) {
  // The offset goes into P1 and P2, high byte first. 768 bytes make writes of 240, 240, 240 and 48
  // at offsets 0, 240, 480 and 720; 256 bytes make one of 240 and one of 16.
  for (size_t off = 0; off < data.size(); off += 240) {
    const size_t n = std::min<size_t>(240, data.size() - off);
    pLines->push_back(Line(1, Cat({HexBytes("00 D6"), qvtest::Be16(static_cast<uint16_t>(off)),
                                   Bytes{static_cast<uint8_t>(n)}, Bytes(data.begin() + off, data.begin() + off + n)})));
  }
}

TEST_P(TokenFormatTraceTest, SendsTheFormatCommandsByteForByte) {
  const STraceCase& c = GetParam();
  OpenToken(c.generation, c.bFormatted);
  if (c.bRefuseFirstErase) m_card.AddInjection(Answer("80 0E 00 00 00", 0x6982));
  FormatInfo tmpl = TemplateFor(m_options);
  // FormatKey writes the DF size into the caller's template, so the expected record and the final
  // comparison need this earlier copy.
  const FormatInfo before = tmpl;
  ASSERT_EQ(FormatKey(m_dev.get(), &tmpl), QVR_OK);

  const std::vector<vtoken::STraceEntry> trace = m_card.GetTrace();
  std::vector<Bytes> challenges;
  uint32_t ulFree = 0;
  // The challenges and the free space are decided by the card, so they are taken from its replies
  // and the expected commands are computed from them. The free-space query is matched by prefix
  // because its parameters differ between V1 and V2.
  for (const auto& e : trace) {
    if (e.command == HexBytes("00 84 00 00 08")) challenges.push_back(devtest::ReplyData(e));
    if (devtest::StartsWith(e.command, "80 26")) ulFree = BigEndian(devtest::ReplyData(e));
  }
  const bool bSecondAuth = c.bRefuseFirstErase;
  // Fatal, because challenges[0] and, after a refused erase, challenges[1] are indexed below.
  ASSERT_EQ(challenges.size(), bSecondAuth ? 2u : 1u);
  // With four applications, more than 128 bytes leave at least 32 for each, so the unsigned
  // subtraction in ulDFSize cannot wrap.
  ASSERT_GT(ulFree, 4u * 32);

  const vtoken::SSeedKeys keys = vtoken::LibrarySeedKeys();
  const Bytes k96 = Key(keys.k96);
  const bool bV1 = c.generation == EGeneration::V1;
  const Bytes createEnd = bV1 ? HexBytes("FF 00") : HexBytes("00 00");
  const Bytes reset = HexBytes("00 00 00 00 00");
  const Bytes selectMF = HexBytes("00 A4 00 00 02 3F 00");
  const Bytes readSN = HexBytes("80 32 00 00 31");
  const Bytes erase = HexBytes("80 0E 00 00 00");
  const uint32_t ulDFSize = ulFree / m_options.dwAppShare - 32;

  std::vector<std::string> expected;
  // Time mode 1 is the default; only the commands that create files below the MF are expected with
  // mode 2.
  auto add = [&](const Bytes& cmd, uint32_t dwMode = 1) { expected.push_back(Line(dwMode, cmd)); };
  add(reset);
  add(HexBytes("00 84 00 00 08"));
  // The first authentication sends the encrypted challenge with eight zero bytes where the later
  // one carries a MAC, 16 data bytes in all.
  add(Apdu(0x00, 0x82, 0x00, 0x01, Cat({qvtest::Des3(k96, challenges[0]), Bytes(8, 0)})));
  add(erase);
  add(readSN);
  add(Apdu(0x80, 0x30, 0x00, 0x03, Cat({Bytes{0x06, static_cast<uint8_t>(m_options.label.size())},
                                         ToBytes(m_options.label)})));
  add(reset);
  add(selectMF);
  // Only a refused first erase leads to a second attempt, now with a fresh challenge; using
  // challenges[0] again would not match the card's state.
  if (bSecondAuth) {
    add(readSN);  // the device layer's login memory after a DF selection
    add(HexBytes("00 84 00 00 08"));
    const Bytes e = qvtest::Des3(k96, challenges[1]);
    // The MAC covers a header whose length byte is 08, for the ciphertext alone, although the
    // command that is sent carries the MAC behind it.
    const Bytes mac = qvtest::Mac4(k96, challenges[1], Cat({HexBytes("00 82 00 01 08"), e}));
    add(Apdu(0x00, 0x82, 0x00, 0x01, Cat({e, mac})));
    add(erase);
  }
  add(HexBytes("80 2A 00 00 08 FF FF FF FF FF FF FF FF"));
  // The two generations lay out the MF's data differently: V1 has nine bytes, the 14-character
  // name and a closing zero, 24 or hex 18; V2 has eight bytes and the name, 22 or hex 16.
  add(bV1 ? Cat({HexBytes("80 E0 00 00 18 3F 00 00 00 F1 F1 01 00 00"), ToBytes(std::string("1PAY.SYS.DDF01")),
                 Bytes{0x00}})
          : Cat({HexBytes("80 E0 00 00 16 3F 00 F1 F1 01 00 00 00"), ToBytes(std::string("1PAY.SYS.DDF01"))}));
  add(selectMF);
  add(readSN);
  add(Cat({HexBytes("80 E0 02 00 0B 1E 00 00 03 00 F0 F0 00 00"), createEnd}), 2);
  // Each head ends with five bytes describing the record, followed by a 16-byte key, which makes
  // the 21 bytes announced by the length byte 15.
  auto writeKey = [&](const char* szHead, const Bytes& key) {
    add(Cat({HexBytes(szHead), key}));
  };
  writeKey("80 D4 01 00 15 F9 F0 16 FF 12", Key(keys.k64));
  writeKey("80 D4 01 01 15 F9 F0 32 AA 13", k96);
  // The admin PIN record comes first, then the user PIN record.
  // PinRecordsHoldTheDefaultPinSettings looks up the same two by F7 and F8 with 01.
  writeKey("80 D4 01 01 15 F7 F0 22 00 10", qvtest::PinKey("97031642"));
  writeKey("80 D4 01 01 15 F8 F0 22 00 10", qvtest::PinKey("40627195"));
  writeKey("80 D4 01 00 15 3F F0 32 FF F3", m_options.devAuthKey);
  writeKey("80 D4 01 00 15 F6 F0 32 00 10", Key(keys.k112));
  // File 000A is created with size 0300, which is 768 bytes, and the zero writes below fill
  // exactly that. File 0001 gets 0100, the 256 bytes of the format record.
  add(Cat({HexBytes("80 E0 02 00 0B 00 00 0A 03 00 F0 33 02 00"), createEnd}), 2);
  add(HexBytes("00 A4 00 00 02 00 0A"));
  add(HexBytes("00 A4 00 00 02 00 0A"));
  add(HexBytes("80 34 01 00 0A"));
  AddPlainWrites(Bytes(768, 0), &expected);
  add(Cat({HexBytes("80 E0 02 00 0B 00 00 01 01 00 F0 33 03 00"), createEnd}), 2);
  add(HexBytes("00 A4 00 00 02 00 01"));
  // This query must follow the creation of both files, as the DF size is worked out from the space
  // they leave. V1 is asked for two bytes.
  add(bV1 ? HexBytes("80 26 00 00 02") : HexBytes("80 26 01 00 00"));
  add(HexBytes("00 A4 00 00 02 00 01"));
  add(HexBytes("80 34 01 00 0A"));
  AddPlainWrites(ExpectedRecord(before, ulDFSize), &expected);

  std::vector<std::string> actual;
  // The time mode is part of each line, so a right command sent with the wrong mode fails the
  // comparison as well.
  for (const auto& e : trace) actual.push_back(Line(e.dwTimeMode, e.command));
  EXPECT_EQ(actual, expected);

  // The caller's template gets the DF size and nothing else.
  FormatInfo wanted = before;
  wanted.AppDFSize = ulDFSize;
  EXPECT_EQ(memcmp(&tmpl, &wanted, sizeof tmpl), 0);
  EXPECT_EQ(CardRecord(), ExpectedRecord(before, ulDFSize));
  // The image is the one the virtual token ships as formatted: MF, key
  // records, files, their access bytes and sizes.
  SImageOptions shipped = m_options;
  // Blank cases opened their token with this flag off, so it is set here to get the image a
  // finished format has to equal.
  shipped.bFormatted = true;
  EXPECT_EQ(m_card.GetImage().ToText(), CCardImage::MakeDefault(shipped).ToText());
}

INSTANTIATE_TEST_SUITE_P(Tokens, TokenFormatTraceTest,
                         ::testing::Values(STraceCase{"BlankV1", EGeneration::V1, false, false},
                                           STraceCase{"BlankV2", EGeneration::V2, false, false},
                                           STraceCase{"FormattedV2", EGeneration::V2, true, false},
                                           STraceCase{"FirstEraseRefusedV1", EGeneration::V1, true, true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.szName); });

// ---------------------------------------------------------------------------
// The application DF size

TEST_F(TokenFormatTest, DFSizeIsTheFreeSpaceSharedAmongTheApplicationsLess32) {
  struct {
    uint32_t ulApps;
    uint32_t ulFree;
    // The division rounds down before 32 is taken off: 1000 / 3 is 333, which gives 301. For 256
    // bytes and 8 applications exactly 32 - 32 = 0 remains, and that is still accepted.
    uint32_t ulDFSize;
  } const cases[] = {{4, 40960, 10208}, {1, 40960, 40928}, {8, 256, 0}, {3, 1000, 301}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ulApps) + " applications in " + std::to_string(c.ulFree) + " bytes");
    OpenToken(EGeneration::V1, true);
    m_card.AddInjection(Answer("80 26 00 00 02", 0x9000, {static_cast<uint8_t>(c.ulFree >> 8),
                                                          static_cast<uint8_t>(c.ulFree)}));
    FormatInfo tmpl = TemplateFor(m_options);
    // The field has two meanings: the number of applications going in, the size of one application
    // DF coming out.
    tmpl.AppDFSize = c.ulApps;
    ASSERT_EQ(FormatKey(m_dev.get(), &tmpl), QVR_OK);
    EXPECT_EQ(tmpl.AppDFSize, c.ulDFSize);
    const Bytes record = CardRecord();
    ASSERT_EQ(record.size(), 256u);
    // The record stores the size low byte first, so its four bytes are turned round for BigEndian.
    EXPECT_EQ(BigEndian({record[151], record[150], record[149], record[148]}), c.ulDFSize);
  }
}

// ---------------------------------------------------------------------------
// What is refused before anything reaches the card

TEST_F(TokenFormatTest, ABadTemplateOrSettingIsRefusedBeforeAnyCommand) {
  struct SCase {
    const char* szWhat;
    void (*pfnSpoil)(FormatInfo&);
    std::vector<std::pair<std::string, std::string>> settings;
  };
  // Every row starts from a template that other tests format with success, so the refusal comes
  // from the row's own change. The PIN rows leave the template alone and spoil only a setting.
  const SCase cases[] = {
      {"legacy model with its companion", [](FormatInfo& t) { t.CommonAppModel = 1, t.CommonAppCompanion = 1; }, {}},
      {"empty label", [](FormatInfo& t) { memset(t.Label, 0, sizeof t.Label); }, {}},
      {"33-character label", [](FormatInfo& t) { memset(t.Label, 'L', 33); }, {}},
      {"label without a terminator", [](FormatInfo& t) { memset(t.Label, 'L', sizeof t.Label); }, {}},
      {"no application DFs", [](FormatInfo& t) { t.AppDFSize = 0; }, {}},
      {"15-byte MF key", [](FormatInfo& t) { t.MFKeyLen = 15; }, {}},
      {"32-byte MF key", [](FormatInfo& t) { t.MFKeyLen = 32; }, {}},
      {"3-character user PIN setting", [](FormatInfo&) {}, {{"DefaultUserPIN", "123"}}},
      {"admin PIN setting with a tab", [](FormatInfo&) {}, {{"DefaultAdminPIN", "1234\t5678"}}},
      {"empty admin PIN setting", [](FormatInfo&) {}, {{"DefaultAdminPIN", ""}}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szWhat);
    qvtest::TempSettings settings(c.settings);
    // Settings are read again after the temporary ones are in place and before FormatKey runs;
    // otherwise a PIN row would be judged by the values of the row before.
    plat::ReloadSettings();
    OpenToken(EGeneration::V2, true);
    SeedCaches();
    const std::string imageBefore = m_card.GetImage().ToText();
    FormatInfo tmpl = TemplateFor(m_options);
    c.pfnSpoil(tmpl);
    const FormatInfo before = tmpl;
    // The refusal has to leave five things behind: the error code, an empty trace, an untouched
    // template, an unchanged card and all the cache records.
    EXPECT_EQ(FormatKey(m_dev.get(), &tmpl), QVR_INVALID_PARAM);
    EXPECT_TRUE(m_card.GetTrace().empty());
    EXPECT_EQ(memcmp(&tmpl, &before, sizeof tmpl), 0);
    EXPECT_EQ(m_card.GetImage().ToText(), imageBefore);
    EXPECT_EQ(Records(), kAllRecords);
  }
  // Runs once the last row's temporary settings have gone out of scope, so that later tests do not
  // see its PIN value.
  plat::ReloadSettings();
}

TEST_F(TokenFormatTest, PinRecordsHoldTheDefaultPinSettings) {
  // A space is allowed where the tab in the previous test is refused, and the user PIN has 16
  // characters, as many as the key record has bytes.
  qvtest::TempSettings settings({{"DefaultAdminPIN", "Admin 2024"}, {"DefaultUserPIN", "user-pin-16chars"}});
  plat::ReloadSettings();
  OpenToken(EGeneration::V1, false);
  FormatInfo tmpl = TemplateFor(m_options);
  ASSERT_EQ(FormatKey(m_dev.get(), &tmpl), QVR_OK);
  const CCardImage image = m_card.GetImage();
  const uint16_t path[] = {0x3F00, 0x0000};
  vtoken::SFileNode* pKeys = image.Find(path);
  ASSERT_NE(pKeys, nullptr);
  const vtoken::SKeyRecord* pAdmin = pKeys->FindKey(0xF7, 0x01);
  const vtoken::SKeyRecord* pUser = pKeys->FindKey(0xF8, 0x01);
  ASSERT_TRUE(pAdmin != nullptr && pUser != nullptr);
  EXPECT_EQ(pAdmin->key, qvtest::PinKey("Admin 2024"));
  EXPECT_EQ(pUser->key, qvtest::PinKey("user-pin-16chars"));
  // The image the virtual token ships follows the same settings.
  SImageOptions shipped = m_options;
  shipped.bFormatted = true;
  EXPECT_EQ(image.ToText(), CCardImage::MakeDefault(shipped).ToText());
  plat::ReloadSettings();
}

// ---------------------------------------------------------------------------
// Stops, and the shared caches

TEST_F(TokenFormatTest, EveryRunThatErasedTheTokenClearsItsCachesAndAFailedResetLeavesThem) {
  struct SCase {
    const char* szWhat;
    std::vector<vtoken::SInjection> injections;
    QVRESULT rv;
    SCacheRecords after;
    bool bFormattedAfter;  // the card holds a format record
  };
  // The rows follow the order of the commands. Only the first reset comes before the erase, so
  // only its failure keeps caches and record. For the DF row, hex 7F is 127 bytes, and a quarter
  // of that is 31. The refused record write is matched with its first data byte 01, since the zero
  // fill of file 000A begins with the same header. In the last row, length 10 matches the first
  // authentication only, so the second attempt gets through.
  const SCase cases[] = {
      {"the first reset fails", {Answer("00 00 00 00 00", 0x6F00)}, QvCardStatus(0x6F00), kAllRecords, true},
      {"the label is refused", {Answer("80 30 00 03", 0x6A80)}, QvCardStatus(0x6A80), kNoRecords, false},
      {"the second reset fails", {Answer("00 00 00 00 00", 0x6F00, {}, 2)}, QvCardStatus(0x6F00), kNoRecords, false},
      {"the key file is refused", {Answer("80 E0 02 00 0B 1E", 0x6A84)}, QvCardStatus(0x6A84), kNoRecords, false},
      {"a key record is refused", {Answer("80 D4 01 00 15 3F", 0x6A84)}, QvCardStatus(0x6A84), kNoRecords, false},
      {"less than 32 bytes per DF", {Answer("80 26 01 00 00", 0x9000, {0x00, 0x00, 0x7F})}, QVR_NO_ROOM, kNoRecords,
       false},
      {"the record's write is refused", {Answer("00 D6 00 00 F0 01", 0x6581)}, QvCardStatus(0x6581), kNoRecords,
       false},
      {"the first authentication and erase are refused",
       {Answer("00 82 00 01 10", 0x6300), Answer("80 0E", 0x6982)},
       QVR_OK,
       kNoRecords,
       true},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.szWhat);
    OpenToken(EGeneration::V2, true);
    SeedCaches();
    for (const auto& injection : c.injections) m_card.AddInjection(injection);
    FormatInfo tmpl = TemplateFor(m_options);
    EXPECT_EQ(FormatKey(m_dev.get(), &tmpl), c.rv);
    EXPECT_EQ(Records(), c.after);
    const Bytes record = CardRecord();
    // Covers both ways of having no record: the file is gone after the erase, or it was created
    // but its first write was refused.
    EXPECT_EQ(!record.empty() && record[0] == 1, c.bFormattedAfter);
    if (c.rv == QVR_NO_ROOM) {
      EXPECT_EQ(tmpl.AppDFSize, m_options.dwAppShare) << "the template is left as it was";
    }
  }
}

TEST_F(TokenFormatTest, ATokenWithoutASerialNumberIsFormattedAndOtherTokensCachesStay) {
  OpenToken(EGeneration::V1, true);
  SeedCaches();
  // Injected after OpenToken and SeedCaches, which need the serial number. From here on its reads
  // are refused, so the run has no key for clearing caches, and the seeded records stand for those
  // of other tokens.
  m_card.AddInjection(Answer("80 32 00 00", 0x6F00, {}, 1, 100));
  FormatInfo tmpl = TemplateFor(m_options);
  EXPECT_EQ(FormatKey(m_dev.get(), &tmpl), QVR_OK);
  EXPECT_EQ(Records(), kAllRecords);
  EXPECT_EQ(CardRecord()[0], 1);
}

TEST_F(TokenFormatTest, ANeverFormattedTokenRefusesTheFirstAuthenticationWhichIsOnlyLogged) {
  // Capturing starts before the token is opened, so the search for keys at the end covers those
  // messages too.
  qvtest::LogCapture log;
  OpenToken(EGeneration::V2, false);
  FormatInfo tmpl = TemplateFor(m_options);
  // A blank card answers the first authentication with 6A82, the low half of the logged code, and
  // refuses the erase as well. Both are tolerated, and the run still ends with success.
  EXPECT_EQ(FormatKey(m_dev.get(), &tmpl), QVR_OK);
  EXPECT_TRUE(log.Contains("ExAuth to clear failed! qvrv = 0xc0006a82")) << log.Text();
  EXPECT_TRUE(log.Contains("First Erase MF failed!")) << log.Text();
  // Nothing of the template's key or the derived keys reaches the log.
  std::string text = log.Text();
  for (char& ch : text) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  for (const Bytes& secret : {Bytes(tmpl.MFKey, tmpl.MFKey + 16), Key(vtoken::LibrarySeedKeys().k96)}) {
    EXPECT_EQ(text.find(HexText(secret.data(), secret.size())), std::string::npos);
  }
}

}  // namespace
