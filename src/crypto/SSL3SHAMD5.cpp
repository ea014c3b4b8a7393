/*
 * Feeds the same bytes to an MD5 and a SHA-1 state, then writes both digests back to back into one
 * buffer.
 */
#include "crypto/SSL3SHAMD5.h"

CSSL3SHAMD5::CSSL3SHAMD5() { Init(); }

void CSSL3SHAMD5::Release() { delete this; }

void CSSL3SHAMD5::Init() {
  m_md5.Init();
  m_sha1.Init();
}

void CSSL3SHAMD5::Update(const uint8_t* pbData, uint32_t ulLen) {
  m_md5.Update(pbData, ulLen);
  m_sha1.Update(pbData, ulLen);
}

void CSSL3SHAMD5::Final(uint8_t* pbDigest) {
  m_md5.Final(pbDigest);
  m_sha1.Final(pbDigest != nullptr ? pbDigest + MD5_DIGEST_LEN : nullptr);
}
