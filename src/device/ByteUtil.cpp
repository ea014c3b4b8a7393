/*
 * Converts, reverses and copies bytes between buffers the caller supplies, checking arguments
 * before the first write. HexStringToBytes checks every digit in one pass and decodes in a second,
 * so a bad digit near the end leaves no partial output. FormatSlotDevicePath differs: it learns
 * that a path is too long only after writing, and then empties the buffer.
 */
#include "device/ByteUtil.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

uint8_t* ReverseBytes(const uint8_t* pbSrc, uint32_t n, uint8_t* pbDst) {
  // Zero has to leave here, because n - 1 would wrap to 0xFFFFFFFF in the in-place loop.
  if (n == 0 || pbSrc == nullptr || pbDst == nullptr) return pbDst;
  if (pbSrc == pbDst) {
    // The ends are swapped moving inwards; with an odd n the middle byte stays where it is.
    for (uint32_t i = 0, j = n - 1; i < j; ++i, --j) {
      const uint8_t b = pbDst[i];
      pbDst[i] = pbDst[j];
      pbDst[j] = b;
    }
    return pbDst;
  }
  for (uint32_t i = 0; i < n; ++i) pbDst[i] = pbSrc[n - 1 - i];
  return pbDst;
}

QVRESULT HexStringToBytes(const char* szHex, uint8_t* pbOut, uint32_t* pulOutLen) {
  if (szHex == nullptr || pulOutLen == nullptr) return QVR_INVALID_PARAM;
  // Measure without reading past the capacity's worth of digits: a text too
  // long for the output is refused however long it is.
  const size_t nMaxDigits = static_cast<size_t>(*pulOutLen) * 2;
  // One character beyond the limit settles it: with a capacity of 4 at most 9 are examined, and
  // finding 9 means too long.
  const size_t nDigits = strnlen(szHex, nMaxDigits + 1);
  if (nDigits > nMaxDigits || nDigits % 2 != 0) return QVR_DATA_ERROR;
  for (size_t i = 0; i < nDigits; ++i) {
    if (HexDigitValue(szHex[i]) < 0) return QVR_DATA_ERROR;
  }
  // An empty text needs no output buffer and succeeds with a length of 0.
  if (nDigits > 0 && pbOut == nullptr) return QVR_INVALID_PARAM;
  const uint32_t ulBytes = static_cast<uint32_t>(nDigits / 2);
  for (uint32_t i = 0; i < ulBytes; ++i) {
    pbOut[i] = static_cast<uint8_t>(HexDigitValue(szHex[2 * i]) << 4 |
                                    HexDigitValue(szHex[2 * i + 1]));
  }
  *pulOutLen = ulBytes;
  return QVR_OK;
}

QVRESULT BytesToHexString(const uint8_t* pbIn, uint32_t n, char* szOut, uint32_t ulOutSize) {
  if (szOut == nullptr || (n > 0 && pbIn == nullptr)) return QVR_INVALID_PARAM;
  // The sum is done in 64 bits: for n = 0x80000000 a 32-bit 2n + 1 would wrap to 1 and accept
  // almost any buffer.
  if (static_cast<uint64_t>(ulOutSize) < 2ULL * n + 1) return QVR_INVALID_PARAM;
  for (uint32_t i = 0; i < n; ++i) {
    szOut[2 * i] = kHexDigits[pbIn[i] >> 4];
    szOut[2 * i + 1] = kHexDigits[pbIn[i] & 0x0F];
  }
  szOut[2 * static_cast<size_t>(n)] = '\0';
  return QVR_OK;
}

void ByteSwap32Array(void* pWords, uint32_t ulCount) {
  if (pWords == nullptr) return;
  uint8_t* pb = static_cast<uint8_t*>(pWords);
  for (uint32_t i = 0; i < ulCount; ++i, pb += 4) {
    uint8_t t = pb[0];
    pb[0] = pb[3];
    pb[3] = t;
    t = pb[1];
    pb[1] = pb[2];
    pb[2] = t;
  }
}

QVRESULT CopyTail(uint8_t* pbDst, uint32_t n, const uint8_t* pbSrc, uint32_t ulSrcLen) {
  // This test also keeps the subtraction below from wrapping. With n = 4 and a source of 10 bytes,
  // the copy starts at offset 6.
  if (n > ulSrcLen) return QVR_INVALID_PARAM;
  if (n == 0) return QVR_OK;
  if (pbDst == nullptr || pbSrc == nullptr) return QVR_INVALID_PARAM;
  std::memmove(pbDst, pbSrc + (ulSrcLen - n), n);
  return QVR_OK;
}

QVRESULT CopyAlignRight(uint8_t* pbDst, uint32_t ulDstLen, const uint8_t* pbSrc,
                        uint32_t ulSrcLen) {
  if (ulSrcLen > ulDstLen) return QVR_INVALID_PARAM;
  if (ulDstLen == 0) return QVR_OK;
  if (pbDst == nullptr || (ulSrcLen > 0 && pbSrc == nullptr)) return QVR_INVALID_PARAM;
  const uint32_t ulPad = ulDstLen - ulSrcLen;
  // The data moves before the padding is cleared, since the source may lie inside pbDst and
  // clearing first would erase it. For 3 bytes in 8, the data lands at 5..7 and bytes 0..4 become
  // zero.
  if (ulSrcLen > 0) std::memmove(pbDst + ulPad, pbSrc, ulSrcLen);
  std::memset(pbDst, 0, ulPad);
  return QVR_OK;
}

QVRESULT FormatSlotDevicePath(char* szOut, uint32_t ulSize, uint32_t ulSlot, const char* szName) {
  if (szOut == nullptr || ulSize == 0 || szName == nullptr) return QVR_INVALID_PARAM;
  const int n = std::snprintf(szOut, ulSize, "\\\\@%u\\%s", ulSlot, szName);
  // snprintf returns the full length without the terminator, so a result equal to ulSize is
  // already cut short. Slot 1 with a three-letter name makes 8 characters and needs 9 bytes.
  if (n < 0 || static_cast<uint32_t>(n) >= ulSize) {
    szOut[0] = '\0';
    return QVR_INVALID_PARAM;
  }
  return QVR_OK;
}
