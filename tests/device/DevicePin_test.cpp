/*
 * Drives the PIN, login-state and device-authentication calls of the device layer against a
 * virtual token and checks both the results and the bytes sent. The fixture builds a token with
 * one application, opens it and clears the trace, so a test reads back its own commands. Injected
 * answers stand in for a single card reply, which gives failures and counters the card would not
 * produce by itself. Expected PIN commands are computed apart from the library, from the challenge
 * found in the trace. The login flag lives in a cache shared between processes and keyed by serial
 * number, so a child process is started to read it and the fixture removes it afterwards.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DeviceTestKit.h"
#include "cache/Cache.h"
#include "device/PinCache.h"
#include "support/CardOracle.h"
#include "support/Child.h"

namespace devtest {
namespace {

using qvtest::Apdu;
using qvtest::Cat;
using qvtest::Des3;
using qvtest::Mac4;
using qvtest::PinKey;
using qvtest::Sha1;
using qvtest::Sm4;
using vtoken::CCardImage;
using vtoken::EGeneration;
using vtoken::STraceEntry;

constexpr uint16_t kAppDF = 0x4F02;
constexpr uint32_t kAppSize = 0x3000;
// With three tries the wrong PINs of a fresh counter answer 63C2, 63C1 and 63C0, the low digit
// being the tries left. The expected statuses in the tests follow from this value.
constexpr uint32_t kTries = 3;
const std::string kAdminPin = "12345678";
const std::string kUserPin = "87654321";
// A COS date before June 2021: admin PIN operations check the tries first.
const char kPreCheckDate[] = "20 21 05 01";

// What VerifyPIN passes on from the card once the counter is at zero, even for the right PIN.
// ChangePIN and UnlockPIN report QVR_PIN_LOCKED for the same state.
constexpr QVRESULT kSw6983 = QvCardStatus(0x6983);

// A protected command and the challenge the card answered just before it.
struct SProtected {
  Bytes challenge;
  Bytes command;
};

// Every PIN command the card saw, each with its challenge. The challenge
// must be the exchange right before the command: nothing may come between.
std::vector<SProtected> PinCommands(const std::vector<STraceEntry>& trace) {
  std::vector<SProtected> out;
  for (size_t i = 0; i < trace.size(); ++i) {
    const Bytes& c = trace[i].command;
    // The first two bytes pick out verify (04 20), change (84 5E) and unblock (84 24).
    if (!StartsWith(c, "04 20") && !StartsWith(c, "84 5E") && !StartsWith(c, "84 24")) continue;
    EXPECT_GT(i, 0u);
    // EXPECT does not end the function, so without this skip trace[i - 1] would index before the
    // first entry.
    if (i == 0) continue;
    EXPECT_TRUE(StartsWith(trace[i - 1].command, "00 84 00 00 08")) << i;
    Bytes r = ReplyData(trace[i - 1]);
    // Keeps the challenge at one 8-byte DES block. A shorter reply is filled with zeros and then
    // shows up as a mismatch in the caller's comparison.
    r.resize(8);
    out.push_back({r, c});
  }
  return out;
}

// The three PIN commands computed with OpenSSL from the challenge.
Bytes ExpectedVerify(const std::string& pin, uint8_t p2, const Bytes& r) {
  // The challenge enciphered under the PIN's key proves the PIN, and the MAC covers the header and
  // that cryptogram. The length in the MACed header is 08, the cryptogram alone, although the
  // command sent carries 8 + 4 = 12 data bytes.
  const Bytes k = PinKey(pin);
  const Bytes e = Des3(k, r);
  return Apdu(0x04, 0x20, 0x00, p2, Cat({e, Mac4(k, r, Cat({{0x04, 0x20, 0x00, p2, 0x08}, e}))}));
}

Bytes ExpectedChange(const std::string& oldPin, const std::string& newPin, uint8_t p2,
                     const Bytes& r) {
  // The old PIN's key does everything here: it enciphers the challenge (8 bytes) and the new PIN's
  // 16-byte key. Together they make the 24 bytes, 0x18, named in the MACed header.
  const Bytes k = PinKey(oldPin);
  const Bytes d = Cat({Des3(k, r), Des3(k, PinKey(newPin))});
  return Apdu(0x84, 0x5E, 0x01, p2, Cat({d, Mac4(k, r, Cat({{0x84, 0x5E, 0x01, p2, 0x18}, d}))}));
}

Bytes ExpectedUnblock(const std::string& adminPin, const std::string& newUserPin, const Bytes& r) {
  const Bytes k = PinKey(adminPin);
  // 2 + 20 (SHA-1) + 28 bytes make 50; the 80 and five zeros pad them to 56 = 0x38, a whole number
  // of DES blocks. The challenge does not go into this block and binds the command through the MAC
  // only.
  const Bytes b = Cat({{0x11, 0x00}, Sha1(newUserPin), Bytes(28, 0), {0x80}, Bytes(5, 0)});
  const Bytes d = Des3(k, b);
  return Apdu(0x84, 0x24, 0x00, 0x01,
              Cat({d, Mac4(k, r, Cat({{0x84, 0x24, 0x00, 0x01, 0x38}, d}))}));
}

// A token of either generation with one application made by the library.
class DevicePinTest : public DeviceTest, public ::testing::WithParamInterface<EGeneration> {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // The image has to be in place before Open, and the application is created through the library
    // so that its PIN keys are the ones the library derives.
    m_card.SetImage(CCardImage::MakeDefault(vtoken::LibraryImageOptions(GetParam())));
    m_name = DevName();
    m_dev = Open(m_name);
    ASSERT_NE(m_dev, nullptr);
    ASSERT_EQ(m_dev->CreateApp(kAppDF, kAppSize, 0xF0, 0, kAdminPin.c_str(), kTries,
                               kUserPin.c_str(), kTries),
              QVR_OK);
    // Read before the trace is cleared, so this exchange is not counted in a test. TearDown needs
    // the number to find the cache entry.
    ASSERT_EQ(m_dev->GetSN(m_szSN), QVR_OK);
    m_card.ClearTrace();
  }
  void TearDown() override {
    m_dev.reset();
    // The login flag is in shared memory and outlives the device object. Left there, it could make
    // a later test on a token with the same serial number start as logged in.
    if (ICache* pCache = GetPinCache()) pCache->Remove(m_szSN, strlen32(m_szSN));
  }

  static uint32_t strlen32(const char* sz) { return static_cast<uint32_t>(strlen(sz)); }

  // A second object on the same token, opened after the card's COS date
  // was set to one that turns the admin pre-check on.
  CDevVirtualPtr OpenWithPreCheck() {
    // The pre-check setting belongs to the object opened next. m_dev was opened under the earlier
    // date and goes on without the check, which AdminPreCheckTable uses for its comparison.
    m_card.SetCosDate(HexBytes(kPreCheckDate));
    CDevVirtualPtr dev = Open(m_name, 2);
    if (dev != nullptr) {
      EXPECT_EQ(dev->GetPinLockPreCheck(), 1u);
      EXPECT_EQ(dev->SelectFile(kAppDF), QVR_OK);
    }
    m_card.ClearTrace();
    return dev;
  }

  uint32_t Tries(IDevice& dev, uint32_t bUser) {
    // No reply can give 99, since the remaining count is half a byte, so a 99 coming back means
    // the output was not written.
    uint32_t ulTries = 99;
    EXPECT_EQ(dev.GetPinTryCounter(&ulTries, bUser), QVR_OK);
    return ulTries;
  }

  size_t CountCommands(const char* szPrefix) const {
    size_t n = 0;
    for (const Bytes& c : Commands()) n += StartsWith(c, szPrefix) ? 1 : 0;
    return n;
  }

  std::string m_name;
  CDevVirtualPtr m_dev;
  // Zeroed because TearDown also runs when SetUp stopped early; strlen then finds a terminator.
  char m_szSN[QV_SN_TEXT_SIZE] = {};
};

INSTANTIATE_TEST_SUITE_P(BothGenerations, DevicePinTest,
                         ::testing::Values(EGeneration::V1, EGeneration::V2),
                         [](const auto& p) { return p.param == EGeneration::V1 ? "V1" : "V2"; });

TEST_P(DevicePinTest, FreshApplicationAcceptsBothPins) {
  EXPECT_EQ(m_dev->VerifyPIN(kUserPin.c_str(), 1), QVR_OK);
  EXPECT_EQ(m_dev->VerifyPIN(kAdminPin.c_str(), 0), QVR_OK);
  PININFO info = {};
  ASSERT_EQ(m_dev->GetPINInfo(&info, 1), QVR_OK);
  EXPECT_EQ(info.bMaxTries, kTries);
  EXPECT_EQ(info.bRemainTries, kTries);
  EXPECT_EQ(info.bFlag, 0u);
  // The user login is recorded under the serial number, so it is read before the challenge is
  // asked for.
  EXPECT_EQ(Commands().front(), HexBytes("80 32 00 00 31"));  // the serial number first
}

TEST_P(DevicePinTest, WrongPinCountsDownThenLocks) {
  for (uint32_t bUser : {1u, 0u}) {
    SCOPED_TRACE(bUser ? "user" : "admin");
    EXPECT_EQ(m_dev->VerifyPIN("00000000", bUser), QvCardStatus(0x63C2));
    EXPECT_EQ(m_dev->VerifyPIN("00000000", bUser), QvCardStatus(0x63C1));
    EXPECT_EQ(m_dev->VerifyPIN("00000000", bUser), QvCardStatus(0x63C0));
    const std::string& right = bUser ? kUserPin : kAdminPin;
    // The right PIN no longer helps at zero tries, so the card's refusal comes back instead of a
    // success that would reset the counter.
    EXPECT_EQ(m_dev->VerifyPIN(right.c_str(), bUser), kSw6983);
    EXPECT_EQ(Tries(*m_dev, bUser), 0u);
  }
  // Locked stays locked across a power cycle: the counters are the card's.
  m_card.Reset();
  // The PINs belong to the application, and a power cycle loses the current selection, so it is
  // selected again first.
  EXPECT_EQ(m_dev->SelectFile(kAppDF), QVR_OK);
  EXPECT_EQ(m_dev->VerifyPIN(kUserPin.c_str(), 1), kSw6983);
  EXPECT_EQ(m_dev->ChangePIN(kUserPin.c_str(), "1", 1), QVR_PIN_LOCKED);
  // The unblock is authorised by the admin PIN, which the second round of the loop locked as well.
  EXPECT_EQ(m_dev->UnlockPIN(kAdminPin.c_str(), "1"), QVR_PIN_LOCKED);
}

TEST_P(DevicePinTest, ChangeAndUnblock) {
  ASSERT_EQ(m_dev->ChangePIN(kUserPin.c_str(), "11112222", 1), QVR_OK);
  EXPECT_EQ(m_dev->VerifyPIN("11112222", 1), QVR_OK);
  // The replaced PIN takes the first of three tries. The two wrong changes further down take the
  // others, 63C1 and 63C0, so the correct old PIN after them still meets a locked PIN.
  EXPECT_EQ(m_dev->VerifyPIN(kUserPin.c_str(), 1), QvCardStatus(0x63C2));
  PININFO info = {};
  ASSERT_EQ(m_dev->GetPINInfo(&info, 1), QVR_OK);
  EXPECT_EQ(info.bFlag, 1u);  // changed
  // A wrong old PIN costs a try like a wrong verification.
  EXPECT_EQ(m_dev->ChangePIN(kUserPin.c_str(), "x", 1), QvCardStatus(0x63C1));
  EXPECT_EQ(m_dev->ChangePIN(kUserPin.c_str(), "x", 1), QvCardStatus(0x63C0));
  EXPECT_EQ(m_dev->ChangePIN("11112222", "x", 1), QVR_PIN_LOCKED);

  // A wrong admin PIN on the unblock answers 6988 and uses an admin try.
  EXPECT_EQ(m_dev->UnlockPIN("wrong", "newuser"), QvCardStatus(0x6988));
  // The counters are separate: the admin one goes from 3 to 2 while the user one stays at 0.
  EXPECT_EQ(Tries(*m_dev, 0), kTries - 1);
  EXPECT_EQ(Tries(*m_dev, 1), 0u);
  ASSERT_EQ(m_dev->UnlockPIN(kAdminPin.c_str(), "newuser"), QVR_OK);
  // A successful unblock restores both counters, the admin one from 2 and the user one from 0.
  EXPECT_EQ(Tries(*m_dev, 0), kTries);
  EXPECT_EQ(Tries(*m_dev, 1), kTries);
  EXPECT_EQ(m_dev->VerifyPIN("newuser", 1), QVR_OK);
  EXPECT_EQ(m_dev->VerifyPIN("11112222", 1), QvCardStatus(0x63C2));

  // The admin PIN changes the same way.
  ASSERT_EQ(m_dev->ChangePIN(kAdminPin.c_str(), "admin2", 0), QVR_OK);
  EXPECT_EQ(m_dev->VerifyPIN("admin2", 0), QVR_OK);
  EXPECT_EQ(m_dev->VerifyPIN(kAdminPin.c_str(), 0), QvCardStatus(0x63C2));
}

TEST_P(DevicePinTest, PinCommandsMatchAnIndependentComputation) {
  EXPECT_EQ(m_dev->VerifyPIN(kUserPin.c_str(), 1), QVR_OK);
  EXPECT_EQ(m_dev->VerifyPIN(kAdminPin.c_str(), 0), QVR_OK);
  // This costs one user try, 3 to 2, and the change that follows still succeeds with the right
  // PIN.
  EXPECT_EQ(m_dev->VerifyPIN("", 1), QvCardStatus(0x63C2));  // SHA-1 of nothing is a key too
  EXPECT_EQ(m_dev->ChangePIN(kUserPin.c_str(), "a new PIN", 1), QVR_OK);
  // Changing the admin PIN to itself exercises the command and leaves kAdminPin valid for the
  // unblock below.
  EXPECT_EQ(m_dev->ChangePIN(kAdminPin.c_str(), kAdminPin.c_str(), 0), QVR_OK);
  EXPECT_EQ(m_dev->UnlockPIN(kAdminPin.c_str(), "unblocked"), QVR_OK);

  // The raw trace is used because the replies are needed too: the expected bytes depend on the
  // challenges the card gave. P2 is 00 for the user PIN and 01 for the admin PIN.
  const auto cmds = PinCommands(m_card.GetTrace());
  ASSERT_EQ(cmds.size(), 6u);
  EXPECT_EQ(cmds[0].command, ExpectedVerify(kUserPin, 0x00, cmds[0].challenge));
  EXPECT_EQ(cmds[1].command, ExpectedVerify(kAdminPin, 0x01, cmds[1].challenge));
  EXPECT_EQ(cmds[2].command, ExpectedVerify("", 0x00, cmds[2].challenge));
  EXPECT_EQ(cmds[3].command, ExpectedChange(kUserPin, "a new PIN", 0x00, cmds[3].challenge));
  EXPECT_EQ(cmds[4].command, ExpectedChange(kAdminPin, kAdminPin, 0x01, cmds[4].challenge));
  EXPECT_EQ(cmds[5].command, ExpectedUnblock(kAdminPin, "unblocked", cmds[5].challenge));
  // Five header bytes, the data and a 4-byte MAC: 5 + 8 + 4 = 17 for verify, 5 + 24 + 4 = 33 for
  // change, 5 + 56 + 4 = 65 for unblock.
  EXPECT_EQ(cmds[0].command.size(), 17u);
  EXPECT_EQ(cmds[3].command.size(), 33u);
  EXPECT_EQ(cmds[5].command.size(), 65u);
  // Every protected command had a challenge of its own.
  for (size_t i = 1; i < cmds.size(); ++i) EXPECT_NE(cmds[i].challenge, cmds[i - 1].challenge);
}

TEST_P(DevicePinTest, UserVerificationNeedsTheSerialNumber) {
  m_card.AddInjection(Answer("80 32 00 00", 0x6F00));
  EXPECT_EQ(m_dev->VerifyPIN(kUserPin.c_str(), 1), QVR_DEVICE_ERROR);
  // The failed read is the sole exchange: no challenge and no PIN command follow, so no try is
  // used.
  EXPECT_EQ(Commands(), std::vector<Bytes>{HexBytes("80 32 00 00 31")});
  // The admin PIN does not ask for it.
  m_card.ClearTrace();
  // An injection answers once and the user verification consumed the first, so it is added again.
  // It stays unused here, which is why the admin verification succeeds.
  m_card.AddInjection(Answer("80 32 00 00", 0x6F00));
  EXPECT_EQ(m_dev->VerifyPIN(kAdminPin.c_str(), 0), QVR_OK);
  EXPECT_EQ(CountCommands("80 32"), 0u);
}

TEST_P(DevicePinTest, AdminPreCheckTable) {
  CDevVirtualPtr dev = OpenWithPreCheck();
  ASSERT_NE(dev, nullptr);
  enum EOp { kVerify, kChange, kUnblock };
  struct Case {
    const char* szInfo;  // the admin PIN-information reply
    EOp op;
    QVRESULT rv;
    size_t nChallenges;  // 00 84 sent
    size_t nVerifies;    // 04 20 sent
  };
  // The high half of the first byte is the maximum and the low half the tries left: 50 is none of
  // 5, 35 is five of 3, 31 is the last of 3. Locked rows must send neither a challenge nor a PIN
  // command. For the last try an unblock spends one challenge on the verification and another on
  // itself, hence 2 and 1.
  const Case cases[] = {
      {"50 00", kVerify, QVR_PIN_LOCKED, 0, 0},   // none left
      {"35 00", kVerify, QVR_PIN_LOCKED, 0, 0},   // more left than the maximum
      {"F0 80", kChange, QVR_PIN_LOCKED, 0, 0},   //
      {"50 00", kUnblock, QVR_PIN_LOCKED, 0, 0},  //
      {"33 00", kVerify, QVR_OK, 1, 1},           //
      {"33 00", kChange, QVR_OK, 1, 0},           //
      {"32 00", kUnblock, QVR_OK, 1, 0},          //
      {"31 00", kUnblock, QVR_OK, 2, 1},          // the last try: verified on its own first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.szInfo) + " op " + std::to_string(c.op));
    m_card.ClearTrace();
    // Only the reply is replaced; the card's own counter is untouched. As the rows use the right
    // PINs and set the same ones again, their order does not matter.
    m_card.AddInjection(Answer("00 20 00 01", 0x9000, HexBytes(c.szInfo)));
    QVRESULT rv = QVR_FAILED;
    switch (c.op) {
      case kVerify:
        rv = dev->VerifyPIN(kAdminPin.c_str(), 0);
        break;
      case kChange:
        rv = dev->ChangePIN(kAdminPin.c_str(), kAdminPin.c_str(), 0);
        break;
      case kUnblock:
        rv = dev->UnlockPIN(kAdminPin.c_str(), kUserPin.c_str());
        break;
    }
    EXPECT_EQ(rv, c.rv);
    EXPECT_EQ(Commands().front(), HexBytes("00 20 00 01 00"));
    EXPECT_EQ(CountCommands("00 84"), c.nChallenges);
    EXPECT_EQ(CountCommands("04 20 00 01"), c.nVerifies);
    if (c.op == kUnblock && c.nVerifies == 1) {
      const auto cmds = Commands();
      // Index 0 is the PIN information and 1 the verification's challenge, so the PIN command is
      // at 2. The unblock closes the sequence with 3C = 56 data bytes + 4 of MAC.
      EXPECT_TRUE(StartsWith(cmds[2], "04 20 00 01"));
      EXPECT_TRUE(StartsWith(cmds.back(), "84 24 00 01 3C"));
    }
  }
  // The user PIN is never pre-checked.
  m_card.ClearTrace();
  EXPECT_EQ(dev->VerifyPIN(kUserPin.c_str(), 1), QVR_OK);
  EXPECT_EQ(CountCommands("00 20"), 0u);
  // Without the pre-check (a later COS date) the admin PIN goes straight to the card.
  m_card.ClearTrace();
  EXPECT_EQ(m_dev->VerifyPIN(kAdminPin.c_str(), 0), QVR_OK);
  EXPECT_EQ(CountCommands("00 20"), 0u);

  // The information itself: maximum, remaining and flag from the two bytes.
  m_card.AddInjection(Answer("00 20 00 00", 0x9000, HexBytes("A5 80")));
  PININFO info = {};
  ASSERT_EQ(dev->GetPINInfo(&info, 1), QVR_OK);
  // A5 splits into A = 10 for the maximum and 5 for the tries left, and the second byte 80 comes
  // out as flag 1.
  EXPECT_EQ(info.bMaxTries, 10);
  EXPECT_EQ(info.bRemainTries, 5);
  EXPECT_EQ(info.bFlag, 1u);
  EXPECT_EQ(Commands().back(), HexBytes("00 20 00 00 00"));
}

TEST_P(DevicePinTest, ShortRepliesAreRefused) {
  uint8_t abRandom[16];
  // A fill the short reply does not contain, to show that a refused challenge leaves the caller's
  // buffer alone.
  memset(abRandom, 0xEE, sizeof abRandom);
  m_card.AddInjection(Answer("00 84", 0x9000, HexBytes("01 02 03 04 05 06 07")));
  EXPECT_EQ(m_dev->GetChallenge(abRandom, 8), QVR_DATA_ERROR);
  EXPECT_EQ(abRandom[0], 0xEE);
  EXPECT_EQ(m_dev->GetChallenge(abRandom, 16), QVR_OK);
  EXPECT_EQ(Commands().back(), HexBytes("00 84 00 00 10"));
  EXPECT_EQ(m_dev->GetChallenge(nullptr, 8), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->GetChallenge(abRandom, 0), QVR_INVALID_PARAM);

  // A verification whose challenge came back short sends no PIN command.
  m_card.ClearTrace();
  m_card.AddInjection(Answer("00 84", 0x9000, HexBytes("01 02 03")));
  EXPECT_EQ(m_dev->VerifyPIN(kAdminPin.c_str(), 0), QVR_DATA_ERROR);
  EXPECT_EQ(CountCommands("04 20"), 0u);

  PININFO info = {};
  m_card.AddInjection(Answer("00 20", 0x9000, HexBytes("33")));
  EXPECT_EQ(m_dev->GetPINInfo(&info, 1), QVR_DATA_ERROR);
  // A nonzero start shows that a failed query sets the count to 0 rather than leaving a stale
  // number for a caller who skips the return code.
  uint32_t ulTries = 7;
  m_card.AddInjection(Answer("00 20", 0x6A88));
  EXPECT_EQ(m_dev->GetPinTryCounter(&ulTries, 1), QvCardStatus(0x6A88));
  EXPECT_EQ(ulTries, 0u);
  EXPECT_EQ(m_dev->GetPINInfo(nullptr, 1), QVR_INVALID_PARAM);

  uint16_t wDF = 0;
  m_card.AddInjection(Answer("80 A6", 0x9000, HexBytes("4F")));
  EXPECT_EQ(m_dev->GetCurrentDFFid(&wDF), QVR_DATA_ERROR);
  // The one-byte answer was used up by the call before, so this one reaches the card and gets both
  // bytes of the id.
  ASSERT_EQ(m_dev->GetCurrentDFFid(&wDF), QVR_OK);
  EXPECT_EQ(wDF, kAppDF);
  EXPECT_EQ(Commands().back(), HexBytes("80 A6 00 00 02"));
}

// args: serial number, the login flag expected ("1", or "0" for no login).
QV_TEST_CHILD(PinLoginFlag) {
  ICache* pCache = nullptr;
  // Exit code 2 keeps a cache that cannot be opened apart from 1, a flag other than the expected
  // one.
  if (GetICache(&pCache, kCachePinShareMemoryName, QV_CACHE_TYPE_PIN) != QVR_OK) return 2;
  uint8_t bFlag = 0;
  const QVRESULT rv = pCache->GetInfo(args[0].c_str(), static_cast<uint32_t>(args[0].size()),
                                      &bFlag, QV_CACHE_PIN_LOGIN);
  pCache->Release();
  // A missing entry and a stored zero both count as not logged in, so the test does not depend on
  // how the flag is dropped.
  const bool bLoggedIn = rv == QVR_OK && bFlag == 1;
  return bLoggedIn == (args[1] == "1") ? 0 : 1;
}

TEST_P(DevicePinTest, LoginIsRememberedForEveryProcessUntilClearedOrSelected) {
  const std::string sn = m_szSN;
  EXPECT_EQ(m_dev->IsUserPinVerified(), 0u);
  ASSERT_EQ(m_dev->VerifyPIN(kUserPin.c_str(), 1), QVR_OK);
  EXPECT_EQ(m_dev->IsUserPinVerified(), 1u);
  EXPECT_EQ(qvtest::RunChild("PinLoginFlag", {sn, "1"}), 0);

  // The admin PIN leaves the memory alone; selecting an EF keeps it.
  ASSERT_EQ(m_dev->VerifyPIN(kAdminPin.c_str(), 0), QVR_OK);
  ASSERT_EQ(m_dev->SelectFile(0xEF02), QVR_OK);
  EXPECT_EQ(m_dev->IsUserPinVerified(), 1u);

  // Selecting a DF (answered with an FCI) drops it.
  ASSERT_EQ(m_dev->SelectFile(kAppDF), QVR_OK);
  EXPECT_EQ(m_dev->IsUserPinVerified(), 0u);
  EXPECT_EQ(qvtest::RunChild("PinLoginFlag", {sn, "0"}), 0);

  // So does clearing the security state, even when the card refuses the clear.
  ASSERT_EQ(m_dev->VerifyPIN(kUserPin.c_str(), 1), QVR_OK);
  m_card.ClearTrace();
  m_card.AddInjection(Answer("80 C2", 0x6F00));
  EXPECT_EQ(m_dev->ClearSecureState(), QvCardStatus(0x6F00));
  // The clear is the first command sent, ahead of any serial number read, and the flag goes
  // although the card answered 6F00.
  EXPECT_EQ(Commands().front(), HexBytes("80 C2 00 00 00"));
  EXPECT_EQ(m_dev->IsUserPinVerified(), 0u);
  EXPECT_EQ(qvtest::RunChild("PinLoginFlag", {sn, "0"}), 0);

  // A token whose serial number cannot be read is not logged in.
  ASSERT_EQ(m_dev->VerifyPIN(kUserPin.c_str(), 1), QVR_OK);
  m_card.AddInjection(Answer("80 32 00 00", 0x6F00));
  EXPECT_EQ(m_dev->IsUserPinVerified(), 0u);
  // The failed read did not erase the flag: with the injection spent, the serial number is
  // readable again and the login is found.
  EXPECT_EQ(m_dev->IsUserPinVerified(), 1u);
}

TEST_P(DevicePinTest, DeviceAuthenticationAndItsKeyChange) {
  const Bytes devAuthKey = HexBytes("31 32 33 34 35 36 37 38 31 32 33 34 35 36 37 38");
  const Bytes newKey = Counting(16, 0x40);
  auto authenticate = [&](const Bytes& key) {
    Bytes r(8);
    EXPECT_EQ(m_dev->GetChallenge(r.data(), 8), QVR_OK);
    // SM4 works on 16-byte blocks, so the 8 challenge bytes are followed by 8 zeros. A new
    // challenge is fetched on each call, since the card checks against its latest one.
    r.resize(16, 0);
    const Bytes c = Sm4(key, r);
    const QVRESULT rv = m_dev->DevAuth(c.data(), static_cast<uint32_t>(c.size()));
    if (rv == QVR_OK) {
      EXPECT_EQ(Commands().back(), Cat({HexBytes("80 82 00 00 10"), c}));
    }
    return rv;
  };
  // The key change needs a successful device authentication first. The attempt with the wrong key
  // below does not grant it; the one with devAuthKey does.
  EXPECT_EQ(m_dev->ChangeDevAuthKey(newKey.data(), 16), QvCardStatus(0x6982));
  EXPECT_EQ(authenticate(newKey), QvCardStatus(0x6984));
  ASSERT_EQ(authenticate(devAuthKey), QVR_OK);
  ASSERT_EQ(m_dev->ChangeDevAuthKey(newKey.data(), 16), QVR_OK);
  // The new key travels as given, right after the header, with no cipher or MAC around it.
  EXPECT_EQ(Commands().back(), Cat({HexBytes("80 D4 3F 00 10"), newKey}));
  EXPECT_EQ(authenticate(newKey), QVR_OK);

  m_card.ClearTrace();
  EXPECT_EQ(m_dev->DevAuth(nullptr, 16), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->DevAuth(newKey.data(), 0), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->ChangeDevAuthKey(nullptr, 16), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->ChangeDevAuthKey(newKey.data(), 0), QVR_INVALID_PARAM);
  // One more than the 255 a single length byte can hold, so it is refused before anything is sent.
  const Bytes tooLong(256, 0x11);
  EXPECT_EQ(m_dev->DevAuth(tooLong.data(), 256), QVR_INVALID_PARAM);
  EXPECT_TRUE(Commands().empty());
}

TEST_P(DevicePinTest, NullPinsAreRefusedBeforeSending) {
  EXPECT_EQ(m_dev->VerifyPIN(nullptr, 1), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->ChangePIN(nullptr, "1", 1), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->ChangePIN("1", nullptr, 0), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->UnlockPIN(nullptr, "1"), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->UnlockPIN("1", nullptr), QVR_INVALID_PARAM);
  EXPECT_EQ(m_dev->GetPinTryCounter(nullptr, 1), QVR_INVALID_PARAM);
  // Arguments are checked ahead of the first exchange, so not even the serial number read of a
  // user verification appears.
  EXPECT_TRUE(Commands().empty());
}

}  // namespace
}  // namespace devtest
