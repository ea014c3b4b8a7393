/*
 * Reads items from the front of the remaining bytes: ReadHeader validates a header without moving,
 * Next alone advances or records the failure, and Take checks the tag before letting Next consume
 * anything.
 */
#include "crypto/DerWalker.h"

namespace {

constexpr uint8_t kHighTagNumber = 0x1F;
constexpr uint32_t kMaxLengthBytes = 4;

}  // namespace

bool CDerWalker::ReadHeader(uint32_t* pulHeader, uint32_t* pulLen) const {
  if (m_bFailed || m_ulLeft < 2 || (m_pb[0] & kHighTagNumber) == kHighTagNumber) return false;
  const uint8_t bFirst = m_pb[1];
  uint32_t ulHeader = 2;
  uint32_t ulLen = bFirst;
  if (bFirst & 0x80) {
    // The count is checked against the bytes left before m_pb[2] is read; a leading zero there
    // means a non-minimal length.
    const uint32_t n = bFirst & 0x7F;
    // 0x80 is the indefinite form, which DER has not.
    if (n == 0 || n > kMaxLengthBytes || m_ulLeft - 2 < n || m_pb[2] == 0) return false;
    ulLen = 0;
    for (uint32_t i = 0; i < n; ++i) ulLen = (ulLen << 8) | m_pb[2 + i];
    // The long form only where the short one cannot say it.
    if (ulLen < 0x80) return false;
    // Length bytes 82 01 00 give n = 2, a content length of 256 and a 4-byte header.
    ulHeader += n;
  }
  // Subtracting cannot wrap, as the header is known to fit; ulHeader + ulLen could overflow.
  if (ulLen > m_ulLeft - ulHeader) return false;
  *pulHeader = ulHeader;
  *pulLen = ulLen;
  return true;
}

bool CDerWalker::Next(SDerItem* pItem) {
  uint32_t ulHeader = 0;
  uint32_t ulLen = 0;
  if (!ReadHeader(&ulHeader, &ulLen)) {
    m_bFailed = true;
    return false;
  }
  pItem->bTag = m_pb[0];
  pItem->pbItem = m_pb;
  pItem->ulItemLen = ulHeader + ulLen;
  pItem->pbContent = m_pb + ulHeader;
  pItem->ulLen = ulLen;
  m_pb += pItem->ulItemLen;
  m_ulLeft -= pItem->ulItemLen;
  return true;
}

bool CDerWalker::Take(uint8_t bTag, SDerItem* pItem) {
  uint8_t bNext = 0;
  if (!PeekTag(&bNext) || bNext != bTag) return false;
  return Next(pItem);
}

bool CDerWalker::PeekTag(uint8_t* pbTag) const {
  if (m_bFailed || m_ulLeft == 0) return false;
  *pbTag = m_pb[0];
  return true;
}
