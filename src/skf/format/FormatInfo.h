#pragma once
// Rules for reading a token's format record (FormatInfo, declared in skf.h).
//
// One layout serves as the formatting template, the card's MF file 0x0001,
// the device object's copy and the shared format cache.

#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/QvErrors.h"
#include "skf.h"

inline constexpr size_t FORMAT_INFO_SIZE = sizeof(FormatInfo);  // 168
inline constexpr size_t FORMAT_INFO_FILE_SIZE = 256;            // MF file 0x0001
inline constexpr uint16_t FORMAT_INFO_FILE_ID = 0x0001;

// Byte 0 is 1, or byte 1 is 0. A reader that needs a formatted token answers
// QVR_NOT_FORMATTED otherwise.
inline bool IsFormatted(const FormatInfo& info) {
  return info.FormatMarker == 1 || info.SecondMarker == 0;
}

// Formatted for the GM/T 0016 interface.
inline bool IsGMSupported(const FormatInfo& info) { return (info.ApiFlags & API_TYPE_GM) != 0; }

// Whether CommonAppModel names an application shared with the PKCS #11 and
// CSP side at all: only on a token formatted, and formatted for PKCS #11.
// Which application it is follows from CommonAppModel (the device object).
inline bool HasCommonApplication(const FormatInfo& info) {
  return IsFormatted(info) && (info.ApiFlags & API_TYPE_PKCS11) != 0;
}

// The size in bytes of one application DF (in a template: the number of DFs).
inline uint32_t GetAppDFSize(const FormatInfo& info) { return info.AppDFSize; }

// Takes the record from the first 168 bytes of a card file or cache item.
// Shorter input answers QVR_DATA_LEN_RANGE and leaves info untouched.
QVRESULT ReadFormatInfo(std::span<const uint8_t> bytes, FormatInfo& info);

// The 256-byte image formatting writes into MF file 0x0001: the template
// with the caller's MF key fields (44..83) and the tail (152..255) zeroed.
// AppDFSize is taken as it stands; formatting stores the DF size there first.
void MakeFormatCardImage(const FormatInfo& tmpl, std::span<uint8_t, FORMAT_INFO_FILE_SIZE> image);
