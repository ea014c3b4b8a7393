/*
 * Runs raw RSA on a software core for 1024- and 2048-bit algorithm ids. The factory makes an
 * object, ImportKey or GenerateKeyPair fills its public and private key structures, and each
 * operation then passes one block through one of the two halves. This layer adds and strips no
 * padding, so callers prepare and interpret the blocks themselves. Operations are refused while
 * the shared counter m_ulLoaded is zero.
 */
#include "crypto/AsymCrypt.h"

#include <cstring>
#include <new>
#include <vector>

#include "crypto/AlgID.h"
#include "crypto/KeyList.h"
#include "crypto/RsaRandomPool.h"
#include "platform/Random.h"
#include "runtime/Log.h"

namespace {

// Case matters: 'p' and 'q' tag the primes, 'P' and 'Q' the CRT exponents that belong to them.
constexpr uint8_t kTagModulus = 'n';
constexpr uint8_t kTagPublicExponent = 'e';
constexpr uint8_t kTagPrimeP = 'p';
constexpr uint8_t kTagPrimeQ = 'q';
constexpr uint8_t kTagExponentP = 'P';
constexpr uint8_t kTagExponentQ = 'Q';
constexpr uint8_t kTagCoefficient = 'I';

// Zero-fills the field, then copies the value into its end.
void CopyAlignRight(uint8_t* field, uint32_t fieldLen, const uint8_t* value, uint32_t valueLen) {
  // valueLen must not exceed fieldLen, or the unsigned subtraction wraps; ImportKey checks lengths
  // first. Leading zeros keep a big-endian number's value: 01 00 01 in an 8-byte field becomes
  // five zero bytes, then 01 00 01.
  std::memset(field, 0, fieldLen - valueLen);
  // An empty value may come with a null pointer, which memcpy must not receive even for zero
  // bytes.
  if (valueLen != 0) std::memcpy(field + fieldLen - valueLen, value, valueLen);
}

// Hands rv back unchanged, so a caller can log and return in one statement.
QVRESULT Fail(const char* szOp, QVRESULT rv) {
  QVLOG_ERR("%s failed. rv = 0x%08x", szOp, rv);
  return rv;
}

}  // namespace

// On success the caller owns the object and ends it with Release. A refused parameter leaves
// *ppAsym untouched; a failed allocation sets it to null.
QVRESULT CreateIAsymCrypt(uint32_t ulAlgID, ISoftAsymCrypt** ppAsym) {
  if (ppAsym == nullptr || (ulAlgID != QV_ALG_RSA1024 && ulAlgID != QV_ALG_RSA2048))
    return Fail("CreateIAsymCrypt", QVR_INVALID_PARAM);
  *ppAsym = new (std::nothrow) CAsymCrypt(ulAlgID, ulAlgID == QV_ALG_RSA1024 ? 1024 : 2048);
  if (*ppAsym == nullptr) return Fail("CreateIAsymCrypt", QVR_NO_MEMORY);
  return QVR_OK;
}

CAsymCrypt::CAsymCrypt(uint32_t ulAlgID, uint32_t ulBits)
    : m_ulAlgID(ulAlgID), m_ulBits(ulBits), m_privateKey(), m_publicKey() {
  m_privateKey.bits = ulBits;
  m_publicKey.bits = ulBits;
}

CAsymCrypt::~CAsymCrypt() { ClearKey(); }

// Works only for objects made with new, as the factory does; the pointer is dead afterwards.
void CAsymCrypt::Release() { delete this; }

// The wipe also zeroes both bits fields, so the key size is lost with the key. m_ulLoaded is left
// to the caller.
void CAsymCrypt::ClearKey() {
  plat::SecureWipe(&m_privateKey, sizeof(m_privateKey));
  plat::SecureWipe(&m_publicKey, sizeof(m_publicKey));
}

// Merges the list into the current key: components it does not name keep their earlier values.
QVRESULT CAsymCrypt::ImportKey(const uint8_t* pbKeyList, uint32_t ulLen) {
  if (pbKeyList == nullptr || ulLen == 0) return Fail("CAsymCrypt::ImportKey", QVR_INVALID_PARAM);
  std::vector<KeyListItem> items;
  QVRESULT rv = ParseKeyList(pbKeyList, ulLen, items);
  if (rv != QVR_OK) return Fail("CAsymCrypt::ImportKey", rv);

  // Every item is checked before the first is stored, so that a bad list
  // leaves the key as it was.
  for (const KeyListItem& item : items) {
    uint32_t limit = 0;
    switch (item.tag) {
      case kTagModulus:
      case kTagPublicExponent: limit = SOFT_RSA_MAX_LEN; break;
      case kTagPrimeP:
      case kTagPrimeQ:
      case kTagExponentP:
      case kTagExponentQ:
      case kTagCoefficient: limit = SOFT_RSA_MAX_PRIME_LEN; break;
      // Goes on to the next item, past the length check, since an unknown tag has no field to
      // overflow.
      default: continue;
    }
    if (item.length > limit) {
      FreeKeyList(items);
      return Fail("CAsymCrypt::ImportKey", QVR_INVALID_PARAM);
    }
  }

  for (const KeyListItem& item : items) {
    const uint8_t* value = item.value.data();
    const uint32_t len = item.length;
    switch (item.tag) {
      case kTagModulus:
        // Modulus and public exponent go into both structures, because the private key carries its
        // own copies.
        CopyAlignRight(m_publicKey.modulus, sizeof(m_publicKey.modulus), value, len);
        CopyAlignRight(m_privateKey.modulus, sizeof(m_privateKey.modulus), value, len);
        // The key size follows the imported modulus, not the algorithm id: 128 bytes give 1024
        // bits. Later length checks rely on it.
        m_publicKey.bits = 8 * len;
        m_privateKey.bits = 8 * len;
        break;
      case kTagPublicExponent:
        CopyAlignRight(m_publicKey.exponent, sizeof(m_publicKey.exponent), value, len);
        CopyAlignRight(m_privateKey.publicExponent, sizeof(m_privateKey.publicExponent), value, len);
        break;
      case kTagPrimeP: CopyAlignRight(m_privateKey.prime[0], SOFT_RSA_MAX_PRIME_LEN, value, len); break;
      case kTagPrimeQ: CopyAlignRight(m_privateKey.prime[1], SOFT_RSA_MAX_PRIME_LEN, value, len); break;
      case kTagExponentP:
        CopyAlignRight(m_privateKey.primeExponent[0], SOFT_RSA_MAX_PRIME_LEN, value, len);
        break;
      case kTagExponentQ:
        CopyAlignRight(m_privateKey.primeExponent[1], SOFT_RSA_MAX_PRIME_LEN, value, len);
        break;
      case kTagCoefficient: CopyAlignRight(m_privateKey.coefficient, SOFT_RSA_MAX_PRIME_LEN, value, len); break;
      default: break;
    }
    ++m_ulLoaded;
  }
  FreeKeyList(items);
  // The count carries over between calls, so an empty list fails only if nothing was loaded
  // before.
  if (m_ulLoaded == 0) return Fail("CAsymCrypt::ImportKey", QVR_KEY_NOT_LOADED);
  return QVR_OK;
}

QVRESULT CAsymCrypt::GenerateKeyPair(uint16_t wBits) {
  if (wBits != 1024 && wBits != 2048) return Fail("CAsymCrypt::GenerateKeyPair", QVR_INVALID_PARAM);
  m_ulBits = wBits;

  // A pool that fails to seed stays unseeded, and the generator refuses it.
  SoftRsaRandomPool pool;
  RandomPoolInit(&pool);
  RandomPoolSeed(&pool);
  const SoftRsaProtoKey proto = {wBits, 1};
  // The old key goes before generation starts, so a failure here leaves no key, unlike a refused
  // import.
  ClearKey();
  QVRESULT rv = RSAGenerateKeys(&m_publicKey, &m_privateKey, &proto, &pool);
  // Finalised before the result is examined, so success and failure both clean up the pool.
  RandomPoolFinal(&pool);
  if (rv != QVR_OK) {
    ClearKey();
    m_ulLoaded = 0;
    return Fail("CAsymCrypt::GenerateKeyPair", rv);
  }
  m_ulLoaded += 10;
  return QVR_OK;
}

// Shared by Sign and Decrypt, which differ only in the name logged. Input must be exactly one
// modulus long, 128 bytes for a 1024-bit key. The output length is not reported back.
QVRESULT CAsymCrypt::PrivateOperation(const char* szOp, const uint8_t* pbIn, uint32_t ulInLen,
                                      uint8_t* pbOut) {
  if (pbIn == nullptr || pbOut == nullptr || m_ulLoaded == 0 || ulInLen != m_privateKey.bits / 8)
    return Fail(szOp, QVR_INVALID_PARAM);
  uint32_t outLen = 0;
  QVRESULT rv = RSAPrivateBlock(pbOut, &outLen, pbIn, ulInLen, &m_privateKey);
  if (rv != QVR_OK) return Fail(szOp, rv);
  return QVR_OK;
}

QVRESULT CAsymCrypt::Sign(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut) {
  return PrivateOperation("CAsymCrypt::Sign", pbIn, ulInLen, pbOut);
}

QVRESULT CAsymCrypt::Decrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut) {
  return PrivateOperation("CAsymCrypt::Decrypt", pbIn, ulInLen, pbOut);
}

// Recovers the block from the signature and compares it whole, so pbExpected must be the full
// padded block, not a bare hash.
QVRESULT CAsymCrypt::Verify(const uint8_t* pbExpected, uint32_t ulExpectedLen,
                            const uint8_t* pbSignature, uint32_t ulSignatureLen) {
  if (pbExpected == nullptr || pbSignature == nullptr || m_ulLoaded == 0 ||
      ulExpectedLen != m_publicKey.bits / 8)
    return Fail("CAsymCrypt::Verify", QVR_INVALID_PARAM);
  uint8_t block[SOFT_RSA_MAX_LEN];
  uint32_t blockLen = 0;
  QVRESULT rv = RSAPublicBlock(block, &blockLen, pbSignature, ulSignatureLen, &m_publicKey);
  // The comparison waits for success, as block is uninitialised until the core fills it.
  if (rv == QVR_OK && std::memcmp(block, pbExpected, ulExpectedLen) != 0) rv = QVR_SIGNATURE_MISMATCH;
  plat::SecureWipe(block, sizeof(block));
  if (rv != QVR_OK) return Fail("CAsymCrypt::Verify", rv);
  return QVR_OK;
}

// The input length is not checked here but passed to RSAPublicBlock, whose error code is returned.
QVRESULT CAsymCrypt::Encrypt(const uint8_t* pbIn, uint32_t ulInLen, uint8_t* pbOut) {
  if (pbIn == nullptr || pbOut == nullptr || m_ulLoaded == 0)
    return Fail("CAsymCrypt::Encrypt", QVR_INVALID_PARAM);
  uint32_t outLen = 0;
  QVRESULT rv = RSAPublicBlock(pbOut, &outLen, pbIn, ulInLen, &m_publicKey);
  if (rv != QVR_OK) return Fail("CAsymCrypt::Encrypt", rv);
  return QVR_OK;
}
