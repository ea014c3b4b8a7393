/*
 * Copies attribute values and DER items between buffers under explicit lengths, makes container
 * names and searches label text. GetDERTotalLength does the length decoding for CopyDERItem, which
 * copies only after the item is known to fit both its source and its destination. The functions
 * share no state and can be called in any order.
 */
#include "core/object/ObjectUtil.h"

#include <cstdio>
#include <cstring>

#include "core/token/Pkcs11Values.h"
#include "platform/Random.h"

namespace {

constexpr uint32_t kUuidTextLen = 36;
constexpr uint32_t kMaxLengthOctets = 4;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

uint32_t CopyAttributeValue(CK_ATTRIBUTE& attribute, const void* pValue, uint32_t ulLen) {
  if (pValue == nullptr) ulLen = 0;
  if (attribute.pValue == nullptr) {
    // Asking for the size of a missing value leaves the caller's length alone, so a caller that
    // starts from 0, as CStorage::MatchOne does, reads it as empty.
    if (pValue != nullptr || ulLen != 0) attribute.ulValueLen = ulLen;
    return CKR_OK;
  }
  if (attribute.ulValueLen < ulLen) {
    attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (ulLen != 0) std::memcpy(attribute.pValue, pValue, ulLen);
  attribute.ulValueLen = ulLen;
  return CKR_OK;
}

uint32_t GetDERTotalLength(const uint8_t* pbItem, uint32_t ulAvailable) {
  if (pbItem == nullptr || ulAvailable < 2) return 0;
  const uint8_t b = pbItem[1];
  // Summed in 64 bits: a claimed content of 0xFFFFFFFF with four length octets makes 0x100000005,
  // which 32 bits would cut to 5 and accept.
  uint64_t ullTotal = 0;
  if (b < 0x80) {
    ullTotal = 2u + b;
  } else {
    // The low seven bits count the length octets that follow: 30 82 01 0A has n = 2 and content
    // 0x010A = 266, so the total is 270.
    const uint32_t n = b & 0x7F;
    if (n == 0 || n > kMaxLengthOctets || ulAvailable < 2 + n) return 0;
    uint64_t ullContent = 0;
    for (uint32_t i = 0; i < n; ++i) ullContent = ullContent << 8 | pbItem[2 + i];
    ullTotal = 2 + n + ullContent;
  }
  return ullTotal <= ulAvailable ? static_cast<uint32_t>(ullTotal) : 0;
}

QVRESULT CopyDERItem(uint8_t* pbOut, uint32_t ulCapacity, const uint8_t* pbItem, uint32_t ulAvailable,
                     uint32_t* pulCopied) {
  if (pulCopied != nullptr) *pulCopied = 0;
  if (pbOut == nullptr && pbItem == nullptr) return QVR_OK;
  if (pbOut == nullptr || pbItem == nullptr) return QVR_INVALID_PARAM;
  const uint32_t ulTotal = GetDERTotalLength(pbItem, ulAvailable);
  if (ulTotal == 0) return QVR_INVALID_PARAM;
  if (ulTotal > ulCapacity) return QVR_BUFFER_TOO_SMALL;
  std::memcpy(pbOut, pbItem, ulTotal);
  if (pulCopied != nullptr) *pulCopied = ulTotal;
  return QVR_OK;
}

QVRESULT GenerateContainerName(char* pszName, uint32_t* pulLen) {
  if (pulLen == nullptr) return QVR_INVALID_PARAM;
  uint8_t ab[16];
  // The name is drawn before the buffer is looked at, so a length query also needs randomness, and
  // the name of the next call is a different one.
  if (!plat::RandomBytes(ab, sizeof(ab))) return QVR_NO_MEMORY;
  ab[6] = static_cast<uint8_t>((ab[6] & 0x0F) | 0x40);  // version 4
  ab[8] = static_cast<uint8_t>((ab[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  char szText[kUuidTextLen + 1];
  std::snprintf(szText, sizeof(szText), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", ab[0],
                ab[1], ab[2], ab[3], ab[4], ab[5], ab[6], ab[7], ab[8], ab[9], ab[10], ab[11], ab[12], ab[13], ab[14],
                ab[15]);
  if (pszName == nullptr) {
    *pulLen = kUuidTextLen;
    return QVR_OK;
  }
  if (*pulLen < kUuidTextLen) {
    *pulLen = kUuidTextLen;
    return QVR_BUFFER_TOO_SMALL;
  }
  // szText has a 37th byte for snprintf's terminator, which is not handed out.
  std::memcpy(pszName, szText, kUuidTextLen);
  *pulLen = kUuidTextLen;
  return QVR_OK;
}

bool ContainsNoCase(const char* szText, uint32_t ulLimit, const char* szNeedle) {
  if (szText == nullptr || szNeedle == nullptr) return false;
  const size_t nText = strnlen(szText, ulLimit);
  const size_t nNeedle = std::strlen(szNeedle);
  if (nNeedle == 0) return true;
  // Written as a sum because nText - nNeedle would wrap around when the needle is the longer one.
  for (size_t i = 0; i + nNeedle <= nText; ++i) {
    size_t j = 0;
    while (j < nNeedle && LowerAscii(szText[i + j]) == LowerAscii(szNeedle[j])) ++j;
    if (j == nNeedle) return true;
  }
  return false;
}
