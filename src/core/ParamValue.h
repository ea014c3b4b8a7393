#pragma once
// The output rule every CryptoAPI-style parameter of the token core keeps
// (key, hash and provider parameters): no buffer asks for the value's
// length; a buffer shorter than the value gets the length and rvShort;
// otherwise the value is copied and its length set.

#include <cstdint>
#include <cstring>

#include "runtime/QvErrors.h"

inline QVRESULT PutParamValue(const void* pValue, uint32_t ulSize, uint8_t* pbOut, uint32_t* pulLen,
                              QVRESULT rvShort = QVR_BUFFER_TOO_SMALL) {
  if (pbOut == nullptr) {
    *pulLen = ulSize;
    return QVR_OK;
  }
  if (*pulLen < ulSize) {
    *pulLen = ulSize;
    return rvShort;
  }
  if (ulSize != 0) std::memcpy(pbOut, pValue, ulSize);
  *pulLen = ulSize;
  return QVR_OK;
}
