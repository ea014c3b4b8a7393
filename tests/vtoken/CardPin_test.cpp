// PINs and authentication on the virtual token, for both card generations:
// verify, the try counters, change, unblock, the security state, device
// authentication and the MF external authentication.

#include <gtest/gtest.h>

#include "CardTestKit.h"
#include "vtoken/core/Card.h"

namespace {

using namespace vtkit;
using vtoken::CCard;

// Drives a virtual card with raw APDUs and checks the status words, the reply bytes and the state
// they leave behind. The fixture builds a fresh card of the parameter's generation for each test
// and a driver that talks to it. Tests that need PINs first call MakeApp, then send commands to
// the DF it created, so the order of the commands within a test matters: tries, logins and
// challenges carry over from one line to the next. Refusals are usually followed by a second
// command that shows what the refusal cost.
const std::string kAdmin = "admin-pin-9";
const std::string kUser = "12345678";
constexpr uint16_t kApp = 0x4F02;

class CardPin : public ::testing::TestWithParam<EGeneration> {
 protected:
  // The driver refers to m_card, so m_card must stay declared before d: members are built in
  // declaration order, whatever the order written here.
  CardPin() : m_card(Options()), d{m_card} {}

  // Static because it runs while m_card is still being built, before there is a complete fixture
  // to call it on.
  static vtoken::SImageOptions Options() {
    vtoken::SImageOptions opt;
    opt.generation = GetParam();
    return opt;
  }
  // Takes the K64 and K112 seed keys from the card's own image, so the application is created
  // under the keys this card holds. Returns the status word, which callers must assert, since
  // later steps rely on the application.
  uint16_t MakeApp(unsigned adminTries, unsigned userTries) {
    const auto seeds = m_card.GetImage().SeedKeys();
    return d.CreateApp(GetParam(), kApp, kAdmin, adminTries, kUser, userTries,
                       Bytes(seeds.k64.begin(), seeds.k64.end()),
                       Bytes(seeds.k112.begin(), seeds.k112.end()));
  }

  CCard m_card;
  SCardDriver d;
};

INSTANTIATE_TEST_SUITE_P(BothGenerations, CardPin,
                         ::testing::Values(EGeneration::V1, EGeneration::V2),
                         [](const auto& p) { return p.param == EGeneration::V1 ? "V1" : "V2"; });

TEST_P(CardPin, FreshApplicationAcceptsBothPins) {
  ASSERT_EQ(MakeApp(10, 3), 0x9000);
  // The first byte holds the try limit in the high nibble and the tries left in the low one: 3 of
  // 3 gives 33, 10 of 10 gives AA. The second byte is 00 until the PIN is changed or unblocked.
  EXPECT_EQ(d.PinInfo(0), (Bytes{0x33, 0x00}));
  EXPECT_EQ(d.PinInfo(1), (Bytes{0xAA, 0x00}));
  EXPECT_EQ(d.Verify(kUser, 0), 0x9000);
  EXPECT_EQ(d.Verify(kAdmin, 1), 0x9000);
  // An empty PIN is a key like any other (SHA-1 of nothing): wrong here.
  EXPECT_EQ(d.Verify("", 0), 0x63C2);
}

TEST_P(CardPin, WrongPinCountsDownThenLocksAndUnblockRestores) {
  ASSERT_EQ(MakeApp(10, 3), 0x9000);
  EXPECT_EQ(d.Verify("wrong", 0), 0x63C2);
  EXPECT_EQ(d.Verify("wrong", 0), 0x63C1);
  // 63C0 still reports a failed comparison, the one that uses the last try. After it the answer is
  // 6983, even for the right PIN.
  EXPECT_EQ(d.Verify("wrong", 0), 0x63C0);
  EXPECT_EQ(d.Verify("wrong", 0), 0x6983);
  EXPECT_EQ(d.Verify(kUser, 0), 0x6983);
  EXPECT_EQ(d.PinInfo(0), (Bytes{0x30, 0x00}));
  // The counter lives in the image: a reset does not give tries back.
  m_card.Reset();
  ASSERT_EQ(d.Select(kApp), 0x9000);
  EXPECT_EQ(d.PinInfo(0), (Bytes{0x30, 0x00}));

  EXPECT_EQ(d.Unblock(kAdmin, "new-user"), 0x9000);
  // Unblocking refills the counter to its limit and sets 80 in the second byte, as a PIN change
  // does.
  EXPECT_EQ(d.PinInfo(0), (Bytes{0x33, 0x80}));
  EXPECT_EQ(d.Verify(kUser, 0), 0x63C2);
  EXPECT_EQ(d.Verify("new-user", 0), 0x9000);
  // The old PIN took the counter from 3 to 2, and the successful verify put it back to 3.
  EXPECT_EQ(d.PinInfo(0), (Bytes{0x33, 0x80}));
}

TEST_P(CardPin, UnblockWithWrongAdminPinUsesAnAdminTry) {
  ASSERT_EQ(MakeApp(2, 3), 0x9000);
  // A wrong admin PIN answers 6988 here and not 63Cx, so the lost try shows only in PinInfo: 22
  // becomes 21.
  EXPECT_EQ(d.Unblock("not-admin", "x"), 0x6988);
  EXPECT_EQ(d.PinInfo(1), (Bytes{0x21, 0x00}));
  EXPECT_EQ(d.Unblock("not-admin", "x"), 0x6988);
  // Both tries are gone, so the right admin PIN is refused too. Verify meets the same lock because
  // the two commands share one counter.
  EXPECT_EQ(d.Unblock(kAdmin, "x"), 0x6983);
  EXPECT_EQ(d.Verify(kAdmin, 1), 0x6983);
}

TEST_P(CardPin, UnblockRefusesAMalformedBlock) {
  ASSERT_EQ(MakeApp(10, 3), 0x9000);
  const Bytes ka = PinKey(kAdmin);
  // The block is 2 + 20 + 28 + 1 + 5 = 56 bytes, seven whole DES blocks, so its length gives no
  // reason to refuse it.
  Bytes b = Cat({{0x12, 0x00}, Sha1("x"), Bytes(28, 0), {0x80}, Bytes(5, 0)});
  const Bytes r = d.Challenge();
  const Bytes enc = Des3(ka, b);
  // The MAC is made with the real admin key over a header whose length, 38, counts the ciphertext
  // alone and not the MAC after it. With both correct, the refusal must come from the decrypted
  // content, and no admin try is lost.
  const Bytes mac = Mac4(ka, r, Cat({{0x84, 0x24, 0x00, 0x01, 0x38}, enc}));
  EXPECT_EQ(d.Send(Apdu(0x84, 0x24, 0x00, 0x01, Cat({enc, mac}))), 0x6A80);
  EXPECT_EQ(d.PinInfo(1), (Bytes{0xAA, 0x00}));
  EXPECT_EQ(d.Verify(kUser, 0), 0x9000);
}

TEST_P(CardPin, ChangePinReplacesTheKeyAndSetsTheFlag) {
  ASSERT_EQ(MakeApp(10, 3), 0x9000);
  EXPECT_EQ(d.Change("wrong", "other", 0), 0x63C2);
  EXPECT_EQ(d.Change(kUser, "changed-user", 0), 0x9000);
  // The failed change cost a try, 3 to 2, and the successful one restored it.
  EXPECT_EQ(d.PinInfo(0), (Bytes{0x33, 0x80}));
  EXPECT_EQ(d.Verify(kUser, 0), 0x63C2);
  EXPECT_EQ(d.Verify("changed-user", 0), 0x9000);
  EXPECT_EQ(d.Change(kAdmin, "changed-admin", 1), 0x9000);
  EXPECT_EQ(d.PinInfo(1), (Bytes{0xAA, 0x80}));
  EXPECT_EQ(d.Verify("changed-admin", 1), 0x9000);
  // The unblock key is the admin PIN record, so the changed admin PIN unblocks.
  EXPECT_EQ(d.Unblock("changed-admin", kUser), 0x9000);
  EXPECT_EQ(d.Verify(kUser, 0), 0x9000);
}

TEST_P(CardPin, EveryProtectedCommandConsumesTheChallenge) {
  ASSERT_EQ(MakeApp(10, 3), 0x9000);
  const Bytes k = PinKey(kUser);
  // Builds the verify command by hand around a challenge the caller supplies, so that a stale or
  // used one can be sent again.
  auto verifyWith = [&](const Bytes& r) {
    const Bytes e = Des3(k, r);
    return d.Send(Apdu(0x04, 0x20, 0x00, 0x00,
                       Cat({e, Mac4(k, r, Cat({{0x04, 0x20, 0x00, 0x00, 0x08}, e}))})));
  };
  EXPECT_EQ(verifyWith(Bytes(8, 0)), 0x6985);  // no challenge yet
  const Bytes r = d.Challenge();
  // One byte short of the 12 expected, 8 of cryptogram and 4 of MAC.
  EXPECT_EQ(d.Send(Apdu(0x04, 0x20, 0x00, 0x00, Bytes(11, 0))),
            0x6700);  // consumed by a bad command
  EXPECT_EQ(verifyWith(r), 0x6985);
  // A challenge under 8 bytes leaves none.
  ASSERT_EQ(d.Send({0x00, 0x84, 0x00, 0x00, 0x04}), 0x9000);
  EXPECT_EQ(verifyWith(r), 0x6985);
  const Bytes r2 = d.Challenge();
  EXPECT_EQ(verifyWith(r2), 0x9000);
  // The same bytes that just succeeded are refused, so success uses up the challenge as well.
  EXPECT_EQ(verifyWith(r2), 0x6985);
  EXPECT_EQ(d.PinInfo(0), (Bytes{0x33, 0x00}));  // none of the refusals used a try
}

TEST_P(CardPin, MissingKeyFileOrRecord) {
  // The MF's key file has no PIN records.
  EXPECT_EQ(d.Verify(kUser, 0), 0x6A83);
  EXPECT_EQ(d.Send({0x00, 0x20, 0x00, 0x01, 0x00}), 0x6A83);
  // A DF without any key file answers 6A82, where a key file lacking the record answered 6A83.
  ASSERT_EQ(d.CreateDF(GetParam(), 0x4F03, 0x100), 0x9000);
  ASSERT_EQ(d.Select(0x4F03), 0x9000);
  EXPECT_EQ(d.Verify(kUser, 0), 0x6A82);
  EXPECT_EQ(d.WriteKey(0, 0x3A, 0xF0, 0x54, 0x33, 0x14, PinKey(kUser)), 0x6A82);
}

// Access bytes: F0 free, 44 user, 55 admin, 54 either, 0F never; strict only.
TEST_P(CardPin, SecurityStateGatesAccessAndIsClearedBySelectionClearAndReset) {
  ASSERT_EQ(MakeApp(10, 3), 0x9000);
  const EGeneration g = GetParam();
  // bUser and bAdmin tell whether the file can be read after the user login and after the admin
  // login that follows it.
  struct {
    uint16_t fid;
    uint8_t read;
    bool bUser, bAdmin;
  } files[] = {{0x5E01, 0x44, true, false},
               {0x5E02, 0x55, false, true},
               {0x5E03, 0x54, true, true},
               {0x5E04, 0x0F, false, false},
               {0x5E05, 0xF0, true, true}};
  for (const auto& f : files)
    ASSERT_EQ(d.CreateEF(g, 0x00, f.fid, 16, {f.read, 0xF0, 0x01, 0x00}), 0x9000);
  // Selects the file before reading its 16 bytes. Selecting an EF keeps the login, which the loops
  // below depend on.
  auto readable = [&](uint16_t fid) {
    EXPECT_EQ(d.Select(fid), 0x9000);
    return d.Send({0x00, 0xB0, 0x00, 0x00, 0x10}) == 0x9000;
  };
  for (const auto& f : files) EXPECT_EQ(readable(f.fid), f.read == 0xF0) << std::hex << f.fid;
  ASSERT_EQ(d.Verify(kUser, 0), 0x9000);
  for (const auto& f : files) EXPECT_EQ(readable(f.fid), f.bUser) << std::hex << f.fid;
  // The admin login replaces the user login and does not add to it: 5E01, open to the user a
  // moment ago, must now refuse.
  ASSERT_EQ(d.Verify(kAdmin, 1), 0x9000);
  for (const auto& f : files) EXPECT_EQ(readable(f.fid), f.bAdmin) << std::hex << f.fid;

  ASSERT_EQ(d.Select(kApp), 0x9000);  // re-selecting the DF forgets the login
  // 5E03 opens to either PIN, so a refusal shows that neither login is left.
  EXPECT_FALSE(readable(0x5E03));
  ASSERT_EQ(d.Verify(kUser, 0), 0x9000);
  ASSERT_EQ(d.Send({0x80, 0xC2, 0x00, 0x00, 0x00}), 0x9000);
  EXPECT_FALSE(readable(0x5E03));
  ASSERT_EQ(d.Verify(kUser, 0), 0x9000);
  m_card.Reset();
  ASSERT_EQ(d.Select(kApp), 0x9000);
  EXPECT_FALSE(readable(0x5E03));

  // Without strict checks even the 0F file can be read, and with no login.
  m_card.SetStrictAccess(false);
  for (const auto& f : files) EXPECT_TRUE(readable(f.fid)) << std::hex << f.fid;
}

TEST_P(CardPin, EraseDFNeedsTheAdminPin) {
  ASSERT_EQ(MakeApp(10, 3), 0x9000);
  EXPECT_EQ(d.Send({0x80, 0xEE, 0x00, 0x00, 0x00}), 0x6982);
  ASSERT_EQ(d.Verify(kUser, 0), 0x9000);
  EXPECT_EQ(d.Send({0x80, 0xEE, 0x00, 0x00, 0x00}), 0x6982);
  ASSERT_EQ(d.Verify(kAdmin, 1), 0x9000);
  EXPECT_EQ(d.Send({0x80, 0xEE, 0x00, 0x00, 0x00}), 0x9000);
  // The contents are gone, so the PIN query answers as in a DF without a key file, while the DF
  // itself can still be selected.
  EXPECT_EQ(d.Select(0xEF02), 0x6A82);
  EXPECT_EQ(d.Send({0x00, 0x20, 0x00, 0x00, 0x00}), 0x6A82);
  EXPECT_EQ(d.Select(kApp), 0x9000);
}

TEST_P(CardPin, DeviceAuthenticationGuardsTheKeyChange) {
  const Bytes devKey = {'1', '2', '3', '4', '5', '6', '7', '8',
                        '1', '2', '3', '4', '5', '6', '7', '8'};
  const Bytes newKey(16, 0x5A);
  // The 8-byte challenge and 8 zero bytes fill one SM4 block. Each call fetches a new challenge.
  auto devAuth = [&](const Bytes& key) {
    const Bytes r = d.Challenge();
    return d.Send(Apdu(0x80, 0x82, 0x00, 0x00, Sm4(key, Cat({r, Bytes(8, 0)}))));
  };
  EXPECT_EQ(d.Send(Apdu(0x80, 0xD4, 0x3F, 0x00, newKey)), 0x6982);
  EXPECT_EQ(devAuth(newKey), 0x6984);
  EXPECT_EQ(d.Send(Apdu(0x80, 0xD4, 0x3F, 0x00, newKey)), 0x6982);
  EXPECT_EQ(devAuth(devKey), 0x9000);
  // The wrong length is refused without ending the authentication, since the next key change
  // passes without a new one.
  EXPECT_EQ(d.Send(Apdu(0x80, 0xD4, 0x3F, 0x00, Bytes(15, 1))), 0x6700);
  EXPECT_EQ(d.Send(Apdu(0x80, 0xD4, 0x3F, 0x00, newKey)), 0x9000);
  // Selecting a DF ends the device authentication.
  ASSERT_EQ(d.Select(0x3F00), 0x9000);
  EXPECT_EQ(d.Send(Apdu(0x80, 0xD4, 0x3F, 0x00, devKey)), 0x6982);
  // The old key failing and the new one passing shows that the change took effect.
  EXPECT_EQ(devAuth(devKey), 0x6984);
  EXPECT_EQ(devAuth(newKey), 0x9000);
  // A cryptogram shorter than 16 bytes cannot match.
  const Bytes r = d.Challenge();
  Bytes c = Sm4(newKey, Cat({r, Bytes(8, 0)}));
  c.resize(8);
  EXPECT_EQ(d.Send(Apdu(0x80, 0x82, 0x00, 0x00, c)), 0x6984);
}

TEST_P(CardPin, ExternalAuthenticationAllowsTheMfErase) {
  const auto seeds = m_card.GetImage().SeedKeys();
  const Bytes k96(seeds.k96.begin(), seeds.k96.end());
  EXPECT_EQ(d.Send({0x80, 0x0E, 0x00, 0x00, 0x00}), 0x6982);
  // The "to clear" form: E || 00 x 8. A wrong key answers 6300.
  Bytes r = d.Challenge();
  EXPECT_EQ(d.Send(Apdu(0x00, 0x82, 0x00, 0x01, Cat({Des3(Bytes(16, 1), r), Bytes(8, 0)}))),
            0x6300);
  r = d.Challenge();
  EXPECT_EQ(d.Send(Apdu(0x00, 0x82, 0x00, 0x01, Cat({Des3(k96, r), Bytes(8, 0)}))), 0x9000);
  EXPECT_EQ(d.Send({0x80, 0x0E, 0x00, 0x00, 0x00}), 0x9000);
  EXPECT_EQ(d.Select(0x3F00), 0x6A82);
  // Nothing in use: all of the 0x10000 bytes are free (V1 answers in 2 bytes).
  if (GetParam() == EGeneration::V1) {
    EXPECT_EQ(d.Send({0x80, 0x26, 0x00, 0x00, 0x02}), 0x9000);
    // 10000 does not fit in two bytes, so V1 answers the largest value, FFFF, while V2 gives the
    // exact count in four.
    EXPECT_EQ(d.Out(), (Bytes{0xFF, 0xFF}));
  } else {
    EXPECT_EQ(d.Send({0x80, 0x26, 0x01, 0x00, 0x00}), 0x9000);
    EXPECT_EQ(d.Out(), (Bytes{0x00, 0x01, 0x00, 0x00}));
  }

  // The MF again, with the create-MF bytes of the generation.
  const Bytes name = {'1', 'P', 'A', 'Y', '.', 'S', 'Y', 'S', '.', 'D', 'D', 'F', '0', '1'};
  EXPECT_EQ(d.Send(Apdu(0x80, 0x2A, 0x00, 0x00, Bytes(8, 0xFF))), 0x9000);
  // V1 has two more bytes between the file id and F1 F1, and a closing 00 after the name: 24 bytes
  // against 22 for V2.
  const Bytes create =
      GetParam() == EGeneration::V1
          ? Apdu(0x80, 0xE0, 0x00, 0x00,
                 Cat({{0x3F, 0x00, 0x00, 0x00, 0xF1, 0xF1, 0x01, 0x00, 0x00}, name, {0x00}}))
          : Apdu(0x80, 0xE0, 0x00, 0x00,
                 Cat({{0x3F, 0x00, 0xF1, 0xF1, 0x01, 0x00, 0x00, 0x00}, name}));
  EXPECT_EQ(d.Send(create), 0x9000);
  EXPECT_EQ(d.Send(create), 0x6A89);
  ASSERT_EQ(d.Select(0x3F00), 0x9000);
  // The length 14 is 20 bytes: 4 for the file id item, 2 for the tag and length of the name, and
  // 14 for the name.
  EXPECT_EQ(d.Out(), Cat({{0x6F, 0x14, 0x83, 0x02, 0x3F, 0x00, 0x84, 0x0E}, name}));

  // The MAC form, under the configured K96 now that the MF has no key file.
  r = d.Challenge();
  const Bytes e = Des3(k96, r);
  EXPECT_EQ(d.Send(Apdu(0x00, 0x82, 0x00, 0x01,
                        Cat({e, Mac4(k96, r, Cat({{0x00, 0x82, 0x00, 0x01, 0x08}, e}))}))),
            0x9000);
  r = d.Challenge();
  // The cryptogram is right, but four trailing bytes are taken as a MAC, and zeros do not match
  // it. Only the form with eight zeros goes without one.
  EXPECT_EQ(d.Send(Apdu(0x00, 0x82, 0x00, 0x01, Cat({Des3(k96, r), Bytes(4, 0)}))), 0x6300);
}

}  // namespace
