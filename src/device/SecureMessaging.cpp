/*
 * Derives 16-byte keys with SHA-1 and runs triple-DES encryption and MACs through the SoftSymm
 * functions. SMEncrypt and SMDecrypt pass no chaining value, while SMComputeMac passes a copy of
 * the caller's IV and keeps only the start of the last block. The digest and the padded message
 * are put under CWipeOnExit before they are filled, so early returns wipe them too.
 */
#include "device/SecureMessaging.h"

#include <cstring>

#include "crypto/AlgID.h"
#include "crypto/SHA1.h"
#include "device/SoftSymm.h"
#include "platform/Random.h"

CWipeOnExit::~CWipeOnExit() { plat::SecureWipe(m_p, m_n); }

// SMDigest lets Final write into buffers that are sized by QV_SM_DIGEST_LEN.
static_assert(QV_SM_DIGEST_LEN == SHA1_DIGEST_LEN);

void SMDigest(const uint8_t* pbData, size_t ulLen, uint8_t* pbDigest) {
  CSHA1 sha1;
  sha1.Init();
  // Update takes 32-bit lengths.
  while (ulLen > 0) {
    const uint32_t ulPart = ulLen > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(ulLen);
    sha1.Update(pbData, ulPart);
    pbData += ulPart;
    ulLen -= ulPart;
  }
  sha1.Final(pbDigest);
}

void SMDigestKey(const uint8_t* pbData, size_t ulLen, uint8_t* pbKey) {
  uint8_t abDigest[QV_SM_DIGEST_LEN];
  CWipeOnExit wipeDigest(abDigest, sizeof abDigest);
  SMDigest(pbData, ulLen, abDigest);
  memcpy(pbKey, abDigest, QV_SM_KEY_LEN);
}

QVRESULT SMEncrypt(const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen, uint8_t* pbOut) {
  if (ulLen % QV_SM_BLOCK_LEN != 0) return QVR_INVALID_PARAM;
  return SoftSymmEncrypt(QV_ALG_3DES_112, pbKey, QV_SM_KEY_LEN, pbIn, ulLen, pbOut, nullptr);
}

QVRESULT SMDecrypt(const uint8_t* pbKey, const uint8_t* pbIn, uint32_t ulLen, uint8_t* pbOut) {
  if (ulLen % QV_SM_BLOCK_LEN != 0) return QVR_INVALID_PARAM;
  return SoftSymmDecrypt(QV_ALG_3DES_112, pbKey, QV_SM_KEY_LEN, pbIn, ulLen, pbOut, nullptr);
}

QVRESULT SMComputeMac(const uint8_t* pbKey, const uint8_t* pbIV, const uint8_t* pbMsg,
                      uint32_t ulLen, uint8_t* pbMac) {
  if (pbKey == nullptr || pbIV == nullptr || pbMac == nullptr || ulLen > QV_SM_MAX_MAC_INPUT ||
      (pbMsg == nullptr && ulLen != 0))
    return QVR_INVALID_PARAM;
  // The padding is always added: 0x80, then zeros to the next multiple of 8.
  uint8_t abBuf[QV_SM_MAX_MAC_INPUT + QV_SM_BLOCK_LEN];
  CWipeOnExit wipeBuf(abBuf, sizeof abBuf);
  // Adding one after the division gives aligned input a whole extra block: 5 bytes become 8, 8
  // become 16, and the longest message, 504, becomes 512, exactly the size of abBuf.
  const uint32_t ulPadded = (ulLen / QV_SM_BLOCK_LEN + 1) * QV_SM_BLOCK_LEN;
  if (ulLen != 0) memcpy(abBuf, pbMsg, ulLen);
  abBuf[ulLen] = 0x80;
  memset(abBuf + ulLen + 1, 0, ulPadded - ulLen - 1);
  uint8_t abChain[QV_SM_BLOCK_LEN];
  memcpy(abChain, pbIV, sizeof abChain);
  const QVRESULT rv =
      SoftSymmEncrypt(QV_ALG_3DES_112, pbKey, QV_SM_KEY_LEN, abBuf, ulPadded, abBuf, abChain);
  if (rv != QVR_OK) return rv;
  memcpy(pbMac, abBuf + ulPadded - QV_SM_BLOCK_LEN, QV_SM_MAC_LEN);
  return QVR_OK;
}

bool SMEqualConstTime(const uint8_t* pbA, const uint8_t* pbB, uint32_t n) {
  uint8_t bDiff = 0;
  // Differences are gathered over all n bytes without an early exit; n of 0 yields true.
  for (uint32_t i = 0; i < n; ++i) bDiff = static_cast<uint8_t>(bDiff | (pbA[i] ^ pbB[i]));
  return bDiff == 0;
}
