// The part of a HID report descriptor the HID transport needs: which feature
// reports carry values, and how many fields each has. Only the global state
// that decides this is tracked; local items and collections are skipped.

#include <array>

#include "platform/HidDevice.h"

namespace plat {
namespace {

// Item types and the tags used here (HID 1.11, 6.2.2).
constexpr uint8_t kTypeMain = 0;
constexpr uint8_t kTypeGlobal = 1;
constexpr uint8_t kTagFeature = 0xB;
constexpr uint8_t kTagReportSize = 0x7;
constexpr uint8_t kTagReportId = 0x8;
constexpr uint8_t kTagReportCount = 0x9;
constexpr uint8_t kTagPush = 0xA;
constexpr uint8_t kTagPop = 0xB;
constexpr uint8_t kLongItemPrefix = 0xFE;
constexpr uint32_t kMainItemVariable = 0x02;

// More nesting than any real device uses; deeper descriptors are refused.
constexpr size_t kMaxPushDepth = 16;

struct SGlobals {
  uint32_t ulReportSize = 0;
  uint32_t ulReportId = 0;
  uint32_t ulReportCount = 0;
};

}  // namespace

bool ParseHidFeatureValueCaps(std::span<const uint8_t> descriptor, std::vector<SHidValueCaps>& caps) {
  caps.clear();
  SGlobals globals;
  std::array<SGlobals, kMaxPushDepth> stack{};
  size_t nDepth = 0;

  size_t pos = 0;
  while (pos < descriptor.size()) {
    const uint8_t prefix = descriptor[pos++];
    if (prefix == kLongItemPrefix) {
      // bDataSize, bLongItemTag, data: no long item is defined, skip it.
      if (descriptor.size() - pos < 2) return false;
      const size_t nData = descriptor[pos];
      pos += 2;
      if (descriptor.size() - pos < nData) return false;
      pos += nData;
      continue;
    }
    const size_t nData = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (descriptor.size() - pos < nData) return false;
    uint32_t value = 0;
    for (size_t i = 0; i < nData; ++i) value |= uint32_t{descriptor[pos + i]} << (8 * i);
    pos += nData;

    const uint8_t type = (prefix >> 2) & 3;
    const uint8_t tag = prefix >> 4;
    if (type == kTypeMain) {
      if (tag == kTagFeature && (value & kMainItemVariable) != 0 && globals.ulReportSize > 1) {
        caps.push_back({static_cast<uint8_t>(globals.ulReportId), globals.ulReportCount});
      }
    } else if (type == kTypeGlobal) {
      switch (tag) {
        case kTagReportSize: globals.ulReportSize = value; break;
        case kTagReportCount: globals.ulReportCount = value; break;
        case kTagReportId:
          if (value > 0xFF) return false;
          globals.ulReportId = value;
          break;
        case kTagPush:
          if (nDepth == stack.size()) return false;
          stack[nDepth++] = globals;
          break;
        case kTagPop:
          if (nDepth == 0) return false;
          globals = stack[--nDepth];
          break;
        default: break;
      }
    }
  }
  return true;
}

}  // namespace plat
