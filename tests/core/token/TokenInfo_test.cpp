// The token-information record, byte for byte, for the serial numbers and
// labels a token may have, and the record left untouched on every failure.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "TokenTestFixture.h"
#include "support/HexBytes.h"

namespace {

using namespace tokentest;

// Checks the token information by building the expected 144 bytes by hand and comparing both
// records as hex text, so a mismatch shows the bytes. Capacities and versions come from the card's
// own device information, while each test supplies label, serial field, flags and session counts.
// The time follows those 144 bytes and is checked apart, because it changes from run to run.
// Numbers are stored low byte first: 1037 is 0x40D and becomes 0D 04 00 00.
void PutLE32(Bytes& b, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The text must not be longer than n, because the copy does not check the field's end. "ABCDE" in
// a field of 32 is followed by 27 blanks and no terminator.
Bytes Blanked(const std::string& text, size_t n) {
  Bytes field(n, ' ');
  std::copy(text.begin(), text.end(), field.begin());
  return field;
}

// The record with the time left out, from the card's own device
// information.
Bytes Expected(IDevice& device, const std::string& label, const Bytes& serialField, uint32_t flags,
               std::pair<uint32_t, uint32_t> counts) {
  CARDDEVINFO info{};
  EXPECT_EQ(device.GetDevInfo(&info), QVR_OK);
  Bytes rec;
  // The four fields take 32 + 32 + 16 + 16 = 96 bytes and so end where the flags begin; the serial
  // field has to be exactly 16 bytes.
  for (const Bytes& field : {Blanked(label, 32), Blanked("Quorvant", 32), Blanked("QVKEY", 16), serialField})
    rec.insert(rec.end(), field.begin(), field.end());
  // The record gets its full size first, since PutLE32 writes by index and does not grow it.
  rec.resize(144, 0);
  PutLE32(rec, 96, flags);
  PutLE32(rec, 100, 0);
  // The first count is all open sessions and the second, at 112, the read-write ones; the zeros at
  // 100 and 108 stand before each of them.
  PutLE32(rec, 104, counts.first);
  PutLE32(rec, 108, 0);
  PutLE32(rec, 112, counts.second);
  // These are the longest and shortest PIN, the same 16 and 4 that the PIN length checks use.
  PutLE32(rec, 116, 16);
  PutLE32(rec, 120, 4);
  PutLE32(rec, 124, info.TotalSpace);
  PutLE32(rec, 128, info.FreeSpace);
  // The same total and free space appear twice in the record.
  PutLE32(rec, 132, info.TotalSpace);
  PutLE32(rec, 136, info.FreeSpace);
  rec[140] = info.HWVersion.major;
  rec[141] = info.HWVersion.minor;
  rec[142] = info.FirmwareVersion.major;
  rec[143] = info.FirmwareVersion.minor;
  return rec;
}

// utcTime: "YYYYMMDDhhmmss00" of now, no terminator.
void ExpectNow(const QV_TOKEN_INFO& info) {
  const std::string text(reinterpret_cast<const char*>(info.utcTime), 16);
  for (char c : text) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << text;
  EXPECT_EQ(text.substr(14), "00");
  // Zeroed first because strptime fills in only the fields its format names; timegm then reads
  // them as UTC.
  struct tm tm {};
  ASSERT_NE(strptime(text.substr(0, 14).c_str(), "%Y%m%d%H%M%S", &tm), nullptr) << text;
  // The five seconds allow for the time that passes between the token's clock reading and this
  // one.
  EXPECT_LE(std::abs(static_cast<long>(timegm(&tm) - time(nullptr))), 5L) << text;
}

Bytes Raw(const QV_TOKEN_INFO& info) {
  const auto* p = reinterpret_cast<const uint8_t*>(&info);
  return Bytes(p, p + 144);
}

TEST_F(TokenTest, TheRecordOfASixteenDigitSerialNumberAndTheSessionCounts) {
  Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
  Open(CKF_SERIAL_SESSION);
  QV_TOKEN_INFO info;
  // A byte that GetTokenInfo failed to set would stay A5 and show up in the comparison.
  std::memset(&info, 0xA5, sizeof(info));
  ASSERT_EQ(m_pToken->GetTokenInfo(&info), QVR_OK);
  // Sixteen digits fill the serial field as text. Other lengths are packed as hex: 32 digits
  // become 16 bytes, 8 digits become 4 bytes and twelve zeros.
  ASSERT_EQ(m_sn.size(), 16u);
  EXPECT_EQ(qvtest::HexText(Raw(info).data(), 144),
            qvtest::HexText(Expected(*m_pToken->GetDevice(), "QVK5730 Virtual Token", Bytes(m_sn.begin(), m_sn.end()),
                                     1037, {2, 1})
                                .data(),
                            144));
  ExpectNow(info);
  m_pToken->CloseAllSessions();
}

class TokenOfCardTest : public CoreTokenTest {
 protected:
  // A token over a card of these options, with the serial number given
  // (or the card's), formatted and initialised as the flags say.
  IToken* MakeToken(const vtoken::SImageOptions& options, const std::string& sn, uint32_t bTokenInit) {
    // The previous card is destroyed here, so a token made by an earlier call has to be released
    // first, as the loop below does.
    m_pCard = std::make_unique<CCard>(options);
    const std::string name = "vtoken-info-" + sn;
    m_cleanup.AddName(MutexName(name));
    vtoken::CDevVirtualPtr dev;
    EXPECT_EQ(vtoken::CDevVirtual::OpenNew(*m_pCard, name.c_str(), 0, dev), QVR_OK);
    // The device record every token has once the lookup opened it.
    EXPECT_EQ(GetICache(&g_pDeviceInfoCache, kCacheDevShareMemoryName, QV_CACHE_TYPE_DEV), QVR_OK);
    const uint32_t dwValid = 1;
    EXPECT_EQ(g_pDeviceInfoCache.load()->SetInfo(sn.c_str(), static_cast<uint32_t>(sn.size()), &dwValid,
                                                 QV_CACHE_INFO_VALID),
              QVR_OK);
    IToken* pToken = nullptr;
    // The device passes to the token with release(), and the caller must Release the token.
    EXPECT_EQ(IToken::CreateIToken(dev.release(), &pToken, sn.c_str(), static_cast<uint32_t>(sn.size()), 5, 1,
                                   0x4F02, bTokenInit),
              QVR_OK);
    return pToken;
  }
  std::unique_ptr<CCard> m_pCard;
};

TEST_F(TokenOfCardTest, SerialNumbersAndLabelsAsTheRecordShowsThem) {
  vtoken::SImageOptions wide = CardOptions(0x31, "ABCDE");
  wide.serial = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
  struct SCase {
    const char* what;
    vtoken::SImageOptions options;
    std::string sn;
    Bytes serialField;
    uint32_t bTokenInit;
    uint32_t flags;
  };
  // An initialised token shows 1037 (0x40D); one that is not keeps only the lowest bit, 1.
  const std::vector<SCase> cases = {
      {"32 digits: 16 raw bytes", wide, SerialText(wide), wide.serial, 1, 1037},
      {"8 digits: 4 bytes and zeros", CardOptions(0x32, "ABCDE"), "1234ABCD",
       Bytes{0x12, 0x34, 0xAB, 0xCD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 1},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.what);
    IToken* pToken = MakeToken(c.options, c.sn, c.bTokenInit);
    ASSERT_NE(pToken, nullptr);
    QV_TOKEN_INFO info{};
    ASSERT_EQ(pToken->GetTokenInfo(&info), QVR_OK);
    EXPECT_EQ(qvtest::HexText(Raw(info).data(), 144),
              qvtest::HexText(Expected(*pToken->GetDevice(), "ABCDE", c.serialField, c.flags, {0, 0}).data(), 144));
    ExpectNow(info);
    pToken->Release();
  }
}

TEST_F(TokenTest, NothingIsWrittenOnAFailure) {
  struct SCase {
    const char* what;
    const char* szCommand;  // answered 6F00
    QVRESULT rv;
  };
  for (const SCase& c : {SCase{"label", "80320003", QvCardStatus(0x6F00)},
                         SCase{"capabilities", "80320007", QvCardStatus(0x6F00)}}) {
    SCOPED_TRACE(c.what);
    m_pCard->AddInjection({qvtest::HexBytes(c.szCommand), 1, 1, 0x6F00, {}});
    QV_TOKEN_INFO info;
    std::memset(&info, 0xA5, sizeof(info));
    EXPECT_EQ(m_pToken->GetTokenInfo(&info), c.rv);
    const auto* p = reinterpret_cast<const uint8_t*>(&info);
    // The whole structure is compared, the time included, not just the first 144 bytes.
    EXPECT_EQ(Bytes(p, p + sizeof(info)), Bytes(sizeof(info), 0xA5));
  }
  // Without the device record the counts cannot be read.
  g_pDeviceInfoCache.load()->Remove(m_sn.c_str(), static_cast<uint32_t>(m_sn.size()));
  QV_TOKEN_INFO info;
  std::memset(&info, 0xA5, sizeof(info));
  EXPECT_NE(m_pToken->GetTokenInfo(&info), QVR_OK);
  const auto* p = reinterpret_cast<const uint8_t*>(&info);
  EXPECT_EQ(Bytes(p, p + sizeof(info)), Bytes(sizeof(info), 0xA5));
  // The buffer is not filled again: the failed call before left it all A5, so any byte written by
  // this one would still show.
  m_pToken->SetRemoved();
  EXPECT_EQ(m_pToken->GetTokenInfo(&info), QVR_DEVICE_REMOVED);
  EXPECT_EQ(Bytes(p, p + sizeof(info)), Bytes(sizeof(info), 0xA5));
}

}  // namespace
