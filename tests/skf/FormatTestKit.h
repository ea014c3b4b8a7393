#pragma once
// The formatting template of the image the virtual token ships for a set of
// image options: what a caller passes to SKFI_FormatKey to get that image;
// and the shared memories a format opens, for a test to remove.

#include <cstring>

#include "cache/Cache.h"
#include "device/FileInAppShareMemory.h"
#include "device/LargeFileInAppShareMemory.h"
#include "skf.h"
#include "support/Rendezvous.h"
#include "vtoken/core/CardImage.h"

namespace formattest {

// With bytes in every field the card's record must not keep (the MF key's
// unused tail and the reserved fields), so that a record that kept them
// differs from the shipped one.
inline FormatInfo TemplateFor(const vtoken::SImageOptions& options) {
  FormatInfo t{};
  t.FormatMarker = 1;
  t.ApiFlags = options.byApiFlags;
  t.CommonAppModel = options.byCommonModel;
  t.MFKeyRetryCount = options.byDevAuthRetry;
  memset(t.Reserved2, 0xA5, sizeof t.Reserved2);
  t.MFKeyLen = 16;
  memset(t.MFKey, 0x5A, sizeof t.MFKey);
  memcpy(t.MFKey, options.devAuthKey.data(), 16);
  memcpy(t.Label, options.label.data(), options.label.size());
  t.AppDFSize = options.dwAppShare;
  memset(t.Reserved3, 0xC3, sizeof t.Reserved3);
  return t;
}

// Every memory (and mutex) whose records a format clears.
inline void AddFormatMemories(qvtest::ObjectCleanup& cleanup) {
  for (const char* sz : {kCacheDevShareMemoryName, kCacheFormatInfoShareMemoryName, kCachePinShareMemoryName,
                         kCacheSessionKeyShareMemoryName, kCacheMutexName, kFileInAppShareMemoryName,
                         kFileInAppShareMemoryMutexName, kLargeFileInAppShareMemoryName,
                         kLargeFileInAppShareMemoryMutexName})
    cleanup.AddName(sz);
}

}  // namespace formattest
