/*
 * Maps an algorithm id to a newly allocated hash object, which the caller owns and gives up
 * through Release.
 */
#include "crypto/SoftHash.h"

#include <new>

#include "crypto/AlgID.h"
#include "crypto/MD5.h"
#include "crypto/SHA1.h"
#include "crypto/SHA256.h"
#include "crypto/SM3.h"
#include "crypto/SSL3SHAMD5.h"
#include "runtime/Log.h"

QVRESULT CreateISoftHash(uint32_t ulAlgID, ISoftHash** ppHash) {
  if (ppHash == nullptr) {
    QVLOG_ERR("CreateISoftHash failed. rv = 0x%08x", QVR_INVALID_PARAM);
    return QVR_INVALID_PARAM;
  }
  // Each case allocates with the non-throwing new, so a failed allocation leaves null here and is
  // reported once, after the switch. A new algorithm needs only its own case, while an unknown id
  // returns before the caller's pointer is written.
  ISoftHash* pHash = nullptr;
  switch (ulAlgID) {
    case QV_ALG_MD5:
      pHash = new (std::nothrow) CMD5();
      break;
    case QV_ALG_SSL3_SHAMD5:
      pHash = new (std::nothrow) CSSL3SHAMD5();
      break;
    case QV_ALG_SM3:
      pHash = new (std::nothrow) CSM3();
      break;
    case QV_ALG_SHA1:
      pHash = new (std::nothrow) CSHA1();
      break;
    case QV_ALG_SHA256:
      pHash = new (std::nothrow) CSHA256();
      break;
    default:
      QVLOG_ERR("CreateISoftHash failed. rv = 0x%08x", QVR_ALG_INVALID);
      return QVR_ALG_INVALID;
  }
  *ppHash = pHash;
  if (pHash == nullptr) {
    QVLOG_ERR("CreateISoftHash failed. rv = 0x%08x", QVR_NO_MEMORY);
    return QVR_NO_MEMORY;
  }
  return QVR_OK;
}
