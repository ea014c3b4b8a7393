/*
 * Checks the seed key derivation from three sides: its argument rules, fixed expected keys, and a
 * second implementation built on OpenSSL. Derive wraps the call under test and reports a failed
 * return code itself, so the tests can compare plain byte strings. OracleDerive recomputes the
 * same key from its parts, and the comparison runs over the built-in seed and over random inputs.
 * The tests that use the built-in seed first put a TempSettings in place, because GetBuiltinSeed
 * and DeriveBuiltinSeedKey depend on the seed setting. The last test also points the log at a
 * temporary folder and searches what was written there.
 */
#include "crypto/SeedKey.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "crypto/CipherOracle.h"
#include "runtime/Log.h"
#include "support/TempSettings.h"

namespace {

using qvtest::Bytes;
using qvtest::Hex;

// The complete set of accepted selectors: multiples of 16 from 16 to 112. OracleDerive turns them
// into table indexes 0 to 6.
constexpr uint32_t kSelectors[] = {16, 32, 48, 64, 80, 96, 112};

// The terminating zero is not included, so a text of 16 characters gives a seed of exactly 16
// bytes.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Every row that breaks a rule is refused with the output untouched; the
// others succeed. A null salt is no salt, whatever its length.
TEST(DeriveSeedKey, ArgumentTable) {
  // With bSalt false a null pointer is passed but ulSaltLen still goes along, which is how the
  // "null salt of 5" row is expressed.
  struct Case {
    const char* what;
    bool bNullSeed;
    uint32_t ulSeedLen;
    bool bSalt;
    uint32_t ulSaltLen;
    uint32_t ulSelector;
    bool bNullOut;
    uint32_t ulOutLen;
    uint32_t ulMode;
    QVRESULT expect;
  };
  // The rows sit on both sides of each limit: seed 8 to 32 bytes, a non-null salt of at least 8,
  // output 8 to 32, mode exactly 1. Selector 17 is in range but no multiple of 16, while 2^32-16
  // is a multiple but far out of range.
  const Case cases[] = {
      {"valid", false, 16, false, 0, 64, false, 16, 1, QVR_OK},
      {"null seed", true, 16, false, 0, 64, false, 16, 1, QVR_SEEDKEY_BAD_ARGUMENT},
      {"seed 7", false, 7, false, 0, 64, false, 16, 1, QVR_SEEDKEY_BAD_ARGUMENT},
      {"seed 8", false, 8, false, 0, 64, false, 16, 1, QVR_OK},
      {"seed 32", false, 32, false, 0, 64, false, 16, 1, QVR_OK},
      {"seed 33", false, 33, false, 0, 64, false, 16, 1, QVR_SEEDKEY_BAD_ARGUMENT},
      {"seed 0", false, 0, false, 0, 64, false, 16, 1, QVR_SEEDKEY_BAD_ARGUMENT},
      {"salt 7", false, 16, true, 7, 64, false, 16, 1, QVR_SEEDKEY_BAD_ARGUMENT},
      {"salt 0", false, 16, true, 0, 64, false, 16, 1, QVR_SEEDKEY_BAD_ARGUMENT},
      {"salt 8", false, 16, true, 8, 64, false, 16, 1, QVR_OK},
      {"salt 40", false, 16, true, 40, 64, false, 16, 1, QVR_OK},
      {"null salt of 5", false, 16, false, 5, 64, false, 16, 1, QVR_OK},
      {"null out", false, 16, false, 0, 64, true, 16, 1, QVR_SEEDKEY_BAD_ARGUMENT},
      {"out 0", false, 16, false, 0, 64, false, 0, 1, QVR_SEEDKEY_BAD_ARGUMENT},
      {"out 7", false, 16, false, 0, 64, false, 7, 1, QVR_SEEDKEY_BAD_ARGUMENT},
      {"out 8", false, 16, false, 0, 64, false, 8, 1, QVR_OK},
      {"out 32", false, 16, false, 0, 64, false, 32, 1, QVR_OK},
      {"out 33", false, 16, false, 0, 64, false, 33, 1, QVR_SEEDKEY_BAD_ARGUMENT},
      {"mode 0", false, 16, false, 0, 64, false, 16, 0, QVR_SEEDKEY_BAD_ARGUMENT},
      {"mode 2", false, 16, false, 0, 64, false, 16, 2, QVR_SEEDKEY_BAD_ARGUMENT},
      {"selector 0", false, 16, false, 0, 0, false, 16, 1, QVR_SEEDKEY_BAD_ARGUMENT},
      {"selector 17", false, 16, false, 0, 17, false, 16, 1, QVR_SEEDKEY_BAD_ARGUMENT},
      {"selector 128", false, 16, false, 0, 128, false, 16, 1, QVR_SEEDKEY_BAD_ARGUMENT},
      {"selector 2^32-16", false, 16, false, 0, 0xFFFFFFF0, false, 16, 1, QVR_SEEDKEY_BAD_ARGUMENT},
      {"several faults", true, 40, true, 1, 3, true, 0, 7, QVR_SEEDKEY_BAD_ARGUMENT},
  };
  // All three are 40 bytes, longer than the largest length in the table that goes with a non-null
  // pointer, so a call that wrongly accepts 33 still stays inside the buffers.
  const Bytes seed(40, '7'), salt(40, 0x5A), sentinel(40, 0xEE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out = sentinel;
    const QVRESULT rv = DeriveSeedKey(c.bNullSeed ? nullptr : seed.data(), c.ulSeedLen,
                                      c.bSalt ? salt.data() : nullptr, c.ulSaltLen, c.ulSelector,
                                      c.bNullOut ? nullptr : out.data(), c.ulOutLen, c.ulMode);
    EXPECT_EQ(rv, c.expect);
    // On success only the bytes behind the requested length must keep the sentinel: for "out 8"
    // those are bytes 8 to 39. On refusal written is 0 and all 40 bytes are compared.
    const size_t written = rv == QVR_OK ? c.ulOutLen : 0;
    EXPECT_EQ(Bytes(out.begin() + static_cast<long>(written), out.end()),
              Bytes(sentinel.begin() + static_cast<long>(written), sentinel.end()));
  }
  for (uint32_t selector : kSelectors) {
    Bytes out(16);
    EXPECT_EQ(DeriveSeedKey(seed.data(), 16, nullptr, 0, selector, out.data(), 16, 1), QVR_OK)
        << selector;
  }
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void;
// after a failure the caller still gets a buffer of outLen bytes. saltLenWithoutSalt counts only
// when salt is null.
Bytes Derive(const Bytes& seed, const Bytes* salt, uint32_t selector, uint32_t outLen,
             uint32_t saltLenWithoutSalt = 0) {
  Bytes out(outLen);
  EXPECT_EQ(
      DeriveSeedKey(seed.data(), static_cast<uint32_t>(seed.size()),
                    salt != nullptr ? salt->data() : nullptr,
                    salt != nullptr ? static_cast<uint32_t>(salt->size()) : saltLenWithoutSalt,
                    selector, out.data(), outLen, 1),
      QVR_OK);
  return out;
}

TEST(DeriveSeedKey, SelectorsSeedAndSaltAllCount) {
  const Bytes seed = Text("0123456789ABCDEFGHIJ");
  const Bytes seed16(seed.begin(), seed.begin() + 16);
  const Bytes salt = Text("12345678");

  // Each selector gives its own key.
  std::vector<Bytes> keys;
  for (uint32_t selector : kSelectors) keys.push_back(Derive(seed16, nullptr, selector, 16));
  // Compares each pair once; the seed is the same throughout and there is no salt, so a difference
  // can come from the selector alone.
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << i << " " << j;

  // A shorter output is the tail of the 32-byte one.
  const Bytes full = Derive(seed, &salt, 96, 32);
  // For n = 8 the expected value is bytes 24 to 31 of the full key, not its first 8.
  for (uint32_t n = 8; n <= 32; ++n)
    EXPECT_EQ(Derive(seed, &salt, 96, n), Bytes(full.end() - n, full.end())) << n;

  // A null salt with a length is no salt.
  EXPECT_EQ(Derive(seed16, nullptr, 64, 16, 5), Derive(seed16, nullptr, 64, 16, 0));
  EXPECT_NE(Derive(seed16, &salt, 64, 16), Derive(seed16, nullptr, 64, 16));

  // 20- and 16-byte seeds with the same first 16 bytes share the cipher key
  // but not the digest.
  EXPECT_NE(Derive(seed, nullptr, 64, 16), Derive(seed16, nullptr, 64, 16));
}

// The chosen constants pinned: the built-in seed's default and every
// selector's key with it, and one salted derivation. A change here makes
// every token formatted so far unreachable.
TEST(DeriveSeedKey, GoldenOutputsPinTheConstants) {
  qvtest::TempSettings settings;  // no seed setting: the default applies
  const plat::CSecureBuffer seed = GetBuiltinSeed();
  ASSERT_EQ(Bytes(seed.data(), seed.data() + seed.size()), Text("1007685972866296"));

  // key32 is the full 32-byte output in hex; shorter keys are checked against its tail.
  struct Golden {
    uint32_t selector;
    const char* key32;
  };
  const Golden goldens[] = {
      {16, "f1492344193b8e05249d9c9567e09fd3c44fb78fc7eb5da953cdc3839f0cff41"},
      {32, "aec05533a7f16ea0df1af4d297ee153c6f41fd92f66cc454140878b5f131d967"},
      {48, "9c10628fc636e398708bcf85fb30005f3c24e8b6b6570e0e8050e2d1e57c8618"},
      {64, "ead27390c6588149421ca09750a85b6a23dbcc9ae7fe457b5dc93d51e50c0a24"},
      {80, "c3649c062ab0494a43755628452b7477384b6eef60c213c9e818c30aacca0173"},
      {96, "4b676a47de0f8a8b7d630e0ae8e5b9b2971e3bca9a90beaa4f36f50b9c56b2db"},
      {112, "8ef5ff75a864ecc0af10cd38e108b2e7cd4ce30525cfdd1fb11d8f8720568527"},
  };
  for (const Golden& g : goldens) {
    SCOPED_TRACE(g.selector);
    const Bytes expect = Hex(g.key32);
    EXPECT_EQ(Derive(Bytes(seed.data(), seed.data() + seed.size()), nullptr, g.selector, 32),
              expect);
    // A 16-byte request must give the second half of the 32-byte key. For selector 16 that is the
    // part starting c44fb78f.
    Bytes key16(16);
    ASSERT_EQ(DeriveBuiltinSeedKey(g.selector, key16.data(), 16), QVR_OK);
    EXPECT_EQ(key16, Bytes(expect.begin() + 16, expect.end()));
  }

  // This salt is 12 bytes long and the seed below is 20, so the pinned value also covers a seed
  // longer than the cipher key.
  const Bytes salt = Text("SALT-8bytes!");
  EXPECT_EQ(Derive(Text("0123456789ABCDEFGHIJ"), &salt, 64, 32),
            Hex("a2a176cfd06ea22adefd7a2a20913731be2e09d2db99fb4730d7e93e3a1c637e"));
}

// The derivation rebuilt from OpenSSL's SM3 and SM4-CBC, over the test's own
// copy of the selector constants and the IV (they are internal to the
// derivation). Agreement checks the composition and the byte orders, and the
// copies against the code.
struct Constants {
  // One 16-byte constant per selector, in ascending order: selector 16 uses m[0], selector 112
  // uses m[6].
  Bytes m[7];
  Bytes iv;
};

const Constants& KnownConstants() {
  // Built once on the first call; callers share the reference, which stays valid for the rest of
  // the run.
  static const Constants c = {
      {Hex("c42a1003d3d589c3bfe8023246cc5bec"), Hex("83de954f7a15a3566e7b54abdee4cb01"),
       Hex("99471caff2e2ba86943664eb02a3a129"), Hex("aecbe278536bb8711cb3a8db37242f0d"),
       Hex("037eea0c5329e0c2668a8d9eac9ae18d"), Hex("8a1f6ec75d5cb8b8ef567efaad54d654"),
       Hex("f4ba32c14beb5afe0253964dcf669112")},
      Hex("7f22b5c692082cdbfd7779f93f9066e4")};
  return c;
}

// Hashes seed, selector, constant and salt with SM3, then encrypts the digest with SM4-CBC under a
// key made from seed and constant. The last outLen bytes are the result, so outLen may not exceed
// 32.
Bytes OracleDerive(const Bytes& seed, const Bytes* salt, uint32_t selector, uint32_t outLen) {
  // Needs one of the listed selectors, since nothing here checks the index: 64 gives 64 / 16 - 1 =
  // 3, but 0 would wrap around.
  const Bytes& m = KnownConstants().m[selector / 16 - 1];
  Bytes msg = seed;
  // The selector enters the hash as four bytes, lowest first: 96 becomes 60 00 00 00.
  for (int i = 0; i < 4; ++i) msg.push_back(static_cast<uint8_t>(selector >> (8 * i)));
  msg.insert(msg.end(), m.begin(), m.end());
  if (salt != nullptr) msg.insert(msg.end(), salt->begin(), salt->end());
  Bytes digest(32);
  unsigned int digestLen = 0;
  EVP_MD* sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
  EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), digest.data(), &digestLen, sm3, nullptr), 1);
  EVP_MD_free(sm3);
  Bytes key(16);
  // A seed under 16 bytes is repeated, so with 8 bytes key[8] uses seed[0] again. Of a longer seed
  // only the first 16 bytes count here; the rest acts through the digest alone.
  for (size_t i = 0; i < 16; ++i) key[i] = seed[i % seed.size()] ^ m[i];
  // The 32-byte digest is two whole cipher blocks. Chaining makes the second depend on the first,
  // so even a 16-byte tail depends on the entire digest.
  const Bytes e = qvtest::OracleCrypt("SM4-CBC", true, key, KnownConstants().iv, digest);
  return Bytes(e.end() - outLen, e.end());
}

TEST(DeriveSeedKey, MatchesOpenSslRecomputation) {
  {
    qvtest::TempSettings settings;
    const plat::CSecureBuffer seed = GetBuiltinSeed();
    for (uint32_t selector : kSelectors) {
      const Bytes s(seed.data(), seed.data() + seed.size());
      EXPECT_EQ(Derive(s, nullptr, selector, 32), OracleDerive(s, nullptr, selector, 32))
          << selector;
    }
  }
  // The fixed generator seed repeats the same cases on each run, so a reported case number can be
  // reproduced.
  std::mt19937_64 rng(0x5EED0001);
  for (int c = 0; c < 2000; ++c) {
    // Gives lengths 8 to 32, the full accepted range; the output length below is drawn the same
    // way, and the salt gets 8 to 127 bytes.
    const Bytes seed = qvtest::RandomBytesFrom(rng, 8 + rng() % 25);
    const bool bSalt = (rng() & 1) != 0;
    const Bytes salt = qvtest::RandomBytesFrom(rng, 8 + rng() % 120);
    const uint32_t selector = kSelectors[rng() % 7];
    const uint32_t outLen = static_cast<uint32_t>(8 + rng() % 25);
    ASSERT_EQ(Derive(seed, bSalt ? &salt : nullptr, selector, outLen),
              OracleDerive(seed, bSalt ? &salt : nullptr, selector, outLen))
        << "case " << c;
  }
}

TEST(DeriveSeedKey, BuiltinSeedComesFromTheSettingWhenWellFormed) {
  using Values = std::vector<std::pair<std::string, std::string>>;
  qvtest::TempSettings settings(Values{{kKeyDerivationSeedSetting, "5550123498761234"}});
  plat::CSecureBuffer seed = GetBuiltinSeed();
  EXPECT_EQ(Bytes(seed.data(), seed.data() + seed.size()), Text("5550123498761234"));
  Bytes viaBuiltin(16);
  ASSERT_EQ(DeriveBuiltinSeedKey(112, viaBuiltin.data(), 16), QVR_OK);
  EXPECT_EQ(viaBuiltin, Derive(Text("5550123498761234"), nullptr, 112, 16));

  // Anything but 16 ASCII decimal digits falls back to the default.
  for (const char* bad : {"", "123", "555012349876123", "55501234987612345", "555012349876123a",
                          "5550-12349876123", "0x50123498761234"}) {
    // The seed is fetched again after each change, so this also fails if GetBuiltinSeed keeps the
    // valid value it returned earlier. Three of the bad values are 16 characters long and are
    // wrong only in a character.
    settings.Set(Values{{kKeyDerivationSeedSetting, bad}});
    seed = GetBuiltinSeed();
    EXPECT_EQ(Bytes(seed.data(), seed.data() + seed.size()), Text("1007685972866296")) << bad;
  }
}

// A malformed seed setting is reported, and neither a seed nor a key reaches
// the log: every entry of a run with the log at its most verbose is searched.
TEST(DeriveSeedKey, ErrorsAreLoggedWithoutSeedOrKey) {
  using Values = std::vector<std::pair<std::string, std::string>>;
  // Has the right length of 16 and fails only because of the x.
  const std::string badSeed = "98765432109876x5";
  qvtest::TempDir logDir;
  qvtest::TempSettings settings(Values{
      {"LogFolder", logDir.Path()}, {"MaxLogLevel", "5"}, {kKeyDerivationSeedSetting, badSeed}});
  CLogManager::DestroyInstance();
  ASSERT_TRUE(LoadLogConfigFromRegistry(kLogFolderOfUser, nullptr, "QVK5730_GM"));

  Bytes key(32);
  // Succeeds despite the malformed setting, because the default seed steps in. The key is kept for
  // the search below.
  ASSERT_EQ(DeriveBuiltinSeedKey(96, key.data(), 32), QVR_OK);
  const Bytes seed = Text("1234567890123456");
  // A seed length of 7 is refused, which must produce the error entry. The refusal leaves key
  // alone, so it still holds the built-in key derived above.
  EXPECT_EQ(DeriveSeedKey(seed.data(), 7, nullptr, 0, 64, key.data(), 16, 1),
            QVR_SEEDKEY_BAD_ARGUMENT);
  // The log manager is taken down before the files are read, as the searches need the finished
  // log.
  CLogManager::DestroyInstance();

  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(logDir.Path())) {
    std::ifstream in(entry.path());
    log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // These two finds give the later absence checks their meaning: an empty log would pass those as
  // well.
  EXPECT_NE(log.find(kKeyDerivationSeedSetting), std::string::npos) << log;
  EXPECT_NE(log.find("DeriveSeedKey failed. rv = 0xe0320002"), std::string::npos) << log;
  std::string keyHex;
  // Appends the high digit, then the low one, so 0xa7 becomes "a7".
  for (uint8_t b : key) keyHex += "0123456789abcdef"[b >> 4], keyHex += "0123456789abcdef"[b & 15];
  std::string keyHexUpper = keyHex;
  for (char& c : keyHexUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The key is searched for as lower-case hex, upper-case hex and raw bytes. The rejected setting
  // counts as a secret too: the log may name the setting but not show its value.
  for (const std::string& secret :
       {badSeed, std::string("1007685972866296"), std::string("1234567890123456"), keyHex,
        keyHexUpper, std::string(key.begin(), key.end())})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
