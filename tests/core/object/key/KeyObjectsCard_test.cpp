// The RSA key objects on the card: the key files byte for byte, the record,
// the key pair the flags choose, and another process reading the keys back
// from the card.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KeyObjectTestKit.h"
#include "core/container/ContainerFile.h"
#include "core/object/key/PrivateKeyRSA.h"
#include "support/RsaKeyKit.h"

namespace {

using objtest::Bytes;
using objtest::MakeObject;
using objtest::ObjectPtr;
using objtest::Read;
using objtest::RsaKey;
using objtest::Tmpl;

// Runs RSA key objects against the virtual card and checks the result at three levels: the
// attributes the object reports, the key files, and the container record. Imports go through
// MakeObject, while generation calls CreateIObject and Generate itself. The label decides the
// container, so a public and a private key with the same label share one record, and a new label
// takes the next. Within a container the usage flags choose key pair 0 or 1, which fixes the file
// id, the flag byte and the key block. SetUp must have selected the application and verified the
// PIN before a test body runs.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// An item of the card's key form: a tag, a one-byte length (256 as 0), the
// number right-aligned in that length.
Bytes Item(char cTag, const Bytes& value, size_t ulLen) {
  // The narrowing cast is what turns a length of 256 into 0, while 64 and 128 are stored as they
  // are.
  Bytes out{static_cast<uint8_t>(cTag), static_cast<uint8_t>(ulLen)};
  // Pads between header and number: a 63-byte prime in a 64-byte item grows the vector to 3 bytes,
  // one of them zero, and the number then ends at byte 66. The value must not be longer than
  // ulLen, or the subtraction would cut into the header or wrap around.
  out.resize(2 + ulLen - value.size(), 0);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
// The exponent 65537 in four bytes, 00 01 00 01. It has the same length for both key sizes, unlike
// the other items.
const Bytes kExponentItem = {'e', 4, 0, 1, 0, 1};

// An empty needle is found in any haystack that is not empty, so a check for absence needs a
// needle with content.
bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class KeyObjectsCardTest : public objtest::ObjectTest {
 protected:
  // The base class comes first because it provides m_pToken and m_pCard. A failed assertion here
  // keeps the test body from running. The trace is cleared last so that the commands of the
  // selection and the PIN check do not enter later counts.
  void SetUp() override {
    ObjectTest::SetUp();
    ASSERT_EQ(m_pToken->SwitchToCurrentApp(0, 0, 0), QVR_OK);
    ASSERT_EQ(m_pToken->GetDevice()->VerifyPIN(tokentest::kUserPIN, 1), QVR_OK);
    m_pCard->ClearTrace();
  }

  // Returns a copy of record i as the card holds it at the time of the call. A test that changes
  // the card must call it again to see the effect, and i must lie within the file.
  Bytes Record(uint32_t i) {
    const Bytes file = File(QV_CONTAINER_INFO_FILE_ID);
    return Bytes(file.begin() + i * QV_CONTAINER_RECORD_SIZE, file.begin() + (i + 1) * QV_CONTAINER_RECORD_SIZE);
  }
  // A file shorter than n comes back at its own length and not padded, so a truncated key file
  // fails the comparison. Bytes beyond n are left out, since the file may be larger than the key
  // form.
  Bytes FileStart(uint16_t wFid, size_t n) {
    Bytes file = File(wFid);
    file.resize(std::min(file.size(), n));
    return file;
  }
  // Returns the same template it was given, so callers can chain the usage flags that decide the
  // key pair.
  static Tmpl& PublicImport(Tmpl& t, const qvtest::SRsaNumbers& k, const std::string& label) {
    RsaKey(t, CKO_PUBLIC_KEY, true).Bool(CKA_PRIVATE, false).Text(CKA_LABEL, label);
    return t.Raw(CKA_MODULUS, k.n).Raw(CKA_PUBLIC_EXPONENT, k.e);
  }
  // Supplies the private exponent together with the five CRT numbers. An import that lacks the
  // second prime is refused as incomplete, so a shortened version of this template would not do.
  static Tmpl& PrivateImport(Tmpl& t, const qvtest::SRsaNumbers& k, const std::string& label) {
    RsaKey(t, CKO_PRIVATE_KEY, true).Bool(CKA_PRIVATE, true).Bool(CKA_SENSITIVE, true).Text(CKA_LABEL, label);
    t.Raw(CKA_MODULUS, k.n).Raw(CKA_PUBLIC_EXPONENT, k.e).Raw(CKA_PRIVATE_EXPONENT, k.d);
    return t.Raw(CKA_PRIME_1, k.p).Raw(CKA_PRIME_2, k.q).Raw(CKA_EXPONENT_1, k.dP).Raw(CKA_EXPONENT_2, k.dQ)
        .Raw(CKA_COEFFICIENT, k.qInv);
  }
};

// The key objects another process rebuilds from a copy of the card.
std::vector<std::string> KeysRebuiltInAnotherProcess(vtoken::CCard& card, const std::string& sn) {
  std::vector<std::string> lines = objtest::RebuiltInAnotherProcess(card, sn);
  // Drops the lines whose attribute 0, the class, has the value 0, which is CKO_DATA. What remains
  // can be compared with the dump of the key objects.
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("0=0:00000000 "); });
  return lines;
}

TEST_F(KeyObjectsCardTest, ImportedPairsLandInTheirCardFormsAndAnotherProcessReadsThemBack) {
  struct Case {
    unsigned bits;
    uint8_t bAlg;
    size_t pubLen, priLen;
  };
  // The lengths follow from the items, each with a two-byte header. For 1024 bits the public form
  // is 130 + 6 = 136, and the private form is 5 * 66 + 130 + 6 = 466. For 2048 bits they are 258 +
  // 6 = 264 and 5 * 130 + 258 + 6 = 914.
  const Case cases[] = {{1024, QV_CARD_ALG_RSA1024, 136, 466}, {2048, QV_CARD_ALG_RSA2048, 264, 914}};
  // Keeps the objects of both rounds alive, because their dump after the loop is the expected
  // value for the other process.
  std::vector<ObjectPtr> made;
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const qvtest::SRsaNumbers k = qvtest::NumbersOf(qvtest::TestRsaKey(c.bits));
    const std::string label = "pair" + std::to_string(c.bits);
    const size_t n = c.bits / 8;

    Tmpl pub;
    PublicImport(pub, k, label).Bool(CKA_ENCRYPT, true).Bool(CKA_VERIFY, true).Raw(CKA_ID, {1, 2, 3});
    pub.Text(CKA_SUBJECT, "Alice");
    uint32_t rv = 0;
    made.push_back(MakeObject(m_pToken, pub, &rv));
    ASSERT_EQ(rv, CKR_OK) << c.bits;
    // Container i holds two pairs, so its first public file is 0x2F31 for i = 0 and 0x2F33 for i =
    // 1. The attribute returns the id low byte first, hence 31 2F.
    const auto wPub = static_cast<uint16_t>(0x2F31 + 2 * i);
    EXPECT_EQ(Read(*made.back(), CKA_QVFID), Bytes({static_cast<uint8_t>(wPub), 0x2F})) << c.bits;
    const Bytes pubForm = Cat({Item('n', k.n, n), kExponentItem});
    ASSERT_EQ(pubForm.size(), c.pubLen);
    EXPECT_EQ(FileStart(wPub, c.pubLen), pubForm) << c.bits;

    // Limits the command checks below to the private import. The public import before it has
    // commands of its own.
    m_pCard->ClearTrace();
    Tmpl pri;
    PrivateImport(pri, k, label).Bool(CKA_DECRYPT, true).Bool(CKA_SIGN, true).Raw(CKA_ID, {1, 2, 3});
    pri.Text(CKA_SUBJECT, "Alice");
    made.push_back(MakeObject(m_pToken, pri, &rv));
    ASSERT_EQ(rv, CKR_OK) << c.bits;
    const auto wPri = static_cast<uint16_t>(0x2F11 + 2 * i);
    EXPECT_EQ(Read(*made.back(), CKA_QVFID), Bytes({static_cast<uint8_t>(wPri), 0x2F})) << c.bits;
    const size_t h = n / 2;
    const Bytes priForm = Cat({Item('p', k.p, h), Item('q', k.q, h), Item('P', k.dP, h), Item('Q', k.dQ, h),
                               Item('I', k.qInv, h), Item('n', k.n, n), kExponentItem});
    ASSERT_EQ(priForm.size(), c.priLen);
    EXPECT_EQ(FileStart(wPri, c.priLen), priForm) << c.bits;
    // Only enciphered writes carried it: no command shows a prime.
    EXPECT_GT(Count("04 D6"), 0u);
    // Searching for the first 16 bytes, not the whole prime, also catches a command that carries
    // just the beginning of it.
    for (const Bytes& command : tokentest::Commands(*m_pCard)) {
      EXPECT_FALSE(Contains(command, Bytes(k.p.begin(), k.p.begin() + 16))) << c.bits;
    }

    const Bytes record = Record(i);
    EXPECT_EQ(std::string(record.begin(), record.begin() + static_cast<long>(label.size())), label);
    EXPECT_EQ(record[QV_CI_STATE], 1);
    EXPECT_EQ(record[QV_CI_TYPE], 1);
    EXPECT_EQ(record[QV_CI_ALG], c.bAlg);
    // One byte for both halves of pair 0: 0x01 for the public key and 0x10 for the private key.
    // The private import must add its bit without clearing the one already there.
    EXPECT_EQ(record[QV_CI_KEY_FLAGS], 0x11);
    // The sum of 1 for encrypt or decrypt and 2 for verify or sign.
    EXPECT_EQ(record[QV_CI_KEY_SPEC], 3);
    // The identifier is stored behind a length byte, so 1, 2, 3 becomes 3, 1, 2, 3.
    EXPECT_EQ(Bytes(record.begin() + QV_CI_KEY_BLOCK + QV_CI_BLOCK_SKI, record.begin() + QV_CI_KEY_BLOCK + QV_CI_BLOCK_SKI + 4),
              Bytes({3, 1, 2, 3}));
    // The private values are gone from the object once the card holds them.
    const auto* pKey = dynamic_cast<CPrivateKeyRSA*>(made.back().get());
    ASSERT_NE(pKey, nullptr);
    // Compares the whole 128-byte field, although a prime of the 1024-bit key fills half of it, so
    // leftovers in either half would show.
    EXPECT_EQ(Bytes(pKey->Key().prime1, pKey->Key().prime1 + sizeof(pKey->Key().prime1)), Bytes(128, 0));
    EXPECT_EQ(Bytes(pKey->Key().privateExponent, pKey->Key().privateExponent + 256), Bytes(256, 0));
  }
  std::vector<IObject*> objects;
  for (const ObjectPtr& p : made) objects.push_back(p.get());
  std::vector<std::string> expected = objtest::DumpAll(objects);
  // A public key read from the card counts as trusted.
  for (std::string& line : expected) {
    // The pattern includes the spaces on both sides, so it cannot match inside a longer value, and
    // its nine characters are replaced by nine others. Private keys have no such entry and stay
    // unchanged.
    const size_t at = line.find(" 86=0:00 ");
    if (at != std::string::npos) line.replace(at, 9, " 86=0:01 ");
  }
  // The vectors are compared element by element, so the number and order of the objects count as
  // well as their attributes.
  EXPECT_EQ(KeysRebuiltInAnotherProcess(*m_pCard, m_sn), expected);
}

TEST_F(KeyObjectsCardTest, KeyPairAndSpecFollowTheFlags) {
  struct Case {
    const char* what;
    uint32_t ulClass;
    bool bFirst, bSecond;  // encrypt and verify, or decrypt and sign
    uint32_t pair;
    uint8_t spec;
  };
  // Encrypt or decrypt leads to pair 0, with or without the second flag. Pair 1 is taken when
  // verify or sign stands alone.
  const Case cases[] = {
      {"public: encrypt and verify", CKO_PUBLIC_KEY, true, true, 0, 3},
      {"public: encrypt", CKO_PUBLIC_KEY, true, false, 0, 1},
      {"public: verify", CKO_PUBLIC_KEY, false, true, 1, 2},
      {"private: decrypt and sign", CKO_PRIVATE_KEY, true, true, 0, 3},
      {"private: decrypt", CKO_PRIVATE_KEY, true, false, 0, 1},
      {"private: sign", CKO_PRIVATE_KEY, false, true, 1, 2},
  };
  const qvtest::SRsaNumbers k = qvtest::NumbersOf(qvtest::TestRsaKey(1024));
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // A label of its own gives each row a new container, which is why record i belongs to row i.
    // The containers stay on the card after the objects are gone.
    const std::string label = "flags" + std::to_string(i);
    Tmpl t;
    if (c.ulClass == CKO_PUBLIC_KEY) {
      PublicImport(t, k, label).Bool(CKA_ENCRYPT, c.bFirst).Bool(CKA_VERIFY, c.bSecond);
    } else {
      PrivateImport(t, k, label).Bool(CKA_DECRYPT, c.bFirst).Bool(CKA_SIGN, c.bSecond);
    }
    uint32_t rv = 0;
    ObjectPtr key = MakeObject(m_pToken, t, &rv);
    ASSERT_EQ(rv, CKR_OK) << c.what;
    const uint16_t wBase = c.ulClass == CKO_PUBLIC_KEY ? 0x2F31 : 0x2F11;
    // For the verify row, i = 2 and pair 1 give 0x2F31 + 4 + 1 = 0x2F36. The sign row, with i = 5,
    // gives 0x2F11 + 10 + 1 = 0x2F1C.
    const auto wFile = static_cast<uint16_t>(wBase + 2 * i + c.pair);
    EXPECT_EQ(Read(*key, CKA_QVFID), Bytes({static_cast<uint8_t>(wFile), 0x2F})) << c.what;
    const Bytes record = Record(i);
    EXPECT_EQ(record[QV_CI_KEY_SPEC + c.pair], c.spec) << c.what;
    EXPECT_EQ(record[QV_CI_KEY_FLAGS + c.pair], c.ulClass == CKO_PUBLIC_KEY ? 0x01 : 0x10) << c.what;
    // The flags of the other pair must stay zero, or the container would claim a key that was not
    // imported.
    EXPECT_EQ(record[QV_CI_KEY_FLAGS + 1 - c.pair], 0) << c.what;
  }
}

TEST_F(KeyObjectsCardTest, RefusedImportsAndGenerationsLeaveTheCardAsItWas) {
  const qvtest::SRsaNumbers k1024 = qvtest::NumbersOf(qvtest::TestRsaKey(1024));
  struct Case {
    const char* what;
    uint32_t ulClass;
    bool bGenerate;
    void (*fill)(Tmpl&, const qvtest::SRsaNumbers&);
    uint32_t rv;
  };
  const Case cases[] = {
      {"generate 1536 bits", CKO_PUBLIC_KEY, true,
       [](Tmpl& t, const qvtest::SRsaNumbers&) {
         t.U32(CKA_MODULUS_BITS, 1536).Raw(CKA_PUBLIC_EXPONENT, {1, 0, 1});
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"generate with exponent 3", CKO_PUBLIC_KEY, true,
       [](Tmpl& t, const qvtest::SRsaNumbers&) { t.U32(CKA_MODULUS_BITS, 1024).Raw(CKA_PUBLIC_EXPONENT, {3}); },
       CKR_TEMPLATE_INCONSISTENT},
      {"import a 1536-bit private key", CKO_PRIVATE_KEY, false,
       [](Tmpl& t, const qvtest::SRsaNumbers& k) {
         // 192 bytes are 1536 bits. The other numbers belong to the 1024-bit key, and the refusal
         // comes before the image changes.
         t.Raw(CKA_MODULUS, Bytes(192, 0xC5)).Raw(CKA_PRIVATE_EXPONENT, k.d).Raw(CKA_PRIME_1, k.p);
         t.Raw(CKA_PRIME_2, k.q).Raw(CKA_EXPONENT_1, k.dP).Raw(CKA_EXPONENT_2, k.dQ).Raw(CKA_COEFFICIENT, k.qInv);
       },
       CKR_TEMPLATE_INCONSISTENT},
      {"import a private key without its second prime", CKO_PRIVATE_KEY, false,
       [](Tmpl& t, const qvtest::SRsaNumbers& k) {
         t.Raw(CKA_MODULUS, k.n).Raw(CKA_PRIVATE_EXPONENT, k.d).Raw(CKA_PRIME_1, k.p);
         t.Raw(CKA_EXPONENT_1, k.dP).Raw(CKA_EXPONENT_2, k.dQ).Raw(CKA_COEFFICIENT, k.qInv);
       },
       CKR_TEMPLATE_INCOMPLETE},
      {"import a prime longer than half the modulus", CKO_PRIVATE_KEY, false,
       [](Tmpl& t, const qvtest::SRsaNumbers& k) {
         // Half of the 128-byte modulus is 64 bytes, so 65 is the first length that is too long.
         t.Raw(CKA_MODULUS, k.n).Raw(CKA_PRIVATE_EXPONENT, k.d).Raw(CKA_PRIME_1, Bytes(65, 0x81));
         t.Raw(CKA_PRIME_2, k.q).Raw(CKA_EXPONENT_1, k.dP).Raw(CKA_EXPONENT_2, k.dQ).Raw(CKA_COEFFICIENT, k.qInv);
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"import a public key of 1000 bits", CKO_PUBLIC_KEY, false,
       [](Tmpl& t, const qvtest::SRsaNumbers&) { t.Raw(CKA_MODULUS, Bytes(125, 0xC5)).Raw(CKA_PUBLIC_EXPONENT, {1, 0, 1}); },
       CKR_ATTRIBUTE_VALUE_INVALID},
  };
  const std::string image = Image();
  for (const Case& c : cases) {
    Tmpl t;
    RsaKey(t, c.ulClass, true).Text(CKA_LABEL, "refused");
    c.fill(t, k1024);
    IObject* pRaw = nullptr;
    // The object is made separately because MakeObject always calls Create, while two rows need
    // Generate. The assertion also shows that CreateIObject accepts these templates and that the
    // refusal comes from the second step.
    ASSERT_EQ(IObject::CreateIObject(m_pToken, t.Data(), t.Count(), &pRaw), CKR_OK) << c.what;
    ObjectPtr key(pRaw);
    const uint32_t rv = c.bGenerate ? key->Generate(t.Data(), t.Count()) : key->Create(t.Data(), t.Count());
    EXPECT_EQ(rv, c.rv) << c.what;
    EXPECT_EQ(Image(), image) << c.what;
  }
}

TEST_F(KeyObjectsCardTest, AGeneratedPairIsMadeOnTheCardAndTheBlockKeepsTheAttributes) {
  Tmpl pub;
  // With verify alone the pair is 1, so the public file is 0x2F31 + 1 = 0x2F32.
  RsaKey(pub, CKO_PUBLIC_KEY, true).Text(CKA_LABEL, "gen").Bool(CKA_ENCRYPT, false).Bool(CKA_VERIFY, true);
  pub.U32(CKA_MODULUS_BITS, 2048).Raw(CKA_PUBLIC_EXPONENT, {1, 0, 1}).Raw(CKA_ID, Bytes(40, 0x44));
  IObject* pRaw = nullptr;
  ASSERT_EQ(IObject::CreateIObject(m_pToken, pub.Data(), pub.Count(), &pRaw), CKR_OK);
  ObjectPtr pubKey(pRaw);
  ASSERT_EQ(pubKey->Generate(pub.Data(), pub.Count()), CKR_OK);
  EXPECT_EQ(Read(*pubKey, CKA_QVFID), Bytes({0x32, 0x2F}));
  EXPECT_EQ(Read(*pubKey, CKA_QVALGID), Bytes({QV_CARD_ALG_RSA2048}));
  Bytes record = Record(0);
  // Generating through the public object sets both bits at once, since the card makes both halves.
  // An import sets just the bit of its own class.
  EXPECT_EQ(record[QV_CI_KEY_FLAGS + 1], 0x11);
  EXPECT_EQ(record[QV_CI_KEY_SPEC + 1], 2);
  // The identifier: its length, and the 23 bytes the record has room for.
  const size_t ski = QV_CI_KEY_BLOCK + QV_CI_KEY_BLOCK_LEN + QV_CI_BLOCK_SKI;
  Bytes expectedId(24, 0x44);
  expectedId[0] = 40;
  EXPECT_EQ(Bytes(record.begin() + static_cast<long>(ski), record.begin() + static_cast<long>(ski) + 24), expectedId);

  // What the card made, read back into an object that names the file.
  Tmpl byFile;
  RsaKey(byFile, CKO_PUBLIC_KEY, true).U16(CKA_QVFID, 0x2F32).Byte(CKA_QVALGID, QV_CARD_ALG_RSA2048);
  uint32_t rv = 0;
  ObjectPtr readBack = MakeObject(m_pToken, byFile, &rv);
  ASSERT_EQ(rv, CKR_OK);
  const Bytes modulus = Read(*readBack, CKA_MODULUS);
  ASSERT_EQ(modulus.size(), 256u);
  // A set top bit means that the modulus really has 2048 bits and not just 256 bytes.
  EXPECT_EQ(modulus[0] & 0x80, 0x80);
  const Bytes exponent = Read(*readBack, CKA_PUBLIC_EXPONENT);
  ASSERT_EQ(exponent.size(), 256u);
  // The exponent is read back right-aligned in a field of 256 bytes, so its value stands in the
  // last three.
  EXPECT_EQ(Bytes(exponent.end() - 3, exponent.end()), Bytes({1, 0, 1}));
  // The template did not give the usage flags; they were restored from what the generation left on
  // the card.
  EXPECT_EQ(Read(*readBack, CKA_ENCRYPT), Bytes({0}));
  EXPECT_EQ(Read(*readBack, CKA_VERIFY), Bytes({1}));

  // The private half takes the public file's pair and only fills the block.
  Tmpl pri;
  RsaKey(pri, CKO_PRIVATE_KEY, true).U16(CKA_QVFID, 0x2F12).Bool(CKA_DECRYPT, false).Bool(CKA_SIGN, true);
  pri.Text(CKA_SUBJECT, "Gen").Bool(CKA_UNWRAP, true);
  // pRaw can be used again because pubKey already owns the first object.
  ASSERT_EQ(IObject::CreateIObject(m_pToken, pri.Data(), pri.Count(), &pRaw), CKR_OK);
  ObjectPtr priKey(pRaw);
  m_pCard->ClearTrace();
  ASSERT_EQ(priKey->Generate(pri.Data(), pri.Count()), CKR_OK);
  // The key pair already exists, so this step must not send key material to the card.
  EXPECT_EQ(Count("04 D6"), 0u);
  record = Record(0);
  const size_t block = QV_CI_KEY_BLOCK + QV_CI_KEY_BLOCK_LEN;
  EXPECT_EQ(std::string(record.begin() + static_cast<long>(block), record.begin() + static_cast<long>(block) + 3), "Gen");
  EXPECT_EQ(record[block + 90], 1);  // unwrap
  EXPECT_EQ(record[block + QV_CI_BLOCK_USAGE + 2], 1);  // sign
}

TEST_F(KeyObjectsCardTest, DestroyingKeysClearsTheirFlagsAndTheLastOneFreesTheContainer) {
  const qvtest::SRsaNumbers k = qvtest::NumbersOf(qvtest::TestRsaKey(1024));
  Tmpl pub;
  PublicImport(pub, k, "doomed").Bool(CKA_ENCRYPT, true).Bool(CKA_VERIFY, true);
  Tmpl pri;
  PrivateImport(pri, k, "doomed").Bool(CKA_DECRYPT, true).Bool(CKA_SIGN, true);
  uint32_t rv = 0;
  ObjectPtr pubKey = MakeObject(m_pToken, pub, &rv);
  ASSERT_EQ(rv, CKR_OK);
  ObjectPtr priKey = MakeObject(m_pToken, pri, &rv);
  ASSERT_EQ(rv, CKR_OK);

  // A card failure keeps the object and the record.
  m_pCard->AddInjection({qvtest::HexBytes("00 D6"), 1, 1, 0x6581, {}});
  EXPECT_NE(pubKey->Destroy(), static_cast<uint32_t>(CKR_OK));
  m_pCard->ClearInjections();
  EXPECT_EQ(Record(0)[QV_CI_KEY_FLAGS], 0x11);

  // With the private key left the container stays.
  ASSERT_EQ(pubKey.release()->Destroy(), CKR_OK);
  EXPECT_EQ(Record(0)[QV_CI_KEY_FLAGS], 0x10);
  EXPECT_EQ(Record(0)[QV_CI_STATE], 1);
  EXPECT_TRUE(Exists(0x2F11));
  // Without it the record is free and the key files are gone.
  ASSERT_EQ(priKey.release()->Destroy(), CKR_OK);
  EXPECT_EQ(Record(0)[QV_CI_STATE], 0);
  EXPECT_FALSE(Exists(0x2F11));
  EXPECT_FALSE(Exists(0x2F31));
}

TEST_F(KeyObjectsCardTest, ATokenCopyOfAKeyTheCardLacksIsRefusedAndANewFileIdReloads) {
  const qvtest::SRsaNumbers k1024 = qvtest::NumbersOf(qvtest::TestRsaKey(1024));
  const qvtest::SRsaNumbers k2048 = qvtest::NumbersOf(qvtest::TestRsaKey(2048));
  uint32_t rv = 0;
  // Fills container 0 with the 1024-bit pair and container 1 with the 2048-bit pair. The subject
  // is given with the public key alone.
  for (const auto& [k, label] : {std::pair{&k1024, "first"}, std::pair{&k2048, "second"}}) {
    Tmpl pub;
    PublicImport(pub, *k, label).Bool(CKA_ENCRYPT, true).Bool(CKA_VERIFY, true).Text(CKA_SUBJECT, label);
    ObjectPtr madePub = MakeObject(m_pToken, pub, &rv);
    ASSERT_EQ(rv, CKR_OK) << label;
    Tmpl pri;
    PrivateImport(pri, *k, label).Bool(CKA_DECRYPT, true).Bool(CKA_SIGN, true);
    ObjectPtr madePri = MakeObject(m_pToken, pri, &rv);
    ASSERT_EQ(rv, CKR_OK) << label;
  }

  // A session key copied to the token: no card file holds it, and nothing
  // is written for it (the label would have picked key pair 1).
  Tmpl session;
  RsaKey(session, CKO_PRIVATE_KEY, false).Text(CKA_LABEL, "my rsakey2 copy");
  ObjectPtr sessionKey = MakeObject(m_pToken, session, &rv);
  ASSERT_EQ(rv, CKR_OK);
  const std::string image = Image();
  Tmpl toToken;
  toToken.Bool(CKA_TOKEN, true);
  // A value that is not null, so the check below proves that Copy cleared the pointer on failure.
  IObject* pCopy = reinterpret_cast<IObject*>(1);
  EXPECT_EQ(sessionKey->Copy(toToken.Data(), toToken.Count(), &pCopy), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(pCopy, nullptr);
  EXPECT_EQ(Image(), image);

  // An object of container 0's key takes container 1's when its file id
  // changes: modulus, size and key block come from the card again.
  Tmpl byFile;
  RsaKey(byFile, CKO_PRIVATE_KEY, true).U16(CKA_QVFID, 0x2F11).Byte(CKA_QVALGID, QV_CARD_ALG_RSA1024);
  ObjectPtr key = MakeObject(m_pToken, byFile, &rv);
  ASSERT_EQ(rv, CKR_OK);
  EXPECT_EQ(Read(*key, CKA_MODULUS), k1024.n);
  // The private import had no subject. The one read here came with the public key, as both halves
  // of a pair share one key block.
  EXPECT_EQ(Read(*key, CKA_SUBJECT), Bytes({'f', 'i', 'r', 's', 't', 0}));
  Tmpl move;
  // 0x2F13 is pair 0 of container 1. The algorithm changes in the same call because the key there
  // has a different size.
  move.U16(CKA_QVFID, 0x2F13).Byte(CKA_QVALGID, QV_CARD_ALG_RSA2048);
  ASSERT_EQ(key->SetAttributeValue(move.Data(), move.Count()), CKR_OK);
  EXPECT_EQ(Read(*key, CKA_MODULUS), k2048.n);
  EXPECT_EQ(Read(*key, CKA_SUBJECT), Bytes({'s', 'e', 'c', 'o', 'n', 'd', 0}));
  EXPECT_EQ(Image(), image);
}

TEST_F(KeyObjectsCardTest, AnIdentifierLengthFromTheCardIsBoundedByTheField) {
  const qvtest::SRsaNumbers k = qvtest::NumbersOf(qvtest::TestRsaKey(1024));
  Tmpl pub;
  PublicImport(pub, k, "ids").Bool(CKA_ENCRYPT, true).Bool(CKA_VERIFY, true).Raw(CKA_ID, {9, 8, 7});
  uint32_t rv = 0;
  ObjectPtr made = MakeObject(m_pToken, pub, &rv);
  ASSERT_EQ(rv, CKR_OK);
  const size_t ski = QV_CI_KEY_BLOCK + QV_CI_BLOCK_SKI;
  struct Case {
    uint8_t bLen;
    size_t expected;
  };
  // Up to 127 the stored length is taken as it is, and 255 is cut to 127. That agrees with the
  // import side, where an id of 128 bytes is refused.
  for (const Case& c : {Case{3, 3}, Case{40, 40}, Case{127, 127}, Case{255, 127}}) {
    uint8_t abRecord[QV_CONTAINER_RECORD_SIZE];
    ASSERT_EQ(m_pToken->ReadContainerInfoFile(abRecord, 0, 1), QVR_OK);
    // Changes the length byte alone and writes the record back, so the three identifier bytes and
    // the rest of the record keep their values.
    abRecord[ski] = c.bLen;
    ASSERT_EQ(m_pToken->WriteContainerInfoFile(abRecord, 0, 1), QVR_OK);
    Tmpl byFile;
    RsaKey(byFile, CKO_PUBLIC_KEY, true).U16(CKA_QVFID, 0x2F31).Byte(CKA_QVALGID, QV_CARD_ALG_RSA1024);
    ObjectPtr key = MakeObject(m_pToken, byFile, &rv);
    ASSERT_EQ(rv, CKR_OK) << int{c.bLen};
    // Whatever the length claims beyond the three stored bytes must read as zeros.
    Bytes expected(c.expected, 0);
    // The temporary vector lives until the end of this statement, which is long enough for the
    // copy.
    std::copy_n(Bytes{9, 8, 7}.begin(), 3, expected.begin());
    EXPECT_EQ(Read(*key, CKA_ID), expected) << int{c.bLen};
  }
}

}  // namespace
