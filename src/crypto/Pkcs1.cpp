#include "crypto/Pkcs1.h"

#include <cstring>
#include <memory>
#include <new>

#include "crypto/AlgID.h"
#include "platform/Random.h"
#include "runtime/Log.h"

namespace {

// Fills p with n random bytes none of which is zero; each zero byte is drawn
// again, so that the filler stays uniform over 1..255.
bool RandomNonZeroBytes(uint8_t* p, size_t n) {
  if (!plat::RandomBytes(p, n)) return false;
  uint8_t spare[32];
  size_t avail = 0;
  bool ok = true;
  for (size_t i = 0; i < n && ok; ++i) {
    while (p[i] == 0) {
      if (avail == 0) {
        if (!plat::RandomBytes(spare, sizeof spare)) {
          ok = false;
          break;
        }
        avail = sizeof spare;
      }
      p[i] = spare[--avail];
    }
  }
  plat::SecureWipe(spare, sizeof spare);
  return ok;
}

struct DigestInfoPrefix {
  uint32_t ulHashAlgID;
  uint8_t bLen;
  uint8_t abPrefix[DIGESTINFO_MAX_PREFIX];
};

// DER DigestInfo prefixes of RFC 8017, section 9.2, note 1.
constexpr DigestInfoPrefix kDigestInfoPrefixes[] = {
    {QV_ALG_MD5, 18, {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                      0x02, 0x05, 0x05, 0x00, 0x04, 0x10}},
    {QV_ALG_SHA1, 15, {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05,
                       0x00, 0x04, 0x14}},
    {QV_ALG_SHA256, 19, {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                         0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20}},
};

QVRESULT Fail(const char* szWhat, QVRESULT rv) {
  QVLOG_ERR("%s failed. rv = 0x%08x", szWhat, rv);
  return rv;
}

}  // namespace

QVRESULT Pkcs1V15Encode(const uint8_t* pbData, uint32_t ulDataLen, uint32_t ulBlockType,
                        uint32_t ulBlockLen, uint8_t* pbBlock) {
  if ((ulBlockType != PKCS1_BT_SIGN && ulBlockType != PKCS1_BT_ENCRYPT) || pbBlock == nullptr ||
      (pbData == nullptr && ulDataLen > 0)) {
    return Fail("Pkcs1V15Encode", QVR_INVALID_PARAM);
  }
  // Written so that no sum can wrap: k < n + 11 in unbounded arithmetic.
  if (ulBlockLen < PKCS1_MIN_PAD || ulDataLen > ulBlockLen - PKCS1_MIN_PAD) {
    return Fail("Pkcs1V15Encode", QVR_DATA_ERROR);
  }
  const size_t padLen = size_t{ulBlockLen} - 3 - ulDataLen;

  // The random filler is drawn in full before the block is touched, so that
  // a failing generator leaves the caller's block as it was.
  std::unique_ptr<uint8_t[]> filler;
  if (ulBlockType == PKCS1_BT_ENCRYPT) {
    filler.reset(new (std::nothrow) uint8_t[padLen]);
    if (filler == nullptr) return Fail("Pkcs1V15Encode", QVR_NO_MEMORY);
    if (!RandomNonZeroBytes(filler.get(), padLen)) {
      plat::SecureWipe(filler.get(), padLen);
      return Fail("Pkcs1V15Encode", QVR_FAILED);
    }
  }

  // The data may sit inside the block (encoding in place), so they move first.
  std::memmove(pbBlock + ulBlockLen - ulDataLen, pbData == nullptr ? pbBlock : pbData, ulDataLen);
  pbBlock[0] = 0x00;
  pbBlock[1] = static_cast<uint8_t>(ulBlockType);
  if (ulBlockType == PKCS1_BT_SIGN) {
    std::memset(pbBlock + 2, 0xFF, padLen);
  } else {
    std::memcpy(pbBlock + 2, filler.get(), padLen);
    plat::SecureWipe(filler.get(), padLen);
  }
  pbBlock[2 + padLen] = 0x00;
  return QVR_OK;
}

QVRESULT Pkcs1V15Decode(const uint8_t* pbBlock, uint32_t ulBlockLen, uint32_t ulBlockType,
                        uint32_t ulK, uint8_t* pbOut, uint32_t* pulOutLen) {
  if ((ulBlockType != PKCS1_BT_SIGN && ulBlockType != PKCS1_BT_ENCRYPT) || pbBlock == nullptr ||
      pbOut == nullptr || pulOutLen == nullptr || ulBlockLen != ulK) {
    return Fail("Pkcs1V15Decode", QVR_INVALID_PARAM);
  }
  if (ulBlockLen < 2 || pbBlock[0] != 0x00 || pbBlock[1] != ulBlockType) {
    return Fail("Pkcs1V15Decode", QVR_DATA_ERROR);
  }
  uint32_t sep = 2;
  while (sep < ulBlockLen && pbBlock[sep] != 0x00) {
    if (ulBlockType == PKCS1_BT_SIGN && pbBlock[sep] != 0xFF) {
      return Fail("Pkcs1V15Decode", QVR_DATA_ERROR);
    }
    ++sep;
  }
  if (sep == ulBlockLen) return Fail("Pkcs1V15Decode", QVR_DATA_ERROR);

  const uint32_t dataLen = ulBlockLen - sep - 1;
  if (dataLen > *pulOutLen) return Fail("Pkcs1V15Decode", QVR_BUFFER_TOO_SMALL);
  // Decoding in place is allowed: the output may overlap the block.
  std::memmove(pbOut, pbBlock + sep + 1, dataLen);
  *pulOutLen = dataLen;
  return QVR_OK;
}

QVRESULT EncodeDigestInfo(uint32_t ulHashAlgID, const uint8_t* pbDigest, uint32_t ulDigestLen,
                          uint8_t* pbOut, uint32_t* pulOutLen) {
  if (pulOutLen == nullptr) return Fail("EncodeDigestInfo", QVR_INVALID_PARAM);
  *pulOutLen = 0;
  if (pbDigest == nullptr || pbOut == nullptr) return Fail("EncodeDigestInfo", QVR_INVALID_PARAM);

  const DigestInfoPrefix* prefix = nullptr;
  for (const DigestInfoPrefix& p : kDigestInfoPrefixes) {
    if (p.ulHashAlgID == ulHashAlgID) prefix = &p;
  }
  const uint32_t prefixLen = prefix != nullptr ? prefix->bLen : 0;
  // The digest may already sit in the output buffer, so it moves first.
  std::memmove(pbOut + prefixLen, pbDigest, ulDigestLen);
  if (prefix != nullptr) std::memcpy(pbOut, prefix->abPrefix, prefixLen);
  *pulOutLen = prefixLen + ulDigestLen;
  return QVR_OK;
}
