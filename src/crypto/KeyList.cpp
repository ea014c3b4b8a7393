/*
 * Parses in two passes: CountItems walks the whole list and checks each bound, so ParseKeyList can
 * size the vector once and copy without further checks.
 */
#include "crypto/KeyList.h"

#include <new>

#include "runtime/Log.h"

namespace {

constexpr uint32_t kItemHeaderLen = 3;

// The number of items, or false when an item runs past the end.
bool CountItems(const uint8_t* pbList, uint32_t ulLen, uint32_t* count) {
  uint32_t items = 0;
  uint32_t offset = 0;
  while (offset < ulLen) {
    // Comparing with the bytes left, not with a sum, avoids overflow, and offset never passes
    // ulLen.
    if (ulLen - offset < kItemHeaderLen) return false;
    uint32_t valueLen = static_cast<uint32_t>(pbList[offset + 1]) << 8 | pbList[offset + 2];
    offset += kItemHeaderLen;
    if (ulLen - offset < valueLen) return false;
    offset += valueLen;
    ++items;
  }
  *count = items;
  return true;
}

}  // namespace

QVRESULT ParseKeyList(const uint8_t* pbList, uint32_t ulLen, std::vector<KeyListItem>& items) {
  items.clear();
  uint32_t count = 0;
  if (pbList == nullptr || ulLen == 0 || !CountItems(pbList, ulLen, &count)) {
    QVLOG_ERR("ParseKeyList failed. rv = 0x%08x", QVR_INVALID_PARAM);
    return QVR_INVALID_PARAM;
  }
  try {
    items.resize(count);
    uint32_t offset = 0;
    for (KeyListItem& item : items) {
      item.tag = pbList[offset];
      // The bytes 01 00 02 AA BB give tag 1, length 2 and a step of 5.
      item.length = static_cast<uint16_t>(pbList[offset + 1] << 8 | pbList[offset + 2]);
      item.value.Assign(pbList + offset + kItemHeaderLen, item.length);
      offset += kItemHeaderLen + item.length;
    }
  } catch (const std::bad_alloc&) {
    // Drops the items already copied, so a failure never leaves a partial list.
    items.clear();
    QVLOG_ERR("ParseKeyList failed. rv = 0x%08x", QVR_NO_MEMORY);
    return QVR_NO_MEMORY;
  }
  return QVR_OK;
}

QVRESULT FreeKeyList(std::vector<KeyListItem>& items) {
  // A second call on the same list therefore reports an error.
  if (items.empty()) return QVR_INVALID_PARAM;
  items.clear();
  return QVR_OK;
}
