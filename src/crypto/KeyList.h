#pragma once
// The tag-length-value key lists handed to the software RSA object: items of
// a u8 tag, a u16 big-endian length and that many value bytes, back to back.

#include <cstdint>
#include <vector>

#include "platform/SecureBuffer.h"
#include "runtime/QvErrors.h"

struct KeyListItem {
  uint8_t tag = 0;
  uint16_t length = 0;
  plat::CSecureBuffer value;  // an owned copy; key parts, so it wipes itself
};

// Replaces items by the items of the list. A null list, a zero length, or an
// item whose header or value runs past the end gives QVR_INVALID_PARAM with
// items left empty; QVR_NO_MEMORY when the copies cannot be allocated.
QVRESULT ParseKeyList(const uint8_t* pbList, uint32_t ulLen, std::vector<KeyListItem>& items);

// Wipes and frees the items; an empty list gives QVR_INVALID_PARAM.
QVRESULT FreeKeyList(std::vector<KeyListItem>& items);
