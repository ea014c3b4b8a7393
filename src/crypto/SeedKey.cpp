/*
 * Derives keys by hashing seed, selector and optional salt with SM3, encrypting the digest with
 * SM4-CBC and returning the tail of the ciphertext. DeriveSeedKey checks its arguments before any
 * secret is copied, and keeps its intermediates in one local struct that is wiped whether the
 * cipher succeeds or not. DeriveBuiltinSeedKey takes the seed from the setting, or from the
 * compiled-in default, and runs the same path without a salt.
 */
#include "crypto/SeedKey.h"

#include <cstring>
#include <optional>
#include <string>

#include "crypto/SM3.h"
#include "crypto/SM4.h"
#include "platform/Random.h"
#include "platform/Settings.h"
#include "runtime/Log.h"

namespace {

// These constants were drawn at random once and must never change: tokens
// formatted with keys derived from them would become unreachable.
constexpr uint8_t kSelectorConstants[7][16] = {
    // 16
    {0xc4, 0x2a, 0x10, 0x03, 0xd3, 0xd5, 0x89, 0xc3, 0xbf, 0xe8, 0x02, 0x32, 0x46, 0xcc, 0x5b,
     0xec},
    // 32
    {0x83, 0xde, 0x95, 0x4f, 0x7a, 0x15, 0xa3, 0x56, 0x6e, 0x7b, 0x54, 0xab, 0xde, 0xe4, 0xcb,
     0x01},
    // 48
    {0x99, 0x47, 0x1c, 0xaf, 0xf2, 0xe2, 0xba, 0x86, 0x94, 0x36, 0x64, 0xeb, 0x02, 0xa3, 0xa1,
     0x29},
    // 64
    {0xae, 0xcb, 0xe2, 0x78, 0x53, 0x6b, 0xb8, 0x71, 0x1c, 0xb3, 0xa8, 0xdb, 0x37, 0x24, 0x2f,
     0x0d},
    // 80
    {0x03, 0x7e, 0xea, 0x0c, 0x53, 0x29, 0xe0, 0xc2, 0x66, 0x8a, 0x8d, 0x9e, 0xac, 0x9a, 0xe1,
     0x8d},
    // 96
    {0x8a, 0x1f, 0x6e, 0xc7, 0x5d, 0x5c, 0xb8, 0xb8, 0xef, 0x56, 0x7e, 0xfa, 0xad, 0x54, 0xd6,
     0x54},
    // 112
    {0xf4, 0xba, 0x32, 0xc1, 0x4b, 0xeb, 0x5a, 0xfe, 0x02, 0x53, 0x96, 0x4d, 0xcf, 0x66, 0x91,
     0x12},
};

constexpr uint8_t kIV[16] = {0x7f, 0x22, 0xb5, 0xc6, 0x92, 0x08, 0x2c, 0xdb,
                             0xfd, 0x77, 0x79, 0xf9, 0x3f, 0x90, 0x66, 0xe4};

// The compiled-in default of the built-in seed, drawn at random once.
constexpr char kDefaultSeed[] = "1007685972866296";
// sizeof counts the terminating zero, hence the minus one; GetBuiltinSeed copies exactly this many
// characters.
static_assert(sizeof kDefaultSeed - 1 == kBuiltinSeedLength);

// The selector's constant, or null for a code that is not a selector.
const uint8_t* SelectorConstant(uint32_t ulSelector) {
  // The lower bound is what stops 0, a multiple of 16 whose row index would wrap below zero.
  // Selector 64 gives row 64 / 16 - 1 = 3, and 112 gives the last row, 6.
  if (ulSelector < 16 || ulSelector > 112 || ulSelector % 16 != 0) return nullptr;
  return kSelectorConstants[ulSelector / 16 - 1];
}

bool IsSeedText(const std::string& text) {
  if (text.size() != kBuiltinSeedLength) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

QVRESULT Refuse() {
  QVLOG_ERR("DeriveSeedKey failed. rv = 0x%08x", QVR_SEEDKEY_BAD_ARGUMENT);
  return QVR_SEEDKEY_BAD_ARGUMENT;
}

}  // namespace

QVRESULT DeriveSeedKey(const uint8_t* pbSeed, uint32_t ulSeedLen, const uint8_t* pbSalt,
                       uint32_t ulSaltLen, uint32_t ulSelector, uint8_t* pbOut, uint32_t ulOutLen,
                       uint32_t ulMode) {
  if (pbSeed == nullptr) return Refuse();
  if (ulSeedLen < kSeedKeyMinSeedLen || ulSeedLen > kSeedKeyMaxSeedLen) return Refuse();
  if (pbSalt != nullptr && ulSaltLen < kSeedKeyMinSaltLen) return Refuse();
  if (pbOut == nullptr) return Refuse();
  if (ulOutLen < kSeedKeyMinOutLen || ulOutLen > kSeedKeyMaxOutLen) return Refuse();
  if (ulMode != kSeedKeyMode) return Refuse();
  const uint8_t* pbConstant = SelectorConstant(ulSelector);
  if (pbConstant == nullptr) return Refuse();

  // One struct holds every intermediate, so a single wipe at the end covers them all. A new
  // intermediate belongs in here too.
  struct {
    SM3_CTX sm3;
    uint8_t digest[SM3_DIGEST_LEN];
    uint8_t key[kSM4KeySize];
    uint8_t cipher[SM3_DIGEST_LEN];
    uint8_t iv[kSM4BlockSize];
  } w;

  // Shifts fix the byte order whatever the machine's own: selector 80 is hashed as 50 00 00 00.
  const uint8_t selector[4] = {
      static_cast<uint8_t>(ulSelector), static_cast<uint8_t>(ulSelector >> 8),
      static_cast<uint8_t>(ulSelector >> 16), static_cast<uint8_t>(ulSelector >> 24)};
  SM3Start(&w.sm3);
  SM3Update(&w.sm3, pbSeed, ulSeedLen);
  SM3Update(&w.sm3, selector, sizeof selector);
  SM3Update(&w.sm3, pbConstant, 16);
  if (pbSalt != nullptr) SM3Update(&w.sm3, pbSalt, ulSaltLen);
  SM3Finish(&w.sm3, w.digest);

  // A short seed repeats: with 8 bytes, key[8] uses pbSeed[0] again. Bytes of a long seed beyond
  // the sixteenth reach the result only through the digest.
  for (uint32_t i = 0; i < kSM4KeySize; ++i) w.key[i] = pbSeed[i % ulSeedLen] ^ pbConstant[i];
  // SM4_CBC takes a writable IV, so it gets a copy of the constant.
  std::memcpy(w.iv, kIV, sizeof w.iv);
  // The digest is 32 bytes, exactly two blocks, so the cipher's whole-block rule holds without
  // padding.
  QVRESULT rv = SM4_CBC(1, w.key, w.digest, sizeof w.digest, w.cipher, w.iv);
  if (rv == QVR_OK) {
    // A 16-byte key is cipher[16..31], the second block, which through chaining depends on the
    // whole digest. For equal inputs a shorter key is therefore the end of a longer one.
    std::memcpy(pbOut, w.cipher + sizeof w.cipher - ulOutLen, ulOutLen);
  } else {
    rv = QVR_SEEDKEY_CIPHER_FAILED;
    QVLOG_ERR("DeriveSeedKey failed. rv = 0x%08x", rv);
  }
  plat::SecureWipe(&w, sizeof w);
  return rv;
}

plat::CSecureBuffer GetBuiltinSeed() {
  std::optional<std::string> setting = plat::GetSetting(kKeyDerivationSeedSetting);
  plat::CSecureBuffer seed;
  if (setting && IsSeedText(*setting)) {
    seed.Assign(setting->data(), setting->size());
  } else {
    if (setting)
      QVLOG_ERR("%s is not 16 decimal digits; the built-in value is used.",
                kKeyDerivationSeedSetting);
    seed.Assign(kDefaultSeed, kBuiltinSeedLength);
  }
  // The setting's string is a second copy of the text, so it is wiped as well, even when it was
  // refused as a seed.
  if (setting) plat::SecureWipe(setting->data(), setting->size());
  return seed;
}

QVRESULT DeriveBuiltinSeedKey(uint32_t ulSelector, uint8_t* pbOut, uint32_t ulOutLen) {
  const plat::CSecureBuffer seed = GetBuiltinSeed();
  // The built-in seed's 16 bytes always meet the seed length rule, so a refusal here comes from
  // the selector or the output arguments.
  return DeriveSeedKey(seed.data(), static_cast<uint32_t>(seed.size()), nullptr, 0, ulSelector,
                       pbOut, ulOutLen, kSeedKeyMode);
}
