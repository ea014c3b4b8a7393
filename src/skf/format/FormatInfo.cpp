/*
 * Copies format records between raw card bytes and FormatInfo, checking the length on the way in
 * and blanking the key fields on the way out.
 */
#include "skf/format/FormatInfo.h"

#include <algorithm>
#include <cstring>

QVRESULT ReadFormatInfo(std::span<const uint8_t> bytes, FormatInfo& info) {
  if (bytes.size() < FORMAT_INFO_SIZE) return QVR_DATA_LEN_RANGE;
  std::memcpy(&info, bytes.data(), FORMAT_INFO_SIZE);
  return QVR_OK;
}

void MakeFormatCardImage(const FormatInfo& tmpl, std::span<uint8_t, FORMAT_INFO_FILE_SIZE> image) {
  std::fill(image.begin(), image.end(), uint8_t{0});
  std::memcpy(image.data(), &tmpl, FORMAT_INFO_SIZE);
  // The MF key, its length and retry count never reach the card's record.
  const size_t keyFirst = offsetof(FormatInfo, MFKeyRetryCount);
  const size_t keyEnd = offsetof(FormatInfo, Label);
  // Must follow the copy, which brings the key in. Bytes 168 to 255 are already zero from the
  // first fill.
  std::fill(image.begin() + keyFirst, image.begin() + keyEnd, uint8_t{0});
  std::fill(image.begin() + offsetof(FormatInfo, Reserved3), image.begin() + FORMAT_INFO_SIZE,
            uint8_t{0});
}
